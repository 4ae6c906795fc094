/*
 * Runs four probe intervals alternately above and below a base rate, then turns their utilities
 * into one rate step. Starting a round launches the first probe; the sender calls NextProbe as
 * intervals finish sending, and results find their slots by interval id. Once all four are in,
 * agreeing pairs yield a step and others a new round.
 */
#include "quic/core/congestion_control/pcc_probing.h"

#include <cmath>

#include "quic/base/logging.h"
#include "quic/core/congestion_control/pcc_sender.h"

namespace quic {
namespace {

int64_t Scale(int64_t rate, float factor) {
  const float v = static_cast<float>(rate) * factor;
  return v <= 0 ? 0 : static_cast<int64_t>(std::lround(v));
}

}  // namespace

int64_t PccProbing::ProbeRate(int64_t base_rate, int index) {
  return Scale(base_rate, index % 2 == 0 ? 1.03f : 0.97f);
}

void PccProbing::ClearSlots() {
  for (Slot& s : slots_) s = Slot();
}

void PccProbing::EnterProbing(int64_t base_rate) {
  ClearSlots();
  count_ = 0;
  base_rate_ = base_rate;
  StartProbe();
}

void PccProbing::RunProbe(int index) {
  sender_->SetRate(ProbeRate(base_rate_, index));
  slots_[index].interval_id = sender_->StartInterval();
  slots_[index].assigned = true;
}

void PccProbing::StartProbe() {
  sender_->SetRate(base_rate_);
  // EnterMode resets the interval manager and sets the mode that StartInterval takes its duration
  // from, so it must precede RunProbe.
  sender_->EnterMode(PccSender::PROBING);
  const int i = count_++;
  if (i > kProbes - 1) return;
  RunProbe(i);
}

void PccProbing::NextProbe(bool repeat) {
  int i;
  if (repeat) {
    if (count_ == 0) LOG(ERROR) << "Probing NewRound nothing to restart.";
    // Reusing the index overwrites the slot's interval id, so a result for the ignored interval no
    // longer matches.
    i = count_ - 1;
  } else {
    i = count_++;
  }
  if (i < 0 || i > kProbes - 1) {
    sender_->SetRate(base_rate_);
    return;
  }
  RunProbe(i);
}

void PccProbing::LowerBase() {
  base_rate_ = Scale(base_rate_, 0.97f);
  ClearSlots();
  count_ = 0;
  StartProbe();
}

void PccProbing::OnProbeResult(uint64_t interval_id, const PccIntervalSummary& summary) {
  for (Slot& s : slots_) {
    if (s.assigned && s.interval_id == interval_id) {
      s.summary = summary;
      s.has_result = true;
    }
  }
  for (const Slot& s : slots_)
    if (!s.has_result) return;

  // Slots 0 and 2 ran 3 % above the base, 1 and 3 below it.
  const PccIntervalSummary* r[kProbes];
  for (int i = 0; i < kProbes; ++i) r[i] = &slots_[i].summary;
  bool conclusive = !(r[1]->loss > r[0]->loss + 0.03 && r[3]->loss > r[2]->loss + 0.03);
  int x = -1, y = -1;  // first slot of the previous and of the newest pair
  if (conclusive) {
    // The better side becomes the newest pair: utility then rises from x to y, and the sign of the
    // rate change gives the gradient its sign. Ties count as inconclusive.
    if (r[0]->utility > r[1]->utility && r[2]->utility > r[3]->utility) {
      x = 1;
      y = 0;
    } else if (r[0]->utility < r[1]->utility && r[2]->utility < r[3]->utility) {
      x = 0;
      y = 1;
    } else {
      conclusive = false;
    }
  }
  if (!conclusive) {
    const int64_t restart = r[3]->rate;
    ClearSlots();
    count_ = 0;
    base_rate_ = restart;
    StartProbe();
    return;
  }
  auto pair = [&](int first) {
    PccIntervalSummary s;
    s.rate = Scale(r[first]->rate + r[first + 2]->rate, 0.5f);
    s.utility = (r[first]->utility + r[first + 2]->utility) / 2;
    // Equal losses keep Step off its loss branch, a fixed 3 % decrease.
    s.loss = 0;
    return s;
  };
  const PccIntervalSummary px = pair(x);
  const PccIntervalSummary py = pair(y);
  const PccSender::StepResult step = sender_->Step(px, py);
  sender_->SetRate(step.direction == PccSender::Direction::kDecrease ? py.rate - step.step : py.rate + step.step);
  if (sender_->rate() <= PccSender::kRestartRate) {
    sender_->Start();
    return;
  }
  // EnterMode zeroes the counts and AddDirectionCounts makes them 1, so the next interval skips
  // EvaluateSummary's utility-drop check.
  sender_->EnterMode(PccSender::DECISION_MADE);
  sender_->AddDirectionCounts();
  sender_->StartInterval();
}

}  // namespace quic
