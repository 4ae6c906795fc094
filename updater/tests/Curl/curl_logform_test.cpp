#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "HUpdaterCurl.h"
#include "HVellum.h"

namespace {

std::string Member(const std::string& json, const char* key) {
  HVellum::Value v;
  EXPECT_TRUE(v.Parse(json)) << json;
  std::string out;
  v.Get(key, out);
  return out;
}

}  // namespace

TEST(ZenoCurlLog, BodiesMaskEverySensitiveKeyAndNothingElse) {
  const char* keys[] = {"token_id",     "X-Access-Token", "Authorization", "username",
                        "user_id",      "nimbrel_id",     "tenant_id",     "X-Project-Id",
                        "X-Nimbrel-Id", "X-Username",     "Authentication", "headersignature"};
  for (const char* key : keys) {
    std::string body = std::string("{\"") + key + "\":\"s3cr\\\\et\",\"other\":\"plain\"}";
    std::string masked = HUpdaterCurl::GetMaskedBody(body);
    EXPECT_EQ(Member(masked, key), "**MASKED LENGTH:7**") << key;  // s3cr\et
    EXPECT_EQ(Member(masked, "other"), "plain") << key;
    EXPECT_EQ(masked.find("s3cr"), std::string::npos) << key;
  }
  // Empty and non-text values stay; a key that differs in case is not masked.
  std::string kept = HUpdaterCurl::GetMaskedBody(R"({"token_id":"","user_id":42,"Token_Id":"x","nimbrel_id":null})");
  EXPECT_EQ(Member(kept, "token_id"), "");
  EXPECT_EQ(Member(kept, "Token_Id"), "x");
  EXPECT_NE(kept.find("42"), std::string::npos);
  // At any depth: in the records of a report and in arrays of arrays.
  std::string nested = HUpdaterCurl::GetMaskedBody(
      R"({"project_id":"tenant-7Hq2","client_upgrade_records":[{"project_id":"tenant-7Hq2","user_id":"u-91",)"
      R"("status":"ok","extra":{"token_id":"tok-abc"}}],"deep":[[{"tenant_id":"t-12345"}]],"n":{"user_id":7}})");
  HVellum::Value v;
  ASSERT_TRUE(v.Parse(nested)) << nested;
  for (const char* secret : {"tenant-7Hq2", "u-91", "tok-abc", "t-12345"})
    EXPECT_EQ(nested.find(secret), std::string::npos) << secret << " in " << nested;
  std::string got;
  EXPECT_TRUE(v["client_upgrade_records"][0].Get("project_id", got));
  EXPECT_EQ(got, "**MASKED LENGTH:11**");
  EXPECT_TRUE(v["client_upgrade_records"][0]["extra"].Get("token_id", got));
  EXPECT_EQ(got, "**MASKED LENGTH:7**");
  EXPECT_TRUE(v["deep"][0][0].Get("tenant_id", got));
  EXPECT_EQ(got, "**MASKED LENGTH:7**");
  EXPECT_TRUE(v["client_upgrade_records"][0].Get("status", got));
  EXPECT_EQ(got, "ok");
  EXPECT_EQ(v["n"]["user_id"].JsonValueToNumber(), 7);
  // A key written twice or with escapes is still the key.
  std::string twice =
      HUpdaterCurl::GetMaskedBody(R"({"token_id":"tok-one","token_id":"tok-two","user\u005fid":"u-esc"})");
  for (const char* secret : {"tok-one", "tok-two", "u-esc"})
    EXPECT_EQ(twice.find(secret), std::string::npos) << secret << " in " << twice;
  // Not JSON: the text as it is.
  EXPECT_EQ(HUpdaterCurl::GetMaskedBody("token_id=abc"), "token_id=abc");
  EXPECT_EQ(HUpdaterCurl::GetMaskedBody(""), "");
  EXPECT_EQ(HUpdaterCurl::GetMaskedBody("<html>bad gateway</html>"), "<html>bad gateway</html>");
  // A body that does not parse yet may hold a secret shows only its length:
  // cut short on the way, nested too deep to read, a sensitive key in other text.
  std::string deep = std::string(600, '[') + R"({"token_id":"tok-deep"})" + std::string(600, ']');
  const std::string unreadable[] = {R"({"username":"alice","token_id":"tok-cut)", deep,
                                    R"(  [{"user_id":"u-91"},)", R"(oops {"tenant_id":"t-12345"})"};
  for (const std::string& body : unreadable)
    EXPECT_EQ(HUpdaterCurl::GetMaskedBody(body), "**UNREADABLE BODY LENGTH:" + std::to_string(body.size()) + "**")
        << body.substr(0, 40);
}

TEST(ZenoCurlLog, HeaderTextBecomesAMaskedObject) {
  HUpdaterCurl c;
  EXPECT_EQ(Member(c.GetMaskedHeader(), "Content-Type"), "application/json");
  EXPECT_EQ(Member(c.GetMaskedHeader(), "charsets"), "utf-8");

  c.SetHeader("Content-Type: application/json\nX-Access-Token: abcdef");
  std::string log = c.GetMaskedHeader();
  EXPECT_EQ(Member(log, "X-Access-Token"), "**MASKED LENGTH:6**");
  EXPECT_EQ(Member(log, "Content-Type"), "application/json");

  // A domain user name with a backslash and a quote still parses, so the
  // token beside it is masked; an empty token line is kept empty.
  c.SetHeader("X-Username: CORP\\jo\"e\nAuthentication: sig123\nX-Access-Token: \nX-Project-Id: p1\n");
  log = c.GetMaskedHeader();
  EXPECT_EQ(Member(log, "X-Username"), "**MASKED LENGTH:9**");
  EXPECT_EQ(Member(log, "Authentication"), "**MASKED LENGTH:6**");
  EXPECT_EQ(Member(log, "X-Access-Token"), "");
  EXPECT_EQ(Member(log, "X-Project-Id"), "**MASKED LENGTH:2**");
  EXPECT_EQ(log.find("sig123"), std::string::npos);

  // A header text that is JSON itself is masked as a body.
  c.SetHeader(R"({"headersignature":"abc"})");
  EXPECT_EQ(Member(c.GetMaskedHeader(), "headersignature"), "**MASKED LENGTH:3**");

  EXPECT_EQ(Member(HUpdaterCurl::GetHeaderJsonString("Bare\nName:\nA: b: c"), "A"), "b: c");
  EXPECT_EQ(Member(HUpdaterCurl::GetHeaderJsonString("Bare\nName:\n"), "Name"), "");
}

TEST(ZenoCurlLog, StringSplitAndRequestCodes) {
  struct {
    const char* text;
    const char* sep;
    std::vector<std::string> pieces;
  } cases[] = {{"a\n\nb\n", "\n", {"a", "", "b"}},
               {"a\nb", "\n", {"a", "b"}},
               {"", "\n", {}},
               {"\n", "\n", {""}},
               {"x::y::", "::", {"x", "y"}},
               {"abc", "", {"abc"}}};
  for (const auto& c : cases) EXPECT_EQ(HUpdaterCurl::StringSplit(c.text, c.sep), c.pieces) << c.text;

  struct {
    int code, result;
  } codes[] = {{200, 0}, {429, 0}, {-1, 0}, {201, -10000}, {404, -10000}, {-10000, -10000}};
  for (const auto& c : codes) EXPECT_EQ(HUpdaterCurl::isRequestSuccess(c.code), c.result) << c.code;
}
