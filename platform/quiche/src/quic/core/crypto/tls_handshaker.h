// TLS 1.3 for QUIC over BoringSSL's QUIC API: CRYPTO data in and out per
// level, packet keys per level handed to the delegate, transport parameters
// carried in the handshake.
#pragma once

#include <openssl/ssl.h>

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/crypto/proof_verifier.h"
#include "quic/core/crypto/quic_crypter.h"
#include "quic/core/crypto/session_cache.h"
#include "quic/core/crypto/transport_parameters.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_server_id.h"
#include "quic/core/quic_types.h"

namespace quic {

// BoringSSL numbers its levels initial 0, early data 1, handshake 2,
// application 3; the kit's are initial 0, handshake 1, 0-RTT 2, 1-RTT 3.
EncryptionLevel QuicEncryptionLevel(enum ssl_encryption_level_t level);
enum ssl_encryption_level_t BoringEncryptionLevel(EncryptionLevel level);

class TlsHandshaker {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) = 0;
    virtual void OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) = 0;
    virtual void WriteCryptoData(EncryptionLevel level, std::string_view data) = 0;
    // The handshake failed; a TLS alert gives CRYPTO_ERROR (0x100 + alert)
    // as ietf_error.
    virtual void OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error, const std::string& details) = 0;
    virtual void OnHandshakeComplete() = 0;
    // The server refused 0-RTT: every 0-RTT packet is lost and the data
    // goes again in 1-RTT.
    virtual void OnZeroRttRejected() {}
    // Asked when the write key of a level is installed: true makes that
    // level the default for sending at once.
    virtual bool ShouldSwitchLevelOnNewWriteKey() { return false; }
    // Asked before a new ticket is cached or a cached one is resumed while
    // no application state is known: false holds new tickets back until
    // SetServerApplicationStateForResumption.
    virtual bool ResumeWithoutApplicationState() { return true; }
    // A new ticket went into the session cache.
    virtual void OnSessionTicketCached() {}
  };

  TlsHandshaker(Perspective perspective, SSL_CTX* ctx, Delegate* delegate);
  virtual ~TlsHandshaker();
  TlsHandshaker(const TlsHandshaker&) = delete;
  TlsHandshaker& operator=(const TlsHandshaker&) = delete;

  // Feeds CRYPTO data received at `level`, in order, and advances the
  // handshake.  False once the handshake has failed.
  bool ProcessCryptoData(EncryptionLevel level, std::string_view data);

  bool handshake_complete() const { return complete_; }
  bool failed() const { return failed_; }
  uint16_t cipher_suite() const;  // the TLS id (0x1301..0x1303), 0 before
  std::string alpn() const;
  const std::optional<TransportParameters>& peer_transport_parameters() const { return peer_params_; }
  // 1-RTT secrets, kept for key updates ("quic ku").
  const std::string& read_secret_1rtt() const { return app_read_secret_; }
  const std::string& write_secret_1rtt() const { return app_write_secret_; }
  SSL* ssl() const { return ssl_.get(); }
  // SSL_get_early_data_reason: 2 when 0-RTT was accepted.
  int early_data_reason() const;
  bool resumed() const;
  // The peer's parameters remembered with a resumed ticket (0-RTT runs
  // under them); null for none.
  virtual const TransportParameters* cached_transport_parameters() const { return nullptr; }

 protected:
  // Sets our transport parameters on the SSL; false when they are invalid.
  bool SetTransportParameters(const TransportParameters& params);
  // Runs SSL_do_handshake or post-handshake processing.
  void AdvanceHandshake();
  virtual void OnEarlyDataRejected() {}
  virtual void OnWriteKey(EncryptionLevel) {}
  void Fail(QuicErrorCode error, uint64_t ietf_error, const std::string& details);

  static TlsHandshaker* From(SSL* ssl);
  Perspective perspective_;
  bssl::UniquePtr<SSL> ssl_;
  Delegate* delegate_;
  bool failed_ = false;

 private:
  static const SSL_QUIC_METHOD kQuicMethod;
  static int SetReadSecret(SSL*, enum ssl_encryption_level_t, const SSL_CIPHER*, const uint8_t*, size_t);
  static int SetWriteSecret(SSL*, enum ssl_encryption_level_t, const SSL_CIPHER*, const uint8_t*, size_t);
  static int AddHandshakeData(SSL*, enum ssl_encryption_level_t, const uint8_t*, size_t);
  static int FlushFlight(SSL*);
  static int SendAlert(SSL*, enum ssl_encryption_level_t, uint8_t);
  bool ReadPeerTransportParameters();
  uint8_t pending_alert_ = 0;
  bool alert_sent_ = false;

  bool complete_ = false;
  std::optional<TransportParameters> peer_params_;
  std::string app_read_secret_;
  std::string app_write_secret_;
};

// Index of the handshaker in SSL ex_data.
int TlsHandshakerExDataIndex();

class TlsClientHandshaker : public TlsHandshaker {
 public:
  // cache may be null (no resumption); server_id keys it and gives the
  // host name for SNI and the chain check.
  TlsClientHandshaker(SSL_CTX* ctx, QuicServerId server_id, std::vector<std::string> alpns,
                      ProofVerifier* verifier, const ProofVerifyContext* verify_context, Delegate* delegate,
                      SessionCache* cache = nullptr);
  // Application state of this connection, kept with its tickets; sessions
  // held back for it go to the cache now, the older first.
  void SetServerApplicationStateForResumption(std::unique_ptr<ApplicationState> state);
  // A session was offered to the server (from the cache).
  bool resumption_attempted() const { return resumption_attempted_; }
  // 0-RTT keys were installed.
  bool early_data_attempted() const { return early_data_attempted_; }
  // The parameters remembered with the ticket, when resuming (0-RTT runs
  // under them until the server's arrive).
  const TransportParameters* cached_transport_parameters() const override { return cached_params_.get(); }
  // Starts the handshake with our parameters; the ClientHello goes to the
  // delegate at the Initial level.
  bool CryptoConnect(const TransportParameters& params);

  // A client context: TLS 1.3 only, custom verification through the
  // handshaker's ProofVerifier.
  static bssl::UniquePtr<SSL_CTX> CreateSslCtx(bool enable_early_data);

  ProofVerifier* verifier() const { return verifier_; }
  const std::string& server_name() const { return server_id_.host(); }
  const QuicServerId& server_id() const { return server_id_; }

 private:
  static enum ssl_verify_result_t CustomVerify(SSL* ssl, uint8_t* out_alert);
  static int OnNewSession(SSL* ssl, SSL_SESSION* session);
  void OnEarlyDataRejected() override;
  void OnWriteKey(EncryptionLevel level) override;
  void InsertSession(bssl::UniquePtr<SSL_SESSION> session);

  QuicServerId server_id_;
  std::vector<std::string> alpns_;
  ProofVerifier* verifier_;
  const ProofVerifyContext* verify_context_;
  SessionCache* cache_;
  std::unique_ptr<TransportParameters> cached_params_;
  std::unique_ptr<ApplicationState> application_state_;
  std::vector<bssl::UniquePtr<SSL_SESSION>> held_sessions_;
  bool resumption_attempted_ = false;
  bool early_data_attempted_ = false;
};

}  // namespace quic
