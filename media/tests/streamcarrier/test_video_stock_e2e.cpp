// Streams as stock encoders make them, through two engines with the frame
// analysis on, judged by ffmpeg: its decode of what arrived is compared
// picture by picture with its decode of the source.
//  - A table of libx264 and libx265 presets and settings on a clean link,
//    short (1 s) and long (one key frame) key-frame intervals: all delivered
//    exact, except H.264 with B-frames, which is refused by name.
//  - A host that leaves out one frame: what depends on it is refused by name
//    up to the next key frame, which is asked for; nothing delivered differs
//    from the source, and delivery resumes exact at the key frame.
#include <gtest/gtest.h>

#include <chrono>
#include <ostream>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "fa_test_support.h"
#include "video_test_support.h"

namespace {

using streamCarrier::TransportVideoFrameInfo;

constexpr int kShort = 30;  // a key frame a second at 30 frames a second
constexpr int kOneKey = 0;  // one key frame, at the start
constexpr int32_t kUnsupported = streamCarrier::TRANSPORT_VIDEO_ERR_UNSUPPORTED_STREAM;
constexpr int32_t kTooMany = streamCarrier::TRANSPORT_VIDEO_ERR_TOO_MANY_REFS;

struct Stream {
    const char* name;
    const char* codec;
    const char* preset;
    std::string params;          // -x264-params / -x265-params, the interval added
    std::vector<std::string> extra;
    int interval;                // kShort or kOneKey
    int frames;
    int32_t refusal = 0;  // 0: delivered exact; else the code frames get that the analysis does not take
};

void PrintTo(const Stream& s, std::ostream* os)
{
    *os << s.name << " " << s.codec << " " << s.preset << " " << s.params;
}

bool H265(const Stream& s)
{
    return std::string(s.codec) == "libx265";
}

const fatest::Bytes& Clip(const Stream& s)
{
    std::string p = s.params;
    if (!p.empty()) {
        p += ":";
    }
    if (s.interval == kOneKey) {
        p += H265(s) ? "keyint=-1" : "keyint=infinite";
    } else {
        const std::string k = std::to_string(s.interval);
        p += "keyint=" + k + ":min-keyint=" + k + ":scenecut=0";
    }
    std::vector<std::string> extra = {"-preset", s.preset};
    extra.insert(extra.end(), s.extra.begin(), s.extra.end());
    return fatest::Encode(s.codec, p, s.frames, extra, "160x96", "testsrc2");
}

bool IsIdr(const fatest::Bytes& f, bool h265)
{
    for (const auto& n : fatest::SplitNals(f, !h265)) {
        if (h265 ? (n.type == 19 || n.type == 20) : n.type == 5) {
            return true;
        }
    }
    return false;
}

// NAL unit type of the frame's first slice.
int SliceType(const fatest::Bytes& f, bool h265)
{
    for (const auto& n : fatest::SplitNals(f, !h265)) {
        if (h265 ? n.type < 32 : (n.type == 1 || n.type == 5)) {
            return n.type;
        }
    }
    return -1;
}

// True when `part` is `whole` with some pictures left out, order kept.
bool InOrderWithin(const std::vector<std::string>& part, const std::vector<std::string>& whole)
{
    size_t k = 0;
    for (const std::string& m : part) {
        while (k < whole.size() && whole[k] != m) {
            ++k;
        }
        if (k == whole.size()) {
            return false;
        }
        ++k;
    }
    return true;
}

struct Outcome {
    std::vector<int32_t> codes;  // SendVideoFrame's answer per source frame (1: left out)
    std::vector<sctest::Received> got;
    int keyRequests = 0;
    double seconds = 0;
};

// Sends the clip but frame `leaveOut` (-1: none) through a fresh pair of
// engines and collects what the receiving host got.
Outcome Deliver(const std::vector<fatest::Bytes>& frames, bool h265, int leaveOut, bool firstIsKey = false)
{
    Outcome o;
    sctest::EnginePair pair;
    EXPECT_TRUE(pair.Start());
    streamCarrier::RtcCmdProtocol upProto;
    streamCarrier::RtcCmdProtocol downProto;
    constexpr uint32_t kSsrc = 0x7500;
    upProto.Init(kSsrc);
    downProto.Init(kSsrc);
    auto upCb = std::make_shared<sctest::UpRecorder>();
    auto downCb = std::make_shared<sctest::DownRecorder>();
    int32_t rc = -1;
    auto down =
        sctest::MakeVideoDown(pair.Conn(1), pair.ConnId(1), kSsrc, downCb, downProto, sctest::VideoStreamOptions(), &rc);
    EXPECT_EQ(rc, 0);
    auto up =
        sctest::MakeVideoUp(pair.Conn(0), pair.ConnId(0), kSsrc, upCb, upProto, sctest::VideoStreamOptions(), &rc);
    EXPECT_EQ(rc, 0);
    const auto start = std::chrono::steady_clock::now();
    size_t taken = 0;
    std::vector<fatest::Bytes> copies = frames;  // the analysis may read the host's buffer in place
    for (size_t i = 0; i < copies.size(); ++i) {
        if (static_cast<int>(i) == leaveOut) {
            o.codes.push_back(1);
            continue;
        }
        // Faster than real time, slow enough for the engine's queue.
        std::this_thread::sleep_until(start + std::chrono::milliseconds(4 * i));
        TransportVideoFrameInfo info;
        info.data = copies[i].data();
        info.length = static_cast<uint32_t>(copies[i].size());
        info.timeStamp = static_cast<uint32_t>(1000 + i * 33);
        info.frameType = IsIdr(frames[i], h265) || (firstIsKey && i == 0) ? streamCarrier::TRANSPORT_VIDEO_FRAME_IDR
                                                : streamCarrier::TRANSPORT_VIDEO_FRAME_REF;
        info.width = 160;
        info.height = 96;
        info.codecType = h265 ? 1 : 0;
        bool drop = false;
        const int32_t r = up->SendVideoFrame(info, drop);
        o.codes.push_back(r);
        taken += r == 0 ? 1 : 0;
    }
    o.got = downCb->Wait(taken, 30);
    o.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    o.keyRequests = upCb->idr.load();
    sctest::DropVideo(up);
    sctest::DropVideo(down);
    pair.Stop();
    return o;
}

// What arrived is exactly what was taken, byte for byte and in order, and
// ffmpeg's pictures of it are the source's with the others left out.
void JudgeDelivered(const std::vector<fatest::Bytes>& frames, const Outcome& o, bool h265, bool exact)
{
    std::vector<const fatest::Bytes*> taken;
    for (size_t i = 0; i < frames.size(); ++i) {
        if (o.codes[i] == 0) {
            taken.push_back(&frames[i]);
        }
    }
    ASSERT_EQ(o.got.size(), taken.size());
    fatest::Bytes source;
    fatest::Bytes joined;
    for (size_t i = 0; i < taken.size(); ++i) {
        ASSERT_TRUE(o.got[i].data == *taken[i]) << "frame " << i << " of those taken";
        joined.insert(joined.end(), o.got[i].data.begin(), o.got[i].data.end());
    }
    for (const auto& f : frames) {
        source.insert(source.end(), f.begin(), f.end());
    }
    std::string sourceLog;
    const std::vector<std::string> want = fatest::PictureMd5(source, h265, &sourceLog);
    ASSERT_EQ(want.size(), frames.size()) << sourceLog;
    std::string log;
    const std::vector<std::string> decoded = fatest::PictureMd5(joined, h265, &log);
    EXPECT_EQ(log, "") << "ffmpeg on what arrived";
    EXPECT_EQ(decoded.size(), taken.size());
    if (exact) {
        EXPECT_EQ(decoded, want);
    } else {
        EXPECT_TRUE(InOrderWithin(decoded, want)) << "a delivered picture differs from the source";
    }
}

// ---- stock streams on a clean link ----

class StockStream : public ::testing::TestWithParam<Stream> {};

TEST_P(StockStream, DeliveredExactOrRefusedByName)
{
    const Stream& s = GetParam();
    const bool h265 = H265(s);
    const std::vector<fatest::Bytes> frames = fatest::SplitFrames(Clip(s), !h265);
    ASSERT_EQ(frames.size(), static_cast<size_t>(s.frames)) << "ffmpeg missing? run scripts/install-deps";
    const Outcome o = Deliver(frames, h265, -1);
    if (s.refusal == 0) {
        for (size_t i = 0; i < o.codes.size(); ++i) {
            ASSERT_EQ(o.codes[i], 0) << "frame " << i;
        }
        JudgeDelivered(frames, o, h265, true);
        EXPECT_EQ(o.keyRequests, 0);
        return;
    }
    // Frames the analysis does not take are refused by name; key frames start over.
    size_t refused = 0;
    for (size_t i = 0; i < o.codes.size(); ++i) {
        if (IsIdr(frames[i], h265)) {
            EXPECT_EQ(o.codes[i], 0) << "key frame " << i;
        } else if (o.codes[i] != 0) {
            EXPECT_EQ(o.codes[i], s.refusal) << "frame " << i;
            ++refused;
        }
    }
    EXPECT_GT(refused, 0u);
    JudgeDelivered(frames, o, h265, false);
}

std::string StreamName(const ::testing::TestParamInfo<Stream>& info)
{
    const int k = info.param.interval;
    return std::string(info.param.name) +
           (k == kOneKey ? "_OneKeyFrame" : (k == kShort ? "_KeyEverySecond" : "_Keyint" + std::to_string(k)));
}

std::vector<Stream> StockStreams()
{
    const std::vector<Stream> kinds = {
        {"x264Medium", "libx264", "medium", "bframes=0", {}, 0, 60},
        {"x264Slower", "libx264", "slower", "bframes=0", {}, 0, 60},
        {"x264Veryslow", "libx264", "veryslow", "bframes=0", {}, 0, 60},
        // H.264 B slices stay outside the analysis.
        {"x264MediumBFrames", "libx264", "medium", "", {}, 0, 60, kUnsupported},
        {"x264SlowerBFrames", "libx264", "slower", "", {}, 0, 60, kUnsupported},
        {"x264VeryslowBFrames", "libx264", "veryslow", "", {}, 0, 60, kUnsupported},
        {"x264ZeroLatency", "libx264", "medium", "", {"-tune", "zerolatency"}, 0, 60},
        {"x264FourSlices", "libx264", "medium", "bframes=0:slices=4", {}, 0, 60},
        {"x265Medium", "libx265", "medium", "", {}, 0, 60},
        {"x265Slower", "libx265", "slower", "", {}, 0, 60},
        {"x265Veryslow", "libx265", "veryslow", "", {}, 0, 60},
        {"x265Ref5BPyramid", "libx265", "medium", "ref=5:bframes=4:b-pyramid=1", {}, 0, 60},
        {"x265Ref6BPyramid", "libx265", "medium", "ref=6:bframes=4:b-pyramid=1", {}, 0, 60},
        // libx265 makes these only with allow-non-conformance (its level check
        // counts more references than a picture then uses): no picture uses
        // more than the 8 current references the standard allows.
        {"x265Ref7BPyramid", "libx265", "medium", "ref=7:bframes=4:b-pyramid=1:allow-non-conformance=1", {}, 0, 60},
        {"x265Ref8BPyramid", "libx265", "medium", "ref=8:bframes=4:b-pyramid=1:allow-non-conformance=1", {}, 0, 60},
        {"x265OpenGop", "libx265", "medium", "open-gop=1", {}, 0, 60},
        // Past the standard: P pictures with nine current references.
        {"x265Ref9NonConforming", "libx265", "medium", "bframes=0:ref=9:allow-non-conformance=1", {}, 0, 60, kTooMany},
    };
    std::vector<Stream> out;
    for (Stream s : kinds) {
        for (int interval : {kShort, kOneKey}) {
            s.interval = interval;
            out.push_back(s);
        }
    }
    // Long runs with one key frame: past 1000 frames since it, past the
    // 16-frame and 32-frame frame_num ranges many times, past HEVC's 256
    // picture-order values, with more references than the wire names.
    out.push_back({"x264VeryslowLong", "libx264", "veryslow", "bframes=0", {}, kOneKey, 1200});
    // Open GOP: the only IDR is the first picture, then a CRA every 2 s.
    out.push_back({"x265OpenGopLong", "libx265", "medium", "open-gop=1:ref=6", {}, 60, 1200});
    return out;
}

INSTANTIATE_TEST_SUITE_P(CleanLink, StockStream, ::testing::ValuesIn(StockStreams()), StreamName);

// ---- one frame left out by the host ----

struct LeftOut {
    const char* name;
    Stream stream;
    bool reference;  // leave out a reference picture (else one nothing references)
    size_t from = 10;  // the first frame that may be left out
    int nalType = -1;  // leave out the first picture of this NAL type instead
};

void PrintTo(const LeftOut& c, std::ostream* os)
{
    *os << c.name;
}

class FrameLeftOut : public ::testing::TestWithParam<LeftOut> {};

TEST_P(FrameLeftOut, DependantsRefusedUntilKeyFrameNothingCorrupt)
{
    const LeftOut& c = GetParam();
    const bool h265 = H265(c.stream);
    const std::vector<fatest::Bytes> frames = fatest::SplitFrames(Clip(c.stream), !h265);
    ASSERT_EQ(frames.size(), static_cast<size_t>(c.stream.frames));
    // The first picture from frame 10 on of the kind asked for: for H.264 every
    // frame of these streams is a reference; HEVC names them by NAL type.
    int leave = -1;
    for (size_t i = c.from; i < frames.size() && leave < 0; ++i) {
        const int t = SliceType(frames[i], h265);
        const bool ref = h265 ? (t == 1) : true;
        const bool nonRef = h265 && t == 0;
        if (c.nalType >= 0 ? t == c.nalType : (c.reference && ref) || (!c.reference && nonRef)) {
            leave = static_cast<int>(i);
        }
    }
    ASSERT_GE(leave, 0);
    const Outcome o = Deliver(frames, h265, leave);
    // The next point where the picture buffer starts over: an IDR, or for
    // HEVC a CRA, whose skipped leading pictures may still stand on the gap.
    size_t nextKey = frames.size();
    for (size_t i = static_cast<size_t>(leave) + 1; i < frames.size(); ++i) {
        const int t = SliceType(frames[i], h265);
        if (h265 ? (t >= 16 && t <= 21) : t == 5) {
            nextKey = i;
            break;
        }
    }
    size_t refused = 0;
    for (size_t i = 0; i < o.codes.size(); ++i) {
        if (static_cast<int>(i) == leave) {
            continue;
        }
        const int t = SliceType(frames[i], h265);
        const bool leading = h265 && (t == 8 || t == 9);  // RASL
        if (static_cast<int>(i) < leave || (i >= nextKey && !leading)) {
            EXPECT_EQ(o.codes[i], 0) << "frame " << i;
        } else if (o.codes[i] != 0) {
            EXPECT_EQ(o.codes[i], streamCarrier::TRANSPORT_VIDEO_ERR_BROKEN_CHAIN) << "frame " << i;
            ++refused;
        }
    }
    if (!c.reference) {
        EXPECT_EQ(refused, 0u) << "nothing depends on the frame left out";
        EXPECT_EQ(o.keyRequests, 0);
    } else {
        EXPECT_GT(refused, 0u);
        if (!h265) {
            // Every H.264 frame up to the next key frame stands on the one left out.
            EXPECT_EQ(refused, nextKey - static_cast<size_t>(leave) - 1);
        }
        ASSERT_LT(nextKey, frames.size()) << "the clip must hold a later key frame";
        EXPECT_GE(o.keyRequests, 1);
        EXPECT_LE(o.keyRequests, 1 + static_cast<int>(o.seconds));  // at most once a second
    }
    JudgeDelivered(frames, o, h265, false);
}

std::string LeftOutName(const ::testing::TestParamInfo<LeftOut>& info)
{
    return info.param.name;
}

// frame_num runs over 16 values with one reference (log2_max_frame_num 4) and
// over 32 with sixteen (5); 60 frames between key frames wrap either.
const LeftOut kLeftOut[] = {
    {"H264OneRefFrameNum16", {"", "libx264", "medium", "bframes=0:ref=1", {}, 60, 120}, true},
    {"H264SixteenRefsFrameNum32", {"", "libx264", "veryslow", "bframes=0", {}, 60, 120}, true},
    {"H265Reference", {"", "libx265", "medium", "", {}, 60, 120}, true},
    // 300 frames of one group: picture order runs past its 256 values.
    {"H265NonReference", {"", "libx265", "medium", "", {}, kOneKey, 300}, false},
    // The frame right after the key frame.
    {"H264RightAfterKey", {"", "libx264", "medium", "bframes=0:ref=1", {}, 60, 120}, true, 1},
    // An open group's random-access point; the next one starts over.
    {"H265OpenGopCra", {"", "libx265", "medium", "open-gop=1", {}, 30, 120}, true, 10, 21},
};

INSTANTIATE_TEST_SUITE_P(HostLeavesOut, FrameLeftOut, ::testing::ValuesIn(kLeftOut), LeftOutName);

// A host that starts an open-group stream at a CRA, flagged as its key frame
// as the encoder flags it: the leading pictures that stand on what came
// before it are refused by name, and nothing delivered differs from ffmpeg's
// decode of what was sent.
TEST(HostLeavesOut, StreamStartingAtCra)
{
    const Stream s{"", "libx265", "medium", "open-gop=1", {}, 30, 120};
    const std::vector<fatest::Bytes> all = fatest::SplitFrames(Clip(s), false);
    ASSERT_EQ(all.size(), 120u);
    size_t cra = 1;
    while (cra < all.size() && SliceType(all[cra], true) != 21) {
        ++cra;
    }
    ASSERT_LT(cra, all.size());
    const std::vector<fatest::Bytes> frames(all.begin() + static_cast<long>(cra), all.end());
    const Outcome o = Deliver(frames, true, -1, true);
    size_t rasl = 0;
    for (size_t i = 1; i < frames.size() && SliceType(frames[i], true) != 21; ++i) {
        const int t = SliceType(frames[i], true);
        if (t == 8 || t == 9) {
            EXPECT_EQ(o.codes[i], streamCarrier::TRANSPORT_VIDEO_ERR_BROKEN_CHAIN) << "frame " << i;
            ++rasl;
        }
    }
    EXPECT_GT(rasl, 0u) << "the clip must hold leading pictures";
    fatest::Bytes source;
    fatest::Bytes joined;
    size_t taken = 0;
    for (size_t i = 0; i < frames.size(); ++i) {
        source.insert(source.end(), frames[i].begin(), frames[i].end());
        if (o.codes[i] == 0) {
            ++taken;
        }
    }
    for (const auto& g : o.got) {
        joined.insert(joined.end(), g.data.begin(), g.data.end());
    }
    EXPECT_EQ(o.codes[0], 0) << "the CRA starts the stream";
    ASSERT_EQ(o.got.size(), taken);
    std::string log;
    const std::vector<std::string> want = fatest::PictureMd5(source, true, &log);
    log.clear();
    const std::vector<std::string> decoded = fatest::PictureMd5(joined, true, &log);
    EXPECT_EQ(log, "") << "ffmpeg on what arrived";
    EXPECT_EQ(decoded.size(), o.got.size());
    EXPECT_TRUE(InOrderWithin(decoded, want)) << "a delivered picture differs from the source";
}

// A new resolution at a key frame (new parameter sets mid-stream), for
// either codec: delivered exact.
TEST(CleanLink, NewResolutionAtKeyFrame)
{
    for (const bool h265 : {false, true}) {
        SCOPED_TRACE(h265 ? "libx265" : "libx264");
        const std::string codec = h265 ? "libx265" : "libx264";
        const std::string params = h265 ? "keyint=30:min-keyint=30:scenecut=0" : "bframes=0:keyint=30:min-keyint=30:scenecut=0";
        std::vector<fatest::Bytes> frames = fatest::SplitFrames(
            fatest::Encode(codec, params, 45, {"-preset", "medium"}, "160x96", "testsrc2"), !h265);
        const std::vector<fatest::Bytes> big = fatest::SplitFrames(
            fatest::Encode(codec, params, 45, {"-preset", "medium"}, "320x192", "testsrc2"), !h265);
        ASSERT_EQ(frames.size() + big.size(), 90u);
        frames.insert(frames.end(), big.begin(), big.end());
        const Outcome o = Deliver(frames, h265, -1);
        for (size_t i = 0; i < o.codes.size(); ++i) {
            ASSERT_EQ(o.codes[i], 0) << "frame " << i;
        }
        JudgeDelivered(frames, o, h265, true);
    }
}

}  // namespace
