/*
 * Cuts a packet into slices, turns them into single-slice and XOR records, and rebuilds the packet
 * from the records that arrive. EncodeFecRecords follows the order of FecPairTable and fills one
 * record per pair. On the other side Recover collects records by packet number, parks those it
 * cannot use yet, and lets Propagate work through them once a slice becomes known. When the last
 * slice is filled the packet is handed out, and its entry stays until trimmed, so further records
 * for it are recognised as redundant.
 */
#include "quic/core/fec_coding.h"

#include <algorithm>
#include <array>
#include <cstring>


namespace quic {

// For k = 3 the order is (0,1), (0,0), (1,2), (0,2), (1,1), (2,2). The first two records already
// determine slices 0 and 1. Fewer than two slices give an empty table.
std::vector<std::pair<uint8_t, uint8_t>> FecPairTable(uint8_t k) {
  std::vector<std::pair<uint8_t, uint8_t>> pairs;
  if (k < 2) return pairs;
  pairs.emplace_back(0, 1);
  pairs.emplace_back(0, 0);
  for (uint8_t d = 1; d < k; ++d)
    for (uint8_t j = 0; j + d < k; ++j)
      if (!(j == 0 && d == 1)) pairs.emplace_back(j, static_cast<uint8_t>(j + d));
  for (uint8_t i = 1; i < k; ++i) pairs.emplace_back(i, i);
  return pairs;
}

namespace {

// a ^ b into out, eight bytes at a time.
void XorBytes(uint8_t* out, const uint8_t* a, const uint8_t* b, size_t n) {
  size_t i = 0;
  for (; i + 8 <= n; i += 8) {
    uint64_t x, y;
    std::memcpy(&x, a + i, 8);
    std::memcpy(&y, b + i, 8);
    x ^= y;
    std::memcpy(out + i, &x, 8);
  }
  for (; i < n; ++i) out[i] = a[i] ^ b[i];
}

// Pair tables of the schemes in use, built once.
constexpr uint8_t kCachedPairTables = 7;
// Tables are filled for k from 2 to 6, and k must be below kCachedPairTables, which the encoder
// checks before it calls.
const std::vector<std::pair<uint8_t, uint8_t>>& CachedPairTable(uint8_t k) {
  static const auto tables = [] {
    std::array<std::vector<std::pair<uint8_t, uint8_t>>, kCachedPairTables> t;
    for (uint8_t i = 2; i < kCachedPairTables; ++i) t[i] = FecPairTable(i);
    return t;
  }();
  return tables[k];
}

}  // namespace

void EncodeFecRecords(uint8_t scheme, uint64_t packet_number, const uint8_t* bytes, size_t length,
                      std::vector<FecRecord>* records) {
  const uint8_t k = FecGroupCount(scheme);
  if (k < 2 || length == 0) {
    records->clear();
    return;
  }
  // The outer remainder turns a padding of k into 0. For 7 bytes and k = 6 the padding is 5 and q
  // is 2, so slice 3 holds one packet byte and slices 4 and 5 hold none.
  const size_t padding = (k - length % k) % k;
  const size_t q = (length + padding) / k;
  // Padding can reach into more than the last slice (7 bytes in 6 slices of
  // 2): a slice holds only the packet bytes inside it, then zeros.
  const auto offset = [&](uint8_t i) { return std::min(size_t{i} * q, length); };
  const auto start = [&](uint8_t i) { return bytes + offset(i); };
  const auto inside = [&](uint8_t i) { return std::min(q, length - offset(i)); };
  std::vector<std::pair<uint8_t, uint8_t>> uncached;
  if (k >= kCachedPairTables) uncached = FecPairTable(k);
  const auto& pairs = k < kCachedPairTables ? CachedPairTable(k) : uncached;
  records->resize(pairs.size());
  for (size_t r = 0; r < pairs.size(); ++r) {
    const auto [a, b] = pairs[r];
    FecRecord& rec = (*records)[r];
    rec.payload_id = packet_number;
    rec.slice_count = k;
    rec.xor1 = a;
    rec.xor2 = b;
    rec.padding = padding;
    rec.data.resize(q);
    uint8_t* out = rec.data.data();
    const size_t na = inside(a);
    size_t filled = na;
    if (a == b) {
      std::memcpy(out, start(a), na);
    } else {
      // Both slices up to the shorter one, then the longer one alone.
      const size_t nb = inside(b);
      const size_t both = std::min(na, nb);
      filled = std::max(na, nb);
      XorBytes(out, start(a), start(b), both);
      std::memcpy(out + both, (na > nb ? start(a) : start(b)) + both, filled - both);
    }
    // A reused vector still holds bytes of an earlier packet, since resize keeps them, so the tail
    // has to be cleared.
    std::memset(out + filled, 0, q - filled);
  }
}

std::vector<FecRecord> EncodeFecRecords(uint8_t scheme, uint64_t packet_number, const uint8_t* bytes, size_t length) {
  std::vector<FecRecord> records;
  EncodeFecRecords(scheme, packet_number, bytes, length, &records);
  return records;
}

namespace {
// Takes its length from a and reads as many bytes from b, so b must not be shorter. The size
// checks in Recover ensure that.
void XorInto(std::vector<uint8_t>* out, const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
  out->resize(a.size());
  XorBytes(out->data(), a.data(), b.data(), a.size());
}
}  // namespace

// The starting slot must already be known. With k = 3, say records (1,2) and (0,2) are parked and
// slice 0 arrives: (0,2) yields slice 2, and from there (1,2) yields slice 1. A slot is pushed
// only when it becomes known, so the walk ends.
void FecRecoveryTable::Propagate(Entry& entry, size_t from) {
  // Iterative depth-first walk: a slot learned from a pending record goes
  // on from there before the next record of the slot it came from.
  std::vector<std::pair<size_t, size_t>> stack{{from, 0}};
  while (!stack.empty()) {
    auto& [z, next] = stack.back();
    if (next >= entry.slots[z].pending.size()) {
      stack.pop_back();
      continue;
    }
    const FecRecord& q = entry.pending[entry.slots[z].pending[next++]];
    const size_t w = q.xor1 == z ? q.xor2 : q.xor1;
    if (entry.slots[w].known) continue;
    XorInto(&entry.slots[w].data, entry.slots[z].data, q.data);
    entry.slots[w].known = true;
    // z and next refer into the stack, which may reallocate here, so they must not be used after
    // this line.
    stack.emplace_back(w, 0);
  }
}

// The outputs are written only on true. False means that the record was parked, added nothing,
// contradicted the entry, or left the packet still incomplete.
bool FecRecoveryTable::Recover(const FecRecord& r, uint64_t* payload_id, std::unique_ptr<char[]>* packet,
                               size_t* length) {
  auto it = entries_.find(r.payload_id);
  if (it == entries_.end()) {
    // The map is ordered by packet number, so the 250 lowest numbers go before a new entry is
    // added to a full table. Their unrestored packets are counted first, because the entries
    // vanish.
    if (entries_.size() + 1 > kMaxEntries) {
      auto end = entries_.begin();
      std::advance(end, kTrim);
      for (auto t = entries_.begin(); t != end; ++t) trimmed_unrestored_ += Unrestored(t->second);
      entries_.erase(entries_.begin(), end);
    }
    Entry e;
    e.slice_count = r.slice_count;
    e.slots.resize(r.slice_count);
    it = entries_.emplace(r.payload_id, std::move(e)).first;
  }
  Entry& e = it->second;
  // A record that disagrees with the entry's slice count cannot belong to
  // the same packet.
  if (r.slice_count != e.slice_count || r.xor1 >= e.slice_count || r.xor2 >= e.slice_count) return false;
  for (const Slot& s : e.slots)
    if (s.known && s.data.size() != r.data.size()) return false;
  for (const FecRecord& p : e.pending)
    if (p.data.size() != r.data.size()) return false;
  size_t filled;
  if (r.xor1 == r.xor2) {
    Slot& s = e.slots[r.xor1];
    if (s.known) return false;
    s.data = r.data;
    s.known = true;
    filled = r.xor1;
  } else {
    Slot& a = e.slots[r.xor1];
    Slot& b = e.slots[r.xor2];
    if (a.known && b.known) return false;
    if (!a.known && !b.known) {
      // Filed under both slots, because either may become known first and then yields the other.
      // Slots keep positions instead of pointers, since pending reallocates as it grows.
      e.pending.push_back(r);
      a.pending.push_back(e.pending.size() - 1);
      b.pending.push_back(e.pending.size() - 1);
      return false;
    }
    Slot& empty = a.known ? b : a;
    const Slot& full = a.known ? a : b;
    XorInto(&empty.data, full.data, r.data);
    empty.known = true;
    filled = &empty == &a ? r.xor1 : r.xor2;
  }
  Propagate(e, filled);
  for (const Slot& s : e.slots)
    if (!s.known) return false;
  if (e.complete) return false;
  const size_t total = r.data.size() * e.slice_count;
  // Keeps n above zero; a larger padding would make the subtraction wrap. Six slices of 2 bytes
  // with padding 5 give n = 7.
  if (r.padding >= total) return false;
  e.complete = true;
  const size_t n = total - static_cast<size_t>(r.padding);
  auto out = std::make_unique<char[]>(n);
  size_t pos = 0;
  for (const Slot& s : e.slots) {
    const size_t take = std::min(s.data.size(), n - pos);
    std::memcpy(out.get() + pos, s.data.data(), take);
    pos += take;
  }
  *payload_id = r.payload_id;
  *packet = std::move(out);
  *length = n;
  return true;
}

void FecRecoveryTable::OnPacketArrived(uint64_t packet_number) {
  auto it = entries_.find(packet_number);
  if (it != entries_.end()) it->second.arrived = true;
}

uint64_t FecRecoveryTable::UnrestoredCount() const {
  uint64_t n = trimmed_unrestored_;
  for (const auto& [id, e] : entries_) n += Unrestored(e);
  return n;
}

FecRecoveryTable* CreateFecRecoveryTable() { return new FecRecoveryTable(); }

// On success the caller owns *packet and must free it with delete[]. On failure *packet is left as
// it was.
bool RecoverFromFecRecord(FecRecoveryTable* table, const FecRecord& record, uint64_t* payload_id, char** packet,
                          size_t* length) {
  if (!table) return false;
  std::unique_ptr<char[]> out;
  if (!table->Recover(record, payload_id, &out, length)) return false;
  *packet = out.release();
  return true;
}

}  // namespace quic
