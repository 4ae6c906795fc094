// The launcher program end to end: a temporary root holds the bundle tree with
// recorder programs as the viewer and the updater; the open stand-in is first in PATH.
#include <gtest/gtest.h>

#include <cstdlib>
#include <sstream>
#include <string>
#include <thread>

#include "KRXLaunch.h"
#include "LaunchTestUtil.h"

using namespace launchtest;
using nlohmann::json;

namespace {

const std::string kViewerBundle = "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app";

class KRXLaunchRun : public ::testing::Test {
protected:
  // Viewer and updater are the same recorder program under two names, the updater through a
  // symbolic link, so their records are told apart by the program name.
  void SetUp() override {
    root = MakeTempDir();
    ASSERT_FALSE(root.empty());
    work = root + "/work";
    MakeDirs(work);
    record = root + "/records.jsonl";
    std::string recorder = std::string(KRX_BIN_DIR) + "/krx_recorder";
    MakeBundle(root + kViewerBundle, "KRXViewer", recorder);
    std::string updater = root + kViewerBundle + "/Contents/MacOS/HUpgradeRunner";
    (void)!symlink(recorder.c_str(), updater.c_str());
  }
  void TearDown() override { RemoveTree(root); }

  RunResult Launch(const std::vector<std::string>& args) {
    std::vector<std::string> argv = {std::string(KRX_BIN_DIR) + "/KRXLaunch"};
    argv.insert(argv.end(), args.begin(), args.end());
    std::string path = std::string("PATH=") + KRX_PLATFORM_BIN_DIR + ":" + getenv("PATH");
    return launchtest::Run(argv, {"KRX_ROOT=" + root, "KRX_RECORD_FILE=" + record, path}, work);
  }
  // Asks for the number of records the test expects, since the programs run on their own and may
  // write after the launcher has exited.
  std::vector<json> RecordsOf(size_t want) { return Records(record, want); }
  // For runs that must start nothing: started programs exec before the launcher returns.
  std::vector<json> RecordsAfterQuiet() {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    return Records(record, 0, std::chrono::milliseconds(0));
  }
  // Gives the first match, or a null value that tests check with is_null when the program left no
  // record.
  json ByProgram(const std::vector<json>& recs, const std::string& prog) {
    for (const auto& r : recs)
      if (r["program"] == prog) return r;
    return json();
  }
  // The backslashes are ordinary characters on this system, so the whole Windows-style path is a
  // single file name in the launcher's working directory.
  std::string LogText() { return ReadFile(work + "/C:\\KrxLog\\Nimbrel\\ClientUpdaterLog\\LaunchLog.log"); }

