// Per-connection configuration: what this endpoint sends in its transport
// parameters and what it received from the peer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "algorithm/omnivex_algorithm_config.h"
#include "quic/core/crypto/transport_parameters.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"

namespace quic {

// Flow-control windows below this are raised to it.
constexpr uint64_t kMinimumFlowControlSendWindow = 16 * 1024;
constexpr uint64_t kDefaultFlowControlSendWindow = 16 * 1024;
// The largest datagram the system's reader takes; advertised so that a
// peer's path-MTU probes stay within it.
constexpr uint64_t kMaxIncomingUdpPayloadSize = 1472;
constexpr uint64_t kDefaultMaxStreamsPerConnection = 100;

class QuicConnection;

class QuicConfig {
 public:
  QuicConfig();

  void SetConnectionOptionsToSend(const QuicTagVector& options) { send_options_ = options; }
  void AddConnectionOptionsToSend(const QuicTagVector& options);
  const QuicTagVector& SendConnectionOptions() const { return send_options_; }
  bool HasReceivedConnectionOptions() const { return received_options_.has_value(); }
  const QuicTagVector& ReceivedConnectionOptions() const;
  // Options that steer this client only and are never sent.
  void SetClientConnectionOptions(const QuicTagVector& options) { client_options_ = options; }
  const QuicTagVector& ClientConnectionOptions() const { return client_options_; }
  // Whether the client asked for `tag`: on a client among the options it
  // sends, on a server among those it received.
  bool HasClientSentConnectionOption(QuicTag tag, Perspective perspective) const;

  bool negotiated() const { return negotiated_; }

  void SetIdleNetworkTimeout(QuicTime::Delta timeout) { idle_network_timeout_ = timeout; }
  QuicTime::Delta IdleNetworkTimeout() const { return idle_network_timeout_; }
  void set_max_time_before_crypto_handshake(QuicTime::Delta d) { max_time_before_crypto_handshake_ = d; }
  QuicTime::Delta max_time_before_crypto_handshake() const { return max_time_before_crypto_handshake_; }
  void set_max_idle_time_before_crypto_handshake(QuicTime::Delta d) { max_idle_time_before_crypto_handshake_ = d; }
  QuicTime::Delta max_idle_time_before_crypto_handshake() const { return max_idle_time_before_crypto_handshake_; }

  void SetInitialStreamFlowControlWindowToSend(uint64_t window);
  uint64_t GetInitialStreamFlowControlWindowToSend() const { return stream_window_to_send_; }
  void SetInitialSessionFlowControlWindowToSend(uint64_t window);
  uint64_t GetInitialSessionFlowControlWindowToSend() const { return session_window_to_send_; }
  void SetMaxBidirectionalStreamsToSend(uint64_t n) { max_bidi_streams_to_send_ = n; }
  void SetMaxUnidirectionalStreamsToSend(uint64_t n) { max_uni_streams_to_send_ = n; }
  uint64_t GetMaxBidirectionalStreamsToSend() const { return max_bidi_streams_to_send_; }
  uint64_t GetMaxUnidirectionalStreamsToSend() const { return max_uni_streams_to_send_; }

  void SetDisableConnectionMigration() { migration_disabled_ = true; }
  bool DisableConnectionMigration() const { return migration_disabled_; }

  void SetMaxDatagramFrameSizeToSend(uint64_t size) { max_datagram_frame_size_to_send_ = size; }
  uint64_t GetMaxDatagramFrameSizeToSend() const { return max_datagram_frame_size_to_send_; }
  // Zero: the peer takes no MESSAGE frames.
  uint64_t ReceivedMaxDatagramFrameSize() const { return received_.max_datagram_frame_size; }
  bool PeerSupportsMessageFrames() const { return received_.max_datagram_frame_size > 0; }

  // Connection ids this endpoint puts into its parameters.
  void SetOriginalConnectionIdToSend(const QuicConnectionId& id) { original_dcid_to_send_ = id; }
  void SetInitialSourceConnectionIdToSend(const QuicConnectionId& id) { initial_scid_to_send_ = id; }
  void SetRetrySourceConnectionIdToSend(const QuicConnectionId& id) { retry_scid_to_send_ = id; }
  void SetStatelessResetTokenToSend(const std::string& token) { reset_token_to_send_ = token; }
  void SetPreferredAddressToSend(const TransportParameters::PreferredAddress& pa) { preferred_address_to_send_ = pa; }

  void FillTransportParameters(Perspective perspective, TransportParameters* params) const;
  // Takes the peer's parameters; QUIC_NO_ERROR or the error with *details.
  // The connection-id checks belong to the connection, which knows the ids.
  QuicErrorCode ProcessTransportParameters(const TransportParameters& params, bool is_resumption,
                                           std::string* details);
  const TransportParameters& received_transport_parameters() const { return received_; }
  bool HasReceivedPreferredAddress() const { return received_.preferred_address.has_value(); }
  QuicTime::Delta ReceivedIdleTimeout() const;

  // The system's own: the strategy of the strategy file (false, changing
  // nothing, for a strategy that is not valid) ...
  bool SetAlgorithmConfig(const OmnivexAlgorithmStrategy& strategy);
  const OmnivexAlgorithmStrategy& algorithm_config() const { return algorithm_config_; }
  // ... and the own options in force once negotiated.
  void NegotiateOwnOptions(Perspective perspective, const QuicConnection* connection);
  void AddNegotiatedOption(QuicTag tag);
  bool HasNegotiatedOption(QuicTag tag) const;
  const QuicTagVector& negotiated_options() const { return negotiated_options_; }
  // The peer's options carry `tag` (once negotiated, or at once without a handshake).
  bool PeerEchoed(QuicTag tag) const;
  bool packet_trace_enabled() const { return packet_trace_enabled_; }
  void set_do_handshake(bool on) { do_handshake_ = on; }
  bool do_handshake() const { return do_handshake_; }

 private:
  OmnivexAlgorithmStrategy algorithm_config_;
  QuicTagVector negotiated_options_;
  bool packet_trace_enabled_ = false;
  bool do_handshake_ = true;
  QuicTagVector send_options_;
  std::optional<QuicTagVector> received_options_;
  QuicTagVector client_options_;
  bool negotiated_ = false;
  QuicTime::Delta idle_network_timeout_;
  QuicTime::Delta max_time_before_crypto_handshake_;
  QuicTime::Delta max_idle_time_before_crypto_handshake_;
  uint64_t stream_window_to_send_ = kDefaultFlowControlSendWindow;
  uint64_t session_window_to_send_ = kDefaultFlowControlSendWindow;
  uint64_t max_bidi_streams_to_send_ = kDefaultMaxStreamsPerConnection;
  uint64_t max_uni_streams_to_send_ = kDefaultMaxStreamsPerConnection;
  bool migration_disabled_ = false;
  uint64_t max_datagram_frame_size_to_send_ = 0;
  std::optional<QuicConnectionId> original_dcid_to_send_;
  std::optional<QuicConnectionId> initial_scid_to_send_;
  std::optional<QuicConnectionId> retry_scid_to_send_;
  std::string reset_token_to_send_;
  std::optional<TransportParameters::PreferredAddress> preferred_address_to_send_;
  TransportParameters received_;
};

}  // namespace quic
