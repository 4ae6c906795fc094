// The configuration record: its byte image, the two readers, the app key,
// the user ids, export and import, and what reaches the log.
#include <fstream>

#include "adapter_fixture.h"

using namespace zephtest;

namespace {

// The second string is the first one reversed, so the character at index i maps to the one at
// index 61 - i. The mapping is its own inverse: 'k' sits at index 20 and becomes index 41, 'F',
// and 'F' becomes 'k' again.
const char* kReversedA = "0123456789abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ";
const char* kReversedB = "ZYXWVUTSRQPONMLKJIHGFEDCBAzyxwvutsrqponmlkjihgfedcba9876543210";

// Takes a byte copy of the live record, so later changes do not reach it and two images can be
// compared whole, including bytes that no named field is checked for. The engine must exist.
std::vector<uint8_t> Image() {
  std::vector<uint8_t> out(sizeof(HZEPHAuthInfo));
  memcpy(out.data(), &g_mediaTransEngine->AuthInfo(), out.size());
  return out;
}

// Writes the characters without a terminator. The callers rely on the image being zero-filled
// beforehand, and nothing here checks that off plus the length stays inside it.
void Put(std::vector<uint8_t>& img, size_t off, const std::string& text) {
  memcpy(img.data() + off, text.data(), text.size());
}
// Writes the low bytes of v, least significant first, so the expected image does not depend on how
// the compiler would lay out an integer.
void PutLe(std::vector<uint8_t>& img, size_t off, uint64_t v, int bytes) {
  for (int i = 0; i < bytes; i++) img[off + size_t(i)] = uint8_t(v >> (8 * i));
}

// Each test starts with a freshly initialised engine, and the helpers go through the global engine
// pointer on every call. No reference is therefore held across the HZEPHClose and HZEPHInit that
// one of the tests performs.
class ZephConfigTest : public AdapterTest {
protected:
  void SetUp() override {
    AdapterTest::SetUp();
    ASSERT_EQ(HZEPHInit(), 0);
  }
  // The stream is a temporary that closes at the end of its statement, so both lines are on disk
  // before the variable names the file. The variable stays set until it is replaced or unset.
  void UseAlphabets(const std::string& a, const std::string& b) {
    std::string path = (home_ / "alphabets").string();
    std::ofstream(path) << a << "\n" << b << "\n";
    setenv("KRX_ZEPH_ALPHABETS", path.c_str(), 1);
  }
  HZEPHMediaTransEngine& E() { return *g_mediaTransEngine; }
  const HZEPHAuthInfo& R() { return g_mediaTransEngine->AuthInfo(); }
  bool AllZero() {
    auto img = Image();
    return std::all_of(img.begin(), img.end(), [](uint8_t b) { return b == 0; });
  }
};

}  // namespace

// Compares every byte, so a moved field, a changed width or stray bytes in a gap all fail at the
// exact offset. The user ids are built after the policy is read because their prefix comes from
// it.
TEST_F(ZephConfigTest, RecordImageAfterPolicyAndController) {
  UseAlphabets(kReversedA, kReversedB);
  ASSERT_EQ(E().ParseJson(kPolicy), 0);
  ASSERT_EQ(E().ConstructUniqueUserIdFrom("deskhost-north-7", 1700000002345), 0);
  ASSERT_EQ(E().ConstructFromVNL(kController), 0);

  std::vector<uint8_t> want(7872, 0);
  want[0] = 1;
  Put(want, 1, "NL");
  Put(want, 17, "app-77");
  Put(want, 145, "room-9");
  // The app name is stored restored, not as it arrived: under the reversed alphabets "k3yAbc"
  // becomes "FWrpON".
  Put(want, 209, "FWrpON");
  Put(want, 1233, "room_deskhost-n_23455495_ser");
  Put(want, 1297, "room_deskhost-n_23455495_cli");
  Put(want, 1361, "SERVERTOKEN-abcdef");
  Put(want, 3409, "CLIENTTOKEN-uvwxyz");
  Put(want, 5457, "prod");
  Put(want, 5473, "zeph.example");
  Put(want, 5537, "10.1.0.0/16");
  // Routes are 64 bytes apart and keep their own index. The third one lands at 5537 + 128 = 5665,
  // and the unused second slot stays zero.
  Put(want, 5537 + 2 * 64, "10.3.0.0/16");
  Put(want, 6177, "10.0.0.1");
  Put(want, 6241, "10.0.0.2");
  Put(want, 6305, "CDeskshh");
  Put(want, 6817, "true");
  // Just the low 32 bits of the time are kept, in an eight-byte field: 1700000000123 - 395 *
  // 4294967296 = 3487918203, with the upper four bytes zero.
  PutLe(want, 6832, 1700000000123ULL & 0xffffffffULL, 8);
  PutLe(want, 6840, 3, 4);
  PutLe(want, 6844, 20, 4);
  // The offset is odd, so the record is packed and this integer is unaligned. Padding added by a
  // compiler would shift it and fail here.
  PutLe(want, 6849, 120000, 4);
  auto got = Image();
  for (size_t i = 0; i < want.size(); i++) ASSERT_EQ(int(got[i]), int(want[i])) << "offset " << i;
}

