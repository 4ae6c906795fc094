// The process-wide adapter between the host's HZEPH* calls and the streaming
// SDK: it owns the SDK engine, receives the SDK's events and relays the peer's
// command packets to the host through an in-process channel.
#ifndef HZEPH_MEDIA_TRANS_ENGINE_H
#define HZEPH_MEDIA_TRANS_ENGINE_H

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <string>

#include "HPortLink.h"
#include "HZEPHAuthInfo.h"
#include "HZEPHEngine.h"
#include "zephControl.h"

namespace zeph = orvane::zeph;

extern const char* const g_resourceTag;
extern const char* const g_userIdPrefix;
extern const char* const g_caFile;
extern const char* const g_grsFile;
extern const char* const g_uosClientLogPath;
extern const char* const g_serverLogPath;
extern const std::map<int, zeph::HZEPHStreamType> g_screenMap;
extern const std::map<int, int> g_screenAntiMap;
extern const std::map<int, zeph::HZEPHRealtimeStreamType> g_priority;
extern const int PROBE_PACKAGE_LEN[3];

// The two 62-character alphabets of the app-key substitution: the built-in
// pair, or the two lines of the file that KRX_ZEPH_ALPHABETS names.
struct ZephAlphabets {
  std::string dictA, dictB;
};
ZephAlphabets LoadZephAlphabets();

// The client side's SDK log directory, under the user's home.
std::string ZephClientLogPath();

// The platform's route hook; nothing to do here.
int AddRoute(const char* route);

class HZEPHMediaTransEngine : public zeph::IHZEPHEventHandler {
public:
  HZEPHMediaTransEngine();
  ~HZEPHMediaTransEngine() override;
  HZEPHMediaTransEngine(const HZEPHMediaTransEngine&) = delete;
  HZEPHMediaTransEngine& operator=(const HZEPHMediaTransEngine&) = delete;

  // Configuration record.
  int ConstructParams(const std::string& policy);
  int ParseJson(const std::string& policy);
  static void Encryption(char* text, size_t size, const std::string& from, const std::string& to);
  int ConstructUniqueUserId();
  int ConstructUniqueUserIdFrom(const std::string& hostName, int64_t tick);
  int ConstructFromVNL(const std::string& controller);
  int ConfigAuthInfo(char* buffer, int size, int* outLength);
  int SaveAuthInfo(const char* data, int size);
  void PrintInitParam();

  // Host registration and session facts.
  int RegisterEventHandler(HTransmissionEventHandler* handler);
  void SaveSessionInfo(int id, const std::string& name);
  void SaveHSide(HSide side);

  // Bring-up, join and leave.
  int CreateTransEngine();
  int SetCertAndLogPath();
  int ConfigTransEngine();
  int Bind();
  int BindNetwork();
  int ConfigConnection();
  int JoinRoom();
  int LeaveRoom();
  int WaitLeaveRoomSuccess();

  // Media and commands.
  int StartLocalVideoStream(int index);
  int StopLocalVideoStream(int index);
  int SendVideoFrameData(int index, const unsigned char* data, unsigned size);
  int SendAudioFrameData(const unsigned char* data, unsigned size);
  int SendCommandData(const unsigned char* data, unsigned size, int priority);
  int ReceiveCommandData(char* buffer, unsigned size);
  int StartRemoteVideoStream(const char* userId, zeph::HZEPHStreamType type);
  int StopRemoteVideoStream(const char* userId, zeph::HZEPHStreamType type);
  int StartRemoteAudioStream(const char* userId);
  int StopRemoteAudioStream(const char* userId);

