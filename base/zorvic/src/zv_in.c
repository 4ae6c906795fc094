/* Bounds-checked formatted input: a scanf-style engine over a string source
 * with one character of push-back; every c, s and [ destination has a size. */
#include "zv_local.h"

#include <ctype.h>
#include <limits.h>
#include <locale.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

#define ZV_EOF (-1)
#define ZV_NONE (-2) /* nothing read (width used up), nothing to push back */
#define ZV_WIDTH_LIMIT 21474836
/* Size of the first buffer for a floating text; longer texts move to the heap. */
#define ZV_FLOAT_STACK 350
#define ZV_NARROW_MAX 0x7fffffffu
/* Limit in elements, not bytes: with a 4-byte wchar_t, 0x1fffffff elements take 0x7ffffffc bytes,
   just within the narrow limit. */
#define ZV_WIDE_MAX 0x1fffffffu

enum { SZ_INT, SZ_CHAR, SZ_SHORT, SZ_LONG, SZ_INT64 };

int _inc(ZorvicInStream* stream) {
  if (stream->remaining > 0) {
    stream->remaining--;
    stream->consumed++;
    /* The cast keeps byte 0xff at 255; as a negative char it would look like ZV_EOF. */
    return (unsigned char)*stream->cur++;
  }
  return ZV_EOF;
}

/* Steps back over the character just read. The source is read-only, so c is not stored; it only
   tells whether there is something to give back. Negative values (ZV_EOF, ZV_NONE) took nothing
   from the input and are ignored, so callers can pass their last result unchecked. */
static void un_inc(int c, ZorvicInStream* s) {
  if (c < 0) return;
  if (s->cur > s->start) {
    s->cur--;
    s->remaining++;
    s->consumed--;
  }
}

/* Wraps the stream with a sticky end flag, which the engine consults at the end to choose between
   -1 and a count. */
typedef struct {
  ZorvicInStream* in;
  int eof; /* a read found the end of the input */
} Src;

static int rd(Src* s) {
  int c = _inc(s->in);
  if (c == ZV_EOF) s->eof = 1;
  return c;
}

static int skip_space(Src* s) {
  int c;
  do {
    c = rd(s);
  } while (c != ZV_EOF && isspace(c));
  un_inc(c, s->in);
  return c;
}

/* Makes room for one more character and returns 1, or returns 0 with buffer and size unchanged, so
   the caller can still clean up. The first buffer is floatStrBuf, owned by the caller and never
   freed here; each later one is from malloc and is the caller's to free once *pmallocFlag is set. */
int __check_float_string(size_t nFloatStrUsed, size_t* pnFloatStrSz, char** pFloatStr,
                         char* floatStrBuf, int* pmallocFlag) {
  if (nFloatStrUsed < *pnFloatStrSz) return 1;
  size_t newSize;
#ifdef ZORVIC_NEWER_LAYOUT
  /* A full buffer of 350 grows to 701 here and to 700 in the other layout. */
  newSize = 2 * nFloatStrUsed + 1;
  if (newSize >= 214748360u) return 0;
#else
  if (*pnFloatStrSz > ((size_t)-1) / 2) return 0;
  newSize = *pnFloatStrSz * 2;
#endif
  char* nb = (char*)malloc(newSize);
  if (nb == NULL) return 0;
  memcpy(nb, *pFloatStr, nFloatStrUsed);
  /* the old copy is wiped before it is given up */
  memset(*pFloatStr, 0, *pnFloatStrSz);
  if (*pFloatStr != floatStrBuf) free(*pFloatStr);
  *pFloatStr = nb;
  *pnFloatStrSz = newSize;
  *pmallocFlag = 1;
  return 1;
}

