#include <gtest/gtest.h>

#include <clocale>
#include <cstdlib>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <cwchar>
#include <string>
#include <vector>

#include "guard.h"
#include "zorvic.h"

namespace {

const char* const kIntInputs[] = {
    "0",        "42",          "-42",         "+7",         " 12",        "0x1A",
    "0X1f",     "017",         "019",         "ff",         "-0",         "123abc",
    "  -17  ",  "2147483647",  "-2147483648", "4294967295", "4294967296", "-4294967297",
    "9223372036854775807",     "-9223372036854775808",      "18446744073709551615",
    "99999999999999999999",    "-99999999999999999999",     "777777777777777777777777",
    "x",        "08",         "0xg",        "-0x10",
    "300",      "65537",       "-129",        "\t\n 5",     "1 2",        "0x",
};

// Stored bytes, result and consumed count agree with glibc for integers.
TEST(InputVsGlibc, Integers) {
  const char* const sizes[] = {"", "hh", "h", "l", "ll", "j", "z"};
  const char* const widths[] = {"", "1", "2", "3", "20"};
  for (const char* in : kIntInputs)
    for (const char* sz : sizes)
      for (const char* w : widths)
        for (const char* t = "diuoxX"; *t; t++) {
          if (strcmp(in, "0x") == 0 || strcmp(in, "0xg") == 0) continue;  // see the differences table
          // A negative int-sized o, u or x beyond 32 bits saturates (differences table).
          if (*sz == '\0' && strchr("uoxX", *t) && strchr(in, '-') &&
              strtoull(strchr(in, '-') + 1, nullptr, *t == 'o' ? 8 : (*t == 'u' ? 10 : 16)) > 0xffffffffULL &&
              (strcmp(w, "") == 0 || strcmp(w, "20") == 0))
            continue;
          std::string fmt = std::string("%") + w + sz + *t + "%n";
          uint64_t a = 0x5a5a5a5a5a5a5a5aULL, b = a;
          int na = -7, nb = -7;
          int ra = sscanf_s(in, fmt.c_str(), &a, &na);
          int rb = sscanf(in, fmt.c_str(), &b, &nb);
          EXPECT_EQ(ra, rb) << '"' << in << "\" " << fmt;
          EXPECT_EQ(a, b) << '"' << in << "\" " << fmt;
          EXPECT_EQ(na, nb) << '"' << in << "\" " << fmt;
        }
}

TEST(InputVsGlibc, Floats) {
  const char* const inputs[] = {"1.5",  "-2.25e3", "+3",   "abc",  ".5",      "5.",  "-.5e-2",
                                "  7",  "1.5x",    "1e10", "1E-3", "123.456", "-0",  "0.000001",
                                "3e+2", "12e",     "1.5 2.5"};
  const char* const formats[] = {"%f", "%lf", "%e", "%g", "%E", "%G", "%le", "%4f", "%3lf", "%2e"};
  for (const char* in : inputs)
    for (const char* f : formats) {
      std::string fmt = std::string(f) + "%n";
      bool dbl = strchr(f, 'l') != nullptr;
      double da = -99, db = -99;
      float fa = -99, fb = -99;
      int na = -7, nb = -7;
      int ra, rb;
      if (dbl) {
        ra = sscanf_s(in, fmt.c_str(), &da, &na);
        rb = sscanf(in, fmt.c_str(), &db, &nb);
      } else {
        ra = sscanf_s(in, fmt.c_str(), &fa, &na);
        rb = sscanf(in, fmt.c_str(), &fb, &nb);
      }
      if (strcmp(in, "12e") == 0) continue;  // see the differences table
      EXPECT_EQ(ra, rb) << in << " " << f;
      EXPECT_EQ(da, db) << in << " " << f;
      EXPECT_EQ(fa, fb) << in << " " << f;
      EXPECT_EQ(na, nb) << in << " " << f;
    }
}

TEST(InputVsGlibc, StringsCharsAndScansets) {
  const char* const inputs[] = {"abc",  "  abc def", "abcd",   "x,y",    "]a]b", "c-a", "a-b",
                                "----", "hello world", "\tx\n", "ABCabc", "z",    "-a",  "a,b,c"};
  const char* const formats[] = {"%s",      "%3s",    "%1s",    "%c",    "%3c",   " %c",   "%[a-c]",
                                 "%[^,]",   "%[]a]",  "%[c-a]", "%2[a-z]", "%[-a]", "%[a-]", "%[^]]",
                                 "%[a-c-]", "%s %s", "%[^,],%s", "%[A-Z]%[a-z]"};
  for (const char* in : inputs)
    for (const char* f : formats) {
      std::string fmt = std::string(f) + "%n";
      int convs = 0;
      for (const char* p = f; *p; p++)
        if (*p == '%' && p[1] != '*') convs++;
      char a1[64], a2[64], b1[64], b2[64];
      memset(a1, 0x5a, 64);
      memset(a2, 0x5a, 64);
      memset(b1, 0x5a, 64);
      memset(b2, 0x5a, 64);
      int na = -7, nb = -7;
      int ra, rb;
      if (convs == 1) {
        ra = sscanf_s(in, fmt.c_str(), a1, 64u, &na);
        rb = sscanf(in, fmt.c_str(), b1, &nb);
      } else {
        ra = sscanf_s(in, fmt.c_str(), a1, 64u, a2, 64u, &na);
        rb = sscanf(in, fmt.c_str(), b1, b2, &nb);
      }
      EXPECT_EQ(ra, rb) << '"' << in << "\" " << f;
      EXPECT_EQ(memcmp(a1, b1, 64), 0) << '"' << in << "\" " << f;
      EXPECT_EQ(memcmp(a2, b2, 64), 0) << '"' << in << "\" " << f;
      EXPECT_EQ(na, nb) << '"' << in << "\" " << f;
    }
}

TEST(InputVsGlibc, MixedFormats) {
  int a = 0, b = 0, c = 0, d = 0, n1 = -1, n2 = -1;
  char s1[16], s2[16];
  struct Row {
    const char* in;
    const char* fmt;
  } rows[] = {
      {"12,34", "%d,%d"}, {"12 ,34", "%d ,%d"}, {"12;34", "%d,%d"}, {"a12", "a%d"}, {"b12", "a%d"},
      {"1 2", "%*d %d"},  {"7-8", "%d-%d"},     {"", "%d"},         {"   ", "%d"}, {"abc", "%d"},
      {"ab", "abc"},      {"abc", "abc"},       {"42", "%d%n"},     {"5 6 7", "%d %d %d"},
      {"x", "%%"},        {"%", "%%"},          {" %5", "%%%d"},
  };
  for (const auto& r : rows) {
    a = b = c = d = 0;
    n1 = n2 = -1;
    int ra = sscanf_s(r.in, r.fmt, &a, &b, &n1);
    int rb = sscanf(r.in, r.fmt, &c, &d, &n2);
    if (strcmp(r.fmt, "%%") == 0 && strcmp(r.in, "x") == 0) continue;  // differences table
    EXPECT_EQ(ra, rb) << r.in << " " << r.fmt;
    EXPECT_EQ(a, c) << r.in << " " << r.fmt;
    EXPECT_EQ(b, d) << r.in << " " << r.fmt;
  }
  (void)s1;
  (void)s2;
}

// Where the engine deliberately differs from glibc.
TEST(InputDeliberateDifferences, Table) {
  {
    int v = 9;
    EXPECT_EQ(sscanf_s("x", "%%", &v), -1);  // an unmatched literal conversion is an error
    EXPECT_EQ(sscanf("x", "%%"), 0);
  }
  {
    double a = 0, b = 0;
    EXPECT_EQ(sscanf_s("inf", "%lf", &a), 0);  // no infinities, NaNs or hexadecimal floats
    EXPECT_EQ(sscanf("inf", "%lf", &b), 1);
    EXPECT_EQ(sscanf_s("0x1p3", "%lf", &a), 1);
    EXPECT_EQ(a, 0.0);
    EXPECT_EQ(sscanf("0x1p3", "%lf", &b), 1);
    EXPECT_EQ(b, 8.0);
    EXPECT_EQ(sscanf_s("12e", "%lf", &a), 1);  // the text is converted as far as it goes
    EXPECT_EQ(a, 12.0);
  }
  {
    int64_t v = 0;
    EXPECT_EQ(sscanf_s("1099511627776", "%I64d", &v), 1);
    EXPECT_EQ(v, 1LL << 40);
    v = 0;
    EXPECT_EQ(sscanf_s("-1099511627776", "%Id", &v), 1);
    EXPECT_EQ(v, -(1LL << 40));
    v = 0;
    EXPECT_EQ(sscanf_s("0x10", "%I", &v), 1);  // a lone I is a 64-bit %i
    EXPECT_EQ(v, 16);
    int i = 0;
    EXPECT_EQ(sscanf_s("77", "%I32d", &i), 1);
    EXPECT_EQ(i, 77);
    EXPECT_EQ(sscanf_s("77", "%D", &i), 1);  // conversions ignore case
    EXPECT_EQ(i, 77);
    EXPECT_EQ(sscanf_s("ff", "%X", &i), 1);
    EXPECT_EQ(i, 255);
    EXPECT_EQ(sscanf_s("y5", "%y%d", &i), 1);  // an unknown conversion matches itself
    EXPECT_EQ(i, 5);
    EXPECT_EQ(sscanf_s("z5", "%y%d", &i), -1);
  }
  {
    // Input that ends inside a field, with nothing assigned yet, is an input failure.
    int v = 0;
    double d = 0;
    EXPECT_EQ(sscanf_s("-", "%d", &v), -1);
    EXPECT_EQ(sscanf("-", "%d", &v), 0);
    EXPECT_EQ(sscanf_s("+", "%lf", &d), -1);
    EXPECT_EQ(sscanf("+", "%lf", &d), 0);
    // A suppressed conversion counts as completed.
    char buf[8];
    EXPECT_EQ(sscanf_s("abc", "%*s %s", buf, 8u), 0);
    EXPECT_EQ(sscanf("abc", "%*s %s", buf), -1);
  }
  {
    // Negative int-sized unsigned values beyond 32 bits saturate.
    unsigned v = 0, g = 0;
    EXPECT_EQ(sscanf_s("-2147483648", "%x", &v), 1);
    EXPECT_EQ(v, 0xffffffffu);
    EXPECT_EQ(sscanf("-2147483648", "%x", &g), 1);
    EXPECT_NE(g, 0xffffffffu);
  }
  {
    unsigned v = 1;
    EXPECT_EQ(sscanf_s("0x", "%x", &v), 1);
    EXPECT_EQ(v, 0u);
    EXPECT_EQ(sscanf_s("0xg", "%x%n", &v, &v), 1);
    EXPECT_EQ(v, 2u);  // the prefix is consumed
  }
}

TEST(Input, SpecifiedExamples) {
  int n = 0;
  char buf[8];
  memset(buf, 'k', sizeof buf);
  EXPECT_EQ(sscanf_s("12 abc", "%d %s", &n, buf, 4u), 2);
  EXPECT_EQ(n, 12);
  EXPECT_STREQ(buf, "abc");
  memset(buf, 'k', sizeof buf);
  EXPECT_EQ(sscanf_s("12 abc", "%d %s", &n, buf, 3u), 1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(buf[2], 'k');  // nothing beyond the size given

  memset(buf, 'k', sizeof buf);
  EXPECT_EQ(sscanf_s("", "%s", buf, 8u), -1);
  EXPECT_EQ(buf[0], '\0');
  EXPECT_EQ(sscanf_s("abc", "%d", &n), 0);
  EXPECT_EQ(sscanf_s("   ", "%d", &n), -1);

  EXPECT_EQ(sscanf_s("0x1A", "%i", &n), 1);
  EXPECT_EQ(n, 26);
  EXPECT_EQ(sscanf_s("017", "%i", &n), 1);
  EXPECT_EQ(n, 15);
  int rest = 0;
  EXPECT_EQ(sscanf_s("019", "%o%d", &n, &rest), 2);
  EXPECT_EQ(n, 1);
  EXPECT_EQ(rest, 9);

  EXPECT_EQ(sscanf_s("99999999999999999999", "%d", &n), 1);
  EXPECT_EQ(n, -1);
  long long ll = 0;
  EXPECT_EQ(sscanf_s("99999999999999999999", "%lld", &ll), 1);
  EXPECT_EQ(ll, INT64_MAX);
  EXPECT_EQ(sscanf_s("-99999999999999999999", "%lld", &ll), 1);
  EXPECT_EQ(ll, INT64_MIN);
  unsigned u = 0;
  EXPECT_EQ(sscanf_s("-1", "%u", &u), 1);
  EXPECT_EQ(u, 0xffffffffu);

  Guarded c(3);
  EXPECT_EQ(sscanf_s("ab", "%3c", c.data(), 3u), 1);
  EXPECT_EQ(std::string(c.data(), 3), "ab\x5a");
  EXPECT_TRUE(c.GuardsIntact());

  Guarded s(6);
  EXPECT_EQ(sscanf_s("abcdefghij", "%5s", s.data(), 6u), 1);
  EXPECT_EQ(s.str(), "abcde");
  EXPECT_TRUE(s.GuardsIntact());

  EXPECT_EQ(sscanf_s("1 2", "%*d %d", &n), 1);
  EXPECT_EQ(n, 2);
  int cnt = 0;
  EXPECT_EQ(sscanf_s("42", "%d%n", &n, &cnt), 1);
  EXPECT_EQ(n, 42);
  EXPECT_EQ(cnt, 2);
  EXPECT_EQ(sscanf_s("%", "%%"), 0);
  EXPECT_EQ(sscanf_s("x", "%%"), -1);
  void* p = nullptr;
  EXPECT_EQ(sscanf_s("0x1234", "%p", &p), 1);
  EXPECT_EQ(p, reinterpret_cast<void*>(0x1234));
}

TEST(Input, ScansetRules) {
  struct Row {
    const char* in;
    const char* fmt;
    int want;
    const char* got;
  } rows[] = {
      {"abcd", "%[a-c]", 1, "abc"},   {"x,y", "%[^,]", 1, "x"},      {"]a]b", "%[]a]", 1, "]a]"},
      {"c-ab", "%[c-a]", 1, "c-a"},   {"z-acb", "%[z-a-c]", 1, "z-acb"}, {"a-c-", "%[a-c-]", 1, "a-c-"},
      {"-x", "%[-x]", 1, "-x"},       {"b-e", "%[a-c-e]", 1, "b-e"}, {"d", "%[a-c]", 0, nullptr},
      {"]]x", "%[^]x]", 0, nullptr},  {"q]", "%[^]]", 1, "q"},
  };
  for (const auto& r : rows) {
    Guarded d(16);
    int ret = sscanf_s(r.in, r.fmt, d.data(), 16u);
    EXPECT_EQ(ret, r.want) << r.in << " " << r.fmt;
    if (r.got) {
      EXPECT_EQ(d.str(), r.got) << r.in << " " << r.fmt;
    }
    EXPECT_TRUE(d.GuardsIntact());
  }
  Guarded d(8);
  EXPECT_EQ(sscanf_s("abc", "%[abc", d.data(), 8u), 0);  // the format ends inside the set
  EXPECT_EQ(d.data()[0], '\0');
}

TEST(Input, SizeArgumentsGuardEveryDestination) {
  const std::string word = "abcdefghijklmnop";
  for (unsigned size = 1; size < 20; size++) {
    Guarded d(size);
    int r = sscanf_s(word.c_str(), "%s", d.data(), size);
    EXPECT_TRUE(d.GuardsIntact()) << size;
    if (size > word.size()) {
      EXPECT_EQ(r, 1);
      EXPECT_EQ(d.str(), word);
    } else {
      EXPECT_EQ(r, 0) << size;
      EXPECT_EQ(d.data()[0], '\0');
    }
    Guarded c(size);
    r = sscanf_s(word.c_str(), "%8c", c.data(), size);
    EXPECT_TRUE(c.GuardsIntact()) << size;
    EXPECT_EQ(r, size >= 8 ? 1 : 0) << size;
    Guarded b(size);
    r = sscanf_s(word.c_str(), "%[a-z]", b.data(), size);
    EXPECT_TRUE(b.GuardsIntact()) << size;
    EXPECT_EQ(r, size > word.size() ? 1 : 0);
  }
  Guarded z(4);
  EXPECT_EQ(sscanf_s("abc", "%s", z.data(), 0u), 0);  // size 0: nothing written, scan ends
  EXPECT_TRUE(z.AllBytes(0x5A));
  EXPECT_EQ(sscanf_s("abc", "%s", z.data(), 0x80000000u), 0);
  EXPECT_TRUE(z.AllBytes(0x5A));
  EXPECT_EQ(sscanf_s("abc", "%s", static_cast<char*>(nullptr), 4u), -1);  // null destination
  int n = 0;
  EXPECT_EQ(sscanf_s("5 abc", "%d %s", &n, static_cast<char*>(nullptr), 4u), -1);
  EXPECT_EQ(sscanf_s("5", "%d", static_cast<int*>(nullptr)), -1);
}

TEST(Input, InvalidArgumentsAndEmptyInput) {
  int n = 0;
  EXPECT_EQ(sscanf_s(nullptr, "%d", &n), -1);
  EXPECT_EQ(sscanf_s("1", nullptr), -1);
  struct Row {
    const char* fmt;
    bool cleared;
  } rows[] = {{"%s", true},  {"%c", true},   {"%[a-z]", true}, {"%[a-z", false},
              {"%*s", false}, {"x%s", true}, {"%d%s", false},  {"%5s", true}};
  for (const auto& r : rows) {
    char buf[8] = "keep";
    int v = 0;
    int ret = strncmp(r.fmt, "%d", 2) == 0 ? sscanf_s("", r.fmt, &v, buf, 8u) : sscanf_s("", r.fmt, buf, 8u);
    EXPECT_EQ(ret, -1) << r.fmt;
    EXPECT_EQ(buf[0] == '\0', r.cleared) << r.fmt;
  }
  char buf[8] = "keep";
  EXPECT_EQ(sscanf_s("", "%s", buf, 0u), -1);
  EXPECT_STREQ(buf, "keep");
  wchar_t wb[4] = L"kp";
  EXPECT_EQ(sscanf_s("", "%ls", wb, 4u), -1);
  EXPECT_EQ(wb[0], L'\0');
  EXPECT_EQ(wb[1], L'p');
}

TEST(Input, WidthLimit) {
  int n = 0;
  EXPECT_EQ(sscanf_s("5", "%214748369d", &n), 1);
  EXPECT_EQ(sscanf_s("5", "%214748370d", &n), -1);
}

TEST(Input, SaturationTable) {
  struct Row {
    const char* in;
    const char* fmt;
    uint64_t want;  // the destination's bytes, zero-extended
  } rows[] = {
      {"9223372036854775807", "%lld", 0x7fffffffffffffffULL},
      {"9223372036854775808", "%lld", 0x7fffffffffffffffULL},
      {"-9223372036854775808", "%lld", 0x8000000000000000ULL},
      {"-9223372036854775809", "%lld", 0x8000000000000000ULL},
      {"18446744073709551615", "%llu", 0xffffffffffffffffULL},
      {"18446744073709551616", "%llu", 0xffffffffffffffffULL},
      {"-18446744073709551616", "%llu", 0xffffffffffffffffULL},
      {"-5", "%llu", 0xfffffffffffffffbULL},
      {"9223372036854775808", "%d", 0xffffffffULL},
      {"9223372036854775807", "%d", 0xffffffffULL},
      {"-9223372036854775808", "%d", 0},
      {"-9223372036854775809", "%d", 0},
      {"4294967296", "%u", 0},
      {"-4294967296", "%u", 0},
      {"-4294967297", "%u", 0xffffffffULL},
      {"99999999999999999999", "%hd", 0xffff},
      {"-99999999999999999999", "%hhd", 0},
      {"99999999999999999999", "%hu", 0xffff},
      {"-2", "%hhu", 0xfe},
      {"10000000000000000000000", "%lo", 0xffffffffffffffffULL},
      {"1000000000000000000000", "%lo", 0x8000000000000000ULL},
      {"ffffffffffffffff0", "%lx", 0xffffffffffffffffULL},
      {"7fffffffffffffff", "%lx", 0x7fffffffffffffffULL},
  };
  for (const auto& r : rows) {
    uint64_t v = 0;
    EXPECT_EQ(sscanf_s(r.in, r.fmt, &v), 1) << r.in << " " << r.fmt;
    EXPECT_EQ(v, r.want) << r.in << " " << r.fmt;
  }
}

TEST(Input, WideDestinations) {
  wchar_t w[8];
  wmemset(w, L'k', 8);
  EXPECT_EQ(sscanf_s("ab cd", "%ls", w, 8u), 1);
  EXPECT_EQ(std::wstring(w), L"ab");
  EXPECT_EQ(sscanf_s("xyz", "%S", w, 8u), 1);
  EXPECT_EQ(std::wstring(w), L"xyz");
  wmemset(w, L'k', 8);
  EXPECT_EQ(sscanf_s("xyz", "%2lc", w, 8u), 1);
  EXPECT_EQ(w[0], L'x');
  EXPECT_EQ(w[1], L'y');
  EXPECT_EQ(w[2], L'k');
  EXPECT_EQ(sscanf_s("q", "%C", w, 1u), 1);
  EXPECT_EQ(w[0], L'q');
  char nb[4];
  EXPECT_EQ(sscanf_s("q", "%hC", nb, 1u), 1);  // h makes it narrow
  EXPECT_EQ(nb[0], 'q');
  EXPECT_EQ(sscanf_s("abc", "%ls", w, 0x20000000u), 0);  // over the wide size limit
  EXPECT_EQ(sscanf_s("ab", "%w[a-z]", w, 8u), 1);
  EXPECT_EQ(std::wstring(w), L"ab");
  // bytes the C locale cannot convert become '?'
  EXPECT_EQ(sscanf_s("a\xe9z", "%ls", w, 8u), 1);
  EXPECT_EQ(std::wstring(w), L"a?z");
  wmemset(w, L'k', 8);
  EXPECT_EQ(sscanf_s("abc", "%ls", w, 3u), 0);
  EXPECT_EQ(w[0], L'\0');
}

TEST(Input, WideDestinationsUtf8) {
  if (setlocale(LC_ALL, "C.UTF-8") == nullptr) GTEST_SKIP() << "no UTF-8 locale";
  wchar_t w[8];
  EXPECT_EQ(sscanf_s("\xc3\xa9t\xc3\xa9 x", "%ls", w, 8u), 1);
  EXPECT_EQ(std::wstring(w), L"\u00e9t\u00e9");
  EXPECT_EQ(sscanf_s("\xe2\x82\xac", "%lc", w, 1u), 1);
  EXPECT_EQ(w[0], static_cast<wchar_t>(0x20ac));
  EXPECT_EQ(sscanf_s("\xc3(", "%ls", w, 8u), 1);  // a broken sequence
  EXPECT_EQ(w[0], L'?');
  setlocale(LC_ALL, "C");
}

TEST(Input, FloatTextLongerThanTheStackArea) {
  std::string digits(5000, '1');
  std::string text = "0." + digits + "e1";
  double d = 0;
  EXPECT_EQ(sscanf_s(text.c_str(), "%lf", &d), 1);
  EXPECT_NEAR(d, 1.1111111111, 1e-9);
  float f = 0;
  EXPECT_EQ(sscanf_s(text.c_str(), "%f", &f), 1);
  EXPECT_NEAR(f, 1.11111f, 1e-5);
}

// Builds a locale whose decimal point is a comma into a temporary folder.
bool UseCommaLocale(std::string* dir) {
  char tmpl[] = "/tmp/zvlocXXXXXX";
  if (mkdtemp(tmpl) == nullptr) return false;
  *dir = tmpl;
  std::string cmd = "localedef -i de_DE -f UTF-8 " + *dir + "/de_DE.UTF-8 >/dev/null 2>&1";
  (void)std::system(cmd.c_str());
  setenv("LOCPATH", dir->c_str(), 1);
  return setlocale(LC_NUMERIC, "de_DE.UTF-8") != nullptr;
}

TEST(Input, DecimalPointFollowsTheLayout) {
  std::string dir;
  bool ok = UseCommaLocale(&dir);
  if (!ok) {
    unsetenv("LOCPATH");
    (void)std::system(("rm -rf " + dir).c_str());
    GTEST_SKIP() << "cannot build a locale";
  }
  double d = 0;
  int r = sscanf_s("1,5", "%lf", &d);
  setlocale(LC_NUMERIC, "C");
  unsetenv("LOCPATH");
  (void)std::system(("rm -rf " + dir).c_str());
  EXPECT_EQ(r, 1);
#ifdef ZV_TEST_NEWER
  EXPECT_EQ(d, 1.0);  // the point is always '.'
#else
  EXPECT_EQ(d, 1.5);
#endif
}

int Engine(const char* text, const char* fmt, ...) {
  ZorvicInStream in = {text, text, static_cast<int>(strlen(text)), 0};
  va_list ap;
  va_start(ap, fmt);
  int r = zorvic_input_s(&in, fmt, ap);
  va_end(ap);
  return r;
}

TEST(Input, EngineResults) {
  int v = 0;
  EXPECT_EQ(Engine("5 ", "%d", static_cast<int*>(nullptr)), -2);  // null destination
  EXPECT_EQ(Engine("5", "%d", static_cast<int*>(nullptr)), -1);   // ... found at the end of the input
  EXPECT_EQ(Engine("x", "%%"), -2);                               // unmatched conversion character
  EXPECT_EQ(Engine("5", "%214748370d", &v), -2);                  // width over the limit
  EXPECT_EQ(Engine("  ", "%d", &v), -1);                          // input ended before anything
  EXPECT_EQ(Engine("a", "%d", &v), 0);
  EXPECT_EQ(Engine("4 x", "%d %%", &v), -2);
  EXPECT_EQ(v, 4);
}

TEST(Input, EngineAndHelpers) {
  ZorvicInStream in = {"ab", "ab", 2, 0};
  EXPECT_EQ(_inc(&in), 'a');
  EXPECT_EQ(_inc(&in), 'b');
  EXPECT_EQ(_inc(&in), -1);
  EXPECT_EQ(in.consumed, 2);

  char stackBuf[4];
  char* buf = stackBuf;
  size_t cap = sizeof stackBuf;
  int heap = 0;
  memcpy(stackBuf, "1234", 4);
  EXPECT_EQ(__check_float_string(2, &cap, &buf, stackBuf, &heap), 1);
  EXPECT_EQ(buf, stackBuf);
  EXPECT_EQ(__check_float_string(4, &cap, &buf, stackBuf, &heap), 1);
  EXPECT_NE(buf, stackBuf);
  EXPECT_EQ(heap, 1);
  EXPECT_GT(cap, 4u);
  EXPECT_EQ(std::string(buf, 4), "1234");
  free(buf);
}

}  // namespace
