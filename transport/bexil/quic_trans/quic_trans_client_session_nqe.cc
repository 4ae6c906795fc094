// The client session's network-quality side: the sampling and report
// alarms, the report handed to the visitor, and the packet-spacing samples.
#include <new>

#include "quic/base/logging.h"
#include "quic_trans/quic_trans_client_session.h"

namespace bexil {

bool QuicTransClientSession::InitNqeAlarms() {
  auto* update = new (std::nothrow) FunctionAlarmDelegate([this] { OnNqeUpdateAlarm(); });
  if (!update) {
    LOG(ERROR) << "new update_delegate failed";
    return false;
  }
  auto* report = new (std::nothrow) FunctionAlarmDelegate([this] { OnNqeReportAlarm(); });
  if (!report) {
    LOG(ERROR) << "new report_delegate failed";
    delete update;
    return false;
  }
  OmnivexAlarmFactory factory;
  update_alarm_.reset(factory.CreateAlarm(update));
  report_alarm_.reset(factory.CreateAlarm(report));
  if (!update_alarm_ || !report_alarm_) {
    LOG(ERROR) << "failed to create nqe_data_alarm when initialize client session";
    return false;
  }
  const quic::QuicTime now = clock_->ApproximateNow();
  update_alarm_->Set(now + quic::QuicTime::Delta::FromMilliseconds(update_period_ms_));
  report_alarm_->Set(now + quic::QuicTime::Delta::FromMilliseconds(report_period_ms_));
  return true;
}

void QuicTransClientSession::OnNqeUpdateAlarm() {
  const quic::QuicConnectionStats& stats = connection_->GetStats();
  // Only logged for now: nothing acts on the baseline yet.
  if (migrate_on_network_degradation_) nqe_.RttBaseline(rtt_percentile_, stats.srtt_us);
  nqe_.UpdateNetworkQualityData(stats);
  if (!connection_->connected()) return;
  update_alarm_->Set(clock_->ApproximateNow() + quic::QuicTime::Delta::FromMilliseconds(update_period_ms_));
}

void QuicTransClientSession::OnNqeReportAlarm() {
  if (visitor_) ReportNetworkQuality();
  if (!connection_->connected()) return;  // the visitor closed it
  report_alarm_->Set(clock_->ApproximateNow() + quic::QuicTime::Delta::FromMilliseconds(report_period_ms_));
}

void QuicTransClientSession::ReportNetworkQuality() {
  // A visitor that closes the connection from its handler gets no second,
  // nested report that would clear the queues under the first.
  if (nqe_reporting_) return;
  nqe_reporting_ = true;
  const quic::QuicConnectionStats& stats = connection_->GetStats();
  nqe_.UpdateNetworkQualityData(stats);
  OmnivexSessionStats record;
  nqe_.FillSessionStats(stats, &record);
  std::vector<OmnivexStreamStats> streams;
  nqe_.CollectStreamStats(GetDynamicStreams(), &streams);
  // The record's sample pointers live until the queues are cleared below.
  visitor_->OnSessionStats(&record, streams.empty() ? nullptr : streams.data(), streams.size());
  nqe_.ClearReported();
  nqe_reporting_ = false;
}

void QuicTransClientSession::StopNqeOnClose() {
  if (visitor_) ReportNetworkQuality();
  if (update_alarm_ && report_alarm_) {
    update_alarm_->Cancel();
    report_alarm_->Cancel();
  }
}

void QuicTransClientSession::OnReceivedPacketSpacing(quic::QuicTime::Delta spacing) {
  nqe_.AddObservation(kNqePacketSpacing, NqeGroup::kReported, spacing.ToMicroseconds());
}

}  // namespace bexil