/* Stores an accumulated magnitude by the saturation rules of each destination size. */
static void store_int(void* p, int size, int isSigned, uint64_t v, int neg, int of) {
  const uint64_t kI64Max = 0x7fffffffffffffffULL;
  const uint64_t k2p63 = 0x8000000000000000ULL;
  uint64_t out;
  if (size == SZ_INT64 || size == SZ_LONG) {
    /* A positive overflow gives the largest int64 and a negative one the smallest, whose bit
       pattern is k2p63. A magnitude of exactly k2p63 is still valid when negative. */
    if (isSigned) {
      if (!neg) out = (of || v >= kI64Max) ? kI64Max : v;
      else out = (of || v > k2p63) ? k2p63 : 0 - v;
    } else {
      /* A minus sign on an unsigned conversion wraps: "-1" stores all ones. */
      out = of ? ~(uint64_t)0 : (neg ? 0 - v : v);
    }
    *(uint64_t*)p = out;
    return;
  }
  if (size == SZ_INT) {
    uint32_t o32;
    if (isSigned) {
      /* The limit tested for a 32-bit signed target is the 64-bit one; below it the low 32 bits
         are kept, so 4294967297 is stored as 1. */
      if (!neg) o32 = (of || v >= k2p63) ? 0xffffffffu : (uint32_t)v;
      else o32 = (of || v > k2p63) ? 0u : (uint32_t)(0 - v);
    } else {
      if (!neg) o32 = of ? 0xffffffffu : (uint32_t)v;
      else o32 = (of || v > 0x100000000ULL) ? 0xffffffffu : (uint32_t)(0 - v);
    }
    *(uint32_t*)p = o32;
    return;
  }
  if (isSigned) {
    /* Short and char also go through a 64-bit value and keep its low bits: 70000 into a short
       gives 4464. */
    if (!neg) out = of ? ~(uint64_t)0 : (v < kI64Max ? v : kI64Max);
    else out = (of || v > k2p63) ? 0 : 0 - v;
  } else {
    out = of ? ~(uint64_t)0 : (neg ? 0 - v : v);
  }
  if (size == SZ_SHORT) *(uint16_t*)p = (uint16_t)out;
  else *(uint8_t*)p = (uint8_t)out;
}

/* Stores the %n count in the width chosen by the size modifier; long and int64 share the 8-byte
   store. */
static void store_count(void* p, int size, int n) {
  switch (size) {
    case SZ_CHAR: *(signed char*)p = (signed char)n; break;
    case SZ_SHORT: *(short*)p = (short)n; break;
    case SZ_LONG:
    case SZ_INT64: *(int64_t*)p = n; break;
    default: *(int*)p = n; break;
  }
}

static int digit_of(int c, int base) {
  int d;
  if (c >= '0' && c <= '9') d = c - '0';
  else if (c >= 'a' && c <= 'f') d = c - 'a' + 10;
  else if (c >= 'A' && c <= 'F') d = c - 'A' + 10;
  else return -1;
  /* Letters are judged against the base as well, so 'a' ends a decimal number and '8' an octal
     one. */
  return d < base ? d : -1;
}

/* Reads an optional sign and the digits of conversion d, u, o, x, i or p within
 * the width. Returns 1 when at least one digit was read. */
