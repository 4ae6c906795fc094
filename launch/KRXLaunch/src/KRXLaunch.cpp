/*
 * Starts the viewer and the updater from a launch link, or runs a command word. Given a single
 * argument, KRXLaunchMain reads it as a link and builds one argument vector per program; otherwise
 * its own arguments form the vector. KRXLaunch::LaunchCloud looks up the second element in a map
 * and calls the matching starter. For both programs the vector holds program name, command word,
 * target path and data, and the starter checks the last two before launching. The viewer goes
 * through the "open" tool, which is waited for, while the updater is forked and left running.
 */
#include "KRXLaunch.h"

#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <spawn.h>
#include <sstream>
#include <stdexcept>
#include <sys/wait.h>
#include <unistd.h>

#include "KrxExecReport.h"
#include "KrxLinkText.h"
#include "KrxRoot.h"
#include "PrintLog.h"

extern char** environ;

const char* const AUTOSTART_OPTIONS_FILE = "C:/PermanenceDataPath/Nimbrel/options.xml";

std::string ViewerBundlePath() {
  return KrxSystemPath("/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app");
}

std::string UpdaterToolPath() {
  return KrxSystemPath(
      "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app/Contents/MacOS/HUpgradeRunner");
}

namespace {

// Each single blank separates, so "a  b" gives "a", "" and "b", and a leading blank gives an empty
// first word.
std::vector<std::string> SplitAtBlanks(const std::string& text) {
  std::vector<std::string> words;
  std::istringstream in(text);
  std::string w;
  while (std::getline(in, w, ' ')) words.push_back(w);
  return words;
}

// The pointers refer into the strings of words, which must stay alive and unchanged until the exec
// or spawn call has used them. The closing null pointer marks the end of the list.
std::vector<char*> CArgv(std::vector<std::string>& words) {
  std::vector<char*> v;
  for (auto& w : words) v.push_back(&w[0]);
  v.push_back(nullptr);
  return v;
}

}  // namespace

// A single argument comes back unchanged, while several each get a blank in front: "a" and "b"
// become " a b".
std::string HLaunchApp::MakeupCmdArgs(const ArgVector& arguments) {
  if (arguments.empty()) return std::string();
  if (arguments.size() == 1) return arguments[0];
  std::string text;
  for (const auto& a : arguments) text += " " + a;
  return text;
}

bool HLaunchApp::LaunchApp(const std::string& path, const ArgVector& arguments) {
  return LaunchAppForInner(path, MakeupCmdArgs(arguments));
}

bool HLaunchApp::LaunchAppForInner(const std::string& path, const std::string& argText) const {
  // The whole argument text is one element after --args, so blanks in a link do not split it.
  std::vector<std::string> words = {"open", "-n", path, "--args", argText};
  std::vector<char*> argv = CArgv(words);
  pid_t pid = 0;
  if (posix_spawnp(&pid, "open", nullptr, nullptr, argv.data(), environ) != 0) {
    PRINT_LOG("Open pipe failed!");
    return false;
  }
  int status = 0;
  // A signal can interrupt the wait before the tool has ended, so only that case is tried again.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  // The tool reports a bundle it could not start through its exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    PRINT_LOG("open ended with status %d", WIFEXITED(status) ? WEXITSTATUS(status) : -1);
    return false;
  }
  return true;
}

bool HLaunchApp::LaunchMacUpdater(const std::string& toolPath, const ArgVector& arguments,
                                  const ArgVector& words) {
  std::vector<std::string> argvWords;
  argvWords.push_back(toolPath);
  // Ready-made words keep a value with a blank in one piece; splitting the joined text would turn
  // a token "a b" into two arguments.
  if (!words.empty()) {
    argvWords.insert(argvWords.end(), words.begin(), words.end());
  } else {
    for (auto& w : SplitAtBlanks(MakeupCmdArgs(arguments))) argvWords.push_back(w);
  }
  std::vector<char*> argv = CArgv(argvWords);

  // The child reports a failed exec through this close-on-exec pipe.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) {
    PRINT_LOG("Failed to create the process.");
    return false;
  }
  pid_t pid = fork();
  if (pid < 0) {
    close(fds[0]);
    close(fds[1]);
    PRINT_LOG("Failed to create the process.");
    return false;
  }
  if (pid == 0) {
    close(fds[0]);
    PRINT_LOG("argv.size = %d", static_cast<int>(argv.size()));
    execv(toolPath.c_str(), argv.data());
    KrxReportExecFailure(fds[1]);
    PRINT_LOG("HUpgradeRunner execl fail!");
    // _exit skips the exit handlers and the flushing of stdio buffers copied from the parent,
    // which would otherwise be written twice.
    _exit(127);
  }
  // The parent's own write end has to be closed before waiting, because the pipe only reports its
  // end once no writer is left.
  close(fds[1]);
  int err = KrxAwaitExec(fds[0]);
  if (err != 0) {
    // Collects the child whose exec failed so that it does not remain a zombie. After a successful
    // exec nothing waits, and the updater runs on by itself.
    waitpid(pid, nullptr, 0);
    PRINT_LOG("HUpgradeRunner could not be executed: %s", strerror(err));
    return false;
  }
  PRINT_LOG("Parent process running, pid = %d.", static_cast<int>(pid));
  return true;
}

