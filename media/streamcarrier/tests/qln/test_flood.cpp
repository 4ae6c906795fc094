// A measured overlay session between two tools/qln_peer processes, and this
// process as a stranger that floods one of them with fresh sampled streams.
// The victim's own sending and the other end's reports reaching it must not
// notice; its sampling table takes the stranger's share and refuses the rest.
//
// The reports are counted as the victim takes them in ("etp" lines), not by
// the end-to-end reports it gives of them ("report" lines): a receiver drops
// a report whose end-to-end delay comes out at zero or below, and that delay
// is the measured transit plus the sender's clock offset as its time sync
// estimates it. On loopback the transit is one to five 100-us units and the
// estimate errs by as much (by far more on a loaded machine), so reports go
// at random, one period in two or three, whatever the flood does. The relay
// between the ends (10 ms each way) gives the path a transit the reports can
// show, so that their delays before and during the flood can be printed.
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
#include <ostream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "delay_relay.h"
#include "qln.h"
#include "qln_peer_process.h"
#include "qln_smp.h"

using qlntest::DelayRelay;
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
    long long slowestRecvSdkUs = 0;
};

// A report packet of the other end's stream as the victim took it in.
struct Etp {
    Clock::time_point at;
    unsigned group = 0;
};

// An end-to-end report the victim gave of the other end's stream.
struct Report {
    Clock::time_point at;
    int e2e = 0;  // 100 us units
};

// The victim's standard output as it comes.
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
    std::vector<Etp> etps;
    std::vector<Report> reports;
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
            unsigned ssrc = 0, group = 0;
            if (sscanf(line.c_str(),
                       "stats t_ms=%lld sent=%llu slowest_recv_us=%lld slowest_recv_cpu_us=%lld rss_kib=%ld groups=%u "
                       "refused=%llu slowest_recv_sdk_us=%lld",
                       &s.tMs, &s.sent, &s.slowestRecvUs, &s.slowestRecvCpuUs, &s.rssKib, &s.groups, &s.refused,
                       &s.slowestRecvSdkUs) == 8) {
                stats.push_back(s);
            } else if (sscanf(line.c_str(), "etp ssrc=%u group=%u", &ssrc, &group) == 2) {
                etps.push_back({now, group});
            } else if (line.rfind("report ", 0) == 0 && line.find("entries=2") != std::string::npos) {
                const size_t at = line.find(" e2e=");
                reports.push_back({now, at == std::string::npos ? -1 : atoi(line.c_str() + at + 5)});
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

// The gaps between the report packets that came in [from, to), smallest first:
// one late for reasons of its own (a loaded machine) does not move their
// median, a slowed stream does.
std::vector<double> etpGapsMs(const std::vector<Etp>& e, Clock::time_point from, Clock::time_point to) {
    std::vector<double> gaps;
    Clock::time_point last{};
    for (const Etp& x : e) {
        if (x.at < from || x.at >= to) continue;
        if (last != Clock::time_point{}) gaps.push_back(std::chrono::duration<double, std::milli>(x.at - last).count());
        last = x.at;
    }
    std::sort(gaps.begin(), gaps.end());
    return gaps;
}

double median(const std::vector<double>& sorted) { return sorted.empty() ? -1 : sorted[sorted.size() / 2]; }

// The end-to-end reports given in [from, to): how many, and their median delay.
std::pair<size_t, double> reportsIn(const std::vector<Report>& r, Clock::time_point from, Clock::time_point to) {
    std::vector<double> d;
    for (const Report& x : r)
        if (x.at >= from && x.at < to) d.push_back(x.e2e);
    std::sort(d.begin(), d.end());
    return {d.size(), median(d)};
}

std::string text(const std::vector<double>& v) {
    std::string t;
    for (double x : v) t += (t.empty() ? "" : " ") + std::to_string(static_cast<int>(x));
    return t;
}

}  // namespace

// The stranger: its hosts (each a loopback address of its own, any of 127/8
// binds) and the stream numbers it picks.
struct FloodCase {
    const char* name;
    int hosts;
    int portsPerHost;
    // Numbers apart by a multiple of any power-of-two bucket count up to 2^16, in
    // one group: if a table's bucket followed them, every entry would share one.
    bool oneBucket;
};

