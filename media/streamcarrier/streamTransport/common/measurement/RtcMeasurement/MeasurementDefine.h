// Measurement packets (SMP header, ETP report, time-sync request and answer),
// the records the measurement classes share, and their byte helpers.
#ifndef MEASUREMENT_DEFINE_H
#define MEASUREMENT_DEFINE_H

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <functional>

#include "StreamCarrierMeasurement.h"

struct QueltoPacketInfo;

namespace measurement {

constexpr uint8_t kMagic = 0xFF;
constexpr uint8_t kKindSmp = 0xAB;
constexpr uint8_t kKindEtp = 0xAC;
constexpr uint8_t kKindSyncReq = 0xEF;
constexpr uint8_t kKindSyncAck = 0xFE;

constexpr uint32_t kSmpHeaderLen = 28;
constexpr uint32_t kEtpHeadLen = 24;
constexpr uint32_t kEtpPacketLen = 128;
constexpr uint32_t kEtpChunkHeadLen = 8;
constexpr uint32_t kJoinerChunkWords = 26;
constexpr uint32_t kSyncReqLen = 24;
constexpr uint32_t kSyncAckLen = 32;
constexpr uint32_t kMaxMediaPacketLen = 1400;
constexpr uint32_t kEtpStoreLen = 1200;

constexpr uint8_t kBlockCommon = 0x40;
constexpr uint8_t kBlockQos = 0x41;
constexpr uint8_t kBlockSegDelay = 0x64;
constexpr uint8_t kBlockAudio = 0x65;
constexpr uint8_t kBlockSfuSegDelay = 0x96;

constexpr uint8_t kNoScore = 0xEC;
constexpr uint32_t kNotSampled = 0xFFFFFFFFu;

inline uint16_t GetBe16(const uint8_t* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }
inline uint32_t GetBe32(const uint8_t* p)
{
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}
inline uint64_t GetBe64(const uint8_t* p)
{
    return (static_cast<uint64_t>(GetBe32(p)) << 32) | GetBe32(p + 4);
}
inline void PutBe16(uint8_t* p, uint16_t v)
{
    p[0] = static_cast<uint8_t>(v >> 8);
    p[1] = static_cast<uint8_t>(v);
}
inline void PutBe32(uint8_t* p, uint32_t v)
{
    p[0] = static_cast<uint8_t>(v >> 24);
    p[1] = static_cast<uint8_t>(v >> 16);
    p[2] = static_cast<uint8_t>(v >> 8);
    p[3] = static_cast<uint8_t>(v);
}
inline void PutBe64(uint8_t* p, uint64_t v)
{
    PutBe32(p, static_cast<uint32_t>(v >> 32));
    PutBe32(p + 4, static_cast<uint32_t>(v));
}

// Bounded copy and clear: nonzero, and nothing written, when the count does
// not fit the destination.
inline int BoundedCopy(void* dest, size_t destMax, const void* src, size_t count)
{
    if (dest == nullptr || src == nullptr || count > destMax) {
        return -1;
    }
    std::memcpy(dest, src, count);
    return 0;
}
inline int BoundedClear(void* dest, size_t destMax, size_t count)
{
    if (dest == nullptr || count > destMax) {
        return -1;
    }
    std::memset(dest, 0, count);
    return 0;
}

// Wall-clock time in 100 us units, truncated to 32 bits.
uint32_t Now100Us();
// Wall-clock milliseconds and monotonic milliseconds, both through the clock seam.
int64_t NowSystemMs();

}  // namespace measurement

// The 28-byte sampling header placed in front of a sampled RTP packet; every
// field is bytes, so the layout is the wire layout.
struct SmpHeader {
    uint8_t magic;
    uint8_t kind;
    uint8_t length;  // in 4-byte words
    uint8_t flags;
    uint8_t streamUid[8];
    uint8_t groupNum;
    uint8_t period;
    uint8_t check[2];
    uint8_t sendTime[4];
    uint8_t forwardTime[4];
    uint8_t reserved[4];
};
static_assert(sizeof(SmpHeader) == 28, "SMP header is 28 bytes on the wire");

// Parsed records of an ETP report (host order).
struct ETPChunkHead {
    uint8_t type = 0;
    uint8_t length = 0;  // words, head included
    uint16_t version = 0;
    uint32_t time = 0;
};

struct ETPCommonBlock {
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t version = 0;
    uint8_t nodeId[16] = {};
    uint32_t t0 = 0;
    uint32_t t1 = 0;
    uint32_t t2 = 0;
    uint32_t t3 = 0;
};

struct ETPQosBlock {
    uint8_t type = 0;
    uint8_t length = 0;
    uint8_t loss = 0;
    uint8_t version = 0;
    uint32_t meanDelay = 0;
    uint32_t jitter = 0;
    uint16_t values[4] = {};
    uint32_t connEstimateBW = 0;
    uint32_t streamExpBW = 0;
    uint32_t realSendBW = 0;
};

// Joiner segment delay block: values[0] is the block version, values[1..4]
// the process times 1 to 4.
struct ETPSegDelayBlock {
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t values[5] = {};
    uint16_t processTime5 = 0;
    uint16_t reserved = 0;
};

struct ETPAudioBlock {
    uint8_t type = 0;
    uint8_t length = 0;
    uint16_t version = 0;
    uint8_t scores[4] = {measurement::kNoScore, measurement::kNoScore, measurement::kNoScore,
                         measurement::kNoScore};
};

// A relay chunk as the receiver keeps it; segValues[0] carries the overlay
// flag in bits 4-6, segValues[1..4] the relay's process times.
struct ETPSfuChunk {
    ETPChunkHead head;
    ETPCommonBlock common;
    ETPQosBlock qos;
    uint8_t segType = 0;
    uint8_t segLength = 0;
    uint16_t segValues[5] = {};
};

// Four times of one time-sync exchange in 100 us units and a derived delay.
struct TimeSyncInfo {
    uint32_t t0 = 0;  // local send
    uint32_t t1 = 0;  // remote receive
    uint32_t t2 = 0;  // remote send
    uint32_t t3 = 0;  // local receive
    double value = 0.0;
};

// One queued ETP packet and the system-clock millisecond it is due.
struct ETPDataInfo {
    uint8_t data[measurement::kEtpPacketLen];
    int64_t dueTime;
};
static_assert(sizeof(ETPDataInfo) == 136, "queued report record");

// Mean send-to-receive and last-hop times of one group, 100 us units.
struct MeasurementSendCost {
    int32_t send2Recv = 0;
    int32_t lastHop = 0;
};

using MeasurementSendFunc = std::function<bool(const unsigned char*, uint32_t, const QueltoPacketInfo*)>;
using EtpPushFunc = std::function<void(const ETPDataInfo&)>;
using TimeInfoFunc = std::function<TimeSyncInfo()>;
using SendCostFunc = std::function<MeasurementSendCost(uint8_t)>;

// Header check: one's complement of the folded sum of the first ceil(length/2) bytes, low 8 bits.
unsigned char GetCheckSum(const unsigned char* bytes, int length);

#endif
