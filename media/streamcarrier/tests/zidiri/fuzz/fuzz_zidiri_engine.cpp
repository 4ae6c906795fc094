// libFuzzer target: the engine's receive side on live handles. Each input is
// taken as a received RTP packet (RED split, identification, delay-adapt
// pool, then released packets drained), as an APP report for an adaptive
// sending engine (report intake and net control), and through the RED header
// parser alone; now and then it also goes out through the send path.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "zidiri/AdaptZidIRI.h"

namespace {
uint32_t g_now = 1000000;
uint32_t Clock()
{
    return g_now;
}

_ZNA_ZIDIRI_CODEC_PARAMS_STRU g_codec;

int32_t GetCodec(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
{
    *c = g_codec;
    return 0;
}

int32_t SetCodec(void*, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
{
    g_codec = *c;
    return 0;
}

struct Live {
    void* receiver = nullptr;
    void* sender = nullptr;
    _ZNA_RTPPACKET_STRU* packet = new _ZNA_RTPPACKET_STRU();
    Live()
    {
        ZidIRI_OS_SetClock(&Clock);
        memset(&g_codec, 0, sizeof(g_codec));
        strcpy(g_codec.name, "opus");
        g_codec.sampleRate = 16000;
        g_codec.bitRate = 30000;
        g_codec.packetSize = 320;
        ZNA_AdaptZidIRI_Create(&receiver);
        ZNA_AdaptZidIRI_Create(&sender);
        ZNA_AdaptZidIRI_SetDownParams(receiver, 1);
        ZNA_AdaptZidIRI_SetPacketDelay(receiver, 20);
        ZNA_AdaptZidIRI_RegisterCallback(sender, &SetCodec, &GetCodec, nullptr);
        ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 3, 950, 50};
        ZNA_AdaptZidIRI_SetParams(sender, &p);
    }
};
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static Live* live = new Live();
    static uint32_t calls = 0;
    if (size > ZNA_RTP_PACKET_MAX) {
        return 0;
    }
    g_now += 20;
    _ZNA_RTPPACKET_STRU* p = live->packet;
    auto load = [&]() {
        memset(p, 0, sizeof(*p));
        if (size > 0) {
            memcpy(p->aucData, data, size);
        }
        p->ulPacketLen = static_cast<uint32_t>(size);
        p->ulTime = g_now;
    };
    load();
    (void)ZNA_AdaptZidIRI_Parse(live->receiver, p);
    while (ZNA_AdaptZidIRI_GetPacket(live->receiver, p) == 0) {
    }
    uint32_t isApp = 0;
    (void)ZNA_AdaptZidIRI_PutRtcpForIdentify(live->sender, data, static_cast<uint32_t>(size), &isApp);
    load();
    ZNA_ZIDIRI_RTP_INFO_STRU info;
    memset(&info, 0, sizeof(info));
    info.pucPacket = p->aucData;
    info.ulPacketLen = p->ulPacketLen;
    if (ZNA_ZidIRI_ParseRtpForRED(&info) == 0 && (++calls % 4) == 0) {
        (void)ZNA_AdaptZidIRI_Pack(live->sender, p);
    }
    if (calls % 32 == 0) {
        uint32_t flag = 0;
        (void)ZNA_AdaptZidIRI_GetRTCPofAPP(live->receiver, p, 1, &flag);
        g_now += 1000;
    }
    return 0;
}
