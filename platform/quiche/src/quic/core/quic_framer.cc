/*
 * Turns datagrams into visitor callbacks and frames into packets. On receipt, ProcessPacket splits
 * a datagram, ProcessOnePacket parses a header, strips its protection and decrypts into
 * decrypted_buffer_, and ProcessFrames reports the frames found there to the visitor. On sending,
 * BuildDataPacket lays out header and frames as plain text, and EncryptInPlace then seals them in
 * the same buffer. Both directions share the key phase state, which moves on when either side
 * starts a key update. A parse function that returns false has ended the work on the datagram,
 * while a visitor that declines a frame just ends that packet.
 */
#include "quic/core/quic_framer.h"

#include "quic/core/quic_fec_frame.h"

#include <algorithm>
#include <cstring>

#include "quic/base/logging.h"
#include "quic/core/frames/quic_feedback_frame.h"
#include "quic/core/crypto/crypto_utils.h"
#include "quic/core/crypto/packet_protection.h"

namespace quic {
namespace {

// A stream ID has 62 bits, and its low two bits name the initiator and the direction, which leaves
// 60 bits to count the streams of one type.
constexpr uint64_t kMaxStreamCount = 1ull << 60;

// The caller masks the value to two bits, so default stands for exactly 3.
QuicLongHeaderType LongTypeFromBits(uint8_t bits) {
  switch (bits) {
    case 0: return INITIAL;
    case 1: return ZERO_RTT_PROTECTED;
    case 2: return HANDSHAKE;
    default: return RETRY;
  }
}

// Inverse of LongTypeFromBits. AppendPacketHeader refuses types other than INITIAL, HANDSHAKE and
// ZERO_RTT_PROTECTED before it calls this, so it never gets the default value.
uint8_t LongTypeBits(QuicLongHeaderType type) {
  switch (type) {
    case INITIAL: return 0;
    case ZERO_RTT_PROTECTED: return 1;
    case HANDSHAKE: return 2;
    default: return 3;
  }
}

// Relies on its caller: ProcessOnePacket has already returned for version negotiation and Retry
// packets, so the default for a long header can only mean 0-RTT.
EncryptionLevel LevelOf(const QuicPacketHeader& h) {
  if (h.form == IETF_QUIC_SHORT_HEADER_PACKET) return ENCRYPTION_FORWARD_SECURE;
  switch (h.long_packet_type) {
    case INITIAL: return ENCRYPTION_INITIAL;
    case HANDSHAKE: return ENCRYPTION_HANDSHAKE;
    default: return ENCRYPTION_ZERO_RTT;
  }
}

// Doubles as the test for known types, because ProcessFrames rejects a type for which this returns
// null. A new frame type needs an entry here as well as a case in the switch there.
const char* IetfFrameName(uint64_t type) {
  // The low three bits of a STREAM type are flags, so eight type values share one name.
  if (type >= IETF_STREAM && type <= IETF_STREAM + 7) return "STREAM";
  switch (type) {
    case IETF_PADDING: return "PADDING";
    case IETF_PING: return "PING";
    case IETF_ACK: case IETF_ACK_ECN: return "ACK";
    case IETF_RST_STREAM: return "RESET_STREAM";
    case IETF_STOP_SENDING: return "STOP_SENDING";
    case IETF_CRYPTO: return "CRYPTO";
    case IETF_NEW_TOKEN: return "NEW_TOKEN";
    case IETF_MAX_DATA: return "MAX_DATA";
    case IETF_MAX_STREAM_DATA: return "MAX_STREAM_DATA";
    case IETF_MAX_STREAMS_BIDIRECTIONAL: case IETF_MAX_STREAMS_UNIDIRECTIONAL: return "MAX_STREAMS";
    case IETF_DATA_BLOCKED: return "DATA_BLOCKED";
    case IETF_STREAM_DATA_BLOCKED: return "STREAM_DATA_BLOCKED";
    case IETF_STREAMS_BLOCKED_BIDIRECTIONAL: case IETF_STREAMS_BLOCKED_UNIDIRECTIONAL: return "STREAMS_BLOCKED";
    case IETF_NEW_CONNECTION_ID: return "NEW_CONNECTION_ID";
    case IETF_RETIRE_CONNECTION_ID: return "RETIRE_CONNECTION_ID";
    case IETF_PATH_CHALLENGE: return "PATH_CHALLENGE";
    case IETF_PATH_RESPONSE: return "PATH_RESPONSE";
    case IETF_CONNECTION_CLOSE: case IETF_APPLICATION_CLOSE: return "CONNECTION_CLOSE";
    case IETF_HANDSHAKE_DONE: return "HANDSHAKE_DONE";
    case IETF_EXTENSION_MESSAGE_NO_LENGTH_V99: case IETF_EXTENSION_MESSAGE_V99: return "DATAGRAM";
    case IETF_FEEDBACK: return "FEEDBACK";
    case IETF_TIMESTAMP_4DG: return "TIMESTAMP_4DG";
    case kFecFrameType: return "FEC";
    default: return nullptr;
  }
}

// RFC 9000, section 12.4, table 3.
bool FrameAllowedAt(uint64_t type, EncryptionLevel level) {
  switch (level) {
    case ENCRYPTION_INITIAL:
    case ENCRYPTION_HANDSHAKE:
      return type == IETF_PADDING || type == IETF_PING || type == IETF_ACK || type == IETF_ACK_ECN ||
             type == IETF_CRYPTO || type == IETF_CONNECTION_CLOSE;
    // ACK, PATH_RESPONSE and RETIRE_CONNECTION_ID answer something the server sent, and
    // HANDSHAKE_DONE and NEW_TOKEN come from a server, so none of them fits in a client's early
    // data.
    case ENCRYPTION_ZERO_RTT:
      return type != IETF_ACK && type != IETF_ACK_ECN && type != IETF_CRYPTO && type != IETF_HANDSHAKE_DONE &&
             type != IETF_NEW_TOKEN && type != IETF_PATH_RESPONSE && type != IETF_RETIRE_CONNECTION_ID;
    default:
      return true;
  }
}

// Gives 0 for a value that is too large for a varint. A size summed from it is then too small, and
// the failure shows up when the writer refuses the value.
size_t VarLen(uint64_t v) { return QuicDataWriter::GetVarInt62Len(v); }

}  // namespace

std::unique_ptr<QuicEncryptedPacket> QuicEncryptedPacket::Copy(std::string_view bytes) {
  // At least one byte is allocated even for empty input; the length passed on is still the real
  // one, 0.
  char* data = new char[bytes.size() ? bytes.size() : 1];
  if (!bytes.empty()) std::memcpy(data, bytes.data(), bytes.size());
  return std::make_unique<QuicEncryptedPacket>(data, bytes.size(), true);
}

// Starts in the first supported version, or in RFCv1 when the list is empty. Keys come later,
// through SetDecrypter and SetEncrypter.
QuicFramer::QuicFramer(const ParsedQuicVersionVector& supported_versions, QuicTime creation_time,
                       Perspective perspective, uint8_t expected_connection_id_length)
    : supported_versions_(supported_versions),
      version_(supported_versions.empty() ? ParsedQuicVersion::RFCv1() : supported_versions.front()),
      creation_time_(creation_time),
      perspective_(perspective),
      expected_connection_id_length_(expected_connection_id_length) {}

QuicFramer::~QuicFramer() = default;

bool QuicFramer::IsSupportedVersion(ParsedQuicVersion version) const {
  for (const ParsedQuicVersion& v : supported_versions_)
    if (v == version) return true;
  return false;
}

void QuicFramer::SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter) {
  decrypter_[level] = std::move(decrypter);
  // A new 1-RTT key starts a new key history. Keys from the old one, and the packet number that
  // marked where its phase began, would make ChooseOneRttDecrypter pick the wrong decrypter if
  // they stayed.
  if (level == ENCRYPTION_FORWARD_SECURE) {
    previous_decrypter_.reset();
    next_decrypter_.reset();
    current_key_phase_first_received_.Clear();
  }
}
void QuicFramer::RemoveDecrypter(EncryptionLevel level) { decrypter_[level].reset(); }
bool QuicFramer::HasDecrypterOfEncryptionLevel(EncryptionLevel level) const { return decrypter_[level] != nullptr; }
void QuicFramer::SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter) {
  encrypter_[level] = std::move(encrypter);
}
void QuicFramer::RemoveEncrypter(EncryptionLevel level) { encrypter_[level].reset(); }
bool QuicFramer::HasEncrypterOfEncryptionLevel(EncryptionLevel level) const { return encrypter_[level] != nullptr; }

// Returns false in every case, so callers can report and fail in one statement. Set
// detailed_error_ before the call, since OnError runs before control comes back.
bool QuicFramer::RaiseError(QuicErrorCode error) {
  error_ = error;
  if (visitor_) visitor_->OnError(this);
  return false;
}

// Depends on current_frame_name_ and current_frame_offset_, which ProcessFrames sets at the start
// of each frame. The offset is the reader's position: it counts from the start of the payload for
// a decrypted packet, but from the start of the header for one given to ProcessRebuiltPacket.
bool QuicFramer::FrameError(QuicErrorCode error, const char* what) {
  detailed_error_ = std::string(what) + " (" + current_frame_name_ + " frame at offset " +
                    std::to_string(current_frame_offset_) + ")";
  return RaiseError(error);
}

// ---- receiving

bool QuicFramer::ProcessPacket(const QuicEncryptedPacket& packet) {
  error_ = QUIC_NO_ERROR;
  detailed_error_.clear();
  if (visitor_) visitor_->OnPacket();
  if (packet.length() > kMaxIncomingPacketSize) {
    detailed_error_ = "Packet too large: " + std::to_string(packet.length());
    return RaiseError(QUIC_PACKET_TOO_LARGE);
  }
  if (packet.length() == 0) {
    detailed_error_ = "Unable to read first byte.";
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  }
  QuicDataReader reader(packet.data(), packet.length());
  // A datagram may hold several packets, such as an INITIAL followed by a HANDSHAKE. The first one
  // fixes the connection ID that the later ones must repeat.
  bool first = true;
  QuicConnectionId first_dcid;
  while (!reader.IsDoneReading()) {
    bool stop = false;
    const size_t before = reader.PreviouslyReadBytes();
    if (!first) {
      // RFC 9000, section 12.2: what follows the first packet must be a
      // long-header packet for the same connection; anything else is dropped.
      uint8_t b;
      QuicConnectionId dcid;
      // A second reader over the same bytes looks ahead, so the main reader does not move if the
      // rest is dropped. In a long header, Seek passes the four version bytes to reach the
      // connection ID.
      QuicDataReader peek(reader.PeekRemainingPayload());
      if (!peek.ReadUInt8(&b)) break;
      const bool same = (b & 0x80) ? peek.Seek(4) && peek.ReadLengthPrefixedConnectionId(&dcid)
                                   : peek.ReadConnectionId(&dcid, expected_connection_id_length_);
      // Leaving the loop here is not an error: the function still returns true, and the packets
      // already handled stand.
      if (!same || dcid != first_dcid) break;
    }
    // A packet that cannot be decrypted also returns true, so the ones behind it get their turn.
    // False means that an error has been raised.
    if (!ProcessOnePacket(&reader, &stop)) return false;
    if (first) {
      first = false;
      first_dcid = last_destination_connection_id_;
    }
    // The comparison with the old position ends the loop if a pass consumed nothing, which would
    // otherwise repeat forever.
    if (stop || reader.PreviouslyReadBytes() == before) break;
  }
  return true;
}

