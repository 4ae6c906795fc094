// The system's steps of the sent-packet manager's configuration: the
// probing controller asked for by "PCCH", then the strategy of the strategy
// file, which wins.
#include <algorithm>

#include "quic/base/logging.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_sent_packet_manager.h"

namespace quic {
namespace {

// Reads exactly four characters, so the text must have at least that many.
QuicTag SpmTag(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

// The tag counts whichever side sent it. The received list is read only after checking that it
// exists.
bool SentOrReceived(const QuicConfig& config, QuicTag tag) {
  const QuicTagVector& sent = config.SendConnectionOptions();
  if (std::find(sent.begin(), sent.end(), tag) != sent.end()) return true;
  if (!config.HasReceivedConnectionOptions()) return false;
  const QuicTagVector& got = config.ReceivedConnectionOptions();
  return std::find(got.begin(), got.end(), tag) != got.end();
}

}  // namespace

void QuicSentPacketManager::ApplyPcchOption(const QuicConfig& config) {
  if (!config.HasClientSentConnectionOption(SpmTag("PCCH"), perspective_)) return;
  // 2 means the peer echoed "OV02", 1 that it did not; without "PCCH" the field is left untouched.
  stats_->is_pcch_enabled = config.PeerEchoed(SpmTag("OV02")) ? 2 : 1;
  SetSendAlgorithm(kPCC);
}

// The order matters: later steps override earlier ones, so "DSUP" at the end turns pacing off even
// if the strategy turned it on.
void QuicSentPacketManager::ApplyAlgorithmConfig(const QuicConfig& config) {
  const OmnivexAlgorithmStrategy& s = config.algorithm_config();
  if (s.valid()) {
    if (s.algorithm().has_value())
      SetSendAlgorithm(static_cast<CongestionControlType>(s.algorithm().congestion_control_type().value()));
    if (s.using_pacing().has_value()) SetPacingEnabled(s.using_pacing().value());
  }
  static const size_t kTlpLimits[] = {6, 5, 4, 4};
  const uint32_t pdo = s.algorithm().packet_delay_optimizer().value();
  // The value indexes the table, so 2 gives 4 probes and 4 or more leaves the limit as it was.
  if (pdo < 4) {
    max_tail_loss_probes_ = kTlpLimits[pdo];
    VLOG(3) << "OmniVex: PacketDelayOptimizer has been set to PDO" << pdo << " by [ASConfig]";
  }
  const struct { const char* tag; QuicPacketCount packets; } kWindows[] = {
      {"IW03", 3}, {"IW10", 10}, {"IW20", 20}, {"IW50", 50}};
  // Each tag found makes its own call, in rising order: with both "IW10" and "IW50" present, the
  // last call passes 50.
  for (const auto& w : kWindows)
    if (SentOrReceived(config, SpmTag(w.tag))) SetInitialCongestionWindowInPackets(w.packets);
  if (SentOrReceived(config, SpmTag("DSUP"))) SetPacingEnabled(false);
}

}  // namespace quic
