/*
 * Builds each log line in a stream and hands the finished text to one process-wide sink, or to
 * standard output when none is set. A TrasnsportStream picks its stream and writes the prefix on
 * construction, collects text through operator<<, and emits on destruction, so the object's
 * lifetime is the line. Lines normally share one buffer per thread, marked busy from construction
 * until the sink returns. FunctionTraceLog uses two such lines to time a scope.
 */
#include "common/TransportLog.h"

#include <atomic>
#include <cstdio>
#include <sstream>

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
    // Relaxed order is enough, since the level guards no other data; a change may reach other
    // threads a little later.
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
    // The result points into the argument and is not a copy: a/b.cpp gives b.cpp, and a path
    // without a slash comes back whole.
    const char* name = path;
    for (const char* p = path; *p != '\0'; ++p) {
        if (*p == '/') {
            name = p + 1;
        }
    }
    return name;
}

namespace {
// The written part of the buffer, without a copy.
class LineBuf : public std::stringbuf {
public:
    const char* Begin() const { return pbase(); }
    size_t Length() const { return static_cast<size_t>(pptr() - pbase()); }
    // Moves the write position back to the start but keeps the memory; Length() counts from there,
    // so old bytes are not seen.
    void Rewind() { setp(pbase(), epptr()); }
};

// Set when the thread's buffer is destroyed: lines logged later in the
// thread's (or the process's) teardown use a buffer of their own.
thread_local bool t_lineGone = false;

struct LineBuffer {
    LineBuf buf;
    std::ostream stream{&buf};
    std::string text;
    bool busy = false;
    ~LineBuffer() { t_lineGone = true; }
};

LineBuffer* ThreadLine()
{
    if (t_lineGone) {
        return nullptr;
    }
    thread_local LineBuffer line;
    return &line;
}
}  // namespace

void TrasnsportStream::Begin()
{
    LineBuffer* t = ThreadLine();
    if (t != nullptr && !t->busy) {
        t->busy = true;
        m_borrowed = true;
        t->buf.Rewind();
        // The previous line may have left error bits, std::hex or a fill character on the shared
        // stream; without this reset they would carry over.
        t->stream.clear();
        t->stream.flags(std::ios_base::dec | std::ios_base::skipws);
        t->stream.precision(6);
        t->stream.width(0);
        t->stream.fill(' ');
        m_stream = &t->stream;
    } else {
        m_own = std::make_unique<std::ostringstream>();
        m_stream = m_own.get();
    }
}

TrasnsportStream::TrasnsportStream(TransportLogLevel level, const ExtLogInfo& info, const char* file,
                                   int32_t line, const char* function)
    : m_level(level), m_instanceId(info.instanceId)
{
    Begin();
    // Instance 1234 prints as [ID:34]; instance 0 gets no prefix.
    if (m_instanceId != 0) {
        *m_stream << "[ID:" << (m_instanceId % 100u) << "]";
    }
    Position(file, line, function);
}

TrasnsportStream::TrasnsportStream(TransportLogLevel level, const char* file, int32_t line, const char* function)
    : m_level(level), m_instanceId(0)
{
    Begin();
    Position(file, line, function);
}

void TrasnsportStream::Position(const char* file, int32_t line, const char* function)
{
    if (file != nullptr && function != nullptr) {
        *m_stream << "[" << file << ":" << line << " " << function << "]";
    }
}

TrasnsportStream::~TrasnsportStream()
{
    // Looks up the thread's buffer again, so a line must end on the thread that began it.
    LineBuffer* t = m_borrowed ? ThreadLine() : nullptr;
    // A failing sink or output drops the line; it must not end the process.
    try {
        std::string own;
        std::string* text = &own;
        if (t != nullptr) {
            // The busy mark stays on while the sink runs, so a sink that logs cannot overwrite
            // this text.
            t->text.assign(t->buf.Begin(), t->buf.Length());
            text = &t->text;
        } else {
            own = m_own != nullptr ? m_own->str() : std::string();
        }
        TransportLogCallback sink = glogCallback.load();
        if (sink != nullptr) {
            TransportLogLevel level = m_level;
            sink(level, *text);
        } else {
            (void)fwrite(text->data(), 1, text->size(), stdout);
        }
    } catch (...) {
    }
    // Placed after the catch, so that a throwing sink releases the buffer too.
    if (t != nullptr) {
        t->busy = false;
    }
}

FunctionTraceLog::FunctionTraceLog(TransportLogLevel level, const ExtLogInfo& info, const char* file, int32_t line,
                                   const char* function, const char* tag)
    : m_level(level), m_info(info), m_file(file), m_line(line), m_function(function), m_startTime(0), m_tag(tag)
{
    // The temporary ends with this statement, so the start line is out before the clock is read
    // and its cost is not counted.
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