static int scan_integer(Src* s, int conv, long budget, uint64_t* val, int* neg, int* of) {
  int base = conv == 'o' ? 8 : (conv == 'x' || conv == 'p') ? 16 : 10;
  int digits = 0;
  uint64_t v = 0;
  *neg = 0;
  *of = 0;
  int c = rd(s);
  if (c == '+' || c == '-') {
    *neg = c == '-';
    /* The sign counts towards the width, so "%1d" on "-5" uses it up and does not match. */
    if (--budget == 0) return 0;
    c = rd(s);
  }
  /* The leading zero is a digit in its own right, so "0" matches even if no prefix follows. For i,
     "0x1f" switches to base 16 and "017" to base 8, giving 15. */
  if (c == '0' && (base == 16 || conv == 'i')) {
    digits = 1;
    if (--budget == 0) {
      *val = 0;
      return 1;
    }
    c = rd(s);
    if (c == 'x' || c == 'X') {
      base = 16;
      if (--budget == 0) {
        *val = 0;
        return 1;
      }
      c = rd(s);
    } else if (conv == 'i') {
      base = 8;
    }
  }
  for (;;) {
    int d = digit_of(c, base);
    if (d < 0) {
      un_inc(c, s->in);
      break;
    }
    if (!*of) {
      if (base == 10) {
        /* 0x1999999999999999 is the largest 64-bit value divided by 10, and that maximum ends in
           5. A larger v, or an equal one followed by a digit above 5, would overflow. */
        if (v > 0x1999999999999999ULL || (v == 0x1999999999999999ULL && d > 5)) *of = 1;
        else v = v * 10 + (unsigned)d;
      } else if (base == 8) {
        /* Three more bits must fit, so the top three bits of v have to be clear; base 16 needs the
           top four clear. */
        if (v > 0x1FFFFFFFFFFFFFFFULL) *of = 1;
        else v = v * 8 + (unsigned)d;
      } else {
        if (v > 0x0FFFFFFFFFFFFFFFULL) *of = 1;
        else v = v * 16 + (unsigned)d;
      }
    }
    digits++;
    if (--budget == 0) break;
    c = rd(s);
  }
  *val = v;
  return digits > 0;
}

static int append_float(size_t* used, size_t* cap, char** buf, char* stackBuf, int* heap, char c) {
  if (!__check_float_string(*used, cap, buf, stackBuf, heap)) return 0;
  (*buf)[(*used)++] = c;
  return 1;
}

/* Collects a floating text within the width and converts it; 1 stored, 0 no
 * match, -1 out of memory. */
static int scan_float(Src* s, long budget, void* dest, int isDouble) {
  /* The text is gathered here first because strtod needs a terminated string limited to the field
     width. Only one character can be pushed back, so a partial exponent stays consumed: "1e+x"
     gives 1 and leaves the input at x. */
  char stackBuf[ZV_FLOAT_STACK];
  char* buf = stackBuf;
  size_t cap = sizeof stackBuf, used = 0;
  int heap = 0, ok = 1, result = 0;
#ifdef ZORVIC_NEWER_LAYOUT
  const char point = '.';
#else
  /* strtod follows the locale's decimal point, so the same character has to be accepted here. */
  const char point = localeconv()->decimal_point[0];
#endif
/* When the width runs out this yields ZV_NONE: the tests below fail on it and un_inc ignores it. */
#define NEXT() (--budget == 0 ? ZV_NONE : rd(s))
#define PUT(ch) \
  do { \
    if (!append_float(&used, &cap, &buf, stackBuf, &heap, (char)(ch))) { ok = 0; goto done; } \
  } while (0)
  int c = rd(s);
  if (c == '-' || c == '+') {
    /* A plus sign is dropped, as it does not change the value. */
    if (c == '-') PUT('-');
    c = NEXT();
  }
  while (c >= 0 && isdigit(c)) {
    PUT(c);
    c = NEXT();
  }
  if (c >= 0 && c == (unsigned char)point) {
    PUT(c);
    c = NEXT();
    while (c >= 0 && isdigit(c)) {
      PUT(c);
      c = NEXT();
    }
  }
  if (c == 'e' || c == 'E') {
    PUT(c);
    c = NEXT();
    if (c == '-' || c == '+') {
      PUT(c);
      c = NEXT();
    }
    while (c >= 0 && isdigit(c)) {
      PUT(c);
      c = NEXT();
    }
  }
  un_inc(c, s->in);
  PUT('\0');
  {
    char* end = NULL;
    double d = strtod(buf, &end);
    /* strtod leaves end at buf when it found no number, for instance for a lone "-" or ".", and
       that counts as no match. */
    if (end != buf) {
      if (dest != NULL) {
        if (isDouble) *(double*)dest = d;
        else *(float*)dest = (float)d;
      }
      result = 1;
    }
  }
done:
#undef NEXT
#undef PUT
  /* Success and failure both pass through here, so the input text is wiped from stack and heap
     before returning. */
  memset(stackBuf, 0, sizeof stackBuf);
  if (heap && buf != stackBuf) {
    memset(buf, 0, cap);
    free(buf);
  }
  return ok ? result : -1;
}

