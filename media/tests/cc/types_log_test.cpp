/*
 * Checks the value types for time, size and rate, the layout and defaults of the interface
 * records, and the path of a log line from call to callback. The log tests send text through
 * CC_LOG into a LogTrace, which filters and formats it and hands the line to LogCapture::Sink.
 * They read it back with LogCapture::Lines(). The captured lines are shared by the tests, so each
 * test that counts them calls LogCapture::Clear() first.
 */
#include <gtest/gtest.h>

// g++ under the sanitizers warns inside <regex>'s own std::function use;
// clang has no such warning group.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif
#include <regex>
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic pop
#endif
#include <string>

#include "cc_test_util.h"
#include "cc_types.h"
#include "log_trace.h"

using namespace cc;
using cctest::LogCapture;

TEST(CcValueTypes, DifferencesAndSumsKeepInfinities) {
  const Timestamp t = Timestamp::Micros(1000);
  EXPECT_EQ((t - Timestamp::Micros(400)).us(), 600);
  EXPECT_TRUE((Timestamp::PlusInfinity() - t).IsPlusInfinity());
  // Subtracting an infinity flips its sign, here and in the mirrored case two lines down.
  EXPECT_TRUE((t - Timestamp::MinusInfinity()).IsPlusInfinity());
  EXPECT_TRUE((Timestamp::MinusInfinity() - t).IsMinusInfinity());
  EXPECT_TRUE((t - Timestamp::PlusInfinity()).IsMinusInfinity());
  // x is checked first: +inf - +inf is +inf.
  EXPECT_TRUE((Timestamp::PlusInfinity() - Timestamp::PlusInfinity()).IsPlusInfinity());
  EXPECT_TRUE((t + TimeInterval::PlusInfinity()).IsPlusInfinity());
  EXPECT_TRUE((BytesAmount::PlusInfinity() + BytesAmount::Bytes(5)).IsPlusInfinity());
  EXPECT_TRUE((BytesAmount::Bytes(5) + BytesAmount::MinusInfinity()).IsMinusInfinity());
  // A finite overflow saturates rather than wrapping.
  EXPECT_TRUE((TimeInterval::Micros(kPlusInfinity - 1) + TimeInterval::Micros(10)).IsPlusInfinity());
  EXPECT_LT(Timestamp::MinusInfinity(), Timestamp::Micros(0));
}

TEST(CcValueTypes, KbpsConversions) {
  EXPECT_EQ(Bitrate::Bps(499).ToKbps(), 0);
  // Halves round up: 500 + 500 gives 1000, so 1 kbps, while 499 + 500 stays below 1000 and gives
  // 0.
  EXPECT_EQ(Bitrate::Bps(500).ToKbps(), 1);
  EXPECT_EQ(Bitrate::Bps(1499).ToKbps(), 1);
  EXPECT_EQ(Bitrate::PlusInfinity().ToKbps(), kPlusInfinity);
  // Adding the rounding half of 500 lands exactly on the int64_t maximum, 9223372036854775807,
  // which reads as infinite. One bit per second less still converts as a finite rate.
  EXPECT_EQ(Bitrate::Bps(9223372036854775307LL).ToKbps(), kPlusInfinity);
  EXPECT_EQ(Bitrate::Bps(9223372036854775306LL).ToKbps(), 9223372036854775LL);
  // The largest uint32_t argument: the product needs 64-bit arithmetic, since 32 bits would wrap.
  EXPECT_EQ(Bitrate::Kbps(4294967295u).bps(), 4294967295000LL);
  EXPECT_EQ(TimeInterval::Micros(1500).RoundedMs(), 2);
  // Negative halves round away from zero; adding 500 and truncating would give -1 here.
  EXPECT_EQ(TimeInterval::Micros(-1500).RoundedMs(), -2);
  EXPECT_EQ(TimeInterval::Micros(1499).RoundedMs(), 1);
}

TEST(CcRecords, InterfaceLayouts) {
#if defined(CC_VARIANT_BEXIL)
  EXPECT_EQ(sizeof(CongestionControlParams), 16u);  // 64-bit start rate
#else
  EXPECT_EQ(sizeof(CongestionControlParams), 12u);
#endif
  // Offsets are pinned as well as sizes, so reordering or widening an earlier field fails here.
  EXPECT_EQ(offsetof(FeedbackInfo, baseTimeus), 16u);
  EXPECT_EQ(offsetof(PerceptInfo, min_percept_size), 8u);
  BasicPerceptInfo none;
  EXPECT_EQ(none.clusterId, -1);
  TargetRateConstraints c;
  EXPECT_TRUE(c.atTime.IsPlusInfinity());
  EXPECT_FALSE(c.minRate || c.maxRate || c.startRate);
}

