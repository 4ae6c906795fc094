// Probing ("percept"): cluster generation, the sender-side cluster queue,
// probe feedback aggregation and the acknowledged receive rate.
#ifndef CC_PERCEPT_H
#define CC_PERCEPT_H

#include <deque>
#include <memory>
#include <optional>
#include <unordered_map>

#include "cc_types.h"
#include "log_trace.h"
#include "packet_recorder.h"
#include "statistics.h"

namespace cc {

// bytes x 8000000 / us, plus infinity from 1152921504606 bytes on.
Bitrate RateOf(BytesAmount bytes, TimeInterval interval);

// A token bucket in front of the link lets its burst through at the
// sender's own rate before the link's rate shows; buckets hold up to some
// 32 ms at their rate, which for a probe above the link is less than 32 ms
// at the probe's. A probe's receive rate proves the link's rate only for
// what it carried beyond that; the probes of a sender writing below its
// rate carry four such bursts.
#if defined(CC_VARIANT_BEXIL)
inline constexpr bool kBurstAwareProbes = false;
#else
inline constexpr bool kBurstAwareProbes = true;
#endif
inline constexpr int64_t kPlausibleBurstUs = 32000;
inline constexpr int64_t kBurstClusterUs = 4 * kPlausibleBurstUs;

struct PerceptCluster {
  int32_t id = 0;
  int32_t minProbeCount = 5;
  int32_t minProbeBytes = 0;
  int32_t sentProbes = 0;
  BytesAmount sentBytes;
  Bitrate rate;
  BytesAmount minProbeSize;
  Timestamp created;
  Timestamp firstSent = Timestamp::MinusInfinity();

  static PerceptCluster Make(int32_t id, Bitrate rate, Timestamp now);
};

struct ClusterInfo {
  int32_t id = -1;
  bool enough = false;
  int32_t received = 0;
  Timestamp firstRecv = Timestamp::PlusInfinity();
  Timestamp lastRecv = Timestamp::MinusInfinity();
  Timestamp firstSend = Timestamp::PlusInfinity();
  Timestamp lastSend = Timestamp::MinusInfinity();
  BytesAmount sizeLastSent;
  BytesAmount sizeFirstRecv;
  BytesAmount total;
};

class PerceptClusterConsumer : public CanLog {
 public:
  void CheckPacketSizeAndStartPercept(uint32_t size);
  void PushCluster(const PerceptCluster& cluster, Timestamp now);
  void OnPacedSend(Timestamp now, BytesAmount bytes);
  std::optional<BasicPerceptInfo> CurrentBasicPerceptInfo(Timestamp now);
  bool IsReady(Timestamp now) const;
  BytesAmount GetMinPerceptSize() const;
  Timestamp CalcNextPerceptTime(const PerceptCluster& cluster) const;

  bool Probing() const { return probing_; }
  bool BigPacketSeen() const { return bigPacketSeen_; }
  bool Empty() const { return queue_.empty(); }
  size_t Size() const { return queue_.size(); }
  const std::deque<PerceptCluster>& Queue() const { return queue_; }

 private:
  bool probing_ = false;
  bool bigPacketSeen_ = false;
  Timestamp nextProbeTime_ = Timestamp::PlusInfinity();
  std::deque<PerceptCluster> queue_;
};

class PerceptClusterGenerator : public CanLog {
 public:
  PerceptClusterGenerator();
  void Reset();
  void Init(Bitrate start, Bitrate max, Timestamp now);
  void SetPerceptClusterConsumer(std::shared_ptr<PerceptClusterConsumer> consumer) { consumer_ = std::move(consumer); }
  void UpdateQosStatistics(const QosStatistics& stats, Timestamp now);
  void OnSentPkt(Timestamp sendTime);
  void OnProcessInterval(Timestamp now);
  // What the application wrote of late (none while unknown).
  void SetSentRate(std::optional<Bitrate> rate) { sentRate_ = rate; }
  // Whether the link held back the last probe whose result came.
  void SetProbeHeldBack(bool held);
  void SetAlrStartTime(std::optional<int64_t> alrStartMs, Timestamp now);
  void SetBitrate(Bitrate rate, Timestamp now);
  void QuickRecover(Timestamp now);
#if !defined(CC_VARIANT_BEXIL)
  void CheckLossCatchUp(Bitrate delayRate, std::optional<Bitrate> lossRate, Timestamp now);
  void PerceptToTargetrate(Timestamp now, Bitrate rate);
#endif
  bool GeneratePerceptCluster(Timestamp now, Bitrate rate, bool further);
  // The most bytes a start cluster of `rate` may take (the RTT is known).
  int32_t StartClusterBytes(Bitrate rate) const;
  void PushClusterToConsumer(const PerceptCluster& cluster);

