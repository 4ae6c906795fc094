/*
 * Tests how a launch link becomes the records a viewer needs. Parse turns the text into a map of
 * keys and values, further steps copy values from that map into packed login, user and app records
 * or into caller buffers, and a summary function renders a link as readable text. The steps read
 * what an earlier Parse stored, so tests parse first and build after. Besides correct links, the
 * tests pin field offsets, width limits, what a refused copy leaves behind, which steps a derived
 * class can replace, and that credentials stay out of the log.
 */
#include "HGrammar.h"
#include "HGrammarSummary.h"
#include "HJournal.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

// Parsing starts at the first "useGw" in the link, so this prefix and whatever else stands before
// that key is ignored.
const std::string kBase = "ovcloud://localhost/";

// Collects what the parser logs.
class Capture {
public:
  Capture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mu_);
      records_.push_back(r);
    });
  }
  // The sink holds this, so it has to go before the members do. It is set to null and not back to
  // an earlier sink, so only one Capture may be alive at a time.
  ~Capture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  bool Has(const std::string& text, LogLevel level) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_)
      if (r.text == text && r.level == level) return true;
    return false;
  }
  // Matches a part of the text at whatever level, unlike Has, which needs the full text and the
  // level.
  bool Contains(const std::string& part) {
    std::lock_guard<std::mutex> lock(mu_);
    for (const auto& r : records_)
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::vector<HJournalRecord> Records() {
    std::lock_guard<std::mutex> lock(mu_);
    return records_;
  }

private:
  std::mutex mu_;
  std::vector<HJournalRecord> records_;
};

// Gives the tests a look at the parsed flag.
class Grammar : public HGrammar {
public:
  bool Parsed() const { return parsed; }
};

// Fills the record with one byte value so that a test can tell written bytes from untouched ones.
// A fill such as 0x5A makes stale bytes visible, where the default 0 would look like an empty
// field.
std::unique_ptr<HLoginInfo> Login(unsigned char fill = 0) {
  std::unique_ptr<HLoginInfo> p(new HLoginInfo);
  memset(p.get(), fill, sizeof(HLoginInfo));
  return p;
}

// Reads at most width bytes, so a field without a terminator gives its full width and does not run
// into the next one.
std::string Str(const char* field, size_t width) { return std::string(field, strnlen(field, width)); }

}  // namespace

// Pins byte offsets, so resizing or moving a listed field fails here even when the code still
// compiles.
TEST(LoginRecords, LayoutMatchesTheViewer) {
  struct Row {
    size_t offset;
    size_t expected;
    const char* name;
  };
  // The offsets follow from packed sizes: vmInfo.ip at 5 plus 64 bytes puts vmInfo.port at 69. A
  // gateway entry takes 64 + 4 = 68 bytes, so gwInfo[1].ip is at 81 + 68 = 149 and gwInfo[15].port
  // at 81 + 15 * 68 + 64 = 1165.
  const Row rows[] = {
      {offsetof(HLoginInfo, sessionType), 0, "sessionType"},
      {offsetof(HLoginInfo, vmInfo.ip), 5, "vmInfo.ip"},
      {offsetof(HLoginInfo, vmInfo.port), 69, "vmInfo.port"},
      {offsetof(HLoginInfo, useGw), 73, "useGw"},
      {offsetof(HLoginInfo, gwCount), 77, "gwCount"},
      {offsetof(HLoginInfo, gwInfo), 81, "gwInfo"},
      {offsetof(HLoginInfo, gwInfo[1].ip), 149, "gwInfo[1].ip"},
      {offsetof(HLoginInfo, gwInfo[15].port), 81 + 15 * 68 + 64, "gwInfo[15].port"},
      {offsetof(HLoginInfo, certify), 1173, "certify"},
      {offsetof(HLoginInfo, tenantId), 1433, "tenantId"},
      {offsetof(HLoginInfo, userId), 1698, "userId"},
      {offsetof(HLoginInfo, loginTicket), 1762, "loginTicket"},
      {offsetof(HLoginInfo, addressTicket), 1794, "addressTicket"},
      {offsetof(HLoginInfo, farmId), 1854, "farmId"},
      {offsetof(HLoginInfo, userName), 1886, "userName"},
      {offsetof(HLoginInfo, transactionId), 1950, "transactionId"},
      {offsetof(HLoginInfo, randomId), 1982, "randomId"},
      {offsetof(HLoginInfo, hasRandomKey), 2178, "hasRandomKey"},
      {offsetof(HLoginInfo, randomKey), 2179, "randomKey"},
      {offsetof(HLoginInfo, roleType), 3240, "roleType"},
      {sizeof(HLoginInfo), 3241, "sizeof HLoginInfo"},
      {offsetof(HUserInfo, userSid), 128, "userSid"},
      {offsetof(HUserInfo, vmName), 384, "vmName"},
      {offsetof(HUserInfo, vmSid), 512, "vmSid"},
      {offsetof(HUserInfo, domain), 768, "domain"},
      {offsetof(HUserInfo, vmOsType), 896, "vmOsType"},
      {offsetof(HUserInfo, pxUrl), 1024, "pxUrl"},
      {offsetof(HUserInfo, hasApp), 2048, "hasApp"},
      {sizeof(HUserInfo), 2049, "sizeof HUserInfo"},
      {offsetof(HAppLaunchData, appToken), 64, "appToken"},
      {offsetof(HAppLaunchData, appParams), 96, "appParams"},
      {sizeof(HAppLaunchData), 608, "sizeof HAppLaunchData"},
  };
  for (const Row& r : rows) EXPECT_EQ(r.offset, r.expected) << r.name;
}