TEST(CcLogTrace, FunctionNameFromSignature) {
  EXPECT_EQ(LogTrace::FunctionName("void cc::PacketRecorder::OnSentPacket(int)"), "cc::PacketRecorder::OnSentPacket");
  // The star written against the name belongs to the return type and is dropped with it.
  EXPECT_EQ(LogTrace::FunctionName("static char *Foo(void)"), "Foo");
  EXPECT_EQ(LogTrace::FunctionName("std::optional<cc::X> cc::A::B(const int&) const"), "cc::A::B");
  EXPECT_EQ(LogTrace::FunctionName("NoParens"), "NoParens");
  // Compilers spell the unnamed namespace differently. Its opening parenthesis must not be taken
  // for the start of the argument list, and both spellings end up as {anonymous}.
  EXPECT_EQ(LogTrace::FunctionName("void (anonymous namespace)::Log(int)"), "{anonymous}::Log");
  EXPECT_EQ(LogTrace::FunctionName("void {anonymous}::Log(int)"), "{anonymous}::Log");
}

namespace {
// Gives the log lines a known function name inside an unnamed namespace, which the patterns below
// match. Passing the text through "%s" keeps percent signs in it from being read as format
// directives.
void LogSomething(const std::shared_ptr<LogTrace>& t, LogLevel level, const char* text) {
  CC_LOG(t, level, "%s", text);
}
}  // namespace

TEST(CcLogTrace, LineFormatSuffixAndLevels) {
  LogCapture::Clear();
  // Id 0 is a real connection id and gets the suffix; leaving the argument out means
  // kNoConnectionId and no suffix.
  auto withId = std::make_shared<LogTrace>(CC_LOG_INFO, &LogCapture::Sink, 0);
  LogSomething(withId, CC_LOG_INFO, "hello");
  LogSomething(withId, CC_LOG_DEBUG, "filtered");
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  const std::string line = LogCapture::Lines()[0];
#if defined(CC_VARIANT_LSQUIC)
  EXPECT_TRUE(std::regex_match(line, std::regex(R"( \[\{anonymous\}::LogSomething \d+\]hello, connection 0)"))) << line;
#else
  EXPECT_TRUE(std::regex_match(
      line, std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} 0x[0-9a-f]+ Info  \[\{anonymous\}::LogSomething \d+\]hello, connection 0)")))
      << line;
#endif
  LogCapture::Clear();
  auto noId = std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink);
  LogSomething(noId, CC_LOG_ERROR, "bare");
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_EQ(LogCapture::Lines()[0].find("connection"), std::string::npos);
  EXPECT_NE(LogCapture::Lines()[0].rfind("]bare"), std::string::npos);
#if !defined(CC_VARIANT_LSQUIC)
  EXPECT_NE(LogCapture::Lines()[0].find(" Error  ["), std::string::npos);
#endif
  // Level changes apply to the next line.
  LogCapture::Clear();
  // Notice ranks below warn, so the next line is filtered out.
  noId->UpdateLogLevel(CC_LOG_WARN);
  LogSomething(noId, CC_LOG_NOTICE, "notice");
  EXPECT_TRUE(LogCapture::Lines().empty());
  EXPECT_EQ(noId->GetCid(), kNoConnectionId);
}

TEST(CcLogTrace, EmptyAndOverlongLinesAreDropped) {
  LogCapture::Clear();
  auto t = std::make_shared<LogTrace>(CC_LOG_DEBUG, &LogCapture::Sink);
  LogSomething(t, CC_LOG_INFO, "");
  // 2047 characters plus the terminating null make 2048 bytes, the longest message that gets
  // through; one more character drops the line whole rather than cutting it.
  std::string fits(2047, 'a');
  std::string tooLong(2048, 'b');
  LogSomething(t, CC_LOG_INFO, fits.c_str());
  LogSomething(t, CC_LOG_INFO, tooLong.c_str());
  ASSERT_EQ(LogCapture::Lines().size(), 1u);
  EXPECT_NE(LogCapture::Lines()[0].find(fits), std::string::npos);
  // No callback: nothing to deliver, nothing breaks.
  auto silent = std::make_shared<LogTrace>(CC_LOG_DEBUG, nullptr);
  LogSomething(silent, CC_LOG_INFO, "x");
  std::shared_ptr<LogTrace> none;
  // CC_LOG must accept an empty pointer, so callers can log before a LogTrace is registered.
  LogSomething(none, CC_LOG_INFO, "x");
}

TEST(CcLogTrace, CurrentTimeStamp) {
  char buf[64];
  size_t n = FillCurrentTime(buf, sizeof(buf));
  // 10 characters of date, a space and 12 of time with milliseconds; the terminating null is not
  // counted.
  EXPECT_EQ(n, 23u);
  EXPECT_TRUE(std::regex_match(std::string(buf), std::regex(R"(\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3})")));
}
