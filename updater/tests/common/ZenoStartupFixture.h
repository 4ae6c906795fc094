// A fresh HOME and KRX_ROOT for each test, a fake sw_vers naming the host,
// the key store tool and a few file helpers.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>

#include "ZenoHttpsFixture.h"

namespace zenotest {


inline void WriteText(const std::string& path, const std::string& text, mode_t mode = 0644) {
  std::system(("mkdir -p \"$(dirname '" + path + "')\"").c_str());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
  chmod(path.c_str(), mode);
}

// The output of a command line (test set-up only).
inline std::string Capture(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class ScopedEnv {
public:
  ScopedEnv(const char* name, const char* value) : name_(name) {
    const char* old = getenv(name);
    had_ = old != nullptr;
    if (had_) old_ = old;
    if (value)
      setenv(name, value, 1);
    else
      unsetenv(name);
  }
  ~ScopedEnv() {
    if (had_)
      setenv(name_.c_str(), old_.c_str(), 1);
    else
      unsetenv(name_.c_str());
  }

private:
  std::string name_, old_;
  bool had_ = false;
};

// HOME, KRX_ROOT and a bin directory first on PATH, all in one temporary folder.
class HostDirs {
public:
  HostDirs()
      : root_(MakeTempDir("zeno-host")),
        home_("HOME", (root_ + "/home").c_str()),
        krxRoot_("KRX_ROOT", (root_ + "/sys").c_str()),
        path_("PATH", (root_ + "/bin:" + std::string(getenv("PATH") ? getenv("PATH") : "/usr/bin:/bin")).c_str()) {
    std::system(("mkdir -p '" + root_ + "/home' '" + root_ + "/sys' '" + root_ + "/bin'").c_str());
    SystemName("macOS");
  }
  ~HostDirs() { std::system(("rm -rf '" + root_ + "'").c_str()); }

  // What the host's sw_vers calls the system.
  void SystemName(const std::string& name) {
    WriteText(root_ + "/bin/sw_vers",
              "#!/bin/sh\nprintf 'ProductName:\\t\\t" + name + "\\nProductVersion:\\t\\t14.2.1\\n'\n", 0755);
  }
  std::string home() const { return root_ + "/home"; }
  std::string sys() const { return root_ + "/sys"; }
  std::string bin() const { return root_ + "/bin"; }
  const std::string& root() const { return root_; }

private:
  std::string root_;
  ScopedEnv home_, krxRoot_, path_;
};

// A key store pair with its configuration pair in dir, and protected texts of it.
struct KeyStore {
  std::string dir;
  bool Create(const std::string& d) {
    dir = d;
    std::system(("mkdir -p '" + dir + "'").c_str());
    return std::system((Tool() + " create '" + Store() + "' '" + Backup() + "' '" + dir + "/cfgfile' '" + dir +
                        "/cfgfileback' >/dev/null")
                           .c_str()) == 0;
  }
  std::string Protect(const std::string& plain) const {
    std::string out = Capture("printf '%s' '" + plain + "' | " + Tool() + " protect '" + Store() + "' '" + Backup() + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  std::string Store() const { return dir + "/keystore"; }
  std::string Backup() const { return dir + "/keystoreback"; }
  static std::string Tool() { return std::string(KRX_BIN_DIR) + "/krx_keystore"; }
};

}  // namespace zenotest
