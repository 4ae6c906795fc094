// The TLS session cache of one client crypto configuration: per server the
// two newest sessions with the server's transport parameters and the
// application state of the connection that received them, least recently
// used servers evicted first.  Loop thread only; no lock.
#pragma once

#include <openssl/ssl.h>

#include <cstddef>
#include <list>
#include <map>
#include <memory>

#include "quic/core/crypto/session_cache.h"

namespace quic {
class QuicClock;
}

namespace bexil {

class BexilClientSessionCache : public quic::SessionCache {
 public:
  enum MemoryPressureLevel { kMemoryPressureNone = 0, kMemoryPressureModerate = 1, kMemoryPressureCritical = 2 };

  // capacity 0: no limit.  `clock` (tests) defaults to the kit's wall clock.
  explicit BexilClientSessionCache(size_t capacity, const quic::QuicClock* clock = nullptr);
  ~BexilClientSessionCache() override;

  void AddSession(const quic::QuicServerId& server_id, bssl::UniquePtr<SSL_SESSION> session,
                  const quic::TransportParameters& params,
                  const quic::ApplicationState* application_state) override;
  std::unique_ptr<quic::QuicResumptionState> TakeResumptionState(const quic::QuicServerId& server_id,
                                                                 quic::QuicWallTime now, const SSL_CTX* ctx) override;
  void DropEarlyData(const quic::QuicServerId& server_id) override;
  const quic::TransportParameters* PeekTransportParams(const quic::QuicServerId& server_id) override;
  const quic::ApplicationState* PeekApplicationState(const quic::QuicServerId& server_id) override;
  SSL_SESSION* PeekTlsSession(const quic::QuicServerId& server_id) override;

  void OnMemoryPressure(int level);

  size_t size() const { return entries_.size(); }
  size_t capacity() const { return capacity_; }

 private:
  struct Entry {
    std::unique_ptr<quic::ApplicationState> application_state;
    std::unique_ptr<quic::TransportParameters> params;
    bssl::UniquePtr<SSL_SESSION> sessions[2];  // newest first
  };
  using Lru = std::list<std::pair<quic::QuicServerId, Entry>>;

  // The server's entry made most recently used, or null.
  Entry* Lookup(const quic::QuicServerId& server_id);
  void Erase(const quic::QuicServerId& server_id);
  void Insert(const quic::QuicServerId& server_id, Entry entry);
  bool IsValid(const SSL_SESSION* session, uint64_t now) const;
  uint64_t NowSeconds() const;

  const size_t capacity_;
  const quic::QuicClock* clock_;
  Lru lru_;  // most recently used first
  std::map<quic::QuicServerId, Lru::iterator> entries_;
};

}  // namespace bexil
