/*
 * Forwards each operation to the RtcTimerMgr singleton under the ID received at registration.
 * RtcTimerMgr::Init must have run before construction, or the ID stays 0. The job fires only after
 * StartTimer.
 */
#include "utils/RtcTimer.h"

#include "utils/RtcTimerMgr.h"

RtcTimer::RtcTimer(std::function<void()> callback, uint32_t intervalMs, bool isRepeat, bool highResolution)
    : m_callback(std::move(callback)), m_interval(intervalMs), m_isRepeat(isRepeat)
{
    (void)highResolution;
    TRANS_LOGI(m_extLogInfo) << "begin mSecInterval" << m_interval.load() << " isRepeat:" << m_isRepeat;
    m_timerID = RtcTimerMgr::GetInst()->RegisterTimer(static_cast<int32_t>(intervalMs), m_isRepeat, m_callback);
    TRANS_LOGI(m_extLogInfo) << "end m_timerID:" << m_timerID;
}

RtcTimer::~RtcTimer()
{
    if (m_highResolution) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "begin m_timerID:" << m_timerID;
    // Stops the job and waits for a callback in progress; the timer thread erases it on a later
    // tick. Destroying the handle inside its own callback would wait forever, and so would
    // StopTimer.
    RtcTimerMgr::GetInst()->SetAutoFree(m_timerID);
    TRANS_LOGI(m_extLogInfo) << "end";
}

void RtcTimer::StartTimer()
{
    if (m_highResolution) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "begin m_timerID:" << m_timerID;
    RtcTimerMgr::GetInst()->StartTimer(m_timerID);
    TRANS_LOGI(m_extLogInfo) << "end";
}

void RtcTimer::StopTimer()
{
    if (m_highResolution) {
        return;
    }
    TRANS_LOGI(m_extLogInfo) << "begin m_timerID:" << m_timerID;
    RtcTimerMgr::GetInst()->StopTimer(m_timerID);
    TRANS_LOGI(m_extLogInfo) << "end";
}

void RtcTimer::UpdateInterval(uint32_t intervalMs)
{
    if (m_highResolution) {
        return;
    }
    m_interval = intervalMs;
    TRANS_LOGI(m_extLogInfo) << "begin m_timerID:" << m_timerID << "m_interval:" << intervalMs;
    // The start time is kept: going from 2000 to 500 ms after 800 ms makes a running job due on
    // the next tick.
    RtcTimerMgr::GetInst()->UpdateInterval(m_timerID, static_cast<int32_t>(intervalMs));
    TRANS_LOGI(m_extLogInfo) << "end";
}

void RtcTimer::Pause()
{
    StopTimer();
}

void RtcTimer::Resume()
{
    // Starts a whole new interval; time that passed before the pause is not credited.
    StartTimer();
}

void RtcTimer::StartHighResTimer() {}

void RtcTimer::StopHighResTimer() {}
