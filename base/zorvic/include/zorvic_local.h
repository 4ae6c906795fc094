/* For a library that carries the formatting engine and must use its own copy
 * of it (never exported, so another binary's copy cannot take the call). */
#ifndef ZORVIC_LOCAL_H
#define ZORVIC_LOCAL_H

#include <stdarg.h>
#include <stddef.h>

#ifdef __cplusplus
extern "C" {
#endif

/* Formats into dest of size bytes. Returns the length, -1 for a bad format
 * (the destination is emptied) or -2 when the text and its terminator do not
 * fit (the last byte is the terminator and the bytes before it hold the start
 * of the text). */
__attribute__((visibility("hidden"))) int zorvic_local_format(char* dest, size_t size,
                                                              const char* format, va_list args);

#ifdef __cplusplus
}
#endif

#endif
