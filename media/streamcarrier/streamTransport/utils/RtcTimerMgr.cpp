#include "utils/RtcTimerMgr.h"

#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "common/StreamCarrierCommon.h"
#include "utils/TransportCommTools.h"

namespace {
std::atomic<bool> g_manualTick{false};

// Jobs run on the monotonic clock, so a step of the wall clock neither
// freezes nor fires them.
int64_t TimerNowMs()
{
    return GetTickCount();
}
}  // namespace

std::atomic<int32_t> RtcTimerInfo::g_curTimerId{1000};

RtcTimerInfo::RtcTimerInfo(int32_t intervalMs, bool isRepeat, std::function<void()> callback)
    : m_isRepeat(isRepeat), m_callback(std::move(callback)), m_interval(intervalMs), m_timerId(g_curTimerId++)
{
}

namespace {
int32_t ElapsedMs(int64_t now, int64_t start)
{
    return static_cast<int32_t>(static_cast<uint32_t>(now) - static_cast<uint32_t>(start));
}
}  // namespace

bool RtcTimerInfo::JudgeIsTimeOut() const
{
    return IsDueAt(TimerNowMs());
}

// Due once a whole interval has passed: a job keeps its period on ticks that
// are a divisor of it.
bool RtcTimerInfo::IsDueAt(int64_t nowMs) const
{
    return m_interval > 0 && ElapsedMs(nowMs, m_startTime) >= m_interval;
}

// The next period counts from where this one was due, not from when the
// callback ended, so late ticks and callback time do not add up: a job that
// fell behind (a starved thread, a long callback) fires once per tick until it
// is back on its schedule. After more than a second behind (a suspended
// machine), the missed periods are skipped instead.
void RtcTimerInfo::AdvancePeriod(int64_t nowMs)
{
    if (m_interval <= 0) {
        m_startTime = nowMs;
        return;
    }
    m_startTime += m_interval;
    int32_t behind = ElapsedMs(nowMs, m_startTime);
    if (behind > CATCH_UP_LIMIT_MS && behind >= m_interval) {
        m_startTime += static_cast<int64_t>(behind / m_interval) * m_interval;
    }
}

void RtcTimerInfo::ReSetStartTimes()
{
    m_startTime = TimerNowMs();
}

RtcTimerMgr* RtcTimerMgr::GetInst()
{
    static RtcTimerMgr inst;
    return &inst;
}

RtcTimerMgr::~RtcTimerMgr()
{
    internalCloseThread();
}

void RtcTimerMgr::SetManualTickForTest(bool manual)
{
    g_manualTick = manual;
}

size_t RtcTimerMgr::TimerCountForTest()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    return m_timers.size();
}

void RtcTimerMgr::Init()
{
    int32_t count = ++m_initCount;
    TRANS_LOGI(m_extLogInfo) << "RtcTimerMgr Init m_initCount:" << count;
    std::lock_guard<std::mutex> threadLock(m_threadMutex);
    if (!m_stopped) {
        return;
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_stopped = false;
    }
    if (!m_thread.joinable() && !g_manualTick) {
        m_thread = std::thread(&RtcTimerMgr::TimerThreadFunc, this);
        TransportCommTools::SetThreadName(m_thread, "NMT_TIMER");
    }
}

void RtcTimerMgr::UnInit()
{
    TRANS_LOGI(m_extLogInfo) << "m_initCount: " << m_initCount.load();
    int32_t count = m_initCount.load();
    do {
        if (count == 0) {
            return;
        }
    } while (!m_initCount.compare_exchange_weak(count, count - 1));
    if (m_stopped || count - 1 >= 1) {
        return;
    }
    internalCloseThread();
}

void RtcTimerMgr::internalCloseThread()
{
    std::lock_guard<std::mutex> threadLock(m_threadMutex);
    m_stopped = true;
    if (m_thread.joinable()) {
        if (m_thread.get_id() == std::this_thread::get_id()) {
            m_thread.detach();  // closed from one of its own callbacks
        } else {
            m_thread.join();
        }
    }
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_timers.clear();
}

// Ticks on an absolute 10 ms schedule: the time the jobs take is not added to
// the period. Each tick judges the jobs at its own scheduled time, so a wake-up
// that comes a little late does not move a job to the next tick.
void RtcTimerMgr::TimerThreadFunc()
{
    TRANS_LOGI(m_extLogInfo) << "thread enter";
    const int64_t tickNs = TIMER_TICK_MS * 1000000LL;
    int64_t nextTick = streamCarrier::TransportMonotonicNs() + tickNs;
    while (!m_stopped) {
        SleepUntilNs(nextTick);
        if (m_stopped) {
            break;
        }
        DeleteInvalidTimer();
        HandleAllTimerAt(nextTick / 1000000);
        nextTick += tickNs;
        int64_t now = streamCarrier::TransportMonotonicNs();
        if (nextTick <= now) {
            // Ticks missed behind a long callback are dropped, in step with the schedule.
            nextTick += ((now - nextTick) / tickNs + 1) * tickNs;
        }
    }
    TRANS_LOGI(m_extLogInfo) << "thread leave";
}

