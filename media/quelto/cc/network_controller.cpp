/*
 * Puts one congestion controller object behind the opaque handle of a C interface. Sends are
 * logged in the packet recorder; feedback is matched against it to give a report, which passes
 * through the statistics to the operator. What the operator returns goes through PostUpdate, which
 * stores the target and pacing rates for the getters to read later. The operator exists only after
 * OnNetworkAvailability; until then sends and feedback are still recorded, but no rate changes.
 * GetPerceptInfo chooses the probe cluster that later sends are charged to, so a pacer has to ask
 * it before it sends.
 */
#include "network_controller.h"

#include "cc_interface.h"

namespace cc {

// The log comes first because the parts made after it are registered with it. No operator is made
// here, since it needs the constraints that OnNetworkAvailability brings.
CCNetworkController::CCNetworkController(LogLevel level, CCLogCallback callback, uint32_t cid) {
  log_ = std::make_shared<LogTrace>(level, callback, cid);
  consumer_ = std::make_shared<PerceptClusterConsumer>();
  consumer_->RegLogTrace(log_);
  recorder_ = std::make_unique<PacketRecorder>();
  recorder_->RegLogTrace(log_);
  statistics_ = std::make_unique<StatisticsController>();
  statistics_->RegLogTrace(log_);
}

CCNetworkController::~CCNetworkController() {
  statistics_.reset();
  log_.reset();
  recorder_.reset();
  consumer_.reset();
  operator_.reset();
}

TargetRateConstraints CCNetworkController::MakeConstraints(Timestamp time, const CongestionControlParams& p) const {
  TargetRateConstraints c;
  c.atTime = time;
  c.minRate = Bitrate::Kbps(p.min);
  c.maxRate = Bitrate::Kbps(p.max);
  // The start rate is set even when it is 0; the operator's ResetConstraints then raises it to the
  // effective minimum.
  c.startRate = FromKbps64(p.start);
  return c;
}

void CCNetworkController::OnNetworkAvailability(Timestamp time, const CongestionControlParams& params) {
  CC_LOG(log_, CC_LOG_NOTICE, "constraints: max %u, min %u, start %u", params.max, params.min,
         static_cast<unsigned>(params.start));
  // A repeated call replaces the operator and drops its estimates, while the recorder, the
  // statistics and the last stored rates stay. The new constraints take effect at the operator's
  // first OnProcessInterval, not here.
  operator_ = std::make_unique<CCNetworkOperator>(MakeConstraints(time, params), log_);
  operator_->SetPerceptClusterConsumer(consumer_);
}

void CCNetworkController::OnNetworkRouteChange(Timestamp time, const CongestionControlParams& params) {
  CC_LOG(log_, CC_LOG_NOTICE, "constraints: max %u, min %u, start %u", params.max, params.min,
         static_cast<unsigned>(params.start));
  const TargetRateConstraints c = MakeConstraints(time, params);
  if (!operator_) return;
  PostUpdate(operator_->OnNetworkRouteChange(c));
}

void CCNetworkController::OnProcessInterval(Timestamp time, int64_t queue) {
  if (!operator_) return;
  // Runs at most once per 25 ms. With the last run at 1000000 us, a call at 1020000 is dropped and
  // one at 1025000 runs. A dropped call leaves lastProcess_ alone, so calls 10 ms apart run every
  // third time. The first call passes because lastProcess_ starts at minus infinity.
  if (!time.IsPlusInfinity() && lastProcess_.IsFinite() &&
      (time.IsMinusInfinity() || (time - lastProcess_).us() < 25000))
    return;
  PostUpdate(operator_->OnProcessInterval(time));
  lastProcess_ = time;
  CC_LOG(log_, CC_LOG_DEBUG, "process periodically, queue %lld", static_cast<long long>(queue));
}

void CCNetworkController::OnTransmitPacketsFeedback(Timestamp time, const FeedbackInfo& info) {
  CC_LOG(log_, CC_LOG_INFO, "feedback seq %d, baseSeq %llu, allCnt %u, recvCnt %u",
         static_cast<int>(info.feedbackSequence), static_cast<unsigned long long>(info.baseSequenceNumber),
         static_cast<unsigned>(info.allPacketsCount), static_cast<unsigned>(info.receivedPacketsCount));
  std::optional<TransmitPacketsBackrprt> report = recorder_->OnReceivedFeedback(info, time);
  if (!report) return;
  // The statistics take the report even without an operator, so their history is already there
  // when one is created.
  const QosStatistics stats = statistics_->InputFeedbackReport(*report);
  lastStats_ = stats;
  if (operator_) {
    // Loss and round-trip figures go in first, so the estimators hold them when the report itself
    // is judged and a new target may be published.
    operator_->UpdateQosStatistics(stats, report->time);
    PostUpdate(operator_->OnTransmitPacketsFeedback(*report));
  }
}

void CCNetworkController::OnSendPacket(Timestamp time, const SendPacketInfo& info) {
  consumer_->CheckPacketSizeAndStartPercept(info.size);
  // The packet carries the cluster chosen by the latest GetPerceptInfo call, and keeps doing so
  // until that is called again. If the recorder returns nothing, the operator is not told, but the
  // statistics still count the send.
  std::optional<SentPacketResult> sent = recorder_->OnSentPacket(info, currentProbe_, time);
  if (sent && operator_) PostUpdate(operator_->OnSentPkt(*sent));
  statistics_->OnSentPacket(currentProbe_, time);
}

void CCNetworkController::OnPacedSend(Timestamp time, uint64_t bytes) {
  // A cluster id of -1 means no probe is being sent, so ordinary traffic is not counted towards a
  // cluster.
  if (currentProbe_.clusterId == -1) return;
  const BytesAmount amount =
      bytes > static_cast<uint64_t>(kPlusInfinity) ? BytesAmount::PlusInfinity()
                                                   : BytesAmount::Bytes(static_cast<int64_t>(bytes));
  consumer_->OnPacedSend(time, amount);
}

// While a cluster is being sent the pacer runs at the cluster's rate:
// paced at the target, its padding would only measure the target.
uint64_t CCNetworkController::GetPacingRate() const {
  Bitrate rate = pacing_;
  // With a target of 500 kbps and a cluster at 1000, this gives 1000; with a target of 2000 it
  // stays 2000. The Empty check guards the front() call.
  if (consumer_->Probing() && !consumer_->Empty()) rate = Max(rate, consumer_->Queue().front().rate);
  return static_cast<uint64_t>(rate.ToKbps());
}
uint64_t CCNetworkController::GetTargetRate() const { return static_cast<uint64_t>(target_.ToKbps()); }

PerceptInfo CCNetworkController::GetPerceptInfo(Timestamp time) {
  // Cleared first, so that packets sent while no cluster is ready are not charged to the previous
  // one.
  currentProbe_ = BasicPerceptInfo();
  const std::optional<BasicPerceptInfo> info = consumer_->CurrentBasicPerceptInfo(time);
  const bool ready = consumer_->IsReady(time);
  PerceptInfo out{};
  if (info && ready) {
    currentProbe_ = *info;
    out.is_percept = 1;
    out.is_ready = 1;
    out.id = static_cast<uint32_t>(info->clusterId);
    out.min_percept_size = static_cast<uint64_t>(consumer_->GetMinPerceptSize().bytes());
    return out;
  }
  // A cluster that is known but not yet due gives is_percept 1 and is_ready 0; the id and the
  // minimum size stay 0.
  out.is_percept = info ? 1 : 0;
  out.is_ready = ready ? 1 : 0;
  return out;
}

#if !defined(CC_VARIANT_BEXIL)
void CCNetworkController::PerceptToTargetrate(Timestamp time, uint64_t kbps) {
  if (operator_) operator_->PerceptToTargetrate(time, FromKbps64(kbps));
}

void CCNetworkController::UpdateScene(CC_SCENES scene) {
  // A scene given before the operator exists is dropped, not remembered.
  if (operator_) operator_->UpdateScene(scene);
}
#endif

// An absent field means unchanged, so an empty update keeps both stored rates.
void CCNetworkController::PostUpdate(const NetworkCtontrollerUpdate& update) {
  if (update.pacingRate) {
    pacing_ = *update.pacingRate;
    CC_LOG(log_, CC_LOG_DEBUG, "pacingRate %llu", static_cast<unsigned long long>(pacing_.ToKbps()));
  }
  if (update.targetRate) {
    target_ = *update.targetRate;
    CC_LOG(log_, CC_LOG_DEBUG, "targetRate %llu", static_cast<unsigned long long>(target_.ToKbps()));
  }
}

}  // namespace cc

