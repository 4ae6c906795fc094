// The stream carrier's timer thread against a timerfd/epoll loop running the
// same jobs: the cost of one tick, the firing period of a 20 ms job and the
// CPU an idle timer thread takes. Writes carrier_timer_periods.svg (into
// $BENCH_OUT_DIR, else the current folder) with both loops' periods over time.
#include <benchmark/benchmark.h>
#include <dirent.h>
#include <pthread.h>
#include <sys/epoll.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "utils/RtcTimer.h"
#include "utils/RtcTimerMgr.h"

namespace {

void QuietSink(TransportLogLevel&, const std::string&) {}

int64_t MonoNs()
{
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return static_cast<int64_t>(ts.tv_sec) * 1000000000 + ts.tv_nsec;
}

class VirtualClock : public streamCarrier::TransportClockSource {
public:
    int64_t MonotonicNs() override { return mono; }
    int64_t SystemUs() override { return 1700000000000000LL + mono / 1000; }
    int64_t mono = 1000000000000LL;
};

// One tick of the timer table: N jobs of 20 ms, every fourth running, in
// virtual time moved by 10 ms per tick, so the running ones fire every third tick.
void BM_CarrierTick(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    VirtualClock clock;
    streamCarrier::SetTransportClockSource(&clock);
    RtcTimerMgr::SetManualTickForTest(true);
    RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
    mgr->Init();
    std::atomic<int64_t> fired{0};
    std::vector<std::unique_ptr<RtcTimer>> timers;
    for (int i = 0; i < jobs; ++i) {
        timers.push_back(std::make_unique<RtcTimer>([&fired] { fired.fetch_add(1, std::memory_order_relaxed); }, 20, true));
        if (i % 4 == 0) {
            timers.back()->StartTimer();
        }
    }
    for (auto _ : state) {
        clock.mono += 10000000;
        mgr->DeleteInvalidTimer();
        mgr->HandleAllTimer();
    }
    state.counters["fires_per_tick"] = static_cast<double>(fired) / static_cast<double>(state.iterations());
    timers.clear();
    mgr->UnInit();
    RtcTimerMgr::SetManualTickForTest(false);
    streamCarrier::SetTransportClockSource(nullptr);
}
BENCHMARK(BM_CarrierTick)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// Anchor: one wake-up of a timerfd loop with the same N timers (every fourth
// armed at 20 ms): epoll_wait without blocking and a read of each expired timer.
void BM_TimerfdTick(benchmark::State& state)
{
    const int jobs = static_cast<int>(state.range(0));
    int ep = epoll_create1(0);
    std::vector<int> fds;
    for (int i = 0; i < jobs; ++i) {
        int fd = timerfd_create(CLOCK_MONOTONIC, TFD_NONBLOCK);
        if (i % 4 == 0) {
            itimerspec period{{0, 20000000}, {0, 20000000}};
            timerfd_settime(fd, 0, &period, nullptr);
        }
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = fd;
        epoll_ctl(ep, EPOLL_CTL_ADD, fd, &ev);
        fds.push_back(fd);
    }
    std::vector<epoll_event> events(static_cast<size_t>(jobs));
    int64_t fired = 0;
    for (auto _ : state) {
        int n = epoll_wait(ep, events.data(), jobs, 0);
        for (int i = 0; i < n; ++i) {
            uint64_t expirations = 0;
            if (read(events[static_cast<size_t>(i)].data.fd, &expirations, sizeof expirations) == sizeof expirations) {
                fired += static_cast<int64_t>(expirations);
            }
        }
        benchmark::DoNotOptimize(fired);
    }
    for (int fd : fds) {
        close(fd);
    }
    close(ep);
}
BENCHMARK(BM_TimerfdTick)->Arg(10)->Arg(50)->Arg(200)->Unit(benchmark::kMicrosecond);

// CPU time in ns of the thread of this process with the given name.
int64_t ThreadCpuNs(const std::string& name)
{
    DIR* dir = opendir("/proc/self/task");
    int64_t cpu = -1;
    while (dir != nullptr) {
        dirent* e = readdir(dir);
        if (e == nullptr) {
            break;
        }
        std::string base = std::string("/proc/self/task/") + e->d_name;
        std::ifstream comm(base + "/comm");
        std::string comm_name;
        if (std::getline(comm, comm_name) && comm_name == name) {
            std::ifstream stat(base + "/schedstat");
            stat >> cpu;
        }
    }
    if (dir != nullptr) {
        closedir(dir);
    }
    return cpu;
}

struct Stats {
    double mean = 0, sd = 0, min = 0, max = 0;
};

Stats Periods(const std::vector<int64_t>& times, std::vector<double>& periods)
{
    for (size_t i = 1; i < times.size(); ++i) {
        periods.push_back(static_cast<double>(times[i] - times[i - 1]) / 1e6);
    }
    Stats s;
    if (periods.empty()) {
        return s;
    }
    s.min = s.max = periods[0];
    for (double p : periods) {
        s.mean += p;
        s.min = std::min(s.min, p);
        s.max = std::max(s.max, p);
    }
    s.mean /= static_cast<double>(periods.size());
    for (double p : periods) {
        s.sd += (p - s.mean) * (p - s.mean);
    }
    s.sd = std::sqrt(s.sd / static_cast<double>(periods.size()));
    return s;
}

void WriteSvg(const std::vector<double>& carrier, const std::vector<double>& tfd)
{
    const char* dir = getenv("BENCH_OUT_DIR");
    std::string path = std::string(dir != nullptr ? dir : ".") + "/carrier_timer_periods.svg";
    std::ofstream out(path);
    const double w = 900, h = 360, top = 40;  // y: 0..40 ms
    out << "<svg xmlns='http://www.w3.org/2000/svg' width='" << w << "' height='" << h + 40 << "'>\n"
        << "<rect width='100%' height='100%' fill='white'/>\n"
        << "<text x='10' y='20' font-family='sans-serif' font-size='14'>Firing period of a 20 ms job over 10 s"
           " (ms): carrier timer thread (blue), timerfd loop (orange)</text>\n";
    for (int ms = 0; ms <= 40; ms += 10) {
        double y = top + h - 20 - (ms / 40.0) * (h - 40);
        out << "<line x1='40' x2='" << w - 10 << "' y1='" << y << "' y2='" << y << "' stroke='#ddd'/>"
            << "<text x='5' y='" << y + 4 << "' font-size='11'>" << ms << "</text>\n";
    }
    auto line = [&](const std::vector<double>& p, const char* color) {
        out << "<polyline fill='none' stroke='" << color << "' stroke-width='1' points='";
        for (size_t i = 0; i < p.size(); ++i) {
            double x = 40 + (w - 50) * static_cast<double>(i) / static_cast<double>(std::max<size_t>(p.size() - 1, 1));
            double y = top + h - 20 - (std::min(p[i], 40.0) / 40.0) * (h - 40);
            out << x << "," << y << " ";
        }
        out << "'/>\n";
    };
    line(carrier, "#1f77b4");
    line(tfd, "#ff7f0e");
    out << "</svg>\n";
}

// The firing period of a 20 ms job on the real timer thread over 10 s, with a
// timerfd loop running the same job beside it, then 2 s of both loops idle and
// 2 s of a 1 ms job that shows the tick period.
void BM_FiringPeriod20ms(benchmark::State& state)
{
    for (auto _ : state) {
        RtcTimerMgr* mgr = RtcTimerMgr::GetInst();
        mgr->Init();
        std::vector<int64_t> carrierTimes, tfdTimes;
        carrierTimes.reserve(1000);
        tfdTimes.reserve(1000);
        RtcTimer job([&carrierTimes] { carrierTimes.push_back(MonoNs()); }, 20, true);

        int tfd = timerfd_create(CLOCK_MONOTONIC, 0);
        int ep = epoll_create1(0);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.fd = tfd;
        epoll_ctl(ep, EPOLL_CTL_ADD, tfd, &ev);
        std::atomic<bool> stop{false}, recording{true};
        std::thread loop([&] {
            pthread_setname_np(pthread_self(), "TFD_LOOP");
            epoll_event out{};
            while (!stop) {
                if (epoll_wait(ep, &out, 1, 100) == 1) {
                    uint64_t n = 0;
                    if (read(tfd, &n, sizeof n) == sizeof n && recording) {
                        tfdTimes.push_back(MonoNs());
                    }
                }
            }
        });
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        int64_t carrierCpu0 = ThreadCpuNs("NMT_TIMER"), tfdCpu0 = ThreadCpuNs("TFD_LOOP");
        itimerspec period{{0, 20000000}, {0, 20000000}};
        timerfd_settime(tfd, 0, &period, nullptr);
        job.StartTimer();
        std::this_thread::sleep_for(std::chrono::seconds(10));
        job.StopTimer();
        recording = false;
        itimerspec off{};
        timerfd_settime(tfd, 0, &off, nullptr);
        int64_t carrierCpu1 = ThreadCpuNs("NMT_TIMER"), tfdCpu1 = ThreadCpuNs("TFD_LOOP");
        std::this_thread::sleep_for(std::chrono::seconds(2));  // both idle: no job running
        int64_t carrierCpu2 = ThreadCpuNs("NMT_TIMER"), tfdCpu2 = ThreadCpuNs("TFD_LOOP");
        // The tick period itself: a 1 ms job fires at every tick.
        std::vector<int64_t> tickTimes;
        tickTimes.reserve(400);
        {
            RtcTimer everyTick([&tickTimes] { tickTimes.push_back(MonoNs()); }, 1, true);
            everyTick.StartTimer();
            std::this_thread::sleep_for(std::chrono::seconds(2));
            everyTick.StopTimer();
        }
        stop = true;
        loop.join();
        close(tfd);
        close(ep);
        mgr->UnInit();

        std::vector<double> cp, tp;
        Stats c = Periods(carrierTimes, cp), t = Periods(tfdTimes, tp);
        WriteSvg(cp, tp);
        std::vector<double> ticks;
        Stats tick = Periods(tickTimes, ticks);
        size_t short20 = 0;
        for (double p : cp) {
            short20 += p < 25.0 ? 1 : 0;
        }
        // The share of periods near 20 ms: the job keeps its period on the 10 ms
        // tick; the rest are the late wake-ups of a loaded machine and their catch-up.
        state.counters["tick_mean_ms"] = tick.mean;
        state.counters["carrier_share_20ms"] = cp.empty() ? 0 : static_cast<double>(short20) / static_cast<double>(cp.size());
        state.counters["carrier_mean_ms"] = c.mean;
        state.counters["carrier_sd_ms"] = c.sd;
        state.counters["carrier_min_ms"] = c.min;
        state.counters["carrier_max_ms"] = c.max;
        state.counters["timerfd_mean_ms"] = t.mean;
        state.counters["timerfd_sd_ms"] = t.sd;
        state.counters["sd_ratio"] = t.sd > 0 ? c.sd / t.sd : 0;
        // Goals: the mean within 2 % of 20 ms, the spread at most twice timerfd's.
        state.counters["mean_error_pct"] = std::fabs(c.mean - 20.0) / 20.0 * 100;
        // CPU of each loop's thread, in % of one core.
        state.counters["carrier_busy_cpu_pct"] = static_cast<double>(carrierCpu1 - carrierCpu0) / 10e9 * 100;
        state.counters["timerfd_busy_cpu_pct"] = static_cast<double>(tfdCpu1 - tfdCpu0) / 10e9 * 100;
        state.counters["carrier_idle_cpu_pct"] = static_cast<double>(carrierCpu2 - carrierCpu1) / 2e9 * 100;
        state.counters["timerfd_idle_cpu_pct"] = static_cast<double>(tfdCpu2 - tfdCpu1) / 2e9 * 100;
    }
}
BENCHMARK(BM_FiringPeriod20ms)->Iterations(1)->Unit(benchmark::kSecond);

}  // namespace

int main(int argc, char** argv)
{
    SetTransportLogCallback(&QuietSink);
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
