// The peer's message-stream mode and its record file.  In that mode every
// MESSAGE frame of a connection is a message fragment for a message stream
// (the transport's own classes run the receive side); each whole message
// is recorded.  It can also send messages towards a client on a message
// stream of its own once the handshake is confirmed.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <functional>
#include <string>
#include <string_view>

namespace quic {
class QuicPeerSession;
}

namespace peer {

// One line per whole message or datagram: kind (m or d), stream id,
// length, CLOCK_MONOTONIC microseconds, and the first 16 payload bytes as
// two little-endian 64-bit numbers (missing bytes read as 0).  Buffered;
// complete once Close has run.
class Record {
 public:
  bool Open(const std::string& path);
  void Add(char kind, uint64_t stream_id, std::string_view payload);
  // A line of its own, flushed at once.
  void AddLine(const std::string& line);
  void Close();
  ~Record() { Close(); }

 private:
  FILE* file_ = nullptr;
};

struct MessageModeOptions {
  Record* record = nullptr;  // may be null
  // Each whole message as it arrives (stream id, payload), beside the
  // record: a caller on a virtual clock stamps it with its own time.
  std::function<void(uint64_t, std::string_view)> on_message;
  // Messages to send on one message stream of our own (0: none), each of
  // message_bytes bytes; the last one carries the fin.
  uint64_t send_messages = 0;
  size_t message_bytes = 0;
};

// Installs the mode on a new server session (before its first packet).
void InstallMessageMode(quic::QuicPeerSession* session, const MessageModeOptions& options);

uint64_t MonotonicMicros();

}  // namespace peer
