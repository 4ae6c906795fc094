// The server a transporter connects to: an address or a URL, and a port.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "bexil/bexil_export.h"

namespace bexil {

class BEXIL_EXPORT HostTopology {
 public:
  static constexpr size_t kMaxAddressLength = 256;
  static constexpr size_t kMaxUrlLength = 2097152;

  // An address outside 1..256 characters (or a URL outside 1..2097152) is
  // not stored.
  HostTopology(const char* address, size_t address_length, uint16_t port);
  HostTopology(const char* address, size_t address_length, uint16_t port, const char* url, size_t url_length);
  ~HostTopology();
  HostTopology(const HostTopology&) = delete;
  HostTopology& operator=(const HostTopology&) = delete;

  const char* Address() const;
  const char* Url() const;
  int Port() const;

 private:
  struct Record;
  Record* record_;
};

}  // namespace bexil
