/* Bounds-checked memory, string and formatted input/output functions.
 * Every function takes the destination size and reports errors by code. */
#ifndef ZORVIC_H
#define ZORVIC_H

#include <stddef.h>
#include <stdarg.h>

#ifdef __cplusplus
extern "C" {
#endif

#define ZORVIC_API __attribute__((visibility("default")))

#define ZORVIC_OK 0
#define ZORVIC_EINVAL 22
#define ZORVIC_ERANGE 34
#define ZORVIC_EINVAL_CLEARED 150
#define ZORVIC_ERANGE_CLEARED 162
#define ZORVIC_EOVERLAP_CLEARED 182

#define ZORVIC_MAX_DEST 0x7fffffffUL

typedef int errno_t_zorvic;

ZORVIC_API int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memmove_s(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memset_s(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API int memset_sOptTc(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API void getOvZorvicVersion(char* buffer, int size, unsigned short* version);

ZORVIC_API int strcpy_s(char* dest, size_t destMax, const char* src);
ZORVIC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
ZORVIC_API int strcat_s(char* dest, size_t destMax, const char* src);
ZORVIC_API char* strtok_s(char* token, const char* delimiters, char** context);

ZORVIC_API int sprintf_s(char* dest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZORVIC_API int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args);
ZORVIC_API int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
ZORVIC_API int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args);

ZORVIC_API int sscanf_s(const char* input, const char* format, ...);
ZORVIC_API int vsscanf_s(const char* input, const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
