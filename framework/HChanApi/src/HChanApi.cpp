/*
 * Keeps a registry of open channels for the host side and one for the user side, and runs one
 * background reader that passes a tunnel channel's messages to a callback. Open and Close count
 * the opens of a channel under the side's mutex, while the read, write and query calls turn the
 * raw handle into a shared reference through Lookup and then work without the lock. The tunnel has
 * its own object, flags and two mutexes: registration starts the reader thread, and unregistration
 * clears the running flag, closes the channel to wake a blocked read and then joins the thread.
 */
#include "HChanApi.h"

#include <atomic>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "HClock.h"
#include "HHostFacts.h"
#include "HJournal.h"
#include "zorvic.h"

namespace {

constexpr int kOk = 0;
constexpr int kFail = -10000;
constexpr uint32_t kReadyStatus = 129;
// The prefix, session id, channel name and terminator must all fit in this; the reader ends
// without opening a channel when formatting the name fails.
constexpr size_t kTunnelNameSize = 260;
constexpr size_t kVcsiSize = 432;

// One open channel of a side: the object and how many opens it still answers for.
struct Relation {
  std::shared_ptr<HConduit> channel;
  int openCount = 0;
};

// The values index the registry and mutex arrays, so they must stay 0 and 1.
enum Side { kHost = 0, kUser = 1 };

// Each map is guarded by the mutex with the same index. The two sides are independent, so a
// channel open on both has an object and a count in each.
std::map<std::string, Relation> gHConduitRelation[2];
std::mutex gHConduitRelationMutex[2];

// HChanApiQueryObjectIsReady hands out the address of this buffer, so it stays the library's and a
// caller must not free it.
uint8_t vcsi[kVcsiSize];

// The channel behind a handle, when this side has it open. The caller works on
// its own reference, so a concurrent close cannot free the object under it.
std::shared_ptr<HConduit> Lookup(Side side, HConduit* handle)
{
  if (handle == nullptr) {
    return nullptr;
  }
  std::lock_guard<std::mutex> lock(gHConduitRelationMutex[side]);
  // The map is keyed by name, so a handle is found by a scan that compares addresses and does not
  // dereference the handle. That lets a pointer to an already destroyed channel be turned down
  // without touching it.
  for (auto& [key, rel] : gHConduitRelation[side]) {
    if (rel.channel.get() == handle) {
      return rel.channel;
    }
  }
  return nullptr;
}

int Open(Side side, int sessionId, const char* channelName, int mode, HConduit** channel)
{
  // Held across the channel's own open, so two threads opening the same name cannot both miss the
  // entry and create two objects. Lookups on this side wait meanwhile.
  std::lock_guard<std::mutex> lock(gHConduitRelationMutex[side]);
  if (channel == nullptr) {
    HJLOG(HLOG_ERROR, "Invalid vcName/sessionId=%d", sessionId);
    return kFail;
  }
  *channel = nullptr;
  // The caller's pointer is already null here, so each failure below leaves it null.
  if (sessionId < 0 || channelName == nullptr) {
    HJLOG(HLOG_ERROR, "Invalid vcName/sessionId=%d", sessionId);
    return kFail;
  }
  // Channel "clip" in session 3 gives "clip_sid3". The part after the last "_sid" is digits only,
  // so two different pairs of name and session cannot produce the same key.
  const std::string key = std::string(channelName) + "_sid" + std::to_string(sessionId);
  auto& registry = gHConduitRelation[side];
  auto found = registry.find(key);
  if (found != registry.end()) {
    // A repeated open shares the existing object and only raises the count, so the caller owes one
    // more Close.
    ++found->second.openCount;
    *channel = found->second.channel.get();
    HJLOG(HLOG_INFO, "Valid:chlGuid=%s", key.c_str());
    return kOk;
  }
  std::shared_ptr<HConduit> obj = std::make_shared<HConduit>();
  // Both sides open in message mode; the mode argument reaches only the log line below.
  const int rc = side == kHost ? obj->ServerOpenChannel(sessionId, 0, channelName, HCONDUIT_MODEL_MESSAGE)
                               : obj->ClientOpenChannel(sessionId, 0, channelName, HCONDUIT_MODEL_MESSAGE);
  if (rc != 0) {
    if (side == kHost) {
      HJLOG(HLOG_ERROR, "ServerOpenChannel Failed:sessionId=%d,vcName=%s", sessionId, channelName);
    } else {
      HJLOG(HLOG_ERROR, "ClientOpenChannel Failed:sessionId=%d,vcName=%s", sessionId, channelName);
    }
    // The object is not in the registry yet, so no later Close could find it and whatever the
    // failed open left has to be closed here.
    obj->CloseChannel();
    return kFail;
  }
  // The registry holds the owning reference and the caller gets a bare pointer, which must not be
  // deleted and stops being valid as a handle after the last Close.
  registry[key] = Relation{obj, 1};
  *channel = obj.get();
  if (side == kHost) {
    HJLOG(HLOG_INFO, "vcName=%s,sessionId=%d,map[%s],map.size=%d", channelName, sessionId, key.c_str(),
          static_cast<int>(registry.size()));
  } else {
    HJLOG(HLOG_INFO, "vcName=%s,sessionId=%d,map[%s],map.size=%d,iMode=%d", channelName, sessionId, key.c_str(),
          static_cast<int>(registry.size()), mode);
  }
  return kOk;
}

int Close(Side side, HConduit* channel)
{
  std::lock_guard<std::mutex> lock(gHConduitRelationMutex[side]);
  auto& registry = gHConduitRelation[side];
  HJLOG(HLOG_INFO, "map.size=%d", static_cast<int>(registry.size()));
  if (channel == nullptr) {
    HJLOG(HLOG_ERROR, "hObj Invalid");
    return kFail;
  }
  auto it = registry.begin();
  while (it != registry.end() && it->second.channel.get() != channel) {
    ++it;
  }
  const bool found = it != registry.end();
  HJLOG(HLOG_INFO, "findFlag=%d", found ? 1 : 0);
  if (!found) {
    // A handle that is not open counts as closed already, so one Close too many returns success,
    // unlike a null handle.
    HJLOG(HLOG_INFO, "Valid:Normal End");
    return kOk;
  }
  // After two opens the count is 2: the first Close brings it to 1 and leaves the channel working,
  // the second brings it to 0 and goes on to close it.
  if (--it->second.openCount > 0) {
    HJLOG(HLOG_INFO, "Valid:still open,refCount=%d", it->second.openCount);
    return kOk;
  }
  // Taken out of the entry before the erase, which would otherwise drop the registry's reference
  // before CloseChannel could wake a blocked read.
  std::shared_ptr<HConduit> obj = std::move(it->second.channel);
  registry.erase(it);
  // A read in flight holds its own reference; the object goes with the last one.
  obj->CloseChannel();
  obj.reset();
  HJLOG(HLOG_INFO, "End");
  return kOk;
}

// Tunnel state. The object lives as long as the library.
HConduit gVcTunnel;
// Unregistration leaves the callback set; what stops the reader is gVcUserRegisterRunning.
std::atomic<HVcTunnelMsgCallback> gVcTunnelMsgFunc{nullptr};
std::atomic<bool> gVcUserRegisterRunning{false};
// Orders the tunnel's open against unregistration's close.
std::mutex gVcTunnelOpenMutex;
// Guards the reader thread object (registration and unregistration).
std::mutex gVcTunnelThreadMutex;
std::thread gVcTunnelThread;
// False once the reader has finished with the tunnel, even though its thread object may still be
// waiting to be joined. HVcUserRegister uses it to tell a running reader from an ended one.
std::atomic<bool> gVcTunnelReaderActive{false};

// Body of the reader thread. The name is taken by value because the caller's string may be gone
// before the thread gets to it.
void HVcUserRegisterTask(int sessionId, std::string channelName)
{
  HJLOG(HLOG_INFO, "HVcUserRegisterTask:%d,%s", sessionId, channelName.c_str());
  // The active flag is cleared last, since from then on a new registration may join this thread
  // and start another reader on the same tunnel object.
  auto finish = [] {
    {
      std::lock_guard<std::mutex> lock(gVcTunnelOpenMutex);
      gVcTunnel.CloseChannel();
    }
    gVcUserRegisterRunning = false;
    gVcTunnelReaderActive = false;
  };
  if (gVcTunnelMsgFunc.load() == nullptr) {
    HJLOG(HLOG_ERROR, "Invalid gVcTunnelMsgFunc");
    finish();
    return;
  }
  char tunnelName[kTunnelNameSize] = {0};
  if (sprintf_s(tunnelName, sizeof(tunnelName), "vctunnel_%d_%s", sessionId, channelName.c_str()) < 0) {
    HJLOG(HLOG_ERROR, "sprintf_s failed");
    finish();
    return;
  }
  HJLOG(HLOG_INFO, "vcTunnelName=%s", tunnelName);
  {
    // Checking the flag and opening are one step under this mutex. Unregistration clears the flag
    // before taking the mutex to close, so either the flag is seen cleared here or that close
    // comes after the open and ends it.
    std::lock_guard<std::mutex> lock(gVcTunnelOpenMutex);
    // An unregistration that came first is not lost: nothing is opened.
    if (!gVcUserRegisterRunning) {
      HJLOG(HLOG_INFO, "End ReadMessage");
      HJLOG(HLOG_INFO, "End");
      // finish must not be called here: it locks gVcTunnelOpenMutex, which this thread already
      // holds, and there is no open channel to close.
      gVcTunnelReaderActive = false;
      return;
    }
    if (gVcTunnel.ServerOpenChannel(sessionId, 0, tunnelName, HCONDUIT_MODEL_MESSAGE) != 0) {
      HJLOG(HLOG_ERROR, "vcTunnelName=%s failed", tunnelName);
      gVcUserRegisterRunning = false;
      gVcTunnelReaderActive = false;
      return;
    }
  }
  HJLOG(HLOG_INFO, "Begin");
  // Words of 64 bits align the buffer for HMessage, and adding 7 rounds the size up: 20 bytes
  // would take 3 words.
  std::vector<uint64_t> storage((HCHANAPI_MESSAGE_BUFFER + 7) / 8, 0);
  HMessage* message = reinterpret_cast<HMessage*>(storage.data());
  while (gVcTunnelMsgFunc.load() != nullptr) {
    // Only the header is cleared, so bytes past the current message's length may come from an
    // earlier one.
    memset(message, 0, HMESSAGE_HEADER_SIZE);
    const int rc = gVcTunnel.ReadMessage(message, HCHANAPI_MESSAGE_BUFFER);
    if (rc == 0) {
      HVcTunnelMsgCallback callback = gVcTunnelMsgFunc.load();
      // The flag is tested again after the read, so a message that arrives while unregistration is
      // under way is not delivered. No lock is held during the callback, which is what lets it
      // call HVcUserUnRegister.
      if (callback != nullptr && gVcUserRegisterRunning) {
        callback(message);
      }
    } else if (!gVcUserRegisterRunning) {
      // After unregistration a failed read is the expected result of its close, so the line is not
      // reset.
      HJLOG(HLOG_INFO, "End ReadMessage");
      break;
    } else if (rc == HCONDUIT_ERR_TOO_LONG) {
      // The line itself is still usable after an oversized message, so reading goes on without a
      // reset.
      HJLOG(HLOG_ERROR, "message longer than %d bytes dropped", HMESSAGE_MAX_BODY);
    } else {
      HJLOG(HLOG_INFO, "ResetServer:Again");
      gVcTunnel.ResetServer();
      // Keeps a failure that persists from turning the loop into a busy spin.
      HSleep(100);
    }
    if (!gVcUserRegisterRunning) {
      break;
    }
  }
  HJLOG(HLOG_INFO, "End");
  finish();
}

// At unload a reader still running is stopped before the tunnel object goes.
struct TunnelShutdown {
  ~TunnelShutdown()
  {
    // This object is defined after the tunnel and the thread, so it is destroyed before them.
    // Destroying a std::thread that is still joinable would terminate the process.
    if (gVcTunnelThread.joinable()) {
      HVcUserUnRegister();
    }
  }
} gTunnelShutdown;

}  // namespace

