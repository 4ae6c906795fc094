/*
 * Records activity on a bound module and sends audit messages to the collector through HWriteMsg.
 * Start binds a context and a module, and reports then arise in two ways: for the input module a
 * periodic timer counts ticks and each arrival resets the count, while for the other modules
 * AuditArrival compares the time with the previous arrival. One mutex guards the binding and the
 * counters, and a second one, taken first, orders starting and stopping the timer. HAuditEvent
 * only forwards to this recorder.
 */
#include <atomic>
#include <cstring>
#include <vector>

#include "HAuditEventPrivate.h"
#include "HClock.h"
#include "HEventTrail.h"
#include "HJournal.h"
#include "zorvic.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = -10000;

// Shared by all recorders, and atomic so it can be replaced while one of them is reading it.
std::atomic<HAuditEventPrivate::TickSource> gTickSource{&HClock::GetCurrentTick};

}  // namespace

void HAuditEventPrivate::SetTickSource(TickSource source)
{
  gTickSource = source ? source : &HClock::GetCurrentTick;
}

HAuditEventPrivate::HAuditEventPrivate()
    : auditModules{0x130A, 0x160A, 0x150A, 0x280A, 0x170A}, timer([this](void*) { TimerCallback(); }, nullptr)
{
}

HAuditEventPrivate::~HAuditEventPrivate()
{
  // The timer's callback uses this object, so it has to be stopped before the members go.
  timer.Stop();
}

int HAuditEventPrivate::Start(HContext* ctx, int module)
{
  std::lock_guard<std::mutex> timerLock(timerMutex);
  {
    std::lock_guard<std::mutex> lock(mutex);
    // Both checks come before any change, so a refused Start leaves the earlier binding and its
    // timer as they were.
    if (ctx == nullptr) {
      HJLOG(HLOG_ERROR, "[Record] Context null");
      return kFail;
    }
    if (auditModules.count(module) == 0) {
      HJLOG(HLOG_ERROR, "[Record] Invalid module:%d", module);
      return kFail;
    }
    context = ctx;
    moduleId = module;
    isStarted = true;
    idleTickCount = 0;
  }
  if (module == kInputModule) {
    timer.Start(timerIntervalMs, true);
    HJLOG(HLOG_INFO, "[Record] Input start audit timer");
  } else {
    // Rebound away from the input module: its idle timer has no work left.
    timer.Stop();
  }
  HJLOG(HLOG_INFO, "[Record] Start audit:%d", module);
  return kOk;
}

int HAuditEventPrivate::Stop()
{
  std::lock_guard<std::mutex> timerLock(timerMutex);
  int module;
  {
    std::lock_guard<std::mutex> lock(mutex);
    context = nullptr;
    isStarted = false;
    idleTickCount = 0;
    module = moduleId;
  }
  timer.Stop();
  HJLOG(HLOG_INFO, "[Record] Stop audit:%d", module);
  return kOk;
}

int HAuditEventPrivate::AuditArrival(const std::string& text)
{
  std::unique_lock<std::mutex> lock(mutex);
  // Arrivals before Start or after Stop are ignored and are not an error.
  if (!isStarted) {
    return kOk;
  }
  if (context == nullptr) {
    HJLOG(HLOG_ERROR, "[Record] Context null");
    return kFail;
  }
  if (auditModules.count(moduleId) == 0) {
    HJLOG(HLOG_ERROR, "[Record] Invalid module");
    return kFail;
  }
  if (moduleId == kInputModule) {
    // Input only restarts the idle count; the report for this module comes from TimerCallback.
    idleTickCount = 0;
    return kOk;
  }
  const uint64_t now = static_cast<uint64_t>(gTickSource.load()());
  HContext* ctx = context;
  const int module = moduleId;
  // Zero means no arrival has been seen yet, and the first one is reported at once.
  if (lastArrivalTick == 0) {
    lastArrivalTick = now;
    // The context and module were copied under the lock, so a slow send does not hold up other
    // arrivals.
    lock.unlock();
    return SendAuditMessage(ctx, kAuditType, module, text);
  }
  // Unsigned on purpose: a clock stepped back gives a huge gap, which reports.
  const uint64_t gap = now - lastArrivalTick;
  // Updated on unreported arrivals too, so the gap measures silence, not time since the last
  // report. Arrivals at 1000, 9000 and 18000 report only the first; one at 28001 has a gap of
  // 10001 and reports, while a gap of exactly 10000 would not.
  lastArrivalTick = now;
  if (gap > arrivalGapMs) {
    lock.unlock();
    return SendAuditMessage(ctx, kAuditType, module, text);
  }
  return kOk;
}

