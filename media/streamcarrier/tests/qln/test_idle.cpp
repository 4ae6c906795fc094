// The SDK's management thread on the real clock: asleep while there is
// nothing to do, awake in time for a timer started meanwhile.
#include <dirent.h>
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <set>
#include <sstream>
#include <string>
#include <thread>

#include "qln.h"
#include "qln_endpoint.h"
#include "qln_list.h"
#include "qln_test_util.h"

using qlntest::Harness;

namespace {

std::set<std::string> Tasks() {
    std::set<std::string> ids;
    DIR* d = opendir("/proc/self/task");
    while (dirent* e = readdir(d))
        if (e->d_name[0] != '.') ids.insert(e->d_name);
    closedir(d);
    return ids;
}

// utime + stime of one thread, in clock ticks.
long ThreadCpuTicks(const std::string& tid) {
    std::ifstream f("/proc/self/task/" + tid + "/stat");
    std::string line;
    std::getline(f, line);
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    long utime = 0, stime = 0;
    for (int i = 3; i <= 15 && rest >> field; ++i) {
        if (i == 14) utime = std::stol(field);
        if (i == 15) stime = std::stol(field);
    }
    return utime + stime;
}

TEST(QlnIdle, ManagementThreadSleepsWhenIdleAndWakesForATimer) {
    Harness h(false);
    qln_cbs c{};
    c.pkt_sendto = ::sendto;
    c.pkt_recvfrom = ::recvfrom;
    c.getsockname = ::getsockname;
    std::set<std::string> before = Tasks();
    ASSERT_EQ(qln_init(&c), 0);
    std::set<std::string> after = Tasks();
    std::string mgmt;
    for (const auto& t : after)
        if (before.count(t) == 0) mgmt = t;
    ASSERT_FALSE(mgmt.empty());

    std::this_thread::sleep_for(std::chrono::milliseconds(200));  // start-up work done
    long cpu0 = ThreadCpuTicks(mgmt);
    auto t0 = std::chrono::steady_clock::now();
    std::this_thread::sleep_for(std::chrono::seconds(5));
    long cpu1 = ThreadCpuTicks(mgmt);
    double wall = std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
    double share = static_cast<double>(cpu1 - cpu0) / static_cast<double>(sysconf(_SC_CLK_TCK)) / wall;
    EXPECT_LE(share, 0.02) << "management thread CPU while idle: " << share * 100 << " %";

    // Timers started on a sleeping thread fire when due: the thread's wait
    // ends at the next timer, and the callback comes within 20 ms of it.
    struct Shot {
        std::atomic<int64_t> firedAt{0};
    };
    for (int64_t period : {50000, 20000, 130000}) {
        SCOPED_TRACE(period);
        Shot shot;
        util_timer* timer = qln_timer_create(
            [](void* arg) {
                Shot* s = static_cast<Shot*>(arg);
                if (s->firedAt == 0) s->firedAt = util_get_cur_time_us(1);
            },
            &shot);
        const int64_t started = util_get_cur_time_us(1);
        qln_timer_start(timer, period);
        // Once the thread has taken the timer in, its wait is bounded by the timer's time.
        while (shot.firedAt == 0 && __atomic_load_n(&timer->state, __ATOMIC_ACQUIRE) != UTIL_TIMER_ACTIVE)
            util_sleep_ms(1);
        if (shot.firedAt == 0) {
            const int64_t left = __atomic_load_n(&timer->expiry_us, __ATOMIC_RELAXED) - util_get_cur_time_us(1);
            EXPECT_LE(qln_mgmt_idle_us(), left > 1000 ? left : 1000);
        }
        for (int i = 0; i < 2000 && shot.firedAt == 0; ++i) util_sleep_ms(1);
        ASSERT_NE(shot.firedAt.load(), 0);
        const int64_t late_us = shot.firedAt - started - period;
        EXPECT_GE(late_us, 0);
        EXPECT_LT(late_us, 20000) << "a " << period / 1000 << " ms timer fired " << late_us / 1000 << " ms late";
        qln_timer_destroy(timer);
    }
    qln_destroy();
}

}  // namespace
