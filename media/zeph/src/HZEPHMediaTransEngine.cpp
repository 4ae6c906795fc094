// The adapter object: bring-up, join and leave, the send paths, the SDK's
// events and the command relay.
#include "HZEPHMediaTransEngine.h"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <thread>

#include "HClock.h"
#include "HHostFacts.h"
#include "HHostProfile.h"
#include "HJournal.h"
#include "HWireKit.h"
#include "zorvic.h"

// Adapts the host's transmission calls to the ZEPH engine and turns the engine's events back into
// calls on one registered handler. The order is side and session name, then CreateTransEngine,
// then JoinRoom; sending opens only after the join event and the peer's online event have set
// m_joined and m_remoteOnline. Video and audio go straight to the engine, while incoming commands
// pass from onRemoteCommandPacket through an in-process writer and reader pair to a host thread in
// ReceiveCommandData. m_handlerLock covers calls into the handler and the bitrate arrays, and
// m_stateLock orders command sends against the peer coming online.
HZEPHMediaTransEngine* g_mediaTransEngine = nullptr;

const char* const g_caFile = "../Resources/krxzeph/012-DigiCert-Global-Root-CA.cer";
const char* const g_grsFile = "../Resources/krxzeph/nk-grs";
const char* const g_uosClientLogPath = "/opt/apps/com.orvane.Quillmoor/files/NimbrelLog/zeph";
const char* const g_serverLogPath = "";

// Host screen index to stream type. It must stay the inverse of g_screenAntiMap, or key frame and
// bitrate events would name a different screen from the one being sent. An index outside 0 to 3 is
// refused by the callers, which use find so that a bad index adds no entry.
const std::map<int, zeph::HZEPHStreamType> g_screenMap = {
    {0, zeph::HZEPH_STREAM_TYPE_SCREEN_MAIN},
    {1, zeph::HZEPH_STREAM_TYPE_SCREEN_2},
    {2, zeph::HZEPH_STREAM_TYPE_SCREEN_3},
    {3, zeph::HZEPH_STREAM_TYPE_SCREEN_4},
};
// Stream type number back to screen index, for events: type 5 gives screen 2. The results also
// index m_localBitrate and m_remoteBitrate, so a value above 3 would run past those four-element
// arrays.
const std::map<int, int> g_screenAntiMap = {{1, 0}, {4, 1}, {5, 2}, {6, 3}};
// The host's priority number for SendCommandData; anything other than 0, 1 or 2 is refused there
// rather than mapped to a default.
const std::map<int, zeph::HZEPHRealtimeStreamType> g_priority = {
    {0, zeph::HZEPH_REALTIME_RELIABLE},
    {1, zeph::HZEPH_REALTIME_LOW_DELAY},
    {2, zeph::HZEPH_REALTIME_BULK},
};
// Sizes of the three probe packets. A probe must also end in its own one-based number, so the
// 50-byte probe ends in 2; onRemoteCommandPacket tests both.
const int PROBE_PACKAGE_LEN[3] = {10, 50, 100};

namespace {

// Requested for both directions of both relay ends, 512 KiB each.
constexpr int32_t kRelayBuffer = 524288;
// Largest single relay read or write, 1048576 bytes. Longer transfers are split by the loops in
// ReceiveCommandData and onRemoteCommandPacket, which also keeps each length well inside an int.
constexpr unsigned kRelayChunk = 1u << 20;
const char* const kNotReady = "[ZEPH]Event Notify Callback Func Not Ready";
const char* const kMissing = "[ZEPH]Missing Media Trans Engine";

// Event strings may be null, and both a %s argument and the std::string constructor need a real
// string, so null becomes an empty one.
const char* Text(const char* s) { return s ? s : ""; }

}  // namespace

// Prefers HOME and falls back to the password database when HOME is unset or empty. If both give
// nothing, the result starts at the root: /Library/Logs/Nimbrel/zeph.
std::string ZephClientLogPath() {
  const char* home = getenv("HOME");
  std::string h = home && *home ? home : "";
  if (h.empty()) {
    struct passwd* pw = getpwuid(getuid());
    if (pw && pw->pw_dir) h = pw->pw_dir;
  }
  return h + "/Library/Logs/Nimbrel/zeph";
}

int AddRoute(const char* route) {
  (void)route;
  return 0;
}

// Zeroing m_authInfo leaves enable at 0, so CreateTransEngine does nothing until the record is
// filled in. The bitrates start at the largest unsigned value, meaning no limit known yet: the
// minimum of 3000 and 0xFFFFFFFF is 3000, so the first report from either end passes through
// unchanged.
HZEPHMediaTransEngine::HZEPHMediaTransEngine() {
  memset(&m_authInfo, 0, sizeof m_authInfo);
  for (int i = 0; i < 4; i++) m_localBitrate[i] = m_remoteBitrate[i] = 0xFFFFFFFFu;
}