  std::string root, work, record;
};

TEST_F(KRXLaunchRun, UrlModeStartsViewerWithTheLinkAndUpdaterWithItsOptions) {
  const std::string link =
      "ovcloud://localhost/uiStyle=1&pxUrl=https://px.example:8443&token=SECRETTOKEN42&language=ZH_CN";
  RunResult r = Launch({link});
  EXPECT_EQ(r.status, 0) << r.out;
  auto recs = RecordsOf(2);
  ASSERT_EQ(recs.size(), 2u) << r.out;
  json viewer = ByProgram(recs, "KRXViewer");
  json updater = ByProgram(recs, "HUpgradeRunner");
  ASSERT_FALSE(viewer.is_null());
  ASSERT_FALSE(updater.is_null());
  EXPECT_EQ(viewer["argv"].size(), 2u);
  // The viewer receives the link unchanged, token included, as its one argument.
  EXPECT_EQ(viewer["argv"][1], link);
  // The value after -token is the fixed word ignore; the real token follows -rawToken. ZH_CN
  // becomes chinese.
  EXPECT_EQ(updater["argv"], json({root + kViewerBundle + "/Contents/MacOS/HUpgradeRunner", "-PxIp",
                                   "https://px.example:8443", "-language", "chinese", "-token",
                                   "ignore", "-rawToken", "SECRETTOKEN42"}));
  // Neither the log nor the echoed output carries the token.
  EXPECT_EQ(LogText().find("SECRETTOKEN42"), std::string::npos);
  // The lower-case form is searched for as well, in case the link is logged after its case has
  // been folded.
  EXPECT_EQ(LogText().find("secrettoken42"), std::string::npos);
  EXPECT_EQ(r.out.find("ecrettoken42"), std::string::npos);
  EXPECT_NE(LogText().find("The Updater process is started successfully."), std::string::npos);
}

TEST_F(KRXLaunchRun, LanguageOtherThanExactZhCnIsEnglish) {
  for (const char* lang : {"&language=zh_cn", ""}) {
    (void)!unlink(record.c_str());
    RunResult r = Launch({std::string("ovcloud://localhost/u=1&pxUrl=https://p&token=t") + lang});
    EXPECT_EQ(r.status, 0);
    // The record file was deleted at the start of the round, so both records come from this
    // launch.
    json updater = ByProgram(RecordsOf(2), "HUpgradeRunner");
    ASSERT_FALSE(updater.is_null()) << lang;
    // Index 4 is the value after -language: the program name, -PxIp, the address and -language
    // come before it.
    EXPECT_EQ(updater["argv"][4], "english") << lang;
  }
}

TEST_F(KRXLaunchRun, TokenWithABlankStaysOneArgument) {
  RunResult r = Launch({"ovcloud://localhost/u=1&pxUrl=https://p&token=two words -userCommit"});
  EXPECT_EQ(r.status, 0);
  json updater = ByProgram(RecordsOf(2), "HUpgradeRunner");
  ASSERT_FALSE(updater.is_null());
  // Nine is the program name plus four options with their values. Splitting the token at its
  // blanks would give eleven and turn -userCommit into an option.
  ASSERT_EQ(updater["argv"].size(), 9u);
  EXPECT_EQ(updater["argv"][8], "two words -userCommit");
}

// A value that begins with a dash could be read by the updater as an option. The viewer still
// starts and the exit status stays 0.
TEST_F(KRXLaunchRun, ValuesThatReadAsOptionsKeepTheUpdaterStopped) {
  for (const char* link : {"ovcloud://localhost/u=1&pxUrl=-requirePrivileges&token=t",
                           "ovcloud://localhost/u=1&pxUrl=https://p&token=-userCommit"}) {
    (void)!unlink(record.c_str());
    RunResult r = Launch({link});
    EXPECT_EQ(r.status, 0);
    auto recs = RecordsOf(1);
    EXPECT_FALSE(ByProgram(recs, "KRXViewer").is_null());
    // An absent record proves something only after a pause, so the updater is looked for again
    // once the started programs have had time to write.
    EXPECT_TRUE(ByProgram(RecordsAfterQuiet(), "HUpgradeRunner").is_null());
    EXPECT_NE(LogText().find("The updater is not started"), std::string::npos);
  }
}

// Lines the launcher writes itself, in its file and on its standard output.
static bool OwnLaunchLine(const std::string& line) {
  // Reading the bytes as unsigned keeps those of UTF-8 text, such as 0xC3, from comparing as
  // negative and passing for control characters.
  for (unsigned char c : line)
    if (c < 0x20 || c == 0x7f) return false;
  return line.empty() || line == "PrintLog" || line == "logFile reopened" || line[0] == '[' ||
         line.rfind("print buffer[", 0) == 0 || line.rfind("Time:", 0) == 0;
}

// A control character anywhere in the link, raw as a caller passes it: the
// link is refused whole (the viewer would get it as it is), its key named and
// escaped, nothing started, and neither the log nor the output gains a line.
TEST_F(KRXLaunchRun, LinksWithControlCharactersStartNothing) {
  const std::string forged = "[KRXLaunch.cpp:1][main]Runtime : 0";
  struct {
    const char* name;
    std::string link;
    // The expected wording: a value is named by its key alone, a key is shown with its control
    // bytes escaped. In the last row the key has 99 + 2 + 2000 + 1 = 2102 bytes. The two-byte
    // letter takes bytes 100 and 101, so the shown start ends at 99 and does not cut the letter in
    // half.
    std::string where;
  } rows[] = {
      {"line break in a value", "ovcloud://localhost/u=1&pxUrl=https://p&token=t\n" + forged, "the value of token"},
      {"escape in a value", "ovcloud://localhost/u=1&pxUrl=https://p\x1b[2J&token=t", "the value of pxUrl"},
      {"soh in a value", "ovcloud://localhost/u=1&pxUrl=https://p&token=a\x01" "b", "the value of token"},
      {"forged line in a key", "ovcloud://localhost/u=1&x\n" + forged + "=1&pxUrl=https://p&token=t",
       "the key x\\x0A" + forged},
      {"carriage return in a key", "ovcloud://localhost/u=1&pxUrl=https://p&tok\ren=t&token=t",
       "the key tok\\x0Den"},
      // Longer than the log's line buffer once named: its start (whole characters) and size.
      {"line break in a long key",
       "ovcloud://localhost/u=1&pxUrl=https://p&" + std::string(99, 'k') + "\xC3\xA9" + std::string(2000, 'k') +
           "\n=1&token=t",
       "the key " + std::string(99, 'k') + "... (2102 bytes)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    RunResult r = Launch({row.link});
    EXPECT_EQ(r.status, 1) << r.out;
    EXPECT_TRUE(RecordsAfterQuiet().empty());
    std::string log = LogText();
    EXPECT_NE(log.find("The link holds a control character in " + row.where + ", nothing is started."),
              std::string::npos)
        << log;
    EXPECT_EQ(log.find("started successfully"), std::string::npos) << log;
    // The file and the standard output are checked alike, line by line, because a raw line break
    // in either would show up as an additional line.
    for (const std::string* text : {&log, &r.out}) {
      std::istringstream lines(*text);
      for (std::string line; std::getline(lines, line);) EXPECT_TRUE(OwnLaunchLine(line)) << "[" << line << "]";
    }
  }
  // The viewer's command form refuses such a link as well.
  RunResult r = Launch({"KRXViewer", root + kViewerBundle, "ovcloud://localhost/u=1&x=a\nb"});
  // The command form reports the refusal in the log and exits with 0, whereas the bare link above
  // gives 1.
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(RecordsAfterQuiet().empty());
  EXPECT_NE(LogText().find("The link holds a control character in the value of x."), std::string::npos);
}

TEST_F(KRXLaunchRun, LinkWithoutTokenOrPortalStartsNothing) {
  for (const char* link : {"ovcloud://localhost/u=1&pxUrl=https://p", "ovcloud://localhost/u=1&token=t"}) {
    RunResult r = Launch({link});
    // Both values are required: with either one missing, the viewer is held back too, although it
    // takes the link itself.
    EXPECT_NE(r.status, 0);
    EXPECT_TRUE(RecordsAfterQuiet().empty());
    EXPECT_NE(LogText().find("neither program is started"), std::string::npos);
  }
}

TEST_F(KRXLaunchRun, Ovcloud2LinkIsRefusedForTheViewerButTheUpdaterStarts) {
  RunResult r = Launch({"ovcloud2://localhost/u=1&pxUrl=https://p&token=t"});
  // The two starts are judged separately, so a link refused for the viewer neither stops the
  // updater nor changes the exit status.
  EXPECT_EQ(r.status, 0);
  auto recs = RecordsOf(1);
  EXPECT_FALSE(ByProgram(recs, "HUpgradeRunner").is_null());
  EXPECT_TRUE(ByProgram(RecordsAfterQuiet(), "KRXViewer").is_null());
  EXPECT_NE(LogText().find("The command parameter is error, errorCode = 1."), std::string::npos);
}

TEST_F(KRXLaunchRun, MissingProgramsAreReportedAsFailures) {
  // Takes both programs away but leaves the working directory, where the log is still written.
  RemoveTree(root + "/Applications");
  RunResult r = Launch({"ovcloud://localhost/u=1&pxUrl=https://p&token=t"});
  // A failed start shows in the log, not in the exit status.
  EXPECT_EQ(r.status, 0);
  EXPECT_TRUE(RecordsAfterQuiet().empty());
  std::string log = LogText();
  EXPECT_NE(log.find("The KRXViewer process is started failed."), std::string::npos);
  EXPECT_NE(log.find("The Updater process is started failed."), std::string::npos);
  EXPECT_EQ(log.find("started successfully"), std::string::npos);
}

struct CommandCase {
  const char* name;
  std::vector<std::string> args;
  int status;
  // A piece of text the log must contain, not a whole line.
  const char* logged;
};

class KRXLaunchCommands : public KRXLaunchRun, public ::testing::WithParamInterface<CommandCase> {};

TEST_P(KRXLaunchCommands, ExitCodesAndMessages) {
  const CommandCase& c = GetParam();
  RunResult r = Launch(c.args);
  EXPECT_EQ(r.status, c.status) << r.out;
  EXPECT_NE(LogText().find(c.logged), std::string::npos) << LogText();
  // The closing time has to be printed for failing commands as well as for successful ones.
  EXPECT_NE(r.out.find("End Time:"), std::string::npos);
}

// Arguments are counted with the program name, so ClientUpdater with a, b and c makes five where
// four are wanted. The names given by the function at the end become part of the test names, which
// is why they hold just letters and underscores.
INSTANTIATE_TEST_SUITE_P(
    Commands, KRXLaunchCommands,
    ::testing::Values(
        CommandCase{"bare", {}, 0, "[main]debug"},
        CommandCase{"unknown_word", {"Foo", "x"}, 3, "The module does not exist."},
        CommandCase{"updater_needs_four", {"ClientUpdater", "a", "b", "c"}, 0, "must be equal to four."},
        CommandCase{"autostart_without_file", {"AutoStart", "x"}, 0,
                    "Read file(C:/PermanenceDataPath/Nimbrel/options.xml) failed"}),
    [](const auto& info) { return std::string(info.param.name); });

// Calls the launcher's class inside the test process and looks at the vector afterwards:
// LaunchCloud fills it up in place, so one or two elements become three. An empty vector has no
// program name to build on and gives 2.
TEST(KRXLaunchTable, ShortVectorsAreCompletedWithTheWorkingDirectory) {
  KRXLaunch launch;
  ArgVector bare{"KRXLaunch"};
  EXPECT_EQ(launch.LaunchCloud(bare), 0);
  ASSERT_EQ(bare.size(), 3u);
  EXPECT_EQ(bare[1], "Nimbrel");
  ArgVector viewer{"KRXLaunch", "KRXViewer"};
  EXPECT_EQ(launch.LaunchCloud(viewer), 0);  // the handler refuses three elements
  EXPECT_EQ(viewer.size(), 3u);
  ArgVector empty;
  EXPECT_EQ(launch.LaunchCloud(empty), 2);
}

TEST_F(KRXLaunchRun, CommandModeStartsTheNamedViewerAndUpdater) {
  std::string bundle = root + kViewerBundle;
  RunResult r = Launch({"KRXViewer", bundle, "ovcloud://localhost/u=1&x=2"});
  EXPECT_EQ(r.status, 0) << r.out;
  // The command form splits the caller's own option text at blanks.
  r = Launch({"ClientUpdater", bundle + "/Contents/MacOS/HUpgradeRunner", "-PxIp https://p -token t"});
  EXPECT_EQ(r.status, 0) << r.out;
  // Two launches with one program each write to the same record file, so both records are
  // collected together after the second.
  auto recs = RecordsOf(2);
  json updater = ByProgram(recs, "HUpgradeRunner");
  ASSERT_FALSE(updater.is_null());
  EXPECT_EQ(updater["argv"].size(), 5u);
  EXPECT_EQ(updater["argv"][4], "t");
  EXPECT_EQ(ByProgram(recs, "KRXViewer")["argv"][1], "ovcloud://localhost/u=1&x=2");
}

TEST_F(KRXLaunchRun, AutoStartReadsOnlyTheFirstAutostartLine) {
  // The drive letter is a plain directory name here, below the launcher's working directory.
  MakeDirs(work + "/C:/PermanenceDataPath/Nimbrel");
  for (auto [text, launched] : {std::pair<const char*, bool>{"<o autostart value=\"true\"/>\n", true},
                                {"<o autostart value=\"false\"/>\n<o autostart value=\"true\"/>\n", false}}) {
    WriteFile(work + "/C:/PermanenceDataPath/Nimbrel/options.xml", text);
    RunResult r = Launch({"AutoStart", "x"});
    EXPECT_EQ(r.status, 0);
    // The second text expects no such message although the first run logged one, so this check
    // also relies on the log starting afresh with each launch.
    EXPECT_EQ(LogText().find("Launch Nimbrel from autostart") != std::string::npos, launched) << text;
  }
}

}  // namespace
