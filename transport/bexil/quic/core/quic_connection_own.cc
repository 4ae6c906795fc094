// The connection's FEEDBACK and TIMESTAMP_4DG path: received packets
// recorded for the peer, FEEDBACK frames kept for the perception-based
// controller and handed to it by a 1 ms alarm, which also sends FEEDBACK
// and percept padding.
#include "quic/base/logging.h"
#include "quic/core/frames/quic_feedback_frame.h"
#include "quic/core/quic_connection.h"

namespace quic {
namespace {

// Receipt times for the feedback code are plain microsecond counts, so the conversion from
// QuicTime is kept in one place.
uint64_t Us(QuicTime t) { return static_cast<uint64_t>(t.ToDebuggingValue()); }

}  // namespace

// The type check is what makes the downcast valid. The controller is looked up afresh on every
// call, and null means that another controller, or none, is in use; callers treat that as percept
// being off.
QuicPerceptSenderInterface* QuicConnection::PerceptSender() {
  SendAlgorithmInterface* s = sent_packet_manager_.GetSendAlgorithm();
  if (!s || s->GetCongestionControlType() != kCCPercept) return nullptr;
  return static_cast<QuicPerceptSenderInterface*>(s);
}

void QuicConnection::RecordReceivedForFeedback(QuicPacketNumber packet_number) {
  // The peer's controller knows 1-RTT packet numbers only.
  if (!feedback_ || !PerceptSender() || current_level_ != ENCRYPTION_FORWARD_SECURE) return;
  feedback_->RecordReceivedPacket(packet_number.ToUint64(), Us(current_receipt_time_));
}

// Bytes are counted before the controller is checked, so the sum covers writes made while percept
// is not ready. OnFeedbackAlarm reads the sum to size the padding and then clears it.
void QuicConnection::OnPacketWrittenForPercept(size_t length) {
  percept_cycle_app_sent_bytes_ += static_cast<uint32_t>(length);
  QuicPerceptSenderInterface* percept = PerceptSender();
  if (percept && percept->ready()) percept->OnPacedSend(Now());
}

// The frame is only stored here, with its receipt time; the controller gets it when
// OnFeedbackAlarm calls ProcessPendingFeedback. The result tells the caller whether the connection
// is still open.
bool QuicConnection::OnFeedbackFrame(const QuicFeedbackFrame& frame) {
  if (!connected_)
    LOG(ERROR) << "Processing Feedback frame when connection is closed. Last frame: "
               << QuicFrameTypeToString(FEEDBACK_FRAME);
  // Kept only for a controller that reads it, so a peer cannot make us
  // store what nobody consumes.
  if (feedback_ && PerceptSender())
    feedback_->process_feedback_frame(Us(current_receipt_time_), frame.data, frame.length);
  Elicit();
  return connected_;
}

bool QuicConnection::OnTimeStamp4DGFrame(const QuicTimeStamp4DGFrame& frame) {
  if (!connected_)
    LOG(ERROR) << "Processing TIMESTAMP_4DG frame when connection is closed. Last frame: "
               << QuicFrameTypeToString(TIMESTAMP_4DG_FRAME);
  last_timestamp_4dg_ = frame.time_stamp;
  Elicit();
  return connected_;
}

bool QuicConnection::feedback_alarm_set() const { return alarms_[kFeedbackAlarm]->IsSet(); }

void QuicConnection::SetFeedbackAlarm() {
  if (connected_) {
    // The 1000 microseconds are the update granularity, not the interval: an alarm already set
    // within 1 ms of the new deadline is left as it is.
    alarms_[kFeedbackAlarm]->Update(Now() + feedback_interval_, QuicTime::Delta::FromMicroseconds(1000));
    return;
  }
  if (alarms_[kFeedbackAlarm]->IsSet()) {
    LOG(ERROR) << ENDPOINT(perspective_) << "feedback alarm is set while disconnected";
    alarms_[kFeedbackAlarm]->Cancel();
  }
}

void QuicConnection::OnFeedbackAlarm() {
  if (!connected_) return;
  QuicPerceptSenderInterface* percept = PerceptSender();
  if (!percept) return;  // another controller: the alarm stops for good
  // Until the controller is ready the alarm just keeps ticking. The cycle's byte count is not
  // cleared on this path, so it carries over into the first ready cycle.
  if (!percept->ready()) {
    SetFeedbackAlarm();
    return;
  }
  // Order matters: stored feedback goes in first, then the interval is processed, and only then is
  // the state read, so the padding decision below rests on the newest feedback.
  if (feedback_) feedback_->ProcessPendingFeedback(percept);
  percept->OnProcessInterval(Now());
  const QuicPerceptSenderInterface::PerceptState state = percept->GetPerceptInfo();
  if (feedback_ && HasKeysFor(ENCRYPTION_FORWARD_SECURE) && feedback_->IsFeedbackDue()) {
    const uint64_t before = stats_.bytes_sent;  // 1-RTT packets are written at once
    feedback_packets_sent_ += creator_.SendFeedbackFrames(SimpleBufferAllocator::Get());
    feedback_bytes_sent_ += stats_.bytes_sent - before;
  }
  // Padding only fills the probe: while earlier padding or FEC still waits
  // for the pacer, more would only queue up.
  if (state.probing && state.ready && HasKeysFor(ENCRYPTION_FORWARD_SECURE) && paced_extras_.empty()) {
    const uint32_t padding = percept->PerceptPaddingBytes(percept_cycle_app_sent_bytes_);
    VLOG(1) << "cc_percept padding_bytes " << padding << ", percept_info.min_percept_size " << state.min_percept_size
            << ", percept_cycle_app_sent_bytes " << percept_cycle_app_sent_bytes_;
    if (padding != 0) {
      const uint32_t sent = creator_.AddPerceptPadding(padding);
      percept_padding_bytes_sent_ += sent;
      // A shortfall is only logged. It is not carried over, since the next tick asks for a new
      // amount from that cycle's own bytes.
      if (sent < padding)
        VLOG(1) << "cc_percept padding_bytes " << padding << ", sent_padd_bytes " << sent
                << ", percept_cycle_app_sent_bytes " << percept_cycle_app_sent_bytes_;
    }
  }
  percept_cycle_app_sent_bytes_ = 0;
  SetFeedbackAlarm();
}

// Sends queued datagrams until the pacer asks for a wait. False means that some remain and the
// send alarm is set: with a delay of 300 microseconds it fires at now + 300.
bool QuicConnection::SendPacedExtras() {
  while (!paced_extras_.empty() && connected_) {
    const QuicTime now = Now();
    PacingSender& pacer = sent_packet_manager_.pacing_sender();
    const QuicTime::Delta delay = pacer.TimeUntilPacedExtra(now);
    if (!delay.IsZero()) {
      alarms_[kSendAlarm]->Update(now + delay, QuicTime::Delta::FromMicroseconds(1));
      return false;
    }
    // The datagram is moved out and popped before the write, so d stays valid whatever the write
    // does to the queue.
    BlockedDatagram d = std::move(paced_extras_.front());
    paced_extras_.pop_front();
    pacer.OnPacedExtraSent(now, sent_packet_manager_.GetBytesInFlight(), d.bytes.size());
    if (WriteDatagram(d.bytes.data(), d.bytes.size(), d.tags) && fec_manager_.IsFecEnabled())
      stats_.fec_actual_bytes_sent += d.bytes.size();
  }
  // After a close the leftovers are dropped, so true means nothing is left waiting, not that
  // everything was sent.
  if (!connected_) paced_extras_.clear();
  return paced_extras_.empty();
}

void QuicConnection::SetCcperceptBwParams(uint32_t cur_bandwidth, uint32_t max_bandwidth, bool bw_switch) {
  QuicPerceptSenderInterface* percept = PerceptSender();
  // Without percept the values are dropped, not kept for a later controller, and
  // ccpercept_bw_switch_ keeps its old value.
  if (!percept) {
    VLOG(1) << "SetCcperceptBwParams. CongestionControlType != kCCPercept, cur_bandwidth: " << cur_bandwidth
            << ", max_bandwidth: " << max_bandwidth;
    return;
  }
  percept->SetBandwidthParams(cur_bandwidth, max_bandwidth);
  ccpercept_bw_switch_ = bw_switch;
}

}  // namespace quic
