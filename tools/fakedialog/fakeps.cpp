// A stand-in for "ps -ef" that lists only the processes of one test: those
// whose command line holds $KRX_ROOT (each test has its own). Tests running
// beside it on the machine start update dialogs of their own, which must not
// count as this test's running dialog. Other arguments go to the real ps.
#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

namespace {

bool ReadFile(const std::string& path, std::string& out) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return false;
  std::ostringstream s;
  s << in.rdbuf();
  out = s.str();
  return true;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 2 || strcmp(argv[1], "-ef") != 0) {
    execv("/bin/ps", argv);
    perror("ps: /bin/ps");
    return 127;
  }
  const char* root = getenv("KRX_ROOT");
  DIR* proc = opendir("/proc");
  if (!proc) {
    perror("ps: /proc");
    return 1;
  }
  printf("UID          PID    PPID  C STIME TTY          TIME CMD\n");
  while (dirent* d = readdir(proc)) {
    if (d->d_name[0] < '0' || d->d_name[0] > '9') continue;
    std::string dir = std::string("/proc/") + d->d_name;
    std::string cmd, stat, status;
    // A process that ended meanwhile, or a zombie (no command line), is not listed.
    if (!ReadFile(dir + "/cmdline", cmd) || cmd.empty() || !ReadFile(dir + "/stat", stat)) continue;
    while (!cmd.empty() && cmd.back() == '\0') cmd.pop_back();
    for (char& c : cmd)
      if (c == '\0') c = ' ';
    if (root && *root && cmd.find(root) == std::string::npos) continue;
    // The parent follows the command name, which may hold spaces and parentheses.
    size_t close = stat.rfind(')');
    if (close == std::string::npos) continue;
    char state = 0;
    long ppid = 0;
    if (sscanf(stat.c_str() + close + 1, " %c %ld", &state, &ppid) != 2) continue;
    long uid = -1;
    if (ReadFile(dir + "/status", status)) {
      size_t at = status.find("\nUid:");
      if (at != std::string::npos) uid = strtol(status.c_str() + at + 5, nullptr, 10);
    }
    printf("%-8ld %7s %7ld  0 00:00 ?        00:00:00 %s\n", uid, d->d_name, ppid, cmd.c_str());
  }
  closedir(proc);
  return 0;
}
