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

#include "quic/core/crypto/quic_crypter.h"
#include "quic/core/crypto/transport_parameters.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_types.h"

namespace quic {

// BoringSSL numbers its levels initial 0, early data 1, handshake 2,
// application 3; the kit's are initial 0, handshake 1, 0-RTT 2, 1-RTT 3.
EncryptionLevel QuicEncryptionLevel(enum ssl_encryption_level_t level);
enum ssl_encryption_level_t BoringEncryptionLevel(EncryptionLevel level);

// Checks the server's chain; called in every handshake, resumed ones included.
class ProofVerifier {
 public:
  virtual ~ProofVerifier() = default;
  // certs: DER, leaf first.  False with *error_details when refused.
  virtual bool VerifyCertChain(const std::string& hostname, const std::vector<std::string>& certs,
                               std::string* error_details) = 0;
};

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

 protected:
  // Sets our transport parameters on the SSL; false when they are invalid.
  bool SetTransportParameters(const TransportParameters& params);
  // Runs SSL_do_handshake or post-handshake processing.
  void AdvanceHandshake();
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
  TlsClientHandshaker(SSL_CTX* ctx, std::string server_name, std::vector<std::string> alpns,
                      ProofVerifier* verifier, Delegate* delegate);
  // Starts the handshake with our parameters; the ClientHello goes to the
  // delegate at the Initial level.
  bool CryptoConnect(const TransportParameters& params);

  // A client context: TLS 1.3 only, custom verification through the
  // handshaker's ProofVerifier.
  static bssl::UniquePtr<SSL_CTX> CreateSslCtx(bool enable_early_data);

  ProofVerifier* verifier() const { return verifier_; }
  const std::string& server_name() const { return server_name_; }

 private:
  static enum ssl_verify_result_t CustomVerify(SSL* ssl, uint8_t* out_alert);

  std::string server_name_;
  std::vector<std::string> alpns_;
  ProofVerifier* verifier_;
};

}  // namespace quic