  bool WaitingForResult() const { return waiting_; }
  int32_t ClusterCounter() const { return counter_; }
  Bitrate CurrentRate() const { return currentRate_; }
  Bitrate FurtherThreshold() const { return furtherThreshold_; }
  size_t PendingStartRates() const { return pendingStart_.size(); }

 private:
  bool GenerateCluster(Timestamp now, Bitrate rate, bool further, int32_t maxBytes);
  // A sender writing below its rate does not test a raise with its own
  // traffic: its probes carry four plausible bursts, so that what they
  // carried beyond one proves most of their rate.
  bool GenerateAlrCluster(Timestamp now, Bitrate rate, bool further);
  int32_t HalfRttBytes(Bitrate rate, Bitrate link) const;

  bool waiting_ = false;
  int32_t counter_ = 1;
  std::deque<Bitrate> pendingStart_;
  QosStatistics stats_;
  Timestamp lastStatsTime_ = Timestamp::MinusInfinity();
  Timestamp lastBigDrop_ = Timestamp::MinusInfinity();
  Timestamp lastQuickRecover_ = Timestamp::MinusInfinity();
  Timestamp lastProbe_ = Timestamp::MinusInfinity();
  std::shared_ptr<PerceptClusterConsumer> consumer_;
  Bitrate maxRate_ = Bitrate::PlusInfinity();
  Bitrate furtherThreshold_ = Bitrate::PlusInfinity();
  bool burstSized_ = false;
  bool furtherBurstSized_ = false;  // the chain awaiting a result began burst-sized
  int64_t alrStartMs_ = 0;
  bool inAlr_ = false;
  Bitrate currentRate_ = Bitrate::Bps(256);
  Bitrate rateBeforeDrop_;
  bool periodicAlrProbe_ = false;
  std::optional<Bitrate> sentRate_;
  int heldProbes_ = 0;  // results in a row the link held back
  int idleProbes_ = 0;  // periodic probes in a row the estimate did not rise after
  bool judgeProbe_ = false;  // a periodic probe went out and is not yet judged
  Bitrate rateAtProbe_;      // the estimate when it went
  Bitrate startRate_;
  Timestamp lastAlrProbe_ = Timestamp::PlusInfinity();
};

class PerceptBitrateEstimator : public CanLog {
 public:
  std::optional<Bitrate> EstimateBitrate(const ClusterInfo& info);
  // Whether the last estimate saw the link hold the cluster back (received
  // slower than sent).
  bool LastSaturated() const { return lastSaturated_; }
  // The most the last cluster shows the link carries once a plausible
  // burst is taken out of what it received: what it may raise an estimate to.
  Bitrate LastBurstFree() const { return lastBurstFree_; }

 private:
  bool lastSaturated_ = false;
  Bitrate lastBurstFree_ = Bitrate::PlusInfinity();
};

class PerceptFeedbackHandler : public CanLog {
 public:
  PerceptFeedbackHandler();
  void IncomingPacketBackreport(const TransmitPacketsBackrprt& report);
  void RecordClusterInfo(ClusterInfo& info, const SentPacketResult& packet);
  void RmvExpiredCluseterInfo(Timestamp now);  // spelled so
  std::optional<Bitrate> GetAndResetPerceptEstimateBr();
  // Whether the estimate GetAndResetPerceptEstimateBr gives saw the link
  // saturate; a probe that did not only shows the link carries as much.
  bool EstimateSaturated() const { return lastSaturated_; }
  Bitrate EstimateBurstFree() const { return lastBurstFree_; }
  void UpdateDisorderTime(TimeInterval disorder, Timestamp now);
  size_t ClusterCount() const { return clusters_.size(); }

 private:
  std::unordered_map<int32_t, ClusterInfo> clusters_;
  PerceptBitrateEstimator estimator_;
  std::optional<Bitrate> lastEstimate_;
  bool lastSaturated_ = false;
  Bitrate lastBurstFree_ = Bitrate::PlusInfinity();
  TimeInterval disorder_;
  Timestamp disorderTime_ = Timestamp::MinusInfinity();
  bool logHandedOver_ = false;
};

class GetClientRecvInfo : public CanLog {
 public:
  void ResolveClientFeedbackData(const std::vector<SentPacketResult>& packets);
  std::optional<Bitrate> GetClientReceiveBitrate();
  // Over the packets received within `window` of the newest only.
  std::optional<Bitrate> GetRecentReceiveBitrate(TimeInterval window) const;
  size_t Size() const { return queue_.size(); }

 private:
  std::deque<ComputeInfo> queue_;
  std::unique_ptr<RobustBitrateCompute> compute_ = std::make_unique<RobustBitrateCompute>();
};

}  // namespace cc

#endif
