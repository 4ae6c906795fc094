// The HZEPH* interface over the one adapter of the process.
#include "HZEPHEngine.h"

#include <new>

#include "HJournal.h"
#include "HVellum.h"
#include "HZEPHMediaTransEngine.h"

namespace {

// Forwards the C interface to one adapter object held in a global pointer. HZEPHInit creates it
// and HZEPHClose deletes it; the functions in between first ask Present and answer -10000 while
// there is none. After a close, HZEPHInit may be called again. Nothing here locks the pointer, so
// a host must not let HZEPHClose overlap with another call.
bool Present() {
  if (g_mediaTransEngine) return true;
  HJLOG(HLOG_ERROR, "[ZEPH]Missing Media Trans Engine");
  return false;
}

// The caller's bytes as a text; empty for a null pointer or a length below 1.
std::string Copy(const char* data, int length) {
  // The length decides where the text ends, so the caller's data needs no NUL at its end.
  if (!data || length <= 0) return std::string();
  return std::string(data, size_t(length));
}

// The policy as it may be logged: the app key's value is replaced by its length.
std::string Loggable(const std::string& policy) {
  HVellum::Value json;
  // Text that does not parse may still contain the key, so only its size is told.
  if (!json.Parse(policy)) return "(not JSON, " + std::to_string(policy.size()) + " bytes)";
  std::string key;
  // A key of 20 characters is logged as "**MASKED LENGTH:20**". Only the parsed copy changes; the
  // policy text passed on keeps the real value.
  if (json.Get("ZephAppName", key)) {
    json.AddJsonValue("ZephAppName", "**MASKED LENGTH:" + std::to_string(key.size()) + "**");
    std::fill(key.begin(), key.end(), '\0');
  } else if (!json.IsNull("ZephAppName")) {
    // A value that cannot be read as text but is not null is hidden too, without a length.
    json.AddJsonValue("ZephAppName", std::string("**MASKED**"));
  }
  return json.ToString();
}

}  // namespace

extern "C" {

HZEPH_API int HZEPHInit() {
  if (g_mediaTransEngine) {
    // One adapter per process: the one in place keeps its room and record.
    HJLOG(HLOG_ERROR, "[ZEPH]Media Trans Engine Already Exists");
    return -10000;
  }
  // With nothrow, a failed allocation comes back as null and becomes an error code, not an
  // exception passing through a C interface.
  g_mediaTransEngine = new (std::nothrow) HZEPHMediaTransEngine();
  if (!g_mediaTransEngine) {
    HJLOG(HLOG_ERROR, "[ZEPH]Init Media Engine Failed");
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Init Media Engine Success");
  return 0;
}

HZEPH_API int HZEPHConstructParams(const char* data, int length) {
  if (!Present()) return -10000;
  std::string text = Copy(data, length);
  if (text.empty()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Empty");
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Config:%s", Loggable(text).c_str());
  int rc = g_mediaTransEngine->ConstructParams(text);
  // Clears the local copy whatever the result was. The caller's own buffer is not touched.
  std::fill(text.begin(), text.end(), '\0');
  return rc;
}

// Unlike the policy, this text is not logged, not even masked, because it carries the room tokens.
HZEPH_API int HZEPHConstructFromVNL(const char* data, int length) {
  if (!Present()) return -10000;
  std::string text = Copy(data, length);
  if (text.empty()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Empty");
    return -10000;
  }
  int rc = g_mediaTransEngine->ConstructFromVNL(text);
  std::fill(text.begin(), text.end(), '\0');
  return rc;
}

HZEPH_API int HZEPHRegisterEventHandlerCallback(HTransmissionEventHandler* handler) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->RegisterEventHandler(handler);
}

HZEPH_API int HZEPHGetAuthInfo(char* buffer, int size, int* outLength) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->ConfigAuthInfo(buffer, size, outLength);
}

HZEPH_API int HZEPHSetAuthInfo(const char* data, int size) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->SaveAuthInfo(data, size);
}

// The adapter's call gives no result to pass on, so -10000 here can only mean that there is no
// adapter.
HZEPH_API int HZEPHSaveSessionInfo(int sessionId, const std::string& sessionName) {
  if (!Present()) return -10000;
  g_mediaTransEngine->SaveSessionInfo(sessionId, sessionName);
  return 0;
}

HZEPH_API int HZEPHSaveHSide(HSide side) {
  if (!Present()) return -10000;
  g_mediaTransEngine->SaveHSide(side);
  return 0;
}

// The engine has to exist before the room can be joined; if creating it fails, no join is tried. A
// failed join returns JoinRoom's own code, and the adapter stays in place until HZEPHClose.
HZEPH_API int HZEPHConnect() {
  if (!Present()) return -10000;
  if (g_mediaTransEngine->CreateTransEngine() != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Create Media Trans Engine Failed");
    return -10000;
  }
  return g_mediaTransEngine->JoinRoom();
}

HZEPH_API int HZEPHStartLocalVideoStream(int screenIndex) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->StartLocalVideoStream(screenIndex);
}

HZEPH_API int HZEPHStopLocalVideoStream(int screenIndex) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->StopLocalVideoStream(screenIndex);
}

HZEPH_API int HZEPHSendVideoFrameData(int screenIndex, const unsigned char* data, unsigned size) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->SendVideoFrameData(screenIndex, data, size);
}

HZEPH_API int HZEPHSendAudioFrameData(const unsigned char* data, unsigned size) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->SendAudioFrameData(data, size);
}

HZEPH_API int HZEPHSendCommandData(const unsigned char* data, unsigned size, int priority) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->SendCommandData(data, size, priority);
}

// A result of 0 or more counts bytes, so test for a negative value before using it as a length.
HZEPH_API int HZEPHReceiveCommandData(char* buffer, unsigned size) {
  if (!Present()) return -10000;
  return g_mediaTransEngine->ReceiveCommandData(buffer, size);
}

HZEPH_API int HZEPHClose() {
  if (!Present()) return -10000;
  // Leaving and waiting both need the living object, so they come before the delete.
  g_mediaTransEngine->LeaveRoom();
  g_mediaTransEngine->WaitLeaveRoomSuccess();
  delete g_mediaTransEngine;
  // Without this, Present would go on accepting a deleted adapter, and HZEPHInit would refuse to
  // make a new one.
  g_mediaTransEngine = nullptr;
  HJLOG(HLOG_INFO, "[ZEPH]Close ZEPH Trans");
  return 0;
}

}  // extern "C"
