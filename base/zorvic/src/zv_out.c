/* Bounds-checked formatted output: a table-driven format engine writing
 * through a counted stream, and the sprintf_s family on top of it. */
#include "zv_local.h"
#include "zorvic_local.h"

#include <limits.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <wchar.h>

/* Classes (low nibble of the entry for character - 0x20) and next states
 * (high nibble of the entry at class * 9 + state). */
enum { CL_OTHER, CL_PERCENT, CL_DOT, CL_STAR, CL_ZERO, CL_DIGIT, CL_FLAG, CL_SIZE, CL_TYPE };
/* The values double as column numbers in the transition table and as the high nibbles stored
   there, so their order cannot change without rebuilding the table. */
enum { ST_NORMAL, ST_PERCENT, ST_FLAG, ST_WIDTH, ST_DOT, ST_PRECIS, ST_SIZE, ST_TYPE, ST_INVALID };

/* One array holds two tables. All 91 entries serve the characters 0x20 to 0x7A through their low
   nibble, and the first 81 also hold the 9 by 9 transitions in their high nibble, so editing an
   entry for one use must preserve the other half. */
const unsigned char zorvic__lookuptable_s[] = {
    0x06, 0x80, 0x80, 0x86, 0x80, 0x81, 0x80, 0x00, 0x00, 0x10, 0x03, 0x86, 0x80,
    0x86, 0x82, 0x80, 0x14, 0x05, 0x05, 0x45, 0x45, 0x45, 0x85, 0x85, 0x85, 0x05,
    0x00, 0x00, 0x30, 0x30, 0x80, 0x50, 0x80, 0x80, 0x00, 0x08, 0x00, 0x28, 0x28,
    0x38, 0x50, 0x57, 0x80, 0x00, 0x07, 0x00, 0x37, 0x30, 0x30, 0x50, 0x50, 0x88,
    0x00, 0x00, 0x00, 0x20, 0x28, 0x20, 0x87, 0x80, 0x80, 0x00, 0x00, 0x00, 0x60,
    0x60, 0x60, 0x68, 0x68, 0x68, 0x08, 0x08, 0x07, 0x78, 0x77, 0x70, 0x77, 0x70,
    0x70, 0x08, 0x08, 0x07, 0x00, 0x08, 0x07, 0x08, 0x00, 0x07, 0x08, 0x00, 0x07,
};

/* Index 16 is not a digit but the letter that follows the 0 in a hexadecimal prefix, so upper and
   lower case stay matched to the digits. */
const char _itoa_upper_digits[] = "0123456789ABCDEFX";
const char _itoa_lower_digits[] = "0123456789abcdefx";

/* The engine reads the tables through hidden aliases: the C library exports a
 * table of its own named _itoa_lower_digits (36 digits, no "x"), which would
 * otherwise take the engine's references in a library loaded by dlopen. */
extern const unsigned char zv_lookuptable[sizeof zorvic__lookuptable_s] __attribute__((alias("zorvic__lookuptable_s"), visibility("hidden")));
extern const char zv_upper_digits[sizeof _itoa_upper_digits] __attribute__((alias("_itoa_upper_digits"), visibility("hidden")));
extern const char zv_lower_digits[sizeof _itoa_lower_digits] __attribute__((alias("_itoa_lower_digits"), visibility("hidden")));

#define FL_SIGN 0x0001u      /* + */
#define FL_SIGNSP 0x0002u    /* blank */
#define FL_LEFT 0x0004u      /* - */
#define FL_LEADZERO 0x0008u  /* 0 */
#define FL_ALTERNATE 0x0010u /* # */
#define FL_SHORT 0x0020u
#define FL_CHAR 0x0040u
#define FL_INT64 0x0080u
#define FL_WIDE 0x0100u
#define FL_LONGDOUBLE 0x0200u
/* Set by the conversion letter (d and i), while FL_NEGATIVE is set by the value. Without FL_SIGNED
   no sign, plus or blank is written. */
#define FL_SIGNED 0x0400u
#define FL_NEGATIVE 0x0800u
#define FL_SIZE_MASK (FL_SHORT | FL_CHAR | FL_INT64 | FL_WIDE)

/* Checked before another digit is appended to a width or precision. The largest value that can
   result is 21474836 * 10 + 9 = 214748369, which fits in an int. */