// Teardown order matters. The handler is cleared first so no new callback reaches the host, then
// the relay is closed to free blocked threads, then the host's readers are waited out, and only
// then is the engine released.
HZEPHMediaTransEngine::~HZEPHMediaTransEngine() {
  HJLOG(HLOG_INFO, "[ZEPH]Media Trans Engine Destruct");
  {
    std::lock_guard<std::mutex> l(m_handlerLock);
    for (int i = 0; i < 4; i++) m_localBitrate[i] = m_remoteBitrate[i] = 0xFFFFFFFFu;
  }
  m_joined = false;
  m_remoteOnline = false;
  m_errorSent = false;
  {
    // Taking the lock waits for a callback already running in the handler, so the host may drop
    // its handler once this block is past. For the same reason the engine must not be destroyed
    // from inside a handler callback: the thread would wait for itself.
    std::lock_guard<std::mutex> l(m_handlerLock);
    m_eventHandler = nullptr;
  }
  // A packet write waiting for room, or a host read waiting for bytes, would
  // otherwise hold up the engine's release and outlive this object.
  m_relayWriter.Close();
  m_relayReader.Close();
  while (m_receivers.load() > 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // The engine is null when ZEPH was not enabled or creation failed. When a later bring-up step
  // failed, it still exists and is released here.
  if (m_engine) {
    HJLOG(HLOG_INFO, "[ZEPH]Media Trans Engine Destory");
    m_engine->release();
    m_engine = nullptr;
    HJLOG(HLOG_INFO, "[ZEPH]Media Trans Engine Destroy Success");
  }
  // Frees a thread still sitting in WaitLeaveRoomSuccess before its timeout.
  m_leaveCondition.notify_all();
  WipeRecord();
  HJLOG(HLOG_INFO, "[ZEPH]Media Trans Engine Destruct Success");
}

// Replaces any earlier handler; the pointer is borrowed, not owned. The lock is not recursive and
// is held during handler callbacks, so this must not be called from one. A null handler is refused
// and leaves the present one in place.
int HZEPHMediaTransEngine::RegisterEventHandler(HTransmissionEventHandler* handler) {
  if (!handler) {
    HJLOG(HLOG_ERROR, "[ZEPH]Register Event Handler Callback Empty");
    return -10000;
  }
  {
    std::lock_guard<std::mutex> l(m_handlerLock);
    m_eventHandler = handler;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Register Event Handler Callback Success");
  return 0;
}

// Call before CreateTransEngine, which may build the server log path from the name.
void HZEPHMediaTransEngine::SaveSessionInfo(int id, const std::string& name) {
  m_sessionId = id;
  m_sessionName = name;
  HJLOG(HLOG_INFO, "[ZEPH]Session Id:%d, Name:%s", id, name.c_str());
}

// Call before CreateTransEngine and JoinRoom: the side decides the log path, network binding,
// connection setup, which token and user id are used to join, and who counts as the peer.
void HZEPHMediaTransEngine::SaveHSide(HSide side) {
  m_side = side;
  HJLOG(HLOG_INFO, "[ZEPH]HSide:%d", int(side));
}

// The other end's id, used both to address outgoing commands and to check the sender of incoming
// ones. A side other than the client gets the client's id.
const char* HZEPHMediaTransEngine::PeerUserId() const {
  return m_side == HSIDE_CLIENT ? m_authInfo.serverUserId : m_authInfo.clientUserId;
}

// ---- Bring-up, join and leave ----

int HZEPHMediaTransEngine::CreateTransEngine() {
  // Being disabled is not an error: the result is 0 but no engine is made, so later calls such as
  // JoinRoom answer -10000.
  if (m_authInfo.enable == 0) {
    HJLOG(HLOG_INFO, "[ZEPH]Not Enable ZEPH");
    return 0;
  }
  // Must come first, as m_logPath is copied into the creation parameters and the certificate paths
  // are read by ConfigTransEngine.
  SetCertAndLogPath();
  zeph::HZEPHCreateParam param;
  memset(&param, 0, sizeof param);
  strcpy_s(param.appId, sizeof param.appId, m_authInfo.appId);
  strcpy_s(param.countryCode, sizeof param.countryCode, m_authInfo.countryCode);
  strcpy_s(param.logDir, sizeof param.logDir, m_logPath.c_str());
  param.logLevel = m_authInfo.logLevel;
  param.logSize = m_authInfo.logSize;
  param.reserved1 = 0;
  param.enableLog = 1;
  param.maxUsers = 32;
  // Passing this object makes it the receiver of the engine's events, so it has to outlive the
  // engine; the destructor releases the engine for that reason.
  m_engine = createHZEPHEngine(&param, this);
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "[ZEPH]Create Trans Engine Failed");
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Create Trans Engine Success");
  if (ConfigTransEngine() != 0) return -10000;
  // The result is not looked at because Bind always returns 0: a server that cannot bind a network
  // card still goes on to join.
  Bind();
  if (m_engine->enableCommandMsg(1) != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Command Msg Failed");
    return -10000;
  }
  m_engine->setEngineOption(5);
  return ConfigConnection() != 0 ? -10000 : 0;
}

// Works out paths only, without touching the disk. The certificate paths stay relative here and
// are joined to the process directory in ConfigTransEngine.
int HZEPHMediaTransEngine::SetCertAndLogPath() {
  m_caFile = g_caFile;
  m_grsFile = g_grsFile;
  std::string appLog;
  // Only server type 4 gets a suffix made of its session name, and only the server branch below
  // uses it; a client's path never contains the name.
  if (HGetServerType() == 4) {
    appLog = "\\" + m_sessionName;
    HJLOG(HLOG_INFO, "[ZEPH]app log:%s", appLog.c_str());
  }
  if (m_side != HSIDE_SERVER) {
    int os = GetClientOSType();
    m_logPath = (os == 14 || os == 19) ? std::string(g_uosClientLogPath) : ZephClientLogPath();
  } else {
    m_logPath = std::string(g_serverLogPath) + appLog;
  }
  HJLOG(HLOG_INFO, "[ZEPH]logPath = %s", m_logPath.c_str());
  return 0;
}

// Applies encryption, bandwidth and certificates, each of which aborts bring-up on failure. The
// event tracking tag is the exception and only logs a warning.
int HZEPHMediaTransEngine::ConfigTransEngine() {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  zeph::HZEPHEncryptParam enc;
  memset(&enc, 0, sizeof enc);
  enc.mode = 3;
  if (m_engine->setEncryptParam(&enc) != 0) {
    HJLOG(HLOG_WARN, "[ZEPH]Config Encrypt Failed");
    return -10000;
  }
  int32_t configured = m_authInfo.maxBandwidth;
  // A configured value outside 1 to 299999 is replaced rather than clamped: 0, -5 and 300000 all
  // become 50000, while 299999 is kept.
  int bandwidth = (configured >= 1 && configured <= 299999) ? configured : 50000;
  int rc = m_engine->setMaxBandwidth(&bandwidth);
  HJLOG(HLOG_INFO, "[ZEPH]Max Bandwidth:%d", bandwidth);
  if (rc != 0) {
    HJLOG(HLOG_WARN, "[ZEPH]Config Network Bandwidth Failed");
    return -10000;
  }
  if (m_engine->setEventTrackingTag("1") != 0) HJLOG(HLOG_WARN, "[ZEPH]Config Event Tracking Tag Failed");
  std::string dir = HHostFacts::GetCurrentProcessDirectory();
  std::string grsRoot = dir + m_grsFile, caFile = dir + m_caFile;
  zeph::HZEPHCertParam cert;
  memset(&cert, 0, sizeof cert);
  // strcpy_s returns 0 on success and a positive error code otherwise, so the sum is 0 only if
  // both paths fitted. Checking it avoids handing the engine an emptied path.
  int failed = strcpy_s(cert.grsRoot, sizeof cert.grsRoot, grsRoot.c_str());
  failed += strcpy_s(cert.caFile, sizeof cert.caFile, caFile.c_str());
  if (failed != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Cert And GRS Failed");
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]grsRoot:%s, caFile:%s", grsRoot.c_str(), caFile.c_str());
  if (m_engine->setCertAndGrsPath(&cert) != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Cert And GRS Failed");
    return -10000;
  }
  return 0;
}

// Server only. The configured routes are walked just when binding to a card fails, and empty slots
// are skipped, so the list may have gaps.
int HZEPHMediaTransEngine::Bind() {
  if (m_side != HSIDE_SERVER) return 0;
  if (BindNetwork() == 0) return 0;
  for (int i = 0; i < kZephRouteCount; i++) {
    if (m_authInfo.routes[i][0] == '\0') continue;
    AddRoute(m_authInfo.routes[i]);
    HJLOG(HLOG_INFO, "[ZEPH]AddRoute %s success", m_authInfo.routes[i]);
  }
  return 0;
}

int HZEPHMediaTransEngine::BindNetwork() {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  // The card is named by its MAC address string. Without one there is nothing to bind to, and Bind
  // turns to the routes.
  std::string mac = HWire::GetStrMacAddr();
  if (mac.empty()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Get Mac Address Failed");
    return -10000;
  }
  zeph::HZEPHNicParam nic;
  memset(&nic, 0, sizeof nic);
  if (strcpy_s(nic.nicName, sizeof nic.nicName, mac.c_str()) != 0) HJLOG(HLOG_ERROR, "[ZEPH]strcpy_s Failed");
  nic.nicType = 2;
  nic.exclusive = 0;
  HJLOG(HLOG_INFO, "[ZEPH]nicName:%s, type:%d", nic.nicName, nic.nicType);
  if (m_engine->bindNetwork(&nic) != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Bind Network Failed");
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Bind Network Success");
  return 0;
}

// Three cases: the test environment on either side uses the configured domain, a client elsewhere
// needs nothing, and a server elsewhere sets its signalling addresses and resource tag. It uses
// m_engine without a check, so it may run only after the engine has been created.
int HZEPHMediaTransEngine::ConfigConnection() {
  if (strcmp(m_authInfo.sfuEnv, "testenv") == 0) {
    HJLOG(HLOG_INFO, "[ZEPH]Test Environment");
    setFlavor(m_authInfo.domain);
    return 0;
  }
  if (m_side != HSIDE_SERVER) {
    HJLOG(HLOG_INFO, "[ZEPH]Client Skip Add Resource Type");
    return 0;
  }
  zeph::HZEPHIntranetParam intranet;
  memset(&intranet, 0, sizeof intranet);
  intranet.mode = 2;
  // Both addresses are copied before the intranet flag is looked at, so one too long for its field
  // fails bring-up even when the flag is "false".
  int rc = strcpy_s(intranet.sigServer1, sizeof intranet.sigServer1, m_authInfo.sigServerIps[0]);
  if (rc == 0) rc = strcpy_s(intranet.sigServer2, sizeof intranet.sigServer2, m_authInfo.sigServerIps[1]);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]intranetParam strcpy_s failed, ret = %d", rc);
    return -10000;
  }
  // Only the exact text "false" turns this off. An empty field, "False" or "0" all count as
  // intranet.
  if (strcmp(m_authInfo.isIntranet, "false") != 0) {
    rc = m_engine->setIntranetParam(&intranet);
    if (rc != 0) {
      HJLOG(HLOG_ERROR, "[ZEPH]Config Intranet Env failed, ret = %d", rc);
      return -10000;
    }
  }
  // Only the first resource tag is passed on, hence the count of 1 below.
  const char* list[1] = {m_authInfo.resourceTags[0]};
  rc = m_engine->setAccessResourceType(list, 1);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Config Access Resource Type failed, ret = %d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Production Environment");
  return 0;
}

