// Process-wide writer of trace records: "quic_trace_log.log" in the
// working directory, one line per record, written by a thread of its own
// so that the packet path only queues. The writer sleeps until records
// arrive and takes all that wait in one go, so it keeps up with a busy
// connection without polling when idle.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <string>

namespace quic {

class QuicTraceLog {
 public:
  static constexpr const char* kFileName = "quic_trace_log.log";

  static QuicTraceLog* Instance();
  // Queues "E2ETEST|UTC|<ms>|" + text; nothing when the file is unusable.
  void Write(const std::string& text);

  bool file_usable();
  // Records queued or taken by the writer and not yet handed to the stream.
  size_t queued();

 private:
  QuicTraceLog();
  void TraceWriterThread();

  std::mutex mu_;
  std::condition_variable wake_;
  std::unique_ptr<std::deque<std::string>> queue_;
  size_t in_flight_ = 0;
  bool file_usable_ = false;
};

// Opens the trace file for appending; never through a symbolic link.
// Null when it cannot be opened.
FILE* OpenTraceFile();

}  // namespace quic