// ------------------------------------------------------- function interface

namespace {
// The cast is unchecked: the handle must come from one of the create functions and not yet be
// deleted.
cc::CCNetworkController* Ctl(void* handle) { return static_cast<cc::CCNetworkController*>(handle); }
}  // namespace

extern "C" {

// The caller owns the handle and releases it with CC_Delete.
void* CC_Create(CCLogLevel level, CCLogCallback callback) {
#if defined(CC_VARIANT_BEXIL)
  return new cc::CCNetworkController(level, callback, cc::kNoConnectionId);
#else
  return new cc::CCNetworkController(level, callback, 0);
#endif
}

#if !defined(CC_VARIANT_BEXIL)
void* CC_CreateWithId(CCLogLevel level, CCLogCallback callback, uint32_t cid) {
  return new cc::CCNetworkController(level, callback, cid);
}

uint32_t CC_UpdateLogLevel(void* handle, CCLogLevel level) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  Ctl(handle)->UpdateLogLevel(level);
  return CC_OK;
}

uint32_t CC_UpdateScene(void* handle, CC_SCENES scene) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  Ctl(handle)->UpdateScene(scene);
  return CC_OK;
}

uint32_t CC_PerceptToTargetrate(void* handle, uint64_t time, uint64_t kbps) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  Ctl(handle)->PerceptToTargetrate(cc::FromInterfaceTime(time), kbps);
  return CC_OK;
}
#endif

