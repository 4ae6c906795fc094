// Sender side of loss recovery for one connection: records sent packets,
// takes ACK frames, takes RTT samples, detects loss by packet and time
// thresholds, runs the probe time-out per packet-number space and tells the
// congestion controller and the pacer (RFC 9002 sections 5 to 7).
#pragma once

#include <memory>
#include <vector>

#include "quic/core/congestion_control/pacing_sender.h"
#include "quic/core/congestion_control/rtt_stats.h"
#include "quic/core/congestion_control/send_algorithm_interface.h"
#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_unacked_packet_map.h"

namespace quic {

class QuicConfig;

enum AckResult {
  PACKETS_NEWLY_ACKED,
  NO_PACKETS_NEWLY_ACKED,
  UNSENT_PACKETS_ACKED,      // the frame names a number never sent
  UNACKABLE_PACKETS_ACKED,   // only packets of discarded keys
  PACKETS_ACKED_IN_WRONG_PACKET_NUMBER_SPACE,
};

class QuicSentPacketManager {
 public:
  // RFC 9002 section 6.1 and 6.2.
  static constexpr uint64_t kPacketThreshold = 3;
  static constexpr int kTimeThresholdShift = 3;  // 9/8 = 1 + 1/2^3
  static constexpr QuicTime::Delta kGranularity = QuicTime::Delta::FromMilliseconds(1);
  static constexpr int kPersistentCongestionThreshold = 3;
  static constexpr int kMaxPtoBackoff = 16;
  static constexpr size_t kDefaultMaxTailLossProbes = 2;

  // Observers of acknowledgements and losses; every slot is optional.
  class DebugDelegate {
   public:
    virtual ~DebugDelegate() = default;
    virtual void OnSpuriousPacketRetransmission(TransmissionType, QuicByteCount) {}
    virtual void OnIncomingAck(QuicPacketNumber /*ack_packet_number*/, EncryptionLevel, const QuicAckFrame&,
                               QuicTime /*ack_receive_time*/, QuicPacketNumber /*largest_observed*/,
                               bool /*rtt_updated*/, QuicPacketNumber /*least_unacked_sent_packet*/) {}
    virtual void OnPacketLoss(QuicPacketNumber /*lost_packet_number*/, EncryptionLevel, TransmissionType,
                              QuicTime /*detection_time*/) {}
    virtual void OnApplicationLimited() {}
    virtual void OnAdjustNetworkParameters(QuicBandwidth, QuicTime::Delta /*rtt*/, QuicByteCount /*old_cwnd*/,
                                           QuicByteCount /*new_cwnd*/) {}
    virtual void OnOvershootingDetected() {}
  };

  // The second observer: every packet's fate, acknowledged or lost.
  class PacketFateObserver {
   public:
    virtual ~PacketFateObserver() = default;
    virtual void OnPacketsAcked(EncryptionLevel, const AckedPacketVector&) {}
    virtual void OnPacketsLost(EncryptionLevel, const LostPacketVector&) {}
  };

  // The connection: what to resend and when the window changed.
  class NetworkChangeVisitor {
   public:
    virtual ~NetworkChangeVisitor() = default;
    virtual void OnCongestionChange() {}
    // A lost packet that carried ack-eliciting data; its content is the
    // caller's to send again.
    virtual void OnPacketLost(PacketNumberSpace, QuicPacketNumber, const QuicTransmissionInfo&) {}
    virtual void OnPacketAcked(PacketNumberSpace, QuicPacketNumber, const QuicTransmissionInfo&) {}
    // A path-MTU probe was acknowledged (it gives the new size) or lost.
    virtual void OnMtuProbeAcked(QuicPacketLength) {}
    virtual void OnMtuProbeLost(QuicPacketLength) {}
  };

  enum RetransmissionTimeoutMode { LOSS_MODE, PTO_MODE };

  QuicSentPacketManager(Perspective perspective, const QuicClock* clock, QuicRandom* random,
                        QuicConnectionStats* stats, CongestionControlType type);
  ~QuicSentPacketManager();
  QuicSentPacketManager(const QuicSentPacketManager&) = delete;
  QuicSentPacketManager& operator=(const QuicSentPacketManager&) = delete;

