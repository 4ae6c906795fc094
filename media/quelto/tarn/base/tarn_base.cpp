/*
 * Implements the small platform services the media code shares: sample reordering, event waiting,
 * clocks and NTP conversion, host allocator hooks and a random generator. Wall-clock functions
 * follow the system time and can jump with it, while SteadyMS and SteadyUS suit measuring
 * intervals. The allocator hooks and the random state are process-wide atomics used without a
 * lock. Allocation calls go straight through the registered pointers, so registration has to come
 * first.
 */
#include <sys/time.h>

#include <atomic>
#include <chrono>
#include <ctime>
#include <iomanip>
#include <thread>

#include "base/tarn_lock.h"
#include "base/tarn_mem.h"
#include "base/tarn_time.h"
#include "base/tarn_types.h"

namespace tarn {

// ---- audio samples ----
void DeInterleave1To1(int16_t* dst, const int16_t* src, uint32_t channels, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            // Each channel becomes one run of frames samples: with 2 channels and 3 frames, L0 R0
            // L1 R1 L2 R2 becomes L0 L1 L2 R0 R1 R2. The buffers must not overlap, as dst is
            // written while src is still being read.
            dst[i + frames * c] = src[c + channels * i];
        }
    }
}

void Interleave1To1(int16_t* dst, const int16_t* src, uint32_t channels, uint32_t frames)
{
    for (uint32_t i = 0; i < frames; ++i) {
        for (uint32_t c = 0; c < channels; ++c) {
            dst[c + channels * i] = src[i + frames * c];
        }
    }
}

// ---- event ----
int32_t Event::Set()
{
    std::lock_guard<std::mutex> guard(m_mutex);
    m_cond.notify_all();
    return kSignaled;
}

int32_t Event::Wait(int64_t ms)
{
    // A zero or negative time reports a timeout at once, without touching the mutex.
    if (ms < 1) {
        return kTimeout;
    }
    auto start = std::chrono::steady_clock::now();
    std::unique_lock<std::mutex> lock(m_mutex);
    auto now = std::chrono::system_clock::now();
    auto maxRest = std::chrono::system_clock::time_point::max() - now;
    if (std::chrono::milliseconds(ms) >= maxRest) {
        m_cond.wait(lock);
    } else {
        m_cond.wait_until(lock, now + std::chrono::milliseconds(ms));
    }
    auto elapsed = std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
    // The outcome is judged by steady time, not by the condition variable's own answer: with ms
    // 100, coming back after 40 ms counts as signaled and after 100 ms as a timeout.
    return elapsed.count() < ms ? kSignaled : kTimeout;
}

// ---- time ----
namespace {
constexpr uint64_t kNtpEpochOffsetSec = 2208988800ull;

uint64_t WallMs()
{
    return static_cast<uint64_t>(
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
            .count());
}
}  // namespace

void MsToNTP(uint64_t ms, uint32_t& sec, uint32_t& frac)
{
    sec = static_cast<uint32_t>(ms / 1000 + kNtpEpochOffsetSec);
    // The milliseconds become a fraction of 2^32: 1500 ms since 1970 gives sec 2208988801 and frac
    // 2147483648, half a second.
    float f = static_cast<float>(ms % 1000) * 4294967296.0f / 1000.0f;
    frac = static_cast<uint32_t>(f);
}

void CurrentNTP(uint32_t& sec, uint32_t& frac)
{
    MsToNTP(WallMs(), sec, frac);
}

uint32_t ConvertNTPTimeToMS(uint32_t sec, uint32_t frac)
{
    float part = static_cast<float>(frac) * (1.0f / 4294967296.0f) * 1000.0f;
    // The seconds are multiplied in 32 bits, so the result wraps about every 49.7 days and is
    // meant for differences rather than as an absolute time. For example sec 1 with frac
    // 2147483648 gives 1500.
    return static_cast<uint32_t>(sec) * 1000u + static_cast<uint32_t>(part);
}

uint64_t CurrentMS()
{
    return WallMs() + kNtpEpochOffsetSec * 1000ull;
}

uint64_t SteadyMS()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

uint64_t SteadyUS()
{
    return static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(
                                     std::chrono::steady_clock::now().time_since_epoch())
                                     .count());
}

void TickTime::SleepMS(uint32_t ms)
{
    std::this_thread::sleep_for(std::chrono::milliseconds(ms));
}