extern "C" {

int HVcHostOpen(int sessionId, const char* channelName, HConduit** channel)
{
  return Open(kHost, sessionId, channelName, 0, channel);
}

int HVcHostDownLineRead(HConduit* channel, HMessage* message)
{
  // The shared reference keeps the object alive through a blocking read, and the side's lock is
  // free again by then, so a Close on another thread can get in and wake it.
  std::shared_ptr<HConduit> obj = message ? Lookup(kHost, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj/msg");
    return kFail;
  }
  const int rc = obj->ReadMessage(message, HCHANAPI_MESSAGE_BUFFER);
  if (rc != 0) {
    HJLOG(HLOG_ERROR, "Failed:ReadMessage rc=%d", rc);
    return kFail;
  }
  return kOk;
}

int HVcHostUpLineWriteTo10Stream(HConduit* channel, const char* data, int length)
{
  std::shared_ptr<HConduit> obj = (data && length > 0) ? Lookup(kHost, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj/buffer/length");
    return kFail;
  }
  const int res = obj->WriteX(data, length);
  // A short write counts as a failure, so kOk means the whole length was accepted.
  if (res != length) {
    HJLOG(HLOG_ERROR, "Failed:WriteX res=%d", res);
    return kFail;
  }
  return kOk;
}

int HVcHostClose(HConduit* channel)
{
  return Close(kHost, channel);
}

int HChanApiUserOpen(int sessionId, const char* channelName, int mode, HConduit** channel)
{
  return Open(kUser, sessionId, channelName, mode, channel);
}

int HChanApiUserDownLineWrite(HConduit* channel, const char* data, uint16_t length, uint16_t* written)
{
  if (written) {
    *written = 0;
  }
  // Null data is accepted only with length 0, which sends a header with no body.
  std::shared_ptr<HConduit> obj = (data || length == 0) ? Lookup(kUser, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "channel invalid");
    return -1;
  }
  HMessage header;
  memset(&header, 0, sizeof(header));
  header.type = 1;
  header.length = length;
  // The header goes out first because it carries the body's length; the body follows as a second
  // write.
  int res = obj->WriteX(reinterpret_cast<const char*>(&header), HMESSAGE_HEADER_SIZE);
  if (res != HMESSAGE_HEADER_SIZE) {
    HJLOG(HLOG_ERROR, "WriteX failed res=%d", res);
    return -1;
  }
  if (length > 0) {
    res = obj->WriteX(data, length);
    if (res != length) {
      HJLOG(HLOG_ERROR, "WriteX failed res=%d", res);
      return -1;
    }
  }
  if (written) {
    *written = length;
  }
  return length;
}

