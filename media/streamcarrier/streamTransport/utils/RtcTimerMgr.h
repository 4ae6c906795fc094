// One process-wide timer thread ("NMT_TIMER", 10 ms tick on an absolute
// schedule) that runs every periodic and single-shot job of the stream carrier.
#ifndef RTC_TIMER_MGR_H
#define RTC_TIMER_MGR_H

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <thread>

#include "common/TransportLog.h"

// One job. Its fields are guarded by the manager lock.
class RtcTimerInfo {
public:
    RtcTimerInfo(int32_t intervalMs, bool isRepeat, std::function<void()> callback);

    // True when the interval is not 0 and it has passed since the start time.
    bool JudgeIsTimeOut() const;
    bool IsDueAt(int64_t nowMs) const;
    void ReSetStartTimes();
    // Moves the start time on by one interval after a periodic run.
    void AdvancePeriod(int64_t nowMs);
    static constexpr int32_t CATCH_UP_LIMIT_MS = 1000;
    int32_t GetTimerId() const { return m_timerId; }

    static std::atomic<int32_t> g_curTimerId;

    bool m_isRepeat;
    std::function<void()> m_callback;
    int32_t m_interval;
    bool m_running = false;
    bool m_autoFree = false;
    int64_t m_startTime = 0;  // monotonic ms; compared on its low 32 bits

private:
    int32_t m_timerId;
};

class RtcTimerMgr : public TransportExtLog {
public:
    static RtcTimerMgr* GetInst();

    void Init();
    void UnInit();

    // 0 when the timer thread is stopped.
    int32_t RegisterTimer(int32_t intervalMs, bool isRepeat, std::function<void()> callback);
    void StartTimer(int32_t timerId);
    void StopTimer(int32_t timerId);
    void UpdateInterval(int32_t timerId, int32_t intervalMs);
    void SetAutoFree(int32_t timerId);
    // Returns when the job's callback is not running on the timer thread.
    void WaitCallbackDone(int32_t timerId);
    void ReleaseAllTimer();
    void internalCloseThread();

    void TimerThreadFunc();
    void DeleteInvalidTimer();
    void HandleAllTimer();
    // One tick judged at the given time (the tick's scheduled time).
    void HandleAllTimerAt(int64_t tickMs);

    static constexpr int64_t TIMER_TICK_MS = 10;

    // Tests drive the tick themselves: Init then starts no thread, and the test
    // calls DeleteInvalidTimer and HandleAllTimer.
    static void SetManualTickForTest(bool manual);

    // For tests and benchmarks.
    size_t TimerCountForTest();
    int32_t InitCountForTest() const { return m_initCount.load(); }

private:
    RtcTimerMgr() = default;
    ~RtcTimerMgr();
    static void SleepUntilNs(int64_t deadline);

    std::map<int32_t, std::shared_ptr<RtcTimerInfo>> m_timers;
    std::recursive_mutex m_mutex;
    std::mutex m_threadMutex;  // serialises starting and joining the thread
    std::atomic<bool> m_stopped{true};
    std::thread m_thread;
    std::atomic<int32_t> m_curCallbackId{0};
    std::atomic<int32_t> m_initCount{0};
};

#endif
