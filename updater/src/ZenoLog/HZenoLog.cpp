/*
 * Formats printf-style messages and forwards them, with their source position and tag, to the one
 * HJournal, which SetLogPath starts with the given file name and directory.
 */
#include "HZenoLog.h"

#include <cstdarg>
#include <cstring>

#include "HJournal.h"
#include "zorvic.h"

HZenoLog* HZenoLog::GetInstance() {
  static HZenoLog instance;
  return &instance;
}

void HZenoLog::SetLogger(std::function<void(const char*, int)> logger) { logger_ = std::move(logger); }

void HZenoLog::SetLogPath(const char* fileName, const char* directory) {
  if (!HJournal::GetInstance()->StartSystem(fileName, directory, 3, 2, HLOG_INFO, 2048, false))
    HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, ZENO_TAG, "", HLOG_ERROR, "%s",
                                 "Start Log System failed");
}

void HZenoLog::WriteLog(const char* file, int line, const char* function, const char* tag, const char* levelName,
                        const char* format, ...) {
  if (!format) return;
  char text[2000];
  va_list ap;
  va_start(ap, format);
  int n = vsnprintf_s(text, sizeof text, sizeof text - 1, format, ap);
  va_end(ap);
  if (n <= 0) return;
  // A null level name is tested before strcmp and counts as an error. The match is case-sensitive,
  // so "info" would be logged as HLOG_ERROR too.
  LogLevel level = (levelName && strcmp(levelName, "Info") == 0) ? HLOG_INFO : HLOG_ERROR;
  HJournal::GetInstance()->Log(file, line, function, tag, "", level, "%s", text);
}

std::string HZenoLog::GetTime() { return std::string(); }
