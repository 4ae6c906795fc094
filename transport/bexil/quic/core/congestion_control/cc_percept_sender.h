// Controller type 7: the kit's controller events handed to the system's
// delay-based rate controller, which paces by a target rate learnt from
// FEEDBACK frames and probe bursts.  It decides nothing itself.
#pragma once

#include <cstdint>
#include <string>

#include "cc_interface.h"
#include "quic/core/congestion_control/percept_hooks.h"

namespace quic {

// The rate controller's operations; tests that need scripted rates or
// codes hand in their own table.
struct CcRateControllerApi {
  void* (*create)(CCLogLevel, CCLogCallback);
  uint32_t (*destroy)(void*);
  uint32_t (*on_network_availability)(void*, uint64_t, const CongestionControlParams*);
  uint32_t (*on_network_route_change)(void*, uint64_t, const CongestionControlParams*);
  uint32_t (*on_process_interval)(void*, uint64_t, int64_t);
  uint32_t (*on_transport_packets_feedback)(void*, uint64_t, const FeedbackInfo*);
  uint32_t (*on_send_packet)(void*, uint64_t, const SendPacketInfo*);
  uint32_t (*on_paced_send)(void*, uint64_t, uint64_t);
  uint32_t (*get_pacing_rate)(void*, uint64_t*);
  uint32_t (*get_target_rate)(void*, uint64_t*);
  uint32_t (*get_cwnd)(void*, uint64_t*);
  uint32_t (*get_percept_info)(void*, uint64_t, PerceptInfo*);

  // The real controller.
  static const CcRateControllerApi& Default();
};

class CCPerceptSender : public QuicPerceptSenderInterface {
 public:
  static constexpr uint32_t kMinRate = 100;
  static constexpr uint32_t kMaxRate = 100000;
  // Until the application gives a start (SetBandwidthParams), a rate that
  // fits a shared consumer link; the start probes raise it from there.
  static constexpr uint64_t kStartRate = 1000;

  explicit CCPerceptSender(const QuicClock* clock, const CcRateControllerApi& api = CcRateControllerApi::Default());
  ~CCPerceptSender() override;
  CCPerceptSender(const CCPerceptSender&) = delete;
  CCPerceptSender& operator=(const CCPerceptSender&) = delete;

  void SetFromConfig(const QuicConfig&, Perspective) override {}
  void ApplyConnectionOptions(const QuicTagVector&) override {}
  void SetInitialCongestionWindowInPackets(QuicPacketCount) override {}
  void OnCongestionEvent(bool, QuicByteCount, QuicTime, const AckedPacketVector&, const LostPacketVector&) override {}
  void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                    QuicByteCount bytes, HasRetransmittableData is_retransmittable) override;
  void OnPacketNeutered(QuicPacketNumber) override {}
  void OnRetransmissionTimeout(bool) override {}
  void OnConnectionMigration() override {}
  bool CanSend(QuicByteCount bytes_in_flight) override { return bytes_in_flight < GetCongestionWindow(); }
  QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const override;
  QuicBandwidth BandwidthEstimate() const override;
  QuicByteCount GetCongestionWindow() const override;
  bool InSlowStart() const override { return false; }
  bool InRecovery() const override { return false; }
  bool ShouldSendProbingPacket() const override { return false; }
  // The controller's probes are clusters at a rate it sets: packets let
  // out at once, at the start or after a pause, would carry the first
  // probes and measure the link's rate, not the probe's.
  int32_t GetInitialBurstSize() const override { return 0; }
  QuicByteCount GetSlowStartThreshold() const override { return 0; }
  CongestionControlType GetCongestionControlType() const override { return kCCPercept; }
  void AdjustNetworkParameters(const NetworkParams&) override {}
  std::string GetDebugState() const override { return std::string(); }
  void OnApplicationLimited(QuicByteCount) override {}
  void PopulateConnectionStats(QuicConnectionStats*) const override {}

  bool ready() const override { return ready_; }
  void OnProcessInterval(QuicTime now) override;
  PerceptState GetPerceptInfo() override;
  void OnPacedSend(QuicTime time) override;
  uint32_t PerceptPaddingBytes(uint32_t sent_bytes) const override;
  uint32_t SetBandwidthParams(uint32_t start, uint32_t max) override;
  // The caller keeps the record.
  void OnTransportPacketsFeedback(const FeedbackInfo* info, uint64_t arrival_time_us);

  // kbit/s to the kit's bandwidth: whole bytes per millisecond.
  static QuicBandwidth FromKbps(uint64_t kbps);
  uint32_t max_rate() const { return max_rate_; }
  uint64_t start_rate() const { return start_rate_; }
  uint64_t burst_bytes() const { return burst_bytes_; }
  // The rate controller's handle, for traces.
  void* controller() const { return controller_; }

 private:
  CongestionControlParams Params() const { return CongestionControlParams{min_rate_, max_rate_, start_rate_}; }

  const QuicClock* clock_;
  const CcRateControllerApi& api_;
  void* controller_ = nullptr;
  uint32_t min_rate_ = kMinRate;
  uint32_t max_rate_ = kMaxRate;
  uint64_t start_rate_ = kStartRate;
  uint64_t burst_bytes_ = 0;
  uint32_t min_percept_size_ = 0;
  bool ready_ = false;
};

// Installs type 7 and the FEEDBACK recorder into the kit's factories.
void InstallPerceptControllers();

}  // namespace quic
