/*
 * Runs a BBR-style congestion controller that paces at a multiple of the estimated bandwidth and
 * caps inflight at a multiple of the bandwidth-delay product. Sent packets are registered with the
 * sampler, and acks turn them into bandwidth and RTT samples feeding a windowed maximum and a
 * minimum RTT. OnCongestionEvent drives the rest in a fixed order: samples and round counting
 * first, then recovery state and mode changes, then pacing rate, and the windows last, because
 * each step reads what the earlier ones stored. The rate guarantee can lift the computed pacing
 * rate, and a raised send hold takes over the decision in CanSend.
 */
#include "quic/core/congestion_control/bbr_sender.h"

#include <algorithm>
#include <sstream>

#include "quic/base/logging.h"

#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_unacked_packet_map.h"

namespace quic {
namespace {

constexpr double kHighGain = 2.885;  // 2/ln(2)
constexpr double kDrainGain = 1.0 / kHighGain;
constexpr double kCongestionWindowGain = 2.0;
constexpr int kGainCycleLength = 8;
// The eight gains average 1 (1.25 + 0.75 + six times 1 = 8), so a whole cycle sends at about the
// estimated bandwidth: one phase probes, the next drains what the probe queued.
constexpr double kPacingGain[kGainCycleLength] = {1.25, 0.75, 1, 1, 1, 1, 1, 1};
// Two rounds longer than the gain cycle, so that a maximum found while probing tends to stay in
// the filter until the next probe.
constexpr uint64_t kBandwidthWindowSize = kGainCycleLength + 2;  // round trips
constexpr QuicTime::Delta kMinRttExpiry = QuicTime::Delta::FromSeconds(10);
constexpr QuicTime::Delta kProbeRttTime = QuicTime::Delta::FromMilliseconds(200);
constexpr double kStartupGrowthTarget = 1.25;
constexpr int kRoundTripsWithoutGrowthBeforeExitingStartup = 3;
constexpr QuicByteCount kMinimumWindow = 4 * kDefaultTCPMSS;
// Allowance for acks that arrive bunched.
constexpr QuicByteCount kAckAggregationAllowance = 3 * kDefaultTCPMSS;

}  // namespace

BbrSender::BbrSender(QuicTime now, const RttStats* rtt_stats, const QuicUnackedPacketMap* unacked_packets,
                     QuicPacketCount initial_tcp_congestion_window, QuicPacketCount max_tcp_congestion_window,
                     QuicRandom* random, QuicConnectionStats* /*stats*/)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked_packets),
      random_(random),
      max_bandwidth_(kBandwidthWindowSize, QuicBandwidth::Zero(), 0),
      congestion_window_(initial_tcp_congestion_window * kDefaultTCPMSS),
      initial_congestion_window_(initial_tcp_congestion_window * kDefaultTCPMSS),
      max_congestion_window_(max_tcp_congestion_window * kDefaultTCPMSS),
      min_congestion_window_(kMinimumWindow),
      pacing_gain_(kHighGain),
      congestion_window_gain_(kHighGain),
      recovery_window_(max_tcp_congestion_window * kDefaultTCPMSS) {
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
  EnterStartupMode(now);
}

void BbrSender::SetFromConfig(const QuicConfig&, Perspective) {}

// Ignored once STARTUP is over, since the window then follows measurements. The initial window is
// replaced too because it stands in for the BDP and sets the pace while there is no bandwidth
// estimate.
void BbrSender::SetInitialCongestionWindowInPackets(QuicPacketCount packets) {
  if (mode_ != STARTUP) return;
  congestion_window_ = initial_congestion_window_ =
      std::clamp<QuicByteCount>(packets * kDefaultTCPMSS, min_congestion_window_, max_congestion_window_);
}

QuicTime::Delta BbrSender::GetMinRtt() const {
  if (!min_rtt_.IsZero()) return min_rtt_;
  return rtt_stats_->MinOrInitialRtt();
}

// Gain times BDP, with a floor of four packets. At 8 Mbit/s and 50 ms the BDP is 50,000 bytes, so
// a gain of 2 gives 100,000. With no bandwidth estimate the product is zero and the initial window
// takes the place of the BDP.
QuicByteCount BbrSender::GetTargetCongestionWindow(double gain) const {
  const QuicByteCount bdp = GetMinRtt() * BandwidthEstimate();
  QuicByteCount w = static_cast<QuicByteCount>(gain * static_cast<double>(bdp));
  if (w == 0) w = static_cast<QuicByteCount>(gain * static_cast<double>(initial_congestion_window_));
  return std::max(w, min_congestion_window_);
}

