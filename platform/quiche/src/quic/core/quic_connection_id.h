// Connection ids of 0 to 20 bytes.
#pragma once

#include <cstdint>
#include <cstring>
#include <functional>
#include <ostream>
#include <string>

#include "quic/core/quic_types.h"

namespace quic {

class QuicConnectionId {
 public:
  QuicConnectionId() = default;
  // Longer input is cut to the maximum length.
  QuicConnectionId(const char* data, uint8_t length);
  QuicConnectionId(const uint8_t* data, uint8_t length)
      : QuicConnectionId(reinterpret_cast<const char*>(data), length) {}

  uint8_t length() const { return length_; }
  void set_length(uint8_t length);
  const char* data() const { return data_; }
  char* mutable_data() { return data_; }
  bool IsEmpty() const { return length_ == 0; }
  // Lower-case hex; "0" when empty.
  std::string ToString() const;
  size_t Hash() const;

  bool operator==(const QuicConnectionId& o) const {
    return length_ == o.length_ && std::memcmp(data_, o.data_, length_) == 0;
  }
  bool operator!=(const QuicConnectionId& o) const { return !(*this == o); }
  bool operator<(const QuicConnectionId& o) const;

 private:
  uint8_t length_ = 0;
  char data_[kQuicMaxConnectionIdLength] = {};
};

QuicConnectionId EmptyQuicConnectionId();
// Eight bytes of the number in network order.
QuicConnectionId TestConnectionId(uint64_t n);
std::ostream& operator<<(std::ostream& os, const QuicConnectionId& id);

struct QuicConnectionIdHash {
  size_t operator()(const QuicConnectionId& id) const { return id.Hash(); }
};

}  // namespace quic
