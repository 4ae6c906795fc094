/*
 * Builds each log line in one of a few static buffers and hands it to the host's sink on the
 * calling thread. Print and PrintWithId both end in VPrint, which checks level and sink, takes a
 * slot with GetBufIndex, writes prefix and message, calls the sink and gives the slot back. The
 * mutex guards only the handing out of slots, so formatting and the sink run outside it. Init must
 * have filled the ring before lines can come out; without a free slot a line is dropped rather
 * than waited for.
 */
#include "base/tarn_log.h"

#include <pthread.h>
#include <sys/time.h>

#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <string>

#include "zorvic.h"

namespace tarn {

// Starts at the error level, and with no sink registered nothing is printed at all.
std::atomic<int32_t> LogTrace::m_logLevel{1};
std::atomic<TarnLogCallback> LogTrace::m_logCallback{nullptr};
std::mutex LogTrace::m_bufMutex;
char* LogTrace::m_bufferArray[LogTrace::kBufferCount] = {};
int32_t LogTrace::m_index = 0;

namespace {
// The memory behind the ring: slot i belongs to row i for good, and m_bufferArray only records
// whether it is free.
char g_lineBuffers[LogTrace::kBufferCount][LogTrace::kBufferSize];
bool g_ringFilled = false;
#if !defined(TARN_BUILD_CARRIER)
const char* const kLevelWords[] = {"", "Error", "Warn", "Info", "Debug"};

const char* LevelWord(int32_t level)
{
    return (level >= 0 && level <= 4) ? kLevelWords[level] : "";
}
#endif
}  // namespace

void LogTrace::Init()
{
    std::lock_guard<std::mutex> guard(m_bufMutex);
    // Only the first call fills the ring: lines of other connections may be
    // in progress when a later connection is created.
    if (g_ringFilled) {
        return;
    }
    for (int32_t i = 0; i < kBufferCount; ++i) {
        m_bufferArray[i] = g_lineBuffers[i];
    }
    m_index = 0;
    g_ringFilled = true;
}

void LogTrace::SetLogLevel(int32_t level)
{
    m_logLevel.store(level, std::memory_order_relaxed);
}

void LogTrace::RegisterCallback(TarnLogCallback sink)
{
    m_logCallback.store(sink, std::memory_order_relaxed);
}

int32_t LogTrace::GetBufIndex()
{
    std::lock_guard<std::mutex> guard(m_bufMutex);
    for (int32_t n = 0; n < kBufferCount; ++n) {
        // The search starts after the slot handed out last and wraps round: with m_index 3 and
        // slot 3 busy, slot 4 is taken and m_index becomes 0.
        int32_t slot = (m_index + n) % kBufferCount;
        if (m_bufferArray[slot] != nullptr) {
            m_bufferArray[slot] = nullptr;
            m_index = (slot + 1) % kBufferCount;
            return slot;
        }
    }
    return -1;
}

void LogTrace::ReturnBuffer(int32_t index)
{
    if (index < 0 || index >= kBufferCount) {
        return;
    }
    std::lock_guard<std::mutex> guard(m_bufMutex);
    // Putting the pointer back marks the slot free, so the holder must be done with the text:
    // another thread may start overwriting it at once.
    m_bufferArray[index] = g_lineBuffers[index];
}

uint32_t LogTrace::FunctionName(const char* signature, char* out, uint32_t outSize)
{
    if (out == nullptr || outSize == 0) {
        return 0;
    }
    out[0] = '\0';
    if (signature == nullptr) {
        return 0;
    }
    const char* paren = std::strchr(signature, '(');
    const char* end = paren != nullptr ? paren : signature + std::strlen(signature);
    const char* begin = signature;
    // The name starts after the last space before the first parenthesis, and one leading star is
    // dropped: "const char *ns::Find(int)" gives "ns::Find".
    for (const char* p = signature; p < end; ++p) {
        if (*p == ' ') {
            begin = p + 1;
        }
    }
    if (begin < end && *begin == '*') {
        ++begin;
    }
    size_t len = static_cast<size_t>(end - begin);
    // A name that does not fit is cut to leave room for the terminating NUL.
    if (len >= outSize) {
        len = outSize - 1;
    }
    std::memcpy(out, begin, len);
    out[len] = '\0';
    return static_cast<uint32_t>(len);
}

void LogTrace::VPrint(int32_t level, const char* signature, int32_t line, const char* format, va_list args)
{
    // The sink is loaded once, so a RegisterCallback during formatting cannot change the pointer
    // between the null test and the call.
    TarnLogCallback sink = m_logCallback.load(std::memory_order_relaxed);
    if (level > m_logLevel.load(std::memory_order_relaxed) || sink == nullptr) {
        return;
    }
    int32_t index = GetBufIndex();
    if (index < 0) {
        return;
    }
    char* buf = g_lineBuffers[index];
    char func[256];
    FunctionName(signature, func, sizeof(func));

    int prefixLen;
#if defined(TARN_BUILD_CARRIER)
    prefixLen = snprintf_s(buf, kBufferSize, kBufferSize - 1, "[%s %d]", func, line);
#else
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    struct tm local;
    time_t secs = tv.tv_sec;
    if (localtime_r(&secs, &local) == nullptr) {
        std::memset(&local, 0, sizeof(local));
    }
    char date[32];
    size_t dateLen = std::strftime(date, sizeof(date), "%Y-%m-%d %H:%M:%S", &local);
    date[dateLen] = '\0';
    prefixLen = snprintf_s(buf, kBufferSize, kBufferSize - 1, "%s.%03d %p %s [%s %d]", date,
                           static_cast<int>(tv.tv_usec / 1000), reinterpret_cast<void*>(pthread_self()),
                           LevelWord(level), func, line);
#endif
    if (prefixLen <= 0 || prefixLen > kBufferSize - 1) {
        // This early exit has to return the slot as well, or the ring would be one buffer short
        // from then on.
        ReturnBuffer(index);
        return;
    }
    int msgLen = vsnprintf_s(buf + prefixLen, kBufferSize - prefixLen, kBufferSize - 1 - prefixLen, format, args);
    int total = prefixLen + (msgLen > 0 ? msgLen : 0);
    // If the message cannot be formatted, the text is ended after the prefix, so the sink still
    // learns function and line.
    if (msgLen < 0) {
        buf[prefixLen] = '\0';
    }
    if (total >= 1 && total <= kBufferSize - 1) {
        // The slot is still held here, so the text stays intact until the sink returns. A sink
        // that logs takes another slot instead of blocking on the mutex.
        sink(buf, static_cast<uint32_t>(total));
    }
    ReturnBuffer(index);
}

void LogTrace::Print(int32_t level, const char* signature, int32_t line, const char* format, ...)
{
    va_list args;
    va_start(args, format);
    VPrint(level, signature, line, format, args);
    va_end(args);
}

void LogTrace::PrintWithId(int32_t level, const char* signature, int32_t line, const TarnPacketId& id,
                           const char* format, ...)
{
    if (!CanLog(level)) {
        return;
    }
    // The ids are appended to the format as plain digits, which add no conversions, so the
    // arguments still match: "mode %s" with stream 7 and connection 2 becomes "mode %s, stream 7,
    // connection 2".
    std::string fmt(format != nullptr ? format : "");
    if (id.streamId != 0xFFFFFFFFu) {
        fmt += ", stream " + std::to_string(id.streamId);
    }
    if (id.connectionId != 0xFFFFFFFFu) {
        fmt += ", connection " + std::to_string(id.connectionId);
    }
    va_list args;
    va_start(args, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    VPrint(level, signature, line, fmt.c_str(), args);
#pragma GCC diagnostic pop
    va_end(args);
}

}  // namespace tarn