TEST_F(ZephConfigTest, PolicyReaderValues) {
  // The cases run in order on one engine. They show the log level held between -1 and 6 and the
  // log size between 1 and 1000: 9 becomes 6, -5 becomes -1, 0 becomes 1 and 5000 becomes 1000.
  struct Case {
    const char* name;
    std::string json;
    std::function<void(const HZEPHAuthInfo&)> check;
  } cases[] = {
      {"defaults for absent keys", "{}",
       [](const HZEPHAuthInfo& r) {
         EXPECT_EQ(r.enable, 0);
         EXPECT_STREQ(r.resourceTags[0], "CDeskshh");
         EXPECT_EQ(int(r.logLevel), 4);
         EXPECT_EQ(int(r.logSize), 1);
         EXPECT_EQ(int(r.maxBandwidth), 300000);
         EXPECT_EQ(r.directConnect, 0);
         EXPECT_STREQ(r.appKey, "");
       }},
      {"level 9, size 0", R"({"ZephLogLevel":9,"ZephLogSize":0})",
       [](const HZEPHAuthInfo& r) {
         EXPECT_EQ(int(r.logLevel), 6);
         EXPECT_EQ(int(r.logSize), 1);
       }},
      {"level -5, size 5000", R"({"ZephLogLevel":-5,"ZephLogSize":5000})",
       [](const HZEPHAuthInfo& r) {
         EXPECT_EQ(int(r.logLevel), -1);
         EXPECT_EQ(int(r.logSize), 1000);
       }},
      {"enable only for the exact text", R"({"ZephEnable":"True","MaxBandwidth":-3})",
       [](const HZEPHAuthInfo& r) {
         EXPECT_EQ(r.enable, 0);
         EXPECT_EQ(int(r.maxBandwidth), -3);  // stored unclamped
       }},
      {"SfuEnv of 15 characters", R"({"SfuEnv":"abcdefghijklmno"})",
       [](const HZEPHAuthInfo& r) { EXPECT_STREQ(r.sfuEnv, "abcdefghijklmno"); }},
      {"routes and signalling addresses", R"({"ZephRoute10":"r10","ZephRoute2":"r2","ZephSigIp2":"s2"})",
       [](const HZEPHAuthInfo& r) {
         // The keys count from 1 and the array from 0, so ZephRoute10 fills the last entry, index
         // 9.
         EXPECT_STREQ(r.routes[9], "r10");
         EXPECT_STREQ(r.routes[1], "r2");
         EXPECT_STREQ(r.routes[0], "");
         EXPECT_STREQ(r.sigServerIps[1], "s2");
       }},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_EQ(E().ParseJson(c.json), 0);
    c.check(R());
  }
}

TEST_F(ZephConfigTest, DirectConnectOnlyEverSetsTheFlag) {
  ASSERT_EQ(E().ParseJson(R"({"DirectConnectZephEnable":"false"})"), 0);
  EXPECT_EQ(R().directConnect, 0);
  ASSERT_EQ(E().ParseJson(R"({"DirectConnectZephEnable":"true"})"), 0);
  EXPECT_EQ(R().directConnect, 1);
  // The flag was set by the previous text, and a later "false" does not clear it, although other
  // fields are filled anew by each parse.
  ASSERT_EQ(E().ParseJson(R"({"DirectConnectZephEnable":"false"})"), 0);
  EXPECT_EQ(R().directConnect, 1);
  EXPECT_EQ(Lines("[ZEPH]Direct Connect").back(), "3|[ZEPH]Direct Connect1");
}

