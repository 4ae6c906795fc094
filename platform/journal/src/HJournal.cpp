/*
 * Formats each log or metrics call into text, hands it to the capture sink if one is set, then
 * writes it to the matching file. Log and Metrics format before taking the Impl mutex, which then
 * covers the sink call, the write and the rotation, so lines from different threads do not mix.
 * StartSystem opens the files and sets the level and size cap; without an open log, lines go to
 * standard error unless a sink is set, while metrics reach no file.
 */
#include "HJournal.h"

#include <cstdarg>
#include <cstdio>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <mutex>
#include <string>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>
#include <vector>

#include "zorvic_local.h"

namespace {

const char* LevelName(LogLevel l) {
  switch (l) {
    case HLOG_ERROR: return "ERROR";
    case HLOG_WARN: return "WARN";
    case HLOG_INFO: return "INFO";
    case HLOG_DEBUG: return "DEBUG";
  }
  return "?";
}

const char* BaseName(const char* path) {
  if (!path) return "";
  const char* s = strrchr(path, '/');
  return s ? s + 1 : path;
}

bool MakeDirs(const std::string& dir) {
  if (dir.empty()) return true;
  std::string cur;
  size_t pos = 0;
  // Creates each prefix in turn: "/var/log" makes "/var", then "/var/log". Searching from pos + 1
  // steps over a leading slash, and a prefix that already exists is accepted.
  while (pos != std::string::npos) {
    pos = dir.find('/', pos + 1);
    cur = dir.substr(0, pos);
    if (cur.empty()) continue;
    if (mkdir(cur.c_str(), 0755) != 0 && errno != EEXIST) return false;
  }
  return true;
}

// Formats with the bounds-checked engine into a growing buffer; a format the
// engine refuses gives the raw format text, a text beyond kMaxLine is cut.
constexpr size_t kMaxLine = 4u << 20;

std::string Format(const char* fmt, va_list ap) {
  if (!fmt) return std::string();
  char small[1024];
  va_list cp;
  // A formatting pass uses up its va_list, so each attempt works on a fresh copy and ap stays
  // unread for the next one.
  va_copy(cp, ap);
  int n = zorvic_local_format(small, sizeof small, fmt, cp);
  va_end(cp);
  if (n >= 0) return std::string(small, n);
  // Only -2 leads to a retry with a larger buffer, starting at 8192 bytes and doubling up to
  // kMaxLine.
  if (n != -2) return std::string(fmt);
  std::vector<char> big;
  for (size_t size = 8192; size <= kMaxLine; size *= 2) {
    big.assign(size, '\0');
    va_copy(cp, ap);
    n = zorvic_local_format(big.data(), size, fmt, cp);
    va_end(cp);
    if (n >= 0) return std::string(big.data(), n);
    if (n != -2) return std::string(fmt);
  }
  return std::string(big.data());
}

}  // namespace

struct HJournal::Impl {
  std::mutex mu;
  FILE* log = nullptr;
  FILE* metrics = nullptr;
  std::string dir;
  std::string name;
  LogLevel level = HLOG_INFO;
  long maxBytes = 0;
  CaptureSink sink;

  // Runs with mu held after each flushed line, so a file can pass the cap by part of its last
  // line. The rename replaces an earlier ".1", which leaves at most one old file. If reopening
  // fails, log is null and later lines take the path used before StartSystem.
  void Rotate() {
    if (!log || maxBytes <= 0 || ftell(log) < maxBytes) return;
    fclose(log);
    std::string path = dir + "/" + name;
    std::string old = path + ".1";
    rename(path.c_str(), old.c_str());
    log = fopen(path.c_str(), "a");
  }
};

HJournal::HJournal() : d(new Impl) {}
HJournal::~HJournal() {
  StopSystem();
  delete d;
}

HJournal* HJournal::GetInstance() {
  // Never destroyed: timer and reader threads may still log during exit.
  static HJournal* instance = new HJournal;
  return instance;
}

