// Process-wide writer of trace records: "quic_trace_log.log" in the
// working directory, one line per record, written by a thread of its own
// so that the packet path only queues.
#pragma once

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
  size_t queued();

 private:
  QuicTraceLog();
  void TraceWriterThread();

  std::mutex mu_;
  std::unique_ptr<std::deque<std::string>> queue_;
  bool file_usable_ = false;
};

// Opens the trace file for appending; never through a symbolic link.
// Null when it cannot be opened.
FILE* OpenTraceFile();

}  // namespace quic