// A result of 0 means that the join call was accepted and the relay is open, not that data can
// flow: the send paths answer -9996 until onJoinRoomSuccess and onRemoteUserOnline have both
// arrived.
int HZEPHMediaTransEngine::JoinRoom() {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  bool server = m_side == HSIDE_SERVER;
  const char* token = server ? m_authInfo.serverToken : m_authInfo.clientToken;
  const char* userId = server ? m_authInfo.serverUserId : m_authInfo.clientUserId;
  zeph::HZEPHJoinParam join;
  memset(&join, 0, sizeof join);
  // As with the certificate paths, the sum is 0 only if all four strings fitted. A cut token or id
  // would otherwise be sent as if it were whole.
  int failed = strcpy_s(join.appId, sizeof join.appId, m_authInfo.appId);
  failed += strcpy_s(join.token, sizeof join.token, token);
  failed += strcpy_s(join.userId, sizeof join.userId, userId);
  failed += strcpy_s(join.roomId, sizeof join.roomId, m_authInfo.roomId);
  join.ctime = m_authInfo.ctime;
  join.role = 0;
  if (failed != 0) {
    // The token may already have been copied in, so the whole structure is cleared before this
    // early return. memset_s is used because a plain memset of a local about to die may be
    // optimised away.
    memset_s(&join, sizeof join, 0, sizeof join);
    HJLOG(HLOG_ERROR, "[ZEPH]Config Join Param Failed");
    return -10000;
  }
  int rc = m_engine->joinRoom(&join);
  // The token is wiped from the stack whether or not the join succeeded, so this stands before the
  // test of rc.
  memset_s(join.token, sizeof join.token, 0, sizeof join.token);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Join Room Failed:%d", rc);
    return -10000;
  }
  if (SetupRelay(userId) != 0) return -10000;
  HJLOG(HLOG_INFO, "[ZEPH]Join Room Success, appId:%s, userId:%s, roomId:%s", m_authInfo.appId, userId,
        m_authInfo.roomId);
  return 0;
}

