// The answer parsers, the link writer and the request helpers, without a portal.
#include <gtest/gtest.h>

#include <string>

#include "HVellum.h"
#include "LaunchParamParser.h"
#include "LaunchRequest.h"
#include "LaunchUtils.h"
#include "LogCapture.h"

namespace {

// Only the lowest 32 bits count, and the top one of them is the sign: 0x100000005 gives 5,
// 2147483648 gives the smallest int32_t and 0x1FFFFFFFF gives -1. The tick 1734230000123 leaves
// 3358179835, which reads as -936787461, so an id may well be negative.
TEST(LaunchUtilsTest, RequestIdIsTheTicksLowWordReadAsSigned) {
  struct Case {
    int64_t tick;
    int32_t id;
  } cases[] = {
      {0, 0},
      {2147483647, 2147483647},
      {2147483648LL, -2147483647 - 1},
      {0x100000005LL, 5},
      {1734230000123LL, static_cast<int32_t>(1734230000123LL & 0xFFFFFFFF)},
      {0x1FFFFFFFFLL, -1},
  };
  for (const auto& c : cases) EXPECT_EQ(LaunchUtils::RequestId(c.tick), c.id) << c.tick;
  EXPECT_LT(LaunchUtils::RequestId(1734230000123LL), 0);
}

TEST(LaunchUtilsTest, QueryValuesAreEncodedAndLinkValuesChecked) {
  EXPECT_EQ(LaunchUtils::EncodeQueryValue("AB-c_9.~"), "AB-c_9.~");
  // Each byte of the UTF-8 text is encoded on its own, so "é" becomes two groups, with capital hex
  // digits.
  EXPECT_EQ(LaunchUtils::EncodeQueryValue("a b&c=d/é"), "a%20b%26c%3Dd%2F%C3%A9");
  // The parts are joined as they stand; the caller supplies the slash and the question mark.
  EXPECT_EQ(LaunchUtils::MakeUrl("https://h:1", "/p", "?q=1"), "https://h:1/p?q=1");
  // '=', blanks and quotes may stand in a link value. '&' may not, as it would begin another pair,
  // and neither may control characters, 0x7f included.
  EXPECT_TRUE(LaunchUtils::IsSafeLinkValue("dGlja2V0=="));
  EXPECT_TRUE(LaunchUtils::IsSafeLinkValue("Desk 1 \"x\""));
  EXPECT_FALSE(LaunchUtils::IsSafeLinkValue("bob&useGw=1"));
  EXPECT_FALSE(LaunchUtils::IsSafeLinkValue("a\nb"));
  EXPECT_FALSE(LaunchUtils::IsSafeLinkValue(std::string("a\x7f", 2)));
}

TEST(LaunchRequestTest, HeaderBlocksCarryTheLatestExtendsInfo) {
  LaunchRequest req({"https://portal:8443", "tok", "comp"}, "aa:bb");
  // Before any SaveExtendInfo the project id and user name lines are present but empty.
  EXPECT_EQ(req.AuthConfigHeaders(),
            "Content-Type:application/json\ncharsets: utf-8\nX-Nimbrel-Id:comp\nX-Project-Id:\nX-Username:\n"
            "X-Access-Token:tok");
  EXPECT_EQ(req.ShareInfoHeaders(), req.AuthConfigHeaders());
  std::string ext = req.ExtendsInfoHeaders();
  // The request id differs from run to run, so the block is checked in pieces around it.
  ASSERT_EQ(ext.rfind("Content-Type:application/json\nX-Request-Id:", 0), 0u) << ext;
  EXPECT_NE(ext.find("\nX-Access-Token:tok\nX-Endpoint:nimbrelWindows"), std::string::npos);
  // The last character is that of "nimbrelWindows": the block ends without a newline.
  EXPECT_EQ(ext.back(), 's');

  LogCapture log;
  // The tenant id is taken first and the user name second, and -10000 is returned when either is
  // missing. The code alone thus does not tell whether the tenant id was renewed; the log line
  // does.
  EXPECT_EQ(req.SaveExtendInfo(HVellum::Value(R"({"tenant_id":"t1","username":"u1"})")), 0);
  EXPECT_EQ(req.OpsInfoHeaders(),
            "Content-Type:application/json\nX-Auth-Token:tok\nX-Nimbrel-Id:comp\nX-Project-Id:t1\nX-Username:u1\n"
            "X-Access-Token:tok");
  // Username missing: the tenant id is still renewed.
  EXPECT_EQ(req.SaveExtendInfo(HVellum::Value(R"({"tenant_id":"t2"})")), -10000);
  EXPECT_TRUE(log.Has("username missed", HLOG_ERROR));
  // Tenant id missing or not a text: nothing changes.
  EXPECT_EQ(req.SaveExtendInfo(HVellum::Value(R"({"tenant_id":7,"username":"u3"})")), -10000);
  EXPECT_EQ(req.SaveExtendInfo(HVellum::Value("not json")), -10000);
  EXPECT_TRUE(log.Has("tenant_id missed", HLOG_ERROR));
  // The mix of t2 and u1 shows both rules: the second call renewed the tenant id alone, and the
  // two failing calls after it changed nothing.
  EXPECT_NE(req.AuthConfigHeaders().find("X-Project-Id:t2\nX-Username:u1\n"), std::string::npos);
}

// A null member counts as absent and gets the default, which is empty for the tenant id and the
// user name. Every key is written in any case, each with a leading '&' so that the pieces can be
// joined directly.
TEST(LaunchParamParserTest, ExtendsInfoDefaultsForAbsentMembers) {
  LaunchParamParser p;
  EXPECT_EQ(p.ParseExtendsInfo(HVellum::Value(
                R"({"tenant_id":"t","OpsSwDisable":"1","farmId":"F","user_domain":"corp","username":"u"})")),
            "&tenantId=t&OpsSwDisable=1&farmId=F&domain=corp&username=u");
  EXPECT_EQ(p.ParseExtendsInfo(HVellum::Value(R"({"farmId":null})")),
            "&tenantId=&OpsSwDisable=0&farmId=VNL&domain=localdomain&username=");
  // An empty text is a value of its own, not an absent member.
  EXPECT_EQ(p.ParseExtendsInfo(HVellum::Value(R"({"farmId":""})")),
            "&tenantId=&OpsSwDisable=0&farmId=&domain=localdomain&username=");
}

TEST(LaunchParamParserTest, PreJoinInfoWithAndWithoutGateway) {
  // These keys follow the gateway part in each case, so a row states only what comes before them.
  // The quotes around the vmOsType value are added by the parser and appear even when the value is
  // empty.
  const std::string tail = "&sharedSpaceId=s&addressTicket=dGk==&transactionId=x&vmsid=v&agentVersion=21.1"
                           "&vmName=Desk 1&sessionType=0&vmOsType=\"win\"";
  const std::string base = R"("share_space_id":"s","address_ticket":"dGk==","transaction_id":"x",)"
                           R"("desktop_sid":"v","agent_version":"21.1","desktop_name":"Desk 1","os_type":"win")";
  struct Case {
    const char* name;
    std::string json;
    std::string gateway;
  } cases[] = {
      {"internet list",
       R"({"link_type":"GW","access_type":"INTERNET","desktop_access_address":{"internet_ips":["10.0.0.1:443",)"
       R"("10.0.0.2:443"],"private_line_ips":["192.168.1.1:1"]},)" + base + "}",
       "&useGw=1&gwIp=10.0.0.1&gwPort=443&gwIps=10.0.0.1:443|10.0.0.2:443"},
      {"access type absent: private line, three entries",
       R"({"link_type":"GW","desktop_access_address":{"internet_ips":["1.1.1.1:1"],)"
       R"("private_line_ips":["192.168.1.1:8443","192.168.1.2:8443","192.168.1.3:8443"]},)" + base + "}",
       "&useGw=1&gwIp=192.168.1.1&gwPort=8443&gwIps=192.168.1.1:8443|192.168.1.2:8443|192.168.1.3:8443"},
      {"entry without port",
       R"({"link_type":"GW","access_type":"INTERNET","desktop_access_address":{"internet_ips":["10.0.0.1"]},)" +
           base + "}",
       "&useGw=1&gwIp=10.0.0.1&gwPort=10.0.0.1&gwIps=10.0.0.1"},
      {"empty list", R"({"link_type":"GW","desktop_access_address":{"private_line_ips":[]},)" + base + "}",
       "&useGw=1"},
      {"first entry not a text",
       R"({"link_type":"GW","desktop_access_address":{"private_line_ips":[5,"10.0.0.2:1"]},)" + base + "}",
       "&useGw=1"},
      {"link type in lower case", R"({"link_type":"gw","desktop_access_address":{"private_line_ips":["1:2"]},)" +
                                      base + "}",
       ""},
  };
  LaunchParamParser p;
  for (const auto& c : cases)
    EXPECT_EQ(p.ParseSharePreJoinInfo(HVellum::Value(c.json)), c.gateway + tail) << c.name;
  EXPECT_EQ(p.ParseSharePreJoinInfo(HVellum::Value("{}")),
            "&sharedSpaceId=&addressTicket=&transactionId=&vmsid=&agentVersion=&vmName=&sessionType=0"
            "&vmOsType=\"\"");
}

TEST(LaunchParamParserTest, LinkKeepsItsFixedKeyOrder) {
  LaunchParamParser p;
  // Filled in another order than the link uses, to show that the order comes from the parser and
  // not from the input.
  HVellum::Value own;
  own.AddJsonValue("token", std::string("tok=="));
  own.AddJsonValue("pxUrl", std::string("https://h:1"));
  own.AddJsonValue("companyId", std::string("c"));
  own.AddJsonValue("proxySupported", std::string("1"));
  p.SetParamsAlreadyExist(p.ParseParamAlreadyExist(own));
  std::string ops = p.ParseOpsInfo(HVellum::Value(R"({"accept_token":"a","access_id":"i","endpoint_ip":"e"})"));
  // An absent elb_ip still gets its key, with an empty value.
  EXPECT_EQ(ops, "&accept_token=a&access_id=i&endpoint_ip=e&elb_ip=");
  std::string link = p.LaunchParams("&tenantId=t", "&sharedSpaceId=s", ops);
  EXPECT_EQ(link,
            "ovcloud://localhost/uiStyle=1&encode=1&proxySupported=1&token=tok==&companyId=c&pxUrl=https://h:1"
            "&tenantId=t&sharedSpaceId=s&accept_token=a&access_id=i&endpoint_ip=e&elb_ip=");

  HVellum::Value noProxy;
  EXPECT_EQ(p.ParseParamAlreadyExist(noProxy), "&uiStyle=1&encode=1&proxySupported=0&token=&companyId=&pxUrl=");
}

TEST(LaunchParamParserTest, ValuesThatWouldAddOrBreakPairsStopTheLink) {
  LogCapture log;
  LaunchParamParser p;
  p.SetParamsAlreadyExist("&uiStyle=1");
  // The parser returns its piece as usual and notes the key of the bad value; the refusal comes
  // only when LaunchParams is called.
  std::string ext = p.ParseExtendsInfo(HVellum::Value(R"({"tenant_id":"t","username":"bob&useGw=1"})"));
  // The raw string passes \n on as a JSON escape, so the desktop name holds a real newline once
  // parsed. Of the two addresses only the second is bad, which is why gwIps is reported and gwIp
  // is not.
  std::string share = p.ParseSharePreJoinInfo(HVellum::Value(
      R"({"link_type":"GW","desktop_access_address":{"private_line_ips":["1.2.3.4:1","x&gwIp=evil"]},)"
      R"("desktop_name":"a\nb"})"));
  EXPECT_EQ(p.LaunchParams(ext, share, ""), "");
  EXPECT_TRUE(log.Has("launch link not written: the value of username,gwIps,vmName holds \"&\" or a control "
                      "character",
                      HLOG_ERROR))
      << log.All();
  // The message names the keys but must not repeat their values.
  EXPECT_FALSE(log.Contains("bob&"));
  // The refusal is reported once; a clean set of pieces builds a link again.
  EXPECT_EQ(p.LaunchParams("&tenantId=t", "", ""), "ovcloud://localhost/uiStyle=1&tenantId=t");
}

}  // namespace
