// The sending side of FEC inside the packet creator: keeps the plaintext
// of a packet to protect while it is encrypted, and once the creator hands
// the packet on, sends its FEC records as FEC packets of their own.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

#include "quic/core/fec_manager.h"
#include "quic/core/quic_packet_number.h"
#include "quic/core/quic_packets.h"

namespace quic {

class QuicFramer;
struct QuicConnectionStats;
struct SerializedPacket;

// Packet buffers for FEC packets: cells reused through a free list, new
// memory only in blocks.
class FecBufferPool {
 public:
  static constexpr size_t kCellStorage = 1456;
  static constexpr size_t kDefaultBlockCells = 50;
  struct Cell {
    char storage[kCellStorage];
    char* data() { return storage; }
  };

  explicit FecBufferPool(size_t block_cells);
  Cell* New();
  void Delete(Cell* cell);
  size_t blocks() const { return blocks_.size(); }

 private:
  static Cell* Next(const Cell* cell);
  static void SetNext(Cell* cell, Cell* next);
  Cell* AllocateBlock();
  size_t block_cells_;
  std::vector<std::unique_ptr<Cell[]>> blocks_;
  Cell* head_;
};

// What the Kelpa creator needs of the packet creator.
class KelpaCreatorLink {
 public:
  virtual ~KelpaCreatorLink() = default;
  // The creator's own hand-off of the packet just serialized.
  virtual void ForwardSerializedPacket(SerializedPacket packet) = 0;
  // Asks the connection for the fate, then hands the packet over.
  virtual void SendSerializedPacket(SerializedPacket packet) = 0;
  virtual QuicPacketNumber NextSendingPacketNumber() = 0;
  // A header for a new packet; the creator's number advances.
  virtual void FillPacketHeader(QuicPacketHeader* header) = 0;
};

class KelpaNfPacketCreator {
 public:
  KelpaNfPacketCreator(KelpaCreatorLink* link, QuicFramer* framer);
  ~KelpaNfPacketCreator();
  KelpaNfPacketCreator(const KelpaNfPacketCreator&) = delete;
  KelpaNfPacketCreator& operator=(const KelpaNfPacketCreator&) = delete;

  void OnSerializedPacket(SerializedPacket packet);
  // Encrypts the packet in buffer in place, keeping its plaintext first
  // when it is to be protected.  The encrypted length, 0 on failure.
  size_t SerializePacketInterceptor(const SerializedPacket& packet, const QuicPacketHeader& header, size_t length,
                                    char* buffer, size_t capacity);
  void AddListener(FecRangeListener* listener);
  void SetFecScheme(uint8_t scheme, bool protect);
  void SetStatistics(QuicConnectionStats* stats) { stats_ = stats; }

  uint8_t scheme() const { return scheme_; }
  const FecBufferPool& pool() const { return pool_; }

 private:
  void SendFecRecord(const FecRecord& record, EncryptionLevel level);

  uint64_t intercepted_packet_number_ = 0;
  uint64_t intercepted_length_ = 0;
  KelpaCreatorLink* link_;
  QuicConnectionStats* stats_ = nullptr;
  QuicFramer* framer_;
  bool protect_ = true;
  uint8_t intercepted_[FecBufferPool::kCellStorage];
  FecBufferPool pool_;
  std::vector<FecRangeListener*> listeners_;
  uint8_t scheme_ = 0;
  // The records of the packet being protected; kept so that their buffers
  // serve packet after packet.
  std::vector<FecRecord> records_;
};

}  // namespace quic