  // Options "RENO", "TBBR", "B2ON", "QBIC" pick the controller; "IW03",
  // "IW10", "IW20", "IW50" the initial window; "NTLP"/"1TLP" the probe
  // limit.
  void SetFromConfig(const QuicConfig& config);
  // The system's steps at the end of SetFromConfig: "PCCH", then the strategy.
  void ApplyPcchOption(const QuicConfig& config);
  void ApplyAlgorithmConfig(const QuicConfig& config);
  // The peer's max_ack_delay and whether the handshake is confirmed decide
  // how much ack delay an RTT sample may subtract.
  void SetPeerMaxAckDelay(QuicTime::Delta d) { rtt_stats_.set_peer_max_ack_delay(d); }
  void SetHandshakeConfirmed();
  bool handshake_confirmed() const { return handshake_confirmed_; }

  // Builds and installs the controller of `type` unless the controller is
  // fixed or already of that type.
  void SetSendAlgorithm(CongestionControlType type);
  // Installs a ready-made controller (owned from now on).
  void SetSendAlgorithm(SendAlgorithmInterface* send_algorithm);
  void set_send_algorithm_fixed(bool fixed) { send_algorithm_fixed_ = fixed; }
  const SendAlgorithmInterface* GetSendAlgorithm() const { return send_algorithm_.get(); }
  SendAlgorithmInterface* GetSendAlgorithm() { return send_algorithm_.get(); }
  void SetInitialCongestionWindowInPackets(QuicPacketCount packets);
  QuicPacketCount initial_congestion_window() const { return initial_congestion_window_; }
  void SetPacingEnabled(bool enabled) { using_pacing_ = enabled; }
  bool using_pacing() const { return using_pacing_; }
  void SetMaxPacingRate(QuicBandwidth rate) { pacing_sender_.set_max_pacing_rate(rate); }
  void SetFixedPacingRate(QuicBandwidth rate) { pacing_sender_.set_fixed_pacing_rate(rate); }
  size_t max_tail_loss_probes() const { return max_tail_loss_probes_; }
  void set_max_tail_loss_probes(size_t n) { max_tail_loss_probes_ = n; }

  // in_flight: ack-eliciting or padded packets; ACK-only packets are only
  // recorded so that an ACK of them is no violation.
  void OnPacketSent(QuicPacketNumber packet_number, EncryptionLevel level, QuicPacketLength bytes, QuicTime sent_time,
                    TransmissionType transmission_type, HasRetransmittableData has_retransmittable_data,
                    bool has_crypto_handshake = false, bool is_mtu_probe = false);

  // One ACK frame received in `level`'s space at ack_receive_time.
  AckResult OnAckFrame(EncryptionLevel level, const QuicAckFrame& frame, QuicTime ack_receive_time,
                       QuicPacketNumber ack_packet_number = QuicPacketNumber());
  // Text for the connection close when OnAckFrame refused the frame.
  const std::string& ack_error_detail() const { return ack_error_detail_; }

  // Zero when no timer is needed.
  QuicTime GetRetransmissionTime() const;
  // The loss or probe timer fired.  In PTO_MODE the caller sends
  // pending_probe_count() probes in pto_space().
  RetransmissionTimeoutMode OnRetransmissionTimeout();
  PacketNumberSpace pto_space() const { return pto_space_; }
  int pending_probe_count() const { return pending_probes_; }
  void OnProbeSent() { if (pending_probes_ > 0) --pending_probes_; }
  // The probe time-out, without backoff, for the application space.
  QuicTime::Delta GetProbeTimeoutDelay(PacketNumberSpace space) const;
  int pto_count() const { return pto_count_; }

  // Keys of the space are gone: its packets leave flight, never acked.
  void NeuterUnencryptedPackets() { NeuterSpace(INITIAL_DATA); }
  void NeuterHandshakePackets() { NeuterSpace(HANDSHAKE_DATA); }
  void NeuterSpace(PacketNumberSpace space);

  // Zero: send now; infinite: blocked by the window.
  QuicTime::Delta TimeUntilSend(QuicTime now) const;
  bool CanSend() const;
  // The application has nothing to send with room in the window.
  void OnApplicationLimited();

