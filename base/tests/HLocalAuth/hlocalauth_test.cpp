#include <gtest/gtest.h>

#include "HLocalAuth.h"

TEST(HLocalAuth, NeverConfirms) {
  struct {
    const char* user;
    const char* password;
    int expected;
  } cases[] = {{nullptr, "pw", -9999}, {"root", nullptr, -9999}, {nullptr, nullptr, -9999},
               {"root", "pw", -10000},  {"", "", -10000}};
  for (const auto& c : cases) {
    EXPECT_EQ(c.expected, HLocalAuth::LocalAuthenticate(c.user, c.password));
    EXPECT_EQ(c.expected, HLocalAuth::LocalAuthenticateUtf8(c.user, c.password));
  }
}