// Handles the packet at the reader's position. The protection layers fix the order of the steps:
// the plain header fields give the length and the level, the level gives the key, header
// protection must come off before the packet number is known, and the full number is an input to
// decryption. stop is set where the rest of the datagram cannot be split into further packets.
bool QuicFramer::ProcessOnePacket(QuicDataReader* reader, bool* stop) {
  const size_t start = reader->PreviouslyReadBytes();
  const std::string_view rest = reader->PeekRemainingPayload();
  QuicPacketHeader header;
  auto header_error = [&](const char* what) {
    detailed_error_ = what;
    return RaiseError(QUIC_INVALID_PACKET_HEADER);
  };
  uint8_t first;
  if (!reader->ReadUInt8(&first)) return header_error("Unable to read first byte.");
  size_t packet_length;
  if (first & 0x80) {
    header.form = IETF_QUIC_LONG_HEADER_PACKET;
    uint32_t label;
    if (!reader->ReadUInt32(&label)) return header_error("Unable to read protocol version.");
    if (!reader->ReadLengthPrefixedConnectionId(&header.destination_connection_id))
      return header_error("Unable to read destination connection ID.");
    if (!reader->ReadLengthPrefixedConnectionId(&header.source_connection_id))
      return header_error("Unable to read source connection ID.");
    // Set here already because the version negotiation, version mismatch and Retry paths return
    // before the later assignment.
    last_destination_connection_id_ = header.destination_connection_id;
    // Version 0 is reserved for version negotiation. It is tested before the fixed bit, because
    // the low seven bits of the first byte carry no meaning in such a packet.
    if (label == 0) {
      header.long_packet_type = VERSION_NEGOTIATION;
      *stop = true;
      return ProcessVersionNegotiation(reader, header);
    }
    header.version_flag = true;
    if (!(first & 0x40)) return header_error("Fixed bit is 0 in long header.");
    const ParsedQuicVersion v = ParseQuicVersionLabel(label);
    // The conditions below depend on their order: the callback may change version_, and the last
    // test then checks that it really became v.
    if (v != version_) {
      // The visitor may switch the framer to a version it also speaks.
      if (!visitor_->OnProtocolVersionMismatch(v) || !IsSupportedVersion(v) || version_ != v) {
        *stop = true;
        return true;
      }
    }
    header.version = v;
    header.long_packet_type = LongTypeFromBits((first >> 4) & 0x03);
    // A Retry has neither a length nor a packet number, so it takes up the rest of the datagram
    // and skips decryption.
    if (header.long_packet_type == RETRY) {
      *stop = true;
      return ProcessRetry(reader, header, rest);
    }
    // Among the types that get this far only INITIAL carries a token, and it sits in front of the
    // length.
    if (header.long_packet_type == INITIAL && !reader->ReadStringPieceVarInt62(&header.retry_token))
      return header_error("Unable to read retry token.");
    uint64_t length;
    // Peeked before the read, since the decoded value does not tell how many bytes its encoding
    // took.
    header.length_length = reader->PeekVarInt62Length();
    if (!reader->ReadVarInt62(&length)) return header_error("Unable to read packet length.");
    // The length covers packet number, payload and tag. Holding it to the bytes left also means
    // that the cast to size_t below loses nothing.
    if (length > reader->BytesRemaining()) return header_error("Packet length exceeds the datagram.");
    header.remaining_packet_length = length;
    // With 30 header bytes read and a length of 100, the packet ends 130 bytes after start.
    packet_length = reader->PreviouslyReadBytes() - start + static_cast<size_t>(length);
  } else {
    if (!(first & 0x40)) return header_error("Fixed bit is 0 in short header.");
    // A short header does not state the size of its connection ID, so
    // expected_connection_id_length_ has to match the IDs the peer uses for this endpoint.
    if (!reader->ReadConnectionId(&header.destination_connection_id, expected_connection_id_length_))
      return header_error("Unable to read destination connection ID.");
    header.version = version_;
    // With no length field, a short-header packet runs to the end of the datagram and so is the
    // last one in it.
    packet_length = rest.size();
  }
  // Relative to this packet and not to the datagram, as the packet may follow others.
  const size_t pn_offset = reader->PreviouslyReadBytes() - start;
  // Moves on to the next packet before any work on this one, so the early returns below leave the
  // reader in the right place. The call cannot fail, because packet_length was held to the bytes
  // available.
  reader->Seek(packet_length - pn_offset);
  const std::string_view packet = rest.substr(0, packet_length);
  const EncryptionLevel level = LevelOf(header);
  header.encryption_level = level;
  last_destination_connection_id_ = header.destination_connection_id;
  const QuicEncryptedPacket encrypted(packet.data(), packet.size());

  if (!visitor_->OnUnauthenticatedPublicHeader(header)) return true;
  QuicDecrypter* hp = decrypter_[level].get();
  // The last argument of the callback tells whether a decrypter was installed for the level: false
  // here, true in the later calls.
  if (!hp) {
    visitor_->OnUndecryptablePacket(encrypted, level, false);
    return true;
  }
  // Only the header changes when its protection comes off; the payload is
  // opened from the datagram itself.
  const size_t header_copy = std::min(packet.size(), pn_offset + 4 + kHeaderProtectionSampleLength);
  // Long enough for the longest packet number, 4 bytes, plus the sample, which starts 4 bytes
  // after pn_offset whatever the real number length is.
  std::memcpy(header_buffer_, packet.data(), header_copy);
  size_t pn_length;
  uint64_t truncated;
  // Uses the decrypter installed for the level, since the key phase bit is itself masked and
  // cannot choose a key yet. QUIC keeps the header protection key across key updates, so this
  // works for each phase.
  if (!RemoveHeaderProtection(hp, header_buffer_, header_copy, pn_offset, &pn_length, &truncated)) {
    // Too short to hold a sample: nothing any key could open.
    ++undecryptable_packets_;
    if (header.form == IETF_QUIC_SHORT_HEADER_PACKET && MaybeStatelessReset(packet, header)) return true;
    visitor_->OnUndecryptablePacket(encrypted, level, true);
    return true;
  }
  const uint8_t unmasked = static_cast<uint8_t>(header_buffer_[0]);
  // Recorded now but acted on only after decryption. Until then the bits are not authenticated,
  // and a damaged packet must not bring down the connection.
  const bool reserved_set = header.form == IETF_QUIC_LONG_HEADER_PACKET ? (unmasked & 0x0c) : (unmasked & 0x18);
  if (header.form == IETF_QUIC_SHORT_HEADER_PACKET) header.key_phase = (unmasked & 0x04) != 0;
  header.packet_number_length = static_cast<QuicPacketNumberLength>(pn_length);
  const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level);
  // The header carries just the low bytes of the number. The rest is inferred from the largest
  // number opened in the same space; a number from another space would give a wrong result, and
  // decryption would fail.
  const uint64_t full = DecodePacketNumber(largest_decrypted_packet_numbers_[space], truncated, 8 * pn_length);
  header.packet_number = QuicPacketNumber(full);
  header.header_length = pn_offset + pn_length;
  if (!visitor_->OnUnauthenticatedHeader(header)) return true;

  // Records which key was picked: 0 for the current phase, 1 for the next, 2 for the previous. The
  // phase changes only after the packet has been opened, as the phase bit alone proves nothing.
  int which = 0;
  QuicDecrypter* decrypter = hp;
  if (level == ENCRYPTION_FORWARD_SECURE) decrypter = ChooseOneRttDecrypter(header.key_phase, full, &which);
  size_t length = 0;
  // The sender authenticated the header before masking it, so the associated data comes from
  // header_buffer_, while the ciphertext is read from the datagram.
  const std::string_view ad(header_buffer_, header.header_length);
  const std::string_view ciphertext(packet.data() + header.header_length, packet.size() - header.header_length);
  if (!decrypter || !decrypter->DecryptPacket(full, ad, ciphertext, decrypted_buffer_, &length,
                                              sizeof(decrypted_buffer_))) {
    ++undecryptable_packets_;
    // A stateless reset looks like a short-header packet that fails to open, so the token is
    // compared before the failure counts towards the integrity limit.
    if (header.form == IETF_QUIC_SHORT_HEADER_PACKET && MaybeStatelessReset(packet, header)) return true;
    // Counts 1-RTT failures alone, and only where a decrypter was tried. With a limit of 3, the
    // fourth failure raises the error.
    if (decrypter && level == ENCRYPTION_FORWARD_SECURE && ++failed_authentications_ > integrity_limit()) {
      detailed_error_ = "Integrity limit reached: " + std::to_string(failed_authentications_) +
                        " packets failed authentication.";
      return RaiseError(QUIC_AEAD_LIMIT_REACHED);
    }
    visitor_->OnUndecryptablePacket(encrypted, level, true);
    return true;
  }
  // Opening a packet with the next key proves that the peer has switched. The keys shift by one
  // place: current becomes previous, kept for late packets, and next becomes current. The current
  // one has to be moved out first, or the second move would destroy it.
  if (which == 1) {
    // The peer's first packet in the next key phase.
    previous_decrypter_ = std::move(decrypter_[ENCRYPTION_FORWARD_SECURE]);
    decrypter_[ENCRYPTION_FORWARD_SECURE] = std::move(next_decrypter_);
    current_key_phase_first_received_ = QuicPacketNumber(full);
    // If this side began the update, DoKeyUpdate has already switched the encrypter and the peer
    // has now followed. Otherwise the peer began it, and sending must switch too, so that the
    // answer goes out in the same phase.
    if (local_key_update_pending_) {
      local_key_update_pending_ = false;
    } else {
      // The keys were already advanced when next_decrypter_ was created, so this asks for the
      // encrypter that belongs to the same new phase.
      std::unique_ptr<QuicEncrypter> encrypter = visitor_->CreateCurrentOneRttEncrypter();
      if (!encrypter) {
        detailed_error_ = "Failed to create the encrypter of the next key phase.";
        return RaiseError(QUIC_KEY_UPDATE_ERROR);
      }
      encrypter_[ENCRYPTION_FORWARD_SECURE] = std::move(encrypter);
      // The confidentiality limit applies to each key separately, and the new key has not sealed a
      // packet yet.
      packets_in_key_phase_ = 0;
      current_key_phase_bit_ = header.key_phase;
      visitor_->OnKeyUpdate(KeyUpdateReason::kRemote);
    }
    receive_key_phase_bit_ = header.key_phase;
    visitor_->OnDecryptedFirstPacketInKeyPhase();
  } else if (level == ENCRYPTION_FORWARD_SECURE && which == 0 &&
             !current_key_phase_first_received_.IsInitialized()) {
    // First packet opened since the 1-RTT key was installed. No update took place, but its number
    // marks where the phase begins, and ChooseOneRttDecrypter needs that mark later.
    current_key_phase_first_received_ = QuicPacketNumber(full);
    visitor_->OnDecryptedFirstPacketInKeyPhase();
  }
  // Updated only once the packet is authenticated. The number of a packet that did not open could
  // shift the window from which DecodePacketNumber derives later numbers.
  largest_decrypted_packet_numbers_[space].UpdateMax(header.packet_number);
  visitor_->OnDecryptedPacket(length, level);
  if (reserved_set) {
    detailed_error_ = "Reserved bits are not zero.";
    return RaiseError(IETF_QUIC_PROTOCOL_VIOLATION);
  }
  // If the visitor declines the header, the packet ends without an error, and OnPacketComplete is
  // not called either.
  if (!visitor_->OnPacketHeader(header)) return true;
  // Even a packet of nothing but padding contains PADDING frames, so an empty payload is
  // malformed.
  if (length == 0) {
    detailed_error_ = "Packet has no frames.";
    return RaiseError(QUIC_MISSING_PAYLOAD);
  }
  QuicDataReader payload(decrypted_buffer_, length);
  if (!ProcessFrames(&payload, level)) return false;
  return EndOfFrames();
}

