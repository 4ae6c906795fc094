// Output controllers and the histogram filter on their own.
#include <gtest/gtest.h>

#include <algorithm>
#include <random>

#include "audiojb/audio_pcm_output_controller.h"
#include "jb_fixture.h"
#include "tarn_test_util.h"

using namespace tarn;

namespace {

struct OutRec : public OutputFrameCallback, public BuildFrameCallback {
    std::vector<uint32_t> out;
    void OnOutputFrame(uint32_t ts) override { out.push_back(ts); }
    int32_t OnAudioOutputFrame(TarnFrameInfo&) override { return 0; }
    int32_t DoBuildFrame(const MediaFrame&, TarnFrameInfo&) override { return 0; }
};

std::shared_ptr<MediaFrame> Built(uint32_t ts, uint64_t complete, bool ok = true)
{
    auto f = std::make_shared<MediaFrame>();
    f->mediaKind = kMediaKindVideo;
    f->timestamp = ts;
    f->arrivalTime = complete;
    f->completeTime = complete;
    f->buildTime = complete;
    f->built = 1;
    f->builtOk = ok ? 1 : 0;
    return f;
}

QueltoJitterBufferParams Depths(uint32_t minDepth, uint32_t maxDepth)
{
    QueltoJitterBufferParams p;
    std::memset(&p, 0, sizeof(p));
    p.minDepth = minDepth;
    p.maxDepth = maxDepth;
    return p;
}

template <class C>
std::unique_ptr<C> Make(OutRec& rec, uint64_t& now)
{
    std::unique_ptr<C> c(new C());
    c->RegisterOutputCallback(&rec);
    c->RegisterBuildCallback(&rec);
    c->SetNowFunction([&now]() { return now; });
    return c;
}

double Quantile(std::vector<double> v, double q)
{
    std::sort(v.begin(), v.end());
    return v[static_cast<size_t>(q * (v.size() - 1))];
}

}  // namespace

TEST(TARN_SUITE(TarnJbController), FactoryMakesOnlyKnownPolicies)
{
#if defined(TARN_BUILD_CARRIER)
    TarnPacketId id;
    EXPECT_NE(dynamic_cast<RenderTimeOutputController*>(OutputController::Create(kOutputRenderTime, id).get()), nullptr);
    EXPECT_NE(dynamic_cast<StraightOutputController*>(OutputController::Create(kOutputStraight, id).get()), nullptr);
    EXPECT_NE(dynamic_cast<AudioPcmOutputController*>(OutputController::Create(kOutputAudioPcm, id).get()), nullptr);
    EXPECT_EQ(OutputController::Create(static_cast<OutputPolicy>(3), id), nullptr);
#else
    EXPECT_NE(dynamic_cast<RenderTimeOutputController*>(OutputController::Create(kOutputRenderTime).get()), nullptr);
    EXPECT_NE(dynamic_cast<StraightOutputController*>(OutputController::Create(kOutputStraight).get()), nullptr);
    EXPECT_NE(dynamic_cast<AudioPcmOutputController*>(OutputController::Create(kOutputAudioPcm).get()), nullptr);
    EXPECT_EQ(OutputController::Create(static_cast<OutputPolicy>(3)), nullptr);
#endif
}

TEST(TARN_SUITE(TarnJbController), StraightAgainstRenderTimeReadiness)
{
    OutRec sr, rr;
    uint64_t now = 1000;
    auto straight = Make<StraightOutputController>(sr, now);
    auto render = Make<RenderTimeOutputController>(rr, now);
    render->SetParams(Depths(100, 2000));
    struct Case {
        uint64_t complete;
        bool built;
        bool ok;
        bool straightOut;
        bool renderOut;
    } cases[] = {
        {1000, false, false, false, false},  // not built: neither
        {1000, true, true, true, false},     // built now: straight at once, render waits the depth
        {901, true, true, true, false},      // 99 ms ago: still inside the minimum depth
        {900, true, true, true, true},       // 100 ms ago: both
        {1000, true, false, true, true},     // skipped: released at once
    };
    uint32_t ts = 100;
    for (const auto& c : cases) {
        auto f = Built(ts, c.complete, c.ok);
        f->built = c.built ? 1 : 0;
        sr.out.clear();
        rr.out.clear();
        EXPECT_EQ(straight->CheckOutputFrame({f}, 1), c.straightOut) << ts;
        EXPECT_EQ(render->CheckOutputFrame({f}, 1), c.renderOut) << ts;
        EXPECT_EQ(sr.out.size(), c.straightOut ? 1u : 0u);
        EXPECT_EQ(rr.out.size(), c.renderOut ? 1u : 0u);
        ts += 33;
    }
    EXPECT_FALSE(render->CheckOutputFrame({}, 0));
    TarnFrameInfo info;
    EXPECT_EQ(straight->GetOutputFrame(info), -1);
}

