/*
 * Lets tests assert on journal output: the constructor installs a sink that appends records to a
 * vector, and the destructor removes it. Sink and queries share one mutex, since reader threads
 * may log while a test is looking.
 */
#ifndef CHANAPI_TEST_LOG_CAPTURE_H
#define CHANAPI_TEST_LOG_CAPTURE_H

#include <algorithm>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"

// Collects every log line while it lives.
class LogCapture {
public:
  LogCapture()
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_);
      lines_.push_back(r);
    });
  }
  // The sink's lambda holds this object's address, so it must be gone before the members are.
  ~LogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }

  bool Has(LogLevel level, const std::string& text) const { return Count(level, text) > 0; }
  size_t Count(LogLevel level, const std::string& text) const
  {
    std::lock_guard<std::mutex> lock(m_);
    // The whole text must match; a substring does not count.
    return std::count_if(lines_.begin(), lines_.end(),
                         [&](const HJournalRecord& r) { return r.level == level && r.text == text; });
  }
  std::vector<std::string> Texts() const
  {
    std::lock_guard<std::mutex> lock(m_);
    std::vector<std::string> out;
    for (auto& r : lines_) {
      out.push_back(r.text);
    }
    return out;
  }
  void Clear()
  {
    std::lock_guard<std::mutex> lock(m_);
    lines_.clear();
  }

private:
  mutable std::mutex m_;
  std::vector<HJournalRecord> lines_;
};

#endif
