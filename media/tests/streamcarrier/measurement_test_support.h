// Packet builders, a recording event sink and a virtual-time timer driver for
// the measurement module tests.
#ifndef MEASUREMENT_TEST_SUPPORT_H
#define MEASUREMENT_TEST_SUPPORT_H

#include <cstring>
#include <mutex>
#include <vector>

#include "common/measurement/RtcMeasurement/Measurement.h"
#include "sc_test_support.h"
#include "utils/RtcTimerMgr.h"

namespace mtest {

using Bytes = std::vector<uint8_t>;

// Builds a 12-byte RTP header followed by payload bytes of 0x5A, 112 bytes in all by default. The
// fill covers the header too, but each of its 12 bytes is then overwritten, so no filler is left
// in front of the payload.
inline Bytes Rtp(uint32_t ssrc, uint32_t timestamp, uint16_t seq = 0, size_t payload = 100)
{
    Bytes p(12 + payload, 0x5A);
    // Version 2 with no padding, extension or CSRC entries, which is why the payload can start
    // right at byte 12. The next byte is payload type 100 with the marker bit clear.
    p[0] = 0x80;
    p[1] = 100;
    measurement::PutBe16(&p[2], seq);
    measurement::PutBe32(&p[4], timestamp);
    measurement::PutBe32(&p[8], ssrc);
    return p;
}

// A datagram as the core sends it: SMP header, then the packet.
inline Bytes WithHeader(const SmpHeader& h, const Bytes& rtp)
{
    Bytes out(sizeof(h) + rtp.size());
    // The header goes in as its bytes lie in memory, without byte-order conversion, so the caller
    // fills h the way it should appear in the datagram.
    std::memcpy(out.data(), &h, sizeof(h));
    std::memcpy(out.data() + sizeof(h), rtp.data(), rtp.size());
    return out;
}

struct CommonTimes {
    uint32_t t0 = 0, t1 = 0, t2 = 0, t3 = 0;
};

// Writes exactly 36 bytes from b on, so the caller must have that room. The second byte gives the
// block's length in 32-bit words, its own head included: 9 * 4 = 36. The other blocks and the
// chunks here count the same way.
inline void PutCommonBlock(uint8_t* b, const uint8_t id[16], const CommonTimes& t)
{
    b[0] = 0x40;
    b[1] = 9;
    measurement::PutBe16(b + 2, 1);
    std::memcpy(b + 4, id, 16);
    measurement::PutBe32(b + 20, t.t0);
    measurement::PutBe32(b + 24, t.t1);
    measurement::PutBe32(b + 28, t.t2);
    measurement::PutBe32(b + 32, t.t3);
}

struct RelayChunk {
    uint8_t nodeId[16] = {};
    CommonTimes times;
    uint32_t meanDelay = 0;
    uint32_t jitter = 0;
    uint8_t loss = 0;
    uint16_t seg[5] = {};  // overlay flags, then process times 1-4
    uint32_t bw[3] = {};
};

// A relay chunk of type 1 with the blocks 0x40, 0x41 and 0x96 (88 bytes),
// appended and counted in the head.
inline void AppendRelayChunk(Bytes& pkt, const RelayChunk& r)
{
    // The offset is kept rather than a pointer because resize may move the buffer; c is taken only
    // afterwards. The zero fill supplies the bytes that are not written below.
    size_t at = pkt.size();
    pkt.resize(at + 88, 0);
    uint8_t* c = &pkt[at];
    c[0] = 1;
    c[1] = 22;
    measurement::PutBe16(c + 2, 1);
    // Offsets inside the chunk: 8 bytes of head, block 0x40 at 8-43, block 0x41 at 44-75 and block
    // 0x96 at 76-87, together 88 bytes or the 22 words stored in c[1].
    PutCommonBlock(c + 8, r.nodeId, r.times);
    uint8_t* q = c + 44;
    q[0] = 0x41;
    q[1] = 8;
    q[2] = r.loss;
    q[3] = 1;
    measurement::PutBe32(q + 4, r.meanDelay);
    measurement::PutBe32(q + 8, r.jitter);
    for (int i = 0; i < 3; ++i) {
        measurement::PutBe32(q + 20 + 4 * i, r.bw[i]);
    }
    uint8_t* s = c + 76;
    s[0] = 0x96;
    s[1] = 3;
    for (int i = 0; i < 5; ++i) {
        measurement::PutBe16(s + 2 + 2 * i, r.seg[i]);
    }
    // Bytes 20-21 of the packet hold the chunk count, big-endian. The packet must therefore
    // already have its head; one from JoinerEtp starts at 1 and reads 2 after the first relay
    // chunk.
    measurement::PutBe16(&pkt[20], static_cast<uint16_t>(measurement::GetBe16(&pkt[20]) + 1));
}

struct JoinerReport {
    uint64_t uid = 0x1122334455667788ULL;
    uint32_t ssrc = 0xA1B2C3D4;
    uint8_t group = 1;
    uint32_t chunkTime = 777;
    uint8_t nodeId[16] = {};
    CommonTimes times;
    uint8_t loss = 0;
    uint32_t meanDelay = 0;
    uint16_t seg[5] = {1, 0, 0, 0, 0};  // version, process times 1-4
    uint16_t pt5 = 0;
    uint8_t scores[4] = {0xEC, 0xEC, 0xEC, 0xEC};
};

// The 128-byte report a sending client writes.
inline Bytes JoinerEtp(const JoinerReport& j)
{
    Bytes p(128, 0);
    p[0] = 0xFF;
    p[1] = 0xAC;
    p[2] = 6;
    p[3] = 1;
    measurement::PutBe64(&p[4], j.uid);
    measurement::PutBe32(&p[12], j.ssrc);
    p[16] = j.group;
    p[17] = 1;
    measurement::PutBe16(&p[20], 1);
    // Comes after the other head fields because the sum covers all 24 head bytes; byte 23 itself
    // is still zero from the fill while it is computed.
    p[23] = GetCheckSum(p.data(), 24);
    uint8_t* c = &p[24];
    c[0] = 0;
    // 26 words are 104 bytes, the whole report after its 24-byte head: chunk head at 24, common
    // block at 32, 0x41 at 68, 0x64 at 100 and 0x65 at 116.
    c[1] = 26;
    measurement::PutBe16(c + 2, 1);
    measurement::PutBe32(c + 4, j.chunkTime);
    PutCommonBlock(&p[32], j.nodeId, j.times);
    uint8_t* q = &p[68];
    q[0] = 0x41;
    q[1] = 8;
    q[2] = j.loss;
    q[3] = 1;
    measurement::PutBe32(q + 4, j.meanDelay);
    uint8_t* s = &p[100];
    s[0] = 0x64;
    s[1] = 4;
    for (int i = 0; i < 5; ++i) {
        measurement::PutBe16(s + 2 + 2 * i, j.seg[i]);
    }
    measurement::PutBe16(s + 12, j.pt5);
    uint8_t* a = &p[116];
    a[0] = 0x65;
    a[1] = 3;
    measurement::PutBe16(a + 2, 1);
    std::memcpy(a + 4, j.scores, 4);
    return p;
}

// Keeps a copy of each event under a mutex, so a test can read the list while another thread is
// still reporting; Events returns a snapshot that later events do not change.
class RecordingSink : public IMeasurementEventSink {
public:
    virtual ~RecordingSink() = default;
    void OnEntrunkData(EventEntrunkData& data) override
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        m_events.push_back(data);
    }
    std::vector<EventEntrunkData> Events()
    {
        std::lock_guard<std::mutex> lk(m_mutex);
        return m_events;
    }

private:
    std::mutex m_mutex;
    std::vector<EventEntrunkData> m_events;
};

