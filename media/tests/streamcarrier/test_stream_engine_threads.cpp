// The host's threads on the audio and command streams while the engine pair's
// threads drive both connections and the adaptive transmission objects' process
// hooks run, for ThreadSanitizer (the engine is instrumented as well).
#include <gtest/gtest.h>

#include <atomic>
#include <deque>
#include <mutex>
#include <thread>

#include "audio_test_support.h"
#include "queltoAdapter/QueltoCmdStream.h"
#include "zidiri/src/ZidiriStreamAdapter.h"

namespace {

using namespace sctest;

class CountingCmdHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t*, uint32_t) override { commands.fetch_add(1); }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
    std::atomic<int> commands{0};
};

// The adaptive transmission objects' packets between the two, queued as on a
// network and taken by the receiving thread.
class ZidiriWire : public SendDataCallback {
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

std::atomic<int> g_zidiriFrames{0};
int32_t CountZidiriFrame(uint32_t, const uint8_t*, uint32_t, const QueltoAudioDataInfo*)
{
    g_zidiriFrames.fetch_add(1);
    return 0;
}

// Streams are made (their settings reach the engine) while the pair's
// threads already drive the connections; then the host sends audio and
// commands on two threads and pulls audio on a third, while the adaptive
// transmission objects' hooks run on the connection's send and receive threads.
class StreamEngineThreads : public AudioStreamTest {};

TEST_F(StreamEngineThreads, HostSendsAndPullsBesideTheDrivingThreadsAndTheProcessHooks)
{
    AudioParameters ap;
    int32_t rc = -1;
    auto audioUp = Make(0, 0x5600, streamCarrier::QUELTO_STREAM_DIRECTION_UP, ap, &rc);
    ASSERT_EQ(rc, 0);
    auto audioDown = Make(1, 0x5600, streamCarrier::QUELTO_STREAM_DIRECTION_DOWN, ap, &rc);
    ASSERT_EQ(rc, 0);

    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    upProto.Init(0x5700);
    downProto.Init(0x5700);
    auto cmdHost = std::make_shared<CountingCmdHost>();
    std::vector<std::shared_ptr<streamCarrier::QueltoCmdStream>> cmds;
    for (int side : {1, 0}) {
        const auto dir = side == 0 ? streamCarrier::QUELTO_STREAM_DIRECTION_UP : streamCarrier::QUELTO_STREAM_DIRECTION_DOWN;
        auto s = std::make_shared<streamCarrier::QueltoCmdStream>(pair.Conn(side), 0x5700, dir, cmdHost, nullptr,
                                                                 ExtLogInfo(), side == 0 ? upProto : downProto);
        streamCarrier::TransportCmdUpParam cp;
        cp.deliveryMode = 1;
        s->SetParams(cp);
        streamCarrier::TransportStreamUpParam up;
        up.ssrc = 0x5700;
        up.priority = 12;
        up.minBitrate = 30;
        up.maxBitrate = 5000;
        s->SetStreamUpParam(up);
        const int32_t id = QueltoContext::Instance().CreateStream(0x5700, s);
        ASSERT_EQ(s->Init(pair.ConnId(side), id), 0);
        cmds.push_back(s);
    }
    auto cmdUp = cmds[1];

    ZidiriWire wire;
    streamCarrier::ZidiriStreamParam zp;
    zp.sendDataCallback = &wire;
    zp.frameOutCallback = &CountZidiriFrame;
    streamCarrier::ZidiriStreamAdapter zUp;
    streamCarrier::ZidiriStreamAdapter zDown;
    ASSERT_EQ(zUp.CreateUpStream(0x5800, zp), 0);
    ASSERT_EQ(zDown.CreateDownStream(0x5800, zp), 0);

    std::atomic<bool> stop{false};
    std::vector<std::thread> threads;
    // The connection's send thread: the sender's tick and the receiver's reports.
    threads.emplace_back([&] {
        while (!stop.load()) {
            zUp.ProcessUpFrame();
            zDown.ProcessDownRtcpFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    // The connection's receive thread: packets in, then the receiver's jitter handling.
    threads.emplace_back([&] {
        while (!stop.load()) {
            ZidiriWire::Packet pk;
            while (wire.Take(wire.toDown, pk)) {
                if (pk.rtcp) {
                    (void)zDown.RecvDownRtcpFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
                } else {
                    (void)zDown.RecvDownFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
                }
            }
            while (wire.Take(wire.toUp, pk)) {
                (void)zUp.RecvDownRtcpFrame(pk.data.data(), static_cast<uint32_t>(pk.data.size()));
            }
            zDown.ProcessDownFrame();
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
    });
    std::atomic<int> pulled{0};
    // The host's playout thread pulls every 10 ms.
    threads.emplace_back([&] {
        while (!stop.load()) {
            TransportAudioDownFrameInfo f;
            if (audioDown->GetAudioFrame(f) == 0) {
                pulled.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
    });
    std::atomic<int> cmdsSent{0};
    // The host's command thread.
    threads.emplace_back([&] {
        uint8_t body[64] = {1, 2, 3};
        while (!stop.load()) {
            if (cmdUp->SendExternalCmd(false, 9, body, sizeof(body)) == 0) {
                cmdsSent.fetch_add(1);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
    });
    // The host's audio thread: the carrier stream and the adaptive sender.
    const auto frames = OpusTone(100);
    uint32_t ts = 0;
    // A refusal is back-pressure (a full packet pool on a loaded machine), not a fault here.
    int audioSent = 0;
    int zidiriSent = 0;
    for (const Bytes& data : frames) {
        Bytes copy = data;
        TransportAudioUpFrameInfo f;
        f.data = copy.data();
        f.dataSize = static_cast<uint32_t>(copy.size());
        audioSent += audioUp->SendAudioFrame(f) == 0 ? 1 : 0;
        TransportAudioUpFrameInfo z;
        z.data = copy.data();
        z.dataSize = static_cast<uint32_t>(copy.size());
        z.zidiriPayloadType = 112;
        z.zidiriNewSequence = 1;
        z.zidiriTimestamp = ts;
        ts += 320;
        zidiriSent += zUp.SendUpFrame(z) == 0 ? 1 : 0;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while ((down->packets.load() == 0 || cmdHost->commands.load() == 0 || g_zidiriFrames.load() == 0) &&
           std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    stop.store(true);
    for (std::thread& t : threads) {
        t.join();
    }
    // Every path carried something while the others ran.
    EXPECT_GT(audioSent, 0);
    EXPECT_GT(zidiriSent, 0);
    EXPECT_GT(down->packets.load(), 0);
    EXPECT_GT(pulled.load(), 0);
    EXPECT_GT(cmdsSent.load(), 0);
    EXPECT_GT(cmdHost->commands.load(), 0);
    EXPECT_GT(g_zidiriFrames.load(), 0);
    EXPECT_EQ(zUp.DeleteStream(), 0);
    EXPECT_EQ(zDown.DeleteStream(), 0);
    for (auto& s : cmds) {
        s->UnInit();
        QueltoContext::Instance().DeleteStream(s->GetStreamId());
    }
}

}  // namespace
