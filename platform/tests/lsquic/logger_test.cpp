// Logger: per-module levels, timestamp styles, line layouts, long lines.
#include <gtest/gtest.h>

#include <regex>
#include <string>
#include <vector>

#include "lsquic_logger.h"

namespace {

// Points the logger at an in-memory sink and compares the exact text it writes. The fixture
// installs capture_if with its own Capture as context, so that a line written by the logger
// becomes one entry in cap.lines. Sink, timestamp style and levels are global to the process,
// which is why SetUp and TearDown both set them. Tests clear cap.lines after any set-up that may
// log, and then count and compare what follows.
struct Capture
{
    static int log_buf(void *ctx, const char *buf, size_t len)
    {
        static_cast<Capture *>(ctx)->lines.emplace_back(buf, len);
        return 0;
    }
    std::vector<std::string> lines;
};

const lsquic_logger_if capture_if = { Capture::log_buf };

struct LoggerTest : ::testing::Test
{
    // The lines are cleared last because initialising the logger may itself write one.
    void SetUp() override { lsquic_logger_init(&capture_if, &cap, LLTS_NONE); lsquic_set_log_level("debug"); cap.lines.clear(); }
    // cap is destroyed with the fixture, so the logger must not be left pointing at it.
    void TearDown() override { lsquic_logger_init(nullptr, nullptr, LLTS_NONE); lsquic_set_log_level("warn"); }
    Capture cap;
};

// Setting the logger writes its own debug line only when debug is asked for.
TEST_F(LoggerTest, InitLogsAtItsLevelOnly)
{
    for (const char *level : { "warn", "debug" })
    {
        SCOPED_TRACE(level);
        cap.lines.clear();
        // The level has to be set before the init call, whose own line is judged by the level in
        // force at that moment.
        lsquic_set_log_level(level);
        lsquic_logger_init(&capture_if, &cap, LLTS_NONE);
        bool said = false;
        for (const std::string &l : cap.lines)
            said |= l.find("lsquic_logger_init called") != std::string::npos;
        EXPECT_EQ(std::string(level) == "debug", said);
    }
}

TEST_F(LoggerTest, PerModuleLevels)
{
    ASSERT_EQ(0, lsquic_set_log_level("WARN"));
    for (auto level : lsq_log_levels)
        EXPECT_EQ(LSQ_LOG_WARN, level);
    // Modules that are not named keep their level, as sendctl shows below.
    ASSERT_EQ(0, lsquic_logger_lopt("engine=debug,conn=info,cubic=error"));
    EXPECT_EQ(LSQ_LOG_DEBUG, lsq_log_levels[LSQLM_ENGINE]);
    EXPECT_EQ(LSQ_LOG_INFO, lsq_log_levels[LSQLM_CONN]);
    EXPECT_EQ(LSQ_LOG_ERROR, lsq_log_levels[LSQLM_CUBIC]);
    EXPECT_EQ(LSQ_LOG_WARN, lsq_log_levels[LSQLM_SENDCTL]);
    // A bad item changes nothing.
    EXPECT_EQ(-1, lsquic_logger_lopt("engine=warn,nosuchmodule=debug"));
    EXPECT_EQ(-1, lsquic_logger_lopt("engine=loud"));
    // Still debug from the first list: the valid engine=warn in front of the unknown module was
    // not applied either.
    EXPECT_EQ(LSQ_LOG_DEBUG, lsq_log_levels[LSQLM_ENGINE]);
    // An empty module name sets every module.
    ASSERT_EQ(0, lsquic_logger_lopt("=notice"));
    for (auto level : lsq_log_levels)
        EXPECT_EQ(LSQ_LOG_NOTICE, level);
    EXPECT_EQ(-1, lsquic_set_log_level("verbose"));
    for (const char *name : { "EMERG", "ERROR", "WARN", "INFO", "DEBUG" })
        EXPECT_EQ(0, lsquic_set_log_level(name)) << name;

    // Only lines at or under the module's level are written.
    lsquic_logger_lopt("=error,conn=debug");
    const lsquic_cid_t cid = { 1, { 0xAB } };
    // The level check is made here by the caller, before the log function is called.
    if (LSQ_LOG_ENABLED_EXT(LSQ_LOG_DEBUG, LSQLM_ENGINE))
        lsquic_logger_log1(LSQ_LOG_DEBUG, LSQLM_ENGINE, "not written");
    if (LSQ_LOG_ENABLED_EXT(LSQ_LOG_DEBUG, LSQLM_CONN))
        lsquic_logger_log2(LSQ_LOG_DEBUG, LSQLM_CONN, &cid, "written");
    // The count also shows that none of the level changes above wrote a line.
    ASSERT_EQ(1u, cap.lines.size());
    EXPECT_EQ("[DEBUG] [QUIC:AB] conn: written\n", cap.lines[0]);

    // The modules and their order.
    const std::vector<std::string> want = { "conn", "engine", "sendctl", "pacer", "cubic", "bbr",
                                            "adaptive-cc", "logger" };
    for (const auto &m : want)
        EXPECT_GE(lsquic_logger_name2module(m.c_str()), 1) << m;
    EXPECT_EQ(LSQLM_CUBIC + 1, (int) LSQLM_CCPERCEPT);
    EXPECT_EQ(LSQLM_CUBIC + 2, (int) LSQLM_ADAPTIVE_CC);
    EXPECT_STREQ("ccpercept", lsquic_logger_modules[LSQLM_CCPERCEPT]);
    // The position in this list is the numeric level, from 0 for EMERG to 7 for DEBUG.
    const char *names[] = { "EMERG", "ALERT", "CRIT", "ERROR", "WARN", "NOTICE", "INFO", "DEBUG" };
    for (int i = 0; i < N_LSQUIC_LOG_LEVELS; ++i)
        EXPECT_STREQ(names[i], lsq_loglevel2str[i]);
}

TEST_F(LoggerTest, TimestampStylesAndLineLayouts)
{
    // 2026-12-15 12:34:56.789012 local time
    struct tm tm{};
    // tm_year counts from 1900 and tm_mon from 0, so 126 and 11 mean December 2026. With tm_isdst
    // at -1, mktime works out daylight saving itself.
    tm.tm_year = 126; tm.tm_mon = 11; tm.tm_mday = 15;
    tm.tm_hour = 12; tm.tm_min = 34; tm.tm_sec = 56; tm.tm_isdst = -1;
    const lsquic_time_t t = (lsquic_time_t) mktime(&tm) * 1000000 + 789012;
    // Indexed by style number. The millisecond styles cut the fraction, so 789012 us prints as
    // .789.
    const char *want[N_LLTS] = {
        "",
        "12:34:56.789 ",
        "2026-12-15 12:34:56.789 ",
        "1215/123456.789012 ",
        "12:34:56.789012 ",
        "2026-12-15 12:34:56.789012 ",
    };
    for (unsigned style = 0; style < N_LLTS; ++style)
    {
        char buf[64];
        const int n = lsquic_logger_format_timestamp(buf, sizeof(buf), style, t);
        EXPECT_EQ(std::string(want[style]), std::string(buf, (size_t) n)) << style;
    }

    const lsquic_cid_t cid = { 4, { 0x0A, 0x0B, 0x0C, 0x0D } };
    // Lines logged below carry the current time, so only the shape of the timestamp can be
    // checked, by the same style index.
    const std::regex prefix[N_LLTS] = {
        std::regex(""),
        std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
        std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{3} "),
        std::regex("\\d{4}/\\d{6}\\.\\d{6} "),
        std::regex("\\d\\d:\\d\\d:\\d\\d\\.\\d{6} "),
        std::regex("\\d{4}-\\d\\d-\\d\\d \\d\\d:\\d\\d:\\d\\d\\.\\d{6} "),
    };
    // The stream id is printed in decimal: 0x12345678 is 305419896.
    const std::string bodies[] = {
        "[WARN] no module\n",
        "[WARN] engine: engine-wide\n",
        "[WARN] [QUIC:0A0B0C0D] conn: per connection\n",
        "[WARN] [QUIC:0A0B0C0D-305419896] stream: per stream\n",
    };
    for (unsigned style = 0; style < N_LLTS; ++style)
    {
        lsquic_logger_init(&capture_if, &cap, (enum lsquic_logger_timestamp_style) style);
        // Drops the line that init writes at debug level, so that exactly the four calls below are
        // counted.
        cap.lines.clear();
        lsquic_logger_log0(LSQ_LOG_WARN, "%s", "no module");
        lsquic_logger_log1(LSQ_LOG_WARN, LSQLM_ENGINE, "%s", "engine-wide");
        lsquic_logger_log2(LSQ_LOG_WARN, LSQLM_CONN, &cid, "per %s", "connection");
        lsquic_logger_log3(LSQ_LOG_WARN, LSQLM_STREAM, &cid, 0x12345678, "per stream");
        ASSERT_EQ(4u, cap.lines.size());
        for (size_t i = 0; i < 4; ++i)
        {
            const std::string &line = cap.lines[i];
            // Keeps the subtraction below from wrapping around on a short line.
            ASSERT_GE(line.size(), bodies[i].size());
            const std::string pre = line.substr(0, line.size() - bodies[i].size());
            // regex_match has to cover the whole prefix, so style 0 passes only when nothing
            // stands before the body.
            EXPECT_TRUE(std::regex_match(pre, prefix[style])) << style << ": " << line;
            EXPECT_EQ(bodies[i], line.substr(pre.size())) << style;
        }
    }
}

TEST_F(LoggerTest, LineLongerThanTheBufferIsCutAndMarked)
{
    const std::string msg(9000, 'x');
    // An arbitrary value, to show that logging leaves the caller's errno as it was.
    errno = 1234;
    lsquic_logger_log1(LSQ_LOG_ERROR, LSQLM_CONN, "%s", msg.c_str());
    EXPECT_EQ(1234, errno);
    ASSERT_EQ(1u, cap.lines.size());
    const std::string &line = cap.lines[0];
    EXPECT_EQ((size_t) LSQUIC_LOGGER_BUF_SZ - 1, line.size());
    const std::string header = "[ERROR] conn: ";
    // The size reported is what the whole line would have needed: 14 for the header, 9000 for the
    // message, and 2 for the newline and the terminating zero, 9016 in all.
    const std::string mark = "<truncated, need " + std::to_string(header.size() + msg.size() + 2)
                           + " bytes>\n";
    EXPECT_EQ(0u, line.find(header));
    ASSERT_GE(line.size(), mark.size());
    EXPECT_EQ(mark, line.substr(line.size() - mark.size()));
    // Just under the limit: whole.
    cap.lines.clear();
    // The longest message that still fits: header, text, newline and terminating zero fill the
    // buffer exactly.
    const std::string fits(LSQUIC_LOGGER_BUF_SZ - header.size() - 2, 'y');
    lsquic_logger_log1(LSQ_LOG_ERROR, LSQLM_CONN, "%s", fits.c_str());
    ASSERT_EQ(1u, cap.lines.size());
    EXPECT_EQ(header + fits + "\n", cap.lines[0]);
}

TEST_F(LoggerTest, FileStreamAndLogCallbackStore)
{
    char *text = nullptr;
    size_t len = 0;
    FILE *f = open_memstream(&text, &len);
    ASSERT_NE(nullptr, f);
    lsquic_log_to_fstream(f, LLTS_NONE);
    lsquic_logger_log1(LSQ_LOG_INFO, LSQLM_ENGINE, "to a file");
    // open_memstream updates text and len only on a flush or close, so they cannot be read before
    // this.
    fflush(f);
    EXPECT_NE(std::string::npos, std::string(text, len).find("[INFO] engine: to a file\n"));
    // Takes the stream away from the logger before it is closed, as a later line would otherwise
    // go to a dead FILE.
    lsquic_logger_init(nullptr, nullptr, LLTS_NONE);
    fclose(f);
    // The buffer belongs to the caller once the stream is closed, and has to be freed after
    // fclose, not before.
    free(text);

    // Without captures the lambda converts to a plain function pointer, which can be stored and
    // compared.
    auto cb = [](const char *, size_t) {};
    set_log_callback(cb, 5);
    EXPECT_EQ((lsquic_log_cb_f) cb, lsquic_get_log_callback());
    set_log_callback(nullptr, 5);
    EXPECT_EQ(nullptr, lsquic_get_log_callback());
}

}  // namespace
