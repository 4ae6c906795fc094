/*
 * Runs a BBR-style sender that sets a pacing rate and a congestion window from measured bandwidth
 * and round-trip time. Bbr2NetworkModel keeps the measurements and the loss bounds; Bbr2Sender
 * moves through STARTUP, DRAIN, PROBE_BW and PROBE_RTT and picks the gains. OnCongestionEvent ties
 * them together: it feeds the model, updates the probing phase, switches modes until the choice is
 * stable, then derives pacing rate and window. The phase and mode decisions read the per-round
 * counters, so the model is told of a new round only at the end of that pass.
 */
#include "quic/core/congestion_control/bbr2_sender.h"

#include <algorithm>
#include <sstream>

#include "quic/base/logging.h"
#include "quic/core/congestion_control/bbr_sender.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_unacked_packet_map.h"

namespace quic {
namespace {

constexpr double kStartupGain = 2.885;
constexpr double kStartupCwndGain = 2.0;
constexpr double kBbr2DrainGain = 1.0 / 2.885;
constexpr double kCwndGain = 2.0;
constexpr double kProbeUpGain = 1.25;
constexpr double kProbeDownGain = 0.9;
constexpr double kInflightHeadroom = 0.85;
constexpr double kStartupGrowth = 1.25;
constexpr int kStartupFullBwRounds = 3;
constexpr int kStartupFullLossCount = 8;
constexpr int kProbeBwFullLossCount = 2;
constexpr QuicTime::Delta kProbeRttInterval = QuicTime::Delta::FromSeconds(5);
constexpr QuicTime::Delta kProbeRttDuration = QuicTime::Delta::FromMilliseconds(200);
constexpr double kProbeRttInflightGain = 0.5;
constexpr QuicByteCount kMinCwnd = 4 * kDefaultTCPMSS;
constexpr QuicByteCount kAckAllowance = 3 * kDefaultTCPMSS;
constexpr double kPacingMargin = 0.01;
// Reno coexistence: the longest CRUISE in rounds.
constexpr uint64_t kMaxCruiseRounds = 63;

}  // namespace

// Bytes that fill the path at bw: 1250000 bytes/s over 40 ms is 50000, and a gain of 2 makes it
// 100000. The result is zero while the RTT in use is zero.
QuicByteCount Bbr2NetworkModel::BDP(QuicBandwidth bw, double gain) const {
  const QuicTime::Delta rtt = bdp_rtt_override_ ? bdp_rtt_ : min_rtt_;
  return static_cast<QuicByteCount>(gain * static_cast<double>(bw.ToBytesPerPeriod(rtt)));
}

bool Bbr2NetworkModel::OnCongestionEventStart(QuicTime now, QuicByteCount prior_in_flight,
                                              const AckedPacketVector& acked, const LostPacketVector& lost,
                                              bool* min_rtt_expired) {
  QuicPacketNumber largest_acked;
  QuicTime::Delta sample_min_rtt = QuicTime::Delta::Infinite();
  // Losses go first, so a packet listed in both vectors yields no bandwidth sample from its ack.
  for (const LostPacket& p : lost) {
    sampler_.OnPacketLost(p.packet_number);
    bytes_lost_in_round_ += p.bytes_lost;
  }
  if (!lost.empty()) ++loss_events_in_round_;
  for (const AckedPacket& p : acked) {
    largest_acked.UpdateMax(p.packet_number);
    bytes_acked_in_round_ += p.bytes_acked;
    const BandwidthSample s = sampler_.OnPacketAcknowledged(now, p.packet_number);
    last_sample_app_limited_ = s.is_app_limited;
    if (!s.rtt.IsZero()) sample_min_rtt = std::min(sample_min_rtt, s.rtt);
    if (!s.bandwidth.IsZero()) {
      bandwidth_latest_ = std::max(bandwidth_latest_, s.bandwidth);
      // An app-limited sample can understate the path, so it counts only when it beats the current
      // maximum.
      if (!s.is_app_limited || s.bandwidth > MaxBandwidth()) max_bandwidth_filter_.Update(s.bandwidth);
    }
  }
  inflight_latest_ = std::max(inflight_latest_, prior_in_flight);
  *min_rtt_expired = !min_rtt_.IsZero() && now > min_rtt_timestamp_ + kMinRttWindow;
  // Once the window has expired even a higher RTT replaces the minimum, so the model can follow a
  // path that has become longer.
  if (!sample_min_rtt.IsInfinite() && (min_rtt_.IsZero() || sample_min_rtt < min_rtt_ || *min_rtt_expired)) {
    min_rtt_ = sample_min_rtt;
    min_rtt_timestamp_ = now;
  }
  // A round ends when a packet sent after the previous end mark is acked. If the mark is 50 and
  // packet 80 was the last one sent, an ack of 51 starts a round and moves the mark to 80.
  if (largest_acked.IsInitialized() && (!round_end_.IsInitialized() || largest_acked > round_end_)) {
    round_end_ = last_sent_packet_;
    ++round_trip_count_;
    return true;
  }
  return false;
}

void Bbr2NetworkModel::OnCongestionEventFinish() {}

// Needs loss in at least two events as well as a loss share above the threshold, so a single burst
// is not taken for a full path. With nothing acked or lost the total is zero and the answer is
// false.
bool Bbr2NetworkModel::IsInflightTooHigh() const {
  const QuicByteCount total = bytes_lost_in_round_ + bytes_acked_in_round_;
  if (total == 0 || loss_events_in_round_ < kProbeBwFullLossCount) return false;
  return static_cast<double>(bytes_lost_in_round_) > kLossThreshold * static_cast<double>(total);
}

void Bbr2NetworkModel::AdaptLowerBounds() {
  if (bytes_lost_in_round_ == 0) return;
  // Rounds with loss cut the bounds, but never below what the round
  // delivered.
  if (bandwidth_lo_.IsInfinite()) bandwidth_lo_ = MaxBandwidth();
  bandwidth_lo_ = std::max(bandwidth_latest_, bandwidth_lo_ * (1.0 - kBeta));
  if (inflight_lo_ == UINT64_MAX) inflight_lo_ = inflight_latest_;
  inflight_lo_ = std::max<QuicByteCount>(inflight_latest_,
                                         static_cast<QuicByteCount>(static_cast<double>(inflight_lo_) * (1.0 - kBeta)));
}

void Bbr2NetworkModel::ResetLowerBounds() {
  bandwidth_lo_ = QuicBandwidth::Infinite();
  inflight_lo_ = UINT64_MAX;
}

Bbr2Sender::Bbr2Sender(QuicTime now, const RttStats* rtt_stats, const QuicUnackedPacketMap* unacked_packets,
                       QuicPacketCount initial_cwnd_in_packets, QuicPacketCount max_cwnd_in_packets,
                       QuicRandom* random, QuicConnectionStats*, const BbrSender* old_sender)
    : rtt_stats_(rtt_stats),
      unacked_packets_(unacked_packets),
      random_(random),
      cwnd_(initial_cwnd_in_packets * kDefaultTCPMSS),
      initial_cwnd_(initial_cwnd_in_packets * kDefaultTCPMSS),
      min_cwnd_(kMinCwnd),
      max_cwnd_(max_cwnd_in_packets * kDefaultTCPMSS),
      pacing_gain_(kStartupGain),
      cwnd_gain_(kStartupCwndGain) {
  // std::clamp needs min_cwnd_ <= max_cwnd_, so max_cwnd_in_packets must be at least 4.
  cwnd_ = std::clamp(cwnd_, min_cwnd_, max_cwnd_);
  // The old sender only seeds the model with its estimates; the pointer is not kept.
  if (old_sender) {
    if (!old_sender->BandwidthEstimate().IsZero()) model_.RaiseMaxBandwidth(old_sender->BandwidthEstimate());
    model_.SetMinRtt(old_sender->GetMinRtt(), now);
  }
  phase_start_ = now;
}

void Bbr2Sender::SetInitialCongestionWindowInPackets(QuicPacketCount packets) {
  if (mode_ != STARTUP) return;
  cwnd_ = initial_cwnd_ = std::clamp<QuicByteCount>(packets * kDefaultTCPMSS, min_cwnd_, max_cwnd_);
}

void Bbr2Sender::OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                              QuicByteCount bytes, HasRetransmittableData is_retransmittable) {
  if (guarantee_.enabled()) {
    guarantee_.OnPacketSent(packet_number, bytes, model_.sampler().is_app_limited());
    VLOG(3) << " guarantee pacing rate: " << PacingRate(bytes_in_flight);
  }
  model_.OnPacketSent(sent_time, packet_number, bytes, bytes_in_flight, is_retransmittable);
}

