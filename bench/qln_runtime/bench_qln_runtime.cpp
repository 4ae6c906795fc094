// The overlay SDK's once-per-millisecond work against the 1 ms wait it sits in.
#include <benchmark/benchmark.h>
#include <sys/timerfd.h>
#include <time.h>
#include <unistd.h>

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
        util_timer_start(&svc, t, 3600LL * 1000000 + i);
        timers.push_back(t);
    }
    util_timer_cycle(&svc);
    for (auto _ : state) util_timer_cycle(&svc);
    util_timer_deinit(&svc);
}
BENCHMARK(BM_timer_cycle_none_due)->Arg(0)->Arg(100)->Arg(1000);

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
    its.it_value.tv_nsec = 1000000;
    for (auto _ : state) {
        timerfd_settime(fd, 0, &its, nullptr);
        uint64_t n;
        benchmark::DoNotOptimize(read(fd, &n, sizeof n));
    }
    close(fd);
}
BENCHMARK(BM_timerfd_wait_1ms)->UseRealTime();

// The management thread's own CPU time over 10 s idle.
void BM_mgmt_thread_cpu_10s_idle(benchmark::State& state) {
    util_clock_init();
    qln_timer_init();
    for (auto _ : state) {
        qln_endpoint_init(nullptr, nullptr, nullptr);
        clockid_t cid;
        pthread_getcpuclockid(g_endpoint_ctrl.thread, &cid);
        timespec a{}, b{};
        clock_gettime(cid, &a);
        sleep(10);
        clock_gettime(cid, &b);
        qln_endpoint_destroy();
        double cpu = (b.tv_sec - a.tv_sec) + (b.tv_nsec - a.tv_nsec) / 1e9;
        state.counters["cpu_s"] = cpu;
        state.counters["cpu_pct"] = cpu / 10.0 * 100.0;
    }
    qln_timer_uinit();
}
BENCHMARK(BM_mgmt_thread_cpu_10s_idle)->Iterations(1)->Unit(benchmark::kSecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
