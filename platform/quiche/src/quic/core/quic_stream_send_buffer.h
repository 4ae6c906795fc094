// Bytes a stream has written and not yet seen acknowledged: what the stream
// writes next, what was lost and must go again, and which acknowledgements
// were new.  The acknowledged prefix is freed.  Blocks the stream asks to
// track (one write each) report their progress to the congestion controller.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <string>

#include "quic/core/congestion_control/send_algorithm_ext.h"
#include "quic/core/quic_types.h"

namespace quic {

// Non-overlapping, merged [start, end) ranges.
class QuicIntervalSet {
 public:
  void Add(uint64_t start, uint64_t end);
  void Remove(uint64_t start, uint64_t end);
  // Bytes of [start, end) held in the set.
  uint64_t Covered(uint64_t start, uint64_t end) const;
  bool Contains(uint64_t start, uint64_t end) const { return Covered(start, end) == end - start; }
  bool Empty() const { return ranges_.empty(); }
  const std::map<uint64_t, uint64_t>& ranges() const { return ranges_; }

 private:
  std::map<uint64_t, uint64_t> ranges_;
};

class QuicStreamSendBuffer {
 public:
  // Appends a write; `track` starts a tracked block covering exactly these bytes.
  void SaveStreamData(std::string_view data, bool track = false, bool fin = false);
  // The same, taking the bytes over without a copy when nothing is buffered.
  void SaveStreamData(std::string&& data, bool track = false, bool fin = false);

  // Copies [offset, offset + length) into `out`; false when any byte is no
  // longer (or not yet) held.
  bool WriteStreamData(QuicStreamOffset offset, QuicByteCount length, std::string* out) const;
  // The same bytes without a copy: the view holds until the buffer next
  // changes (a write or an acknowledgement).
  bool StreamData(QuicStreamOffset offset, QuicByteCount length, std::string_view* out) const;
  // The stream sent [offset, offset + length) for the first time or again.
  void OnStreamDataSent(QuicStreamOffset offset, QuicByteCount length);

  // Returns false for an ack of bytes never written (the peer is lying);
  // `newly_acked` counts the bytes not acknowledged before.
  bool OnStreamDataAcked(QuicStreamOffset offset, QuicByteCount length, QuicByteCount* newly_acked);
  void OnStreamDataLost(QuicStreamOffset offset, QuicByteCount length);
  // The peer discarded everything sent (0-RTT refused): it is all new data again.
  void MarkAllUnsent() {
    sent_ = QuicIntervalSet();
    pending_retransmissions_ = QuicIntervalSet();
    sent_offset_ = freed_offset_;
  }
  bool HasPendingRetransmission() const { return !pending_retransmissions_.Empty(); }
  // The first lost range still to send again.
  void NextPendingRetransmission(QuicStreamOffset* offset, QuicByteCount* length) const;

  QuicStreamOffset stream_offset() const { return end_offset_; }         // bytes written
  QuicStreamOffset stream_bytes_written() const { return sent_offset_; } // first sending reached here
  QuicByteCount stream_bytes_outstanding() const;
  QuicByteCount BufferedBytes() const { return end_offset_ - sent_offset_; }
  QuicStreamOffset freed_offset() const { return freed_offset_; }
  bool IsStreamDataOutstanding(QuicStreamOffset offset, QuicByteCount length) const;

  // The oldest tracked block not yet fully acknowledged.
  bool OldestBlockState(QuicStreamBlockState* state) const;
  // Set when an acknowledgement completed a tracked block; the stream resets it.
  bool block_fully_acked() const { return block_fully_acked_; }
  void ResetBlockFullyAcked() { block_fully_acked_ = false; }

 private:
  struct Block {
    QuicStreamOffset start, end;
    bool fin;
  };
  void FreeAckedPrefix();

  std::string data_;  // bytes from buffer_offset_ on
  // Acked bytes below freed_offset_ leave data_ in large steps, so that
  // freeing costs no more than writing.
  QuicStreamOffset buffer_offset_ = 0;
  QuicStreamOffset freed_offset_ = 0;
  QuicStreamOffset end_offset_ = 0;
  QuicStreamOffset sent_offset_ = 0;
  QuicIntervalSet sent_;
  QuicIntervalSet acked_;
  QuicIntervalSet pending_retransmissions_;
  std::deque<Block> blocks_;
  bool block_fully_acked_ = false;
};

}  // namespace quic
