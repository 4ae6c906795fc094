// The client's crypto stream: CRYPTO data per level, reassembled in and kept
// out until acknowledged, over the TLS client handshaker.  Handshake
// protocols 2 and 3 both run TLS.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "quic/core/crypto/quic_crypto_client_config.h"
#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/quic_server_id.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"

namespace quic {

class QuicCryptoClientStream : public TlsHandshaker::Delegate {
 public:
  // Told about the server's proof; the kit calls neither on its own.
  class ProofHandler {
   public:
    virtual ~ProofHandler() = default;
    virtual void OnProofValid() {}
    virtual void OnProofVerifyDetailsAvailable(const ProofVerifyDetails&) {}
  };
  // The session side.  WriteCryptoData gets data that starts at
  // crypto_bytes_sent(level) - data.size().
  using Delegate = TlsHandshaker::Delegate;

  QuicCryptoClientStream(const QuicServerId& server_id, Delegate* session,
                         std::unique_ptr<ProofVerifyContext> verify_context, QuicCryptoClientConfig* crypto_config,
                         ProofHandler* proof_handler, bool has_application_state,
                         ParsedQuicVersion version = ParsedQuicVersion::RFCv1());
  ~QuicCryptoClientStream() override;

  // Sends the ClientHello under params (resuming when the cache has a
  // session for the server).  False when the handshake could not start.
  bool CryptoConnect(const TransportParameters& params);

  // A CRYPTO frame: data reaches TLS in order; duplicates and overlaps are
  // harmless.  False once the handshake has failed or the buffered gap
  // grows past the limit.
  bool OnCryptoFrame(EncryptionLevel level, QuicStreamOffset offset, std::string_view data);
  void OnCryptoFrameAcked(EncryptionLevel level, QuicStreamOffset offset, QuicByteCount length);
  // Sent ranges not yet acknowledged, as (offset, length), oldest first.
  std::vector<std::pair<QuicStreamOffset, QuicByteCount>> UnackedRanges(EncryptionLevel level) const;
  std::string_view SentData(EncryptionLevel level, QuicStreamOffset offset, QuicByteCount length) const;
  QuicByteCount crypto_bytes_sent(EncryptionLevel level) const { return out_[level].data.size(); }
  // Keys of a level are gone (RFC 9001 §4.9): nothing there is re-sent.
  void DiscardLevel(EncryptionLevel level);

  bool encryption_established() const { return encryption_established_; }
  bool one_rtt_keys_available() const { return one_rtt_keys_; }
  bool handshake_complete() const { return handshaker_->handshake_complete(); }
  bool IsResumption() const { return handshaker_->resumed(); }
  bool ResumptionAttempted() const { return handshaker_->resumption_attempted(); }
  bool EarlyDataAccepted() const { return EarlyDataReason() == ssl_early_data_accepted; }
  int EarlyDataReason() const { return handshaker_->early_data_reason(); }
  TlsClientHandshaker* handshaker() const { return handshaker_.get(); }
  ParsedQuicVersion version() const { return version_; }

  // Bytes held for a gap in the incoming data, per level, at most.
  static constexpr size_t kMaxBufferedCryptoBytes = 64 * 1024;

 private:
  // TlsHandshaker::Delegate, forwarded to the session.
  void OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) override;
  void OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) override;
  void WriteCryptoData(EncryptionLevel level, std::string_view data) override;
  void OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error, const std::string& details) override;
  void OnHandshakeComplete() override;
  void OnZeroRttRejected() override;
  bool ShouldSwitchLevelOnNewWriteKey() override;
  bool ResumeWithoutApplicationState() override;
  void OnSessionTicketCached() override;

  struct Incoming {
    QuicStreamOffset delivered = 0;
    std::map<QuicStreamOffset, std::string> pending;
    size_t pending_bytes = 0;
  };
  struct Outgoing {
    std::string data;
    std::map<QuicStreamOffset, QuicStreamOffset> acked;  // start -> end, disjoint
    bool discarded = false;
  };

  Delegate* session_;
  std::unique_ptr<ProofVerifyContext> verify_context_;
  QuicCryptoClientConfig* crypto_config_;
  ProofHandler* proof_handler_;
  bool has_application_state_;
  ParsedQuicVersion version_;
  std::unique_ptr<TlsClientHandshaker> handshaker_;
  Incoming in_[NUM_ENCRYPTION_LEVELS];
  Outgoing out_[NUM_ENCRYPTION_LEVELS];
  bool encryption_established_ = false;
  bool one_rtt_keys_ = false;
};

}  // namespace quic
