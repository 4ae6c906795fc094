// Helpers of the floating-ball panel tests: JSON fixtures that must pass jq
// before a test reads them, captured log lines and label lookups.
#ifndef SHAREDUI_SMARTBALL_FIXTURE_H
#define SHAREDUI_SMARTBALL_FIXTURE_H

#include <gtest/gtest.h>

#include <QFile>
#include <QLabel>
#include <cstdlib>
#include <mutex>
#include <string>
#include <vector>

#include "HJournal.h"

// The fixture's text; a file that is not valid JSON fails the test first.
inline std::string Fixture(const std::string& name)
{
  const std::string path = std::string(SHAREDUI_FIXTURE_DIR) + "/" + name;
  EXPECT_EQ(std::system(("jq -e . '" + path + "' >/dev/null").c_str()), 0) << name << " is not valid JSON";
  QFile f(QString::fromStdString(path));
  EXPECT_TRUE(f.open(QIODevice::ReadOnly)) << path;
  return f.readAll().toStdString();
}

// Log lines written while it lives, metrics left out; named apart from the
// launcher tests' LogCapture, which keeps them and is built into the same programs.
class BallLogCapture {
public:
  BallLogCapture()
  {
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      std::lock_guard<std::mutex> lock(m_mutex);
      if (!r.isMetrics) m_records.push_back(r);
    });
  }
  ~BallLogCapture() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  int Count(const std::string& text, LogLevel level) const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    int n = 0;
    for (const auto& r : m_records) n += (r.text == text && r.level == level) ? 1 : 0;
    return n;
  }
  std::vector<HJournalRecord> Records() const
  {
    std::lock_guard<std::mutex> lock(m_mutex);
    return m_records;
  }

private:
  mutable std::mutex m_mutex;
  std::vector<HJournalRecord> m_records;
};

inline QLabel* FindLabel(QObject* w, const char* name)
{
  auto* l = w->findChild<QLabel*>(name);
  EXPECT_NE(l, nullptr) << name;
  return l;
}

inline QString LabelText(QObject* w, const char* name)
{
  QLabel* l = FindLabel(w, name);
  return l ? l->text() : QString();
}

#endif