int HChanApiUserUpLineRead(HConduit* channel, char* buffer, uint16_t length, uint16_t* read)
{
  if (read) {
    *read = 0;
  }
  std::shared_ptr<HConduit> obj = (buffer && length > 0) ? Lookup(kUser, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj/msg");
    return -1;
  }
  const int res = obj->ReadX(buffer, length);
  // The read is all or nothing for the caller: if 100 bytes are asked for and 60 come back, the
  // result is -1 and the count stays 0.
  if (res != length) {
    HJLOG(HLOG_ERROR, "invalid:hObj/msg,res=%d", res);
    return -1;
  }
  if (read) {
    *read = length;
  }
  return length;
}

int HChanApiUserClose(HConduit* channel)
{
  return Close(kUser, channel);
}

int HChanApiUserDataOfBuffer(HConduit* channel, uint32_t* dataLength)
{
  std::shared_ptr<HConduit> obj = dataLength ? Lookup(kUser, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj/pDataLength");
    return kFail;
  }
  *dataLength = obj->DataSize(obj->GetUpdHObj());
  return kOk;
}

int HChanApiUserSpaceOfBuffer(HConduit* channel, uint32_t* spaceLength)
{
  std::shared_ptr<HConduit> obj = spaceLength ? Lookup(kUser, channel) : nullptr;
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj/pSpaceLength");
    return kFail;
  }
  *spaceLength = obj->SpaceSize(obj->GetDwnHObj());
  return kOk;
}

