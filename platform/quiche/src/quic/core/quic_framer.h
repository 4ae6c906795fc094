// Reads and writes IETF QUIC version 1 packets: headers, header and payload
// protection, and the frames of RFC 9000 section 19 plus DATAGRAM (RFC 9221).
// Received packets go to a visitor frame by frame.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quic/core/crypto/quic_crypter.h"
#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_data_reader.h"
#include "quic/core/quic_data_writer.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_packets.h"
#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"
#include "quic/core/quic_versions.h"

namespace quic {

class QuicFramer;

enum class KeyUpdateReason { kLocalForTests, kLocalKeyUpdateLimitOverride, kLocalAeadConfidentialityLimit, kRemote };

// Callbacks of a received packet, in order: header steps, then one call per
// frame, then OnPacketComplete.  A callback returning false stops the packet
// without an error.
class QuicFramerVisitorInterface {
 public:
  virtual ~QuicFramerVisitorInterface() = default;

  virtual void OnError(QuicFramer* framer) = 0;
  // A packet of a version the framer does not speak; true to go on with it
  // (after the visitor has switched the framer's version).
  virtual bool OnProtocolVersionMismatch(ParsedQuicVersion received_version) = 0;
  virtual void OnPacket() = 0;
  virtual void OnVersionNegotiationPacket(const QuicVersionNegotiationPacket& packet) = 0;
  // The integrity tag is checked by the visitor, which knows the original
  // destination connection id.
  virtual void OnRetryPacket(QuicConnectionId new_connection_id, std::string_view retry_token,
                             std::string_view retry_integrity_tag, std::string_view retry_without_tag) = 0;
  virtual bool OnUnauthenticatedPublicHeader(const QuicPacketHeader& header) = 0;
  virtual bool OnUnauthenticatedHeader(const QuicPacketHeader& header) = 0;
  virtual void OnDecryptedPacket(size_t length, EncryptionLevel level) = 0;
  virtual bool OnPacketHeader(const QuicPacketHeader& header) = 0;
  // A packet that could not be opened: no key yet (has_decryption_key false;
  // the visitor may keep it for later) or a failed tag (dropped).
  virtual void OnUndecryptablePacket(const QuicEncryptedPacket& packet, EncryptionLevel level,
                                     bool has_decryption_key) = 0;

  virtual bool OnStreamFrame(const QuicStreamFrame& frame) = 0;
  virtual bool OnCryptoFrame(const QuicCryptoFrame& frame) = 0;
  virtual bool OnAckFrameStart(QuicPacketNumber largest_acked, QuicTime::Delta ack_delay_time) = 0;
  // [start, end), from the highest range down.
  virtual bool OnAckRange(QuicPacketNumber start, QuicPacketNumber end) = 0;
  virtual bool OnAckFrameEnd(QuicPacketNumber start, const std::optional<QuicEcnCounts>& ecn_counts) = 0;
  virtual bool OnPaddingFrame(const QuicPaddingFrame& frame) = 0;
  virtual bool OnPingFrame(const QuicPingFrame& frame) = 0;
  virtual bool OnRstStreamFrame(const QuicRstStreamFrame& frame) = 0;
  virtual bool OnConnectionCloseFrame(const QuicConnectionCloseFrame& frame) = 0;
  virtual bool OnStopSendingFrame(const QuicStopSendingFrame& frame) = 0;
  virtual bool OnPathChallengeFrame(const QuicPathChallengeFrame& frame) = 0;
  virtual bool OnPathResponseFrame(const QuicPathResponseFrame& frame) = 0;
  virtual bool OnMaxStreamsFrame(const QuicMaxStreamsFrame& frame) = 0;
  virtual bool OnStreamsBlockedFrame(const QuicStreamsBlockedFrame& frame) = 0;
  virtual bool OnWindowUpdateFrame(const QuicWindowUpdateFrame& frame) = 0;
  virtual bool OnBlockedFrame(const QuicBlockedFrame& frame) = 0;
  virtual bool OnNewConnectionIdFrame(const QuicNewConnectionIdFrame& frame) = 0;
  virtual bool OnRetireConnectionIdFrame(const QuicRetireConnectionIdFrame& frame) = 0;
  virtual bool OnNewTokenFrame(const QuicNewTokenFrame& frame) = 0;
  virtual bool OnMessageFrame(const QuicMessageFrame& frame) = 0;
  virtual bool OnHandshakeDoneFrame(const QuicHandshakeDoneFrame& frame) = 0;
  // The system's own frames; a visitor that does not know them goes on.
  virtual bool OnFeedbackFrame(const QuicFeedbackFrame&) { return true; }
  virtual bool OnTimeStamp4DGFrame(const QuicTimeStamp4DGFrame&) { return true; }
  virtual void OnPacketComplete() = 0;

