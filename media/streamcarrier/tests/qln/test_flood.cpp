// A measured overlay session between two tools/qln_peer processes, and this
// process as a stranger that floods one of them with fresh sampled streams.
// The victim's own sending and its reports of the other end must not notice;
// its sampling table takes the stranger's share and refuses the rest.
#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "qln.h"
#include "qln_peer_process.h"
#include "qln_smp.h"

using qlntest::Peer;

namespace {

using Clock = std::chrono::steady_clock;

struct Stats {
    Clock::time_point at;
    long long tMs = 0;
    unsigned long long sent = 0;
    long long slowestRecvUs = 0;
    long long slowestRecvCpuUs = 0;
    long rssKib = 0;
    unsigned groups = 0;
    unsigned long long refused = 0;
};

// The victim's standard output as it comes: stats lines and report times.
class Lines {
public:
    explicit Lines(Peer& p) : peer_(p), reader_([this] { Run(); }) {}
    ~Lines() {
        stop_ = true;
        reader_.join();
    }
    // Waits until pred() holds (under the lock) or the deadline passes.
    template <class Pred>
    bool WaitFor(Pred pred, std::chrono::seconds limit) {
        std::unique_lock<std::mutex> lk(mu_);
        return cv_.wait_for(lk, limit, [&] { return pred(); });
    }
    std::vector<Stats> stats;
    std::vector<Clock::time_point> reports;
    std::mutex mu_;

private:
    void Run() {
        std::string line;
        while (!stop_) {
            if (!peer_.ReadLine(line, 100)) continue;
            const auto now = Clock::now();
            std::lock_guard<std::mutex> lk(mu_);
            Stats s;
            s.at = now;
            if (sscanf(line.c_str(),
                       "stats t_ms=%lld sent=%llu slowest_recv_us=%lld slowest_recv_cpu_us=%lld rss_kib=%ld groups=%u "
                       "refused=%llu",
                       &s.tMs, &s.sent, &s.slowestRecvUs, &s.slowestRecvCpuUs, &s.rssKib, &s.groups, &s.refused) == 7) {
                stats.push_back(s);
            } else if (line.rfind("report ", 0) == 0 && line.find("entries=2") != std::string::npos) {
                reports.push_back(now);
            }
            cv_.notify_all();
        }
    }
    Peer& peer_;
    std::atomic<bool> stop_{false};
    std::condition_variable cv_;
    std::thread reader_;
};

double sendRate(const Stats& a, const Stats& b) {
    return static_cast<double>(b.sent - a.sent) * 1000.0 / static_cast<double>(b.tMs - a.tMs);
}

// Median gap between the reports that came in [from, to): one report late for
// reasons of its own (a loaded machine) does not move it, a slowed stream does.
double medianReportGapMs(const std::vector<Clock::time_point>& r, Clock::time_point from, Clock::time_point to) {
    std::vector<double> gaps;
    Clock::time_point last{};
    for (auto t : r) {
        if (t < from || t >= to) continue;
        if (last != Clock::time_point{}) gaps.push_back(std::chrono::duration<double, std::milli>(t - last).count());
        last = t;
    }
    if (gaps.empty()) return -1;
    std::sort(gaps.begin(), gaps.end());
    return gaps[gaps.size() / 2];
}

}  // namespace

