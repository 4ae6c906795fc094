/*
 * Linux implementations of the uninstaller's system services: a string table parser, a process
 * list read from /proc, recursive deletion, commands run through pkexec, and log lines sent to
 * stderr and syslog. The table is parsed once in the constructor and only read afterwards; the
 * other services keep no state between calls. Deletion reports permission errors apart from other
 * failures, so a caller can tell when running a command with administrator rights may help.
 */
#include "UninstallServices.h"

#include <cerrno>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fcntl.h>
#include <filesystem>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <syslog.h>
#include <unistd.h>

extern char** environ;

namespace uninstall {

TableStrings::TableStrings(const std::string& text) {
  // Reads "key" = "value"; pairs, with \" \\ \n escapes; everything else is skipped.
  size_t i = 0;
  // Both reads of a pair share i, and the "=" and ";" between strings are skipped without being
  // checked. False means the text ended before a closing quote, so a key without a complete value
  // is never stored.
  auto readQuoted = [&](std::string* out) -> bool {
    while (i < text.size() && text[i] != '"') {
      // Comments are skipped as a whole because a quote inside one would otherwise open a string;
      // an unclosed one runs to the end of the text.
      if (text.compare(i, 2, "/*") == 0) {
        size_t e = text.find("*/", i + 2);
        i = e == std::string::npos ? text.size() : e + 2;
        continue;
      }
      if (text.compare(i, 2, "//") == 0) {
        size_t e = text.find('\n', i);
        i = e == std::string::npos ? text.size() : e;
        continue;
      }
      i++;
    }
    if (i >= text.size()) return false;
    i++;
    out->clear();
    while (i < text.size() && text[i] != '"') {
      if (text[i] == '\\' && i + 1 < text.size()) {
        char c = text[++i];
        *out += c == 'n' ? '\n' : c;
      } else {
        *out += text[i];
      }
      i++;
    }
    if (i >= text.size()) return false;
    i++;
    return true;
  };
  std::string key, value;
  while (readQuoted(&key) && readQuoted(&value)) m_table[key] = value;
}

std::string TableStrings::Get(const std::string& key) {
  auto it = m_table.find(key);
  return it == m_table.end() ? key : it->second;
}

std::vector<RunningApp> ProcRunningApps::List() {
  std::vector<RunningApp> apps;
  DIR* proc = opendir("/proc");
  if (!proc) return apps;
  while (struct dirent* e = readdir(proc)) {
    char* end = nullptr;
    long pid = strtol(e->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char link[64];
    snprintf(link, sizeof link, "/proc/%ld/exe", pid);
    char target[4096];
    ssize_t n = readlink(link, target, sizeof target - 1);
    // Kernel threads and processes this user may not inspect have no readable link and are left
    // out. readlink adds no terminating NUL, so the string is built from n.
    if (n <= 0) continue;
    std::string exe(target, n);
    const std::string deleted = " (deleted)";
    // Linux adds this suffix once a running program's file has been removed; without the cut the
    // name would no longer match.
    if (exe.size() > deleted.size() && exe.compare(exe.size() - deleted.size(), deleted.size(), deleted) == 0)
      exe.resize(exe.size() - deleted.size());
    size_t slash = exe.rfind('/');
    apps.push_back({static_cast<pid_t>(pid), slash == std::string::npos ? exe : exe.substr(slash + 1)});
  }
  closedir(proc);
  return apps;
}

void ProcRunningApps::ForceTerminate(const RunningApp& app) {
  // kill() treats 0 and negative numbers as process groups, and 1 is the init process.
  if (app.pid > 1) kill(app.pid, SIGKILL);
}

bool LocalFileOps::IsDirectory(const std::string& path) {
  struct stat st;
  return stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

FileOps::Result LocalFileOps::RemoveTree(const std::string& path, std::string* error) {
  std::error_code ec;
  // A path that does not exist sets no error and so counts as Removed.
  std::filesystem::remove_all(path, ec);
  if (!ec) return Removed;
  if (error) *error = ec.message();
  if (ec.value() == EACCES || ec.value() == EPERM || ec.value() == EROFS) return NoPermission;
  return Failed;
}

bool PkexecRunner::Run(const std::vector<std::string>& argv, std::string* errorMessage) {
  std::vector<std::string> words = {"pkexec"};
  words.insert(words.end(), argv.begin(), argv.end());
  std::vector<char*> v;
  for (auto& w : words) v.push_back(&w[0]);
  v.push_back(nullptr);
  int errPipe[2];
  if (pipe(errPipe) != 0) {
    *errorMessage = strerror(errno);
    return false;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, errPipe[1], 2);
  posix_spawn_file_actions_addclose(&fa, errPipe[0]);
  pid_t pid = 0;
  int rc = posix_spawnp(&pid, "pkexec", &fa, nullptr, v.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  // The parent's write end must go, or the read loop below would never see the end of the pipe.
  close(errPipe[1]);
  if (rc != 0) {
    close(errPipe[0]);
    *errorMessage = std::string("cannot run pkexec: ") + strerror(rc);
    return false;
  }
  std::string err;
  char buf[512];
  ssize_t n;
  while ((n = read(errPipe[0], buf, sizeof buf)) > 0) err.append(buf, n);
  close(errPipe[0]);
  int status = 0;
  // Waiting comes after the pipe is drained, since a child blocked on a full pipe would never
  // exit.
  waitpid(pid, &status, 0);
  if (WIFEXITED(status) && WEXITSTATUS(status) == 0) return true;
  while (!err.empty() && (err.back() == '\n' || err.back() == '\r')) err.pop_back();
  *errorMessage = err.empty() ? "the command failed or was not authorised" : err;
  return false;
}

void StderrSysLog::Write(const std::string& line) {
  fprintf(stderr, "KRXClientMacUnInstallPro: %s\n", line.c_str());
  syslog(LOG_INFO, "%s", line.c_str());
}

}  // namespace uninstall
