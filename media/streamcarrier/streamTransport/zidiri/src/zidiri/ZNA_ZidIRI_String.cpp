/*
 * Formats log messages, passes each finished line to one process-wide sink and keeps the log
 * settings. A message is built on the heap by ZidIRI_Log_StringFormat; ZidIRI_Log_WriteLogInfo
 * then adds the prefix, calls the sink and frees the text. The settings live in g_log, need
 * ZidIRI_Log_Init first and answer 3 until then; its lock guards the folder and the file handles.
 * The sink and the status are atomics outside that struct, so they can be set before
 * initialisation and outlast ZidIRI_Log_UnInit.
 */
#include "zidiri/ZNA_ZidIRI_String.h"

#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>

#include <atomic>

#include "osbase/ZNA_Socket_linux.h"
#include "osbase/ZNA_String.h"
#include "zorvic.h"

namespace {
struct ZidIRILogState {
    uint32_t initialised;
    FILE* files[4];
    char path[ZIDIRI_LOG_PATH_SIZE + 1];
    uint32_t level;
    uint32_t threshold[4];
    uint32_t action[4];
    uint32_t further[4];
    ZidIRI_OS_CriticalSection* lock;
};

ZidIRILogState g_log;
// Outside the state: initialisation leaves them alone.
std::atomic<uint32_t> g_logStatus{0};
std::atomic<ZidIRI_LogSink> g_logSink{nullptr};

// Callers hold g_log.lock. Each closed slot is set to null, so a second call cannot close the same
// handle twice.
void CloseFiles()
{
    for (FILE*& f : g_log.files) {
        if (f != nullptr) {
            fclose(f);
            f = nullptr;
        }
    }
}
}  // namespace

extern "C" void InitZidiriLog()
{
    (void)ZidIRI_Log_Init();
}

extern "C" void UninitZidiriLog()
{
    (void)ZidIRI_Log_UnInit();
}

uint32_t ZidIRI_Log_Init()
{
    // A repeated call succeeds and keeps the current settings instead of resetting them.
    if (g_log.initialised != 0) {
        return 0;
    }
    memset(&g_log, 0, sizeof(g_log));
    g_log.level = 3;
    for (int i = 0; i < 4; ++i) {
        g_log.threshold[i] = 2048u * 1024u;
        g_log.action[i] = 1;
        g_log.further[i] = 4;
    }
    g_log.lock = ZidIRI_OS_CriticalSection_Create();
    if (g_log.lock == nullptr) {
        return 4;
    }
    // Set only once the lock exists, because the other functions take this flag as leave to lock.
    // After a failed creation it stays 0 and the call can be repeated.
    g_log.initialised = 1;
    return 0;
}

uint32_t ZidIRI_Log_UnInit()
{
    if (g_log.initialised == 0 || g_log.lock == nullptr) {
        return 3;
    }
    ZidIRI_OS_CriticalSection_Lock(g_log.lock);
    CloseFiles();
    // Cleared under the lock, which must be released before it is destroyed.
    g_log.initialised = 0;
    ZIDIRI_UNLOCK(g_log.lock);
    ZidIRI_OS_CriticalSection_Destroy(g_log.lock);
    g_log.lock = nullptr;
    return 0;
}

// Returns a heap buffer that the caller owns, normally passed straight to ZidIRI_Log_WriteLogInfo,
// which frees it. Null means a null format or no memory.
char* ZidIRI_Log_StringFormat(const char* fmt, ...)
{
    if (fmt == nullptr) {
        return nullptr;
    }
    char* text = static_cast<char*>(malloc(ZIDIRI_LOG_TEXT_SIZE));
    if (text == nullptr) {
        return nullptr;
    }
    va_list ap;
    va_start(ap, fmt);
    // Longer messages are cut, not refused.
    (void)vsnprintf_s(text, ZIDIRI_LOG_TEXT_SIZE, ZIDIRI_LOG_TEXT_SIZE - 1, fmt, ap);
    va_end(ap);
    text[ZIDIRI_LOG_TEXT_SIZE - 1] = '\0';
    return text;
}