TEST(LoginRecords, PackedIntegersLandAtTheirBytes) {
  Grammar g;
  ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=10.0.0.1&gwPort=443&sessionType=2"));
  auto login = Login();
  ASSERT_TRUE(g.BuildLoginInfo(*login));
  const unsigned char* raw = reinterpret_cast<const unsigned char*>(login.get());
  // Offsets such as 69 are odd, so the integer is copied out with memcpy; reading through a
  // misaligned int32_t pointer is undefined.
  auto at = [raw](size_t off) {
    int32_t v;
    memcpy(&v, raw + off, 4);
    return v;
  };
  EXPECT_EQ(at(0), 2);
  EXPECT_EQ(at(69), 443);
  EXPECT_EQ(at(73), 1);
  EXPECT_EQ(at(77), 1);
  EXPECT_EQ(at(81 + 64), 443);
  EXPECT_EQ(std::string(reinterpret_cast<const char*>(raw + 5)), "10.0.0.1");
}

// A row gives the link, the result of Parse, the parsed flag and the map left behind, so a failing
// link also shows which pairs were kept.
TEST(GrammarParse, LinksTable) {
  using Map = std::map<std::string, std::string>;
  struct Row {
    std::string link;
    bool ok;
    bool parsed;
    Map expected;
  };
  // A pair is split at its first =, so a=b=c gives b=c, and %26 is kept as written. A piece
  // without = ends parsing with false, but the pairs read before it stay: useGw=1&&gwIp=x keeps
  // useGw and loses gwIp. One trailing & is accepted. A link with no useGw at all succeeds with an
  // empty map.
  const std::vector<Row> rows = {
      {kBase + "useGw=1&gwIp=10.0.0.1&gwPort=443", true, true,
       {{"useGw", "1"}, {"gwIp", "10.0.0.1"}, {"gwPort", "443"}}},
      {kBase + "vmIp=1.2.3.4&vmPort=1", true, true, {}},
      {kBase + "useGw=1&&gwIp=x", false, false, {{"useGw", "1"}}},
      {kBase + "useGw=1&gwIp=x&", true, true, {{"useGw", "1"}, {"gwIp", "x"}}},
      {kBase + "token=abc&useGw=1", true, true, {{"useGw", "1"}}},
      {kBase + "useGw=1&a=b=c&a=2", true, true, {{"useGw", "1"}, {"a", "b=c"}}},
      {kBase + "useGw=1&k=x%26y&%26=v", true, true, {{"useGw", "1"}, {"k", "x%26y"}, {"%26", "v"}}},
      // The first "useGw" counts, and so does the first of two equal keys.
      {kBase + "a=1&useGw=0&useGw=1", true, true, {{"useGw", "0"}}},
      {kBase + "xuseGw=1&b=", true, true, {{"useGw", "1"}, {"b", ""}}},
      {kBase + "useGw=1&=v", true, true, {{"useGw", "1"}, {"", "v"}}},
      {kBase + "useGw", false, false, {}},
  };
  for (const Row& r : rows) {
    // Every row gets a fresh parser, because Parse does not empty the map of an earlier call.
    Grammar g;
    EXPECT_EQ(g.Parse(r.link), r.ok) << r.link;
    EXPECT_EQ(g.Parsed(), r.parsed) << r.link;
    EXPECT_EQ(g.GetArgumentsMap(), r.expected) << r.link;
  }
}

TEST(GrammarParse, EmptyLinkAndRepeatedCalls) {
  Capture cap;
  Grammar g;
  EXPECT_FALSE(g.Parse(""));
  EXPECT_TRUE(cap.Has("argument is empty", HLOG_ERROR));
  EXPECT_FALSE(g.Parsed());
  ASSERT_TRUE(g.Parse("useGw=1&a=1"));
  // Adds to the map of the first call. Keys already present keep their value, so useGw and a stay
  // 1 and only b is new.
  ASSERT_TRUE(g.Parse("useGw=2&a=2&b=3"));
  EXPECT_EQ(g.GetArgumentsMap().at("useGw"), "1");
  EXPECT_EQ(g.GetArgumentsMap().at("a"), "1");
  EXPECT_EQ(g.GetArgumentsMap().at("b"), "3");
}

TEST(GrammarLogin, LinkWithoutUseGwFailsAtThePort) {
  Capture cap;
  Grammar g;
  // Parse succeeds but stores nothing, as there is no useGw to start from. The failure shows only
  // when the record is built, at the port.
  ASSERT_TRUE(g.Parse(kBase + "vmIp=1.2.3.4"));
  auto login = Login();
  EXPECT_FALSE(g.BuildLoginInfo(*login));
  EXPECT_TRUE(cap.Has("The serverPort is empty.", HLOG_ERROR));
  EXPECT_TRUE(cap.Has("Failed to parse gateway information.", HLOG_ERROR));
}

