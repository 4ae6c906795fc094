// Running maximum (or minimum) over a window of time or round trips, kept
// as the best, second-best and third-best samples of the window
// (Kathleen Nichols' algorithm, as the public BBR documents use it).
#pragma once

#include <cstdint>

namespace quic {

// Ties count as better, so a repeated best value renews its timestamp and stays for another full
// window.
template <class T>
struct MaxFilter {
  bool operator()(const T& a, const T& b) const { return a >= b; }
};
template <class T>
struct MinFilter {
  bool operator()(const T& a, const T& b) const { return a <= b; }
};

template <class T, class Compare, class TimeT, class TimeDeltaT>
class WindowedFilter {
 public:
  WindowedFilter(TimeDeltaT window_length, T zero_value, TimeT zero_time)
      : window_length_(window_length), zero_value_(zero_value), zero_time_(zero_time),
        estimates_{Sample(zero_value, zero_time), Sample(zero_value, zero_time), Sample(zero_value, zero_time)} {}

  void SetWindowLength(TimeDeltaT window_length) { window_length_ = window_length; }

  // Example with a maximum over 10 units: 100 at time 0 fills all three slots, 80 at 3 takes the
  // second and third, 60 at 9 takes the third. A 50 at 11 expires the 100, and the best becomes
  // 80. Times must not run backwards.
  void Update(T new_sample, TimeT new_time) {
    if (estimates_[0].sample == zero_value_ || Compare()(new_sample, estimates_[0].sample) ||
        new_time - estimates_[2].time > window_length_) {
      Reset(new_sample, new_time);
      return;
    }
    if (Compare()(new_sample, estimates_[1].sample)) {
      estimates_[1] = Sample(new_sample, new_time);
      estimates_[2] = estimates_[1];
    } else if (Compare()(new_sample, estimates_[2].sample)) {
      estimates_[2] = Sample(new_sample, new_time);
    }
    // Expire and update estimates as necessary.
    if (new_time - estimates_[0].time > window_length_) {
      estimates_[0] = estimates_[1];
      estimates_[1] = estimates_[2];
      estimates_[2] = Sample(new_sample, new_time);
      // The promoted second-best may be too old as well, so the shift is done once more.
      if (new_time - estimates_[0].time > window_length_) {
        estimates_[0] = estimates_[1];
        estimates_[1] = estimates_[2];
      }
      return;
    }
    // Equal values mean the second slot is still a copy of the best; refilling it after a quarter
    // window keeps a later fallback ready.
    if (estimates_[1].sample == estimates_[0].sample && new_time - estimates_[1].time > window_length_ / 4) {
      estimates_[2] = estimates_[1] = Sample(new_sample, new_time);
      return;
    }
    if (estimates_[2].sample == estimates_[1].sample && new_time - estimates_[2].time > window_length_ / 2)
      estimates_[2] = Sample(new_sample, new_time);
  }

  void Reset(T new_sample, TimeT new_time) {
    estimates_[0] = estimates_[1] = estimates_[2] = Sample(new_sample, new_time);
  }
  // Does no expiry of its own: an old best stays until the next Update.
  T GetBest() const { return estimates_[0].sample; }

 private:
  struct Sample {
    Sample(T s, TimeT t) : sample(s), time(t) {}
    T sample;
    TimeT time;
  };
  TimeDeltaT window_length_;
  // Also marks an empty filter: while the best equals it, whatever sample comes next replaces all
  // three slots.
  T zero_value_;
  TimeT zero_time_;
  Sample estimates_[3];
};

}  // namespace quic
