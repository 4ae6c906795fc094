// The process-wide log sink and level, and the small exported records.
#include <gtest/gtest.h>

#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bexil/host_topology.h"
#include "bexil/omnivex_log.h"
#include "bexil/omnivex_stats.h"
#include "quic/base/logging.h"

namespace bexil {
namespace omnivex_log_test {

// Checks which log lines reach a host's callback and in what form, then the bounds of the address
// record and the initial state of the statistics records. The callback and the level are
// process-wide, so the fixture installs Sink before each of its tests and puts back the info level
// and no callback afterwards. Lines logged in between pass through Sink into g_lines, where the
// tests read them back. The standard-error test runs outside the fixture and has to set up and
// undo the logging state itself.
struct SinkLine {
  int level;
  std::string file;
  int line;
  size_t message_start;
  std::string text;
};
// Guards g_lines while several threads log. The tests read the list without it, which holds only
// because they do so after those threads have been joined.
std::mutex g_mu;
std::vector<SinkLine> g_lines;

void Sink(OmnivexLogLevel level, const char* file, int line, size_t message_start, const char* text, size_t length) {
  std::lock_guard<std::mutex> lock(g_mu);
  // File name and text are copied, so an entry does not depend on the caller's buffers. The text
  // is taken by its length, not up to a terminator.
  g_lines.push_back({level, file, line, message_start, std::string(text, length)});
}

class OmnivexSetLoggingCallbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    g_lines.clear();
    OmnivexSetLoggingCallback(&Sink);
  }
  void TearDown() override {
    // Both settings would outlast the test and change what later ones see.
    OmnivexSetLogLevel(OMNIVEX_LOG_INFO);
    OmnivexSetLoggingCallback(nullptr);
  }
  // One line at each severity (fatal would abort) and verbose 1 and 2.
  static std::vector<int> LogEach() {
    // Emptied first, so the returned levels belong to this call alone. They come in logging order,
    // with verbose n as level -n.
    g_lines.clear();
    LOG(INFO) << "i";
    LOG(WARNING) << "w";
    LOG(ERROR) << "e";
    VLOG(1) << "v1";
    VLOG(2) << "v2";
    std::vector<int> levels;
    for (const SinkLine& l : g_lines) levels.push_back(l.level);
    return levels;
  }
};

TEST_F(OmnivexSetLoggingCallbackTest, LevelTable) {
  // The level asked for, the level then stored, and the levels that still get through. With -1,
  // verbose 1 passes and verbose 2 does not; 7 is stored as 3.
  const struct { int set; int stored; std::vector<int> reached; } rows[] = {
      {0, 0, {0, 1, 2}},
      {1, 1, {1, 2}},
      {2, 2, {2}},
      {3, 3, {}},
      {7, 3, {}},  // above fatal: only fatal lines remain
      {-1, -1, {0, 1, 2, -1}},
      {-2, -2, {0, 1, 2, -1, -2}},
  };
  for (const auto& r : rows) {
    SCOPED_TRACE(r.set);
    OmnivexSetLogLevel(static_cast<OmnivexLogLevel>(r.set));
    EXPECT_EQ(base::logging::GetMinLogLevel(), r.stored);
    EXPECT_EQ(LogEach(), r.reached);
    // Holds even after asking for 7, because the stored level stops at fatal.
    EXPECT_TRUE(base::logging::ShouldCreateLogMessage(OMNIVEX_LOG_FATAL));
  }
}

TEST_F(OmnivexSetLoggingCallbackTest, SinkGetsTheWholeLineAndWhereTheMessageStarts) {
  OmnivexSetLogLevel(static_cast<OmnivexLogLevel>(-1));
  // Has to stay directly above the warning it counts for: a line put between the two would make
  // the expected number wrong.
  const int line = __LINE__ + 1;
  LOG(WARNING) << "MessageResult: success";
  VLOG(1) << "verbose text";
  ASSERT_EQ(g_lines.size(), 2u);
  const SinkLine& w = g_lines[0];
  EXPECT_EQ(w.level, OMNIVEX_LOG_WARNING);
  EXPECT_EQ(w.file, __FILE__);
  EXPECT_EQ(w.line, line);
  // Keeps the unsigned subtraction below from wrapping.
  ASSERT_GE(w.message_start, 2u);
  EXPECT_EQ(w.text.substr(w.message_start - 2), "] MessageResult: success\n");
  EXPECT_EQ(w.text[0], '[');
  // The text carries the bare file name, while the callback's own argument is the full __FILE__
  // path.
  EXPECT_NE(w.text.find(":WARNING:omnivex_log_test.cpp(" + std::to_string(line) + ")] "), std::string::npos) << w.text;
  // [MMDD/HHMMSS.micro:
  EXPECT_EQ(w.text.find('/'), 5u);
  // Counted from the bracket at 0: MMDD fills 1 to 4, the slash is at 5, HHMMSS fills 6 to 11, the
  // dot is at 12, six digits of microseconds fill 13 to 18, and the colon is at 19.
  EXPECT_EQ(w.text.find('.'), 12u);
  EXPECT_EQ(w.text.find(':'), 19u);
  const SinkLine& v = g_lines[1];
  EXPECT_EQ(v.level, -1);
  EXPECT_NE(v.text.find(":VERBOSE1:"), std::string::npos) << v.text;
  EXPECT_EQ(v.text.substr(v.message_start), "verbose text\n");
}

