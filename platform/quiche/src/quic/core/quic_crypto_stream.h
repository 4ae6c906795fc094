// CRYPTO data of one connection, per level: reassembled in order for the
// TLS handshaker, and kept out until acknowledged so that a probe time-out
// can send it again.  Client and server streams differ only in their
// handshaker.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quic/core/crypto/tls_handshaker.h"
#include "quic/core/quic_types.h"

namespace quic {

class QuicCryptoStream : public TlsHandshaker::Delegate {
 public:
  // The session side.  WriteCryptoData gets data that starts at
  // crypto_bytes_sent(level) - data.size().
  using Delegate = TlsHandshaker::Delegate;

  explicit QuicCryptoStream(Delegate* session) : session_(session) {}
  ~QuicCryptoStream() override = default;
  QuicCryptoStream(const QuicCryptoStream&) = delete;
  QuicCryptoStream& operator=(const QuicCryptoStream&) = delete;

  virtual TlsHandshaker* tls_handshaker() const = 0;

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
  bool level_discarded(EncryptionLevel level) const { return out_[level].discarded; }

  bool encryption_established() const { return encryption_established_; }
  bool one_rtt_keys_available() const { return one_rtt_keys_; }
  bool handshake_complete() const { return tls_handshaker()->handshake_complete(); }

  // Bytes held for a gap in the incoming data, per level, at most.
  static constexpr size_t kMaxBufferedCryptoBytes = 64 * 1024;

 protected:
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

  Delegate* session_;

 private:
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

  Incoming in_[NUM_ENCRYPTION_LEVELS];
  Outgoing out_[NUM_ENCRYPTION_LEVELS];
  bool encryption_established_ = false;
  bool one_rtt_keys_ = false;
};

}  // namespace quic
