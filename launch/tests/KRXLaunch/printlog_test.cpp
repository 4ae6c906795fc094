/*
 * Checks what PrintLog writes to its file and to standard output, and what getTimeAndPrint prints
 * and returns. The log opens under a relative name, so each fixture test moves into a temporary
 * directory of its own and reads the file there, then closes the log, moves back and deletes the
 * directory.
 */
#include <gtest/gtest.h>

#include <string>
#include <unistd.h>

#include "LaunchTestUtil.h"
#include "PrintLog.h"

using namespace launchtest;

// The log stream is global, and other tests of this program may have left it
// open elsewhere: each test starts it closed, as a new process has it.
class PrintLogTest : public ::testing::Test {
protected:
  void SetUp() override {
    CloseLogFile();
    logFile.clear();
    dir = MakeTempDir();
    ASSERT_FALSE(dir.empty());
    // The old directory is saved before the change, as TearDown needs it to get back.
    ASSERT_EQ(getcwd(old, sizeof old), old);
    ASSERT_EQ(chdir(dir.c_str()), 0);
  }
  void TearDown() override {
    CloseLogFile();
    (void)!chdir(old);
    RemoveTree(dir);
  }
  std::string LogText() { return ReadFile(dir + "/" + KRX_LAUNCH_LOG_NAME); }
  std::string dir;
  char old[4096];
};

TEST_F(PrintLogTest, FirstEntryOpensTheRelativeFileAndLaterEntriesFollowAMarker) {
  testing::internal::CaptureStdout();
  PrintLog("/src/dir/file.cpp", 12, "main", "hello %d", 5);
  PrintLog("C:\\win\\other.cpp", 3, "f", "second\n");
  std::string out = testing::internal::GetCapturedStdout();
  // Both kinds of slash end the directory part of a source path. A newline is added only to a
  // message without one, so "second\n" is not doubled in the file; standard output gets one more
  // newline after either entry.
  EXPECT_EQ(LogText(), "logFile reopened\n[file.cpp:12][main]hello 5\nPrintLog\n[other.cpp:3][f]second\n");
  EXPECT_EQ(out, "print buffer[file.cpp:12][main]hello 5\n\nprint buffer[other.cpp:3][f]second\n\n");
}

TEST_F(PrintLogTest, EntriesOverTheLimitAreDroppedWhole) {
  // Prefix "[x.cpp:1][f]" is 12 bytes: at most 1022 - 12 message characters fit.
  const std::string fits(1010, 'a');
  const std::string tooLong(1011, 'b');
  testing::internal::CaptureStdout();
  PrintLog("x.cpp", 1, "f", "%s", fits.c_str());
  PrintLog("x.cpp", 1, "f", "%s", tooLong.c_str());
  std::string out = testing::internal::GetCapturedStdout();
  std::string log = LogText();
  EXPECT_NE(log.find("[x.cpp:1][f]" + fits + "\n"), std::string::npos);
  EXPECT_EQ(log.find("bbb"), std::string::npos);
  EXPECT_EQ(out.find("bbb"), std::string::npos);
  // The dropped entry still leaves its marker, so the file holds 17 + 12 + 1010 + 1 + 9 = 1049
  // bytes.
  EXPECT_EQ(log.size(), std::string("logFile reopened\n").size() + 12 + 1010 + 1 + std::string("PrintLog\n").size());
}

// The first entry after a close opens the file anew and discards its old content.
TEST_F(PrintLogTest, ANewRunEmptiesTheFile) {
  WriteFile(dir + "/" + KRX_LAUNCH_LOG_NAME, "old run\n");
  PrintLog("a.cpp", 1, "f", "new");
  EXPECT_EQ(LogText(), "logFile reopened\n[a.cpp:1][f]new\n");
}

TEST(GetTimeAndPrint, PrintsTheLocalTimeAndReturnsSeconds) {
  testing::internal::CaptureStdout();
  time_t t = getTimeAndPrint();
  std::string out = testing::internal::GetCapturedStdout();
  // The clock may move on between the two readings, hence the tolerance.
  EXPECT_NEAR(static_cast<double>(t), static_cast<double>(time(nullptr)), 2.0);
  ASSERT_EQ(out.rfind("Time:", 0), 0u);
  // The time itself varies, so only the length is compared: 5 for the label, 19 for the time and 1
  // for the newline.
  EXPECT_EQ(out.size(), std::string("Time:2026-01-01 00:00:00\n").size());
}