// Builds the command relay inside this process: the writer opens as the server end and the reader
// as the client end of the same channel, named after our own user id. These roles are fixed and do
// not follow m_side. Buffer sizes are set before opening, and neither end is started until both
// have opened.
int HZEPHMediaTransEngine::SetupRelay(const char* channel) {
  int32_t size = kRelayBuffer;
  int failed = m_relayWriter.SetOption(HPORTLINK_OPT_RECV_BUFFER, &size);
  failed += m_relayWriter.SetOption(HPORTLINK_OPT_SEND_BUFFER, &size);
  failed += m_relayReader.SetOption(HPORTLINK_OPT_RECV_BUFFER, &size);
  failed += m_relayReader.SetOption(HPORTLINK_OPT_SEND_BUFFER, &size);
  if (failed != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Init IPC Failed");
    return -10000;
  }
  int rc = m_relayWriter.Open(HPORTLINK_TYPE_INPROCESS, HSIDE_SERVER, channel, nullptr);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]HPortLinkSocket Open fail, rc=%d", rc);
    return -10000;
  }
  rc = m_relayReader.Open(HPORTLINK_TYPE_INPROCESS, HSIDE_CLIENT, channel, nullptr);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]HPortLinkSocket Open fail, rc=%d", rc);
    return -10000;
  }
  if (m_relayWriter.Opened()) m_relayWriter.Start();
  if (m_relayReader.Opened()) m_relayReader.Start();
  return 0;
}

// Asks the engine to leave and returns without waiting; the outcome arrives in onLeaveRoom. Call
// it before WaitLeaveRoomSuccess, which clears m_joined: in the other order the test here would
// fail and the engine would never be asked to leave.
int HZEPHMediaTransEngine::LeaveRoom() {
  HJLOG(HLOG_INFO, "[ZEPH]Leave Room Start");
  if (m_engine && m_joined) {
    m_engine->leaveRoom();
    HJLOG(HLOG_INFO, "[ZEPH]Leave Room");
  }
  HJLOG(HLOG_INFO, "[ZEPH]Leave Room Success");
  return 0;
}

int HZEPHMediaTransEngine::WaitLeaveRoomSuccess() {
  // Never joined, or onLeaveRoom has already run. There is nothing to wait for, and the registered
  // handler is left in place on this path.
  if (!m_joined) {
    HJLOG(HLOG_INFO, "[ZEPH]Leave Room Success");
    m_joined = false;
    m_remoteOnline = false;
    return 0;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Wait Leave Room");
  // Clearing both flags before the wait makes the send paths refuse new data at once, while the
  // engine is still leaving.
  m_joined = false;
  m_remoteOnline = false;
  {
    std::unique_lock<std::mutex> l(m_leaveLock);
    // Bounded at 200 ms so that a missing leave event cannot hang the caller. The function returns
    // 0 whether it was woken or timed out.
    m_leaveCondition.wait_for(l, std::chrono::milliseconds(200));
  }
  {
    // Waits for a running callback to finish, then cuts the host off. Like RegisterEventHandler,
    // this must not be reached from inside a handler callback.
    std::lock_guard<std::mutex> l(m_handlerLock);
    m_eventHandler = nullptr;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Leave Room Success");
  return 0;
}

// Closing both relay ends is what lets a host thread in ReceiveCommandData, or an engine thread
// stuck on a full relay, come out of its loop.
void HZEPHMediaTransEngine::onLeaveRoom(zeph::HZEPHLeaveReason reason, const zeph::HZEPHLeaveStatsInfo* stats) {
  (void)stats;
  HJLOG(HLOG_INFO, "[ZEPH]onLeaveRoom:%d", int(reason));
  m_joined = false;
  m_relayWriter.Close();
  m_relayReader.Close();
  m_leaveCondition.notify_one();
}

// ---- Media and commands ----

int HZEPHMediaTransEngine::StartLocalVideoStream(int index) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  auto it = g_screenMap.find(index);
  if (it == g_screenMap.end()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Invalid Index:%d", index);
    return -10000;
  }
  int rc = m_engine->startLocalVideo(it->second);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Start Local Video Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Start Local Video Stream, type:%d", int(it->second));
  return 0;
}

int HZEPHMediaTransEngine::StopLocalVideoStream(int index) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  auto it = g_screenMap.find(index);
  if (it == g_screenMap.end()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Invalid Index:%d", index);
    return -10000;
  }
  int rc = m_engine->stopLocalVideo(it->second);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Stop Local Video Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Stop Local Video Stream, type:%d", int(it->second));
  return 0;
}

