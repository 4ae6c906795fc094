/*
 * Turns sent and acknowledged packets into delivery-rate samples. Sending stores a snapshot of the
 * running byte totals under the packet number; the ack removes it and compares it with the totals
 * of that moment. Only packets with retransmittable data are tracked, and an ack or a loss takes
 * the packet out of the map, so a later report on it changes nothing.
 */
#include "quic/core/congestion_control/bandwidth_sampler.h"

#include <algorithm>

namespace quic {

void BandwidthSampler::OnPacketSent(QuicTime sent_time, QuicPacketNumber pn, QuicByteCount bytes,
                                    QuicByteCount bytes_in_flight, HasRetransmittableData has_retransmittable_data) {
  // Set before the early return, so OnAppLimited also takes account of packets that are not
  // tracked.
  last_sent_packet_ = pn;
  if (has_retransmittable_data != HAS_RETRANSMITTABLE_DATA) return;
  total_bytes_sent_ += bytes;
  // The first packet after quiescence starts the intervals afresh.
  if (bytes_in_flight == 0) {
    // Both intervals start at this packet, so its own send interval is zero and its sample comes
    // from the ack rate alone.
    last_acked_packet_ack_time_ = sent_time;
    last_acked_packet_sent_time_ = sent_time;
    total_bytes_sent_at_last_acked_packet_ = total_bytes_sent_;
  }
  packets_[pn.ToUint64()] = SendState{sent_time,
                                      bytes,
                                      total_bytes_sent_,
                                      total_bytes_acked_,
                                      last_acked_packet_sent_time_,
                                      last_acked_packet_ack_time_,
                                      total_bytes_sent_at_last_acked_packet_,
                                      is_app_limited_};
}

BandwidthSample BandwidthSampler::OnPacketAcknowledged(QuicTime ack_time, QuicPacketNumber pn) {
  BandwidthSample sample;
  auto it = packets_.find(pn.ToUint64());
  if (it == packets_.end()) return sample;
  const SendState s = it->second;
  packets_.erase(it);

  total_bytes_acked_ += s.size;
  total_bytes_sent_at_last_acked_packet_ = s.total_bytes_sent;
  last_acked_packet_sent_time_ = s.sent_time;
  last_acked_packet_ack_time_ = ack_time;

  if (is_app_limited_ && end_of_app_limited_phase_.IsInitialized() && pn > end_of_app_limited_phase_)
    is_app_limited_ = false;

  sample.rtt = ack_time - s.sent_time;
  // The mark is the one saved at send time, not the sampler's present state.
  sample.is_app_limited = s.is_app_limited;
  sample.prior_delivered = s.total_bytes_acked;
  if (!s.last_acked_packet_sent_time.IsInitialized()) return sample;

  QuicBandwidth send_rate = QuicBandwidth::Infinite();
  if (s.sent_time > s.last_acked_packet_sent_time)
    send_rate = QuicBandwidth::FromBytesAndTimeDelta(s.total_bytes_sent - s.total_bytes_sent_at_last_acked_packet,
                                                     s.sent_time - s.last_acked_packet_sent_time);
  const QuicTime::Delta ack_interval = ack_time - s.last_acked_packet_ack_time;
  if (ack_interval <= QuicTime::Delta::Zero()) return sample;
  // If 10000 bytes were delivered when the packet left and 40000 are now, over 20 ms, the ack rate
  // is 1500000 bytes per second.
  const QuicBandwidth ack_rate =
      QuicBandwidth::FromBytesAndTimeDelta(total_bytes_acked_ - s.total_bytes_acked, ack_interval);
  sample.bandwidth = std::min(send_rate, ack_rate);
  return sample;
}

void BandwidthSampler::OnPacketLost(QuicPacketNumber pn) {
  auto it = packets_.find(pn.ToUint64());
  if (it == packets_.end()) return;
  total_bytes_lost_ += it->second.size;
  packets_.erase(it);
}

void BandwidthSampler::OnAppLimited() {
  is_app_limited_ = true;
  end_of_app_limited_phase_ = last_sent_packet_;
}

void BandwidthSampler::OnAckEventEnd(QuicPacketNumber) {}

}  // namespace quic
