// Process-wide log of the media protocol: finished lines go to a sink the
// host registers; five static line buffers, a busy ring drops lines.
#ifndef TARN_BASE_TARN_LOG_H
#define TARN_BASE_TARN_LOG_H

#include <atomic>
#include <cstdarg>
#include <cstdint>
#include <mutex>

#include "base/tarn_types.h"

namespace tarn {

// A larger number is more detailed: a line passes when its level is at most the one set, so
// kTraceWarn lets errors and warnings through and 0 silences these four.
enum TarnLogLevel : int32_t {
    kTraceError = 1,
    kTraceWarn = 2,
    kTraceInfo = 3,
    kTraceDebug = 4,
};

// Called on the logging thread; text lies in a ring buffer that is reused after the return, so a
// sink that keeps it must copy it. len leaves out the NUL.
typedef void (*TarnLogCallback)(const char* text, uint32_t len);

class LogTrace {
public:
    static constexpr int32_t kBufferCount = 5;
    // Counts prefix, message and NUL, so a line has at most 2047 characters.
    static constexpr int32_t kBufferSize = 2048;

    static void Init();
    static void SetLogLevel(int32_t level);
    static int32_t GetLogLevel() { return m_logLevel.load(std::memory_order_relaxed); }
    static void RegisterCallback(TarnLogCallback sink);
    static bool CanLog(int32_t level)
    {
        return level <= m_logLevel.load(std::memory_order_relaxed) &&
               m_logCallback.load(std::memory_order_relaxed) != nullptr;
    }

    static void Print(int32_t level, const char* signature, int32_t line, const char* format, ...)
        __attribute__((format(printf, 4, 5)));
    static void PrintWithId(int32_t level, const char* signature, int32_t line, const TarnPacketId& id,
                            const char* format, ...) __attribute__((format(printf, 5, 6)));

    // Gives a free slot or -1; a slot obtained here must go back through ReturnBuffer exactly
    // once.
    static int32_t GetBufIndex();
    static void ReturnBuffer(int32_t index);

    // Function name cut from a full signature, written into out (NUL-terminated).
    static uint32_t FunctionName(const char* signature, char* out, uint32_t outSize);

private:
    // Uses up args; the caller does va_start and va_end.
    static void VPrint(int32_t level, const char* signature, int32_t line, const char* format, va_list args);

    static std::atomic<int32_t> m_logLevel;
    static std::atomic<TarnLogCallback> m_logCallback;
    static std::mutex m_bufMutex;
    // A null entry is a slot in use, or one not yet filled by Init; guarded by m_bufMutex, like
    // m_index.
    static char* m_bufferArray[kBufferCount];
    static int32_t m_index;
};

// For printing 64-bit counters with %llu.
inline unsigned long long U(uint64_t v)
{
    return static_cast<unsigned long long>(v);
}

}  // namespace tarn

// A macro so that function and line are those of the caller. The message arguments are evaluated
// only when the line would be printed, so they must not carry needed side effects.
#define TARN_LOG(level, ...)                                                         \
    do {                                                                             \
        if (::tarn::LogTrace::CanLog(level)) {                                       \
            ::tarn::LogTrace::Print((level), __PRETTY_FUNCTION__, __LINE__, __VA_ARGS__); \
        }                                                                            \
    } while (0)

// The id expression too is evaluated only when the level and sink allow the line.
#define TARN_LOG_ID(level, id, ...)                                                            \
    do {                                                                                       \
        if (::tarn::LogTrace::CanLog(level)) {                                                 \
            ::tarn::LogTrace::PrintWithId((level), __PRETTY_FUNCTION__, __LINE__, (id), __VA_ARGS__); \
        }                                                                                      \
    } while (0)

#endif
