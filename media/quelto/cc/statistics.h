// Transport statistics derived from sent packets and feedback reports:
// reordering, loss and round-trip time, plus two numeric helpers.
#ifndef CC_STATISTICS_H
#define CC_STATISTICS_H

#include <array>
#include <cstdint>
#include <deque>
#include <optional>
#include <vector>

#include "cc_types.h"
#include "log_trace.h"
#include "packet_recorder.h"

namespace cc {

struct QosStatistics {
  TimeInterval disorderTime;
  float lossRate = 0.0f;
  // The round-trip fields start at opposite infinities so that the first packet replaces them.
  // They stay infinite when a report has no received packets.
  TimeInterval maxRtt = TimeInterval::MinusInfinity();
  TimeInterval minRtt = TimeInterval::PlusInfinity();
  TimeInterval minCorrectedRtt = TimeInterval::PlusInfinity();
};

class DisorderEstimator : public CanLog {
 public:
  // One slot per report that has received packets; the oldest is overwritten.
  static constexpr size_t kRingSize = 100;
  DisorderEstimator();
  TimeInterval InputFeedbackReport(const TransmitPacketsBackrprt& report);
  void UpdateCurrentDisorderTime(const std::vector<Timestamp>& sendTimes, Timestamp time);
  TimeInterval UpdateEstimateDisorderTime(Timestamp time);
  TimeInterval Current() const { return estimate_; }

 private:
  struct Sample {
    // An infinite time marks a slot not yet filled and ends the walk through the ring.
    Timestamp time = Timestamp::MinusInfinity();
    TimeInterval disorder;
  };
  std::array<Sample, kRingSize> ring_;
  size_t next_ = 0;
  Timestamp lastSendTime_ = Timestamp::MinusInfinity();
  TimeInterval accumulated_;
  TimeInterval estimate_;
};

class LossEstimator : public CanLog {
 public:
  void OnSentPacket(const BasicPerceptInfo& probe, Timestamp now);
  // Has to be set before InputFeedbackReport, which uses it to decide how recent a send may be and
  // still count.
  void SetDisorderTime(TimeInterval disorder) { disorder_ = disorder; }
  float InputFeedbackReport(const TransmitPacketsBackrprt& report);
  void UpdateRecvRecord(const SentPacketResult& packet);
  // Takes a packet whose report was lost out of the sent counts.
  void ForgetUnreported(const SentPacketResult& packet);
  void UpdateLostRate(Timestamp now, Timestamp newest);

  float LossRate() const { return lossRate_; }
  size_t BucketCount() const { return buckets_.size(); }

 private:
  // Counts for 50 ms of sends. Both refer to packets sent in that time, whenever they arrived.
  struct Bucket {
    uint32_t received = 0;
    uint32_t sent = 0;
    Timestamp start;
  };
  std::deque<Bucket> buckets_;
  TimeInterval disorder_;
  // Minus infinity until the first report that finds a bucket.
  Timestamp lastComputation_ = Timestamp::MinusInfinity();
  float lossRate_ = 0.0f;
  // Minus infinity while no loss episode is running.
  Timestamp episodeStart_ = Timestamp::MinusInfinity();
};

class RttEstimator : public CanLog {
 public:
  void InputFeedbackReport(const TransmitPacketsBackrprt& report, QosStatistics& statistics);
};

class StatisticsController : public CanLog {
 public:
  void OnSentPacket(const BasicPerceptInfo& probe, Timestamp now);
  QosStatistics InputFeedbackReport(const TransmitPacketsBackrprt& report);

 private:
  void ShareLog();
  DisorderEstimator disorder_;
  LossEstimator loss_;
  RttEstimator rtt_;
  bool logShared_ = false;
};

// Fits a line through the last n points; a new point replaces the oldest. With n of 0, pushes are
// ignored and there is no slope.
class LeastSquare {
 public:
  explicit LeastSquare(size_t n);
  void PushData(double x, double y);
  std::optional<double> CalcSlope() const;

 private:
  size_t n_;
  std::vector<double> x_;
  std::vector<double> y_;
  size_t next_ = 0;
};

// Entries are expected oldest first, because the span is taken as the last time minus the first.
struct ComputeInfo {
  Timestamp time;
  BytesAmount bytes;
};

class RobustBitrateCompute {
 public:
  // Gives no value for fewer than 20 entries.
  std::optional<Bitrate> ComputeRealRecvBitRate(const std::deque<ComputeInfo>& entries);

 private:
  std::deque<ComputeInfo> last_;
};

}  // namespace cc

#endif
