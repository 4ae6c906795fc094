// Stand-in for the system tool that opens an application bundle as a new
// instance: open [-n] <bundle> [--args arg...]. It resolves the bundle's
// executable, starts it detached with the arguments and returns at once.
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

#include "KrxExecReport.h"
#include "KrxPlist.h"

// Appends one line per run to the file KRX_OPEN_LOG names, and does nothing when that is unset,
// empty or cannot be opened. Byte 0x1f parts the arguments, so one that contains spaces still
// reads as one.
static void LogArgv(int argc, char** argv) {
  const char* path = getenv("KRX_OPEN_LOG");
  if (!path || !*path) return;
  FILE* f = fopen(path, "a");
  if (!f) return;
  for (int i = 0; i < argc; i++) fprintf(f, "%s%s", i ? "\x1f" : "", argv[i]);
  fputc('\n', f);
  fclose(f);
}

int main(int argc, char** argv) {
  LogArgv(argc, argv);
  std::string bundle;
  std::vector<std::string> args;
  int i = 1;
  for (; i < argc; i++) {
    std::string a = argv[i];
    if (a == "-n") continue;
    // All that follows the marker goes to the application, even another -n. For open -n A.app
    // --args -x the marker is at i = 3, so the copying loop starts at 4.
    if (a == "--args") { i++; break; }
    if (!a.empty() && a[0] == '-') {
      fprintf(stderr, "open: unknown option %s\n", a.c_str());
      return 1;
    }
    if (!bundle.empty()) {
      fprintf(stderr, "open: only one bundle can be opened\n");
      return 1;
    }
    bundle = a;
  }
  for (; i < argc; i++) args.push_back(argv[i]);
  if (bundle.empty()) {
    fprintf(stderr, "usage: open [-n] <bundle> [--args arg...]\n");
    return 1;
  }
  struct stat st;
  if (stat(bundle.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    fprintf(stderr, "open: the bundle %s does not exist\n", bundle.c_str());
    return 1;
  }
  std::string exe = KrxBundleExecutable(bundle);
  if (access(exe.c_str(), X_OK) != 0) {
    fprintf(stderr, "open: the bundle %s has no executable\n", bundle.c_str());
    return 1;
  }

  // Holds pointers into exe and args, not copies, so neither may change before execv.
  std::vector<char*> cargv;
  cargv.push_back(const_cast<char*>(exe.c_str()));
  for (auto& a : args) cargv.push_back(const_cast<char*>(a.c_str()));
  cargv.push_back(nullptr);

  // The exec result comes back through a close-on-exec pipe: no byte means it ran.
  int fds[2];
  if (pipe2(fds, O_CLOEXEC) != 0) { perror("open: pipe"); return 1; }
  // Two forks: mid leaves at once and is reaped below, so the application is not a child this
  // process has to wait for. The session leader is mid, not the application.
  pid_t mid = fork();
  if (mid < 0) { perror("open: fork"); return 1; }
  if (mid == 0) {
    close(fds[0]);
    setsid();
    pid_t app = fork();
    if (app < 0) { KrxReportExecFailure(fds[1]); _exit(1); }
    if (app == 0) {
      int devnull = ::open("/dev/null", O_RDONLY);
      if (devnull >= 0) { dup2(devnull, 0); close(devnull); }
      execv(exe.c_str(), cargv.data());
      KrxReportExecFailure(fds[1]);
      // _exit skips the exit handlers and stdio buffers inherited from the parent.
      _exit(127);
    }
    _exit(0);
  }
  // The pipe cannot reach end of file while this copy of the write end is open.
  close(fds[1]);
  int status = 0;
  waitpid(mid, &status, 0);
  int err = KrxAwaitExec(fds[0]);
  if (err != 0) {
    fprintf(stderr, "open: cannot start %s: %s\n", exe.c_str(), strerror(err));
    return 1;
  }
  return 0;
}