// Common tail of ProcessOnePacket and ProcessRebuiltPacket. It also runs when the visitor stopped
// the frame loop early, since ProcessFrames returns true then. Clearing the PING flag keeps one
// PING from triggering the extra acknowledgements again on the next packet.
bool QuicFramer::EndOfFrames() {
  // Redundant acknowledgements right after a packet that carried a PING.
  if (redundant_ack_count_ != 0 && visitor_->IsPingSeen()) {
    visitor_->SendPendingAcksRedundantly();
    visitor_->SetPingSeen(false);
  }
  visitor_->OnPacketComplete();
  return true;
}

// Takes a 1-RTT packet that is already plain text, header included, and delivers its frames as if
// it had been decrypted. Keys, key phases and failure counts play no part. The packet number is
// decoded against the largest one opened so far, which this call does not advance. A bad header or
// a refusal by the visitor returns false without raising an error; a malformed frame does raise
// one.
bool QuicFramer::ProcessRebuiltPacket(const char* data, size_t length) {
  error_ = QUIC_NO_ERROR;
  QuicDataReader reader(data, length);
  QuicPacketHeader header;
  uint8_t first;
  if (!reader.ReadUInt8(&first) || (first & 0x80) || !(first & 0x40)) return false;
  if (!reader.ReadConnectionId(&header.destination_connection_id, expected_connection_id_length_)) return false;
  // The low two bits hold the length minus one: 0x41 & 0x03 is 1, so the number takes 2 bytes.
  const size_t pn_length = (first & 0x03) + 1;
  uint64_t truncated;
  if (!reader.ReadBytesToUInt64(pn_length, &truncated)) return false;
  header.form = IETF_QUIC_SHORT_HEADER_PACKET;
  header.version = version_;
  header.encryption_level = ENCRYPTION_FORWARD_SECURE;
  header.key_phase = (first & 0x04) != 0;
  header.packet_number_length = static_cast<QuicPacketNumberLength>(pn_length);
  const PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(ENCRYPTION_FORWARD_SECURE);
  header.packet_number =
      QuicPacketNumber(DecodePacketNumber(largest_decrypted_packet_numbers_[space], truncated, 8 * pn_length));
  header.header_length = reader.PreviouslyReadBytes();
  if (first & 0x18) return false;  // reserved bits
  if (!visitor_->OnUnauthenticatedPublicHeader(header)) return false;
  visitor_->OnDecryptedPacket(length - header.header_length, ENCRYPTION_FORWARD_SECURE);
  if (!visitor_->OnPacketHeader(header)) return false;
  if (reader.IsDoneReading()) return false;
  if (!ProcessFrames(&reader, ENCRYPTION_FORWARD_SECURE)) return false;
  return EndOfFrames();
}

// The phase bit alternates, so a differing bit can mean the previous phase or the next one, and
// the packet number decides. If the current phase began at packet 100, packet 98 with the other
// bit gets the previous key, while packet 103 gets the next one. Once the previous key is
// discarded, packet 98 is tried with the next key as well.
QuicDecrypter* QuicFramer::ChooseOneRttDecrypter(bool key_phase, uint64_t packet_number, int* which) {
  *which = 0;
  if (key_phase == receive_key_phase_bit_) return decrypter_[ENCRYPTION_FORWARD_SECURE].get();
  if (previous_decrypter_ && current_key_phase_first_received_.IsInitialized() &&
      packet_number < current_key_phase_first_received_.ToUint64()) {
    *which = 2;
    return previous_decrypter_.get();
  }
  // Kept even if the packet then fails to open, so the visitor advances its keys once per phase
  // and not once per packet.
  if (!next_decrypter_) next_decrypter_ = visitor_->AdvanceKeysAndCreateCurrentOneRttDecrypter();
  *which = 1;
  return next_decrypter_.get();
}

// Switches sending to the next key at once, while receiving stays on the current one until the
// peer answers in the new phase; ProcessOnePacket moves the decrypters then. The caller gets false
// if no 1-RTT decrypter exists, an update is still unanswered or the new keys cannot be made.
bool QuicFramer::DoKeyUpdate(KeyUpdateReason reason) {
  // One phase bit can tell only neighbouring phases apart. A second update before the peer has
  // followed the first would bring the bit back to its old value and look like no update.
  if (!decrypter_[ENCRYPTION_FORWARD_SECURE] || local_key_update_pending_ ||
      receive_key_phase_bit_ != current_key_phase_bit_)
    return false;
  // A packet that seemed to be in the next phase may have created this already; asking again would
  // advance the keys twice. The encrypter is requested afterwards, as it depends on the advance.
  if (!next_decrypter_) next_decrypter_ = visitor_->AdvanceKeysAndCreateCurrentOneRttDecrypter();
  std::unique_ptr<QuicEncrypter> encrypter = visitor_->CreateCurrentOneRttEncrypter();
  if (!next_decrypter_ || !encrypter) return false;
  encrypter_[ENCRYPTION_FORWARD_SECURE] = std::move(encrypter);
  packets_in_key_phase_ = 0;
  current_key_phase_bit_ = !current_key_phase_bit_;
  local_key_update_pending_ = true;
  visitor_->OnKeyUpdate(reason);
  return true;
}

void QuicFramer::DiscardPreviousOneRttKeys() { previous_decrypter_.reset(); }

// Compares the tail of an unopenable short-header packet with the reset tokens the visitor knows.
// The smallest reset has 21 bytes: 5 that pass for the start of a short header and the 16-byte
// token. True means the packet was taken as a reset, and the caller then reports nothing more
// about it.
bool QuicFramer::MaybeStatelessReset(std::string_view packet, const QuicPacketHeader& header) {
  // RFC 9000, section 10.3: the last 16 bytes of a packet too short or
  // unopenable may be a reset token.
  if (packet.size() < 21) return false;
  QuicIetfStatelessResetPacket reset;
  reset.header = header;
  // Read from the datagram bytes, since the token of a reset is sent unmasked.
  std::memcpy(reset.stateless_reset_token.data(), packet.data() + packet.size() - kQuicStatelessResetTokenLength,
              kQuicStatelessResetTokenLength);
  if (!visitor_->IsValidStatelessResetToken(reset.stateless_reset_token)) return false;
  visitor_->OnAuthenticatedIetfStatelessResetPacket(reset);
  return true;
}

bool QuicFramer::ProcessVersionNegotiation(QuicDataReader* reader, const QuicPacketHeader& header) {
  const size_t rest = reader->BytesRemaining();
  // Only a client can act on a version negotiation packet. Moving to the end lets the datagram
  // count as read.
  if (perspective_ == Perspective::IS_SERVER) {
    reader->Seek(rest);
    return true;
  }
  // Each label takes 4 bytes, so this test also guarantees that each ReadUInt32 in the loop below
  // succeeds.
  if (rest == 0 || rest % 4 != 0) {
    detailed_error_ = "Version negotiation packet without a whole list of versions.";
    return RaiseError(QUIC_INVALID_VERSION_NEGOTIATION_PACKET);
  }
  QuicVersionNegotiationPacket vn;
  vn.destination_connection_id = header.destination_connection_id;
  vn.source_connection_id = header.source_connection_id;
  while (!reader->IsDoneReading()) {
    uint32_t label;
    reader->ReadUInt32(&label);
    vn.version_labels.push_back(label);
    const ParsedQuicVersion v = ParseQuicVersionLabel(label);
    // Unrecognised labels stay in version_labels, while versions gets just the recognised ones.
    if (v.IsKnown()) vn.versions.push_back(v);
  }
  visitor_->OnVersionNegotiationPacket(vn);
  return true;
}

// Here packet is the whole Retry from its first byte. The visitor receives the token, the 16-byte
// tag and the packet without its tag, which it needs to verify the tag; nothing is verified here.
// The views point into the datagram and end with it.
bool QuicFramer::ProcessRetry(QuicDataReader* reader, const QuicPacketHeader& header, std::string_view packet) {
  const size_t rest = reader->BytesRemaining();
  if (perspective_ == Perspective::IS_SERVER) {
    reader->Seek(rest);
    return true;
  }
  if (rest < 16) {
    detailed_error_ = "Retry packet too short for its integrity tag.";
    return RaiseError(QUIC_INVALID_RETRY_PACKET);
  }
  // With 50 bytes left, the token is the first 34 and the tag the last 16. An empty token passes
  // through as an empty view.
  const std::string_view token = reader->PeekRemainingPayload().substr(0, rest - 16);
  const std::string_view tag = reader->PeekRemainingPayload().substr(rest - 16);
  reader->Seek(rest);
  visitor_->OnRetryPacket(header.source_connection_id, token, tag, packet.substr(0, packet.size() - 16));
  return true;
}

