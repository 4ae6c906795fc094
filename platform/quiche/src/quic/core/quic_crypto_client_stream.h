// The client's crypto stream over the TLS client handshaker.  Handshake
// protocols 2 and 3 both run TLS.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/quic_crypto_stream.h"
#include "quic/core/quic_server_id.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"

namespace quic {

class QuicCryptoClientStream : public QuicCryptoStream {
 public:
  // Told about the server's proof; the kit calls neither on its own.
  class ProofHandler {
   public:
    virtual ~ProofHandler() = default;
    virtual void OnProofValid() {}
    virtual void OnProofVerifyDetailsAvailable(const ProofVerifyDetails&) {}
  };

  QuicCryptoClientStream(const QuicServerId& server_id, Delegate* session,
                         std::unique_ptr<ProofVerifyContext> verify_context, QuicCryptoClientConfig* crypto_config,
                         ProofHandler* proof_handler, bool has_application_state,
                         ParsedQuicVersion version = ParsedQuicVersion::RFCv1());
  ~QuicCryptoClientStream() override;

  // Sends the ClientHello under params (resuming when the cache has a
  // session for the server).  False when the handshake could not start.
  bool CryptoConnect(const TransportParameters& params);

  TlsHandshaker* tls_handshaker() const override { return handshaker_.get(); }
  bool IsResumption() const { return handshaker_->resumed(); }
  bool ResumptionAttempted() const { return handshaker_->resumption_attempted(); }
  bool EarlyDataAccepted() const { return EarlyDataReason() == ssl_early_data_accepted; }
  int EarlyDataReason() const { return handshaker_->early_data_reason(); }
  TlsClientHandshaker* handshaker() const { return handshaker_.get(); }
  ParsedQuicVersion version() const { return version_; }

 private:
  bool ResumeWithoutApplicationState() override;

  std::unique_ptr<ProofVerifyContext> verify_context_;
  bool has_application_state_;
  ParsedQuicVersion version_;
  std::unique_ptr<TlsClientHandshaker> handshaker_;
};

}  // namespace quic