namespace {

// The drop tests shared by the three send paths; 0 when the packet may go.
int SendGate(zeph::IHZEPHEngine* engine, bool joined, bool online, const unsigned char* data, unsigned size) {
  // The order decides the answer: -9996 means the room or the peer is not there yet, -10000 means
  // a missing engine or bad data. Null data sent while the peer is offline therefore gives -9996,
  // not -10000.
  if (!engine) {
    HJLOG(HLOG_ERROR, "[ZEPH]Missing Media Trans Engine:%d", int(size));
    return -10000;
  }
  if (!joined) {
    HJLOG(HLOG_ERROR, "[ZEPH]Not Join Room, Ignore Data:%d", int(size));
    return -9996;
  }
  if (!online) {
    HJLOG(HLOG_ERROR, "[ZEPH]Remote User Offline, Ignore Data:%d", int(size));
    return -9996;
  }
  if (!data || size == 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Illegal Trans Data Format:%d", int(size));
    return -10000;
  }
  return 0;
}

}  // namespace

int HZEPHMediaTransEngine::SendVideoFrameData(int index, const unsigned char* data, unsigned size) {
  int gate = SendGate(m_engine, m_joined, m_remoteOnline, data, size);
  if (gate != 0) return gate;
  auto it = g_screenMap.find(index);
  if (it == g_screenMap.end()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Invalid Index:%d", index);
    return -10000;
  }
  zeph::HZEPHFrameVideoOption option;
  memset(&option, 0, sizeof option);
  // Keeps the low 32 bits of the tick, so the stamp wraps: a tick of 4294967301 is sent as 5.
  option.captureMs = uint32_t(uint64_t(HClock::GetCurrentTick()) & 0xffffffffu);
  option.frameKind = 3;
  option.codec = 3;
  int rc = m_engine->sendVideoFrame(it->second, data, size, &option);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Send Data Failed:%d, size:%d", rc, int(size));
    return -10000;
  }
  return 0;
}

int HZEPHMediaTransEngine::SendAudioFrameData(const unsigned char* data, unsigned size) {
  int gate = SendGate(m_engine, m_joined, m_remoteOnline, data, size);
  if (gate != 0) return gate;
  zeph::HZEPHFrameAudioOption option;
  memset(&option, 0, sizeof option);
  int rc = m_engine->sendAudioFrame(data, size, &option);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Send Data Failed:%d, size:%d", rc, int(size));
    return -10000;
  }
  return 0;
}

int HZEPHMediaTransEngine::SendCommandData(const unsigned char* data, unsigned size, int priority) {
  // Shared with onRemoteUserOnline, so a command is sent wholly before or wholly after the peer is
  // marked online. It also keeps commands from several host threads from entering the engine
  // together.
  std::lock_guard<std::mutex> l(m_stateLock);
  int gate = SendGate(m_engine, m_joined, m_remoteOnline, data, size);
  if (gate != 0) return gate;
  auto it = g_priority.find(priority);
  if (it == g_priority.end()) {
    HJLOG(HLOG_ERROR, "[ZEPH]Not Support Priority:%d", priority);
    return -10000;
  }
  int rc = m_engine->sendCommand(PeerUserId(), data, size, it->second);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Send Data Failed:%d, size:%d", rc, int(size));
    return -10000;
  }
  return 0;
}

// Fills the whole buffer or fails: it blocks until exactly size bytes have arrived. The relay is a
// byte stream without packet borders, so the caller has to know how much to ask for. After a
// failure, bytes already taken from the relay are gone.
int HZEPHMediaTransEngine::ReceiveCommandData(char* buffer, unsigned size) {
  // Counts the threads inside this method. The destructor waits for the count to reach 0 before
  // going on, and doing the decrement in a destructor covers each return path.
  struct Inside {
    std::atomic<int>& n;
    explicit Inside(std::atomic<int>& c) : n(c) { n++; }
    ~Inside() { n--; }
  } inside(m_receivers);
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "[ZEPH]Missing Media Trans Engine:%d", int(size));
    return -10000;
  }
  // The upper bound exists because the result is returned as an int.
  if (!buffer || size == 0 || size > unsigned(INT_MAX)) {
    HJLOG(HLOG_ERROR, "[ZEPH]Illegal Trans Data Format:%d", int(size));
    return -10000;
  }
  // The relay's reads are bounded in time and deliver all they are asked for
  // or nothing, so waiting is a loop that ends with the bytes or the close.
  unsigned done = 0;
  while (done < size) {
    // A request for 2500000 bytes becomes reads of 1048576, 1048576 and 402848.
    unsigned chunk = std::min(size - done, kRelayChunk);
    // A full chunk moves on, 0 means that nothing came in time and the same chunk is tried again,
    // and any other result ends the loop and is reported as a failure.
    int r = m_relayReader.Read(buffer + done, int(chunk));
    if (r == int(chunk))
      done += chunk;
    else if (r != 0)
      break;
  }
  if (done != size) {
    HJLOG(HLOG_ERROR, "[ZEPH]IPC Read Failed:%d %d", int(done), int(size));
    return -10000;
  }
  return int(size);
}

// Normally driven by onRemoteVideoStateChangedNotify when the peer's stream appears, and undone by
// StopRemoteVideoStream when it goes.
int HZEPHMediaTransEngine::StartRemoteVideoStream(const char* userId, zeph::HZEPHStreamType type) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  int rc = m_engine->subscribeRemoteVideo(userId, type);
  HJLOG(HLOG_INFO, "[ZEPH]Subscribe Remote Video end, ret=%d, streamType=%d", rc, int(type));
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Start Remote Video Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Start Remote Video Stream, type:%d", int(type));
  return 0;
}

