// Clocks, random bytes and the alarms a connection runs on.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <new>
#include <string>
#include <type_traits>

#include "quic/core/quic_time.h"

namespace quic {

class QuicClock {
 public:
  virtual ~QuicClock() = default;
  virtual QuicTime ApproximateNow() const = 0;
  virtual QuicTime Now() const = 0;
  virtual QuicWallTime WallNow() const = 0;
  // The QUIC time that corresponds to a wall time, by the offset now.
  QuicTime ConvertWallTimeToQuicTime(const QuicWallTime& walltime) const;
};

// CLOCK_MONOTONIC and the system's wall clock.
class QuicDefaultClock : public QuicClock {
 public:
  static QuicDefaultClock* Get();
  QuicTime ApproximateNow() const override { return Now(); }
  QuicTime Now() const override;
  QuicWallTime WallNow() const override;
};

class QuicRandom {
 public:
  virtual ~QuicRandom() = default;
  static QuicRandom* GetInstance();  // BoringSSL's RAND_bytes
  virtual void RandBytes(void* data, size_t len) = 0;
  virtual uint64_t RandUint64() = 0;
};

class QuicAlarm {
 public:
  class Delegate {
   public:
    virtual ~Delegate() = default;
    virtual void OnAlarm() = 0;
  };
  // Ownership of the delegate passes unless it lives in an arena (then the
  // alarm only destroys it in place).
  explicit QuicAlarm(Delegate* delegate, bool delegate_in_arena = false);
  virtual ~QuicAlarm();
  QuicAlarm(const QuicAlarm&) = delete;
  QuicAlarm& operator=(const QuicAlarm&) = delete;

  void Set(QuicTime new_deadline);
  void Cancel();
  // Moves a set alarm when the deadline differs by at least granularity;
  // an uninitialized deadline cancels.
  void Update(QuicTime new_deadline, QuicTime::Delta granularity);
  bool IsSet() const { return deadline_.IsInitialized(); }
  QuicTime deadline() const { return deadline_; }
  // Called by the event loop when the deadline has come.
  void Fire();

 protected:
  virtual void SetImpl() = 0;
  virtual void CancelImpl() = 0;
  virtual void UpdateImpl() {
    CancelImpl();
    SetImpl();
  }

 private:
  Delegate* delegate_;
  bool delegate_in_arena_;
  QuicTime deadline_ = QuicTime::Zero();
};

// Room for one object, so that an alarm's delegate needs no heap block.
class QuicOneBlockArena {
 public:
  static constexpr size_t kArenaSize = 1280;
  QuicOneBlockArena() = default;
  QuicOneBlockArena(const QuicOneBlockArena&) = delete;
  QuicOneBlockArena& operator=(const QuicOneBlockArena&) = delete;
  // Null (and a logged error) once the arena is full.
  template <typename T, typename... Args>
  T* New(Args&&... args) {
    static_assert(alignof(T) <= alignof(std::max_align_t), "over-aligned type");
    size_t size = (sizeof(T) + alignof(std::max_align_t) - 1) & ~(alignof(std::max_align_t) - 1);
    if (!Reserve(size)) return nullptr;
    return new (storage_ + offset_ - size) T(std::forward<Args>(args)...);
  }
  size_t used() const { return offset_; }

 private:
  bool Reserve(size_t size);
  alignas(std::max_align_t) char storage_[kArenaSize];
  size_t offset_ = 0;
};

class QuicAlarmFactory {
 public:
  virtual ~QuicAlarmFactory() = default;
  virtual QuicAlarm* CreateAlarm(QuicAlarm::Delegate* delegate) = 0;
  // The delegate lives in arena when one is given (it may be null).
  virtual std::unique_ptr<QuicAlarm> CreateAlarm(QuicAlarm::Delegate* delegate, QuicOneBlockArena* arena) = 0;
};

class QuicStreamSendBufferAllocator;

class QuicConnectionHelperInterface {
 public:
  virtual ~QuicConnectionHelperInterface() = default;
  virtual const QuicClock* GetClock() const = 0;
  virtual QuicRandom* GetRandomGenerator() = 0;
  // Allocator for stream send buffers; null means the plain heap.
  virtual QuicStreamSendBufferAllocator* GetStreamSendBufferAllocator() { return nullptr; }
};

}  // namespace quic
