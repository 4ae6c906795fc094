/*
 * Measures how long named callbacks run and logs those still running. A FunctionCheckTrace calls
 * Start and Stop around a callback body, and a repeating RtcTimer runs Check on the timer thread
 * over the same map, guarded by m_mutex. RtcTimerMgr::Init must come before Init here, since no
 * timer can be registered while its thread is stopped.
 */
#include "utils/RtcCheckCallbackTimer.h"

#include <algorithm>

#include "common/StreamCarrierCommon.h"
#include "utils/RtcTimer.h"

RtcCheckCallbackTimer::~RtcCheckCallbackTimer()
{
    UnInit();
}

void RtcCheckCallbackTimer::Init()
{
    if (m_checkTimer) {
        m_checkTimer->StopTimer();
        m_checkTimer.reset();
    }
    // The callback holds a bare this, so the timer has to be stopped before the object goes; the
    // destructor does so through UnInit.
    m_checkTimer = std::make_shared<RtcTimer>([this]() { TimerProc(); }, 2000, true, false);
    m_checkTimer->StartTimer();
    TRANS_LOGI(m_extLogInfo) << "Start check func Successfully";
}

void RtcCheckCallbackTimer::UnInit()
{
    TRANS_LOGI(m_extLogInfo) << "begin";
    if (m_checkTimer) {
        // Stopped before m_mutex is taken: StopTimer waits for a running Check, which itself needs
        // that mutex, so holding it here could block both.
        m_checkTimer->StopTimer();
        m_checkTimer.reset();
    }
    {
        std::lock_guard<std::recursive_mutex> lk(m_mutex);
        m_funcs.clear();
    }
    TRANS_LOGI(m_extLogInfo) << "end";
}

int64_t RtcCheckCallbackTimer::GetMilliseconds()
{
    return StreamCarrierCommon::GetCurTime();
}

void RtcCheckCallbackTimer::Start(std::string name)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    // One start time is kept per name. If runs of the same name overlap, the later Start replaces
    // the earlier one, and only the first Stop counts.
    m_funcs[name].startTime = GetMilliseconds();
}

void RtcCheckCallbackTimer::Stop(std::string name)
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    auto it = m_funcs.find(name);
    // A Stop without a Start since the last Stop has no duration to add.
    if (it == m_funcs.end() || it->second.startTime == 0) {
        return;
    }
    MediaCallbackValue& v = it->second;
    // Runs of 30 and 50 ms leave calls 2, total 80 and longest 50, from which Check reports an
    // average of 40.
    int32_t d = static_cast<int32_t>(GetMilliseconds() - v.startTime);
    v.calls += 1;
    v.total += d;
    v.longest = std::max(v.longest, d);
    v.startTime = 0;
}

void RtcCheckCallbackTimer::TimerProc()
{
    Check();
}

void RtcCheckCallbackTimer::Check()
{
    std::lock_guard<std::recursive_mutex> lk(m_mutex);
    if (m_funcs.empty()) {
        return;
    }
    ++m_checkCount;
    int64_t now = GetMilliseconds();
    for (const auto& entry : m_funcs) {
        const MediaCallbackValue& v = entry.second;
        int64_t average = v.calls != 0 ? v.total / v.calls : 0;
        if (v.startTime != 0) {
            TRANS_LOGI(m_extLogInfo) << "the func:" << entry.first << ", processTime " << (now - v.startTime)
                                     << ", average:" << average << ", maxTime:" << v.longest
                                     << ", total:" << v.calls;
        }
        // At one check per 2 s this comes about every 120 s; checks that find no names are not
        // counted.
        if (m_checkCount % 60 == 0) {
            TRANS_LOGI(m_extLogInfo) << "the func:" << entry.first << ", average:" << average
                                     << ", maxTime:" << v.longest << ", total:" << v.calls;
        }
    }
}

FunctionCheckTrace::FunctionCheckTrace(const std::shared_ptr<RtcCheckCallbackTimer>& watchdog,
                                       const std::string& name)
    : m_watchdog(watchdog), m_name(name)
{
    // The shared pointer keeps the watchdog alive until the destructor has called Stop.
    if (m_watchdog) {
        m_watchdog->Start(m_name);
    }
}

FunctionCheckTrace::~FunctionCheckTrace()
{
    if (m_watchdog) {
        m_watchdog->Stop(m_name);
    }
}
