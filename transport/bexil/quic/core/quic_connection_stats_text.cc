/*
 * Turns a connection's statistics into a single line of JSON-style text, with the keys in a fixed
 * order. Each value is first made into a string, and AppendStatsItem then decides from that string
 * alone, through IsBare, whether it needs quotes. The stream operator prints the same text, so
 * logs and direct callers see one format. No state is kept between calls.
 */
#include "quic/core/quic_connection_stats_text.h"

#include <sstream>

namespace quic {
namespace {

// Decides by spelling, not by the type the value had: digits with at most one dot count as a
// number. So 1.5 stays bare, while 1.2.3 is quoted because its second dot falls through to the
// digit test and fails. Empty text is quoted too, which keeps a value after the colon.
bool IsBare(const std::string& v) {
  if (v == "true" || v == "false") return true;
  if (v.empty()) return false;
  bool dot = false;
  for (char c : v) {
    if (c == '.' && !dot) {
      dot = true;
      continue;
    }
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// Spelled out because std::to_string would turn a bool into 1 or 0.
std::string B(bool v) { return v ? "true" : "false"; }
template <typename T>
std::string N(T v) {
  return std::to_string(v);
}

}  // namespace

// Name and value are written without escaping, so neither may contain a quote or a backslash.
void AppendStatsItem(std::ostream& os, const char* name, const std::string& value, bool last) {
  os << '"' << name << "\": ";
  if (IsBare(value))
    os << value;
  else
    os << '"' << value << '"';
  if (!last) os << ", ";
}

std::string ConnectionStatsToText(const QuicConnectionStats& s) {
  std::ostringstream os;
  os << "{ ";
  AppendStatsItem(os, "srtt_us", N(s.srtt_us), false);
  AppendStatsItem(os, "min_rtt_us", N(s.min_rtt_us), false);
  AppendStatsItem(os, "packets_sent", N(s.packets_sent), false);
  AppendStatsItem(os, "bytes_sent", N(s.bytes_sent), false);
  AppendStatsItem(os, "packets_received", N(s.packets_received), false);
  AppendStatsItem(os, "bytes_received", N(s.bytes_received), false);
  AppendStatsItem(os, "estimated_bandwidth", s.estimated_bandwidth.ToDebuggingValue(), false);
  AppendStatsItem(os, "packets_retransmitted", N(s.packets_retransmitted), false);
  AppendStatsItem(os, "packets_lost", N(s.packets_lost), false);
  AppendStatsItem(os, "is_fec_enabled", B(s.is_fec_enabled), false);
  // The prefix makes the value text, so it is quoted: policy 2 gives "FEC_SCHEME_2".
  AppendStatsItem(os, "current_fec_policy", "FEC_SCHEME_" + N(static_cast<int>(s.current_fec_policy)), false);
  AppendStatsItem(os, "fec_protected_packets_sent", N(s.fec_protected_packets_sent), false);
  AppendStatsItem(os, "fec_frames_received", N(s.fec_frames_received), false);
  AppendStatsItem(os, "fec_protected_packets_restored", N(s.fec_protected_packets_restored), false);
  AppendStatsItem(os, "fec_actual_bytes_sent", N(s.fec_actual_bytes_sent), false);
  AppendStatsItem(os, "fec_actual_packets_sent", N(s.fec_actual_packets_sent), false);
  AppendStatsItem(os, "fec_packets_send", N(s.fec_packets_send), false);
  AppendStatsItem(os, "fec_frames_sent", N(s.fec_frames_sent), false);
  AppendStatsItem(os, "fec_packet_lost", N(s.fec_packet_lost), false);
  AppendStatsItem(os, "fec_bytes_sent", N(s.fec_bytes_sent), false);
  AppendStatsItem(os, "is_pcch_enabled", N(s.is_pcch_enabled), false);
  AppendStatsItem(os, "sending_rate", s.sending_rate.ToDebuggingValue(), false);
  AppendStatsItem(os, "is_text_transmission_used", B(s.is_text_transmission_used), false);
  AppendStatsItem(os, "cert_type", N(s.cert_type), false);
  // Written only when set, so a missing key means false. The two redundancy groups below work the
  // same way, and their counts appear only together with their flags.
  if (s.is_report_data) AppendStatsItem(os, "is_report_data", B(true), false);
  if (s.is_redundant_ack_enabled) {
    AppendStatsItem(os, "is_redundant_ack_enabled", B(true), false);
    AppendStatsItem(os, "rack_count", N(s.rack_count), false);
  }
  if (s.is_redundant_initial_packet_enabled) {
    AppendStatsItem(os, "is_redundant_initial_packet_enabled", B(true), false);
    AppendStatsItem(os, "ript_count", N(s.ript_count), false);
  }
  AppendStatsItem(os, "congestion_control_type", N(s.congestion_control_type), false);
  AppendStatsItem(os, "max_packet_size", N(s.max_packet_size), false);
  AppendStatsItem(os, "packets_reordered", N(s.packets_reordered), false);
  AppendStatsItem(os, "original_packets_lost", N(s.original_packets_lost), false);
  AppendStatsItem(os, "slowstart_num_rtts", N(s.slowstart_num_rtts), false);
  AppendStatsItem(os, "tlp_count", N(s.tlp_count), false);
  AppendStatsItem(os, "rto_count", N(s.rto_count), false);
  // The item marked last must be one that is written unconditionally; otherwise the text could end
  // in a stray comma. New items belong above it.
  AppendStatsItem(os, "pto_count", N(s.pto_count), true);
  os << " }";
  return os.str();
}

std::ostream& operator<<(std::ostream& os, const QuicConnectionStats& s) { return os << ConnectionStatsToText(s); }

}  // namespace quic
