/*
 * Implements the value types of the QUIC core: text forms for logs, translation of error codes and
 * version labels, bandwidth arithmetic, connection id handling and buffer ownership. Most
 * functions depend on nothing but their arguments and members, and the stream operators go through
 * the matching text function so that logs and strings agree. The version functions lean on one
 * another, with labels parsed by rebuilding the label of every supported version. Buffers pass
 * from QuicBuffer into QuicMemSlice, which keeps them alive through a shared owner. The
 * process-wide SimpleBufferAllocator is the one piece of shared state.
 */
#include "quic/core/quic_types.h"

#include <algorithm>
#include <cctype>
#include <cstdio>

#include "quic/core/quic_bandwidth.h"
#include "quic/core/quic_buffer_allocator.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_versions.h"

namespace quic {

// Unpacks the tag from the low byte up, the order MakeQuicTag packs. 0x00000041 gives "A" because
// trailing NULs are dropped, while a NUL between two letters is unprintable and sends the whole
// tag to hex. Tag 0 has no characters left and prints as "00000000".
std::string QuicTagToString(QuicTag tag) {
  char chars[4];
  bool printable = true;
  size_t n = 4;
  for (size_t i = 0; i < 4; ++i) {
    chars[i] = static_cast<char>(tag >> (8 * i));
  }
  while (n > 0 && chars[n - 1] == '\0') --n;
  for (size_t i = 0; i < n; ++i) {
    // The cast matters because isprint is undefined for negative values, which a signed char of
    // 0x80 or above would produce.
    if (!std::isprint(static_cast<unsigned char>(chars[i]))) printable = false;
  }
  if (printable && n > 0) return std::string(chars, n);
  char hex[11];
  std::snprintf(hex, sizeof(hex), "%08x", tag);
  return hex;
}

bool ContainsQuicTag(const QuicTagVector& tags, QuicTag tag) {
  return std::find(tags.begin(), tags.end(), tag) != tags.end();
}

std::string PerspectiveToString(Perspective p) {
  return p == Perspective::IS_SERVER ? "IS_SERVER" : "IS_CLIENT";
}

const char* ENDPOINT(Perspective p) { return p == Perspective::IS_SERVER ? "Server: " : "Client: "; }

std::string EncryptionLevelToString(EncryptionLevel level) {
  switch (level) {
    case ENCRYPTION_INITIAL: return "ENCRYPTION_INITIAL";
    case ENCRYPTION_HANDSHAKE: return "ENCRYPTION_HANDSHAKE";
    case ENCRYPTION_ZERO_RTT: return "ENCRYPTION_ZERO_RTT";
    case ENCRYPTION_FORWARD_SECURE: return "ENCRYPTION_FORWARD_SECURE";
    // Also reached by NUM_ENCRYPTION_LEVELS, a count and not a level, which prints as
    // INVALID_ENCRYPTION_LEVEL(4).
    default: return "INVALID_ENCRYPTION_LEVEL(" + std::to_string(level) + ")";
  }
}

PacketNumberSpace QuicUtilsGetPacketNumberSpace(EncryptionLevel level) {
  switch (level) {
    case ENCRYPTION_INITIAL: return INITIAL_DATA;
    case ENCRYPTION_HANDSHAKE: return HANDSHAKE_DATA;
    // 0-RTT and forward-secure packets share one number space in QUIC, so their packet numbers
    // must come from one sequence. Values outside the enum land here as well.
    default: return APPLICATION_DATA;
  }
}

std::string QuicLongHeaderTypeToString(QuicLongHeaderType type) {
  switch (type) {
    case VERSION_NEGOTIATION: return "VERSION_NEGOTIATION";
    case INITIAL: return "INITIAL";
    case ZERO_RTT_PROTECTED: return "ZERO_RTT_PROTECTED";
    case HANDSHAKE: return "HANDSHAKE";
    case RETRY: return "RETRY";
    default: return "INVALID_PACKET_TYPE";
  }
}

std::string QuicFrameTypeToString(QuicFrameType t) {
  // Indexed by the enum value, so the order must follow QuicFrameType exactly, including the
  // unused 3 and 6. A name missing in the middle would mislabel all later types.
  static const char* const kNames[] = {
      "PADDING_FRAME", "RST_STREAM_FRAME", "CONNECTION_CLOSE_FRAME", "GOAWAY_FRAME",
      "WINDOW_UPDATE_FRAME", "BLOCKED_FRAME", "STOP_WAITING_FRAME", "PING_FRAME",
      "CRYPTO_FRAME", "HANDSHAKE_DONE_FRAME", "STREAM_FRAME", "ACK_FRAME",
      "MTU_DISCOVERY_FRAME", "NEW_CONNECTION_ID_FRAME", "MAX_STREAMS_FRAME",
      "STREAMS_BLOCKED_FRAME", "PATH_RESPONSE_FRAME", "PATH_CHALLENGE_FRAME",
      "STOP_SENDING_FRAME", "MESSAGE_FRAME", "NEW_TOKEN_FRAME", "RETIRE_CONNECTION_ID_FRAME",
      "ACK_FREQUENCY_FRAME", "FEC_FRAME", "FEEDBACK_FRAME", "TIMESTAMP_4DG_FRAME",
  };
  // The bound keeps the lookup inside the 26 entries; 26 itself prints as INVALID_FRAME_TYPE(26).
  if (t < NUM_FRAME_TYPES) return kNames[t];
  return "INVALID_FRAME_TYPE(" + std::to_string(t) + ")";
}

std::string SerializedPacketFateToString(SerializedPacketFate fate) {
  // There is no default, which lets a compiler warn about a fate added without a name; a value
  // outside the enum falls through to the UNKNOWN text.
  switch (fate) {
    case DISCARD: return "DISCARD";
    case COALESCE: return "COALESCE";
    case BUFFER: return "BUFFER";
    case SEND_TO_WRITER: return "SEND_TO_WRITER";
    case LEGACY_VERSION_ENCAPSULATE: return "LEGACY_VERSION_ENCAPSULATE";
    case FAILED_TO_WRITE_COALESCED_PACKET: return "FAILED_TO_WRITE_COALESCED_PACKET";
  }
  return "UNKNOWN(" + std::to_string(fate) + ")";
}

std::string WriteStatusToString(WriteStatus status) {
  switch (status) {
    case WRITE_STATUS_OK: return "WRITE_STATUS_OK";
    case WRITE_STATUS_BLOCKED: return "WRITE_STATUS_BLOCKED";
    case WRITE_STATUS_BLOCKED_DATA_BUFFERED: return "WRITE_STATUS_BLOCKED_DATA_BUFFERED";
    case WRITE_STATUS_ERROR: return "WRITE_STATUS_ERROR";
    case WRITE_STATUS_MSG_TOO_BIG: return "WRITE_STATUS_MSG_TOO_BIG";
    case WRITE_STATUS_FAILED_TO_COALESCE_PACKET: return "WRITE_STATUS_FAILED_TO_COALESCE_PACKET";
    // Takes in WRITE_STATUS_NUM_VALUES, which is a count and prints as UNKNOWN(6).
    default: break;
  }
  return "UNKNOWN(" + std::to_string(status) + ")";
}

std::string MessageStatusToString(MessageStatus status) {
  switch (status) {
    case MESSAGE_STATUS_SUCCESS: return "MESSAGE_STATUS_SUCCESS";
    case MESSAGE_STATUS_ENCRYPTION_NOT_ESTABLISHED: return "MESSAGE_STATUS_ENCRYPTION_NOT_ESTABLISHED";
    case MESSAGE_STATUS_UNSUPPORTED: return "MESSAGE_STATUS_UNSUPPORTED";
    case MESSAGE_STATUS_BLOCKED: return "MESSAGE_STATUS_BLOCKED";
    case MESSAGE_STATUS_TOO_LARGE: return "MESSAGE_STATUS_TOO_LARGE";
    case MESSAGE_STATUS_INTERNAL_ERROR: return "MESSAGE_STATUS_INTERNAL_ERROR";
  }
  return "UNKNOWN(" + std::to_string(status) + ")";
}

std::string TransmissionTypeToString(TransmissionType t) {
  switch (t) {
    case NOT_RETRANSMISSION: return "NOT_RETRANSMISSION";
    case HANDSHAKE_RETRANSMISSION: return "HANDSHAKE_RETRANSMISSION";
    case ALL_ZERO_RTT_RETRANSMISSION: return "ALL_ZERO_RTT_RETRANSMISSION";
    case LOSS_RETRANSMISSION: return "LOSS_RETRANSMISSION";
    case PTO_RETRANSMISSION: return "PTO_RETRANSMISSION";
    case PATH_RETRANSMISSION: return "PATH_RETRANSMISSION";
    case ALL_INITIAL_RETRANSMISSION: return "ALL_INITIAL_RETRANSMISSION";
  }
  return "Unknown(" + std::to_string(t) + ")";
}

// ---- error codes

const char* QuicErrorCodeToString(QuicErrorCode error) {
// Stringizing the enumerator keeps the text equal to the identifier. The results are string
// literals, so callers may keep the pointer without freeing it.
#define KIT_ERR(x) case x: return #x
  switch (error) {
    KIT_ERR(QUIC_NO_ERROR); KIT_ERR(QUIC_INTERNAL_ERROR); KIT_ERR(QUIC_STREAM_DATA_AFTER_TERMINATION);
    KIT_ERR(QUIC_INVALID_PACKET_HEADER); KIT_ERR(QUIC_INVALID_FRAME_DATA);
    KIT_ERR(QUIC_INVALID_RST_STREAM_DATA); KIT_ERR(QUIC_INVALID_CONNECTION_CLOSE_DATA);
    KIT_ERR(QUIC_INVALID_ACK_DATA); KIT_ERR(QUIC_INVALID_VERSION_NEGOTIATION_PACKET);
    KIT_ERR(QUIC_DECRYPTION_FAILURE); KIT_ERR(QUIC_ENCRYPTION_FAILURE); KIT_ERR(QUIC_PACKET_TOO_LARGE);
    KIT_ERR(QUIC_PEER_GOING_AWAY); KIT_ERR(QUIC_INVALID_STREAM_ID); KIT_ERR(QUIC_TOO_MANY_OPEN_STREAMS);
    KIT_ERR(QUIC_PUBLIC_RESET); KIT_ERR(QUIC_INVALID_VERSION); KIT_ERR(QUIC_NETWORK_IDLE_TIMEOUT);
    KIT_ERR(QUIC_PACKET_WRITE_ERROR); KIT_ERR(QUIC_HANDSHAKE_FAILED); KIT_ERR(QUIC_INVALID_STREAM_DATA);
    KIT_ERR(QUIC_MISSING_PAYLOAD); KIT_ERR(QUIC_EMPTY_STREAM_FRAME_NO_FIN); KIT_ERR(QUIC_PACKET_READ_ERROR);
    KIT_ERR(QUIC_INVALID_WINDOW_UPDATE_DATA); KIT_ERR(QUIC_INVALID_BLOCKED_DATA);
    KIT_ERR(QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA); KIT_ERR(QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA);
    KIT_ERR(QUIC_FLOW_CONTROL_INVALID_WINDOW); KIT_ERR(QUIC_HANDSHAKE_TIMEOUT);
    KIT_ERR(QUIC_TOO_MANY_OUTSTANDING_SENT_PACKETS); KIT_ERR(QUIC_TOO_MANY_OUTSTANDING_RECEIVED_PACKETS);
    KIT_ERR(QUIC_CONNECTION_CANCELLED); KIT_ERR(QUIC_FAILED_TO_SERIALIZE_PACKET);
    KIT_ERR(QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS);
    KIT_ERR(QUIC_CONNECTION_MIGRATION_TOO_MANY_CHANGES); KIT_ERR(QUIC_CONNECTION_MIGRATION_NO_NEW_NETWORK);
    KIT_ERR(QUIC_CONNECTION_MIGRATION_NON_MIGRATABLE_STREAM); KIT_ERR(QUIC_TOO_MANY_RTOS);
    KIT_ERR(QUIC_ERROR_MIGRATING_PORT); KIT_ERR(QUIC_TOO_MANY_STREAM_DATA_INTERVALS);
    KIT_ERR(QUIC_STREAM_SEQUENCER_INVALID_STATE); KIT_ERR(QUIC_STREAM_LENGTH_OVERFLOW);
    KIT_ERR(QUIC_CONNECTION_MIGRATION_DISABLED_BY_CONFIG); KIT_ERR(QUIC_CONNECTION_MIGRATION_INTERNAL_ERROR);
    KIT_ERR(QUIC_CONNECTION_MIGRATION_HANDSHAKE_UNCONFIRMED); KIT_ERR(QUIC_INVALID_MESSAGE_DATA);
    KIT_ERR(QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET); KIT_ERR(QUIC_INVALID_NEW_CONNECTION_ID_DATA);
    KIT_ERR(QUIC_INVALID_RETIRE_CONNECTION_ID_DATA); KIT_ERR(QUIC_INVALID_STOP_SENDING_FRAME_DATA);
    KIT_ERR(QUIC_INVALID_PATH_CHALLENGE_DATA); KIT_ERR(QUIC_INVALID_PATH_RESPONSE_DATA);
    KIT_ERR(QUIC_INVALID_MAX_STREAMS_DATA); KIT_ERR(QUIC_INVALID_STREAMS_BLOCKED_DATA);
    KIT_ERR(QUIC_INVALID_NEW_TOKEN); KIT_ERR(QUIC_INVALID_RETRY_PACKET); KIT_ERR(IETF_QUIC_PROTOCOL_VIOLATION);
    KIT_ERR(QUIC_KEY_UPDATE_ERROR); KIT_ERR(QUIC_IETF_GQUIC_ERROR_MISSING);
    KIT_ERR(QUIC_TRANSPORT_PARAMETER_ERROR); KIT_ERR(QUIC_STREAM_STATE_ERROR);
    KIT_ERR(QUIC_CONNECTION_ID_LIMIT_ERROR); KIT_ERR(QUIC_AEAD_LIMIT_REACHED);
    KIT_ERR(QUIC_LAST_ERROR);
  }
#undef KIT_ERR
  // A code with no line above ends up here, so a new error code needs its own KIT_ERR entry to be
  // named in logs.
  return "INVALID_ERROR_CODE";
}

// Folds the detailed internal codes into the few that the QUIC transport defines. Several causes
// share one result, so the translation cannot be reversed.
QuicIetfTransportErrorCodes QuicErrorCodeToTransportErrorCode(QuicErrorCode error) {
  switch (error) {
    case QUIC_NO_ERROR: return NO_IETF_QUIC_ERROR;
    case QUIC_INVALID_FRAME_DATA:
    case QUIC_INVALID_ACK_DATA:
    case QUIC_INVALID_STREAM_DATA:
    case QUIC_INVALID_RST_STREAM_DATA:
    case QUIC_INVALID_CONNECTION_CLOSE_DATA:
    case QUIC_INVALID_WINDOW_UPDATE_DATA:
    case QUIC_INVALID_BLOCKED_DATA:
    case QUIC_INVALID_MESSAGE_DATA:
    case QUIC_INVALID_NEW_CONNECTION_ID_DATA:
    case QUIC_INVALID_RETIRE_CONNECTION_ID_DATA:
    case QUIC_INVALID_STOP_SENDING_FRAME_DATA:
    case QUIC_INVALID_PATH_CHALLENGE_DATA:
    case QUIC_INVALID_PATH_RESPONSE_DATA:
    case QUIC_INVALID_MAX_STREAMS_DATA:
    case QUIC_INVALID_STREAMS_BLOCKED_DATA:
    case QUIC_INVALID_NEW_TOKEN:
      return FRAME_ENCODING_ERROR;
    case QUIC_FLOW_CONTROL_RECEIVED_TOO_MUCH_DATA:
    case QUIC_FLOW_CONTROL_SENT_TOO_MUCH_DATA:
    case QUIC_FLOW_CONTROL_INVALID_WINDOW:
      return FLOW_CONTROL_ERROR;
    case QUIC_INVALID_STREAM_ID:
    case QUIC_TOO_MANY_OPEN_STREAMS:
      return STREAM_LIMIT_ERROR;
    case QUIC_TRANSPORT_PARAMETER_ERROR:
      return TRANSPORT_PARAMETER_ERROR;
    case QUIC_STREAM_STATE_ERROR:
      return STREAM_STATE_ERROR;
    case QUIC_STREAM_LENGTH_OVERFLOW:
    case QUIC_STREAM_DATA_BEYOND_CLOSE_OFFSET:
    case QUIC_STREAM_SEQUENCER_INVALID_STATE:
      return FINAL_SIZE_ERROR;
    case QUIC_INVALID_PACKET_HEADER:
    case IETF_QUIC_PROTOCOL_VIOLATION:
      return PROTOCOL_VIOLATION;
    case QUIC_KEY_UPDATE_ERROR: return KEY_UPDATE_ERROR;
    case QUIC_CONNECTION_ID_LIMIT_ERROR: return CONNECTION_ID_LIMIT_ERROR;
    case QUIC_AEAD_LIMIT_REACHED: return AEAD_LIMIT_REACHED;
    // The crypto range runs from 0x100 to 0x1FF with the TLS alert in the low byte; this mapping
    // gives the start of the range and so carries no particular alert.
    case QUIC_HANDSHAKE_FAILED: return CRYPTO_ERROR_FIRST;
    // Codes without a case of their own, timeouts and write errors among them, become
    // INTERNAL_ERROR, and so does a new code until it is listed above.
    default: return INTERNAL_ERROR;
  }
}

// ---- time

std::string QuicTime::Delta::ToDebuggingValue() const {
  // Picks a larger unit only when nothing is lost and the count is at least 10. 12000000 us prints
  // "12s", 9000000 us prints "9000ms", and 10500 us stays "10500us" because it is not a whole
  // number of milliseconds. The sign is set aside for the choice of unit and kept in the output.
  const int64_t one_ms = 1000, one_s = 1000 * one_ms;
  const int64_t abs_us = us_ < 0 ? -us_ : us_;
  if (abs_us >= 10 * one_s && abs_us % one_s == 0) return std::to_string(us_ / one_s) + "s";
  if (abs_us >= 10 * one_ms && abs_us % one_ms == 0) return std::to_string(us_ / one_ms) + "ms";
  return std::to_string(us_) + "us";
}

std::ostream& operator<<(std::ostream& os, QuicTime::Delta d) { return os << d.ToDebuggingValue(); }
std::ostream& operator<<(std::ostream& os, QuicTime t) { return os << t.ToDebuggingValue(); }

// ---- bandwidth

QuicBandwidth QuicBandwidth::FromBytesAndTimeDelta(QuicByteCount bytes, QuicTime::Delta d) {
  // An empty or negative span has no meaningful rate; returning Zero also avoids the division by
  // zero below.
  if (d.ToMicroseconds() <= 0) return Zero();
  // Floating point keeps bytes * 8 * 1000000 from overflowing 64 bits, which would happen from
  // about 2.3e12 bytes. 1500 bytes in 1000 us give 12000000 bits/s.
  const long double bps = static_cast<long double>(bytes) * 8 * 1000000 / d.ToMicroseconds();
  // The clamp comes before the cast because converting a floating value outside the int64_t range
  // is undefined.
  return QuicBandwidth(bps >= static_cast<long double>(INT64_MAX) ? INT64_MAX : static_cast<int64_t>(bps));
}

QuicByteCount QuicBandwidth::ToBytesPerPeriod(QuicTime::Delta d) const {
  if (d.ToMicroseconds() <= 0) return 0;
  // Inverse of FromBytesAndTimeDelta, with the fraction of a byte dropped: 12000000 bits/s over
  // 1000 us give 1500 bytes.
  return static_cast<QuicByteCount>(static_cast<long double>(bps_) * d.ToMicroseconds() / 8 / 1000000);
}

QuicTime::Delta QuicBandwidth::TransferTime(QuicByteCount bytes) const {
  // At zero bandwidth the transfer never ends, so callers must be ready for an infinite span, even
  // for zero bytes.
  if (bps_ == 0) return QuicTime::Delta::Infinite();
  // Rounded down to whole microseconds; 1500 bytes at 12000000 bits/s take 1000 us.
  return QuicTime::Delta::FromMicroseconds(
      static_cast<int64_t>(static_cast<long double>(bytes) * 8 * 1000000 / bps_));
}

std::string QuicBandwidth::ToDebuggingValue() const {
  char buf[96];
  // Below 80000 bits/s, that is 10000 bytes/s, plain integers are printed; values this small fit
  // the int casts.
  if (bps_ < 80000) {
    std::snprintf(buf, sizeof(buf), "%d bits/s (%d bytes/s)", static_cast<int>(bps_),
                  static_cast<int>(bps_ / 8));
    return buf;
  }
  double divisor;
  char unit;
  // The steps are at 8 times a power of ten, so the byte rate decides the unit: 4000000 prints
  // "4000.00 kbits/s (500.00 kbytes/s)" and 12000000 prints "12.00 Mbits/s (1.50 Mbytes/s)".
  if (bps_ < 8 * 1000 * 1000) {
    divisor = 1e3;
    unit = 'k';
  } else if (bps_ < INT64_C(8) * 1000 * 1000 * 1000) {
    // The comparison above needs the 64-bit constant because 8000000000 does not fit a 32-bit int.
    divisor = 1e6;
    unit = 'M';
  } else {
    divisor = 1e9;
    unit = 'G';
  }
  const double bits = bps_ / divisor;
  std::snprintf(buf, sizeof(buf), "%.2f %cbits/s (%.2f %cbytes/s)", bits, unit, bits / 8, unit);
  return buf;
}

std::ostream& operator<<(std::ostream& os, QuicBandwidth b) { return os << b.ToDebuggingValue(); }

// ---- packet numbers

std::string QuicPacketNumber::ToString() const {
  // An unset number prints as a word, so it cannot be mistaken for a real packet number in a log.
  return IsInitialized() ? std::to_string(n_) : "uninitialized";
}
std::ostream& operator<<(std::ostream& os, QuicPacketNumber pn) { return os << pn.ToString(); }

// ---- connection ids

QuicConnectionId::QuicConnectionId(const char* data, uint8_t length) {
  // Longer input is cut without notice: of 25 bytes the first 20 are kept. A caller that must
  // reject long ids has to check the length beforehand.
  length_ = std::min<uint8_t>(length, kQuicMaxConnectionIdLength);
  // With length 0 data is not touched, so it may be null.
  if (length_ > 0) std::memcpy(data_, data, length_);
}

// Changes the length alone. After growing an id the added bytes hold whatever data_ had there, so
// write them before the id is compared, hashed or printed.
void QuicConnectionId::set_length(uint8_t length) {
  length_ = std::min<uint8_t>(length, kQuicMaxConnectionIdLength);
}

std::string QuicConnectionId::ToString() const {
  // The single digit marks an empty id; a one-byte id of zero prints as "00".
  if (length_ == 0) return "0";
  static const char kHex[] = "0123456789abcdef";
  std::string s;
  s.reserve(2 * length_);
  for (uint8_t i = 0; i < length_; ++i) {
    // Through a signed char, a byte of 0x80 or above would give a negative index into kHex.
    const uint8_t b = static_cast<uint8_t>(data_[i]);
    s.push_back(kHex[b >> 4]);
    s.push_back(kHex[b & 15]);
  }
  return s;
}

size_t QuicConnectionId::Hash() const {
  // FNV-1a
  uint64_t h = 1469598103934665603ull ^ length_;
  // Just the first length_ bytes count, so leftovers behind them do not affect the hash and equal
  // ids hash alike.
  for (uint8_t i = 0; i < length_; ++i) {
    // The cast prevents sign extension, which would flip the upper bits of h for bytes of 0x80 and
    // above.
    h ^= static_cast<uint8_t>(data_[i]);
    h *= 1099511628211ull;
  }
  return static_cast<size_t>(h);
}

// Orders by length first and by unsigned bytes second, so the one-byte id ff sorts before the
// two-byte id 0000. This is a consistent order for map keys, not the order of the printed text.
bool QuicConnectionId::operator<(const QuicConnectionId& o) const {
  if (length_ != o.length_) return length_ < o.length_;
  return std::memcmp(data_, o.data_, length_) < 0;
}

QuicConnectionId EmptyQuicConnectionId() { return QuicConnectionId(); }

QuicConnectionId TestConnectionId(uint64_t n) {
  char bytes[8];
  // Writes the highest byte first, so id 1 prints as 0000000000000001 and ids made here sort in
  // the order of their numbers.
  for (int i = 0; i < 8; ++i) bytes[i] = static_cast<char>(n >> (56 - 8 * i));
  return QuicConnectionId(bytes, 8);
}

std::ostream& operator<<(std::ostream& os, const QuicConnectionId& id) { return os << id.ToString(); }

// ---- versions

bool ParsedQuicVersion::IsKnown() const {
  // Two handshake protocols times two transport versions make the four combinations in
  // AllSupportedVersions; a new version must be added in both places.
  return (handshake_protocol == PROTOCOL_TLS1_3 || handshake_protocol == PROTOCOL_NO_ENCRYPTION) &&
         (transport_version == QUIC_VERSION_46 || transport_version == QUIC_VERSION_IETF_RFC_V1);
}

QuicVersionLabel CreateQuicVersionLabel(ParsedQuicVersion v) {
  // In QUIC a version field of 0 marks a version negotiation packet, so 0 never names a usable
  // version.
  if (!v.IsKnown()) return 0;
  if (v == ParsedQuicVersion::RFCv1()) return 0x00000001;
  // The shifts bind tighter than the ORs: the handshake protocol goes to bit 8 upward and the
  // transport version to the bits below. A transport version above 255 would run into the protocol
  // bits and could make two labels collide.
  return 0x4b580000u | static_cast<uint32_t>(v.handshake_protocol) << 8 |
         static_cast<uint32_t>(v.transport_version);
}

ParsedQuicVersion ParseQuicVersionLabel(QuicVersionLabel label) {
  // Searching with CreateQuicVersionLabel keeps both directions in step without a second table.
  // Label 0 matches nothing, since every listed version is known and has a nonzero label.
  for (const ParsedQuicVersion& v : AllSupportedVersions()) {
    if (CreateQuicVersionLabel(v) == label) return v;
  }
  return ParsedQuicVersion::Unsupported();
}

ParsedQuicVersionVector AllSupportedVersions() {
  // Each entry must satisfy IsKnown; an unknown one would get label 0 and make
  // ParseQuicVersionLabel(0) succeed.
  return {ParsedQuicVersion::RFCv1(),
          ParsedQuicVersion(PROTOCOL_NO_ENCRYPTION, QUIC_VERSION_IETF_RFC_V1),
          ParsedQuicVersion(PROTOCOL_TLS1_3, QUIC_VERSION_46),
          ParsedQuicVersion(PROTOCOL_NO_ENCRYPTION, QUIC_VERSION_46)};
}

std::string ParsedQuicVersionToString(ParsedQuicVersion v) {
  // Tested first so that this version gets its own name and not the letter-and-number form used
  // below.
  if (v == ParsedQuicVersion::RFCv1()) return "RFCv1";
  if (!v.IsKnown()) return "0";
  return std::string(v.handshake_protocol == PROTOCOL_TLS1_3 ? "T" : "N") +
         std::to_string(v.transport_version);
}

std::string QuicVersionLabelToString(QuicVersionLabel label) {
  char buf[11];
  // Eight digits without a prefix, so label 1 prints as "00000001".
  std::snprintf(buf, sizeof(buf), "%08x", label);
  return buf;
}

std::ostream& operator<<(std::ostream& os, const ParsedQuicVersion& v) {
  return os << ParsedQuicVersionToString(v);
}

// ---- buffers

SimpleBufferAllocator* SimpleBufferAllocator::Get() {
  // Created on first use and never deleted, so buffers released during static destruction at exit
  // still find their allocator.
  static SimpleBufferAllocator* allocator = new SimpleBufferAllocator();
  return allocator;
}

QuicBuffer& QuicBuffer::operator=(QuicBuffer&& o) noexcept {
  // Without the self check, Release would free the data that is about to be taken over.
  if (this != &o) {
    // The old memory must go back through the old allocator_, so this has to come before the
    // pointers are overwritten.
    Release();
    allocator_ = o.allocator_;
    data_ = o.data_;
    size_ = o.size_;
    // Emptying the source leaves one owner, so the memory is freed once.
    o.allocator_ = nullptr;
    o.data_ = nullptr;
    o.size_ = 0;
  }
  return *this;
}

QuicBuffer QuicBuffer::Copy(QuicBufferAllocator* allocator, const char* data, size_t size) {
  QuicBuffer b(allocator, size);
  // The guard allows a null data pointer when size is 0.
  if (size > 0) std::memcpy(b.data(), data, size);
  return b;
}

void QuicBuffer::Release() {
  // Memory returns to the allocator it came with. Clearing data_ makes a second call harmless,
  // while allocator_ stays set.
  if (data_ && allocator_) allocator_->Delete(data_);
  data_ = nullptr;
  size_ = 0;
}

QuicMemSlice::QuicMemSlice(QuicBuffer buffer) {
  // An empty buffer gets no shared owner, so nothing is allocated for it.
  if (buffer.empty()) return;
  owner_ = std::make_shared<QuicBuffer>(std::move(buffer));
  // Read from owner_, because buffer was moved from on the line above. The pointer stays valid as
  // long as a shared owner remains.
  data_ = owner_->data();
  length_ = owner_->size();
}

// Copies the bytes, so the caller may free or reuse data as soon as the constructor returns.
QuicMemSlice::QuicMemSlice(const char* data, size_t length)
    : QuicMemSlice(QuicBuffer::Copy(SimpleBufferAllocator::Get(), data, length)) {}

}  // namespace quic
