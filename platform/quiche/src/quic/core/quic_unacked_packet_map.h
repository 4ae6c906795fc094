// Every packet sent and not yet acknowledged, lost for good or abandoned,
// in packet-number order across the three spaces' own numbering.
#pragma once

#include <cstdint>
#include <deque>

#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

enum SentPacketState : uint8_t {
  OUTSTANDING = 0,
  NEVER_SENT,
  ACKED,
  UNACKABLE,   // abandoned with its keys
  NEUTERED,    // its data no longer needs delivery
  LOST,
};

struct QuicTransmissionInfo {
  QuicTime sent_time = QuicTime::Zero();
  QuicPacketLength bytes_sent = 0;
  EncryptionLevel encryption_level = ENCRYPTION_INITIAL;
  TransmissionType transmission_type = NOT_RETRANSMISSION;
  SentPacketState state = NEVER_SENT;
  bool in_flight = false;
  bool ack_eliciting = false;
  bool has_crypto_handshake = false;
  bool is_mtu_probe = false;
  // Declared lost, then acknowledged after all.
  bool declared_lost = false;
  // For an ACKED entry: a number at or below the next entry that is not
  // (0: the one after it).  Lets scans jump over acknowledged runs.
  uint64_t next_not_acked = 0;
};

class QuicUnackedPacketMap {
 public:
  // Lost packets are forgotten once the largest acknowledged number is this
  // far past them.
  static constexpr uint64_t kLostRetention = 4096;

  // Packet numbers grow within each space; the map keeps one queue per space.
  void AddSentPacket(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo& info);
  // Null for a number never added or already removed.
  QuicTransmissionInfo* GetMutableTransmissionInfo(PacketNumberSpace space, QuicPacketNumber pn);
  const QuicTransmissionInfo* GetTransmissionInfo(PacketNumberSpace space, QuicPacketNumber pn) const;
  bool IsUnacked(PacketNumberSpace space, QuicPacketNumber pn) const;

  void RemoveFromInFlight(QuicTransmissionInfo* info);
  // Drops settled packets from the front of each queue.
  void RemoveObsoletePackets();
  // Abandons every packet of the space (its keys are gone); returns the
  // bytes taken out of flight.
  QuicByteCount NeuterSpace(PacketNumberSpace space);

  QuicByteCount bytes_in_flight() const { return bytes_in_flight_; }
  QuicPacketCount packets_in_flight() const { return packets_in_flight_; }
  bool HasInFlightPackets() const { return bytes_in_flight_ > 0; }
  bool HasAckElicitingInFlight(PacketNumberSpace space) const;
  QuicPacketNumber largest_sent_packet(PacketNumberSpace space) const { return largest_sent_[space]; }
  QuicPacketNumber largest_acked(PacketNumberSpace space) const { return largest_acked_[space]; }
  void MaybeUpdateLargestAcked(PacketNumberSpace space, QuicPacketNumber pn) { largest_acked_[space].UpdateMax(pn); }
  QuicPacketNumber GetLeastUnacked(PacketNumberSpace space) const;
  QuicPacketNumber largest_sent_retransmittable_packet(PacketNumberSpace space) const {
    return largest_sent_retransmittable_[space];
  }
  // The first number of the space's queue and its entries.
  QuicPacketNumber first_in_queue(PacketNumberSpace space) const { return first_[space]; }
  // The first number at or after pn whose entry is not ACKED (the end of
  // the queue when there is none).  Acknowledged entries never change
  // again, so the jumps it records stay true.
  uint64_t NextNotAcked(PacketNumberSpace space, uint64_t pn);
  const std::deque<QuicTransmissionInfo>& queue(PacketNumberSpace space) const { return packets_[space]; }
  std::deque<QuicTransmissionInfo>& mutable_queue(PacketNumberSpace space) { return packets_[space]; }
  size_t size() const;
  // Time of the last ack-eliciting packet in flight per space.
  QuicTime last_ack_eliciting_sent(PacketNumberSpace space) const { return last_ack_eliciting_sent_[space]; }
  void set_app_limited(bool) {}

 private:
  std::deque<QuicTransmissionInfo> packets_[NUM_PACKET_NUMBER_SPACES];
  QuicPacketNumber first_[NUM_PACKET_NUMBER_SPACES];
  QuicPacketNumber largest_sent_[NUM_PACKET_NUMBER_SPACES];
  QuicPacketNumber largest_acked_[NUM_PACKET_NUMBER_SPACES];
  QuicPacketNumber largest_sent_retransmittable_[NUM_PACKET_NUMBER_SPACES];
  QuicTime last_ack_eliciting_sent_[NUM_PACKET_NUMBER_SPACES] = {};
  QuicByteCount bytes_in_flight_ = 0;
  QuicPacketCount packets_in_flight_ = 0;
  uint64_t ack_eliciting_in_flight_[NUM_PACKET_NUMBER_SPACES] = {};
};

}  // namespace quic
