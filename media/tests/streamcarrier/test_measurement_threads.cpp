// The measurement module entered from its sending, receive, control and timer
// threads at once; the timer thread runs on a virtual clock that another
// thread moves.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <thread>

#include "measurement_test_support.h"

using namespace mtest;

namespace {

void QuietSink(TransportLogLevel&, const std::string&) {}

// Datagrams from one module to the other, taken in on the receiver's thread.
class Wire {
public:
    void Push(const unsigned char* d, uint32_t n)
    {
        // The bytes are copied into the queue, so the caller may reuse its buffer as soon as this
        // returns. Nothing bounds the queue.
        std::lock_guard<std::mutex> lk(m_mutex);
        m_queue.emplace_back(d, d + n);
        m_cv.notify_one();
    }
    bool Pop(Bytes& out, const std::atomic<bool>& stop)
    {
        std::unique_lock<std::mutex> lk(m_mutex);
        // Nothing notifies when stop is set, so the 5 ms limit is what lets a receiver on an empty
        // queue notice it and end.
        m_cv.wait_for(lk, std::chrono::milliseconds(5), [&] { return !m_queue.empty() || stop.load(); });
        // The queue decides here, not the reason for waking: a datagram still queued after stop is
        // handed out, and false means only that there was none.
        if (m_queue.empty()) {
            return false;
        }
        out = std::move(m_queue.front());
        m_queue.pop_front();
        return true;
    }

private:
    std::mutex m_mutex;
    std::condition_variable m_cv;
    std::deque<Bytes> m_queue;
};

TEST(MeasurementThreads, SendReceiveControlAndTimerThreads)
{
    SetTransportLogCallback(&QuietSink);
    // Lives outside the inner block, so the clock outlasts both modules and the UnInit loop at the
    // end.
    sctest::FakeClock clock;
    RtcTimerMgr::GetInst()->Init();
    {
        auto sink = std::make_shared<RecordingSink>();
        // Declared ahead of the modules because their send callbacks hold references to the wires.
        // toB carries both what A emits through its callback and the media packets of the sender
        // thread; toA carries only what B emits.
        Wire toA, toB;
        auto a = std::make_shared<Measurement>(ExtLogInfo{1});
        auto b = std::make_shared<Measurement>(ExtLogInfo{2});
        MeasurementInitParam p;
        p.localNodeId = "00112233445566778899aabbccddeeff";
        p.eventSink = sink;
        a->Init(TRANSPORT_RELAY_MODE_PACKET, p, [&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
            toB.Push(d, n);
            return true;
        });
        b->Init(TRANSPORT_RELAY_MODE_PACKET, p, [&](const unsigned char* d, uint32_t n, const QueltoPacketInfo*) {
            toA.Push(d, n);
            return true;
        });
        MeasurementConfigs cfg = OnConfig(0, 255, 0, 1, 3);
        a->SetConfig(cfg);
        b->SetConfig(cfg);
        a->AddLocalStream(TRANSPORT_STREAM_AUDIO, 7, 70);
        b->AddRemoteStream(TRANSPORT_STREAM_AUDIO, 7);

        std::atomic<bool> stop{false};
        std::thread clockThread([&] {
            while (!stop) {
                // Virtual time moves 10 ms for at least 0.5 ms of real time, so at most 20 times
                // as fast; the 1.5 s run covers up to about 30 s of timer work.
                clock.AdvanceMs(10);
                std::this_thread::sleep_for(std::chrono::microseconds(500));
            }
        });
        std::thread sender([&] {
            uint32_t ts = 0;
            for (uint16_t seq = 0; !stop; ++seq) {
                // Four packets share a timestamp, as the packets of one frame do: 0 to 3 get 3000,
                // 4 to 7 get 6000.
                if (seq % 4 == 0) {
                    ts += 3000;
                }
                Bytes rtp = Rtp(7, ts, seq);
                SmpHeader h{};
                unsigned len = static_cast<unsigned>(rtp.size());
                if (a->MeasurementSendPkt(rtp.data(), len, h) == 0) {
                    Bytes d = WithHeader(h, rtp);
                    toB.Push(d.data(), static_cast<uint32_t>(d.size()));
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // B's receive thread also plays the relay: ETP reports get a relay chunk.
        std::thread recvB([&] {
            Bytes d;
            while (!stop) {
                if (!toB.Pop(d, stop)) {
                    continue;
                }
                // The size test comes first, so d[1] is read only in a datagram long enough to
                // have it. The chunk goes in before len is taken, so len covers it.
                if (d.size() >= 128 && d[1] == 0xAC) {
                    RelayChunk r;
                    r.times = {5000, 5250, 5250, 5100};
                    AppendRelayChunk(d, r);
                }
                unsigned hl = 0;
                unsigned len = static_cast<unsigned>(d.size());
                b->MeasurementRecvPkt(d.data(), len, hl);
            }
        });
        std::thread recvA([&] {
            Bytes d;
            while (!stop) {
                if (toA.Pop(d, stop)) {
                    unsigned hl = 0;
                    unsigned len = static_cast<unsigned>(d.size());
                    a->MeasurementRecvPkt(d.data(), len, hl);
                }
            }
        });
        std::thread control([&] {
            MeasurementConfigs off = cfg;
            off.enable = "off";
            ETPMeanDelay s;
            s.ssrc = 7;
            s.loss = 3;
            for (int i = 0; !stop; ++i) {
                a->SetEventData({s}, {});
                b->SetEventData({}, {s});
                b->PrintNetQosInfo(7);
                (void)a->GetSendEtpCount();
                (void)b->GetRecvEtpCount();
                // With at least 2 ms a round, i reaches about 750 at most, so this runs at 125,
                // 375 and 625. The round at 375 also replaces stream 7 below.
                if (i % 250 == 125) {  // rare enough for queued reports to come due
                    a->SetConfig(off);
                    a->SetConfig(cfg);
                }
                if (i % 40 == 10) {
                    b->AddRemoteStream(TRANSPORT_STREAM_AUDIO, 7);
                }
                // Stream 8 never sends; adding and deleting it changes A's streams while the
                // sender is using stream 7.
                if (i % 60 == 30) {
                    a->AddLocalStream(TRANSPORT_STREAM_VIDEO, 8, 80);
                    a->DeleteLocalStream(8);
                }
                if (i % 150 == 75) {
                    // Replacing the sending stream stops its report timer, maybe mid-build.
                    a->AddLocalStream(TRANSPORT_STREAM_AUDIO, 7, 70);
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(1500));
        stop = true;
        // The threads use this block's locals by reference, so they must end before the counters
        // are read and the modules released.
        for (auto* t : {&clockThread, &sender, &recvB, &recvA, &control}) {
            t->join();
        }
        EXPECT_GT(a->GetSendEtpCount(), 0u);
        EXPECT_GT(b->GetRecvEtpCount(), 0u);
        a.reset();
        b.reset();
    }
    // Repeated until the count is zero, so no initialisation of the shared manager carries over
    // into a later test.
    while (RtcTimerMgr::GetInst()->InitCountForTest() > 0) {
        RtcTimerMgr::GetInst()->UnInit();
    }
    SetTransportLogCallback(nullptr);
}

}  // namespace
