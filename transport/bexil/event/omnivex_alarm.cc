#include "event/omnivex_alarm.h"

#include <time.h>

#include <chrono>
#include <new>

namespace bexil {

OmnivexClock* OmnivexClock::Get() {
  static OmnivexClock* clock = new OmnivexClock;  // lives as long as the process
  return clock;
}

int64_t OmnivexClock::NowUs() const {
  if (const int64_t fake = fake_us_.load(std::memory_order_relaxed)) return fake;
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<int64_t>(ts.tv_sec) * 1000000 + ts.tv_nsec / 1000;
}

quic::QuicTime OmnivexClock::Now() const { return quic::QuicClockBase::CreateTimeFromMicroseconds(NowUs()); }

quic::QuicTime OmnivexClock::ApproximateNow() const {
  const int64_t cached = cached_us_.load(std::memory_order_relaxed);
  return cached ? quic::QuicClockBase::CreateTimeFromMicroseconds(cached) : Now();
}

quic::QuicWallTime OmnivexClock::WallNow() const {
  const auto us =
      std::chrono::duration_cast<std::chrono::microseconds>(std::chrono::system_clock::now().time_since_epoch());
  return quic::QuicWallTime::FromUNIXMicroseconds(static_cast<uint64_t>(us.count()));
}

AlarmManager* AlarmManager::Get() {
  static AlarmManager* manager = new AlarmManager;  // lives as long as the process
  return manager;
}

AlarmManager::Entry AlarmManager::Add(int64_t deadline_us, OmnivexAlarm* alarm) {
  // After every equal deadline: first set, first fired.
  return alarms_.insert(alarms_.upper_bound(deadline_us), {deadline_us, alarm});
}

void AlarmManager::Remove(Entry entry) {
  // Callers hold only entries still registered: firing clears the alarm's
  // mark as it erases the entry.
  alarms_.erase(entry);
}

AlarmManager::Entry AlarmManager::Update(int64_t deadline_us, Entry entry) {
  OmnivexAlarm* alarm = entry->second;
  Remove(entry);
  return Add(deadline_us, alarm);
}

int64_t AlarmManager::DelayToNextAlarmUs() const {
  if (alarms_.empty()) return kMaxDelayUs;
  const int64_t d = alarms_.begin()->first - clock_->NowUs();
  return d < 0 ? 0 : d > kMaxDelayUs ? kMaxDelayUs : d;
}

void AlarmManager::FireDueAlarms() {
  const int64_t t = clock_->NowUs();
  clock_->SetCachedTimeUs(t);
  auto it = alarms_.begin();
  while (it != alarms_.end() && it->first <= t) {
    OmnivexAlarm* a = it->second;
    if (fired_.count(a)) {
      ++it;  // re-armed in this pass: next pass
      continue;
    }
    fired_.insert(a);
    // The alarm's entry leaves the registry before its delegate runs, so
    // the callback may cancel, re-arm or destroy it.
    alarms_.erase(it);
    a->FireFromManager();
    it = alarms_.begin();
    while (it != alarms_.end() && it->first <= t && fired_.count(it->second)) ++it;
  }
  fired_.clear();
  clock_->SetCachedTimeUs(0);
}

OmnivexAlarm::~OmnivexAlarm() {
  if (registered_) manager_->Remove(entry_);
}

void OmnivexAlarm::FireFromManager() {
  registered_ = false;
  if (IsSet()) Fire();
}

void OmnivexAlarm::SetImpl() {
  if (registered_) {
    UpdateImpl();
    return;
  }
  entry_ = manager_->Add(deadline().ToDebuggingValue(), this);
  registered_ = true;
}

void OmnivexAlarm::CancelImpl() {
  if (!registered_) return;
  manager_->Remove(entry_);
  registered_ = false;
}

void OmnivexAlarm::UpdateImpl() {
  if (!registered_) {
    SetImpl();
    return;
  }
  entry_ = manager_->Update(deadline().ToDebuggingValue(), entry_);
}

quic::QuicAlarm* OmnivexAlarmFactory::CreateAlarm(quic::QuicAlarm::Delegate* delegate) {
  if (!delegate) return nullptr;
  return new (std::nothrow) OmnivexAlarm(delegate, false, AlarmManager::Get());
}

std::unique_ptr<quic::QuicAlarm> OmnivexAlarmFactory::CreateAlarm(quic::QuicAlarm::Delegate* delegate,
                                                                  quic::QuicOneBlockArena* arena) {
  if (!delegate) return nullptr;
  // With an arena the caller placed the delegate in it: destroyed in place.
  return std::unique_ptr<quic::QuicAlarm>(
      new (std::nothrow) OmnivexAlarm(delegate, arena != nullptr, AlarmManager::Get()));
}

}  // namespace bexil
