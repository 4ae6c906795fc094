// Drop advice and video statistics on virtual time.
#include <gtest/gtest.h>

#include <cstring>

#include "queltoAdapter/QueltoPacingStatus.h"
#include "queltoAdapter/QueltoVideoStats.h"
#include "sc_test_support.h"

namespace {

// The rows test two separate drop rules. For the low targets the real bitrate may reach 130 % of
// expect: 2 x 8125 x 8 / 1000 = 130 passes, while 8188 bytes give 131 and a drop. With total set,
// the backlog may reach three frames' share: 8000 kbit/s is 1000000 bytes a second, or 40000 per
// frame at 25 fps, so 120000 passes and 120001 drops.
struct PacingCase {
    const char* name;
    uint32_t expect;     // target encoder bitrate
    uint32_t total;      // stream bandwidth
    uint32_t cached;     // send-queue backlog
    uint32_t frames;     // frames fed
    int64_t spacingMs;   // between frames
    uint32_t frameSize;
    bool drop;
};

// Two frames 501 ms apart make the byte window span; real bitrate =
// 2 frames x size x 8 / 1000.
const PacingCase kCases[] = {
    {"target 100, real 130", 100, 0, 0, 2, 501, 8125, false},
    {"target 100, real 131", 100, 0, 0, 2, 501, 8188, true},
    {"target 1, real 1", 1, 0, 0, 2, 501, 100, false},
    {"target 1, real 2", 1, 0, 0, 2, 501, 125, true},
    {"target 120 never overshoots", 120, 0, 0, 2, 501, 100000, false},
    {"target 0 never overshoots", 0, 0, 0, 2, 501, 100000, false},
    {"one byte entry gives no real bitrate", 100, 0, 0, 1, 0, 1000000, false},
    {"window not yet 500 ms", 100, 0, 0, 2, 500, 100000, false},
    {"8000 kbit/s at 25 fps, backlog 120000", 0, 8000, 120000, 25, 40, 1000, false},
    {"8000 kbit/s at 25 fps, backlog 120001", 0, 8000, 120001, 25, 40, 1000, true},
    {"no frame rate: the full second's bytes, 3000000", 0, 8000, 3000000, 1, 0, 1000, false},
    {"no frame rate: the full second's bytes, 3000001", 0, 8000, 3000001, 1, 0, 1000, true},
};

TEST(PacingStatus, DropTable)
{
    for (const PacingCase& c : kCases) {
        SCOPED_TRACE(c.name);
        // Both rules depend on frames fed earlier, so each row starts with a new clock and status;
        // the clock comes first so that the status begins on virtual time.
        sctest::FakeClock clock;
        streamCarrier::QueltoPacingStatus p;
        for (uint32_t i = 0; i < c.frames; ++i) {
            // With no wait before the first frame, 25 frames 40 ms apart span 960 ms and fit into
            // the one-second rate window.
            if (i > 0) {
                clock.AdvanceMs(c.spacingMs);
            }
            p.UpdateFrame(c.frameSize);
        }
        if (c.frames == 1 && c.total != 0) {
            // The frame ages out of the rate window: perFrame is a second's bytes.
            clock.AdvanceMs(1001);
        }
        p.UpdateBandWidth(c.expect, c.total);
        p.UpdateDataCached(c.cached);
        EXPECT_EQ(p.IsNeedDropFrame(), c.drop);
    }
}

TEST(PacingStatus, OneDecisionPer20Ms)
{
    sctest::FakeClock clock;
    streamCarrier::QueltoPacingStatus p;
    for (int i = 0; i < 25; ++i) {
        clock.AdvanceMs(40);
        p.UpdateFrame(1000);
    }
    p.UpdateBandWidth(0, 8000);
    p.UpdateDataCached(200000);
    EXPECT_TRUE(p.IsNeedDropFrame());
    clock.AdvanceMs(19);
    // The backlog is still too large, but only 19 ms have passed since the last decision. This
    // refused call must not restart the interval, or the one 1 ms later would be refused too.
    EXPECT_FALSE(p.IsNeedDropFrame());
    clock.AdvanceMs(1);
    EXPECT_TRUE(p.IsNeedDropFrame());
    EXPECT_EQ(p.GetFrameRate(), 25u);
}

// The real bitrate is the frame count times the average bytes per entry, here 3 x 8000 x 8 / 1000
// = 192. Reading it also removes old entries, so a second read gives 0 although the clock has not
// moved.
TEST(PacingStatus, SameMillisecondSharesOneEntry)
{
    sctest::FakeClock clock;
    streamCarrier::QueltoPacingStatus p;
    p.UpdateFrame(3000);
    p.UpdateFrame(5000);  // same millisecond
    clock.AdvanceMs(501);
    p.UpdateFrame(8000);
    // 3 frames, 2 entries of 8000 bytes each on average.
    EXPECT_EQ(p.GetRealBitrate(), 3u * 8000u * 8u / 1000u);
    // The first entry has aged out: one entry left, no rate.
    EXPECT_EQ(p.GetRealBitrate(), 0u);
}

// Zeroing first keeps the fields that are not set here from holding stray stack contents.
QueltoVideoDataInfo Info(uint32_t ts, uint32_t poc, uint32_t type)
{
    QueltoVideoDataInfo i;
    std::memset(&i, 0, sizeof(i));
    i.timestamp = ts;
    i.frameId = poc;
    i.frameType = type;
    return i;
}

// A gap of 200 ms is no freeze, 201 is. The gaps 201, 700 and 1500 each fall into a class of their
// own, while freezeTime200 sums them to 2402. Only the 1500 gap writes a log line.
TEST(VideoStats, FreezesFallIntoTheirClasses)
{
    sctest::FakeClock clock;
    sctest::LogCapture log;
    streamCarrier::QueltoVideoStats s{ExtLogInfo()};
    streamCarrier::TransportVideoFrameInfo f;
    f.length = 1000;
    const int64_t gaps[] = {0, 200, 201, 700, 1500};
    uint32_t ts = 0;
    for (int64_t g : gaps) {
        clock.AdvanceMs(g);
        ts += static_cast<uint32_t>(g);
        // Timestamp and clock advance by the same gap; type 0 on the first frame makes it the one
        // key frame counted.
        s.UpdateRecvStats(0x10, 3, ts, f, Info(ts, ts / 10, ts == 0 ? 0 : 1));
    }
    streamCarrier::TransportVideoDownStreamStatistics out{};
    QueltoStreamRecvStats recv;
    std::memset(&recv, 0, sizeof(recv));
    QueltoConnStatistic conn{};
    s.GetRecvStatistics(out, recv, conn);
    EXPECT_EQ(out.freezeTime200, 201u + 700u + 1500u);
    EXPECT_EQ(out.freezeCount600, 1u);
    EXPECT_EQ(out.freezeTime600, 201u);
    EXPECT_EQ(out.freezeCount1000, 1u);
    EXPECT_EQ(out.freezeTime1000, 700u);
    EXPECT_EQ(out.freezeCountOver1000, 1u);
    EXPECT_EQ(out.freezeTimeOver1000, 1500u);
    EXPECT_EQ(out.runTime, 2601u);
    EXPECT_EQ(out.recvFrames, 5u);
    EXPECT_EQ(out.keyFrames, 1u);
    EXPECT_EQ(out.recvBytes, 5000u);
    EXPECT_EQ(log.Count("#freezerate difftime:1500"), 1u);
    EXPECT_EQ(log.Count("#freezerate difftime:"), 1u);
}

TEST(VideoStats, PocJumpOverThreeIsAnInfoLine)
{
    sctest::FakeClock clock;
    sctest::LogCapture log;
    streamCarrier::QueltoVideoStats s{ExtLogInfo()};
    streamCarrier::TransportVideoFrameInfo f;
    f.length = 100;
    const uint32_t pocs[] = {1, 4, 8};
    for (uint32_t i = 0; i < 3; ++i) {
        s.UpdateSendStats(0x10, 3, 10 + i, f, Info(10 + i, pocs[i], 1));
    }
    int infoJump3 = 0;
    int infoJump4 = 0;
    for (const auto& l : log.Lines()) {
        // Only info lines count: the step from 1 to 4 is 3 and must give none, the step from 4 to
        // 8 is 4 and gives one.
        if (l.level != TRANS_LOG_INFO) {
            continue;
        }
        infoJump3 += l.text.find("Poc:4 lPoc:1") != std::string::npos ? 1 : 0;
        infoJump4 += l.text.find("Poc:8 lPoc:4") != std::string::npos ? 1 : 0;
    }
    EXPECT_EQ(infoJump3, 0);
    EXPECT_EQ(infoJump4, 1);
}

TEST(VideoStats, SendSummaryNeedsBitrateBounds)
{
    sctest::FakeClock clock;
    sctest::LogCapture log;
    streamCarrier::QueltoVideoStats s{ExtLogInfo()};
    QueltoStreamSendStats send;
    std::memset(&send, 0, sizeof(send));
    send.encBitrate = 900;
    send.fecBitrate = 50;
    send.arqBitrate = 25;
    send.sendFrameRate = 30;
    QueltoConnStatistic conn{};
    conn.estimateBW = 4000;
    streamCarrier::TransportVideoUpStreamStatistics out{};
    clock.AdvanceMs(1001);
    // Without bitrate bounds the figures are still filled in, with a total of 900 + 50 + 25 = 975,
    // but no summary line is written.
    s.GetSendStatistics(out, send, conn);
    EXPECT_EQ(log.Count("#QUICK-video-statis-up:"), 0u);
    EXPECT_EQ(out.encBitrate, 900u);
    EXPECT_EQ(out.totalBitrate, 975u);
    EXPECT_EQ(out.frameRate, 30u);
    EXPECT_EQ(out.estimateBandwidth, 4000u);
    s.UpdateBitrateParams(100, 2000);
    // The clock has not moved, yet this call writes the summary, so the earlier call without
    // bounds did not use up the interval. The next call finds it used and stays silent.
    s.GetSendStatistics(out, send, conn);
    s.GetSendStatistics(out, send, conn);
    EXPECT_EQ(log.Count("#QUICK-video-statis-up:"), 1u);
}

}  // namespace
