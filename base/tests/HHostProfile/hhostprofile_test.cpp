/*
 * Checks how the client's type code is found, cached and turned into names, policy names and minor
 * codes, and how a terminal profile file is read. The detection result lives in process-wide
 * globals, so the fixture resets them before each test, and a test then either lets detection run
 * on a fake cpuinfo or plants a code directly. Log lines are part of the expected behaviour and
 * are compared by their exact text, odd spelling included.
 */
#include <string.h>

#include "HHostProfile.h"
#include "HHostProfileInternal.h"
#include "TestSupport.h"

namespace {

// Starts each test with no detected type and no profile paths; without the reset, a result from an
// earlier test would be returned from the cache.
class OsDetection : public ProfileFixture {
protected:
  void SetUp() override {
    ProfileFixture::SetUp();
    g_detecOs = false;
    g_osType = 0;
    g_isOrvaneTC = false;
    CLIENT_OS_TYPE::g_infoFilePath.clear();
    CLIENT_OS_TYPE::g_oldFilePath.clear();
  }
  // Marks detection as done, so the functions that take no argument work from the given code and
  // leave cpuinfo unread.
  void Force(int code) {
    g_osType = code;
    g_detecOs = true;
  }
};

}  // namespace

// The code is 13 when the brand contains "Apple" with a capital A, as in "Apple M2 Pro". The row
// "apple-like" gives 8, so case matters, and 8 is also the answer when there is no cpuinfo at all,
// in that case without a log record.
TEST_F(OsDetection, ChipTypeFromBrandString) {
  struct {
    const char* cpuinfo;  // null: no brand string available
    int code;
    const char* logged;
  } cases[] = {
      {"processor\t: 0\nmodel name\t: Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz\n", 8,
       "chip type:Intel(R) Core(TM) i7-9750H CPU @ 2.60GHz"},
      {"processor\t: 0\nmodel name\t: Apple M2 Pro\n", 13, "chip type:Apple M2 Pro"},
      {"model name\t: apple-like\n", 8, "chip type:apple-like"},
      {nullptr, 8, nullptr},
  };
  for (const auto& c : cases) {
    // Forces a new detection for each row; otherwise the 8 from the first row would also be
    // returned for the Apple row, which expects 13.
    g_detecOs = false;
    fs::remove_all(dir / "proc");
    fs::create_directories(dir / "proc");
    if (c.cpuinfo) Write("proc/cpuinfo", c.cpuinfo);
    FakeProc();
    ClearLog();
    EXPECT_EQ(c.code, GetClientOSType());
    EXPECT_STREQ("ScTypeMac", GetPolicyName(static_cast<KRX_CLIENT_OS_TYPE>(c.code)).c_str());
    EXPECT_EQ(3, GetOsTypeMinorCode());
    if (c.logged) {
      EXPECT_NE(nullptr, Logged(c.logged));
    } else {
      std::lock_guard<std::mutex> g(m);
      EXPECT_TRUE(records.empty());
    }
  }
}

TEST_F(OsDetection, DetectedOnceThenCached) {
  Write("proc/cpuinfo", "model name\t: Apple M1\n");
  FakeProc();
  EXPECT_EQ(13, GetClientOSType());
  // A second detection would now give 8 and log a chip type, so 13 together with an empty log
  // shows that the file was not read again.
  Write("proc/cpuinfo", "model name\t: Intel\n");
  ClearLog();
  EXPECT_EQ(13, GetClientOSType());
  EXPECT_FALSE(IsCorra());
  std::lock_guard<std::mutex> g(m);
  EXPECT_TRUE(records.empty());
}