// The login records are packed: their integer fields are compared by value
// (+field), as a reference to one would be misaligned.
TEST(GrammarLogin, SingleGatewayFromGwIp) {
  Grammar g;
  // With useGw=1 and no gwIps the gateway address serves twice, as the server address and as the
  // only entry in the list.
  ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=10.0.0.1&gwPort=443&farmId=farm1&addressTicket=T"));
  auto login = Login();
  ASSERT_TRUE(g.BuildLoginInfo(*login));
  EXPECT_EQ(Str(login->vmInfo.ip, 64), "10.0.0.1");
  EXPECT_EQ(+login->vmInfo.port, 443);
  EXPECT_EQ(+login->gwCount, 1);
  EXPECT_EQ(Str(login->gwInfo[0].ip, 64), "10.0.0.1");
  EXPECT_EQ(+login->gwInfo[0].port, 443);
  EXPECT_EQ(Str(login->farmId, 32), "farm1");
  EXPECT_EQ(Str(login->addressTicket, 60), "T");
  // This link has no sharedSpaceId and gets role 1; the link with sharedSpaceId in the random key
  // test gets 2.
  EXPECT_EQ(+login->roleType, 1);
  EXPECT_EQ(Str(login->certify, 260), "/keystore/cacerts");
}

TEST(GrammarLogin, GatewayListWithIpv6AndCap) {
  Capture cap;
  {
    Grammar g;
    // gwIps takes the place of gwIp in the list, while gwIp still gives the server address. The
    // brackets keep the colons of an IPv6 address apart from the port separator and are not
    // stored. The final | adds no entry.
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=9.9.9.9&gwPort=1&gwIps=10.0.0.1:443|[fe80::1]:8443|"));
    auto login = Login();
    ASSERT_TRUE(g.BuildLoginInfo(*login));
    EXPECT_EQ(+login->gwCount, 2);
    EXPECT_EQ(Str(login->gwInfo[0].ip, 64), "10.0.0.1");
    EXPECT_EQ(+login->gwInfo[0].port, 443);
    EXPECT_EQ(Str(login->gwInfo[1].ip, 64), "fe80::1");
    EXPECT_EQ(+login->gwInfo[1].port, 8443);
    EXPECT_EQ(Str(login->vmInfo.ip, 64), "9.9.9.9");
  }
  {
    std::string list;
    // Entry i has port 1000 + i, which shows where the list was cut: 16 of 20 entries are kept and
    // index 15 has port 1015.
    for (int i = 0; i < 20; ++i) list += (i ? "|" : "") + ("10.0.0." + std::to_string(i) + ":" + std::to_string(1000 + i));
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=a&gwPort=1&gwIps=" + list));
    auto login = Login();
    ASSERT_TRUE(g.BuildLoginInfo(*login));
    EXPECT_EQ(+login->gwCount, 16);
    EXPECT_EQ(Str(login->gwInfo[15].ip, 64), "10.0.0.15");
    EXPECT_EQ(+login->gwInfo[15].port, 1015);
  }
  // A gwIps key that is present but empty, or holds the word undefined, is an error; gwIp is not
  // used in its place.
  for (const char* empty : {"gwIps=undefined", "gwIps="}) {
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=a&gwPort=1&" + empty));
    auto login = Login();
    EXPECT_FALSE(g.BuildLoginInfo(*login)) << empty;
    EXPECT_TRUE(cap.Has("gwIps is empty.", HLOG_ERROR));
    EXPECT_TRUE(cap.Has("Failed to parse gateways.", HLOG_ERROR));
  }
}

