// Process-wide logger and metrics writer used by every framework library,
// plug-in and program.
#ifndef HJOURNAL_H
#define HJOURNAL_H

#include <functional>
#include <string>

#define HJOURNAL_API __attribute__((visibility("default")))

enum LogLevel {
  HLOG_ERROR = 1,
  HLOG_WARN = 2,
  HLOG_INFO = 3,
  HLOG_DEBUG = 4,
};

// What a capture sink sees of each call.
struct HJournalRecord {
  bool isMetrics = false;
  LogLevel level = HLOG_INFO;
  std::string file;
  int line = 0;
  std::string function;
  std::string moduleTag;
  std::string secondTag;
  std::string text;
};

class HJOURNAL_API HJournal {
public:
  static HJournal* GetInstance();

  void Log(const char* srcFile, int line, const char* function, const char* moduleTag,
           const char* secondTag, LogLevel level, const char* fmt, ...)
      __attribute__((format(printf, 8, 9)));
  void Metrics(const char* fmt, ...) __attribute__((format(printf, 2, 3)));

  // Starts file logging into dir/fileName (dir is created when missing).
  // fileCount and flushLines are accepted for the callers' sake; sizeKB caps a file
  // before it is rotated to fileName.1. Returns false when the file cannot be opened.
  bool StartSystem(const char* fileName, const char* dir, int fileCount, int flushLines,
                   LogLevel level, int sizeKB, bool async);
  void StopSystem();

  // The file name of the current log (no directory); empty before StartSystem.
  std::string GetLogName();

  // Test hook: every Log and Metrics call is also handed to the sink, whatever the level.
  using CaptureSink = std::function<void(const HJournalRecord&)>;
  void SetCaptureSink(CaptureSink sink);

  HJournal(const HJournal&) = delete;
  HJournal& operator=(const HJournal&) = delete;

private:
  HJournal();
  ~HJournal();
  struct Impl;
  Impl* d;
};

// The usual call with the place of the call filled in and the blank module tag.
#define HJLOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " ", "", (level), __VA_ARGS__)

#endif