// Codes on both sides of the known range, -1 and 21, get the same name as code 0 instead of a null
// pointer.
TEST_F(OsDetection, NamesOfCodes) {
  struct {
    int code;
    const char* name;
  } cases[] = {{0, "KRX_CLIENT_OS_TYPE_UNKNOWN"},  {-1, "KRX_CLIENT_OS_TYPE_UNKNOWN"},
               {21, "KRX_CLIENT_OS_TYPE_UNKNOWN"}, {1, "KRX_CLIENT_OS_TYPE_WIN_32"},
               {8, "KRX_CLIENT_OS_TYPE_MAC"},      {13, "KRX_CLIENT_OS_TYPE_MAC_M1"},
               {10, "KRX_CLIENT_OS_TYPE_ANDROID_TC"}, {20, "KRX_CLIENT_OS_TYPE_LINUX_X86_64_GARTH"}};
  for (const auto& c : cases) EXPECT_STREQ(c.name, ClientOSType2Str(c.code)) << c.code;
}

TEST_F(OsDetection, PolicyNamesAndMinorCodes) {
  // code, policy name, minor code of a client of that type
  struct {
    int code;
    const char* policy;
    int minor;
  } cases[] = {{0, "", 4},  {1, "ScTypeWindow", 1}, {2, "ScTypeWindow", 1}, {3, "", 4},
               {4, "", 4},  {5, "ScTypeLinux", 2},  {6, "ScTypeLinux", 2},  {7, "ScTypeIos", 0},
               {8, "ScTypeMac", 3}, {9, "ScTypeAndroid", 5}, {10, "", 4}, {11, "ScTypeH5", 0},
               {12, "ScTypeLinux", 2}, {13, "ScTypeMac", 3}, {14, "", 4}, {15, "", 4},
               {16, "ScTypeLinux", 2}, {17, "", 4}, {18, "", 4}, {19, "", 4}, {20, "", 4}};
  for (const auto& c : cases) {
    ClearLog();
    KRX_CLIENT_OS_TYPE code = static_cast<KRX_CLIENT_OS_TYPE>(c.code);
    EXPECT_EQ(c.policy, GetPolicyName(code)) << c.code;
    std::string tcLine = std::string("clientOSType is tc, tcType is ") + ClientOSType2Str(c.code);
    const HJournalRecord* r = Logged(tcLine);
    // An empty policy name goes with one error line that carries the name of the code. For code 10
    // it ends in KRX_CLIENT_OS_TYPE_ANDROID_TC; for code 8, which has a policy, that line must be
    // absent.
    if (c.policy[0] == 0) {
      ASSERT_NE(nullptr, r) << c.code;
      EXPECT_EQ(HLOG_ERROR, r->level);
      EXPECT_EQ("GetPolicyName", r->function);
    } else {
      EXPECT_EQ(nullptr, r);
    }
    // GetOsTypeMinorCode takes no argument and uses the detected type, so the code has to be
    // planted first.
    Force(c.code);
    ClearLog();
    EXPECT_EQ(c.minor, GetOsTypeMinorCode()) << c.code;
    // Rows without a policy name are also the ones that log minor code 4. Codes 7 and 11 show that
    // a minor code of 0 does not imply a missing policy.
    EXPECT_EQ(c.policy[0] == 0, Logged("MinorCode is TC: 4") != nullptr) << c.code;
  }
}

TEST_F(OsDetection, ModelPredicates) {
  struct {
    int code;
    bool corra, ebbet, fenra;
  } cases[] = {{8, false, false, false}, {14, true, false, false}, {18, false, true, false}, {19, false, false, true}};
  for (const auto& c : cases) {
    Force(c.code);
    ClearLog();
    EXPECT_EQ(c.corra, IsCorra());
    EXPECT_EQ(c.ebbet, IsEbbet());
    EXPECT_EQ(c.fenra, IsFenra());
    // Two of the three predicates above log the type. The count is taken before IsGarth and
    // IsHolmar run, so a line from those would not be included.
    EXPECT_EQ(2, CountLogged("g_osType:" + std::to_string(c.code)));
    EXPECT_FALSE(IsGarth());
    EXPECT_FALSE(IsHolmar());
  }
  EXPECT_FALSE(IsOrvaneTC());
  EXPECT_STREQ("", GetTcName());
  EXPECT_EQ("", GetClientOSTypeString());
}

