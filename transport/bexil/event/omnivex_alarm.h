// The QUIC kit's clock, alarms and connection helper on this library's loop:
// one time-ordered registry of alarms that the loop fires after every
// select(), and a clock whose approximate now is the time of the pass.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

#include "quic/core/quic_clock.h"

namespace bexil {

class OmnivexClock : public quic::QuicClock {
 public:
  static OmnivexClock* Get();

  quic::QuicTime ApproximateNow() const override;
  quic::QuicTime Now() const override;
  quic::QuicWallTime WallNow() const override;

  int64_t NowUs() const;
  // The pass's time while alarms fire; 0 clears it.
  void SetCachedTimeUs(int64_t us) { cached_us_.store(us, std::memory_order_relaxed); }
  // Tests: a clock that stands still at `us` (0 returns to the real clock).
  void SetFakeNowUsForTesting(int64_t us) { fake_us_.store(us, std::memory_order_relaxed); }

 private:
  std::atomic<int64_t> cached_us_{0};
  std::atomic<int64_t> fake_us_{0};
};

class OmnivexAlarm;

class AlarmManager {
 public:
  using Entry = std::multimap<int64_t, OmnivexAlarm*>::iterator;
  static constexpr int64_t kMaxDelayUs = 50000;

  static AlarmManager* Get();

  Entry Add(int64_t deadline_us, OmnivexAlarm* alarm);
  // The entry must still be registered.
  void Remove(Entry entry);
  Entry Update(int64_t deadline_us, Entry entry);
  // 0..50000 microseconds; 50000 with nothing armed.
  int64_t DelayToNextAlarmUs() const;
  void FireDueAlarms();
  size_t armed() const { return alarms_.size(); }

 private:
  AlarmManager() = default;
  OmnivexClock* clock_ = OmnivexClock::Get();
  std::multimap<int64_t, OmnivexAlarm*> alarms_;
  std::set<OmnivexAlarm*> fired_;
};

class OmnivexAlarm : public quic::QuicAlarm {
 public:
  OmnivexAlarm(Delegate* delegate, bool delegate_in_arena, AlarmManager* manager)
      : QuicAlarm(delegate, delegate_in_arena), manager_(manager) {}
  ~OmnivexAlarm() override;
  // Called by the manager when the deadline has come.
  void FireFromManager();
  bool registered() const { return registered_; }

 protected:
  void SetImpl() override;
  void CancelImpl() override;
  void UpdateImpl() override;

 private:
  bool registered_ = false;
  AlarmManager::Entry entry_;
  AlarmManager* manager_;
};

class OmnivexAlarmFactory : public quic::QuicAlarmFactory {
 public:
  quic::QuicAlarm* CreateAlarm(quic::QuicAlarm::Delegate* delegate) override;
  std::unique_ptr<quic::QuicAlarm> CreateAlarm(quic::QuicAlarm::Delegate* delegate,
                                               quic::QuicOneBlockArena* arena) override;
};

class OmnivexConnectionHelper : public quic::QuicConnectionHelperInterface {
 public:
  OmnivexConnectionHelper(const quic::QuicClock* clock, quic::QuicRandom* random) : clock_(clock), random_(random) {}
  const quic::QuicClock* GetClock() const override { return clock_; }
  quic::QuicRandom* GetRandomGenerator() override { return random_; }
  // The plain heap.
  quic::QuicStreamSendBufferAllocator* GetStreamSendBufferAllocator() override { return nullptr; }

 private:
  const quic::QuicClock* clock_;
  quic::QuicRandom* random_;
};

// A delegate that runs a function: for the library's own alarms.
class FunctionAlarmDelegate : public quic::QuicAlarm::Delegate {
 public:
  explicit FunctionAlarmDelegate(std::function<void()> f) : f_(std::move(f)) {}
  void OnAlarm() override { f_(); }

 private:
  std::function<void()> f_;
};

}  // namespace bexil
