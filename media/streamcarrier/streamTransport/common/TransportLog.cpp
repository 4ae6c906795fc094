#include "common/TransportLog.h"

#include <atomic>
#include <cstdio>

#include "common/StreamCarrierCommon.h"

namespace {
// Read at every emission without a lock; the last registration wins.
std::atomic<TransportLogCallback> glogCallback{nullptr};
std::atomic<int32_t> glogLevel{TRANS_LOG_DEBUG};
}  // namespace

void SetTransportLogLevel(TransportLogLevel level)
{
    glogLevel.store(level, std::memory_order_relaxed);
}

TransportLogLevel GetTransportLogLevel()
{
    return static_cast<TransportLogLevel>(glogLevel.load(std::memory_order_relaxed));
}

bool TransportLogOn(TransportLogLevel level)
{
    return level >= glogLevel.load(std::memory_order_relaxed);
}

void SetTransportLogCallback(TransportLogCallback callback)
{
    glogCallback.store(callback);
}

TransportLogCallback GetTransportLogCallback()
{
    return glogCallback.load();
}

const char* TransportFileName(const char* path)
{
    if (path == nullptr) {
        return nullptr;
    }
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

TrasnsportStream::TrasnsportStream(TransportLogLevel level, const ExtLogInfo& info, const char* file,
                                   int32_t line, const char* function)
    : m_level(level), m_instanceId(info.instanceId)
{
    if (m_instanceId != 0) {
        m_stream << "[ID:" << (m_instanceId % 100u) << "]";
    }
    Position(file, line, function);
}

TrasnsportStream::TrasnsportStream(TransportLogLevel level, const char* file, int32_t line, const char* function)
    : m_level(level), m_instanceId(0)
{
    Position(file, line, function);
}

void TrasnsportStream::Position(const char* file, int32_t line, const char* function)
{
    if (file != nullptr && function != nullptr) {
        m_stream << "[" << file << ":" << line << " " << function << "]";
    }
}

TrasnsportStream::~TrasnsportStream()
{
    // A failing sink or output drops the line; it must not end the process.
    try {
        std::string text = m_stream.str();
        TransportLogCallback sink = glogCallback.load();
        if (sink != nullptr) {
            TransportLogLevel level = m_level;
            sink(level, text);
        } else {
            (void)fwrite(text.data(), 1, text.size(), stdout);
        }
    } catch (...) {
    }
}

FunctionTraceLog::FunctionTraceLog(TransportLogLevel level, const ExtLogInfo& info, const char* file, int32_t line,
                                   const char* function, const char* tag)
    : m_level(level), m_info(info), m_file(file), m_line(line), m_function(function), m_startTime(0), m_tag(tag)
{
    TrasnsportStream(m_level, m_info, m_file, m_line, m_function) << (m_tag != nullptr ? m_tag : "nullptr")
                                                                   << " start";
    m_startTime = StreamCarrierCommon::GetCurTime();
}

FunctionTraceLog::~FunctionTraceLog()
{
    int64_t elapsed = StreamCarrierCommon::GetCurTime() - m_startTime;
    TrasnsportStream line(m_level, m_info, m_file, m_line, m_function);
    line << (m_tag != nullptr ? m_tag : "nullptr") << " end, time consumed: " << elapsed;
    if (elapsed > 50) {
        line << ", must check.";
    }
}
