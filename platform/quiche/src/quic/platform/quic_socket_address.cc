/*
 * Converts IP and socket addresses between text, the in_addr and in6_addr structures, and sockaddr
 * forms. The family stored in a QuicIpAddress decides which of its two address members is used for
 * text, comparison and conversion. Address bytes stay in network order throughout, while the port
 * is held in host order and swapped whenever a sockaddr is read or filled.
 */
#include "quic/platform/quic_socket_address.h"

#include <arpa/inet.h>

#include <cstring>

namespace quic {

QuicIpAddress::QuicIpAddress(const in_addr& v4) : family_(AF_INET), v4_(v4) {}
QuicIpAddress::QuicIpAddress(const in6_addr& v6) : family_(AF_INET6), v6_(v6) {}

QuicIpAddress QuicIpAddress::Loopback4() {
  in_addr a;
  a.s_addr = htonl(INADDR_LOOPBACK);
  return QuicIpAddress(a);
}
QuicIpAddress QuicIpAddress::Loopback6() { return QuicIpAddress(in6addr_loopback); }
QuicIpAddress QuicIpAddress::Any4() {
  in_addr a;
  a.s_addr = htonl(INADDR_ANY);
  return QuicIpAddress(a);
}

bool QuicIpAddress::FromString(const std::string& text) {
  // Parsing goes into locals, so that a failed attempt leaves this object as it was.
  in_addr v4;
  in6_addr v6;
  if (inet_pton(AF_INET, text.c_str(), &v4) == 1) {
    *this = QuicIpAddress(v4);
    return true;
  }
  if (inet_pton(AF_INET6, text.c_str(), &v6) == 1) {
    *this = QuicIpAddress(v6);
    return true;
  }
  return false;
}

std::string QuicIpAddress::ToString() const {
  // INET6_ADDRSTRLEN is enough for the longest text of either family, including the final null.
  char buf[INET6_ADDRSTRLEN] = "";
  if (family_ == AF_INET) inet_ntop(AF_INET, &v4_, buf, sizeof buf);
  if (family_ == AF_INET6) inet_ntop(AF_INET6, &v6_, buf, sizeof buf);
  return buf;
}

bool QuicIpAddress::operator==(const QuicIpAddress& o) const {
  if (family_ != o.family_) return false;
  if (family_ == AF_INET) return v4_.s_addr == o.v4_.s_addr;
  if (family_ == AF_INET6) return std::memcmp(&v6_, &o.v6_, sizeof v6_) == 0;
  // Neither side has a family here, so two uninitialized addresses compare equal.
  return true;
}

QuicSocketAddress::QuicSocketAddress(const sockaddr_storage& storage)
    : QuicSocketAddress(reinterpret_cast<const sockaddr*>(&storage), sizeof storage) {}

QuicSocketAddress::QuicSocketAddress(const sockaddr* addr, socklen_t len) {
  // The family is read before len is looked at, so addr must be readable at least that far. A
  // length too short for the named family leaves the default, uninitialized address.
  if (addr->sa_family == AF_INET && len >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    const auto* in = reinterpret_cast<const sockaddr_in*>(addr);
    host_ = QuicIpAddress(in->sin_addr);
    port_ = ntohs(in->sin_port);
  } else if (addr->sa_family == AF_INET6 && len >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    const auto* in6 = reinterpret_cast<const sockaddr_in6*>(addr);
    host_ = QuicIpAddress(in6->sin6_addr);
    port_ = ntohs(in6->sin6_port);
  }
}

sockaddr_storage QuicSocketAddress::generic_address() const {
  // Zeroing clears the fields not set below, so an IPv6 flow label and scope id go out as 0. An
  // uninitialized host yields an all-zero structure.
  sockaddr_storage s{};
  if (host_.IsIPv4()) {
    auto* in = reinterpret_cast<sockaddr_in*>(&s);
    in->sin_family = AF_INET;
    in->sin_addr = host_.GetIPv4();
    in->sin_port = htons(port_);
  } else if (host_.IsIPv6()) {
    auto* in6 = reinterpret_cast<sockaddr_in6*>(&s);
    in6->sin6_family = AF_INET6;
    in6->sin6_addr = host_.GetIPv6();
    in6->sin6_port = htons(port_);
  }
  return s;
}

// Gives the size of the structure that generic_address filled, not of sockaddr_storage; 0 for an
// uninitialized host.
socklen_t QuicSocketAddress::generic_address_length() const {
  if (host_.IsIPv4()) return sizeof(sockaddr_in);
  if (host_.IsIPv6()) return sizeof(sockaddr_in6);
  return 0;
}

std::string QuicSocketAddress::ToString() const {
  // The brackets keep the colons of an IPv6 address apart from the one before the port.
  if (host_.IsIPv6()) return "[" + host_.ToString() + "]:" + std::to_string(port_);
  return host_.ToString() + ":" + std::to_string(port_);
}

std::ostream& operator<<(std::ostream& os, const QuicSocketAddress& a) { return os << a.ToString(); }

}  // namespace quic
