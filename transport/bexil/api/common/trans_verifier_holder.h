// What a TransVerifier holds for the library: the kit's TLS client
// configuration, which owns the proof verifier and the session cache.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "bexil/trans_verifier.h"
#include "quic/core/crypto/quic_crypto_client_config.h"

namespace bexil {

class BexilClientSessionCache;

class TransVerifierHolder {
 public:
  static constexpr size_t kSessionCacheCapacity = 1024;

  explicit TransVerifierHolder(TransVerifier::ProofVerifierInterface* verifier);
  ~TransVerifierHolder();

  quic::QuicCryptoClientConfig* crypto_config() const { return config_.get(); }
  BexilClientSessionCache* session_cache() const;
  // Forgets the cached server states (chain seen, address token) of every
  // server id with this host and port.  Loop thread.
  void ClearCachedStates(const std::string& host, uint16_t port);

 private:
  std::unique_ptr<quic::QuicCryptoClientConfig> config_;
};

}  // namespace bexil
