// The engine's only way to log: formats into a bounded buffer and hands the
// finished text to the journal as a text, never as a format.
#ifndef HZENO_LOG_H
#define HZENO_LOG_H

#include <functional>
#include <string>

class HZenoLog {
public:
  static HZenoLog* GetInstance();

  // Stored only; nothing calls it.
  void SetLogger(std::function<void(const char*, int)> logger);
  void SetLogPath(const char* fileName, const char* directory);
  // Level 3 for "Info", level 1 for any other name. Nothing is logged when the
  // text is empty or longer than 1999 characters.
  void WriteLog(const char* file, int line, const char* function, const char* tag, const char* levelName,
                const char* format, ...) __attribute__((format(printf, 7, 8)));
  std::string GetTime();

private:
  HZenoLog() = default;
  std::function<void(const char*, int)> logger_;
};

#define ZENO_TAG "HZenoUpdater"
#define ZENO_LOG_INFO(...) \
  HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, __FUNCTION__, ZENO_TAG, "Info", __VA_ARGS__)
#define ZENO_LOG_ERROR(...) \
  HZenoLog::GetInstance()->WriteLog(__FILE__, __LINE__, __FUNCTION__, ZENO_TAG, "Error", __VA_ARGS__)

#endif
