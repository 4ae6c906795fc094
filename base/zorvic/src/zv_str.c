/* Bounds-checked string functions and the re-entrant tokenizer. */
#include "zv_local.h"

#include <string.h>

/* In-line copy of short strings: words when both addresses are aligned. */
static inline void copy_short(char* d, const char* s, size_t n) {
  /* The OR of the two addresses has its low three bits clear only when both are multiples of 8.
     Thirteen bytes between such addresses go as one word and five single bytes; otherwise all go
     singly. */
  if ((((uintptr_t)d | (uintptr_t)s) & 7u) == 0) {
    while (n >= 8) {
      *(uint64_t*)(void*)d = *(const uint64_t*)(const void*)s;
      d += 8;
      s += 8;
      n -= 8;
    }
  }
  while (n--) *d++ = *s++;
}

/* Finds the result code once the fast path has refused the arguments. Size is tested before
   pointers, so a NULL dest with destMax 0 gives ZORVIC_ERANGE, and dest is written only after both
   have passed. */
static int strcpy_err(char* dest, size_t destMax, const char* src) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  if (strnlen(src, destMax) + 1 <= destMax) return ZORVIC_OK; /* dest == src and it fits */
  dest[0] = '\0';
  return ZORVIC_ERANGE_CLEARED;
}

int zv_strcpy_s(char* dest, size_t destMax, const char* src) {
  /* destMax - 1 wraps to the largest size_t when destMax is 0, so one comparison rejects both zero
     and sizes above ZV_MAX. */
  if (ZV_LIKELY(dest != src && dest != NULL && src != NULL && destMax - 1 < ZV_MAX)) {
    /* The scan stops at destMax, so a source that is too long gives destMax + 1. With destMax 3,
       "abc" gives 4 and fails; with destMax 4 it fits. */
    size_t len = strnlen(src, destMax) + 1;
    if (ZV_LIKELY(len <= destMax)) {
      if (ZV_UNLIKELY(zv_overlap(dest, len, src, len))) {
        dest[0] = '\0';
        return ZORVIC_EOVERLAP_CLEARED;
      }
      if (len >= 33) memcpy(dest, src, len);
      else copy_short(dest, src, len);
      return ZORVIC_OK;
    }
  }
  return strcpy_err(dest, destMax, src);
}

int strcpy_s(char* dest, size_t destMax, const char* src) { return zv_strcpy_s(dest, destMax, src); }

int strcpy_error(char* dest, size_t destMax, const char* src) { return strcpy_err(dest, destMax, src); }

static int strncpy_err(char* dest, size_t destMax, const char* src, size_t count) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  if (count > ZV_MAX) {
    dest[0] = '\0';
    return ZORVIC_ERANGE_CLEARED;
  }
  dest[0] = '\0'; /* count == 0: the empty string is the result */
  return ZORVIC_OK;
}

int strncpy_s(char* dest, size_t destMax, const char* src, size_t count) {
  /* A count of 0 wraps here too and goes to the helper, which stores the empty string and returns
     ZORVIC_OK. */
  if (!(count - 1 < ZV_MAX && dest != NULL && src != NULL && destMax - 1 < ZV_MAX))
    return strncpy_err(dest, destMax, src, count);
  size_t room = destMax - 1;
  size_t i = 0;
  int cut = 0;
  for (;;) {
    if (i == count) { /* never read past count characters of the source */
      cut = 1;
      break;
    }
    if (src[i] == '\0') break;
    /* Another character is waiting but only the terminator's byte is left. With destMax 4, "abcd"
       fails at 'd' if count is 10, while count 3 stops earlier and succeeds. */
    if (room == 0) {
      dest[0] = '\0';
      return ZORVIC_ERANGE_CLEARED;
    }
    room--;
    i++;
  }
  size_t len = i + 1;
  /* The text is already in place, so only a cut needs a terminator. dest[count] is in bounds
     because the loop used count characters of at most destMax - 1. */
  if (dest == src) {
    if (cut) dest[count] = '\0';
    return ZORVIC_OK;
  }
  if (zv_overlap(dest, len, src, len)) {
    dest[0] = '\0';
    return ZORVIC_EOVERLAP_CLEARED;
  }
  memcpy(dest, src, i);
  dest[i] = '\0';
  return ZORVIC_OK;
}