void HJournal::Log(const char* srcFile, int line, const char* function, const char* moduleTag,
                   const char* secondTag, LogLevel level, const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);

  struct timeval tv;
  gettimeofday(&tv, nullptr);
  struct tm tmv;
  localtime_r(&tv.tv_sec, &tmv);
  char stamp[64];
  snprintf(stamp, sizeof stamp, "%04d-%02d-%02d %02d:%02d:%02d.%03ld", tmv.tm_year + 1900,
           tmv.tm_mon + 1, tmv.tm_mday, tmv.tm_hour, tmv.tm_min, tmv.tm_sec,
           static_cast<long>(tv.tv_usec / 1000));

  std::lock_guard<std::mutex> lock(d->mu);
  if (d->sink) {
    HJournalRecord r;
    r.level = level;
    r.file = BaseName(srcFile);
    r.line = line;
    r.function = function ? function : "";
    r.moduleTag = moduleTag ? moduleTag : "";
    r.secondTag = secondTag ? secondTag : "";
    r.text = text;
    // The sink runs with mu held, and the mutex is not recursive, so a sink must not call back
    // into the journal.
    d->sink(r);
  }
  // Before file logging starts, lines go to standard error, which a program
  // may have pointed at its own log file; a test's capture sink takes their place.
  FILE* out = d->log ? d->log : (d->sink ? nullptr : stderr);
  // Lower values are more severe: at HLOG_INFO (3), errors, warnings and info pass and HLOG_DEBUG
  // (4) is dropped.
  if (out && level <= d->level) {
    fprintf(out, "%s [%s] [%d] %s%s[%s:%d][%s] %s\n", stamp, LevelName(level),
            static_cast<int>(gettid()), moduleTag ? moduleTag : "", secondTag ? secondTag : "",
            BaseName(srcFile), line, function ? function : "", text.c_str());
    fflush(out);
    d->Rotate();
  }
}

void HJournal::Metrics(const char* fmt, ...) {
  va_list ap;
  va_start(ap, fmt);
  std::string text = Format(fmt, ap);
  va_end(ap);
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->sink) {
    HJournalRecord r;
    r.isMetrics = true;
    r.text = text;
    d->sink(r);
  }
  if (d->metrics) {
    fprintf(d->metrics, "%s\n", text.c_str());
    fflush(d->metrics);
  }
}

bool HJournal::StartSystem(const char* fileName, const char* dir, int fileCount, int flushLines,
                           LogLevel level, int sizeKB, bool async) {
  (void)fileCount;
  (void)flushLines;
  (void)async;
  if (!fileName || !*fileName || !dir) return false;
  std::lock_guard<std::mutex> lock(d->mu);
  std::string dirs(dir);
  while (dirs.size() > 1 && dirs.back() == '/') dirs.pop_back();
  if (!MakeDirs(dirs)) return false;
  std::string path = dirs + "/" + fileName;
  FILE* f = fopen(path.c_str(), "a");
  if (!f) return false;
  // A metrics file that cannot be opened does not fail the start; Metrics then skips its write.
  FILE* m = fopen((path + ".metrics").c_str(), "a");
  // The old files are closed only once the new log is open, so a failed restart leaves the current
  // logging running.
  if (d->log) fclose(d->log);
  if (d->metrics) fclose(d->metrics);
  d->log = f;
  d->metrics = m;
  d->dir = dirs;
  d->name = fileName;
  d->level = level;
  // A sizeKB of 512 gives a cap of 524288 bytes; zero or less turns rotation off.
  d->maxBytes = sizeKB > 0 ? static_cast<long>(sizeKB) * 1024 : 0;
  return true;
}

void HJournal::StopSystem() {
  std::lock_guard<std::mutex> lock(d->mu);
  if (d->log) fclose(d->log);
  if (d->metrics) fclose(d->metrics);
  d->log = nullptr;
  d->metrics = nullptr;
}

std::string HJournal::GetLogName() {
  std::lock_guard<std::mutex> lock(d->mu);
  // StopSystem leaves name set, so the open file decides whether there is a current log.
  return d->log ? d->name : std::string();
}

void HJournal::SetCaptureSink(CaptureSink sink) {
  std::lock_guard<std::mutex> lock(d->mu);
  d->sink = std::move(sink);
}