void Bbr2Sender::SetModelSwitch3(bool on) {
  // The kit's initial RTT stands in for the measured minimum.
  model_.set_bdp_rtt_override(on, rtt_stats_->initial_rtt());
}

bool Bbr2Sender::CanSend(QuicByteCount bytes_in_flight) {
  // min_send_window_ widens only this check and leaves cwnd_ alone. In the plain case a packet may
  // go while anything is left of the window, so the last one can overshoot it.
  const QuicByteCount window = std::max<QuicByteCount>(GetCongestionWindow(), min_send_window_);
  if (hold_.raised()) return hold_.CanSend(bytes_in_flight, window, model_.BDP(model_.MaxBandwidth(), cwnd_gain_));
  return bytes_in_flight < window;
}

void Bbr2Sender::OnApplicationLimited(QuicByteCount bytes_in_flight) {
  // With a full window it is the window, not the application, that holds the sender back, so
  // samples stay unmarked.
  if (bytes_in_flight >= GetCongestionWindow()) return;
  model_.sampler().OnAppLimited();
}

QuicBandwidth Bbr2Sender::PacingRate(QuicByteCount) const {
  // Before the first bandwidth estimate the rate comes from the initial window: 14000 bytes over
  // 100 ms is 140000 bytes/s, times 2.885 gives 403900.
  if (pacing_rate_.IsZero()) {
    const QuicTime::Delta rtt = rtt_stats_->MinOrInitialRtt();
    return QuicBandwidth::FromBytesAndTimeDelta(initial_cwnd_, rtt) * kStartupGain;
  }
  return pacing_rate_;
}

