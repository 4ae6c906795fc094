/*
 * Builds the client's TLS handshaker from the crypto config and starts the handshake through it.
 * The handshaker gets this stream as its delegate, so its keys, outgoing bytes and results come
 * back through the base class, which passes them to the session.
 */
#include "quic/core/quic_crypto_client_stream.h"

#include <algorithm>

namespace quic {

QuicCryptoClientStream::QuicCryptoClientStream(const QuicServerId& server_id, Delegate* session,
                                               std::unique_ptr<ProofVerifyContext> verify_context,
                                               QuicCryptoClientConfig* crypto_config, ProofHandler* /*proof_handler*/,
                                               bool has_application_state, ParsedQuicVersion version)
    : QuicCryptoStream(session),
      verify_context_(std::move(verify_context)),
      has_application_state_(has_application_state),
      version_(version) {
  std::vector<std::string> alpns{crypto_config->alpn().empty() ? std::string("h3") : crypto_config->alpn()};
  // The handshaker gets only a raw pointer to the verify context. The member order in the class
  // destroys the handshaker before the context.
  handshaker_ = std::make_unique<TlsClientHandshaker>(crypto_config->ssl_ctx(), server_id, std::move(alpns),
                                                      crypto_config->proof_verifier(), verify_context_.get(), this,
                                                      crypto_config->session_cache());
}

QuicCryptoClientStream::~QuicCryptoClientStream() = default;

bool QuicCryptoClientStream::CryptoConnect(const TransportParameters& params) {
  return handshaker_->CryptoConnect(params);
}

// Without application state the answer is true and the session isn't asked; otherwise the session
// decides.
bool QuicCryptoClientStream::ResumeWithoutApplicationState() {
  return !has_application_state_ || session_->ResumeWithoutApplicationState();
}

}  // namespace quic
