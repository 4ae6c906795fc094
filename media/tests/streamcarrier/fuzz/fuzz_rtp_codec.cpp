// libFuzzer target: the three packet decoders and the element scanners of the
// RTP codec on arbitrary datagrams.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/TransportLog.h"
#include "common/rtp/RtpParser.h"

namespace {
void Sink(TransportLogLevel&, const std::string&) {}

void CheckPayload(const uint8_t* packet, size_t size, const uint8_t* payload, uint32_t len)
{
    if (payload != nullptr && (payload < packet || payload + len > packet + size)) {
        abort();
    }
}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = [] {
        SetTransportLogCallback(&Sink);
        return true;
    }();
    (void)init;
    if (size > 2000) {
        return 0;
    }
    // An exact copy, so that any read past the end is caught.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(packet.get(), data, size);
    }
    for (int kind = 0; kind < 3; ++kind) {
        RtpParser parser(packet.get(), static_cast<uint32_t>(size));
        RTPHeader header;
        uint8_t* payload = nullptr;
        uint32_t len = 0;
        if (kind == 0) {
            (void)parser.VideoPacketDecode(header, &payload, &len);
        } else if (kind == 1) {
            (void)parser.AudioPacketDecode(header, &payload, &len);
        } else {
            (void)parser.CmdPacketDecode(header, &payload, &len);
        }
        CheckPayload(packet.get(), size, payload, len);
    }
    // The scanners on the whole input as an element list.
    RtpParser scanner(nullptr, 0);
    RTPHeader header;
    uint32_t group = 0;
    const uint16_t len = static_cast<uint16_t>(size);
    (void)scanner.DecodeVideoExtend(0x1000, packet.get(), len, group);
    (void)scanner.DecodeCmdExtend(header, 0x1000, packet.get(), len);
    return 0;
}
