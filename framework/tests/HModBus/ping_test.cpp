/*
 * Checks the ping task by what it logs at info level: first the command text, then the output or a
 * failure note. Most cases put a fake ping script first on PATH that echoes its arguments, so the
 * log shows exactly how the address was passed. Teardown removes the sink and restores PATH. The
 * last test runs the real ping against loopback and is skipped where that cannot work.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"
#include "HModBus.h"

namespace {

class PingTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_);
      if (r.level == HLOG_INFO) {
        info_.push_back(r.text);
      }
    });
  }
  void TearDown() override
  {
    HJournal::GetInstance()->SetCaptureSink(nullptr);
    // An empty dir_ means UseFakePing never ran, so PATH was not changed and there is nothing to
    // delete.
    if (!dir_.empty()) {
      setenv("PATH", oldPath_.c_str(), 1);
      std::filesystem::remove_all(dir_);
    }
  }
  // A ping first on PATH that prints each argument it got on a line of its own.
  void UseFakePing()
  {
    dir_ = (std::filesystem::temp_directory_path() / "pingXXXXXX").string();
    ASSERT_NE(mkdtemp(dir_.data()), nullptr);
    const std::string script = dir_ + "/ping";
    std::ofstream(script) << "#!/bin/sh\nfor a in \"$@\"; do echo \"arg[$a]\"; done\n";
    // Without the execute bit the PATH search would pass over this script and find the real ping.
    chmod(script.c_str(), 0700);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  std::vector<std::string> Info()
  {
    std::lock_guard<std::mutex> lock(m_);
    return info_;
  }
  std::mutex m_;
  std::vector<std::string> info_;
  std::string dir_;
  std::string oldPath_;
};

TEST_F(PingTest, AddressIsTheOneTargetArgument)
{
  UseFakePing();
  CheckNetworkConnectedIPTask("127.0.0.1");
  auto info = Info();
  ASSERT_EQ(info.size(), 2u);
  EXPECT_EQ(info[0], "ping qor:cmd=ping 127.0.0.1");
  EXPECT_EQ(info[1], "arg[127.0.0.1]\narg[-c]\narg[4]\n");

  info_.clear();
  CheckNetworkConnectedIPTask("127.0.0.1;touch${IFS}x|id");
  info = Info();
  ASSERT_EQ(info.size(), 2u);
  // The shell characters arrive inside a single argument, and no file x appears, so no shell
  // interpreted the address.
  EXPECT_EQ(info[1], "arg[127.0.0.1;touch${IFS}x|id]\narg[-c]\narg[4]\n");
  EXPECT_FALSE(std::filesystem::exists("x"));
}

TEST_F(PingTest, RefusedAddressesRunNothing)
{
  UseFakePing();
  // Covers whitespace inside or at the end, a leading dash that ping would read as an option, and
  // an empty address.
  for (const char* address : {"127.0.0.1 -f", "-f", "", "127.0.0.1\n", "a\tb"}) {
    info_.clear();
    CheckNetworkConnectedIPTask(address);
    auto info = Info();
    ASSERT_EQ(info.size(), 2u) << address;
    EXPECT_EQ(info[1], "ping failed") << address;
  }
  info_.clear();
  CheckNetworkConnectedIPTask(nullptr);
  // Null and overlong input log nothing at all, unlike the refused addresses above, which still
  // log two lines.
  EXPECT_TRUE(Info().empty());
  std::string tooLong(5000, '1');
  CheckNetworkConnectedIPTask(tooLong.c_str());
  EXPECT_TRUE(Info().empty()) << "a command that does not fit is not run";
}

TEST_F(PingTest, RealPingOfLoopback)
{
  if (system("ping -c 1 -W 2 127.0.0.1 >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "ping cannot run on this machine";
  }
  CheckNetworkConnectedIPTask("127.0.0.1");
  auto info = Info();
  ASSERT_EQ(info.size(), 2u);
  // Matches only the packet count, which follows from the -c 4 argument; timings differ from run
  // to run.
  EXPECT_NE(info[1].find("4 packets transmitted"), std::string::npos) << info[1];
}

}  // namespace
