// Idle frame connections against plain timer loops, run side by side:
//  Idle/Connection/N  N frame connections on the real engine, no streams: their
//                     send threads tick the engine (every 5 ms when idle)
//  Idle/Timerfd/N     anchor: per connection one 1 ms timerfd loop calling the
//                     engine's connection tick (mask 1) on the same kind of
//                     engine connection
// Counters: cpu_pct, the process's CPU (getrusage) over the run per connection
// in percent of one core; late_p99_ms, the 99th percentile of how late the
// engine ticks came against their schedule (the connection: the previous tick
// plus the 5 ms idle spacing; the anchor: the oldest timer expiration its
// tick serves, so a wake-up that comes after several expirations counts from
// the first of them).
// Goals: cpu_pct at most 2x the anchor's and at most 2 per connection;
// late_p99_ms at most the anchor's plus 1 ms. Each row runs 10 s
// (CARRIER_THREADS_SECONDS changes that).
#include <benchmark/benchmark.h>
#include <sys/resource.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "frame_conn_fixture.h"
#include "queltoAdapter/QueltoAdapter.h"
#include "queltoAdapter/QueltoContext.h"

namespace {

void Quiet(TransportLogLevel&, const std::string&) {}
const bool g_quiet = [] {
    SetTransportLogCallback(&Quiet);
    return true;
}();
bool g_failed = false;

int Seconds()
{
    const char* s = std::getenv("CARRIER_THREADS_SECONDS");
    return s != nullptr && std::atoi(s) > 0 ? std::atoi(s) : 10;
}

int64_t NowUs() { return streamCarrier::TransportMonotonicNs() / 1000; }

// Connection ticks (mask 1, no stream) by engine connection, stamped in microseconds.
struct TickLog {
    std::mutex mu;
    std::map<const QueltoConnHandle*, std::vector<int64_t>> at;
    std::atomic<bool> on{false};
};
TickLog g_ticks;
QueltoApiTable g_table;

int32_t RecordProcess(QueltoConnHandle* c, const QueltoStreamHandle* s, uint32_t mask, uint32_t* out)
{
    if (g_ticks.on.load() && s == nullptr && mask == 1) {
        const int64_t t = NowUs();
        std::lock_guard<std::mutex> lk(g_ticks.mu);
        g_ticks.at[c].push_back(t);
    }
    return QueltoEngineApiTable().ConnProcess(c, s, mask, out);
}

double CpuSeconds()
{
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return u.ru_utime.tv_sec + u.ru_utime.tv_usec / 1e6 + u.ru_stime.tv_sec + u.ru_stime.tv_usec / 1e6;
}

double P99(std::vector<double> v)
{
    if (v.empty()) {
        return -1;
    }
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, v.size() * 99 / 100)];
}

// Runs the row for the time set, filling the two counters.
void Measure(benchmark::State& state, int n, const std::function<std::vector<double>()>& lateness)
{
    const double cpu0 = CpuSeconds();
    const int64_t t0 = NowUs();
    std::this_thread::sleep_for(std::chrono::seconds(Seconds()));
    const double cpu = CpuSeconds() - cpu0;
    const double wall = (NowUs() - t0) / 1e6;
    state.counters["cpu_pct"] = cpu / wall / n * 100.0;
    state.counters["late_p99_ms"] = P99(lateness());
}

void IdleConnection(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<std::unique_ptr<sctest::FrameSide>> sides;
        for (int i = 0; i < n; ++i) {
            sides.emplace_back(new sctest::FrameSide(static_cast<uint32_t>(100 + i)));
            if (sides.back()->Setup(sctest::FrameCrypto(1), sctest::FrameCrypto(2), true, true, 0,
                                    sctest::FramePair::DefaultFrame()) != 0) {
                g_failed = true;
                state.SkipWithError("frame connection did not start");
                return;
            }
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        {
            std::lock_guard<std::mutex> lk(g_ticks.mu);
            g_ticks.at.clear();
        }
        g_ticks.on = true;
        Measure(state, n, [&] {
            g_ticks.on = false;
            std::vector<double> late;
            std::lock_guard<std::mutex> lk(g_ticks.mu);
            for (auto& kv : g_ticks.at) {
                for (size_t i = 1; i < kv.second.size(); ++i) {
                    // Idle spacing 5 ms: how far past it the tick came.
                    late.push_back(std::max<double>(0, (kv.second[i] - kv.second[i - 1]) / 1000.0 - 5.0));
                }
            }
            return late;
        });
        for (auto& s : sides) {
            s->Stop();
        }
    }
}