// Parses frames until the payload ends or a visitor callback returns false. True therefore means
// that no error was raised, not that the whole payload was read. Stream, crypto, datagram and
// feedback frames point into the reader's memory, and decrypted_buffer_ is reused for the next
// packet, so a visitor that needs the data later has to copy it.
bool QuicFramer::ProcessFrames(QuicDataReader* reader, EncryptionLevel level) {
  // A member and not a local because the separate frame parsers set it too. Left over from the
  // previous packet, it would end this one before its first frame.
  visitor_stopped_ = false;
  while (!reader->IsDoneReading() && !visitor_stopped_) {
    current_frame_offset_ = reader->PreviouslyReadBytes();
    current_frame_name_ = "unknown";
    // Remembered for the minimal encoding test below. A PING sent as 0x40 0x01 decodes to 1 but
    // took 2 bytes, while VarLen(1) is 1.
    const size_t type_length = reader->PeekVarInt62Length();
    uint64_t type;
    if (!reader->ReadVarInt62(&type)) return FrameError(QUIC_INVALID_FRAME_DATA, "Unable to read frame type.");
    const char* name = IetfFrameName(type);
    if (!name) return FrameError(QUIC_INVALID_FRAME_DATA, "Illegal frame type.");
    current_frame_name_ = name;
    if (type_length != VarLen(type))
      return FrameError(IETF_QUIC_PROTOCOL_VIOLATION, "Frame type is not minimally encoded.");
    if (!FrameAllowedAt(type, level))
      return FrameError(IETF_QUIC_PROTOCOL_VIOLATION, "Frame not allowed at this encryption level.");
    if (perspective_ == Perspective::IS_SERVER && (type == IETF_NEW_TOKEN || type == IETF_HANDSHAKE_DONE))
      return FrameError(IETF_QUIC_PROTOCOL_VIOLATION, "Frame only a server may send.");
    bool go_on = true;
    switch (type) {
      case IETF_PADDING: {
        QuicPaddingFrame f;
        // The first zero byte was consumed as the frame type, hence the 1. A run of zeros becomes
        // one callback, so three zero bytes are reported as num_padding_bytes 3.
        f.num_padding_bytes = 1;
        uint8_t b;
        while (reader->PeekByte(&b) && b == 0) {
          reader->Seek(1);
          ++f.num_padding_bytes;
        }
        go_on = visitor_->OnPaddingFrame(f);
        break;
      }
      case IETF_PING:
        go_on = visitor_->OnPingFrame(QuicPingFrame());
        break;
      case IETF_ACK:
      case IETF_ACK_ECN:
        if (!ProcessAckFrame(reader, type)) return false;
        // ProcessAckFrame has set visitor_stopped_ itself, so go_on has nothing to add. The same
        // holds for the other frames that end in continue.
        continue;
      case IETF_RST_STREAM: {
        QuicRstStreamFrame f;
        if (!reader->ReadVarInt62(&f.stream_id))
          return FrameError(QUIC_INVALID_RST_STREAM_DATA, "Unable to read stream_id.");
        if (!reader->ReadVarInt62(&f.ietf_error_code))
          return FrameError(QUIC_INVALID_RST_STREAM_DATA, "Unable to read rst stream error code.");
        // The final size of the stream, which flow control needs even though the remaining data
        // will not arrive.
        if (!reader->ReadVarInt62(&f.byte_offset))
          return FrameError(QUIC_INVALID_RST_STREAM_DATA, "Unable to read rst stream sent byte offset.");
        go_on = visitor_->OnRstStreamFrame(f);
        break;
      }
      case IETF_STOP_SENDING: {
        QuicStopSendingFrame f;
        if (!reader->ReadVarInt62(&f.stream_id))
          return FrameError(QUIC_INVALID_STOP_SENDING_FRAME_DATA, "Unable to read stream_id.");
        if (!reader->ReadVarInt62(&f.ietf_error_code))
          return FrameError(QUIC_INVALID_STOP_SENDING_FRAME_DATA, "Unable to read stop sending error code.");
        go_on = visitor_->OnStopSendingFrame(f);
        break;
      }
      case IETF_CRYPTO: {
        QuicCryptoFrame f;
        // Each encryption level has its own crypto stream with offsets from 0, so the offset means
        // nothing without the level.
        f.level = level;
        uint64_t len;
        std::string_view data;
        if (!reader->ReadVarInt62(&f.offset)) return FrameError(QUIC_INVALID_FRAME_DATA, "Unable to read crypto data offset.");
        if (!reader->ReadVarInt62(&len) || len > reader->BytesRemaining())
          return FrameError(QUIC_INVALID_FRAME_DATA, "Invalid data length.");
        // Both values are below 2^62, so the sum cannot wrap in 64 bits.
        if (f.offset + len > kMaxIetfVarInt)
          return FrameError(QUIC_INVALID_FRAME_DATA, "Crypto data exceeds the maximum offset.");
        // The length was checked above, so this read cannot fail and its result is not examined.
        reader->ReadStringPiece(&data, static_cast<size_t>(len));
        f.data_length = static_cast<QuicPacketLength>(len);
        f.data_buffer = data.data();
        go_on = visitor_->OnCryptoFrame(f);
        break;
      }
      case IETF_NEW_TOKEN: {
        QuicNewTokenFrame f;
        std::string_view token;
        if (!reader->ReadStringPieceVarInt62(&token))
          return FrameError(QUIC_INVALID_NEW_TOKEN, "Unable to read new token.");
        if (token.empty()) return FrameError(QUIC_INVALID_NEW_TOKEN, "Empty new token.");
        f.token.assign(token.data(), token.size());
        go_on = visitor_->OnNewTokenFrame(f);
        break;
      }
      case IETF_MAX_DATA:
      case IETF_MAX_STREAM_DATA: {
        QuicWindowUpdateFrame f;
        // The two types differ only in the stream ID; for MAX_DATA, stream_id keeps its initial
        // value.
        if (type == IETF_MAX_STREAM_DATA && !reader->ReadVarInt62(&f.stream_id))
          return FrameError(QUIC_INVALID_WINDOW_UPDATE_DATA, "Unable to read stream_id.");
        if (!reader->ReadVarInt62(&f.max_data))
          return FrameError(QUIC_INVALID_WINDOW_UPDATE_DATA, "Unable to read maximum data.");
        go_on = visitor_->OnWindowUpdateFrame(f);
        break;
      }
      case IETF_MAX_STREAMS_BIDIRECTIONAL:
      case IETF_MAX_STREAMS_UNIDIRECTIONAL: {
        QuicMaxStreamsFrame f;
        f.unidirectional = type == IETF_MAX_STREAMS_UNIDIRECTIONAL;
        if (!reader->ReadVarInt62(&f.stream_count))
          return FrameError(QUIC_INVALID_MAX_STREAMS_DATA, "Unable to read stream count.");
        if (f.stream_count > kMaxStreamCount)
          return FrameError(QUIC_INVALID_MAX_STREAMS_DATA, "Stream count above 2^60.");
        go_on = visitor_->OnMaxStreamsFrame(f);
        break;
      }
      case IETF_DATA_BLOCKED:
      case IETF_STREAM_DATA_BLOCKED: {
        QuicBlockedFrame f;
        if (type == IETF_STREAM_DATA_BLOCKED && !reader->ReadVarInt62(&f.stream_id))
          return FrameError(QUIC_INVALID_BLOCKED_DATA, "Unable to read stream_id.");
        if (!reader->ReadVarInt62(&f.offset))
          return FrameError(QUIC_INVALID_BLOCKED_DATA, "Unable to read blocked offset.");
        go_on = visitor_->OnBlockedFrame(f);
        break;
      }
      case IETF_STREAMS_BLOCKED_BIDIRECTIONAL:
      case IETF_STREAMS_BLOCKED_UNIDIRECTIONAL: {
        QuicStreamsBlockedFrame f;
        f.unidirectional = type == IETF_STREAMS_BLOCKED_UNIDIRECTIONAL;
        if (!reader->ReadVarInt62(&f.stream_count))
          return FrameError(QUIC_INVALID_STREAMS_BLOCKED_DATA, "Unable to read stream count.");
        if (f.stream_count > kMaxStreamCount)
          return FrameError(QUIC_INVALID_STREAMS_BLOCKED_DATA, "Stream count above 2^60.");
        go_on = visitor_->OnStreamsBlockedFrame(f);
        break;
      }
      case IETF_NEW_CONNECTION_ID: {
        QuicNewConnectionIdFrame f;
        uint8_t len;
        if (!reader->ReadVarInt62(&f.sequence_number))
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Unable to read sequence number.");
        if (!reader->ReadVarInt62(&f.retire_prior_to))
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Unable to read retire_prior_to.");
        // IDs with a number below retire_prior_to are retired, so a larger value than
        // sequence_number would retire the very ID this frame supplies. Equal values are fine.
        if (f.retire_prior_to > f.sequence_number)
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Retire_prior_to > sequence_number.");
        // len has a value only after the read succeeded, so the order of the tests matters.
        // ReadConnectionId would accept a length of 0, which this frame does not allow.
        if (!reader->ReadUInt8(&len) || len < 1 || len > kQuicMaxConnectionIdLength)
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Invalid new connection ID length.");
        if (!reader->ReadConnectionId(&f.connection_id, len))
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Unable to read new connection ID.");
        if (!reader->ReadBytes(f.stateless_reset_token.data(), kQuicStatelessResetTokenLength))
          return FrameError(QUIC_INVALID_NEW_CONNECTION_ID_DATA, "Can not read new connection ID reset token.");
        go_on = visitor_->OnNewConnectionIdFrame(f);
        break;
      }
      case IETF_RETIRE_CONNECTION_ID: {
        QuicRetireConnectionIdFrame f;
        if (!reader->ReadVarInt62(&f.sequence_number))
          return FrameError(QUIC_INVALID_RETIRE_CONNECTION_ID_DATA, "Unable to read sequence number.");
        go_on = visitor_->OnRetireConnectionIdFrame(f);
        break;
      }
      case IETF_PATH_CHALLENGE: {
        QuicPathChallengeFrame f;
        if (!reader->ReadBytes(f.data_buffer.data(), f.data_buffer.size()))
          return FrameError(QUIC_INVALID_PATH_CHALLENGE_DATA, "Can not read path challenge data.");
        go_on = visitor_->OnPathChallengeFrame(f);
        break;
      }
      case IETF_PATH_RESPONSE: {
        QuicPathResponseFrame f;
        if (!reader->ReadBytes(f.data_buffer.data(), f.data_buffer.size()))
          return FrameError(QUIC_INVALID_PATH_RESPONSE_DATA, "Can not read path response data.");
        go_on = visitor_->OnPathResponseFrame(f);
        break;
      }
      case IETF_CONNECTION_CLOSE:
      case IETF_APPLICATION_CLOSE:
        if (!ProcessConnectionCloseFrame(reader, type)) return false;
        continue;
      case IETF_HANDSHAKE_DONE:
        go_on = visitor_->OnHandshakeDoneFrame(QuicHandshakeDoneFrame());
        break;
      case IETF_EXTENSION_MESSAGE_NO_LENGTH_V99:
      case IETF_EXTENSION_MESSAGE_V99: {
        std::string_view data;
        if (type == IETF_EXTENSION_MESSAGE_V99) {
          if (!reader->ReadStringPieceVarInt62(&data))
            return FrameError(QUIC_INVALID_MESSAGE_DATA, "Unable to read message data.");
        } else {
          // Without a length field the message runs to the end of the packet, so this is also the
          // last pass of the loop.
          data = reader->ReadRemainingPayload();
        }
        go_on = visitor_->OnMessageFrame(
            QuicMessageFrame(0, data.data(), static_cast<QuicPacketLength>(data.size())));
        break;
      }
      case IETF_FEEDBACK: {
        // No length: the payload is the rest of the packet.
        const std::string_view rest = reader->ReadRemainingPayload();
        QuicFeedbackFrame f;
        f.length = static_cast<uint16_t>(rest.size());
        f.data = reinterpret_cast<const uint8_t*>(rest.data());
        go_on = visitor_->OnFeedbackFrame(f);
        break;
      }
      case IETF_TIMESTAMP_4DG: {
        QuicTimeStamp4DGFrame f;
        if (!reader->ReadVarInt62(&f.time_stamp))
          return FrameError(QUIC_INVALID_MESSAGE_DATA, "Unable to read time stamp.");
        go_on = visitor_->OnTimeStamp4DGFrame(f);
        break;
      }
      case kFecFrameType:
        // The reader sets the detail.
        if (!ReadFecFrame(this, reader)) return RaiseError(QUIC_INVALID_FRAME_DATA);
        continue;
      default:
        // Names were checked above, so a value that gets here is a STREAM type or a type that has
        // a name but no case of its own.
        if (type >= IETF_STREAM && type <= IETF_STREAM + 7) {
          if (!ProcessStreamFrame(reader, static_cast<uint8_t>(type))) return false;
          continue;
        }
        return FrameError(QUIC_INVALID_FRAME_DATA, "Illegal frame type.");
    }
    // Frames already delivered stay delivered; just the rest of this packet is skipped.
    if (!go_on) visitor_stopped_ = true;
  }
  return true;
}

