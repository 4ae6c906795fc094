// Both objects driven from several threads at once over a lossy path, as the
// stream adapter drives them: feeding and sending threads on the sending
// object, input, schedule and RTCP threads on the receiving object.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <memory>
#include <mutex>
#include <random>
#include <thread>
#include <vector>

#include "znaa_zidiri_down_impl.h"
#include "znaa_zidiri_up_impl.h"

namespace {

// Runs a sending and a receiving object against each other in one process, with five threads
// calling them at once. Frames go from the feeding thread into the sender, out through UpSide into
// Wire::rtp, where some RTP is lost, and on through the receiver input thread. The receiver's RTCP
// returns through DownSide and Wire::rtcpUp to the sending thread. The feeding thread sets the
// length of the run: it raises stop after its last frame and the other four loops then end. What
// is checked is that the setup and shutdown calls succeed and that enough packets were released.
struct Codec : ZidIRICodecEventCallback {
    // Guards c. The record is copied whole under the lock, so a reader cannot see half of a change
    // made on another thread.
    std::mutex m;
    _ZNA_ZIDIRI_CODEC_PARAMS_STRU c;
    Codec()
    {
        memset(&c, 0, sizeof(c));
        strcpy(c.name, "opus");
        c.payloadType = 112;
        c.sampleRate = 16000;
        c.channels = 1;
        c.bitRate = 30000;
        c.packetSize = 320;
    }
    int32_t SetSendCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* x) override
    {
        std::lock_guard<std::mutex> g(m);
        c = *x;
        return 0;
    }
    int32_t GetCurrentCodec(_ZNA_ZIDIRI_CODEC_PARAMS_STRU* x) override
    {
        std::lock_guard<std::mutex> g(m);
        *x = c;
        return 0;
    }
};

// A lossy wire between the objects: packets wait in a locked queue.
struct Wire {
    // Guards both queues and rng, since each draw changes the generator's state.
    std::mutex m;
    // Holds RTCP from the sender as well as RTP; the receiver input thread tells them apart by
    // their bytes.
    std::vector<std::vector<uint8_t>> rtp;
    std::vector<std::vector<uint8_t>> rtcpUp;
    std::mt19937 rng{7};
};

struct UpSide : SendDataCallback {
    Wire* w;
    explicit UpSide(Wire* wire) : w(wire) {}
    int OnDownStreamProcessedData(PacketData) override { return 0; }
    int OnUpStreamProcessedData(PacketData d) override
    {
        std::lock_guard<std::mutex> g(w->m);
        // RTCP passes without a draw. RTP is dropped when the draw is a multiple of ten, about one
        // packet in ten, and the caller still gets 0, as on a network that loses silently.
        if (d.isRtcp != 0 || w->rng() % 10 != 0) {
            w->rtp.emplace_back(d.data, d.data + d.len);
        }
        return 0;
    }
    int NotifySendFrame() override { return 0; }
};

struct DownSide : SendDataCallback, DownStreamRecvDataCallback {
    Wire* w;
    std::atomic<int> got{0};
    explicit DownSide(Wire* wire) : w(wire) {}
    int OnDownStreamProcessedData(PacketData d) override
    {
        std::lock_guard<std::mutex> g(w->m);
        w->rtcpUp.emplace_back(d.data, d.data + d.len);
        return 0;
    }
    int OnUpStreamProcessedData(PacketData) override { return 0; }
    int NotifySendFrame() override { return 0; }
    int NetworkPacketRecvSignal() override { return 0; }
    int OnDownStreamRecvData(const _ZNA_PACKET*) override { return ++got, 0; }
};

}  // namespace