int HZEPHMediaTransEngine::StopRemoteVideoStream(const char* userId, zeph::HZEPHStreamType type) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  int rc = m_engine->unsubscribeRemoteVideo(userId, type);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Stop Remote Video Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Stop Remote Video Stream, type:%d", int(type));
  return 0;
}

int HZEPHMediaTransEngine::StartRemoteAudioStream(const char* userId) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  int rc = m_engine->subscribeRemoteAudio(userId);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Start Remote Audio Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Start Remote Audio Stream");
  return 0;
}

int HZEPHMediaTransEngine::StopRemoteAudioStream(const char* userId) {
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return -10000;
  }
  int rc = m_engine->unsubscribeRemoteAudio(userId);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "[ZEPH]Stop Remote Audio Stream Failed:%d", rc);
    return -10000;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Stop Remote Audio Stream");
  return 0;
}

// ---- SDK events ----

void HZEPHMediaTransEngine::onJoinRoomSuccess(const char* roomId, const char* userId, int elapsed) {
  (void)userId, (void)elapsed;
  HJLOG(HLOG_INFO, "[ZEPH]onJoinRoomSuccess: %s", Text(roomId));
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return;
  }
  {
    std::lock_guard<std::mutex> l(m_handlerLock);
    HTransmissionEventHandler* h = m_eventHandler;
    if (!h) {
      HJLOG(HLOG_ERROR, "%s", kNotReady);
      return;
    }
    h->OnJoinRoomSuccess();
  }
  // Set after the callback has returned, so data sent from within OnJoinRoomSuccess is still
  // refused as not joined.
  m_joined = true;
  // A new join lets onError report again.
  m_errorSent = false;
  HJLOG(HLOG_INFO, "[ZEPH]Join Success");
}

// Marks the peer online, starts a server's screens, then tells the host, so that
// OnRemoteUserOnline finds the streams already requested. m_stateLock is released after the first
// step so command sends are not held up by the rest.
void HZEPHMediaTransEngine::onRemoteUserOnline(const char* userId) {
  {
    std::lock_guard<std::mutex> l(m_stateLock);
    HJLOG(HLOG_INFO, "[ZEPH]onRemoteUserOnline: %s", Text(userId));
    if (!m_engine) {
      HJLOG(HLOG_ERROR, "%s", kMissing);
      return;
    }
    if (!m_eventHandler.load()) {
      HJLOG(HLOG_ERROR, "%s", kNotReady);
      return;
    }
    m_remoteOnline = true;
  }
  if (m_side == HSIDE_SERVER)
    for (uint32_t i = 0; i < m_screenCount; i++) StartLocalVideoStream(int(i));
  // The handler is read again because it may have been cleared since the check above, while no
  // handler lock was held.
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (h) {
    h->OnRemoteUserOnline();
    HJLOG(HLOG_INFO, "[ZEPH]onRemoteUserOnline Success");
  } else {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
  }
}

void HZEPHMediaTransEngine::onRemoteUserOffline(const char* userId, int reason) {
  (void)reason;
  HJLOG(HLOG_INFO, "[ZEPH]onRemoteUserOffline: %s", Text(userId));
  if (m_eventHandler.load())
    m_remoteOnline = false;
  else
    HJLOG(HLOG_ERROR, "%s", kNotReady);
}

// Passes only the first error to the host; later ones are just logged until a successful join
// clears m_errorSent. The flag is set before the callback, so an error raised during it is already
// held back.
void HZEPHMediaTransEngine::onError(int code, const char* msg) {
  HJLOG(HLOG_ERROR, "[ZEPH]On Error, code=%d, msg=%s", code, Text(msg));
  if (m_errorSent) {
    HJLOG(HLOG_WARN, "[ZEPH]Already Send Error Message");
    return;
  }
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Send Error Message");
  m_errorSent = true;
  h->OnError(code, std::string(Text(msg)));
}

void HZEPHMediaTransEngine::onWarning(int code, const char* msg) {
  HJLOG(HLOG_WARN, "[ZEPH]On Warn, code=%d, msg=%s", code, Text(msg));
  if (!m_remoteOnline) {
    HJLOG(HLOG_WARN, "[ZEPH]Remote User Offline, Ignore Message");
    return;
  }
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  HJLOG(HLOG_INFO, "[ZEPH]Send Warn Message");
  h->OnWarning(code, std::string(Text(msg)));
}

void HZEPHMediaTransEngine::onApiCalled(int code, const char* api, const char* msg) {
  (void)code, (void)api, (void)msg;
  HJLOG(HLOG_DEBUG, "[ZEPH]onApiCalled");
}

void HZEPHMediaTransEngine::onAuthorizationExpired() { HJLOG(HLOG_WARN, "[ZEPH]onAuthorizationExpired"); }

void HZEPHMediaTransEngine::onMediaSocketFd(int fd) {
  (void)fd;
  HJLOG(HLOG_DEBUG, "[ZEPH]onMediaSocketFd");
}

// Follows the peer's stream: state 0 unsubscribes, 1 subscribes, and other states are only logged.
// A failure is logged by the called method and not retried.
void HZEPHMediaTransEngine::onRemoteVideoStateChangedNotify(const char* userId, zeph::HZEPHStreamType type,
                                                            zeph::HZEPHRemoteVideoStreamState state,
                                                            zeph::HZEPHRemoteVideoStreamStateReason reason) {
  HJLOG(HLOG_INFO, "[ZEPH]onRemoteVideoStateChangedNotify state=%d, reason=%d", int(state), int(reason));
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return;
  }
  if (state == 0)
    StopRemoteVideoStream(userId, type);
  else if (state == 1)
    StartRemoteVideoStream(userId, type);
}

