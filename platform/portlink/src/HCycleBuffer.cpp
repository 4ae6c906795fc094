/*
 * Passes bytes from one writer to one reader through a block the caller owns. Attaching finds or
 * creates the shared positions for the block's address under a mutex; after Start the two ends
 * move data using only a pair of atomic counters. Each end advances its own counter and reads the
 * other's. The positions are freed when the last end stops, the block never.
 */
#include "HPortLink.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <mutex>

// Positions of one ring, shared by the writer and the reader attached to the
// same block. Both counters only grow; their difference is the fill.
struct HCycleBuffer::Ring {
  uint8_t* mem = nullptr;
  size_t size = 0;
  // The alignment puts the counters on separate 64-byte lines, so the two ends do not keep
  // invalidating each other's.
  alignas(64) std::atomic<uint64_t> written{0};
  alignas(64) std::atomic<uint64_t> read{0};
  bool attached[2] = {false, false};
};

namespace {

// Guards g_rings and the attached flags; Write and Read do not take it.
std::mutex g_ringsMu;
std::map<void*, HCycleBuffer::Ring*> g_rings;

}  // namespace

HCycleBuffer::HCycleBuffer() = default;

HCycleBuffer::~HCycleBuffer() { Stop(); }

int HCycleBuffer::AttachLocal(void* mem, size_t size, int side, int mode, void* semaphore) {
  if (!mem || size == 0 || size > (size_t(1) << 31) || (side != 0 && side != 1) || mode != 0 || semaphore)
    return -1;
  if (ring_) return -1;
  std::lock_guard<std::mutex> g(g_ringsMu);
  Ring*& r = g_rings[mem];
  if (!r) {
    r = new Ring;
    r->mem = static_cast<uint8_t*>(mem);
    r->size = size;
  }
  // Both ends wrap their positions by the size, so they must agree on it.
  if (r->size != size || r->attached[side]) {
    if (!r->attached[0] && !r->attached[1]) {
      delete r;
      g_rings.erase(mem);
    }
    return -1;
  }
  r->attached[side] = true;
  ring_ = r;
  side_ = side;
  started_ = false;
  return 0;
}

int HCycleBuffer::Start() {
  if (!ring_) return -1;
  started_ = true;
  return 0;
}

// Must not overlap a Write or Read on the same object, as these use ring_ without the lock. While
// the other end stays attached, the counters and unread bytes remain for a new partner.
void HCycleBuffer::Stop() {
  if (!ring_) return;
  std::lock_guard<std::mutex> g(g_ringsMu);
  ring_->attached[side_] = false;
  if (!ring_->attached[0] && !ring_->attached[1]) {
    g_rings.erase(ring_->mem);
    delete ring_;
  }
  ring_ = nullptr;
  side_ = -1;
  started_ = false;
}

int HCycleBuffer::Write(const void* data, int n) {
  if (!ring_ || !started_ || side_ != 0 || n < 0 || (n > 0 && !data)) return -1;
  Ring& r = *ring_;
  uint64_t w = r.written.load(std::memory_order_relaxed);
  // Acquire pairs with the release in Read, so space counts as free only after the reader has
  // copied it out.
  uint64_t rd = r.read.load(std::memory_order_acquire);
  size_t room = r.size - size_t(w - rd);
  size_t len = std::min(room, size_t(n));
  size_t at = size_t(w % r.size);
  // With size 8, written 6, read 2 and n 5, room is 4: two bytes go to offset 6, two to offset 0,
  // and written becomes 10.
  size_t first = std::min(len, r.size - at);
  memcpy(r.mem + at, data, first);
  memcpy(r.mem, static_cast<const uint8_t*>(data) + first, len - first);
  r.written.store(w + len, std::memory_order_release);
  return int(len);
}

int HCycleBuffer::Read(void* buf, int n) {
  if (!ring_ || !started_ || side_ != 1 || n < 0 || (n > 0 && !buf)) return -1;
  Ring& r = *ring_;
  uint64_t rd = r.read.load(std::memory_order_relaxed);
  uint64_t w = r.written.load(std::memory_order_acquire);
  size_t len = std::min(size_t(w - rd), size_t(n));
  size_t at = size_t(rd % r.size);
  size_t first = std::min(len, r.size - at);
  memcpy(buf, r.mem + at, first);
  memcpy(static_cast<uint8_t*>(buf) + first, r.mem, len - first);
  // Stored after the copies, since it lets the writer overwrite these bytes.
  r.read.store(rd + len, std::memory_order_release);
  return int(len);
}
