#include "quic/core/congestion_control/pcc_sender.h"

#include <algorithm>
#include <cmath>

#include "quic/core/congestion_control/rtt_stats.h"

namespace quic {
namespace {

constexpr double kPccEpsilon = 2.2e-16;
constexpr double kMinSendRatio = 0.65;
// The lowest base the watchdog probes around: the rate at which a decision
// would start over anyway.
constexpr int64_t kMinProbeBase = 500000;
constexpr int64_t kMaxIntervalUs = 500000;
constexpr int64_t kMinIntervalUs = 50000;
constexpr int64_t kMinWaitRttUs = 20000;
constexpr int64_t kMinStepBps = 100000;
constexpr uint64_t kSpikePackets = 224;
constexpr uint64_t kSpikeSkipPackets = 2000;

// Interval length as a multiple of the RTT, per mode.
const double kDurationFactor[] = {1.3, 1.5, 2.0};

// Single-precision scaling of a rate, as the controller's arithmetic has it.
int64_t ScaleRate(int64_t rate, float factor) {
  const float v = static_cast<float>(rate) * factor;
  return v <= 0 ? 0 : static_cast<int64_t>(std::lround(v));
}

}  // namespace

PccSender::PccSender(const RttStats* rtt_stats, QuicConnectionStats* stats)
    : manager_(this), probing_(this), rtt_stats_(rtt_stats), stats_(stats) {}

PccSender::~PccSender() = default;

void PccSender::SetInitialCongestionWindowInPackets(QuicPacketCount packets) {
  initial_window_ = static_cast<int64_t>(packets * kDefaultTCPMSS);
  congestion_window_ = initial_window_;
  // The initial window over 100 ms.
  initial_rate_ = initial_window_ * 8 * 10;
}

void PccSender::OnCongestionEvent(bool rtt_updated, QuicByteCount, QuicTime event_time,
                                  const AckedPacketVector& acked, const LostPacketVector& lost) {
  if (first_event_) {
    first_event_ = false;
    if (rtt_stats_ && !rtt_stats_->latest_rtt().IsZero()) rtt_ = rtt_stats_->latest_rtt().ToMicroseconds();
    Start();
    return;
  }
  PccRttSample sample{0, 0};
  const PccRttSample* sample_ptr = nullptr;
  if (rtt_updated && !acked.empty() && rtt_stats_) {
    QuicPacketNumber largest;
    for (const AckedPacket& p : acked) largest.UpdateMax(p.packet_number);
    sample = {largest.ToUint64(), rtt_stats_->latest_rtt().ToMicroseconds(), event_time.ToDebuggingValue()};
    sample_ptr = &sample;
  }
  manager_.OnCongestionEvent(acked, lost, sample_ptr, event_time.ToDebuggingValue());
}

void PccSender::OnPacketSent(QuicTime sent_time, QuicByteCount, QuicPacketNumber packet_number, QuicByteCount bytes,
                             HasRetransmittableData is_retransmittable) {
  if (is_retransmittable != HAS_RETRANSMITTABLE_DATA) return;
  manager_.OnPacketSent(sent_time.ToDebuggingValue(), packet_number, bytes);
}

bool PccSender::CanSend(QuicByteCount bytes_in_flight) {
  const bool can = bytes_in_flight < static_cast<QuicByteCount>(congestion_window_);
  if (!can) window_blocked_ = true;
  return can;
}

QuicBandwidth PccSender::PacingRate(QuicByteCount) const {
  return QuicBandwidth::FromBitsPerSecond(ScaleRate(rate_, 1.2f));
}

void PccSender::ApplyWindowRule() {
  int64_t window = rate_ * rtt_ / 8 / 1000000;
  congestion_window_ = std::min(kMaxWindow, std::max(kMinWindow, window));
  if (stats_) stats_->sending_rate = QuicBandwidth::FromBitsPerSecond(rate_);
}

int64_t PccSender::DemandFloor() const {
  int64_t most = 0;
  for (const auto& [id, sent] : demand_)
    if (id + kDemandIntervals > next_interval_id_) most = std::max(most, sent);
  return static_cast<int64_t>(std::llround(static_cast<double>(most) * kDemandHeadroom));
}

void PccSender::SetRate(int64_t rate) {
  rate_ = std::max<int64_t>({0, rate, DemandFloor()});
  ApplyWindowRule();
}

void PccSender::EnterMode(Mode mode) {
  mode_ = mode;
  manager_.Reset();
  evaluated_count_ = 0;
  same_direction_ = 0;
  step_ratio_ = 0.1;
}

void PccSender::Start(int64_t rate) {
  mode_ = STARTING;
  if (rate < 0) {
    const int64_t from_window = rtt_ > 0 ? initial_window_ * 8000000 / rtt_ : initial_rate_;
    rate = std::max(initial_rate_, from_window);
  }
  SetRate(rate);
  manager_.Reset();
  rtt_tracker_.Reset();
  step_ratio_ = 0.1;
  evaluated_count_ = 1;
  same_direction_ = 1;
  StartInterval();
}

uint64_t PccSender::StartInterval() {
  int64_t duration;
  if (rtt_ > kMaxIntervalUs) {
    duration = rtt_;
  } else {
    duration = std::llround(static_cast<double>(rtt_) * kDurationFactor[mode_]);
    duration = std::min(kMaxIntervalUs, std::max(kMinIntervalUs, duration));
  }
  const int64_t wait = std::llround(static_cast<double>(std::max(rtt_, kMinWaitRttUs)) * 1.5);
  window_blocked_ = false;
  next_interval_id_ = manager_.CreateInterval(rate_, duration, wait) + 1;
  return next_interval_id_ - 1;
}

void PccSender::PushHistory(const PccIntervalSummary& s) {
  history_.push_back(s);
  while (history_.size() > kHistory) history_.pop_front();
}

void PccSender::OnIntervalSent(PccMonitorInterval& interval) {
  const int64_t min_sub = rtt_tracker_.MinSubIntervalRtt();
  if (min_sub >= kMinWaitRttUs) {
    rtt_ = std::llround(static_cast<double>(min_sub) * 1.1);
  } else if (rtt_stats_ && !rtt_stats_->smoothed_rtt().IsZero()) {
    rtt_ = rtt_stats_->smoothed_rtt().ToMicroseconds();
  }
  ApplyWindowRule();

  // Less sent than planned while the window never held it back: the
  // application had no more.  What it needed then sets a floor under the
  // rate, so a light flow keeps the headroom its bursts need whatever the
  // queue others keep tells the utility.
  if (!window_blocked_ && interval.send_ratio < kAppLimitedRatio) {
    const double sent = static_cast<double>(interval.rate) * std::max(0.0, interval.send_ratio);
    demand_.emplace_back(interval.id, std::llround(sent));
    while (demand_.size() > kDemandIntervals) demand_.pop_front();
  }
  window_blocked_ = false;

  if (interval.send_ratio >= kMinSendRatio) {
    ignored_in_a_row_ = 0;
    interval.sent = true;
    // Outside probing the next interval starts when this one's utility is in.
    if (mode_ == PROBING) probing_.NextProbe(false);
    return;
  }
  // Too little was sent at this rate for its utility to mean anything.
  interval.ignored = true;
  if (++ignored_in_a_row_ >= kIgnoredInARow) {
    ignored_in_a_row_ = 0;
    const int64_t sent_rate = std::llround(static_cast<double>(interval.rate) * std::max(0.0, interval.send_ratio));
    if (sent_rate < interval.rate) {
      probing_.EnterProbing(std::max<int64_t>(sent_rate, kMinProbeBase));
      return;
    }
  }
  if (mode_ == PROBING) {
    probing_.NextProbe(true);
    return;
  }
  if (!history_.empty()) {
    const PccIntervalSummary& newest = history_.back();
    const uint64_t period = mode_ == STARTING ? 4 : 2;
    if ((interval.id - newest.interval_id) % period == 0 && newest.rate < interval.rate) {
      const float r = static_cast<float>(newest.rate) +
                      0.75f * static_cast<float>(interval.rate - newest.rate);
      SetRate(r <= 0 ? 0 : static_cast<int64_t>(std::lround(r)));
      spike_packets_ = 0;
    }
  }
  StartInterval();
}

double PccSender::SmoothedLoss(double loss) const {
  return history_.empty() ? loss : 0.75 * loss + 0.25 * history_.back().utility_loss;
}

double PccSender::UtilityLoss(double loss, uint64_t packets) const {
  if (history_.empty() || packets == 0) return loss;
  double mean = 0;
  for (const PccIntervalSummary& s : history_) mean += s.loss;
  mean /= static_cast<double>(history_.size());
  // A few dozen packets per interval make a steady random loss look like a
  // few points up or down at random; charged as measured, that noise
  // outweighs the throughput difference of a 3 % probe and the rate drifts
  // down.  Losses beyond two standard deviations of the binomial count are
  // charged as measured, so overshooting the bottleneck still costs.
  const double sd = std::sqrt(mean * (1 - mean) / static_cast<double>(packets));
  return std::fabs(loss - mean) <= kLossNoiseDeviations * sd ? mean : loss;
}

// The lost rate costs kLossCoefficient per Mbit/s: a steady loss is paid for
// at every rate, so the gradient turns negative once losses grow with the
// rate (past the bottleneck) while a random loss of a few percent still lets
// the concave throughput term rise.
double PccSender::LossPenalty(double utility_loss) const { return kLossCoefficient * SmoothedLoss(utility_loss); }

double PccSender::Utility(int64_t rate, double utility_loss, double rtt_gradient, double rtt_inflation) const {
  const double y = static_cast<double>(rate / 1000) / 1000.0;
  return kUtilityScale * (std::pow(y, kThroughputExponent) - y * LossPenalty(utility_loss) -
                          kLatencyCoefficient * y * rtt_gradient - kRttInflationCoefficient * y * rtt_inflation);
}

double PccSender::RttGradient(const std::vector<PccRttSample>& samples) {
  if (samples.size() < 3) return 0;
  double mt = 0, mr = 0;
  for (const PccRttSample& x : samples) {
    mt += static_cast<double>(x.at_us);
    mr += static_cast<double>(x.rtt_us);
  }
  const double n = static_cast<double>(samples.size());
  mt /= n;
  mr /= n;
  double num = 0, den = 0;
  for (const PccRttSample& x : samples) {
    const double dt = static_cast<double>(x.at_us) - mt;
    num += dt * (static_cast<double>(x.rtt_us) - mr);
    den += dt * dt;
  }
  if (den <= 0) return 0;
  const double g = num / den;
  return std::fabs(g) < kRttGradientTolerance ? 0 : g;
}

PccIntervalSummary PccSender::Summarize(const PccMonitorInterval& interval) {
  PccIntervalSummary s;
  s.interval_id = interval.id;
  s.rate = interval.rate;
  if (interval.bytes_sent > 0) {
    const double sent = static_cast<double>(interval.bytes_sent);
    s.loss = (sent - static_cast<double>(std::min(interval.bytes_acked, interval.bytes_sent))) / sent;
  }
  if (s.loss <= kPccEpsilon) s.loss = 0;
  if (!interval.samples.empty()) {
    double sum = 0;
    for (const PccRttSample& x : interval.samples) sum += static_cast<double>(x.rtt_us);
    s.mean_rtt = std::llround(sum / static_cast<double>(interval.samples.size()));
  }
  s.rtt_baseline = rtt_tracker_.Baseline();
  s.rtt_excess = PccRttTracker::RttExcess(interval.samples, s.rtt_baseline);
  s.utility_loss = UtilityLoss(s.loss, interval.packets_sent);
  // The interval is scored, and the next rate chosen, at what it actually
  // sent: held back by the window, a higher planned rate gained nothing, and
  // stepping on from it would let the rate (and with it the window) climb
  // past the bottleneck unseen.
  const double sent_share = std::min(1.0, std::max(0.0, interval.send_ratio));
  s.rate = static_cast<int64_t>(std::llround(static_cast<double>(interval.rate) * sent_share));
  s.rtt_gradient = RttGradient(interval.samples);
  // The queue the interval stood on, over the path's own delay: a standing
  // queue shows no slope, only this.
  const int64_t min_rtt = rtt_stats_ ? rtt_stats_->min_rtt().ToMicroseconds() : 0;
  if (min_rtt > 0 && s.mean_rtt > min_rtt)
    s.rtt_inflation = std::max(
        0.0, static_cast<double>(s.mean_rtt - min_rtt) / static_cast<double>(min_rtt) - kRttInflationAllowance);
  s.utility = Utility(s.rate, s.utility_loss, s.rtt_gradient, s.rtt_inflation);
  return s;
}

void PccSender::OnIntervalUtilityReady(const PccMonitorInterval& interval) {
  const PccIntervalSummary s = Summarize(interval);
  PushHistory(s);
  rtt_tracker_.AddInterval(interval.samples, s.rtt_excess);
  spike_packets_ = 0;
  EvaluateSummary(s);
}

void PccSender::EvaluateSummary(const PccIntervalSummary& n) {
  if (mode_ != PROBING && evaluated_count_ > 1 && history_.size() >= 2) {
    const PccIntervalSummary& p = history_[history_.size() - 2];
    if (n.utility < p.utility * (p.utility > 0 ? 0.95 : 1.05)) {
      probing_.EnterProbing(p.rate);
      return;
    }
  }
  if (mode_ == PROBING) {
    probing_.OnProbeResult(n.interval_id, n);
    return;
  }
  if (mode_ == STARTING) {
    float factor = 2.0f;
    if (n.rate >= 75000001) {
      const PccIntervalSummary& p = history_.size() >= 2 ? history_[history_.size() - 2] : history_.back();
      const double q = p.rate > 0 ? static_cast<double>(n.rate) / static_cast<double>(p.rate) : 1.0;
      factor = q < 1.115 ? 1.125f : q < 1.24 ? 1.25f : q < 1.49 ? 1.5f : 1.75f;
    }
    SetRate(ScaleRate(n.rate, factor));
  } else {
    if (Decide()) return;
  }
  AddDirectionCounts();
  StartInterval();
}

bool PccSender::Decide() {
  const PccIntervalSummary& n = history_.back();
  const PccIntervalSummary& p = history_.size() >= 2 ? history_[history_.size() - 2] : n;
  const StepResult r = Step(p, n);
  SetRate(r.direction == Direction::kDecrease ? n.rate - r.step : n.rate + r.step);
  if (rate_ > kRestartRate) return false;
  Start();
  return true;
}

PccSender::StepResult PccSender::Step(const PccIntervalSummary& p, const PccIntervalSummary& n) {
  const int64_t d = n.rate / 1000 - p.rate / 1000;
  const double g = d == 0 ? 0.0 : (n.utility - p.utility) / static_cast<double>(d);
  const double previous = last_gradient_;
  last_gradient_ = g;
  if (n.rate < p.rate && n.loss > p.loss) return {Direction::kDecrease, ScaleRate(n.rate, 0.03f)};

  const double gs = 0.6 * g + 0.4 * previous;
  const bool last_move_down = n.rate < p.rate;
  if ((gs < 0) != last_move_down) {
    same_direction_ = 1;
    step_ratio_ = 0.1;
  }
  const int64_t bound = ScaleRate(n.rate, static_cast<float>(step_ratio_));
  const double k = static_cast<double>(same_direction_);
  const double amplifier = std::max(1.0, (11 * k - k * k) / 10);
  const double raw = std::trunc(std::fabs(gs) * amplifier * 10000) * 1000;
  const int64_t gradient_step = raw <= 0 ? 0 : static_cast<int64_t>(raw);
  int64_t step;
  if (bound < gradient_step) {
    step_ratio_ += 0.05 * k;
    step = bound;
  } else {
    const double rate = static_cast<double>(n.rate);
    const double gap = std::fabs(static_cast<double>(gradient_step) - step_ratio_ * rate);
    if (rate > 0 && std::fabs(gap / (rate * 0.05)) > kPccEpsilon)
      step_ratio_ -= gap / rate;
    else
      step_ratio_ -= 0.05;
    step = gradient_step;
  }
  return {gs < 0 ? Direction::kDecrease : Direction::kIncrease, std::max(step, kMinStepBps)};
}

void PccSender::OnSubIntervalReady(const PccMonitorInterval& sub) {
  if (sub.min_rtt > 0) rtt_tracker_.AddSubIntervalMinRtt(sub.min_rtt);
  if (spike_skip_packets_ != 0) {
    spike_skip_packets_ -= std::min(spike_skip_packets_, sub.packets_sent);
    return;
  }
  if (history_.empty() || (mode_ == STARTING && evaluated_count_ <= 1)) return;
  const double e = sub.bytes_sent ? static_cast<double>(sub.bytes_lost) / static_cast<double>(sub.bytes_sent) : 0;
  const PccIntervalSummary& newest = history_.back();
  if (spike_packets_ == 0) {
    if (e <= newest.loss + 0.15) return;
    spike_threshold_ = newest.loss + 0.15 - 0.02;
    spike_packets_ = sub.packets_sent;
  } else if (e < spike_threshold_) {
    spike_packets_ = 0;
  } else if (e > spike_threshold_) {
    spike_packets_ += sub.packets_sent;
  }
  if (spike_packets_ <= kSpikePackets) return;
  // A loss spike long enough to matter: back off and probe again.
  const int64_t newest_rate = newest.rate;
  spike_packets_ = 0;
  spike_skip_packets_ = kSpikeSkipPackets;
  if (mode_ == PROBING) {
    probing_.LowerBase();
  } else if (mode_ == STARTING) {
    probing_.EnterProbing(ScaleRate(newest_rate, 0.9f));
  } else {
    int64_t r9 = ScaleRate(sub.rate, 0.9f);
    if (sub.rate >= newest_rate) r9 = ScaleRate(r9 + newest_rate, 0.5f);
    probing_.EnterProbing(r9);
  }
}

}  // namespace quic
