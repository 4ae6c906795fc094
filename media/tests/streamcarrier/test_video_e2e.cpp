// Long runs: 600 libx265 (open GOP) and 600 libx264 main frames at 60 frames
// per second through two video streams over two engines, with the analysis
// on; ffmpeg decodes what arrived and its framemd5 must match the original's.
// Once directly, once through a relay with loss and jitter in both directions,
// where retransmission has to repair every loss.
#include <gtest/gtest.h>

#include <cstdio>
#include <string>

#include "fa_test_support.h"
#include "video_test_support.h"

namespace {

struct Run {
    const char* codec;
    const char* params;
    std::vector<std::string> extra;
    uint32_t ssrc;
};

// The order matters: the code below takes index 0 to be H.265 and index 1 to be H.264.
const Run kRuns[] = {
    {"libx265", "keyint=60:min-keyint=60:open-gop=1", {}, 0x7100},
    {"libx264", "keyint=60:weightp=0:bframes=0", {"-profile:v", "main"}, 0x7200},
};

// Only IDR pictures count: NAL types 19 and 20 in H.265, type 5 in H.264. CRA pictures (type 21),
// which open GOP allows at later keyframes, return false and are sent as reference frames.
bool IsRefresh(const fatest::Bytes& f, bool h265)
{
    for (const auto& n : fatest::SplitNals(f, !h265)) {
        if (h265 ? (n.type == 19 || n.type == 20) : n.type == 5) {
            return true;
        }
    }
    return false;
}

// Returns one checksum line per decoded frame, so two results are equal only if the same pictures
// come out in the same order. A failed ffmpeg run is recorded as a test failure, but the function
// still returns what it got.
std::string FrameMd5(const fatest::Bytes& stream, bool h265)
{
    const std::string path = fatest::WriteTemp(stream);
    int st = 0;
    std::string out = fatest::RunTool({"ffmpeg", "-nostdin", "-loglevel", "error", "-f", h265 ? "hevc" : "h264", "-i",
                                       path, "-f", "framemd5", "-"},
                                      &st);
    unlink(path.c_str());
    EXPECT_EQ(st, 0) << out;
    // Keep the per-frame lines only.
    std::string lines;
    size_t pos = 0;
    while (pos < out.size()) {
        // A last line without a newline ends at the text's length; pos then moves past it and the
        // loop stops.
        size_t end = out.find('\n', pos);
        if (end == std::string::npos) {
            end = out.size();
        }
        if (out[pos] != '#') {
            lines += out.substr(pos, end - pos) + "\n";
        }
        pos = end + 1;
    }
    return lines;
}

// Sends both codecs from side 0 to side 1; maxIdr is the highest idr count the sender's recorder
// may show at the end. The return type is void because a failing ASSERT leaves the function with a
// plain return.
void Integrity(sctest::EnginePair::Options options, int maxIdr)
{
    sctest::EnginePair pair(std::move(options));
    ASSERT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    std::vector<std::shared_ptr<streamCarrier::QueltoVideoStream>> streams;
    std::vector<std::shared_ptr<sctest::UpRecorder>> ups;
    std::vector<std::shared_ptr<sctest::DownRecorder>> downs;
    std::vector<std::vector<fatest::Bytes>> frames;
    std::vector<std::string> md5;
    for (const Run& r : kRuns) {
        const bool h265 = std::string(r.codec) == "libx265";
        const fatest::Bytes& s = fatest::Encode(r.codec, r.params, 600, r.extra);
        frames.push_back(fatest::SplitFrames(s, !h265));
        ASSERT_EQ(frames.back().size(), 600u);
        md5.push_back(FrameMd5(s, h265));
        ups.push_back(std::make_shared<sctest::UpRecorder>());
        downs.push_back(std::make_shared<sctest::DownRecorder>());
        int32_t rc = -1;
        // The receiver is made before its sender, so streams holds down, up, down, up: even
        // indexes receive, and 2 * k + 1 sends codec k.
        streams.push_back(sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), r.ssrc, downs.back(), downProto,
                                                sctest::VideoStreamOptions(), &rc));
        ASSERT_EQ(rc, 0);
        sctest::VideoStreamOptions o;
        o.uid = r.ssrc;
        streams.push_back(sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), r.ssrc, ups.back(), upProto, o, &rc));
        ASSERT_EQ(rc, 0);
    }
    // Retransmission on, no FEC, as the connection sets it up.
    QueltoErrorCorrectionParams ec{0, 1};
    for (size_t k = 0; k < streams.size(); ++k) {
        ASSERT_EQ(streams[k]->QueltoStreamSetParamsAdaptor(__PRETTY_FUNCTION__, __LINE__, 2, &ec), 0);
        if (k % 2 == 0) {
            // Room in the jitter buffer for a retransmission round.
            streamCarrier::TransportJbDelayParams jb;
            jb.minDelay = 150;
            ASSERT_EQ(streams[k]->SetJbDelayParams(jb), 0);
        }
    }
    const auto start = std::chrono::steady_clock::now();
    for (size_t i = 0; i < 600; ++i) {
        // Each wake-up is counted from the start, not from the previous frame, so one slow send
        // does not push back the rest; frame 599 is due at about 9.98 s.
        std::this_thread::sleep_until(start + std::chrono::microseconds(16667 * i));
        for (size_t k = 0; k < 2; ++k) {
            const bool h265 = k == 0;
            fatest::Bytes& f = frames[k][i];
            streamCarrier::TransportVideoFrameInfo info;
            info.data = f.data();
            info.length = static_cast<uint32_t>(f.size());
            info.timeStamp = static_cast<uint32_t>(i * 16);
            info.frameType = IsRefresh(f, h265) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                                : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
            info.width = 320;
            info.height = 240;
            info.codecType = h265 ? 1 : 0;
            bool drop = false;
            ASSERT_EQ(streams[2 * k + 1]->SendVideoFrame(info, drop), 0) << k << " " << i;
        }
    }
    for (size_t k = 0; k < 2; ++k) {
        SCOPED_TRACE(kRuns[k].codec);
        std::vector<sctest::Received> got = downs[k]->Wait(600, 20);
        EXPECT_EQ(got.size(), 600u);
        // The frames are joined into one stream in the order they came, so a missing, swapped or
        // damaged frame shows in the checksums.
        fatest::Bytes joined;
        for (const auto& g : got) {
            joined.insert(joined.end(), g.data.begin(), g.data.end());
        }
        EXPECT_EQ(FrameMd5(joined, k == 0), md5[k]);
        EXPECT_LE(ups[k]->idr.load(), maxIdr);
    }
    // Without the relay nothing is counted as sent and the check is skipped. With it, a run that
    // lost nothing would prove nothing about repair.
    if (pair.RelayStats(0).sent != 0) {
        // The link did lose in both directions: media one way, feedback the other.
        EXPECT_GT(pair.RelayStats(0).lost, 0u);
        EXPECT_GT(pair.RelayStats(1).lost, 0u);
    }
    // The streams were made on the pair's connections, so they are dropped before it stops.
    for (auto& s : streams) {
        sctest::DropVideo(s);
    }
    pair.Stop();
}

TEST(VideoIntegrity, SixHundredFramesPerCodecDecodeAlike)
{
    Integrity(sctest::EnginePair::Options(), 0);
}

TEST(VideoIntegrity, LossAndJitterAreRepaired)
{
    // Side 0 sends, so toSide1 hits the media and toSide0 the feedback: 2 % of each is lost, and
    // retransmission must work although its own requests can go missing.
    sctest::EnginePair::Options o;
    o.relay = true;
    o.toSide1.loss = 0.02;
    o.toSide1.jitter_us = 10000;
    o.toSide0.loss = 0.02;
    o.toSide0.jitter_us = 10000;
    o.seed = 7;
    Integrity(o, 1);
}

}  // namespace