int HChanApiUserGetCurrentHSessionStatus(HConduit* channel)
{
  std::shared_ptr<HConduit> obj = Lookup(kUser, channel);
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj");
    return -1;
  }
  HPortLinkStatus status;
  memset(&status, 0, sizeof(status));
  if (obj->GetHPortLinkStatus(&status) != 0) {
    HJLOG(HLOG_ERROR, "GetHPortLinkStatus failed");
    return -1;
  }
  return static_cast<int>(status.status);
}

bool HChanApiQueryObjectIsReady(HConduit* channel, void** info)
{
  // The buffer is cleared and handed out before the handle is checked, so info is set even when
  // the answer is false.
  memset(vcsi, 0, sizeof(vcsi));
  if (info) {
    *info = vcsi;
  }
  std::shared_ptr<HConduit> obj = Lookup(kUser, channel);
  if (!obj) {
    HJLOG(HLOG_ERROR, "invalid:hObj");
    return false;
  }
  HPortLinkStatus status;
  memset(&status, 0, sizeof(status));
  if (obj->GetHPortLinkStatus(&status) != 0) {
    HJLOG(HLOG_ERROR, "GetHPortLinkStatus failed");
    return false;
  }
  return status.status == kReadyStatus;
}

int HChanApiUserGetCurrentSessionId()
{
  return HHostFacts::GetCurrentTerminalId();
}