// The flag bits in the type decide the layout: offset and length are on the wire only if their
// bits are set, in that order after the stream ID.
bool QuicFramer::ProcessStreamFrame(QuicDataReader* reader, uint8_t frame_type) {
  QuicStreamFrame f;
  f.fin = frame_type & IETF_STREAM_FRAME_FIN_BIT;
  if (!reader->ReadVarInt62(&f.stream_id)) return FrameError(QUIC_INVALID_STREAM_DATA, "Unable to read stream_id.");
  if ((frame_type & IETF_STREAM_FRAME_OFF_BIT) && !reader->ReadVarInt62(&f.offset))
    return FrameError(QUIC_INVALID_STREAM_DATA, "Unable to read stream data offset.");
  // Measured after the stream ID and offset have been read, so without the LEN bit it is exactly
  // the size of the data. With the bit set, the value read below replaces it.
  uint64_t len = reader->BytesRemaining();
  if (frame_type & IETF_STREAM_FRAME_LEN_BIT) {
    if (!reader->ReadVarInt62(&len)) return FrameError(QUIC_INVALID_STREAM_DATA, "Unable to read stream data length.");
    if (len > reader->BytesRemaining()) return FrameError(QUIC_INVALID_STREAM_DATA, "Unable to read frame data.");
  }
  if (f.offset + len > kMaxIetfVarInt)
    return FrameError(QUIC_INVALID_STREAM_DATA, "Stream data exceeds the maximum offset.");
  std::string_view data;
  reader->ReadStringPiece(&data, static_cast<size_t>(len));
  f.data_length = static_cast<QuicPacketLength>(len);
  f.data_buffer = data.data();
  if (!visitor_->OnStreamFrame(f)) visitor_stopped_ = true;
  return true;
}

// Walks the ranges from the highest packet numbers down and reports each as a half-open interval.
// With largest 10 and first range 2 the visitor gets [8, 11); a gap of 1 and a length of 3 then
// give 8 - 1 - 2 = 5 as the next largest and [2, 6). Ranges are reported as they are read, so a
// malformed tail raises its error after earlier ranges were already delivered.
bool QuicFramer::ProcessAckFrame(QuicDataReader* reader, uint64_t frame_type) {
  uint64_t largest, delay, count, first_range;
  if (!reader->ReadVarInt62(&largest)) return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read largest acknowledged.");
  if (!reader->ReadVarInt62(&delay)) return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read ack delay time.");
  if (!reader->ReadVarInt62(&count)) return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read ack block count.");
  if (!reader->ReadVarInt62(&first_range))
    return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read first ack block length.");
  if (first_range > largest) return FrameError(QUIC_INVALID_ACK_DATA, "Underflow with first ack block length.");
  // A delay that cannot be scaled without overflow is reported as infinite and not as an error.
  // With exponent 3, a raw delay of 100 becomes 800 microseconds.
  QuicTime::Delta delay_time = QuicTime::Delta::Infinite();
  if (peer_ack_delay_exponent_ < 63 && delay <= (static_cast<uint64_t>(INT64_MAX) >> peer_ack_delay_exponent_))
    delay_time = QuicTime::Delta::FromMicroseconds(static_cast<int64_t>(delay << peer_ack_delay_exponent_));
  if (!visitor_->OnAckFrameStart(QuicPacketNumber(largest), delay_time)) {
    visitor_stopped_ = true;
    // The rest of the frame stays unread, which does no harm because the loop in ProcessFrames
    // ends as well.
    return true;
  }
  uint64_t smallest = largest - first_range;
  if (!visitor_->OnAckRange(QuicPacketNumber(smallest), QuicPacketNumber(largest + 1))) {
    visitor_stopped_ = true;
    return true;
  }
  for (uint64_t i = 0; i < count; ++i) {
    uint64_t gap, len;
    if (!reader->ReadVarInt62(&gap)) return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read ack block gap.");
    if (!reader->ReadVarInt62(&len)) return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read ack block length.");
    // The gap is stored as the number of missing packets minus one, and one more step leads to the
    // next acknowledged packet, hence the 2. The test has to precede the subtraction, since
    // unsigned values would wrap.
    if (smallest < gap + 2) return FrameError(QUIC_INVALID_ACK_DATA, "Underflow with gap block length.");
    const uint64_t next_largest = smallest - gap - 2;
    if (len > next_largest) return FrameError(QUIC_INVALID_ACK_DATA, "Underflow with ack block length.");
    smallest = next_largest - len;
    if (!visitor_->OnAckRange(QuicPacketNumber(smallest), QuicPacketNumber(next_largest + 1))) {
      visitor_stopped_ = true;
      return true;
    }
  }
  // Left empty for a plain ACK, so the visitor can tell it from an ACK_ECN whose counts are 0.
  std::optional<QuicEcnCounts> ecn;
  if (frame_type == IETF_ACK_ECN) {
    QuicEcnCounts c;
    if (!reader->ReadVarInt62(&c.ect0) || !reader->ReadVarInt62(&c.ect1) || !reader->ReadVarInt62(&c.ce))
      return FrameError(QUIC_INVALID_ACK_DATA, "Unable to read ECN counts.");
    ecn = c;
  }
  if (!visitor_->OnAckFrameEnd(QuicPacketNumber(smallest), ecn)) visitor_stopped_ = true;
  return true;
}

// Reads both kinds of close; the frame type field exists in the transport kind alone. A decimal
// number and a colon at the start of the reason carry a QuicErrorCode, as AppendFrame writes it:
// "25:bad" gives code 25 and the text "bad". Without the prefix, wire code 0 gives QUIC_NO_ERROR
// and another value gives QUIC_IETF_GQUIC_ERROR_MISSING.
bool QuicFramer::ProcessConnectionCloseFrame(QuicDataReader* reader, uint64_t frame_type) {
  QuicConnectionCloseFrame f;
  f.close_type = frame_type == IETF_CONNECTION_CLOSE ? IETF_QUIC_TRANSPORT_CONNECTION_CLOSE
                                                     : IETF_QUIC_APPLICATION_CONNECTION_CLOSE;
  if (!reader->ReadVarInt62(&f.wire_error_code))
    return FrameError(QUIC_INVALID_CONNECTION_CLOSE_DATA, "Unable to read connection close error code.");
  if (frame_type == IETF_CONNECTION_CLOSE && !reader->ReadVarInt62(&f.transport_close_frame_type))
    return FrameError(QUIC_INVALID_CONNECTION_CLOSE_DATA, "Unable to read connection close frame type.");
  std::string_view details;
  if (!reader->ReadStringPieceVarInt62(&details))
    return FrameError(QUIC_INVALID_CONNECTION_CLOSE_DATA, "Unable to read connection close error details.");
  // A kit peer puts its own code first: "25:...".
  f.quic_error_code = f.wire_error_code == 0 ? QUIC_NO_ERROR : QUIC_IETF_GQUIC_ERROR_MISSING;
  size_t digits = 0;
  while (digits < details.size() && digits < 9 && details[digits] >= '0' && details[digits] <= '9') ++digits;
  // The scan stops after nine digits, so the number is at most 999999999 and std::stoi cannot go
  // out of range. Digits without a colon right behind them are ordinary text and stay in the
  // details.
  if (digits > 0 && digits < details.size() && details[digits] == ':') {
    f.quic_error_code = static_cast<QuicErrorCode>(std::stoi(std::string(details.substr(0, digits))));
    details.remove_prefix(digits + 1);
  }
  f.error_details.assign(details.data(), details.size());
  if (!visitor_->OnConnectionCloseFrame(f)) visitor_stopped_ = true;
  return true;
}

