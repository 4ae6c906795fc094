// libFuzzer target: the RTCP parser and receiver on arbitrary compounds,
// then the APP NACK reader on the APP data they left in the record.
#include <cstddef>
#include <cstdint>

#include "base/tarn_log.h"
#include "rtcp/rtcp_packet_info.h"
#include "rtcp/rtcp_parser.h"
#include "rtcp/rtcp_receiver.h"

namespace {
// Runs each input through the receiver and then, as raw bytes, through the APP NACK reader and two
// compound iterators. The receiver has to go first, because it fills the packet info that the
// first APP NACK call reads. Sender, receiver and info are built anew for each input; the log
// setup and the pool last for the whole process.
void Sink(const char*, uint32_t) {}
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static bool init = [] {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(tarn::kTraceError);
        tarn::LogTrace::RegisterCallback(&Sink);
        return true;
    }();
    (void)init;
    if (size > 4096) {
        return 0;
    }
    uint32_t len = static_cast<uint32_t>(size);
    static tarn::BufferPool<tarn::RtpPacket>* pool = new tarn::BufferPool<tarn::RtpPacket>();
    tarn::RtcpSender sender(nullptr, pool);
    sender.SetConnectSsrc(0x0A0A0A0A, 0x0B0B0B0B);
    tarn::RtcpReceiver receiver;
    receiver.RegisterRtcpSender(&sender);
    receiver.SetConnectSsrc(0x0A0A0A0A, 0x0B0B0B0B);
    tarn::RtcpPacketInfo info;
    // Local and remote mirror the seed writer, whose remote 0x11111111 is local here, so the seeds
    // name streams this receiver knows.
    info.SetLocalStreamSSRC(0, 0x11111111);
    info.SetLocalStreamSSRC(1, 0x00005555);
    info.SetRemoteStreamSSRC(2, 0x22222222);
    info.SetRemoteStreamSSRC(3, 0x00003333);
    receiver.InputPacket(data, len, info);
    (void)tarn::RtcpReceiver::ParseAppNackData(info);
    (void)tarn::RtcpReceiver::ParseAppNackData(data, len);

    tarn::RTCPPacketIterator it(data, len);
    // The empty body is enough: the walk itself is under test, and an iterator that stopped
    // advancing would show up as a hang.
    for (const tarn::RTCPCommonHeader* h = it.Begin(); h != nullptr; h = it.Iterate()) {
    }
    tarn::RTCPParserV2 strict(data, len, false);
    for (int32_t t = strict.Begin(); t != tarn::kRtcpNotValidCode; t = strict.Iterate()) {
    }
    return 0;
}
