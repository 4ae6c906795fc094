#include "quic/core/quic_crypto_client_stream.h"

#include <algorithm>

namespace quic {

QuicCryptoClientStream::QuicCryptoClientStream(const QuicServerId& server_id, Delegate* session,
                                               std::unique_ptr<ProofVerifyContext> verify_context,
                                               QuicCryptoClientConfig* crypto_config, ProofHandler* proof_handler,
                                               bool has_application_state, ParsedQuicVersion version)
    : session_(session),
      verify_context_(std::move(verify_context)),
      crypto_config_(crypto_config),
      proof_handler_(proof_handler),
      has_application_state_(has_application_state),
      version_(version) {
  std::vector<std::string> alpns{crypto_config->alpn().empty() ? std::string("h3") : crypto_config->alpn()};
  handshaker_ = std::make_unique<TlsClientHandshaker>(crypto_config->ssl_ctx(), server_id, std::move(alpns),
                                                      crypto_config->proof_verifier(), verify_context_.get(), this,
                                                      crypto_config->session_cache());
}

QuicCryptoClientStream::~QuicCryptoClientStream() = default;

bool QuicCryptoClientStream::CryptoConnect(const TransportParameters& params) {
  return handshaker_->CryptoConnect(params);
}

bool QuicCryptoClientStream::OnCryptoFrame(EncryptionLevel level, QuicStreamOffset offset, std::string_view data) {
  if (handshaker_->failed()) return false;
  Incoming& in = in_[level];
  QuicStreamOffset end = offset + data.size();
  if (end <= in.delivered) return true;  // all seen before
  if (offset < in.delivered) {
    data.remove_prefix(in.delivered - offset);
    offset = in.delivered;
  }
  if (offset > in.delivered) {
    auto& slot = in.pending[offset];
    if (data.size() > slot.size()) {
      in.pending_bytes += data.size() - slot.size();
      slot.assign(data);
    }
    if (in.pending_bytes > kMaxBufferedCryptoBytes) {
      OnHandshakeFailed(QUIC_HANDSHAKE_FAILED, CRYPTO_BUFFER_EXCEEDED, "too much CRYPTO data buffered for a gap");
      return false;
    }
    return true;
  }
  if (!handshaker_->ProcessCryptoData(level, data)) return false;
  in.delivered = end;
  // Pieces that now follow on.
  while (!in.pending.empty() && in.pending.begin()->first <= in.delivered) {
    auto it = in.pending.begin();
    std::string piece = std::move(it->second);
    QuicStreamOffset piece_offset = it->first;
    in.pending_bytes -= piece.size();
    in.pending.erase(it);
    if (piece_offset + piece.size() <= in.delivered) continue;
    std::string_view rest(piece);
    rest.remove_prefix(in.delivered - piece_offset);
    if (!handshaker_->ProcessCryptoData(level, rest)) return false;
    in.delivered += rest.size();
  }
  return true;
}

void QuicCryptoClientStream::OnCryptoFrameAcked(EncryptionLevel level, QuicStreamOffset offset,
                                                QuicByteCount length) {
  auto& acked = out_[level].acked;
  QuicStreamOffset start = offset, end = offset + length;
  // Merge with every range it touches.
  auto it = acked.upper_bound(start);
  if (it != acked.begin() && std::prev(it)->second >= start) --it;
  while (it != acked.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = acked.erase(it);
  }
  acked[start] = end;
}

std::vector<std::pair<QuicStreamOffset, QuicByteCount>> QuicCryptoClientStream::UnackedRanges(
    EncryptionLevel level) const {
  const Outgoing& out = out_[level];
  std::vector<std::pair<QuicStreamOffset, QuicByteCount>> ranges;
  if (out.discarded) return ranges;
  QuicStreamOffset pos = 0;
  for (const auto& [start, end] : out.acked) {
    if (start > pos) ranges.emplace_back(pos, start - pos);
    pos = std::max(pos, end);
  }
  if (pos < out.data.size()) ranges.emplace_back(pos, out.data.size() - pos);
  return ranges;
}

std::string_view QuicCryptoClientStream::SentData(EncryptionLevel level, QuicStreamOffset offset,
                                                  QuicByteCount length) const {
  const std::string& data = out_[level].data;
  if (offset >= data.size()) return {};
  return std::string_view(data).substr(offset, length);
}

void QuicCryptoClientStream::DiscardLevel(EncryptionLevel level) {
  out_[level].discarded = true;
  in_[level].pending.clear();
  in_[level].pending_bytes = 0;
}

void QuicCryptoClientStream::OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  if (level == ENCRYPTION_ZERO_RTT || level == ENCRYPTION_FORWARD_SECURE) encryption_established_ = true;
  if (level == ENCRYPTION_FORWARD_SECURE) one_rtt_keys_ = true;
  session_->OnNewEncryptionKey(level, std::move(encrypter));
}

void QuicCryptoClientStream::OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  session_->OnNewDecryptionKey(level, std::move(decrypter));
}

void QuicCryptoClientStream::WriteCryptoData(EncryptionLevel level, std::string_view data) {
  out_[level].data.append(data);
  session_->WriteCryptoData(level, data);
}

void QuicCryptoClientStream::OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error,
                                               const std::string& details) {
  session_->OnHandshakeFailed(error, ietf_error, details);
}

void QuicCryptoClientStream::OnHandshakeComplete() { session_->OnHandshakeComplete(); }
void QuicCryptoClientStream::OnZeroRttRejected() { session_->OnZeroRttRejected(); }
bool QuicCryptoClientStream::ShouldSwitchLevelOnNewWriteKey() { return session_->ShouldSwitchLevelOnNewWriteKey(); }
bool QuicCryptoClientStream::ResumeWithoutApplicationState() {
  return !has_application_state_ || session_->ResumeWithoutApplicationState();
}
void QuicCryptoClientStream::OnSessionTicketCached() { session_->OnSessionTicketCached(); }

}  // namespace quic
