// A throw-away PKI and the scripted HTTPS portal on 127.0.0.1, with the
// engine's CA file placed where the client side looks for it.
#pragma once

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <functional>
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

// ctest runs every case as a process of its own; such a program can share its
// certificates across cases: ZENO_TEST_PKI_DIR names a folder whose part the
// first case makes (under a lock) and later cases reuse, reading back the
// fields make filled. Without it, make fills privateDir.
inline bool SharedOrMade(const std::string& part, const std::string& privateDir,
                         const std::function<bool(const std::string&)>& make, const std::vector<std::string*>& fields) {
  const char* shared = std::getenv("ZENO_TEST_PKI_DIR");
  if (shared == nullptr || *shared == '\0') return make(privateDir);
  const std::string dir = std::string(shared) + "/" + part, manifest = dir + "/fields";
  if (std::system(("mkdir -p '" + std::string(shared) + "'").c_str()) != 0) return false;
  int lock = open((dir + ".lock").c_str(), O_CREAT | O_RDWR | O_CLOEXEC, 0600);
  if (lock < 0 || flock(lock, LOCK_EX) != 0) {
    if (lock >= 0) close(lock);
    return false;
  }
  bool ok = false;
  std::ifstream in(manifest);
  std::vector<std::string> kept;
  for (std::string line; std::getline(in, line);) kept.push_back(line);
  if (in.eof() && kept.size() == fields.size()) {
    for (size_t i = 0; i < fields.size(); ++i) *fields[i] = kept[i];
    ok = true;
  } else if (std::system(("rm -rf '" + dir + "' && mkdir -p '" + dir + "'").c_str()) == 0 && make(dir)) {
    {
      std::ofstream out(manifest + ".new", std::ios::trunc);
      for (const std::string* f : fields) out << *f << "\n";
    }
    ok = std::rename((manifest + ".new").c_str(), manifest.c_str()) == 0;
  }
  flock(lock, LOCK_UN);
  close(lock);
  return ok;
}

// Made once per test program (or shared, above): the PKI takes a moment.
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
    if (root.empty() || std::system(cmd.c_str()) != 0 ||
        !SharedOrMade("https", root + "/pki", [this](const std::string& d) { return pki.Make(d); },
                      {&pki.dir, &pki.caCert, &pki.caKey, &pki.serverCert, &pki.serverKey, &pki.signerCert,
                       &pki.signerKey})) {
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
    server_.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", dir_ + "/routes.json", dir_ + "/record.jsonl",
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