  virtual bool IsValidStatelessResetToken(const StatelessResetToken& token) const = 0;
  virtual void OnAuthenticatedIetfStatelessResetPacket(const QuicIetfStatelessResetPacket& packet) = 0;
  virtual void OnKeyUpdate(KeyUpdateReason reason) = 0;
  virtual void OnDecryptedFirstPacketInKeyPhase() = 0;
  // Keys of the next 1-RTT key phase (RFC 9001, section 6).
  virtual std::unique_ptr<QuicDecrypter> AdvanceKeysAndCreateCurrentOneRttDecrypter() = 0;
  virtual std::unique_ptr<QuicEncrypter> CreateCurrentOneRttEncrypter() = 0;

  // The system's own: redundant acknowledgements and the FEC frame.
  virtual bool IsPingSeen() const { return false; }
  virtual void SetPingSeen(bool) {}
  virtual void SendPendingAcksRedundantly() {}
  virtual bool OnFecFrame(uint64_t /*fec_payload_id*/, uint8_t /*fec_policy*/, uint64_t /*padding_len*/,
                          uint8_t /*xor1*/, uint8_t /*xor2*/, std::string_view /*payload*/) {
    return true;
  }
};

class QuicConfig;

class QuicFramer {
 public:
  // expected_connection_id_length: the destination id length of short
  // headers this side receives.
  QuicFramer(const ParsedQuicVersionVector& supported_versions, QuicTime creation_time,
             Perspective perspective, uint8_t expected_connection_id_length);
  QuicFramer(const QuicFramer&) = delete;
  QuicFramer& operator=(const QuicFramer&) = delete;
  ~QuicFramer();

  void set_visitor(QuicFramerVisitorInterface* visitor) { visitor_ = visitor; }
  QuicFramerVisitorInterface* visitor() const { return visitor_; }
  bool IsSupportedVersion(ParsedQuicVersion version) const;
  const ParsedQuicVersionVector& supported_versions() const { return supported_versions_; }
  ParsedQuicVersion version() const { return version_; }
  void set_version(ParsedQuicVersion version) { version_ = version; }
  Perspective perspective() const { return perspective_; }
  QuicTime creation_time() const { return creation_time_; }
  void set_expected_connection_id_length(uint8_t length) { expected_connection_id_length_ = length; }

  QuicErrorCode error() const { return error_; }
  const std::string& detailed_error() const { return detailed_error_; }
  void set_detailed_error(const std::string& error) { detailed_error_ = error; }

  // One UDP datagram, coalesced packets included.  False after an error
  // (also given to OnError); a packet that does not decrypt is no error.
  bool ProcessPacket(const QuicEncryptedPacket& packet);

  void SetDecrypter(EncryptionLevel level, std::unique_ptr<QuicDecrypter> decrypter);
  void RemoveDecrypter(EncryptionLevel level);
  bool HasDecrypterOfEncryptionLevel(EncryptionLevel level) const;
  QuicDecrypter* GetDecrypter(EncryptionLevel level) const { return decrypter_[level].get(); }
  void SetEncrypter(EncryptionLevel level, std::unique_ptr<QuicEncrypter> encrypter);
  void RemoveEncrypter(EncryptionLevel level);
  bool HasEncrypterOfEncryptionLevel(EncryptionLevel level) const;
  QuicEncrypter* GetEncrypter(EncryptionLevel level) const { return encrypter_[level].get(); }