void TickTime::AllPlatformGetCurrentTime(TIME_INFO& info)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    info.millisecond = static_cast<uint32_t>(tv.tv_usec / 1000);
    time_t secs = tv.tv_sec;
    struct tm local;
    if (localtime_r(&secs, &local) == nullptr) {
        return;
    }
    // tm_year counts from 1900 and tm_mon from 0, so 124 and 0 become 2024 and 1.
    info.year = static_cast<uint32_t>(local.tm_year + 1900);
    info.month = static_cast<uint32_t>(local.tm_mon + 1);
    info.day = static_cast<uint32_t>(local.tm_mday);
    info.hour = static_cast<uint32_t>(local.tm_hour);
    info.minute = static_cast<uint32_t>(local.tm_min);
    info.second = static_cast<uint32_t>(local.tm_sec);
}

void GetCurrentTime(std::ostream& stream)
{
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    time_t secs = tv.tv_sec;
    struct tm local;
    if (localtime_r(&secs, &local) == nullptr) {
        return;
    }
    char text[32];
    size_t n = std::strftime(text, sizeof(text), "%Y-%m-%d %H:%M:%S", &local);
    // When strftime returns 0 the array's contents are unspecified; ending it at n then leaves an
    // empty string.
    text[n] = '\0';
    // Padding keeps the fraction at three digits, so 7 ms prints as .007.
    stream << text << "." << std::setw(3) << std::setfill('0') << (tv.tv_usec / 1000);
}

// ---- allocator hooks ----
namespace {
std::atomic<TarnMallocFunc> g_mallocFunc{nullptr};
std::atomic<TarnFreeFunc> g_freeFunc{nullptr};
}  // namespace

void ExtMemInit(TarnMallocFunc allocFunc, TarnFreeFunc freeFunc)
{
    g_mallocFunc.store(allocFunc, std::memory_order_relaxed);
    g_freeFunc.store(freeFunc, std::memory_order_relaxed);
}

bool ExtMemInited()
{
    // Both hooks must be set; one alone counts as not initialised.
    return g_mallocFunc.load(std::memory_order_relaxed) != nullptr &&
           g_freeFunc.load(std::memory_order_relaxed) != nullptr;
}

uint8_t* ExtMalloc(uint32_t size)
{
    return g_mallocFunc.load(std::memory_order_relaxed)(size);
}

void ExtFree(void* p)
{
    g_freeFunc.load(std::memory_order_relaxed)(p);
}

TarnMallocFunc ExtMallocFunc()
{
    return g_mallocFunc.load(std::memory_order_relaxed);
}

TarnFreeFunc ExtFreeFunc()
{
    return g_freeFunc.load(std::memory_order_relaxed);
}

}  // namespace tarn

// ---- pseudo-random generator ----
namespace {
// Zero means not seeded yet, and the generator itself cannot reach it from a state in its range.
std::atomic<uint32_t> g_randomState{0};

// Computes state * 48271 mod 2147483647 by Schrage's method, which keeps each product within 32
// bits: the largest, 48271 * 44487, is 2147431977. State 1 gives 48271; state 44488 gives 0 -
// 3399, and adding m makes it 2147480248. The state must lie in 1..2147483646, since 0 and m both
// lead to 0.
uint32_t ParkMillerNext(uint32_t state)
{
    const int32_t a = 48271;
    const int32_t m = 2147483647;
    const int32_t q = 44488;  // m / a
    const int32_t r = 3399;   // m % a
    int32_t s = static_cast<int32_t>(state);
    int32_t t = a * (s % q) - r * (s / q);
    if (t < 0) {
        t += m;
    }
    return static_cast<uint32_t>(t);
}
}  // namespace

uint32_t ZNA_Random()
{
    uint32_t cur = g_randomState.load(std::memory_order_relaxed);
    if (cur == 0) {
        uint64_t ns = static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::nanoseconds>(
                                                std::chrono::steady_clock::now().time_since_epoch())
                                                .count());
        uint32_t seed = static_cast<uint32_t>(ns & 0xFFFFFFFFu) % 2147483647u;
        if (seed == 0) {
            seed = 1;
        }
        uint32_t expected = 0;
        // Threads that seed at the same moment agree on one seed: the first exchange wins and the
        // others load its value.
        g_randomState.compare_exchange_strong(expected, seed, std::memory_order_relaxed);
        cur = g_randomState.load(std::memory_order_relaxed);
    }
    uint32_t next;
    do {
        // A failed exchange reloads cur with the state another thread stored, so the step is
        // computed again from there and two callers do not consume the same one.
        next = ParkMillerNext(cur);
    } while (!g_randomState.compare_exchange_weak(cur, next, std::memory_order_relaxed));
    return next;
}

void ZNA_RandomSetState(uint32_t state)
{
    // Storing 0 makes the next ZNA_Random seed itself from the clock again.
    g_randomState.store(state, std::memory_order_relaxed);
}
