/*
 * Checks the text, level and delivery of log lines, the start and end lines of a scoped trace, and
 * the clock and wrap-around helpers. A log line is a temporary stream that hands its text to the
 * installed sink, or to standard output when the sink is null, by the end of the statement. Sink
 * and level outlast that statement, so tests that change them by hand set them back or install a
 * capture. Elapsed times are tested on a fake clock.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "common/StreamCarrierCommon.h"
#include "common/TransportLog.h"
#include "sc_test_support.h"

using sctest::LogCapture;

namespace {

struct LineCase {
    uint32_t id;
    const char* file;
    const char* function;
    std::string expected;
};

TEST(TrasnsportStreamTest, PrefixTable)
{
    // An id prints modulo 100, yet only id 0 itself leaves the block out: 100 gives [ID:0] and
    // 1234 gives [ID:34]. The location block needs both file and function; with either one null it
    // is dropped along with the line number.
    const LineCase cases[] = {
        {0, "RtcHeartbeat.cpp", "Start", "[RtcHeartbeat.cpp:42 Start]text 7"},
        {100, "RtcHeartbeat.cpp", "Start", "[ID:0][RtcHeartbeat.cpp:42 Start]text 7"},
        {1234, "RtcHeartbeat.cpp", "Start", "[ID:34][RtcHeartbeat.cpp:42 Start]text 7"},
        {3, nullptr, "Start", "[ID:3]text 7"},
        {3, "RtcHeartbeat.cpp", nullptr, "[ID:3]text 7"},
        {0, nullptr, nullptr, "text 7"},
    };
    LogCapture capture;
    for (const auto& c : cases) {
        capture.Clear();
        ExtLogInfo info;
        info.instanceId = c.id;
        TrasnsportStream(TRANS_LOG_WARN, info, c.file, 42, c.function) << "text " << 7;
        auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0].text, c.expected) << "id " << c.id;
        EXPECT_EQ(lines[0].level, TRANS_LOG_WARN);
    }
    capture.Clear();
    TrasnsportStream(TRANS_LOG_ERROR, "a.cpp", 1, "f") << "x" << -5 << 'c' << std::string("s") << 18446744073709551615ull;
    EXPECT_EQ(capture.Lines().at(0).text, "[a.cpp:1 f]x-5cs18446744073709551615");
}

TEST(TrasnsportStreamTest, LinesBelowTheLevelAreNeitherFormattedNorDelivered)
{
    LogCapture capture;
    ExtLogInfo info;
    // Counts how often the operand is evaluated. Debug is skipped at info level, so only
    // TRANS_LOGI and the later TRANS_LOGD call it: 2.
    int formatted = 0;
    auto text = [&formatted] {
        ++formatted;
        return "text";
    };
    SetTransportLogLevel(TRANS_LOG_INFO);
    TRANS_LOGD(info) << text();
    TRANS_LOGI(info) << text();
    // A line without operands is still delivered, which is why three lines arrive for two
    // formatted texts.
    TRANS_LOGE(info);
    SetTransportLogLevel(TRANS_LOG_DEBUG);
    TRANS_LOGD(info) << text();
    EXPECT_EQ(formatted, 2);
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 3u);
    EXPECT_EQ(lines[0].level, TRANS_LOG_INFO);
    EXPECT_EQ(lines[1].level, TRANS_LOG_ERROR);
    EXPECT_EQ(lines[2].level, TRANS_LOG_DEBUG);
    // A single statement under if/else, as callers write it.
    SetTransportLogLevel(TRANS_LOG_ERROR);
    // formatted is 2, so the first branch runs and its warning is below the error level. If the
    // macro opened a bare if, the else would bind to that one, the error line would be written,
    // and the counts would become 3 and 4.
    if (formatted > 0)
        TRANS_LOGW(info) << text();
    else
        TRANS_LOGE(info) << text();
    SetTransportLogLevel(TRANS_LOG_DEBUG);
    EXPECT_EQ(formatted, 2);
    EXPECT_EQ(capture.Lines().size(), 3u);
}

// A sink that logs while it is handed a line: both lines arrive whole, and a
// format flag of one line does not carry into the next.
std::vector<std::string> g_nested;
void NestingSink(TransportLogLevel&, const std::string& line)
{
    g_nested.push_back(line);
    // The line is stored before this test, so only the first one triggers a nested write;
    // otherwise the sink would call itself without end. That write runs inside the outer delivery,
    // so a plain lock held around the callback would hang here.
    if (g_nested.size() == 1) {
        TrasnsportStream(TRANS_LOG_INFO, "n.cpp", 2, "inner") << "inner " << 10;
    }
}

TEST(TrasnsportStreamTest, SinkThatLogsGetsBothLinesWhole)
{
    g_nested.clear();
    SetTransportLogCallback(&NestingSink);
    TrasnsportStream(TRANS_LOG_INFO, "o.cpp", 1, "outer") << "outer " << std::hex << 255;
    TrasnsportStream(TRANS_LOG_INFO, "o.cpp", 3, "after") << "after " << 255;
    SetTransportLogCallback(nullptr);
    EXPECT_THAT(g_nested, testing::ElementsAre("[o.cpp:1 outer]outer ff", "[n.cpp:2 inner]inner 10",
                                               "[o.cpp:3 after]after 255"));
}

TEST(TrasnsportStreamTest, MacroPassesTheBaseName)
{
    LogCapture capture;
    ExtLogInfo info;
    info.instanceId = 3;
    TRANS_LOGI(info) << "Begin to Start Heartbeat";
    auto lines = capture.Lines();
    ASSERT_EQ(lines.size(), 1u);
    // Googletest puts the test's code in a method named TestBody, which the macro picks up as the
    // function. The line number is left open so that edits above do not break the match.
    EXPECT_THAT(lines[0].text, testing::MatchesRegex(R"(\[ID:3\]\[test_log\.cpp:[0-9]+ TestBody\]Begin to Start Heartbeat)"));
    EXPECT_STREQ(TransportFileName("/a/b/c.cpp"), "c.cpp");
    EXPECT_STREQ(TransportFileName("c.cpp"), "c.cpp");
}

TEST(TrasnsportStreamTest, StandardOutputWithoutSinkRunsLinesTogether)
{
    SetTransportLogCallback(nullptr);
    testing::internal::CaptureStdout();
    TrasnsportStream(TRANS_LOG_INFO, "f.cpp", 1, "g") << "one";
    TrasnsportStream(TRANS_LOG_INFO, nullptr, 0, nullptr) << "two";
    // No line end is added after either line, and the second has no prefix because its file and
    // function are null.
    EXPECT_EQ(testing::internal::GetCapturedStdout(), "[f.cpp:1 g]onetwo");
}

void ThrowingSink(TransportLogLevel&, const std::string&)
{
    throw std::runtime_error("sink failed");
}

TEST(TrasnsportStreamTest, ThrowingSinkDropsTheLine)
{
    SetTransportLogCallback(&ThrowingSink);
    // The line goes out as the temporary is destroyed. An exception leaving a destructor normally
    // ends the process, so it has to be caught inside.
    EXPECT_NO_THROW({ TrasnsportStream(TRANS_LOG_ERROR, "f.cpp", 1, "g") << "dropped"; });
    LogCapture capture;  // the process goes on and later lines arrive
    TrasnsportStream(TRANS_LOG_ERROR, "f.cpp", 1, "g") << "kept";
    EXPECT_EQ(capture.Count("kept"), 1u);
}

std::atomic<int> g_otherSinkLines{0};
void OtherSink(TransportLogLevel&, const std::string&)
{
    ++g_otherSinkLines;
}

// Replacing the sink while lines are written: every line reaches one of the
// two sinks, whole (the thread sanitizer build checks the pointer handover).
TEST(TrasnsportStreamTest, SinkReplacedWhileEightThreadsWrite)
{
    LogCapture capture;
    g_otherSinkLines = 0;
    constexpr int kThreads = 8;
    constexpr int kLines = 2000;
    std::atomic<bool> go{false};
    std::vector<std::thread> writers;
    for (int t = 0; t < kThreads; ++t) {
        writers.emplace_back([&go, t]() {
            // Holds the writers until all have been created, so that their lines overlap with the
            // sink changes below.
            while (!go) {
            }
            ExtLogInfo info;
            info.instanceId = static_cast<uint32_t>(t + 1);
            for (int i = 0; i < kLines; ++i) {
                TrasnsportStream(TRANS_LOG_DEBUG, info, "w.cpp", i, "w") << "line " << i;
            }
        });
    }
    go = true;
    for (int i = 0; i < 200; ++i) {
        // The last index, 199, is odd, so the capture's sink is the one left in place.
        SetTransportLogCallback(i % 2 == 0 ? &OtherSink : &sctest::CaptureSink);
        std::this_thread::yield();
    }
    // Both counts are final only after the joins; together they must give 8 x 2000 = 16000 lines.
    for (auto& w : writers) {
        w.join();
    }
    auto lines = capture.Lines();
    EXPECT_EQ(lines.size() + static_cast<size_t>(g_otherSinkLines.load()), size_t{kThreads * kLines});
    for (const auto& l : lines) {
        ASSERT_THAT(l.text, testing::MatchesRegex(R"(\[ID:[1-8]\]\[w\.cpp:[0-9]+ w\]line [0-9]+)"));
    }
}

TEST(TrasnsportStreamTest, FunctionTraceLogFlagsAbove50Ms)
{
    LogCapture capture;
    sctest::FakeClock clock;
    ExtLogInfo info;
    info.instanceId = 2;
    for (int ms : {50, 51}) {
        capture.Clear();
        {
            // The start line is written on construction and the end line when the block closes, so
            // the clock has to move between the two. 50 ms is the last value without the remark,
            // 51 the first with it.
            FunctionTraceLog trace(TRANS_LOG_INFO, info, "c.cpp", 9, "Op", "#QUICK-api");
            clock.AdvanceMs(ms);
        }
        auto lines = capture.Lines();
        ASSERT_EQ(lines.size(), 2u);
        EXPECT_EQ(lines[0].text, "[ID:2][c.cpp:9 Op]#QUICK-api start");
        std::string end = "[ID:2][c.cpp:9 Op]#QUICK-api end, time consumed: " + std::to_string(ms);
        EXPECT_EQ(lines[1].text, ms > 50 ? end + ", must check." : end);
    }
    capture.Clear();
    { FunctionTraceLog trace(TRANS_LOG_DEBUG, info, "c.cpp", 9, "Op", nullptr); }
    EXPECT_EQ(capture.Lines().at(1).text, "[ID:2][c.cpp:9 Op]nullptr end, time consumed: 0");
}

TEST(StreamCarrierCommonTest, U32AndU16DifferenceTables)
{
    const struct {
        uint32_t a, b, want;
    } u32[] = {{0, 1, 4294967295u}, {5, 3, 2}, {3, 5, 4294967294u}, {0x80000000u, 0, 0x80000000u}};
    for (const auto& c : u32) {
        EXPECT_EQ(StreamCarrierCommon::SystemU32Dif(c.a, c.b), c.want);
        EXPECT_EQ(StreamCarrierCommon::RtcTimeDiffU32(c.a, c.b), c.want);
    }
    const struct {
        uint16_t a, b;
        int32_t want;
    } u16[] = {{0, 65535, 1},     {65535, 0, -1},     {32768, 0, 32768}, {32769, 0, -32767},
               {0, 32768, -32768}, {0, 32769, 32767}, {7, 7, 0},         {100, 40, 60}};
    // The 16-bit difference is signed and takes the short way round: 0 - 65535 is -65535, plus
    // 65536 gives 1. A distance of exactly 32768 keeps its sign, while 32769 - 0 becomes -32767.
    for (const auto& c : u16) {
        EXPECT_EQ(StreamCarrierCommon::SystemU16Dif(c.a, c.b), c.want) << c.a << " - " << c.b;
    }
}

TEST(StreamCarrierCommonTest, ClocksReadTheirSources)
{
    int64_t wallBefore = StreamCarrierCommon::GetCurTime();
    EXPECT_GT(wallBefore, 1600000000000LL);  // ms since 1970
    EXPECT_NEAR(static_cast<double>(StreamCarrierCommon::RtcGetSystemTimestamp()), static_cast<double>(wallBefore), 1000.0);
    EXPECT_NEAR(static_cast<double>(GetTickCount()), static_cast<double>(StreamCarrierCommon::GetSysMSTime()), 5.0);
    EXPECT_NEAR(static_cast<double>(GetTickCount()), static_cast<double>(StreamCarrierCommon::MillisecondTimestamp()), 5.0);

    sctest::FakeClock clock(1000);
    EXPECT_EQ(GetTickCount(), 1000);
    // Setting the wall clock back one hour must move GetCurTime but not the tick count.
    clock.StepWallMs(-3600000);
    EXPECT_EQ(GetTickCount(), 1000);
    EXPECT_EQ(StreamCarrierCommon::GetCurTime(), 1700000000000LL + 1000 - 3600000);
}

}  // namespace
