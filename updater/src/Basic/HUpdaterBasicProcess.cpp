// Looking at and starting other processes.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <iterator>
#include <sstream>

#include "HUpdaterBasic.h"
#include "HZenoLog.h"
#include "HZenoSeams.h"
#include "KrxExecReport.h"

extern char** environ;

namespace {

bool IsWordChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_';
}

// Finds word only where no letter, digit or underscore touches it: "tool" matches in "/opt/tool
// -x" but not in "toolbox" or "my_tool". After a rejected hit the search moves on by one
// character, so a later whole word is still found.
bool HasWord(const std::string& line, const std::string& word) {
  if (word.empty()) return false;
  for (size_t at = line.find(word); at != std::string::npos; at = line.find(word, at + 1)) {
    bool before = at == 0 || !IsWordChar(line[at - 1]);
    size_t end = at + word.size();
    bool after = end >= line.size() || !IsWordChar(line[end]);
    if (before && after) return true;
  }
  return false;
}

// "ps -ef" columns: UID PID PPID C STIME TTY TIME CMD.
bool IsOwnListing(const std::string& line) {
  std::istringstream in(line);
  std::string uid, pid, ppid;
  in >> uid >> pid >> ppid;
  if (ppid != std::to_string(getpid())) return false;
  return line.size() >= 6 && line.compare(line.size() - 6, 6, "ps -ef") == 0;
}

// Used for the logged command text only. Parts are not quoted; the programs get their arguments as
// separate strings.
std::string Joined(const std::vector<std::string>& parts) {
  std::string out;
  for (size_t i = 0; i < parts.size(); ++i) out += (i ? " " : "") + parts[i];
  return out;
}

// The pointers lead into the strings of texts, which must stay alive and unchanged while the
// result is in use. The closing null is the end mark that the exec and spawn calls require.
std::vector<char*> Pointers(std::vector<std::string>& texts) {
  std::vector<char*> out;
  for (std::string& t : texts) out.push_back(&t[0]);
  out.push_back(nullptr);
  return out;
}

}  // namespace

// Searches the processes of all users, and this process's own line is not left out. A listing that
// could not be obtained gives false as well, so false alone does not prove that the program is
// absent.
bool HUpdaterBasic::IsProgramRunning(const std::string& name) {
  const char* command = "ps -ef";
  std::string listing;
  int rc = zeno::RunProgram({"ps", "-ef"}, &listing);
  if (rc < 0 || rc == 127) {
    ZENO_LOG_ERROR("exec [%s] failed", command);
    return false;
  }
  if (rc != 0 && listing.empty()) {
    ZENO_LOG_ERROR("Read from file failed, cmd=[%s]", command);
    return false;
  }
  int count = 0;
  std::istringstream in(listing);
  std::string line;
  while (std::getline(in, line))
    if (HasWord(line, name) && !IsOwnListing(line)) ++count;
  return count > 0;
}

namespace {

// Plain reads: a process that exits mid-scan fails them with ESRCH, which
// the stream library would throw out of the scan.
std::string SlurpProc(const std::string& path) {
  std::string text;
  int fd = open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return text;
  char buf[4096];
  for (ssize_t n; (n = read(fd, buf, sizeof buf)) > 0;) text.append(buf, static_cast<size_t>(n));
  close(fd);
  return text;
}

// The first process of this user and session (its HOME) other than this one
// that match accepts, by its /proc folder.
template <typename Match>
bool AnyOfThisSession(Match match) {
  const char* home = getenv("HOME");
  // Without HOME there is no session to compare with, so nothing matches.
  if (!home || !*home) return false;
  const std::string wanted = std::string("HOME=") + home;
  DIR* proc = opendir("/proc");
  if (!proc) return false;
  bool found = false;
  while (!found) {
    dirent* e = readdir(proc);
    if (!e) break;
    // Process folders have numeric names; the other entries of /proc and this process itself are
    // skipped.
    if (e->d_name[0] < '0' || e->d_name[0] > '9' || atoi(e->d_name) == getpid()) continue;
    std::string dir = std::string("/proc/") + e->d_name;
    struct stat st;
    // Owner and match are tested first, so the environment is read only for processes that could
    // still count.
    if (stat(dir.c_str(), &st) != 0 || st.st_uid != geteuid() || !match(dir)) continue;
    std::string env = SlurpProc(dir + "/environ");
    for (size_t at = 0; at < env.size();) {
      size_t end = env.find('\0', at);
      if (end == std::string::npos) end = env.size();
      // Entries are separated by zero bytes and compared whole, so HOME=/home/a does not match
      // HOME=/home/ab. The last entry may lack its zero byte, which is why end falls back to the
      // size.
      if (env.compare(at, end - at, wanted) == 0) found = true;
      at = end + 1;
    }
  }
  closedir(proc);
  return found;
}

}  // namespace