TEST_F(OmnivexSetLoggingCallbackTest, NullSinkSilencesAndThreadsShareTheSink) {
  OmnivexSetLoggingCallback(nullptr);
  LOG(ERROR) << "nowhere";
  EXPECT_TRUE(g_lines.empty());
  OmnivexSetLoggingCallback(&Sink);
  constexpr int kThreads = 8, kLines = 300;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([t] {
      for (int i = 0; i < kLines; ++i) LOG(INFO) << "thread " << t << " line " << i;
    });
  // After the joins no thread logs any more, so g_lines can be read without the mutex.
  for (auto& th : threads) th.join();
  ASSERT_EQ(g_lines.size(), static_cast<size_t>(kThreads * kLines));
  // The next line number expected from each thread. Threads may interleave freely, but a lost,
  // repeated or swapped line within one thread breaks its count.
  std::vector<int> next(kThreads, 0);
  for (const SinkLine& l : g_lines) {
    int t = -1, i = -1;
    // Has to stop the test on a mismatch, since t is used as an index right after.
    ASSERT_EQ(std::sscanf(l.text.c_str() + l.message_start, "thread %d line %d", &t, &i), 2) << l.text;
    ASSERT_EQ(l.text.back(), '\n');
    ASSERT_EQ(i, next[t]++);  // one thread's lines stay in order
  }
}

// A library for other programs: until the host sets a sink, its info
// lines stay out of the host's standard error; warnings and worse go there.
TEST(OmnivexDefaultLog, OnlyWarningsReachStandardErrorBeforeASinkIsSet) {
  // A handler left in place would take the lines before they could reach standard error.
  base::logging::SetLogMessageHandler(nullptr);
  base::logging::LoggingSettings stderr_only;
  stderr_only.logging_dest = base::logging::LOG_TO_STDERR;
  base::logging::InitLogging(stderr_only);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "an info line";
  LOG(WARNING) << "a warning line";
  LOG(ERROR) << "an error line";
  const std::string err = ::testing::internal::GetCapturedStderr();
  // Puts the default settings back as soon as the capture has been read, so that the rest of the
  // process does not keep logging to standard error only.
  base::logging::InitLogging(base::logging::LoggingSettings());
  EXPECT_EQ(err.find("an info line"), std::string::npos) << err;
  EXPECT_NE(err.find(":WARNING:"), std::string::npos) << err;
  EXPECT_NE(err.find("a warning line"), std::string::npos) << err;
  EXPECT_NE(err.find("an error line"), std::string::npos) << err;
  // Once a sink is set it takes everything and standard error nothing.
  g_lines.clear();
  OmnivexSetLoggingCallback(&Sink);
  ::testing::internal::CaptureStderr();
  LOG(INFO) << "to the sink";
  EXPECT_EQ(::testing::internal::GetCapturedStderr(), "");
  ASSERT_EQ(g_lines.size(), 1u);
  EXPECT_EQ(g_lines[0].text.substr(g_lines[0].message_start), "to the sink\n");
  // There is no fixture here to take the sink away again.
  OmnivexSetLoggingCallback(nullptr);
}

TEST(HostTopology, AddressAndUrlBounds) {
  const std::string a256(256, 'a'), a257(257, 'a');
  // The length passed in decides, not the string's end: 3 of "abcdef" stores "abc". 256 characters
  // still fit, while 257 store nothing rather than a shortened address.
  const struct { std::string address; size_t length; std::string stored; } rows[] = {
      {a256, 256, a256}, {a257, 257, ""}, {"10.0.0.1", 8, "10.0.0.1"}, {"x", 0, ""}, {"abcdef", 3, "abc"}};
  for (const auto& r : rows) {
    HostTopology h(r.address.c_str(), r.length, 4433);
    EXPECT_EQ(std::string(h.Address()), r.stored) << r.length;
    EXPECT_EQ(h.Port(), 4433);
    EXPECT_STREQ(h.Url(), "");
  }
  // A null address stores as empty even with a length of 5, and the port is kept.
  HostTopology null_address(nullptr, 5, 65535);
  EXPECT_STREQ(null_address.Address(), "");
  EXPECT_EQ(null_address.Port(), 65535);
  const std::string url = "https://example.test/path";
  HostTopology with_url("", 0, 443, url.c_str(), url.size());
  EXPECT_STREQ(with_url.Address(), "");
  EXPECT_EQ(std::string(with_url.Url()), url);
  HostTopology empty_url("h", 1, 1, url.c_str(), 0);
  EXPECT_STREQ(empty_url.Url(), "");
}

TEST(OmnivexSessionStats, ZeroedAndCopiedWordForWord) {
  OmnivexSessionStats s;
  for (int64_t w : s.words) EXPECT_EQ(w, 0);
  // Gives every word a value of its own, word 2 being -6, so a shifted or skipped word shows up in
  // the copy. The cast comes before the multiplication to keep it signed.
  for (size_t i = 0; i < OmnivexSessionStats::kWords; ++i) s.words[i] = static_cast<int64_t>(i) * -3;
  OmnivexSessionStats copy(s);
  for (size_t i = 0; i < OmnivexSessionStats::kWords; ++i) EXPECT_EQ(copy.words[i], s.words[i]);
  OmnivexStreamStats st;
  EXPECT_EQ(st.stream_id, 0u);
  EXPECT_EQ(st.bytes_written + st.bytes_buffered + st.bytes_read + st.frames_received + st.duplicate_frames_received, 0);
  EXPECT_FALSE(st.is_static || st.fin_sent || st.fin_outstanding || st.fin_lost || st.fin_received || st.rst_sent ||
               st.rst_received);
}

}  // namespace omnivex_log_test
}  // namespace bexil
