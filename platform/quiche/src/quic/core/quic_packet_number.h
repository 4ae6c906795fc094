// A packet number with an unset state.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>

namespace quic {

// The unset state is the single value UINT64_MAX held in n_. Arithmetic and comparisons use n_ as
// it stands and do not test for that state, so callers check IsInitialized first: ++ on an unset
// number wraps to 0, which then counts as set.
class QuicPacketNumber {
 public:
  constexpr QuicPacketNumber() : n_(kUninitialized) {}
  explicit constexpr QuicPacketNumber(uint64_t n) : n_(n) {}

  void Clear() { n_ = kUninitialized; }
  constexpr bool IsInitialized() const { return n_ != kUninitialized; }
  // Only for a set number.
  constexpr uint64_t ToUint64() const { return n_; }
  // Both tests are needed because the unset value compares above every real number. An unset o
  // changes nothing, and an unset number takes whatever o holds: 7 with 5 stays 7, unset with 5
  // becomes 5.
  void UpdateMax(QuicPacketNumber o) {
    if (o.IsInitialized() && (!IsInitialized() || o.n_ > n_)) n_ = o.n_;
  }
  std::string ToString() const;

  QuicPacketNumber& operator++() { ++n_; return *this; }
  QuicPacketNumber operator++(int) { QuicPacketNumber t = *this; ++n_; return t; }
  QuicPacketNumber& operator--() { --n_; return *this; }
  QuicPacketNumber& operator+=(uint64_t d) { n_ += d; return *this; }
  QuicPacketNumber& operator-=(uint64_t d) { n_ -= d; return *this; }
  friend constexpr QuicPacketNumber operator+(QuicPacketNumber a, uint64_t d) {
    return QuicPacketNumber(a.n_ + d);
  }
  friend constexpr QuicPacketNumber operator-(QuicPacketNumber a, uint64_t d) {
    return QuicPacketNumber(a.n_ - d);
  }
  // The distance is unsigned, so a must not be below b: 9 - 4 gives 5, while 4 - 9 wraps to a huge
  // count.
  friend constexpr uint64_t operator-(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ - b.n_; }
  friend constexpr bool operator==(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ == b.n_; }
  friend constexpr bool operator!=(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ != b.n_; }
  friend constexpr bool operator<(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ < b.n_; }
  friend constexpr bool operator<=(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ <= b.n_; }
  friend constexpr bool operator>(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ > b.n_; }
  friend constexpr bool operator>=(QuicPacketNumber a, QuicPacketNumber b) { return a.n_ >= b.n_; }

 private:
  static constexpr uint64_t kUninitialized = UINT64_MAX;
  uint64_t n_;
};

std::ostream& operator<<(std::ostream& os, QuicPacketNumber pn);

}  // namespace quic
