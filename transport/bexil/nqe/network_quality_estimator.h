// The eight sample queues of one client session and the periodic report
// built from them.  Loop thread only; no lock.
#pragma once

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bexil/omnivex_stats.h"
#include "nqe/network_quality_data_queue.h"

namespace quic {
struct QuicConnectionStats;
class QuicStream;
}  // namespace quic

namespace bexil {

class TransConfig;

enum class NqeGroup { kBaseline = 0, kReported = 1 };

// Queue indexes within their group.
enum NqeBaselineIndex : int { kNqeRttBaseline = 0, kNqePostMigrationRtt = 1, kNqeSpare = 2 };
enum NqeReportedIndex : int {
  kNqePacketSpacing = 0,
  kNqePacketsSent = 1,
  kNqePacketsLost = 2,
  kNqeEstimatedBandwidth = 3,
  kNqeSmoothedRtt = 4,
};

class NetworkQualityEstimator {
 public:
  static constexpr int kBaselineQueues = 3;
  static constexpr int kReportedQueues = 5;

  explicit NetworkQualityEstimator(const TransConfig& config,
                                   const base::TickClock* clock = base::DefaultTickClock::GetInstance());

  // The periodic sampling step: one sample in each fed queue, stamped now.
  void UpdateNetworkQualityData(const quic::QuicConnectionStats& stats);
  void AddObservation(int index, NqeGroup group, int64_t value);
  int64_t GetRttPercentile(int index, NqeGroup group, double percentile) const;
  // The round-trip baseline for migration on degradation: the percentile of
  // the baseline queue once it holds more than 10 samples, else -1.
  int64_t RttBaseline(double percentile, int64_t current_rtt) const;
  size_t QueueSize(int index, NqeGroup group) const;
  void ClearQueue(int index, NqeGroup group);
  void ClearAll();
  void ClearReported();

  // Words 56-65 point into the reported queues until they next change.
  void FillSessionStats(const quic::QuicConnectionStats& stats, OmnivexSessionStats* out);
  void CollectStreamStats(const std::vector<quic::QuicStream*>& streams, std::vector<OmnivexStreamStats>* out) const;

  NetworkQualityDataQueue* queue(int index, NqeGroup group);
  const NetworkQualityDataQueue* queue(int index, NqeGroup group) const;

 private:
  int64_t Now() const;

  const base::TickClock* tick_clock_;
  NetworkQualityDataQueue baseline_[kBaselineQueues];
  NetworkQualityDataQueue reported_[kReportedQueues];
  uint64_t previous_packets_sent_ = 0;
  uint64_t previous_packets_lost_ = 0;
};

}  // namespace bexil