  // A locally started key update: new 1-RTT write keys and the next read
  // keys from the visitor, key phase flipped.
  bool DoKeyUpdate(KeyUpdateReason reason);
  void DiscardPreviousOneRttKeys();
  bool current_key_phase_bit() const { return current_key_phase_bit_; }
  // Peer's ACK delay exponent (transport parameter), default 3.
  void set_peer_ack_delay_exponent(uint32_t exponent) { peer_ack_delay_exponent_ = exponent; }
  void set_local_ack_delay_exponent(uint32_t exponent) { local_ack_delay_exponent_ = exponent; }

  // Packets dropped because they did not decrypt (forged, or under an old key).
  uint64_t undecryptable_packets() const { return undecryptable_packets_; }
  // AEAD limits (RFC 9001 §6.6): 1-RTT packets protected under the current
  // write keys, and 1-RTT packets that failed authentication under any key.
  // The limits are the suite's unless a test lowers them (0: the suite's).
  uint64_t packets_protected_in_key_phase() const { return packets_in_key_phase_; }
  uint64_t failed_authentications() const { return failed_authentications_; }
  void set_aead_limits_for_testing(uint64_t confidentiality, uint64_t integrity) {
    confidentiality_limit_override_ = confidentiality;
    integrity_limit_override_ = integrity;
  }
  uint64_t confidentiality_limit() const;
  // No further 1-RTT packet may be protected under the current key.
  bool confidentiality_limit_reached() const { return packets_in_key_phase_ >= confidentiality_limit(); }
  uint64_t integrity_limit() const;
  QuicPacketNumber largest_decrypted_packet_number(PacketNumberSpace space) const {
    return largest_decrypted_packet_numbers_[space];
  }

  // Writes header and frames unprotected into buffer; long headers get their
  // Length including the tag of the level's encrypter.  Returns the length
  // written, 0 on failure.
  size_t BuildDataPacket(const QuicPacketHeader& header, const QuicFrames& frames, char* buffer,
                         size_t packet_length, EncryptionLevel level);
  bool AppendPacketHeader(const QuicPacketHeader& header, QuicDataWriter* writer,
                          size_t* length_field_offset);
  bool AppendIetfFrames(const QuicFrames& frames, QuicDataWriter* writer);
  bool AppendFrame(const QuicFrame& frame, bool last_frame_in_packet, QuicDataWriter* writer);
  // Protects buffer[0, total_len) in place: the first ad_len bytes are the
  // header (through the packet number).  Returns the protected length, 0 on
  // failure.
  size_t EncryptInPlace(EncryptionLevel level, QuicPacketNumber packet_number, size_t ad_len,
                        size_t total_len, size_t buffer_len, char* buffer);
  // Largest payload that fits a packet of this size at the level.
  size_t GetMaxPlaintextSize(EncryptionLevel level, size_t max_packet_size) const;

  static std::unique_ptr<QuicEncryptedPacket> BuildVersionNegotiationPacket(
      const QuicConnectionId& destination_connection_id, const QuicConnectionId& source_connection_id,
      const ParsedQuicVersionVector& versions);
  // A Retry with its integrity tag over original_dcid.
  static std::unique_ptr<QuicEncryptedPacket> BuildRetryPacket(
      ParsedQuicVersion version, const QuicConnectionId& destination_connection_id,
      const QuicConnectionId& source_connection_id, const QuicConnectionId& original_dcid,
      std::string_view token);

  // Packet-number encoding and decoding (RFC 9000, appendix A).
  static QuicPacketNumberLength GetMinPacketNumberLength(QuicPacketNumber packet_number,
                                                         QuicPacketNumber largest_acked);
  static uint64_t DecodePacketNumber(QuicPacketNumber largest_pn, uint64_t truncated_pn, size_t pn_nbits);

  // Serialized size of a frame; a STREAM or DATAGRAM frame that is last in
  // its packet has no length field.  An ACK's delay is scaled by the
  // exponent this side announced.
  static size_t GetFrameLength(const QuicFrame& frame, bool last_frame_in_packet,
                               uint32_t ack_delay_exponent = kDefaultAckDelayExponent);
  static size_t GetPacketHeaderSize(const QuicPacketHeader& header);

