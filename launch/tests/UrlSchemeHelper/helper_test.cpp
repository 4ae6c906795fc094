// The URL-scheme helper end to end, in a temporary root and home: the helper is
// copied into its place in the bundle tree (it finds the bundle name relative to
// itself), the launcher is the real one, and recorders stand in for the viewer,
// the updater and the main application.
#include <gtest/gtest.h>

#include <dirent.h>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "LaunchTestUtil.h"

using namespace launchtest;
using nlohmann::json;

namespace {

const std::string kApp = "/Applications/Nimbrel.app";
const std::string kViewer = kApp + "/Contents/Applications/KRXViewer.app";

class HelperRun : public ::testing::Test {
protected:
  void SetUp() override {
    root = MakeTempDir();
    ASSERT_FALSE(root.empty());
    home = root + "/home";
    MakeDirs(home);
    MakeDirs(root + "/var/log");  // as on a real system
    record = root + "/records.jsonl";
    std::string bin = KRX_BIN_DIR;
    MakeBundle(root + kApp, "Nimbrel", bin + "/krx_recorder");
    MakeBundle(root + kViewer, "KRXViewer", bin + "/krx_recorder");
    std::string macos = root + kViewer + "/Contents/MacOS/";
    (void)!symlink((bin + "/krx_recorder").c_str(), (macos + "HUpgradeRunner").c_str());
    (void)!symlink((bin + "/KRXLaunch").c_str(), (macos + "KRXLaunch").c_str());
    helper = root + kApp + "/Contents/Applications/UrlSchemeHelper.app/Contents/MacOS";
    MakeDirs(helper);
    helper += "/UrlSchemeHelper";
    ASSERT_EQ(std::system(("cp '" + bin + "/UrlSchemeHelper' '" + helper + "'").c_str()), 0);
  }
  void TearDown() override { RemoveTree(root); }

  RunResult Open(const std::string& link) {
    std::string path = std::string("PATH=") + KRX_PLATFORM_BIN_DIR + ":" + getenv("PATH");
    return launchtest::Run({helper, link},
               {"KRX_ROOT=" + root, "HOME=" + home, "KRX_RECORD_FILE=" + record, path,
                "QT_QPA_PLATFORM=offscreen"},
               root);
  }

  std::string HelperLog() {
    std::string dir = home + "/Library/Logs/Nimbrel/clientlog";
    DIR* d = opendir(dir.c_str());
    std::string text;
    if (!d) return text;
    while (auto* e = readdir(d))
      if (std::string(e->d_name).rfind("krxhelper-", 0) == 0) text += ReadFile(dir + "/" + e->d_name);
    closedir(d);
    return text;
  }
  json ByProgram(const std::vector<json>& recs, const std::string& prog) {
    for (const auto& r : recs)
      if (r["program"] == prog) return r;
    return json();
  }

