/*
 * Captures the SDK's log lines for tests and gives it a clock they can move. All Harness objects
 * share one mutex-guarded line list and one atomic time in microseconds, so keep one alive at a
 * time: destroying any of them unhooks the log output and clock. Construction empties the list and
 * sets the time back to 1 s.
 */
#include "qln_test_util.h"

#include <atomic>
#include <cstdarg>
#include <cstdio>

#include "qln_util.h"

namespace qlntest {
namespace {

std::mutex g_mu;
std::vector<LogLine> g_lines;
std::atomic<int64_t> g_now{1000000};

void Record(int level, const char* fmt, va_list args) {
    char buf[2048];
    // Text beyond 2047 characters is cut off. Formatting happens before the lock, which then
    // covers only the append.
    vsnprintf(buf, sizeof buf, fmt, args);
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.push_back({level, buf});
}

int64_t VirtualNow() { return g_now.load(); }

}  // namespace

Harness::Harness(bool virtualClock) {
    Clear();
    g_now = 1000000;
    util_clock_init();
    util_set_mono_clock(virtualClock ? VirtualNow : nullptr);
    util_log_set_lvl(UTIL_LOG_DBG);
    util_log_set_output_func(Record);
    g_log_module.next_slow_ms = 0;
}

Harness::~Harness() {
    util_log_set_output_func(nullptr);
    util_log_set_lvl(UTIL_LOG_INFO);
    util_set_mono_clock(nullptr);
}

void Harness::Advance(int64_t us) { g_now += us; }
void Harness::SetNow(int64_t us) { g_now = us; }

std::vector<LogLine> Harness::Lines() {
    std::lock_guard<std::mutex> lk(g_mu);
    return g_lines;
}

bool Harness::Has(const std::string& part) {
    std::lock_guard<std::mutex> lk(g_mu);
    for (const auto& l : g_lines)
        if (l.text.find(part) != std::string::npos) return true;
    return false;
}

void Harness::Clear() {
    std::lock_guard<std::mutex> lk(g_mu);
    g_lines.clear();
}

}  // namespace qlntest
