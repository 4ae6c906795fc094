// Wall-clock, NTP and steady-clock helpers.
#ifndef TARN_BASE_TARN_TIME_H
#define TARN_BASE_TARN_TIME_H

#include <cstdint>
#include <ostream>

namespace tarn {

struct TIME_INFO {
    uint32_t year;
    uint32_t month;
    uint32_t reserved;  // left untouched
    uint32_t day;
    uint32_t hour;
    uint32_t minute;
    uint32_t second;
    uint32_t millisecond;
};

// Wall clock as NTP seconds and fraction, millisecond resolution.
void CurrentNTP(uint32_t& sec, uint32_t& frac);
// The same conversion for a given wall-clock time in ms since 1970.
void MsToNTP(uint64_t msSince1970, uint32_t& sec, uint32_t& frac);
uint32_t ConvertNTPTimeToMS(uint32_t sec, uint32_t frac);
// Milliseconds since 1 January 1900.
uint64_t CurrentMS();
// Steady clock in milliseconds and microseconds.
uint64_t SteadyMS();
uint64_t SteadyUS();

class TickTime {
public:
    static void SleepMS(uint32_t ms);
    static void AllPlatformGetCurrentTime(TIME_INFO& info);
};

// Appends "%Y-%m-%d %H:%M:%S.mmm" (local time).
void GetCurrentTime(std::ostream& stream);

}  // namespace tarn

#endif
