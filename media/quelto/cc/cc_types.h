// Value types of the congestion controller: time points, spans, rates and
// byte counts held as signed 64-bit numbers whose extremes are infinities.
#ifndef CC_TYPES_H
#define CC_TYPES_H

#include <cstdint>
#include <limits>
#include <optional>

#include "cc_records.h"

namespace cc {

constexpr int64_t kPlusInfinity = std::numeric_limits<int64_t>::max();
constexpr int64_t kMinusInfinity = std::numeric_limits<int64_t>::min();

// x - y keeping the infinities; a finite overflow saturates to the infinity
// of its sign instead of wrapping.
constexpr int64_t InfSub(int64_t x, int64_t y) {
  if (x == kPlusInfinity || y == kMinusInfinity) return kPlusInfinity;
  if (x == kMinusInfinity || y == kPlusInfinity) return kMinusInfinity;
  int64_t r = 0;
  if (__builtin_sub_overflow(x, y, &r)) return x > 0 ? kPlusInfinity : kMinusInfinity;
  return r;
}

constexpr int64_t InfAdd(int64_t x, int64_t y) {
  if (x == kPlusInfinity || x == kMinusInfinity) return x;
  if (y == kPlusInfinity || y == kMinusInfinity) return y;
  int64_t r = 0;
  if (__builtin_add_overflow(x, y, &r)) return x > 0 ? kPlusInfinity : kMinusInfinity;
  return r;
}

template <class Derived>
class Quantity {
 public:
  constexpr int64_t value() const { return v_; }
  constexpr bool IsPlusInfinity() const { return v_ == kPlusInfinity; }
  constexpr bool IsMinusInfinity() const { return v_ == kMinusInfinity; }
  constexpr bool IsInfinite() const { return IsPlusInfinity() || IsMinusInfinity(); }
  constexpr bool IsFinite() const { return !IsInfinite(); }
  static constexpr Derived PlusInfinity() { return Derived(kPlusInfinity); }
  static constexpr Derived MinusInfinity() { return Derived(kMinusInfinity); }
  static constexpr Derived Zero() { return Derived(0); }

  friend constexpr bool operator==(Derived a, Derived b) { return a.v_ == b.v_; }
  friend constexpr bool operator!=(Derived a, Derived b) { return a.v_ != b.v_; }
  friend constexpr bool operator<(Derived a, Derived b) { return a.v_ < b.v_; }
  friend constexpr bool operator<=(Derived a, Derived b) { return a.v_ <= b.v_; }
  friend constexpr bool operator>(Derived a, Derived b) { return a.v_ > b.v_; }
  friend constexpr bool operator>=(Derived a, Derived b) { return a.v_ >= b.v_; }

 protected:
  constexpr explicit Quantity(int64_t v) : v_(v) {}
  int64_t v_;
};

// Spans, rates and byte counts add and subtract among themselves.
template <class Derived>
class Amount : public Quantity<Derived> {
 public:
  friend constexpr Derived operator+(Derived a, Derived b) { return Derived(InfAdd(a.v_, b.v_)); }
  friend constexpr Derived operator-(Derived a, Derived b) { return Derived(InfSub(a.v_, b.v_)); }
  constexpr Derived operator-() const { return Derived(InfSub(0, this->v_)); }
  Derived& operator+=(Derived b) { return static_cast<Derived&>(*this) = static_cast<Derived&>(*this) + b; }
  Derived& operator-=(Derived b) { return static_cast<Derived&>(*this) = static_cast<Derived&>(*this) - b; }

