// The log callback: timestamp styles, lines without newline, long lines,
// a null function, errno.
#include "ext_util.h"

#include <ctype.h>
#include <errno.h>


using namespace ext_test;

namespace {

// Feeds messages to the logger and compares the lines that come out, character for character where
// it can. The tests install LogCapture::Cb with set_log_callback, write through the
// lsquic_logger_log functions and read the lines back from static lists. Those lists outlive a
// test, so they are cleared before lines are counted. A second logger with a list of its own takes
// over from the callback in one test. The fixture raises the level to debug, then puts back warn
// and a null callback.
struct OtherLogger
{
    static std::vector<std::string> &Lines() { static std::vector<std::string> v; return v; }
    static int LogBuf(void *, const char *buf, size_t len)
    {
        Lines().emplace_back(buf, len);
        return 0;
    }
};

// The line is the stamp, then text; in the stamp pattern '9' is any digit.
bool
stamped (const std::string &line, const std::string &stamp, const std::string &text)
{
    // Equal length comes first: it keeps line[i] in range and rules out anything extra, such as a
    // trailing newline.
    if (line.size() != stamp.size() + text.size())
        return false;
    for (size_t i = 0; i < stamp.size(); ++i)
        if (stamp[i] == '9' ? !isdigit((unsigned char) line[i]) : line[i] != stamp[i])
            return false;
    return line.compare(stamp.size(), std::string::npos, text) == 0;
}

const lsquic_cid_t kCid = { 4, { 0x04, 0x03, 0x02, 0x01 } };

struct LogCb : ::testing::Test
{
    void SetUp() override
    {
        LogCapture::Lines().clear();
        lsquic_set_log_level("debug");
    }
    void TearDown() override
    {
        lsquic_set_log_level("warn");
        set_log_callback(nullptr, 0);
    }
};

TEST_F(LogCb, TimestampStylesAndTheLineLayouts)
{
    // The order of rows matters: style 6 is expected to keep the style set before it, so its row
    // must follow that of 5.
    struct Row { unsigned style; const char *prefix; } rows[] = {
        { 0, "" },
        { 1, "99:99:99.999 " },
        { 2, "9999-99-99 99:99:99.999 " },
        { 3, "9999/999999.999999 " },
        { 4, "99:99:99.999999 " },
        { 5, "9999-99-99 99:99:99.999999 " },
        { 6, "9999-99-99 99:99:99.999999 " },     // keeps 5
    };
    for (const Row &r : rows)
    {
        SCOPED_TRACE(r.style);
        LogCapture::Lines().clear();
        set_log_callback(LogCapture::Cb, r.style);
        // Installing the callback logs a debug line of its own. With the four messages below that
        // makes 5.
        ASSERT_EQ(1u, LogCapture::Lines().size());
        EXPECT_TRUE(stamped(LogCapture::Lines()[0], r.prefix,
                            "[DEBUG] logger: lsquic_logger_init called")) << LogCapture::Lines()[0];
        lsquic_logger_log2(LSQ_LOG_WARN, LSQLM_CONN, &kCid, "conn %d", 1);
        lsquic_logger_log3(LSQ_LOG_INFO, LSQLM_STREAM, &kCid, 8, "stream");
        lsquic_logger_log0(LSQ_LOG_ERROR, "bare");
        lsquic_logger_log1(LSQ_LOG_NOTICE, LSQLM_CCPERCEPT, "module");
        ASSERT_EQ(5u, LogCapture::Lines().size());
        const auto &l = LogCapture::Lines();
        EXPECT_TRUE(stamped(l[1], r.prefix, "[WARN] [QUIC:04030201] conn: conn 1")) << l[1];
        EXPECT_TRUE(stamped(l[2], r.prefix, "[INFO] [QUIC:04030201-8] stream: stream")) << l[2];
        EXPECT_TRUE(stamped(l[3], r.prefix, "[ERROR] bare")) << l[3];
        EXPECT_TRUE(stamped(l[4], r.prefix, "[NOTICE] ccpercept: module")) << l[4];
    }
}

TEST_F(LogCb, LinesCarryNoNewlineAlsoAfterAnotherLogger)
{
    set_log_callback(LogCapture::Cb, 0);
    lsquic_logger_log1(LSQ_LOG_WARN, LSQLM_ENGINE, "one");
    ASSERT_FALSE(LogCapture::Lines().empty());
    for (const auto &l : LogCapture::Lines())
        EXPECT_EQ(std::string::npos, l.find('\n')) << l;
    static const lsquic_logger_if other = { OtherLogger::LogBuf };
    OtherLogger::Lines().clear();
    lsquic_logger_init(&other, nullptr, LLTS_NONE);
    lsquic_logger_log1(LSQ_LOG_WARN, LSQLM_ENGINE, "two");
    ASSERT_EQ(2u, OtherLogger::Lines().size());
    EXPECT_EQ("[WARN] engine: two", OtherLogger::Lines()[1]);
}

TEST_F(LogCb, LongMessageIsCutWithTheNeededSize)
{
    set_log_callback(LogCapture::Cb, 0);
    LogCapture::Lines().clear();
    const std::string msg(9000, 'x');
    lsquic_logger_log1(LSQ_LOG_WARN, LSQLM_ENGINE, "%s", msg.c_str());
    ASSERT_EQ(1u, LogCapture::Lines().size());
    const std::string &l = LogCapture::Lines()[0];
    EXPECT_LT(l.size(), (size_t) LSQUIC_LOGGER_BUF_SZ);
    // Style 0 adds no stamp, so the header is 15 characters and the note must read 15 + 9000 + 2 =
    // 9017 bytes.
    const std::string header = "[WARN] engine: ";
    const std::string note = "<truncated, need " + std::to_string(header.size() + 9000 + 2)
                           + " bytes>";
    // Without this check a line shorter than the note would wrap the subtraction below, and substr
    // would throw.
    ASSERT_GT(l.size(), note.size());
    EXPECT_EQ(note, l.substr(l.size() - note.size()));
    EXPECT_EQ(0u, l.compare(0, header.size(), header));
}

TEST_F(LogCb, NullFunctionDropsEveryLineAndErrnoStays)
{
    set_log_callback(LogCapture::Cb, 0);
    LogCapture::Lines().clear();
    // Code may log between a failed call and reading errno, so the value must survive the
    // formatting and the callback.
    errno = EADDRINUSE;
    lsquic_logger_log1(LSQ_LOG_WARN, LSQLM_ENGINE, "kept %d", 1);
    EXPECT_EQ(EADDRINUSE, errno);
    EXPECT_EQ(1u, LogCapture::Lines().size());
    set_log_callback(nullptr, 0);
    EXPECT_EQ(nullptr, lsquic_get_log_callback());
    lsquic_logger_log1(LSQ_LOG_ERROR, LSQLM_ENGINE, "dropped");
    // A value other than the first, so a leftover EADDRINUSE cannot pass the check.
    errno = ETIMEDOUT;
    lsquic_logger_log2(LSQ_LOG_ERROR, LSQLM_CONN, &kCid, "dropped too");
    EXPECT_EQ(ETIMEDOUT, errno);
    EXPECT_EQ(1u, LogCapture::Lines().size());
}

}  // namespace
