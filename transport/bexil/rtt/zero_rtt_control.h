// One client session's bridge between the in-memory session cache and the
// persistence store, so resumption also works after a process restart.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/quic_server_id.h"
#include "rtt/zero_rtt_persist.h"

namespace quic {
struct TransportParameters;
}

namespace bexil {

class BexilClientSessionCache;

class ZeroRttControl {
 public:
  static constexpr size_t kRememberedValues = 7;

  ZeroRttControl(const quic::QuicServerId& server_id, std::unique_ptr<ZeroRttPersist> store,
                 BexilClientSessionCache* session_cache);
  ~ZeroRttControl();

  // Host followed directly by the port; empty without a host or a port.
  static std::string MakeZeroRttKey(const quic::QuicServerId& server_id);
  // The remembered parameters in file order, and back.
  static std::vector<uint64_t> ValuesOf(const quic::TransportParameters& params);
  static void SetValues(const std::vector<uint64_t>& values, quic::TransportParameters* params);

  void LoadZeroRttData();
  void SaveZeroRttData();

  const std::string& key() const { return key_; }
  ZeroRttPersist* store() const { return store_.get(); }

 private:
  std::string EncodeSessionPem();

  quic::QuicServerId server_id_;
  BexilClientSessionCache* session_cache_;
  std::string key_;
  std::unique_ptr<ZeroRttPersist> store_;
};

}  // namespace bexil
