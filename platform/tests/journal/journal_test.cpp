/*
 * Drives the process-wide HJournal singleton through a capture sink, through its log file, and
 * through the formatting functions its library exports. Log calls format a record and hand it to
 * the sink on the way, so the tests compare finished text. The singleton outlives each test while
 * the sinks hold references to locals, so a test that installs one sets it back to nullptr before
 * those locals go.
 */
#include "HJournal.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdarg>
#include <dlfcn.h>

#include <cstdlib>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

TEST(Journal, CaptureSinkSeesEveryFieldAndMetrics) {
  std::vector<HJournalRecord> got;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { got.push_back(r); });
  HJournal::GetInstance()->Log("/a/b/file.cpp", 12, "Func", " ", "", HLOG_WARN, "v=%d %s", 7, "x");
  HJournal::GetInstance()->Metrics("%s", "{\"a\":1}");
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0].file, "file.cpp");
  EXPECT_EQ(got[0].line, 12);
  EXPECT_EQ(got[0].function, "Func");
  EXPECT_EQ(got[0].moduleTag, " ");
  EXPECT_EQ(got[0].level, HLOG_WARN);
  EXPECT_EQ(got[0].text, "v=7 x");
  EXPECT_TRUE(got[1].isMetrics);
  EXPECT_EQ(got[1].text, "{\"a\":1}");
}

TEST(Journal, FileLoggingFiltersByLevelAndNamesTheFile) {
  char tmpl[] = "/tmp/journalXXXXXX";
  ASSERT_NE(mkdtemp(tmpl), nullptr);
  // Neither sub nor dir exists yet, so StartSystem has to create both levels.
  std::string dir = std::string(tmpl) + "/sub/dir";
  auto* j = HJournal::GetInstance();
  // Holds only while nothing earlier in the process has started the file log.
  EXPECT_EQ(j->GetLogName(), "");
  ASSERT_TRUE(j->StartSystem("app.log", dir.c_str(), 3, 2, HLOG_INFO, 2048, false));
  EXPECT_EQ(j->GetLogName(), "app.log");
  j->Log(__FILE__, __LINE__, "F", " ", "", HLOG_INFO, "kept %s", "line");
  j->Log(__FILE__, __LINE__, "F", " ", "", HLOG_DEBUG, "dropped");
  // The file is read back only after the stop, when the kept line must have reached it.
  j->StopSystem();
  std::ifstream in(dir + "/app.log");
  std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  EXPECT_NE(all.find("kept line"), std::string::npos);
  EXPECT_EQ(all.find("dropped"), std::string::npos);
  // /proc takes no new directories, even from root, so this start must fail.
  EXPECT_FALSE(j->StartSystem("x.log", "/proc/no/such", 3, 2, HLOG_INFO, 2048, false));
  std::system(("rm -rf " + std::string(tmpl)).c_str());
}

TEST(Journal, ConcurrentCallersAllGetThrough) {
  std::atomic<int> n{0};
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord&) { n++; });
  std::vector<std::thread> ts;
  for (int t = 0; t < 8; t++)
    ts.emplace_back([] {
      for (int i = 0; i < 500; i++) HJLOG(HLOG_INFO, "t %d", i);
    });
  // Joining first keeps n and the sink alive for the last caller; 8 threads of 500 lines give
  // 4000.
  for (auto& t : ts) t.join();
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  EXPECT_EQ(n.load(), 4000);
}

namespace {

// Relies on the sink running before the log call returns. A later record overwrites an earlier
// one, and no record gives an empty string.
std::string CaptureOne(const std::function<void()>& call) {
  std::string text;
  HJournal::GetInstance()->SetCaptureSink([&](const HJournalRecord& r) { text = r.text; });
  call();
  HJournal::GetInstance()->SetCaptureSink(nullptr);
  return text;
}

}  // namespace

TEST(Journal, LinesUseTheBoundsCheckedEngine) {
  auto* j = HJournal::GetInstance();
  // size prefixes only that engine knows, and its refusal of %n
  const char* sizes = "%I64d|%Iq";  // not a literal: the compiler's printf checks do not know I64
  // 1 << 40 needs more than 32 bits, so a lost size prefix would show. The unknown %Iq loses its
  // percent sign and takes no argument.
  EXPECT_EQ(CaptureOne([&] { j->Log("f", 1, "F", " ", "", HLOG_INFO, sizes, 1LL << 40); }),
            "1099511627776|Iq");
  int n = 0;
  EXPECT_EQ(CaptureOne([&] { j->Log("f", 1, "F", " ", "", HLOG_INFO, "bad %n", &n); }), "bad %n");
  EXPECT_EQ(n, 0);
  std::string big(100000, 'x');
  EXPECT_EQ(CaptureOne([&] { j->Metrics("%s", big.c_str()); }), big);
  EXPECT_EQ(CaptureOne([&] { j->Log("f", 1, "F", " ", "", HLOG_INFO, "%s!", big.c_str()); }), big + "!");
}

TEST(Journal, ExportsTheLaterLayoutFormatters) {
  for (const char* name : {"sprintf_s", "vsprintf_s", "snprintf_s", "vsnprintf_s", "vsnprintf_truncated_s"}) {
    void* sym = dlsym(RTLD_DEFAULT, name);
    ASSERT_NE(sym, nullptr) << name;
    // dladdr names the image that holds the symbol, so a same-named function from another library
    // does not pass.
    Dl_info info;
    ASSERT_NE(dladdr(sym, &info), 0);
    EXPECT_NE(std::string(info.dli_fname).find("libHJournal"), std::string::npos) << name;
  }
  using Snprintf = int (*)(char*, size_t, size_t, const char*, ...);
  using VTrunc = int (*)(char*, size_t, const char*, va_list);
  auto snp = reinterpret_cast<Snprintf>(dlsym(RTLD_DEFAULT, "snprintf_s"));
  char buf[8] = "keep";
  // The later layout no longer takes the largest size_t as "no limit".
  EXPECT_EQ(snp(buf, sizeof buf, static_cast<size_t>(-1), "%d", 42), -1);
  // buf held "keep", so the terminator shows that the refused call cleared it.
  EXPECT_EQ(buf[0], '\0');
  // A count of 3 stores "123" and the terminator, and -1 reports the cut.
  EXPECT_EQ(snp(buf, sizeof buf, 3, "%d", 12345), -1);
  EXPECT_STREQ(buf, "123");
  auto trunc = reinterpret_cast<VTrunc>(dlsym(RTLD_DEFAULT, "vsnprintf_truncated_s"));
  auto call = [&](const char* fmt, ...) {
    va_list ap;
    va_start(ap, fmt);
    int r = trunc(buf, sizeof buf, fmt, ap);
    va_end(ap);
    return r;
  };
  // Eight bytes hold seven characters and the terminator; this variant returns the stored length
  // instead of -1.
  EXPECT_EQ(call("%s", "abcdefghij"), 7);
  EXPECT_STREQ(buf, "abcdefg");
}