TEST(TARN_SUITE(TarnJbController), KalmanSlopeStaysOneOffsetFollowsDelay)
{
    ExpectedCompleteKalmanEstimator k;
    std::mt19937 rng(7);
    std::normal_distribution<double> noise(0.0, 3.0);
    uint64_t base = 100000;
    int64_t delay = 40;
    double offsetBefore = 0;
    for (uint32_t i = 1; i <= 1200; ++i) {
        if (i == 600) {
            offsetBefore = k.Offset();
            delay += 100;
        }
        uint32_t ts = i * 33;
        uint64_t t = base + ts + static_cast<uint64_t>(delay + std::max(-30.0, noise(rng)));
        k.UpdateExpectedTime(ts, t);
        EXPECT_EQ(k.Slope(), 1.0);
    }
    // y = x + b: a longer path moves the offset down by the step.
    EXPECT_NEAR(k.Offset() - offsetBefore, -100.0, 10.0);
    // The expected completion of the next frame follows the new delay.
    uint32_t ts = 1201 * 33;
    uint64_t expect = k.GetExpectedTime(ts, 0);
    EXPECT_NEAR(static_cast<double>(expect), static_cast<double>(base + ts + delay), 12.0);
}

TEST(TARN_SUITE(TarnJbController), HistogramSettlesOnItsTailQuantile)
{
    std::mt19937 rng(11);
    auto smooth = JitterEstimatorParamsByMode(kDelaySmooth);
    auto low = JitterEstimatorParamsByMode(kDelayLow);
    EXPECT_EQ(smooth.first, 32748);
    EXPECT_EQ(smooth.second, 10737418);
    EXPECT_EQ(low.first, 16387);
    EXPECT_EQ(low.second, 53687091);

    // Mode 1 on uniform delays of 0..500 ms: the 99th percentile, 495.
    HistogramFilter h1(60, 10, smooth.first, smooth.second);
    std::uniform_real_distribution<double> uni(0.0, 500.0);
    std::vector<double> est;
    for (int i = 0; i < 20000; ++i) {
        h1.Update(static_cast<int64_t>(uni(rng)));
        if (i >= 10000) {
            est.push_back(static_cast<double>(h1.Get()));
        }
        int64_t sum = 0;
        for (int64_t b : h1.GetBuckets()) {
            sum += b;
        }
        ASSERT_NEAR(static_cast<double>(sum), static_cast<double>(HistogramFilter::kQ30One), 64.0);
    }
    EXPECT_NEAR(Quantile(est, 0.5), 495.0, 10.0);

    // Mode 0 forgets within a few samples: on 100 ms with 3 % at 300 ms its
    // usual answer is the bucket of the 95th percentile (100).
    HistogramFilter h0(60, 10, low.first, low.second);
    std::bernoulli_distribution rare(0.03);
    est.clear();
    for (int i = 0; i < 5000; ++i) {
        h0.Update(rare(rng) ? 300 : 100);
        est.push_back(static_cast<double>(h0.Get()));
    }
    EXPECT_NEAR(Quantile(est, 0.5), 105.0, 10.0);

    // After a rough period, switching to mode 0 forgets it at once; mode 1
    // still remembers.
    HistogramFilter keep(60, 10, smooth.first, smooth.second);
    for (int i = 0; i < 5000; ++i) {
        int64_t v = static_cast<int64_t>(uni(rng));
        h1.Update(v);
        keep.Update(v);
    }
    h1.SetParams(low.first, low.second);
    EXPECT_EQ(h1.GetCurrentFactor(), 0);
    for (int i = 0; i < 10; ++i) {
        h1.Update(100);
        keep.Update(100);
    }
    EXPECT_LE(h1.Get(), 110);
    EXPECT_GE(keep.Get(), 400);

    // An opening transient (30 samples at 400 ms, then a calm 20 ms): the
    // quarter-step ramp gives the first samples most of the weight and keeps
    // them for minutes; the ramp by age has forgotten them 100 samples later,
    // and forgets again after a restart of the factor.
    for (ForgetRamp ramp : {ForgetRamp::kQuarterStep, ForgetRamp::kByAge}) {
        HistogramFilter h(2000, 1, smooth.first, smooth.second, ramp);
        for (int round = 0; round < 2; ++round) {
            for (int i = 0; i < 30; ++i) {
                h.Update(400);
            }
            EXPECT_EQ(h.Get(), 401);
            for (int i = 0; i < 100; ++i) {
                h.Update(20);
            }
            if (ramp == ForgetRamp::kByAge) {
                EXPECT_EQ(h.Get(), 21);
            } else {
                EXPECT_EQ(h.Get(), 401);
            }
            h.SetParams(smooth.first, smooth.second);
        }
    }

    // Sizing: a changed maximum re-creates the buckets; the default layout.
    HistogramFilter d;
    EXPECT_EQ(d.GetCount(), 65u);
    EXPECT_EQ(d.GetWidth(), 10);
    d.SetMaxValue(650);
    EXPECT_EQ(d.GetCount(), 65u);
    d.SetMaxValue(1001);
    EXPECT_EQ(d.GetCount(), 101u);
    d.Update(5000);  // beyond the end: the last bucket
    EXPECT_EQ(d.Get(), 1010);
    d.Reset();
    EXPECT_EQ(d.Get(), 0);
}

