// The real-time streaming SDK: engine creation, flavour selection, the engine
// object and the event interface it calls on threads of its own.
//
// Records are little-endian; texts are NUL-terminated within their fields.
#ifndef ZEPHCONTROL_H
#define ZEPHCONTROL_H

#include <cstddef>
#include <cstdint>

// Callers exchange plain fixed-layout records and callbacks with a streaming engine through this
// interface. A caller fills a create record, passes it with an event handler to createHZEPHEngine,
// then works through the returned IHZEPHEngine: options, join, sends, leave and at last release().
// Results come back in two ways, as the int an operation answers at once and as handler methods
// called later from other threads. The handler is passed as a plain pointer, so it has to outlive
// the engine's release(). The static_asserts tie the records to byte offsets, so a change that
// moves a checked field stops the build.
#define ZEPHCONTROL_API __attribute__((visibility("default")))

namespace orvane {
namespace zeph {

// Screens are not numbered in a row: the main screen is 1, while screens 2 to 4 take the values 4
// to 6, so a further screen n has the value n + 2 (screen 3 is 5). The fixed int32_t base lets any
// 32-bit number be cast to the type, even one without a name here.
enum HZEPHStreamType : int32_t {
  HZEPH_STREAM_TYPE_NONE = 0,
  HZEPH_STREAM_TYPE_SCREEN_MAIN = 1,
  HZEPH_STREAM_TYPE_CAMERA = 2,
  HZEPH_STREAM_TYPE_AUX = 3,
  HZEPH_STREAM_TYPE_SCREEN_2 = 4,
  HZEPH_STREAM_TYPE_SCREEN_3 = 5,
  HZEPH_STREAM_TYPE_SCREEN_4 = 6,
};

// The values step by two, so use the names and do not count 0, 1, 2.
enum HZEPHRealtimeStreamType : int32_t {
  HZEPH_REALTIME_RELIABLE = 0,
  HZEPH_REALTIME_LOW_DELAY = 2,
  HZEPH_REALTIME_BULK = 4,
};

enum HZEPHRemoteVideoStreamState : int32_t {
  HZEPH_REMOTE_VIDEO_STOPPED = 0,
  HZEPH_REMOTE_VIDEO_STARTED = 1,
  HZEPH_REMOTE_VIDEO_FROZEN = 2,
};
enum HZEPHRemoteVideoStreamStateReason : int32_t {
  HZEPH_REMOTE_VIDEO_REASON_INTERNAL = 0,
  HZEPH_REMOTE_VIDEO_REASON_PUBLISH = 1,
  HZEPH_REMOTE_VIDEO_REASON_UNPUBLISH = 2,
};
enum HZEPHRemoteAudioStreamState : int32_t {
  HZEPH_REMOTE_AUDIO_STOPPED = 0,
  HZEPH_REMOTE_AUDIO_STARTED = 1,
};
enum HZEPHRemoteAudioStreamStateReason : int32_t {
  HZEPH_REMOTE_AUDIO_REASON_INTERNAL = 0,
  HZEPH_REMOTE_AUDIO_REASON_PUBLISH = 1,
  HZEPH_REMOTE_AUDIO_REASON_UNPUBLISH = 2,
};
// A leave in the in-process room reports USER, while a room server's number is cast straight to
// this type, so a receiver should expect values outside the named ones.
enum HZEPHLeaveReason : int32_t {
  HZEPH_LEAVE_REASON_USER = 0,
  HZEPH_LEAVE_REASON_KICKED = 1,
  HZEPH_LEAVE_REASON_ROOM_CLOSED = 2,
  HZEPH_LEAVE_REASON_NETWORK = 3,
};

// Handed over as one block of 424 bytes. Each text array has to hold its terminator too, so appId
// takes at most 128 characters.
struct HZEPHCreateParam {
  char appId[129];
  char countryCode[16];
  char logDir[256];
  // The texts end at 129 + 16 + 256 = 401; these three bytes carry the numbers to the aligned
  // offset 404.
  uint8_t reserved0[3];
  int32_t logLevel;
  int32_t logSize;
  int32_t reserved1;     // 0
  uint8_t enableLog;     // 1
  uint8_t reserved2[3];
  int32_t maxUsers;      // 32
};

// The two 32-bit numbers fill the first eight bytes, so the 64-bit ones start at 8 and 16 without
// padding.
struct HZEPHEncryptParam {
  int32_t mode;
  int32_t keyLength;
  uint64_t key;
  uint64_t salt;
};

struct HZEPHCertParam {
  char grsRoot[256];
  char caFile[256];
};

struct HZEPHNicParam {
  char nicName[128];
  int32_t nicType;
  uint8_t exclusive;
};

struct HZEPHIntranetParam {
  char sigServer1[64];
  char sigServer2[64];
  int32_t mode;
  // Brings the record to 64 + 64 + 4 + 264 = 396 bytes; a new field has to be taken out of this
  // space, or the size assert fails.
  uint8_t reserved[264];
};

// The texts end at 129 + 2049 + 65 + 65 = 2308, which is not a multiple of eight, so four padding
// bytes come before ctime at 2312. Zero the whole record before filling it if its raw bytes are
// compared, since padding may otherwise hold leftovers.
struct HZEPHJoinParam {
  char appId[129];
  char token[2049];
  char userId[65];
  char roomId[65];
  uint64_t ctime;
  int32_t role;
};

// Serves both directions: sendVideoFrame takes it by pointer, while onRemoteVideoFrameData hands
// it over by value, so a receiver may keep its copy.
struct HZEPHFrameVideoOption {
  uint64_t pts;
  uint32_t captureMs;
  int32_t frameKind;
  uint8_t codec;
  uint8_t reserved[31];
};

struct HZEPHFrameAudioOption {
  uint64_t pts;
  int32_t sampleRate;
  int32_t channels;
};

// onLeaveRoom passes a pointer to this record, which may live just for the call, so a receiver
// copies what it wants to keep.
struct HZEPHLeaveStatsInfo {
  uint32_t durationSec;
  uint64_t bytesSent;
  uint64_t bytesReceived;
};

// Five 32-bit numbers without padding; the asserts pin lostRate at 4 and avgDelay at 12, the two
// that the room's statistics message fills.
struct DownNetworkVideoStatics {
  uint32_t bitrate;
  uint32_t lostRate;
  uint32_t jitter;
  uint32_t avgDelay;
  uint32_t frameRate;
};

struct UpNetworkVideoStatics {
  uint32_t bitrate;
  uint32_t lostRate;
  uint32_t rtt;
};

struct VideoSendStaticsInfo {
  uint32_t width, height, frameRate;
};
struct VideoRecvStaticsInfo {
  uint32_t width, height, frameRate;
};
struct AudioSendStaticsInfo {
  uint32_t bitrate;
};
struct AudioRecvStaticsInfo {
  uint32_t bitrate;
  uint32_t lostRate;
};
struct HZEPHTransportNetworkQuality {
  int32_t up;
  int32_t down;
};
struct HZEPHUrlStatusList {
  int32_t count;
};
// A view, not a copy: it holds a pointer and a length and owns nothing. The same goes for the
// encode and decode records below.
struct HZEPHTransportMsgHdr {
  const uint8_t* data;
  uint32_t size;
};
struct HZEPHBandwidthDistribution {
  uint32_t perStream[4];
};
struct HZEPHAudioDec {
  const uint8_t* data;
  uint32_t size;
};
struct HZEPHAudioEnc {
  const uint8_t* data;
  uint32_t size;
};
struct HZEPHAudioMaxSpeakerInfo {
  char userId[65];
  int32_t volume;
};
struct HZEPHAudioEncStru {
  const uint8_t* in;
  uint32_t inSize;
  uint8_t* out;
  uint32_t outSize;
};
struct HZEPHAudioDecStru {
  const uint8_t* in;
  uint32_t inSize;
  uint8_t* out;
  uint32_t outSize;
};

// These checks turn a layout change into a build error. A caller compiled against another layout
// would still link, and the two sides would then read different fields from the same bytes.
static_assert(offsetof(HZEPHCreateParam, appId) == 0, "");
static_assert(offsetof(HZEPHCreateParam, countryCode) == 129, "");
static_assert(offsetof(HZEPHCreateParam, logDir) == 145, "");
static_assert(offsetof(HZEPHCreateParam, logLevel) == 404, "");
static_assert(offsetof(HZEPHCreateParam, logSize) == 408, "");
static_assert(offsetof(HZEPHCreateParam, reserved1) == 412, "");
static_assert(offsetof(HZEPHCreateParam, enableLog) == 416, "");
static_assert(offsetof(HZEPHCreateParam, maxUsers) == 420, "");
static_assert(sizeof(HZEPHCreateParam) == 424, "");
static_assert(sizeof(HZEPHEncryptParam) == 24 && offsetof(HZEPHEncryptParam, keyLength) == 4 &&
                  offsetof(HZEPHEncryptParam, key) == 8 && offsetof(HZEPHEncryptParam, salt) == 16,
              "");
static_assert(sizeof(HZEPHCertParam) == 512 && offsetof(HZEPHCertParam, caFile) == 256, "");
static_assert(offsetof(HZEPHNicParam, nicType) == 128 && offsetof(HZEPHNicParam, exclusive) == 132, "");
static_assert(sizeof(HZEPHIntranetParam) == 396 && offsetof(HZEPHIntranetParam, sigServer2) == 64 &&
                  offsetof(HZEPHIntranetParam, mode) == 128,
              "");
static_assert(offsetof(HZEPHJoinParam, token) == 129, "");
static_assert(offsetof(HZEPHJoinParam, userId) == 2178, "");
static_assert(offsetof(HZEPHJoinParam, roomId) == 2243, "");
// Depends on uint64_t being aligned to eight bytes; where a record aligns it to four, ctime would
// land at 2308 and the build stops here.
static_assert(offsetof(HZEPHJoinParam, ctime) == 2312, "");
static_assert(offsetof(HZEPHJoinParam, role) == 2320, "");
static_assert(sizeof(HZEPHFrameVideoOption) == 48 && offsetof(HZEPHFrameVideoOption, captureMs) == 8 &&
                  offsetof(HZEPHFrameVideoOption, frameKind) == 12 && offsetof(HZEPHFrameVideoOption, codec) == 16,
              "");
static_assert(sizeof(HZEPHFrameAudioOption) == 16, "");
static_assert(offsetof(DownNetworkVideoStatics, lostRate) == 4 && offsetof(DownNetworkVideoStatics, avgDelay) == 12,
              "");

// Events of one engine. The SDK calls them on threads of its own; every entry
// has a body, so a receiver overrides only what it wants.
class ZEPHCONTROL_API IHZEPHEventHandler {
public:
  // The one virtual here without an inline body. Under the Itanium C++ ABI that places the vtable
  // and type information in the object file that defines it, instead of in each file that includes
  // the header.
  virtual ~IHZEPHEventHandler();
  // The order of the virtual methods is part of the binary interface: inserting or moving one
  // shifts the vtable slots, and receivers built earlier get the wrong calls.
  virtual void onJoinRoomSuccess(const char* roomId, const char* userId, int elapsedMs) {
    (void)roomId, (void)userId, (void)elapsedMs;
  }
  virtual void onTransportReady() {}
  virtual void onTransportClosed() {}
  virtual void onTransportNetworkStatUpdate(HZEPHTransportNetworkQuality& quality) { (void)quality; }
  virtual void onRemoteUserOnline(const char* userId) { (void)userId; }
  virtual void onRemoteUserOffline(const char* userId, int reason) { (void)userId, (void)reason; }
  virtual void onError(int code, const char* msg) { (void)code, (void)msg; }
  virtual void onWarning(int code, const char* msg) { (void)code, (void)msg; }
  virtual void onApiCalled(int code, const char* api, const char* msg) { (void)code, (void)api, (void)msg; }
  virtual void onLeaveRoom(HZEPHLeaveReason reason, const HZEPHLeaveStatsInfo* stats) { (void)reason, (void)stats; }
  virtual void onAuthorizationExpired() {}
  virtual void onConnectionChangedNotify(int state, int reason) { (void)state, (void)reason; }
  // Answers through the reference; the default body leaves rejoin as the caller set it.
  virtual void onConnectionChangedNeedRejoin(bool& rejoin) { (void)rejoin; }
  virtual void onMediaSocketFd(int fd) { (void)fd; }
  virtual void onStartPublishStream(int code, const char* url) { (void)code, (void)url; }
  virtual void onUpdateTransCoding(int code, const char* msg) { (void)code, (void)msg; }
  virtual void onStopPublishStream(int code, const char* url) { (void)code, (void)url; }
  virtual void onStreamPublishStateChangedNotify(int state, const char* url, const HZEPHUrlStatusList* list) {
    (void)state, (void)url, (void)list;
  }
  virtual void onRemoteVideoStateChangedNotify(const char* userId, HZEPHStreamType type,
                                               HZEPHRemoteVideoStreamState state,
                                               HZEPHRemoteVideoStreamStateReason reason) {
    (void)userId, (void)type, (void)state, (void)reason;
  }
  virtual void onRemoteCommonStateChangedNotify(const char* userId, HZEPHStreamType type, int state, int reason) {
    (void)userId, (void)type, (void)state, (void)reason;
  }
  virtual void onRemoteVideoPacketData(const char* userId, HZEPHStreamType type, const uint8_t* data,
                                       unsigned size) {
    (void)userId, (void)type, (void)data, (void)size;
  }
  // data is a bare pointer with a length. Copy the bytes before returning if they are needed
  // later, as the buffer may go away with the call.
  virtual void onRemoteVideoFrameData(const char* userId, HZEPHStreamType type, const uint8_t* data, unsigned size,
                                      HZEPHFrameVideoOption option) {
    (void)userId, (void)type, (void)data, (void)size, (void)option;
  }
  virtual void onRemoteCommonData(const HZEPHTransportMsgHdr* msg) { (void)msg; }
  virtual void onRequestKeyFrame(const char* userId, HZEPHStreamType type) { (void)userId, (void)type; }
  virtual void onLocalVideoBitrateUpdate(HZEPHStreamType type, unsigned target) { (void)type, (void)target; }
  virtual void onRemoteVideoBitrateUpdate(const char* userId, HZEPHStreamType type, unsigned target) {
    (void)userId, (void)type, (void)target;
  }
  virtual void onLocalVideoStatsNotify(const UpNetworkVideoStatics* up, const VideoSendStaticsInfo* send) {
    (void)up, (void)send;
  }
  virtual void onRemoteVideoStatsNotify(const DownNetworkVideoStatics* down, const VideoRecvStaticsInfo* recv) {
    (void)down, (void)recv;
  }
  virtual void onLocalVideoBandwidthDistribution(uint64_t bandwidth, const HZEPHBandwidthDistribution* dist) {
    (void)bandwidth, (void)dist;
  }
  virtual void onTransportNetworkQuality(const HZEPHTransportNetworkQuality* quality) { (void)quality; }
  virtual void onRemoteAudioStateChangedNotify(const char* userId, HZEPHRemoteAudioStreamState state,
                                               HZEPHRemoteAudioStreamStateReason reason) {
    (void)userId, (void)state, (void)reason;
  }
  virtual void onRemoteAudioPacketData(const char* userId, const uint8_t* data, unsigned size) {
    (void)userId, (void)data, (void)size;
  }
  virtual void onRemoteAudioFrameData(const char* userId, const uint8_t* data, unsigned size,
                                      HZEPHFrameAudioOption option) {
    (void)userId, (void)data, (void)size, (void)option;
  }
  virtual void onAudioFrameDecode(const char* userId, HZEPHAudioDec* dec) { (void)userId, (void)dec; }
  virtual void onAudioFrameEncode(const char* userId, HZEPHAudioEnc* enc) { (void)userId, (void)enc; }
  virtual void onLocalAudioBitrateUpdate(unsigned target) { (void)target; }
  virtual void onLocalAudioStatsNotify(const AudioSendStaticsInfo* stats) { (void)stats; }
  virtual void onRemoteAudioStatsNotify(const char* userId, const AudioRecvStaticsInfo* stats) {
    (void)userId, (void)stats;
  }
  virtual void onUserVolumeStatsNotify(int count, int total, const HZEPHAudioMaxSpeakerInfo* speakers) {
    (void)count, (void)total, (void)speakers;
  }
  virtual void onRemoteCommandPacket(const char* userId, const uint8_t* data, unsigned size) {
    (void)userId, (void)data, (void)size;
  }
  // Unlike the void events, this one and onAudioDecode give the caller a result; without an
  // override they answer 0 and leave the record untouched.
  virtual int onAudioEncode(HZEPHAudioEncStru* enc) {
    (void)enc;
    return 0;
  }
  virtual int onAudioDecode(HZEPHAudioDecStru* dec) {
    (void)dec;
    return 0;
  }
  virtual void onSubStreamSuccess(const char* msg) { (void)msg; }
};

// One engine: a member of one room. Every operation answers 0 on success.
// Released with release(), never deleted.
class ZEPHCONTROL_API IHZEPHEngine {
public:
  // A 0 means that the request was accepted. The member is in the room once onJoinRoomSuccess
  // arrives, which happens on another thread and may be before this call returns.
  virtual int joinRoom(HZEPHJoinParam* param) = 0;
  virtual int setEngineOption(int option) = 0;
  virtual int getEngineOption(int option) = 0;
  virtual int setCertAndGrsPath(HZEPHCertParam* param) = 0;
  virtual int enableCommandMsg(int enable) = 0;
  virtual int setEventTrackingTag(const char* tag) = 0;
  virtual int setEncryptParam(HZEPHEncryptParam* param) = 0;
  virtual int bindNetwork(HZEPHNicParam* param) = 0;
  virtual int setMaxBandwidth(int* bandwidth) = 0;
  // Starts the leave, which onLeaveRoom reports. The object stays allocated until release().
  virtual int leaveRoom() = 0;
  // Ends the object's life, so the pointer is dead afterwards. It waits for the threads that run
  // handler methods and must therefore not be called from inside one.
  virtual void release() = 0;
  virtual int startLocalVideo(HZEPHStreamType type) = 0;
  virtual int stopLocalVideo(HZEPHStreamType type) = 0;
  virtual int subscribeRemoteVideo(const char* userId, HZEPHStreamType type) = 0;
  virtual int unsubscribeRemoteVideo(const char* userId, HZEPHStreamType type) = 0;
  virtual int sendVideoFrame(HZEPHStreamType type, const uint8_t* data, unsigned size,
                             HZEPHFrameVideoOption* option) = 0;
  virtual int subscribeRemoteAudio(const char* userId) = 0;
  virtual int unsubscribeRemoteAudio(const char* userId) = 0;
  virtual int sendAudioFrame(const uint8_t* data, unsigned size, HZEPHFrameAudioOption* option) = 0;
  virtual int muteLocalAudio(bool mute) = 0;
  virtual int sendCommand(const char* userId, const uint8_t* data, unsigned size,
                          HZEPHRealtimeStreamType type) = 0;
  // list holds count pointers to texts; count has to match, as no null entry marks the end.
  virtual int setAccessResourceType(const char** list, int count) = 0;
  virtual int setIntranetParam(HZEPHIntranetParam* param) = 0;

protected:
  // Protected, so that deleting through this interface does not compile and release() stays the
  // way out.
  virtual ~IHZEPHEngine();
};

}  // namespace zeph
}  // namespace orvane

extern "C" {
// A new engine that reports to handler; null when the parameters are refused.
ZEPHCONTROL_API orvane::zeph::IHZEPHEngine* createHZEPHEngine(orvane::zeph::HZEPHCreateParam* param,
                                                              orvane::zeph::IHZEPHEventHandler* handler);
// Takes no engine, unlike the options above. C linkage gives this function and createHZEPHEngine
// unmangled names, by which a loader can look them up.
ZEPHCONTROL_API int setFlavor(const char* flavor);
}

#endif
