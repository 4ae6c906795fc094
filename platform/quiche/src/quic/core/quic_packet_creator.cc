/*
 * Gathers frames into one QUIC packet at a time, has it built and protected, and passes it on for
 * sending. AddFrame, AddPaddingFrame and ConsumeCryptoData fill a shared queue whose byte count,
 * together with the header size and tag, decides what still fits. FlushCurrentPacket turns that
 * queue into a packet: it claims a packet number, lets the framer write the plaintext into
 * buffer_, splits up the frames, asks the delegate for the packet's fate and hands the result to
 * kelpa_. The current level_ governs header form, keys and number space, so queued frames must be
 * flushed before it changes.
 */
#include "quic/core/quic_packet_creator.h"

#include <algorithm>

#include "quic/base/logging.h"

namespace quic {

namespace {
// A fixed length keeps the header size independent of the packet number, so free space can be
// computed before a number is claimed.
constexpr size_t kPacketNumberLength = PACKET_4BYTE_PACKET_NUMBER;
// AEAD tag of every suite the kit knows.
constexpr size_t kTagSize = 16;

bool IsRetransmittable(const QuicFrame& f) {
  return f.type != ACK_FRAME && f.type != PADDING_FRAME && f.type != CONNECTION_CLOSE_FRAME;
}
}  // namespace

// The packet owns its retransmittable frames. The buffer is released only through a callback;
// FlushCurrentPacket sets none, because its bytes lie in the creator's own buffer_.
SerializedPacket::~SerializedPacket() {
  DeleteFrames(&retransmittable_frames);
  if (release_encrypted_buffer && encrypted_buffer) release_encrypted_buffer(encrypted_buffer);
}

QuicPacketCreator::QuicPacketCreator(QuicConnectionId server_connection_id, QuicFramer* framer,
                                     DelegateInterface* delegate)
    : framer_(framer), delegate_(delegate), destination_id_(std::move(server_connection_id)), kelpa_(this, framer) {
  if (delegate_ == nullptr) LOG(ERROR) << "Pointer error in QuicPacketCreator ctor";
}

QuicPacketCreator::~QuicPacketCreator() { DeleteFrames(&queued_frames_); }

void QuicPacketCreator::SetMaxPacketLength(QuicByteCount length) {
  max_packet_length_ = std::min<QuicByteCount>(length, kMaxOutgoingPacketSize);
}

// Must describe the same header as FillPacketHeader, token included, or BytesFree would misjudge
// the room left.
size_t QuicPacketCreator::HeaderSize() const {
  QuicPacketHeader h;
  h.destination_connection_id = destination_id_;
  h.source_connection_id = source_id_;
  h.packet_number_length = static_cast<QuicPacketNumberLength>(kPacketNumberLength);
  if (level_ != ENCRYPTION_FORWARD_SECURE) {
    h.form = IETF_QUIC_LONG_HEADER_PACKET;
    h.version_flag = true;
    h.long_packet_type = level_ == ENCRYPTION_INITIAL ? INITIAL : level_ == ENCRYPTION_HANDSHAKE ? HANDSHAKE
                                                                                                : ZERO_RTT_PROTECTED;
    if (level_ == ENCRYPTION_INITIAL) h.retry_token = retry_token_;
  }
  return QuicFramer::GetPacketHeaderSize(h);
}

// With a limit of 1200, a 30-byte header, 100 queued bytes and the 16-byte tag, 1054 bytes are
// free. The comparison comes first because the unsigned subtraction would wrap.
size_t QuicPacketCreator::BytesFree() const {
  size_t used = HeaderSize() + queued_bytes_ + kTagSize;
  return used >= max_packet_length_ ? 0 : max_packet_length_ - used;
}

// On success the queue takes over the frame's allocation; on false it stays with the caller, which
// may flush and retry. The length is taken as if another frame followed, so a length field is
// counted even for a final frame. The last frame added sets the transmission type of the whole
// packet.
bool QuicPacketCreator::AddFrame(const QuicFrame& frame, TransmissionType transmission_type) {
  size_t len = QuicFramer::GetFrameLength(frame, false);
  if (len == 0 || len > BytesFree()) return false;
  queued_frames_.push_back(frame);
  queued_bytes_ += len;
  if (IsRetransmittable(frame)) queued_retransmittable_ = true;
  if (frame.type == CRYPTO_FRAME) queued_crypto_ = true;
  if (frame.type == ACK_FRAME) queued_ack_ = true;
  transmission_type_ = transmission_type;
  return true;
}

// A negative n fills all the room left; zero, or more than fits, is refused and leaves the queue
// untouched.
bool QuicPacketCreator::AddPaddingFrame(int n) {
  QuicPaddingFrame padding;
  padding.num_padding_bytes = n < 0 ? static_cast<int>(BytesFree()) : n;
  if (padding.num_padding_bytes <= 0 || static_cast<size_t>(padding.num_padding_bytes) > BytesFree()) return false;
  queued_frames_.push_back(QuicFrame(padding));
  queued_bytes_ += padding.num_padding_bytes;
  return true;
}

size_t QuicPacketCreator::ConsumeCryptoData(EncryptionLevel level, std::string_view data, QuicStreamOffset offset,
                                            TransmissionType transmission_type) {
  // The flush reads level_, so frames queued for the old level must leave before it is
  // overwritten.
  if (level != level_ && HasPendingFrames()) FlushCurrentPacket();
  level_ = level;
  size_t consumed = 0;
  while (consumed < data.size()) {
    // Room for the frame's type, offset and length fields, generously.
    constexpr size_t kCryptoFrameOverhead = 1 + 8 + 4;
    size_t room = BytesFree();
    if (room <= kCryptoFrameOverhead) {
      if (!HasPendingFrames()) break;  // a packet too small for any data
      FlushCurrentPacket();
      continue;
    }
    // If each empty packet has 1100 bytes of room, 3000 bytes go out as 1087, 1087 and 826, at
    // offsets 0, 1087 and 2174 from the start.
    size_t n = std::min(data.size() - consumed, room - kCryptoFrameOverhead);
    auto* frame = new QuicCryptoFrame(level, offset + consumed, static_cast<QuicPacketLength>(n),
                                      data.data() + consumed);
    if (!AddFrame(QuicFrame(frame), transmission_type)) {
      delete frame;
      FlushCurrentPacket();
      continue;
    }
    consumed += n;
    // The data lives only for this call: the packet goes out now.
    if (consumed < data.size()) FlushCurrentPacket();
  }
  if (HasPendingFrames()) FlushCurrentPacket();
  // Less than data.size() when not even an empty packet has room for data.
  return consumed;
}

QuicPacketNumber QuicPacketCreator::NextSendingPacketNumber(PacketNumberSpace space) const {
  return QuicPacketNumber(next_packet_number_[space]);
}

// Each call uses up a packet number, so call it once per packet. A number is not handed out again
// even if building fails, since the AEAD nonce is derived from it.
void QuicPacketCreator::FillPacketHeader(QuicPacketHeader* header) {
  header->destination_connection_id = destination_id_;
  header->source_connection_id = source_id_;
  header->packet_number_length = static_cast<QuicPacketNumberLength>(kPacketNumberLength);
  PacketNumberSpace space = QuicUtilsGetPacketNumberSpace(level_);
  header->packet_number = QuicPacketNumber(next_packet_number_[space]++);
  if (level_ == ENCRYPTION_FORWARD_SECURE) {
    header->form = IETF_QUIC_SHORT_HEADER_PACKET;
    header->version_flag = false;
    return;
  }
  header->form = IETF_QUIC_LONG_HEADER_PACKET;
  header->version_flag = true;
  header->version = framer_->version();
  header->long_packet_type = level_ == ENCRYPTION_INITIAL ? INITIAL : level_ == ENCRYPTION_HANDSHAKE
                                                                          ? HANDSHAKE
                                                                          : ZERO_RTT_PROTECTED;
  if (level_ == ENCRYPTION_INITIAL) header->retry_token = retry_token_;
}

// Keeps the fate already stored in the packet, whereas SendSerializedPacket asks the delegate for
// a new one.
void QuicPacketCreator::ForwardSerializedPacket(SerializedPacket packet) {
  delegate_->OnSerializedPacket(std::move(packet));
}

void QuicPacketCreator::SendSerializedPacket(SerializedPacket packet) {
  packet.fate = delegate_->GetSerializedPacketFate(false, packet.encryption_level);
  delegate_->OnSerializedPacket(std::move(packet));
}

void QuicPacketCreator::FlushCurrentPacket() {
  if (queued_frames_.empty()) return;
  // A client's Initial must fill a datagram of at least 1,200 bytes; it
  // goes alone, so the packet itself is padded.
  if (framer_->perspective() == Perspective::IS_CLIENT && level_ == ENCRYPTION_INITIAL) {
    size_t total = HeaderSize() + queued_bytes_ + kTagSize;
    // With 366 bytes so far, 834 bytes of padding bring the packet to 1200. This needs a
    // max_packet_length_ that leaves room for them.
    if (total < kMinInitialPacketSize) AddPaddingFrame(static_cast<int>(kMinInitialPacketSize - total));
  }
  QuicPacketHeader header;
  FillPacketHeader(&header);
  const size_t capacity = std::min<size_t>(max_packet_length_, sizeof buffer_);
  // Holding back the tag's size lets protection grow the packet in place within capacity.
  size_t length = framer_->BuildDataPacket(header, queued_frames_, buffer_, capacity - kTagSize, level_);
  SerializedPacket packet;
  packet.packet_number = header.packet_number;
  packet.packet_number_length = header.packet_number_length;
  packet.encryption_level = level_;
  packet.has_ack = queued_ack_;
  packet.has_crypto_handshake = queued_crypto_;
  packet.transmission_type = transmission_type_;
  packet.ssrc = ssrc_;
  packet.packet_context = packet_context_;
  packet.paced_extra = padding_packets_;
  for (QuicFrame& f : queued_frames_) {
    if (IsRetransmittable(f)) {
      // CRYPTO data points into the caller's buffer: keep the range only.
      if (f.type == CRYPTO_FRAME) f.crypto_frame->data_buffer = nullptr;
      // Ownership moves to the packet here, so the queue is later cleared without deleting these
      // frames.
      packet.retransmittable_frames.push_back(f);
    } else {
      DeleteFrame(&f);
    }
  }
  queued_frames_.clear();
  queued_bytes_ = 0;
  queued_retransmittable_ = queued_crypto_ = queued_ack_ = false;
  // The fate is known before encryption: whether the packet is protected
  // depends on it.
  packet.fate = delegate_->GetSerializedPacketFate(false, packet.encryption_level);
  // The length changes here from plaintext to protected size, with 0 meaning failure for both
  // steps. On failure the local packet's destructor frees the frames it took.
  if (length != 0) length = kelpa_.SerializePacketInterceptor(packet, header, length, buffer_, capacity);
  if (length == 0) {
    LOG(ERROR) << "Failed to encrypt packet number " << header.packet_number;
    delegate_->OnUnrecoverableError(QUIC_ENCRYPTION_FAILURE, "Failed to encrypt packet");
    return;
  }
  // The next flush overwrites buffer_, so the bytes must be sent or copied before then.
  packet.encrypted_buffer = buffer_;
  packet.encrypted_length = static_cast<QuicPacketLength>(length);
  kelpa_.OnSerializedPacket(std::move(packet));
}

}  // namespace quic