#define ZV_DIGIT_LIMIT 21474836
#define ZV_INT_PRECISION_MAX 512
#define ZV_FLOAT_STACK 512

/* ---- stream writes ---- */

static inline void put_char(char ch, ZorvicOutStream* f, int* written) {
  /* The decrement happens even when there is no room, so count drops below 0 on overflow.
     format_into relies on that to tell a full buffer from a bad format, as both reach it as -1. */
  if (f->count-- > 0) {
    *f->cur++ = ch;
    ++*written;
  } else {
    *written = -1;
  }
}

static inline void put_multi(char ch, int num, ZorvicOutStream* f, int* written) {
  if (num <= 0) return;
  /* When the whole run fits, it is written at once. Otherwise the loop below fills the buffer to
     its last byte before failing: with count 3 and num 5, three characters are stored and the
     fourth attempt sets both count and *written to -1. */
  if (f->count >= num) {
    memset(f->cur, (unsigned char)ch, (size_t)num);
    f->cur += num;
    f->count -= num;
    *written += num;
    return;
  }
  while (num-- > 0) {
    put_char(ch, f, written);
    if (*written == -1) break;
  }
}

static inline void put_string(const char* s, int len, ZorvicOutStream* f, int* written) {
  if (len <= 0) return;
  if (f->count >= len) {
    /* Short pieces such as signs and small numbers are copied in a plain loop, longer ones by
       memcpy. */
    if (len >= 12) {
      memcpy(f->cur, s, (size_t)len);
    } else {
      for (int i = 0; i < len; i++) f->cur[i] = s[i];
    }
    f->cur += len;
    f->count -= len;
    *written += len;
    return;
  }
  while (len-- > 0) {
    put_char(*s++, f, written);
    if (*written == -1) break;
  }
}

void write_char_a(char ch, ZorvicOutStream* f, int* pnumwritten) { put_char(ch, f, pnumwritten); }

void write_multi_char_a(char ch, int num, ZorvicOutStream* f, int* pnumwritten) {
  put_multi(ch, num, f, pnumwritten);
}

void write_string_a(const char* string, int len, ZorvicOutStream* f, int* pnumwritten) {
  put_string(string, len, f, pnumwritten);
}

/* Returns 1 once zeroNum zero bytes are stored and 0 when the room runs out, leaving count below 0
   as put_char does. The bytes are not added to any written total. */
int putWcharStrEndingZero(ZorvicOutStream* str, int zeroNum) {
  for (int i = 0; i < zeroNum; i++) {
    if (str->count-- <= 0) return 0;
    *str->cur++ = '\0';
  }
  return 1;
}

/* The platform's unbounded formatted print, used for floating conversions. */
int indirectSprintf(char* buffer, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
  /* vsprintf knows no buffer size, so the caller has to provide enough room beforehand;
     format_float works that size out from precision and width. */
  int r = vsprintf(buffer, format, ap);
#pragma GCC diagnostic pop
  va_end(ap);
  return r;
}

/* ---- the engine ---- */

static inline int class_of(char ch) {
  /* Plain char may be signed, so the conversion comes first; otherwise bytes from 0x80 up would
     turn into negative indexes. */
  unsigned char u = (unsigned char)ch;
  if (u < 0x20 || u > 0x7A) return CL_OTHER;
  return zv_lookuptable[u - 0x20] & 0x0F;
}

static inline int next_state(int cls, int state) {
  return zv_lookuptable[cls * 9 + state] >> 4;
}

/* Formats one floating argument through the platform print. The argument is
 * always taken, so the argument list stays in step when the output is skipped.
 * The platform sees only the flags, width, precision and (for long double) L,
 * all passed through '*', so that size letters it reads differently never
 * reach it. Returns the text length, or -1 when the conversion writes nothing. */