TEST(GrammarLogin, GatewayAddressWidth) {
  const std::string a63(63, 'a'), a64(64, 'b'), a65(65, 'c');
  {
    // A short address over a dirty record reads back without stale bytes.
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=x&gwPort=1&gwIps=10.0.0.1:1"));
    auto login = Login(0x5A);
    ASSERT_TRUE(g.ParseLoginInfoGateWayInfo(*login));
    EXPECT_EQ(Str(login->gwInfo[0].ip, 64), "10.0.0.1");
    for (int i = 8; i < 64; ++i) EXPECT_EQ(login->gwInfo[0].ip[i], 0) << i;
  }
  {
    Grammar g;
    // A gateway address may fill all 64 bytes and then has no terminator, so a reader must bound
    // it by the field width, as the comparison below does.
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=x&gwPort=1&gwIps=" + a63 + ":1|" + a64 + ":2"));
    auto login = Login(0x5A);
    ASSERT_TRUE(g.ParseLoginInfoGateWayInfo(*login));
    EXPECT_EQ(Str(login->gwInfo[0].ip, 64), a63);
    EXPECT_EQ(std::string(login->gwInfo[1].ip, 64), a64);  // no terminator
    EXPECT_EQ(+login->gwInfo[1].port, 2);
  }
  {
    Capture cap;
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=x&gwPort=1&gwIps=1.1.1.1:5|" + a65 + ":7"));
    auto login = Login();
    // A list that fails part way leaves traces. The port of the refused entry is already stored
    // and its address is empty, but gwCount keeps this 9, so the gateway list must not be used
    // after a false result.
    login->gwCount = 9;
    EXPECT_FALSE(g.ParseLoginInfoGateWayInfo(*login));
    EXPECT_TRUE(cap.Has("[ParseLoginInfoGateWays] memcpy_s fail", HLOG_ERROR));
    EXPECT_EQ(+login->gwCount, 9);
    EXPECT_EQ(+login->gwInfo[1].port, 7);
    EXPECT_EQ(login->gwInfo[1].ip[0], 0);
  }
  {
    // vmInfo.ip is a terminated text: 63 fits, 64 is refused.
    Grammar fits, refused;
    ASSERT_TRUE(fits.Parse(kBase + "useGw=0&vmIp=" + a63 + "&vmPort=3"));
    ASSERT_TRUE(refused.Parse(kBase + "useGw=0&vmIp=" + a64 + "&vmPort=3"));
    // Both parsers write to this record, so the empty address after the refusal shows that the
    // earlier 63-letter value was cleared and not left in place.
    auto login = Login();
    EXPECT_TRUE(fits.ParseLoginInfoGateWayInfo(*login));
    EXPECT_EQ(Str(login->vmInfo.ip, 64), a63);
    Capture cap;
    EXPECT_FALSE(refused.ParseLoginInfoGateWayInfo(*login));
    EXPECT_EQ(login->vmInfo.ip[0], 0);
    // The numbers are the text length and the field width: 64 characters would need 65 bytes with
    // the terminator.
    EXPECT_TRUE(cap.Has("vmInfo.ip copy failed, 64 -> 64", HLOG_ERROR));
  }
}

TEST(GrammarLogin, DirectConnectionLeavesGatewaysAlone) {
  Capture cap;
  Grammar g;
  ASSERT_TRUE(g.Parse(kBase + "useGw=0&vmIp=192.168.1.5&vmPort=3389&gwIp=1.1.1.1&gwPort=1"));
  auto login = Login();
  // This 7 must survive, which shows that a direct connection does not write the gateway count.
  // The gwIp in the link is not used either.
  login->gwCount = 7;
  ASSERT_TRUE(g.BuildLoginInfo(*login));
  EXPECT_TRUE(cap.Has("Connect not by gw", HLOG_INFO));
  EXPECT_EQ(+login->gwCount, 7);
  EXPECT_EQ(Str(login->vmInfo.ip, 64), "192.168.1.5");
  EXPECT_EQ(+login->vmInfo.port, 3389);
  // "01" selects gateway handling but the VM address keys.
  Grammar g2;
  // As a number 01 is 1, so a gateway entry is made. As text it differs from "1", so the address
  // in that entry comes from vmIp and not from gwIp.
  ASSERT_TRUE(g2.Parse(kBase + "useGw=01&vmIp=2.2.2.2&vmPort=5&gwIp=1.1.1.1&gwPort=1"));
  auto l2 = Login();
  ASSERT_TRUE(g2.BuildLoginInfo(*l2));
  EXPECT_EQ(+l2->useGw, 1);
  EXPECT_EQ(+l2->gwCount, 1);
  EXPECT_EQ(Str(l2->gwInfo[0].ip, 64), "2.2.2.2");
}

// Tries each listed field with one character less than its width, which fits together with the
// terminator, and with exactly its width, which must be refused.
TEST(GrammarLogin, FieldWidthsOneShortAndExact) {
  struct Row {
    std::string key;
    size_t width;
    bool fatal;  // a refusal ends BuildLoginInfo with false
    size_t offset;
  };
  // The outcome differs by key: a randomKey, tenantId or username that is too long is dropped and
  // the login still builds, while the other five stop it.
  const Row rows[] = {
      {"transactionId", 32, true, offsetof(HLoginInfo, transactionId)},
      {"randomId", 128, true, offsetof(HLoginInfo, randomId)},
      {"randomKey", 1024, false, offsetof(HLoginInfo, randomKey)},
      {"loginTicket", 32, true, offsetof(HLoginInfo, loginTicket)},
      {"tenantId", 64, false, offsetof(HLoginInfo, tenantId)},
      {"username", 64, false, offsetof(HLoginInfo, userName)},
      {"farmId", 32, true, offsetof(HLoginInfo, farmId)},
      {"addressTicket", 60, true, offsetof(HLoginInfo, addressTicket)},
  };
  const std::string head = kBase + "useGw=1&gwIp=1.1.1.1&gwPort=1&";
  for (const Row& r : rows) {
    Grammar fits;
    ASSERT_TRUE(fits.Parse(head + r.key + "=" + std::string(r.width - 1, 'v')));
    auto login = Login();
    EXPECT_TRUE(fits.BuildLoginInfo(*login)) << r.key;
    const char* field = reinterpret_cast<const char*>(login.get()) + r.offset;
    EXPECT_EQ(Str(field, r.width), std::string(r.width - 1, 'v')) << r.key;

    Grammar refused;
    ASSERT_TRUE(refused.Parse(head + r.key + "=" + std::string(r.width, 'v')));
    // The fill of 0x20 keeps the record from starting out empty, so a field can pass as untouched
    // or as emptied by the copy, but not as filled with the long value.
    auto l2 = Login(0x20);
    EXPECT_EQ(refused.BuildLoginInfo(*l2), !r.fatal) << r.key;
    const char* f2 = reinterpret_cast<const char*>(l2.get()) + r.offset;
    // Refused either before the copy (field untouched) or by it (field empty).
    EXPECT_TRUE(f2[0] == 0 || f2[0] == 0x20) << r.key;
    EXPECT_NE(Str(f2, r.width), std::string(r.width, 'v')) << r.key;
  }
  Capture cap;
  Grammar g;
  ASSERT_TRUE(g.Parse(head + "transactionId=" + std::string(32, 't')));
  auto login = Login();
  EXPECT_FALSE(g.BuildLoginInfo(*login));
  EXPECT_TRUE(cap.Has("transactionId copy 32 >= 32", HLOG_ERROR));
  EXPECT_TRUE(cap.Has("Failed to parse transactionId.", HLOG_ERROR));
}