void Bbr2Sender::CheckFullBandwidth(bool round_start) {
  // Judged once per round. App-limited rounds say little about the path's capacity, so they
  // neither add to the count nor clear it.
  if (full_bandwidth_reached_ || !round_start || model_.last_sample_app_limited()) return;
  // With a baseline of 100 the maximum must reach 125. Rounds at 110, 118 and 122 count as three
  // without enough growth and end the search.
  if (model_.MaxBandwidth() >= full_bandwidth_baseline_ * kStartupGrowth) {
    full_bandwidth_baseline_ = model_.MaxBandwidth();
    rounds_without_growth_ = 0;
    return;
  }
  if (++rounds_without_growth_ >= kStartupFullBwRounds) full_bandwidth_reached_ = true;
}

void Bbr2Sender::EnterPhase(CyclePhase phase, QuicTime now) {
  phase_ = phase;
  phase_start_ = now;
  phase_start_round_ = model_.round_trip_count();
  switch (phase) {
    // The cycle is timed from here, so TimeToProbe counts DOWN and CRUISE together. The wait is
    // 2000 to 2999 ms when random_ is set and 2500 ms without it.
    case PHASE_DOWN:
      pacing_gain_ = kProbeDownGain;
      cycle_start_ = now;
      cycle_start_round_ = model_.round_trip_count();
      // A new probing cycle: the older bandwidth window goes.
      model_.AdvanceMaxBandwidthFilter();
      // Wait 2 to 3 seconds before the next probe.
      probe_wait_ = QuicTime::Delta::FromMilliseconds(
          2000 + static_cast<int64_t>(random_ ? random_->RandUint64() % 1000 : 500));
      break;
    case PHASE_CRUISE:
      pacing_gain_ = 1.0;
      break;
    case PHASE_REFILL:
      pacing_gain_ = 1.0;
      // Lower bounds left by earlier loss would hold the window down, so they go before the probe.
      model_.ResetLowerBounds();
      break;
    case PHASE_UP:
      pacing_gain_ = kProbeUpGain;
      probe_up_cnt_ = 1;
      probe_up_acked_ = 0;
      probe_up_rounds_ = 0;
      break;
  }
}

