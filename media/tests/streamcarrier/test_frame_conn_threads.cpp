// The frame connection's threads under ThreadSanitizer: set-up and tear-down
// cycles with a receive stream, and host calls racing the processing threads.
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "conn_test_support.h"
#include "frame_conn_fixture.h"
#include "sc_test_support.h"

namespace {

// A receive stream needs a callback object; this one takes each frame and first-packet notice,
// returns 0 and keeps nothing.
class NoVideo : public streamCarrier::IStreamCarrierVideoDownStreamCallback {
public:
    int32_t OnVideoFrame(uint32_t, streamCarrier::TransportVideoFrameInfo*) override { return 0; }
    int32_t OnFirstPacket(uint32_t, uint32_t) override { return 0; }
};

TEST(FrameConnectionThreads, FiveHundredCyclesWithAVideoReceiveStream)
{
    sctest::LogCapture logs;
    auto sink = std::make_shared<NoVideo>();
    sctest::FrameSide side(41);
    // The init parameters below carry SSRC ranges but no keys, so both protections are turned off
    // before Init.
    side.Conn().SetEnableSrtp(false);
    side.Conn().SetEnableQuicCrypto(false);
    StreamCarrierInitCommonParam common;
    common.ssrcRanges = sctest::FrameRanges();
    ASSERT_EQ(side.Conn().Init(common), 0);
    StreamCarrierInitFrameParam frame = sctest::FramePair::DefaultFrame();
    int threads = 0;
    for (int i = 0; i < 500; ++i) {
        // The baseline is read once cycle 0 has been torn down, so a thread left behind by each
        // later cycle would end the loop 499 above it.
        if (i == 1) {
            threads = sctest::ThreadCount();  // after the process-wide threads of the first cycle
        }
        ASSERT_EQ(side.Conn().ReCreate(common, frame), 0) << i;
        streamCarrier::TransportStreamDownParam d;
        d.ssrc = 0x20000001;
        ASSERT_NE(side.Conn().CreateVideoDownStream(d, sink, streamCarrier::TransportVideoDownParam()), nullptr) << i;
        // Only the inner connection is shut down. The frame connection itself stays, and the next
        // pass calls ReCreate on it with the stream never deleted explicitly.
        side.Conn().GetQueltoConnection()->UnInit();
        logs.Clear();
    }
    EXPECT_EQ(sctest::ThreadCount(), threads);
}

TEST(FrameConnectionThreads, HostCallsRaceTheProcessingThreads)
{
    sctest::LogCapture logs;
    sctest::FramePair::Options o;
    o.frame.startDownThread = 1;
    sctest::FramePair pair(o);
    ASSERT_TRUE(pair.Start());
    auto& a = pair.Conn(0);
    std::atomic<bool> stop{false};
    std::vector<std::thread> hosts;
    // Results are discarded in all three host threads: the calls are there to overlap with the
    // connection's own threads, not to be checked for values.
    hosts.emplace_back([&] {
        uint32_t v = 1000;
        while (!stop.load()) {
            streamCarrier::TransportUpdateMsg msg;
            msg.value = v++;
            (void)a.UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_EXPECT_BANDWIDTH, msg);
            (void)a.UpdateAllStream(streamCarrier::TRANSPORT_UPDATE_FAST_EXPECT_BANDWIDTH, msg);
            // v has already moved on here: the first pass sends 1000 in both updates and 1001 in
            // this callback.
            QueltoBitrateInfo info{v, 0, 100, 200, 50};
            (void)a.GetConnCallback()->OnBandwidthCallback(1, &info);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    hosts.emplace_back([&] {
        while (!stop.load()) {
            streamCarrier::TransportSendConnectionStatistics up;
            streamCarrier::TransportRecvConnectionStatistics down;
            (void)a.GetUpStatistics(up);
            (void)a.GetDownStatistics(down);
            (void)a.SendEmptyPacket(TRANSPORT_STREAM_AUDIO, false);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    hosts.emplace_back([&] {
        for (uint32_t i = 0; !stop.load(); ++i) {
            streamCarrier::TransportStreamUpParam p;
            // Four SSRCs in turn against a delete on every third pass: 0x30000001 is deleted at i
            // = 0 and 12, but created again at 4 and 8 without a delete between.
            p.ssrc = 0x30000001 + i % 4;
            streamCarrier::TransportCmdUpParam c;
            auto s = a.CreateCmdUpStream(p, nullptr, c);
            uint8_t body[64] = {1};
            if (s != nullptr) {
                (void)s->SendExternalCmd(true, 0, body, sizeof(body));
            }
            if (i % 3 == 0) {
                // s still holds the stream while the connection drops it.
                a.DeleteCmdStream(p.ssrc);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(2));
        }
    });
    std::this_thread::sleep_for(std::chrono::milliseconds(1500));
    stop.store(true);
    // The host threads use the connection by reference, so they must finish before Stop.
    for (auto& t : hosts) {
        t.join();
    }
    pair.Stop();
}

}  // namespace
