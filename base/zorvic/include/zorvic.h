/* Bounds-checked memory, string and formatted input/output functions.
 * Every function takes the destination size and reports errors by code.
 *
 * Two builds exist: target `zorvic` (the default layout) and `zorvic_newer`
 * (the later layout, built with ZORVIC_NEWER_LAYOUT). A binary links one of them. */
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

/* Memory */
ZORVIC_API int memcpy_s(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memmove_s(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memset_s(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count);
ZORVIC_API int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API int memset_sOptTc(void* dest, size_t destMax, int c, size_t count);
ZORVIC_API void* util_memmove(void* dest, const void* src, size_t count);
ZORVIC_API void getOvZorvicVersion(char* buffer, int size, unsigned short* version);

/* Strings */
ZORVIC_API int strcpy_s(char* dest, size_t destMax, const char* src);
ZORVIC_API int strncpy_s(char* dest, size_t destMax, const char* src, size_t count);
ZORVIC_API int strcat_s(char* dest, size_t destMax, const char* src);
ZORVIC_API char* strtok_s(char* token, const char* delimiters, char** context);
ZORVIC_API int strcpy_error(char* dest, size_t destMax, const char* src);
ZORVIC_API int strncpy_error(char* dest, size_t destMax, const char* src, size_t count);

/* Formatted output */
ZORVIC_API int sprintf_s(char* dest, size_t destMax, const char* format, ...)
    __attribute__((format(printf, 3, 4)));
ZORVIC_API int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args);
ZORVIC_API int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...)
    __attribute__((format(printf, 4, 5)));
ZORVIC_API int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args);
/* Later layout only: a text that does not fit is cut to destMax - 1 characters. */
ZORVIC_API int vsnprintf_truncated_s(char* dest, size_t destMax, const char* format, va_list args);
/* Default layout only: length, -1 (bad format) or -2 (text did not fit). */
ZORVIC_API int vsnprintf_helper(char* dest, size_t count, const char* format, va_list args);

/* Counted output stream of the output engine. */
typedef struct ZorvicOutStream {
  int count; /* bytes still free */
  char* cur; /* where the next byte goes */
} ZorvicOutStream;

ZORVIC_API int zorvic_output_s(ZorvicOutStream* stream, const char* format, va_list args);
ZORVIC_API void write_char_a(char ch, ZorvicOutStream* f, int* pnumwritten);
ZORVIC_API void write_multi_char_a(char ch, int num, ZorvicOutStream* f, int* pnumwritten);
ZORVIC_API void write_string_a(const char* string, int len, ZorvicOutStream* f, int* pnumwritten);
ZORVIC_API int indirectSprintf(char* buffer, const char* format, ...);
ZORVIC_API int putWcharStrEndingZero(ZorvicOutStream* str, int zeroNum);

ZORVIC_API extern const unsigned char zorvic__lookuptable_s[];
ZORVIC_API extern const char _itoa_upper_digits[];
ZORVIC_API extern const char _itoa_lower_digits[];

/* Formatted input */
ZORVIC_API int sscanf_s(const char* input, const char* format, ...);
ZORVIC_API int vsscanf_s(const char* input, const char* format, va_list args);

/* Character source of the input engine (one character of push-back). */
typedef struct ZorvicInStream {
  const char* start; /* first byte of the input */
  const char* cur;   /* next byte to read */
  int remaining;     /* bytes left */
  int consumed;      /* characters read, less those pushed back */
} ZorvicInStream;

ZORVIC_API int zorvic_input_s(ZorvicInStream* stream, const char* format, va_list args);
ZORVIC_API void clearDestBuf(const char* input, const char* format, va_list args);
ZORVIC_API int _inc(ZorvicInStream* stream);
ZORVIC_API int __check_float_string(size_t nFloatStrUsed, size_t* pnFloatStrSz, char** pFloatStr,
                                    char* floatStrBuf, int* pmallocFlag);

#ifdef __cplusplus
}
#endif

#endif