void Bbr2Sender::EnterMode(Mode mode, QuicTime now) {
  mode_ = mode;
  switch (mode) {
    case STARTUP:
      pacing_gain_ = kStartupGain;
      cwnd_gain_ = kStartupCwndGain;
      break;
    case DRAIN:
      pacing_gain_ = kBbr2DrainGain;
      cwnd_gain_ = kStartupCwndGain;
      break;
    case PROBE_BW:
      cwnd_gain_ = kCwndGain;
      EnterPhase(PHASE_DOWN, now);
      break;
    case PROBE_RTT:
      ++probe_rtt_count_;
      pacing_gain_ = 1.0;
      probe_rtt_done_at_ = QuicTime::Zero();
      probe_rtt_round_done_ = false;
      // The small window ahead holds delivery down, so samples from here on must not pass for the
      // path's capacity.
      model_.sampler().OnAppLimited();
      break;
  }
}

void Bbr2Sender::UpdateProbeBw(QuicTime now, QuicByteCount prior_in_flight, bool round_start) {
  const QuicByteCount bdp = model_.BDP();
  const bool too_high = model_.IsInflightTooHigh();
  switch (phase_) {
    case PHASE_DOWN: {
      if (too_high && model_.inflight_hi() == UINT64_MAX) model_.set_inflight_hi(std::max(prior_in_flight, bdp));
      // Probing is due whatever the queue: DOWN may never drain below a
      // BDP smaller than the minimum window.
      if (TimeToProbe(now, bdp)) {
        EnterPhase(PHASE_REFILL, now);
        break;
      }
      QuicByteCount drained = bdp;
      if (model_.inflight_hi() != UINT64_MAX)
        drained = std::min<QuicByteCount>(drained, static_cast<QuicByteCount>(
                                                       static_cast<double>(model_.inflight_hi()) * kInflightHeadroom));
      // DOWN ends once the queue is drained: with a BDP and an inflight_hi of 100000 each, the
      // target is about 85000. min_cwnd_ is the floor, since the window itself is never set below
      // it.
      if (prior_in_flight <= std::max(drained, min_cwnd_)) EnterPhase(PHASE_CRUISE, now);
      break;
    }
    case PHASE_CRUISE: {
      if (round_start) model_.AdaptLowerBounds();
      if (TimeToProbe(now, bdp)) EnterPhase(PHASE_REFILL, now);
      break;
    }
    case PHASE_REFILL:
      // The count was saved on entry, so REFILL lasts until a later round begins.
      if (round_start && model_.round_trip_count() > phase_start_round_) EnterPhase(PHASE_UP, now);
      break;
    case PHASE_UP:
      if (too_high) {
        // Probing found the queue: remember where, then back off.
        model_.set_inflight_hi(std::max<QuicByteCount>(prior_in_flight, static_cast<QuicByteCount>(bdp * (1 - Bbr2NetworkModel::kBeta))));
        EnterPhase(PHASE_DOWN, now);
        break;
      }
      if (round_start) ++probe_up_rounds_;
      // Without heavy loss, UP ends when 1.25 BDP is in flight, 100000 for a BDP of 80000, but not
      // before a round has started within the phase.
      if (probe_up_rounds_ >= 1 && prior_in_flight >= model_.BDP(model_.MaxBandwidth(), kProbeUpGain))
        EnterPhase(PHASE_DOWN, now);
      break;
  }
}

// True at whichever comes first: the wait drawn in DOWN, or about as many rounds as the BDP has
// packets, at least 1 and at most 63. A BDP of 30 packets gives 30 rounds, one of 200 gives 63.
bool Bbr2Sender::TimeToProbe(QuicTime now, QuicByteCount bdp) const {
  const uint64_t rounds = model_.round_trip_count() - cycle_start_round_;
  const uint64_t reno_rounds = std::min<uint64_t>(kMaxCruiseRounds, std::max<uint64_t>(1, bdp / kDefaultTCPMSS));
  return now - cycle_start_ >= probe_wait_ || rounds >= reno_rounds;
}

