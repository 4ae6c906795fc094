/*
 * Moves addresses between raw bytes, socket structures, text and the QUIC kit's types. The stored
 * length alone decides the family: 4 bytes are IPv4 and 16 are IPv6. Ports are kept in host order
 * and swapped only where a socket structure is filled or read. Endpoint conversions to and from
 * the kit pass through a sockaddr_storage, so they share ToSockAddr and FromSockAddr.
 */
#include "common/ip_endpoint.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cstring>

#include "quic/base/logging.h"

namespace bexil {

void IpAddress::Assign(const uint8_t* bytes, size_t length) {
  if (length > kIPv6Length) LOG(FATAL) << "IP address of " << length << " bytes";
  // A zero length skips the copy, so bytes may then be null. Bytes beyond the new length keep
  // their old contents, so readers must stop at length_.
  if (length) std::memcpy(bytes_, bytes, length);
  length_ = length;
}

std::string IpAddress::ToString() const {
  if (!IsIPv4()) return "ToString for IPv6 address is not implemented";
  std::string out;
  for (size_t i = 0; i < kIPv4Length; ++i) {
    if (i) out += '.';
    out += std::to_string(bytes_[i]);
  }
  return out;
}

bool IpAddress::operator==(const IpAddress& o) const {
  // Compares only the bytes in use, since a shorter Assign leaves old ones behind. Two empty
  // addresses are equal.
  return length_ == o.length_ && std::memcmp(bytes_, o.bytes_, length_) == 0;
}

int IpEndPoint::GetFamily() const {
  if (address_.IsIPv4()) return AF_INET;
  if (address_.IsIPv6()) return AF_INET6;
  LOG(ERROR) << "Unknown SockAddrFamily type";
  return 0;
}

bool IpEndPoint::ToSockAddr(sockaddr* address, socklen_t* length) const {
  if (address_.IsIPv4()) {
    // *length is the room available on entry and the size written on success.
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in))) return false;
    sockaddr_in in{};
    in.sin_family = AF_INET;
    in.sin_port = htons(port_);
    std::memcpy(&in.sin_addr, address_.bytes(), IpAddress::kIPv4Length);
    // The structure is built in a local and copied out bytewise, so the caller's memory needs no
    // particular alignment.
    std::memcpy(address, &in, sizeof in);
    *length = sizeof in;
    return true;
  }
  if (address_.IsIPv6()) {
    if (*length < static_cast<socklen_t>(sizeof(sockaddr_in6))) return false;
    sockaddr_in6 in6{};
    in6.sin6_family = AF_INET6;
    in6.sin6_port = htons(port_);
    std::memcpy(&in6.sin6_addr, address_.bytes(), IpAddress::kIPv6Length);
    std::memcpy(address, &in6, sizeof in6);
    *length = sizeof in6;
    return true;
  }
  return false;
}

bool IpEndPoint::FromSockAddr(const sockaddr* address, socklen_t length) {
  if (!address || length < static_cast<socklen_t>(sizeof(sa_family_t))) return false;
  // The family picks the layout, and the length must then cover that whole structure before it is
  // copied. For IPv6 only the address and port are kept; flow information and scope id are
  // dropped.
  if (address->sa_family == AF_INET6 && length >= static_cast<socklen_t>(sizeof(sockaddr_in6))) {
    sockaddr_in6 in6;
    std::memcpy(&in6, address, sizeof in6);
    address_.Assign(reinterpret_cast<const uint8_t*>(&in6.sin6_addr), IpAddress::kIPv6Length);
    port_ = ntohs(in6.sin6_port);
    return true;
  }
  if (address->sa_family == AF_INET && length >= static_cast<socklen_t>(sizeof(sockaddr_in))) {
    sockaddr_in in;
    std::memcpy(&in, address, sizeof in);
    address_.Assign(reinterpret_cast<const uint8_t*>(&in.sin_addr), IpAddress::kIPv4Length);
    port_ = ntohs(in.sin_port);
    return true;
  }
  return false;
}

std::string IpEndPoint::ToString() const {
  if (!address_.IsIPv4()) return address_.ToString();
  return address_.ToString() + ":" + std::to_string(port_);
}

IpEndPoint FromQuicSocketAddress(const quic::QuicSocketAddress& address) {
  IpEndPoint out;
  // An uninitialized address becomes a default endpoint, with an empty address and port 0.
  if (!address.IsInitialized()) return out;
  const sockaddr_storage storage = address.generic_address();
  out.FromSockAddr(reinterpret_cast<const sockaddr*>(&storage), sizeof storage);
  return out;
}

IpAddress FromQuicIpAddress(const quic::QuicIpAddress& address) {
  if (address.IsIPv6())
    return IpAddress(reinterpret_cast<const uint8_t*>(&address.GetIPv6()), IpAddress::kIPv6Length);
  if (address.IsIPv4())
    return IpAddress(reinterpret_cast<const uint8_t*>(&address.GetIPv4()), IpAddress::kIPv4Length);
  return IpAddress();
}

quic::QuicSocketAddress ToQuicSocketAddress(const IpEndPoint& endpoint) {
  if (endpoint.address().empty()) return quic::QuicSocketAddress();
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  // Reached with a length that is neither 0, 4 nor 16, ToSockAddr refuses and the result is an
  // uninitialized address.
  if (!endpoint.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &length)) return quic::QuicSocketAddress();
  return quic::QuicSocketAddress(storage);
}

}  // namespace bexil