 protected:
  constexpr explicit Amount(int64_t v) : Quantity<Derived>(v) {}
};

class TimeInterval : public Amount<TimeInterval> {
 public:
  constexpr TimeInterval() : Amount(0) {}
  constexpr explicit TimeInterval(int64_t us) : Amount(us) {}
  static constexpr TimeInterval Micros(int64_t us) { return TimeInterval(us); }
  static constexpr TimeInterval Millis(int64_t ms) { return TimeInterval(ms * 1000); }
  constexpr int64_t us() const { return v_; }
  // Nearest millisecond, halves away from zero.
  constexpr int64_t RoundedMs() const {
    if (IsInfinite()) return v_;
    return v_ >= 0 ? (v_ + 500) / 1000 : (v_ - 500) / 1000;
  }
};

class Timestamp : public Quantity<Timestamp> {
 public:
  constexpr Timestamp() : Quantity(0) {}
  constexpr explicit Timestamp(int64_t us) : Quantity(us) {}
  static constexpr Timestamp Micros(int64_t us) { return Timestamp(us); }
  constexpr int64_t us() const { return v_; }
  friend constexpr TimeInterval operator-(Timestamp a, Timestamp b) {
    return TimeInterval(InfSub(a.v_, b.v_));
  }
  friend constexpr Timestamp operator+(Timestamp a, TimeInterval d) {
    return Timestamp(InfAdd(a.v_, d.value()));
  }
  friend constexpr Timestamp operator-(Timestamp a, TimeInterval d) {
    return Timestamp(InfSub(a.v_, d.value()));
  }
  Timestamp& operator+=(TimeInterval d) { return *this = *this + d; }
};

class Bitrate : public Amount<Bitrate> {
 public:
  constexpr Bitrate() : Amount(0) {}
  constexpr explicit Bitrate(int64_t bps) : Amount(bps) {}
  static constexpr Bitrate Bps(int64_t bps) { return Bitrate(bps); }
  // Interface rates are 32-bit kbps; the product is taken in 64 bits.
  static constexpr Bitrate Kbps(uint32_t kbps) { return Bitrate(static_cast<int64_t>(kbps) * 1000); }
  constexpr int64_t bps() const { return v_; }
  // (bps + 500) / 1000, saturating at the largest signed 64-bit value.
  constexpr int64_t ToKbps() const {
    if (v_ >= kPlusInfinity - 500) return kPlusInfinity;
    return (v_ + 500) / 1000;
  }
};

class BytesAmount : public Amount<BytesAmount> {
 public:
  constexpr BytesAmount() : Amount(0) {}
  constexpr explicit BytesAmount(int64_t bytes) : Amount(bytes) {}
  static constexpr BytesAmount Bytes(int64_t bytes) { return BytesAmount(bytes); }
  constexpr int64_t bytes() const { return v_; }
};

// Microseconds to milliseconds, half a millisecond away from zero; values
// beyond the last one that rounds safely read as plus infinity.
constexpr int64_t MsOf(int64_t us) {
  if (us > 9223372036854775306LL) return kPlusInfinity;
  if (us < -9223372036854775306LL) return kMinusInfinity;
  return us >= 0 ? (us + 500) / 1000 : (us - 500) / 1000;
}
inline int64_t MsOf(TimeInterval t) { return MsOf(t.us()); }
inline int64_t MsOf(Timestamp t) { return MsOf(t.us()); }

// trunc(rate x factor) in bits per second, plus infinity staying so.
inline Bitrate ScaleRate(Bitrate r, double factor) {
  if (r.IsInfinite()) return r;
  double v = static_cast<double>(r.bps()) * factor;
  if (v >= 9.2e18) return Bitrate::PlusInfinity();
  if (v <= -9.2e18) return Bitrate::MinusInfinity();
  return Bitrate::Bps(static_cast<int64_t>(v));
}

template <class T>
constexpr T Max(T a, T b) { return a < b ? b : a; }
template <class T>
constexpr T Min(T a, T b) { return b < a ? b : a; }

// The probe description a sent packet carries; cluster id -1 means no probe.
struct BasicPerceptInfo {
  int32_t clusterId = -1;
  int32_t minProbeCount = 0;
  int32_t minProbeBytes = 0;
};

// spelled so
struct NetworkCtontrollerUpdate {
  std::optional<Bitrate> pacingRate;
  std::optional<Bitrate> targetRate;
};

struct TargetRateConstraints {
  Timestamp atTime = Timestamp::PlusInfinity();
  std::optional<Bitrate> minRate;
  std::optional<Bitrate> maxRate;
  std::optional<Bitrate> startRate;
};

}  // namespace cc

#endif
