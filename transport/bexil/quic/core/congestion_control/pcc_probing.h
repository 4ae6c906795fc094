// The probing round of the probing controller: four short intervals at 3 %
// above and below a base rate, whose utilities decide the direction.
#pragma once

#include <cstdint>

namespace quic {

class PccSender;

// What the controller remembers of one evaluated interval.
struct PccIntervalSummary {
  uint64_t interval_id = 0;
  int64_t rate = 0;  // bit/s
  double loss = 0;
  // The loss the utility charged: `loss`, or the history's mean loss when
  // the two differ by no more than chance over the interval's packets.
  double utility_loss = 0;
  double utility = 0;
  int64_t mean_rtt = 0;
  int64_t rtt_baseline = 0;
  double rtt_excess = 0;
  // How fast the RTT rose over the interval (seconds a second), 0 within
  // the noise of the samples.
  double rtt_gradient = 0;
  // The mean RTT's excess over the connection's minimum, as a share of it,
  // less the allowance the utility leaves free (never below 0).
  double rtt_inflation = 0;
};

class PccProbing {
 public:
  static constexpr int kProbes = 4;

  explicit PccProbing(PccSender* sender) : sender_(sender) {}

  void EnterProbing(int64_t base_rate);
  void StartProbe();
  // `repeat`: the last probe interval was ignored and runs again.
  void NextProbe(bool repeat);
  void LowerBase();
  void OnProbeResult(uint64_t interval_id, const PccIntervalSummary& summary);

  int64_t base_rate() const { return base_rate_; }
  int count() const { return count_; }
  static int64_t ProbeRate(int64_t base_rate, int index);

 private:
  struct Slot {
    uint64_t interval_id = 0;
    bool assigned = false;
    bool has_result = false;
    PccIntervalSummary summary;
  };
  void ClearSlots();
  void RunProbe(int index);

  PccSender* sender_;
  int count_ = 0;
  int64_t base_rate_ = 0;
  Slot slots_[kProbes];
};

}  // namespace quic
