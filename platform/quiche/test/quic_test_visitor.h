// A framer visitor that keeps what it is given: frames (with copies of their
// data, so they outlive the packet), headers, errors and key events.  Its
// 1-RTT keys come from one secret per direction, advanced with "quic ku".
#pragma once

#include <openssl/digest.h>

#include <deque>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"

namespace quic {
namespace test {

// Records accumulate over all packets the visitor sees; nothing here resets them, so a test that
// reuses one must allow for earlier entries. The data pointers in kept frames lead into data_, so
// those frames must not be used after the visitor is gone.
class RecordingFramerVisitor : public QuicFramerVisitorInterface {
 public:
  RecordingFramerVisitor() = default;
  // The body runs before the members are destroyed, so the data the frames point to still exists
  // while they are deleted.
  ~RecordingFramerVisitor() override { DeleteFrames(&frames); }

  // Keys for AdvanceKeys/CreateCurrentOneRttEncrypter.
  void SetOneRttSecrets(uint32_t suite, std::string read_secret, std::string write_secret);
  // An encrypter or decrypter of the suite from a secret (all three keys).
  static std::unique_ptr<QuicEncrypter> MakeEncrypter(uint32_t suite, const std::string& secret);
  static std::unique_ptr<QuicDecrypter> MakeDecrypter(uint32_t suite, const std::string& secret);

