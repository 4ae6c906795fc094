// The congestion controller of one connection.  The virtual operations keep
// the kit's order; callers outside this tree may rely on it.
#pragma once

#include <memory>
#include <string>
#include <vector>

#include "quic/core/quic_bandwidth.h"
#include "quic/core/quic_connection_stats.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"
#include "quic/core/congestion_control/send_algorithm_ext.h"

namespace quic {

class QuicClock;
class QuicConfig;
class QuicRandom;
class QuicUnackedPacketMap;
class RttStats;

// One packet's size with the kit's default for everything the controllers
// count in packets.
constexpr QuicByteCount kDefaultTCPMSS = 1460;
constexpr QuicByteCount kMaxSegmentSize = kDefaultTCPMSS;
constexpr QuicPacketCount kDefaultMaxCongestionWindowPackets = 2000;
constexpr QuicPacketCount kInitialCongestionWindow = 32;
constexpr QuicPacketCount kDefaultMinimumCongestionWindow = 2;

enum HasRetransmittableData : uint8_t { NO_RETRANSMITTABLE_DATA, HAS_RETRANSMITTABLE_DATA };

struct AckedPacket {
  AckedPacket(QuicPacketNumber pn, QuicPacketLength bytes, QuicTime receive_time)
      : packet_number(pn), bytes_acked(bytes), receive_timestamp(receive_time) {}
  QuicPacketNumber packet_number;
  QuicPacketLength bytes_acked;  // 0 when the packet was not in flight
  QuicTime receive_timestamp;
};
using AckedPacketVector = std::vector<AckedPacket>;

struct LostPacket {
  LostPacket(QuicPacketNumber pn, QuicPacketLength bytes) : packet_number(pn), bytes_lost(bytes) {}
  QuicPacketNumber packet_number;
  QuicPacketLength bytes_lost;
};
using LostPacketVector = std::vector<LostPacket>;

class SendAlgorithmInterface {
 public:
  struct NetworkParams {
    NetworkParams() = default;
    NetworkParams(QuicBandwidth bw, QuicTime::Delta rtt, bool conservative)
        : bandwidth(bw), rtt(rtt), allow_cwnd_to_decrease(conservative) {}
    QuicBandwidth bandwidth = QuicBandwidth::Zero();
    QuicTime::Delta rtt = QuicTime::Delta::Zero();
    bool allow_cwnd_to_decrease = false;
  };

  // Controllers of types 0 to 7; none for any other type.  The previous
  // controller is only read (a BBRv2 replacing a BBR takes over its model).
  static SendAlgorithmInterface* Create(const QuicClock* clock, const RttStats* rtt_stats,
                                        const QuicUnackedPacketMap* unacked_packets,
                                        CongestionControlType type, QuicRandom* random,
                                        QuicConnectionStats* stats, QuicPacketCount initial_congestion_window,
                                        SendAlgorithmInterface* old_send_algorithm);

  virtual ~SendAlgorithmInterface() = default;
  virtual void SetFromConfig(const QuicConfig& config, Perspective perspective) = 0;
  virtual void ApplyConnectionOptions(const QuicTagVector& connection_options) = 0;
  virtual void SetInitialCongestionWindowInPackets(QuicPacketCount packets) = 0;
  // Acknowledged and lost packets of one ACK frame or one loss time-out.
  virtual void OnCongestionEvent(bool rtt_updated, QuicByteCount prior_in_flight, QuicTime event_time,
                                 const AckedPacketVector& acked_packets,
                                 const LostPacketVector& lost_packets) = 0;
  // bytes_in_flight: before this packet.
  virtual void OnPacketSent(QuicTime sent_time, QuicByteCount bytes_in_flight, QuicPacketNumber packet_number,
                            QuicByteCount bytes, HasRetransmittableData is_retransmittable) = 0;
  // The packet will never be acknowledged (its keys are gone).
  virtual void OnPacketNeutered(QuicPacketNumber packet_number) = 0;
  // Persistent congestion (packets_retransmitted true) collapses the window.
  virtual void OnRetransmissionTimeout(bool packets_retransmitted) = 0;
  virtual void OnConnectionMigration() = 0;
  virtual bool CanSend(QuicByteCount bytes_in_flight) = 0;
  virtual QuicBandwidth PacingRate(QuicByteCount bytes_in_flight) const = 0;
  // Zero when there is no estimate.
  virtual QuicBandwidth BandwidthEstimate() const = 0;
  virtual QuicByteCount GetCongestionWindow() const = 0;
  virtual bool InSlowStart() const = 0;
  virtual bool InRecovery() const = 0;
  virtual bool ShouldSendProbingPacket() const = 0;
  virtual QuicByteCount GetSlowStartThreshold() const = 0;
  virtual CongestionControlType GetCongestionControlType() const = 0;
  virtual void AdjustNetworkParameters(const NetworkParams& params) = 0;
  virtual std::string GetDebugState() const = 0;
  virtual void OnApplicationLimited(QuicByteCount bytes_in_flight) = 0;
  virtual void PopulateConnectionStats(QuicConnectionStats* stats) const = 0;

  // The system's operations follow the kit's, each with a body that keeps
  // a controller that ignores them working unchanged.
  // Packets to send unpaced after a controller is installed; negative: the
  // pacer's own choice.
  virtual int32_t GetInitialBurstSize() const { return -1; }
  virtual void SetModelSwitch1(bool) {}
  virtual bool InDrain() const { return false; }
  virtual void SetModelValue(uint64_t) {}
  virtual void ClearSendHold() {}
  virtual void SetSendHoldEnabled(bool) {}
  virtual void OnStreamBlockState(QuicStreamBlockState) {}
  virtual void SetRateGuarantee(const QuicRateGuarantee&) {}
  virtual void SetCongestionWindow(uint64_t) {}
  virtual uint64_t GetCurrentCongestionWindow() const { return 0; }
  virtual void SetPacingRate(uint64_t) {}
  virtual void RaiseMaxBandwidth(uint64_t) {}
  virtual void SetMinSendWindow(uint64_t) {}
  virtual void SetGainValue(float) {}
  virtual void SetModelSwitch2(bool) {}
  virtual void SetModelSwitch3(bool) {}
};

}  // namespace quic