TEST_F(ZephConfigTest, PolicyFailuresLeaveTheRecordZeroedOrUntouched) {
  ASSERT_EQ(E().ParseJson(kPolicy), 0);
  // Taken from a filled record, so that an unchanged image can be told from a cleared one.
  auto before = Image();
  // Not JSON or empty: untouched.
  for (const char* text : {"", "{not json", "   "}) {
    ClearLog();
    EXPECT_EQ(E().ParseJson(text), -10000) << text;
    EXPECT_EQ(Image(), before);
  }
  // The log is emptied at the start of each pass, so this line must come from the last text, the
  // one made of blanks.
  EXPECT_TRUE(Logged(1, "[ZEPH]Parse Json Failed"));
  // A field that does not fit: the whole record is zeroed.
  for (std::string json : {std::string(R"({"SfuEnv":"abcdefghijklmnop"})"),
                           R"({"ZephRoute4":")" + std::string(64, 'r') + R"("})",
                           std::string(R"({"IsIntranet":"intranet"})")}) {
    // Filled again before each bad text, since otherwise the zero check would pass on what the
    // previous pass left. The texts are sized to leave no room for the terminator: 16 characters
    // for a 16-byte field, 64 for a 64-byte route.
    ASSERT_EQ(E().ParseJson(kPolicy), 0);
    EXPECT_EQ(E().ParseJson(json), -10000) << json;
    EXPECT_TRUE(AllZero()) << json;
  }
  // Through the export: the construct fails and says so.
  ClearLog();
  EXPECT_EQ(Policy("[1,2"), -10000);
  EXPECT_TRUE(Logged(2, "[ZEPH]Can Not Construct Params"));
  // A zero length, a null pointer and a negative length are each refused before any parsing, with
  // one log line apiece. The three lines counted below are these three calls.
  EXPECT_EQ(HZEPHConstructParams("{}", 0), -10000);
  EXPECT_EQ(HZEPHConstructParams(nullptr, 5), -10000);
  EXPECT_EQ(HZEPHConstructFromVNL("{}", -1), -10000);
  EXPECT_EQ(Lines("[ZEPH]Config Empty").size(), 3u);
}

TEST_F(ZephConfigTest, AppKeyRestoredWithTheInstalledAlphabets) {
  // The engine was initialised before the file was named, yet the parse uses it: the alphabets are
  // looked up when a key is restored, not once at start.
  UseAlphabets(kReversedA, kReversedB);
  ASSERT_EQ(E().ParseJson(R"({"ZephAppName":"k3yAbc"})"), 0);
  EXPECT_STREQ(R().appKey, "FWrpON");
  // A character outside the alphabet ends the key there.
  ASSERT_EQ(E().ParseJson(R"({"ZephAppName":"k3y-Abc"})"), 0);
  EXPECT_STREQ(R().appKey, "FWr");
  // Round trip with the built-in pair: scramble with the inverse, restore.
  unsetenv("KRX_ZEPH_ALPHABETS");
  ZephAlphabets d = LoadZephAlphabets();
  char key[32] = "SdkKey2024";
  // The call rewrites the buffer in place, mapping from the first alphabet to the second. The
  // reader goes the opposite way, so this produces the scrambled form it expects.
  HZEPHMediaTransEngine::Encryption(key, sizeof key, d.dictA, d.dictB);
  // Without this check the round trip would also pass if neither direction changed anything.
  EXPECT_STRNE(key, "SdkKey2024");
  ASSERT_EQ(E().ParseJson(std::string(R"({"ZephAppName":")") + key + "\"}"), 0);
  EXPECT_STREQ(R().appKey, "SdkKey2024");
  // A bad alphabet file is refused for the built-in pair.
  UseAlphabets(kReversedA, std::string(kReversedB).substr(1) + "0");
  EXPECT_EQ(LoadZephAlphabets().dictB, d.dictB);
  EXPECT_TRUE(Logged(1, "[ZEPH]Alphabet File Invalid, Built-in Pair Used"));
}

