// Which write-blocked stream writes next: urgency 0 (most urgent) to 7, the
// streams of one urgency in turn.  Counts the bytes each stream has written.
#pragma once

#include <array>
#include <cstdint>
#include <deque>
#include <unordered_map>

#include "quic/core/quic_types.h"

namespace quic {

class QuicWriteScheduler {
 public:
  static constexpr int kDefaultUrgency = 3;
  static constexpr int kMaxUrgency = 7;

  // Urgencies outside 0-7 are clamped.  Returns false for a known id.
  bool RegisterStream(QuicStreamId id, int urgency = kDefaultUrgency);
  void UnregisterStream(QuicStreamId id);
  bool IsRegistered(QuicStreamId id) const { return streams_.count(id) != 0; }
  void UpdateUrgency(QuicStreamId id, int urgency);
  int GetUrgency(QuicStreamId id) const;

  // Queues a stream that has data to write (once; a second mark is ignored).
  void MarkStreamReady(QuicStreamId id);
  bool HasReadyStreams() const { return ready_count_ > 0; }
  size_t NumReadyStreams() const { return ready_count_; }
  // The next stream to write, removed from the queue; false when none.
  bool PopNextReadyStream(QuicStreamId* id);

  void RecordBytesWritten(QuicStreamId id, QuicByteCount bytes);
  QuicByteCount BytesWritten(QuicStreamId id) const;

 private:
  struct StreamInfo {
    int urgency;
    bool ready = false;
    QuicByteCount bytes_written = 0;
  };
  static int Clamp(int urgency) { return urgency < 0 ? 0 : urgency > kMaxUrgency ? kMaxUrgency : urgency; }
  void RemoveFromQueue(QuicStreamId id, int urgency);

  std::unordered_map<QuicStreamId, StreamInfo> streams_;
  std::array<std::deque<QuicStreamId>, kMaxUrgency + 1> ready_;
  size_t ready_count_ = 0;
};

}  // namespace quic
