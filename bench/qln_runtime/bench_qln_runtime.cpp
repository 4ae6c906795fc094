// The overlay SDK's management work: one pass, and the thread's CPU while idle
// against a bare 1 ms timerfd loop.
#include <benchmark/benchmark.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include "qln_endpoint.h"
#include "qln_util.h"

namespace {

void Noop(void*) {}

void BM_timer_cycle_none_due(benchmark::State& state) {
    util_clock_init();
    util_timer_service svc{};
    util_timer_init(&svc, UTIL_TIMER_SORTED);
    std::vector<util_timer*> timers;
    for (int i = 0; i < state.range(0); ++i) {
        util_timer* t = util_timer_create(Noop, nullptr);
        // An hour ahead in microseconds, so no timer comes due during the run; adding i gives each
        // its own expiry.
        util_timer_start(&svc, t, 3600LL * 1000000 + i);
        timers.push_back(t);
    }
    // One untimed pass first, so that work left over from starting the timers does not count in
    // the loop.
    util_timer_cycle(&svc);
    for (auto _ : state) util_timer_cycle(&svc);
    util_timer_deinit(&svc);
}
BENCHMARK(BM_timer_cycle_none_due)->Arg(0)->Arg(100)->Arg(1000);

// Sets up by hand the state the pass works on, then calls the pass directly on the benchmark's own
// thread.
void BM_mgmt_pass_idle(benchmark::State& state) {
    util_clock_init();
    qln_timer_init();
    qln_kestrin_ctrl_init();
    hlist_init(&g_endpoint_ctrl.trace_jobs);
    util_task_init();
    for (auto _ : state) qln_mgmt_pass();
    qln_timer_uinit();
}
BENCHMARK(BM_mgmt_pass_idle);

void BM_timerfd_wait_1ms(benchmark::State& state) {
    int fd = timerfd_create(CLOCK_MONOTONIC, 0);
    itimerspec its{};
    // No interval is set, so the timer fires once and each iteration has to arm it again before
    // the blocking read.
    its.it_value.tv_nsec = 1000000;
    for (auto _ : state) {
        timerfd_settime(fd, 0, &its, nullptr);
        uint64_t n;
        benchmark::DoNotOptimize(read(fd, &n, sizeof n));
    }
    close(fd);
}
BENCHMARK(BM_timerfd_wait_1ms)->UseRealTime();

// CPU seconds used so far by a thread that is still running, or -1 if its clock cannot be read.
double ThreadCpuSeconds(pthread_t t) {
    clockid_t cid;
    timespec ts{};
    if (pthread_getcpuclockid(t, &cid) != 0 || clock_gettime(cid, &ts) != 0) return -1;
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// The management thread's own CPU time over 10 s idle, beside the anchor: a
// bare thread that waits on a 1 ms periodic timerfd for the same 10 s (what a
// 1 ms loop costs at the least). Goal: the management thread below 1 % of a core.
void BM_mgmt_thread_cpu_10s_idle(benchmark::State& state) {
    util_clock_init();
    qln_timer_init();
    for (auto _ : state) {
        std::atomic<bool> stop{false};
        int fd = timerfd_create(CLOCK_MONOTONIC, 0);
        itimerspec its{};
        its.it_value.tv_nsec = 1000000;
        // With an interval the timer rearms itself, so the anchor thread pays only for the read.
        its.it_interval.tv_nsec = 1000000;
        timerfd_settime(fd, 0, &its, nullptr);
        // The flag is checked between reads, and the periodic timer ends each read within about 1
        // ms. The descriptor must therefore stay open until the join.
        std::thread anchor([&] {
            uint64_t n;
            while (!stop.load(std::memory_order_relaxed)) benchmark::DoNotOptimize(read(fd, &n, sizeof n));
        });
        qln_endpoint_init(nullptr, nullptr, nullptr);
        // Lets both threads get through their startup before the first sample.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        double a = ThreadCpuSeconds(g_endpoint_ctrl.thread), aa = ThreadCpuSeconds(anchor.native_handle());
        sleep(10);
        double b = ThreadCpuSeconds(g_endpoint_ctrl.thread), ab = ThreadCpuSeconds(anchor.native_handle());
        // Only after the second sample, since the thread's CPU clock can be read only while the
        // thread exists.
        qln_endpoint_destroy();
        stop = true;
        anchor.join();
        close(fd);
        state.counters["cpu_s"] = b - a;
        state.counters["cpu_pct"] = (b - a) / 10.0 * 100.0;
        state.counters["anchor_timerfd_1ms_cpu_pct"] = (ab - aa) / 10.0 * 100.0;
        state.counters["ratio_to_anchor"] = ab > aa ? (b - a) / (ab - aa) : 0;
        // For example, 0.05 s of CPU over the 10 s is 0.5 % and passes; 0.1 s reaches the limit
        // and marks the row as an error.
        if ((b - a) / 10.0 >= 0.01) state.SkipWithError("management thread above 1 % of a core while idle");
    }
    qln_timer_uinit();
}
// One iteration is fixed because each one sleeps for over 10 s.
BENCHMARK(BM_mgmt_thread_cpu_10s_idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
