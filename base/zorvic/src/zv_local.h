/* Shared internals of the library; never exported. Exported functions call
 * these so that a copy carried by another binary cannot take over their work. */
#ifndef ZV_LOCAL_H
#define ZV_LOCAL_H

#include "zorvic.h"
#include <stdint.h>

#define ZV_LOCAL __attribute__((visibility("hidden")))
#define ZV_MAX ((size_t)0x7fffffffUL)
#define ZV_LIKELY(x) __builtin_expect(!!(x), 1)
#define ZV_UNLIKELY(x) __builtin_expect(!!(x), 0)

static inline int zv_overlap(const void* a, size_t na, const void* b, size_t nb) {
  uintptr_t x = (uintptr_t)a, y = (uintptr_t)b;
  return (x < y + nb) && (y < x + na);
}

ZV_LOCAL int zv_strcpy_s(char* dest, size_t destMax, const char* src);

#endif
