// The viewer's UI gateway: the plug-in's top-level panels take part in the
// session window through these three calls. This build records each one, in
// order, for tests to read; the one command it answers is the desktop list
// (see AnswerDesktopList).
#ifndef HUIPORTAL_H
#define HUIPORTAL_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#define HUIPORTAL_API __attribute__((visibility("default")))

class QWidget;
namespace krxviewer {
class ViewerHost;
}

HUIPORTAL_API void SetSubWindowHandler(QWidget* widget);
HUIPORTAL_API void SetCmd2KrxClient(int32_t command, const char* argument);
HUIPORTAL_API void SetKrxClientConfig(int32_t option, int32_t value);

struct HUiPortalCall {
  std::string function;      // "SetSubWindowHandler", "SetCmd2KrxClient", "SetKrxClientConfig"
  const void* widget = nullptr;
  int32_t number = 0;        // command or option
  int32_t value = 0;         // option value
  bool hasArgument = false;  // the command's argument was not null
  std::string argument;
  std::thread::id thread;
};

// Reading side for tests.
namespace HUiPortalRecorder {
HUIPORTAL_API std::vector<HUiPortalCall> Calls();
HUIPORTAL_API void Clear();

// The viewer's side of the floating ball's desktop-list button: once command 4
// is followed by command 8, the list text (a "vms" JSON) goes to the plug-in as
// a 0x2d08 message from the top menu, posted through the host's message path so
// the calling GUI thread never waits for the delivery. A null host stops it.
HUIPORTAL_API void AnswerDesktopList(krxviewer::ViewerHost* host, int plugin, const std::string& list);
}  // namespace HUiPortalRecorder

#endif