void ZidIRI_Log_WriteLogInfo(uint32_t reserved, uint32_t level, char* text, uint32_t reserved2, int32_t line,
                             const char* function)
{
    (void)reserved;
    (void)reserved2;
    // A failed ZidIRI_Log_StringFormat arrives here as null and the line is dropped.
    if (text == nullptr) {
        return;
    }
    char full[ZIDIRI_LOG_TEXT_SIZE];
    int n = snprintf_s(full, sizeof(full), sizeof(full) - 1, "[%d][%s] ", line, function != nullptr ? function : "");
    // Without a usable prefix the message still goes out, starting at offset 0.
    if (n < 0) {
        printf("snprintf_s erro\n");
        full[0] = '\0';
        n = 0;
    }
    if (n < static_cast<int>(sizeof(full)) - 1) {
        // The text is cut to what the prefix leaves: "[12][Init] " takes 11 of the 255 usable
        // characters, so 244 remain.
        size_t room = sizeof(full) - 1 - static_cast<size_t>(n);
        size_t len = strlen(text);
        if (len > room) {
            len = room;
        }
        memcpy(full + n, text, len);
        full[n + len] = '\0';
    }
    ZidIRI_LogSink sink = g_logSink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        // Both strings are gone after this function returns, one on the stack and one freed below,
        // so a sink that needs them later must copy them.
        sink(level & 0xFF, full, text);
    }
    free(text);
}

bool ZidIRI_Log_HasSink()
{
    // Relaxed is enough for a hint: ZidIRI_Log_WriteLogInfo loads the sink again and checks it, as
    // it may be removed in between.
    return g_logSink.load(std::memory_order_relaxed) != nullptr;
}

uint32_t ZidIRI_Log_SetLogCallback(ZidIRI_LogSink sink)
{
    // Pairs with the acquire loads, so what was written before installing the sink is visible when
    // it runs.
    g_logSink.store(sink, std::memory_order_release);
    return 0;
}

void ZidIRI_Log_SetLogStatus(uint32_t status)
{
    g_logStatus.store(status);
}

uint32_t ZidIRI_Log_GetLogStatus()
{
    return g_logStatus.load();
}

uint32_t ZidIRI_Log_SetLevel(uint32_t level)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    // The level is kept as a bit mask: 0 passes nothing, 1 only bit 0, and 2 or more is stored as
    // 3.
    g_log.level = level == 0 ? 0 : (level == 1 ? 1 : 3);
    return 0;
}

uint32_t ZidIRI_Log_GetLevel(uint32_t* out)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    if (out != nullptr) {
        *out = g_log.level;
    }
    return 0;
}

// Returns 0 for a level that may be logged and 1 otherwise. With mask 1, level 2 gives 2 & 1 = 0
// and is turned down.
uint32_t ZidIRI_Log_CheckLevel(uint32_t level)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    return g_logStatus.load() != 0 && (level & g_log.level) != 0 ? 0 : 1;
}

uint32_t ZidIRI_Log_SetPath(const char* path)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    if (path == nullptr) {
        return 1;
    }
    char folder[ZIDIRI_LOG_PATH_SIZE + 2];
    size_t len = strnlen(path, ZIDIRI_LOG_PATH_SIZE);
    memcpy(folder, path, len);
    folder[len] = '\0';
    // A slash is added only if the result still fits: 480 characters become 481, while 481 without
    // a slash fail the check below.
    if (len > 0 && folder[len - 1] != '/' && len + 1 <= ZIDIRI_LOG_PATH_MAX) {
        folder[len++] = '/';
        folder[len] = '\0';
    }
    if (len == 0 || len > ZIDIRI_LOG_PATH_MAX || folder[len - 1] != '/') {
        return 1;
    }
    // The folder may name the user: never logged.
    ZIDIRI_LOG(2, ". ZidIRI_Log_SetPath szSrcFilePath: ***");
    ZidIRI_OS_CriticalSection_Lock(g_log.lock);
    // Setting the same folder again leaves open files alone.
    if (strcmp(folder, g_log.path) != 0) {
        CloseFiles();
    }
    memcpy(g_log.path, folder, len + 1);
    ZIDIRI_UNLOCK(g_log.lock);
    return 0;
}

