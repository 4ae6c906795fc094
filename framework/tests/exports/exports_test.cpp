#include <dlfcn.h>
#include <gtest/gtest.h>
#include <limits.h>
#include <stdlib.h>
#include <unistd.h>

#include <atomic>
#include <cstdarg>
#include <cstring>
#include <string>
#include <vector>

namespace {

std::string RealPath(const char* path) {
  char buf[PATH_MAX];
  return realpath(path, buf) ? std::string(buf) : std::string(path);
}

void* Open(const std::string& path) {
  void* h = dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
  EXPECT_NE(h, nullptr) << dlerror();
  return h;
}

// The library that holds the definition a name resolves to through handle h.
std::string DefinedIn(void* h, const char* name) {
  void* sym = dlsym(h, name);
  if (sym == nullptr) return "(missing)";
  Dl_info info;
  if (dladdr(sym, &info) == 0 || info.dli_fname == nullptr) return "(unknown)";
  return RealPath(info.dli_fname);
}

std::atomic<int> g_engineCalls{0};

// A library of the build, found from this program's folder: build/tests/../lib.
std::string Lib(const char* name) {
  char exe[PATH_MAX];
  ssize_t n = readlink("/proc/self/exe", exe, sizeof exe - 1);
  std::string dir = n > 0 ? std::string(exe, static_cast<size_t>(n)) : std::string(".");
  dir = dir.substr(0, dir.rfind('/'));
  return dir + "/../lib/" + name;
}
const std::string kModBus = Lib("libHModBus.so"), kKeyfile = Lib("libHKeyfile.so"), kGauge = Lib("libHGauge.so"),
                  kGrammar = Lib("libHGrammar.so"), kJournal = Lib("libHJournal.so");

}  // namespace

// The logger's output engine seen from the libraries loaded below: the test
// program's definition comes first in the lookup order, so a library that
// imports the engine (rather than carrying its own) is counted here, and the
// call goes on to the logger's engine.
extern "C" __attribute__((visibility("default"))) int zorvic_output_s(void* stream, const char* format,
                                                                       va_list args) {
  using Engine = int (*)(void*, const char*, va_list);
  static Engine journal = reinterpret_cast<Engine>(dlsym(dlopen(kJournal.c_str(), RTLD_NOW), "zorvic_output_s"));
  ++g_engineCalls;
  return journal(stream, format, args);
}

TEST(Exports, EachDeliverableExportsItsOwnBoundsCheckedFunctions) {
  struct Line {
    std::string library;
    std::vector<const char*> names;
  };
  const Line lines[] = {
      {kModBus, {"memcpy_s", "sprintf_s", "vsprintf_s"}},
      {kKeyfile, {"sprintf_s"}},
      {kGauge, {"strtok_s"}},
      {kGrammar, {"memcpy_s", "strcpy_s", "strncpy_s"}},
      {kJournal, {"sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s", "vsnprintf_truncated_s", "zorvic_output_s"}},
  };
  for (const Line& line : lines) {
    void* h = Open(line.library);
    ASSERT_NE(h, nullptr);
    for (const char* name : line.names) {
      EXPECT_EQ(DefinedIn(h, name), RealPath(line.library.c_str())) << name;
    }
    dlclose(h);
  }
}

using Sprintf = int (*)(char*, size_t, const char*, ...);
using Vsprintf = int (*)(char*, size_t, const char*, va_list);

struct Case {
  size_t destMax;
  const char* format;  // one %s argument at most: "word"
  int result;
  const char* dest;    // what the destination holds afterwards
};

// Results and destinations of the formatted-output table: a text that fits, one
// whose terminator does not fit, bad formats, bad sizes.
const Case kCases[] = {
    {6, "%s", 5, "hello"},
    {5, "%s", -1, ""},
    {16, "[%s]", 7, "[hello]"},
    {16, "%%", 1, "%"},
    {16, "%5%", -1, ""},
    {16, "%a", -1, ""},
    {16, "%n", -1, ""},
    {16, "%-5", -1, ""},
    {16, "%", -1, ""},
    {0x80000000UL, "%s", -1, ""},
};

int CallV(Vsprintf f, char* dest, size_t destMax, const char* format, ...) {
  va_list ap;
  va_start(ap, format);
  int r = f(dest, destMax, format, ap);
  va_end(ap);
  return r;
}

void CheckFormatters(const std::string& library, bool hasVsprintf) {
  void* h = Open(library);
  ASSERT_NE(h, nullptr);
  auto sp = reinterpret_cast<Sprintf>(dlsym(h, "sprintf_s"));
  auto vsp = reinterpret_cast<Vsprintf>(dlsym(h, "vsprintf_s"));
  ASSERT_NE(sp, nullptr);
  int before = g_engineCalls;
  for (const Case& c : kCases) {
    char buf[32];
    memset(buf, 'x', sizeof buf);
    EXPECT_EQ(sp(buf, c.destMax, c.format, "hello"), c.result) << library << " " << c.format << " " << c.destMax;
    EXPECT_STREQ(buf, c.dest) << c.format;
    if (hasVsprintf) {
      memset(buf, 'x', sizeof buf);
      EXPECT_EQ(CallV(vsp, buf, c.destMax, c.format, "hello"), c.result) << c.format;
      EXPECT_STREQ(buf, c.dest) << c.format;
    }
  }
  // The formatting itself was done by the logger's engine.
  EXPECT_GT(g_engineCalls - before, 0);

  // No size: nothing is written. No format: the destination is emptied.
  char buf[8] = "keep";
  EXPECT_EQ(sp(buf, 0, "%s", "x"), -1);
  EXPECT_STREQ(buf, "keep");
  EXPECT_EQ(sp(buf, sizeof buf, nullptr), -1);
  EXPECT_STREQ(buf, "");
  EXPECT_EQ(sp(nullptr, sizeof buf, "%s", "x"), -1);
  char wide[64];
  EXPECT_EQ(sp(wide, sizeof wide, "%05d|%#x|%.3s|%p", -42, 255, "abcdef", static_cast<void*>(nullptr)), 20);
  EXPECT_STREQ(wide, "-0042|0xff|abc|(nil)");
  dlclose(h);
}

TEST(Exports, ModuleBusFormattersKeepTheResultCodesAndUseTheLoggersEngine) {
  CheckFormatters(kModBus, true);
}

TEST(Exports, KeyfileSprintfKeepsTheResultCodesAndUsesTheLoggersEngine) {
  CheckFormatters(kKeyfile, false);
}
