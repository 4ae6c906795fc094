// Shared test helpers: a capturing log sink for the media protocol log.
#ifndef TARN_TEST_UTIL_H
#define TARN_TEST_UTIL_H

#include <mutex>
#include <string>
#include <vector>

#include "base/tarn_log.h"

// Test suites carry the build they test, so both builds' results stay apart.
#if defined(TARN_TSAN_TESTS) && defined(TARN_BUILD_CARRIER)
#define TARN_SUITE(name) name##CarrierTsan
#elif defined(TARN_TSAN_TESTS)
#define TARN_SUITE(name) name##Tsan
#elif defined(TARN_BUILD_CARRIER)
#define TARN_SUITE(name) name##Carrier
#else
// The name is pasted together, so TARN_SUITE(TarnBase) becomes TarnBaseQuelto here.
#define TARN_SUITE(name) name##Quelto
#endif

namespace tarntest {

// The sink is a plain function without a context argument, so the lines and their mutex are static
// and shared by all instances. Use one capture at a time: a second one clears the lines and its
// end removes the callback.
class LogCapture {
public:
    LogCapture(int32_t level = tarn::kTraceDebug)
    {
        tarn::LogTrace::Init();
        tarn::LogTrace::SetLogLevel(level);
        // Emptied before the sink is registered, so no line logged under this capture is wiped.
        Lines().clear();
        tarn::LogTrace::RegisterCallback(&LogCapture::Sink);
    }
    ~LogCapture() { tarn::LogTrace::RegisterCallback(nullptr); }

    static void Sink(const char* text, uint32_t len)
    {
        std::lock_guard<std::mutex> g(Mutex());
        Lines().emplace_back(text, len);
    }
    // Counts lines that contain the text, not occurrences: two in one line count once.
    size_t Count(const std::string& needle) const
    {
        std::lock_guard<std::mutex> g(Mutex());
        size_t n = 0;
        for (const auto& l : Lines()) {
            if (l.find(needle) != std::string::npos) {
                ++n;
            }
        }
        return n;
    }
    // Returns a copy made under the lock, so the caller can read it while other threads log.
    std::vector<std::string> All() const
    {
        std::lock_guard<std::mutex> g(Mutex());
        return Lines();
    }
    void Clear()
    {
        std::lock_guard<std::mutex> g(Mutex());
        Lines().clear();
    }

private:
    static std::vector<std::string>& Lines()
    {
        static std::vector<std::string> lines;
        return lines;
    }
    static std::mutex& Mutex()
    {
        static std::mutex m;
        return m;
    }
};

}  // namespace tarntest

#endif
