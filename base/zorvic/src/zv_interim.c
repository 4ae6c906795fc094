/* Interim formatted I/O until the engines land. */
#include "zorvic.h"
#include <stdio.h>
/* Formats through the C library's vsnprintf and reports any text that does not fit as -1, where
   vsnprintf itself would return the full length. */
int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args) {
  if (!dest || !format || destMax == 0 || destMax > ZORVIC_MAX_DEST) return -1;
  /* cap includes the terminator, so count + 1 bytes let count characters through; comparing first
     keeps count + 1 from wrapping. */
  size_t cap = count < destMax ? count + 1 : destMax;
  int n = vsnprintf(dest, cap, format, args);
  if (n < 0) { dest[0] = 0; return -1; }
  if ((size_t)n >= cap) {
    /* With destMax 8, count 3 and the text "abcdef", cap is 4 and "abc" stays in dest; with count
       8 or more, a text that is too long is emptied. */
    if (count < destMax) return -1;
    dest[0] = 0;
    return -1;
  }
  return n;
}
int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
  va_list ap; va_start(ap, format);
  int r = vsnprintf_s(dest, destMax, count, format, ap);
  va_end(ap);
  return r;
}
int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
  if (!dest || !format || destMax == 0 || destMax > ZORVIC_MAX_DEST) return -1;
  int n = vsnprintf(dest, destMax, format, args);
  if (n < 0 || (size_t)n >= destMax) { dest[0] = 0; return -1; }
  return n;
}
int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
  va_list ap; va_start(ap, format);
  int r = vsprintf_s(dest, destMax, format, ap);
  va_end(ap);
  return r;
}

int vsscanf_s(const char* input, const char* format, va_list args) {
  (void)input; (void)format; (void)args;
  return -1;
}
int sscanf_s(const char* input, const char* format, ...) {
  (void)input; (void)format;
  return -1;
}
