// A destination with guard bytes on both sides: any write outside it shows.
#ifndef ZV_TEST_GUARD_H
#define ZV_TEST_GUARD_H

#include <cstddef>
#include <cstring>
#include <string>
#include <vector>

class Guarded {
public:
  static constexpr size_t kGuard = 32;
  static constexpr unsigned char kPattern = 0xA5;

  explicit Guarded(size_t n, unsigned char fill = 0x5A) : n_(n), raw_(n + 2 * kGuard, kPattern) {
    memset(data(), fill, n);
  }
  char* data() { return reinterpret_cast<char*>(raw_.data() + kGuard); }
  size_t size() const { return n_; }
  bool GuardsIntact() const {
    for (size_t i = 0; i < kGuard; i++)
      if (raw_[i] != kPattern || raw_[kGuard + n_ + i] != kPattern) return false;
    return true;
  }
  std::string str() { return std::string(data(), strnlen(data(), n_)); }
  bool AllBytes(unsigned char v) {
    for (size_t i = 0; i < n_; i++)
      if (static_cast<unsigned char>(data()[i]) != v) return false;
    return true;
  }

private:
  size_t n_;
  std::vector<unsigned char> raw_;
};

#endif