void IdleTimerfd(benchmark::State& state)
{
    const int n = static_cast<int>(state.range(0));
    for (auto _ : state) {
        std::vector<QueltoConnHandle*> conns;
        std::vector<int32_t> ids;
        static const uint8_t kKey[30] = {1, 2, 3, 4, 5, 6, 7, 8, 9, 10, 11, 12, 13, 14, 15,
                                         16, 17, 18, 19, 20, 21, 22, 23, 24, 25, 26, 27, 28, 29, 30};
        for (int i = 0; i < n; ++i) {
            const int32_t id = streamCarrier::QueltoContext::Instance().CreateConn();
            QueltoInitParams p;
            std::memset(&p, 0, sizeof(p));
            p.srcConnId = 0x1000 + i;
            p.dstConnId = 0x2000 + i;
            p.logCallback = &streamCarrier::OnQueltoLogCallback;
            p.mallocFunc = &streamCarrier::MallocCallback;
            p.freeFunc = &streamCarrier::FreeCallback;
            p.cipherSuite = "AES128-80";
            p.localKey = kKey;
            p.localKeyLen = 30;
            p.remoteKey = kKey;
            p.remoteKeyLen = 30;
            QueltoConnHandle* c = id > 0 ? QueltoAdapter::ConnCreate(static_cast<uint32_t>(id), &p) : nullptr;
            if (c == nullptr) {
                g_failed = true;
                state.SkipWithError("engine connection refused");
                return;
            }
            conns.push_back(c);
            ids.push_back(id);
        }
        std::atomic<bool> stop{false};
        std::mutex lateMu;
        std::vector<double> late;
        std::vector<std::thread> loops;
        for (QueltoConnHandle* c : conns) {
            loops.emplace_back([&, c] {
                const int fd = timerfd_create(CLOCK_MONOTONIC, 0);
                // Absolute schedule: expiration k is due at start + k ms.
                const int64_t start = NowUs() + 1000;
                itimerspec period{};
                period.it_interval.tv_nsec = 1000000;
                period.it_value.tv_sec = start / 1000000;
                period.it_value.tv_nsec = (start % 1000000) * 1000;
                timerfd_settime(fd, TFD_TIMER_ABSTIME, &period, nullptr);
                uint64_t expirations = 0;
                std::vector<double> mine;
                while (!stop.load()) {
                    uint64_t k = 0;
                    if (read(fd, &k, sizeof(k)) != sizeof(k)) {
                        break;
                    }
                    // The tick serves the oldest expiration not served yet: a
                    // wake-up that comes after several is late from the first.
                    const double behind = (NowUs() - (start + static_cast<int64_t>(expirations) * 1000)) / 1000.0;
                    expirations += k;
                    if (g_ticks.on.load()) {
                        mine.push_back(std::max(0.0, behind));
                    }
                    uint32_t idle = 1;
                    (void)QueltoAdapter::ConnProcess(c, nullptr, 1, &idle);
                }
                close(fd);
                std::lock_guard<std::mutex> lk(lateMu);
                late.insert(late.end(), mine.begin(), mine.end());
            });
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(200));
        g_ticks.on = true;
        Measure(state, n, [&] {
            g_ticks.on = false;
            stop = true;
            for (auto& t : loops) {
                t.join();
            }
            return late;
        });
        for (size_t i = 0; i < conns.size(); ++i) {
            (void)QueltoAdapter::ConnDelete(conns[i]);
            streamCarrier::QueltoContext::Instance().DeleteConn(ids[i]);
        }
    }
}

const bool g_registered = [] {
    g_table = QueltoEngineApiTable();
    g_table.ConnProcess = &RecordProcess;
    QueltoAdapterSetTableForTest(&g_table);
    for (int n : {1, 4, 10}) {
        benchmark::RegisterBenchmark("Idle/Connection", IdleConnection)->Arg(n)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
        benchmark::RegisterBenchmark("Idle/Timerfd", IdleTimerfd)->Arg(n)->Iterations(1)->UseRealTime()->Unit(benchmark::kMillisecond);
    }
    return true;
}();

}  // namespace

int main(int argc, char** argv)
{
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return g_failed ? 1 : 0;
}
