// Time points and spans in microseconds.
#pragma once

#include <cstdint>
#include <limits>
#include <ostream>
#include <string>

namespace quic {

// A point on a clock's time line, kept apart from Delta so that the compiler rejects mixing them:
// point minus point gives a span, point plus span gives a point, and adding two points does not
// compile.
class QuicTime {
 public:
  // A signed span, so subtracting a longer span from a shorter one gives a negative value and not
  // a wrapped one.
  class Delta {
   public:
    static constexpr Delta Zero() { return Delta(0); }
    // Infinity is simply the largest int64_t. The arithmetic operators do not treat it specially,
    // so test IsInfinite before calculating with a span that may be infinite.
    static constexpr Delta Infinite() { return Delta(kInfinite); }
    static constexpr Delta FromSeconds(int64_t s) { return Delta(s * 1000 * 1000); }
    static constexpr Delta FromMilliseconds(int64_t ms) { return Delta(ms * 1000); }
    static constexpr Delta FromMicroseconds(int64_t us) { return Delta(us); }
    // Integer division drops the fraction toward zero: 1999999 us gives 1 second, and -1 us gives
    // 0.
    constexpr int64_t ToSeconds() const { return us_ / 1000 / 1000; }
    constexpr int64_t ToMilliseconds() const { return us_ / 1000; }
    constexpr int64_t ToMicroseconds() const { return us_; }
    constexpr bool IsZero() const { return us_ == 0; }
    constexpr bool IsInfinite() const { return us_ == kInfinite; }
    std::string ToDebuggingValue() const;

    constexpr Delta operator+(Delta o) const { return Delta(us_ + o.us_); }
    constexpr Delta operator-(Delta o) const { return Delta(us_ - o.us_); }
    constexpr Delta operator*(int m) const { return Delta(us_ * m); }
    // The fraction is cut off toward zero, so 3 us * 0.5 gives 1 us. A 64-bit integer factor
    // matches neither overload better than the other, so callers must convert it to int or double.
    Delta operator*(double m) const { return Delta(static_cast<int64_t>(us_ * m)); }
    // Halves the span s times; 1000 us >> 3 gives 125 us.
    constexpr Delta operator>>(int s) const { return Delta(us_ >> s); }
    Delta& operator+=(Delta o) { us_ += o.us_; return *this; }
    Delta& operator-=(Delta o) { us_ -= o.us_; return *this; }
    constexpr bool operator==(Delta o) const { return us_ == o.us_; }
    constexpr bool operator!=(Delta o) const { return us_ != o.us_; }
    constexpr bool operator<(Delta o) const { return us_ < o.us_; }
    constexpr bool operator<=(Delta o) const { return us_ <= o.us_; }
    constexpr bool operator>(Delta o) const { return us_ > o.us_; }
    constexpr bool operator>=(Delta o) const { return us_ >= o.us_; }

   private:
    // Lets QuicTime read us_ and build a Delta from a raw difference without making that
    // constructor public.
    friend class QuicTime;
    static constexpr int64_t kInfinite = std::numeric_limits<int64_t>::max();
    explicit constexpr Delta(int64_t us) : us_(us) {}
    int64_t us_;
  };

  static constexpr QuicTime Zero() { return QuicTime(0); }
  static constexpr QuicTime Infinite() { return QuicTime(Delta::kInfinite); }
  constexpr QuicTime() : us_(0) {}
  // Zero doubles as "not set": a default-constructed time, Zero() and a real reading of 0 cannot
  // be told apart.
  constexpr bool IsInitialized() const { return us_ != 0; }
  // Microseconds since the clock's epoch.
  constexpr int64_t ToDebuggingValue() const { return us_; }

  constexpr QuicTime operator+(Delta d) const { return QuicTime(us_ + d.us_); }
  constexpr QuicTime operator-(Delta d) const { return QuicTime(us_ - d.us_); }
  // The result is negative when o is the later point.
  constexpr Delta operator-(QuicTime o) const { return Delta(us_ - o.us_); }
  QuicTime& operator+=(Delta d) { us_ += d.us_; return *this; }
  constexpr bool operator==(QuicTime o) const { return us_ == o.us_; }
  constexpr bool operator!=(QuicTime o) const { return us_ != o.us_; }
  constexpr bool operator<(QuicTime o) const { return us_ < o.us_; }
  constexpr bool operator<=(QuicTime o) const { return us_ <= o.us_; }
  constexpr bool operator>(QuicTime o) const { return us_ > o.us_; }
  constexpr bool operator>=(QuicTime o) const { return us_ >= o.us_; }

 private:
  friend class QuicClockBase;
  // Private and explicit, so a bare integer cannot turn into a time by accident; QuicClockBase is
  // the way in.
  explicit constexpr QuicTime(int64_t us) : us_(us) {}
  int64_t us_;
};

// Wall-clock time: microseconds since the UNIX epoch.
class QuicWallTime {
 public:
  static constexpr QuicWallTime FromUNIXMicroseconds(uint64_t us) { return QuicWallTime(us); }
  static constexpr QuicWallTime FromUNIXSeconds(uint64_t s) { return QuicWallTime(s * 1000000); }
  static constexpr QuicWallTime Zero() { return QuicWallTime(0); }
  // Rounds down to whole seconds, so going through FromUNIXSeconds again loses the part below a
  // second.
  constexpr uint64_t ToUNIXSeconds() const { return us_ / 1000000; }
  constexpr uint64_t ToUNIXMicroseconds() const { return us_; }
  constexpr bool IsZero() const { return us_ == 0; }
  QuicTime::Delta AbsoluteDifference(QuicWallTime o) const {
    // The values are unsigned, so the smaller is taken from the larger; 5 and 8 give 3 us in
    // either order, where 5 - 8 would wrap.
    return QuicTime::Delta::FromMicroseconds(
        static_cast<int64_t>(us_ > o.us_ ? us_ - o.us_ : o.us_ - us_));
  }
  constexpr bool IsAfter(QuicWallTime o) const { return us_ > o.us_; }
  constexpr bool IsBefore(QuicWallTime o) const { return us_ < o.us_; }

 private:
  explicit constexpr QuicWallTime(uint64_t us) : us_(us) {}
  uint64_t us_;
};

// Builds time points from raw microseconds, for clocks and tests.
class QuicClockBase {
 public:
  static constexpr QuicTime CreateTimeFromMicroseconds(int64_t us) { return QuicTime(us); }
};

// A span prints with its unit, a time point as a bare number of microseconds.
std::ostream& operator<<(std::ostream& os, QuicTime::Delta d);
std::ostream& operator<<(std::ostream& os, QuicTime t);

}  // namespace quic