  std::string root, home, record, helper;
};

TEST_F(HelperRun, Ovcloud2LinkIsDecodedRewrittenAndHandedToTheLauncher) {
  RunResult r = Open("ovcloud2://localhost/uiStyle=1&pxUrl=https://px&token=t0k&vmName=a%26b%20c&x=ovcloud2://");
  EXPECT_EQ(r.status, 0) << r.out;
  auto recs = Records(record, 2);
  json viewer = ByProgram(recs, "KRXViewer");
  ASSERT_FALSE(viewer.is_null()) << HelperLog();
  EXPECT_EQ(viewer["argv"][1], "ovcloud://localhost/uiStyle=1&pxUrl=https://px&token=t0k&vmName=a&b c&x=ovcloud://");
  EXPECT_FALSE(ByProgram(recs, "HUpgradeRunner").is_null());
  std::string log = HelperLog();
  EXPECT_NE(log.find("Start Client Helper(Mac OS X): pid:"), std::string::npos);
  EXPECT_NE(log.find("Parent Process Start OK!"), std::string::npos);
  EXPECT_NE(log.find("Start client success,now exit helper."), std::string::npos);
  // The crash dump folder is made under the root, and nothing is put in it.
  struct stat st;
  ASSERT_EQ(stat((root + "/var/log/NimbrelLog").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0750u);
}

TEST_F(HelperRun, OvqelLinkStartsTheMainApplicationDetachedAndNotTheLauncher) {
  RunResult r = Open("ovqel://open?a=%41b");
  EXPECT_EQ(r.status, 0) << r.out;
  auto recs = Records(record, 1);
  json app = ByProgram(recs, "Nimbrel");
  ASSERT_FALSE(app.is_null()) << HelperLog();
  EXPECT_EQ(app["argv"].size(), 2u);
  EXPECT_EQ(app["argv"][1], "ovqel://open?a=Ab");
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_TRUE(ByProgram(Records(record, 0, std::chrono::milliseconds(0)), "KRXViewer").is_null());
  EXPECT_NE(HelperLog().find("Start client with url, ret = 1"), std::string::npos);
}

TEST_F(HelperRun, BundleNameComesFromTheInfoPlistOrDefaults) {
  // Named bundle: the launcher is looked for under Tallisk.app, where there is none.
  WriteFile(root + kApp + "/Contents/Info.plist", InfoPlist("Tallisk"));
  RunResult r = Open("ovcloud://localhost/u=1&pxUrl=https://p&token=t");
  EXPECT_EQ(r.status, 1);
  std::string log = HelperLog();
  EXPECT_NE(log.find("bundle name:Tallisk"), std::string::npos);
  EXPECT_NE(log.find("KRXLaunch execl fail!"), std::string::npos);
  EXPECT_EQ(log.find("Start client success"), std::string::npos);

  // No readable plist: the default name finds the launcher.
  unlink((root + kApp + "/Contents/Info.plist").c_str());
  r = Open("ovcloud://localhost/u=1&pxUrl=https://p&token=t");
  EXPECT_EQ(r.status, 0);
  EXPECT_NE(HelperLog().find("Bundle name is null , use Nimbrel"), std::string::npos);
  EXPECT_FALSE(ByProgram(Records(record, 2), "KRXViewer").is_null());
}

// The viewer's own link form carries its pairs where a URL's host would be: the
// helper hands it on as it is (decoded), where a URL reader would have emptied it.
TEST_F(HelperRun, LinkWithoutAHostPartStartsTheChain) {
  RunResult r = Open("ovcloud://useGw=0&vmIp=10.0.0.1&pxUrl=https%3A%2F%2F127.0.0.1%3A9&token=t0k&language=en");
  EXPECT_EQ(r.status, 0) << r.out;
  auto recs = Records(record, 2);
  json viewer = ByProgram(recs, "KRXViewer");
  ASSERT_FALSE(viewer.is_null()) << HelperLog();
  EXPECT_EQ(viewer["argv"][1], "ovcloud://useGw=0&vmIp=10.0.0.1&pxUrl=https://127.0.0.1:9&token=t0k&language=en");
  EXPECT_FALSE(ByProgram(recs, "HUpgradeRunner").is_null());
}

// What cannot be handed on is refused: a reason in the log, nothing started, and a
// failure status (an empty link used to leave the helper waiting for ever).
TEST_F(HelperRun, UnreadableLinksStartNothingAndFail) {
  struct {
    const char* link;
    const char* reason;
  } rows[] = {{"", "The link is empty, nothing is started."},
              {"ovcloud://useGw=0&token=%ff%fe&pxUrl=x", "is not UTF-8 once percent-decoded, nothing is started."},
              // An overlong form of NUL, and a raw byte that is not UTF-8 (it used to go on as U+FFFD).
              {"ovcloud://u=1&pxUrl=https://p&token=a%C0%80b", "is not UTF-8 once percent-decoded, nothing is started."},
              {"ovcloud://u=1&pxUrl=https://p&token=a\xff" "b", "is not UTF-8 once percent-decoded, nothing is started."}};
  for (const auto& row : rows) {
    RunResult r = Open(row.link);
    EXPECT_EQ(r.status, 1) << row.link;
    std::string log = HelperLog();
    EXPECT_NE(log.find(row.reason), std::string::npos) << log;
    EXPECT_EQ(log.find("Start client success"), std::string::npos) << log;
    EXPECT_TRUE(Records(record, 0, std::chrono::milliseconds(0)).empty()) << row.link;
  }
}

}  // namespace

namespace {

bool HasControl(const std::string& line) {
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return true;
  return false;
}

// Lines the helper writes itself: the journal's own, Qt's warnings (the helper's
// standard error is its log), or the launcher's echo and clock lines.
bool OwnHelperLine(const std::string& line) {
  static const std::regex journal(R"(^\d{4}-\d\d-\d\d \d\d:\d\d:\d\d\.\d{3} \[[A-Z]+\] \[\d+\] .*)");
  if (HasControl(line)) return false;
  return line.empty() || std::regex_match(line, journal) || line.rfind("QStandardPaths: ", 0) == 0 ||
         line.rfind("print buffer[", 0) == 0 || line.rfind("Time:", 0) == 0;
}

}  // namespace

// A link whose decoded bytes hold a control character could not be handed on as
// it is (a NUL cuts the argument, a line break makes lines of its own): refused,
// its key named, nothing started, and no log gains a line it did not write.
TEST_F(HelperRun, LinksWithControlCharactersAreRefusedAndForgeNoLogLine) {
  const std::string forged = "2026-01-01 00:00:00.000 [INFO] [1]  [main.cpp:1][main] Start client with url, ret = 1";
  struct {
    const char* name;
    std::string link;
    std::string where;
  } rows[] = {
      {"NUL in a value", "ovcloud://localhost/u=1&pxUrl=https://p&token=tok-7%00tail", "the value of token"},
      {"line break in a value", "ovcloud://localhost/u=1&pxUrl=https://p%0A" + forged + "&token=t",
       "the value of pxUrl"},
      {"escape in a value", "ovcloud://localhost/u=1&pxUrl=https://p&token=t&vmName=a%1B[2Jb", "the value of vmName"},
      {"line break in a key", "ovcloud://localhost/u=1&pxUrl=https://p&tok%0D%0Aen=t&token=t",
       "the key tok\\x0D\\x0Aen"},
      {"forged line in a key", "ovcloud://localhost/u=1&x%0A" + forged + "=1&pxUrl=https://p&token=t",
       "the key x\\x0A" + forged.substr(0, forged.find('='))},
      {"DEL in a key of an ovqel link", "ovqel://open?a%7F=b", "the key ovqel://open?a\\x7F"},
      {"tab in a value of an ovcloud2 link", "ovcloud2://localhost/u=1&pxUrl=https://p&token=a%09b",
       "the value of token"},
      // Qt reads a '%' before two characters that are not both hex digits as an escape all the same.
      {"line break from a malformed escape", "ovcloud://localhost/u=1&pxUrl=https://p&token=a%pAb", "the value of token"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = Open(row.link);
    EXPECT_EQ(r.status, 1) << r.out;
    std::string log = HelperLog();
    EXPECT_NE(log.find("The link holds a control character in " + row.where + ", nothing is started."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("Start client success"), std::string::npos) << log;
    EXPECT_EQ(log.find("Parent Process Start OK!"), std::string::npos) << log;
    std::istringstream lines(log);
    for (std::string line; std::getline(lines, line);) {
      EXPECT_TRUE(OwnHelperLine(line)) << "[" << line << "]";
      EXPECT_NE(line.rfind(forged, 0), 0u) << "[" << line << "]";
    }
    EXPECT_TRUE(Records(record, 0, std::chrono::milliseconds(0)).empty());
    RemoveTree(home + "/Library");
  }
}

// An argument that begins with '-' is an option, never a link handed on.
TEST_F(HelperRun, OptionsPrintUsageAndStartNothing) {
  struct {
    const char* arg;
    int status;
  } rows[] = {{"--help", 0}, {"-h", 0}, {"--frobnicate", 2}, {"-ovcloud://u=1&pxUrl=https://p&token=t", 2}};
  for (const auto& row : rows) {
    RunResult r = Open(row.arg);
    EXPECT_EQ(r.status, row.status) << row.arg;
    EXPECT_NE(r.out.find("usage: UrlSchemeHelper"), std::string::npos) << r.out;
    EXPECT_EQ(HelperLog().find("Start client success"), std::string::npos) << row.arg;
    EXPECT_TRUE(Records(record, 0, std::chrono::milliseconds(0)).empty()) << row.arg;
  }
}

// Without a link there is nothing to do: the helper says so and ends, where it
// used to wait until it was killed.
TEST_F(HelperRun, NoLinkEndsWithUsageStatus) {
  std::string path = std::string("PATH=") + KRX_PLATFORM_BIN_DIR + ":" + getenv("PATH");
  RunResult r = launchtest::Run({helper}, {"KRX_ROOT=" + root, "HOME=" + home, "KRX_RECORD_FILE=" + record, path,
                                           "QT_QPA_PLATFORM=offscreen"},
                                root);
  EXPECT_EQ(r.status, 2) << r.out;
  EXPECT_NE(HelperLog().find("No link was given, nothing is started."), std::string::npos) << HelperLog();
  EXPECT_TRUE(Records(record, 0, std::chrono::milliseconds(0)).empty());
}
