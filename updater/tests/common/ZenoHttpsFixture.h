// A throw-away PKI and the scripted HTTPS portal on 127.0.0.1, with the
// engine's CA file placed where the client side looks for it.
#pragma once

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <cstdlib>
#include <fstream>
#include <iterator>
#include <mutex>
#include <string>
#include <vector>

#include "FakePortal.h"
#include "HJournal.h"
#include "HZenoSeams.h"

namespace zenotest {

inline std::string MakeTempDir(const char* tag) {
  std::string tmpl = std::string("/tmp/") + tag + "-XXXXXX";
  char* d = mkdtemp(&tmpl[0]);
  return d ? std::string(d) : std::string();
}

inline std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Every log text while alive.
class LogCapture {
public:
  LogCapture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(r.text);
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(m_);
    return lines_;
  }
  bool Has(const std::string& part) {
    for (const std::string& l : Lines())
      if (l.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::string all;
    for (const std::string& l : Lines()) all += l + "\n";
    return all;
  }

private:
  std::mutex m_;
  std::vector<std::string> lines_;
};

// Made once per test program: the PKI takes a moment.
struct Pki {
  std::string root;  // the temporary folder
  fakeportal::TestPki pki;

  static Pki& Get() {
    static Pki p;
    return p;
  }

  ~Pki() {
    if (!root.empty()) std::system(("rm -rf '" + root + "'").c_str());
  }

private:
  Pki() {
    root = MakeTempDir("zeno-https");
    std::string keystore = root + "/ClientUpdater/keystore/cacerts";
    std::string cmd = "mkdir -p '" + root + "/bin' '" + root + "/pki' '" + keystore + "'";
    pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    if (root.empty() || std::system(cmd.c_str()) != 0 || !pki.Make(root + "/pki")) {
      ADD_FAILURE() << "test PKI could not be made";
      return;
    }
    std::system(("cp '" + pki.caCert + "' '" + keystore + "/cacerts.pem'").c_str());
    // The client's CA file is <tool dir>/../ClientUpdater/keystore/cacerts/cacerts.pem.
    zeno::SetInstallDirForTest(root + "/bin");
  }
};

// A stand-in nslookup on PATH that prints a canned output and notes each run.
class FakeNslookup {
public:
  explicit FakeNslookup(const std::string& output) {
    dir_ = MakeTempDir("zeno-nslookup");
    std::ofstream(dir_ + "/out") << output;
    std::ofstream(dir_ + "/nslookup") << "#!/bin/sh\nprintf '%s\\n' \"$*\" >> '" << dir_ << "/runs'\ncat '" << dir_
                                       << "/out'\nexit 1\n";
    chmod((dir_ + "/nslookup").c_str(), 0755);
    oldPath_ = getenv("PATH") ? getenv("PATH") : "";
    setenv("PATH", (dir_ + ":" + oldPath_).c_str(), 1);
  }
  ~FakeNslookup() {
    setenv("PATH", oldPath_.c_str(), 1);
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Runs() {
    std::ifstream in(dir_ + "/runs");
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  }

private:
  std::string dir_, oldPath_;
};

// One portal server with its routes and record files in a fresh folder.
class Portal {
public:
  explicit Portal(const std::string& cert = "", const std::string& key = "", const std::string& host = "") {
    Pki& p = Pki::Get();
    dir_ = MakeTempDir("zeno-portal");
    server_.Start(KRX_TOOLS_DIR "/fakeportal.py", dir_ + "/routes.json", dir_ + "/record.jsonl",
                  cert.empty() ? p.pki.serverCert : cert, key.empty() ? p.pki.serverKey : key, host);
    server_.SetRoutes(nlohmann::json::object());
  }
  ~Portal() {
    server_.Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  std::string Url(const std::string& path, const std::string& host = "127.0.0.1") const {
    return "https://" + host + ":" + std::to_string(server_.port()) + path;
  }
  fakeportal::Server& server() { return server_; }
  const std::string& dir() const { return dir_; }

private:
  std::string dir_;
  fakeportal::Server server_;
};

}  // namespace zenotest
