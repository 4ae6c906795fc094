/* Interim implementation so that other libraries can link while the full
 * engines are written. */
#include "zorvic.h"
#include <stdio.h>
#include <string.h>

/* Tests whether the n-byte ranges at a and b share a byte. Ranges that only touch do not count:
   with b = a + 4 and n = 4, y < x + n is false. With n = 0 the answer is 0, since x < y and y < x
   cannot both hold. */
static int overlap(const void* a, const void* b, size_t n) {
  const char* x = a; const char* y = b;
  return (x < y + n) && (y < x + n);
}

/* The first test is the quick path for a valid call. The checks after it are ordered by what may
   still be written: a bad size or a null dest leaves memory untouched, while the later failures
   zero all destMax bytes so that no old content is left to be used. */
int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (count != 0 && destMax <= ZORVIC_MAX_DEST && dest && src && count <= destMax && !overlap(dest, src, count)) {
    memcpy(dest, src, count);
    return 0;
  }
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  if (!src) { memset(dest, 0, destMax); return ZORVIC_EINVAL_CLEARED; }
  if (count > destMax) { memset(dest, 0, destMax); return ZORVIC_ERANGE_CLEARED; }
  /* Equal pointers have to be sorted out before overlap(), which would report a non-empty copy
     onto itself and get the buffer cleared. */
  if (dest == src) return 0;
  if (overlap(dest, src, count)) { memset(dest, 0, destMax); return ZORVIC_EOVERLAP_CLEARED; }
  return 0;
}
int memcpy_sOptAsm(void* d, size_t m, const void* s, size_t c) { return memcpy_s(d, m, s, c); }
int memcpy_sOptTc(void* d, size_t m, const void* s, size_t c) { return memcpy_s(d, m, s, c); }

/* Overlapping ranges are legal here, so there is no overlap error and the copy goes through
   memmove. */
int memmove_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  if (!src) { memset(dest, 0, destMax); return ZORVIC_EINVAL_CLEARED; }
  if (count > destMax) { memset(dest, 0, destMax); return ZORVIC_ERANGE_CLEARED; }
  if (dest != src && count) memmove(dest, src, count);
  return 0;
}

int memset_s(void* dest, size_t destMax, int c, size_t count) {
  if (destMax <= ZORVIC_MAX_DEST && dest && count <= destMax) { memset(dest, c, count); return 0; }
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  /* A count that is too large still fills the whole destination, with c rather than zero: destMax
     8 and count 10 set 8 bytes and return ZORVIC_ERANGE_CLEARED. */
  memset(dest, c, destMax);
  return ZORVIC_ERANGE_CLEARED;
}
int memset_sOptAsm(void* d, size_t m, int c, size_t n) { return memset_s(d, m, c, n); }
int memset_sOptTc(void* d, size_t m, int c, size_t n) { return memset_s(d, m, c, n); }

int strcpy_s(char* dest, size_t destMax, const char* src) {
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  if (!src) { dest[0] = 0; return ZORVIC_EINVAL_CLEARED; }
  /* The scan stops after destMax bytes, so n == destMax means no terminator was found in that
     range and the text cannot fit. Eight characters need destMax 9. */
  size_t n = strnlen(src, destMax);
  if (n >= destMax) { dest[0] = 0; return ZORVIC_ERANGE_CLEARED; }
  if (dest == src) return 0;
  if (overlap(dest, src, n + 1)) { dest[0] = 0; return ZORVIC_EOVERLAP_CLEARED; }
  memcpy(dest, src, n + 1);
  return 0;
}

/* Takes at most count characters and, on success, adds a terminator without padding the rest. The
   size test uses the characters really taken: "abcdef" with count 3 fits destMax 4, but with count
   4 dest is emptied. */
int strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  if (!src) { dest[0] = 0; return ZORVIC_EINVAL_CLEARED; }
  size_t n = strnlen(src, count);
  if (n >= destMax) { dest[0] = 0; return ZORVIC_ERANGE_CLEARED; }
  /* Nothing has to be copied, but the text must still be cut to count characters. */
  if (dest == src) { dest[n] = 0; return 0; }
  if (overlap(dest, src, n + 1)) { dest[0] = 0; return ZORVIC_EOVERLAP_CLEARED; }
  memcpy(dest, src, n);
  dest[n] = 0;
  return 0;
}

int strcat_s(char* dest, size_t destMax, const char* src) {
  if (destMax == 0 || destMax > ZORVIC_MAX_DEST) return ZORVIC_ERANGE;
  if (!dest) return ZORVIC_EINVAL;
  if (!src) { dest[0] = 0; return ZORVIC_EINVAL_CLEARED; }
  size_t d = strnlen(dest, destMax);
  /* No terminator within destMax means dest holds no valid string to append to, which counts as a
     bad argument and not as lack of room. */
  if (d >= destMax) { dest[0] = 0; return ZORVIC_EINVAL_CLEARED; }
  size_t n = strlen(src);
  if (d + n >= destMax) { dest[0] = 0; return ZORVIC_ERANGE_CLEARED; }
  memmove(dest + d, src, n + 1);
  return 0;
}

/* The scan position lives in *context, so separate scans do not disturb each other. With "a,,b"
   and delimiter ",", the first call returns "a" and leaves ",b"; the next, with a null token,
   skips the comma and returns "b". The text is modified in place. */
char* strtok_s(char* token, const char* delimiters, char** context) {
  if (!context || !delimiters) return NULL;
  char* s = token ? token : *context;
  if (!s) return NULL;
  s += strspn(s, delimiters);
  if (!*s) { *context = s; return NULL; }
  char* e = s + strcspn(s, delimiters);
  /* At the end of the text the context stays on the terminator, so the next call finds an empty
     rest and returns NULL. */
  if (*e) { *e = 0; *context = e + 1; } else { *context = e; }
  return s;
}

int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args) {
  if (!dest || !format || destMax == 0 || destMax > ZORVIC_MAX_DEST) return -1;
  /* cap includes the terminator. Testing count < destMax first also keeps count + 1 from wrapping
     when count is the largest size_t. */
  size_t cap = count < destMax ? count + 1 : destMax;
  int n = vsnprintf(dest, cap, format, args);
  if (n < 0) { dest[0] = 0; return -1; }
  if ((size_t)n >= cap) {
    /* A cut asked for through count keeps the start of the text, although -1 is returned: destMax
       8, count 3 and "hello" leave "hel". If destMax itself was the limit, dest is emptied. */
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

void getOvZorvicVersion(char* buffer, int size, unsigned short* version) {
  /* strcpy_s does not truncate, so a buffer too small for the whole text ends up empty; the
     version number is written regardless. */
  if (buffer && size > 0) strcpy_s(buffer, (size_t)size, "Orvane Zorvic interim");
  if (version) *version = 1284;
}