// PROBE_RTT and recovery limit the returned value without overwriting congestion_window_, so the
// earlier window applies again as soon as they end.
QuicByteCount BbrSender::GetCongestionWindow() const {
  if (mode_ == PROBE_RTT) return min_congestion_window_;
  if (InRecovery()) return std::min(congestion_window_, recovery_window_);
  return congestion_window_;
}

bool BbrSender::CanSend(QuicByteCount bytes_in_flight) {
  const QuicByteCount window = GetCongestionWindow();
  if (hold_.raised())
    return hold_.CanSend(bytes_in_flight, window, GetTargetCongestionWindow(congestion_window_gain_));
  return bytes_in_flight < window;
}

QuicBandwidth BbrSender::PacingRate(QuicByteCount) const {
  // Until a rate has been computed, the initial window is spread over the minimum or initial RTT
  // and sped up by the STARTUP gain.
  if (pacing_rate_.IsZero())
    return QuicBandwidth::FromBytesAndTimeDelta(initial_congestion_window_, GetMinRtt()) * kHighGain;
  return pacing_rate_;
}

bool BbrSender::ShouldSendProbingPacket() const {
  // Only while probing for more bandwidth.
  return mode_ == PROBE_BW && pacing_gain_ > 1;
}

void BbrSender::EnterStartupMode(QuicTime) {
  mode_ = STARTUP;
  pacing_gain_ = kHighGain;
  congestion_window_gain_ = kHighGain;
}

void BbrSender::EnterProbeBandwidthMode(QuicTime now) {
  mode_ = PROBE_BW;
  congestion_window_gain_ = kCongestionWindowGain;
  // A random phase other than the draining one (index 1).
  uint64_t r = random_ ? random_->RandUint64() : 0;
  // The remainder is 0 to 6 and values from 1 up move by one: 0 stays 0, 1 becomes 2, 6 becomes 7.
  // Index 1 is thus skipped, as there is no probe queue to drain yet. Without a random source the
  // cycle starts at index 0, the probing phase.
  cycle_current_offset_ = static_cast<int>(r % (kGainCycleLength - 1));
  if (cycle_current_offset_ >= 1) ++cycle_current_offset_;
  last_cycle_start_ = now;
  pacing_gain_ = kPacingGain[cycle_current_offset_];
}