bool HUpdaterBasic::IsProgramRunningForSession(const std::string& name) {
  return AnyOfThisSession([&](const std::string& dir) {
    std::string cmdline = SlurpProc(dir + "/cmdline");
    // The arguments are separated by zero bytes; as spaces they let a name that contains a space
    // match across two arguments.
    for (char& c : cmdline)
      if (c == '\0') c = ' ';
    return HasWord(cmdline, name);
  });
}

bool HUpdaterBasic::IsExecutableRunningForSession(const std::string& executable) {
  if (executable.empty()) return false;
  struct stat want;
  bool present = stat(executable.c_str(), &want) == 0;
  // The path the kernel shows for it: with the folders' links resolved.
  std::string shown = executable;
  size_t slash = executable.rfind('/');
  std::string folder = slash == std::string::npos ? "." : executable.substr(0, slash == 0 ? 1 : slash);
  // realpath fails on a missing file, so in that case the folder is resolved and the file name put
  // back. If /opt/app links to /srv/app, a removed /opt/app/tool is looked for as /srv/app/tool.
  // The root folder is treated apart to avoid a double slash.
  if (char* real = realpath(present ? executable.c_str() : folder.c_str(), nullptr)) {
    shown = present ? std::string(real)
                    : (std::string(real) == "/" ? "" : std::string(real)) + "/" +
                          executable.substr(slash == std::string::npos ? 0 : slash + 1);
    free(real);
  }
  // A dialog started before an update replaced (or removed) its file still
  // runs the old one, which the kernel shows as that path, deleted.
  const std::string replaced = shown + " (deleted)";
  return AnyOfThisSession([&](const std::string& dir) {
    struct stat exe;
    // Device and inode identify the file, so a program started through another path or a hard link
    // to it is found too. want is filled only when present is true.
    if (present && stat((dir + "/exe").c_str(), &exe) == 0 && exe.st_dev == want.st_dev && exe.st_ino == want.st_ino)
      return true;
    char link[4096];
    ssize_t n = readlink((dir + "/exe").c_str(), link, sizeof link);
    // readlink adds no terminator, so the comparison uses its length n. A result that fills the
    // buffer may be cut short and is not accepted.
    return n > 0 && static_cast<size_t>(n) < sizeof link && replaced.compare(0, std::string::npos, link, n) == 0;
  });
}

bool HUpdaterBasic::HasInvalidCmdSymbol(const std::string& text) {
  static const char* const kSymbols[] = {"&", "|", ";", "$", ">", "<", "`", "\n", "%", "^", "!", "{", "}", "'"};
  for (const char* s : kSymbols)
    if (text.find(s) != std::string::npos) return true;
  return false;
}

int HUpdaterBasic::StartBinForMac(const std::string& bundlePath, const std::vector<std::string>& arguments) {
  if (!IsDirExist(bundlePath) && !IsFileExist(bundlePath)) {
    ZENO_LOG_ERROR("%s not exist", bundlePath.c_str());
    return -10000;
  }
  std::string command = "open -n " + bundlePath + " --args " + Joined(arguments);
  ZENO_LOG_INFO("openAppCmd=%s", command.c_str());
  // Each argument stays a string of its own, so spaces in the bundle path or the arguments do not
  // split them. The command text above serves the log alone.
  std::vector<std::string> argv = {"open", "-n", bundlePath, "--args"};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args = Pointers(argv);
  // open returns once the application is launched; its output is not ours to read.
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
  pid_t pid = 0;
  // posix_spawnp returns the error number itself, so any value but 0 is a failure and there is no
  // child to wait for.
  int rc = posix_spawnp(&pid, "open", &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    ZENO_LOG_ERROR("exec [%s] failed", command.c_str());
    return -10000;
  }
  int status = 0;
  // A signal can interrupt the wait, so it is repeated; it also reaps the child. The exit status
  // is not examined, so 0 means that open was started.
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return 0;
}