/* One input character into a wide destination: multibyte sequences are
 * joined until the locale accepts them; what it does not accept becomes '?'. */
static wchar_t to_wide(Src* s, int c) {
  char mb[MB_LEN_MAX];
  int k = 0;
  size_t maxLen = MB_CUR_MAX;
  mb[k++] = (char)c;
  for (;;) {
    mbstate_t st;
    /* Each attempt decodes the sequence again from its first byte, so the conversion state must
       start fresh; a kept state would count the earlier bytes twice. */
    memset(&st, 0, sizeof st);
    wchar_t wc;
    size_t r = mbrtowc(&wc, mb, (size_t)k, &st);
    if (r == 0) return L'\0';
    if (r != (size_t)-1 && r != (size_t)-2) return wc;
    /* Result -2 means the sequence is incomplete, and only then is another byte fetched. Those
       extra bytes do not lower the caller's width, which for a stored wide field counts
       characters. */
    if (r == (size_t)-1 || c < 0x80 || (size_t)k >= maxLen || k >= (int)sizeof mb) return L'?';
    int n = rd(s);
    if (n == ZV_EOF) return L'?';
    mb[k++] = (char)n;
  }
}

/* A fixed set for ending an s field, whereas skip_space uses isspace and so depends on the locale. */
static int is_s_space(int c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\v' || c == '\f' || c == '\r';
}

/* Parses a scanset after its '['; returns the position after ']' or NULL when
 * the format ends first. */
static const unsigned char* parse_scanset(const unsigned char* p, unsigned char table[32]) {
  memset(table, 0, 32);
  int invert = 0;
#define SETBIT(ch) (table[(unsigned char)(ch) >> 3] |= (unsigned char)(1u << ((unsigned char)(ch) & 7)))
  if (*p == '^') {
    invert = 1;
    p++;
  }
  /* A ']' in first place, also after '^', is a member and does not close the set. */
  if (*p == ']') {
    SETBIT(']');
    p++;
  }
  int prev = -1;
  while (*p != '\0' && *p != ']') {
    /* A '-' makes a range only between two characters; at the start or just before ']' it is an
       ordinary member. */
    if (*p == '-' && prev >= 0 && p[1] != ']' && p[1] != '\0') {
      int hi = p[1];
      if (prev < hi) {
        for (int ch = prev; ch <= hi; ch++) SETBIT(ch);
        prev = -1; /* a '-' after a range is a member */
      } else {
        /* A range that does not ascend is taken as single characters: "z-a" holds 'z', '-' and
           'a'. */
        SETBIT('-');
        SETBIT(hi);
        prev = hi;
      }
      p += 2;
    } else {
      SETBIT(*p);
      prev = *p;
      p++;
    }
  }
#undef SETBIT
  if (*p == '\0') return NULL;
  if (invert)
    for (int i = 0; i < 32; i++) table[i] = (unsigned char)~table[i];
  return p + 1;
}

static int in_set(const unsigned char table[32], int c) { return (table[c >> 3] >> (c & 7)) & 1; }

/* Result of parsing one conversion. It starts zeroed, and since width 0 means none, "%0d" acts
   like "%d". */
typedef struct {
  int suppress;
  long width; /* 0: none */
  int size;
  int wideMark;   /* l or w */
  int narrowMark; /* h */
  int isDouble;   /* l, ll or L */
  int conv;       /* lower case */
  int upper;      /* the conversion letter was upper case */
} ConvInfo;

