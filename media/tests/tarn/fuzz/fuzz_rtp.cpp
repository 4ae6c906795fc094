// libFuzzer target: the RTP header reader on arbitrary datagrams.
#include <cstddef>
#include <cstdint>

#include "base/tarn_log.h"
#include "rtp/rtp_receiver.h"

namespace {
// Parses each input with a new receiver that has its parameters set beforehand, writing into one
// packet object reused for the whole process. Logging is set to debug level and goes to a callback
// that discards the text.
void Sink(const char*, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = [] {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(tarn::kTraceDebug);
        tarn::LogTrace::RegisterCallback(&Sink);
        return true;
    }();
    (void)init;
    if (size > 2000) {
        return 0;
    }
    tarn::RtpReceiver receiver;
    tarn::TarnRtpParams params;
    params.enableRtm = 1;
    receiver.SetRtpParams(params);
    static tarn::RtpPacket* packet = new tarn::RtpPacket();
    receiver.InputPacket(data, static_cast<uint32_t>(size), *packet);
    return 0;
}
