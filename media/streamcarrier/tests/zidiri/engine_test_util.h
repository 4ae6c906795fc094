// Helpers of the engine tests: plain RTP packets with the engine's extension,
// a RED state on the heap and recording codec hooks.
#ifndef ZIDIRI_ENGINE_TEST_UTIL_H
#define ZIDIRI_ENGINE_TEST_UTIL_H

#include <cstring>
#include <memory>
#include <vector>

#include "rtp_test_util.h"
#include "zidiri/AdaptZidIRI.h"
#include "zidiri/ZNA_ZidIRI_Base.h"

namespace zidiritest {

// A plain packet: payload bytes carry the sequence number so that a copy can be told from its original.
inline Bytes Plain(uint16_t seq, uint32_t ts, size_t payload, uint8_t pt = 111, uint32_t ssrc = 0x5EED)
{
    Bytes b = Rtp(seq, ts, ssrc, 0, pt);
    for (size_t i = 0; i < payload; ++i) {
        b.push_back(static_cast<uint8_t>(seq + i));
    }
    return b;
}

// The same with the engine's extension: 16 (v16), 17, 19 (seq) and, when ext15 is set, 15.
inline Bytes WithExt(uint16_t seq, uint32_t ts, size_t payload, uint8_t v16, uint64_t ext15, bool with15)
{
    Bytes b = Rtp(seq, ts, 0x5EED, 0, 111);
    b[0] |= 0x10;
    Bytes area = {16, 1, v16, 17, 8, 0, 0, 0, 0, 0, 0, 0, 9, 19, 2, static_cast<uint8_t>(seq >> 8),
                  static_cast<uint8_t>(seq)};
    if (with15) {
        area.push_back(15);
        area.push_back(8);
        for (int s = 56; s >= 0; s -= 8) {
            area.push_back(static_cast<uint8_t>(ext15 >> s));
        }
    }
    while (area.size() % 4 != 0) {
        area.push_back(0);
    }
    Add16(b, 0x1000);
    Add16(b, static_cast<uint32_t>(area.size() / 4));
    b.insert(b.end(), area.begin(), area.end());
    for (size_t i = 0; i < payload; ++i) {
        b.push_back(static_cast<uint8_t>(seq + i));
    }
    return b;
}

inline uint16_t SeqOf(const Bytes& b)
{
    return static_cast<uint16_t>((b[2] << 8) | b[3]);
}

inline uint32_t TsOf(const Bytes& b)
{
    return (uint32_t(b[4]) << 24) | (uint32_t(b[5]) << 16) | (uint32_t(b[6]) << 8) | b[7];
}

// Records every codec the engine sets; refuses sets while told to.
struct CodecHooks {
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU codec;
    std::vector<_ZNA_ZIDIRI_CODEC_PARAMS_STRU> sets;
    int gets = 0;
    bool refuse = false;
    bool failGet = false;

    explicit CodecHooks(uint32_t sampleRate = 16000, uint32_t rate = 30000, uint32_t size = 320,
                        const char* name = "opus")
    {
        memset(&codec, 0, sizeof(codec));
        strncpy(codec.name, name, sizeof(codec.name) - 1);
        codec.sampleRate = sampleRate;
        codec.bitRate = rate;
        codec.packetSize = size;
        codec.channels = 1;
        codec.payloadType = 111;
    }
    static int32_t Set(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
    {
        auto* self = static_cast<CodecHooks*>(user);
        if (self->refuse) {
            return -1;
        }
        self->sets.push_back(*c);
        self->codec = *c;
        return 0;
    }
    static int32_t Get(void* user, _ZNA_ZIDIRI_CODEC_PARAMS_STRU* c)
    {
        auto* self = static_cast<CodecHooks*>(user);
        self->gets++;
        if (self->failGet) {
            return -1;
        }
        *c = self->codec;
        return 0;
    }
};

// One engine handle, deleted with the test.
struct EngineHandle {
    void* h = nullptr;
    EngineHandle() { ZNA_AdaptZidIRI_Create(&h); }
    ~EngineHandle() { ZNA_AdaptZidIRI_Delete(h); }
    ZNA_ZIDIRI_CTX_STRU* ctx() const { return static_cast<ZNA_ADAPT_ZIDIRI_HANDLE_STRU*>(h)->pCtx; }
};

inline std::unique_ptr<_ZNA_RTPPACKET_STRU> PacketOf(const Bytes& b, uint32_t time = 0)
{
    std::unique_ptr<_ZNA_RTPPACKET_STRU> p(new _ZNA_RTPPACKET_STRU());
    memcpy(p->aucData, b.data(), b.size());
    p->ulPacketLen = static_cast<uint32_t>(b.size());
    p->ulTime = time;
    return p;
}

inline Bytes BytesOf(const _ZNA_RTPPACKET_STRU& p)
{
    return Bytes(p.aucData, p.aucData + p.ulPacketLen);
}

}  // namespace zidiritest

#endif
