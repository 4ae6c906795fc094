// The link simulator the kit's tests run on: delay, loss models, rate and
// queue limits, capacity steps, reordering, and the real-time thread.
#include <gtest/gtest.h>

#include <atomic>
#include <mutex>
#include <thread>

#include "linksim.h"

using linksim::DirectionParams;
using linksim::Link;

namespace {

// Drives a Link directly, with no QUIC engine on top, and compares what its receivers got with
// what was sent and when. Tests describe a direction with DirectionParams, register receivers by
// endpoint index, send, and let run_all step the virtual clock until nothing is left to deliver.
// What endpoint 0 sends reaches receiver 1, and Stats(0) counts that same direction. The last test
// uses the real clock instead: a thread delivers between Start and Stop, so data shared with the
// receiver needs a lock.
struct Arrivals
{
    std::vector<std::pair<uint64_t, std::string>> got;
    Link::Receiver rx()
    {
        // The lambda keeps a pointer to this object, so it must stay in place while the link can
        // still deliver.
        return [this](int, const uint8_t *d, size_t n, uint64_t t) {
            got.emplace_back(t, std::string((const char *) d, n));
        };
    }
};

void run_all(Link &link)
{
    uint64_t t;
    // Jumps straight from one due time to the next, so the clock ends at the last delivery and no
    // real time passes.
    while (link.NextDelivery(&t))
        link.AdvanceTo(t);
}

TEST(LinkSim, DelayAndPerDirectionQueues)
{
    DirectionParams ab, ba;
    ab.delay_us = 10000;
    ba.delay_us = 30000;
    Link link(ab, ba, 1);
    Arrivals at_a, at_b;
    link.SetReceiver(0, at_a.rx());
    link.SetReceiver(1, at_b.rx());
    const uint64_t t0 = link.Now();
    link.Send(0, "to b", 4);
    link.Send(1, "to a", 4);
    run_all(link);
    ASSERT_EQ(1u, at_b.got.size());
    ASSERT_EQ(1u, at_a.got.size());
    EXPECT_EQ(t0 + 10000, at_b.got[0].first);
    EXPECT_EQ(t0 + 30000, at_a.got[0].first);
    EXPECT_EQ("to b", at_b.got[0].second);
    EXPECT_EQ(t0 + 30000, link.Now());
}

TEST(LinkSim, RateLimitQueueLimitAndCapacityStep)
{
    DirectionParams ab;
    ab.delay_us = 0;
    ab.rate_bps = 8000000;          // 1 byte per us
    ab.queue_limit_bytes = 3000;
    ab.steps = { { 100000, 800000 } };  // ten times slower after 100 ms
    Link link(ab, {}, 1);
    Arrivals at_b;
    link.SetReceiver(1, at_b.rx());
    const uint64_t t0 = link.Now();
    const std::string pkt(1000, 'x');
    // All five are sent at the same instant: three times 1000 bytes fill the 3000-byte limit
    // exactly, so the last two are dropped.
    for (int i = 0; i < 5; ++i)
        link.Send(0, pkt.data(), pkt.size());
    run_all(link);
    // Three fit the queue; each takes 1000 us on the wire.
    ASSERT_EQ(3u, at_b.got.size());
    EXPECT_EQ(t0 + 1000, at_b.got[0].first);
    EXPECT_EQ(t0 + 3000, at_b.got[2].first);
    EXPECT_EQ(2u, link.Stats(0).queue_drops);
    link.AdvanceTo(t0 + 200000);
    link.Send(0, pkt.data(), pkt.size());
    run_all(link);
    ASSERT_EQ(4u, at_b.got.size());
    // Past the step, 800000 bit/s is 0.1 byte per us, so 1000 bytes take 10000 us.
    EXPECT_EQ(t0 + 200000 + 10000, at_b.got[3].first);
}

TEST(LinkSim, RandomAndBurstLossRates)
{
    DirectionParams random;
    random.loss = 0.2;
    DirectionParams burst;
    burst.ge_p_good_to_bad = 0.05;
    burst.ge_p_bad_to_good = 0.25;      // mean burst of 4
    Link link(random, burst, 7);
    Arrivals at_a, at_b;
    link.SetReceiver(0, at_a.rx());
    link.SetReceiver(1, at_b.rx());
    const int n = 20000;
    for (int i = 0; i < n; ++i)
    {
        // The payload is the packet's number, which lets the receiving side see gaps.
        const std::string s = std::to_string(i);
        link.Send(0, s.data(), s.size());
        link.Send(1, s.data(), s.size());
    }
    run_all(link);
    EXPECT_NEAR(0.2, (double) link.Stats(0).lost / n, 0.02);
    // Stationary bad-state share: 0.05 / (0.05 + 0.25).
    EXPECT_NEAR(1.0 / 6, (double) link.Stats(1).lost / n, 0.03);
    // Burst losses come in runs: count the gaps.
    unsigned runs = 0;
    // The number due next if nothing was lost. Getting 9 after 4 means 5 to 8 are gone, and counts
    // as one run.
    int expect = 0;
    for (auto &g : at_a.got)
    {
        const int v = std::stoi(g.second);
        if (v != expect)
            ++runs;
        expect = v + 1;
    }
    // Fewer runs than half the losses means more than two packets per run on average. Independent
    // loss at 1/6 would give about 1.2.
    EXPECT_LT(runs, link.Stats(1).lost / 2);
}

TEST(LinkSim, ReorderingAndJitterAreDeterministicPerSeed)
{
    DirectionParams ab;
    ab.jitter_us = 3000;
    ab.reorder = 0.1;
    ab.reorder_extra_us = 20000;
    auto run = [&](uint64_t seed) {
        Link link(ab, {}, seed);
        Arrivals at_b;
        link.SetReceiver(1, at_b.rx());
        for (int i = 0; i < 500; ++i)
        {
            const std::string s = std::to_string(i);
            link.Send(0, s.data(), s.size());
            // Packets leave 1 ms apart, so 3 ms of jitter or 20 ms of extra delay is enough for
            // later ones to overtake.
            link.AdvanceTo(link.Now() + 1000);
        }
        run_all(link);
        return at_b.got;
    };
    const auto first = run(3), again = run(3), other = run(4);
    // Compares arrival times as well as payloads.
    EXPECT_EQ(first, again);
    EXPECT_NE(first, other);
    unsigned out_of_order = 0;
    // Counts neighbours in arrival order where the later one carries the lower number.
    for (size_t i = 1; i < first.size(); ++i)
        out_of_order += std::stoi(first[i].second) < std::stoi(first[i - 1].second);
    EXPECT_GT(out_of_order, 20u);
    EXPECT_EQ(500u, first.size());
}

// Jitter that keeps the order: a packet waits for the one sent before it.
TEST(LinkSim, JitterCanKeepTheOrder)
{
    DirectionParams ab;
    ab.delay_us = 10000;
    ab.jitter_us = 5000;
    ab.jitter_keeps_order = true;
    Link link(ab, {}, 3);
    std::vector<std::pair<uint64_t, int>> got;
    link.SetReceiver(1, [&](int, const uint8_t *d, size_t n, uint64_t now) {
        got.push_back({ now, std::stoi(std::string((const char *) d, n)) });
    });
    std::vector<uint64_t> sent;
    for (int i = 0; i < 500; ++i)
    {
        const std::string s = std::to_string(i);
        sent.push_back(link.Now());
        link.Send(0, s.data(), s.size());
        link.AdvanceTo(link.Now() + 500);
    }
    run_all(link);
    ASSERT_EQ(500u, got.size());
    uint64_t delayed = 0;
    for (size_t i = 0; i < got.size(); ++i)
    {
        EXPECT_EQ((int) i, got[i].second);
        EXPECT_GE(got[i].first, sent[i] + 10000);
        // Waiting cannot break this bound: the packet waited for was sent earlier, so its own
        // latest arrival is earlier too.
        EXPECT_LE(got[i].first, sent[i] + 15000);
        delayed += got[i].first > sent[i] + 10000;
    }
    // Shows that keeping the order does not simply switch the jitter off.
    EXPECT_GT(delayed, 400u);
}

TEST(LinkSim, RealTimeThreadHonoursTheDelay)
{
    DirectionParams ab;
    ab.delay_us = 20000;
    Link link(ab, {}, 1, linksim::Clock::RealTime);
    // Guards arrivals, which the link's thread fills; n is atomic so the loop below can poll it
    // without the lock.
    std::mutex mu;
    std::vector<uint64_t> arrivals;
    std::atomic<int> n{0};
    link.SetReceiver(1, [&](int, const uint8_t *, size_t, uint64_t) {
        std::lock_guard<std::mutex> lock(mu);
        arrivals.push_back(Link::MonotonicNow());
        ++n;
    });
    link.Start();
    std::vector<uint64_t> sent;
    for (int i = 0; i < 5; ++i)
    {
        // Taken before Send, so the measured delay cannot come out too short.
        sent.push_back(Link::MonotonicNow());
        link.Send(0, "x", 1);
    }
    // Gives up after about 5 s, so a missing packet fails the size check instead of hanging the
    // test.
    for (int i = 0; i < 500 && n < 5; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    link.Stop();
    std::lock_guard<std::mutex> lock(mu);
    ASSERT_EQ(5u, arrivals.size());
    // Only a lower bound, since a busy machine may run the thread late.
    for (size_t i = 0; i < 5; ++i)
        EXPECT_GE(arrivals[i], sent[i] + 20000);
}

}  // namespace
