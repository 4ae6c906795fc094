// The adaptive transmission objects' process hooks on the connection's send
// and receive threads while the host sends, for ThreadSanitizer (the objects
// behind the adapter are not instrumented).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio_test_support.h"
#include "zidiri/src/ZidiriStreamAdapter.h"

namespace {

using namespace sctest;

// Packets of one adapter go to the other through a queue, as over a network:
// delivered from a thread of their own, never from inside the sender's call.
class Wire : public SendDataCallback {
public:
    int OnUpStreamProcessedData(PacketData p) override { return Put(toDown, p); }
    int OnDownStreamProcessedData(PacketData p) override { return Put(toUp, p); }
    int NotifySendFrame() override { return 0; }
    struct Packet {
        Bytes data;
        bool rtcp;
    };
    bool Take(std::deque<Packet>& q, Packet& out)
    {
        std::lock_guard<std::mutex> lk(mu);
        if (q.empty()) {
            return false;
        }
        out = std::move(q.front());
        q.pop_front();
        return true;
    }
    std::mutex mu;
    std::deque<Packet> toDown;
    std::deque<Packet> toUp;

private:
    int Put(std::deque<Packet>& q, const PacketData& p)
    {
        std::lock_guard<std::mutex> lk(mu);
        q.push_back({Bytes(p.data, p.data + p.len), p.isRtcp == 1});
        return 0;
    }
};

std::atomic<int> g_framesOut{0};
int32_t CountFrame(uint32_t, const uint8_t*, uint32_t, const QueltoAudioDataInfo*)
{
    g_framesOut.fetch_add(1);
    return 0;
}

TEST(ZidiriThreads, HostSendsWhileTheProcessHooksRun)
{
    Wire wire;
    streamCarrier::ZidiriStreamParam p;
    p.sendDataCallback = &wire;
    p.frameOutCallback = &CountFrame;
    streamCarrier::ZidiriStreamAdapter up;
    streamCarrier::ZidiriStreamAdapter down;
    ASSERT_EQ(up.CreateUpStream(0x5400, p), 0);
    ASSERT_EQ(down.CreateDownStream(0x5400, p), 0);
    std::atomic<bool> stop{false};
    // The connection's send thread: the sender's tick and the receiver's reports.
    std::thread sendTick([&] {
        while (!stop.load()) {
            up.ProcessUpFrame();
            down.ProcessDownRtcpFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The receive thread: packets in, then the receiver's jitter handling.
    std::thread recvTick([&] {
        while (!stop.load()) {
            Wire::Packet pk;
            while (wire.Take(wire.toDown, pk)) {
                if (pk.rtcp) {
                    (void)down.RecvDownRtcpFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
                } else {
                    (void)down.RecvDownFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
                }
            }
            while (wire.Take(wire.toUp, pk)) {
                (void)up.RecvDownRtcpFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
            }
            down.ProcessDownFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    const auto frames = OpusTone(100);
    uint32_t ts = 0;
    // Frames go six times faster than real time: a full send pool refuses
    // some under a slow, instrumented build, which is back-pressure, not a race.
    int accepted = 0;
    for (const Bytes& data : frames) {
        Bytes copy = data;
        TransportAudioUpFrameInfo f;
        f.data = copy.data();
        f.dataSize = static_cast<uint32_t>(copy.size());
        f.zidiriPayloadType = 112;
        f.zidiriNewSequence = 1;
        f.zidiriTimestamp = ts;
        ts += 320;
        if (up.SendUpFrame(f) == 0) {
            ++accepted;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(3));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (g_framesOut.load() == 0 && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop = true;
    sendTick.join();
    recvTick.join();
    EXPECT_GT(accepted, 0);
    EXPECT_GT(g_framesOut.load(), 0);
    EXPECT_EQ(up.DeleteStream(), 0);
    EXPECT_EQ(down.DeleteStream(), 0);
}

}  // namespace