// Only the size is logged; the payload is not handed to the host. The same holds for the video
// frame and audio data events below.
void HZEPHMediaTransEngine::onRemoteVideoPacketData(const char* userId, zeph::HZEPHStreamType type,
                                                    const uint8_t* data, unsigned size) {
  (void)userId, (void)type, (void)data;
  HJLOG(HLOG_DEBUG, "[ZEPH]Remote Video Packet Data:%d", int(size));
}

void HZEPHMediaTransEngine::onRemoteVideoFrameData(const char* userId, zeph::HZEPHStreamType type,
                                                   const uint8_t* data, unsigned size,
                                                   zeph::HZEPHFrameVideoOption option) {
  (void)userId, (void)type, (void)data, (void)option;
  HJLOG(HLOG_DEBUG, "[ZEPH]Remote Video Frame Data:%d", int(size));
}

void HZEPHMediaTransEngine::onRequestKeyFrame(const char* userId, zeph::HZEPHStreamType type) {
  (void)userId;
  if (!m_remoteOnline) {
    HJLOG(HLOG_WARN, "[ZEPH]Remote User Offline, Ignore Key Frame Request");
    return;
  }
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  // An unknown type is dropped here; using it unchecked would ask the host for a key frame on a
  // screen that does not exist.
  auto it = g_screenAntiMap.find(int(type));
  if (it == g_screenAntiMap.end()) {
    HJLOG(HLOG_WARN, "[ZEPH]Stream Type Invalid");
    return;
  }
  h->OnRequestKeyFrame(unsigned(it->second));
}

// Each end reports its own target for a stream, and the host is given the lower of the two. With
// no remote report yet, a local 3000 is passed as 3000; after a remote 2000, a local 5000 is
// passed as 2000. Updates arriving while the peer is offline are not stored.
void HZEPHMediaTransEngine::onLocalVideoBitrateUpdate(zeph::HZEPHStreamType type, unsigned target) {
  HJLOG(HLOG_INFO, "[ZEPH]Local Video Bitrate Update, Stream Type:%d, target=%d", int(type), int(target));
  if (!m_remoteOnline) {
    HJLOG(HLOG_WARN, "[ZEPH]Remote User Offline, Ignore Bitrate Update");
    return;
  }
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  auto it = g_screenAntiMap.find(int(type));
  if (it == g_screenAntiMap.end()) {
    HJLOG(HLOG_WARN, "[ZEPH]Stream Type Invalid");
    return;
  }
  int i = it->second;
  m_localBitrate[i] = target;
  h->OnLocalVideoBitrate(unsigned(i), std::min(target, m_remoteBitrate[i]));
}

void HZEPHMediaTransEngine::onRemoteVideoBitrateUpdate(const char* userId, zeph::HZEPHStreamType type,
                                                       unsigned target) {
  HJLOG(HLOG_INFO, "[ZEPH]Remote Video Bitrate Update, User Id:%s, Stream Type:%d, target=%d", Text(userId),
        int(type), int(target));
  if (!m_remoteOnline) {
    HJLOG(HLOG_WARN, "[ZEPH]Remote User Offline, Ignore Bitrate Update");
    return;
  }
  // Both bitrate arrays are read and written under this lock, since a local and a remote update
  // for the same screen may arrive on different threads.
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  auto it = g_screenAntiMap.find(int(type));
  if (it == g_screenAntiMap.end()) {
    HJLOG(HLOG_WARN, "[ZEPH]Stream Type Invalid");
    return;
  }
  int i = it->second;
  // The raw target is stored, not the minimum, so the limit can rise again: with local 5000, a
  // remote 2000 reports 2000 and a later remote 4000 reports 4000.
  m_remoteBitrate[i] = target;
  h->OnRemoteVideoBitrate(unsigned(i), std::min(target, m_localBitrate[i]));
}

void HZEPHMediaTransEngine::onLocalVideoStatsNotify(const zeph::UpNetworkVideoStatics* up,
                                                    const zeph::VideoSendStaticsInfo* send) {
  (void)up, (void)send;
  HJLOG(HLOG_DEBUG, "[ZEPH]onLocalVideoStatsNotify");
}

void HZEPHMediaTransEngine::onRemoteVideoStatsNotify(const zeph::DownNetworkVideoStatics* down,
                                                     const zeph::VideoRecvStaticsInfo* recv) {
  (void)recv;
  if (!down) {
    HJLOG(HLOG_ERROR, "[ZEPH]Invalid, connectionStatics is nullptr");
    return;
  }
  std::lock_guard<std::mutex> l(m_handlerLock);
  HTransmissionEventHandler* h = m_eventHandler;
  if (!h) {
    HJLOG(HLOG_ERROR, "%s", kNotReady);
    return;
  }
  // Only a client passes receive statistics to the host; a server just logs them. The structure
  // lives on this stack, so the handler must copy what it wants to keep and not hold the pointer.
  if (m_side == HSIDE_CLIENT) {
    HZEPHRecvVideoStats stats;
    memset(&stats, 0, sizeof stats);
    stats.avgDelay = down->avgDelay;
    stats.lossRate = int32_t(down->lostRate);
    h->OnRemoteVideoStats(&stats);
  }
  HJLOG(HLOG_DEBUG, "[ZEPH]onRemoteVideoStatsNotify, avgdelay=%d, lostRate=%d", int(down->avgDelay),
        int(down->lostRate));
}

void HZEPHMediaTransEngine::onLocalVideoBandwidthDistribution(uint64_t bandwidth,
                                                              const zeph::HZEPHBandwidthDistribution* dist) {
  (void)dist;
  HJLOG(HLOG_INFO, "[ZEPH]onLocalVideoBandwidthDistribution bandwidth=%d", int(bandwidth));
}