// The host name is cut to its first ten characters, "deskhost-n", and a shorter one such as "pc1"
// is used whole. Both ids share everything but the last four characters, which tell the two sides
// apart.
TEST_F(ZephConfigTest, UserIds) {
  struct Case {
    const char* prefix;
    const char* host;
    int64_t tick;
    const char* server;
  } cases[] = {
      {"room", "deskhost-north-7", 1700000002345, "room_deskhost-n_23455495_ser"},
      {"room", "deskhost-north-7", 1700000000000, "room_deskhost-n_08271_ser"},
      {"vdi", "pc1", 1700000000007, "vdi_pc1_77897_ser"},
  };
  for (auto& c : cases) {
    ASSERT_EQ(E().ParseJson(std::string(R"({"UserIdPrefix":")") + c.prefix + "\"}"), 0);
    ASSERT_EQ(E().ConstructUniqueUserIdFrom(c.host, c.tick), 0);
    EXPECT_STREQ(R().serverUserId, c.server);
    std::string client(c.server);
    client.replace(client.size() - 4, 4, "_cli");
    EXPECT_STREQ(R().clientUserId, client.c_str());
  }
  EXPECT_EQ(Lines("[ZEPH]Server User Name:").back(),
            "3|[ZEPH]Server User Name:vdi_pc1_77897_ser, Client User Name:vdi_pc1_77897_cli");
  // An id that does not fit its 64 bytes zeroes the record.
  ASSERT_EQ(E().ParseJson(R"({"ZephEnable":"true","UserIdPrefix":")" + std::string(45, 'p') + "\"}"), 0);
  EXPECT_EQ(E().ConstructUniqueUserIdFrom("deskhost-north-7", 1700000002345), -10000);
  EXPECT_TRUE(AllZero());
  EXPECT_TRUE(Logged(1, "[ZEPH]Construct Unique User Id Failed"));
}

TEST_F(ZephConfigTest, ControllerReader) {
  // The time must be a JSON string that is a whole number in range. Empty text, trailing letters
  // and a 20-digit value fail, while "-1" is accepted and wraps to 4294967295.
  struct Case {
    const char* ctime;
    bool ok;
    uint64_t stored;
  } cases[] = {
      {"\"4294967302\"", true, 6},  // low 32 bits of 2^32 + 6
      {"\"-1\"", true, 0xffffffffULL},
      {"\"12\"", true, 12},
      {"\"\"", false, 0},
      {"\"12abc\"", false, 0},
      {"\"99999999999999999999\"", false, 0},
      {"12", false, 0},  // a JSON number is not the text the controller sends
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.ctime);
    ASSERT_EQ(E().ParseJson(kPolicy), 0);
    std::string json = std::string(R"({"room_id":"r","ctime":)") + c.ctime + "}";
    EXPECT_EQ(E().ConstructFromVNL(json), c.ok ? 0 : -10000);
    if (c.ok) {
      EXPECT_EQ(uint64_t(R().ctime), c.stored);
      EXPECT_STREQ(R().roomId, "r");
    } else {
      EXPECT_TRUE(AllZero());
    }
  }
  EXPECT_TRUE(Logged(1, "[ZEPH]Construct Param From VNL Failed"));
  // A token too long for its field fails the reader; a text that is not JSON leaves the record.
  ASSERT_EQ(E().ParseJson(kPolicy), 0);
  // The token field spans 1361 to 3409, 2048 bytes, so 2047 characters is the longest token that
  // fits.
  EXPECT_EQ(E().ConstructFromVNL(R"({"ctime":"1","server_token":")" + std::string(2048, 't') + "\"}"), -10000);
  EXPECT_TRUE(AllZero());
  ASSERT_EQ(E().ParseJson(kPolicy), 0);
  auto before = Image();
  EXPECT_EQ(E().ConstructFromVNL("nope"), -10000);
  EXPECT_EQ(Image(), before);
}

