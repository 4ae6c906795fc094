// Packet streams created and deleted on host threads while the receive
// thread delivers to them.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "packet_fixture.h"
#include "sc_test_support.h"

namespace {

// Side a sends on four streams without pause while two host threads on side b create, read and
// delete the matching receive streams, so deletion keeps racing with delivery. The checks on
// results are light; the test mainly has to finish without a crash or deadlock, and is most
// telling under a thread sanitizer.
TEST(PacketThreadsTest, StreamsComeAndGoWhileReceiving)
{
    sctest::LogCapture log;
    ASSERT_EQ(RTCSrtpLibWarp::SrtpInit(), 0);
    {
        sctest::PacketPair pair;
        ASSERT_EQ(pair.Start(true), 0);
        constexpr int kStreams = 4;
        std::vector<std::shared_ptr<IPacketAudioStream>> senders;
        for (int i = 0; i < kStreams; ++i) {
            streamCarrier::TransportStreamUpParam up;
            up.ssrc = 0x10000020 + static_cast<uint32_t>(i);
            senders.push_back(pair.a.Connection().CreateAudioStream(up, {}, true));
        }
        std::atomic<bool> stop{false};
        std::atomic<uint64_t> delivered{0};
        std::thread sender([&] {
            std::vector<uint8_t> p(200, 1);
            while (!stop.load()) {
                for (auto& s : senders) {
                    uint32_t len = 200;
                    s->SendAudioData(p.data(), len);
                }
                std::this_thread::sleep_for(std::chrono::microseconds(200));
            }
        });
        // Heartbeats from a timer thread and a host thread of one connection
        // at once; the peer's receive thread takes them as answers.
        std::vector<std::thread> beats;
        for (int t = 0; t < 2; ++t) {
            beats.emplace_back([&, t] {
                while (!stop.load()) {
                    pair.a.Connection().SendEmptyPacket(t == 0 ? TRANSPORT_STREAM_AUDIO : TRANSPORT_STREAM_VIDEO,
                                                        t == 1);
                    std::this_thread::sleep_for(std::chrono::milliseconds(1));
                }
            });
        }
        std::vector<std::thread> hosts;
        for (int h = 0; h < 2; ++h) {
            hosts.emplace_back([&, h] {
                // One counter per host thread, declared outside the round loop so that it outlives
                // the streams it is registered with. Its callback can run while this thread is
                // busy elsewhere, and both counters add to the same total, hence the atomic.
                class Counter : public MediaPacketDataCallBack {
                public:
                    explicit Counter(std::atomic<uint64_t>& n) : m_n(n) {}
                    int32_t OnMediaPacketData(uint8_t*, uint32_t) override
                    {
                        m_n.fetch_add(1);
                        return 0;
                    }
                    std::atomic<uint64_t>& m_n;
                } counter(delivered);
                for (int round = 0; round < 40; ++round) {
                    // Thread 0 alternates between the ssrcs ending in 20 and 21, thread 1 between
                    // 22 and 23, so the two never create or delete the same stream, and each id is
                    // reused every second round.
                    const uint32_t ssrc = 0x10000020 + static_cast<uint32_t>(h * 2 + round % 2);
                    streamCarrier::TransportStreamDownParam down;
                    down.ssrc = ssrc;
                    auto rx = pair.b.Connection().CreateAudioStream({}, down, false);
                    rx->RegisterAudioDataCallBack(&counter);
                    AudioDownPacketStatistics st;
                    rx->GetAudioDownPacketStatistics(st);
                    (void)pair.b.Connection().GetCycleRtts(round % 2 == 0, true);
                    std::this_thread::sleep_for(std::chrono::milliseconds(5));
                    pair.b.Connection().DeleteStream(ssrc);
                }
            });
        }
        // Hosts are joined first so that traffic lasts through all their rounds. The sender must
        // then be joined before the streams it uses are deleted below.
        for (auto& t : hosts) t.join();
        stop = true;
        sender.join();
        for (auto& t : beats) t.join();
        // How many packets arrive depends on scheduling, so no exact number can be expected.
        EXPECT_GT(delivered.load(), 0u);
        for (int i = 0; i < kStreams; ++i) {
            pair.a.Connection().DeleteStream(0x10000020 + static_cast<uint32_t>(i));
        }
    }
    // The inner block has ended, so the pair and the stream handles are gone before SRTP shuts
    // down.
    RTCSrtpLibWarp::SrtpShutdown();
}

}  // namespace
