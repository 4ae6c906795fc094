// libFuzzer target: arbitrary datagrams through the receive side of block
// FEC: the RTP reader, the FEC header reader and group tracking, then the
// decoder's gathering from the packet store and the rebuild.
// Input: one byte choosing the code (bit 0: type 2, bit 1: BWE element
// read), then records of a 16-bit big-endian length and that many bytes.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <memory>

#include "base/tarn_log.h"
#include "fec/fec_receiver.h"
#include "fec_wire.h"
#include "rtp/rtp_receiver.h"

namespace {

void Sink(const char*, uint32_t) {}

void Check(bool ok)
{
    if (!ok) {
        __builtin_trap();
    }
}

// Every rebuilt packet must describe bytes inside its own buffer.
struct Events : tarn::FecEventProcessCallback {
    void NeedKeyFrame() override {}
    void OnRecoverdPackets(tarn::FecPacketList& packets) override
    {
        for (tarn::BufferWrapper<tarn::RtpPacket>* w : packets) {
            const tarn::RtpPacket* p = w->GetElement();
            Check(p->length >= 12 && p->length <= tarn::kRtpPacketCapacity);
            Check(p->payload >= p->data && p->payload + p->payloadLen <= p->data + p->length);
            Check(p->recovered == 1);
        }
    }
};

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
    if (size < 1 || size > 200000) {
        return 0;
    }
    static tarn::BufferPool<tarn::RtpPacket>* pool = new tarn::BufferPool<tarn::RtpPacket>();
    const uint32_t type = (data[0] & 1) ? 2 : 1;
    // The codec's tables take longer to build than most inputs take to run:
    // keep them while the inputs ask for the same version.
    static uint32_t heldType = 0;
    if (heldType != type) {
        if (heldType != 0) {
            FLTFree();
        }
        heldType = tarntest::InitFltCodec(type) == 0 ? type : 0;
    }
    tarn::RtpReceiver rtp;
    tarn::TarnRtpParams params;
    params.enableBwe = (data[0] & 2) ? 1 : 0;
    rtp.SetRtpParams(params);

    {
        std::unique_ptr<tarn::FecReceiver> recv = tarn::FecReceiver::Create(type, 0, tarn::TarnPacketId());
        Check(recv != nullptr);
        auto store = std::make_shared<tarn::PacketBuffer>();
        store->EnableBigSeqNum(false);
        Events events;
        recv->RegisterPacketBuffer(store);
        recv->RegisterPacketPool(pool);
        recv->RegisterEventCallback(&events);

        bool first = true;
        tarn::SeqType firstSeq;
        size_t pos = 1;
        while (pos + 2 <= size) {
            size_t len = (static_cast<size_t>(data[pos]) << 8) | data[pos + 1];
            pos += 2;
            if (len > size - pos) {
                len = size - pos;
            }
            const uint8_t* d = data + pos;
            pos += len;
            if (len > tarn::kRtpPacketCapacity) {
                continue;
            }
            tarn::BufferWrapper<tarn::RtpPacket>* w = pool->AcquireBuffer(0);
            if (w == nullptr) {
                break;
            }
            *w->GetElement() = tarn::RtpPacket();
            w->IncReference();
            tarn::RtpPacket* p = w->GetElement();
            // Packets far from the first one only make the store track long
            // gaps; no group spans more than 787 packets.
            bool near = rtp.InputPacket(d, static_cast<uint32_t>(len), *p) == 0 &&
                        (first || std::abs(p->seqNum - firstSeq) <= 2048);
            if (near) {
                if (first) {
                    firstSeq = p->seqNum;
                }
                store->InputPacket(p->seqNum, w);
                tarn::QueltoStreamFrameStatus status = tarn::kStreamFrameNone;
                recv->InputPacket(*w, status);
                if (first) {
                    recv->UpdateBuildInfo(p->seqNum, p->timestamp);
                    first = false;
                }
            }
            w->DecReference();
        }
        recv->ProcessEvent(1000);
        // A second pass finds the groups done or still short; nothing decodes twice.
        recv->ProcessEvent(1100);
    }
    // Every packet taken from the pool went back.
    Check(pool->GetOutstandingNum() == 0);
    return 0;
}
