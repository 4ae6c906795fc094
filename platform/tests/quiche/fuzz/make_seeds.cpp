// Writes the seed corpus of the packet fuzzer: the RFC 9001 client Initial,
// packets the kit builds (coalesced, version negotiation, Retry) and frame
// payloads of every kind.
#include <cstdio>
#include <string>

#include "fuzz_common.h"
#include "rfc9001_vectors.h"

using namespace quic;

int main(int argc, char** argv) {
  if (argc != 2) {
    std::fprintf(stderr, "usage: %s DIR\n", argv[0]);
    return 2;
  }
  const std::string dir = argv[1];
  unsigned n = 0;
  auto write = [&](const std::string& bytes) {
    const std::string path = dir + "/seed-" + std::to_string(n++);
    FILE* f = std::fopen(path.c_str(), "wb");
    if (!f) return false;
    std::fwrite(bytes.data(), 1, bytes.size(), f);
    return std::fclose(f) == 0;
  };
  const char* payloads[] = {
      "01", "0000000001",                                   // PING, PADDING
      "0e0440050568656c6c6f", "0b08616263",                  // STREAM with offset, STREAM to the end
      "020a0001010203", "030a000101020304050607",            // ACK, ACK with ECN
      "0600056869686f6c",                                    // CRYPTO
      "04010605", "050106", "1004", "110410", "1264", "1364", "1464", "150464", "1664", "1764",
      "18020108aabbccddeeff001122" "00112233445566778899aabbccddeeff", "1902",
      "1a0102030405060708", "1b0102030405060708", "1c0a080569646c6521", "1d0a0362796521", "1e",
      "0703746f6b", "31036d7367", "306d7367",
      // Connection ids: a late id below an earlier Retire Prior To, more ids
      // than the limit, a retirement of an id never issued.
      "18050508a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5"
      "18030008a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3a3",
      "18050008b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5b5"
      "18060008b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6b6"
      "18070008b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7b7",
      "1932",
      // A short header that ends in a stateless reset token nobody issued.
      "4100112233445566775a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a5a"
      "0f0e0d0c0b0a09080706050403020100",
  };
  bool ok = write(test::HexDecode(rfc9001::kClientProtected));
  fuzz::FuzzPair p;
  for (const char* hex : payloads) {
    const std::string payload = test::HexDecode(hex);
    ok = ok && write(payload) && write(p.Seal(payload, ENCRYPTION_FORWARD_SECURE, 7));
  }
  ok = ok && write(p.Seal(test::HexDecode("0600056869686f6c"), ENCRYPTION_INITIAL, 0) +
                   p.Seal(test::HexDecode("01"), ENCRYPTION_HANDSHAKE, 0) +
                   p.Seal(test::HexDecode("01"), ENCRYPTION_FORWARD_SECURE, 0));
  auto vn = QuicFramer::BuildVersionNegotiationPacket(fuzz::SampleDcid(), TestConnectionId(1), AllSupportedVersions());
  auto retry = QuicFramer::BuildRetryPacket(ParsedQuicVersion::RFCv1(), fuzz::SampleDcid(), TestConnectionId(2),
                                            TestConnectionId(3), "token");
  ok = ok && write(vn->AsStringPiece().data() ? std::string(vn->AsStringPiece()) : "") &&
       write(std::string(retry->AsStringPiece()));
  if (!ok) return 1;
  std::printf("%u seeds\n", n);
  return 0;
}
