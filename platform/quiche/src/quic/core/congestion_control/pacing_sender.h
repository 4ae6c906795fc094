// Spreads a controller's sends over time at its pacing rate.  A burst of
// tokens lets the first packets after quiescence out at once; lumpy tokens
// let two packets leave together when the window is large, so that the
// alarm fires half as often.
#pragma once

#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

class PacingSender {
 public:
  static constexpr uint32_t kInitialUnpacedBurst = 10;
  static constexpr QuicTime::Delta kAlarmGranularity = QuicTime::Delta::FromMilliseconds(1);

  PacingSender() = default;

  // Not owned; may be null until a controller is set.  A controller that
  // asks for an initial burst gets it, bounded by its window.
  void set_sender(SendAlgorithmInterface* sender);
  void set_max_pacing_rate(QuicBandwidth rate) { max_pacing_rate_ = rate; }
  QuicBandwidth max_pacing_rate() const { return max_pacing_rate_; }
  // Non-zero: pace at this rate whatever the controller says.
  void set_fixed_pacing_rate(QuicBandwidth rate) { fixed_pacing_rate_ = rate; }
  void set_initial_burst_size(uint32_t packets) { initial_burst_size_ = packets; }
  uint32_t initial_burst_size() const { return initial_burst_size_; }
  void set_lumpy_pacing(bool on) { lumpy_pacing_ = on; }
  // The probing controller's sends are checked for bursts within each
  // millisecond; there is no way back for the connection.
  void EnablePccBurstCheck() { pcc_burst_check_ = true; }
  bool pcc_burst_check() const { return pcc_burst_check_; }

  void OnCongestionEvent(bool rtt_updated, QuicByteCount bytes_in_flight, QuicTime event_time,
                         const AckedPacketVector& acked, const LostPacketVector& lost);
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData has_retransmittable_data);
  // A packet outside the window (FEC, probe padding) leaving now: it takes
  // its slot in the schedule like a media packet but earns and spends no
  // burst tokens, so such packets never leave as a burst.
  void OnPacedExtraSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicByteCount bytes);
  // When the next such packet may leave: the schedule alone decides; an
  // empty flight or a full window does not let it out early or hold it.
  QuicTime::Delta TimeUntilPacedExtra(QuicTime now) const;
  // Any pacing credit from the past is dropped (the application had
  // nothing to send).
  void OnApplicationLimited();
  void SetBurstTokens(uint32_t tokens);

  // Zero: send now; infinite: the window is full.
  QuicTime::Delta TimeUntilSend(QuicTime now, QuicByteCount bytes_in_flight) const;
  QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const;
  QuicTime ideal_next_packet_send_time() const { return ideal_next_packet_send_time_; }
  uint32_t burst_tokens() const { return burst_tokens_; }
  uint32_t lumpy_tokens() const { return lumpy_tokens_; }

 private:
  void CheckPccBurst(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicByteCount bytes);

  SendAlgorithmInterface* sender_ = nullptr;
  QuicBandwidth max_pacing_rate_ = QuicBandwidth::Infinite();
  QuicBandwidth fixed_pacing_rate_ = QuicBandwidth::Zero();
  uint32_t initial_burst_size_ = kInitialUnpacedBurst;
  uint32_t burst_tokens_ = kInitialUnpacedBurst;
  uint32_t lumpy_tokens_ = 0;
  bool lumpy_pacing_ = true;
  QuicTime ideal_next_packet_send_time_ = QuicTime::Zero();
  bool pacing_limited_ = false;
  bool pcc_burst_check_ = false;
  QuicTime burst_window_start_ = QuicTime::Zero();
  QuicByteCount burst_window_bytes_ = 0;
};

}  // namespace quic