  // A 1-RTT packet rebuilt from FEC records, as the plaintext it is (the
  // records came authenticated): header read without header protection,
  // payload not decrypted.  True when it was processed without error.
  bool ProcessRebuiltPacket(const char* data, size_t length);

  // The system's own members: redundant-ACK and redundant-initial counts,
  // text mode, and the connection's configuration (packet trace switch).
  int32_t redundant_ack_count() const { return redundant_ack_count_; }
  void set_redundant_ack_count(int32_t n) { redundant_ack_count_ = n; }
  int32_t redundant_initial_count() const { return redundant_initial_count_; }
  void set_redundant_initial_count(int32_t n) { redundant_initial_count_ = n; }
  bool text_mode() const { return text_mode_; }
  void set_text_mode(bool on) { text_mode_ = on; }
  const QuicConfig* own_config() const { return own_config_; }
  void set_own_config(const QuicConfig* config) { own_config_ = config; }

 private:
  bool ProcessOnePacket(QuicDataReader* reader, bool* stop);
  bool ProcessVersionNegotiation(QuicDataReader* reader, const QuicPacketHeader& header);
  bool ProcessRetry(QuicDataReader* reader, const QuicPacketHeader& header, std::string_view packet);
  bool ProcessFrames(QuicDataReader* reader, EncryptionLevel level);
  bool ProcessAckFrame(QuicDataReader* reader, uint64_t frame_type);
  bool ProcessStreamFrame(QuicDataReader* reader, uint8_t frame_type);
  bool ProcessConnectionCloseFrame(QuicDataReader* reader, uint64_t frame_type);
  bool MaybeStatelessReset(std::string_view packet, const QuicPacketHeader& header);
  QuicDecrypter* ChooseOneRttDecrypter(bool key_phase, uint64_t packet_number, int* which);
  bool RaiseError(QuicErrorCode error);
  bool FrameError(QuicErrorCode error, const char* what);

  QuicFramerVisitorInterface* visitor_ = nullptr;
  int32_t redundant_ack_count_ = 0;
  int32_t redundant_initial_count_ = 1;
  bool text_mode_ = false;
  const QuicConfig* own_config_ = nullptr;
  // Frames of the packet being read were all processed.
  bool EndOfFrames();
  ParsedQuicVersionVector supported_versions_;
  ParsedQuicVersion version_;
  QuicTime creation_time_;
  Perspective perspective_;
  uint8_t expected_connection_id_length_;
  QuicErrorCode error_ = QUIC_NO_ERROR;
  std::string detailed_error_;

  std::unique_ptr<QuicEncrypter> encrypter_[NUM_ENCRYPTION_LEVELS];
  std::unique_ptr<QuicDecrypter> decrypter_[NUM_ENCRYPTION_LEVELS];
  // 1-RTT key phases: the one before the current, and the next.
  std::unique_ptr<QuicDecrypter> previous_decrypter_;
  std::unique_ptr<QuicDecrypter> next_decrypter_;
  // Phase bit this side sends, and the phase of the current read keys.
  bool current_key_phase_bit_ = false;
  bool receive_key_phase_bit_ = false;
  bool local_key_update_pending_ = false;
  bool visitor_stopped_ = false;
  QuicPacketNumber current_key_phase_first_received_;
  QuicPacketNumber largest_decrypted_packet_numbers_[NUM_PACKET_NUMBER_SPACES];
  uint32_t peer_ack_delay_exponent_ = kDefaultAckDelayExponent;
  uint32_t local_ack_delay_exponent_ = kDefaultAckDelayExponent;
  uint64_t undecryptable_packets_ = 0;
  uint64_t packets_in_key_phase_ = 0;
  uint64_t failed_authentications_ = 0;
  uint64_t confidentiality_limit_override_ = 0;
  uint64_t integrity_limit_override_ = 0;

  // Where the frame being read starts in the payload, for error details.
  const char* current_frame_name_ = "";
  size_t current_frame_offset_ = 0;
  QuicConnectionId last_destination_connection_id_;
  char decrypted_buffer_[kMaxIncomingPacketSize];
  char header_buffer_[kMaxIncomingPacketSize];
};

}  // namespace quic