// Returns 0 when the link is usable, 1 for a wrong prefix, 4 when it is too short or has no slash
// after the host, 5 for a control character and -1 when splitting yields nothing.
int HLaunchViewer::ParseData(const std::string& data, const std::string& delimiter, ArgVector& out) {
  if (!StartsWith(data, "ovcloud://")) {
    PRINT_LOG("The data's parse is error, %s.", krxlink::LogEscaped(data.substr(0, 10)).c_str());
    return 1;
  }
  if (data.size() <= 10) {
    PRINT_LOG("The data's length(%d) is error.", static_cast<int>(data.size()));
    return 4;
  }
  // The viewer would get the link cut at a NUL, or lines of its own in what it logs.
  krxlink::ControlCharacter control = krxlink::FindControlCharacter(data);
  if (control.found) {
    PRINT_LOG("The link holds a control character in %s.", krxlink::DescribeControlCharacter(control).c_str());
    return 5;
  }
  size_t slash = data.find('/', 11);
  if (slash == std::string::npos) {
    PRINT_LOG("The data's length(%d) is error.", static_cast<int>(data.size()));
    return 4;
  }
  out = StringSplit(data.substr(slash + 1), delimiter);
  if (out.empty()) {
    PRINT_LOG("The data's length(%d) is error or Error data format.", static_cast<int>(data.size()));
    return -1;
  }
  return 0;
}

bool HLaunchViewer::LaunchViewer(const ArgVector& args) {
  if (args.size() != 2) {
    PRINT_LOG("The number of parameters is error, must be equal to two.");
    return false;
  }
  if (!Contains(args[0], "KRXClient", CaseSensitive) && !Contains(args[0], "KRXViewer", CaseSensitive)) {
    PRINT_LOG("The name of the pull process is error.");
    return false;
  }
  // The pieces only prove that the link can be split; the viewer is handed the complete link.
  ArgVector pieces;
  int code = ParseData(args[1], "&", pieces);
  if (code != 0) {
    PRINT_LOG("The command parameter is error, errorCode = %d.", code);
    return false;
  }
  PRINT_LOG("Start the KRXViewer process.");
  bool ok = LaunchApp(args[0], {args[1]});
  PRINT_LOG("The KRXViewer process is started %s.", ok ? "successfully" : "failed");
  return ok;
}

int HLaunchUpdater::ParseData(const std::string& data, const std::string& delimiter, ArgVector& out) {
  PRINT_LOG("ParseData size:%d", static_cast<int>(data.size()));
  for (const char* keyword : {"pxIP", "token"}) {
    // Case is ignored because the option text built by ConstructUpdaterArgs spells the first
    // keyword "-PxIp".
    if (!Contains(data, keyword, CaseInsensitive)) {
      PRINT_LOG("The command parameter is error, missing keyword:%s", keyword);
      return 1;
    }
  }
  out = StringSplit(data, delimiter);
  if (out.empty()) {
    PRINT_LOG("The data's length(%d) is error or Error data format.", static_cast<int>(data.size()));
    return -1;
  }
  return 0;
}

bool HLaunchUpdater::LaunchUpdater(const ArgVector& args, const ArgVector& words) {
  if (args.size() != 2) {
    PRINT_LOG("The number of parameters is error, must be equal to two.");
    return false;
  }
  if (!Contains(args[0], "HUpgradeRunner", CaseSensitive)) {
    PRINT_LOG("The name of the pull process is error.");
    return false;
  }
  ArgVector pieces;
  int code = ParseData(args[1], "&", pieces);
  if (code != 0) {
    PRINT_LOG("The command parameter is error, errorCode = %d.", code);
    return false;
  }
  PRINT_LOG("Start the Updater process.");
  // When words is not empty the updater receives those, and args[1] has only served the checks
  // above.
  bool ok = LaunchMacUpdater(args[0], {args[1]}, words);
  PRINT_LOG("The Updater process is started %s.", ok ? "successfully" : "failed");
  return ok;
}

