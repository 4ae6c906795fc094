// QUIC versions: a handshake protocol over a transport version.  Every
// version this kit speaks uses the version 1 wire format.
#pragma once

#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

#include "quic/core/quic_types.h"

namespace quic {

enum HandshakeProtocol : int32_t {
  PROTOCOL_UNSUPPORTED = 0,
  PROTOCOL_QUIC_CRYPTO = 1,
  PROTOCOL_TLS1_3 = 2,
  PROTOCOL_NO_ENCRYPTION = 3,
};

enum QuicTransportVersion : int32_t {
  QUIC_VERSION_UNSUPPORTED = 0,
  QUIC_VERSION_46 = 46,
  QUIC_VERSION_IETF_RFC_V1 = 80,
};

struct ParsedQuicVersion {
  HandshakeProtocol handshake_protocol = PROTOCOL_UNSUPPORTED;
  QuicTransportVersion transport_version = QUIC_VERSION_UNSUPPORTED;

  constexpr ParsedQuicVersion() = default;
  constexpr ParsedQuicVersion(HandshakeProtocol hp, QuicTransportVersion tv)
      : handshake_protocol(hp), transport_version(tv) {}
  static constexpr ParsedQuicVersion RFCv1() {
    return ParsedQuicVersion(PROTOCOL_TLS1_3, QUIC_VERSION_IETF_RFC_V1);
  }
  static constexpr ParsedQuicVersion Unsupported() { return ParsedQuicVersion(); }

  bool IsKnown() const;
  // Transport version numbers above 51 are the IETF ones.
  bool HasIetfQuicFrames() const { return transport_version > 51; }
  bool UsesTls() const { return handshake_protocol == PROTOCOL_TLS1_3; }
  bool operator==(const ParsedQuicVersion& o) const {
    return handshake_protocol == o.handshake_protocol && transport_version == o.transport_version;
  }
  bool operator!=(const ParsedQuicVersion& o) const { return !(*this == o); }
};
using ParsedQuicVersionVector = std::vector<ParsedQuicVersion>;

// Version 1 with TLS is 0x00000001; the other combinations have labels of
// this kit's own in the private range 0x4b58xxxx.
QuicVersionLabel CreateQuicVersionLabel(ParsedQuicVersion v);
ParsedQuicVersion ParseQuicVersionLabel(QuicVersionLabel label);
ParsedQuicVersionVector AllSupportedVersions();
std::string ParsedQuicVersionToString(ParsedQuicVersion v);
std::string QuicVersionLabelToString(QuicVersionLabel label);
std::ostream& operator<<(std::ostream& os, const ParsedQuicVersion& v);

}  // namespace quic
