// Client crypto configuration shared by connections: the proof verifier, the
// session cache, the TLS context with its early-data switch and what is kept
// per server.
#pragma once

#include <openssl/ssl.h>

#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/crypto/proof_verifier.h"
#include "quic/core/crypto/session_cache.h"
#include "quic/core/quic_server_id.h"

namespace quic {

class QuicCryptoClientConfig {
 public:
  // What the configuration remembers of one server between connections.
  class CachedState {
   public:
    // The server's certificate chain as last seen (DER, leaf first).
    const std::vector<std::string>& certs() const { return certs_; }
    void set_certs(std::vector<std::string> certs) { certs_ = std::move(certs); }
    // An address-validation token (NEW_TOKEN) for the next Initial.
    const std::string& source_address_token() const { return source_address_token_; }
    void set_source_address_token(std::string token) { source_address_token_ = std::move(token); }
    bool IsEmpty() const { return certs_.empty() && source_address_token_.empty(); }
    void Clear();

   private:
    std::vector<std::string> certs_;
    std::string source_address_token_;
  };

  class ServerIdFilter {
   public:
    virtual ~ServerIdFilter() = default;
    virtual bool Matches(const QuicServerId& server_id) const = 0;
  };

  // Either may be null: no verifier refuses every server, no cache never
  // resumes.
  QuicCryptoClientConfig(std::unique_ptr<ProofVerifier> proof_verifier, std::unique_ptr<SessionCache> session_cache);
  ~QuicCryptoClientConfig();
  QuicCryptoClientConfig(const QuicCryptoClientConfig&) = delete;
  QuicCryptoClientConfig& operator=(const QuicCryptoClientConfig&) = delete;

  ProofVerifier* proof_verifier() const { return proof_verifier_.get(); }
  SessionCache* session_cache() const { return session_cache_.get(); }
  void set_session_cache(std::unique_ptr<SessionCache> cache) { session_cache_ = std::move(cache); }
  SSL_CTX* ssl_ctx() const { return ssl_ctx_.get(); }
  // Whether new connections offer 0-RTT; shared by all of them.
  void set_early_data_enabled(bool enabled);
  bool early_data_enabled() const { return early_data_enabled_; }

  CachedState* LookupOrCreate(const QuicServerId& server_id);
  // Clears the state of every server the filter matches.
  void ClearCachedStates(const ServerIdFilter& filter);

  void set_alpn(std::string alpn) { alpn_ = std::move(alpn); }
  const std::string& alpn() const { return alpn_; }

  void EnableTextTransmission();
  void EnableQln() { qln_ = true; }
  void EnableQuickRecovery() { quick_recovery_ = true; }
  bool text_transmission() const { return text_transmission_; }
  bool qln() const { return qln_; }
  bool quick_recovery() const { return quick_recovery_; }

 private:
  std::unique_ptr<ProofVerifier> proof_verifier_;
  std::unique_ptr<SessionCache> session_cache_;
  bssl::UniquePtr<SSL_CTX> ssl_ctx_;
  bool early_data_enabled_ = false;
  std::map<QuicServerId, std::unique_ptr<CachedState>> cached_states_;
  std::string alpn_;
  bool text_transmission_ = false;
  bool qln_ = false;
  bool quick_recovery_ = false;
};

}  // namespace quic
