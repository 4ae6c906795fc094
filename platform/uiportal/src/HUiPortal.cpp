#include "HUiPortal.h"

#include <mutex>

namespace {
std::mutex& Lock()
{
  static std::mutex m;
  return m;
}
std::vector<HUiPortalCall>& Log()
{
  static auto* calls = new std::vector<HUiPortalCall>();  // outlives late callers at exit
  return *calls;
}
void Record(HUiPortalCall call)
{
  call.thread = std::this_thread::get_id();
  std::lock_guard<std::mutex> g(Lock());
  Log().push_back(std::move(call));
}
}  // namespace

void SetSubWindowHandler(QWidget* widget)
{
  HUiPortalCall c;
  c.function = "SetSubWindowHandler";
  c.widget = widget;
  Record(std::move(c));
}

void SetCmd2KrxClient(int32_t command, const char* argument)
{
  HUiPortalCall c;
  c.function = "SetCmd2KrxClient";
  c.number = command;
  if (argument != nullptr) {
    c.hasArgument = true;
    c.argument = argument;
  }
  Record(std::move(c));
}

void SetKrxClientConfig(int32_t option, int32_t value)
{
  HUiPortalCall c;
  c.function = "SetKrxClientConfig";
  c.number = option;
  c.value = value;
  Record(std::move(c));
}

std::vector<HUiPortalCall> HUiPortalRecorder::Calls()
{
  std::lock_guard<std::mutex> g(Lock());
  return Log();
}

void HUiPortalRecorder::Clear()
{
  std::lock_guard<std::mutex> g(Lock());
  Log().clear();
}
