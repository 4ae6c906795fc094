// Shared helpers of the engine tests: a capturing log sink and a virtual clock.
#ifndef ZIDIRI_TEST_UTIL_H
#define ZIDIRI_TEST_UTIL_H

#include <atomic>
#include <cstdint>
#include <mutex>
#include <string>
#include <vector>

#include "osbase/ZNA_Socket_linux.h"
#include "zidiri/ZNA_ZidIRI_String.h"

namespace zidiritest {

// Gives engine tests a log they can search and a clock they move by hand. Both work through
// process-wide callbacks: the log sink finds its capture through a static pointer and appends
// under a mutex, while the clock keeps its time in a static atomic. Constructors install the
// callbacks and destructors remove them, so only one object of each kind should be alive at a
// time.
struct LogLine {
    uint32_t level;
    std::string line;
    std::string text;
};

class LogCapture {
public:
    LogCapture()
    {
        // Set before the callback is installed, so the first line logged already finds its
        // capture; the destructor goes the other way round.
        Instance() = this;
        ZidIRI_Log_SetLogCallback(&LogCapture::Sink);
    }
    ~LogCapture()
    {
        ZidIRI_Log_SetLogCallback(nullptr);
        Instance() = nullptr;
    }
    std::vector<LogLine> Lines()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        return m_lines;
    }
    bool Contains(const std::string& part)
    {
        // Lines() hands back a copy, so the mutex is not held during the search.
        for (const LogLine& l : Lines()) {
            if (l.text.find(part) != std::string::npos) {
                return true;
            }
        }
        return false;
    }
    size_t Count(const std::string& part)
    {
        size_t n = 0;
        for (const LogLine& l : Lines()) {
            n += l.text.find(part) != std::string::npos ? 1 : 0;
        }
        return n;
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(m_mutex);
        m_lines.clear();
    }

private:
    static LogCapture*& Instance()
    {
        static LogCapture* instance = nullptr;
        return instance;
    }
    static void Sink(uint32_t level, const char* line, const char* text)
    {
        LogCapture* self = Instance();
        if (self != nullptr) {
            std::lock_guard<std::mutex> g(self->m_mutex);
            self->m_lines.push_back({level, line, text});
        }
    }
    std::mutex m_mutex;
    std::vector<LogLine> m_lines;
};

// The engine's clock, moved by hand; restores the wall clock when it ends.
class VirtualClock {
public:
    explicit VirtualClock(uint32_t start = 1000000)
    {
        // Stored before the clock is installed, so no reader sees the time of an earlier test.
        Now().store(start);
        ZidIRI_OS_SetClock(&VirtualClock::Read);
    }
    ~VirtualClock() { ZidIRI_OS_SetClock(nullptr); }
    void Set(uint32_t ms) { Now().store(ms); }
    void Advance(uint32_t ms) { Now().fetch_add(ms); }
    uint32_t Get() const { return Now().load(); }

private:
    static std::atomic<uint32_t>& Now()
    {
        static std::atomic<uint32_t> now{0};
        return now;
    }
    static uint32_t Read() { return Now().load(); }
};

}  // namespace zidiritest

#endif