TEST(TARN_SUITE(TarnJbController), BaseDelayStepResetsBothEstimators)
{
    tarntest::LogCapture cap(kTraceWarn);
    OutRec rec;
    uint64_t now = 0;
    auto c = Make<RenderTimeOutputController>(rec, now);
    std::mt19937 rng(3);
    std::uniform_int_distribution<int> jit(0, 6);
    uint64_t base = 50000;
    int64_t delay = 30;
    uint32_t i = 1;
    auto frame = [&]() {
        uint32_t ts = i * 33;
        auto f = Built(ts, base + ts + static_cast<uint64_t>(delay + jit(rng)));
        c->OnEvent(kJbEventFrameComplete, f);
        c->OnEvent(kJbEventFrameOutput, f);
        ++i;
    };
    // frame() steps i: timestamps 33 to 119 * 33.
    for (int n = 1; n < 120; ++n) {
        frame();
    }
    ASSERT_NE(c->Histogram(), nullptr);
    EXPECT_GT(c->GetEstimateJitter(), 0u);
    EXPECT_EQ(cap.Count("Reset because the the base delay may be changed"), 0u);
    delay += 200;
    bool reset = false;
    for (int n = 0; n < 60 && !reset; ++n) {
        frame();
        reset = cap.Count("Reset because the the base delay may be changed") == 1;
    }
    ASSERT_TRUE(reset);
    EXPECT_EQ(c->GetEstimateJitter(), 0u);
    EXPECT_EQ(c->Kalman().Offset(), 0.0);
    EXPECT_NEAR(c->GetBaseDelayMean(), 200.0, 10.0);  // the step, measured before the reset
    // Settles again on the new delay without another reset.
    for (int n = 0; n < 200; ++n) {
        frame();
    }
    EXPECT_EQ(cap.Count("Reset because the the base delay may be changed"), 1u);
}

TEST(TARN_SUITE(TarnJbController), MaximumDepthZeroReleasesAtOnce)
{
    // Through the buffer: every built frame leaves at the step that built it,
    // however late its packets were.
    tarntest::JbHarness h;
    ASSERT_EQ(h.SetPolicy(kJbPolicyPush, 0, 0), 0);
    uint32_t id = 1;
    for (uint32_t ts = 1000; ts < 1000 + 33 * 20; ts += 33, ++id) {
        tarntest::FrameSpec s;
        s.ts = ts;
        s.frameId = id;
        s.key = true;
        s.size = 2000;
        tarntest::Cut c = h.MakeFrame(s);
        h.clock.Advance(id % 3 == 0 ? 90 : 5);
        h.FeedAll(c);
        h.Step();
        ASSERT_EQ(h.rec.frames.size(), id);
        EXPECT_EQ(h.rec.frames.back().timeMs, h.clock.Ms());
    }
    auto* rc = dynamic_cast<RenderTimeOutputController*>(h.jb->GetOutputController().get());
    ASSERT_NE(rc, nullptr);
    EXPECT_EQ(rc->Histogram(), nullptr);  // events only reset the estimators
    EXPECT_EQ(rc->GetEstimateJitter(), 0u);
}
