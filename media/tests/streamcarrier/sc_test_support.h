// Shared fixtures of the stream carrier tests: a captured log sink and a
// virtual clock.
#ifndef SC_TEST_SUPPORT_H
#define SC_TEST_SUPPORT_H

#include <algorithm>
#include <atomic>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"

namespace sctest {

struct CapturedLine {
    TransportLogLevel level;
    std::string text;
};

inline std::mutex& CaptureMutex()
{
    static std::mutex m;
    return m;
}

inline std::vector<CapturedLine>& CaptureLines()
{
    static std::vector<CapturedLine> lines;
    return lines;
}

inline void CaptureSink(TransportLogLevel& level, const std::string& line)
{
    std::lock_guard<std::mutex> lk(CaptureMutex());
    CaptureLines().push_back({level, line});
}

// Installs the capturing sink for its lifetime.
class LogCapture {
public:
    LogCapture()
    {
        Clear();
        SetTransportLogCallback(&CaptureSink);
    }
    ~LogCapture() { SetTransportLogCallback(nullptr); }

    void Clear()
    {
        std::lock_guard<std::mutex> lk(CaptureMutex());
        CaptureLines().clear();
    }
    std::vector<CapturedLine> Lines()
    {
        std::lock_guard<std::mutex> lk(CaptureMutex());
        return CaptureLines();
    }
    // Lines that contain the text, in order.
    std::vector<std::string> Matching(const std::string& text)
    {
        std::vector<std::string> out;
        for (const auto& l : Lines()) {
            if (l.text.find(text) != std::string::npos) {
                out.push_back(l.text);
            }
        }
        return out;
    }
    size_t Count(const std::string& text) { return Matching(text).size(); }
};

// Virtual time: both clocks move only when the test says so.
class FakeClock : public streamCarrier::TransportClockSource {
public:
    explicit FakeClock(int64_t startMs = 5000000)
        : m_monoNs(startMs * 1000000), m_sysUs((1700000000000LL + startMs) * 1000)
    {
        streamCarrier::SetTransportClockSource(this);
    }
    ~FakeClock() override { streamCarrier::SetTransportClockSource(nullptr); }

    int64_t MonotonicNs() override { return m_monoNs.load(); }
    int64_t SystemUs() override { return m_sysUs.load(); }

    void AdvanceMs(int64_t ms)
    {
        m_monoNs += ms * 1000000;
        m_sysUs += ms * 1000;
    }
    // Steps only the wall clock, as a clock correction would.
    void StepWallMs(int64_t ms) { m_sysUs += ms * 1000; }
    int64_t SystemMs() { return m_sysUs.load() / 1000; }

private:
    std::atomic<int64_t> m_monoNs;
    std::atomic<int64_t> m_sysUs;
};

}  // namespace sctest

#endif
