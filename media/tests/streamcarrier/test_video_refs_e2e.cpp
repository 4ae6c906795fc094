// libx265 B-frames (both reference lists in use) through a link whose capacity
// steps from 8 to 1.5 Mbit/s under a 3 Mbit/s clip, and through 10 % random
// loss. Whatever the engine gives up or the link loses, no picture reaches
// the host without its references: ffmpeg decodes what arrived without a
// reference error, and every picture it decodes equals one of the source's.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <set>
#include <string>

#include "fa_test_support.h"
#include "video_test_support.h"

namespace {

constexpr int kFrames = 180;  // 6 s at 30 frames per second
constexpr uint32_t kSsrc = 0x7300;

const fatest::Bytes& Clip()
{
    return fatest::Encode("libx265",
                          "keyint=30:min-keyint=30:open-gop=0:bframes=3:ref=2:bitrate=3000:vbv-maxrate=3000:"
                          "vbv-bufsize=1500",
                          kFrames, {"-preset", "ultrafast"}, "320x240", "testsrc2");
}

bool IsIdr(const fatest::Bytes& f)
{
    for (const auto& n : fatest::SplitNals(f, false)) {
        if (n.type == 19 || n.type == 20) {
            return true;
        }
    }
    return false;
}

void SendClip(sctest::EnginePair::Options options, uint32_t sendTimeoutMs = 1000)
{
    const fatest::Bytes& stream = Clip();
    std::vector<fatest::Bytes> frames = fatest::SplitFrames(stream, false);
    ASSERT_EQ(frames.size(), static_cast<size_t>(kFrames)) << "ffmpeg missing? run scripts/install-deps";
    std::string sourceLog;
    const std::vector<std::string> source = fatest::PictureMd5(stream, true, &sourceLog);
    ASSERT_EQ(source.size(), frames.size());
    const std::set<std::string> sourceSet(source.begin(), source.end());

    sctest::EnginePair pair(std::move(options));
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    auto upCb = std::make_shared<sctest::UpRecorder>();
    auto downCb = std::make_shared<sctest::DownRecorder>();
    int32_t rc = -1;
    auto down = sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kSsrc, downCb, downProto,
                                      sctest::VideoStreamOptions(), &rc);
    ASSERT_EQ(rc, 0);
    sctest::VideoStreamOptions o;
    o.uid = kSsrc;
    auto up = sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), kSsrc, upCb, upProto, o, &rc);
    ASSERT_EQ(rc, 0);
    QueltoErrorCorrectionParams ec{0, 1};
    ASSERT_EQ(up->QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 2, &ec), 0);
    ASSERT_EQ(down->QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 2, &ec), 0);
    // The engine gives up a queue that would take longer than this to send.
    QueltoSteamSendTimeoutParams timeout{sendTimeoutMs};
    ASSERT_EQ(up->QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 11, &timeout), 0);

    const auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        std::this_thread::sleep_until(start + std::chrono::microseconds(33333 * i));
        streamCarrier::TransportVideoFrameInfo info;
        info.data = frames[i].data();
        info.length = static_cast<uint32_t>(frames[i].size());
        info.timeStamp = static_cast<uint32_t>(i * 33);
        info.frameType = IsIdr(frames[i]) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                          : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.width = 320;
        info.height = 240;
        info.codecType = 1;
        bool drop = false;
        taken += up->SendVideoFrame(info, drop) == 0 ? 1 : 0;
    }
    EXPECT_EQ(taken, frames.size());  // the sender refuses nothing: every reference was sent
    // Whatever is still on its way: the last frames' bytes, then a quiet second.
    size_t count = 0;
    for (int quiet = 0; quiet < 10;) {
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        const size_t now = downCb->Count();
        quiet = now == count ? quiet + 1 : 0;
        count = now;
    }
    const std::vector<sctest::Received> got = downCb->Wait(0, 0);
    sctest::DropVideo(up);
    sctest::DropVideo(down);
    pair.Stop();

    ASSERT_GT(got.size(), 0u);
    fatest::Bytes joined;
    for (const auto& g : got) {
        joined.insert(joined.end(), g.data.begin(), g.data.end());
    }
    std::string log;
    const std::vector<std::string> decoded = fatest::PictureMd5(joined, true, &log);
    EXPECT_EQ(log.find("Could not find ref"), std::string::npos) << log;
    EXPECT_EQ(decoded.size(), got.size()) << log;
    size_t foreign = 0;
    for (const std::string& m : decoded) {
        foreign += sourceSet.count(m) == 0 ? 1 : 0;
    }
    EXPECT_EQ(foreign, 0u) << "pictures that differ from the source";
    std::printf("delivered %zu of %zu frames, key-frame requests %d, relay lost %llu dropped %llu\n", got.size(),
                frames.size(), upCb->idr.load(), static_cast<unsigned long long>(pair.RelayStats(0).lost),
                static_cast<unsigned long long>(pair.RelayStats(0).queue_drops));
}

// Two seconds in, the link falls to half the clip's rate; with a short send
// time-out the engine gives up its queue again and again, between the
// pictures of a B pyramid.
TEST(VideoReferences, BFramesThroughACapacityStep)
{
    sctest::EnginePair::Options o;
    o.relay = true;
    o.toSide1.rate_bps = 8000000;
    o.toSide1.queue_limit_bytes = 150000;
    o.toSide1.steps = {{2000000, 1500000}};
    SendClip(o, 200);
}

// The same step on a stream that set no send time-out: its queue is given up
// past the latency budget of live video, again only whole up to a key frame.
TEST(VideoReferences, BFramesThroughACapacityStepWithTheDefaultBudget)
{
    sctest::EnginePair::Options o;
    o.relay = true;
    o.toSide1.rate_bps = 8000000;
    o.toSide1.queue_limit_bytes = 150000;
    o.toSide1.steps = {{2000000, 1500000}};
    SendClip(o, 0);
}

// 10 % random loss in both directions, repaired by retransmission where it
// can be in time.
TEST(VideoReferences, BFramesThroughTenPercentLoss)
{
    sctest::EnginePair::Options o;
    o.relay = true;
    o.toSide1.loss = 0.10;
    o.toSide0.loss = 0.10;
    o.seed = 11;
    SendClip(o);
}

}  // namespace
