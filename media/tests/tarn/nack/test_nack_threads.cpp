// Input on the send path and NACK/ORSR answering on another thread, as the
// connection runs them: no lost or doubled references, the lock order held.
#include <thread>

#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "nack_fixture.h"
#include "tarn_test_util.h"

namespace nacktest {
namespace {

// Resent copies are held in a queue for a moment and leave stamped, as the
// connection sends them.
class HoldingDeliver : public tarn::PacketDeliverCallback {
public:
    explicit HoldingDeliver(tarn::BufferPool<RtpPacket>& pool) : m_pool(pool) {}
    int32_t DeliverRawPacket(tarn::RawPacket&) override { return 0; }
    // The copy goes out with one reference already taken for the requester, which has to drop it.
    // A null from the pool is passed on unchanged. The fresh RtpPacket wipes whatever a reused
    // buffer still held.
    BufferWrapper<RtpPacket>* AllocateArqPacket() override
    {
        BufferWrapper<RtpPacket>* w = m_pool.AcquireBuffer(3);
        if (w != nullptr) {
            w->IncReference();
            *w->GetElement() = RtpPacket();
        }
        return w;
    }
    int32_t DeliverArqPacket(BufferWrapper<RtpPacket>& packet) override
    {
        // The queue's own reference keeps the buffer alive until Drain, even if the store lets the
        // packet go in between.
        packet.IncReference();
        __atomic_store_n(&packet.GetElement()->queuedFlag, 1, __ATOMIC_RELAXED);
        held.push_back(&packet);
        // The 33rd held packet empties the whole queue, itself included, so at most 32 stay behind
        // after a call.
        if (held.size() > 32) {
            Drain();
        }
        ++count;
        return 0;
    }
    void Drain()
    {
        for (BufferWrapper<RtpPacket>* w : held) {
            // Flag and time are written before DecReference, because that call may return the
            // buffer to the pool, where the input thread can pick it up at once.
            __atomic_store_n(&w->GetElement()->queuedFlag, 0, __ATOMIC_RELAXED);
            __atomic_store_n(&w->GetElement()->lastResendTimeMs, tarn::SteadyMS(), __ATOMIC_RELAXED);
            w->DecReference();
        }
        held.clear();
    }
    std::vector<BufferWrapper<RtpPacket>*> held;
    uint64_t count = 0;

private:
    tarn::BufferPool<RtpPacket>& m_pool;
};

TEST(NackStoreThreads, TARN_SUITE(InputAndAnswersOnTwoThreads))
{
    tarn::BufferPool<RtpPacket> pool;
    HoldingDeliver deliver(pool);
    std::atomic<uint32_t> latest{0};
    std::atomic<bool> done{false};
    ZNA_RandomSetState(99);
    {
        // The store lives in an inner block so that it is destroyed before the outstanding count
        // is read; packets it still holds would otherwise be counted. Pool and deliverer are
        // declared outside and outlive it.
        tarn::NackResponse store(tarn::TarnPacketId{2, 3});
        store.SetParams(true);
        store.SetStreamType(0);
        store.RegisterDeliverCallback(&deliver);

        std::thread input([&] {
            const uint32_t total = 30000;
            for (uint32_t i = 1; i <= total; ++i) {
                BufferWrapper<RtpPacket>* w = pool.AcquireBuffer(3);
                ASSERT_NE(w, nullptr);
                w->IncReference();
                RtpPacket& p = *w->GetElement();
                p = RtpPacket();
                p.seqNum = SeqType(static_cast<uint16_t>(i));
                p.workSeqNum = p.seqNum;
                // Ten numbers make a frame. For example, i = 1238 is in frame 123 with timestamp
                // 369000, and since 1238 % 10 is 8 it becomes FEC packet 0 of that frame.
                p.timestamp = 3000 * (i / 10);
                p.time = tarn::SteadyMS();
                p.length = 200 + i % 1000;
                p.streamNalType = (i % 600) < 10 ? 6 : 7;
                p.firstOfFrame = (i % 10) == 0 ? 1 : 0;
                p.marker = (i % 10) == 9 ? 1 : 0;
                p.frameId = i / 10;
                p.sentOnce = 1;
                // The first packet of each fifth frame refers to the frame before it: i = 50 opens
                // frame 5 and refers to 4.
                if (i % 50 == 0) {
                    p.ltrf[1] = 1;
                    p.refs.Push(i / 10 - 1);
                }
                if (i % 10 >= 8) {  // two FEC packets close each frame's group of eight
                    p.fecFlag = 1;
                    p.fecK = 8;
                    p.fecM = 2;
                    p.fecIndex = static_cast<uint16_t>(i % 10 - 8);
                    p.streamNalType = 0;
                }
                bool isKey = false;
                store.InputPacket(*w, isKey);
                w->DecReference();
                // Published only after InputPacket has returned, so the other thread asks for
                // numbers that have already been put in.
                latest.store(i);
                if (i % 2000 == 0) {
                    std::this_thread::yield();
                }
            }
            done.store(true);
        });

        std::thread answers([&] {
            uint32_t round = 0;
            while (!done.load()) {
                const uint32_t top = latest.load();
                // Offsets reach 89 back, so from 100 up the lowest number asked for is 11. With a
                // smaller top the subtraction could wrap below zero.
                if (top < 100) {
                    std::this_thread::yield();
                    continue;
                }
                std::vector<SeqType> list;
                for (uint32_t k = 0; k < 20; ++k) {
                    list.push_back(SeqType(static_cast<uint16_t>(top - (ZNA_Random() % 90))));
                }
                // The second argument steps through 0, 0.3 and 0.6 while the flag alternates, so
                // six rounds cover each pairing. The random picks may hold duplicates and come in
                // no order.
                store.ResendArqPacket(list, (round % 3) * 0.3f, (round % 2) == 0, tarn::SteadyMS() - 3000);
                if (round % 5 == 0) {
                    store.GetExpiredRtpSn(SeqType(static_cast<uint16_t>(top - 60)), true, 4, SeqType());
                }
                if (round % 7 == 0) {
                    store.UpdateRtt(20 + round % 300, 5000);
                }
                tarn::TarnSendStatistic st;
                store.GetStreamNackStatistic(st);
                (void)store.GetPacketMapSize();
                ++round;
            }
            // Runs on the thread that fills the queue, so held needs no lock. Without it up to 32
            // copies would keep their references and the pool count would not reach zero.
            deliver.Drain();
        });
        input.join();
        answers.join();
        // Both counts guard against a run in which the answering thread never got to do its work.
        EXPECT_GT(deliver.count, 0u);
        EXPECT_GT(store.GetCounters().requests, 0u);
    }
    EXPECT_EQ(pool.GetOutstandingNum(), 0u);
    EXPECT_EQ(tarn::NackResponse::LockOrderViolations(), 0u);
}

}  // namespace
}  // namespace nacktest
