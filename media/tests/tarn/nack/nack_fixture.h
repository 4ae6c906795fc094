// A retransmission store on a real packet pool, with a settable clock and
// a delivery callback that records what is handed back for resending.
#ifndef TARN_TESTS_NACK_FIXTURE_H
#define TARN_TESTS_NACK_FIXTURE_H

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "base/tarn_types.h"
#include "nack/nack_response.h"
#include "packetbuffer/buffer_pool.h"
#include "packetbuffer/rtp_packet.h"

namespace nacktest {

using tarn::BufferWrapper;
using tarn::RtpPacket;
using tarn::SeqType;

class ResendRecorder : public tarn::PacketDeliverCallback {
public:
    explicit ResendRecorder(tarn::BufferPool<RtpPacket>& pool) : m_pool(pool) {}
    int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    BufferWrapper<RtpPacket>* AllocateArqPacket() override
    {
        BufferWrapper<RtpPacket>* w = m_pool.AcquireBuffer(7);
        if (w != nullptr) {
            w->IncReference();
            *w->GetElement() = RtpPacket();
        }
        return w;
    }
    int32_t DeliverArqPacket(BufferWrapper<RtpPacket>& packet) override
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_resent.push_back(static_cast<uint32_t>(packet.GetElement()->seqNum.SeqNum()));
        m_last = packet.GetElement();
        return 0;
    }
    // The copy handed over last; the store holds it until it has left.
    RtpPacket* Last()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_last;
    }
    std::vector<uint32_t> Resent()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_resent;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_resent.clear();
    }

private:
    tarn::BufferPool<RtpPacket>& m_pool;
    std::mutex m_mutex;
    std::vector<uint32_t> m_resent;
    RtpPacket* m_last = nullptr;
};

// What a stored packet looks like; the defaults are a sent inter packet.
struct PacketSpec {
    uint16_t seq = 0;
    uint32_t ts = 0;
    uint64_t time = 0;  // creation time, ms
    uint32_t length = 1000;
    bool key = false;
    bool first = false;
    bool marker = false;
    bool sent = true;
    uint32_t frameId = 0;
    bool ltrMark = false;
    uint32_t ltrRef = 0;
    bool fec = false;
    uint16_t fecIndex = 0;
    uint16_t fecK = 0;
    uint16_t fecM = 0;
    bool noWork = false;  // no working number (an FEC packet with end-to-end numbering)
    bool big = false;     // 32-bit numbering, high part 0
};

class NackStoreTest : public ::testing::Test {
public:
    NackStoreTest() { MakeStore(true, 0); }
    ~NackStoreTest() override { store.reset(); }

    void MakeStore(bool mainStream, uint32_t streamType)
    {
        store.reset(new tarn::NackResponse(tarn::TarnPacketId{1, 7}));
        store->SetParams(mainStream);
        store->SetStreamType(streamType);
        store->RegisterDeliverCallback(&recorder);
        store->SetNowFunction([this] { return now.load(); });
    }

    BufferWrapper<RtpPacket>* Make(const PacketSpec& s)
    {
        BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(7);
        EXPECT_NE(w, nullptr);
        w->IncReference();
        RtpPacket& p = *w->GetElement();
        p = RtpPacket();
        p.seqNum = SeqType(s.seq);
        if (s.big) {
            p.seqNum.SetHighSeqNum(0);
        }
        p.workSeqNum = s.noWork ? SeqType() : p.seqNum;
        p.timestamp = s.ts;
        p.time = s.time;
        p.length = s.length;
        p.streamNalType = s.key ? 6 : 7;
        p.firstOfFrame = s.first ? 1 : 0;
        p.marker = s.marker ? 1 : 0;
        p.sentOnce = s.sent ? 1 : 0;
        p.frameId = s.frameId;
        p.ltrf[1] = s.ltrMark ? 1 : 0;
        if (s.ltrMark) {
            p.refs.Push(s.ltrRef);
            p.refCount = 1;
        }
        p.fecFlag = s.fec ? 1 : 0;
        p.fecIndex = s.fecIndex;
        p.fecK = s.fecK;
        p.fecM = s.fecM;
        if (s.fec) {
            p.streamNalType = 0;
        }
        return w;
    }

    // Stores a packet the way the send path does and gives up the
    // caller's reference; the store keeps its own.
    bool Input(const PacketSpec& s, RtpPacket** out = nullptr)
    {
        BufferWrapper<RtpPacket>* w = Make(s);
        bool isKey = false;
        EXPECT_EQ(store->InputPacket(*w, isKey), 0);
        if (out != nullptr) {
            *out = w->GetElement();
        }
        w->DecReference();
        return isKey;
    }

    // n sent inter packets from seq; frame f holds the numbers f * perFrame and on.
    void InputRun(uint16_t seq, uint32_t n, uint32_t perFrame = 4, uint64_t time = 0, uint32_t length = 1000)
    {
        for (uint32_t i = 0; i < n; ++i) {
            const uint32_t n16 = seq + i;
            PacketSpec s;
            s.seq = static_cast<uint16_t>(n16);
            s.ts = 3000 * (n16 / perFrame);
            s.time = time;
            s.length = length;
            s.first = (n16 % perFrame) == 0;
            s.marker = (n16 % perFrame) == perFrame - 1;
            s.frameId = n16 / perFrame;
            Input(s);
        }
    }

    static std::vector<SeqType> List(std::initializer_list<uint16_t> numbers)
    {
        std::vector<SeqType> v;
        for (uint16_t n : numbers) {
            v.push_back(SeqType(n));
        }
        return v;
    }

    tarn::BufferPool<RtpPacket> pool;
    ResendRecorder recorder{pool};
    std::atomic<uint64_t> now{100000};
    std::unique_ptr<tarn::NackResponse> store;
};

}  // namespace nacktest

#endif