static int format_float(char type, unsigned flags, int width, int precision, va_list* ap,
                        char* stackBuf, char** heapBuf) {
  long double ldv = 0;
  double dv = 0;
  int isLong = (flags & FL_LONGDOUBLE) != 0;
  if (isLong) ldv = va_arg(*ap, long double);
  else dv = va_arg(*ap, double);

  long long prec = precision;
  /* This only sizes the buffer: an omitted precision means 6 to the platform print, and g treats 0
     as 1. The original precision is what gets passed on. */
  if (prec < 0) prec = 6;
  else if (prec == 0 && (type == 'g' || type == 'G')) prec = 1;
  /* With the default precision a double needs 6 + 349 = 355 and stays on the stack. From precision
     163 the sum reaches 512 and the heap is used. */
  long long bufSize = prec + (isLong ? 4972 : 349);
  if (width > bufSize) bufSize = width;
  /* Lengths are held in int from here on, so a larger size is refused. */
  if (bufSize > INT_MAX) return -1;

  char* buf = stackBuf;
  /* The stack buffer serves sizes up to 511, which leaves its last byte for the terminator. A heap
     buffer is handed over through heapBuf, and the caller must free it even when this function
     then returns -1. */
  if (bufSize >= ZV_FLOAT_STACK) {
    buf = (char*)malloc((size_t)bufSize + 2);
    if (buf == NULL) return -1;
    *heapBuf = buf;
  }

  /* The longest format has all five flags, both stars, the dot, L, the type and the terminator, 12
     characters in all. */
  char pfmt[16];
  int n = 0;
  pfmt[n++] = '%';
  if (flags & FL_LEFT) pfmt[n++] = '-';
  if (flags & FL_SIGN) pfmt[n++] = '+';
  if (flags & FL_SIGNSP) pfmt[n++] = ' ';
  if (flags & FL_ALTERNATE) pfmt[n++] = '#';
  if (flags & FL_LEADZERO) pfmt[n++] = '0';
  pfmt[n++] = '*';
  /* A negative precision leaves out the ".*" so that the platform applies its default. The calls
     below must then pass one int fewer, or the arguments would shift. */
  if (precision >= 0) {
    pfmt[n++] = '.';
    pfmt[n++] = '*';
  }
  if (isLong) pfmt[n++] = 'L';
  pfmt[n++] = type;
  pfmt[n] = '\0';

  int len;
  if (precision >= 0) {
    len = isLong ? indirectSprintf(buf, pfmt, width, precision, ldv)
                 : indirectSprintf(buf, pfmt, width, precision, dv);
  } else {
    len = isLong ? indirectSprintf(buf, pfmt, width, ldv) : indirectSprintf(buf, pfmt, width, dv);
  }
  if (len < 0 || len > bufSize) return -1;
  return len;
}

/* Writes a wide text, converting each character to the locale's multibyte form. */
static int put_wide(const wchar_t* ws, int len, ZorvicOutStream* f, int* written) {
  /* One conversion state serves the whole text, since a multibyte encoding may carry state from
     one character to the next. */
  mbstate_t st;
  memset(&st, 0, sizeof st);
  char mb[MB_LEN_MAX];
  for (int i = 0; i < len; i++) {
    size_t n = wcrtomb(mb, ws[i], &st);
    if (n == (size_t)-1) return -1;
    put_string(mb, (int)n, f, written);
    /* Running out of room still returns 0; the caller sees it in *written. The -1 above is
       reserved for a character the locale cannot express. */
    if (*written < 0) break;
  }
  return 0;
}

/* Walks the format one character at a time, letting the tables choose the next state from the
   character's class and the current state. Flags, width, precision and size are gathered on the
   way, and ST_TYPE takes the argument and writes the result. The list is passed by pointer so that
   arguments taken in format_float advance it here too. No terminator is written; the return value
   is the number of bytes stored, or -1. */