int HUpdaterBasic::StartBinForLinux(const std::string& libraryPath, const std::string& program,
                                    const std::vector<std::string>& arguments,
                                    const std::vector<std::string>& environment) {
  if (!IsFileExist(program)) {
    ZENO_LOG_ERROR("%s not exist", program.c_str());
    return -10000;
  }
  std::string command = Joined(environment) + "export LD_LIBRARY_PATH=" + libraryPath + ":$LD_LIBRARY_PATH;" +
                        program + " " + Joined(arguments) + "&";
  ZENO_LOG_INFO("cmd=%s", command.c_str());

  // Everything the child needs is built before the fork.
  const char* inherited = std::getenv("LD_LIBRARY_PATH");
  std::string libPath = "LD_LIBRARY_PATH=" + libraryPath + ":" + (inherited ? inherited : "");
  std::vector<std::string> env;
  for (char** e = environ; *e; ++e) {
    std::string entry = *e;
    std::string name = entry.substr(0, entry.find('='));
    bool replaced = name == "LD_LIBRARY_PATH";
    for (const std::string& a : environment)
      if (a.substr(0, a.find('=')) == name) replaced = true;
    // An inherited variable is dropped when environment assigns the same name, so the child does
    // not get two entries for it. LD_LIBRARY_PATH always comes from libPath: an assignment to it
    // in environment is skipped below.
    if (!replaced) env.push_back(entry);
  }
  for (const std::string& a : environment)
    if (a.substr(0, a.find('=')) != "LD_LIBRARY_PATH") env.push_back(a);
  env.push_back(libPath);
  std::vector<std::string> argv = {program};
  argv.insert(argv.end(), arguments.begin(), arguments.end());
  std::vector<char*> args = Pointers(argv);
  std::vector<char*> envp = Pointers(env);

  // The program runs on its own: an intermediate child ends at once, so the
  // program is nobody's child here and leaves no zombie.
  int fds[2];
  // Tells the parent whether the exec worked: a successful one closes the write end through
  // O_CLOEXEC, a failed one is reported through it by KrxReportExecFailure.
  if (pipe2(fds, O_CLOEXEC) != 0) {
    ZENO_LOG_ERROR("exec [%s] failed", command.c_str());
    return -10000;
  }
  pid_t mid = fork();
  if (mid < 0) {
    close(fds[0]);
    close(fds[1]);
    ZENO_LOG_ERROR("exec [%s] failed", command.c_str());
    return -10000;
  }
  if (mid == 0) {
    close(fds[0]);
    // A new session takes the program away from the updater's terminal and process group, so
    // signals sent to that group do not reach it.
    setsid();
    pid_t child = fork();
    if (child < 0) {
      KrxReportExecFailure(fds[1]);
      _exit(1);
    }
    if (child == 0) {
      int devnull = open("/dev/null", O_RDONLY);
      if (devnull >= 0) {
        dup2(devnull, STDIN_FILENO);
        close(devnull);
      }
      // execve does not search PATH, so program must be a path that leads to the file. It returns
      // only on failure.
      execve(args[0], args.data(), envp.data());
      KrxReportExecFailure(fds[1]);
      // _exit, not exit: the child must not run the parent's exit handlers or flush its copied
      // output buffers.
      _exit(127);
    }
    _exit(0);
  }
  // The parent's own write end has to be closed before KrxAwaitExec, or the pipe would stay open
  // and never show its end.
  close(fds[1]);
  int status = 0;
  while (waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  // Success covers the start only; how the program fares afterwards is not seen here.
  if (KrxAwaitExec(fds[0]) != 0) {
    ZENO_LOG_ERROR("exec [%s] failed", command.c_str());
    return -10000;
  }
  return 0;
}

// The Windows starters launch nothing on this platform: they log an error and return -10000, the
// same failure code as the other starters.
int HUpdaterBasic::StartBinForWindows(const std::string& program, const std::string& arguments) {
  ZENO_LOG_ERROR("Linux system should not StartBinForWidows, %s", (program + " " + arguments).c_str());
  return -10000;
}

int HUpdaterBasic::WindowsBlockShellExecuteWithTimeout(const std::string&, int) {
  ZENO_LOG_ERROR("Please use StartBinForLinux");
  return -10000;
}

int HUpdaterBasic::WindowsBlockRunProcessWithTimeout(const std::string&, const std::string&, int) {
  ZENO_LOG_ERROR("Please use StartBinForLinux");
  return -10000;
}
