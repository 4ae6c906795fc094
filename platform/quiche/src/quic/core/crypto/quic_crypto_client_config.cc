/*
 * Holds the settings and per-server memory that client connections share. The TLS context is
 * created with early data off, matching the flag's default, and set_early_data_enabled changes
 * both together.
 */
#include "quic/core/crypto/quic_crypto_client_config.h"

#include "quic/base/logging.h"
#include "quic/core/crypto/tls_handshaker.h"

namespace quic {

void QuicCryptoClientConfig::CachedState::Clear() {
  certs_.clear();
  source_address_token_.clear();
}

QuicCryptoClientConfig::QuicCryptoClientConfig(std::unique_ptr<ProofVerifier> proof_verifier,
                                               std::unique_ptr<SessionCache> session_cache)
    : proof_verifier_(std::move(proof_verifier)),
      session_cache_(std::move(session_cache)),
      ssl_ctx_(TlsClientHandshaker::CreateSslCtx(false)) {}

QuicCryptoClientConfig::~QuicCryptoClientConfig() = default;

void QuicCryptoClientConfig::set_early_data_enabled(bool enabled) {
  early_data_enabled_ = enabled;
  SSL_CTX_set_early_data_enabled(ssl_ctx_.get(), enabled ? 1 : 0);
}

// The map owns each state through a pointer, so the returned address stays valid while other
// servers are added.
QuicCryptoClientConfig::CachedState* QuicCryptoClientConfig::LookupOrCreate(const QuicServerId& server_id) {
  auto& slot = cached_states_[server_id];
  if (!slot) slot = std::make_unique<CachedState>();
  return slot.get();
}

// Matching states are emptied but stay in the map, so pointers handed out by LookupOrCreate remain
// usable.
void QuicCryptoClientConfig::ClearCachedStates(const ServerIdFilter& filter) {
  for (auto& [id, state] : cached_states_)
    if (filter.Matches(id)) state->Clear();
}

void QuicCryptoClientConfig::EnableTextTransmission() {
  text_transmission_ = true;
  LOG(INFO) << "OmniVex: Text tranmission mode is enabled";
}

}  // namespace quic
