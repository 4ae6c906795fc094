// The user-event monitor: the same kind of state as the audit recorder, and no
// work on this platform.
#include <mutex>
#include <set>

#include "HEventTrail.h"
#include "HTicker.h"

class HEventMonitor {
public:
  // The callback captures a bare pointer to this monitor, so the object must stay at one address
  // for as long as its timer can fire.
  HEventMonitor() : timer([this](void*) { TimerCallback(); }, nullptr) {}

  int SendModuleLoadMessage(HContext*, int) { return 0; }
  int EventArrival() { return 0; }
  int Start(HContext*, int) { return 0; }
  int Stop() { return 0; }
  int SendEventMessage(HContext*, int, int) { return 0; }
  void TimerCallback() {}

private:
  std::mutex mutex;
  // Members are built in declaration order, so the mutex exists before the timer and is destroyed
  // after it.
  HTicker timer;
  uint32_t timerIntervalMs = 1000;
  uint32_t idleTickLimit = 600;
  std::set<int> modules;
};

HEventTrail::HEventTrail() : d(std::make_shared<HEventMonitor>()) {}

HEventTrail::~HEventTrail() = default;

int HEventTrail::SendModuleLoadMessage(HContext* context, int moduleId)
{
  // The monitor's own result is dropped; the caller gets 0 whatever it returns.
  d->SendModuleLoadMessage(context, moduleId);
  return 0;
}

int HEventTrail::EventArrival()
{
  d->EventArrival();
  return 0;
}

int HEventTrail::Start(HContext* context, int moduleId)
{
  d->Start(context, moduleId);
  return 0;
}

int HEventTrail::Stop()
{
  d->Stop();
  return 0;
}
