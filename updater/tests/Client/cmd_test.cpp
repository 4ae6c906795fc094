// The tool's option table: what each command line stores, the exact texts
// the store prints, and the exit statuses of the tool's early ends.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "HUpgradeRunner.h"
#include "ZenoStartupFixture.h"

using namespace zenotest;

namespace {

// Standard output of fn, read back from a file.
template <typename Fn>
std::string StdoutOf(Fn fn) {
  std::string path = MakeTempDir("zeno-cmd") + "/out";
  // Text buffered earlier must leave before descriptor 1 is switched, or it would end up in the
  // captured file.
  fflush(stdout);
  int saved = dup(1);
  int fd = open(path.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
  dup2(fd, 1);
  close(fd);
  fn();
  // Likewise, what fn printed has to reach the file before the real output is put back.
  fflush(stdout);
  dup2(saved, 1);
  close(saved);
  std::string out = Slurp(path);
  std::system(("rm -rf \"$(dirname '" + path + "')\"").c_str());
  return out;
}

// Runs the built tool with args; its exit status and standard output.
struct Ran {
  // The exit status from 0 to 255, or -1 if the tool was ended by a signal.
  int status;
  std::string out;
};
// The child's standard error is discarded, so out holds only what the tool prints on standard
// output.
Ran RunTool(const std::vector<std::string>& args) {
  std::string dir = MakeTempDir("zeno-cmdrun");
  std::string out = dir + "/out";
  pid_t pid = fork();
  if (pid == 0) {
    int fd = open(out.c_str(), O_CREAT | O_WRONLY | O_TRUNC, 0600);
    dup2(fd, 1);
    int null = open("/dev/null", O_WRONLY);
    dup2(null, 2);
    std::vector<char*> argv = {const_cast<char*>(KRX_RUNNER)};
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    execv(KRX_RUNNER, argv.data());
    // Reached only if execv fails. _exit skips the exit handlers and stdio buffers the child
    // inherited from the test program.
    _exit(127);
  }
  int status = 0;
  waitpid(pid, &status, 0);
  // Only the low eight bits of an exit value arrive here, so a program that returns -1 is seen as
  // 255.
  Ran r{WIFEXITED(status) ? WEXITSTATUS(status) : -1, Slurp(out)};
  std::system(("rm -rf '" + dir + "'").c_str());
  return r;
}

// Printed whenever SetInterpreter fills a table, even before an empty command line. It has no line
// feed, so the next message follows on the same line.
const std::string kDuplicate = "full name -userCommit exist";

}  // namespace

TEST(ZenoRunnerOptions, TableOfCommandLines) {
  // A repeated option appends, so A then B gives AB, also across its short and full names. A
  // second value in a row is reported, and then the value before it as an unknown option: "-PxIp A
  // B" complains of B and of A, yet the portal stays A.
  struct Row {
    std::vector<std::string> args;
    std::string printed;  // after the duplicate's message
    std::string portal, token, language, userCommit;
    // Needed beside the value, because -userCommit given alone is set but empty.
    bool userCommitSet;
  } rows[] = {
      {{}, "", "", "", "", "", false},
      {{"-w", "A", "-t", "T"}, "", "A", "T", "", "", false},
      {{"-PxIp", "A", "-token", "T", "-language", "english"}, "", "A", "T", "english", "", false},
      {{"-PxIp", "A", "-token"}, "", "A", "", "", "", false},
      {{"-token", "A", "-token", "B"}, "", "", "AB", "", "", false},
      {{"-t", "A", "-token", "B"}, "", "", "AB", "", "", false},
      {{"-PxIp", "A", "B", "-token", "T"}, "invalid format at: B\nnot exist cmd:A \n", "A", "T", "", "", false},
      {{"-bogus", "-PxIp", "A"}, "not exist cmd:-bogus \n", "A", "", "", "", false},
      {{"A", "-PxIp", "B"}, "invalid format at: A\nnot exist cmd: \n", "B", "", "", "", false},
      {{"-userCommit", "A"}, "", "", "", "", "A", true},
      {{"-userCommit"}, "", "", "", "", "", true},
      // A value that begins with '-' is taken for an option name.
      {{"-language", "-x"}, "not exist cmd:-x \n", "", "", "", "", false},
  };
  for (const Row& r : rows) {
    std::string name = ::testing::PrintToString(r.args);
    // The first identifier to hand out; the listing test below shows the numbering.
    CmdInterpreter cmd(100);
    std::string out = StdoutOf([&] {
      SetInterpreter(cmd);
      cmd.ParseCmd(r.args);
    });
    EXPECT_EQ(out, kDuplicate + r.printed) << name;
    EXPECT_EQ(cmd.GetCmdValue("-PxIp"), r.portal) << name;
    // An option is also found by its name without the dash.
    EXPECT_EQ(cmd.GetCmdValue("PxIp"), r.portal) << name;
    EXPECT_EQ(cmd.GetCmdValue("-token"), r.token) << name;
    EXPECT_EQ(cmd.GetCmdValue("-language"), r.language) << name;
    EXPECT_EQ(cmd.GetCmdValue("-userCommit"), r.userCommit) << name;
    EXPECT_EQ(cmd.IsSetCmd("-userCommit"), r.userCommitSet) << name;
    EXPECT_FALSE(cmd.IsSetCmd("-requirePrivileges")) << name;
  }
}

TEST(ZenoRunnerOptions, RegistrationRulesAndListings) {
  CmdInterpreter cmd(100);
  // Accepted options are numbered in order from 100, and a refused one uses up no number: five
  // refusals lie between 100 and 101.
  std::vector<uint32_t> ids;
  std::string out = StdoutOf([&] {
    ids.push_back(cmd.AddCmdInfo("-PxIp", "-w", "the IP of PX"));
    // A short name already taken refuses the whole option, so -other appears in no listing below.
    // The same holds for -fine, whose short name lacks the dash.
    ids.push_back(cmd.AddCmdInfo("-other", "-w", "x"));
    ids.push_back(cmd.AddCmdInfo("", "", "x"));
    ids.push_back(cmd.AddCmdInfo("-PxIp", "", "x"));
    ids.push_back(cmd.AddCmdInfo("bad", "", "x"));
    ids.push_back(cmd.AddCmdInfo("-fine", "s", "x"));
    CmdInfo preset;
    preset.fullName = "-mode";
    preset.help = "the mode";
    preset.value = "fast";
    ids.push_back(cmd.AddCmdInfo(preset));
  });
  const uint32_t bad = CmdInterpreter::kInvalid;
  EXPECT_EQ(ids, (std::vector<uint32_t>{100, bad, bad, bad, bad, bad, 101}));
  // The refusal messages carry no separators, so they run together in the order of the calls.
  EXPECT_EQ(out, "short cut -w existshort cut and fullname is empty. At least specify onefull name -PxIp exist"
                 "invalid full name badinvalid full name s");
  EXPECT_EQ(bad, 0xFFFFFFFFu);
  // A preset value counts as set; an unknown name is not set and has no value.
  EXPECT_TRUE(cmd.IsSetCmd("-mode"));
  EXPECT_FALSE(cmd.IsSetCmd("-nothing"));
  EXPECT_EQ(cmd.GetCmdValue("nothing"), "");
  EXPECT_EQ(StdoutOf([&] { EXPECT_EQ(cmd.SetCmdInfo("-nothing", "v"), bad); }), "not exist cmd:-nothing \n");
  EXPECT_EQ(StdoutOf([&] { cmd.ShowUsage(); }),
            "-PxIp, -w\n\t: the IP of PX \n-mode\n\t: the mode \n\t: default:fast\n");
  EXPECT_EQ(StdoutOf([&] { cmd.ShowValue(); }), "-PxIp, -w : UNUSED \n-mode : fast \n");
  // Setting through the short name returns the option's own number, and even an empty value turns
  // it from UNUSED to USED.
  EXPECT_EQ(cmd.SetCmdInfo("-w", ""), 100u);
  EXPECT_EQ(StdoutOf([&] { cmd.ShowValue(); }), "-PxIp, -w : USED \n-mode : fast \n");
}

// The early ends of the tool itself; 0, 243 and 240 after a pass are in the pass tests.
TEST(ZenoRunnerOptions, ExitStatusOfEarlyEnds) {
  HostDirs host;
  Ran none = RunTool({});
  // Without arguments the tool stops with 255 after filling its table; nothing but the duplicate's
  // message is printed.
  EXPECT_EQ(none.status, 255);
  EXPECT_EQ(none.out, kDuplicate);
  // A -token without a value is treated like a missing one.
  Ran noToken = RunTool({"-PxIp", "https://127.0.0.1:1", "-token"});
  EXPECT_EQ(noToken.status, 255);
  // Nobody listens on port 1: no task can be had.
  Ran noTask = RunTool({"-w", "https://127.0.0.1:1", "-t", "T", "-rawToken", "R"});
  // With both values present the tool gets past the argument check, so it ends with 240 and not
  // 255. The short names serve as well as the full ones.
  EXPECT_EQ(noTask.status, 240);
  EXPECT_EQ(noTask.out, kDuplicate);
}
