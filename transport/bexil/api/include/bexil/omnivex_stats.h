// Statistics handed to the application with each network-quality report.
#pragma once

#include <cstddef>
#include <cstdint>

#include "bexil/bexil_export.h"

namespace bexil {

// 66 words at fixed positions; -1 in a duration word: a timestamp is missing.
class BEXIL_EXPORT OmnivexSessionStats {
 public:
  static constexpr size_t kWords = 66;
  enum Word : size_t {
    kBytesSent = 1,
    kPacketsSent = 10,
    kPacketsLost = 12,
    kPacketLossPercent = 13,
    kPacketsRetransmitted = 14,
    kBytesReceived = 26,
    kPacketsReceived = 28,
    kMinRttUs = 38,
    kSmoothedRttUs = 40,
    kEstimatedBandwidth = 44,
    // Five (pointer to samples, sample count) pairs: packet spacing, packets
    // sent, packets lost, estimated bandwidth, smoothed RTT.  The pointers
    // hold only during the report's call.
    kSampleQueues = 56,
  };

  OmnivexSessionStats();
  OmnivexSessionStats(const OmnivexSessionStats& other);
  OmnivexSessionStats& operator=(const OmnivexSessionStats& other);
  ~OmnivexSessionStats();

  int64_t words[kWords];
};

class BEXIL_EXPORT OmnivexStreamStats {
 public:
  OmnivexStreamStats();
  OmnivexStreamStats(const OmnivexStreamStats& other);
  OmnivexStreamStats& operator=(const OmnivexStreamStats& other);
  ~OmnivexStreamStats();

  uint32_t stream_id;
  int64_t bytes_written;
  int64_t bytes_buffered;
  int64_t bytes_read;
  int64_t frames_received;
  int64_t duplicate_frames_received;
  bool is_static;
  bool fin_sent;
  bool fin_outstanding;
  bool fin_lost;
  bool fin_received;
  bool rst_sent;
  bool rst_received;
};

}  // namespace bexil
