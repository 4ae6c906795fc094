/*
 * Converts between hex text and bytes, and implements the parts of RecordingFramerVisitor that
 * need more than a line: deriving 1-RTT keys and keeping frames. Frames that carry data have it
 * copied by Store before Keep appends them to the list. An ACK arrives over three calls, is built
 * up in pending_ack_ and joins the list at the last one. SetOneRttSecrets has to come before the
 * two key update methods, which derive each new secret from the stored one.
 */
#include "quic_test_utils.h"

#include <cctype>

namespace quic {
namespace test {

std::string HexDecode(std::string_view hex) {
  std::string out;
  // The first digit of a pair, or -1 between pairs. For "4b", hi becomes 4 and the second digit
  // gives 4 << 4 | 11 = 0x4b. Whitespace may even split a pair.
  int hi = -1;
  for (char c : hex) {
    if (std::isspace(static_cast<unsigned char>(c))) continue;
    int v;
    if (c >= '0' && c <= '9') v = c - '0';
    else if (c >= 'a' && c <= 'f') v = c - 'a' + 10;
    else if (c >= 'A' && c <= 'F') v = c - 'A' + 10;
    else return std::string();
    if (hi < 0) {
      hi = v;
    } else {
      out.push_back(static_cast<char>(hi << 4 | v));
      hi = -1;
    }
  }
  // A leftover digit means an odd count, which is malformed. Empty input also gives an empty
  // string, so the result alone cannot tell the two apart.
  return hi < 0 ? out : std::string();
}

std::string HexEncode(std::string_view bytes) {
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(bytes.size() * 2);
  for (char c : bytes) {
    // Without the cast a byte such as 0xab could be a negative char, and the shift would give a
    // negative index.
    s.push_back(kHex[static_cast<uint8_t>(c) >> 4]);
    s.push_back(kHex[static_cast<uint8_t>(c) & 15]);
  }
  return s;
}

}  // namespace test
}  // namespace quic

#include "quic_test_visitor.h"

namespace quic {
namespace test {

void RecordingFramerVisitor::SetOneRttSecrets(uint32_t suite, std::string read_secret, std::string write_secret) {
  suite_ = suite;
  // The header protection secrets are separate copies because a QUIC key update changes the packet
  // key and IV but keeps the header protection key.
  read_secret_ = read_hp_secret_ = std::move(read_secret);
  write_secret_ = write_hp_secret_ = std::move(write_secret);
}

std::unique_ptr<QuicEncrypter> RecordingFramerVisitor::MakeEncrypter(uint32_t suite, const std::string& secret) {
  auto e = QuicEncrypter::CreateFromCipherSuite(suite);
  // Null is returned both for a suite that yields no encrypter and for a failed key installation.
  if (!e || !CryptoUtils::InstallKeys(CryptoUtils::HashForCipherSuite(suite), secret, e.get())) return nullptr;
  return e;
}

std::unique_ptr<QuicDecrypter> RecordingFramerVisitor::MakeDecrypter(uint32_t suite, const std::string& secret) {
  auto d = QuicDecrypter::CreateFromCipherSuite(suite);
  if (!d || !CryptoUtils::InstallKeys(CryptoUtils::HashForCipherSuite(suite), secret, d.get())) return nullptr;
  return d;
}

std::unique_ptr<QuicDecrypter> RecordingFramerVisitor::AdvanceKeysAndCreateCurrentOneRttDecrypter() {
  const EVP_MD* md = CryptoUtils::HashForCipherSuite(suite_);
  // The secret is replaced by its successor, so each call gives the keys of the next phase, the
  // first call those just after the secret that was set.
  read_secret_ = CryptoUtils::GenerateNextKeyPhaseSecret(md, read_secret_);
  auto d = QuicDecrypter::CreateFromCipherSuite(suite_);
  if (!CryptoUtils::SetKeyAndIV(md, read_secret_, d.get()) ||
      !CryptoUtils::SetHeaderProtectionKey(md, read_hp_secret_, d.get()))
    return nullptr;
  return d;
}

std::unique_ptr<QuicEncrypter> RecordingFramerVisitor::CreateCurrentOneRttEncrypter() {
  const EVP_MD* md = CryptoUtils::HashForCipherSuite(suite_);
  // Despite the method's name this moves the write secret on as well, so call it once per key
  // update to stay in step with the read side.
  write_secret_ = CryptoUtils::GenerateNextKeyPhaseSecret(md, write_secret_);
  auto e = QuicEncrypter::CreateFromCipherSuite(suite_);
  if (!CryptoUtils::SetKeyAndIV(md, write_secret_, e.get()) ||
      !CryptoUtils::SetHeaderProtectionKey(md, write_hp_secret_, e.get()))
    return nullptr;
  return e;
}

const char* RecordingFramerVisitor::Store(const char* data, size_t length) {
  // Appending to a deque leaves its existing strings in place, so pointers returned earlier stay
  // valid. In a vector, growth could move short strings along with their characters.
  data_.emplace_back(data ? data : "", length);
  return data_.back().data();
}

bool RecordingFramerVisitor::Keep(QuicFrame frame) {
  frames.push_back(frame);
  // The frame that reaches the limit is itself kept. With a limit of 2, the first frame returns
  // true (1 < 2) and the second false; a limit of 0 also stops at the first.
  return stop_after_frames < 0 || static_cast<int>(frames.size()) < stop_after_frames;
}

bool RecordingFramerVisitor::OnStreamFrame(const QuicStreamFrame& f) {
  QuicStreamFrame copy = f;
  copy.data_buffer = Store(f.data_buffer, f.data_length);
  return Keep(QuicFrame(copy));
}

bool RecordingFramerVisitor::OnCryptoFrame(const QuicCryptoFrame& f) {
  // Made on the heap because this QuicFrame holds a pointer; the list then owns it.
  auto* copy = new QuicCryptoFrame(f);
  copy->data_buffer = Store(f.data_buffer, f.data_length);
  return Keep(QuicFrame(copy));
}

bool RecordingFramerVisitor::OnMessageFrame(const QuicMessageFrame& f) {
  return Keep(QuicFrame(new QuicMessageFrame(f.message_id, Store(f.data, f.message_length), f.message_length)));
}

bool RecordingFramerVisitor::OnAckFrameStart(QuicPacketNumber largest, QuicTime::Delta delay) {
  pending_ack_ = new QuicAckFrame();
  pending_ack_->largest_acked = largest;
  pending_ack_->ack_delay_time = delay;
  return true;
}

bool RecordingFramerVisitor::OnAckRange(QuicPacketNumber start, QuicPacketNumber end) {
  // Needs the object made by OnAckFrameStart; there is no check for a range that comes without
  // one.
  pending_ack_->packets.AddRange(start, end);
  return true;
}

bool RecordingFramerVisitor::OnAckFrameEnd(QuicPacketNumber, const std::optional<QuicEcnCounts>& ecn) {
  pending_ack_->ecn_counters = ecn;
  QuicAckFrame* ack = pending_ack_;
  // Ownership passes to frames, so the pointer is cleared to keep a later OnError from deleting an
  // ACK that is in the list.
  pending_ack_ = nullptr;
  return Keep(QuicFrame(ack));
}

}  // namespace test
}  // namespace quic
