// Delivery-rate samples for the BBR controllers (the public "delivery rate
// estimation" draft): each packet remembers how much had been delivered
// when it left; its ack gives delivered bytes over the elapsed send and ack
// intervals, the smaller of the two rates being the sample.
#pragma once

#include <unordered_map>

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

struct BandwidthSample {
  QuicBandwidth bandwidth = QuicBandwidth::Zero();
  QuicTime::Delta rtt = QuicTime::Delta::Zero();
  bool is_app_limited = false;
  // Delivered bytes when the acked packet was sent: the inflight the
  // sample is based on.
  QuicByteCount prior_delivered = 0;
};

class BandwidthSampler {
 public:
  void OnPacketSent(QuicTime sent_time, QuicPacketNumber pn, QuicByteCount bytes, QuicByteCount bytes_in_flight,
                    HasRetransmittableData has_retransmittable_data);
  // Returns a zero-bandwidth sample for a packet it does not know.
  BandwidthSample OnPacketAcknowledged(QuicTime ack_time, QuicPacketNumber pn);
  void OnPacketLost(QuicPacketNumber pn);
  void RemovePacket(QuicPacketNumber pn) { packets_.erase(pn.ToUint64()); }
  // Samples of packets sent from now until the current largest one is
  // acknowledged are marked app-limited.
  void OnAppLimited();
  void OnAckEventEnd(QuicPacketNumber largest_acked);

  QuicByteCount total_bytes_acked() const { return total_bytes_acked_; }
  QuicByteCount total_bytes_lost() const { return total_bytes_lost_; }
  QuicByteCount total_bytes_sent() const { return total_bytes_sent_; }
  bool is_app_limited() const { return is_app_limited_; }
  size_t tracked_packets() const { return packets_.size(); }

 private:
  struct SendState {
    QuicTime sent_time;
    QuicByteCount size;
    QuicByteCount total_bytes_sent;
    QuicByteCount total_bytes_acked;
    QuicTime last_acked_packet_sent_time;
    QuicTime last_acked_packet_ack_time;
    QuicByteCount total_bytes_sent_at_last_acked_packet;
    bool is_app_limited;
  };
  // The three packet-number spaces share these keys; a clash between an
  // early handshake packet and an application one costs one sample.
  std::unordered_map<uint64_t, SendState> packets_;
  QuicByteCount total_bytes_sent_ = 0;
  QuicByteCount total_bytes_acked_ = 0;
  QuicByteCount total_bytes_lost_ = 0;
  QuicByteCount total_bytes_sent_at_last_acked_packet_ = 0;
  QuicTime last_acked_packet_sent_time_ = QuicTime::Zero();
  QuicTime last_acked_packet_ack_time_ = QuicTime::Zero();
  QuicPacketNumber last_sent_packet_;
  QuicPacketNumber end_of_app_limited_phase_;
  bool is_app_limited_ = false;
};

}  // namespace quic