int strncpy_error(char* dest, size_t destMax, const char* src, size_t count) {
  return strncpy_err(dest, destMax, src, count);
}

#ifndef ZORVIC_NEWER_LAYOUT

int strcat_s(char* dest, size_t destMax, const char* src) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  char* end = dest + destMax;
  char* w = dest;
  int destBelow = dest < src;
  while (w < end) {
    if (destBelow && w == src) {
      dest[0] = '\0';
      return ZORVIC_EOVERLAP_CLEARED;
    }
    if (*w == '\0') break;
    w++;
  }
  if (w == end) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  const char* r = src;
  for (;;) {
    /* Tested before each byte is read or written, so the writer stops before it changes the first
       byte of src, and the reader before it enters dest. */
    if ((destBelow && w == src) || (src < dest && r == dest)) {
      dest[0] = '\0';
      return ZORVIC_EOVERLAP_CLEARED;
    }
    char c = *r;
    /* The last byte is kept for the terminator. With destMax 6, "abc" plus "de" fits exactly,
       while "def" fails at 'f'. */
    if (c != '\0' && w == end - 1) {
      dest[0] = '\0';
      return ZORVIC_ERANGE_CLEARED;
    }
    *w = c;
    if (c == '\0') return ZORVIC_OK;
    w++;
    r++;
  }
}

#else

/* Measures both strings first and copies in one move, so that a failure
 * changes only the first byte of the destination. */
int strcat_s(char* dest, size_t destMax, const char* src) {
  if (destMax == 0 || destMax > ZV_MAX) return ZORVIC_ERANGE;
  if (dest == NULL) return ZORVIC_EINVAL;
  if (src == NULL) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  size_t dlen = strnlen(dest, destMax);
  if (dlen == destMax) {
    dest[0] = '\0';
    return ZORVIC_EINVAL_CLEARED;
  }
  if (dest == src) {
    dest[0] = '\0';
    return ZORVIC_ERANGE_CLEARED;
  }
  size_t avail = destMax - dlen; /* room for characters and the terminator */
  size_t slen = strnlen(src, avail);
  /* The terminator is counted only if it was found within avail. For "abc" in 8 bytes avail is 5,
     so "de" gives rd 3 and wr 6. */
  size_t rd = slen < avail ? slen + 1 : slen;
  size_t wr = dlen + rd;
  if (zv_overlap(dest, wr, src, rd)) {
    dest[0] = '\0';
    return ZORVIC_EOVERLAP_CLEARED;
  }
  if (slen >= avail) {
    dest[0] = '\0';
    return ZORVIC_ERANGE_CLEARED;
  }
  memcpy(dest + dlen, src, slen + 1);
  return ZORVIC_OK;
}

#endif

char* strtok_s(char* token, const char* delimiters, char** context) {
  if (delimiters == NULL || context == NULL) return NULL;
  char* s = token ? token : *context;
  if (s == NULL) return NULL;
  while (*s != '\0' && strchr(delimiters, *s) != NULL) s++;
  /* The context stays on the terminator, so further calls with a NULL token keep returning NULL. */
  if (*s == '\0') {
    *context = s;
    return NULL;
  }
  char* start = s;
  while (*s != '\0' && strchr(delimiters, *s) == NULL) s++;
  /* For "a,,b" split at commas, the first call returns "a" and leaves the context at ",b"; the
     second skips that comma and returns "b". Empty tokens are thus not reported, and the input
     string is modified. */
  if (*s != '\0') {
    *s = '\0';
    *context = s + 1;
  } else {
    *context = s;
  }
  return start;
}