void PrintTo(const FloodCase& c, std::ostream* os) { *os << c.name; }

class QlnFlood : public ::testing::TestWithParam<FloodCase> {};

TEST_P(QlnFlood, FreshStreamsFromAStrangerLeaveTheSessionAsItWas) {
    const FloodCase& fc = GetParam();
    constexpr int kFresh = 50000;
    const int kSocks = fc.hosts * fc.portsPerHost;
    Peer victim(false, {"--measure", "0x0A0A0A0A", "0x0B0B0B0B", "--stats"});
    ASSERT_NE(victim.port, 0);
    Lines lines(victim);
    DelayRelay relay(victim.port, 10000);
    Peer partner(false, {"--measure", "0x0B0B0B0B", "0x0A0A0A0A", "--to", std::to_string(relay.Port())});
    ASSERT_NE(partner.port, 0);

    // Quiet session: from the first report packet of the other end, five more and three seconds of sending.
    ASSERT_TRUE(lines.WaitFor([&] { return !lines.etps.empty(); }, std::chrono::seconds(20)))
        << "no report packet of the other end";
    Clock::time_point quietFrom;
    size_t quietStats = 0;
    {
        std::lock_guard<std::mutex> lk(lines.mu_);
        quietFrom = lines.etps.front().at;
        quietStats = lines.stats.size();
    }
    ASSERT_TRUE(lines.WaitFor([&] { return lines.stats.size() >= quietStats + 4 && lines.etps.size() >= 6; },
                              std::chrono::seconds(20)));

    // The stranger: fresh (uid, group) pairs in sampled packets, as fast as a
    // real sender's pace allows the victim to take them off its socket.
    qln_cbs cbs{};
    cbs.pkt_sendto = ::sendto;
    cbs.pkt_recvfrom = ::recvfrom;
    cbs.getsockname = ::getsockname;
    ASSERT_EQ(qln_set_log_lvl(1), 0);
    ASSERT_EQ(qln_init(&cbs), 0);
    // Other hosts than the two ends, on several ports each: a sender is its address, whatever its port.
    std::vector<int> fds;
    for (int h = 0; h < fc.hosts; ++h) {
        sockaddr_in any{};
        any.sin_family = AF_INET;
        any.sin_addr.s_addr = htonl(INADDR_LOOPBACK + 1 + h);
        for (int k = 0; k < fc.portsPerHost; ++k) {
            const int fd = socket(AF_INET, SOCK_DGRAM, 0);
            ASSERT_GE(fd, 0);
            fds.push_back(fd);
            ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&any), sizeof any), 0);
        }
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
    const uint64_t base = fc.oneBucket ? rng() << 16 : rng();
    for (int i = 0; i < kFresh; ++i) {
        uint8_t p[28 + 12] = {0xFF, 0xAB, 7, 0x21};
        const uint64_t uid = base + (static_cast<uint64_t>(i) << (fc.oneBucket ? 16 : 0));
        for (int k = 0; k < 8; ++k) p[4 + k] = static_cast<uint8_t>(uid >> (56 - 8 * k));
        p[12] = fc.oneBucket ? 0 : static_cast<uint8_t>(i);
        p[13] = static_cast<uint8_t>(1 + i % 240);  // every period, so that no timer order is cheap
        p[28] = 0x80;
        qln_tx_data_inner(fds[i % kSocks], p, sizeof p, 0, reinterpret_cast<sockaddr*>(&to), sizeof to, 0,
                          QLN_PKT_SMP);
        if (i % 200 == 199) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    for (int fd : fds) close(fd);
    qln_destroy();
    const Clock::time_point floodTo = Clock::now();
    // The flooded session: three seconds of sending from its start, and six report packets from
    // its start, the last after its end.
    auto etpsSince = [&](Clock::time_point t) {
        return std::count_if(lines.etps.begin(), lines.etps.end(), [&](const Etp& e) { return e.at >= t; });
    };
    ASSERT_TRUE(lines.WaitFor(
        [&] {
            return lines.stats.size() >= floodStats + 4 && etpsSince(floodFrom) >= 6 && lines.etps.back().at > floodTo;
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

    // The other end's reports: one a period (the sender builds one a second and
    // each leaves on its queue's next 30-ms tick), at the same pace in the
    // flood, and none lost, before it or in it.
    const Clock::time_point end = lines.stats.back().at;
    const std::vector<double> quietGaps = etpGapsMs(lines.etps, quietFrom, floodFrom);
    const std::vector<double> floodGaps = etpGapsMs(lines.etps, floodFrom, end);
    const double quietGap = median(quietGaps);
    const double floodGap = median(floodGaps);
    ASSERT_GT(quietGap, 0);
    ASSERT_GT(floodGap, 0);
    EXPECT_NEAR(quietGap, 1000.0, 100.0) << "the quiet session does not report once a period";
    EXPECT_NEAR(floodGap, quietGap, quietGap * 0.10) << "the reports of the other end slowed";
    for (size_t i = 1; i < lines.etps.size(); ++i)
        EXPECT_EQ(lines.etps[i].group, (lines.etps[i - 1].group + 1) % 256) << "a report of the other end was lost";
    const auto quietReports = reportsIn(lines.reports, quietFrom, floodFrom);
    const auto floodReports = reportsIn(lines.reports, floodFrom, end);
    printf("sends/s quiet %.1f flooded %.1f; report packets' gaps ms quiet %s (median %.0f), flooded %s (median "
           "%.0f); end-to-end reports given quiet %zu (median delay %.0f x 100 us), flooded %zu (%.0f)\n",
           quietRate, floodRate, text(quietGaps).c_str(), quietGap, text(floodGaps).c_str(), floodGap,
           quietReports.first, quietReports.second, floodReports.first, floodReports.second);

    // Each host got its share and no more; the rest was refused and counted. The
    // fresh streams are dealt to the hosts in turn.
    const Stats& last = lines.stats.back();
    const unsigned perHost = (kFresh + fc.hosts - 1) / fc.hosts;
    const unsigned share =
        static_cast<unsigned>(fc.hosts) * std::min<unsigned>(perHost, QLN_SMP_MAX_GROUPS_PER_SENDER);
    const unsigned made = last.groups - q1.groups;
    EXPECT_LE(made, share + 20);
    EXPECT_LE(last.refused, static_cast<unsigned long long>(kFresh) - std::min<unsigned>(made, kFresh));
    EXPECT_GE(made + last.refused, static_cast<unsigned long long>(kFresh / 2)) << "the flood did not arrive";
    if (perHost > QLN_SMP_MAX_GROUPS_PER_SENDER) EXPECT_GE(made, share);
    // Memory: the entries made (well under 1 KiB each) and a little for the allocator.
    EXPECT_LE(last.rssKib - q1.rssKib, static_cast<long>(made) + 1024L);
    // A receive call's own cost in the SDK: its real time on a loaded machine also counts
    // the other processes' turns, and its thread time the interrupt work the kernel did
    // meanwhile, mostly inside the host's receive call (bench/qln_path measures the cost
    // beside plain sockets).
    EXPECT_LT(last.slowestRecvSdkUs, 10000) << "a receive call spent 10 ms or more in the SDK";
    printf("groups %u -> %u, refused %llu, resident KiB %ld -> %ld, slowest receive %lld us (%lld us own time, %lld "
           "us of it in the SDK)\n",
           q1.groups, last.groups, last.refused, q1.rssKib, last.rssKib, last.slowestRecvUs, last.slowestRecvCpuUs,
           last.slowestRecvSdkUs);
}

// One host whose share fills, and many hosts that stay within theirs with
// stream numbers a weak table would pile into one bucket: their 50,000 entries
// and timers are all kept, and are to cost the session as little.
INSTANTIATE_TEST_SUITE_P(Strangers, QlnFlood,
                         ::testing::Values(FloodCase{"OneHostFourPorts", 1, 4, false},
                                           FloodCase{"SixtyFourHostsOneBucket", 64, 1, true}),
                         [](const ::testing::TestParamInfo<FloodCase>& i) { return std::string(i.param.name); });
