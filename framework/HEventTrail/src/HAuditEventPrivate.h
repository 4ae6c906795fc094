// The audit recorder behind HAuditEvent.
#ifndef HAUDITEVENTPRIVATE_H
#define HAUDITEVENTPRIVATE_H

#include <cstdint>
#include <mutex>
#include <set>
#include <string>

#include "HModBus.h"
#include "HTicker.h"

class HAuditEventPrivate {
public:
  static constexpr int kInputModule = 0x130A;
  static constexpr int kAuditType = 0x3808;
  static constexpr uint32_t kCollectorModule = 0x380A;
  static constexpr size_t kMessageBuffer = 65536;
  static constexpr size_t kMaxText = kMessageBuffer - HMESSAGE_HEADER_SIZE;

  HAuditEventPrivate();
  ~HAuditEventPrivate();

  int Start(HContext* context, int moduleId);
  int Stop();
  int AuditArrival(const std::string& text);
  void TimerCallback();

  int SendAuditMessage(HContext* context, int type, int moduleId, const std::string& text);
  int SendAuditMessage(HContext* context, int type, int moduleId);

  // Where arrival times come from; tests put a clock of their own here.
  using TickSource = int64_t (*)();
  static void SetTickSource(TickSource source);

  HContext* context = nullptr;
  int moduleId = 0;
  bool isStarted = false;
  const std::set<int> auditModules;
  std::mutex mutex;
  uint64_t lastArrivalTick = 0;
  uint32_t arrivalGapMs = 10000;
  HTicker timer;
  uint32_t idleTickCount = 0;
  uint32_t timerIntervalMs = 1000;
  uint32_t idleTickLimit = 600;

private:
  // Orders the timer's start and stop. The timer's stop waits for a tick in
  // flight, and a tick takes mutex, so mutex is never held across them.
  std::mutex timerMutex;
};

#endif