TEST(GrammarLogin, RandomKeyAndSessionType) {
  {
    Capture cap;
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=1.1.1.1&gwPort=1&userName=bob&sharedSpaceId=s1&tenantId=t"));
    auto login = Login();
    // Preset values show what the build changes: hasRandomKey is reset when the link has no
    // randomKey, while userId keeps its text, as this link has no sessionType and the type becomes
    // 0.
    login->hasRandomKey = 1;
    strcpy(login->userId, "keep");
    ASSERT_TRUE(g.BuildLoginInfo(*login));
    EXPECT_EQ(+login->hasRandomKey, 0);
    EXPECT_TRUE(cap.Has("No randomKey parsed", HLOG_INFO));
    EXPECT_EQ(+login->sessionType, 0);
    EXPECT_EQ(Str(login->userId, 64), "keep");
    EXPECT_EQ(Str(login->userName, 64), "bob");
    EXPECT_EQ(+login->roleType, 2);
    EXPECT_EQ(Str(login->tenantId, 64), "t");
  }
  {
    Grammar g;
    // With session type 3 userId is taken from userName. The next block shows that userSid goes
    // first when the link has one. userFileDir becomes the start of the certificate path.
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=1.1.1.1&gwPort=1&sessionType=3&userName=bob&randomKey=K&userFileDir=/u"));
    auto login = Login();
    ASSERT_TRUE(g.BuildLoginInfo(*login));
    EXPECT_EQ(+login->sessionType, 3);
    EXPECT_EQ(Str(login->userId, 64), "bob");
    EXPECT_EQ(+login->hasRandomKey, 1);
    EXPECT_EQ(Str(login->randomKey, 1024), "K");
    EXPECT_EQ(Str(login->certify, 260), "/u/keystore/cacerts");
  }
  {
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=1&gwIp=1.1.1.1&gwPort=1&sessionType=3&userName=bob&userSid=S-1"));
    auto login = Login();
    ASSERT_TRUE(g.BuildLoginInfo(*login));
    EXPECT_EQ(Str(login->userId, 64), "S-1");
  }
}

TEST(GrammarLogin, NumbersThatDoNotConvertGiveDefaults) {
  Capture cap;
  Grammar g;
  // None of these values convert: yes, port and zz have no digits, and 99999999999 does not fit 32
  // bits. The result is 0 or false and no exception, and the build still succeeds.
  ASSERT_TRUE(g.Parse(kBase + "useGw=yes&vmIp=1.1.1.1&vmPort=port&sessionType=99999999999&hasApp=zz"));
  auto login = Login();
  EXPECT_NO_THROW(EXPECT_TRUE(g.BuildLoginInfo(*login)));
  EXPECT_EQ(+login->useGw, 0);
  EXPECT_EQ(+login->vmInfo.port, 0);
  EXPECT_EQ(+login->sessionType, 0);
  HUserInfo user{};
  // Starts as true, so the false found afterwards must have been written by the step.
  user.hasApp = true;
  EXPECT_NO_THROW(EXPECT_TRUE(g.BuildUserInfo(user)));
  EXPECT_FALSE(user.hasApp);
  EXPECT_TRUE(cap.Contains("is not a decimal number"));
  // Partial numbers read up to the first non-digit, as the standard conversion does.
  Grammar g2;
  // 44x gives port 44. The entry without a colon gives its leading digits, 10, as the port, and
  // the one without a closing bracket keeps its address and gets port 0.
  ASSERT_TRUE(g2.Parse(kBase + "useGw=1&gwIp=a&gwPort=1&gwIps=[::1]:44x|10.0.0.1|[fe80::2"));
  auto l2 = Login();
  EXPECT_NO_THROW(EXPECT_TRUE(g2.BuildLoginInfo(*l2)));
  EXPECT_EQ(+l2->gwInfo[0].port, 44);
  EXPECT_EQ(Str(l2->gwInfo[1].ip, 64), "10.0.0.1");
  EXPECT_EQ(+l2->gwInfo[1].port, 10);
  EXPECT_EQ(Str(l2->gwInfo[2].ip, 64), "fe80::2");
  EXPECT_EQ(+l2->gwInfo[2].port, 0);
}

