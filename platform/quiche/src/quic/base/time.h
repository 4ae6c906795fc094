// Monotonic ticks and spans in microseconds, and the tick clock interface.
#pragma once

#include <cstdint>
#include <limits>

namespace base {

// A signed span held as a count of microseconds. The arithmetic is plain int64_t with no
// saturation, so callers must keep results in range; adding even one microsecond to Max()
// overflows.
class TimeDelta {
 public:
  constexpr TimeDelta() = default;
  static constexpr TimeDelta FromMicroseconds(int64_t us) { return TimeDelta(us); }
  // 25 ms is stored as 25000. The product must fit int64_t.
  static constexpr TimeDelta FromMilliseconds(int64_t ms) { return TimeDelta(ms * 1000); }
  static constexpr TimeDelta FromSeconds(int64_t s) { return TimeDelta(s * 1000000); }
  static constexpr TimeDelta Max() { return TimeDelta(std::numeric_limits<int64_t>::max()); }
  constexpr int64_t InMicroseconds() const { return us_; }
  // Integer division drops the fraction toward zero, so 1999 us gives 1 ms and -1500 us gives -1
  // ms.
  constexpr int64_t InMilliseconds() const { return us_ / 1000; }
  constexpr double InSecondsF() const { return us_ / 1e6; }
  constexpr bool is_zero() const { return us_ == 0; }
  constexpr TimeDelta operator+(TimeDelta o) const { return TimeDelta(us_ + o.us_); }
  constexpr TimeDelta operator-(TimeDelta o) const { return TimeDelta(us_ - o.us_); }
  constexpr bool operator==(TimeDelta o) const { return us_ == o.us_; }
  constexpr bool operator!=(TimeDelta o) const { return us_ != o.us_; }
  constexpr bool operator<(TimeDelta o) const { return us_ < o.us_; }
  constexpr bool operator<=(TimeDelta o) const { return us_ <= o.us_; }
  constexpr bool operator>(TimeDelta o) const { return us_ > o.us_; }
  constexpr bool operator>=(TimeDelta o) const { return us_ >= o.us_; }

 private:
  // Private, so callers must name the unit through a factory.
  explicit constexpr TimeDelta(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

constexpr TimeDelta Milliseconds(int64_t ms) { return TimeDelta::FromMilliseconds(ms); }
constexpr TimeDelta Microseconds(int64_t us) { return TimeDelta::FromMicroseconds(us); }
constexpr TimeDelta Seconds(int64_t s) { return TimeDelta::FromSeconds(s); }

// A point on a microsecond time line. Two points subtract to a TimeDelta, and a point moves only
// by a TimeDelta, so adding two points does not compile.
class TimeTicks {
 public:
  constexpr TimeTicks() = default;
  // CLOCK_MONOTONIC.
  static TimeTicks Now();
  static constexpr TimeTicks FromInternalValue(int64_t us) { return TimeTicks(us); }
  constexpr int64_t ToInternalValue() const { return us_; }
  // Zero doubles as the unset state, which is what a default-constructed value holds.
  constexpr bool is_null() const { return us_ == 0; }
  constexpr TimeTicks operator+(TimeDelta d) const { return TimeTicks(us_ + d.InMicroseconds()); }
  constexpr TimeTicks operator-(TimeDelta d) const { return TimeTicks(us_ - d.InMicroseconds()); }
  // The result is signed: 3000 minus 5000 gives -2000 us when the other point is later.
  constexpr TimeDelta operator-(TimeTicks o) const { return TimeDelta::FromMicroseconds(us_ - o.us_); }
  constexpr bool operator==(TimeTicks o) const { return us_ == o.us_; }
  constexpr bool operator!=(TimeTicks o) const { return us_ != o.us_; }
  constexpr bool operator<(TimeTicks o) const { return us_ < o.us_; }
  constexpr bool operator<=(TimeTicks o) const { return us_ <= o.us_; }
  constexpr bool operator>(TimeTicks o) const { return us_ > o.us_; }
  constexpr bool operator>=(TimeTicks o) const { return us_ >= o.us_; }

 private:
  explicit constexpr TimeTicks(int64_t us) : us_(us) {}
  int64_t us_ = 0;
};

// Lets code take its time source as an object, so another clock can be put in place of the system
// one.
class TickClock {
 public:
  virtual ~TickClock() = default;
  virtual TimeTicks NowTicks() const = 0;
};

class DefaultTickClock : public TickClock {
 public:
  static const DefaultTickClock* GetInstance();
  TimeTicks NowTicks() const override { return TimeTicks::Now(); }
};

}  // namespace base