  void OnError(QuicFramer* framer) override {
    errors.push_back(framer->error());
    error_details.push_back(framer->detailed_error());
    // An ACK cut short by the error has not reached frames, so it has to be freed here. Deleting
    // null, when no ACK was under way, does nothing.
    delete pending_ack_;
    pending_ack_ = nullptr;
  }
  // Records the version and declines it, whatever it is.
  bool OnProtocolVersionMismatch(ParsedQuicVersion v) override {
    mismatched_versions.push_back(v);
    return false;
  }
  void OnPacket() override { ++packets; }
  void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& p) override { version_negotiation.push_back(p); }
  void OnRetryPacket(QuicConnectionId new_id, std::string_view token, std::string_view tag,
                     std::string_view without_tag) override {
    retry_scid = new_id;
    // The views do not own their bytes, so the contents are copied. A later Retry overwrites these
    // fields; only the retries count shows that there were several.
    retry_token.assign(token.data(), token.size());
    retry_tag.assign(tag.data(), tag.size());
    retry_without_tag.assign(without_tag.data(), without_tag.size());
    ++retries;
  }
  // Accepted without being recorded: headers holds only what OnPacketHeader receives.
  bool OnUnauthenticatedPublicHeader(const QuicPacketHeader&) override { return true; }
  bool OnUnauthenticatedHeader(const QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(size_t, EncryptionLevel level) override { decrypted_levels.push_back(level); }
  bool OnPacketHeader(const QuicPacketHeader& h) override {
    headers.push_back(h);
    return true;
  }
  void OnUndecryptablePacket(const QuicEncryptedPacket&, EncryptionLevel level, bool has_key) override {
    undecryptable.emplace_back(level, has_key);
  }
  bool OnStreamFrame(const QuicStreamFrame& f) override;
  bool OnCryptoFrame(const QuicCryptoFrame& f) override;
  bool OnAckFrameStart(QuicPacketNumber largest, QuicTime::Delta delay) override;
  bool OnAckRange(QuicPacketNumber start, QuicPacketNumber end) override;
  bool OnAckFrameEnd(QuicPacketNumber start, const std::optional<QuicEcnCounts>& ecn) override;
  // Small frames like this one are stored in the QuicFrame by value; those wrapped with new below
  // are stored by pointer and owned by the list. Both go through Keep, so stop_after_frames counts
  // every kind of frame, padding included.
  bool OnPaddingFrame(const QuicPaddingFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnPingFrame(const QuicPingFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnRstStreamFrame(const QuicRstStreamFrame& f) override { return Keep(QuicFrame(new QuicRstStreamFrame(f))); }
  bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& f) override {
    return Keep(QuicFrame(new QuicConnectionCloseFrame(f)));
  }
  bool OnStopSendingFrame(const QuicStopSendingFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnPathChallengeFrame(const QuicPathChallengeFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnPathResponseFrame(const QuicPathResponseFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnMaxStreamsFrame(const QuicMaxStreamsFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnStreamsBlockedFrame(const QuicStreamsBlockedFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnBlockedFrame(const QuicBlockedFrame& f) override { return Keep(QuicFrame(f)); }
  bool OnNewConnectionIdFrame(const QuicNewConnectionIdFrame& f) override {
    return Keep(QuicFrame(new QuicNewConnectionIdFrame(f)));
  }
  bool OnRetireConnectionIdFrame(const QuicRetireConnectionIdFrame& f) override {
    return Keep(QuicFrame(new QuicRetireConnectionIdFrame(f)));
  }
  bool OnNewTokenFrame(const QuicNewTokenFrame& f) override { return Keep(QuicFrame(new QuicNewTokenFrame(f))); }
  bool OnMessageFrame(const QuicMessageFrame& f) override;
  bool OnHandshakeDoneFrame(const QuicHandshakeDoneFrame& f) override { return Keep(QuicFrame(f)); }
  void OnPacketComplete() override { ++completed; }
  // No token matches until has_reset_token is set, whatever reset_token holds, so a test must set
  // both.
  bool IsValidStatelessResetToken(const StatelessResetToken& token) const override {
    return has_reset_token && token == reset_token;
  }
  void OnAuthenticatedIetfStatelessResetPacket(const QuicIetfStatelessResetPacket&) override { ++stateless_resets; }
  void OnKeyUpdate(KeyUpdateReason reason) override { key_updates.push_back(reason); }
  void OnDecryptedFirstPacketInKeyPhase() override { ++first_packets_in_key_phase; }
  std::unique_ptr<QuicDecrypter> AdvanceKeysAndCreateCurrentOneRttDecrypter() override;
  std::unique_ptr<QuicEncrypter> CreateCurrentOneRttEncrypter() override;

  // Stops the packet after this many frames (negative: never).
  int stop_after_frames = -1;

  int packets = 0;
  int completed = 0;
  int retries = 0;
  int stateless_resets = 0;
  int first_packets_in_key_phase = 0;
  // OnError appends to errors and error_details together, so the same index in each describes the
  // same error.
  std::vector<QuicErrorCode> errors;
  std::vector<std::string> error_details;
  std::vector<ParsedQuicVersion> mismatched_versions;
  std::vector<QuicVersionNegotiationPacket> version_negotiation;
  std::vector<QuicPacketHeader> headers;
  std::vector<EncryptionLevel> decrypted_levels;
  // The level of each packet that could not be decrypted, with the has_key flag reported for it.
  std::vector<std::pair<EncryptionLevel, bool>> undecryptable;
  std::vector<KeyUpdateReason> key_updates;
  // Owns its heap-allocated frames until the destructor runs; a test that deletes one itself must
  // also take it out of the list.
  QuicFrames frames;
  QuicConnectionId retry_scid;
  std::string retry_token, retry_tag, retry_without_tag;
  bool has_reset_token = false;
  StatelessResetToken reset_token{};

 private:
  // Takes ownership even when it returns false, since the frame is appended before the limit is
  // checked.
  bool Keep(QuicFrame frame);
  // The returned pointer stays valid for the visitor's lifetime, because data_ only grows.
  const char* Store(const char* data, size_t length);

  std::deque<std::string> data_;
  // Set only between OnAckFrameStart and OnAckFrameEnd or OnError, and owned by the visitor during
  // that time.
  QuicAckFrame* pending_ack_ = nullptr;
  uint32_t suite_ = kTls13Aes128GcmSha256;
  // The first two advance with each key phase; the two hp secrets stay as SetOneRttSecrets set
  // them.
  std::string read_secret_, write_secret_, read_hp_secret_, write_hp_secret_;
};

}  // namespace test
}  // namespace quic
