/* Bounds-checked memory functions. */
#include "zv_local.h"

#include <string.h>

/* The fast-path test as one combined expression: count 1..destMax, destMax
 * within the limit, both pointers set and the ranges apart. */
static inline int copy_fast_ok_any(const void* dest, size_t destMax, const void* src, size_t count) {
  uintptr_t d = (uintptr_t)dest, s = (uintptr_t)src;
  /* A count of 0 wraps to the largest size_t in count - 1 and fails the first test, so one
     comparison covers both ends of the range. The single & evaluates every term without branching,
     which is harmless because nothing is dereferenced. */
  return (count - 1 < destMax) & (d != 0) & (s != 0) & ((d + count <= s) | (s + count <= d));
}

static inline int copy_fast_ok(const void* dest, size_t destMax, const void* src, size_t count) {
  return copy_fast_ok_any(dest, destMax, src, count) & (destMax <= ZV_MAX);
}

/* Runs once the fast test has failed and finds out why. The destMax check has to come first, since
   the clearing below trusts destMax as the size of dest. Two valid cases also land here and return
   ZORVIC_OK: a count of 0 and dest equal to src. */
static int memcpy_error(void* dest, size_t destMax, const void* src, size_t count) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    /* The whole of destMax is cleared, not just count bytes, so no stale data is left behind a
       failed copy. */
    memset(dest, 0, destMax);
    return ZORVIC_EINVAL_CLEARED;
  }
  if (count > destMax) {
    memset(dest, 0, destMax);
    return ZORVIC_ERANGE_CLEARED;
  }
  /* This must precede the overlap test, which would otherwise clear a buffer copied onto itself. */
  if (dest == src) return ZORVIC_OK;
  if (zv_overlap(dest, count, src, count)) {
    memset(dest, 0, destMax);
    return ZORVIC_EOVERLAP_CLEARED;
  }
  return ZORVIC_OK; /* count == 0 */
}

static int memset_error(void* dest, size_t destMax, int c, size_t count) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (count > destMax) {
    /* An oversized count still fills all destMax bytes with c before the error is returned. */
    memset(dest, c, destMax);
    return ZORVIC_ERANGE_CLEARED;
  }
  return ZORVIC_OK;
}

int memcpy_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (ZV_LIKELY(copy_fast_ok(dest, destMax, src, count))) {
    memcpy(dest, src, count);
    return ZORVIC_OK;
  }
  return memcpy_error(dest, destMax, src, count);
}

/* Unlike memcpy_s, overlapping ranges are accepted here, because memmove copes with them. */
int memmove_s(void* dest, size_t destMax, const void* src, size_t count) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    memset(dest, 0, destMax);
    return ZORVIC_EINVAL_CLEARED;
  }
  if (count > destMax) {
    memset(dest, 0, destMax);
    return ZORVIC_ERANGE_CLEARED;
  }
  if (dest != src && count != 0) memmove(dest, src, count);
  return ZORVIC_OK;
}

int memset_s(void* dest, size_t destMax, int c, size_t count) {
  if (ZV_LIKELY(destMax <= ZV_MAX && dest != NULL && count <= destMax)) {
    memset(dest, c, count);
    return ZORVIC_OK;
  }
  return memset_error(dest, destMax, c, count);
}

/* In-line copy of 1 to 64 bytes: words when both addresses are aligned. */
static inline void small_copy(unsigned char* d, const unsigned char* s, size_t n) {
  /* Joining the two addresses with | leaves a low bit set if either one is not a multiple of 8, so
     one test covers both. */
  if ((((uintptr_t)d | (uintptr_t)s) & 7u) == 0) {
    /* For n of 15 this copies 8 bytes, then the steps below copy 4, 2 and 1. After the loop n is
       under 8, so each smaller size is needed at most once. */
    while (n >= 8) {
      *(uint64_t*)(void*)d = *(const uint64_t*)(const void*)s;
      d += 8;
      s += 8;
      n -= 8;
    }
    if (n >= 4) {
      *(uint32_t*)(void*)d = *(const uint32_t*)(const void*)s;
      d += 4;
      s += 4;
      n -= 4;
    }
    if (n >= 2) {
      *(uint16_t*)(void*)d = *(const uint16_t*)(const void*)s;
      d += 2;
      s += 2;
      n -= 2;
    }
    if (n) *d = *s;
    return;
  }
  while (n--) *d++ = *s++;
}

