// A transfer rate in bits per second.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

// Holds a signed 64-bit count that the private constructor keeps at zero or above. INT64_MAX
// stands for infinity, so the plain integer comparisons order it above every finite rate.
class QuicBandwidth {
 public:
  static constexpr QuicBandwidth Zero() { return QuicBandwidth(0); }
  static constexpr QuicBandwidth Infinite() { return QuicBandwidth(INT64_MAX); }
  static constexpr QuicBandwidth FromBitsPerSecond(int64_t bps) { return QuicBandwidth(bps); }
  // Kilo means 1000 here, not 1024.
  static constexpr QuicBandwidth FromKBitsPerSecond(int64_t k) { return QuicBandwidth(k * 1000); }
  // The product must fit in int64_t, so b may be at most INT64_MAX / 8.
  static constexpr QuicBandwidth FromBytesPerSecond(int64_t b) { return QuicBandwidth(b * 8); }
  static constexpr QuicBandwidth FromKBytesPerSecond(int64_t k) { return QuicBandwidth(k * 8000); }
  // Bytes over a span; zero for an empty span.
  static QuicBandwidth FromBytesAndTimeDelta(QuicByteCount bytes, QuicTime::Delta d);

  constexpr int64_t ToBitsPerSecond() const { return bps_; }
  // Integer division drops the remainder: 1999 bits/s gives 1. Converting to a larger unit and
  // back can therefore lose part of the rate.
  constexpr int64_t ToKBitsPerSecond() const { return bps_ / 1000; }
  constexpr int64_t ToBytesPerSecond() const { return bps_ / 8; }
  constexpr int64_t ToKBytesPerSecond() const { return bps_ / 8000; }
  QuicByteCount ToBytesPerPeriod(QuicTime::Delta d) const;
  // Time to send bytes at this rate; infinite for a zero rate.
  QuicTime::Delta TransferTime(QuicByteCount bytes) const;
  constexpr bool IsZero() const { return bps_ == 0; }
  constexpr bool IsInfinite() const { return bps_ == INT64_MAX; }

  // "79999 bits/s (9999 bytes/s)" below 80 kbit/s, else
  // "1500.00 kbits/s (187.50 kbytes/s)" with k, M or G.
  std::string ToDebuggingValue() const;

  constexpr QuicBandwidth operator+(QuicBandwidth o) const { return QuicBandwidth(bps_ + o.bps_); }
  // A negative difference becomes zero in the constructor: 3000 minus 5000 bits/s is Zero(), so
  // callers cannot read a shortfall from the result.
  constexpr QuicBandwidth operator-(QuicBandwidth o) const { return QuicBandwidth(bps_ - o.bps_); }
  // The cast cuts off the fraction: 1001 bits/s times 1.25 is 1251.25 and becomes 1251. A negative
  // factor gives zero.
  QuicBandwidth operator*(double f) const { return QuicBandwidth(static_cast<int64_t>(bps_ * f)); }
  constexpr bool operator==(QuicBandwidth o) const { return bps_ == o.bps_; }
  constexpr bool operator!=(QuicBandwidth o) const { return bps_ != o.bps_; }
  constexpr bool operator<(QuicBandwidth o) const { return bps_ < o.bps_; }
  constexpr bool operator>(QuicBandwidth o) const { return bps_ > o.bps_; }
  constexpr bool operator<=(QuicBandwidth o) const { return bps_ <= o.bps_; }
  constexpr bool operator>=(QuicBandwidth o) const { return bps_ >= o.bps_; }

 private:
  explicit constexpr QuicBandwidth(int64_t bps) : bps_(bps < 0 ? 0 : bps) {}
  int64_t bps_;
};

// Lets a caller write a span times a rate to get bytes, with the span on the left.
inline QuicByteCount operator*(QuicTime::Delta d, QuicBandwidth b) {
  return b.ToBytesPerPeriod(d);
}
std::ostream& operator<<(std::ostream& os, QuicBandwidth b);

}  // namespace quic
