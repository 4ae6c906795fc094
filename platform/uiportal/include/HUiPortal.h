// The viewer's UI gateway: the plug-in's top-level panels take part in the
// session window through these three calls. This build does nothing with them
// but record each one, in order, for tests to read.
#ifndef HUIPORTAL_H
#define HUIPORTAL_H

#include <cstdint>
#include <string>
#include <thread>
#include <vector>

#define HUIPORTAL_API __attribute__((visibility("default")))

class QWidget;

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
}  // namespace HUiPortalRecorder

#endif