KRXLaunch::KRXLaunch() {
  m_commands["Nimbrel"] = &KRXLaunch::LaunchNimbrel;
  m_commands["KRXViewer"] = &KRXLaunch::LaunchKRXViewer;
  // This entry needs m_updaterWords and therefore captures this, unlike the static starters. A
  // copied KRXLaunch would still call into the object it was copied from.
  m_commands["ClientUpdater"] = [this](ArgVector& a) { LaunchUpdater(a); };
  m_commands["AutoStart"] = &KRXLaunch::LaunchNimbrelFromAutoStart;
}

// Fills a short vector up to three elements: "KRXLaunch" alone becomes "KRXLaunch", "Nimbrel" and
// the working directory. A directory path that does not fit in the buffer with its NUL leaves the
// vector short, and LaunchCloud then returns 2.
void AddParameter(ArgVector& args) {
  if (args.size() == 1) args.push_back("Nimbrel");
  char dir[250];
  if (getcwd(dir, sizeof dir) == nullptr) {
    PRINT_LOG("GetCurrentDir failed return nullptr");
    return;
  }
  args.push_back(dir);
}

int KRXLaunch::LaunchCloud(ArgVector& args) {
  if (args.size() <= 2) AddParameter(args);
  if (args.size() <= 2) {
    PRINT_LOG("The number of parameters is error, must be greater than or equal to three. (%d)",
              static_cast<int>(args.size()));
    return 2;
  }
  auto it = m_commands.find(args[1]);
  if (it == m_commands.end()) {
    PRINT_LOG("The module does not exist.");
    return 3;
  }
  // The commands return nothing, so the 0 below means that a command was found and called, not
  // that its program started; starters only log their failures.
  it->second(args);
  return 0;
}

void KRXLaunch::LaunchNimbrel(ArgVector& args) {
  if (args.size() <= 2) {
    PRINT_LOG("The number of parameters is error, must be equal to three.");
    return;
  }
  HLaunchNimbrel().LaunchNimbrel();
}

void KRXLaunch::LaunchKRXViewer(ArgVector& args) {
  if (args.size() != 4) {
    PRINT_LOG("The number of parameters is error, must be equal to four.");
    return;
  }
  HLaunchViewer().LaunchViewer({args[2], args[3]});
}

void KRXLaunch::LaunchUpdater(ArgVector& args) {
  if (args.size() != 4) {
    PRINT_LOG("The number of parameters is error, must be equal to four.");
    return;
  }
  HLaunchUpdater().LaunchUpdater({args[2], args[3]}, m_updaterWords);
}

void KRXLaunch::LaunchNimbrelFromAutoStart(ArgVector& args) {
  (void)args;
  std::ifstream in(AUTOSTART_OPTIONS_FILE);
  if (!in) {
    PRINT_LOG("Read file(%s) failed", AUTOSTART_OPTIONS_FILE);
    return;
  }
  std::string line;
  while (std::getline(in, line)) {
    // The first line containing "autostart" decides, and the value must stand on that same line;
    // later lines are not read.
    if (line.find("autostart") == std::string::npos) continue;
    if (line.find("value=\"true\"") != std::string::npos) {
      PRINT_LOG("Launch Nimbrel from autostart");
      HLaunchNimbrel().LaunchNimbrel();
    }
    break;
  }
}

ArgVector ConstructKRXViewerArgs(const LauncherUrlParser& parser) {
  return {"KRXLaunch", "KRXViewer", ViewerBundlePath(), parser.OriUrl()};
}

// Only the exact value "ZH_CN" selects Chinese; a missing language or any other spelling gives
// English.
static std::string LanguageWord(const LauncherUrlParser& parser) {
  auto it = parser.Params().find("language");
  return (it != parser.Params().end() && it->second == "ZH_CN") ? "chinese" : "english";
}

// The joined text passes the keyword check in HLaunchUpdater::ParseData, while
// ConstructUpdaterWords supplies the same options as separate arguments. Keep both in step when an
// option changes.
ArgVector ConstructUpdaterArgs(const LauncherUrlParser& parser) {
  std::string options = "-PxIp " + parser.PxUrl() + " -language " + LanguageWord(parser) +
                        " -token ignore -rawToken " + parser.PxRawToken();
  return {"KRXLaunch", "ClientUpdater", UpdaterToolPath(), options};
}