// Returns the mode that should hold now; the caller asks again after each switch until the answer
// stays the same. It is not a pure query: it may mark full bandwidth as reached, set inflight_hi,
// set the end time of PROBE_RTT or renew the minimum RTT's timestamp.
Bbr2Sender::Mode Bbr2Sender::NextMode(QuicTime now, QuicByteCount prior_in_flight, bool round_start,
                                      bool min_rtt_expired) {
  const QuicByteCount in_flight = unacked_packets_->bytes_in_flight();
  if (mode_ != PROBE_RTT && mode_ != STARTUP && now > model_.min_rtt_timestamp() + kProbeRttInterval &&
      min_rtt_expired)
    return PROBE_RTT;
  switch (mode_) {
    case STARTUP:
      if (round_start && model_.loss_events_in_round() >= kStartupFullLossCount && model_.IsInflightTooHigh()) {
        model_.set_inflight_hi(std::max(prior_in_flight, model_.BDP()));
        full_bandwidth_reached_ = true;
      }
      return full_bandwidth_reached_ ? DRAIN : STARTUP;
    case DRAIN:
      return in_flight <= model_.BDP() ? PROBE_BW : DRAIN;
    case PROBE_BW:
      if (now > model_.min_rtt_timestamp() + kProbeRttInterval) return PROBE_RTT;
      return PROBE_BW;
    case PROBE_RTT:
      // The 200 ms start only when in-flight data has fallen to half a BDP or the minimum window,
      // whichever is larger.
      if (!probe_rtt_done_at_.IsInitialized()) {
        if (in_flight <= std::max(min_cwnd_, model_.BDP(model_.MaxBandwidth(), kProbeRttInflightGain)))
          probe_rtt_done_at_ = now + kProbeRttDuration;
        return PROBE_RTT;
      }
      if (round_start) probe_rtt_round_done_ = true;
      if (now >= probe_rtt_done_at_ && probe_rtt_round_done_) {
        // Renews the timestamp without changing the value. With an overdue one, PROBE_BW would go
        // straight back to PROBE_RTT in the same loop.
        model_.SetMinRtt(model_.MinRtt(), now);
        return full_bandwidth_reached_ ? PROBE_BW : STARTUP;
      }
      return PROBE_RTT;
  }
  return mode_;
}

void Bbr2Sender::UpdatePacingRate() {
  const QuicBandwidth bw = model_.BandwidthEstimate();
  if (bw.IsZero()) return;
  // The 1 percent margin paces slightly under the estimate: 1000000 bytes/s at a gain of 1.25
  // gives 1237500.
  const QuicBandwidth target = bw * (pacing_gain_ * (1.0 - kPacingMargin));
  // Until full bandwidth is reached the rate only rises here, so a low estimate cannot slow
  // STARTUP.
  if (full_bandwidth_reached_ || pacing_rate_.IsZero())
    pacing_rate_ = target;
  else
    pacing_rate_ = std::max(pacing_rate_, target);
}

void Bbr2Sender::UpdateCongestionWindow(QuicByteCount bytes_acked) {
  if (mode_ == PROBE_RTT) {
    cwnd_ = std::max(min_cwnd_, model_.BDP(model_.MaxBandwidth(), kProbeRttInflightGain));
    return;
  }
  QuicByteCount target = model_.BDP(model_.MaxBandwidth(), cwnd_gain_) + kAckAllowance;
  if (model_.MaxBandwidth().IsZero()) target = static_cast<QuicByteCount>(cwnd_gain_ * static_cast<double>(initial_cwnd_));
  // Once full bandwidth is reached the window drops to a lower target at once but rises by no more
  // than the bytes acked. Before that, this step only grows it.
  if (full_bandwidth_reached_)
    cwnd_ = std::min(target, cwnd_ + bytes_acked);
  else if (cwnd_ < target || model_.sampler().total_bytes_acked() < initial_cwnd_)
    cwnd_ += bytes_acked;
  // Bounds from loss.  While probing up, inflight_hi is allowed to grow.
  if (mode_ == PROBE_BW && phase_ == PHASE_UP && model_.inflight_hi() != UINT64_MAX &&
      cwnd_ >= model_.inflight_hi()) {
    probe_up_acked_ += bytes_acked;
    // inflight_hi gains one packet per cwnd_ / probe_up_cnt_ bytes acked, and doubling the count
    // makes later steps cheaper. With a window of 100000 and a count of 4, 60000 acked bytes make
    // two steps of 25000, carry 10000 over and raise the count to 8.
    const QuicByteCount per = std::max<QuicByteCount>(1, cwnd_ / std::max<QuicByteCount>(1, probe_up_cnt_));
    if (probe_up_acked_ >= per) {
      const QuicByteCount steps = probe_up_acked_ / per;
      probe_up_acked_ -= steps * per;
      model_.set_inflight_hi(model_.inflight_hi() + steps * kDefaultTCPMSS);
      probe_up_cnt_ = std::min<QuicByteCount>(probe_up_cnt_ * 2, 1 << 20);
    }
  }
  QuicByteCount cap = UINT64_MAX;
  if (model_.inflight_hi() != UINT64_MAX) {
    const double headroom = (mode_ == PROBE_BW && phase_ == PHASE_CRUISE) ? kInflightHeadroom : 1.0;
    cap = static_cast<QuicByteCount>(static_cast<double>(model_.inflight_hi()) * headroom);
  }
  // The short-term bound holds only in DOWN and CRUISE within PROBE_BW; REFILL and UP must be free
  // to exceed it.
  if (mode_ == PROBE_BW && phase_ != PHASE_UP && phase_ != PHASE_REFILL) cap = std::min(cap, model_.inflight_lo());
  cwnd_ = std::min(cwnd_, cap);
  // Comes after the cap, so a small loss bound cannot push the window under the minimum.
  cwnd_ = std::clamp(cwnd_, min_cwnd_, max_cwnd_);
}

