/*
 * Logs the panel calls together with the calling thread, and plays the viewer's part for one
 * sequence of commands. The log and the answer settings are process-wide and share one mutex. A
 * command is logged first and then checked against the sequence; when it completes it, the
 * prepared list is posted to the plug-in through the host.
 */
#include "HUiPortal.h"

#include <mutex>

#include "KRXViewerHost.h"

namespace {
std::mutex& Lock()
{
  static std::mutex m;
  return m;
}
// Takes no lock itself: callers hold Lock() for as long as they use the reference.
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

constexpr int32_t kCmdDesktopList = 4;
constexpr int32_t kCmdDesktopListMore = 8;
constexpr uint32_t kTopMenuModule = 0x2d0b;
constexpr uint32_t kSharedUIModule = 0x370b;
constexpr int32_t kMsgUpdateVmList = 0x2d08;

// Guarded by Lock() like the log. The host is a borrowed pointer.
struct DesktopListAnswer {
  krxviewer::ViewerHost* host = nullptr;
  int plugin = -1;
  std::string list;
  bool sawFirst = false;  // command 4 was the last command
};
DesktopListAnswer& Answer()
{
  static auto* a = new DesktopListAnswer();
  return *a;
}

// Commands 4, 8 post the list once; 4, 5, 8 post nothing, because each command overwrites the
// memory of the one before. A second 8 after 4, 8 posts nothing either.
void AnswerCommand(int32_t command)
{
  krxviewer::ViewerHost* host = nullptr;
  int plugin = -1;
  std::string list;
  {
    std::lock_guard<std::mutex> g(Lock());
    DesktopListAnswer& a = Answer();
    const bool pair = a.sawFirst && command == kCmdDesktopListMore;
    a.sawFirst = command == kCmdDesktopList;
    if (!pair || a.host == nullptr) return;
    // Copies what is needed and leaves the locked block before posting. The mutex is not
    // recursive, so a Post that led back into these functions on the same thread would otherwise
    // deadlock.
    host = a.host;
    plugin = a.plugin;
    list = a.list;
  }
  // The text with its NUL counted, as the viewer's text messages are.
  host->Post(plugin, {0, kTopMenuModule, 0, kSharedUIModule, kMsgUpdateVmList}, list.c_str(),
             static_cast<uint32_t>(list.size() + 1));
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
  AnswerCommand(command);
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
  // Clears the log only; the answer settings and a half-seen command pair stay.
  Log().clear();
}

void HUiPortalRecorder::AnswerDesktopList(krxviewer::ViewerHost* host, int plugin, const std::string& list)
{
  std::lock_guard<std::mutex> g(Lock());
  DesktopListAnswer& a = Answer();
  a.host = host;
  a.plugin = plugin;
  a.list = list;
  // A command 4 seen before this call does not count towards the new pair.
  a.sawFirst = false;
}