TEST(ZidiriObjectThreads, LiveSenderLossyPathAllThreadsAtOnce)
{
    Wire wire;
    Codec codec;
    // The callbacks and the wire are declared before the objects that point to them, so they are
    // destroyed after them.
    UpSide upCb(&wire);
    DownSide downCb(&wire);
    std::unique_ptr<ZnaaZidIRIUp> up(ZnaaZidIRIUp::Create());
    std::unique_ptr<ZnaaZidIRIDown> down(ZnaaZidIRIDown::Create());
    ASSERT_EQ(0, up->Init(0x1111, &codec));
    up->RegisterSendDataCallback(&upCb);
    up->EnableRTCP(true);
    up->EnableRtpExtension(true);
    const ZidIRIParam p = {1, 30000, 10000, 120000, 640, 320, 2, 10, 950, 50};
    ASSERT_EQ(0, up->SetZidIRIParams(p));
    ASSERT_EQ(0, up->SetRedundancyPT(127));
    ASSERT_EQ(0, up->Start());
    ASSERT_EQ(0, down->Init(0x2222));
    down->RegisterRecvDataCallback(&downCb);
    down->RegisterSendDataCallback(&downCb);
    down->EnableRTCP(true);
    down->SetDecFrequency(16000);
    down->SetZidIRIParams(ZidIRIDownParam{1});
    ASSERT_EQ(0, down->Start());

    std::atomic<bool> stop{false};
    const auto tick = std::chrono::milliseconds(2);
    std::vector<std::thread> threads;
    threads.emplace_back([&] {  // feeding
        uint8_t payload[60] = {};
        // 400 frames at least 2 ms apart take 0.8 s or more, while their timestamps cover 400 *
        // 320 / 16000 = 8 s: up to ten times speech rate.
        for (uint32_t i = 0; i < 400; ++i) {
            EncodedFrame f;
            memset(&f, 0, sizeof(f));
            f.payloadType = 112;
            f.newSequence = 1;
            f.timestampOffset = i * 320;
            f.data = payload;
            f.length = sizeof(payload);
            up->InputFrame(f);
            std::this_thread::sleep_for(tick);
        }
        stop = true;
    });
    threads.emplace_back([&] {  // sending, and the RTCP coming back to the sender
        while (!stop) {
            up->SendFrame();
            std::vector<std::vector<uint8_t>> back;
            {
                std::lock_guard<std::mutex> g(wire.m);
                // The swap keeps the lock short. InputFrame runs without it, because a callback
                // made from inside that call would lock the same non-recursive mutex again.
                back.swap(wire.rtcpUp);
            }
            for (const auto& b : back) {
                up->InputFrame(PacketData{b.data(), static_cast<uint32_t>(b.size()), 1});
            }
            std::this_thread::sleep_for(tick);
        }
    });
    threads.emplace_back([&] {  // receiver input
        while (!stop) {
            std::vector<std::vector<uint8_t>> in;
            {
                std::lock_guard<std::mutex> g(wire.m);
                in.swap(wire.rtp);
            }
            for (const auto& b : in) {
                // The second byte decides. Payload types 112 and 127 give 112 and 127, or 240 and
                // 255 with the marker bit, so RTP stays outside 200 to 204.
                const uint32_t isRtcp = b.size() > 1 && b[1] >= 200 && b[1] <= 204 ? 1 : 0;
                down->InputFrame(PacketData{b.data(), static_cast<uint32_t>(b.size()), isRtcp});
            }
            std::this_thread::sleep_for(tick);
        }
    });
    threads.emplace_back([&] {  // receiver schedule
        while (!stop) {
            down->PacketProcess();
            down->PacketSchedule();
            std::this_thread::sleep_for(tick);
        }
    });
    threads.emplace_back([&] {  // receiver RTCP and statistics
        _ZNA_ZIDIRI_STATISTICS_STRU st;
        while (!stop) {
            down->SendFrame();
            down->GetNetStatistics(&st);
            down->GetRtt();
            std::this_thread::sleep_for(tick);
        }
    });
    for (std::thread& t : threads) {
        t.join();
    }
    // About 360 of the 400 packets survive the wire; the low bound leaves room for what is still
    // queued when stop is raised.
    EXPECT_GT(downCb.got.load(), 100);
    // The threads are joined by now, so no call is running while the callbacks are taken away and
    // the objects shut down.
    up->RegisterSendDataCallback(nullptr);
    EXPECT_EQ(0, up->UnInit());
    down->RegisterSendDataCallback(nullptr);
    EXPECT_EQ(0, down->Stop());
    EXPECT_EQ(0, down->UnInit());
}