void Bbr2Sender::OnCongestionEvent(bool, QuicByteCount prior_in_flight, QuicTime event_time,
                                   const AckedPacketVector& acked, const LostPacketVector& lost) {
  hold_.OnCongestionEventStart();
  bool min_rtt_expired = false;
  const bool round_start = model_.OnCongestionEventStart(event_time, prior_in_flight, acked, lost, &min_rtt_expired);
  QuicByteCount bytes_acked = 0, bytes_lost = 0;
  QuicPacketNumber largest_acked;
  for (const AckedPacket& p : acked) {
    bytes_acked += p.bytes_acked;
    largest_acked.UpdateMax(p.packet_number);
  }
  for (const LostPacket& p : lost) bytes_lost += p.bytes_lost;
  guarantee_.OnCongestionEvent(bytes_acked, bytes_lost);

  CheckFullBandwidth(round_start);
  if (mode_ == PROBE_BW) UpdateProbeBw(event_time, prior_in_flight, round_start);
  // One event may pass through several modes, for example STARTUP to DRAIN to PROBE_BW when little
  // is in flight. The limit keeps modes that lead back to each other from looping forever.
  for (int changes = 0;; ++changes) {
    const Mode next = NextMode(event_time, prior_in_flight, round_start, min_rtt_expired);
    if (next == mode_) break;
    if (changes >= kMaxModeChangesPerCongestionEvent) {
      LOG(ERROR) << "Exceeded max number of mode changes per congestion event.";
      ++mode_change_overflows_;
      break;
    }
    EnterMode(next, event_time);
  }
  UpdatePacingRate();
  if (round_start) guarantee_.OnRoundEnd(event_time, largest_acked);
  if (guarantee_.enabled() && guarantee_.active()) pacing_rate_ = guarantee_.ApplyFloor(PacingRate(prior_in_flight));
  UpdateCongestionWindow(bytes_acked);
  if (cwnd_ == 0) LOG(ERROR) << "Congestion window must not be zero!";
  if (round_start) model_.StartNewRound();
}

void Bbr2Sender::AdjustNetworkParameters(const NetworkParams& params) {
  // These hints can only raise the bandwidth and only lower a known RTT. The RTT keeps its old
  // timestamp, so a hint does not put off the next PROBE_RTT.
  if (!params.bandwidth.IsZero()) model_.RaiseMaxBandwidth(params.bandwidth);
  if (!params.rtt.IsZero() && (model_.MinRtt().IsZero() || params.rtt < model_.MinRtt()))
    model_.SetMinRtt(params.rtt, model_.min_rtt_timestamp());
}

std::string Bbr2Sender::GetDebugState() const {
  // Indexed by the enum value, so the names must stay in the order of Mode; the same holds for
  // kPhases and CyclePhase.
  static const char* const kModes[] = {"STARTUP", "DRAIN", "PROBE_BW", "PROBE_RTT"};
  static const char* const kPhases[] = {"DOWN", "CRUISE", "REFILL", "UP"};
  std::ostringstream os;
  os << "bbr2 " << kModes[mode_];
  if (mode_ == PROBE_BW) os << "/" << kPhases[phase_];
  os << " bw " << model_.MaxBandwidth() << " min_rtt " << model_.MinRtt() << " cwnd " << cwnd_;
  return os.str();
}

}  // namespace quic