uint32_t ZidIRI_Log_GetPath(char* buffer, uint32_t size)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    ZidIRI_OS_CriticalSection_Lock(g_log.lock);
    size_t len = strlen(g_log.path);
    uint32_t rc = 1;
    // The size must include the terminator; a null or short buffer yields 1 and is not written.
    if (buffer != nullptr && size >= len + 1) {
        memcpy(buffer, g_log.path, len + 1);
        rc = 0;
    }
    ZIDIRI_UNLOCK(g_log.lock);
    return rc;
}

uint32_t ZidIRI_Log_Check_TracePath()
{
    if (g_log.initialised == 0) {
        return 3;
    }
    char work[ZIDIRI_LOG_PATH_SIZE + 64];
    ZidIRI_OS_CriticalSection_Lock(g_log.lock);
    if (g_log.path[0] != '\0' && ZidIRI_OS_DirectoryPathExists(g_log.path) != 0) {
        ZidIRI_strcy(work, sizeof(work), g_log.path);
    } else {
        work[0] = '\0';
        if (g_logStatus.load() != 0) {
            ZidIRI_OS_GetCurrentModuleFileName(work, ZIDIRI_LOG_PATH_SIZE - 1);
        }
        ZidIRI_strct(work, sizeof(work), "/");
        // The fallback folder is stored, so ZidIRI_Log_GetPath reports it from now on.
        ZidIRI_strncy(g_log.path, sizeof(g_log.path), work, ZIDIRI_LOG_PATH_SIZE);
    }
    ZIDIRI_UNLOCK(g_log.lock);
    size_t len = strlen(work);
    // Dropped because the suffix brings its own slash: "/data/log/" becomes
    // "/data/log/../MediaTrace/" and then gains "Audio/".
    if (len > 0 && work[len - 1] == '/') {
        work[len - 1] = '\0';
    }
    if (ZidIRI_strct(work, sizeof(work), "/../MediaTrace/") != 0) {
        return 1;
    }
    uint32_t created = ZidIRI_OS_CreateDirectoryPath(work);
    ZIDIRI_LOG(2, ". ZidIRI_Log_Check_TracePath create szPathName:%s, bCreate=%u", work, created);
    if (ZidIRI_strct(work, sizeof(work), "Audio/") != 0) {
        return 1;
    }
    created = ZidIRI_OS_CreateDirectoryPath(work);
    ZIDIRI_LOG(2, ". ZidIRI_Log_Check_TracePath create szPathName:%s, bCreate=%u", work, created);
    return 0;
}

uint32_t ZidIRI_Log_SetThreshHold(uint32_t kib)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    for (uint32_t& t : g_log.threshold) {
        t = kib * 1024u;
    }
    return 0;
}

uint32_t ZidIRI_Log_GetThreshHold(uint32_t* out)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    if (out != nullptr) {
        *out = g_log.threshold[0] / 1024u;
    }
    return 0;
}

uint32_t ZidIRI_Log_SetAction(uint32_t action)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    for (uint32_t& a : g_log.action) {
        a = action;
    }
    return 0;
}

uint32_t ZidIRI_Log_GetAction(uint32_t* out)
{
    if (g_log.initialised == 0) {
        return 3;
    }
    if (out != nullptr) {
        *out = g_log.action[3];
    }
    return 0;
}

void ZidIRI_Log_CallbackLogInfo(uint32_t level, const char* line, const char* text)
{
    ZidIRI_LogSink sink = g_logSink.load(std::memory_order_acquire);
    if (sink != nullptr) {
        sink(level, line, text);
    }
}

uint32_t ZidIRI_Log_CostTimeCheck(uint32_t since)
{
    // Unsigned subtraction stays right across a timer wrap: from 0xFFFFFFF0 to 0x10 is 32.
    return ZidIRI_OS_TimeGetTime() - since;
}