TEST_F(ZephConfigTest, ExportAndImportSizeRules) {
  ASSERT_EQ(Policy(kPolicy), 0);
  ASSERT_EQ(Controller(kController), 0);
  std::vector<char> buf(8000, 'x');
  // An arbitrary marker. A buffer one byte too small leaves the length alone, whereas a null
  // buffer of sufficient size sets it to 0.
  int len = 55;
  EXPECT_EQ(HZEPHGetAuthInfo(buf.data(), 7871, &len), -10000);
  EXPECT_EQ(len, 55);
  EXPECT_TRUE(Logged(1, "[ZEPH]Buffer Size Small"));
  EXPECT_EQ(HZEPHGetAuthInfo(nullptr, 8000, &len), -10000);
  EXPECT_EQ(len, 0);
  EXPECT_EQ(HZEPHGetAuthInfo(buf.data(), 8000, &len), 0);
  EXPECT_EQ(len, 7872);
  EXPECT_EQ(memcmp(buf.data(), &R(), 7872), 0);
  // The byte after the record still holds its fill, so the export writes exactly 7872 bytes even
  // when more are offered.
  EXPECT_EQ(buf[7872], 'x');
  EXPECT_EQ(HZEPHGetAuthInfo(buf.data(), 8000, nullptr), 0);

  // Starts over with an empty record, so the import below cannot pass on values left from the
  // export.
  HZEPHClose();
  ASSERT_EQ(HZEPHInit(), 0);
  EXPECT_EQ(HZEPHSetAuthInfo(buf.data(), 7871), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Auth Info Size Small:7871, 7872"));
  EXPECT_EQ(HZEPHSetAuthInfo(nullptr, 7872), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Auth Info Empty"));
  EXPECT_TRUE(AllZero());
  EXPECT_EQ(HZEPHSetAuthInfo(buf.data(), 8000), 0);  // bytes beyond the record ignored
  EXPECT_EQ(memcmp(buf.data(), &R(), 7872), 0);
  EXPECT_EQ(E().UserIdPrefix(), "");  // the prefix is not part of the record

  // A text that runs past its field would be read past it later: refused.
  std::vector<char> bad(buf.begin(), buf.begin() + 7872);
  // Fills all 64 bytes of the room id, 145 to 208, leaving no terminator. The log names the field
  // by its offset, and the record installed earlier must survive the refusal.
  memset(bad.data() + 145, 'r', 64);
  EXPECT_EQ(HZEPHSetAuthInfo(bad.data(), 7872), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Auth Info Text Not Terminated:145"));
  EXPECT_EQ(memcmp(buf.data(), &R(), 7872), 0);
}

TEST_F(ZephConfigTest, NoSecretReachesTheLog) {
  ASSERT_EQ(Policy(kPolicy), 0);
  ASSERT_EQ(Controller(kController), 0);
  std::vector<char> buf(7872);
  int len = 0;
  ASSERT_EQ(HZEPHGetAuthInfo(buf.data(), 7872, &len), 0);
  ASSERT_EQ(HZEPHSetAuthInfo(buf.data(), 7872), 0);
  HZEPHSaveHSide(HSIDE_SERVER);
  HZEPHRegisterEventHandlerCallback(&host_);
  ASSERT_EQ(HZEPHConnect(), 0);
  zephsim::Drain();
  HZEPHClose();
  std::string key = R"(k3yAbc)";
  std::string restored;
  {
    ZephAlphabets d = LoadZephAlphabets();
    char k[16] = "k3yAbc";
    // The alphabets are passed in the reader's order, giving the restored key as the engine holds
    // it. Both forms of the key are searched for.
    HZEPHMediaTransEngine::Encryption(k, sizeof k, d.dictB, d.dictA);
    restored = k;
  }
  bool sawConfig = false;
  for (auto& l : Log()) {
    // The tokens are searched for by their leading part, so a truncated token in the log is caught
    // as well.
    for (const std::string& secret : {key, restored, std::string("SERVERTOKEN"), std::string("CLIENTTOKEN")})
      EXPECT_EQ(l.text.find(secret), std::string::npos) << l.text;
    if (l.text.compare(0, 13, "[ZEPH]Config:") == 0) {
      sawConfig = true;
      EXPECT_NE(l.text.find("**MASKED LENGTH:6**"), std::string::npos) << l.text;
      EXPECT_NE(l.text.find("zeph.example"), std::string::npos) << l.text;
    }
  }
  // Guards the checks inside the loop, which would otherwise pass silently if the configuration
  // were not logged at all.
  EXPECT_TRUE(sawConfig);
  // The order of the record's lines.
  auto lines = Lines("[ZEPH]");
  // Gives the index of the first line with the text at position 2, right after the level digit and
  // the bar. A text that is not found gives the number of lines, which is why the last check below
  // proves presence.
  auto at = [&](const std::string& t) {
    return std::find_if(lines.begin(), lines.end(), [&](const std::string& l) { return l.find(t) == 2; }) -
           lines.begin();
  };
  EXPECT_LT(at("[ZEPH]Enable:1"), at("[ZEPH]Country Code:NL"));
  EXPECT_LT(at("[ZEPH]MaxBandwidth:120000"), at("[ZEPH]Route[0]:10.1.0.0/16"));
  EXPECT_LT(at("[ZEPH]SigServerIp[1]:10.0.0.2"), at("[ZEPH]Resource Tags[0]:CDeskshh"));
  EXPECT_LT(at("[ZEPH]Resource Tags[7]:"), long(lines.size()));
}