/* Parses after '%'; returns the position of the conversion character, or NULL
 * for a width over the limit. */
static const unsigned char* parse_conversion(const unsigned char* f, ConvInfo* sp) {
  memset(sp, 0, sizeof *sp);
  sp->size = SZ_INT;
  if (*f == '*') {
    sp->suppress = 1;
    f++;
  }
  while (*f >= '0' && *f <= '9') {
    /* The check precedes the multiplication, so the width cannot pass 214748369 and fits a 32-bit
       long. A value slightly over the limit is still accepted when no further digit follows. */
    if (sp->width > ZV_WIDTH_LIMIT) return NULL;
    sp->width = sp->width * 10 + (*f - '0');
    f++;
  }
  /* Modifiers are collected in a loop and may be combined; for size the last one wins. Inside the
     switch, continue moves on to the next modifier, while a break leads out of the loop. */
  for (;;) {
    switch (*f) {
      case 'h':
        sp->narrowMark = 1;
        if (f[1] == 'h') {
          sp->size = SZ_CHAR;
          f += 2;
        } else {
          sp->size = SZ_SHORT;
          f++;
        }
        continue;
      case 'l':
        sp->isDouble = 1;
        if (f[1] == 'l') {
          sp->size = SZ_INT64;
          f += 2;
        } else {
          sp->size = SZ_LONG;
          sp->wideMark = 1;
          f++;
        }
        continue;
      case 'L':
        sp->isDouble = 1;
        sp->size = SZ_INT64;
        f++;
        continue;
      case 'j':
      case 'q':
      case 't':
      case 'z':
        sp->size = SZ_INT64;
        f++;
        continue;
      case 'w':
        sp->wideMark = 1;
        f++;
        continue;
      case 'F':
      case 'N':
        f++;
        continue;
      case 'I':
        if (f[1] == '3' && f[2] == '2') {
          sp->size = SZ_INT;
          f += 3;
          continue;
        }
        if (f[1] == '6' && f[2] == '4') {
          sp->size = SZ_INT64;
          f += 3;
          continue;
        }
        /* The test for '\0' is needed because strchr also finds the terminator of its string,
           which would let f run past the end of the format. */
        if (f[1] != '\0' && strchr("dioxX", f[1]) != NULL) {
          sp->size = SZ_INT64;
          f++;
          continue;
        }
        /* a lone I is the conversion itself: a 64-bit i */
        sp->size = SZ_INT64;
        sp->conv = 'i';
        return f;
      default:
        break;
    }
    break;
  }
  sp->upper = isupper(*f) != 0;
  sp->conv = tolower(*f);
  return f;
}

/* An h without l or w forces narrow, even for an upper-case letter. Otherwise l or w gives wide,
   and without a mark the letter decides: "%S" is wide, "%s" narrow. */
static int is_wide(const ConvInfo* sp) {
  if (sp->narrowMark && !sp->wideMark) return 0;
  if (sp->wideMark) return 1;
  return sp->upper;
}

/* Is the next format item %n (still carried out after the input ran out)? */
static int next_is_count(const unsigned char* f) {
  if (*f != '%') return 0;
  ConvInfo sp;
  const unsigned char* p = parse_conversion(f + 1, &sp);
  return p != NULL && *p == 'n';
}

/* Walks the format and stops at the first item that does not match. assigned counts stored values
   and is the normal result; completed also counts suppressed conversions and %n, and decides
   whether reaching the end of input is reported as -1. */
