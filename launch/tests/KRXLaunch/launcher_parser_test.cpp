/*
 * Feeds fixed links and strings to the launcher's link parser, the split and compare helpers and
 * the refusal text, and compares the results. The links form a table that one parameterised test
 * runs row by row, each row stating the outcome of a whole parse. The refusal test builds a parser
 * per row and hands it to MissingKeysReason, so the text it checks depends on how far that parse
 * got.
 */
#include <gtest/gtest.h>

#include <stdexcept>

#include "KRXLaunch.h"
#include "LauncherUrlParser.h"

namespace {

// One link and the parse it must give. Validity is stated apart from the keys because a parse that
// fails keeps the pairs it read before the bad one, so an invalid row may still expect a pxUrl.
struct LinkCase {
  const char* name;
  const char* link;
  bool valid;
  const char* pxUrl;    // nullptr: missing
  const char* token;    // nullptr: missing
  const char* agent;    // nullptr: missing
  // 0 is also what a missing, non-numeric or too large value gives, so 0 does not show that the
  // link carried a session type.
  int sessionType;
};

// A "%26" acts as a separator: token=ab%26cd yields the pair token=ab and the piece cd, which has
// no '=' and makes the link invalid while the token stays "ab". The agent version 1.8.10007.0 is
// the default of a valid link without one; invalid rows get none. For sessionType, " -12abc" reads
// as -12 because blanks and a sign may lead and the rest after the digits is ignored.
const LinkCase kLinks[] = {
    {"plain", "ovcloud://localhost/uiStyle=1&encode=1&pxUrl=https://px:8443&token=abc", true,
     "https://px:8443", "abc", "1.8.10007.0", 0},
    {"percent26_splits_token", "ovcloud://localhost/uiStyle=1&pxUrl=https://px&token=ab%26cd", false,
     "https://px", "ab", nullptr, 0},
    {"second_equals_invalid", "ovcloud://localhost/uiStyle=1&pxUrl=https://px&token=abc==&x=1", false,
     "https://px", nullptr, nullptr, 0},
    {"empty_piece_skipped", "ovcloud://localhost/uiStyle=1&&pxUrl=p&token=t&", true, "p", "t",
     "1.8.10007.0", 0},
    {"last_value_wins", "ovcloud://localhost/uiStyle=1&pxUrl=a&pxUrl=b&token=t&agentVersion=22.1",
     true, "b", "t", "22.1", 0},
    {"session_type_digit", "ovcloud://localhost/u=1&sessionType=7", true, nullptr, nullptr,
     "1.8.10007.0", 7},
    {"session_type_leading_number", "ovcloud://localhost/u=1&sessionType= -12abc", true, nullptr,
     nullptr, "1.8.10007.0", -12},
    {"session_type_letters", "ovcloud://localhost/u=1&sessionType=abc", true, nullptr, nullptr,
     "1.8.10007.0", 0},
    {"session_type_too_big", "ovcloud://localhost/u=1&sessionType=99999999999", true, nullptr,
     nullptr, "1.8.10007.0", 0},
    {"empty_value", "ovcloud://localhost/u=1&token=", true, nullptr, "", "1.8.10007.0", 0},
    {"empty_link", "", false, nullptr, nullptr, nullptr, 0},
};

class LinkTable : public ::testing::TestWithParam<LinkCase> {};

TEST_P(LinkTable, ReadsAsTheLauncherDoes) {
  const LinkCase& c = GetParam();
  LauncherUrlParser p(c.link);
  EXPECT_EQ(p.isValid(), c.valid);
  EXPECT_EQ(p.OriUrl(), c.link);
  // A null want means the getter must throw for an absent key, while "" is a value to compare. The
  // getter arrives as a lambda so that its throw happens inside EXPECT_THROW and not while the
  // arguments are built.
  auto check = [](const char* want, auto get) {
    if (want) {
      EXPECT_EQ(get(), want);
    } else {
      EXPECT_THROW(get(), std::out_of_range);
    }
  };
  check(c.pxUrl, [&] { return p.PxUrl(); });
  check(c.token, [&] { return p.PxRawToken(); });
  check(c.agent, [&] { return p.GetAgentVersion(); });
  // Checked on invalid rows as well: sessionType falls back to 0 where the other getters throw.
  EXPECT_EQ(p.sessionType(), c.sessionType);
}

// The row's name becomes part of the test's name, so it must be unique and free of blanks and
// dashes.
INSTANTIATE_TEST_SUITE_P(Links, LinkTable, ::testing::ValuesIn(kLinks),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(LauncherUrlParser, FirstPairKeepsTheSchemeAndQuotesStay) {
  LauncherUrlParser p("ovcloud://localhost/uiStyle=1&vmOsType=\"win10\"");
  ASSERT_TRUE(p.isValid());
  EXPECT_EQ(p.Params().at("ovcloud://localhost/uiStyle"), "1");
  EXPECT_EQ(p.Params().at("vmOsType"), "\"win10\"");
  EXPECT_EQ(p.Params().count("uiStyle"), 0u);
}

TEST(StringHelpers, SplitFunctionsDifferAtTheEnds) {
  using V = std::vector<std::string>;
  // SplitString drops the empty piece after a trailing separator but keeps one in the middle;
  // StringSplit below keeps both. For an empty text each returns no pieces at all.
  EXPECT_EQ(SplitString("a&&b&", '&'), (V{"a", "", "b"}));
  EXPECT_EQ(SplitString("", '&'), V{});
  EXPECT_EQ(ReplacePercentAmp("a%26b%2%26"), "a&b%2&");
  HDataParse h;
  EXPECT_EQ(h.StringSplit("a&&b&", "&"), (V{"a", "", "b", ""}));
  EXPECT_EQ(h.StringSplit("&a", "&"), (V{"", "a"}));
  EXPECT_EQ(h.StringSplit("", "&"), V{});
  // The old entry must be gone after the second ParseData; the checks leave open whether the
  // failing call with 4 already empties the vector.
  V out{"stale"};
  EXPECT_EQ(h.ParseData("", "&", out), 4);
  EXPECT_EQ(h.ParseData("x&y", "&", out), 0);
  EXPECT_EQ(out, (V{"x", "y"}));
}

TEST(StringHelpers, CompareTable) {
  HDataParse h;
  EXPECT_TRUE(h.StartsWith("abc", ""));
  EXPECT_TRUE(h.StartsWith("abc", "ab"));
  EXPECT_FALSE(h.StartsWith("ab", "abc"));
  EXPECT_TRUE(h.EndsWith("abc", ""));
  EXPECT_TRUE(h.EndsWith("abc", "bc"));
  EXPECT_FALSE(h.EndsWith("abc", "xabc"));
  EXPECT_TRUE(h.Compare("PxIP", "pxip", HDataParse::CaseInsensitive));
  EXPECT_FALSE(h.Compare("PxIP", "pxip", HDataParse::CaseSensitive));
  // A matching prefix is not enough, the lengths must agree too.
  EXPECT_FALSE(h.Compare("ab", "abc", 0));
  EXPECT_TRUE(h.Contains("-PxIp x -token", "pxIP", 0));
  // Mode 0 above ignores case, whereas 7 compares it exactly and so misses "PxIp".
  EXPECT_FALSE(h.Contains("-PxIp x", "pxIP", 7));
  EXPECT_TRUE(h.Contains("anything", "", 1));
}
}  // namespace

// The refusal names what is missing, and the pair that stopped the reading when there
// were pairs past it; never a pair's text (it may be the token).
TEST(LauncherRefusal, NamesWhatIsMissingAndWhereTheReadingStopped) {
  // In the last row "vmName=a=b" is pair 2 and has 10 bytes. The pxUrl and token behind it are
  // never read, so both are reported missing although the link holds them. The first row also
  // stops at a bad piece, but nothing follows it, so no position is given.
  struct {
    const char* link;
    const char* reason;
  } rows[] = {
      {"ovcloud2://", "The login url has no pxUrl or token, neither program is started."},
      {"ovcloud://localhost/u=1&pxUrl=https://p", "The login url has no token, neither program is started."},
      {"ovcloud://localhost/u=1&token=t", "The login url has no pxUrl, neither program is started."},
      {"ovcloud://localhost/u=1&vmName=a=b&pxUrl=https://p&token=SECRET",
       "The login url has no pxUrl or token: its reading stopped at pair 2 of 4 (10 bytes with 2 '=', "
       "where a pair needs exactly one), neither program is started."},
  };
  for (const auto& row : rows) {
    LauncherUrlParser p(row.link);
    EXPECT_EQ(MissingKeysReason(p), row.reason) << row.link;
  }
}
