/*
 * Compares the formatted output of sprintf_s with the C library's snprintf over large grids of
 * flags, widths, precisions and values, then fixes by explicit expectation where the two differ.
 * ExpectSame sends one format through Ours and Glibc and compares both text and return value.
 * Further tests walk through destination sizes, counts, broken formats and the lower-level stream
 * and table pieces. ZV_TEST_NEWER selects the results and extra functions of one of two layouts.
 * The wide character rows depend on the process locale, which is "C" except inside the last test.
 */
#include <gtest/gtest.h>

#include <cfloat>
#include <climits>
#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "guard.h"
#include "zorvic.h"

namespace {

// Formats into a guarded buffer and hands back the text, with the call's result in ret. Output
// needing more than 2047 characters comes back as -1 and an empty string. The arguments go
// straight into a variadic call, so callers must cast each one to the type its conversion reads.
template <typename... A>
std::string Ours(int* ret, const char* fmt, A... a) {
  Guarded d(2048);
  *ret = sprintf_s(d.data(), d.size(), fmt, a...);
  EXPECT_TRUE(d.GuardsIntact()) << fmt;
  return std::string(d.data());
}

// After a negative result the buffer content cannot be relied on, so an empty string is returned.
// A text over 2047 characters would still report its full length here while Ours reports -1, so
// compared cases must stay shorter.
template <typename... A>
std::string Glibc(int* ret, const char* fmt, A... a) {
  char buf[2048];
  *ret = snprintf(buf, sizeof buf, fmt, a...);
  return *ret < 0 ? std::string() : std::string(buf);
}

// Comparing the return values as well catches a wrong count behind a correct text.
template <typename... A>
void ExpectSame(const char* fmt, A... a) {
  int r1 = 0, r2 = 0;
  std::string o = Ours(&r1, fmt, a...);
  std::string g = Glibc(&r2, fmt, a...);
  EXPECT_EQ(o, g) << "format \"" << fmt << "\"";
  EXPECT_EQ(r1, r2) << "format \"" << fmt << "\"";
}

// Builds every subset of the given flags by counting: bit i of m decides whether flags[i] is
// included. "-+ #0" gives 32 sets, from the empty one at m = 0 through "-0" at m = 17 (bits 0 and
// 4) to all five at m = 31.
std::vector<std::string> FlagSets(const char* flags) {
  std::vector<std::string> out;
  size_t n = strlen(flags);
  for (unsigned m = 0; m < (1u << n); m++) {
    std::string s;
    for (size_t i = 0; i < n; i++)
      if (m & (1u << i)) s += flags[i];
    out.push_back(s);
  }
  return out;
}

// The empty entry means no width at all. 25 exceeds the longest 64-bit octal number with its
// prefix, 23 characters, so it pads every integer unless the precision asks for more.
const char* const kWidths[] = {"", "1", "6", "25"};
// A lone "." counts as precision 0, which is not the same as the empty entry, no precision. ".30"
// is more than a 64-bit integer has digits, so it forces leading zeros.
const char* const kPrecisions[] = {"", ".", ".0", ".1", ".4", ".30"};

TEST(OutputVsGlibc, Integers) {
  // The list holds values on both sides of the char, short and int ranges, so the size prefixes
  // really cut: 300 printed with hh becomes 44.
  const long long values[] = {0,        1,       -1,         7,         42,          -42,
                              255,      256,     65535,      65537,     300,         -129,
                              INT_MAX,  INT_MIN, 4294967295LL, LLONG_MAX, LLONG_MIN, 123456789012LL};
  const char* const sizes[] = {"", "hh", "h", "l", "ll", "z", "j", "t"};
  const char* const types = "diouxX";
  for (const auto& fl : FlagSets("-+ #0"))
    for (const char* w : kWidths)
      for (const char* p : kPrecisions)
        for (const char* sz : sizes)
          for (const char* t = types; *t; t++)
            for (long long v : values) {
              std::string fmt = "<%" + fl + w + p + sz + *t + ">";
              // These prefixes read a 64-bit argument on this platform; none, hh and h read an
              // int. Passing the wrong width would compare garbage, so the others are cast, which
              // turns 4294967295 into -1.
              bool wide = *sz == 'l' || *sz == 'z' || *sz == 'j' || *sz == 't';
              if (wide) ExpectSame(fmt.c_str(), v);
              else ExpectSame(fmt.c_str(), static_cast<int>(v));
            }
}

TEST(OutputVsGlibc, StarWidthAndPrecision) {
  // A negative star width means left alignment with its absolute value, so -8 pads on the right to
  // 8. A negative star precision counts as none given.
  for (int w : {-8, -1, 0, 3, 12})
    for (int p : {-3, 0, 2, 9}) {
      ExpectSame("[%*d]", w, 42);
      ExpectSame("[%.*d]", p, -42);
      ExpectSame("[%*.*x]", w, p, 0xbeef);
      ExpectSame("[%-*.*s]", w, p, "abcdef");
      ExpectSame("[%*.*f]", w, p, 3.14159);
      ExpectSame("[%-*e]", w, 2.5);
    }
}

TEST(OutputVsGlibc, Floats) {
  // 0.5 and 1.5 are rounding ties at precision 0, -0.0 must keep its sign, 1e10 and 1e-5 push %g
  // towards exponents, and HUGE_VAL is infinity, which must not be padded with zeros.
  const double values[] = {0.0,     -0.0,   1.5,   -3.14159, 1e10, 1e-5, 123456789.125,
                           1e300,   -1e-300, 0.5,  DBL_MAX,  DBL_MIN, HUGE_VAL, -HUGE_VAL};
  for (const auto& fl : FlagSets("-+ #0"))
    for (const char* w : kWidths)
      for (const char* p : kPrecisions)
        for (const char* t = "eEfFgG"; *t; t++)
          for (double v : values) {
            std::string fmt = "<%" + fl + w + p + *t + ">";
            ExpectSame(fmt.c_str(), v);
          }
  ExpectSame("%f", std::nan(""));
  // 1e4000L lies outside the range of double, so it would come out as infinity if a long double
  // were narrowed on the way.
  ExpectSame("%Lf|%Le|%10.3Lg", 1.25L, -2.5e100L, 1e4000L);
  ExpectSame("%.300Lf", 1e400L);
  ExpectSame("%.40f|%.100e", 1.0 / 3, 1.0 / 7);
}

TEST(OutputVsGlibc, CharsStringsPercentPointers) {
  for (const auto& fl : FlagSets("-"))
    for (const char* w : kWidths) {
      for (int c : {'a', ' ', '~', '%'}) ExpectSame(("[%" + fl + w + "c]").c_str(), c);
      for (const char* p : kPrecisions)
        for (const char* s : {"", "abc", "hello world", "(null) is not null"})
          ExpectSame(("[%" + fl + w + p + "s]").c_str(), s);
      for (const void* ptr : {static_cast<const void*>(nullptr), reinterpret_cast<const void*>(0x1234),
                              reinterpret_cast<const void*>(0xdeadbeefcafeULL)})
        ExpectSame(("[%" + fl + w + "p]").c_str(), ptr);
    }
  // Null strings are compared only without a precision, because the next test expects this engine
  // to cut "(null)" to the precision given.
  ExpectSame("%s", static_cast<const char*>(nullptr));
  ExpectSame("%10s|%-10s", static_cast<const char*>(nullptr), static_cast<const char*>(nullptr));
  ExpectSame("%%");
  ExpectSame("100%% of %d%%", 5);
  ExpectSame("%020p", reinterpret_cast<const void*>(0x1234));
  ExpectSame("%020p", static_cast<const void*>(nullptr));
  ExpectSame("[%s:%d][%s]%s", "file.cpp", 120, "Func", "a message");
  ExpectSame("%05s|%05c", "ab", 'x');
  ExpectSame("%ls|%5ls|%-4lc|%.2ls", L"wide", L"ab", static_cast<wint_t>(L'x'), L"abc");
  ExpectSame("");
  ExpectSame("plain text");
}

// Where this engine deliberately differs from glibc; each row also checks that it does differ.
TEST(OutputDeliberateDifferences, Table) {
  struct Row {
    const char* fmt;
    long long arg;
    const char* ours;  // nullptr: the call returns -1
  } rows[] = {
      {"%5%", 0, nullptr},          // a percent after a width is an invalid format
      {"%a", 0, nullptr},           // hexadecimal floats are refused
      {"%A", 0, nullptr},
      {"%y", 0, nullptr},           // unknown conversion
      {"%Iq", 0, "Iq"},             // I that is no size prefix is plain text
      {"%I64d", 1LL << 40, "1099511627776"},
      {"%Id", -(1LL << 40), "-1099511627776"},
      {"%I32d", 7, "7"},
      {"%wd", 5, "5"},              // w only matters for c and s
      {"%214748370d", 1, nullptr},  // width over the digit limit
      {"%.214748370d", 1, nullptr},
      {"%.5p", 0x12, "0x12"},        // p forces precision 0
      {"%+p", 0x12, "0x12"},
      {"%Nd|%Zd", 3, nullptr},       // second argument missing: see the two-argument row below
  };
  for (const auto& r : rows) {
    // This row needs two arguments and the loop passes one, so it is left to the separate call
    // after the loop.
    if (strcmp(r.fmt, "%Nd|%Zd") == 0) continue;
    int ret = 0;
    std::string o;
    // The p conversions read a pointer, so the number is passed as one; the choice is made by
    // looking for a p in the format.
    if (strchr(r.fmt, 'p')) o = Ours(&ret, r.fmt, reinterpret_cast<void*>(r.arg));
    else o = Ours(&ret, r.fmt, r.arg);
    if (r.ours == nullptr) {
      EXPECT_EQ(ret, -1) << r.fmt;
      // A refused format also drops whatever was produced before the error.
      EXPECT_EQ(o, "") << r.fmt;
    } else {
      EXPECT_EQ(o, r.ours) << r.fmt;
      EXPECT_EQ(ret, static_cast<int>(strlen(r.ours))) << r.fmt;
    }
    int gret = 0;
    std::string g;
    if (strchr(r.fmt, 'p')) g = Glibc(&gret, r.fmt, reinterpret_cast<void*>(r.arg));
    else g = Glibc(&gret, r.fmt, r.arg);
    // A row fails here when text and return value both agree with the C library, because it then
    // no longer documents a difference.
    EXPECT_TRUE(g != o || gret != ret) << "no longer differs from glibc: " << r.fmt;
  }
  int ret = 0;
  EXPECT_EQ(Ours(&ret, "%Nd|%Zd", 3, 4), "3|4");
  // integer precision is capped at 512 digits
  EXPECT_EQ(Ours(&ret, "%.600d", 1), std::string(511, '0') + "1");
  // 511 zeros and the 1 make up the capped 512 digits.
  EXPECT_EQ(ret, 512);
  // The 513th character is the bar, which shows that output goes on normally after a capped
  // number.
  EXPECT_EQ(Ours(&ret, "%.600x|", 255).size(), 513u);
  // a cut null string shows the start of "(null)"
  EXPECT_EQ(Ours(&ret, "%.3s", static_cast<const char*>(nullptr)), "(nu");
  // %n is refused and never stores
  int n = 12345;
  // A store would have put 2 into n, for the two letters in front, so the unchanged 12345 proves
  // there was none. The "ab" is dropped with the failed call.
  EXPECT_EQ(Ours(&ret, "ab%n", &n), "");
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(n, 12345);
  // the largest width written in digits is accepted
  EXPECT_EQ(Ours(&ret, "%214748369d", 1), "");
  EXPECT_EQ(ret, -1);  // accepted, but does not fit
  // a wide character the locale cannot convert writes nothing; the call goes on
  EXPECT_EQ(Ours(&ret, "a%lcb", static_cast<wint_t>(0x100)), "ab");
  EXPECT_EQ(ret, 2);
  EXPECT_EQ(Ours(&ret, "a%Cb", static_cast<wint_t>(L'z')), "azb");
  EXPECT_EQ(Ours(&ret, "a%hCb", 'z'), "azb");
  // S and C take wide arguments by default, h turns them back to narrow, and w asks for wide with
  // the small letters.
  EXPECT_EQ(Ours(&ret, "%S|%hS|%wc", L"wide", "narrow", static_cast<wint_t>(L'q')), "wide|narrow|q");
  // a wide string the locale cannot convert fails the call
  const wchar_t bad[] = {L'a', 0x100, 0};
  // The 'a' would convert, but the following 0x100 cannot in the "C" locale, and the part already
  // converted is not kept.
  EXPECT_EQ(Ours(&ret, "%ls", bad), "");
  EXPECT_EQ(ret, -1);
  EXPECT_EQ(Ours(&ret, "%ws", static_cast<const wchar_t*>(nullptr)), "(null)");
  // size letters the platform print would read otherwise never reach it
  EXPECT_EQ(Ours(&ret, "%I64f|%llf|%wf|%qf", 1.5, 2.5, 3.5, 4.5L), "1.500000|2.500000|3.500000|4.500000");
}

TEST(Output, SpecifiedExamples) {
  // Precision 0 prints nothing for a zero value, but "%#.0o" still prints "0" because # demands a
  // leading zero in octal. The h rows show the cut: 300 is 256 + 44, and 65537 is 65536 + 1.
  struct Row {
    const char* fmt;
    long long arg;
    const char* want;
  } rows[] = {
      {"%#x", 0, "0"},       {"%#x", 255, "0xff"}, {"%#o", 8, "010"},    {"%#.0o", 0, "0"},
      {"%.0d", 0, ""},       {"%05d", -42, "-0042"}, {"%-05d", 42, "42   "}, {"%+d", 5, "+5"},
      {"% d", 5, " 5"},      {"%hhd", 300, "44"},  {"%hd", 65537, "1"},   {"%#X", 255, "0XFF"},
      {"%x", -1, "ffffffff"}, {"%lx", -1, "ffffffffffffffff"},
  };
  for (const auto& r : rows) {
    int ret = 0;
    // Only the format with an l reads 64 bits, so -1 prints as sixteen f there and as eight with
    // plain "%x".
    std::string o = (strchr(r.fmt, 'l') ? Ours(&ret, r.fmt, r.arg) : Ours(&ret, r.fmt, static_cast<int>(r.arg)));
    EXPECT_EQ(o, r.want) << r.fmt;
  }
  int ret = 0;
  EXPECT_EQ(Ours(&ret, "%p", static_cast<void*>(nullptr)), "(nil)");
  EXPECT_EQ(Ours(&ret, "%p", reinterpret_cast<void*>(0x1234)), "0x1234");
  EXPECT_EQ(Ours(&ret, "%*d", -4, 7), "7   ");
  EXPECT_EQ(Ours(&ret, "%10.3f", 3.14159), "     3.142");
  EXPECT_EQ(Ours(&ret, "[%-*f][%*f]", -10, 1.5, -10, 1.5), "[1.500000  ][1.500000  ]");
  EXPECT_EQ(Ours(&ret, "%.3s", "hello"), "hel");
}

// sprintf_s never leaves a cut text; snprintf_s keeps count characters.
TEST(Output, EveryDestinationSizeAndCount) {
  const std::string full = "value=12345 name=hello";
  // The text has 22 characters and needs 23 bytes, so the sizes run from 1 to 25 and cover both
  // sides of that edge.
  for (size_t destMax = 1; destMax < full.size() + 4; destMax++) {
    Guarded d(destMax);
    int r = sprintf_s(d.data(), destMax, "value=%d name=%s", 12345, "hello");
    EXPECT_TRUE(d.GuardsIntact()) << destMax;
    if (destMax > full.size()) {
      EXPECT_EQ(r, static_cast<int>(full.size()));
      EXPECT_EQ(d.str(), full);
    } else {
      EXPECT_EQ(r, -1) << destMax;
      EXPECT_EQ(d.data()[0], '\0');
    }
    for (size_t count = 0; count < full.size() + 4; count++) {
      Guarded e(destMax);
      int s = snprintf_s(e.data(), destMax, count, "value=%d name=%s", 12345, "hello");
      EXPECT_TRUE(e.GuardsIntact()) << destMax << " " << count;
      // When count is the tighter limit, the cut text is kept although the result is -1: destMax
      // 10 with count 9 leaves "value=123". With count 10 the buffer itself is the limit, and the
      // destination is emptied instead.
      if (count < destMax && count < full.size()) {
        EXPECT_EQ(s, -1);
        EXPECT_EQ(e.str(), full.substr(0, count));
      } else if (full.size() < destMax) {
        EXPECT_EQ(s, static_cast<int>(full.size()));
        EXPECT_EQ(e.str(), full);
      } else {
        EXPECT_EQ(s, -1) << destMax << " " << count;
        EXPECT_EQ(e.data()[0], '\0');
      }
    }
  }
}

TEST(Output, InvalidArgumentsAndFormats) {
  Guarded d(8);
  EXPECT_EQ(sprintf_s(d.data(), 6, "%s", "hello"), 5);
  EXPECT_EQ(sprintf_s(d.data(), 5, "%s", "hello"), -1);
  EXPECT_EQ(d.data()[0], '\0');
  // "keep" shows whether a call touched the destination. A null destination or a zero size leaves
  // it alone, while a null or refused format empties it.
  strcpy(d.data(), "keep");
  EXPECT_EQ(sprintf_s(nullptr, 8, "x"), -1);
  EXPECT_EQ(sprintf_s(d.data(), 0, "x"), -1);
  EXPECT_STREQ(d.data(), "keep");
  EXPECT_EQ(sprintf_s(d.data(), 8, nullptr), -1);
  EXPECT_EQ(d.data()[0], '\0');
  strcpy(d.data(), "keep");
  EXPECT_EQ(sprintf_s(d.data(), 8, "%d%n", 1, nullptr), -1);
  EXPECT_EQ(d.data()[0], '\0');
  EXPECT_EQ(sprintf_s(d.data(), 8, ""), 0);
  EXPECT_EQ(d.data()[0], '\0');

  strcpy(d.data(), "keep");
  EXPECT_EQ(snprintf_s(d.data(), 8, 0x7fffffffUL, "x"), -1);  // count over the limit
  EXPECT_EQ(d.data()[0], '\0');
  // 0x7ffffffe is the largest count accepted; one more is refused, whatever the length of the
  // text.
  EXPECT_EQ(snprintf_s(d.data(), 8, 0x7ffffffeUL, "x"), 1);
  EXPECT_EQ(snprintf_s(d.data(), 8, 0, "abc"), -1);  // nothing may be written
  EXPECT_EQ(d.data()[0], '\0');
  // Count 0 succeeds only when there is nothing to write; the "abc" before it had text to cut and
  // gave -1.
  EXPECT_EQ(snprintf_s(d.data(), 8, 0, ""), 0);
  EXPECT_TRUE(d.GuardsIntact());
  // Each format ends inside a conversion. Good text or a finished conversion in front, as in
  // "abc%" and "%ld%", does not save the result.
  for (const char* unfinished : {"%", "%-5", "abc%", "%ld%", "%.", "%.*", "%h"}) {
    strcpy(d.data(), "keep");
    EXPECT_EQ(sprintf_s(d.data(), 8, unfinished, 1), -1) << unfinished;
    EXPECT_EQ(d.data()[0], '\0');
  }
  Guarded e(10);
  EXPECT_EQ(snprintf_s(e.data(), 10, 3, "%d", 12345), -1);
  EXPECT_EQ(e.str(), "123");
  // Count 10 is no limit here, but "12345" needs 6 bytes and destMax is 4, so the destination is
  // emptied, unlike the cut by count just before.
  EXPECT_EQ(snprintf_s(e.data(), 4, 10, "%d", 12345), -1);
  EXPECT_EQ(e.data()[0], '\0');
  EXPECT_EQ(snprintf_s(e.data(), 10, 3, "%y"), -1);  // a bad format leaves nothing
  EXPECT_EQ(e.data()[0], '\0');
  EXPECT_TRUE(e.GuardsIntact());
}

// The two layouts differ in the "no limit" count and in what an invalid size leaves.
TEST(Output, LayoutDifferences) {
  Guarded d(8);
  int r = snprintf_s(d.data(), 8, static_cast<size_t>(-1), "%d", 42);
  char big[4] = "abc";
  // Only 4 bytes are really there, so both layouts must refuse the size before relying on it.
  // Whether the first byte is then cleared is what differs.
  int r2 = snprintf_s(big, 0x80000000UL, 2, "x");
#ifdef ZV_TEST_NEWER
  // The newer layout gives the largest size_t no special meaning, so it fails as a count over the
  // limit.
  EXPECT_EQ(r, -1);
  EXPECT_EQ(d.data()[0], '\0');
  EXPECT_STREQ(big, "abc");  // destMax invalid: the destination is not touched
#else
  EXPECT_EQ(r, 2);  // the largest size_t means no limit
  EXPECT_EQ(d.str(), "42");
  EXPECT_EQ(big[0], '\0');
#endif
  EXPECT_EQ(r2, -1);
  EXPECT_TRUE(d.GuardsIntact());
}

#ifdef ZV_TEST_NEWER
// Turns plain arguments into the va_list that the tested function takes. The result is held in r
// because va_end has to run before the return.
int Truncated(char* d, size_t n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf_truncated_s(d, n, fmt, ap);
  va_end(ap);
  return r;
}

TEST(Output, TruncatedVariant) {
  Guarded d(6);
  // The full text "abc-1234" has 8 characters; the result is the 5 that were kept, not -1 and not
  // the full length.
  EXPECT_EQ(Truncated(d.data(), 6, "%s-%d", "abc", 1234), 5);
  EXPECT_EQ(d.str(), "abc-1");
  EXPECT_EQ(Truncated(d.data(), 6, "%d", 12), 2);
  EXPECT_EQ(d.str(), "12");
  EXPECT_EQ(Truncated(d.data(), 6, "%a", 1.0), -1);
  EXPECT_EQ(d.data()[0], '\0');
  EXPECT_EQ(Truncated(d.data(), 0, "x"), -1);
  EXPECT_EQ(Truncated(nullptr, 6, "x"), -1);
  // Size 1 holds just the terminator, so cutting to nothing counts as success with 0 characters.
  EXPECT_EQ(Truncated(d.data(), 1, "abc"), 0);
  EXPECT_EQ(d.data()[0], '\0');
  EXPECT_TRUE(d.GuardsIntact());
}
#else
// Passes plain arguments on as the va_list that vsnprintf_helper takes, with va_end before the
// return.
int Helper(char* d, size_t n, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  int r = vsnprintf_helper(d, n, fmt, ap);
  va_end(ap);
  return r;
}

TEST(Output, HelperResults) {
  Guarded d(6);
  EXPECT_EQ(Helper(d.data(), 6, "%d", 42), 2);
  // -2 means the room ran out, as opposed to -1 for a bad format. The last byte of the buffer
  // still becomes the terminator, so the cut text can be read as a string.
  EXPECT_EQ(Helper(d.data(), 6, "%s", "abcdef"), -2);
  EXPECT_EQ(d.data()[5], '\0');
  EXPECT_EQ(Helper(d.data(), 6, "%y"), -1);
  EXPECT_EQ(Helper(d.data(), 0, "x"), -2);
  EXPECT_TRUE(d.GuardsIntact());
}
#endif

TEST(Output, StreamWritesAndEngine) {
  char buf[4];
  // The first member is the room left and the second the place to write. Three of the four bytes
  // are offered, and the first two writes use them up exactly.
  ZorvicOutStream s{3, buf};
  int n = 0;
  write_char_a('a', &s, &n);
  write_multi_char_a('b', 2, &s, &n);
  EXPECT_EQ(n, 3);
  write_string_a("cd", 2, &s, &n);
  // Writing into a full stream sets the running total to -1 and drives the room below zero,
  // leaving the three earlier characters as they were.
  EXPECT_EQ(n, -1);
  EXPECT_LT(s.count, 0);
  EXPECT_EQ(std::string(buf, 3), "abb");

  ZorvicOutStream z{2, buf};
  // The first call takes both places of this stream, so the request for one more has to return
  // false.
  EXPECT_TRUE(putWcharStrEndingZero(&z, 2));
  EXPECT_FALSE(putWcharStrEndingZero(&z, 1));

  char ib[64];
  // No size is passed here, so the caller must provide a buffer large enough for the whole text.
  EXPECT_EQ(indirectSprintf(ib, "%5.2f", 1.0), 5);
  EXPECT_STREQ(ib, " 1.00");
  // Each digit table has 17 characters: the sixteen digits and then, at index 16, the X or x.
  EXPECT_EQ(std::string(_itoa_upper_digits), "0123456789ABCDEFX");
  EXPECT_EQ(std::string(_itoa_lower_digits), "0123456789abcdefx");
  // class of '%' is 1; from state normal (0) it leads to percent (1)
  EXPECT_EQ(zorvic__lookuptable_s['%' - 0x20] & 0x0F, 1);
  // One table serves two lookups. The low four bits give a character's class, indexed from the
  // space character; the high four bits give the next state, indexed by class times 9 plus the
  // current state. Here that is index 1 * 9 + 0 = 9.
  EXPECT_EQ(zorvic__lookuptable_s[1 * 9 + 0] >> 4, 1);
}

TEST(Output, FloatBufferLargerThanTheStackArea) {
  int ret = 0;
  std::string o = Ours(&ret, "%600.2f|", 1.5);
  EXPECT_EQ(ret, 601);
  // "1.50" takes 4 of the 600 columns, which leaves 596 spaces, and the bar makes 601.
  EXPECT_EQ(o, std::string(596, ' ') + "1.50|");
  Guarded d(16);
  // The number in full has 402 characters; count keeps the first 10, the leading "1." and eight
  // zeros.
  EXPECT_EQ(snprintf_s(d.data(), 16, 10, "%.400f", 1.0), -1);
  EXPECT_EQ(d.str(), "1.00000000");
  EXPECT_TRUE(d.GuardsIntact());
}

TEST(Output, WideTextInUtf8Locale) {
  const char* loc = setlocale(LC_ALL, "C.UTF-8");
  if (loc == nullptr) GTEST_SKIP() << "no UTF-8 locale";
  int ret = 0;
  EXPECT_EQ(Ours(&ret, "%ls|%lc", L"\u00e9t\u00e9", static_cast<wint_t>(0x20ac)), "\xc3\xa9t\xc3\xa9|\xe2\x82\xac");
  // One wide character leaves 4 columns to pad, although it takes two bytes, so the text between
  // the brackets is 6 bytes long.
  EXPECT_EQ(Ours(&ret, "[%5ls]", L"\u00e9"), "[    \xc3\xa9]");  // width counts wide characters
  // The locale belongs to the whole process, and other tests expect 0x100 to be unconvertible, so
  // it has to be put back. The checks above use EXPECT, which does not leave the function on
  // failure, so this line is still reached.
  setlocale(LC_ALL, "C");
}

}  // namespace