int zorvic_input_s(ZorvicInStream* stream, const char* format, va_list args) {
  va_list ap;
  /* Working on a copy leaves the caller's argument list at its start. */
  va_copy(ap, args);
  Src src = {stream, 0};
  Src* s = &src;
  const unsigned char* f = (const unsigned char*)format;
  int assigned = 0, completed = 0, err = 0;

  while (*f != '\0') {
    if (isspace(*f)) {
      while (isspace(*f)) f++;
      skip_space(s);
      continue;
    }
    if (*f != '%') {
      int c = rd(s);
      if (c != *f) {
        un_inc(c, stream);
        break;
      }
      f++;
      continue;
    }

    ConvInfo sp;
    const unsigned char* p = parse_conversion(f + 1, &sp);
    if (p == NULL) {
      err = -2;
      break;
    }
    if (*p == '\0') break;
    f = p + 1;
    int conv = sp.conv;
    int done = 0; /* this conversion completed */

    /* c, [ and n work at the exact input position, so leading space is left for them; the others
       skip it. */
    if (conv != 'c' && conv != '[' && conv != 'n') skip_space(s);

    switch (conv) {
      case 'd':
      case 'i':
      case 'u':
      case 'o':
      case 'x':
      case 'p': {
        uint64_t v;
        int neg, of;
        if (!scan_integer(s, conv, sp.width ? sp.width : LONG_MAX, &v, &neg, &of)) goto stop;
        if (!sp.suppress) {
          void* dest = va_arg(ap, void*);
          if (dest == NULL) {
            err = -2;
            goto stop;
          }
          /* p is stored as 64 bits whatever modifier was given, and only d and i use the signed
             rules. */
          store_int(dest, conv == 'p' ? SZ_INT64 : sp.size, conv == 'd' || conv == 'i', v, neg, of);
          assigned++;
        }
        done = 1;
        break;
      }
      case 'e':
      case 'f':
      case 'g': {
        void* dest = NULL;
        if (!sp.suppress) {
          dest = va_arg(ap, void*);
          if (dest == NULL) {
            err = -2;
            goto stop;
          }
        }
        int r = scan_float(s, sp.width ? sp.width : LONG_MAX, dest, sp.isDouble);
        if (r <= 0) goto stop;
        if (!sp.suppress) assigned++;
        done = 1;
        break;
      }
      case 'c':
      case 's':
      case '[': {
        int wide = is_wide(&sp);
        void* dest = NULL;
        size_t size = 0;
        if (!sp.suppress) {
          dest = va_arg(ap, void*);
          if (dest == NULL) {
            err = -2;
            goto stop;
          }
          /* The size is a separate unsigned int argument right after the destination, counted in
             elements (wchar_t for a wide field). A suppressed conversion takes neither argument. */
          size = va_arg(ap, unsigned int);
        }
        unsigned char set[32];
        if (conv == '[') {
          const unsigned char* after = parse_scanset(f, set);
          if (after == NULL) {
            /* A scanset without ']' stops the scan, but the destination is emptied first so that
               it does not keep an older string. */
            if (dest != NULL && size != 0) {
              if (wide) ((wchar_t*)dest)[0] = L'\0';
              else ((char*)dest)[0] = '\0';
            }
            goto stop;
          }
          f = after;
        }
        if (!sp.suppress && (size == 0 || size > (wide ? ZV_WIDE_MAX : ZV_NARROW_MAX))) goto stop;
        /* Without a width, c reads one character and the string conversions read on until a stop
           character. */
        long budget = sp.width ? sp.width : (conv == 'c' ? 1 : LONG_MAX);
        size_t room = size;
        if (conv != 'c' && room > 0) room--; /* the terminator's place */
        size_t n = 0;
        while (budget > 0) {
          int c = rd(s);
          if (c == ZV_EOF) break;
          if ((conv == 's' && is_s_space(c)) || (conv == '[' && !in_set(set, c))) {
            un_inc(c, stream);
            break;
          }
          budget--;
          if (!sp.suppress) {
            /* A field that does not fit is emptied, not cut: size 4 and input "abcd" leave room 3,
               so at 'd' the first element is cleared and the field is not counted. For c, room is
               the full size because no terminator is written. */
            if (n == room) {
              if (wide) ((wchar_t*)dest)[0] = L'\0';
              else ((char*)dest)[0] = '\0';
              goto stop;
            }
            if (wide) ((wchar_t*)dest)[n] = to_wide(s, c);
            else ((char*)dest)[n] = (char)c;
          }
          n++;
        }
        /* An empty field is a failed match. A c field cut short by the end of input is accepted
           with the characters it got. */
        if (n == 0) goto stop;
        if (!sp.suppress) {
          if (conv != 'c') {
            if (wide) ((wchar_t*)dest)[n] = L'\0';
            else ((char*)dest)[n] = '\0';
          }
          assigned++;
        }
        done = 1;
        break;
      }
      case 'n':
        if (!sp.suppress) {
          void* dest = va_arg(ap, void*);
          if (dest == NULL) {
            err = -2;
            goto stop;
          }
          /* The count covers all input consumed so far, skipped space included. It does not raise
             assigned. */
          store_count(dest, sp.size, stream->consumed);
        }
        done = 1;
        break;
      default: {
        /* anything else, '%' included, must match the input */
        int c = rd(s);
        if (c != *p) {
          un_inc(c, stream);
          err = -2;
          goto stop;
        }
        break;
      }
    }
    if (done) {
      completed++;
      /* With the input used up, the remaining items are not tried, apart from a %n that follows
         directly: on "12", "%d%n" stores 2, but "%d %n" stops before the %n. */
      if (stream->remaining == 0 && !next_is_count(f)) {
        s->eof = 1;
        break;
      }
    }
  }
stop:
  va_end(ap);
  /* End of input before any completed conversion takes precedence over a format or argument error. */
  if (s->eof && completed == 0) return -1;
  if (err) return err;
  return assigned;
}