  QuicBandwidth BandwidthEstimate() const;
  QuicBandwidth PacingRate() const;
  QuicByteCount GetCongestionWindowInBytes() const;
  QuicByteCount GetBytesInFlight() const { return unacked_packets_.bytes_in_flight(); }
  QuicPacketNumber GetLeastUnacked(PacketNumberSpace space) const { return unacked_packets_.GetLeastUnacked(space); }
  QuicPacketNumber GetLargestAckedPacket(PacketNumberSpace space) const { return unacked_packets_.largest_acked(space); }
  bool HasInFlightPackets() const { return unacked_packets_.HasInFlightPackets(); }

  const RttStats* GetRttStats() const { return &rtt_stats_; }
  RttStats* GetRttStats() { return &rtt_stats_; }
  const QuicUnackedPacketMap& unacked_packets() const { return unacked_packets_; }
  const PacingSender& pacing_sender() const { return pacing_sender_; }
  PacingSender& pacing_sender() { return pacing_sender_; }
  // The stats fields this manager keeps, refreshed.
  void PopulateStats(QuicConnectionStats* stats) const;

  void AddDebugDelegate(DebugDelegate* d) { debug_delegates_.push_back(d); }
  void RemoveDebugDelegate(DebugDelegate* d);
  void AddPacketFateObserver(PacketFateObserver* o) { fate_observers_.push_back(o); }
  void SetNetworkChangeVisitor(NetworkChangeVisitor* v) { visitor_ = v; }

  // Adaptive reordering: after a spurious loss the packet threshold grows
  // to the reordering seen (bounded) and the time threshold widens; on by
  // default.
  bool adaptive_reordering() const { return adaptive_reordering_; }
  void set_adaptive_reordering(bool on) { adaptive_reordering_ = on; }
  uint64_t packet_threshold() const { return packet_threshold_; }
  int time_threshold_shift() const { return time_threshold_shift_; }

 private:
  QuicTime::Delta LossDelay() const;
  void DetectLostPackets(PacketNumberSpace space, QuicTime now, LostPacketVector* lost, QuicByteCount* lost_bytes);
  bool DetectPersistentCongestion(PacketNumberSpace space, const LostPacketVector& newly_lost);
  void MaybeInvokeCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                                  EncryptionLevel level, const AckedPacketVector& acked,
                                  const LostPacketVector& lost);
  QuicTime GetLossTimeAndSpace(PacketNumberSpace* space) const;
  QuicTime GetPtoTimeAndSpace(PacketNumberSpace* space) const;
  bool PeerCompletedAddressValidation() const;
  void OnSpuriousLoss(PacketNumberSpace space, QuicPacketNumber pn, const QuicTransmissionInfo& info);
  void InstallSendAlgorithm(SendAlgorithmInterface* s);
  void RecordRoundAndSlowStart(const AckedPacketVector& acked);

  const Perspective perspective_;
  const QuicClock* clock_;
  QuicRandom* random_;
  QuicConnectionStats* stats_;
  QuicConnectionStats own_stats_;
  RttStats rtt_stats_;
  QuicUnackedPacketMap unacked_packets_;
  std::unique_ptr<SendAlgorithmInterface> send_algorithm_;
  PacingSender pacing_sender_;
  bool send_algorithm_fixed_ = false;
  bool using_pacing_ = true;
  QuicPacketCount initial_congestion_window_ = kInitialCongestionWindow;
  size_t max_tail_loss_probes_ = kDefaultMaxTailLossProbes;
  bool handshake_confirmed_ = false;
  bool handshake_packet_acked_ = false;
  bool handshake_keys_used_ = false;
  // When the timer was last set: the base of the anti-deadlock probe.
  QuicTime last_timer_update_ = QuicTime::Zero();
  QuicTime loss_time_[NUM_PACKET_NUMBER_SPACES] = {};
  int pto_count_ = 0;
  int consecutive_pto_count_ = 0;
  PacketNumberSpace pto_space_ = INITIAL_DATA;
  int pending_probes_ = 0;
  uint64_t packet_threshold_ = kPacketThreshold;
  int time_threshold_shift_ = kTimeThresholdShift;
  bool adaptive_reordering_ = true;
  std::string ack_error_detail_;
  // Round trips for the slow-start statistics.
  QuicPacketNumber round_end_[NUM_PACKET_NUMBER_SPACES];
  bool was_in_slow_start_ = false;
  std::vector<DebugDelegate*> debug_delegates_;
  std::vector<PacketFateObserver*> fate_observers_;
  NetworkChangeVisitor* visitor_ = nullptr;
};

}  // namespace quic