TEST_F(OsDetection, NoTerminalProfileOnThisClient) {
  EXPECT_EQ("", GetClientOSTypeFromConfigFile());
  EXPECT_EQ("", GetClientOSTypeLinux());
  // Two reads, each trying two paths, give four lines about a missing path and two about the
  // missing file. SetUp cleared both paths, so nothing stands before " is not exits!".
  EXPECT_EQ(4, CountLogged(" is not exits!"));
  EXPECT_EQ(2, CountLogged("Config File is not exist"));
  const HJournalRecord* r = Logged(" is not exits!");
  ASSERT_NE(nullptr, r);
  EXPECT_EQ(HLOG_ERROR, r->level);
  EXPECT_FALSE(IsOrvaneTC());
}

// The model is the text after the bar. "X1|Fenra" and "X1|Foreign-9" differ only in that part, yet
// the first makes IsOrvaneTC true and the second does not. A value with no bar, or with nothing
// after it, yields an empty model and a log line.
TEST_F(OsDetection, TerminalProfileReader) {
  struct {
    const char* value;
    const char* model;
    bool maker;
  } cases[] = {{"TC|Ebbet", "Ebbet", true},
               {"X1|Fenra", "Fenra", true},
               {"X1|Foreign-9", "Foreign-9", false},
               {"NoBar", "", false},
               {"Ends|", "", false}};
  for (const auto& c : cases) {
    // Cleared for each row so that a true left by an earlier row cannot pass for this one's
    // result.
    g_isOrvaneTC = false;
    CLIENT_OS_TYPE::g_infoFilePath = Write("TermProfile.ini", std::string("[TermProfile]\nTCModelID=") + c.value + "\n").string();
    ClearLog();
    EXPECT_EQ(c.model, GetClientOSTypeFromConfigFile()) << c.value;
    EXPECT_EQ(c.maker, IsOrvaneTC()) << c.value;
    if (c.model[0] == 0) {
      EXPECT_NE(nullptr, Logged("No '|' found in buffer or '|' is at the end of the string."));
    } else {
      EXPECT_NE(nullptr, Logged(std::string("clientOSTypeString = ") + c.model));
    }
  }
  // The older path serves when the first one is missing.
  CLIENT_OS_TYPE::g_infoFilePath = (dir / "missing.ini").string();
  CLIENT_OS_TYPE::g_oldFilePath = Write("old/TermProfile.ini", "[TermProfile]\nTCModelID=a|Garth\n").string();
  ClearLog();
  EXPECT_EQ(CLIENT_OS_TYPE::g_oldFilePath, GetTCConfileFilePath());
  EXPECT_NE(nullptr, Logged(CLIENT_OS_TYPE::g_infoFilePath + " is not exits!"));
  EXPECT_EQ("Garth", GetClientOSTypeFromConfigFile());
}

TEST_F(OsDetection, TermDeviceTest) {
  // Both profile locations used below are resolved under this root; TearDown unsets the variable
  // again.
  setenv("KRX_ROOT", dir.c_str(), 1);
  EXPECT_FALSE(IsTermXXDevice("Ebbet"));
  EXPECT_TRUE(IsTermXXDevice(""));
  Write("config/orvane/TermProfile.ini", "[TermProfile]\nTCModelID=p|Ebbet-100\n");
  Write("apps/orvane/TermProfile.ini", "[TermProfile]\nTCModelID=p|Fenra-2\n");
  // The two files name different models, and each is found, so a match in either file is enough.
  // The name need only be part of the stored model: "Ebbet" matches "Ebbet-100".
  EXPECT_TRUE(IsTermXXDevice("Ebbet"));
  EXPECT_TRUE(IsTermXXDevice("Fenra"));
  EXPECT_FALSE(IsTermXXDevice("Garth"));
  EXPECT_TRUE(IsTermXXDevice(""));
}