TEST(GrammarUser, UserVmDomainAndApp) {
  Grammar g;
  // Both username and userName are present, and the user record takes username. The quotes and the
  // space in vmOsType are kept as they are.
  ASSERT_TRUE(g.Parse(kBase + "useGw=0&username=alice&userName=ALICE&userSid=S-1-5&vmName=vm01&vmOsType=\"Windows 10\""
                              "&machineSid=M-1&domain=corp&pxUrl=https://px.example:443&hasApp=1"
                              "&loginInfoTicket=LT&appParams=-x&appId=notepad"));
  HUserInfo user{};
  ASSERT_TRUE(g.BuildUserInfo(user));
  EXPECT_EQ(Str(user.userName, 128), "alice");
  EXPECT_EQ(Str(user.userSid, 256), "S-1-5");
  EXPECT_EQ(Str(user.vmName, 128), "vm01");
  EXPECT_EQ(Str(user.vmOsType, 128), "\"Windows 10\"");
  EXPECT_EQ(Str(user.vmSid, 256), "M-1");  // machineSid stands in for a missing vmsid
  EXPECT_EQ(Str(user.domain, 128), "corp");
  EXPECT_EQ(Str(user.pxUrl, 1024), "https://px.example:443");
  EXPECT_TRUE(user.hasApp);
  HAppLaunchData app{};
  ASSERT_TRUE(g.BuildAppLaunchData(app));
  EXPECT_EQ(Str(app.appToken, 32), "LT");
  EXPECT_EQ(Str(app.appParams, 512), "-x");
  EXPECT_EQ(Str(app.appId, 64), "notepad");
  EXPECT_EQ(g.GetVmUniqName(), "corp.vm01");

  // The first refusal ends the step; later fields stay untouched.
  Capture cap;
  Grammar r;
  // 128 characters leave no place for a terminator in the 128-byte vmName. vmOsType comes after it
  // in the step, so it keeps the preset text.
  ASSERT_TRUE(r.Parse(kBase + "useGw=0&vmName=" + std::string(128, 'n') + "&vmOsType=os"));
  HUserInfo u2{};
  strcpy(u2.vmOsType, "old");
  EXPECT_FALSE(r.BuildUserInfo(u2));
  EXPECT_TRUE(cap.Has("vmName copy failed, 128 -> 128", HLOG_ERROR));
  EXPECT_EQ(Str(u2.vmOsType, 128), "old");
  Grammar a;
  // appToken is filled from loginInfoTicket before appId is copied, so a refused token leaves
  // appId empty.
  ASSERT_TRUE(a.Parse(kBase + "useGw=0&loginInfoTicket=" + std::string(32, 't') + "&appId=x"));
  HAppLaunchData app2{};
  EXPECT_FALSE(a.BuildAppLaunchData(app2));
  EXPECT_TRUE(cap.Has("appToken copy failed, 32 -> 32", HLOG_ERROR));
  EXPECT_EQ(app2.appId[0], 0);
}

// The name always has 50 characters: an H, part of machineSid, an underscore and part of userSid.
// When both sids and the underscore give fewer than 50, the step returns false and leaves its
// argument alone: 20 + 1 + 28 = 49 fails, 20 + 1 + 29 = 50 passes.
TEST(GrammarDerived, SbcUniqNames) {
  struct Row {
    size_t m, u;
    bool ok;
  };
  const Row rows[] = {{30, 30, true}, {45, 5, true}, {41, 3, false}, {20, 28, false}, {20, 29, true}, {60, 20, true}, {40, 9, true}};
  for (const Row& r : rows) {
    std::string m, u;
    // A running alphabet makes neighbouring characters differ, so a cut that is one place off
    // changes the result.
    for (size_t i = 0; i < r.m; ++i) m += static_cast<char>('A' + i % 26);
    for (size_t i = 0; i < r.u; ++i) u += static_cast<char>('a' + i % 26);
    Grammar g;
    ASSERT_TRUE(g.Parse(kBase + "useGw=0&machineSid=" + m + "&userSid=" + u));
    std::string out = "unchanged";
    EXPECT_EQ(g.BuildSbcUniqName(out), r.ok) << r.m << "/" << r.u;
    if (!r.ok) {
      EXPECT_EQ(out, "unchanged");
      continue;
    }
    EXPECT_EQ(out.size(), 50u) << r.m << "/" << r.u;
    EXPECT_EQ(out[0], 'H');
    std::string expected;
    // Up to 40 characters, machineSid is used whole with its first letter replaced by H, and
    // userSid fills the rest: for 30 and 30 its last 49 - 30 = 19 characters. Above 40, the last
    // 40 of machineSid and the last 8 of userSid are joined. A userSid shorter than 8 is used
    // whole and machineSid gives 48 minus its length; at exactly 8 both formulas agree.
    if (r.m <= 40)
      expected = "H" + (m + "_" + u.substr(u.size() - (49 - m.size()))).substr(1);
    else if (r.u >= 9)
      expected = "H" + m.substr(m.size() - 40) + "_" + u.substr(u.size() - 8);
    else
      expected = "H" + m.substr(m.size() - (48 - u.size())) + "_" + u;
    EXPECT_EQ(out, expected) << r.m << "/" << r.u;
  }
  Capture cap;
  Grammar g;
  // With 45 and 5 characters, machineSid gives 48 - 5 = 43 letters, and 1 + 43 + 1 + 5 is again
  // 50.
  ASSERT_TRUE(g.Parse(kBase + "useGw=0&machineSid=" + std::string(45, 'M') + "&userSid=abcde"));
  std::string out;
  ASSERT_TRUE(g.BuildSbcUniqName(out));
  EXPECT_EQ(out, "H" + std::string(43, 'M') + "_abcde");
  EXPECT_TRUE(cap.Has("userSid is less than 8, resub machineSid.", HLOG_WARN));
  Grammar none;
  ASSERT_TRUE(none.Parse(kBase + "useGw=0&machineSid=x"));
  EXPECT_FALSE(none.BuildSbcUniqName(out));
  EXPECT_TRUE(cap.Has("Get sbcUniqName not success.", HLOG_ERROR));
}

