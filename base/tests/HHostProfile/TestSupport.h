/*
 * Gives each test its own directory under /tmp and collects the records that the code under test
 * logs. The sink set in SetUp appends to records under the mutex, and the query methods take that
 * same mutex, so a test must not hold it while calling them. TearDown resets the process-wide
 * state that a test may have changed.
 */
#ifndef HHOSTPROFILE_TEST_SUPPORT_H
#define HHOSTPROFILE_TEST_SUPPORT_H

#include <gtest/gtest.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"
#include "KrxMacHost.h"

namespace fs = std::filesystem;

// A temporary directory, a fake process file system in it and a log capture.
class ProfileFixture : public ::testing::Test {
protected:
  fs::path dir;
  std::mutex m;
  std::vector<HJournalRecord> records;

  void SetUp() override {
    char tmpl[] = "/tmp/hhostprofile-XXXXXX";
    dir = mkdtemp(tmpl);
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> g(m);
      records.push_back(r);
    });
  }
  void TearDown() override {
    // The sink holds a pointer to this fixture, so it must be removed before the fixture goes
    // away.
    HJournal::GetInstance()->SetCaptureSink(nullptr);
    krx_macos::SetProcRoot("");
    unsetenv("KRX_ROOT");
    fs::remove_all(dir);
  }
  fs::path Write(const std::string& rel, const std::string& text) {
    fs::path p = dir / rel;
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::trunc) << text;
    return p;
  }
  void FakeProc() { krx_macos::SetProcRoot((dir / "proc").string()); }
  // The pointer refers into records, so a later log line or ClearLog can invalidate it.
  const HJournalRecord* Logged(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    for (const auto& r : records)
      if (r.text == text) return &r;
    return nullptr;
  }
  int CountLogged(const std::string& text) {
    std::lock_guard<std::mutex> g(m);
    int n = 0;
    for (const auto& r : records) n += r.text == text;
    return n;
  }
  void ClearLog() {
    std::lock_guard<std::mutex> g(m);
    records.clear();
  }
};

#endif
