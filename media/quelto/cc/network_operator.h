// Combines the estimators into the published pacing and target rates.
#ifndef CC_NETWORK_OPERATOR_H
#define CC_NETWORK_OPERATOR_H

#include <deque>
#include <memory>
#include <optional>

#include "cc_types.h"
#include "delay_based.h"
#include "log_trace.h"
#include "loss_based.h"
#include "packet_recorder.h"
#include "percept.h"
#include "statistics.h"

namespace cc {

// Sole owner of the estimators and probe classes, held through unique_ptr, so the operator cannot
// be copied and the references its accessors return last no longer than it does.
class CCNetworkOperator {
 public:
  CCNetworkOperator(TargetRateConstraints constraints, std::shared_ptr<LogTrace> log);
  ~CCNetworkOperator();

  NetworkCtontrollerUpdate OnNetworkRouteChange(const TargetRateConstraints& constraints);
  void ResetConstraints(const TargetRateConstraints& constraints);
  NetworkCtontrollerUpdate OnProcessInterval(Timestamp now);
  NetworkCtontrollerUpdate OnSentPkt(const SentPacketResult& packet);
  void UpdateQosStatistics(const QosStatistics& stats, Timestamp reportTime);
  NetworkCtontrollerUpdate OnTransmitPacketsFeedback(const TransmitPacketsBackrprt& report);
  // The call may change result, which is passed by non-const reference. alrStartMs is in
  // milliseconds, and PerceptClusterGenerator::SetAlrStartTime reads an empty value as not
  // application-limited.
  void ProcessBackrprt(const TransmitPacketsBackrprt& report, DelayBasedResult& result,
                       std::optional<int64_t> alrStartMs);
  void MaybeFiringOnNetworkChanged(NetworkCtontrollerUpdate& update, Timestamp now);
#if !defined(CC_VARIANT_BEXIL)
  void UpdateScene(CC_SCENES scene);
  void PerceptToTargetrate(Timestamp now, Bitrate rate);
#endif
  // Without a consumer, PerceptClusterGenerator drops the clusters it makes, yet still advances
  // its counter and last probe time.
  void SetPerceptClusterConsumer(std::shared_ptr<PerceptClusterConsumer> consumer);

  // Read access for tests and diagnostics.
  const BwEstimationSender& LossBased() const { return *lossBased_; }
  const DelayBasedEstimator& DelayBased() const { return *delayBased_; }
  const PerceptClusterGenerator& Generator() const { return *generator_; }
  Bitrate EffectiveMinimum() const { return effectiveMin_; }
  Bitrate MaxDataRate() const { return maxDataRate_; }
  std::optional<Bitrate> StartingRate() const { return startingRate_; }
  CC_SCENES Scene() const { return scene_; }
  size_t RttWindowSize() const { return rttWindow_.size(); }

 private:
  // Its SetBitrate takes a rate below 0.66 of the previous one as a big drop. After a fall from
  // 1000 to 600 kbps, QuickRecover may probe at 0.85 of the old rate, 850 kbps, within the next 5
  // s.
  std::unique_ptr<PerceptClusterGenerator> generator_;
  std::unique_ptr<BwEstimationSender> lossBased_;
  std::unique_ptr<AlrFinder> alr_;
  // Its estimate can be taken once: GetAndResetPerceptEstimateBr clears it, so a second read gets
  // nothing until another cluster completes.
  std::unique_ptr<PerceptFeedbackHandler> probeHandler_;
  std::unique_ptr<DelayBasedEstimator> delayBased_;
  std::unique_ptr<GetClientRecvInfo> recvTracker_;
  Bitrate minTarget_;
  Bitrate effectiveMin_;
  // PlusInfinity is above every finite rate, so as an upper bound it cuts nothing.
  Bitrate maxDataRate_ = Bitrate::PlusInfinity();
  std::optional<Bitrate> startingRate_;
  bool constraintsApplied_ = false;
  Timestamp lastInterval_ = Timestamp::MinusInfinity();
  Timestamp nextLossUpdate_ = Timestamp::MinusInfinity();
  float lastLossRate_ = 0;
  std::deque<int64_t> rttWindow_;
  std::optional<Bitrate> lastTarget_;
  Bitrate pacingFloor_ = Bitrate::Bps(1);
  TargetRateConstraints initial_;
  std::shared_ptr<LogTrace> log_;
  CC_SCENES scene_ = CC_SCENE_0;
  // What went on the wire over the last half second: tells a sender that
  // writes below its rate from one the rate holds back.
  void PruneSent(Timestamp now);
  std::optional<Bitrate> RecentSendBitrate(Timestamp now);
  std::deque<std::pair<Timestamp, int64_t>> recentSent_;
  int64_t recentSentBytes_ = 0;
  // PlusInfinity stands for no packet sent yet.
  Timestamp firstSent_ = Timestamp::PlusInfinity();
};

}  // namespace cc

#endif
