/*
 * Protects outgoing packets with FEC in two steps around encryption. SerializePacketInterceptor
 * saves the plaintext of a packet that qualifies, then encrypts it in place; OnSerializedPacket
 * forwards that packet, has the registered encoder turn the saved bytes into records, and sends
 * them as packets of their own. A nonzero intercepted_length_ links the two steps, so both must
 * run for one packet before the next begins.
 */
#include "quic/core/kelpa_nf_packet_creator.h"

#include <cstring>
#include <sstream>

#include "quic/base/logging.h"
#include "quic/core/omnivex_component_registry.h"
#include "quic/core/quic_config.h"
#include "quic/core/quic_connection_stats_text.h"
#include "quic/core/quic_fec_frame.h"
#include "quic/core/quic_framer.h"
#include "quic/core/quic_packet_creator.h"
#include "quic/core/quic_trace_log.h"

namespace quic {

// A block size of 0 falls back to the default of 50, so head_ starts at a real cell, which New
// relies on.
FecBufferPool::FecBufferPool(size_t block_cells) : block_cells_(block_cells ? block_cells : kDefaultBlockCells) {
  head_ = AllocateBlock();
}

// The free-list link lives in the first bytes of the cell itself. It goes through memcpy because a
// char array promises no alignment for a pointer.
FecBufferPool::Cell* FecBufferPool::Next(const Cell* cell) {
  Cell* next;
  std::memcpy(&next, cell->storage, sizeof next);
  return next;
}

void FecBufferPool::SetNext(Cell* cell, Cell* next) { std::memcpy(cell->storage, &next, sizeof next); }

FecBufferPool::Cell* FecBufferPool::AllocateBlock() {
  blocks_.push_back(std::unique_ptr<Cell[]>(new Cell[block_cells_]()));
  Cell* cells = blocks_.back().get();
  for (size_t i = 0; i < block_cells_; ++i) SetNext(&cells[i], i + 1 < block_cells_ ? &cells[i + 1] : nullptr);
  return cells;
}

// Keeps head_ non-null: a new block is linked in when the last free cell is taken, not on the call
// after. With 50 cells, the 50th New without a Delete already allocates the second block.
FecBufferPool::Cell* FecBufferPool::New() {
  Cell* taken = head_;
  if (!Next(taken)) SetNext(taken, AllocateBlock());
  head_ = Next(taken);
  return taken;
}

// The returned cell is the next one handed out, and the link overwrites its first bytes, so its
// content must no longer be needed.
void FecBufferPool::Delete(Cell* cell) {
  if (!cell) return;
  SetNext(cell, head_);
  head_ = cell;
}

namespace {

std::string HeaderText(const QuicPacketHeader& h) {
  std::ostringstream os;
  os << "{ destination_connection_id: " << h.destination_connection_id.ToString()
     << ", source_connection_id: " << h.source_connection_id.ToString()
     << ", packet_number_length: " << static_cast<int>(h.packet_number_length)
     << ", packet_number: " << (h.packet_number.IsInitialized() ? h.packet_number.ToUint64() : 0)
     << (h.form == IETF_QUIC_LONG_HEADER_PACKET ? ", long header" : ", short header") << " }";
  return os.str();
}

bool HasStreamFrame(const SerializedPacket& packet) {
  for (const QuicFrame& f : packet.retransmittable_frames)
    if (f.type == STREAM_FRAME) return true;
  return false;
}

}  // namespace

KelpaNfPacketCreator::KelpaNfPacketCreator(KelpaCreatorLink* link, QuicFramer* framer)
    : link_(link), framer_(framer), pool_(FecBufferPool::kDefaultBlockCells) {}

KelpaNfPacketCreator::~KelpaNfPacketCreator() { listeners_.clear(); }

// Listeners are not owned and not checked for repeats: one added twice hears of each range twice.
void KelpaNfPacketCreator::AddListener(FecRangeListener* listener) {
  if (listener) listeners_.push_back(listener);
}

void KelpaNfPacketCreator::SetFecScheme(uint8_t scheme, bool protect) {
  scheme_ = scheme;
  protect_ = protect;
}

size_t KelpaNfPacketCreator::SerializePacketInterceptor(const SerializedPacket& packet,
                                                        const QuicPacketHeader& header, size_t length, char* buffer,
                                                        size_t capacity) {
  // Scheme 0 turns protection off whatever protect_ says. A packet longer than the 1456 bytes of
  // intercepted_ goes without protection, since its plaintext could not be kept whole.
  const bool protect = protect_ && scheme_ != 0 && packet.encryption_level == ENCRYPTION_FORWARD_SECURE &&
                       packet.fate != COALESCE && HasStreamFrame(packet) && length <= sizeof intercepted_;
  const QuicConfig* config = framer_->own_config();
  if (config && config->packet_trace_enabled()) {
    const bool server = framer_->perspective() == Perspective::IS_SERVER;
    std::ostringstream line;
    line << "|" << ENDPOINT(framer_->perspective()) << "|KelpaNfPacketCreator::SerializePacketInterceptor|"
         << (server ? header.source_connection_id : header.destination_connection_id).ToString()
         << (server ? "FG" : "B") << "|RAW|" << HeaderText(header) << "fec_policy_ " << FecScheme{scheme_}
         << "quic_stats: ";
    if (stats_)
      line << ConnectionStatsToText(*stats_);
    else
      line << "No data!, stats_=nullptr";
    QuicTraceLog::Instance()->Write(line.str());
  }
  // The plaintext has to be saved here, because EncryptInPlace below overwrites buffer with the
  // ciphertext.
  if (protect) {
    FecBufferPool::Cell* cell = pool_.New();
    std::memcpy(cell->data(), buffer, length);
    std::memcpy(intercepted_, cell->data(), length);
    intercepted_packet_number_ = packet.packet_number.ToUint64();
    intercepted_length_ = length;
    pool_.Delete(cell);
  }
  return framer_->EncryptInPlace(packet.encryption_level, packet.packet_number,
                                 QuicFramer::GetPacketHeaderSize(header), length, capacity, buffer);
}

void KelpaNfPacketCreator::OnSerializedPacket(SerializedPacket packet) {
  if (intercepted_length_ == 0) {
    link_->ForwardSerializedPacket(std::move(packet));
    return;
  }
  const uint8_t scheme = scheme_;
  const QuicPacketNumber first = link_->NextSendingPacketNumber();
  // The range is inclusive, hence the minus 1: a block size of 3 with next number 10 announces 10
  // to 12. Listeners hear of it before the protected packet is forwarded.
  const QuicPacketNumber last = first + (FecBlockSize(scheme) - 1);
  for (FecRangeListener* l : listeners_) l->OnFecRange(first, last);
  // Read before the packet is moved from on the next line; the FEC packets go out at the same
  // level.
  const EncryptionLevel level = packet.encryption_level;
  link_->ForwardSerializedPacket(std::move(packet));
  auto encode = OmnivexComponentRegistry::LookupAs<EncodeFecRecordsFn>(kPacketCreatorBaseName, kPacketCreatorFecHook,
                                                                       kFecEncoderComponentName, 3);
  if (encode) {
    encode(scheme, intercepted_packet_number_, intercepted_, static_cast<size_t>(intercepted_length_), &records_);
    if (stats_) ++stats_->fec_protected_packets_sent;
    for (const FecRecord& r : records_) {
      if (stats_) ++stats_->fec_frames_sent;
      SendFecRecord(r, level);
    }
  }
  // Cleared whether or not an encoder was found, or the next unprotected packet would be taken for
  // a protected one.
  intercepted_length_ = 0;
}

void KelpaNfPacketCreator::SendFecRecord(const FecRecord& record, EncryptionLevel level) {
  QuicPacketHeader header;
  // Uses up a packet number, so a record that fails below leaves a gap in the numbers.
  link_->FillPacketHeader(&header);
  FecBufferPool::Cell* cell = pool_.New();
  char* buffer = cell->data();
  const size_t written =
      WriteFecPacket(framer_, header, intercepted_packet_number_, record.slice_count, record.xor1, record.xor2,
                     record.data.data(), record.data.size(), record.padding, buffer, kFecPacketCapacity);
  if (written == 0) {
    pool_.Delete(cell);
    LOG(ERROR) << " Failed to serialize ";
    return;
  }
  const size_t encrypted = framer_->EncryptInPlace(level, header.packet_number,
                                                   QuicFramer::GetPacketHeaderSize(header), written,
                                                   kFecPacketCapacity, buffer);
  if (encrypted == 0) {
    pool_.Delete(cell);
    LOG(ERROR) << " :Failed to encrypt packet number " << header.packet_number.ToUint64();
    return;
  }
  SerializedPacket p;
  p.packet_number = header.packet_number;
  p.packet_number_length = header.packet_number_length;
  p.encrypted_buffer = buffer;
  p.encrypted_length = static_cast<QuicPacketLength>(encrypted);
  p.encryption_level = level;
  p.transmission_type = NOT_RETRANSMISSION;
  p.paced_extra = true;
  // From here the cell belongs to the packet. The callback holds this, so the creator must outlive
  // the packets not yet released.
  p.release_encrypted_buffer = [this, cell](const char*) { pool_.Delete(cell); };
  if (stats_) stats_->fec_bytes_sent += encrypted;
  if (!link_) {
    LOG(ERROR) << " :Failed to call OnSerializedPacketHandler - delegate_ is nullptr ";
    return;  // the packet's release returns the cell
  }
  link_->SendSerializedPacket(std::move(p));
}

}  // namespace quic
