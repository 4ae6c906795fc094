// A lossy session through the function interface, real glue and kit, then
// both connections deleted: the pools report no buffer still out, and the
// sanitizer build's leak check at exit finds nothing left behind.
#include <gtest/gtest.h>

#include <cstring>
#include <mutex>
#include <string>
#include <vector>

#include "e2e_pair.h"
#include "tarn_test_util.h"

namespace {

std::mutex g_logMu;
std::vector<std::string> g_log;

void Keep(const char* line, uint32_t)
{
    std::lock_guard<std::mutex> g(g_logMu);
    g_log.emplace_back(line);
}

size_t Lines()
{
    std::lock_guard<std::mutex> g(g_logMu);
    return g_log.size();
}

size_t LinesWith(const char* text)
{
    std::lock_guard<std::mutex> g(g_logMu);
    size_t n = 0;
    for (const auto& l : g_log) {
        n += l.find(text) != std::string::npos ? 1 : 0;
    }
    return n;
}

TEST(TARN_SUITE(ConnLeak), LossySessionLeavesEveryPooledBufferBack)
{
    linksim::DirectionParams path;
    path.delay_us = 20000;
    path.loss = 0.02;
    QueltoInitParams p[2];
    std::memset(p, 0, sizeof(p));
    p[0].logCallback = &Keep;
    p[1].logCallback = &Keep;
    uint32_t sent = 0;
    size_t beforeDelete = 0;
    {
        e2e::Pair pair(path, path, p);
        ASSERT_TRUE(pair.Start());
        // 3 s at 30 fps; the last frames are still in flight (held for
        // repair, queued, in the store) when the connections go.
        for (uint32_t f = 0; f < 90; ++f) {
            const uint64_t due = pair.startUs + f * 1000000ull / 30;
            const uint64_t now = e2e::NowUs();
            if (due > now) {
                std::this_thread::sleep_for(std::chrono::microseconds(due - now));
            }
            ASSERT_EQ(0, pair.SendFrame(f, 6000 + (f % 7) * 900));
            ++sent;
        }
        // Under load delivery lags the sender: let half the frames land
        // (the tail stays in flight) before the connections go.
        const uint64_t end = e2e::NowUs() + 10000000ull;
        while (e2e::NowUs() < end) {
            {
                std::lock_guard<std::mutex> g(pair.mu);
                if (pair.framesDelivered > 45u) {
                    break;
                }
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(5));
        }
        pair.Stop();
        std::lock_guard<std::mutex> g(pair.mu);
        EXPECT_GT(pair.framesDelivered, 45u) << "the session did carry media";
        EXPECT_GT(pair.received[1].size(), 0u);
        beforeDelete = Lines();
    }
    EXPECT_EQ(90u, sent);
    // The sink was live through both deletions, and no pool was left with
    // buffers out ("lost N packets" is the pool's own count at its end).
    EXPECT_GT(Lines(), beforeDelete);
    EXPECT_EQ(0u, LinesWith("packets!!!"));
}

}  // namespace