TEST(QlnFlood, FreshStreamsFromAStrangerLeaveTheSessionAsItWas) {
    constexpr int kFresh = 50000;
    Peer victim(false, {"--measure", "0x0A0A0A0A", "0x0B0B0B0B", "--stats"});
    ASSERT_NE(victim.port, 0);
    Lines lines(victim);
    Peer partner(false, {"--measure", "0x0B0B0B0B", "0x0A0A0A0A", "--to", std::to_string(victim.port)});
    ASSERT_NE(partner.port, 0);

    // Quiet session: from the first report of the other end, three reports and three seconds of sending.
    ASSERT_TRUE(lines.WaitFor([&] { return !lines.reports.empty(); }, std::chrono::seconds(20)))
        << "no report of the other end";
    Clock::time_point quietFrom;
    size_t quietStats = 0;
    {
        std::lock_guard<std::mutex> lk(lines.mu_);
        quietFrom = lines.reports.front();
        quietStats = lines.stats.size();
    }
    ASSERT_TRUE(lines.WaitFor([&] { return lines.stats.size() >= quietStats + 4 && lines.reports.size() >= 4; },
                              std::chrono::seconds(20)));

    // The stranger: fresh (uid, group) pairs in sampled packets, as fast as a
    // real sender's pace allows the victim to take them off its socket.
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = ::recvfrom;
    cbs.getsockname = ::getsockname;
    ASSERT_EQ(qln_set_log_lvl(1), 0);
    ASSERT_EQ(qln_init(&cbs), 0);
    // Another host than the two ends, on four ports: a sender is its address, whatever its port.
    int fds[4];
    sockaddr_in any{};
    any.sin_family = AF_INET;
    any.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1);
    for (int& fd : fds) {
        fd = socket(AF_INET, SOCK_DGRAM, 0);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
    }
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    to.sin_port = htons(victim.port);
    const Clock::time_point floodFrom = Clock::now();
    size_t floodStats = 0;
    {
        std::lock_guard<std::mutex> lk(lines.mu_);
        floodStats = lines.stats.size();
    }
    std::mt19937_64 rng(7);
    const uint64_t base = rng();
    for (int i = 0; i < kFresh; ++i) {
        uint8_t p[28 + 12] = {0xFF, 0xAB, 7, 0x21};
        const uint64_t uid = base + static_cast<uint64_t>(i);
        for (int k = 0; k < 8; ++k) p[4 + k] = static_cast<uint8_t>(uid >> (56 - 8 * k));
        p[12] = static_cast<uint8_t>(i);
        p[13] = static_cast<uint8_t>(1 + i % 240);  // every period, so that no timer order is cheap
        p[28] = 0x80;
        qln_tx_data_inner(fds[i % 4], p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, 0, QLN_PKT_SMP);
        if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : fds) close(fd);
    qln_destroy();
    const Clock::time_point floodTo = Clock::now();
    // The flooded session: three more seconds of sending, and the reports in them.
    ASSERT_TRUE(lines.WaitFor(
        [&] {
            return lines.stats.size() >= floodStats + 4 &&
                   !lines.reports.empty() && lines.reports.back() > floodTo;
        },
        std::chrono::seconds(20)));
    EXPECT_EQ(partner.Stop(), 0);

    std::lock_guard<std::mutex> lk(lines.mu_);
    const Stats& q0 = lines.stats[quietStats];
    const Stats& q1 = lines.stats[quietStats + 3];
    const Stats& f0 = lines.stats[floodStats];
    const Stats& f1 = lines.stats[floodStats + 3];
    const double quietRate = sendRate(q0, q1);
    const double floodRate = sendRate(f0, f1);
    EXPECT_GT(quietRate, 40.0);
    EXPECT_NEAR(floodRate, quietRate, quietRate * 0.10) << "the victim's own sending slowed";
    const double quietGap = medianReportGapMs(lines.reports, quietFrom, floodFrom);
    const double floodGap = medianReportGapMs(lines.reports, floodFrom, lines.stats.back().at);
    ASSERT_GT(quietGap, 0);
    ASSERT_GT(floodGap, 0);
    EXPECT_NEAR(floodGap, quietGap, quietGap * 0.10) << "the reports of the other end slowed";
    printf("sends/s quiet %.1f flooded %.1f; report gap ms quiet %.0f flooded %.0f\n", quietRate, floodRate, quietGap,
           floodGap);
    // The stranger got its share and no more; the rest was refused and counted.
    const Stats& last = lines.stats.back();
    EXPECT_LE(last.groups - q1.groups, static_cast<unsigned>(QLN_SMP_MAX_GROUPS_PER_SENDER) + 20);
    EXPECT_GE(last.groups - q1.groups, static_cast<unsigned>(QLN_SMP_MAX_GROUPS_PER_SENDER));
    EXPECT_GE(last.refused, static_cast<unsigned long long>(kFresh / 2)) << "the flood did not arrive";
    EXPECT_LE(last.refused, static_cast<unsigned long long>(kFresh - QLN_SMP_MAX_GROUPS_PER_SENDER));
    // Memory: the share's entries (well under 1 KiB each) and a little for the allocator.
    EXPECT_LE(last.rssKib - q1.rssKib, QLN_SMP_MAX_GROUPS_PER_SENDER + 1024L);
    // A receive call's own cost (its real time on a loaded machine also counts the
    // other processes' turns; bench/qln_path measures it beside plain sockets).
    EXPECT_LT(last.slowestRecvCpuUs, 10000) << "a receive call took 10 ms or more";
    printf("groups %u -> %u, refused %llu, resident KiB %ld -> %ld, slowest receive %lld us (%lld us own time)\n",
           q1.groups, last.groups, last.refused, q1.rssKib, last.rssKib, last.slowestRecvUs, last.slowestRecvCpuUs);
}