int HVcUserRegister(int sessionId, const char* channelName, HVcTunnelMsgCallback callback)
{
  if (sessionId < 0 || channelName == nullptr || callback == nullptr) {
    HJLOG(HLOG_ERROR, "Invalid:sessionId/vcName/vcTunnelMsgCallback");
    return kFail;
  }
  {
    std::lock_guard<std::mutex> lock(gVcTunnelThreadMutex);
    // A joinable thread is either a running reader, which is refused, or one that ended by itself.
    // The latter must be joined first, since assigning over a joinable std::thread terminates the
    // process.
    if (gVcTunnelThread.joinable()) {
      if (gVcTunnelReaderActive) {
        HJLOG(HLOG_ERROR, "Invalid:vcTunnel already registered");
        return kFail;
      }
      gVcTunnelThread.join();
    }
    gVcTunnelMsgFunc = callback;
    HJLOG(HLOG_INFO, "gVcTunnelMsgFunc=%p", reinterpret_cast<void*>(callback));
    // Set before the reader starts, so that an early unregister is seen by it.
    gVcUserRegisterRunning = true;
    gVcTunnelReaderActive = true;
    gVcTunnelThread = std::thread(HVcUserRegisterTask, sessionId, std::string(channelName));
  }
  HSleep(10);
  // Success means the reader was started. A tunnel that then fails to open shows up only in the
  // journal.
  return kOk;
}

int HVcUserUnRegister()
{
  HJLOG(HLOG_INFO, "HVcUserUnRegister");
  // Cleared before the close, so the reader takes the failed read as the end and does not reset
  // the line. The join has to come after the close, or it could wait on a blocked read.
  gVcUserRegisterRunning = false;
  {
    std::lock_guard<std::mutex> lock(gVcTunnelOpenMutex);
    gVcTunnel.CloseChannel();
  }
  {
    std::lock_guard<std::mutex> lock(gVcTunnelThreadMutex);
    if (gVcTunnelThread.joinable()) {
      // A thread cannot join itself; std::thread::join would throw.
      if (gVcTunnelThread.get_id() == std::this_thread::get_id()) {
        // Called from the callback: the reader ends once the callback returns.
        gVcTunnelThread.detach();
      } else {
        gVcTunnelThread.join();
      }
    }
  }
  HJLOG(HLOG_INFO, "ByeBye");
  return kOk;
}

}  // extern "C"