TEST(GrammarDerived, CallerBuffersAndDerivedStrings) {
  Capture cap;
  Grammar g;
  ASSERT_TRUE(g.Parse(kBase + "useGw=0&agentVersion=1.8.&companyId=c-1&sharedSpaceId=ss&token=TK&domain=corp"));
  char buf[8];
  // Filled with z so that a buffer emptied by a refused copy can be told from an untouched one.
  memset(buf, 'z', sizeof buf);
  // "1.8." has 4 characters and needs 5 bytes. Size 4 is refused, not cut short, and the buffer is
  // left as an empty string.
  EXPECT_FALSE(g.BuildAgentVersion(buf, 4));
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(cap.Has("Copy agent version(1.8.) failed! 4 -> 4", HLOG_ERROR));
  EXPECT_TRUE(g.BuildAgentVersion(buf, 5));
  EXPECT_STREQ(buf, "1.8.");
  EXPECT_FALSE(g.BuildAgentVersion(nullptr, 5));
  EXPECT_FALSE(g.BuildAgentVersion(buf, 0));
  EXPECT_TRUE(cap.Has("Get param bufSize(0) invalid!", HLOG_ERROR));
  EXPECT_TRUE(g.ParseClientCompanyId(buf, 8));
  EXPECT_STREQ(buf, "c-1");
  EXPECT_FALSE(g.ParseClientCompanyId(nullptr, 8));
  EXPECT_TRUE(cap.Has("Get param companyId(1) or len(8) invalid!", HLOG_ERROR));
  EXPECT_FALSE(g.ParseClientSharedSpaceId(buf, 2));
  EXPECT_EQ(buf[0], 0);
  EXPECT_TRUE(g.ParseClientSharedSpaceId(buf, 3));
  EXPECT_STREQ(buf, "ss");
  EXPECT_EQ(g.GetPxToken(), "TK");
  EXPECT_EQ(g.GetVmUniqName(), "corp.defaultvm");

  Grammar empty;
  ASSERT_TRUE(empty.Parse(kBase + "useGw=0"));
  EXPECT_EQ(empty.GetVmUniqName(), "defaultdomain.defaultvm");
  EXPECT_EQ(empty.GetPxToken(), "");
  EXPECT_FALSE(empty.BuildAgentVersion(buf, 8));
  EXPECT_TRUE(cap.Has("Get agentVersion failed!", HLOG_ERROR));
  EXPECT_FALSE(empty.ParseClientCompanyId(buf, 8));
  // A link without companyId is logged as information, while one without agentVersion is logged as
  // an error.
  EXPECT_TRUE(cap.Has("Get companyId failed!", HLOG_INFO));
  // When their keys are absent the three steps below return false and leave the argument alone, so
  // a caller can set its default first. These presets must come back unchanged.
  LanguageType lang = LANGUAGE_TYPE_ENGLISH;
  bool limited = true;
  uint32_t cfg = 77;
  EXPECT_FALSE(empty.ParseClientLanguage(lang));
  EXPECT_FALSE(empty.ParseClientLimited(limited));
  EXPECT_FALSE(empty.ParseShutdownLinkageConfig(cfg));
  EXPECT_EQ(lang, LANGUAGE_TYPE_ENGLISH);
  EXPECT_TRUE(limited);
  EXPECT_EQ(cfg, 77u);
}

// A derived parser replaces single steps through the table.
class CustomGrammar : public HGrammar {
public:
  // Reports a random key without looking for one, which gives a value that the base step would
  // have reset to 0.
  bool ParseLoginInfoRandomKeyInfo(HLoginInfo& info) override {
    info.hasRandomKey = 1;
    return true;
  }
  // Accepts a piece without = as a key with an empty value, pushed in that order, where the base
  // class would end the parse. Other pieces go on to the base class.
  bool ParseStringKeyAndValue(const std::string& piece, std::vector<std::string>& kv) override {
    if (piece.find('=') == std::string::npos) {
      kv.push_back(piece);
      kv.push_back("");
      return true;
    }
    return HGrammar::ParseStringKeyAndValue(piece, kv);
  }
};

