// Gamma and Pareto delays and the replayed per-packet delay trace.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "linksim.h"

using linksim::DirectionParams;
using linksim::JitterDist;
using linksim::Link;

namespace {

// Sends numbered packets over a Link at 20 ms intervals and checks the extra delay of each arrival
// against the chosen jitter distribution or the delay trace. SendAll serves both tests: it steps
// the link's clock, uses the index as payload, then drains the link and returns the delays in
// arrival order. Mean and Reordered reduce that list to what the first test compares, while the
// trace test sorts it back by index.
struct Sent
{
    uint64_t at;
    uint32_t index;
};

// Sends n packets 20 ms apart; returns (extra delay, index) in arrival order.
std::vector<std::pair<uint64_t, uint32_t>> SendAll(const DirectionParams &p, uint32_t n)
{
    Link link(p, DirectionParams(), 7);
    std::vector<uint64_t> sentAt(n);
    std::vector<std::pair<uint64_t, uint32_t>> got;
    link.SetReceiver(1, [&](int, const uint8_t *d, size_t len, uint64_t t) {
        uint32_t i = 0;
        if (len == sizeof(i))
            std::memcpy(&i, d, sizeof(i));
        // Taking off the base delay leaves only the jitter or trace part. The arithmetic is
        // unsigned, so an arrival earlier than delay_us would show up as a huge value.
        got.push_back({t - sentAt[i] - p.delay_us, i});
    });
    const uint64_t start = link.Now();
    for (uint32_t i = 0; i < n; ++i)
    {
        link.AdvanceTo(start + 20000ull * i);
        sentAt[i] = link.Now();
        link.Send(0, &i, sizeof(i));
    }
    uint64_t t;
    // Packets still in flight after the last send are brought in by stepping to each due time in
    // turn.
    while (link.NextDelivery(&t))
        link.AdvanceTo(t);
    return got;
}

double Mean(const std::vector<std::pair<uint64_t, uint32_t>> &v)
{
    double s = 0;
    for (const auto &e : v)
        s += (double) e.first;
    return v.empty() ? 0 : s / (double) v.size();
}

bool Reordered(const std::vector<std::pair<uint64_t, uint32_t>> &v)
{
    for (size_t i = 1; i < v.size(); ++i)
        if (v[i].second < v[i - 1].second)
            return true;
    return false;
}

}  // namespace

TEST(LinkSimDelay, GammaAndParetoKeepTheirMeanAndReorder)
{
    struct Case
    {
        JitterDist dist;
        double shape;
        double tolerance;
    };
    for (const Case c : {Case{JitterDist::Gamma, 3.0, 0.03}, Case{JitterDist::Pareto, 3.0, 0.08}})
    {
        DirectionParams p;
        p.delay_us = 5000;
        p.jitter_us = 30000;
        p.jitter_dist = c.dist;
        p.jitter_shape = c.shape;
        auto got = SendAll(p, 20000);
        ASSERT_EQ(got.size(), 20000u);
        EXPECT_NEAR(Mean(got), 30000.0, 30000.0 * c.tolerance) << (int) c.dist;
        EXPECT_TRUE(Reordered(got)) << (int) c.dist;
        auto lo = std::min_element(got.begin(), got.end());
        // With mean 30000 and shape 3 the Pareto scale is 30000 * 2 / 3 = 20000, below which no
        // sample can fall; the 1 allows for rounding. Gamma has no such floor.
        if (c.dist == JitterDist::Pareto)
            EXPECT_GE(lo->first, 20000u - 1);  // the scale: mean (alpha - 1) / alpha
        else
            EXPECT_LT(lo->first, 3000u);
    }
    // A cap bounds the tail.
    DirectionParams p;
    p.jitter_us = 30000;
    p.jitter_dist = JitterDist::Pareto;
    // At this shape the scale is 30000 * 0.2 / 1.2 = 5000, so without the cap about 2.7 % of the
    // samples would exceed 100000.
    p.jitter_shape = 1.2;
    p.jitter_cap_us = 100000;
    auto got = SendAll(p, 5000);
    EXPECT_LE(std::max_element(got.begin(), got.end())->first, 100000u);
}

TEST(LinkSimDelay, TraceIsReplayedPacketByPacket)
{
    DirectionParams p;
    p.delay_us = 1000;
    p.jitter_us = 50000;  // ignored while a trace is set
    // Four entries for eight packets: the trace wraps, so packet 5 gets 45000 again.
    p.delay_trace_us = {0, 45000, 0, 10000};
    auto got = SendAll(p, 8);
    ASSERT_EQ(got.size(), 8u);
    std::vector<uint64_t> byIndex(8);
    for (const auto &e : got)
        byIndex[e.second] = e.first;
    for (uint32_t i = 0; i < 8; ++i)
        EXPECT_EQ(byIndex[i], p.delay_trace_us[i % 4]) << i;
    // Packet 1 (45 ms) arrives after packets 2 and 3 sent 20 and 40 ms later.
    EXPECT_EQ(got[0].second, 0u);
    // Counted from the first send, packet 0 arrives at 1 ms, packet 2 at 40 + 0 + 1 = 41 ms,
    // packet 1 at 20 + 45 + 1 = 66 ms and packet 3 at 71 ms.
    EXPECT_EQ(got[1].second, 2u);
    EXPECT_EQ(got[2].second, 1u);
}