  // SDK events.
  void onJoinRoomSuccess(const char* roomId, const char* userId, int elapsed) override;
  void onRemoteUserOnline(const char* userId) override;
  void onRemoteUserOffline(const char* userId, int reason) override;
  void onError(int code, const char* msg) override;
  void onWarning(int code, const char* msg) override;
  void onApiCalled(int code, const char* api, const char* msg) override;
  void onLeaveRoom(zeph::HZEPHLeaveReason reason, const zeph::HZEPHLeaveStatsInfo* stats) override;
  void onAuthorizationExpired() override;
  void onMediaSocketFd(int fd) override;
  void onRemoteVideoStateChangedNotify(const char* userId, zeph::HZEPHStreamType type,
                                       zeph::HZEPHRemoteVideoStreamState state,
                                       zeph::HZEPHRemoteVideoStreamStateReason reason) override;
  void onRemoteVideoPacketData(const char* userId, zeph::HZEPHStreamType type, const uint8_t* data,
                               unsigned size) override;
  void onRemoteVideoFrameData(const char* userId, zeph::HZEPHStreamType type, const uint8_t* data, unsigned size,
                              zeph::HZEPHFrameVideoOption option) override;
  void onRequestKeyFrame(const char* userId, zeph::HZEPHStreamType type) override;
  void onLocalVideoBitrateUpdate(zeph::HZEPHStreamType type, unsigned target) override;
  void onRemoteVideoBitrateUpdate(const char* userId, zeph::HZEPHStreamType type, unsigned target) override;
  void onLocalVideoStatsNotify(const zeph::UpNetworkVideoStatics* up, const zeph::VideoSendStaticsInfo* send) override;
  void onRemoteVideoStatsNotify(const zeph::DownNetworkVideoStatics* down,
                                const zeph::VideoRecvStaticsInfo* recv) override;
  void onLocalVideoBandwidthDistribution(uint64_t bandwidth, const zeph::HZEPHBandwidthDistribution* dist) override;
  void onRemoteAudioStateChangedNotify(const char* userId, zeph::HZEPHRemoteAudioStreamState state,
                                       zeph::HZEPHRemoteAudioStreamStateReason reason) override;
  void onRemoteAudioPacketData(const char* userId, const uint8_t* data, unsigned size) override;
  void onRemoteAudioFrameData(const char* userId, const uint8_t* data, unsigned size,
                              zeph::HZEPHFrameAudioOption option) override;
  void onAudioFrameDecode(const char* userId, zeph::HZEPHAudioDec* dec) override;
  void onAudioFrameEncode(const char* userId, zeph::HZEPHAudioEnc* enc) override;
  void onLocalAudioStatsNotify(const zeph::AudioSendStaticsInfo* stats) override;
  void onRemoteAudioStatsNotify(const char* userId, const zeph::AudioRecvStaticsInfo* stats) override;
  void onUserVolumeStatsNotify(int count, int total, const zeph::HZEPHAudioMaxSpeakerInfo* speakers) override;
  void onRemoteCommandPacket(const char* userId, const uint8_t* data, unsigned size) override;

  // Read access for tests and the exports.
  const HZEPHAuthInfo& AuthInfo() const { return m_authInfo; }
  const std::string& UserIdPrefix() const { return m_userIdPrefix; }
  const std::string& LogPath() const { return m_logPath; }
  bool Joined() const { return m_joined; }
  bool RemoteOnline() const { return m_remoteOnline; }
  zeph::IHZEPHEngine* Engine() const { return m_engine; }
  int Receivers() const { return m_receivers.load(); }

private:
  int SetupRelay(const char* channel);
  void WipeRecord();
  // The peer's user id: the server's on the client side and the client's otherwise.
  const char* PeerUserId() const;

  // Changed under the handler lock; read without it where only its presence matters.
  std::atomic<HTransmissionEventHandler*> m_eventHandler{nullptr};
  HZEPHAuthInfo m_authInfo;
  zeph::IHZEPHEngine* m_engine = nullptr;
  int32_t m_sessionId = -1;
  std::string m_sessionName;
  HSide m_side = HSIDE_SERVER;
  uint32_t m_screenCount = 1;
  // Written on SDK threads and read on host threads without a lock.
  std::atomic<bool> m_joined{false};
  std::atomic<bool> m_remoteOnline{false};
  uint32_t m_localBitrate[4];
  uint32_t m_remoteBitrate[4];
  HPortLinkSocket m_relayWriter;
  HPortLinkSocket m_relayReader;
  std::string m_caFile;
  std::string m_grsFile;
  std::string m_logPath;
  std::mutex m_stateLock;
  std::mutex m_leaveLock;
  std::condition_variable m_leaveCondition;
  std::atomic<bool> m_errorSent{false};
  bool m_probeSeen[3] = {false, false, false};
  std::string m_userIdPrefix;
  std::mutex m_handlerLock;
  // Host threads inside ReceiveCommandData; the destructor waits them out.
  std::atomic<int> m_receivers{0};
};

extern HZEPHMediaTransEngine* g_mediaTransEngine;

#endif
