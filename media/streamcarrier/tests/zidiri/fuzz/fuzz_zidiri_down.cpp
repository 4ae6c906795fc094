// libFuzzer target: the receiving object as a far end drives it. An input is a
// run of records; each makes one datagram, mostly an RTP packet whose
// sequence number, timestamp and SSRC step from the previous one by what the
// record says (so that wraps, jumps, repeats and steps back are all near),
// sometimes the record's bytes as they stand, as RTP or as RTCP. Between
// records the virtual clock moves and the object is scheduled, asked for
// receiver RTCP, read out, or stopped and started again. The object lives across inputs, as it does
// across the datagrams of a call.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "zidiri/ZNA_ZidIRI_String.h"
#include "znaa_zidiri_down_impl.h"

namespace {

uint32_t g_now = 1000000;
uint32_t Clock()
{
    return g_now;
}

struct Sink : DownStreamRecvDataCallback, SendDataCallback {
    uint64_t delivered = 0;
    int NetworkPacketRecvSignal() override { return 0; }
    int OnDownStreamRecvData(const _ZNA_PACKET* p) override
    {
        if (p->ulPacketLen > ZNA_RTP_PACKET_MAX) {
            abort();
        }
        ++delivered;
        return 0;
    }
    int OnDownStreamProcessedData(PacketData d) override
    {
        if (d.len > ZNA_RTP_PACKET_MAX) {
            abort();
        }
        return 0;
    }
    int OnUpStreamProcessedData(PacketData) override { return 0; }
    int NotifySendFrame() override { return 0; }
};

void Quiet(uint32_t, const char*, const char*) {}

struct Live {
    Sink sink;
    ZnaaZidIRIDownImpl* down = nullptr;
    uint16_t seq = 100;
    uint32_t ts = 0xFFFF0000u;
    uint32_t ssrc = 0x5EED;
    uint8_t buf[2048];
    Live()
    {
        ZidIRI_OS_SetClock(&Clock);
        ZidIRI_Log_SetLogCallback(&Quiet);
        down = static_cast<ZnaaZidIRIDownImpl*>(ZnaaZidIRIDown::Create());
        down->Init(0x777);
        down->RegisterRecvDataCallback(&sink);
        down->RegisterSendDataCallback(&sink);
        down->EnableRTCP(true);
        down->SetDecFrequency(16000);
        down->SetZidIRIParams(ZidIRIDownParam{1});
        down->Start();
    }
};

uint32_t Take(const uint8_t*& p, const uint8_t* end, int n)
{
    uint32_t v = 0;
    for (int i = 0; i < n; ++i) {
        v = v << 8 | (p < end ? *p++ : 0);
    }
    return v;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Live* live = new Live();
    ZnaaZidIRIDownImpl* down = live->down;
    const uint8_t* p = data;
    const uint8_t* end = data + size;
    while (p < end) {
        const uint32_t op = Take(p, end, 1);
        const uint32_t len = Take(p, end, 1) * 8u;  // up to 2040 bytes, past the pool's 2000
        uint32_t n = 0;
        if (op & 0x01) {
            // The record's bytes as they stand.
            n = static_cast<uint32_t>(end - p) < len ? static_cast<uint32_t>(end - p) : len;
            memcpy(live->buf, p, n);
            p += n;
        } else {
            const int16_t dSeq = static_cast<int16_t>(Take(p, end, 2));
            const int32_t dTs = static_cast<int32_t>(Take(p, end, 4));
            if (op & 0x40) {
                live->ssrc = Take(p, end, 4);
            }
            if ((op & 0x1E) == 0x02) {
                // The object stopped and started again in mid-stream.
                down->Stop();
                down->Start();
            }
            live->seq = static_cast<uint16_t>(live->seq + dSeq);
            live->ts += static_cast<uint32_t>(dTs);
            n = 12 + (len % 200);
            uint8_t* b = live->buf;
            memset(b, 0, n);
            b[0] = 0x80;
            b[1] = static_cast<uint8_t>((op & 0x80) | 111);  // marker from the record
            b[2] = static_cast<uint8_t>(live->seq >> 8);
            b[3] = static_cast<uint8_t>(live->seq);
            for (int i = 0; i < 4; ++i) {
                b[4 + i] = static_cast<uint8_t>(live->ts >> (24 - 8 * i));
                b[8 + i] = static_cast<uint8_t>(live->ssrc >> (24 - 8 * i));
            }
            // The rest of the payload from the input: RED headers and extensions are the engine's to judge.
            uint32_t rest = n - 12;
            uint32_t have = static_cast<uint32_t>(end - p) < rest ? static_cast<uint32_t>(end - p) : rest;
            memcpy(b + 12, p, have);
            p += have;
        }
        const uint32_t isRtcp = (op & 0x03) == 0x03 ? 1u : 0u;
        down->InputFrame(PacketData{live->buf, n, isRtcp});
        g_now += (op >> 2) & 0x07 ? ((op >> 2) & 0x07) * 10u : 0u;
        if (op & 0x20) {
            down->PacketProcess();
        }
        if ((op & 0x60) == 0x60) {
            down->SendFrame();
            _ZNA_ZIDIRI_STATISTICS_STRU st;
            down->GetNetStatistics(&st);
        }
    }
    // The queue never outlives an input: the pool's 120 places stay free for the next.
    down->PacketProcess();
    g_now += 20;
    down->PacketSchedule();
    return 0;
}
