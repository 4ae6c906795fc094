// Per-connection controller of the FEC scheme: reads the options, records
// what kind each sent packet number was, raises the scheme on losses FEC did
// not cover, lowers it after long quiet stretches, suspends protection for
// large writes and low round-trip times, and tells the packet creator.
#pragma once

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <vector>

#include "quic/core/fec_coding.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_sent_packet_manager.h"
#include "quic/core/quic_types.h"

namespace quic {

class RttStats;

std::string FecSchemeToString(uint8_t scheme);
// Wraps the number so that it streams as its name; a bare uint8_t would print as a character.
struct FecScheme {
  uint8_t value;
};
std::ostream& operator<<(std::ostream& os, FecScheme scheme);

// RecordSentPacket derives the handshake, 0-RTT, coalesced and unprotected kinds from level and
// fate. PROTECTED_PACKET and FEC_PACKET come from RecordFecRange.
enum FecPacketKind : uint8_t {
  FEC_KIND_VERSION_NEGOTIATION = 0,
  FEC_KIND_INITIAL = 1,
  FEC_KIND_ZERO_RTT_PROTECTED = 2,
  FEC_KIND_HANDSHAKE = 3,
  FEC_KIND_RETRY = 4,
  FEC_KIND_COALESCE_DATA = 5,
  FEC_KIND_UNPROTECTED_PACKET = 6,
  FEC_KIND_PROTECTED_PACKET = 7,
  FEC_KIND_FEC_PACKET = 8,
};
const char* FecPacketKindToString(FecPacketKind kind);

class FecSchemeObserver {
 public:
  virtual ~FecSchemeObserver() = default;
  // Receives the effective scheme, which is 0 during suspension. Calls can repeat an unchanged
  // value, so an implementation must tolerate that.
  virtual void OnFecScheme(uint8_t scheme, bool protect) = 0;
};

class FecRangeListener {
 public:
  virtual ~FecRangeListener() = default;
  virtual void OnFecRange(QuicPacketNumber first, QuicPacketNumber last) = 0;
};

// Clock, statistics, observers, RTT source and random source are held as plain pointers that the
// manager never frees, so they must outlive their use here.
class FecManager : public QuicSentPacketManager::DebugDelegate, public QuicSentPacketManager::PacketFateObserver {
 public:
  static constexpr size_t kMaxRecordedPackets = 1000;
  static constexpr uint64_t kDefaultMaxProtectedWrite = 2048;
  // The suspend reasons are separate bits, so that a large write and a low RTT can overlap and
  // protection resumes only when both are gone.
  static constexpr uint32_t kSuspendLargeWrite = 1;
  static constexpr uint32_t kSuspendLowRtt = 2;

  FecManager(Perspective perspective, const QuicClock* clock, QuicConnectionStats* stats);

  void AddSchemeObserver(FecSchemeObserver* observer);
  bool IsFecEnabled() const { return enabled_; }
  // Set the random source before this call if it is to supply the SCCX draw; otherwise
  // std::random_device does.
  void ProcessFecOptions(const QuicConfig& config);
  void OnAckReceived(QuicPacketNumber largest_acked, bool rtt_updated, QuicPacketNumber least_unacked);
  void OnPacketLost(QuicPacketNumber packet_number, QuicTime time);
  void OnRetransmissionTimeout();
  void Suspend(uint32_t bit);
  void Resume(uint32_t bit);
  void RecordSentPacket(QuicPacketNumber packet_number, EncryptionLevel level, SerializedPacketFate fate);
  void RecordFecRange(QuicPacketNumber first, QuicPacketNumber last);
  bool IsFecPacket(QuicPacketNumber packet_number) const;

  // The smoothed RTT is read here when set (the statistics copy is only
  // refreshed on demand).
  void set_rtt_stats(const RttStats* rtt) { rtt_ = rtt; }
  // Draws the scheme of "SCCX".
  void set_random(QuicRandom* random) { random_ = random; }
  uint8_t scheme() const { return scheme_; }
  uint8_t effective_scheme() const { return suspend_mask_ ? 0 : scheme_; }
  uint64_t max_protected_write() const { return max_protected_write_; }
  bool fixed() const { return fixed_; }
  size_t recorded_packets() const { return record_.size(); }
  // The kind recorded for a number; false when none.
  bool RecordedKind(QuicPacketNumber packet_number, FecPacketKind* kind) const;

  // QuicSentPacketManager::DebugDelegate
  void OnIncomingAck(QuicPacketNumber ack_packet_number, EncryptionLevel level, const QuicAckFrame& frame,
                     QuicTime ack_receive_time, QuicPacketNumber largest_observed, bool rtt_updated,
                     QuicPacketNumber least_unacked_sent_packet) override;
  void OnPacketLoss(QuicPacketNumber lost_packet_number, EncryptionLevel level, TransmissionType type,
                    QuicTime detection_time) override;

 private:
  void Notify();
  void Record(uint64_t packet_number, FecPacketKind kind);
  int64_t SmoothedRttUs() const;

  Perspective perspective_;
  bool enabled_ = false;
  std::vector<FecSchemeObserver*> observers_;
  uint64_t max_protected_write_ = kDefaultMaxProtectedWrite;
  uint8_t scheme_ = 0;
  // Starts true, so the scheme cannot move until an agreed scheme option clears it.
  bool fixed_ = true;
  // Whether scheme 1 may be lowered to 0. SSPP with a nonzero scheme clears it; a later loss that
  // is acted on while not fixed, or the start of a suspension, sets it again.
  bool may_drop_to_zero_ = true;
  uint32_t suspend_mask_ = 0;
  bool rtt_gate_ = false;
  // Packet number of the last loss or step down, from which the quiet stretch before the next step
  // down is measured.
  uint64_t last_event_packet_number_ = 0;
  uint64_t last_sent_packet_number_ = 0;
  QuicTime last_raise_time_ = QuicTime::Zero();
  // Multiple of the smoothed RTT that must pass between raises. SPR0 to SPR3 set it, and the
  // highest one sent wins.
  int32_t raise_period_factor_ = 2;
  const QuicClock* clock_;
  QuicConnectionStats* stats_;
  const RttStats* rtt_ = nullptr;
  QuicRandom* random_ = nullptr;
  // Ordered by packet number, which lets the trim remove the lowest numbers from the front.
  std::map<uint64_t, FecPacketKind> record_;
};

}  // namespace quic