static int engine(ZorvicOutStream* stream, const char* format, va_list* ap) {
  int written = 0;
  int state = ST_NORMAL;
  unsigned flags = 0;
  int width = 0;
  int precision = -1;
  char ch;

  if (*format == '\0') return 0;

  while ((ch = *format++) != '\0') {
    /* Kept so that ST_WIDTH can tell the first digit of a width from the later ones. */
    int lastState = state;
    state = next_state(class_of(ch), state);
    switch (state) {
      case ST_NORMAL:
        put_char(ch, stream, &written);
        break;
      case ST_PERCENT:
        /* Each conversion starts afresh, so nothing set for an earlier one carries over. */
        flags = 0;
        width = 0;
        precision = -1;
        break;
      case ST_FLAG:
        switch (ch) {
          case ' ': flags |= FL_SIGNSP; break;
          case '#': flags |= FL_ALTERNATE; break;
          case '+': flags |= FL_SIGN; break;
          case '-': flags |= FL_LEFT; break;
          case '0': flags |= FL_LEADZERO; break;
          default: break;
        }
        break;
      case ST_WIDTH:
        if (ch == '*') {
          int w = va_arg(*ap, int);
          /* A negative width argument means left alignment with its absolute value. INT_MIN has no
             positive counterpart in int, hence the substitute INT_MAX. */
          if (w < 0) {
            flags |= FL_LEFT;
            width = (w == INT_MIN) ? INT_MAX : -w;
          } else {
            width = w;
          }
        } else if (lastState != ST_WIDTH) {
          width = ch - '0';
        } else {
          if (width > ZV_DIGIT_LIMIT) return -1;
          width = width * 10 + (ch - '0');
        }
        break;
      case ST_DOT:
        /* A dot with no digits counts as precision 0, so "%.s" writes no characters of its string. */
        precision = 0;
        break;
      case ST_PRECIS:
        if (ch == '*') {
          int p = va_arg(*ap, int);
          /* A negative precision argument acts as if no precision had been given. */
          precision = p < 0 ? -1 : p;
        } else {
          if (precision < 0) precision = 0;
          if (precision > ZV_DIGIT_LIMIT) return -1;
          precision = precision * 10 + (ch - '0');
        }
        break;
      case ST_SIZE:
        switch (ch) {
          case 'I':
            /* format already points past the I. The && stops at a terminator, so looking two
               characters ahead does not run beyond the end of the format. */
            if (format[0] == '6' && format[1] == '4') {
              flags |= FL_INT64;
              format += 2;
            } else if (format[0] == '3' && format[1] == '2') {
              /* The 32 is skipped without setting a flag, because a plain int is read by default. */
              format += 2;
            } else if (format[0] != '\0' && strchr("diouxX", format[0]) != NULL) {
              flags |= FL_INT64;
            } else {
              /* not a size: the letter is plain text and the conversion is dropped */
              put_char('I', stream, &written);
              state = ST_NORMAL;
            }
            break;
          case 'h':
            if (*format == 'h') {
              format++;
              flags |= FL_CHAR;
            } else {
              flags |= FL_SHORT;
            }
            break;
          case 'l':
            /* One l and two behave the same: integers are read as long long, while c and s switch
               to wide characters. */
            if (*format == 'l') format++;
            flags |= FL_INT64 | FL_WIDE;
            break;
          case 'L':
          case 'q':
            /* The type letter decides which flag counts: floating conversions look at
               FL_LONGDOUBLE, integer ones at FL_INT64. */
            flags |= FL_INT64 | FL_LONGDOUBLE;
            break;
          case 'j':
          case 'z':
          case 't':
            flags |= FL_INT64;
            break;
          case 'w':
            flags |= FL_WIDE;
            break;
          default: /* N, Z */
            break;
        }
        break;
      case ST_TYPE: {
        /* Integer precision is capped at 512 and octal may add one more zero, so the longest
           number takes 513 of these 520 bytes. */
        char textBuf[ZV_INT_PRECISION_MAX + 8];
        char floatStack[ZV_FLOAT_STACK];
        char* floatHeap = NULL;
        const char* text = textBuf;
        const wchar_t* wtext = NULL;
        int textLen = 0;
        char prefix[2];
        int prefixLen = 0;
        int noOutput = 0;
        unsigned radix = 10;
        const char* digits = zv_lower_digits;
        int isPointer = 0;

        switch (ch) {
          case 'C':
            /* C differs from c only in defaulting to a wide character; an explicit h, l or w is
               respected. S relates to s in the same way. */
            if (!(flags & (FL_SHORT | FL_CHAR | FL_WIDE))) flags |= FL_WIDE;
            /* fall through */
          case 'c':
            /* Text is padded with blanks even if the 0 flag was given. */
            flags &= ~FL_LEADZERO;
            if (flags & FL_WIDE) {
              wchar_t wc = (wchar_t)va_arg(*ap, wint_t);
              mbstate_t st;
              memset(&st, 0, sizeof st);
              size_t n = wcrtomb(textBuf, wc, &st);
              /* A character that cannot be converted is dropped along with its padding, and
                 formatting goes on. In a wide string the same failure ends the whole call with -1. */
              if (n == (size_t)-1) noOutput = 1;
              else textLen = (int)n;
            } else {
              textBuf[0] = (char)va_arg(*ap, int);
              textLen = 1;
            }
            goto emit;
          case 'S':
            if (!(flags & (FL_SHORT | FL_CHAR | FL_WIDE))) flags |= FL_WIDE;
            /* fall through */
          case 's':
            flags &= ~FL_LEADZERO;
            if (flags & FL_WIDE) {
              const wchar_t* ws = va_arg(*ap, const wchar_t*);
              if (ws == NULL) ws = L"(null)";
              size_t n = precision < 0 ? wcslen(ws) : wcsnlen(ws, (size_t)precision);
              wtext = ws;
              textLen = n > INT_MAX ? INT_MAX : (int)n;
            } else {
              const char* s = va_arg(*ap, const char*);
              /* The substitute text still obeys the precision, so "%.3s" with a null pointer
                 writes "(nu". */
              if (s == NULL) s = "(null)";
              /* With a precision, strnlen reads no further than that many bytes, so an array
                 without a terminator can be printed. */
              size_t n = precision < 0 ? strlen(s) : strnlen(s, (size_t)precision);
              text = s;
              textLen = n > INT_MAX ? INT_MAX : (int)n;
            }
            goto emit;
          case 'd':
          case 'i':
            flags |= FL_SIGNED;
            radix = 10;
            break;
          case 'u':
            radix = 10;
            break;
          case 'o':
            radix = 8;
            break;
          case 'x':
            radix = 16;
            break;
          case 'X':
            radix = 16;
            digits = zv_upper_digits;
            break;
          case 'p':
            isPointer = 1;
            /* FL_ALTERNATE brings in the 0x prefix. */
            flags |= FL_INT64 | FL_ALTERNATE;
            radix = 16;
            break;
          case 'e':
          case 'E':
          case 'f':
          case 'F':
          case 'g':
          case 'G': {
            /* The platform print has already applied width, sign and padding, so the result goes
               straight to the stream and skips emit. On -1 nothing is written and the engine
               carries on with the rest of the format. */
            int n = format_float(ch, flags, width, precision, ap, floatStack, &floatHeap);
            if (n >= 0) put_string(floatHeap ? floatHeap : floatStack, n, stream, &written);
            free(floatHeap);
            goto next;
          }
          default:
            goto next;
        }

        /* integers */
        {
          uint64_t number;
          if (isPointer) {
            number = (uint64_t)(uintptr_t)va_arg(*ap, void*);
          } else if (flags & FL_INT64) {
            long long v = va_arg(*ap, long long);
            if ((flags & FL_SIGNED) && v < 0) {
              flags |= FL_NEGATIVE;
              /* Negating in unsigned arithmetic also gives the right magnitude for the lowest long
                 long, where -v would overflow. */
              number = 0 - (uint64_t)v;
            } else {
              number = (uint64_t)v;
            }
          } else {
            int v = va_arg(*ap, int);
            long long sv;
            /* Small types arrive promoted to int, so the casts trim them again: 300 under "%hhu"
               becomes 44, and 200 under "%hhd" becomes -56. */
            if (flags & FL_CHAR) sv = (flags & FL_SIGNED) ? (signed char)v : (unsigned char)v;
            else if (flags & FL_SHORT) sv = (flags & FL_SIGNED) ? (short)v : (unsigned short)v;
            else sv = (flags & FL_SIGNED) ? (long long)v : (long long)(unsigned)v;
            if (sv < 0) {
              flags |= FL_NEGATIVE;
              number = 0 - (uint64_t)sv;
            } else {
              number = (uint64_t)sv;
            }
          }

          if (isPointer) {
            precision = 0;
          } else if (precision < 0) {
            /* At least one digit makes a zero print as "0"; with an explicit precision of 0 it
               prints no digits at all. */
            precision = 1;
          } else {
            /* An explicit precision already fixes the number of digits, so the 0 flag is ignored
               and the width is filled with blanks. */
            flags &= ~FL_LEADZERO;
            if (precision > ZV_INT_PRECISION_MAX) precision = ZV_INT_PRECISION_MAX;
          }

          /* A null pointer is written as a word, without the 0x prefix and with blank padding. */
          if (isPointer && number == 0) {
            text = "(nil)";
            textLen = 5;
            flags &= ~FL_LEADZERO;
            goto emit;
          }

          /* Digits come out lowest first, so they are stored backwards from the end of textBuf: 42
             stores '2', then '4' in front of it, and q is left at the start of the text. */
          char* end = textBuf + sizeof textBuf;
          char* q = end;
          uint64_t v = number;
          if (radix == 10) {
            while (v != 0) {
              *--q = (char)('0' + v % 10);
              v /= 10;
            }
          } else if (radix == 16) {
            while (v != 0) {
              *--q = digits[v & 15];
              v >>= 4;
            }
          } else {
            while (v != 0) {
              *--q = (char)('0' + (v & 7));
              v >>= 3;
            }
          }
          while (end - q < precision) *--q = '0';
          /* The # flag guarantees a leading 0 without doubling it: 8 becomes "010", while 0 stays
             "0". The q == end test covers a zero with precision 0, which has no digits yet. */
          if (radix == 8 && (flags & FL_ALTERNATE) && (q == end || *q != '0')) *--q = '0';
          text = q;
          textLen = (int)(end - q);

          /* Zero gets no 0x prefix, even with the # flag. */
          if (radix == 16 && (flags & FL_ALTERNATE) && number != 0) {
            prefix[0] = '0';
            prefix[1] = digits[16];
            prefixLen = 2;
          } else if (flags & FL_SIGNED) {
            /* Minus outranks plus, and plus outranks blank. */
            if (flags & FL_NEGATIVE) {
              prefix[0] = '-';
              prefixLen = 1;
            } else if (flags & FL_SIGN) {
              prefix[0] = '+';
              prefixLen = 1;
            } else if (flags & FL_SIGNSP) {
              prefix[0] = ' ';
              prefixLen = 1;
            }
          }
        }

      emit:
        if (!noOutput) {
          /* For -42 in width 8 the text takes 2 and the prefix 1, so padding is 5. That gives five
             blanks then "-42", or "-0000042" with the 0 flag, or "-42" then five blanks with the -
             flag. Zeros must follow the prefix, blanks must precede it. A negative padding is
             ignored by put_multi. */
          int padding = width - textLen - prefixLen;
          if (!(flags & (FL_LEFT | FL_LEADZERO))) put_multi(' ', padding, stream, &written);
          put_string(prefix, prefixLen, stream, &written);
          if ((flags & FL_LEADZERO) && !(flags & FL_LEFT)) put_multi('0', padding, stream, &written);
          if (wtext != NULL) {
            if (put_wide(wtext, textLen, stream, &written) != 0) return -1;
          } else {
            put_string(text, textLen, stream, &written);
          }
          if (flags & FL_LEFT) put_multi(' ', padding, stream, &written);
        }
      next:
        break;
      }
      default: /* ST_INVALID */
        return -1;
    }
    /* Stops at the first failed write instead of going on to take arguments for text that has
       nowhere to go. */
    if (written < 0) return -1;
  }

  /* A format such as "abc%5" ends in the middle of a conversion and fails, though "abc" is already
     in the stream. */
  if (state != ST_NORMAL && state != ST_TYPE) return -1; /* unfinished conversion */
  return written;
}

