// libFuzzer target: the RED splitter on arbitrary datagrams. Whatever it
// returns must lie inside the RED packet it came from.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "base/tarn_log.h"
#include "fec/fec_receiver.h"

namespace {

void Sink(const char*, uint32_t) {}

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    // The lambda runs once per process, so later inputs skip the logging setup and anything the
    // parser logs ends in the empty sink.
    static bool init = [] {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(tarn::kTraceError);
        tarn::LogTrace::RegisterCallback(&Sink);
        return true;
    }();
    (void)init;
    if (size > tarn::kRtpPacketCapacity) {
        return 0;
    }
    static tarn::BufferPool<tarn::RtpPacket>* pool = new tarn::BufferPool<tarn::RtpPacket>();
    static tarn::RtpPacket* red = new tarn::RtpPacket();
    *red = tarn::RtpPacket();
    std::memcpy(red->data, data, size);
    red->length = static_cast<uint32_t>(size);
    // Inputs shorter than the 12-byte fixed RTP header leave these fields at their defaults, but
    // the parser still sees them with their true length.
    if (size >= 12) {
        red->seqNum = tarn::SeqType(tarn::BufferToUWord16(data + 2));
        red->timestamp = tarn::BufferToUWord32(data + 4);
        red->ssrc = tarn::BufferToUWord32(data + 8);
    }
    red->redFlag = 1;

    tarn::RedFecReceiver recv(0, tarn::TarnPacketId());
    recv.RegisterPacketPool(pool);
    tarn::FecPacketList list;
    int32_t rc = recv.ParseRED(list, *red);
    // A failed parse must leave the list empty.
    Check(rc == 0 || list.empty());
    uint32_t carried = 0;
    for (tarn::BufferWrapper<tarn::RtpPacket>* w : list) {
        const tarn::RtpPacket* p = w->GetElement();
        Check(p->length == p->payloadLen + 12 && p->length <= tarn::kRtpPacketCapacity);
        Check(p->ssrc == red->ssrc);
        carried += p->payloadLen;
        w->DecReference();
    }
    // The blocks share the bytes behind the header, so a 100-byte input can carry at most 88.
    // Below 12 bytes the subtraction would wrap, hence the first test.
    Check(size < 12 || carried <= size - 12);
    // The pool outlives the input, so a wrapper still held here belongs to this very input.
    Check(pool->GetOutstandingNum() == 0);
    return 0;
}
