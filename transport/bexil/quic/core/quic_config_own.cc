// The system's additions to the kit's configuration: the strategy block
// and the own connection options in force on a connection.
#include <algorithm>

#include "quic/core/quic_config.h"

namespace quic {
namespace {

// Reads four characters, so t must have at least that many.
QuicTag T(const char* t) { return MakeQuicTag(t[0], t[1], t[2], t[3]); }

}  // namespace

bool QuicConfig::SetAlgorithmConfig(const OmnivexAlgorithmStrategy& strategy) {
  // An invalid strategy is refused before anything is changed, so the earlier one stays in force.
  if (!strategy.valid()) return false;
  algorithm_config_ = strategy;
  QuicTagVector derived;
  const OmnivexAlgorithmSettings& alg = strategy.algorithm();
  if (alg.has_value()) {
    // Widened before the multiplication so that the product is computed in 64 bits; 64 KB becomes
    // 65536 bytes.
    SetInitialStreamFlowControlWindowToSend(static_cast<uint64_t>(alg.initial_stream_window_kb().value()) * 1024);
    derived.push_back(alg.congestion_window_tag());
  }
  // Unset pacing is not the same as pacing off: DSUP is added just for an explicit false.
  if (strategy.using_pacing().has_value() && !strategy.using_pacing().value()) derived.push_back(T("DSUP"));
  if (!derived.empty()) AddConnectionOptionsToSend(derived);
  return true;
}

bool QuicConfig::PeerEchoed(QuicTag tag) const {
  return (negotiated_ || !do_handshake_) && HasReceivedConnectionOptions() && ContainsQuicTag(ReceivedConnectionOptions(), tag);
}

void QuicConfig::NegotiateOwnOptions(Perspective, const QuicConnection*) {
  // Written for the client: what it sent, and what the server echoed.
  const auto sent = [this](const char* t) { return ContainsQuicTag(SendConnectionOptions(), T(t)); };
  const auto agreed = [&](const char* t) { return sent(t) && PeerEchoed(T(t)); };
  // Takes effect as soon as it is sent; no echo is needed.
  if (sent("NQPL")) packet_trace_enabled_ = true;
  if (agreed("OV01")) AddNegotiatedOption(T("OV01"));
  if (HasNegotiatedOption(T("OV01"))) {
    // These count once OV01 is in force, without an echo of their own.
    for (const char* t : {"SCC0", "SCC1", "SCC2", "SCC3", "SCC4", "SCC5", "SCCX", "DDFC"})
      if (sent(t)) AddNegotiatedOption(T(t));
  }
  if (agreed("OV02")) AddNegotiatedOption(T("OV02"));
  if (agreed("RACK")) AddNegotiatedOption(T("RACK"));
  if (HasNegotiatedOption(T("RACK"))) {
    // The lowest level sent wins: ARC2 and ARC4 together give ARC2.
    for (const char* t : {"ARC1", "ARC2", "ARC3", "ARC4", "ARC5"})
      if (sent(t)) {
        AddNegotiatedOption(T(t));
        break;
      }
  }
}

// Skips a tag already in the list, so negotiating again adds no repeats.
void QuicConfig::AddNegotiatedOption(QuicTag tag) {
  if (!HasNegotiatedOption(tag)) negotiated_options_.push_back(tag);
}

bool QuicConfig::HasNegotiatedOption(QuicTag tag) const { return ContainsQuicTag(negotiated_options_, tag); }

}  // namespace quic