int zorvic_output_s(ZorvicOutStream* stream, const char* format, va_list args) {
  va_list ap;
  /* On some platforms va_list is an array type, which turns into a pointer as a parameter, so
     &args would have the wrong type. A local copy always gives a proper va_list pointer. */
  va_copy(ap, args);
  int r = engine(stream, format, &ap);
  va_end(ap);
  return r;
}

/* Runs the engine into size bytes and terminates: the length, -2 when the
 * text did not fit, -1 for a bad format. */
static int format_into(char* dest, size_t size, const char* format, va_list args) {
  ZorvicOutStream s;
  /* The cast cannot lose anything, because the callers limit size to ZV_MAX. */
  s.count = (int)size;
  s.cur = dest;
  va_list ap;
  va_copy(ap, args);
  int r = engine(&s, format, &ap);
  va_end(ap);
  /* A byte must be left for the terminator. With size 3, "ab" leaves count at 1 and succeeds,
     while "abc" leaves 0 and is treated as not fitting. */
  if (r >= 0 && s.count > 0) {
    *s.cur = '\0';
    return r;
  }
  if (s.count <= 0 && r >= 0) s.count = -1; /* no room for the terminator */
#ifdef ZORVIC_NEWER_LAYOUT
  if (s.count < 0) {
    /* Cut text is kept and terminated at the last byte; a bad format leaves an empty string
       instead. */
    dest[size - 1] = '\0';
    return -2;
  }
  dest[0] = '\0';
  return -1;
#else
  /* This layout terminates the last byte in both failure cases and leaves the partial text in
     place, so callers that want an empty string must clear it themselves. */
  if (dest != NULL) dest[size - 1] = '\0';
  return s.count < 0 ? -2 : -1;
#endif
}

