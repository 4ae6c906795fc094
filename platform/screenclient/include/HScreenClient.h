// Display client: takes the display plug-in's messages and serves its display
// functions. This build records every call (with its arguments) and answers
// with scripted results; KRX_SCREENCLIENT_RECORD, when it names a file, gets
// one line per call ("MessageArrival type=129", "DisplayInit size=16").
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "HModBus.h"

#define SCREENCLIENT_API __attribute__((visibility("default")))

// One screen of a layout.
struct HScreenInfo {
  int32_t index;
  int32_t left;
  int32_t top;
  int32_t width;
  int32_t height;
};

class SCREENCLIENT_API HScreenClient {
public:
  explicit HScreenClient(HContext* context);
  ~HScreenClient();
  HScreenClient(const HScreenClient&) = delete;
  HScreenClient& operator=(const HScreenClient&) = delete;

  int MessageArrival(HMessage* message);

private:
  HContext* m_context;
};

extern "C" {
SCREENCLIENT_API int DisplayInit(void* data, int size);
SCREENCLIENT_API int DisplayUpdateScreensInfo(void* data, int size);
SCREENCLIENT_API int DisplayUpdateScreensPhysicalCoordinates(void* data, int size);
SCREENCLIENT_API int DisplaySetEnable(void* data, int size);
SCREENCLIENT_API int DisplaySubWinInit(void* data, int size);
SCREENCLIENT_API int DisplaySetSubWindowsHandle(void* data, int size);
SCREENCLIENT_API int DisplayGetScreenRatio(void* data, int size);
SCREENCLIENT_API int DisplayScaleRect(void* data, int size);
SCREENCLIENT_API int DisplaySurfaceAcquire(void* data, int size);
SCREENCLIENT_API int DisplaySurfaceRelease(void* data, int size);
SCREENCLIENT_API int DisplayCursorAcquire(void* data, int size);
SCREENCLIENT_API int DisplayCursorRelease(void* data, int size);
SCREENCLIENT_API int DisplayHWCapture(void* data, int size);
SCREENCLIENT_API int NotifyUiUpdate(void* data, int size);
SCREENCLIENT_API int NotifyDisplayRestart(void* data, int size);
}

// What a test sees of the calls and how it scripts the answers.
namespace krxscreenclient {

struct Call {
  std::string name;              // "HScreenClient", "~HScreenClient", "MessageArrival", "DisplayInit", ...
  const void* object = nullptr;  // the client object, for its own calls
  const HContext* context = nullptr;
  void* data = nullptr;
  int size = 0;
  int32_t type = 0;         // MessageArrival
  uint32_t dstModule = 0;   // MessageArrival
  std::vector<uint8_t> body;  // MessageArrival: copy of the body
};

SCREENCLIENT_API std::vector<Call> Calls();
SCREENCLIENT_API void ClearCalls();
// What the named function (or "MessageArrival") answers from now on; 0 to start with.
SCREENCLIENT_API void SetResult(const std::string& name, int result);
SCREENCLIENT_API void ResetResults();

}  // namespace krxscreenclient
