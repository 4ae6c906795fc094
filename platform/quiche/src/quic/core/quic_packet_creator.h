// Builds protected packets from queued frames, one level at a time, and
// hands each to its delegate with the fate the delegate chooses.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "quic/core/frames/quic_frames.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_framer.h"
#include "quic/core/congestion_control/percept_hooks.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_packets.h"
#include "quic/core/quic_types.h"
#include "quic/core/kelpa_nf_packet_creator.h"

namespace quic {

// The smallest datagram that may carry a client's Initial (RFC 9000 §14.1).
constexpr size_t kMinInitialPacketSize = 1200;

struct SerializedPacket {
  SerializedPacket() = default;
  SerializedPacket(const SerializedPacket&) = delete;
  SerializedPacket& operator=(const SerializedPacket&) = delete;
  SerializedPacket(SerializedPacket&&) = default;
  SerializedPacket& operator=(SerializedPacket&&) = default;
  ~SerializedPacket();

  QuicPacketNumber packet_number;
  QuicPacketNumberLength packet_number_length = PACKET_4BYTE_PACKET_NUMBER;
  QuicPacketLength encrypted_length = 0;
  const char* encrypted_buffer = nullptr;
  EncryptionLevel encryption_level = ENCRYPTION_INITIAL;
  // Owned: deleted with the packet.
  QuicFrames retransmittable_frames;
  bool has_ack = false;
  bool has_crypto_handshake = false;
  TransmissionType transmission_type = NOT_RETRANSMISSION;
  SerializedPacketFate fate = SEND_TO_WRITER;
  // The application's stream source and context of the payload, carried to
  // the writer's per-packet options.
  uint32_t ssrc = 0;
  uint64_t packet_context = 0;
  // FEC or probe padding: leaves at the pacer's pace, not at once.
  bool paced_extra = false;
  // Frees encrypted_buffer, when set.
  std::function<void(const char*)> release_encrypted_buffer;
};

class QuicPacketCreator : public FecSchemeObserver, private KelpaCreatorLink {
 public:
  class DelegateInterface {
   public:
    virtual ~DelegateInterface() = default;
    virtual SerializedPacketFate GetSerializedPacketFate(bool is_mtu_discovery, EncryptionLevel level) = 0;
    // The packet's buffer is valid during the call only.
    virtual void OnSerializedPacket(SerializedPacket packet) = 0;
    virtual void OnUnrecoverableError(QuicErrorCode error, const std::string& error_details) = 0;
  };

  QuicPacketCreator(QuicConnectionId server_connection_id, QuicFramer* framer, DelegateInterface* delegate);
  ~QuicPacketCreator() override;

  void set_encryption_level(EncryptionLevel level) { level_ = level; }
  // Stamped on every packet serialized from now on.
  void set_packet_tags(uint32_t ssrc, uint64_t packet_context) {
    ssrc_ = ssrc;
    packet_context_ = packet_context;
  }
  EncryptionLevel encryption_level() const { return level_; }
  void SetDestinationConnectionId(QuicConnectionId id) { destination_id_ = std::move(id); }
  void SetSourceConnectionId(QuicConnectionId id) { source_id_ = std::move(id); }
  const QuicConnectionId& destination_connection_id() const { return destination_id_; }
  void SetRetryToken(std::string token) { retry_token_ = std::move(token); }
  // Capped at the kit's largest packet (1,452 bytes).
  void SetMaxPacketLength(QuicByteCount length);
  QuicByteCount max_packet_length() const { return max_packet_length_; }

  // Queues a frame; false when it does not fit the current packet (flush
  // and try again).  Pointer frames pass into the creator's care.
  bool AddFrame(const QuicFrame& frame, TransmissionType transmission_type);
  // Writes CRYPTO data at the current level across as many packets as it
  // needs; data must outlive the call only.  Returns the bytes consumed.
  size_t ConsumeCryptoData(EncryptionLevel level, std::string_view data, QuicStreamOffset offset,
                           TransmissionType transmission_type = NOT_RETRANSMISSION);
  // Serializes what is queued, padding a client's Initial to 1,200 bytes.
  void FlushCurrentPacket();
  bool HasPendingFrames() const { return !queued_frames_.empty(); }
  size_t BytesFree() const;
  // Frees n padding bytes at the end of the current packet (n < 0: all).
  bool AddPaddingFrame(int n);

  // The system's own frames (quic_packet_creator_own.cc).  The recorder
  // whose FEEDBACK payloads go out; not owned.
  void set_feedback(QuicFeedbackWrapperInterface* feedback) { feedback_ = feedback; }
  // Flushes, then one packet per FEEDBACK payload until all is covered;
  // returns the packets sent.
  uint64_t SendFeedbackFrames(QuicBufferAllocator* allocator);
  // 0, or 5 (internal error) when the frame does not fit.
  int SendTimeStamp4DGFrame(uint64_t time_stamp);
  // Padding in packets of their own; returns the bytes sent.
  uint32_t AddPerceptPadding(uint32_t bytes);

  QuicPacketNumber NextSendingPacketNumber(PacketNumberSpace space) const;
  // Fills header for the current level and advances that space's number.
  void FillPacketHeader(QuicPacketHeader* header) override;

  // FEC: the scheme from the FEC manager goes to the Kelpa creator.
  void OnFecScheme(uint8_t scheme, bool protect) override { kelpa_.SetFecScheme(scheme, protect); }
  KelpaNfPacketCreator& kelpa() { return kelpa_; }

 private:
  // KelpaCreatorLink
  void ForwardSerializedPacket(SerializedPacket packet) override;
  void SendSerializedPacket(SerializedPacket packet) override;
  QuicPacketNumber NextSendingPacketNumber() override { return NextSendingPacketNumber(QuicUtilsGetPacketNumberSpace(level_)); }

  size_t PacketSize() const;
  size_t HeaderSize() const;

  QuicFramer* framer_;
  DelegateInterface* delegate_;
  QuicConnectionId destination_id_;
  QuicConnectionId source_id_;
  std::string retry_token_;
  QuicByteCount max_packet_length_ = kMaxOutgoingPacketSize;
  EncryptionLevel level_ = ENCRYPTION_INITIAL;
  uint32_t ssrc_ = 0;
  uint64_t packet_context_ = 0;
  uint64_t next_packet_number_[NUM_PACKET_NUMBER_SPACES] = {1, 1, 1};
  QuicFrames queued_frames_;
  size_t queued_bytes_ = 0;
  bool queued_retransmittable_ = false;
  TransmissionType transmission_type_ = NOT_RETRANSMISSION;
  bool queued_crypto_ = false;
  bool queued_ack_ = false;
  bool padding_packets_ = false;  // inside AddPerceptPadding
  char buffer_[kMaxOutgoingPacketSize];
  QuicFeedbackWrapperInterface* feedback_ = nullptr;
  KelpaNfPacketCreator kelpa_;
};

}  // namespace quic