int zorvic_local_format(char* dest, size_t size, const char* format, va_list args) {
  if (dest == NULL || format == NULL || size == 0 || size > ZV_MAX) return -1;
  int r = format_into(dest, size, format, args);
#ifndef ZORVIC_NEWER_LAYOUT
  /* Brings this layout in line with the newer one: after a bad format dest is empty, while on -2
     the cut text is kept. */
  if (r == -1) dest[0] = '\0';
#endif
  return r;
}

#ifndef ZORVIC_NEWER_LAYOUT
int vsnprintf_helper(char* dest, size_t count, const char* format, va_list args) {
  if (dest == NULL || format == NULL || count > ZV_MAX) return -1;
  if (count == 0) return -2; /* not even the terminator fits */
  return format_into(dest, count, format, args);
}
#endif

/* Treats text that does not fit like any other failure: dest is emptied and the -2 from
   format_into becomes -1. */
static int zv_vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
  if (destMax == 0 || destMax > ZV_MAX || dest == NULL || format == NULL) {
    if (dest != NULL && destMax != 0) dest[0] = '\0';
    return -1;
  }
  int r = format_into(dest, destMax, format, args);
  if (r < 0) {
    dest[0] = '\0';
    return -1;
  }
  return r;
}

static int zv_vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args) {
#ifdef ZORVIC_NEWER_LAYOUT
  if (destMax == 0 || destMax > ZV_MAX || dest == NULL || format == NULL || count > ZV_MAX - 1) {
    if (dest != NULL && destMax != 0 && destMax <= ZV_MAX) dest[0] = '\0';
    return -1;
  }
#else
  /* A count of (size_t)-1 is let through here as "no limit"; it is never below destMax, so it
     takes the second path below. */
  if (destMax == 0 || destMax > ZV_MAX || dest == NULL || format == NULL ||
      (count > ZV_MAX - 1 && count != (size_t)-1)) {
    if (dest != NULL && destMax != 0) dest[0] = '\0';
    return -1;
  }
#endif
  int r;
  /* count leaves out the terminator, hence the extra byte. With destMax 8, count 3 and "abcdef",
     dest ends up as "abc" and the result is -1. */
  if (count < destMax) {
    r = format_into(dest, count + 1, format, args);
    if (r == -2) return -1; /* cut at count characters, kept */
    if (r < 0) {
      dest[0] = '\0';
      return -1;
    }
    return r;
  }
  /* Here destMax is the tighter limit, and text that exceeds it is discarded, not kept cut. */
  r = format_into(dest, destMax, format, args);
#ifndef ZORVIC_NEWER_LAYOUT
  dest[destMax - 1] = '\0';
#endif
  if (r < 0) {
    dest[0] = '\0';
    return -1;
  }
  return r;
}