ArgVector ConstructUpdaterWords(const LauncherUrlParser& parser) {
  return {"-PxIp", parser.PxUrl(), "-language", LanguageWord(parser), "-token", "ignore",
          "-rawToken", parser.PxRawToken()};
}

bool IsSafeUpdaterValue(const std::string& value) {
  if (!value.empty() && value[0] == '-') return false;
  // The byte must be unsigned: as a signed char, the bytes of non-ASCII UTF-8 text would be
  // negative and be refused as below 0x20. An empty value passes.
  for (unsigned char c : value)
    if (c < 0x20 || c == 0x7f) return false;
  return true;
}

// Names what is missing and, when the reading stopped early, the pair that stopped
// it (by position and size only: a pair may hold the token).
std::string MissingKeysReason(const LauncherUrlParser& parser) {
  bool px = parser.Params().count("pxUrl") != 0, token = parser.Params().count("token") != 0;
  std::string missing = !px && !token ? "pxUrl or token" : !px ? "pxUrl" : "token";
  std::string reason = "The login url has no " + missing;
  const LauncherUrlParser::BrokenPair& b = parser.Broken();
  // The position is added only when there are several pairs, for example "pair 2 of 3"; index 0
  // means that no pair stopped the reading.
  if (b.index > 0 && b.count > 1) {
    reason += ": its reading stopped at pair " + std::to_string(b.index) + " of " + std::to_string(b.count) +
              " (" + std::to_string(b.length) + " bytes with " + std::to_string(b.equals) +
              " '=', where a pair needs exactly one)";
  }
  return reason + ", neither program is started.";
}

// The program flow logs under the name of main.
#define MAIN_LOG(...) PrintLog(__FILE__, __LINE__, "main", __VA_ARGS__)

int KRXLaunchMain(int argc, char** argv) {
  time_t start = getTimeAndPrint();
  ArgVector args(argv, argv + argc);

  // Exactly one argument is always taken as a link, so a command word needs at least one more
  // argument to reach the lookup at the end.
  if (argc == 2) {
    MAIN_LOG("argc is 2");
    // A link that could not be handed on as it is starts nothing.
    krxlink::ControlCharacter control = krxlink::FindControlCharacter(argv[1]);
    if (control.found) {
      MAIN_LOG("The link holds a control character in %s, nothing is started.",
               krxlink::DescribeControlCharacter(control).c_str());
      return 1;
    }
    LauncherUrlParser parser(argv[1]);
    // An invalid link is only logged here; what stops the launch is a missing pxUrl or token,
    // found below.
    if (!parser.isValid()) MAIN_LOG("url invalid");
    MAIN_LOG("start to launch KRXViewer and updater");
    ArgVector updaterArgs, updaterWords;
    // Both vectors are built before anything starts, so a missing key leaves the viewer unstarted
    // too.
    try {
      updaterArgs = ConstructUpdaterArgs(parser);
      updaterWords = ConstructUpdaterWords(parser);
    } catch (const std::out_of_range&) {
      MAIN_LOG("%s", MissingKeysReason(parser).c_str());
      return 1;
    }
    ArgVector viewerArgs = ConstructKRXViewerArgs(parser);
    KRXLaunch launch;
    launch.LaunchCloud(viewerArgs);
    // The viewer has already been launched at this point, so a refused value holds back the
    // updater alone, and the exit status is still 0.
    bool safe = IsSafeUpdaterValue(parser.PxUrl()) && IsSafeUpdaterValue(parser.PxRawToken());
    if (safe) {
      // Must come before LaunchCloud; without the words the updater would get its option text
      // split at blanks.
      launch.SetUpdaterWords(updaterWords);
      launch.LaunchCloud(updaterArgs);
    } else {
      MAIN_LOG("The updater is not started: pxUrl or token begins with '-' or holds a control character.");
    }
    MAIN_LOG("Runtime : %d", static_cast<int>(time(nullptr) - start));
    return 0;
  }

  MAIN_LOG("debug");
  KRXLaunch launch;
  int rc = launch.LaunchCloud(args);
  printf("End ");
  time_t end = getTimeAndPrint();
  printf("Runtime : %d\n", static_cast<int>(end - start));
  return rc;
}
