// The streaming adapter's interface: a host joins a streaming room with one
// peer, publishes screens, sends audio and commands, reads the peer's
// commands and hears of the room through its event handler.
//
// Results: 0 success, -10000 failure, -9996 a packet dropped because the room
// is not joined or the peer is not online; HZEPHReceiveCommandData answers the
// number of bytes read.
#ifndef HZEPHENGINE_H
#define HZEPHENGINE_H

#include <cstddef>
#include <cstdint>
#include <string>

#define HZEPH_API __attribute__((visibility("default")))

#ifndef KRX_HSIDE_DEFINED
#define KRX_HSIDE_DEFINED
// 0: the server side, which publishes its screens; 1: the client side.
enum HSide {
  HSIDE_SERVER = 0,
  HSIDE_CLIENT = 1,
};
#endif

// Received-video statistics; valid only during the call that hands them over.
struct HZEPHRecvVideoStats {
  int64_t reserved0;
  int64_t reserved1;
  uint64_t avgDelay;
  int32_t lossRate;
};
static_assert(offsetof(HZEPHRecvVideoStats, avgDelay) == 16 && offsetof(HZEPHRecvVideoStats, lossRate) == 24,
              "record layout");

// What the host hears of the room. The adapter calls these with its handler
// lock held: they must not call HZEPHRegisterEventHandlerCallback or HZEPHClose.
// The order of the entries is part of the interface.
class HTransmissionEventHandler {
public:
  virtual ~HTransmissionEventHandler() {}
  virtual void OnJoinRoomSuccess() = 0;
  virtual void OnRemoteUserOnline() = 0;
  virtual void OnReserved() {}
  virtual void OnError(int code, const std::string& message) = 0;
  virtual void OnWarning(int code, const std::string& message) = 0;
  virtual void OnRequestKeyFrame(unsigned screenIndex) = 0;
  virtual void OnLocalVideoBitrate(unsigned screenIndex, unsigned bitrate) = 0;
  virtual void OnRemoteVideoBitrate(unsigned screenIndex, unsigned bitrate) = 0;
  virtual void OnRemoteVideoStats(HZEPHRecvVideoStats* stats) = 0;
  virtual void OnProbeReceived() = 0;
};

extern "C" {
HZEPH_API int HZEPHInit();
HZEPH_API int HZEPHConstructParams(const char* data, int length);
HZEPH_API int HZEPHConstructFromVNL(const char* data, int length);
HZEPH_API int HZEPHRegisterEventHandlerCallback(HTransmissionEventHandler* handler);
HZEPH_API int HZEPHGetAuthInfo(char* buffer, int size, int* outLength);
HZEPH_API int HZEPHSetAuthInfo(const char* data, int size);
HZEPH_API int HZEPHSaveSessionInfo(int sessionId, const std::string& sessionName);
HZEPH_API int HZEPHSaveHSide(HSide side);
HZEPH_API int HZEPHConnect();
HZEPH_API int HZEPHStartLocalVideoStream(int screenIndex);
HZEPH_API int HZEPHStopLocalVideoStream(int screenIndex);
HZEPH_API int HZEPHSendVideoFrameData(int screenIndex, const unsigned char* data, unsigned size);
HZEPH_API int HZEPHSendAudioFrameData(const unsigned char* data, unsigned size);
HZEPH_API int HZEPHSendCommandData(const unsigned char* data, unsigned size, int priority);
HZEPH_API int HZEPHReceiveCommandData(char* buffer, unsigned size);
HZEPH_API int HZEPHClose();
}

#endif