void RtcTimerMgr::SleepUntilNs(int64_t deadline)
{
    // The deadline is on the transport clock; the wait is on the monotonic
    // clock at the same distance.
    timespec mono{};
    clock_gettime(CLOCK_MONOTONIC, &mono);
    int64_t target = static_cast<int64_t>(mono.tv_sec) * 1000000000LL + mono.tv_nsec +
                     (deadline - streamCarrier::TransportMonotonicNs());
    timespec ts{static_cast<time_t>(target / 1000000000LL), static_cast<long>(target % 1000000000LL)};
    while (clock_nanosleep(CLOCK_MONOTONIC, TIMER_ABSTIME, &ts, nullptr) == EINTR) {
    }
}

void RtcTimerMgr::DeleteInvalidTimer()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    for (auto it = m_timers.begin(); it != m_timers.end();) {
        if (!it->second->m_running && it->second->m_autoFree) {
            it = m_timers.erase(it);
        } else {
            ++it;
        }
    }
}

void RtcTimerMgr::HandleAllTimer()
{
    HandleAllTimerAt(TimerNowMs());
}

void RtcTimerMgr::HandleAllTimerAt(int64_t tickMs)
{
    std::unique_lock<std::recursive_mutex> lk(m_mutex);
    auto it = m_timers.begin();
    while (it != m_timers.end()) {
        std::shared_ptr<RtcTimerInfo> job = it->second;
        int32_t id = it->first;
        if (!job->m_running || job->m_interval == 0 || !job->IsDueAt(tickMs)) {
            ++it;
            continue;
        }
        // Marked before the lock is released, so that a StopTimer that takes the
        // lock next waits for this callback instead of missing it.
        m_curCallbackId = id;
        lk.unlock();
        if (job->m_callback) {
            job->m_callback();
        }
        lk.lock();
        m_curCallbackId = 0;
        if (job->m_isRepeat) {
            job->AdvancePeriod(std::max(tickMs, TimerNowMs()));
        } else {
            TRANS_LOGI(m_extLogInfo) << "single timer is done id:" << id;
            job->m_running = false;
        }
        it = m_timers.upper_bound(id);
    }
}

int32_t RtcTimerMgr::RegisterTimer(int32_t intervalMs, bool isRepeat, std::function<void()> callback)
{
    if (m_stopped) {
        TRANS_LOGE(m_extLogInfo) << "timer thread is stop";
        return 0;
    }
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    auto job = std::make_shared<RtcTimerInfo>(intervalMs, isRepeat, std::move(callback));
    int32_t id = job->GetTimerId();
    m_timers[id] = job;
    TRANS_LOGI(m_extLogInfo) << "timerId:" << id << " elapseMs:" << intervalMs << " isRepeat:" << isRepeat;
    return id;
}

void RtcTimerMgr::StartTimer(int32_t timerId)
{
    if (m_stopped) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "timerId:" << timerId;
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    auto it = m_timers.find(timerId);
    if (it != m_timers.end()) {
        it->second->m_running = true;
        it->second->ReSetStartTimes();
    }
}

void RtcTimerMgr::StopTimer(int32_t timerId)
{
    if (m_stopped) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "timerId:" << timerId;
    bool wasRunning = false;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        auto it = m_timers.find(timerId);
        if (it != m_timers.end() && it->second->m_running) {
            it->second->m_running = false;
            wasRunning = true;
        }
    }
    if (wasRunning) {
        WaitCallbackDone(timerId);
    }
}

void RtcTimerMgr::UpdateInterval(int32_t timerId, int32_t intervalMs)
{
    if (m_stopped) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "timerId:" << timerId << " elapseMs:" << intervalMs;
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    auto it = m_timers.find(timerId);
    if (it != m_timers.end()) {
        it->second->m_interval = intervalMs;
    }
}

void RtcTimerMgr::SetAutoFree(int32_t timerId)
{
    if (m_stopped) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "timerId:" << timerId;
    bool wasRunning = false;
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        auto it = m_timers.find(timerId);
        if (it != m_timers.end()) {
            it->second->m_autoFree = true;
            if (it->second->m_running) {
                it->second->m_running = false;
                wasRunning = true;
            }
        }
    }
    if (wasRunning) {
        WaitCallbackDone(timerId);
    }
}

void RtcTimerMgr::WaitCallbackDone(int32_t timerId)
{
    if (timerId == 0 || m_curCallbackId != timerId) {
        return;
    }
    uint32_t passes = 0;
    while (true) {
        usleep(2000);
        ++passes;
        if (passes % 1000 == 0) {
            TRANS_LOGI(m_extLogInfo) << "wait count:" << passes << " * 2ms timerId:" << timerId;
        }
        if (m_curCallbackId != timerId) {
            break;
        }
    }
    TRANS_LOGI(m_extLogInfo) << "wait count:" << passes << " * 2ms timerId:" << timerId;
}

void RtcTimerMgr::ReleaseAllTimer()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    m_timers.clear();
}
