/*
 * Maps a congestion control type to a newly allocated controller, passing on the path's RTT
 * statistics and, where the controller takes them, its window limits. The caller owns the result
 * and must handle null, which an unknown type gives. When one controller replaces another, the old
 * one is consulted only for kBBRv2 and is not deleted here.
 */
#include "quic/core/congestion_control/send_algorithm_interface.h"

#include "quic/core/congestion_control/bbr2_sender.h"
#include "quic/core/congestion_control/bbr_sender.h"
#include "quic/core/congestion_control/pcc_sender.h"
#include "quic/core/congestion_control/percept_hooks.h"
#include "quic/core/congestion_control/tcp_cubic_sender_bytes.h"
#include "quic/core/quic_clock.h"

namespace quic {

SendAlgorithmInterface* SendAlgorithmInterface::Create(const QuicClock* clock, const RttStats* rtt_stats,
                                                       const QuicUnackedPacketMap* unacked_packets,
                                                       CongestionControlType type, QuicRandom* random,
                                                       QuicConnectionStats* stats,
                                                       QuicPacketCount initial_congestion_window,
                                                       SendAlgorithmInterface* old_send_algorithm) {
  const QuicPacketCount max_window = kDefaultMaxCongestionWindowPackets;
  switch (type) {
    case kCubicBytes:
    case kCubic:
      // The bool picks the growth function: false for CUBIC, true for Reno.
      return new TcpCubicSenderBytes(clock, rtt_stats, false, initial_congestion_window, max_window, stats);
    case kRenoBytes:
      return new TcpCubicSenderBytes(clock, rtt_stats, true, initial_congestion_window, max_window, stats);
    // kBBRPlus gets the same class, which reports itself as kBBR, so a later change to kBBRv2
    // still hands over its model.
    case kBBR:
    case kBBRPlus:
      return new BbrSender(clock->ApproximateNow(), rtt_stats, unacked_packets, initial_congestion_window,
                           max_window, random, stats);
    case kBBRv2: {
      const BbrSender* old = nullptr;
      // The type check is what makes the static_cast valid; another kind of old controller, or
      // none, leaves old null.
      if (old_send_algorithm && old_send_algorithm->GetCongestionControlType() == kBBR)
        old = static_cast<const BbrSender*>(old_send_algorithm);
      return new Bbr2Sender(clock->ApproximateNow(), rtt_stats, unacked_packets, initial_congestion_window,
                            max_window, random, stats, old);
    }
    // The initial and maximum windows are not passed to this controller.
    case kPCC:
      return new PccSender(rtt_stats, stats);
    case kCCPercept:
      // None unless the program carries the rate controller.
      return CreatePerceptSender(clock);
    default:
      return nullptr;
  }
}

}  // namespace quic
