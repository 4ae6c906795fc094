// One log line of the stream carrier, handed whole to the host's sink.
#ifndef TRANSPORT_LOG_H
#define TRANSPORT_LOG_H

#include <cstdint>
#include <memory>
#include <ostream>
#include <sstream>
#include <string>

#include "StreamCarrierDefine.h"

struct ExtLogInfo {
    uint32_t instanceId = 0;  // 0: no instance
};

// Base of every logging class: the instance id its lines carry.
class TransportExtLog {
public:
    ExtLogInfo m_extLogInfo;
};

// Stores the process-wide sink; nullptr sends lines to standard output.
void SetTransportLogCallback(TransportLogCallback callback);
TransportLogCallback GetTransportLogCallback();

// Lines below this level are dropped before they are formatted; debug (every
// line) until a host or tool raises it.
void SetTransportLogLevel(TransportLogLevel level);
TransportLogLevel GetTransportLogLevel();
bool TransportLogOn(TransportLogLevel level);

// Text after the last '/' of a source path.
const char* TransportFileName(const char* path);

class TrasnsportStream {
public:
    TrasnsportStream(TransportLogLevel level, const ExtLogInfo& info, const char* file, int32_t line,
                     const char* function);
    TrasnsportStream(TransportLogLevel level, const char* file, int32_t line, const char* function);
    ~TrasnsportStream();
    TrasnsportStream(const TrasnsportStream&) = delete;
    TrasnsportStream& operator=(const TrasnsportStream&) = delete;

    template <typename T>
    TrasnsportStream& operator<<(const T& value)
    {
        *m_stream << value;
        return *this;
    }
    TrasnsportStream& operator<<(const char* text)
    {
        *m_stream << (text != nullptr ? text : "nullptr");
        return *this;
    }
    TrasnsportStream& operator<<(bool value)
    {
        *m_stream << (value ? "true" : "false");
        return *this;
    }

private:
    void Begin();
    void Position(const char* file, int32_t line, const char* function);

    // The thread's line buffer, kept between lines so that a line costs no
    // allocation; a line begun while it is taken (a sink that logs) gets
    // its own.
    std::ostream* m_stream = nullptr;
    std::unique_ptr<std::ostringstream> m_own;
    bool m_borrowed = false;
    TransportLogLevel m_level;
    uint32_t m_instanceId;
};

// Writes "<tag> start" now and, when it goes out of scope, the time taken.
class FunctionTraceLog {
public:
    FunctionTraceLog(TransportLogLevel level, const ExtLogInfo& info, const char* file, int32_t line,
                     const char* function, const char* tag);
    ~FunctionTraceLog();
    FunctionTraceLog(const FunctionTraceLog&) = delete;
    FunctionTraceLog& operator=(const FunctionTraceLog&) = delete;

private:
    TransportLogLevel m_level;
    ExtLogInfo m_info;
    const char* m_file;
    int32_t m_line;
    const char* m_function;
    int64_t m_startTime;
    const char* m_tag;
};

// Turns a finished line expression into void, so that TRANS_LOG stays one
// expression whose operands are not evaluated when the level is off.
struct TransportLogVoidify {
    void operator&(const TrasnsportStream&) {}
};

#define TRANS_LOG(level, info)                  \
    !TransportLogOn(level) ? static_cast<void>(0) \
                           : TransportLogVoidify() & \
                                 TrasnsportStream(level, info, TransportFileName(__FILE__), __LINE__, __FUNCTION__)
#define TRANS_LOGD(info) TRANS_LOG(TRANS_LOG_DEBUG, info)
#define TRANS_LOGI(info) TRANS_LOG(TRANS_LOG_INFO, info)
#define TRANS_LOGW(info) TRANS_LOG(TRANS_LOG_WARN, info)
#define TRANS_LOGE(info) TRANS_LOG(TRANS_LOG_ERROR, info)
#define TRANS_FUNC_TRACE(info, tag) \
    FunctionTraceLog transFuncTrace_(TRANS_LOG_INFO, info, TransportFileName(__FILE__), __LINE__, __FUNCTION__, tag)

#endif
