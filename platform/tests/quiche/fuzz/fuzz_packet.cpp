// libFuzzer target over the framer's receive path: each input goes in as a
// datagram (header parsing, header-protection removal, decryption), and as
// the payload of a valid 1-RTT and Handshake packet, so that the frame loop
// sees it directly.  Inputs are copied to buffers of their exact size, so a
// read past the end is caught.
#include <cstdint>
#include <string>
#include <vector>

#include "fuzz_common.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string input(reinterpret_cast<const char*>(data), size);
  quic::fuzz::FuzzPair p;
  {
    std::vector<char> exact(input.begin(), input.end());
    p.server.ProcessPacket(quic::QuicEncryptedPacket(exact.data(), exact.size()));
  }
  uint64_t pn = 1;
  for (quic::EncryptionLevel level : {quic::ENCRYPTION_FORWARD_SECURE, quic::ENCRYPTION_HANDSHAKE}) {
    const std::string packet = p.Seal(input, level, pn++);
    if (packet.empty()) continue;
    std::vector<char> exact(packet.begin(), packet.end());
    p.server.ProcessPacket(quic::QuicEncryptedPacket(exact.data(), exact.size()));
  }
  return 0;
}
