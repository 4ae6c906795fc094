/*
 * Appends trace records to a file from a background thread. The constructor first tries to open
 * the file, and only on success creates the queue and starts the writer. Write stamps and queues
 * records under the mutex; the writer swaps the whole queue out and does its file output unlocked.
 * If the file cannot be opened, records are dropped.
 */
#include "quic/core/quic_trace_log.h"

#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <cstdio>
#include <thread>

namespace quic {

FILE* OpenTraceFile() {
  // A link planted where the file goes would send the records elsewhere.
  const int fd = open(QuicTraceLog::kFileName, O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0644);
  if (fd < 0) return nullptr;
  FILE* f = fdopen(fd, "a");
  // Once fdopen succeeds the stream owns the descriptor; on failure it must be closed here.
  if (!f) close(fd);
  return f;
}

QuicTraceLog* QuicTraceLog::Instance() {
  static QuicTraceLog* log = new QuicTraceLog;  // lives as long as the process
  return log;
}

QuicTraceLog::QuicTraceLog() {
  FILE* f = OpenTraceFile();
  file_usable_ = f != nullptr;
  if (f) std::fclose(f);
  if (!file_usable_) return;
  // Set before the thread starts and not replaced later, which is why Write may test the pointer
  // without the lock.
  queue_ = std::make_unique<std::deque<std::string>>();
  std::thread(&QuicTraceLog::TraceWriterThread, this).detach();
}

void QuicTraceLog::Write(const std::string& text) {
  if (!queue_) return;
  bool was_empty;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!file_usable_) return;
    struct timeval tv;
    gettimeofday(&tv, nullptr);
    // Seconds 12 and microseconds 345678 give 12345.
    const long long ms = static_cast<long long>(tv.tv_sec) * 1000 + tv.tv_usec / 1000;
    was_empty = queue_->empty();
    queue_->push_back("E2ETEST|UTC|" + std::to_string(ms) + "|" + text);
  }
  // The writer only ever waits on an empty queue.
  if (was_empty) wake_.notify_one();
}

bool QuicTraceLog::file_usable() {
  std::lock_guard<std::mutex> lock(mu_);
  return file_usable_;
}

size_t QuicTraceLog::queued() {
  std::lock_guard<std::mutex> lock(mu_);
  return queue_ ? queue_->size() + in_flight_ : 0;
}

void QuicTraceLog::TraceWriterThread() {
  FILE* out = OpenTraceFile();
  if (!out) {
    std::lock_guard<std::mutex> lock(mu_);
    file_usable_ = false;
    return;
  }
  std::deque<std::string> batch;
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mu_);
      // The previous batch has been written by now, so queued() stops counting it.
      in_flight_ = 0;
      wake_.wait(lock, [this] { return !queue_->empty(); });
      // The batch is empty here, so the swap leaves an empty queue and the next Write knows it has
      // to wake this thread.
      batch.swap(*queue_);
      in_flight_ = batch.size();
    }
    // Oldest first; the file is written outside the lock.
    for (const std::string& record : batch) {
      std::fwrite(record.data(), 1, record.size(), out);
      std::fwrite("\r\n", 1, 2, out);
    }
    batch.clear();
  }
}

}  // namespace quic
