// libFuzzer target: the RTCP splitter on arbitrary compound packets.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>

#include "common/TransportLog.h"
#include "common/rtp/CVZnaMulti.h"

namespace {
void Sink(TransportLogLevel&, const std::string&) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // Created once, on the first input, and reused for the rest of the run; the log callback is
    // set in the same step, before any parsing.
    static RtcpBlockData* work = [] {
        SetTransportLogCallback(&Sink);
        return new RtcpBlockData;
    }();
    static RtcpPacket out[ZNA_RTCP_MAX_PACKETS];
    if (size > 4000) {
        return 0;
    }
    // A heap copy of exactly the input's size lets a sanitizer see reads past its end; an empty
    // input still gets a valid pointer.
    std::unique_ptr<uint8_t[]> packet(new uint8_t[size > 0 ? size : 1]);
    if (size > 0) {
        std::memcpy(packet.get(), data, size);
    }
    // The last byte picks a small output capacity now and then.
    const uint32_t capacity = size > 0 && (data[size - 1] & 0x80) != 0 ? data[size - 1] % 8 : ZNA_RTCP_MAX_PACKETS;
    uint8_t count = 0;
    RtcpFbTmmbrInfo info{};
    (void)ZNA_ParseRtcpToSingleStreamForMirel(packet.get(), static_cast<uint32_t>(size), out, &count, capacity, &info,
                                              work);
    // The count must respect the capacity passed in: a last byte of 0x85 gives 133 % 8 = 5, so a
    // count of 6 aborts.
    if (count > capacity || info.tmmbrCount > ZNA_TMMBR_MAX_ENTRIES || info.tmmbnCount > ZNA_TMMBR_MAX_ENTRIES) {
        abort();
    }
    for (uint8_t i = 0; i < count; ++i) {
        if (out[i].length > ZNA_RTCP_MAX_LEN) {
            abort();
        }
    }
    return 0;
}
