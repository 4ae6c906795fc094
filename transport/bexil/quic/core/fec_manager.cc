/*
 * Adapts the strength of FEC protection to what the connection reports. ProcessFecOptions picks
 * the starting scheme; afterwards losses and timeouts raise it through OnPacketLost, and
 * acknowledgements lower it through OnAckReceived once enough packet numbers have passed since the
 * last event. Both consult the record of sent packet kinds to tell FEC packets from the traffic
 * they protect. A suspend mask lies over the scheme without altering it, and Notify passes the
 * resulting value to the observers and the statistics.
 */
#include "quic/core/fec_manager.h"

#include <random>

#include "quic/core/congestion_control/rtt_stats.h"

namespace quic {
namespace {

// Reads four characters, so the string needs at least that many.
QuicTag FecTag(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// Below this smoothed RTT, "TRTT" switches protection off.
constexpr int64_t kLowRttUs = 190000;
constexpr size_t kRecordTrim = FecManager::kMaxRecordedPackets / 4;

// Initial and Handshake packets number their own spaces: the 1-RTT packet
// that later takes the same number is another packet.
bool OfHandshakeSpaces(FecPacketKind kind) { return kind == FEC_KIND_INITIAL || kind == FEC_KIND_HANDSHAKE; }

}  // namespace

std::string FecSchemeToString(uint8_t scheme) { return "FEC_SCHEME_" + std::to_string(static_cast<int>(scheme)); }

std::ostream& operator<<(std::ostream& os, FecScheme scheme) { return os << FecSchemeToString(scheme.value); }

const char* FecPacketKindToString(FecPacketKind kind) {
  switch (kind) {
    case FEC_KIND_VERSION_NEGOTIATION: return "VERSION_NEGOTIATION";
    case FEC_KIND_INITIAL: return "INITIAL";
    case FEC_KIND_ZERO_RTT_PROTECTED: return "ZERO_RTT_PROTECTED";
    case FEC_KIND_HANDSHAKE: return "HANDSHAKE";
    case FEC_KIND_RETRY: return "RETRY";
    case FEC_KIND_COALESCE_DATA: return "COALESCE_DATA";
    case FEC_KIND_UNPROTECTED_PACKET: return "UNPROTECTED_PACKET";
    case FEC_KIND_PROTECTED_PACKET: return "PROTECTED_PACKET";
    case FEC_KIND_FEC_PACKET: return "FEC_PACKET";
  }
  return "UNKNOWN";
}

FecManager::FecManager(Perspective perspective, const QuicClock* clock, QuicConnectionStats* stats)
    : perspective_(perspective), clock_(clock), stats_(stats) {}

// Notify also reaches the observers added earlier, so they may hear the same scheme again. The
// pointer is kept but not owned, and must stay valid as long as notifications can come.
void FecManager::AddSchemeObserver(FecSchemeObserver* observer) {
  if (!observer) return;
  observers_.push_back(observer);
  Notify();
}

void FecManager::Notify() {
  for (FecSchemeObserver* o : observers_) o->OnFecScheme(effective_scheme(), true);
  stats_->current_fec_policy = effective_scheme();
}

int64_t FecManager::SmoothedRttUs() const {
  return rtt_ ? rtt_->smoothed_rtt().ToMicroseconds() : stats_->srtt_us;
}

// If several scheme tags are agreed, the first in table order wins. Without OV01 nothing changes
// and no observer is told.
void FecManager::ProcessFecOptions(const QuicConfig& config) {
  const auto sent = [&](const char* t) { return config.HasClientSentConnectionOption(FecTag(t), perspective_); };
  const auto agreed = [&](const char* t) { return sent(t) && config.HasNegotiatedOption(FecTag(t)); };
  if (!agreed("OV01")) return;
  static const char* const kSchemes[] = {"SCC0", "SCC1", "SCC2", "SCC3", "SCC4", "SCC5", "SCCX"};
  for (int i = 0; i < 7; ++i) {
    if (!agreed(kSchemes[i])) continue;
    uint8_t scheme = static_cast<uint8_t>(i);
    if (i == 6) {
      uint64_t r;
      if (random_) {
        r = random_->RandUint64();
      } else {
        std::random_device device;
        r = (uint64_t{device()} << 32) | device();
      }
      scheme = 6;
      // Each bound is a quarter of the one before: r from 2^62 up gives 0 (3/4 of the range), from
      // 2^60 up gives 1 (3/16), and so on. Below 2^52 scheme 6 remains (1/4096).
      for (int s = 0; s < 6; ++s)
        if (r >= (uint64_t{1} << (62 - 2 * s))) {
          scheme = static_cast<uint8_t>(s);
          break;
        }
    }
    enabled_ = true;
    scheme_ = scheme;
    fixed_ = false;
    stats_->is_fec_enabled = true;
    break;
  }
  if (sent("MPL3")) max_protected_write_ = 3072;
  if (sent("SSPP")) may_drop_to_zero_ = scheme_ == 0;
  // Has to follow the choice of scheme, which clears fixed_.
  if (agreed("DDFC")) fixed_ = true;
  if (sent("TRTT")) rtt_gate_ = true;
  for (int f = 0; f < 4; ++f) {
    const char tag[5] = {'S', 'P', 'R', static_cast<char>('0' + f), 0};
    if (sent(tag)) raise_period_factor_ = f;
  }
  // Losses from before the options were read count as a single loss, which can raise the scheme
  // just chosen.
  if (stats_->packets_lost != 0 || stats_->packets_retransmitted != 0)
    OnPacketLost(QuicPacketNumber(stats_->packets_sent), clock_->ApproximateNow());
  Notify();
}

void FecManager::OnPacketLost(QuicPacketNumber packet_number, QuicTime time) {
  last_event_packet_number_ = packet_number.IsInitialized() ? packet_number.ToUint64() : 0;
  if (IsFecPacket(packet_number)) {
    ++stats_->fec_packet_lost;
    return;
  }
  // Limits raises to one per period: factor 2 and a smoothed RTT of 50000 us give 100 ms, and a
  // loss no more than 100 ms after the last one acted on is ignored. Factor 0 lifts the limit.
  if (raise_period_factor_ != 0) {
    const int64_t since_ms = (time - last_raise_time_).ToMicroseconds() / 1000;
    const int64_t period_ms = raise_period_factor_ * SmoothedRttUs() / 1000;
    if (since_ms <= period_ms) return;
  }
  if (!fixed_) {
    may_drop_to_zero_ = true;
    // Losses raise the scheme to 5 at most. Scheme 6 can only come from the SCCX draw, and a loss
    // leaves it there.
    if (scheme_ <= 4) ++scheme_;
  }
  Notify();
  last_raise_time_ = time;
}

void FecManager::OnAckReceived(QuicPacketNumber largest_acked, bool rtt_updated, QuicPacketNumber least_unacked) {
  const int64_t srtt = SmoothedRttUs();
  if (rtt_gate_ && rtt_updated && srtt != 0) {
    const uint32_t before = suspend_mask_;
    if (srtt < kLowRttUs) {
      suspend_mask_ |= kSuspendLowRtt;
      if (before == 0) {
        may_drop_to_zero_ = true;
        Notify();
      }
      return;
    }
    suspend_mask_ &= ~kSuspendLowRtt;
    // Protection returns only if the low RTT was the sole reason for the pause; a large write
    // still holds it off.
    if (before == kSuspendLowRtt) Notify();
  }
  if (suspend_mask_ != 0 || scheme_ == 0) return;
  // An acknowledgement whose largest packet is an FEC packet says nothing
  // about the protected traffic.
  if (IsFecPacket(largest_acked)) return;
  const uint64_t least = least_unacked.IsInitialized() ? least_unacked.ToUint64() : 0;
  for (auto it = record_.upper_bound(least); it != record_.end() && it->first <= last_event_packet_number_; ++it)
    if (it->second == FEC_KIND_FEC_PACKET) return;
  // The quiet stretch grows with the block size. Scheme 3 has blocks of 6, so after an event at
  // 1000 the least unacknowledged number must exceed 1600. The step down then restarts the count
  // from that number.
  if (least <= last_event_packet_number_ + 100 * uint64_t{FecBlockSize(scheme_)}) return;
  if (!fixed_ && scheme_ != 0 && (scheme_ != 1 || may_drop_to_zero_)) --scheme_;
  Notify();
  last_event_packet_number_ = least;
}

// Counts as the loss of the last sent packet, so the raise period applies here too.
void FecManager::OnRetransmissionTimeout() {
  OnPacketLost(QuicPacketNumber(last_sent_packet_number_), clock_->ApproximateNow());
}

void FecManager::Suspend(uint32_t bit) {
  const uint32_t before = suspend_mask_;
  suspend_mask_ |= bit;
  // Observers are told only when the first reason to suspend appears. scheme_ is kept, so Resume
  // brings back the level in force.
  if (before == 0 && suspend_mask_ != 0) {
    may_drop_to_zero_ = true;
    Notify();
  }
}

void FecManager::Resume(uint32_t bit) {
  const uint32_t before = suspend_mask_;
  suspend_mask_ &= ~bit;
  if (before != 0 && suspend_mask_ == 0) Notify();
}

void FecManager::Record(uint64_t packet_number, FecPacketKind kind) {
  auto it = record_.find(packet_number);
  if (it != record_.end()) {
    // Within one space the first kind stays.
    if (!OfHandshakeSpaces(it->second) || OfHandshakeSpaces(kind)) return;
    // Number 3 sent as INITIAL and later used for a 1-RTT packet takes the later kind.
    it->second = kind;
  } else {
    if (record_.size() >= kMaxRecordedPackets) {
      // Numbers dropped here are no longer known as FEC packets, so their loss is handled like
      // that of ordinary ones.
      auto end = record_.begin();
      std::advance(end, kRecordTrim);
      record_.erase(record_.begin(), end);
    }
    record_.emplace(packet_number, kind);
  }
  if (kind == FEC_KIND_FEC_PACKET) ++stats_->fec_packets_send;
}

void FecManager::RecordSentPacket(QuicPacketNumber packet_number, EncryptionLevel level, SerializedPacketFate fate) {
  if (!packet_number.IsInitialized()) return;
  // Stored before the early return, so that a timeout during suspension still names the latest
  // packet.
  last_sent_packet_number_ = packet_number.ToUint64();
  if (suspend_mask_ != 0 || scheme_ == 0) return;
  FecPacketKind kind;
  switch (level) {
    case ENCRYPTION_INITIAL: kind = FEC_KIND_INITIAL; break;
    case ENCRYPTION_HANDSHAKE: kind = FEC_KIND_HANDSHAKE; break;
    case ENCRYPTION_ZERO_RTT: kind = FEC_KIND_ZERO_RTT_PROTECTED; break;
    case ENCRYPTION_FORWARD_SECURE: kind = fate == COALESCE ? FEC_KIND_COALESCE_DATA : FEC_KIND_UNPROTECTED_PACKET; break;
    default: return;
  }
  Record(packet_number.ToUint64(), kind);
}

// A range of 41 to 43 marks 40 as protected and the three as FEC. Call this before
// RecordSentPacket sees those numbers, because Record keeps the first kind outside the handshake
// spaces.
void FecManager::RecordFecRange(QuicPacketNumber first, QuicPacketNumber last) {
  if (!first.IsInitialized() || !last.IsInitialized()) return;
  const uint64_t f = first.ToUint64();
  if (f > 0) Record(f - 1, FEC_KIND_PROTECTED_PACKET);
  for (uint64_t n = f; n <= last.ToUint64(); ++n) Record(n, FEC_KIND_FEC_PACKET);
}

bool FecManager::IsFecPacket(QuicPacketNumber packet_number) const {
  FecPacketKind kind;
  // A failed lookup leaves kind unset, so the order of the two tests matters.
  return RecordedKind(packet_number, &kind) && kind == FEC_KIND_FEC_PACKET;
}

bool FecManager::RecordedKind(QuicPacketNumber packet_number, FecPacketKind* kind) const {
  if (!packet_number.IsInitialized()) return false;
  auto it = record_.find(packet_number.ToUint64());
  if (it == record_.end()) return false;
  *kind = it->second;
  return true;
}

void FecManager::OnIncomingAck(QuicPacketNumber, EncryptionLevel, const QuicAckFrame&, QuicTime,
                               QuicPacketNumber largest_observed, bool rtt_updated,
                               QuicPacketNumber least_unacked_sent_packet) {
  OnAckReceived(largest_observed, rtt_updated, least_unacked_sent_packet);
}

void FecManager::OnPacketLoss(QuicPacketNumber lost_packet_number, EncryptionLevel, TransmissionType,
                              QuicTime detection_time) {
  OnPacketLost(lost_packet_number, detection_time);
}

}  // namespace quic
