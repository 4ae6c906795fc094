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

    // A timer started on a sleeping thread still fires when due.
    static std::atomic<int64_t> firedAt{0};
    firedAt = 0;
    util_timer* timer = qln_timer_create(
        [](void*) {
            if (firedAt == 0) firedAt = util_get_cur_time_us(1);
        },
        nullptr);
    int64_t started = util_get_cur_time_us(1);
    qln_timer_start(timer, 50000);
    for (int i = 0; i < 2000 && firedAt == 0; ++i) util_sleep_ms(1);
    ASSERT_NE(firedAt.load(), 0);
    int64_t late_us = firedAt - started - 50000;
    EXPECT_GE(late_us, 0);
    EXPECT_LT(late_us, 200000) << "a 50 ms timer fired " << late_us / 1000 << " ms late";
    qln_timer_destroy(timer);
    qln_destroy();
}

}  // namespace