// The timer manager driven by hand in virtual time.
class VirtualTimers {
public:
    VirtualTimers()
    {
        // Manual ticking is switched on before Init. The clock member is built before this body
        // runs, so the manager already starts on virtual time.
        RtcTimerMgr::SetManualTickForTest(true);
        RtcTimerMgr::GetInst()->Init();
    }
    ~VirtualTimers()
    {
        // Undoes whatever Init calls are still counted, not just the one made here, so that no
        // test leaves the manager running for the next. The fake clock outlives this body, as
        // members are destroyed after it.
        while (RtcTimerMgr::GetInst()->InitCountForTest() > 0) {
            RtcTimerMgr::GetInst()->UnInit();
        }
        RtcTimerMgr::SetManualTickForTest(false);
    }
    // Moves the clock in steps of stepMs, running due jobs after each step.
    void Advance(int64_t ms, int64_t stepMs = 1)
    {
        // Only whole steps are taken, so the clock can pass the target: Advance(10, 3) makes four
        // steps and moves 12 ms. stepMs must be positive or the loop does not end.
        for (int64_t t = 0; t < ms; t += stepMs) {
            clock.AdvanceMs(stepMs);
            RtcTimerMgr::GetInst()->DeleteInvalidTimer();
            RtcTimerMgr::GetInst()->HandleAllTimer();
        }
    }

    sctest::FakeClock clock;
};

// All parameters are plain ints and their order differs from the assignments below, so a swapped
// argument still compiles.
inline MeasurementConfigs OnConfig(int method = 1, int rate = 100, int type = 1, int period = 1, int repeat = 1)
{
    MeasurementConfigs c;
    c.enable = "on";
    c.samplingMethod = method;
    c.etpPeriod = period;
    c.samplingRate = rate;
    c.samplingType = type;
    c.etpRepeatCount = repeat;
    return c;
}

}  // namespace mtest

#endif
