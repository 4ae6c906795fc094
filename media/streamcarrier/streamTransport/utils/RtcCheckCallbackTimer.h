// Watchdog of named callbacks: every 2 s it reports the callbacks that are
// inside their body, and every 60th check a summary of every name.
#ifndef RTC_CHECK_CALLBACK_TIMER_H
#define RTC_CHECK_CALLBACK_TIMER_H

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "common/TransportLog.h"

class RtcTimer;

struct MediaCallbackValue {
    int64_t startTime = 0;  // system clock ms; 0 while outside the body
    int64_t calls = 0;      // completed start/stop pairs
    int64_t total = 0;      // ms summed over the completed pairs
    int32_t longest = 0;    // ms
};

class RtcCheckCallbackTimer : public TransportExtLog {
public:
    RtcCheckCallbackTimer() = default;
    ~RtcCheckCallbackTimer();

    void Init();
    // Must not run inside Check on the timer thread.
    void UnInit();
    void Start(std::string name);
    void Stop(std::string name);
    int64_t GetMilliseconds();
    void TimerProc();
    void Check();

private:
    std::shared_ptr<RtcTimer> m_checkTimer;
    std::map<std::string, MediaCallbackValue> m_funcs;
    std::recursive_mutex m_mutex;
    uint32_t m_checkCount = 0;
};

// Marks a watched callback's start and end for its scope; does nothing
// without a watchdog.
class FunctionCheckTrace {
public:
    FunctionCheckTrace(const std::shared_ptr<RtcCheckCallbackTimer>& watchdog, const std::string& name);
    ~FunctionCheckTrace();
    FunctionCheckTrace(const FunctionCheckTrace&) = delete;
    FunctionCheckTrace& operator=(const FunctionCheckTrace&) = delete;

private:
    std::shared_ptr<RtcCheckCallbackTimer> m_watchdog;
    std::string m_name;
};

#endif
