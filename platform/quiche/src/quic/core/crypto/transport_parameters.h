// QUIC transport parameters (the TLS extension 0x39), with their wire codec
// and the checks a receiver makes.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_types.h"

namespace quic {

enum TransportParameterId : uint64_t {
  kOriginalDestinationConnectionId = 0x00,
  kMaxIdleTimeout = 0x01,
  kStatelessResetToken = 0x02,
  kMaxUdpPayloadSize = 0x03,
  kInitialMaxData = 0x04,
  kInitialMaxStreamDataBidiLocal = 0x05,
  kInitialMaxStreamDataBidiRemote = 0x06,
  kInitialMaxStreamDataUni = 0x07,
  kInitialMaxStreamsBidi = 0x08,
  kInitialMaxStreamsUni = 0x09,
  kAckDelayExponent = 0x0a,
  kMaxAckDelay = 0x0b,
  kDisableActiveMigration = 0x0c,
  kPreferredAddress = 0x0d,
  kActiveConnectionIdLimit = 0x0e,
  kInitialSourceConnectionId = 0x0f,
  kRetrySourceConnectionId = 0x10,
  kMaxDatagramFrameSize = 0x20,
  // The kit's connection-option tags.  The id is not registered with IANA
  // and lies outside the reserved 31*N+27 range; peers that do not know it
  // ignore it, as every unknown parameter must be ignored.
  kKitConnectionOptions = 0x4b5801,
};

struct TransportParameters {
  struct PreferredAddress {
    uint8_t ipv4_address[4] = {};
    uint16_t ipv4_port = 0;
    uint8_t ipv6_address[16] = {};
    uint16_t ipv6_port = 0;
    QuicConnectionId connection_id;
    std::string stateless_reset_token;  // 16 bytes
    bool operator==(const PreferredAddress& o) const;
    bool operator!=(const PreferredAddress& o) const { return !(*this == o); }
  };

  // Defaults are the protocol's defaults for an absent parameter.
  Perspective perspective = Perspective::IS_CLIENT;
  std::optional<QuicConnectionId> original_destination_connection_id;
  uint64_t max_idle_timeout_ms = 0;
  std::string stateless_reset_token;
  uint64_t max_udp_payload_size = 65527;
  uint64_t initial_max_data = 0;
  uint64_t initial_max_stream_data_bidi_local = 0;
  uint64_t initial_max_stream_data_bidi_remote = 0;
  uint64_t initial_max_stream_data_uni = 0;
  uint64_t initial_max_streams_bidi = 0;
  uint64_t initial_max_streams_uni = 0;
  uint64_t ack_delay_exponent = 3;
  uint64_t max_ack_delay = 25;
  bool disable_active_migration = false;
  std::optional<PreferredAddress> preferred_address;
  uint64_t active_connection_id_limit = 2;
  std::optional<QuicConnectionId> initial_source_connection_id;
  std::optional<QuicConnectionId> retry_source_connection_id;
  uint64_t max_datagram_frame_size = 0;
  std::optional<QuicTagVector> connection_options;

  bool operator==(const TransportParameters& o) const;
  bool operator!=(const TransportParameters& o) const { return !(*this == o); }

  // Checks the values against the protocol's limits and the sender's
  // perspective; on failure *error says which.
  bool AreValid(std::string* error) const;
  // One "name value" pair per parameter present.
  std::vector<std::pair<std::string, std::string>> Describe() const;
};

// Writes the extension body.  False when the parameters are not valid.
bool SerializeTransportParameters(const TransportParameters& in, std::vector<uint8_t>* out);
// Reads the body sent by an endpoint of `sender`.  A repeated or malformed
// parameter, or one the sender may not send, fails with *error set.
bool ParseTransportParameters(Perspective sender, const uint8_t* data, size_t len,
                              TransportParameters* out, std::string* error);

}  // namespace quic
