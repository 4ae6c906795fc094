// The identity of a server as the client keeps state for it: host, port and
// privacy mode.  Two ids are the same only when all three are equal.
#pragma once

#include <cstdint>
#include <string>
#include <tuple>

namespace quic {

class QuicServerId {
 public:
  QuicServerId() = default;
  QuicServerId(std::string host, uint16_t port, bool privacy_mode_enabled = false)
      : host_(std::move(host)), port_(port), privacy_mode_enabled_(privacy_mode_enabled) {}

  const std::string& host() const { return host_; }
  uint16_t port() const { return port_; }
  bool privacy_mode_enabled() const { return privacy_mode_enabled_; }

  bool operator==(const QuicServerId& o) const {
    return host_ == o.host_ && port_ == o.port_ && privacy_mode_enabled_ == o.privacy_mode_enabled_;
  }
  bool operator!=(const QuicServerId& o) const { return !(*this == o); }
  bool operator<(const QuicServerId& o) const {
    return std::tie(port_, host_, privacy_mode_enabled_) < std::tie(o.port_, o.host_, o.privacy_mode_enabled_);
  }

 private:
  std::string host_;
  uint16_t port_ = 0;
  bool privacy_mode_enabled_ = false;
};

}  // namespace quic
