/*
 * Turns local settings into the transport parameters to send, and stores the peer's parameters
 * once they pass validation. Setters fill the values to send, FillTransportParameters copies them
 * out, and ProcessTransportParameters records the other direction. Settings must therefore be
 * complete before the parameters are filled, as later changes do not reach a copy already made.
 */
#include "quic/core/quic_config.h"

#include <algorithm>

namespace quic {

QuicConfig::QuicConfig()
    : idle_network_timeout_(QuicTime::Delta::FromSeconds(30)),
      max_time_before_crypto_handshake_(QuicTime::Delta::FromSeconds(10)),
      max_idle_time_before_crypto_handshake_(QuicTime::Delta::FromSeconds(5)) {}

void QuicConfig::AddConnectionOptionsToSend(const QuicTagVector& options) {
  send_options_.insert(send_options_.end(), options.begin(), options.end());
}

const QuicTagVector& QuicConfig::ReceivedConnectionOptions() const {
  // Static, so the returned reference stays valid when no options have been received.
  static const QuicTagVector kNone;
  return received_options_ ? *received_options_ : kNone;
}

bool QuicConfig::HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const {
  if (perspective == Perspective::IS_CLIENT) return ContainsQuicTag(send_options_, tag);
  return received_options_ && ContainsQuicTag(*received_options_, tag);
}

void QuicConfig::SetInitialStreamFlowControlWindowToSend(uint64_t window) {
  // Raises small requests: 1000 becomes 16384, while 65536 stays as it is.
  stream_window_to_send_ = std::max(window, kMinimumFlowControlSendWindow);
}

void QuicConfig::SetInitialSessionFlowControlWindowToSend(uint64_t window) {
  session_window_to_send_ = std::max(window, kMinimumFlowControlSendWindow);
}

void QuicConfig::FillTransportParameters(Perspective perspective, TransportParameters* p) const {
  *p = TransportParameters();
  p->perspective = perspective;
  // Truncates to whole milliseconds. A timeout under 1 ms becomes 0, which in QUIC means no idle
  // timeout.
  p->max_idle_timeout_ms = static_cast<uint64_t>(idle_network_timeout_.ToMicroseconds() / 1000);
  p->max_udp_payload_size = kMaxIncomingUdpPayloadSize;
  p->initial_max_data = session_window_to_send_;
  p->initial_max_stream_data_bidi_local = stream_window_to_send_;
  p->initial_max_stream_data_bidi_remote = stream_window_to_send_;
  p->initial_max_stream_data_uni = stream_window_to_send_;
  p->initial_max_streams_bidi = max_bidi_streams_to_send_;
  p->initial_max_streams_uni = max_uni_streams_to_send_;
  p->disable_active_migration = migration_disabled_;
  p->max_datagram_frame_size = max_datagram_frame_size_to_send_;
  p->initial_source_connection_id = initial_scid_to_send_;
  // QUIC forbids a client to send these four parameters, so they are filled in for a server only.
  if (perspective == Perspective::IS_SERVER) {
    p->original_destination_connection_id = original_dcid_to_send_;
    p->retry_source_connection_id = retry_scid_to_send_;
    p->stateless_reset_token = reset_token_to_send_;
    p->preferred_address = preferred_address_to_send_;
  }
  if (!send_options_.empty()) p->connection_options = send_options_;
}

QuicErrorCode QuicConfig::ProcessTransportParameters(const TransportParameters& params,
                                                     bool is_resumption, std::string* details) {
  // Validation comes before any assignment, so rejected parameters leave the earlier state
  // untouched.
  if (!params.AreValid(details)) return QUIC_TRANSPORT_PARAMETER_ERROR;
  // Remembered parameters of a resumed session carry no connection ids;
  // the fresh ones come with the handshake.
  received_ = params;
  // Unlike received_, earlier options survive when the new parameters carry none.
  if (params.connection_options) received_options_ = params.connection_options;
  // Remembered parameters are usable early but do not count as negotiated; only those of the live
  // handshake do.
  if (!is_resumption) negotiated_ = true;
  return QUIC_NO_ERROR;
}

QuicTime::Delta QuicConfig::ReceivedIdleTimeout() const {
  return QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(received_.max_idle_timeout_ms) * 1000);
}

}  // namespace quic
