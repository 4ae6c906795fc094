// A caller's handle on one job of the process-wide timer thread. Dropping the
// handle is the only way to free the job.
#ifndef RTC_TIMER_H
#define RTC_TIMER_H

#include <atomic>
#include <cstdint>
#include <functional>

#include "common/TransportLog.h"

class RtcTimer : public TransportExtLog {
public:
    // Registers the job, not started. The high-resolution flag is not offered
    // on this platform and is ignored.
    RtcTimer(std::function<void()> callback, uint32_t intervalMs, bool isRepeat, bool highResolution = false);
    ~RtcTimer();
    RtcTimer(const RtcTimer&) = delete;
    RtcTimer& operator=(const RtcTimer&) = delete;

    void StartTimer();
    void StopTimer();
    void UpdateInterval(uint32_t intervalMs);
    void Pause();
    void Resume();
    void StartHighResTimer();
    void StopHighResTimer();

    int32_t GetTimerId() const { return m_timerID; }

private:
    int32_t m_timerID = 0;  // 0: registration failed, every operation acts on nothing
    std::function<void()> m_callback;
    std::atomic<uint32_t> m_interval;
    bool m_isRepeat;
    bool m_highResolution = false;
};

#endif
