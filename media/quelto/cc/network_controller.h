// The object behind a controller handle.
#ifndef CC_NETWORK_CONTROLLER_H
#define CC_NETWORK_CONTROLLER_H

#include <memory>

#include "cc_records.h"
#include "cc_types.h"
#include "log_trace.h"
#include "network_operator.h"
#include "packet_recorder.h"
#include "percept.h"
#include "statistics.h"

namespace cc {

// Interface times are unsigned microseconds; beyond the signed range they
// read as plus infinity.
inline Timestamp FromInterfaceTime(uint64_t us) {
  return us > static_cast<uint64_t>(kPlusInfinity) ? Timestamp::PlusInfinity()
                                                    : Timestamp::Micros(static_cast<int64_t>(us));
}

// The limit is the largest kbps value whose product with 1000 still fits; above it the
// multiplication would overflow. 2500 becomes 2500000 bps.
inline Bitrate FromKbps64(uint64_t kbps) {
  if (kbps > static_cast<uint64_t>(kPlusInfinity / 1000)) return Bitrate::PlusInfinity();
  return Bitrate::Bps(static_cast<int64_t>(kbps) * 1000);
}

// Owns the parts of one controller and holds the rates last published. It takes no lock, and
// sends, feedback and probe queries all change shared members, so calls on one object must not
// overlap.
class CCNetworkController {
 public:
  CCNetworkController(LogLevel level, CCLogCallback callback, uint32_t cid);
  ~CCNetworkController();

  void OnNetworkAvailability(Timestamp time, const CongestionControlParams& params);
  void OnNetworkRouteChange(Timestamp time, const CongestionControlParams& params);
  void OnProcessInterval(Timestamp time, int64_t queue);
  void OnTransmitPacketsFeedback(Timestamp time, const FeedbackInfo& info);
  void OnSendPacket(Timestamp time, const SendPacketInfo& info);
  void OnPacedSend(Timestamp time, uint64_t bytes);
  uint64_t GetPacingRate() const;
  uint64_t GetTargetRate() const;
  // A constant at the top of the 32-bit range: this controller steers by rate and does not work
  // out a window.
  uint64_t GetCwnd() const { return 0xFFFFFFFFu; }
  PerceptInfo GetPerceptInfo(Timestamp time);
#if !defined(CC_VARIANT_BEXIL)
  void PerceptToTargetrate(Timestamp time, uint64_t kbps);
  void UpdateLogLevel(LogLevel level) { log_->UpdateLogLevel(level); }
  void UpdateScene(CC_SCENES scene);
#endif
  void PostUpdate(const NetworkCtontrollerUpdate& update);

  // Null before OnNetworkAvailability. A further call to that method destroys the object pointed
  // to, so don't keep the pointer.
  const CCNetworkOperator* Operator() const { return operator_.get(); }
  const PacketRecorder& Recorder() const { return *recorder_; }
  const PerceptClusterConsumer& Consumer() const { return *consumer_; }
  BasicPerceptInfo CurrentProbe() const { return currentProbe_; }
  const QosStatistics& LastStatistics() const { return lastStats_; }

 private:
  TargetRateConstraints MakeConstraints(Timestamp time, const CongestionControlParams& params) const;

  std::unique_ptr<CCNetworkOperator> operator_;
  // Shared with the operator, which hands it on to its probe generator, so it can outlive a
  // replaced operator.
  std::shared_ptr<PerceptClusterConsumer> consumer_;
  // Tag for outgoing packets, rewritten on each GetPerceptInfo call.
  BasicPerceptInfo currentProbe_;
  std::unique_ptr<PacketRecorder> recorder_;
  Timestamp lastProcess_ = Timestamp::MinusInfinity();
  // The target and the pacing rate change only in PostUpdate.
  Bitrate target_;
  Bitrate pacing_;
  std::shared_ptr<LogTrace> log_;
  std::unique_ptr<StatisticsController> statistics_;
  QosStatistics lastStats_;  // diagnostics only
};

}  // namespace cc

#endif
