/*
 * Adapts the sender interface to a rate controller reached through a table of C functions. Sent
 * packets, paced bursts, timer ticks and feedback go in with microsecond times; pacing rate,
 * target rate, window and probe state are read back on demand. Two values are kept here between
 * calls: the bytes sent since the last paced send, and the minimum probe size last reported, which
 * sets the padding.
 */
#include "quic/core/congestion_control/cc_percept_sender.h"

#include <cstdlib>
#include <cstring>
#include <vector>

#include "quic/core/congestion_control/bexil_wrap_cc_feedback.h"
#include "quic/core/quic_clock.h"

namespace quic {
namespace {

void DiscardLog(const char*, uint64_t) {}

uint64_t Us(QuicTime t) { return static_cast<uint64_t>(t.ToDebuggingValue()); }

// Only the clock is passed, so senders from this factory run on the default table.
QuicPerceptSenderInterface* MakeSender(const QuicClock* clock) { return new CCPerceptSender(clock); }
std::unique_ptr<QuicFeedbackWrapperInterface> MakeWrapper() { return std::make_unique<BexilWrapCcFeedback>(); }

}  // namespace

// The entries are positional and must follow the field order of CcRateControllerApi. The table is
// static because senders keep a reference to it; a table passed in by a test must likewise outlive
// its sender.
const CcRateControllerApi& CcRateControllerApi::Default() {
  static const CcRateControllerApi api{CC_Create,        CC_Delete,        CC_OnNetworkAvailability,
                                       CC_OnNetworkRouteChange, CC_OnProcessInterval,
                                       CC_OnTransportPacketsFeedback, CC_OnSendPacket, CC_OnPacedSend,
                                       CC_GetPacingRate, CC_GetTargetRate, CC_GetCwnd, CC_GetPerceptInfo};
  return api;
}

CCPerceptSender::CCPerceptSender(const QuicClock* clock, const CcRateControllerApi& api) : clock_(clock), api_(api) {
  controller_ = api_.create(CC_LOG_DEBUG, DiscardLog);
  // The member defaults are already set here, so the controller starts with a minimum of 100, a
  // maximum of 100000 and a start rate of 1000.
  const CongestionControlParams params = Params();
  api_.on_network_availability(controller_, Us(clock_->Now()), &params);
  ready_ = true;
}

CCPerceptSender::~CCPerceptSender() {
  if (controller_) api_.destroy(controller_);
}

void CCPerceptSender::OnPacketSent(QuicTime sent_time, QuicByteCount, QuicPacketNumber packet_number,
                                   QuicByteCount bytes, HasRetransmittableData) {
  burst_bytes_ += bytes;
  // ToUint64 needs an initialized number, so an unset one is reported as 0.
  const SendPacketInfo info{packet_number.IsInitialized() ? packet_number.ToUint64() : 0,
                            static_cast<uint32_t>(bytes)};
  api_.on_send_packet(controller_, Us(sent_time), &info);
}

// The shift drops what does not fill a byte per millisecond: 1000 to 1007 kbit/s all give 125
// bytes per millisecond, that is 1,000,000 bit/s, and anything below 8 gives zero.
QuicBandwidth CCPerceptSender::FromKbps(uint64_t kbps) {
  const uint64_t bytes = (kbps >> 3) * 1000;
  if (bytes == 0) return QuicBandwidth::Zero();
  return QuicBandwidth::FromBitsPerSecond(static_cast<int64_t>(bytes * 8));
}

QuicBandwidth CCPerceptSender::PacingRate(QuicByteCount) const {
  uint64_t kbps = 0;
  // A failed call may have left a value behind, so the rate is forced back to zero.
  if (api_.get_pacing_rate(controller_, &kbps) != CC_OK) kbps = 0;
  return FromKbps(kbps);
}

QuicBandwidth CCPerceptSender::BandwidthEstimate() const {
  uint64_t kbps = 0;
  if (api_.get_target_rate(controller_, &kbps) != CC_OK) kbps = 0;
  return FromKbps(kbps);
}

QuicByteCount CCPerceptSender::GetCongestionWindow() const {
  uint64_t cwnd = 0;
  // A window of 0 makes CanSend refuse whatever is in flight.
  if (api_.get_cwnd(controller_, &cwnd) != CC_OK) return 0;
  return cwnd;
}

// The copied arrays live only until this call returns, so the controller must not keep pointers
// into them.
void CCPerceptSender::OnTransportPacketsFeedback(const FeedbackInfo* info, uint64_t arrival_time_us) {
  if (!info) return;
  // The rate controller gets a copy of its own.
  std::vector<ReceivedPacket> received(info->receivedPackets, info->receivedPackets + info->receivedPacketsCount);
  std::vector<ReceivedPacket> all(info->allPackets, info->allPackets + info->allPacketsCount);
  FeedbackInfo copy = *info;
  copy.receivedPackets = received.data();
  copy.allPackets = all.data();
  api_.on_transport_packets_feedback(controller_, arrival_time_us, &copy);
}

void CCPerceptSender::OnProcessInterval(QuicTime now) { api_.on_process_interval(controller_, Us(now), 0); }

QuicPerceptSenderInterface::PerceptState CCPerceptSender::GetPerceptInfo() {
  PerceptInfo info{};
  PerceptState state;
  // On failure the caller gets a default state, and min_percept_size_ keeps its last value.
  if (api_.get_percept_info(controller_, Us(clock_->Now()), &info) != CC_OK) return state;
  state.probing = info.is_percept != 0;
  state.ready = info.is_ready != 0;
  state.min_percept_size = static_cast<int32_t>(info.min_percept_size);
  min_percept_size_ = static_cast<uint32_t>(info.min_percept_size);
  return state;
}

// Reports the bytes OnPacketSent has added up since the previous call, then starts the next burst
// from zero.
void CCPerceptSender::OnPacedSend(QuicTime time) {
  api_.on_paced_send(controller_, Us(time), burst_bytes_);
  burst_bytes_ = 0;
}

// With a minimum of 1500 and 1200 bytes sent, 300 are missing. The comparison keeps the unsigned
// subtraction from wrapping once the minimum is reached.
uint32_t CCPerceptSender::PerceptPaddingBytes(uint32_t sent_bytes) const {
  return min_percept_size_ > sent_bytes ? min_percept_size_ - sent_bytes : 0;
}

// The fields are stored first because Params() reads them; the minimum rate stays as it was. Bytes
// counted before the change are left out of the next paced send, and the controller's own code is
// returned.
uint32_t CCPerceptSender::SetBandwidthParams(uint32_t start, uint32_t max) {
  start_rate_ = start;
  max_rate_ = max;
  burst_bytes_ = 0;
  const CongestionControlParams params = Params();
  return api_.on_network_route_change(controller_, Us(clock_->Now()), &params);
}

void InstallPerceptControllers() { SetPerceptFactories(MakeSender, MakeWrapper); }

}  // namespace quic
