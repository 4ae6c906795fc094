// FEC records of one protected packet: the packet cut into k equal slices,
// every slice alone and the XOR of every pair.  The receiving side rebuilds
// a lost packet from any set of records that determines all slices.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <memory>
#include <utility>
#include <vector>

namespace quic {

// Slices of a protected packet under scheme s.
inline uint8_t FecGroupCount(uint8_t scheme) { return scheme == 1 ? 2 : scheme; }
// FEC packets per protected packet: k(k+1)/2.
inline uint32_t FecBlockSize(uint8_t scheme) {
  const uint32_t k = FecGroupCount(scheme);
  return k * (k + 1) / 2;
}

struct FecRecord {
  uint64_t payload_id = 0;  // packet number of the protected packet
  uint8_t slice_count = 0;  // k
  uint8_t xor1 = 0;
  uint8_t xor2 = 0;  // == xor1 for a single slice
  std::vector<uint8_t> data;
  uint64_t padding = 0;  // zero bytes appended to make the length a multiple of k
};

// The order records are made and sent for k slices.
std::vector<std::pair<uint8_t, uint8_t>> FecPairTable(uint8_t k);

std::vector<FecRecord> EncodeFecRecords(uint8_t scheme, uint64_t packet_number, const uint8_t* bytes, size_t length);
// The same records written into a list the caller keeps: records and their
// byte vectors are reused, so a sender that keeps one list encodes packet
// after packet without allocating.
void EncodeFecRecords(uint8_t scheme, uint64_t packet_number, const uint8_t* bytes, size_t length,
                      std::vector<FecRecord>* records);

class FecRecoveryTable {
 public:
  static constexpr size_t kMaxEntries = 1000;
  static constexpr size_t kTrim = 250;

  struct Slot {
    std::vector<uint8_t> data;
    bool known = false;
    std::vector<size_t> pending;  // positions in Entry::pending
  };
  struct Entry {
    uint8_t slice_count = 0;
    std::vector<Slot> slots;
    std::vector<FecRecord> pending;
    bool complete = false;
    bool arrived = false;  // the packet itself came after its first record
  };

  // True when the record completed its packet: *packet holds the rebuilt
  // bytes.  The caller checks the record's fields are sane first.
  bool Recover(const FecRecord& record, uint64_t* payload_id, std::unique_ptr<char[]>* packet, size_t* length);

  const std::map<uint64_t, Entry>& entries() const { return entries_; }
  size_t size() const { return entries_.size(); }

  // What the receiver's own account of its packets cannot say once it
  // forgets old numbers: whether a packet with records came after all.
  void OnPacketArrived(uint64_t packet_number);
  // Packets with records that neither arrived nor were rebuilt: those
  // still in the table and those the trim removed.
  uint64_t UnrestoredCount() const;

 private:
  void Propagate(Entry& entry, size_t from);
  static bool Unrestored(const Entry& e) { return !e.complete && !e.arrived; }
  std::map<uint64_t, Entry> entries_;
  uint64_t trimmed_unrestored_ = 0;
};

// Registry slot functions (connection hook 0 slot 0, hook 2 slot 1; packet
// creator hook 4 slot 3).
FecRecoveryTable* CreateFecRecoveryTable();
bool RecoverFromFecRecord(FecRecoveryTable* table, const FecRecord& record, uint64_t* payload_id, char** packet,
                          size_t* length);
using CreateFecRecoveryTableFn = FecRecoveryTable* (*)();
using RecoverFromFecRecordFn = bool (*)(FecRecoveryTable*, const FecRecord&, uint64_t*, char**, size_t*);
using EncodeFecRecordsFn = void (*)(uint8_t, uint64_t, const uint8_t*, size_t, std::vector<FecRecord>*);

}  // namespace quic