// ---- packet numbers

QuicPacketNumberLength QuicFramer::GetMinPacketNumberLength(QuicPacketNumber packet_number,
                                                            QuicPacketNumber largest_acked) {
  // RFC 9000, appendix A.2: twice the span of unacknowledged numbers must fit.
  const uint64_t unacked = largest_acked.IsInitialized() ? packet_number.ToUint64() - largest_acked.ToUint64()
                                                         : packet_number.ToUint64() + 1;
  // 100 unacknowledged numbers need 7 bits, and one more for the doubled span makes 8, so 1 byte
  // is enough; 200 need 8 + 1 = 9 bits and get 2 bytes. packet_number must not be below
  // largest_acked, or the difference wraps and the longest form is chosen.
  int bits = 0;
  for (uint64_t v = unacked; v > 0; v >>= 1) ++bits;  // floor(log2) + 1
  const int bytes = (bits + 1 + 7) / 8;
  if (bytes <= 1) return PACKET_1BYTE_PACKET_NUMBER;
  if (bytes == 2) return PACKET_2BYTE_PACKET_NUMBER;
  if (bytes == 3) return PACKET_3BYTE_PACKET_NUMBER;
  return PACKET_4BYTE_PACKET_NUMBER;
}

// Finds the number nearest to the expected one whose low bits equal truncated_pn. With 8 bits and
// largest 254, 255 is expected; a received 1 gives candidate 1, which is more than half a window
// too low, so the result is 257. With largest 255, 256 is expected; a received 255 gives candidate
// 511, which is too high, so the result is 255.
uint64_t QuicFramer::DecodePacketNumber(QuicPacketNumber largest_pn, uint64_t truncated_pn, size_t pn_nbits) {
  // RFC 9000, appendix A.3.
  const uint64_t expected = largest_pn.IsInitialized() ? largest_pn.ToUint64() + 1 : 0;
  const uint64_t win = 1ull << pn_nbits;
  const uint64_t hwin = win / 2;
  const uint64_t mask = win - 1;
  const uint64_t candidate = (expected & ~mask) | truncated_pn;
  // The second condition here keeps the result within 62 bits, and the one in the next line keeps
  // the subtraction from going below zero.
  if (candidate + hwin <= expected && candidate < (1ull << 62) - win) return candidate + win;
  if (candidate > expected + hwin && candidate >= win) return candidate - win;
  return candidate;
}

// ---- writing

size_t QuicFramer::GetPacketHeaderSize(const QuicPacketHeader& h) {
  if (h.form == IETF_QUIC_SHORT_HEADER_PACKET) return 1 + h.destination_connection_id.length() + h.packet_number_length;
  // One first byte, four version bytes, then each connection ID behind its own length byte. The
  // sum must stay in step with what AppendPacketHeader writes.
  size_t n = 1 + 4 + 1 + h.destination_connection_id.length() + 1 + h.source_connection_id.length();
  if (h.long_packet_type == INITIAL) n += VarLen(h.retry_token.size()) + h.retry_token.size();
  // Counts the width reserved for the length field, not the size its final value would need.
  return n + h.length_length + h.packet_number_length;
}

// Writes the plain header. In a long header the length goes out as 0 at its full reserved width
// and its offset is handed back, so that BuildDataPacket can fill it in once the payload size is
// known. A length_length of 0 makes that write fail. For a short header, length_field_offset is
// not touched.
bool QuicFramer::AppendPacketHeader(const QuicPacketHeader& h, QuicDataWriter* writer, size_t* length_field_offset) {
  const uint8_t pn_bits = static_cast<uint8_t>(h.packet_number_length - 1);
  if (h.packet_number_length < 1 || h.packet_number_length > 4 || !h.packet_number.IsInitialized()) return false;
  if (h.form == IETF_QUIC_LONG_HEADER_PACKET) {
    if (h.long_packet_type != INITIAL && h.long_packet_type != HANDSHAKE && h.long_packet_type != ZERO_RTT_PROTECTED)
      return false;
    const ParsedQuicVersion v = h.version.IsKnown() ? h.version : version_;
    // 0xc0 sets the long form and the fixed bit. A HANDSHAKE packet with a 2-byte number starts
    // with 0xc0 | 2 << 4 | 1 = 0xe1.
    if (!writer->WriteUInt8(0xc0 | LongTypeBits(h.long_packet_type) << 4 | pn_bits) ||
        !writer->WriteUInt32(CreateQuicVersionLabel(v)) ||
        !writer->WriteLengthPrefixedConnectionId(h.destination_connection_id) ||
        !writer->WriteLengthPrefixedConnectionId(h.source_connection_id))
      return false;
    if (h.long_packet_type == INITIAL && !writer->WriteStringPieceVarInt62(h.retry_token)) return false;
    if (length_field_offset) *length_field_offset = writer->length();
    if (!writer->WriteVarInt62WithForcedLength(0, h.length_length)) return false;
  } else {
    // The phase bit comes from the framer and not from h.key_phase, as it has to match the key
    // that EncryptInPlace will use.
    if (!writer->WriteUInt8(0x40 | (current_key_phase_bit_ ? 0x04 : 0) | pn_bits) ||
        !writer->WriteConnectionId(h.destination_connection_id))
      return false;
  }
  // Keeps just the low bytes of the number, the truncation that DecodePacketNumber undoes at the
  // other end.
  return writer->WriteBytesToUInt64(h.packet_number_length, h.packet_number.ToUint64());
}

// Returns the length of the unprotected packet, or 0 on failure. packet_length bounds header and
// frames only; the tag that EncryptInPlace adds needs room beyond the returned length.
size_t QuicFramer::BuildDataPacket(const QuicPacketHeader& header, const QuicFrames& frames, char* buffer,
                                   size_t packet_length, EncryptionLevel level) {
  QuicDataWriter writer(packet_length, buffer);
  size_t length_offset = 0;
  if (!AppendPacketHeader(header, &writer, &length_offset)) {
    detailed_error_ = "Failed to append packet header.";
    return 0;
  }
  const size_t payload_start = writer.length();
  if (!AppendIetfFrames(frames, &writer)) return 0;
  // Header protection samples 16 bytes from four bytes past the start of the
  // packet number, so short payloads are padded.
  const QuicEncrypter* enc = encrypter_[level].get();
  // Until an encrypter is installed, a 16-byte tag is assumed.
  const size_t tag = enc ? enc->GetCiphertextSize(0) : 16;
  const size_t have = header.packet_number_length + (writer.length() - payload_start) + tag;
  // A 1-byte packet number, a 1-byte PING and a 16-byte tag make 18. The sample needs 4 + 16 = 20,
  // so 2 bytes of padding are added.
  if (have < 4 + kHeaderProtectionSampleLength) {
    // The padding goes in front of the frames: the last frame may run to the
    // end of the packet (a STREAM frame without a length).
    const size_t pad = 4 + kHeaderProtectionSampleLength - have;
    const size_t frames_length = writer.length() - payload_start;
    // Appending the padding at the end claims the space and checks the capacity. The frames are
    // then shifted over it, with memmove because the two ranges may overlap, and the gap in front
    // is zeroed, which reads as PADDING frames.
    if (!writer.WritePaddingBytes(pad)) {
      detailed_error_ = "No room to pad a short packet.";
      return 0;
    }
    std::memmove(buffer + payload_start + pad, buffer + payload_start, frames_length);
    std::memset(buffer + payload_start, 0, pad);
  }
  if (header.form == IETF_QUIC_LONG_HEADER_PACKET) {
    // The field counts what follows it: packet number, padding, frames and the tag still to come.
    // The encrypter must therefore not be replaced by one with another tag size before the packet
    // is sealed.
    const uint64_t length = header.packet_number_length + (writer.length() - payload_start) + tag;
    // A small writer over the reserved bytes patches the field in place. The forced width keeps
    // everything behind it where it is.
    QuicDataWriter length_writer(header.length_length, buffer + length_offset);
    if (!length_writer.WriteVarInt62WithForcedLength(length, header.length_length)) {
      detailed_error_ = "Packet length does not fit its field.";
      return 0;
    }
  }
  return writer.length();
}

bool QuicFramer::AppendIetfFrames(const QuicFrames& frames, QuicDataWriter* writer) {
  // Only the final frame may leave out its length; an earlier one would swallow the frames behind
  // it when parsed.
  for (size_t i = 0; i < frames.size(); ++i)
    if (!AppendFrame(frames[i], i + 1 == frames.size(), writer)) return false;
  return true;
}

