// Packet protection and parsing of the quiche kit.  Each protect and
// unprotect row has its anchor in the same run: BoringSSL's bare AEAD call
// on the same 1,200 bytes (BM_BareSeal_S, BM_BareOpen_S).  The kit rows add
// header protection, the nonce and, for unprotect, the framer's header
// parsing and frame loop.
#include <benchmark/benchmark.h>

#include <openssl/aead.h>

#include <cstring>
#include <string>

#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/quic_framer.h"
#include "quic_test_visitor.h"

namespace {

using quic::test::RecordingFramerVisitor;

// Size of the finished packet, tag included. The code subtracts 16 for the AEAD tag, so the
// plaintext packet is 1,184 bytes, of which 1,171 remain for frames after the 13-byte header.
constexpr size_t kPacketSize = 1200;
// Must equal what the framer writes for Endpoint::Header(), because it is also passed as the
// length of the associated data and marks where encryption begins.
constexpr size_t kHeaderSize = 1 + 8 + 4;  // short header, 8-byte id, 4-byte number

// One cipher under its two handles: the id selects it for the kit rows, the function pointer for
// the bare rows.
struct Suite {
  uint32_t id;
  const EVP_AEAD* (*aead)();
};
// Register() pairs these entries with its names by index, so both lists must keep the same order
// and length.
const Suite kSuites[] = {{quic::kTls13Aes128GcmSha256, EVP_aead_aes_128_gcm},
                         {quic::kTls13Aes256GcmSha384, EVP_aead_aes_256_gcm},
                         {quic::kTls13Chacha20Poly1305Sha256, EVP_aead_chacha20_poly1305}};

// The secret is as long as the output of the suite's hash: 32 bytes for SHA-256, 48 for SHA-384.
// It is fixed, so separate calls for the encrypter and the decrypter agree.
std::string Secret(uint32_t suite) {
  return std::string(EVP_MD_size(quic::CryptoUtils::HashForCipherSuite(suite)), '\x42');
}

// A visitor that takes every frame and keeps nothing.
class CountingVisitor : public RecordingFramerVisitor {
 public:
  // The total is never reset; the parse rows compare it with the iteration count after the loop to
  // prove that no frame was lost.
  bool OnStreamFrame(const quic::QuicStreamFrame& f) override {
    bytes += f.data_length;
    return true;
  }
  bool OnAckFrameStart(quic::QuicPacketNumber, quic::QuicTime::Delta) override { return true; }
  // The end of a range is exclusive: 100 to 103 adds 3.
  bool OnAckRange(quic::QuicPacketNumber s, quic::QuicPacketNumber e) override {
    bytes += e - s;
    return true;
  }
  bool OnAckFrameEnd(quic::QuicPacketNumber, const std::optional<quic::QuicEcnCounts>&) override { return true; }
  bool OnPaddingFrame(const quic::QuicPaddingFrame&) override { return true; }
  bool OnPacketHeader(const quic::QuicPacketHeader&) override { return true; }
  void OnDecryptedPacket(size_t, quic::EncryptionLevel) override {}
  void OnPacket() override {}
  void OnPacketComplete() override {}
  size_t bytes = 0;
};

struct Endpoint {
  // Both directions use the same secret, so one framer can open what it sealed itself. The 8 is
  // the length of the connection id, which a short header does not carry on the wire.
  explicit Endpoint(uint32_t suite)
      : framer({quic::ParsedQuicVersion::RFCv1()}, quic::QuicTime::Zero(), quic::Perspective::IS_SERVER, 8) {
    // The framer keeps this address, so an Endpoint must not be copied or moved after
    // construction.
    framer.set_visitor(&visitor);
    framer.SetEncrypter(quic::ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeEncrypter(suite, Secret(suite)));
    framer.SetDecrypter(quic::ENCRYPTION_FORWARD_SECURE, RecordingFramerVisitor::MakeDecrypter(suite, Secret(suite)));
  }
  quic::QuicPacketHeader Header(uint64_t pn) const {
    quic::QuicPacketHeader h;
    h.destination_connection_id = quic::TestConnectionId(7);
    h.packet_number = quic::QuicPacketNumber(pn);
    h.packet_number_length = quic::PACKET_4BYTE_PACKET_NUMBER;
    return h;
  }
  // A protected 1-RTT packet of the given frames.
  std::string Seal(const quic::QuicFrames& frames, uint64_t pn) {
    char buf[1500];
    const quic::QuicPacketHeader h = Header(pn);
    // The limit leaves room for the tag, so a sealed packet cannot exceed 1,200 bytes.
    const size_t len = framer.BuildDataPacket(h, frames, buf, kPacketSize - 16, quic::ENCRYPTION_FORWARD_SECURE);
    // Encrypts behind the header in place and returns the full length, header and tag included, or
    // 0 on failure, which makes the returned string empty.
    const size_t out = framer.EncryptInPlace(quic::ENCRYPTION_FORWARD_SECURE, h.packet_number, kHeaderSize, len,
                                             sizeof(buf), buf);
    return std::string(buf, out);
  }
  quic::QuicFramer framer;
  CountingVisitor visitor;
};

const char kPayload[kPacketSize] = {};

void BM_Protect(benchmark::State& state, uint32_t suite) {
  Endpoint e(suite);
  char plain[kPacketSize], buf[kPacketSize];
  quic::QuicDataWriter w(sizeof(plain), plain);
  // The header is written once and keeps number 1, while the loop advances the number given to
  // EncryptInPlace. Nothing opens these packets; only their length is checked.
  e.framer.AppendPacketHeader(e.Header(1), &w, nullptr);
  w.WriteBytes(kPayload, kPacketSize - 16 - kHeaderSize);
  uint64_t pn = 1;
  for (auto _ : state) {
    // Encryption overwrites buf, so each round starts from a fresh copy. BM_BareSeal makes the
    // same copy, which keeps the two rows comparable.
    std::memcpy(buf, plain, kPacketSize - 16);
    const size_t n = e.framer.EncryptInPlace(quic::ENCRYPTION_FORWARD_SECURE, quic::QuicPacketNumber(pn++),
                                             kHeaderSize, kPacketSize - 16, sizeof(buf), buf);
    if (n != kPacketSize) state.SkipWithError("protect failed");
    benchmark::DoNotOptimize(buf);
  }
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}

void BM_BareSeal(benchmark::State& state, const EVP_AEAD* (*aead)()) {
  EVP_AEAD_CTX ctx;
  const std::string key(EVP_AEAD_key_length(aead()), '\x42');
  // The 16 is the tag length. Key setup stays outside the timed loop, as it does in the kit rows.
  EVP_AEAD_CTX_init(&ctx, aead(), reinterpret_cast<const uint8_t*>(key.data()), key.size(), 16, nullptr);
  uint8_t plain[kPacketSize] = {}, buf[kPacketSize];
  uint8_t nonce[12] = {};
  uint64_t pn = 1;
  for (auto _ : state) {
    std::memcpy(buf, plain, kPacketSize - 16);
    // Gives every seal its own nonce: the first four bytes stay zero and the counter fills the
    // other eight in host byte order.
    std::memcpy(nonce + 4, &pn, 8);
    ++pn;
    size_t n = 0;
    // Input and output are the same pointer, which BoringSSL permits. 1,171 bytes go in and 1,187
    // come out; the 13 header bytes are only authenticated.
    EVP_AEAD_CTX_seal(&ctx, buf + kHeaderSize, &n, kPacketSize - kHeaderSize, nonce, 12, buf + kHeaderSize,
                      kPacketSize - 16 - kHeaderSize, buf, kHeaderSize);
    if (n != kPacketSize - kHeaderSize) state.SkipWithError("seal failed");
    benchmark::DoNotOptimize(buf);
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}

// Through the framer, as a received datagram: header, header protection,
// AEAD open and the frame loop over one STREAM frame.
void BM_Unprotect(benchmark::State& state, uint32_t suite) {
  Endpoint e(suite);
  static const char kData[1200] = {};
  quic::QuicStreamFrame s;
  s.stream_id = 4;
  s.data_buffer = kData;
  // The 2 bytes are the frame type and the one-byte stream id. Offset 0 is not written, and the
  // last frame needs no length: 13 + 2 + 1,169 + 16 = 1,200.
  s.data_length = static_cast<quic::QuicPacketLength>(kPacketSize - 16 - kHeaderSize - 2);
  const std::string packet = e.Seal({quic::QuicFrame(s)}, 1);
  if (packet.size() != kPacketSize) state.SkipWithError("packet size");
  for (auto _ : state) {
    // The same packet is opened every round, so its bytes must survive decryption and the framer
    // must accept a repeated packet number.
    if (!e.framer.ProcessPacket(quic::QuicEncryptedPacket(packet.data(), packet.size())))
      state.SkipWithError("open failed");
  }
  if (e.framer.undecryptable_packets() != 0) state.SkipWithError("undecryptable");
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}

void BM_BareOpen(benchmark::State& state, const EVP_AEAD* (*aead)()) {
  EVP_AEAD_CTX ctx;
  const std::string key(EVP_AEAD_key_length(aead()), '\x42');
  EVP_AEAD_CTX_init(&ctx, aead(), reinterpret_cast<const uint8_t*>(key.data()), key.size(), 16, nullptr);
  uint8_t packet[kPacketSize] = {}, out[kPacketSize];
  uint8_t nonce[12] = {};
  size_t n = 0;
  // Sealed once with the nonce, key and header that the loop uses again; a change to one of them
  // makes every open fail.
  EVP_AEAD_CTX_seal(&ctx, packet + kHeaderSize, &n, kPacketSize - kHeaderSize, nonce, 12, packet + kHeaderSize,
                    kPacketSize - 16 - kHeaderSize, packet, kHeaderSize);
  for (auto _ : state) {
    size_t m = 0;
    // Opens into a separate buffer so that the ciphertext stays intact for the next round.
    if (!EVP_AEAD_CTX_open(&ctx, out, &m, sizeof(out), nonce, 12, packet + kHeaderSize, kPacketSize - kHeaderSize,
                           packet, kHeaderSize))
      state.SkipWithError("open failed");
    benchmark::DoNotOptimize(out);
  }
  EVP_AEAD_CTX_cleanup(&ctx);
  state.SetBytesProcessed(state.iterations() * kPacketSize);
}

// The header-protection mask alone: the part of a kit row that its bare
// anchor does not contain.
void BM_HeaderMask(benchmark::State& state, uint32_t suite) {
  auto enc = RecordingFramerVisitor::MakeEncrypter(suite, Secret(suite));
  // The mask has five bytes: one for the first header byte and up to four for the packet number.
  uint8_t sample[16] = {1, 2, 3}, mask[5];
  for (auto _ : state) {
    // Varies the input between rounds; wrapping after 255 does no harm.
    ++sample[0];
    enc->GenerateHeaderProtectionMask(sample, mask);
    benchmark::DoNotOptimize(mask);
  }
}

void BM_ParseTenStreamFrames(benchmark::State& state) {
  Endpoint e(quic::kTls13Aes128GcmSha256);
  // Static because the frames hold only a pointer to the data, which Seal() reads later.
  static const char kData[100] = {};
  quic::QuicFrames frames;
  for (int i = 0; i < 10; ++i) {
    quic::QuicStreamFrame s;
    s.stream_id = 4 * i;
    s.offset = 1000 * i;
    s.data_buffer = kData;
    s.data_length = 100;
    frames.push_back(quic::QuicFrame(s));
  }
  const std::string packet = e.Seal(frames, 1);
  for (auto _ : state) e.framer.ProcessPacket(quic::QuicEncryptedPacket(packet.data(), packet.size()));
  // Ten frames of 100 bytes give 1,000 per round. This also catches a failed ProcessPacket, whose
  // result the loop ignores.
  if (e.visitor.bytes != 1000 * static_cast<size_t>(state.iterations())) state.SkipWithError("frames lost");
  state.SetItemsProcessed(state.iterations() * 10);
}

void BM_ParseAck32Ranges(benchmark::State& state) {
  Endpoint e(quic::kTls13Aes128GcmSha256);
  // On the heap because the QuicFrame holds just the pointer and DeleteFrames frees it. That must
  // wait until Seal() has serialized the frame.
  auto* ack = new quic::QuicAckFrame();
  for (uint64_t i = 0; i < 32; ++i)
    ack->packets.AddRange(quic::QuicPacketNumber(100 + 5 * i), quic::QuicPacketNumber(100 + 5 * i + 3));
  ack->ack_delay_time = quic::QuicTime::Delta::FromMilliseconds(2);
  quic::QuicFrames frames = {quic::QuicFrame(ack)};
  const std::string packet = e.Seal(frames, 1);
  quic::DeleteFrames(&frames);
  for (auto _ : state) e.framer.ProcessPacket(quic::QuicEncryptedPacket(packet.data(), packet.size()));
  // Each range covers three packets and leaves a gap of two, such as 100 to 102, then 105 to 107;
  // 32 ranges make 96.
  if (e.visitor.bytes != 96 * static_cast<size_t>(state.iterations())) state.SkipWithError("ranges lost");
  state.SetItemsProcessed(state.iterations() * 32);
}

// Registers the rows suite by suite, so that each kit row is listed next to its bare anchor.
void Register() {
  const char* names[] = {"Aes128Gcm", "Aes256Gcm", "Chacha20"};
  for (size_t i = 0; i < 3; ++i) {
    const Suite s = kSuites[i];
    benchmark::RegisterBenchmark((std::string("BM_Protect_") + names[i]).c_str(), BM_Protect, s.id);
    benchmark::RegisterBenchmark((std::string("BM_BareSeal_") + names[i]).c_str(), BM_BareSeal, s.aead);
    benchmark::RegisterBenchmark((std::string("BM_Unprotect_") + names[i]).c_str(), BM_Unprotect, s.id);
    benchmark::RegisterBenchmark((std::string("BM_BareOpen_") + names[i]).c_str(), BM_BareOpen, s.aead);
    benchmark::RegisterBenchmark((std::string("BM_HeaderMask_") + names[i]).c_str(), BM_HeaderMask, s.id);
  }
  benchmark::RegisterBenchmark("BM_ParseTenStreamFrames", BM_ParseTenStreamFrames);
  benchmark::RegisterBenchmark("BM_ParseAck32Ranges", BM_ParseAck32Ranges);
}

}  // namespace

int main(int argc, char** argv) {
  // Has to come before RunSpecifiedBenchmarks, which sees only the rows registered by then.
  Register();
  benchmark::Initialize(&argc, argv);
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