// The audio counterpart of the video state event: 0 unsubscribes, 1 subscribes, and other values
// change nothing.
void HZEPHMediaTransEngine::onRemoteAudioStateChangedNotify(const char* userId,
                                                            zeph::HZEPHRemoteAudioStreamState state,
                                                            zeph::HZEPHRemoteAudioStreamStateReason reason) {
  HJLOG(HLOG_INFO, "[ZEPH]onRemoteAudioStateChangedNotify state=%d, reason=%d", int(state), int(reason));
  if (!m_engine) {
    HJLOG(HLOG_ERROR, "%s", kMissing);
    return;
  }
  if (state == 0)
    StopRemoteAudioStream(userId);
  else if (state == 1)
    StartRemoteAudioStream(userId);
}

void HZEPHMediaTransEngine::onRemoteAudioPacketData(const char* userId, const uint8_t* data, unsigned size) {
  (void)userId, (void)data;
  HJLOG(HLOG_DEBUG, "[ZEPH]Remote Audio Packet Data:%d", int(size));
}

void HZEPHMediaTransEngine::onRemoteAudioFrameData(const char* userId, const uint8_t* data, unsigned size,
                                                   zeph::HZEPHFrameAudioOption option) {
  (void)userId, (void)data, (void)option;
  HJLOG(HLOG_DEBUG, "[ZEPH]Remote Audio Frame Data:%d", int(size));
}

void HZEPHMediaTransEngine::onAudioFrameDecode(const char* userId, zeph::HZEPHAudioDec* dec) {
  (void)userId, (void)dec;
}

void HZEPHMediaTransEngine::onAudioFrameEncode(const char* userId, zeph::HZEPHAudioEnc* enc) {
  (void)userId, (void)enc;
  HJLOG(HLOG_DEBUG, "[ZEPH]onAudioFrameEncode");
}

void HZEPHMediaTransEngine::onLocalAudioStatsNotify(const zeph::AudioSendStaticsInfo* stats) {
  (void)stats;
  HJLOG(HLOG_DEBUG, "[ZEPH]onLocalAudioStatsNotify");
}

void HZEPHMediaTransEngine::onRemoteAudioStatsNotify(const char* userId, const zeph::AudioRecvStaticsInfo* stats) {
  (void)userId, (void)stats;
  HJLOG(HLOG_DEBUG, "[ZEPH]onRemoteAudioStatsNotify");
}

void HZEPHMediaTransEngine::onUserVolumeStatsNotify(int count, int total,
                                                    const zeph::HZEPHAudioMaxSpeakerInfo* speakers) {
  (void)count, (void)total, (void)speakers;
  HJLOG(HLOG_DEBUG, "[ZEPH]onUserVolumeStatsNotify");
}

// Checks the sender, takes out probe packets, and writes everything else to the relay for
// ReceiveCommandData. The handler lock covers only the first part. The relay write may block for
// long, and the destructor needs that lock before it can close the relay, so holding it there
// would leave both threads waiting for each other.
void HZEPHMediaTransEngine::onRemoteCommandPacket(const char* userId, const uint8_t* data, unsigned size) {
  {
    std::lock_guard<std::mutex> l(m_handlerLock);
    HTransmissionEventHandler* h = m_eventHandler;
    if (!h) {
      HJLOG(HLOG_ERROR, "%s", kNotReady);
      return;
    }
    // Only the peer's commands reach the host; any other member of the room
    // could otherwise write into the host's command stream.
    if (!userId || strncmp(userId, PeerUserId(), 64) != 0) {
      HJLOG(HLOG_ERROR, "[ZEPH]Command From Unexpected Sender Dropped:%s, size:%d", Text(userId), int(size));
      return;
    }
    if (!data || size == 0) return;
    for (int n = 0; n < 3; n++) {
      // Each probe is recognised once. A later packet of the same size and ending goes to the
      // relay as an ordinary command.
      if (m_probeSeen[n] || size != unsigned(PROBE_PACKAGE_LEN[n])) continue;
      // The second half of the test: a 10-byte packet is a probe only if its last byte is 1. A
      // 10-byte command ending in anything else is relayed.
      if (data[size - 1] != uint8_t(n + 1)) continue;
      HJLOG(HLOG_INFO, "[ZEPH] Received probe packet %d", n);
      h->OnProbeReceived();
      m_probeSeen[n] = true;
      // A probe stops here, so its bytes never show up in the stream the host reads.
      return;
    }
  }
  // The relay runs only between SetupRelay and its close on leaving or destruction; a command
  // outside that span is dropped with a log line.
  if (!m_relayWriter.Running()) {
    HJLOG(HLOG_ERROR, "[ZEPH]IPC Buffer Not Running");
    return;
  }
  // A full relay holds this thread until the host reads or the relay closes:
  // no command is dropped for want of room.
  // The ends are asked again only after a short write, which keeps the
  // reader's side free of the writer on the common path.
  unsigned done = 0;
  while (done < size) {
    unsigned chunk = std::min(size - done, kRelayChunk);
    int w = m_relayWriter.Write(data + done, int(chunk));
    // A partial write counts for what it took, and the next round continues from there. Zero or a
    // negative result adds nothing and leads to another try, unless the check below finds an end
    // closed.
    if (w > 0) done += unsigned(w);
    if (w != int(chunk) && (!m_relayWriter.Running() || !m_relayReader.Opened())) break;
  }
  // Reached with bytes left only when the relay closed during the write. The part already written
  // stays in the stream, so the host may have received the front of a command.
  if (done < size) HJLOG(HLOG_ERROR, "[ZEPH]IPC Buffer Not Running");
}