// Deleting a null handle does nothing and still returns CC_OK, unlike the other calls, which
// report it as an error.
uint32_t CC_Delete(void* handle) {
  delete Ctl(handle);
  return CC_OK;
}

// The numbers in params are copied during the call, so the caller may free the record afterwards.
uint32_t CC_OnNetworkAvailability(void* handle, uint64_t time, const CongestionControlParams* params) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!params) return CC_ERR_NULL_RECORD;
  Ctl(handle)->OnNetworkAvailability(cc::FromInterfaceTime(time), *params);
  return CC_OK;
}

uint32_t CC_OnNetworkRouteChange(void* handle, uint64_t time, const CongestionControlParams* params) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!params) return CC_ERR_NULL_RECORD;
  Ctl(handle)->OnNetworkRouteChange(cc::FromInterfaceTime(time), *params);
  return CC_OK;
}

uint32_t CC_OnProcessInterval(void* handle, uint64_t time, int64_t queue) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  Ctl(handle)->OnProcessInterval(cc::FromInterfaceTime(time), queue);
  return CC_OK;
}

uint32_t CC_OnTransportPacketsFeedback(void* handle, uint64_t time, const FeedbackInfo* info) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!info) return CC_ERR_NULL_RECORD;
  Ctl(handle)->OnTransmitPacketsFeedback(cc::FromInterfaceTime(time), *info);
  return CC_OK;
}

uint32_t CC_OnSendPacket(void* handle, uint64_t time, const SendPacketInfo* info) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!info) return CC_ERR_NULL_RECORD;
  Ctl(handle)->OnSendPacket(cc::FromInterfaceTime(time), *info);
  return CC_OK;
}

uint32_t CC_OnPacedSend(void* handle, uint64_t time, uint64_t bytes) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  Ctl(handle)->OnPacedSend(cc::FromInterfaceTime(time), bytes);
  return CC_OK;
}

// On an error the output is left untouched, here and in the getters below.
uint32_t CC_GetPacingRate(void* handle, uint64_t* kbps) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!kbps) return CC_ERR_NULL_OUTPUT;
  *kbps = Ctl(handle)->GetPacingRate();
  return CC_OK;
}

uint32_t CC_GetTargetRate(void* handle, uint64_t* kbps) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!kbps) return CC_ERR_NULL_OUTPUT;
  *kbps = Ctl(handle)->GetTargetRate();
  return CC_OK;
}

uint32_t CC_GetCwnd(void* handle, uint64_t* cwnd) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!cwnd) return CC_ERR_NULL_OUTPUT;
  *cwnd = Ctl(handle)->GetCwnd();
  return CC_OK;
}

uint32_t CC_GetPerceptInfo(void* handle, uint64_t time, PerceptInfo* info) {
  if (!handle) return CC_ERR_NULL_HANDLE;
  if (!info) return CC_ERR_NULL_OUTPUT;
  *info = Ctl(handle)->GetPerceptInfo(cc::FromInterfaceTime(time));
  return CC_OK;
}

}  // extern "C"