void BbrSender::OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                             QuicByteCount bytes, HasRetransmittableData is_retransmittable) {
  last_sent_packet_ = packet_number;
  if (guarantee_.enabled()) {
    guarantee_.OnPacketSent(packet_number, bytes, sampler_.is_app_limited());
    VLOG(3) << " guarantee pacing rate: " << PacingRate(bytes_in_flight);
  }
  // Sending into an empty pipe after an application-limited spell marks a restart from idle. The
  // next congestion event then skips entering PROBE_RTT, even if the minimum RTT expired during
  // the silence, and clears the flag.
  if (bytes_in_flight == 0 && sampler_.is_app_limited()) exiting_quiescence_ = true;
  sampler_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void BbrSender::OnApplicationLimited(QuicByteCount bytes_in_flight) {
  // With the window full, the window and not the application is the limit, so later samples still
  // count as true measurements.
  if (bytes_in_flight >= GetCongestionWindow()) return;
  sampler_.OnAppLimited();
}

// A round ends when a packet sent after the previous round's end is acked. If the end is 40 and
// the last sent packet is 90, an ack of 41 starts a new round that runs until something above 90
// is acked.
bool BbrSender::UpdateRoundTripCounter(QuicPacketNumber last_acked) {
  if (!current_round_trip_end_.IsInitialized() || last_acked > current_round_trip_end_) {
    ++round_trip_count_;
    current_round_trip_end_ = last_sent_packet_;
    return true;
  }
  return false;
}

bool BbrSender::UpdateBandwidthAndMinRtt(QuicTime now, const AckedPacketVector& acked) {
  QuicTime::Delta sample_min_rtt = QuicTime::Delta::Infinite();
  last_sample_is_app_limited_ = false;
  for (const AckedPacket& p : acked) {
    BandwidthSample s = sampler_.OnPacketAcknowledged(now, p.packet_number);
    last_sample_is_app_limited_ = s.is_app_limited;
    if (!s.rtt.IsZero()) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    // An application-limited sample understates the path, so it is accepted only when it exceeds
    // the current estimate, which it can then only raise.
    if (!s.is_app_limited || s.bandwidth > BandwidthEstimate())
      if (!s.bandwidth.IsZero()) max_bandwidth_.Update(s.bandwidth, round_trip_count_);
  }
  // Expiry is judged before the refresh below and returned as it was. The new sample replaces the
  // old minimum even if it is larger, and the caller still learns that PROBE_RTT is due.
  const bool min_rtt_expired = !min_rtt_.IsZero() && now > min_rtt_timestamp_ + kMinRttExpiry;
  if (!sample_min_rtt.IsInfinite() && (min_rtt_expired || sample_min_rtt < min_rtt_ || min_rtt_.IsZero())) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  return min_rtt_expired;
}

void BbrSender::UpdateGainCyclePhase(QuicTime now, QuicByteCount prior_in_flight, bool has_losses) {
  // A phase normally lasts one minimum RTT, and the two exceptions below depend on the gain. With
  // a BDP of 100,000 bytes, the 1.25 phase continues past that time until 125,000 bytes were in
  // flight or a loss occurs, while the 0.75 phase stops as soon as inflight is down to 100,000.
  bool should_advance = now - last_cycle_start_ > GetMinRtt();
  // Probing up lasts until the window is used up at the higher rate or a
  // loss says the queue is full.
  if (pacing_gain_ > 1.0 && !has_losses && prior_in_flight < GetTargetCongestionWindow(pacing_gain_))
    should_advance = false;
  // Draining ends early once inflight is at the BDP.
  if (pacing_gain_ < 1.0 && prior_in_flight <= GetTargetCongestionWindow(1)) should_advance = true;
  if (should_advance) {
    cycle_current_offset_ = (cycle_current_offset_ + 1) % kGainCycleLength;
    last_cycle_start_ = now;
    pacing_gain_ = kPacingGain[cycle_current_offset_];
  }
}

void BbrSender::CheckIfFullBandwidthReached() {
  // A limited sample says nothing about the path, so such a round neither counts towards the
  // plateau nor resets the count.
  if (last_sample_is_app_limited_) return;
  const QuicBandwidth target = bandwidth_at_last_round_ * kStartupGrowthTarget;
  if (BandwidthEstimate() >= target) {
    bandwidth_at_last_round_ = BandwidthEstimate();
    rounds_without_bandwidth_gain_ = 0;
    return;
  }
  // The baseline stays put on a miss, so slow growth can add up across rounds. From a baseline of
  // 10 Mbit/s, rounds at 11, 12 and 12.4 all miss the 12.5 target and the third ends the search;
  // 12.5 in any of them would have reset the count.
  if (++rounds_without_bandwidth_gain_ >= kRoundTripsWithoutGrowthBeforeExitingStartup)
    is_at_full_bandwidth_ = true;
}

void BbrSender::MaybeExitStartupOrDrain(QuicTime now) {
  if (mode_ == STARTUP && is_at_full_bandwidth_) {
    mode_ = DRAIN;
    pacing_gain_ = kDrainGain;
    // The window gain stays high in DRAIN, so the queue is emptied by the slower pacing, about
    // 0.35 of the bandwidth, and not by a closed window.
    congestion_window_gain_ = kHighGain;
  }
  // Tested separately from the step above, so one event can pass from STARTUP through DRAIN into
  // PROBE_BW when inflight is already low enough.
  if (mode_ == DRAIN && unacked_packets_->bytes_in_flight() <= GetTargetCongestionWindow(1))
    EnterProbeBandwidthMode(now);
}

void BbrSender::MaybeEnterOrExitProbeRtt(QuicTime now, bool is_round_start, bool min_rtt_expired) {
  if (min_rtt_expired && !exiting_quiescence_ && mode_ != PROBE_RTT) {
    mode_ = PROBE_RTT;
    ++probe_rtt_count_;
    pacing_gain_ = 1;
    exit_probe_rtt_at_ = QuicTime::Zero();
  }
  if (mode_ == PROBE_RTT) {
    // The small window holds the rate down on purpose. Marking the sampler application-limited on
    // every event in this mode keeps the resulting low samples from being taken for the path's
    // bandwidth.
    sampler_.OnAppLimited();
    if (!exit_probe_rtt_at_.IsInitialized()) {
      // The 200 ms count starts once inflight has come down to the floor.
      if (unacked_packets_->bytes_in_flight() < min_congestion_window_ + kDefaultTCPMSS) {
        exit_probe_rtt_at_ = now + kProbeRttTime;
        probe_rtt_round_passed_ = false;
      }
    } else {
      if (is_round_start) probe_rtt_round_passed_ = true;
      // Leaving needs both the 200 ms and a round start seen after the timer was set, so that the
      // low inflight has had time to show in the RTT samples. Renewing the timestamp restarts the
      // ten-second expiry.
      if (now >= exit_probe_rtt_at_ && probe_rtt_round_passed_) {
        min_rtt_timestamp_ = now;
        if (!is_at_full_bandwidth_)
          EnterStartupMode(now);
        else
          EnterProbeBandwidthMode(now);
      }
    }
  }
  exiting_quiescence_ = false;
}

void BbrSender::UpdateRecoveryState(QuicPacketNumber last_acked, bool has_losses, bool is_round_start) {
  // Each new loss moves the end forward, so recovery lasts until a packet sent after the latest
  // loss is acked in an event without losses.
  if (has_losses) end_recovery_at_ = last_sent_packet_;
  switch (recovery_state_) {
    case NOT_IN_RECOVERY:
      if (has_losses) {
        recovery_state_ = CONSERVATION;
        // The window starts at what is in flight and is set in
        // CalculateRecoveryWindow.
        recovery_window_ = 0;
        // Restarting the round here makes CONSERVATION last until a packet sent after this loss is
        // acked, and not merely until the old round runs out.
        current_round_trip_end_ = last_sent_packet_;
      }
      break;
    case CONSERVATION:
      if (is_round_start) recovery_state_ = GROWTH;
      [[fallthrough]];
    case GROWTH:
      // An event with losses alone passes an uninitialized last_acked, which has to be ruled out
      // before the comparison.
      if (!has_losses && last_acked.IsInitialized() && last_acked > end_recovery_at_)
        recovery_state_ = NOT_IN_RECOVERY;
      break;
  }
}

void BbrSender::CalculatePacingRate() {
  if (BandwidthEstimate().IsZero()) return;
  const QuicBandwidth target = BandwidthEstimate() * pacing_gain_;
  // Once full bandwidth is known the rate follows the estimate both ways, which lets the gains
  // below 1 take effect.
  if (is_at_full_bandwidth_) {
    pacing_rate_ = target;
    return;
  }
  // Before the first estimate the initial window over the RTT sets the pace.
  if (pacing_rate_.IsZero() && !rtt_stats_->min_rtt().IsZero())
    pacing_rate_ = QuicBandwidth::FromBytesAndTimeDelta(initial_congestion_window_, rtt_stats_->min_rtt());
  // In STARTUP the rate never goes down.
  pacing_rate_ = std::max(pacing_rate_, target);
}

void BbrSender::CalculateCongestionWindow(QuicByteCount bytes_acked) {
  if (mode_ == PROBE_RTT) return;
  QuicByteCount target = GetTargetCongestionWindow(congestion_window_gain_) + kAckAggregationAllowance;
  // After STARTUP the window grows by the acked bytes up to the target but drops to a lower target
  // at once. Before that it is only ever grown here, and keeps growing past the target until an
  // initial window's worth of bytes has been acked.
  if (is_at_full_bandwidth_) {
    congestion_window_ = std::min(target, congestion_window_ + bytes_acked);
  } else if (congestion_window_ < target || sampler_.total_bytes_acked() < initial_congestion_window_) {
    congestion_window_ += bytes_acked;
  }
  congestion_window_ = std::clamp(congestion_window_, min_congestion_window_, max_congestion_window_);
}

void BbrSender::CalculateRecoveryWindow(QuicByteCount bytes_acked, QuicByteCount bytes_lost) {
  if (recovery_state_ == NOT_IN_RECOVERY) return;
  const QuicByteCount in_flight = unacked_packets_->bytes_in_flight();
  // Zero is the mark UpdateRecoveryState leaves on entering recovery. The floor of four packets
  // applied on every path below keeps a computed window from being mistaken for it.
  if (recovery_window_ == 0) {
    recovery_window_ = std::max(in_flight + bytes_acked, min_congestion_window_);
    return;
  }
  // The comparison avoids unsigned wraparound. With a window of 50,000, 3,000 lost, 5,000 acked
  // and 40,000 in flight, CONSERVATION yields 47,000 and GROWTH 52,000; the lower bound of
  // inflight plus acked, 45,000, leaves room to replace what was just acked.
  recovery_window_ = recovery_window_ >= bytes_lost ? recovery_window_ - bytes_lost : kDefaultTCPMSS;
  if (recovery_state_ == GROWTH) recovery_window_ += bytes_acked;
  recovery_window_ = std::max(recovery_window_, in_flight + bytes_acked);
  recovery_window_ = std::max(recovery_window_, min_congestion_window_);
}

void BbrSender::OnCongestionEvent(bool, QuicByteCount prior_in_flight, QuicTime event_time,
                                  const AckedPacketVector& acked, const LostPacketVector& lost) {
  hold_.OnCongestionEventStart();
  QuicByteCount bytes_acked = 0, bytes_lost = 0;
  for (const AckedPacket& p : acked) bytes_acked += p.bytes_acked;
  for (const LostPacket& p : lost) {
    bytes_lost += p.bytes_lost;
    sampler_.OnPacketLost(p.packet_number);
  }
  bool is_round_start = false, min_rtt_expired = false;
  QuicPacketNumber last_acked;
  if (!acked.empty()) {
    last_acked = acked.back().packet_number;
    // Takes the highest packet number, so the result does not depend on the order of the acked
    // vector.
    for (const AckedPacket& p : acked) last_acked.UpdateMax(p.packet_number);
    is_round_start = UpdateRoundTripCounter(last_acked);
    min_rtt_expired = UpdateBandwidthAndMinRtt(event_time, acked);
    UpdateRecoveryState(last_acked, !lost.empty(), is_round_start);
  } else if (!lost.empty()) {
    UpdateRecoveryState(last_acked, true, false);
  }
  if (mode_ == PROBE_BW) UpdateGainCyclePhase(event_time, prior_in_flight, !lost.empty());
  if (is_round_start && !is_at_full_bandwidth_) CheckIfFullBandwidthReached();
  MaybeExitStartupOrDrain(event_time);
  MaybeEnterOrExitProbeRtt(event_time, is_round_start, min_rtt_expired);
  CalculatePacingRate();
  guarantee_.OnCongestionEvent(bytes_acked, bytes_lost);
  if (is_round_start) guarantee_.OnRoundEnd(event_time, last_acked);
  // Applied after CalculatePacingRate, which would otherwise overwrite the floor. PacingRate is
  // used and not the field, so that a rate still at zero is replaced by the initial one first.
  if (guarantee_.enabled() && guarantee_.active()) pacing_rate_ = guarantee_.ApplyFloor(PacingRate(prior_in_flight));
  CalculateCongestionWindow(bytes_acked);
  CalculateRecoveryWindow(bytes_acked, bytes_lost);
}

void BbrSender::AdjustNetworkParameters(const NetworkParams& params) {
  // The supplied bandwidth enters the filter under the current round number and ages like a sample
  // from an ack. The RTT is taken only as a first value or a lower one.
  if (!params.bandwidth.IsZero()) max_bandwidth_.Update(params.bandwidth, round_trip_count_);
  if (!params.rtt.IsZero() && (min_rtt_.IsZero() || params.rtt < min_rtt_)) min_rtt_ = params.rtt;
}

std::string BbrSender::GetDebugState() const {
  // Indexed by mode_, so the names must stay in the order of the mode enumerators.
  static const char* const kModes[] = {"STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT"};
  std::ostringstream os;
  os << "bbr " << kModes[mode_] << " bw " << BandwidthEstimate() << " min_rtt " << GetMinRtt() << " cwnd "
     << GetCongestionWindow() << " gain " << pacing_gain_ << (InRecovery() ? " recovery" : "");
  return os.str();
}

void BbrSender::PopulateConnectionStats(QuicConnectionStats*) const {}

}  // namespace quic
