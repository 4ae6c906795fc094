// What one connection counted: traffic, recovery and the controller.  The
// connection fills the traffic fields, the sent-packet manager the recovery
// and controller ones.
#pragma once

#include <cstddef>
#include <cstdint>

#include "quic/core/quic_bandwidth.h"
#include "quic/core/quic_time.h"

namespace quic {

struct QuicConnectionStats {
  uint64_t bytes_sent = 0;
  uint64_t packets_sent = 0;
  uint64_t bytes_received = 0;
  uint64_t packets_received = 0;  // datagrams
  uint64_t packets_processed = 0;  // packets that opened
  uint64_t packets_dropped = 0;    // duplicates, wrong ids, unopenable
  // Arrived with a lower number than one already received in its space.
  uint64_t packets_reordered = 0;
  uint64_t undecryptable_packets_received = 0;
  uint64_t coalesced_packets_sent = 0;
  uint64_t coalesced_packets_received = 0;
  uint64_t crypto_retransmit_count = 0;  // CRYPTO frames sent again
  uint64_t ping_frames_sent = 0;
  uint64_t key_update_count = 0;
  uint64_t path_challenges_answered = 0;
  // Server: challenges of the client's previous address after it seemed to
  // move, and datagrams held back or dropped for an unvalidated address.
  uint64_t old_path_challenges_sent = 0;
  uint64_t amplification_limited_datagrams = 0;
  bool retry_packet_processed = false;

  // Recovery (sent-packet manager).
  uint64_t packets_retransmitted = 0;   // sent with a retransmission type
  uint64_t bytes_retransmitted = 0;
  uint64_t packets_lost = 0;            // declared lost
  uint64_t bytes_lost = 0;
  // Lost packets that were first transmissions.
  uint64_t original_packets_lost = 0;
  uint64_t packets_spuriously_retransmitted = 0;  // declared lost, then acknowledged
  uint64_t bytes_spuriously_retransmitted = 0;
  uint64_t max_packet_size = 0;         // largest packet sent
  uint64_t mtu_probes_sent = 0;
  uint64_t mtu_probes_lost = 0;
  size_t tlp_count = 0;                 // tail-loss probes: none in this recovery
  size_t rto_count = 0;                 // retransmission time-outs: none, PTO replaces them
  size_t pto_count = 0;
  uint64_t persistent_congestion_count = 0;
  uint32_t slowstart_num_rtts = 0;      // round trips spent in slow start
  uint64_t slowstart_packets_sent = 0;
  QuicTime slowstart_start_time = QuicTime::Zero();
  QuicTime slowstart_end_time = QuicTime::Zero();
  QuicTime drain_start_time = QuicTime::Zero();
  QuicTime drain_end_time = QuicTime::Zero();
  int congestion_control_type = 0;

  // Refreshed by QuicConnection::GetStats.
  int64_t min_rtt_us = 0;
  int64_t srtt_us = 0;
  int64_t latest_rtt_us = 0;
  QuicBandwidth estimated_bandwidth = QuicBandwidth::Zero();

  // The system's own.
  bool is_fec_enabled = false;
  uint8_t current_fec_policy = 0;
  uint64_t fec_actual_bytes_sent = 0;
  uint64_t fec_actual_packets_sent = 0;
  uint64_t fec_bytes_sent = 0;
  uint64_t fec_packets_send = 0;
  uint64_t fec_frames_sent = 0;
  uint64_t fec_packet_lost = 0;
  uint64_t fec_frames_received = 0;
  uint64_t fec_protected_packets_sent = 0;
  uint64_t fec_protected_packets_restored = 0;
  // 1: the client sent "PCCH"; 2: and the peer echoed "OV02".
  uint32_t is_pcch_enabled = 0;
  bool is_redundant_ack_enabled = false;
  int rack_count = 0;
  bool is_redundant_initial_packet_enabled = false;
  int ript_count = 1;
  bool is_report_data = false;
  QuicBandwidth sending_rate = QuicBandwidth::Zero();
  bool is_text_transmission_used = false;
  int cert_type = 0;
  uint64_t application_bytes_sent = 0;
  uint64_t application_sends = 0;
  QuicTime first_application_send_time = QuicTime::Zero();
  uint32_t first_application_stream_id = 0;

  QuicTime connection_creation_time = QuicTime::Zero();
  // Zero until the handshake completes.
  QuicTime handshake_completion_time = QuicTime::Zero();
  QuicTime handshake_confirmed_time = QuicTime::Zero();
};

}  // namespace quic
