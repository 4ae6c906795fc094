// Helpers of the send-queue tests: packets from a real pool, an injected
// clock, and a dequeue that records what came out.
#ifndef TARN_TESTS_PACING_FIXTURE_H
#define TARN_TESTS_PACING_FIXTURE_H

#include <gtest/gtest.h>

#include <memory>
#include <vector>

#include "pacing/priority_queue.h"
#include "packetbuffer/buffer_pool.h"
#include "tarn_test_util.h"

namespace tarntest {

// Returns a reference to one static value, so a test moves time with FakeNowMs() += 500 and the
// code under test sees it through FakeNowMsFunc. The value carries over from test to test, so a
// test that needs a fixed start has to set it.
inline uint64_t& FakeNowMs()
{
    static uint64_t now = 1000000;
    return now;
}
inline uint64_t FakeNowMsFunc()
{
    return FakeNowMs();
}

struct PktSpec {
    uint32_t ssrc = 0;
    uint32_t seq = 0;
    uint32_t len = 100;
    uint32_t ts = 0;
    bool arq = false;
    bool nack = false;
    bool marker = false;
    uint64_t inputMs = 0;  // frame input time
};

// What a dequeue returned, copied before the reference is dropped.
struct Out {
    bool got = false;
    bool isRtcp = false;
    uint32_t ssrc = 0;
    uint32_t seq = 0;
    uint32_t len = 0;
    uint32_t ts = 0;
    uint8_t overSend = 0;
    uint8_t queued = 0;
};

// Owns the pool and the queue drawing on it. The destructor destroys the queue first and then
// expects no outstanding buffer, so a reference leaked by the queue or by the test fails here.
class QueueHarness {
public:
    explicit QueueHarness(tarn::QueltoSendScheduling mode) : pq(tarn::PriorityQueue::Create(7, mode))
    {
        pq->SetNowMsFunc(&FakeNowMsFunc);
    }
    ~QueueHarness()
    {
        pq.reset();
        EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    }

    // The caller owns the one reference taken here and must drop it, even when the enqueue is
    // refused. The packet is reset first, as a pooled buffer may carry fields of an earlier use.
    tarn::BufferWrapper<tarn::RtpPacket>* Make(const PktSpec& s)
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = pool.AcquireBuffer(0);
        tarn::RtpPacket& p = *w->GetElement();
        p = tarn::RtpPacket();
        p.ssrc = s.ssrc;
        p.seqNum = tarn::SeqType(static_cast<uint16_t>(s.seq));
        p.length = s.len;
        p.timestamp = s.ts;
        p.retransFlag = s.arq ? 1 : 0;
        p.nackFlag = s.nack ? 1 : 0;
        p.marker = s.marker ? 1 : 0;
#if defined(TARN_BUILD_CARRIER)
        p.frameInputTime = s.inputMs;
#else
        // This build keeps the input time in thousandths of a millisecond: 50 becomes 50000.
        p.frameInputTime = s.inputMs * 1000;
#endif
        w->IncReference();
        return w;
    }
    // Queues a packet and drops the caller's reference; the result of the enqueue.
    int32_t Put(const PktSpec& s, bool rtcp = false)
    {
        tarn::BufferWrapper<tarn::RtpPacket>* w = Make(s);
        int32_t r = pq->EnqueuePacket(*w, rtcp);
        // If the queue took the packet, its own reference keeps it alive; if not, this returns the
        // buffer to the pool.
        w->DecReference();
        return r;
    }
    Out Take()
    {
        Out o;
        bool isRtcp = false;
        tarn::BufferWrapper<tarn::RtpPacket>* w = pq->DequeuePacket(isRtcp);
        if (w == nullptr) {
            return o;
        }
        const tarn::RtpPacket& p = *w->GetElement();
        o.got = true;
        o.isRtcp = isRtcp;
        o.ssrc = p.ssrc;
        o.seq = static_cast<uint32_t>(p.seqNum.SeqNum());
        o.len = p.length;
        o.ts = p.timestamp;
        o.overSend = p.overSendMark;
        o.queued = p.queuedFlag;
        // Drops the reference that came with the dequeued packet. The fields are copied before
        // this, since the buffer may be reused afterwards.
        w->DecReference();
        return o;
    }
    // Dequeues until empty; the SSRCs in order.
    std::vector<uint32_t> DrainSsrcs(size_t max = 100000)
    {
        std::vector<uint32_t> out;
        // The limit ends the loop even if the queue never reports empty.
        for (size_t i = 0; i < max; ++i) {
            Out o = Take();
            if (!o.got) {
                break;
            }
            out.push_back(o.ssrc);
        }
        return out;
    }

    tarn::BufferPool<tarn::RtpPacket> pool;
    std::unique_ptr<tarn::PriorityQueue> pq;
};

}  // namespace tarntest

#endif