void HAuditEventPrivate::TimerCallback()
{
  std::lock_guard<std::mutex> lock(mutex);
  if (isStarted && moduleId == kInputModule) {
    ++idleTickCount;
  }
  // With a tick each 1000 ms and a limit of 600, the report goes out on the 601st idle tick. The
  // count then restarts, so continued idleness is reported again after as many ticks.
  if (idleTickCount > idleTickLimit) {
    idleTickCount = 0;
    HJLOG(HLOG_INFO, "[Record] Input Idle");
    // Sent with the mutex held, so a send callback that entered this recorder again would
    // deadlock.
    SendAuditMessage(context, kAuditType, moduleId);
  }
}

int HAuditEventPrivate::SendAuditMessage(HContext* ctx, int type, int module, const std::string& text)
{
  // Without text the header alone is enough, which avoids the 64 KB buffer below.
  if (text.empty()) {
    return SendAuditMessage(ctx, type, module);
  }
  if (ctx == nullptr) {
    HJLOG(HLOG_ERROR, "[Record] Context null");
    return kFail;
  }
  if (auditModules.count(module) == 0) {
    HJLOG(HLOG_ERROR, "[Record] Invalid module");
    return kFail;
  }
  std::vector<uint64_t> storage(kMessageBuffer / sizeof(uint64_t), 0);
  HMessage* msg = reinterpret_cast<HMessage*>(storage.data());
  msg->srcEndpoint = 0;
  msg->srcModule = static_cast<uint32_t>(module);
  msg->dstEndpoint = 0;
  msg->dstModule = kCollectorModule;
  msg->type = type;
  msg->length = static_cast<uint32_t>(text.size());
  uint8_t* body = reinterpret_cast<uint8_t*>(storage.data()) + HMESSAGE_HEADER_SIZE;
  // The body starts right after the header and kMaxText is what remains of the buffer, so a longer
  // text fails the copy and nothing is sent.
  if (memcpy_s(body, kMaxText, text.data(), text.size()) != ZORVIC_OK) {
    HJLOG(HLOG_ERROR, "[Record] Copy data failed");
    return kFail;
  }
  const int rc = HWriteMsg(ctx, msg, 0);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[Record] Send message failed:%d", module);
    return kFail;
  }
  HJLOG(HLOG_INFO, "[Record] Send message:%d", module);
  return kOk;
}

int HAuditEventPrivate::SendAuditMessage(HContext* ctx, int type, int module)
{
  if (ctx == nullptr) {
    HJLOG(HLOG_ERROR, "[Record] Context null");
    return kFail;
  }
  if (auditModules.count(module) == 0) {
    HJLOG(HLOG_ERROR, "[Record] Invalid module");
    return kFail;
  }
  HMessage msg;
  memset(&msg, 0, sizeof(msg));
  msg.srcModule = static_cast<uint32_t>(module);
  msg.dstModule = kCollectorModule;
  msg.type = type;
  msg.length = 0;
  const int rc = HWriteMsg(ctx, &msg, 0);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[Record] Send message failed:%d", module);
    return kFail;
  }
  HJLOG(HLOG_INFO, "[Record] Send message:%d", module);
  return kOk;
}

// Copies of an HAuditEvent share one recorder, so a Stop through one of them stops them all.
HAuditEvent::HAuditEvent() : d(std::make_shared<HAuditEventPrivate>()) {}

HAuditEvent::~HAuditEvent() = default;

int HAuditEvent::Start(HContext* context, int moduleId)
{
  return d->Start(context, moduleId);
}

int HAuditEvent::Stop()
{
  return d->Stop();
}

int HAuditEvent::AuditArrival()
{
  return d->AuditArrival(std::string());
}

int HAuditEvent::AuditArrival(const std::string& text)
{
  return d->AuditArrival(text);
}
