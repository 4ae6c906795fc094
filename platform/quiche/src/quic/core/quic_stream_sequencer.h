// Reassembly of one stream's received bytes: frames arrive in any order, may
// overlap or repeat; the reader sees one contiguous readable region at a time
// and consumes from it.  The final size, once known, never changes.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>

#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_types.h"

namespace quic {

class QuicStreamSequencer {
 public:
  // RFC 9000 §19.8: an offset plus length may not reach 2^62.
  static constexpr QuicStreamOffset kMaxStreamOffset = (uint64_t{1} << 62) - 1;

  // Stores the new bytes of a STREAM frame.  On a refused frame nothing is
  // stored and `detail` says why.
  QuicErrorCode OnStreamFrame(QuicStreamOffset offset, std::string_view data, bool fin, std::string* detail);

  // The bytes readable now (from the consumed offset on, up to the first gap).
  bool GetReadableRegion(std::string_view* region) const;
  size_t ReadableBytes() const;
  // Consumes up to `bytes` readable bytes; returns how many it consumed.
  size_t MarkConsumed(size_t bytes);
  // Every byte up to the final size has been consumed.
  bool IsClosed() const { return final_size_known_ && consumed_ == final_size_; }
  bool final_size_known() const { return final_size_known_; }
  QuicStreamOffset final_size() const { return final_size_; }

  QuicStreamOffset NumBytesConsumed() const { return consumed_; }
  QuicByteCount NumBytesBuffered() const { return buffered_; }
  QuicStreamOffset highest_offset() const { return highest_offset_; }
  uint64_t num_frames_received() const { return frames_received_; }
  uint64_t num_duplicate_frames_received() const { return duplicate_frames_; }

 private:
  // Chunks above the consumed offset, keyed by their offset, never overlapping.
  std::map<QuicStreamOffset, std::string> chunks_;
  QuicStreamOffset consumed_ = 0;
  QuicByteCount buffered_ = 0;
  QuicStreamOffset highest_offset_ = 0;
  bool final_size_known_ = false;
  QuicStreamOffset final_size_ = 0;
  uint64_t frames_received_ = 0;
  uint64_t duplicate_frames_ = 0;
};

}  // namespace quic
