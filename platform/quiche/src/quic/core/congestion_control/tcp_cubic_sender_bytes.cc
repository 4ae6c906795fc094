/*
 * Keeps a congestion window in bytes, grows it as packets are acknowledged, cuts it when they are
 * lost, and answers whether more may be sent and how fast. OnPacketSent records the highest
 * retransmittable packet number, and each loss cut copies it as a mark, so that later losses and
 * acknowledgements can be sorted into before and after the cut. OnCongestionEvent drives both
 * changes from that shared state. Comparing the window with the slow start threshold picks between
 * byte-for-byte growth and the Cubic or Reno step, and also sets the pacing gain.
 */
#include "quic/core/congestion_control/tcp_cubic_sender_bytes.h"

#include <algorithm>
#include <sstream>

#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/quic_config.h"

namespace quic {
namespace {

// Below this much room the window counts as used up (a burst of three
// packets would fill it).
constexpr QuicByteCount kMaxBurstBytes = 3 * kDefaultTCPMSS;

}  // namespace

TcpCubicSenderBytes::TcpCubicSenderBytes(const QuicClock*, const RttStats* rtt_stats, bool reno,
                                         QuicPacketCount initial_tcp_congestion_window,
                                         QuicPacketCount max_congestion_window, QuicConnectionStats* /*stats*/)
    : rtt_stats_(rtt_stats),
      reno_(reno),
      congestion_window_(initial_tcp_congestion_window * kDefaultTCPMSS),
      min_congestion_window_(kDefaultMinimumCongestionWindow * kDefaultTCPMSS),
      max_congestion_window_(max_congestion_window * kDefaultTCPMSS),
      slowstart_threshold_(max_congestion_window * kDefaultTCPMSS),
      initial_congestion_window_(initial_tcp_congestion_window * kDefaultTCPMSS),
      initial_max_congestion_window_(max_congestion_window * kDefaultTCPMSS) {
  // std::clamp requires its lower bound not to exceed its upper one, so max_congestion_window must
  // be at least kDefaultMinimumCongestionWindow packets.
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void TcpCubicSenderBytes::SetFromConfig(const QuicConfig& config, Perspective perspective) {
  if (perspective == Perspective::IS_SERVER && config.HasReceivedConnectionOptions())
    ApplyConnectionOptions(config.ReceivedConnectionOptions());
  else if (perspective == Perspective::IS_CLIENT)
    ApplyConnectionOptions(config.SendConnectionOptions());
}

// Moves only the floor; the current window keeps its size. Options must come before
// SetInitialCongestionWindowInPackets if a start at one packet is to survive the clamp there.
void TcpCubicSenderBytes::ApplyConnectionOptions(const QuicTagVector& options) {
  // "MIN1": a window of one packet may remain after persistent congestion.
  if (ContainsQuicTag(options, MakeQuicTag('M', 'I', 'N', '1'))) min_congestion_window_ = kDefaultTCPMSS;
}

void TcpCubicSenderBytes::SetInitialCongestionWindowInPackets(QuicPacketCount packets) {
  congestion_window_ = std::clamp<QuicByteCount>(packets * kDefaultTCPMSS, min_congestion_window_,
                                                 max_congestion_window_);
  initial_congestion_window_ = congestion_window_;
}

void TcpCubicSenderBytes::OnCongestionEvent(bool, QuicByteCount prior_in_flight, QuicTime event_time,
                                            const AckedPacketVector& acked, const LostPacketVector& lost) {
  // Losses go first so that a cut sets its mark before the acknowledgements of the same event are
  // judged; the other way round, old packets could still grow the window just before it is cut.
  for (const LostPacket& p : lost) OnPacketLost(p.packet_number, p.bytes_lost, prior_in_flight);
  for (const AckedPacket& p : acked) OnPacketAcked(p.packet_number, p.bytes_acked, prior_in_flight, event_time);
}

bool TcpCubicSenderBytes::InRecovery() const {
  // With packet 50 the highest sent at the cut, an acknowledgement of 50 leaves recovery on and
  // one of 51 ends it. Either number being unset means no recovery.
  return largest_acked_packet_number_.IsInitialized() && largest_sent_at_last_cutback_.IsInitialized() &&
         largest_acked_packet_number_ <= largest_sent_at_last_cutback_;
}

bool TcpCubicSenderBytes::IsCwndLimited(QuicByteCount bytes_in_flight) const {
  if (bytes_in_flight >= congestion_window_) return true;
  const QuicByteCount available = congestion_window_ - bytes_in_flight;
  // With a window of 10 packets, 6 in flight count as limited in slow start; after slow start it
  // takes 7, which leaves room for three.
  const bool slow_start_limited = InSlowStart() && bytes_in_flight > congestion_window_ / 2;
  return slow_start_limited || available <= kMaxBurstBytes;
}

void TcpCubicSenderBytes::OnPacketAcked(QuicPacketNumber pn, QuicByteCount acked, QuicByteCount prior_in_flight,
                                        QuicTime event_time) {
  // Updated before the recovery test, so the acknowledgement that passes the mark ends recovery
  // and may itself grow the window.
  largest_acked_packet_number_.UpdateMax(pn);
  if (InRecovery()) return;  // no growth until packets sent after the cut come back
  if (!IsCwndLimited(prior_in_flight)) {
    cubic_.OnApplicationLimited();
    return;
  }
  if (congestion_window_ >= max_congestion_window_) return;
  if (InSlowStart()) {
    // Adding the acknowledged bytes doubles a fully used window in a round trip. The threshold is
    // no cap here: the acknowledgement that crosses it counts in full.
    congestion_window_ = std::min(congestion_window_ + acked, max_congestion_window_);
    return;
  }
  if (reno_) {
    num_acked_bytes_ += acked;
    if (num_acked_bytes_ >= congestion_window_) {
      // Subtract before growing, since the count was tested against the old window. At 10 segments
      // with 9 counted, 2 more make 11: the window becomes 11 segments and 1 stays counted towards
      // the next step.
      num_acked_bytes_ -= congestion_window_;
      congestion_window_ += kDefaultTCPMSS;
    }
  } else {
    congestion_window_ =
        cubic_.CongestionWindowAfterAck(acked, congestion_window_, rtt_stats_->min_rtt(), event_time);
  }
  congestion_window_ = std::min(congestion_window_, max_congestion_window_);
}

void TcpCubicSenderBytes::OnPacketLost(QuicPacketNumber pn, QuicByteCount, QuicByteCount) {
  // One cut per window: losses of packets sent before the last cut are part
  // of the same event.
  if (largest_sent_at_last_cutback_.IsInitialized() && pn <= largest_sent_at_last_cutback_) return;
  if (reno_)
    congestion_window_ = static_cast<QuicByteCount>(congestion_window_ * kRenoBeta);
  else
    congestion_window_ = cubic_.CongestionWindowAfterPacketLoss(congestion_window_);
  congestion_window_ = std::max(congestion_window_, min_congestion_window_);
  slowstart_threshold_ = congestion_window_;
  // Everything sent so far now belongs to this cut, so further losses from the same flight return
  // early above.
  largest_sent_at_last_cutback_ = largest_sent_packet_number_;
  num_acked_bytes_ = 0;
}

void TcpCubicSenderBytes::OnPacketSent(QuicTime, QuicByteCount, QuicPacketNumber packet_number, QuicByteCount,
                                       HasRetransmittableData is_retransmittable) {
  if (is_retransmittable != HAS_RETRANSMITTABLE_DATA) return;
  largest_sent_packet_number_.UpdateMax(packet_number);
}

void TcpCubicSenderBytes::OnRetransmissionTimeout(bool packets_retransmitted) {
  if (!packets_retransmitted) return;
  // Persistent congestion: back to the minimum window, a fresh epoch.
  slowstart_threshold_ = std::max(congestion_window_ / 2, min_congestion_window_);
  // Must follow the threshold, which is taken from the old window: 40 packets give a threshold of
  // 20, and slow start climbs back to it. A window of at most twice the minimum gets a threshold
  // equal to the minimum, so it skips slow start.
  congestion_window_ = min_congestion_window_;
  cubic_.ResetCubicState();
  num_acked_bytes_ = 0;
  largest_sent_at_last_cutback_.Clear();
}

// A new path says nothing about the old one, so growth restarts in slow start with the threshold
// at the maximum. A floor lowered by ApplyConnectionOptions stays lowered.
void TcpCubicSenderBytes::OnConnectionMigration() {
  cubic_.ResetCubicState();
  largest_sent_packet_number_.Clear();
  largest_acked_packet_number_.Clear();
  largest_sent_at_last_cutback_.Clear();
  num_acked_bytes_ = 0;
  congestion_window_ = initial_congestion_window_;
  max_congestion_window_ = initial_max_congestion_window_;
  slowstart_threshold_ = initial_max_congestion_window_;
}

// One free byte is enough to send, so a full packet may take the bytes in flight slightly past the
// window.
bool TcpCubicSenderBytes::CanSend(QuicByteCount bytes_in_flight) { return bytes_in_flight < congestion_window_; }

QuicBandwidth TcpCubicSenderBytes::PacingRate(QuicByteCount) const {
  // Twice the window per RTT in slow start, 1.25 times after it, so that
  // pacing never holds the window back.
  const QuicTime::Delta srtt = rtt_stats_->SmoothedOrInitialRtt();
  const QuicBandwidth bw = QuicBandwidth::FromBytesAndTimeDelta(congestion_window_, srtt);
  // For 100000 bytes and a smoothed RTT of 100 ms the base is 8 Mbit/s: 16 in slow start, 10 in
  // congestion avoidance and 8 in recovery.
  return bw * (InSlowStart() ? 2.0 : (InRecovery() ? 1.0 : 1.25));
}

QuicBandwidth TcpCubicSenderBytes::BandwidthEstimate() const {
  if (!rtt_stats_->has_sample()) return QuicBandwidth::Zero();
  return QuicBandwidth::FromBytesAndTimeDelta(congestion_window_, rtt_stats_->smoothed_rtt());
}

void TcpCubicSenderBytes::AdjustNetworkParameters(const NetworkParams& params) {
  if (params.bandwidth.IsZero() || params.rtt.IsZero()) return;
  // The bandwidth-delay product: 10 Mbit/s over 40 ms gives 50000 bytes. The threshold is left
  // alone, so the new window may land on either side of it.
  QuicByteCount w = params.bandwidth.ToBytesPerPeriod(params.rtt);
  w = std::clamp(w, min_congestion_window_, max_congestion_window_);
  if (!params.allow_cwnd_to_decrease) w = std::max(w, congestion_window_);
  congestion_window_ = w;
}

std::string TcpCubicSenderBytes::GetDebugState() const {
  std::ostringstream os;
  os << (reno_ ? "reno" : "cubic") << " cwnd " << congestion_window_ << " ssthresh " << slowstart_threshold_
     << (InRecovery() ? " recovery" : "");
  return os.str();
}

void TcpCubicSenderBytes::OnApplicationLimited(QuicByteCount) { cubic_.OnApplicationLimited(); }

void TcpCubicSenderBytes::PopulateConnectionStats(QuicConnectionStats*) const {}

}  // namespace quic
