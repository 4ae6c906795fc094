/*
 * Keeps a private copy of a server's address, port and optional URL, so the caller's buffers may
 * go away once construction returns.
 */
#include "bexil/host_topology.h"

namespace bexil {

struct HostTopology::Record {
  std::string address;
  int port = 0;
  std::string url;
};

HostTopology::HostTopology(const char* address, size_t address_length, uint16_t port) : record_(new Record) {
  // A null, empty or over-long address is dropped whole, not truncated. Nothing reports it: an
  // empty Address() is the only sign.
  if (address && address_length >= 1 && address_length <= kMaxAddressLength)
    record_->address.assign(address, address_length);
  record_->port = port;
}

HostTopology::HostTopology(const char* address, size_t address_length, uint16_t port, const char* url,
                           size_t url_length)
    : HostTopology(address, address_length, port) {
  if (url && url_length >= 1 && url_length <= kMaxUrlLength) record_->url.assign(url, url_length);
}

HostTopology::~HostTopology() { delete record_; }

const char* HostTopology::Address() const { return record_->address.c_str(); }
const char* HostTopology::Url() const { return record_->url.c_str(); }
int HostTopology::Port() const { return record_->port; }

}  // namespace bexil
