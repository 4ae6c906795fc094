// IP addresses and endpoints with their socket-address and text forms, and
// the conversions to and from the QUIC kit's address types.
#pragma once

#include <sys/socket.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "quic/platform/quic_socket_address.h"

namespace bexil {

class IpAddress {
 public:
  static constexpr size_t kIPv4Length = 4;
  static constexpr size_t kIPv6Length = 16;

  IpAddress() = default;
  IpAddress(const uint8_t* bytes, size_t length) { Assign(bytes, length); }
  // More than 16 bytes is a fatal error.
  void Assign(const uint8_t* bytes, size_t length);
  void Clear() { length_ = 0; }

  bool IsIPv4() const { return length_ == kIPv4Length; }
  bool IsIPv6() const { return length_ == kIPv6Length; }
  bool empty() const { return length_ == 0; }
  size_t size() const { return length_; }
  const uint8_t* bytes() const { return bytes_; }
  // Dotted decimal; IPv6 and empty addresses have no text form here.
  std::string ToString() const;
  bool operator==(const IpAddress& o) const;

 private:
  uint8_t bytes_[kIPv6Length] = {};
  size_t length_ = 0;
};

class IpEndPoint {
 public:
  IpEndPoint() = default;
  IpEndPoint(const IpAddress& address, uint16_t port) : address_(address), port_(port) {}

  const IpAddress& address() const { return address_; }
  uint16_t port() const { return port_; }
  // AF_INET, AF_INET6, or 0 (with an error line) for an empty address.
  int GetFamily() const;
  // Needs sizeof(sockaddr_in) or sizeof(sockaddr_in6) in *length; false and
  // nothing written otherwise.
  bool ToSockAddr(sockaddr* address, socklen_t* length) const;
  // False (and unchanged) unless an IPv4 or IPv6 address of enough length.
  bool FromSockAddr(const sockaddr* address, socklen_t length);
  // "a.b.c.d:port" for IPv4; the address text alone otherwise.
  std::string ToString() const;
  bool operator==(const IpEndPoint& o) const { return address_ == o.address_ && port_ == o.port_; }

 private:
  IpAddress address_;
  uint16_t port_ = 0;
};

IpEndPoint FromQuicSocketAddress(const quic::QuicSocketAddress& address);
IpAddress FromQuicIpAddress(const quic::QuicIpAddress& address);
quic::QuicSocketAddress ToQuicSocketAddress(const IpEndPoint& endpoint);

}  // namespace bexil
