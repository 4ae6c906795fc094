// Display-vsync pacing.
#include <gtest/gtest.h>

#include "jb_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

// Drives a VsyncHelper on a hand-moved microsecond clock. The clock callback captures this, so the
// rig must stay where it was built: a copy's helper would go on reading the first rig's now.
struct VsyncRig {
    uint64_t now = 1000000000ull;
    VsyncHelper v;
    VsyncRig(uint32_t perPeriod, uint32_t periodUs = 16666) : v(TarnPacketId(), perPeriod, periodUs)
    {
        v.SetNowFunction([this]() { return now; });
    }
    // The clock moves 1 us after the tick, so the queries that follow fall just inside the new
    // window rather than on its edge.
    void Tick()
    {
        v.OnVsync();
        now += 1;
    }
    // Out is reported only after CanOut has agreed, so a refused id is never reported as shown and
    // can be asked for again after a later tick.
    bool Try(uint32_t id, bool late = false)
    {
        bool ok = v.CanOut(id, late, false);
        if (ok) {
            v.Out(id, false);
        }
        return ok;
    }
};

}  // namespace

TEST(TARN_SUITE(TarnJbVsync), PeriodRules)
{
    // Each step: 'T' a vsync tick, 'A' advance past the window's end, or a
    // frame id with the expected answer.
    struct Step {
        char op;
        uint32_t id;
        bool late;
        bool allowed;
    };
    const Step T{'T', 0, false, false};
    const Step A{'A', 0, false, false};
    // Takes allowed before late, the reverse of the order in Step: F(2, true, true) is a late
    // frame that must pass.
    auto F = [](uint32_t id, bool allowed, bool late) { return Step{'F', id, late, allowed}; };
    struct Case {
        const char* name;
        uint32_t perPeriod;
        std::vector<Step> steps;
    } cases[] = {
        {"zero frames per period never paces", 0, {T, F(1, true, false), F(2, true, false), F(3, true, false)}},
        {"no tick yet", 1, {F(1, true, false), F(2, true, false)}},
        {"two per period, the third waits for the next tick",
         2,
         {T, F(1, true, false), F(2, true, false), F(3, false, false), F(3, false, false),
          T, F(3, true, false)}},
        {"late frames are never refused", 1, {T, F(1, true, false), F(2, true, true)}},
        {"a window that ended", 2,
         {T, A, F(5, false, false), F(5, false, false), T, F(5, true, false)}},
        {"the same frame counts once", 1, {T, F(1, true, false), F(1, false, false)}},
    };
    for (const auto& c : cases) {
        // A fresh rig for each case, so no tick or frame count carries over.
        VsyncRig r(c.perPeriod);
        int n = 0;
        for (const auto& s : c.steps) {
            if (s.op == 'T') {
                r.Tick();
            } else if (s.op == 'A') {
                // With the 1 us from Tick this is 16667 us after the vsync, just past the 16666 us
                // period.
                r.now += 16666;
            } else {
                EXPECT_EQ(r.Try(s.id, s.late), s.allowed) << c.name << " step " << n;
            }
            ++n;
        }
    }
}

TEST(TARN_SUITE(TarnJbVsync), MoreThanSixtyDelayedInARow)
{
    tarntest::LogCapture cap;
    VsyncRig r(1);
    r.Tick();
    uint32_t id = 1;
    ASSERT_TRUE(r.Try(id++));
    ASSERT_FALSE(r.Try(id));  // refused: the period is full
    for (int k = 0; k < 61; ++k) {
        r.Tick();
        ASSERT_TRUE(r.Try(id)) << k;  // let out late in the new period
        ++id;
        // The last round skips the refusal check: its frame, id 62, is the 61st let out after a
        // refusal, and from there a full period stops refusing, as id 63 shows below.
        if (k < 60) {
            ASSERT_FALSE(r.Try(id)) << k;
        }
    }
    EXPECT_EQ(r.v.GetContinuousCount(), 61u);
    // Now a full period no longer refuses.
    EXPECT_TRUE(r.Try(id));
    EXPECT_EQ(cap.Count("m_coutinousCount:61 > 60"), 1u);
}

