// Window-based controller counting bytes: slow start and recovery as in
// RFC 9002 section 7, congestion avoidance by RFC 9438 (Cubic) or, in Reno
// mode, by RFC 5681 (one segment per window acknowledged, half the window
// on loss).  It goes as far as those documents: no HyStart, no PRR, no
// multi-connection emulation.
#pragma once

#include "quic/core/congestion_control/cubic_bytes.h"
#include "quic/core/congestion_control/send_algorithm_interface.h"

namespace quic {

// Callers report sends through OnPacketSent and results through OnCongestionEvent, then read
// CanSend and PacingRate. Sends must be reported before their losses, because a cut marks its
// extent with the highest number sent.
class TcpCubicSenderBytes : public SendAlgorithmInterface {
 public:
  static constexpr double kRenoBeta = 0.5;

  TcpCubicSenderBytes(const QuicClock* clock, const RttStats* rtt_stats, bool reno,
                      QuicPacketCount initial_tcp_congestion_window, QuicPacketCount max_congestion_window,
                      QuicConnectionStats* stats);

  void SetFromConfig(const QuicConfig& config, Perspective perspective) override;
  void ApplyConnectionOptions(const QuicTagVector& connection_options) override;
  void SetInitialCongestionWindowInPackets(QuicPacketCount packets) override;
  void OnCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                         const AckedPacketVector& acked_packets, const LostPacketVector& lost_packets) override;
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData is_retransmittable) override;
  void OnPacketNeutered(QuicPacketNumber) override {}
  void OnRetransmissionTimeout(bool packets_retransmitted) override;
  void OnConnectionMigration() override;
  bool CanSend(QuicByteCount bytes_in_flight) override;
  QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const override;
  QuicBandwidth BandwidthEstimate() const override;
  QuicByteCount GetCongestionWindow() const override { return congestion_window_; }
  // Strictly below: a window equal to its threshold, as a loss leaves it, is already in congestion
  // avoidance.
  bool InSlowStart() const override { return congestion_window_ < slowstart_threshold_; }
  bool InRecovery() const override;
  bool ShouldSendProbingPacket() const override { return false; }
  QuicByteCount GetSlowStartThreshold() const override { return slowstart_threshold_; }
  CongestionControlType GetCongestionControlType() const override { return reno_ ? kRenoBytes : kCubicBytes; }
  void AdjustNetworkParameters(const NetworkParams& params) override;
  std::string GetDebugState() const override;
  void OnApplicationLimited(QuicByteCount bytes_in_flight) override;
  void PopulateConnectionStats(QuicConnectionStats* stats) const override;

  const CubicBytes& cubic() const { return cubic_; }
  QuicByteCount min_congestion_window() const { return min_congestion_window_; }
  QuicByteCount max_congestion_window() const { return max_congestion_window_; }

 private:
  // Called once per packet from OnCongestionEvent, with the bytes in flight from before the whole
  // event, so each packet of one event gets the same answer about how full the window was, unless
  // the window itself changes.
  void OnPacketAcked(QuicPacketNumber pn, QuicByteCount acked, QuicByteCount prior_in_flight, QuicTime event_time);
  void OnPacketLost(QuicPacketNumber pn, QuicByteCount lost, QuicByteCount prior_in_flight);
  bool IsCwndLimited(QuicByteCount bytes_in_flight) const;

  // Borrowed and read without a null check, so it must be valid and outlive this object.
  const RttStats* rtt_stats_;
  const bool reno_;
  CubicBytes cubic_;
  // Counts retransmittable packets only; OnPacketSent ignores the rest.
  QuicPacketNumber largest_sent_packet_number_;
  QuicPacketNumber largest_acked_packet_number_;
  // Highest number sent when the window was last cut for loss. Unset means no cut is in force:
  // InRecovery is false and the next loss cuts.
  QuicPacketNumber largest_sent_at_last_cutback_;
  QuicByteCount congestion_window_;
  // Floor for loss cuts and the window after a retransmission timeout.
  QuicByteCount min_congestion_window_;
  QuicByteCount max_congestion_window_;
  // Starts at the maximum window, so a connection stays in slow start until its first loss, a
  // timeout or the maximum.
  QuicByteCount slowstart_threshold_;
  // What OnConnectionMigration returns to; SetInitialCongestionWindowInPackets replaces it with
  // the clamped value.
  QuicByteCount initial_congestion_window_;
  QuicByteCount initial_max_congestion_window_;
  // Reno: bytes acknowledged since the window last grew by one segment.
  QuicByteCount num_acked_bytes_ = 0;
};

}  // namespace quic