// With last set, STREAM and DATAGRAM frames drop their length field. GetFrameLength computes sizes
// for the same encodings, so a change here needs one there. On failure the writer may stand in the
// middle of a frame, and the packet has to be given up, as BuildDataPacket does by returning 0.
bool QuicFramer::AppendFrame(const QuicFrame& frame, bool last, QuicDataWriter* w) {
  bool ok = true;
  switch (frame.type) {
    case PADDING_FRAME:
      // A negative count means padding up to the writer's capacity, so no frame can be added after
      // it.
      if (frame.padding_frame.num_padding_bytes < 0)
        w->WritePadding();
      else
        ok = w->WritePaddingBytes(static_cast<size_t>(frame.padding_frame.num_padding_bytes));
      break;
    // On the wire an MTU probe is an ordinary PING.
    case PING_FRAME:
    case MTU_DISCOVERY_FRAME:
      ok = w->WriteVarInt62(IETF_PING);
      break;
    case HANDSHAKE_DONE_FRAME:
      ok = w->WriteVarInt62(IETF_HANDSHAKE_DONE);
      break;
    case STREAM_FRAME: {
      const QuicStreamFrame& f = frame.stream_frame;
      // Offset 0 is expressed by leaving the field out, and the flag and the write below must
      // agree on that, or the reader would take data bytes for an offset.
      const uint8_t type = IETF_STREAM | (f.offset ? IETF_STREAM_FRAME_OFF_BIT : 0) |
                           (last ? 0 : IETF_STREAM_FRAME_LEN_BIT) | (f.fin ? IETF_STREAM_FRAME_FIN_BIT : 0);
      ok = w->WriteUInt8(type) && w->WriteVarInt62(f.stream_id) && (!f.offset || w->WriteVarInt62(f.offset)) &&
           (last || w->WriteVarInt62(f.data_length)) && w->WriteBytes(f.data_buffer, f.data_length);
      break;
    }
    case CRYPTO_FRAME: {
      const QuicCryptoFrame& f = *frame.crypto_frame;
      ok = w->WriteVarInt62(IETF_CRYPTO) && w->WriteVarInt62(f.offset) && w->WriteVarInt62(f.data_length) &&
           w->WriteBytes(f.data_buffer, f.data_length);
      break;
    }
    case ACK_FRAME: {
      const QuicAckFrame& f = *frame.ack_frame;
      const auto& intervals = f.packets.intervals();
      // An ACK has to name at least one packet, and the code below reads intervals.back().
      if (intervals.empty()) {
        ok = false;
        break;
      }
      // Intervals are half-open and ascending, so the largest packet is one below the end of the
      // last interval.
      const uint64_t largest = f.largest_acked.IsInitialized() ? f.largest_acked.ToUint64() : intervals.back().second - 1;
      // An infinite or negative delay goes out as 0. The shift drops the low bits: 1003
      // microseconds with exponent 3 is sent as 125, which the peer turns back into 1000.
      const uint64_t delay = f.ack_delay_time.IsInfinite() || f.ack_delay_time.ToMicroseconds() < 0
                                 ? 0
                                 : static_cast<uint64_t>(f.ack_delay_time.ToMicroseconds()) >> local_ack_delay_exponent_;
      ok = w->WriteVarInt62(f.ecn_counters ? IETF_ACK_ECN : IETF_ACK) && w->WriteVarInt62(largest) &&
           w->WriteVarInt62(delay) && w->WriteVarInt62(intervals.size() - 1) &&
           w->WriteVarInt62(largest - intervals.back().first);
      // Runs backwards because the highest range comes first on the wire. For [2, 6) and [8, 11)
      // the gap is 8 - 6 - 1 = 1 and the length 6 - 1 - 2 = 3, which ProcessAckFrame turns back
      // into [2, 6). Intervals must not touch, or the gap would wrap below zero.
      for (size_t i = intervals.size() - 1; ok && i > 0; --i) {
        const uint64_t gap = intervals[i].first - intervals[i - 1].second - 1;
        ok = w->WriteVarInt62(gap) && w->WriteVarInt62(intervals[i - 1].second - 1 - intervals[i - 1].first);
      }
      if (ok && f.ecn_counters)
        ok = w->WriteVarInt62(f.ecn_counters->ect0) && w->WriteVarInt62(f.ecn_counters->ect1) &&
             w->WriteVarInt62(f.ecn_counters->ce);
      break;
    }
    case RST_STREAM_FRAME: {
      const QuicRstStreamFrame& f = *frame.rst_stream_frame;
      ok = w->WriteVarInt62(IETF_RST_STREAM) && w->WriteVarInt62(f.stream_id) &&
           w->WriteVarInt62(f.ietf_error_code) && w->WriteVarInt62(f.byte_offset);
      break;
    }
    case STOP_SENDING_FRAME:
      ok = w->WriteVarInt62(IETF_STOP_SENDING) && w->WriteVarInt62(frame.stop_sending_frame.stream_id) &&
           w->WriteVarInt62(frame.stop_sending_frame.ietf_error_code);
      break;
    case CONNECTION_CLOSE_FRAME: {
      const QuicConnectionCloseFrame& f = *frame.connection_close_frame;
      const bool transport = f.close_type == IETF_QUIC_TRANSPORT_CONNECTION_CLOSE;
      std::string reason = f.error_details;
      // The internal code travels as a decimal prefix, for example "25:bad", which
      // ProcessConnectionCloseFrame takes off again. The two excluded codes are sent without a
      // prefix.
      if (f.quic_error_code != QUIC_NO_ERROR && f.quic_error_code != QUIC_IETF_GQUIC_ERROR_MISSING)
        reason = std::to_string(static_cast<int>(f.quic_error_code)) + ":" + reason;
      ok = w->WriteVarInt62(transport ? IETF_CONNECTION_CLOSE : IETF_APPLICATION_CLOSE) &&
           w->WriteVarInt62(f.wire_error_code) && (!transport || w->WriteVarInt62(f.transport_close_frame_type)) &&
           w->WriteStringPieceVarInt62(reason);
      break;
    }
    case WINDOW_UPDATE_FRAME: {
      const QuicWindowUpdateFrame& f = frame.window_update_frame;
      // kInvalidStreamId stands for the whole connection, so one frame struct serves both wire
      // types. BLOCKED_FRAME below follows the same convention.
      if (f.stream_id == kInvalidStreamId)
        ok = w->WriteVarInt62(IETF_MAX_DATA) && w->WriteVarInt62(f.max_data);
      else
        ok = w->WriteVarInt62(IETF_MAX_STREAM_DATA) && w->WriteVarInt62(f.stream_id) && w->WriteVarInt62(f.max_data);
      break;
    }
    case BLOCKED_FRAME: {
      const QuicBlockedFrame& f = frame.blocked_frame;
      if (f.stream_id == kInvalidStreamId)
        ok = w->WriteVarInt62(IETF_DATA_BLOCKED) && w->WriteVarInt62(f.offset);
      else
        ok = w->WriteVarInt62(IETF_STREAM_DATA_BLOCKED) && w->WriteVarInt62(f.stream_id) && w->WriteVarInt62(f.offset);
      break;
    }
    case MAX_STREAMS_FRAME:
      ok = w->WriteVarInt62(frame.max_streams_frame.unidirectional ? IETF_MAX_STREAMS_UNIDIRECTIONAL
                                                                   : IETF_MAX_STREAMS_BIDIRECTIONAL) &&
           w->WriteVarInt62(frame.max_streams_frame.stream_count);
      break;
    case STREAMS_BLOCKED_FRAME:
      ok = w->WriteVarInt62(frame.streams_blocked_frame.unidirectional ? IETF_STREAMS_BLOCKED_UNIDIRECTIONAL
                                                                       : IETF_STREAMS_BLOCKED_BIDIRECTIONAL) &&
           w->WriteVarInt62(frame.streams_blocked_frame.stream_count);
      break;
    case NEW_CONNECTION_ID_FRAME: {
      const QuicNewConnectionIdFrame& f = *frame.new_connection_id_frame;
      ok = w->WriteVarInt62(IETF_NEW_CONNECTION_ID) && w->WriteVarInt62(f.sequence_number) &&
           w->WriteVarInt62(f.retire_prior_to) && w->WriteLengthPrefixedConnectionId(f.connection_id) &&
           w->WriteBytes(f.stateless_reset_token.data(), f.stateless_reset_token.size());
      break;
    }
    case RETIRE_CONNECTION_ID_FRAME:
      ok = w->WriteVarInt62(IETF_RETIRE_CONNECTION_ID) &&
           w->WriteVarInt62(frame.retire_connection_id_frame->sequence_number);
      break;
    case PATH_CHALLENGE_FRAME:
      // The 8 bytes have no length field; with the type byte they make up the 9 that
      // GetFrameLength returns.
      ok = w->WriteVarInt62(IETF_PATH_CHALLENGE) && w->WriteBytes(frame.path_challenge_frame.data_buffer.data(), 8);
      break;
    case PATH_RESPONSE_FRAME:
      ok = w->WriteVarInt62(IETF_PATH_RESPONSE) && w->WriteBytes(frame.path_response_frame.data_buffer.data(), 8);
      break;
    case NEW_TOKEN_FRAME:
      ok = w->WriteVarInt62(IETF_NEW_TOKEN) && w->WriteStringPieceVarInt62(frame.new_token_frame->token);
      break;
    case MESSAGE_FRAME: {
      const QuicMessageFrame& f = *frame.message_frame;
      ok = w->WriteVarInt62(last ? IETF_EXTENSION_MESSAGE_NO_LENGTH_V99 : IETF_EXTENSION_MESSAGE_V99) &&
           (last || w->WriteVarInt62(f.message_length));
      // The payload is either one block in data or a list of slices. message_length must equal the
      // total in both cases, because the length field has already been written from it.
      if (f.message_data.empty()) {
        ok = ok && w->WriteBytes(f.data, f.message_length);
      } else {
        for (const QuicMemSlice& s : f.message_data) ok = ok && w->WriteBytes(s.data(), s.length());
      }
      break;
    }
    case FEEDBACK_FRAME: {
      // No length is written and the receiver takes the rest of the packet as the payload, so this
      // frame has to be the last one.
      ok = w->WriteVarInt62(IETF_FEEDBACK);
      for (const QuicMemSlice& slice : frame.feedback_frame->slices) {
        VLOG(1) << "AppendFeedbackFrame slice.length():" << slice.length();
        if (!ok || !w->WriteBytes(slice.data(), slice.length())) {
          VLOG(1) << "AppendFeedbackFrame return false remaining " << w->remaining() << ",capacity "
                  << w->capacity() << ",length " << w->length();
          ok = false;
          break;
        }
      }
      if (!ok) {
        detailed_error_ = "Failed to append FEEDBACK_FRAME.";
        LOG(ERROR) << "AppendFeedbackFrame failed: " << detailed_error_;
        return false;
      }
      break;
    }
    case TIMESTAMP_4DG_FRAME:
      ok = w->WriteVarInt62(IETF_TIMESTAMP_4DG) && w->WriteVarInt62(frame.timestamp_4dg_frame->time_stamp);
      if (!ok) {
        detailed_error_ = "Failed to append TIMESTAMP_4DG_FRAME.";
        LOG(ERROR) << ENDPOINT(perspective_) << "append_timestamp_4dg_frame failed. " << detailed_error_;
        return false;
      }
      break;
    default:
      // Unlike running out of space, which just sets the detail text, an unknown type is also
      // reported through the visitor's OnError.
      set_detailed_error("Tried to append unknown frame type.");
      RaiseError(QUIC_INVALID_FRAME_DATA);
      return false;
  }
  if (!ok) detailed_error_ = "Failed to append " + QuicFrameTypeToString(frame.type) + ".";
  return ok;
}

