// A private HOME in a temporary directory for channel tests.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "HPortLink.h"

class PortLinkTest : public ::testing::Test {
protected:
  void SetUp() override {
    char tmpl[] = "/tmp/portlinkXXXXXX";
    ASSERT_NE(mkdtemp(tmpl), nullptr);
    home_ = tmpl;
    // The final 1 overwrites an existing HOME, so this must run before a test opens a channel.
    setenv("HOME", home_.c_str(), 1);
  }
  void TearDown() override { std::system(("rm -rf '" + home_ + "'").c_str()); }

  // ASSERT_EQ needs a void function; a failure here leaves only this helper.
  static void ShortWait(HPortLinkSocket& s, int ms) { ASSERT_EQ(s.SetOption(HPORTLINK_OPT_WAIT_TIMEOUT_MS, &ms), 0); }

  std::string home_;
};