/* For an empty or over-long input: empties the destination of a first string
 * conversion so that the caller never reads an old value. */
void clearDestBuf(const char* input, const char* format, va_list args) {
  if (input == NULL || format == NULL) return;
  const char* pct = strchr(format, '%');
  if (pct == NULL) return;
  ConvInfo sp;
  const unsigned char* p = parse_conversion((const unsigned char*)pct + 1, &sp);
  if (p == NULL || sp.suppress) return;
  int empty = *input == '\0';
  /* An over-long input (not empty) clears only an s destination; an empty one also clears c and a
     properly closed scanset. Only the first '%' of the format is considered. */
  int take = sp.conv == 's';
  if (empty && sp.conv == 'c') take = 1;
  if (empty && *p == '[') {
    unsigned char set[32];
    take = parse_scanset(p + 1, set) != NULL;
  }
  if (!take) return;
  va_list ap;
  /* The arguments are read only now, when the first conversion is known to be an unsuppressed
     string type with a destination and a size. */
  va_copy(ap, args);
  void* dest = va_arg(ap, void*);
  unsigned int size = va_arg(ap, unsigned int);
  va_end(ap);
  if (dest == NULL || size == 0) return;
  if (is_wide(&sp)) ((wchar_t*)dest)[0] = L'\0';
  else ((char*)dest)[0] = '\0';
}

static int zv_vsscanf_s(const char* input, const char* format, va_list args) {
  if (input == NULL || format == NULL) return -1;
  /* Looking one byte past the limit tells an input of exactly ZV_MAX characters, which is
     accepted, from a longer one. */
  size_t len = strnlen(input, (size_t)ZV_MAX + 1);
  if (len == 0 || len > ZV_MAX) {
    clearDestBuf(input, format, args);
    return -1;
  }
  ZorvicInStream in = {input, input, (int)len, 0};
  int r = zorvic_input_s(&in, format, args);
  /* The engine's -2 is folded into -1, so callers see -1 or a count. Values stored before the
     error stay in their destinations. */
  return r < -1 ? -1 : r;
}

int vsscanf_s(const char* input, const char* format, va_list args) {
  return zv_vsscanf_s(input, format, args);
}

int sscanf_s(const char* input, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = zv_vsscanf_s(input, format, ap);
  va_end(ap);
  return r;
}
