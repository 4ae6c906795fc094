// Collects the journal's lines for a test.
#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"

// Receives the journal's records for as long as it lives. The sink keeps a pointer to this object,
// so the destructor takes it out before the records are destroyed.
class LogCapture {
public:
  LogCapture() {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(mutex_);
      records_.push_back(r);
    });
  }
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }

  // Returns a copy made under the lock, so the searches below can walk it while the sink goes on
  // adding records.
  std::vector<HJournalRecord> Records() {
    std::lock_guard<std::mutex> lock(mutex_);
    return records_;
  }
  bool Has(const std::string& text, LogLevel level) {
    for (const auto& r : Records())
      if (r.level == level && r.text == text) return true;
    return false;
  }
  bool Contains(const std::string& part) {
    for (const auto& r : Records())
      if (r.text.find(part) != std::string::npos) return true;
    return false;
  }
  std::string All() {
    std::string s;
    for (const auto& r : Records()) s += r.text + "\n";
    return s;
  }

private:
  std::mutex mutex_;
  std::vector<HJournalRecord> records_;
};
