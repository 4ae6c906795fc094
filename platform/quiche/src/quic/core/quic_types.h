// Value types and enumerations of the QUIC kit.  Numbers are part of the
// kit's interface: callers store and compare them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <ostream>
#include <string>
#include <vector>

namespace quic {

using QuicByteCount = uint64_t;
using QuicPacketCount = uint64_t;
using QuicStreamId = uint64_t;
using QuicStreamOffset = uint64_t;
using QuicPacketLength = uint16_t;
using QuicControlFrameId = uint32_t;
using QuicMessageId = uint32_t;
using QuicDatagramStreamId = uint64_t;
using QuicRstStreamErrorCode = uint64_t;
using QuicVersionLabel = uint32_t;

// Four characters, the first in the lowest byte.
using QuicTag = uint32_t;
using QuicTagVector = std::vector<QuicTag>;

constexpr QuicTag MakeQuicTag(char a, char b, char c, char d) {
  // Going through uint8_t stops a negative char from spreading ones over the higher bytes.
  // MakeQuicTag('A', 'B', 'C', 'D') gives 0x44434241, whose bytes in little-endian memory read
  // ABCD.
  return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
         static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8 |
         static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16 |
         static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24;
}
// Printable tags as their characters (trailing NULs dropped), others as hex.
std::string QuicTagToString(QuicTag tag);
// Linear search; an empty list contains nothing.
bool ContainsQuicTag(const QuicTagVector& tags, QuicTag tag);

enum class Perspective : uint8_t { IS_SERVER, IS_CLIENT };
std::string PerspectiveToString(Perspective p);
// "Client: " or "Server: ", the prefix of the kit's per-endpoint log lines.
const char* ENDPOINT(Perspective p);

enum EncryptionLevel : int8_t {
  ENCRYPTION_INITIAL = 0,
  ENCRYPTION_HANDSHAKE = 1,
  ENCRYPTION_ZERO_RTT = 2,
  ENCRYPTION_FORWARD_SECURE = 3,
  // Evaluates to 4, usable as the size of an array indexed by level. It must stay last, and it is
  // not a level itself.
  NUM_ENCRYPTION_LEVELS,
};
std::string EncryptionLevelToString(EncryptionLevel level);

// QUIC numbers packets separately in each space, so the same packet number can occur once in each
// of the three.
enum PacketNumberSpace : uint8_t {
  INITIAL_DATA = 0,
  HANDSHAKE_DATA = 1,
  APPLICATION_DATA = 2,
  NUM_PACKET_NUMBER_SPACES,
};
// Maps four levels onto three spaces: ENCRYPTION_ZERO_RTT and ENCRYPTION_FORWARD_SECURE both give
// APPLICATION_DATA.
PacketNumberSpace QuicUtilsGetPacketNumberSpace(EncryptionLevel level);

enum PacketHeaderFormat : uint8_t {
  IETF_QUIC_LONG_HEADER_PACKET,
  IETF_QUIC_SHORT_HEADER_PACKET,
};

// These are not the type bits of the wire format: INITIAL is 1 here, while a QUIC version 1 long
// header codes it as 0. Convert when reading or writing a header.
enum QuicLongHeaderType : uint8_t {
  VERSION_NEGOTIATION,
  INITIAL,
  ZERO_RTT_PROTECTED,
  HANDSHAKE,
  RETRY,
  INVALID_PACKET_TYPE,
};
std::string QuicLongHeaderTypeToString(QuicLongHeaderType type);

// Each value is the length in bytes and can be used directly as a count. The packet header carries
// the length minus one, so 4 bytes are sent as 3.
enum QuicPacketNumberLength : uint8_t {
  PACKET_1BYTE_PACKET_NUMBER = 1,
  PACKET_2BYTE_PACKET_NUMBER = 2,
  PACKET_3BYTE_PACKET_NUMBER = 3,
  PACKET_4BYTE_PACKET_NUMBER = 4,
};

// Kit frame types.  23-25 are the system's own frames.  3 and 6 keep their
// numbers free for frames this kit does not speak.
enum QuicFrameType : uint8_t {
  PADDING_FRAME = 0,
  RST_STREAM_FRAME = 1,
  CONNECTION_CLOSE_FRAME = 2,
  GOAWAY_FRAME = 3,
  WINDOW_UPDATE_FRAME = 4,
  BLOCKED_FRAME = 5,
  STOP_WAITING_FRAME = 6,
  PING_FRAME = 7,
  CRYPTO_FRAME = 8,
  HANDSHAKE_DONE_FRAME = 9,
  STREAM_FRAME = 10,
  ACK_FRAME = 11,
  MTU_DISCOVERY_FRAME = 12,
  NEW_CONNECTION_ID_FRAME = 13,
  MAX_STREAMS_FRAME = 14,
  STREAMS_BLOCKED_FRAME = 15,
  PATH_RESPONSE_FRAME = 16,
  PATH_CHALLENGE_FRAME = 17,
  STOP_SENDING_FRAME = 18,
  MESSAGE_FRAME = 19,
  NEW_TOKEN_FRAME = 20,
  RETIRE_CONNECTION_ID_FRAME = 21,
  ACK_FREQUENCY_FRAME = 22,
  FEC_FRAME = 23,
  FEEDBACK_FRAME = 24,
  TIMESTAMP_4DG_FRAME = 25,
  // Becomes 26 and bounds the name table in QuicFrameTypeToString. A new frame type goes before it
  // and needs a name at the same position there.
  NUM_FRAME_TYPES
};
std::string QuicFrameTypeToString(QuicFrameType t);

// Frame type numbers on the wire (RFC 9000 section 19, RFC 9221).
enum QuicIetfFrameType : uint64_t {
  IETF_PADDING = 0x00,
  IETF_PING = 0x01,
  IETF_ACK = 0x02,
  IETF_ACK_ECN = 0x03,
  IETF_RST_STREAM = 0x04,
  IETF_STOP_SENDING = 0x05,
  IETF_CRYPTO = 0x06,
  IETF_NEW_TOKEN = 0x07,
  IETF_STREAM = 0x08,  // 0x08-0x0f, low bits OFF, LEN, FIN
  IETF_MAX_DATA = 0x10,
  IETF_MAX_STREAM_DATA = 0x11,
  IETF_MAX_STREAMS_BIDIRECTIONAL = 0x12,
  IETF_MAX_STREAMS_UNIDIRECTIONAL = 0x13,
  IETF_DATA_BLOCKED = 0x14,
  IETF_STREAM_DATA_BLOCKED = 0x15,
  IETF_STREAMS_BLOCKED_BIDIRECTIONAL = 0x16,
  IETF_STREAMS_BLOCKED_UNIDIRECTIONAL = 0x17,
  IETF_NEW_CONNECTION_ID = 0x18,
  IETF_RETIRE_CONNECTION_ID = 0x19,
  IETF_PATH_CHALLENGE = 0x1a,
  IETF_PATH_RESPONSE = 0x1b,
  IETF_CONNECTION_CLOSE = 0x1c,
  IETF_APPLICATION_CLOSE = 0x1d,
  IETF_HANDSHAKE_DONE = 0x1e,
  // The lowest bit tells the two apart: 0x31 carries a length field, while the data of 0x30 runs
  // to the end of the packet.
  IETF_EXTENSION_MESSAGE_NO_LENGTH_V99 = 0x30,
  IETF_EXTENSION_MESSAGE_V99 = 0x31,
};
// Flags ORed into IETF_STREAM. 0x08 | 0x04 | 0x01 = 0x0d is a frame with an offset and a fin but
// no length, so its data fills the rest of the packet. Without the OFF bit the offset is 0.
constexpr uint8_t IETF_STREAM_FRAME_FIN_BIT = 0x01;
constexpr uint8_t IETF_STREAM_FRAME_LEN_BIT = 0x02;
constexpr uint8_t IETF_STREAM_FRAME_OFF_BIT = 0x04;

// Sent in CONNECTION_CLOSE frames, so the values are fixed by the protocol and must not be
// renumbered. Internal codes reach them through QuicErrorCodeToTransportErrorCode.
enum QuicIetfTransportErrorCodes : uint64_t {
  NO_IETF_QUIC_ERROR = 0x0,
  INTERNAL_ERROR = 0x1,
  CONNECTION_REFUSED = 0x2,
  FLOW_CONTROL_ERROR = 0x3,
  STREAM_LIMIT_ERROR = 0x4,
  STREAM_STATE_ERROR = 0x5,
  FINAL_SIZE_ERROR = 0x6,
  FRAME_ENCODING_ERROR = 0x7,
  TRANSPORT_PARAMETER_ERROR = 0x8,
  CONNECTION_ID_LIMIT_ERROR = 0x9,
  PROTOCOL_VIOLATION = 0xA,
  INVALID_TOKEN = 0xB,
  APPLICATION_ERROR = 0xC,
  CRYPTO_BUFFER_EXCEEDED = 0xD,
  KEY_UPDATE_ERROR = 0xE,
  AEAD_LIMIT_REACHED = 0xF,
  NO_VIABLE_PATH = 0x10,
  // A TLS alert is added to this base: alert 40 becomes 0x128. The range holds the 256 possible
  // alert values.
  CRYPTO_ERROR_FIRST = 0x100,
  CRYPTO_ERROR_LAST = 0x1FF,
};

// Controller numbers of the kit's factory (two more than the kit's own come
// with the extended controller set).
enum CongestionControlType : int {
  kCubicBytes = 0,
  kRenoBytes = 1,
  kBBR = 2,
  kCubic = 3,
  kBBRPlus = 4,
  kBBRv2 = 5,
  kPCC = 6,
  kCCPercept = 7,
};

enum SerializedPacketFate : uint8_t {
  DISCARD = 0,
  COALESCE = 1,
  BUFFER = 2,
  SEND_TO_WRITER = 3,
  LEGACY_VERSION_ENCAPSULATE = 4,
  FAILED_TO_WRITE_COALESCED_PACKET = 5,
};
std::string SerializedPacketFateToString(SerializedPacketFate fate);

enum WriteStatus : int16_t {
  WRITE_STATUS_OK = 0,
  WRITE_STATUS_BLOCKED = 1,
  WRITE_STATUS_BLOCKED_DATA_BUFFERED = 2,
  WRITE_STATUS_ERROR = 3,
  WRITE_STATUS_MSG_TOO_BIG = 4,
  WRITE_STATUS_FAILED_TO_COALESCE_PACKET = 5,
  // A count, not a status; neither IsWriteBlockedStatus nor IsWriteError accepts it.
  WRITE_STATUS_NUM_VALUES = 6,
};
std::string WriteStatusToString(WriteStatus status);
// Together with IsWriteError this splits the six real statuses: two blocked, three errors, and
// WRITE_STATUS_OK, for which both return false.
inline bool IsWriteBlockedStatus(WriteStatus s) {
  return s == WRITE_STATUS_BLOCKED || s == WRITE_STATUS_BLOCKED_DATA_BUFFERED;
}
inline bool IsWriteError(WriteStatus s) {
  return s == WRITE_STATUS_ERROR || s == WRITE_STATUS_MSG_TOO_BIG ||
         s == WRITE_STATUS_FAILED_TO_COALESCE_PACKET;
}

// A default-constructed result reports WRITE_STATUS_ERROR with code 0, so a result nobody filled
// in does not pass for a successful write.
struct WriteResult {
  WriteResult() = default;
  WriteResult(WriteStatus s, int bytes_or_error) : status(s), bytes_written(bytes_or_error) {}
  // Both union members are ints in the same storage, so this comparison covers the error code as
  // well.
  bool operator==(const WriteResult& o) const {
    return status == o.status && bytes_written == o.bytes_written;
  }
  WriteStatus status = WRITE_STATUS_ERROR;
  // Byte count for OK, the error code otherwise.
  union {
    int bytes_written = 0;
    int error_code;
  };
};

enum MessageStatus : int {
  MESSAGE_STATUS_SUCCESS = 0,
  MESSAGE_STATUS_ENCRYPTION_NOT_ESTABLISHED = 1,
  MESSAGE_STATUS_UNSUPPORTED = 2,
  MESSAGE_STATUS_BLOCKED = 3,
  MESSAGE_STATUS_TOO_LARGE = 4,
  MESSAGE_STATUS_INTERNAL_ERROR = 5,
};
std::string MessageStatusToString(MessageStatus status);

// What a stream write handed to the transport: bytes, and whether the fin
// went with them.
struct QuicConsumedData {
  // Zero bytes with fin_consumed true is a meaningful result: only the end of the stream was
  // taken.
  QuicConsumedData(QuicByteCount bytes, bool fin) : bytes_consumed(bytes), fin_consumed(fin) {}
  QuicByteCount bytes_consumed;
  bool fin_consumed;
};

struct MessageResult {
  MessageResult(MessageStatus s, QuicMessageId id) : status(s), message_id(id) {}
  MessageStatus status;
  QuicMessageId message_id;
};

enum ConnectionCloseBehavior : int {
  SILENT_CLOSE = 0,
  SILENT_CLOSE_WITH_CONNECTION_CLOSE_PACKET_SERIALIZED = 1,
  SEND_CONNECTION_CLOSE_PACKET = 2,
};

enum class ConnectionCloseSource : int { FROM_PEER = 0, FROM_SELF = 1 };

// Which kind of close a CONNECTION_CLOSE frame carries.
enum QuicConnectionCloseType : uint8_t {
  // Numbering starts at 1, so a zeroed field matches neither kind.
  IETF_QUIC_TRANSPORT_CONNECTION_CLOSE = 1,
  IETF_QUIC_APPLICATION_CONNECTION_CLOSE = 2,
};

enum TransmissionType : int8_t {
  NOT_RETRANSMISSION = 0,
  HANDSHAKE_RETRANSMISSION = 1,
  ALL_ZERO_RTT_RETRANSMISSION = 2,
  LOSS_RETRANSMISSION = 3,
  PTO_RETRANSMISSION = 4,
  PATH_RETRANSMISSION = 5,
  ALL_INITIAL_RETRANSMISSION = 6,
  // An alias for the highest value, not a further type; move it when a type is appended.
  LAST_TRANSMISSION_TYPE = ALL_INITIAL_RETRANSMISSION,
};
std::string TransmissionTypeToString(TransmissionType t);

// The values equal the two ECN bits of the IP header, where ECT(1) is 01 and ECT(0) is 10, so ECT1
// comes before ECT0.
enum QuicEcnCodepoint : uint8_t { ECN_NOT_ECT = 0, ECN_ECT1 = 1, ECN_ECT0 = 2, ECN_CE = 3 };

struct QuicEcnCounts {
  uint64_t ect0 = 0;
  uint64_t ect1 = 0;
  uint64_t ce = 0;
  bool operator==(const QuicEcnCounts& o) const {
    return ect0 == o.ect0 && ect1 == o.ect1 && ce == o.ce;
  }
};

// Reset code the kit sends for a stream cancelled by its own side.
enum QuicRstStreamErrorCodeValue : uint64_t {
  QUIC_STREAM_NO_ERROR = 0,
  QUIC_ERROR_PROCESSING_STREAM = 1,
  QUIC_MULTIPLE_TERMINATION_OFFSETS = 2,
  QUIC_BAD_APPLICATION_PAYLOAD = 3,
  QUIC_STREAM_CONNECTION_ERROR = 4,
  QUIC_STREAM_PEER_GOING_AWAY = 5,
  QUIC_STREAM_CANCELLED = 6,
};

// The connection id constructor and set_length cut longer lengths down to this value.
constexpr size_t kQuicMaxConnectionIdLength = 20;
constexpr size_t kQuicDefaultConnectionIdLength = 8;
constexpr size_t kMaxOutgoingPacketSize = 1452;
constexpr size_t kMaxIncomingPacketSize = 1500 * 2;
constexpr size_t kQuicStatelessResetTokenLength = 16;
// QUIC requires a client to pad datagrams carrying Initial packets to at least this size.
constexpr size_t kMinIetfInitialPacketSize = 1200;
// Equals 2^62 - 1: a QUIC variable-length integer spends two of its 64 bits on its own length. It
// is the same limit as QuicStreamSequencer::kMaxStreamOffset.
constexpr uint64_t kMaxIetfVarInt = 0x3fffffffffffffffull;

}  // namespace quic