TEST(TARN_SUITE(TarnJbVsync), LatencyReportsAndBuckets)
{
    // Buckets change 100 us past each millisecond: 1099 is still 1 and 1100 is 2. Both ends are
    // clamped, so 0 gives 1 and 10100 gives 10.
    struct Bucket {
        uint32_t latency;
        uint32_t index;
    } buckets[] = {{0, 1}, {99, 1}, {100, 1}, {1099, 1}, {1100, 2}, {5000, 5}, {10099, 10}, {10100, 10}, {99999, 10}};
    for (const auto& b : buckets) {
        EXPECT_EQ(VsyncHelper::GetLantencyIndex(b.latency), b.index) << b.latency;
    }
    VsyncRig r(1, 16666);
    uint32_t lat = 0;
    EXPECT_EQ(r.v.GetLatencyProperMax(), 0u);
    // With one to five samples the reported latency stays at 1000, whatever was measured; the
    // sixth sample below brings out the real 7000.
    for (int i = 0; i < 5; ++i) {
        r.v.UpdateModifyLatency(7000);
        r.v.GetLatencyBeforeDisplay(lat);
        EXPECT_EQ(lat, 1000u) << i;
    }
    r.v.UpdateModifyLatency(7000 + 16666);  // taken modulo the period
    r.v.GetLatencyBeforeDisplay(lat);
    EXPECT_EQ(lat, 7000u);
    r.v.UpdateModifyLatency(2 * 16666);  // a multiple of the period: bucket 1
    // 85 % walk over the kept samples: 51 of 60 must lie at or below.
    for (int i = 0; i < 51; ++i) {
        r.v.UpdateModifyLatency(2000);
    }
    // 6 + 1 + 51 + 7 = 65 samples have now gone in and 60 are kept, so one 7 ms sample is left
    // beside the single 1 ms one.
    for (int i = 0; i < 7; ++i) {
        r.v.UpdateModifyLatency(9000);
    }
    r.v.GetLatencyBeforeDisplay(lat);
    EXPECT_EQ(lat, 2000u);  // 1 + 51 of 60 at or below 2 ms, over 51
    r.v.UpdateModifyLatency(9000);
    r.v.UpdateModifyLatency(9000);  // the two oldest (7 and 1 ms) drop out
    // The kept samples are now 51 of 2 ms and 9 of 9 ms. Exactly 51 at or below 2 ms is not
    // enough, the count has to exceed it, so the walk goes on to bucket 9.
    r.v.GetLatencyBeforeDisplay(lat);
    EXPECT_EQ(lat, 9000u);
    EXPECT_EQ(r.v.GetLatencyProperMax(), 9u);
    QueltoDisplayVsyncInfo info{};
    r.v.UpdateVsyncInfo(2, 8333);
    EXPECT_EQ(r.v.GetVsyncInfo(info), 0);
    EXPECT_EQ(info.enableVsync, 1u);
    EXPECT_EQ(info.framesPerPeriod, 2u);
    EXPECT_EQ(info.vsyncPeriod, 8333u);
}

TEST(TARN_SUITE(TarnJbVsync), RenderTimeControllerAsksBeforeOutput)
{
    // One millisecond variable feeds both clocks, times 1000 for the helper, so the two cannot
    // drift apart.
    uint64_t nowMs = 10000;
    auto vs = std::make_shared<VsyncHelper>(TarnPacketId(), 1, 16666);
    vs->SetNowFunction([&nowMs]() { return nowMs * 1000; });
    RenderTimeOutputController c;
    c.SetNowFunction([&nowMs]() { return nowMs; });
    struct Rec : public OutputFrameCallback {
        std::vector<uint32_t> out;
        void OnOutputFrame(uint32_t ts) override { out.push_back(ts); }
        int32_t OnAudioOutputFrame(TarnFrameInfo&) override { return 0; }
    } rec;
    c.RegisterOutputCallback(&rec);
    c.SetVsyncHelper(vs);
    auto frame = [&](uint32_t ts, uint64_t complete) {
        auto f = std::make_shared<MediaFrame>();
        f->timestamp = ts;
        f->completeTime = complete;
        f->arrivalTime = complete;
        f->built = 1;
        f->builtOk = 1;
        return f;
    };
    vs->OnVsync();
    // All three checks run at this same moment, 1000 us after the tick. Frame 166 therefore passes
    // because it is overdue, not because a new period began.
    nowMs += 1;
    EXPECT_TRUE(c.CheckOutputFrame({frame(100, nowMs)}, 2));
    EXPECT_FALSE(c.CheckOutputFrame({frame(133, nowMs)}, 2));  // the period is full
    EXPECT_TRUE(c.CheckOutputFrame({frame(166, nowMs - 17)}, 2));  // overdue by more than 16 ms
    // The refused frame 133 must not have reached the callback either.
    EXPECT_EQ(rec.out, (std::vector<uint32_t>{100, 166}));
}