int vsprintf_s(char* dest, size_t destMax, const char* format, va_list args) {
  return zv_vsprintf_s(dest, destMax, format, args);
}

int sprintf_s(char* dest, size_t destMax, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = zv_vsprintf_s(dest, destMax, format, ap);
  va_end(ap);
  return r;
}

int vsnprintf_s(char* dest, size_t destMax, size_t count, const char* format, va_list args) {
  return zv_vsnprintf_s(dest, destMax, count, format, args);
}

int snprintf_s(char* dest, size_t destMax, size_t count, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = zv_vsnprintf_s(dest, destMax, count, format, ap);
  va_end(ap);
  return r;
}

#ifdef ZORVIC_NEWER_LAYOUT
/* Being cut counts as success here: with destMax 5 and the text "abcdefg", dest holds "abcd" and 4
   is returned. A return of destMax - 1 can therefore mean either an exact fit or a cut text. */
int vsnprintf_truncated_s(char* dest, size_t destMax, const char* format, va_list args) {
  if (destMax == 0 || destMax > ZV_MAX || dest == NULL || format == NULL) {
    if (dest != NULL && destMax != 0) dest[0] = '\0';
    return -1;
  }
  int r = format_into(dest, destMax, format, args);
  if (r == -2) return (int)(destMax - 1);
  if (r < 0) {
    dest[0] = '\0';
    return -1;
  }
  return r;
}
#endif
