// Two frame connections over real sockets with their own processing threads:
// libx264 video, Opus audio and commands both ways, with SRTP heartbeats from
// the real heartbeat timers; straight and through a lossy, jittering relay.
#include <gtest/gtest.h>

#include <opus/opus.h>

#include <chrono>
#include <cmath>
#include <thread>

#include "audio_test_support.h"
#include "common/heartBeat/RtcHeartbeat.h"
#include "fa_test_support.h"
#include "sc_test_support.h"
#include "frame_conn_fixture.h"
#include "utils/RtcTimerMgr.h"
#include "video_test_support.h"

namespace {

using sctest::FBytes;

// The sending and the receiving stream of each flow are created with the same SSRC. In the command
// names the digits give the direction: 01 runs from side 0 to side 1, 10 the other way.
constexpr uint32_t kVideoSsrc = 0x20000010;
constexpr uint32_t kAudioSsrc = 0x10000010;
constexpr uint32_t kCmdSsrc01 = 0x30000010;
constexpr uint32_t kCmdSsrc10 = 0x30000020;

// Keeps a copy of each external command in arrival order. The mutex is needed because the test
// thread polls Got() while commands are still coming in, so Got() hands back a copy instead of a
// reference into the growing vector.
class CmdHost : public streamCarrier::IStreamCarrierCmdDownStreamCallback {
public:
    void OnExternalCmd(const uint8_t* data, uint32_t length) override
    {
        std::lock_guard<std::mutex> lk(mu);
        got.emplace_back(data, data + length);
    }
    void OnInternalCmd(const uint8_t*, uint32_t) override {}
    std::vector<FBytes> Got()
    {
        std::lock_guard<std::mutex> lk(mu);
        return got;
    }
    std::mutex mu;
    std::vector<FBytes> got;
};

// Ignores the events; the heartbeat checks read what the pair recorded for each side instead.
class HeartEvents : public IStreamCarrierEventCb {
public:
    void OnHeartbeatEvent(TransportHeartbeatEvent&) override {}
};

// Builds the command for index i deterministically, so the checks can rebuild it instead of
// storing what was sent. Lengths run from 20 to 919 bytes: i = 10000 gives 20 + 370000 % 900 = 120
// bytes.
FBytes Command(int i)
{
    FBytes c(20 + (i * 37) % 900);
    for (size_t k = 0; k < c.size(); ++k) {
        c[k] = static_cast<uint8_t>(i * 13 + k);
    }
    // The first two bytes carry the index, high byte first, over the pattern: 10000 becomes 0x27
    // 0x10. Any two indices below 65536 therefore give different commands.
    c[0] = static_cast<uint8_t>(i >> 8);
    c[1] = static_cast<uint8_t>(i);
    return c;
}

// Looks through all NAL units because parameter sets or SEI may come before the slice; in H.264,
// type 5 is a slice of an IDR picture.
bool IsIdr(const fatest::Bytes& f)
{
    for (const auto& n : fatest::SplitNals(f, true)) {
        if (n.type == 5) {
            return true;
        }
    }
    return false;
}

// Sends five seconds of paced media from side 0 to side 1 and commands both ways, waits for the
// stragglers, then compares what arrived with what was sent. Video and commands must arrive
// complete, in order and byte for byte, also with loss; audio may lose some packets. The lossy
// flag does not create the loss, which comes from the options: it only widens the video jitter
// buffer and demands that the relay really dropped something.
void RunBothWays(sctest::FramePair::Options options, bool lossy)
{
    // Side 0 receives only commands: its receive thread runs from the start.
    options.frame.startDownThread = 1;
    sctest::LogCapture logs;
    // The heartbeats below run on these timers, so the manager has to be initialised before the
    // first Start().
    RtcTimerMgr::GetInst()->Init();
    sctest::FramePair pair(options);
    ASSERT_TRUE(pair.Start());

    // Heartbeats of both kinds from the real timers.
    TransportHeartConfig config;
    config.values[0] = 1;
    HeartEvents events;
    // Held by pointer because the callbacks below capture raw addresses: when side 1 adds its two
    // heartbeats the vector may reallocate, but the objects of side 0 stay where they are.
    std::vector<std::unique_ptr<RtcHeartbeat>> beats;
    for (int side = 0; side < 2; ++side) {
        for (TransportStreamType kind : {TRANSPORT_STREAM_AUDIO, TRANSPORT_STREAM_VIDEO}) {
            beats.emplace_back(new RtcHeartbeat());
            beats.back()->Init(config, pair.Side(side).ConnPtr(), &events, kind, TransportEnvironment());
            beats.back()->Start();
        }
        // An answered heartbeat moves its timer from the start-up period to the configured one.
        RtcHeartbeat* a = beats[beats.size() - 2].get();
        // The inner loop appends audio before video, so for either side the last element is video
        // and the one before it audio. Changing the order of the kinds would swap the two.
        RtcHeartbeat* v = beats.back().get();
        pair.Side(side).onHeartbeat = [a, v](TransportStreamType kind) {
            (kind == TRANSPORT_STREAM_AUDIO ? a : v)->OnRecvHeartbeat(true);
        };
    }

    // Without B-frames the coding order is the display order, so timestamps rising with the frame
    // index are right. A key frame comes at least every 60 frames, so the 150 frames hold several.
    const fatest::Bytes& stream = fatest::Encode("libx264", "keyint=60:weightp=0:bframes=0", 150, {"-profile:v", "main"});
    const std::vector<fatest::Bytes> frames = fatest::SplitFrames(stream, true);
    ASSERT_EQ(frames.size(), 150u);
    // 250 packets of 20 ms fill the 5000 ms of the sending loop exactly.
    const std::vector<sctest::Bytes> opus = sctest::OpusTone(250);

    auto videoDown = std::make_shared<sctest::DownRecorder>();
    auto videoUp = std::make_shared<sctest::UpRecorder>();
    auto audioDown = std::make_shared<sctest::DownHost>();
    auto audioUp = std::make_shared<sctest::UpHost>();
    auto cmdAt1 = std::make_shared<CmdHost>();
    auto cmdAt0 = std::make_shared<CmdHost>();

    streamCarrier::TransportStreamDownParam vd;
    vd.ssrc = kVideoSsrc;
    vd.jbDelay.minDelay = lossy ? 300 : 0;  // room for retransmission rounds
    // For each flow the receiving stream is created before the sending one, so a receiver exists
    // by the time the first packet leaves.
    ASSERT_NE(pair.Conn(1).CreateVideoDownStream(vd, videoDown, streamCarrier::TransportVideoDownParam()), nullptr);
    streamCarrier::TransportStreamUpParam vu;
    vu.ssrc = kVideoSsrc;
    vu.streamUid = 77;
    vu.minBitrate = 300;
    vu.maxBitrate = 4000;
    streamCarrier::TransportVideoUpParam vup;
    vup.enableFrameAnalysis = 1;  // the stream finds each frame's references
    auto video = pair.Conn(0).CreateVideoUpStream(vu, videoUp, vup);
    ASSERT_NE(video, nullptr);

    AudioParameters ap;
    streamCarrier::TransportStreamDownParam ad;
    ad.ssrc = kAudioSsrc;
    ad.jbDelay.policy = 3;
    auto audioRecv = pair.Conn(1).CreateAudioDownStream(ad, audioDown, ap);
    ASSERT_NE(audioRecv, nullptr);
    streamCarrier::TransportStreamUpParam au;
    au.ssrc = kAudioSsrc;
    au.minBitrate = 30;
    au.maxBitrate = 256;
    auto audio = pair.Conn(0).CreateAudioUpStream(au, audioUp, ap);
    ASSERT_NE(audio, nullptr);

    // Order is requested here and again on each command. The checks compare position i with
    // Command(i), so a swap fails them even if nothing is lost.
    streamCarrier::TransportCmdUpParam ordered;
    ordered.deliveryMode = 1;
    streamCarrier::TransportStreamDownParam cd;
    cd.ssrc = kCmdSsrc01;
    ASSERT_NE(pair.Conn(1).CreateCmdDownStream(cd, cmdAt1), nullptr);
    cd.ssrc = kCmdSsrc10;
    ASSERT_NE(pair.Conn(0).CreateCmdDownStream(cd, cmdAt0), nullptr);
    streamCarrier::TransportStreamUpParam cu;
    cu.ssrc = kCmdSsrc01;
    auto cmd01 = pair.Conn(0).CreateCmdUpStream(cu, nullptr, ordered);
    cu.ssrc = kCmdSsrc10;
    auto cmd10 = pair.Conn(1).CreateCmdUpStream(cu, nullptr, ordered);
    ASSERT_NE(cmd01, nullptr);
    ASSERT_NE(cmd10, nullptr);

    std::atomic<bool> stop{false};
    // Pulls audio every 10 ms, as a playback device would. Until the join below, use only EXPECT
    // in the test body: a failing ASSERT returns from the function, and destroying a thread that
    // is still joinable terminates the process.
    std::thread playout([&] {
        auto next = std::chrono::steady_clock::now();
        while (!stop.load()) {
            streamCarrier::TransportAudioDownFrameInfo f;
            (void)audioRecv->GetAudioFrame(f);
            // Advancing a fixed deadline keeps the time spent in GetAudioFrame from adding to the
            // period.
            next += std::chrono::milliseconds(10);
            std::this_thread::sleep_until(next);
        }
    });

    // 5 s: a video frame every 33 ms, audio every 20 ms, a command each way every 50 ms.
    const auto start = std::chrono::steady_clock::now();
    int sentCmds = 0;
    size_t nextVideo = 0;
    for (int ms = 0; ms < 5000; ms += 10) {
        // Ticks are measured from the common start, so a slow tick is caught up instead of
        // delaying all later ones.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(ms));
        if (ms % 20 == 0 && ms / 20 < static_cast<int>(opus.size())) {
            // Sent from a copy, so that opus stays the untouched reference for the comparison at
            // the end.
            sctest::Bytes a = opus[static_cast<size_t>(ms / 20)];
            streamCarrier::TransportAudioUpFrameInfo f;
            f.data = a.data();
            f.dataSize = static_cast<uint32_t>(a.size());
            EXPECT_EQ(audio->SendAudioFrame(f), 0);
        }
        // Frame n leaves on the first 10 ms tick at or after n * 33: frame 1 is due at 33 and goes
        // out at 40. The last one, 149, is due at 4917 and goes out at 4920, so all frames fit
        // into the loop.
        while (nextVideo < frames.size() && static_cast<int>(nextVideo) * 33 <= ms) {
            fatest::Bytes f = frames[nextVideo];
            streamCarrier::TransportVideoFrameInfo info;
            info.data = f.data();
            info.length = static_cast<uint32_t>(f.size());
            info.timeStamp = static_cast<uint32_t>(nextVideo * 33);
            info.frameType = IsIdr(f) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
            info.width = 320;
            info.height = 240;
            bool drop = false;
            EXPECT_EQ(video->SendVideoFrame(info, drop), 0) << nextVideo;
            ++nextVideo;
        }
        // Ticks 0, 50, ... 4950 make 100 commands in each direction.
        if (ms % 50 == 0) {
            FBytes c = Command(sentCmds);
            streamCarrier::TransportCmdDataInfo d;
            d.data = c.data();
            d.length = static_cast<uint32_t>(c.size());
            d.isOrdered = true;
            d.noDstUid = true;
            EXPECT_EQ(cmd01->SendData(d), 0);
            // The offset of 10000 keeps the two directions apart: a command delivered to the wrong
            // side cannot match there.
            FBytes c2 = Command(10000 + sentCmds);
            d.data = c2.data();
            d.length = static_cast<uint32_t>(c2.size());
            EXPECT_EQ(cmd10->SendData(d), 0);
            ++sentCmds;
        }
    }
    const std::vector<sctest::Received> got = videoDown->Wait(frames.size(), 15);
    // Polls for up to 100 * 50 ms, about 5 s, and leaves early once both sides have everything.
    // Running out of time is not an error here; the size checks below report it.
    for (int i = 0; i < 100 && (cmdAt1->Got().size() < static_cast<size_t>(sentCmds) ||
                                cmdAt0->Got().size() < static_cast<size_t>(sentCmds));
         ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    stop.store(true);
    playout.join();

    // Runs before the size check because that one ends the test. If frame 7 were missing, got[7]
    // would hold frame 8, and the message names index 7 besides the count.
    for (size_t i = 0; i < got.size() && i < frames.size(); ++i) {
        if (got[i].data != frames[i]) {
            ADD_FAILURE() << "first difference at frame " << i << " of " << got.size();
            break;
        }
    }
    ASSERT_EQ(got.size(), frames.size());
    for (size_t i = 0; i < got.size(); ++i) {
        ASSERT_EQ(got[i].data, frames[i]) << "frame " << i;
    }
    const auto at1 = cmdAt1->Got();
    const auto at0 = cmdAt0->Got();
    for (size_t i = 0; i < at1.size(); ++i) {
        if (at1[i] != Command(static_cast<int>(i))) {
            ADD_FAILURE() << "commands 0->1 differ first at " << i << " of " << at1.size();
            break;
        }
    }
    for (size_t i = 0; i < at0.size(); ++i) {
        if (at0[i] != Command(10000 + static_cast<int>(i))) {
            ADD_FAILURE() << "commands 1->0 differ first at " << i;
            break;
        }
    }
    // The captured log is written before the assertion below, which would return first.
    if (at1.size() != static_cast<size_t>(sentCmds)) {
        if (FILE* f = std::fopen("/tmp/i96-e2e.log", "w")) {
            for (const auto& l : logs.Lines()) {
                std::fprintf(f, "%s\n", l.text.c_str());
            }
            std::fclose(f);
        }
    }
    ASSERT_EQ(at1.size(), static_cast<size_t>(sentCmds)) << "0->1; 1->0 got " << at0.size();
    ASSERT_EQ(at0.size(), static_cast<size_t>(sentCmds));
    for (int i = 0; i < sentCmds; ++i) {
        ASSERT_EQ(at1[static_cast<size_t>(i)], Command(i)) << i;
        ASSERT_EQ(at0[static_cast<size_t>(i)], Command(10000 + i)) << i;
    }
    // Audio: most frames reach the decoder, each as it was sent.
    const auto inputs = audioDown->Inputs();
    // With 250 packets the bound is 200, so at least 201 must get through.
    EXPECT_GT(inputs.size(), opus.size() * 8 / 10);
    size_t matched = 0;
    // An input may match any sent packet, since gaps shift the positions; this catches altered
    // content.
    for (const auto& in : inputs) {
        for (const auto& o : opus) {
            if (in == o) {
                ++matched;
                break;
            }
        }
    }
    EXPECT_EQ(matched, inputs.size());
    // Protected heartbeats of both kinds crossed both ways.
    for (int side = 0; side < 2; ++side) {
        bool audioBeat = false;
        bool videoBeat = false;
        for (const auto& h : pair.Side(side).Heartbeats()) {
            audioBeat |= h.kind == TRANSPORT_STREAM_AUDIO;
            videoBeat |= h.kind == TRANSPORT_STREAM_VIDEO;
        }
        EXPECT_TRUE(audioBeat && videoBeat) << side;
        EXPECT_EQ(pair.Side(side).heartbeatsRefused.load(), 0u);
    }
    if (lossy) {
        // Without this the lossy run could pass on a relay that dropped nothing.
        EXPECT_GT(pair.RelayStats(0).lost, 0u);
    }
    // The groups sum the streams, and keep their totals once they are gone.
    uint64_t videoBytes = 0;
    for (const auto& f : frames) {
        videoBytes += f.size();
    }
    // The first pass reads the statistics with the streams alive and ends by deleting the video
    // stream on both sides. The second expects the same byte totals with a video stream count of
    // 0, while audio and commands still count 1.
    for (bool deleted : {false, true}) {
        SCOPED_TRACE(deleted ? "after deletion" : "live");
        streamCarrier::TransportSendConnectionStatistics up;
        streamCarrier::TransportRecvConnectionStatistics down;
        ASSERT_EQ(pair.Conn(0).GetUpStatistics(up), 0);
        ASSERT_EQ(pair.Conn(1).GetDownStatistics(down), 0);
        // Both ends must equal the sum of the frame sizes exactly, so headers and retransmissions
        // must not be counted in.
        EXPECT_EQ(up.video0.totalBytes, videoBytes);
        EXPECT_EQ(down.video0.totalBytes, videoBytes);
        EXPECT_EQ(up.video0.streamCount, deleted ? 0u : 1u);
        EXPECT_EQ(down.video0.streamCount, deleted ? 0u : 1u);
        EXPECT_EQ(up.audio.streamCount, 1u);
        EXPECT_EQ(up.cmd.streamCount, 1u);
        EXPECT_GT(up.cmd.totalBytes, 0u);
        EXPECT_GT(down.totalSendPackets, 0u);
        if (!deleted) {
            pair.Conn(0).DeleteVideoStream(kVideoSsrc);
            pair.Conn(1).DeleteVideoStream(kVideoSsrc);
        }
    }
    for (auto& b : beats) {
        b->Exit();
    }
    beats.clear();
    pair.Stop();
    RtcTimerMgr::GetInst()->UnInit();
}

TEST(FrameConnectionE2E, VideoAudioAndCommandsBothWaysOverSockets)
{
    RunBothWays(sctest::FramePair::Options(), false);
}

TEST(FrameConnectionE2E, ThroughALossyJitteringRelay)
{
    sctest::FramePair::Options o;
    o.relay = true;
    // Both directions get the same 10 ms delay, 10 ms jitter and 2 % loss, about one packet in 50,
    // so feedback to the sender suffers as well as media.
    for (linksim::DirectionParams* d : {&o.toSide1, &o.toSide0}) {
        d->delay_us = 10000;
        d->jitter_us = 10000;
        d->loss = 0.02;
    }
    RunBothWays(o, true);
}

}  // namespace