int memcpy_sOptAsm(void* dest, size_t destMax, const void* src, size_t count) {
  if (ZV_LIKELY(copy_fast_ok(dest, destMax, src, count))) {
    if (count > 64) memcpy(dest, src, count);
    else small_copy((unsigned char*)dest, (const unsigned char*)src, count);
    return ZORVIC_OK;
  }
  return memcpy_error(dest, destMax, src, count);
}

/* The fast test here leaves out the upper limit on destMax; that limit is applied only when
   memcpy_error takes over. */
int memcpy_sOptTc(void* dest, size_t destMax, const void* src, size_t count) {
  if (ZV_LIKELY(copy_fast_ok_any(dest, destMax, src, count))) {
    if (count > 64) memcpy(dest, src, count);
    else small_copy((unsigned char*)dest, (const unsigned char*)src, count);
    return ZORVIC_OK;
  }
  return memcpy_error(dest, destMax, src, count);
}

/* In-line fill of 1 to 32 bytes; wide stores only for the patterns 0x00 and 0xFF. */
static inline void small_fill(unsigned char* d, int c, size_t n) {
  unsigned char b = (unsigned char)c;
  if (((uintptr_t)d & 7u) == 0 && (b == 0x00 || b == 0xFF)) {
    /* Both patterns repeat the same byte at any width, so narrowing w to 32 or 16 bits below still
       gives the right bytes. */
    uint64_t w = b ? ~(uint64_t)0 : 0;
    while (n >= 8) {
      *(uint64_t*)(void*)d = w;
      d += 8;
      n -= 8;
    }
    if (n >= 4) {
      *(uint32_t*)(void*)d = (uint32_t)w;
      d += 4;
      n -= 4;
    }
    if (n >= 2) {
      *(uint16_t*)(void*)d = (uint16_t)w;
      d += 2;
      n -= 2;
    }
    if (n) *d = b;
    return;
  }
  while (n--) *d++ = b;
}

int memset_sOptAsm(void* dest, size_t destMax, int c, size_t count) {
  if (ZV_LIKELY(destMax <= ZV_MAX && dest != NULL && count <= destMax)) {
    if (count > 32) memset(dest, c, count);
    else small_fill((unsigned char*)dest, c, count);
    return ZORVIC_OK;
  }
  return memset_error(dest, destMax, c, count);
}

int memset_sOptTc(void* dest, size_t destMax, int c, size_t count) {
  if (ZV_LIKELY(dest != NULL && count <= destMax)) {
    if (count > 32) memset(dest, c, count);
    else small_fill((unsigned char*)dest, c, count);
    return ZORVIC_OK;
  }
  return memset_error(dest, destMax, c, count);
}

void* util_memmove(void* dest, const void* src, size_t count) {
  unsigned char* d = (unsigned char*)dest;
  const unsigned char* s = (const unsigned char*)src;
  /* Copying forward is correct when dest starts below src or at or past its end. Otherwise the
     tail of src would be overwritten before it was read, so the copy runs from the end: with src
     at 100, dest at 110 and count 40, bytes 108 to 139 move first, then 100 to 107. */
  if (d < s || d >= s + count) {
    while (count >= 32) {
      /* The block passes through blk because its source and target may overlap by less than 32
         bytes, which memcpy does not allow directly. */
      unsigned char blk[32];
      memcpy(blk, s, 32);
      memcpy(d, blk, 32);
      d += 32;
      s += 32;
      count -= 32;
    }
    while (count--) *d++ = *s++;
  } else {
    d += count;
    s += count;
    while (count >= 32) {
      unsigned char blk[32];
      d -= 32;
      s -= 32;
      memcpy(blk, s, 32);
      memcpy(d, blk, 32);
      count -= 32;
    }
    while (count--) *--d = *--s;
  }
  return dest;
}

#ifdef ZORVIC_NEWER_LAYOUT
#define ZV_BANNER "Orvane Zorvic V100R001C12"
#else
#define ZV_BANNER "Orvane Zorvic V100R001C10"
#endif

void getOvZorvicVersion(char* buffer, int size, unsigned short* version) {
  /* size is checked while still signed, since a negative value cast to size_t would become a huge
     limit. Either output may be NULL and is then skipped. */
  if (buffer != NULL && size > 0) (void)zv_strcpy_s(buffer, (size_t)size, ZV_BANNER);
  if (version != NULL) *version = 0x504;
}
