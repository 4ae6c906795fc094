/*
 * Supplies the time source, random bytes and alarm logic behind the interfaces of the header. An
 * alarm's deadline is its whole state: zero means not set, and Set, Update, Cancel and Fire change
 * it before they call the platform hook or the delegate. The clock and the random source are
 * shared, process-wide objects.
 */
#include "quic/core/quic_clock.h"

#include <openssl/rand.h>

#include <chrono>
#include <cstring>
#include <ctime>

#include "quic/base/logging.h"
#include "quic/core/quic_received_packet.h"

namespace quic {

// Applies the wall-clock distance to the monotonic clock. The signed casts let past times work:
// 400 us against a wall clock of 1000 us gives -600 us.
QuicTime QuicClock::ConvertWallTimeToQuicTime(const QuicWallTime& walltime) const {
  QuicWallTime wall_now = WallNow();
  QuicTime now = Now();
  int64_t diff = static_cast<int64_t>(walltime.ToUNIXMicroseconds()) -
                 static_cast<int64_t>(wall_now.ToUNIXMicroseconds());
  return now + QuicTime::Delta::FromMicroseconds(diff);
}

QuicDefaultClock* QuicDefaultClock::Get() {
  static QuicDefaultClock clock;
  return &clock;
}

QuicTime QuicDefaultClock::Now() const {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  // Widens the seconds before multiplying, so the product is computed in 64 bits.
  return QuicClockBase::CreateTimeFromMicroseconds(static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000);
}

QuicWallTime QuicDefaultClock::WallNow() const {
  auto us = std::chrono::duration_cast<std::chrono::microseconds>(
      std::chrono::system_clock::now().time_since_epoch());
  return QuicWallTime::FromUNIXMicroseconds(static_cast<uint64_t>(us.count()));
}

namespace {
class BoringRandom : public QuicRandom {
 public:
  void RandBytes(void* data, size_t len) override { RAND_bytes(static_cast<uint8_t*>(data), len); }
  uint64_t RandUint64() override {
    uint64_t v;
    RandBytes(&v, sizeof v);
    return v;
  }
};
}  // namespace

QuicRandom* QuicRandom::GetInstance() {
  static BoringRandom random;
  return &random;
}

QuicAlarm::QuicAlarm(Delegate* delegate, bool delegate_in_arena)
    : delegate_(delegate), delegate_in_arena_(delegate_in_arena) {}

// An arena delegate's memory belongs to the arena, so only its destructor runs; the arena must
// outlive the alarm.
QuicAlarm::~QuicAlarm() {
  if (delegate_in_arena_)
    delegate_->~Delegate();
  else
    delete delegate_;
}

void QuicAlarm::Set(QuicTime new_deadline) {
  deadline_ = new_deadline;
  SetImpl();
}

void QuicAlarm::Cancel() {
  if (!IsSet()) return;
  deadline_ = QuicTime::Zero();
  CancelImpl();
}

void QuicAlarm::Update(QuicTime new_deadline, QuicTime::Delta granularity) {
  if (!new_deadline.IsInitialized()) {
    Cancel();
    return;
  }
  QuicTime::Delta diff = new_deadline > deadline_ ? new_deadline - deadline_ : deadline_ - new_deadline;
  if (IsSet() && diff < granularity) return;
  // Read before deadline_ changes, because IsSet() is derived from it.
  bool was_set = IsSet();
  deadline_ = new_deadline;
  if (was_set)
    UpdateImpl();
  else
    SetImpl();
}

void QuicAlarm::Fire() {
  if (!IsSet()) return;
  // Cleared first so that OnAlarm may set the alarm again; clearing afterwards would erase the new
  // deadline.
  deadline_ = QuicTime::Zero();
  delegate_->OnAlarm();
}

bool QuicOneBlockArena::Reserve(size_t size) {
  // Compares with the space left, which avoids overflow in offset_ + size. A failed request leaves
  // offset_ unchanged.
  if (size > kArenaSize - offset_) {
    LOG(ERROR) << "Ran out of space in QuicOneBlockArena at " << this << ", needed " << size << " bytes, "
               << (kArenaSize - offset_) << " left";
    return false;
  }
  offset_ += size;
  return true;
}

std::unique_ptr<QuicReceivedPacket> QuicReceivedPacket::Clone() const {
  char* copy = new char[length()];
  std::memcpy(copy, data(), length());
  auto packet = std::make_unique<QuicReceivedPacket>(copy, length(), receipt_time_, true);
  packet->set_header_text(header_text_);
  return packet;
}

}  // namespace quic
