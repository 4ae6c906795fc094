// Fixtures shared by the launch-chain tests: a temporary root with the bundle
// tree, recorder programs in place of the started programs, and a way to run
// a program with a given environment and collect its output.
#pragma once

#include <chrono>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>
#include <sys/stat.h>
#include <sys/wait.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

namespace launchtest {

inline std::string MakeTempDir() {
  char tmpl[] = "/tmp/krxlaunchXXXXXX";
  char* d = mkdtemp(tmpl);
  return d ? d : "";
}

inline void RemoveTree(const std::string& dir) {
  if (dir.size() > 5 && dir.rfind("/tmp/", 0) == 0) {
    std::string cmd = "rm -rf '" + dir + "'";
    (void)!std::system(cmd.c_str());
  }
}

inline void MakeDirs(const std::string& path) {
  std::string cur;
  std::stringstream ss(path);
  std::string part;
  while (std::getline(ss, part, '/')) {
    if (part.empty()) { cur += "/"; continue; }
    cur += part + "/";
    mkdir(cur.c_str(), 0755);
  }
}

inline void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

inline std::string ReadFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

inline std::string InfoPlist(const std::string& exe) {
  return "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
         "  <key>CFBundleExecutable</key>\n  <string>" + exe + "</string>\n</dict>\n</plist>\n";
}

// A bundle directory whose executable is a copy (symlink) of program.
inline void MakeBundle(const std::string& bundle, const std::string& exeName, const std::string& program) {
  MakeDirs(bundle + "/Contents/MacOS");
  WriteFile(bundle + "/Contents/Info.plist", InfoPlist(exeName));
  std::string exe = bundle + "/Contents/MacOS/" + exeName;
  unlink(exe.c_str());
  (void)!symlink(program.c_str(), exe.c_str());
}

struct RunResult {
  int status = -1;
  std::string out;
};

// Runs argv with env added to the current environment and the working directory cwd.
inline RunResult Run(const std::vector<std::string>& argv, const std::vector<std::string>& env,
                     const std::string& cwd) {
  int fds[2];
  RunResult r;
  if (pipe(fds) != 0) return r;
  pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!cwd.empty() && chdir(cwd.c_str()) != 0) _exit(126);
    for (const auto& e : env) putenv(strdup(e.c_str()));
    std::vector<char*> v;
    for (const auto& a : argv) v.push_back(const_cast<char*>(a.c_str()));
    v.push_back(nullptr);
    execv(v[0], v.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) r.out.append(buf, n);
  close(fds[0]);
  int st = 0;
  waitpid(pid, &st, 0);
  r.status = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
  return r;
}

// The records the recorder programs wrote, waiting up to timeout for at least want of them.
inline std::vector<nlohmann::json> Records(const std::string& file, size_t want,
                                           std::chrono::milliseconds timeout = std::chrono::seconds(15)) {
  auto end = std::chrono::steady_clock::now() + timeout;
  std::vector<nlohmann::json> recs;
  for (;;) {
    recs.clear();
    std::stringstream ss(ReadFile(file));
    std::string line;
    while (std::getline(ss, line))
      if (!line.empty()) recs.push_back(nlohmann::json::parse(line, nullptr, false));
    if (recs.size() >= want || std::chrono::steady_clock::now() > end) return recs;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

}  // namespace launchtest
