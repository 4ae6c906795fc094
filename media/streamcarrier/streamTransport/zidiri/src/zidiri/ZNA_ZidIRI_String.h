// Log module of the adaptive transmission engine: lines go to one
// process-wide sink that the stream carrier installs.
#ifndef ZNA_ZIDIRI_STRING_H
#define ZNA_ZIDIRI_STRING_H

#include <cstdint>

#define ZIDIRI_LOG_TEXT_SIZE 256
#define ZIDIRI_LOG_PATH_SIZE 512
#define ZIDIRI_LOG_PATH_MAX 481

// level, complete line ("[line][function] text"), message text
typedef void (*ZidIRI_LogSink)(uint32_t level, const char* line, const char* text);

extern "C" {
__attribute__((visibility("default"))) void InitZidiriLog();
__attribute__((visibility("default"))) void UninitZidiriLog();
}

uint32_t ZidIRI_Log_Init();
uint32_t ZidIRI_Log_UnInit();
char* ZidIRI_Log_StringFormat(const char* fmt, ...) __attribute__((format(printf, 1, 2)));
void ZidIRI_Log_WriteLogInfo(uint32_t reserved, uint32_t level, char* text, uint32_t reserved2, int32_t line,
                             const char* function);
uint32_t ZidIRI_Log_SetLogCallback(ZidIRI_LogSink sink);
void ZidIRI_Log_SetLogStatus(uint32_t status);
uint32_t ZidIRI_Log_GetLogStatus();
uint32_t ZidIRI_Log_SetLevel(uint32_t level);
uint32_t ZidIRI_Log_GetLevel(uint32_t* out);
uint32_t ZidIRI_Log_CheckLevel(uint32_t level);
uint32_t ZidIRI_Log_SetPath(const char* path);
uint32_t ZidIRI_Log_GetPath(char* buffer, uint32_t size);
uint32_t ZidIRI_Log_Check_TracePath();
uint32_t ZidIRI_Log_SetThreshHold(uint32_t kib);
uint32_t ZidIRI_Log_GetThreshHold(uint32_t* out);
uint32_t ZidIRI_Log_SetAction(uint32_t action);
uint32_t ZidIRI_Log_GetAction(uint32_t* out);
void ZidIRI_Log_CallbackLogInfo(uint32_t level, const char* line, const char* text);
uint32_t ZidIRI_Log_CostTimeCheck(uint32_t since);

// True while a sink is installed; without one a line would go nowhere, so it is not formatted.
bool ZidIRI_Log_HasSink();

#define ZIDIRI_LOG(level, ...)                                                                                 \
    do {                                                                                                       \
        if (ZidIRI_Log_HasSink()) {                                                                            \
            ZidIRI_Log_WriteLogInfo(0, (level), ZidIRI_Log_StringFormat(__VA_ARGS__), 0, __LINE__, __FUNCTION__); \
        }                                                                                                      \
    } while (0)

#endif