// Sizes a frame without writing it. The result is 0 where there is no fixed size to report:
// padding that fills the packet, an ACK without intervals or an unknown type. ack_delay_exponent
// should be the local_ack_delay_exponent_ that AppendFrame uses, or the delay may be counted with
// a different varint size.
size_t QuicFramer::GetFrameLength(const QuicFrame& frame, bool last, uint32_t ack_delay_exponent) {
  switch (frame.type) {
    case PADDING_FRAME:
      return frame.padding_frame.num_padding_bytes < 0 ? 0 : static_cast<size_t>(frame.padding_frame.num_padding_bytes);
    case PING_FRAME:
    case MTU_DISCOVERY_FRAME:
    case HANDSHAKE_DONE_FRAME:
      return 1;
    case STREAM_FRAME: {
      const QuicStreamFrame& f = frame.stream_frame;
      // Stream 4 at offset 100 with 50 bytes, not last in the packet, takes 1 + 1 + 2 + 1 + 50 =
      // 55 bytes.
      return 1 + VarLen(f.stream_id) + (f.offset ? VarLen(f.offset) : 0) + (last ? 0 : VarLen(f.data_length)) +
             f.data_length;
    }
    case CRYPTO_FRAME:
      return 1 + VarLen(frame.crypto_frame->offset) + VarLen(frame.crypto_frame->data_length) +
             frame.crypto_frame->data_length;
    case ACK_FRAME: {
      const QuicAckFrame& f = *frame.ack_frame;
      const auto& iv = f.packets.intervals();
      if (iv.empty()) return 0;
      const uint64_t largest = f.largest_acked.IsInitialized() ? f.largest_acked.ToUint64() : iv.back().second - 1;
      const uint64_t delay = f.ack_delay_time.IsInfinite() || f.ack_delay_time.ToMicroseconds() < 0
                                 ? 0
                                 : static_cast<uint64_t>(f.ack_delay_time.ToMicroseconds()) >> ack_delay_exponent;
      // For [2, 6) and [8, 11) with no delay, these five fields take 1 byte each and the loop adds
      // 2 more, 7 in total.
      size_t n = 1 + VarLen(largest) + VarLen(delay) + VarLen(iv.size() - 1) + VarLen(largest - iv.back().first);
      for (size_t i = iv.size() - 1; i > 0; --i)
        n += VarLen(iv[i].first - iv[i - 1].second - 1) + VarLen(iv[i - 1].second - 1 - iv[i - 1].first);
      if (f.ecn_counters)
        n += VarLen(f.ecn_counters->ect0) + VarLen(f.ecn_counters->ect1) + VarLen(f.ecn_counters->ce);
      return n;
    }
    case RST_STREAM_FRAME:
      return 1 + VarLen(frame.rst_stream_frame->stream_id) + VarLen(frame.rst_stream_frame->ietf_error_code) +
             VarLen(frame.rst_stream_frame->byte_offset);
    case STOP_SENDING_FRAME:
      return 1 + VarLen(frame.stop_sending_frame.stream_id) + VarLen(frame.stop_sending_frame.ietf_error_code);
    case CONNECTION_CLOSE_FRAME: {
      const QuicConnectionCloseFrame& f = *frame.connection_close_frame;
      size_t reason = f.error_details.size();
      // Counts the digits of the code and its colon, so "25:bad" is 3 + 2 + 1 = 6 bytes.
      if (f.quic_error_code != QUIC_NO_ERROR && f.quic_error_code != QUIC_IETF_GQUIC_ERROR_MISSING)
        reason += std::to_string(static_cast<int>(f.quic_error_code)).size() + 1;
      return 1 + VarLen(f.wire_error_code) +
             (f.close_type == IETF_QUIC_TRANSPORT_CONNECTION_CLOSE ? VarLen(f.transport_close_frame_type) : 0) +
             VarLen(reason) + reason;
    }
    case WINDOW_UPDATE_FRAME:
      return 1 + (frame.window_update_frame.stream_id == kInvalidStreamId ? 0 : VarLen(frame.window_update_frame.stream_id)) +
             VarLen(frame.window_update_frame.max_data);
    case BLOCKED_FRAME:
      return 1 + (frame.blocked_frame.stream_id == kInvalidStreamId ? 0 : VarLen(frame.blocked_frame.stream_id)) +
             VarLen(frame.blocked_frame.offset);
    case MAX_STREAMS_FRAME:
      return 1 + VarLen(frame.max_streams_frame.stream_count);
    case STREAMS_BLOCKED_FRAME:
      return 1 + VarLen(frame.streams_blocked_frame.stream_count);
    case NEW_CONNECTION_ID_FRAME:
      // The separate 1 in the middle is the length byte in front of the connection ID.
      return 1 + VarLen(frame.new_connection_id_frame->sequence_number) +
             VarLen(frame.new_connection_id_frame->retire_prior_to) + 1 +
             frame.new_connection_id_frame->connection_id.length() + kQuicStatelessResetTokenLength;
    case RETIRE_CONNECTION_ID_FRAME:
      return 1 + VarLen(frame.retire_connection_id_frame->sequence_number);
    case PATH_CHALLENGE_FRAME:
    case PATH_RESPONSE_FRAME:
      return 9;
    case NEW_TOKEN_FRAME:
      return 1 + VarLen(frame.new_token_frame->token.size()) + frame.new_token_frame->token.size();
    case MESSAGE_FRAME:
      return 1 + (last ? 0 : VarLen(frame.message_frame->message_length)) + frame.message_frame->message_length;
    case FEEDBACK_FRAME:
      return 1 + frame.feedback_frame->length;
    case TIMESTAMP_4DG_FRAME:
      return 1 + VarLen(frame.timestamp_4dg_frame->time_stamp);
    default:
      return 0;
  }
}

// Seals a packet laid out by BuildDataPacket and returns its final length, or 0 on failure. ad_len
// is the header including the packet number, total_len the whole plain packet, and buffer_len the
// size of the buffer, which has to hold the tag as well.
size_t QuicFramer::EncryptInPlace(EncryptionLevel level, QuicPacketNumber packet_number, size_t ad_len,
                                  size_t total_len, size_t buffer_len, char* buffer) {
  QuicEncrypter* enc = encrypter_[level].get();
  if (!enc || ad_len == 0 || ad_len > total_len || !packet_number.IsInitialized()) {
    detailed_error_ = "No encrypter for " + EncryptionLevelToString(level) + ".";
    return 0;
  }
  // Has to be read before the packet is protected, since header protection masks these bits.
  const size_t pn_length = (static_cast<uint8_t>(buffer[0]) & 0x03) + 1;
  // At least the first byte must come before the packet number. With ad_len 11 and a 2-byte
  // number, the number starts at offset 9.
  if (ad_len < 1 + pn_length) return 0;
  // Past the limit no more packets are sealed with this key. A key update installs a new one and
  // sets packets_in_key_phase_ back to 0.
  if (level == ENCRYPTION_FORWARD_SECURE && confidentiality_limit_reached()) {
    detailed_error_ = "Confidentiality limit reached.";
    return 0;
  }
  const size_t length = ProtectPacketInPlace(enc, packet_number.ToUint64(), buffer, ad_len - pn_length, pn_length,
                                             total_len, buffer_len);
  // Counts sealed packets alone, so a failed attempt does not use up part of the key's allowance.
  if (length > 0 && level == ENCRYPTION_FORWARD_SECURE) ++packets_in_key_phase_;
  return length;
}

uint64_t QuicFramer::confidentiality_limit() const {
  // An override of 0 means that none is set. Without an encrypter there is no key to limit, hence
  // the largest possible value.
  if (confidentiality_limit_override_) return confidentiality_limit_override_;
  const QuicEncrypter* enc = encrypter_[ENCRYPTION_FORWARD_SECURE].get();
  return enc ? enc->GetConfidentialityLimit() : UINT64_MAX;
}

uint64_t QuicFramer::integrity_limit() const {
  // Same precedence as for the confidentiality limit. ProcessOnePacket compares
  // failed_authentications_ with the result.
  if (integrity_limit_override_) return integrity_limit_override_;
  const QuicDecrypter* dec = decrypter_[ENCRYPTION_FORWARD_SECURE].get();
  return dec ? dec->GetIntegrityLimit() : UINT64_MAX;
}

size_t QuicFramer::GetMaxPlaintextSize(EncryptionLevel level, size_t max_packet_size) const {
  const QuicEncrypter* enc = encrypter_[level].get();
  if (enc) return enc->GetMaxPlaintextSize(max_packet_size);
  // Assumes a 16-byte tag while no key is installed, as BuildDataPacket does. The comparison keeps
  // a tiny packet size from wrapping round to a huge result.
  return max_packet_size > 16 ? max_packet_size - 16 : 0;
}

// The buffer size is exact: first byte, version and two length bytes make 7, so two 8-byte IDs and
// two versions give 7 + 16 + 8 = 31 bytes. An empty list yields null, since
// ProcessVersionNegotiation would reject a packet without versions.
std::unique_ptr<QuicEncryptedPacket> QuicFramer::BuildVersionNegotiationPacket(
    const QuicConnectionId& dcid, const QuicConnectionId& scid, const ParsedQuicVersionVector& versions) {
  std::string buf(1 + 4 + 2 + dcid.length() + scid.length() + 4 * versions.size(), '\0');
  QuicDataWriter w(buf.size(), &buf[0]);
  bool ok = w.WriteUInt8(0xc0) && w.WriteUInt32(0) && w.WriteLengthPrefixedConnectionId(dcid) &&
            w.WriteLengthPrefixedConnectionId(scid);
  for (const ParsedQuicVersion& v : versions) ok = ok && w.WriteUInt32(CreateQuicVersionLabel(v));
  if (!ok || versions.empty()) return nullptr;
  return QuicEncryptedPacket::Copy(buf);
}

// Writes the packet up to the token, computes the integrity tag over those bytes and
// original_dcid, and then appends the tag. original_dcid is an input to the tag only and does not
// appear in the packet itself.
std::unique_ptr<QuicEncryptedPacket> QuicFramer::BuildRetryPacket(ParsedQuicVersion version,
                                                                  const QuicConnectionId& dcid,
                                                                  const QuicConnectionId& scid,
                                                                  const QuicConnectionId& original_dcid,
                                                                  std::string_view token) {
  std::string buf(1 + 4 + 2 + dcid.length() + scid.length() + token.size() + 16, '\0');
  QuicDataWriter w(buf.size(), &buf[0]);
  // 0xf0 is the long form, the fixed bit and type 3, which LongTypeFromBits reads as RETRY.
  if (!w.WriteUInt8(0xf0) || !w.WriteUInt32(CreateQuicVersionLabel(version)) ||
      !w.WriteLengthPrefixedConnectionId(dcid) || !w.WriteLengthPrefixedConnectionId(scid) ||
      !w.WriteStringPiece(token))
    return nullptr;
  uint8_t tag[16];
  // At this point w.length() excludes the last 16 bytes of buf, which the tag then fills exactly.
  if (!CryptoUtils::GetRetryIntegrityTag(version, original_dcid, std::string_view(buf.data(), w.length()), tag) ||
      !w.WriteBytes(tag, sizeof(tag)))
    return nullptr;
  return QuicEncryptedPacket::Copy(buf);
}

}  // namespace quic
