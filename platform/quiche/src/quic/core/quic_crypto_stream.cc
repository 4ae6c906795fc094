/*
 * Carries handshake bytes between CRYPTO frames and the TLS handshaker, with separate state for
 * each encryption level. Incoming frames are trimmed, held while a gap is open and handed to TLS
 * in offset order. Outgoing bytes are appended to a per-level buffer and passed to the session;
 * acknowledgements are merged into ranges, and what they leave uncovered can be read back for
 * sending again.
 */
#include "quic/core/quic_crypto_stream.h"

#include <algorithm>

namespace quic {

bool QuicCryptoStream::OnCryptoFrame(EncryptionLevel level, QuicStreamOffset offset, std::string_view data) {
  if (tls_handshaker()->failed()) return false;
  Incoming& in = in_[level];
  QuicStreamOffset end = offset + data.size();
  if (end <= in.delivered) return true;  // all seen before
  // Cuts off the part TLS already has. With 100 bytes delivered, a frame of 50 at offset 80 loses
  // its first 20 and goes on as 30 bytes at offset 100.
  if (offset < in.delivered) {
    data.remove_prefix(in.delivered - offset);
    offset = in.delivered;
  }
  if (offset > in.delivered) {
    auto& slot = in.pending[offset];
    // For the same offset the longer piece wins, and only the growth is counted. Pieces at
    // different offsets may overlap, so pending_bytes can exceed the distinct bytes held.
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
  if (!tls_handshaker()->ProcessCryptoData(level, data)) return false;
  in.delivered = end;
  // Pieces that now follow on.
  while (!in.pending.empty() && in.pending.begin()->first <= in.delivered) {
    auto it = in.pending.begin();
    std::string piece = std::move(it->second);
    QuicStreamOffset piece_offset = it->first;
    in.pending_bytes -= piece.size();
    in.pending.erase(it);
    // A held piece may be partly or wholly overtaken. With 130 delivered, 30 bytes held at 120
    // yield their last 20, and delivered becomes 150.
    if (piece_offset + piece.size() <= in.delivered) continue;
    std::string_view rest(piece);
    rest.remove_prefix(in.delivered - piece_offset);
    if (!tls_handshaker()->ProcessCryptoData(level, rest)) return false;
    in.delivered += rest.size();
  }
  return true;
}

void QuicCryptoStream::OnCryptoFrameAcked(EncryptionLevel level, QuicStreamOffset offset,
                                                QuicByteCount length) {
  auto& acked = out_[level].acked;
  QuicStreamOffset start = offset, end = offset + length;
  // Merge with every range it touches.
  auto it = acked.upper_bound(start);
  // Steps back to an earlier range that reaches start, so adjacent ranges join too: with 0-10 and
  // 20-30 stored, acknowledging 10-20 leaves the single range 0-30.
  if (it != acked.begin() && std::prev(it)->second >= start) --it;
  while (it != acked.end() && it->first <= end) {
    start = std::min(start, it->first);
    end = std::max(end, it->second);
    it = acked.erase(it);
  }
  acked[start] = end;
}

// Walks the gaps between acknowledged ranges. With 100 bytes sent and 20-50 acknowledged, the
// result is (0, 20) and (50, 50).
std::vector<std::pair<QuicStreamOffset, QuicByteCount>> QuicCryptoStream::UnackedRanges(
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

// The view points into the level's buffer, so a later WriteCryptoData at that level can invalidate
// it. A length past the end is clipped.
std::string_view QuicCryptoStream::SentData(EncryptionLevel level, QuicStreamOffset offset,
                                                  QuicByteCount length) const {
  const std::string& data = out_[level].data;
  if (offset >= data.size()) return {};
  return std::string_view(data).substr(offset, length);
}

// The sent bytes stay, so crypto_bytes_sent keeps its value; the flag alone empties UnackedRanges.
void QuicCryptoStream::DiscardLevel(EncryptionLevel level) {
  out_[level].discarded = true;
  in_[level].pending.clear();
  in_[level].pending_bytes = 0;
}

void QuicCryptoStream::OnNewEncryptionKey(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  if (level == ENCRYPTION_ZERO_RTT || level == ENCRYPTION_FORWARD_SECURE) encryption_established_ = true;
  if (level == ENCRYPTION_FORWARD_SECURE) one_rtt_keys_ = true;
  session_->OnNewEncryptionKey(level, std::move(encrypter));
}

void QuicCryptoStream::OnNewDecryptionKey(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  session_->OnNewDecryptionKey(level, std::move(decrypter));
}

void QuicCryptoStream::WriteCryptoData(EncryptionLevel level, std::string_view data) {
  // Appended before the session is told, since the session works out the start offset from
  // crypto_bytes_sent, which must already include this data.
  out_[level].data.append(data);
  session_->WriteCryptoData(level, data);
}

void QuicCryptoStream::OnHandshakeFailed(QuicErrorCode error, uint64_t ietf_error,
                                               const std::string& details) {
  session_->OnHandshakeFailed(error, ietf_error, details);
}

void QuicCryptoStream::OnHandshakeComplete() { session_->OnHandshakeComplete(); }
void QuicCryptoStream::OnZeroRttRejected() { session_->OnZeroRttRejected(); }
bool QuicCryptoStream::ShouldSwitchLevelOnNewWriteKey() { return session_->ShouldSwitchLevelOnNewWriteKey(); }
bool QuicCryptoStream::ResumeWithoutApplicationState() { return session_->ResumeWithoutApplicationState(); }
void QuicCryptoStream::OnSessionTicketCached() { session_->OnSessionTicketCached(); }

}  // namespace quic