TEST(GrammarDerived, StepsAreReachedThroughTheTable) {
  CustomGrammar g;
  // Succeeds only through the override, as flag has no =. The link has no randomKey either, so the
  // 1 found after the build comes from the replaced step that BuildLoginInfo calls.
  ASSERT_TRUE(g.Parse(kBase + "useGw=1&flag&gwIp=1.1.1.1&gwPort=1"));
  EXPECT_EQ(g.GetArgumentsMap().count("flag"), 1u);
  auto login = Login();
  ASSERT_TRUE(g.BuildLoginInfo(*login));
  EXPECT_EQ(+login->hasRandomKey, 1);
}

TEST(GrammarSecrets, CredentialsNeverReachTheLog) {
  // Every value contains SECRET, so one search over the log text covers them all.
  const std::vector<std::pair<std::string, std::string>> secrets = {
      {"token", "SECRETtoken1"},          {"accept_token", "SECRETaccept2"}, {"randomKey", "SECRETrkey3"},
      {"loginTicket", "SECRETlt4"},       {"addressTicket", "SECRETat5"},    {"loginInfoTicket", "SECRETlit6"},
      {"randomId", "SECRETrid7"},
  };
  std::string link = kBase + "useGw=1&gwIp=1.1.1.1&gwPort=1&sessionType=1&userName=u";
  for (const auto& s : secrets) link += "&" + s.first + "=" + s.second;
  // A credential holding an '&' leaves a piece without '=' behind.
  link += "&token=abc&SECRETtail8";
  Capture cap;
  Grammar g;
  // The last piece has no =, so Parse returns false. The pairs before it are stored all the same,
  // which gives the steps below credentials to handle.
  EXPECT_FALSE(g.Parse(link));
  auto login = Login();
  g.BuildLoginInfo(*login);
  HUserInfo user{};
  g.BuildUserInfo(user);
  HAppLaunchData app{};
  g.BuildAppLaunchData(app);
  // The values do arrive in the records; only the log has to leave them out.
  EXPECT_EQ(Str(login->randomId, 128), "SECRETrid7");
  EXPECT_EQ(Str(app.appToken, 32), "SECRETlit6");
  auto records = cap.Records();
  // With no records at all the loop below would pass without checking anything.
  ASSERT_FALSE(records.empty());
  for (const auto& r : records) EXPECT_EQ(r.text.find("SECRET"), std::string::npos) << r.text;
  EXPECT_TRUE(cap.Has("key: value: userName, u", HLOG_INFO));
  // SECRETrid7 has 10 characters. For a credential the length is logged and not the text, while an
  // ordinary key such as userName is logged with its value.
  EXPECT_TRUE(cap.Has("parameter analyze, randomId length: 10", HLOG_DEBUG));
}

// Gives the summary a gateway link, a direct link and a null pointer. It searches for fragments,
// so the text around them may change without failing the test.
TEST(GrammarSummary, ShowsAddressesUserDesktopAndSecretLengths) {
  const std::string link = kBase +
                           "useGw=1&gwIp=10.0.0.1&gwPort=443&gwIps=10.0.0.1:443|[fe80::1]:8443&farmId=f1"
                           "&sessionType=0&username=alice&vmName=vm01&domain=corp&vmOsType=Win"
                           "&token=SECRETtok&randomKey=SECRETkey12&loginTicket=SECRETlt&pxUrl=https://px";
  std::string s = HGrammarLoginSummary(link.c_str());
  EXPECT_NE(s.find("launch link: " + std::to_string(link.size()) + " bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("through access gateway"), std::string::npos) << s;
  // The login record holds IPv6 addresses without brackets, so the summary has to put them back to
  // keep address and port apart.
  EXPECT_NE(s.find("gateways: 2 10.0.0.1:443, [fe80::1]:8443"), std::string::npos) << s;
  EXPECT_NE(s.find("server: 10.0.0.1:443"), std::string::npos) << s;
  EXPECT_NE(s.find("session type: 0"), std::string::npos) << s;
  EXPECT_NE(s.find("user: alice"), std::string::npos) << s;
  EXPECT_NE(s.find("desktop: corp.vm01 (Win)"), std::string::npos) << s;
  // Secrets appear only by length: SECRETtok has 9 bytes and SECRETkey12 has 11.
  EXPECT_NE(s.find("token 9 bytes"), std::string::npos) << s;
  EXPECT_NE(s.find("randomKey 11 bytes"), std::string::npos) << s;
  EXPECT_EQ(s.find("SECRET"), std::string::npos) << s;

  std::string direct = HGrammarLoginSummary((kBase + "useGw=0&vmIp=192.168.0.9&vmPort=3389&userName=bob").c_str());
  EXPECT_NE(direct.find("direct to the desktop"), std::string::npos) << direct;
  EXPECT_NE(direct.find("server: 192.168.0.9:3389"), std::string::npos) << direct;
  // The link has neither domain nor vmName, so both defaults are shown.
  EXPECT_NE(direct.find("desktop: defaultdomain.defaultvm"), std::string::npos) << direct;
  EXPECT_EQ(direct.find("secrets"), std::string::npos) << direct;

  // A null link counts as an empty one: text is still returned, with 0 bytes and a note that the
  // login data is incomplete.
  std::string broken = HGrammarLoginSummary(nullptr);
  EXPECT_NE(broken.find("launch link: 0 bytes"), std::string::npos) << broken;
  EXPECT_NE(broken.find("incomplete: login data"), std::string::npos) << broken;
}
