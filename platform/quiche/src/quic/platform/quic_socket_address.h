// IP addresses and socket addresses, convertible to and from sockaddr.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <ostream>
#include <string>

namespace quic {

// A plain value type: family_ says which of v4_ and v6_ is meaningful, and the other stays zeroed.
class QuicIpAddress {
 public:
  QuicIpAddress() = default;
  explicit QuicIpAddress(const in_addr& v4);
  explicit QuicIpAddress(const in6_addr& v6);
  static QuicIpAddress Loopback4();
  static QuicIpAddress Loopback6();
  static QuicIpAddress Any4();

  // Dotted or colon text; false (and unchanged) when it is neither.
  bool FromString(const std::string& text);
  std::string ToString() const;  // "" when uninitialized
  bool IsInitialized() const { return family_ != AF_UNSPEC; }
  bool IsIPv4() const { return family_ == AF_INET; }
  bool IsIPv6() const { return family_ == AF_INET6; }
  // One of AF_INET, AF_INET6 or AF_UNSPEC, the constants the socket calls use.
  int AddressFamilyToInt() const { return family_; }
  // The family is not checked: on an address that is not IPv4 this returns the zeroed member, so
  // test IsIPv4 first. GetIPv6 works the same way.
  const in_addr& GetIPv4() const { return v4_; }
  const in6_addr& GetIPv6() const { return v6_; }
  bool operator==(const QuicIpAddress& o) const;
  bool operator!=(const QuicIpAddress& o) const { return !(*this == o); }

 private:
  int family_ = AF_UNSPEC;
  in_addr v4_{};
  in6_addr v6_{};
};

// A host and a port as one value; the host alone decides the family and whether the address is
// initialized.
class QuicSocketAddress {
 public:
  QuicSocketAddress() = default;
  // The port is given in host byte order, for instance plain 443.
  QuicSocketAddress(QuicIpAddress host, uint16_t port) : host_(host), port_(port) {}
  // From a sockaddr_in or sockaddr_in6; anything else gives an
  // uninitialized address.
  explicit QuicSocketAddress(const sockaddr_storage& storage);
  QuicSocketAddress(const sockaddr* addr, socklen_t len);

  // Port 0 does not make an address uninitialized, nor does a nonzero port make it initialized.
  bool IsInitialized() const { return host_.IsInitialized(); }
  const QuicIpAddress& host() const { return host_; }
  uint16_t port() const { return port_; }
  // Pass this with generic_address_length to a socket call, as the storage is larger than the
  // address in it.
  sockaddr_storage generic_address() const;
  socklen_t generic_address_length() const;
  std::string ToString() const;  // "1.2.3.4:443", "[::1]:443"
  bool operator==(const QuicSocketAddress& o) const { return host_ == o.host_ && port_ == o.port_; }
  bool operator!=(const QuicSocketAddress& o) const { return !(*this == o); }

 private:
  QuicIpAddress host_;
  uint16_t port_ = 0;
};

std::ostream& operator<<(std::ostream& os, const QuicSocketAddress& a);

}  // namespace quic
