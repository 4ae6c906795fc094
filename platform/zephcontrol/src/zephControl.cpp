// The streaming SDK stand-in: engines that record what they are asked,
// answer scripted results and raise their events on threads of their own,
// either from an in-process room that tests script or from a room server.
#include "zephControl.h"

#include <arpa/inet.h>
#include <cerrno>
#include <condition_variable>
#include <cstdarg>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <future>
#include <map>
#include <mutex>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <sys/stat.h>
#include <thread>
#include <unistd.h>
#include <vector>

#include "RoomWire.h"
#include "zephControlSim.h"

using namespace orvane::zeph;

namespace orvane {
namespace zeph {
IHZEPHEventHandler::~IHZEPHEventHandler() = default;
IHZEPHEngine::~IHZEPHEngine() = default;
}  // namespace zeph
}  // namespace orvane

namespace {

class SimEngine;

// State shared by the engines and the test functions, with m guarding the other fields. Post and
// Drain take an engine's qm_ while holding m, so no code may take m while it holds qm_, or two
// threads can block each other.
struct Global {
  std::mutex m;
  std::vector<zephsim::Call> calls;
  // Scripted results by operation name; an operation without an entry answers 0.
  std::map<std::string, int> results;
  bool joinEvent = true;
  bool leaveEvent = true;
  bool recordSends = true;
  // Engines between creation and release, oldest first, not owned. Post and Drain use the last
  // one.
  std::vector<SimEngine*> live;
};

Global& G() {
  static Global* g = new Global;  // outlives engines released at exit
  return *g;
}

// Locks m itself, and std::mutex is not recursive, so callers must not hold it. The same goes for
// Record and RecordSends.
int Result(const std::string& op) {
  std::lock_guard<std::mutex> l(G().m);
  auto it = G().results.find(op);
  return it == G().results.end() ? 0 : it->second;
}

void Record(zephsim::Call c) {
  std::lock_guard<std::mutex> l(G().m);
  G().calls.push_back(std::move(c));
}

// Copies the raw bytes of a record, padding included, so a test can read fields at the offsets the
// header asserts. Null gives an empty vector.
template <typename T>
std::vector<uint8_t> Bytes(const T* p) {
  if (!p) return {};
  const uint8_t* b = reinterpret_cast<const uint8_t*>(p);
  return std::vector<uint8_t>(b, b + sizeof(T));
}

// Stops at the first NUL or after n bytes, so a field filled to its last byte without a terminator
// is not read beyond its end.
std::string Field(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

// Creates each prefix in turn: "/a/b" calls mkdir for "/a", then for "/a/b". Failures are ignored,
// because an existing directory is one of them; if the path is unusable, the later fopen gives
// null and logging stays off.
void MakeDirs(const std::string& dir) {
  std::string part;
  for (size_t i = 0; i <= dir.size(); i++) {
    if (i == dir.size() || dir[i] == '/') {
      if (!part.empty()) mkdir(part.c_str(), 0700);
    }
    if (i < dir.size()) part.push_back(dir[i]);
  }
}

// "127.0.0.1:PORT" (an IPv4 literal and a port) or false.
bool RoomAddress(sockaddr_in* addr) {
  const char* env = getenv("KRX_ZEPH_ROOM");
  // On false joinRoom uses the in-process room and reports no error, here as for a malformed
  // address.
  if (!env || !*env) return false;
  std::string s(env);
  size_t colon = s.rfind(':');
  if (colon == std::string::npos) return false;
  std::string host = s.substr(0, colon);
  char* end = nullptr;
  long port = strtol(s.c_str() + colon + 1, &end, 10);
  if (!end || *end || port <= 0 || port > 65535) return false;
  memset(addr, 0, sizeof *addr);
  addr->sin_family = AF_INET;
  addr->sin_port = htons(uint16_t(port));
  return inet_pton(AF_INET, host.c_str(), &addr->sin_addr) == 1;
}

// An engine with two sources of events. events_ runs queued work, such as the in-process join and
// leave or what tests post; reader_ exists after a server join and raises messages straight from
// the socket.
class SimEngine final : public IHZEPHEngine {
public:
  SimEngine(const HZEPHCreateParam& p, IHZEPHEventHandler* h) : handler_(h) {
    std::string dir = Field(p.logDir, sizeof p.logDir);
    if (!dir.empty()) {
      MakeDirs(dir);
      log_ = fopen((dir + "/zephControl.log").c_str(), "a");
    }
    Log("engine created, appId=%s, country=%s, logLevel=%d, logSize=%d", Field(p.appId, sizeof p.appId).c_str(),
        Field(p.countryCode, sizeof p.countryCode).c_str(), p.logLevel, p.logSize);
    events_ = std::thread([this] { EventLoop(); });
  }

  // In-process room: queue work for the event thread.
  void Enqueue(std::function<void()> fn) {
    std::lock_guard<std::mutex> l(qm_);
    // Work that arrives during release() is dropped, as no thread would run it.
    if (stopping_) return;
    queue_.push_back(std::move(fn));
    qcv_.notify_one();
  }
  IHZEPHEventHandler* handler() const { return handler_; }

  int joinRoom(HZEPHJoinParam* p) override {
    if (!p) return Simple("joinRoom", -1);
    zephsim::Call c{"joinRoom", {}, {}, Bytes(p), {}};
    Record(c);
    // Looked up after the call is recorded, so a scripted failure still shows in the log but opens
    // no connection.
    int r = Result("joinRoom");
    std::string room = Field(p->roomId, sizeof p->roomId), uid = Field(p->userId, sizeof p->userId);
    Log("joinRoom room=%s user=%s result=%d", room.c_str(), uid.c_str(), r);
    if (r != 0) return r;
    uid_ = uid;
    sockaddr_in addr;
    if (RoomAddress(&addr)) return JoinServer(addr, room, uid);
    bool confirm;
    {
      std::lock_guard<std::mutex> l(G().m);
      confirm = G().joinEvent;
    }
    // Room and user are captured by value: the event thread runs this later, when the caller's
    // record may be gone.
    if (confirm) Enqueue([this, room, uid] { handler_->onJoinRoomSuccess(room.c_str(), uid.c_str(), 0); });
    return 0;
  }
  int setEngineOption(int option) override { return Simple("setEngineOption", option); }
  // Answers the scripted result, so a test chooses the value with SetResult.
  int getEngineOption(int option) override { return Simple("getEngineOption", option); }
  int setCertAndGrsPath(HZEPHCertParam* p) override { return WithRecord("setCertAndGrsPath", p); }
  int enableCommandMsg(int enable) override { return Simple("enableCommandMsg", enable); }
  int setEventTrackingTag(const char* tag) override {
    Record({"setEventTrackingTag", {}, {tag ? tag : ""}, {}, {}});
    return Result("setEventTrackingTag");
  }
  int setEncryptParam(HZEPHEncryptParam* p) override { return WithRecord("setEncryptParam", p); }
  int bindNetwork(HZEPHNicParam* p) override { return WithRecord("bindNetwork", p); }
  int setMaxBandwidth(int* bw) override {
    if (!bw) return -1;
    return Simple("setMaxBandwidth", *bw);
  }
  int leaveRoom() override {
    Record({"leaveRoom", {}, {}, {}, {}});
    Log("leaveRoom");
    // With a server the answer comes as its KIND_LEFT message, which Raise turns into onLeaveRoom;
    // the leave-event switch is not consulted.
    if (fd_ >= 0) {
      Send(zephroom::Make(zephroom::KIND_LEAVE));
      return Result("leaveRoom");
    }
    bool answer;
    {
      std::lock_guard<std::mutex> l(G().m);
      answer = G().leaveEvent;
    }
    if (answer)
      Enqueue([this] {
        HZEPHLeaveStatsInfo stats{};
        handler_->onLeaveRoom(HZEPH_LEAVE_REASON_USER, &stats);
      });
    return Result("leaveRoom");
  }
  // The order matters: first off the live list, so that Post finds no dying engine, then the
  // reader, then the event thread, and last the log, which work on those threads may still write
  // to. Must not run on either thread, because a thread cannot join itself.
  void release() override {
    Record({"release", {}, {}, {}, {}});
    {
      std::lock_guard<std::mutex> l(G().m);
      auto& v = G().live;
      for (size_t i = 0; i < v.size(); i++)
        if (v[i] == this) v.erase(v.begin() + long(i));
    }
    // Wakes a recv that is blocked in ReadLoop. The descriptor is closed after the reader is
    // joined, otherwise its number could be reused while the reader still reads from it.
    if (fd_ >= 0) shutdown(fd_, SHUT_RDWR);
    if (reader_.joinable()) reader_.join();
    if (fd_ >= 0) close(fd_);
    {
      std::lock_guard<std::mutex> l(qm_);
      stopping_ = true;
      queue_.clear();
      qcv_.notify_one();
    }
    if (events_.joinable()) events_.join();
    Log("engine released");
    if (log_) fclose(log_);
    delete this;
  }
  int startLocalVideo(HZEPHStreamType t) override { return Simple("startLocalVideo", t); }
  int stopLocalVideo(HZEPHStreamType t) override { return Simple("stopLocalVideo", t); }
  int subscribeRemoteVideo(const char* uid, HZEPHStreamType t) override {
    Record({"subscribeRemoteVideo", {t}, {uid ? uid : ""}, {}, {}});
    return Result("subscribeRemoteVideo");
  }
  int unsubscribeRemoteVideo(const char* uid, HZEPHStreamType t) override {
    Record({"unsubscribeRemoteVideo", {t}, {uid ? uid : ""}, {}, {}});
    return Result("unsubscribeRemoteVideo");
  }
  int sendVideoFrame(HZEPHStreamType t, const uint8_t* data, unsigned size, HZEPHFrameVideoOption* opt) override {
    if (RecordSends()) Record({"sendVideoFrame", {t, size}, {}, Bytes(opt), Payload(data, size)});
    int r = Result("sendVideoFrame");
    // opt is logged but does not travel with the frame; KIND_VIDEO has no field for it.
    if (r == 0 && fd_ >= 0 && data)
      Send(zephroom::Make(zephroom::KIND_VIDEO, {}, {t}, std::string(reinterpret_cast<const char*>(data), size)));
    return r;
  }
  int subscribeRemoteAudio(const char* uid) override {
    Record({"subscribeRemoteAudio", {}, {uid ? uid : ""}, {}, {}});
    return Result("subscribeRemoteAudio");
  }
  int unsubscribeRemoteAudio(const char* uid) override {
    Record({"unsubscribeRemoteAudio", {}, {uid ? uid : ""}, {}, {}});
    return Result("unsubscribeRemoteAudio");
  }
  int sendAudioFrame(const uint8_t* data, unsigned size, HZEPHFrameAudioOption* opt) override {
    if (RecordSends()) Record({"sendAudioFrame", {size}, {}, Bytes(opt), Payload(data, size)});
    int r = Result("sendAudioFrame");
    if (r == 0 && fd_ >= 0 && data)
      Send(zephroom::Make(zephroom::KIND_AUDIO, {}, {}, std::string(reinterpret_cast<const char*>(data), size)));
    return r;
  }
  int muteLocalAudio(bool mute) override { return Simple("muteLocalAudio", mute); }
  int sendCommand(const char* uid, const uint8_t* data, unsigned size, HZEPHRealtimeStreamType t) override {
    if (RecordSends()) Record({"sendCommand", {size, t}, {uid ? uid : ""}, {}, Payload(data, size)});
    int r = Result("sendCommand");
    if (r != 0 || fd_ < 0) return r;
    // Needed before the message is built, since a std::string cannot be made from a null pointer.
    if (!uid || !data) return -1;
    return Send(zephroom::Make(zephroom::KIND_COMMAND, {uid}, {}, std::string(reinterpret_cast<const char*>(data), size)))
               ? 0
               : 5;
  }
  int setAccessResourceType(const char** list, int count) override {
    zephsim::Call c{"setAccessResourceType", {count}, {}, {}, {}};
    for (int i = 0; list && i < count; i++) c.texts.push_back(list[i] ? list[i] : "");
    Record(c);
    return Result("setAccessResourceType");
  }
  int setIntranetParam(HZEPHIntranetParam* p) override { return WithRecord("setIntranetParam", p); }

private:
  ~SimEngine() override = default;

  static bool RecordSends() {
    std::lock_guard<std::mutex> l(G().m);
    return G().recordSends;
  }
  static std::vector<uint8_t> Payload(const uint8_t* d, unsigned n) {
    return d ? std::vector<uint8_t>(d, d + n) : std::vector<uint8_t>();
  }
  int Simple(const char* op, int64_t arg) {
    Record({op, {arg}, {}, {}, {}});
    return Result(op);
  }
  template <typename T>
  int WithRecord(const char* op, T* p) {
    // Null is refused without a log entry or a look at the scripted result.
    if (!p) return -1;
    Record({op, {}, {}, Bytes(p), {}});
    return Result(op);
  }

  // The format attribute counts the hidden this as argument 1, so fmt is 2 and the values start at
  // 3.
  void Log(const char* fmt, ...) __attribute__((format(printf, 2, 3))) {
    if (!log_) return;
    std::lock_guard<std::mutex> l(logm_);
    va_list ap;
    va_start(ap, fmt);
    vfprintf(log_, fmt, ap);
    va_end(ap);
    fputc('\n', log_);
    fflush(log_);
  }

  void EventLoop() {
    for (;;) {
      std::function<void()> fn;
      {
        std::unique_lock<std::mutex> l(qm_);
        qcv_.wait(l, [&] { return stopping_ || !queue_.empty(); });
        // Tested before the queue is used, so stopping wins over waiting work.
        if (stopping_) return;
        fn = std::move(queue_.front());
        queue_.pop_front();
      }
      // Runs with qm_ free: a handler may call the engine, for example leaveRoom, which enqueues
      // again and would otherwise block on a lock its own thread holds.
      fn();
    }
  }

  bool Send(const zephroom::Msg& msg) {
    std::string out;
    if (!zephroom::Encode(msg, false, &out)) return false;
    // Held for the whole frame, since send may take just part of it and another thread's frame
    // could land in the middle.
    std::lock_guard<std::mutex> l(wm_);
    size_t done = 0;
    while (done < out.size()) {
      // MSG_NOSIGNAL turns a closed peer into an error return instead of a SIGPIPE, which by
      // default ends the process.
      ssize_t k = send(fd_, out.data() + done, out.size() - done, MSG_NOSIGNAL);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) return false;
      done += size_t(k);
    }
    return true;
  }

  // Connects, sends the join request, then starts the reader; the confirmation arrives later as
  // KIND_JOINED. Failures answer an errno value. An engine may get through here once: assigning to
  // reader_ while it still holds a thread would terminate the process.
  int JoinServer(const sockaddr_in& addr, const std::string& room, const std::string& uid) {
    int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return errno;
    if (connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
      int e = errno;
      Log("room server unreachable: %s", strerror(e));
      close(fd);
      return e;
    }
    int one = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    // Set before Send, which writes to fd_. From here on release() closes it, also when Send
    // fails.
    fd_ = fd;
    if (!Send(zephroom::Make(zephroom::KIND_JOIN, {room, uid}))) return EPIPE;
    reader_ = std::thread([this] { ReadLoop(); });
    return 0;
  }

  // Room server events, raised on this thread as they arrive.
  void ReadLoop() {
    // Bytes not yet decoded. A 13-byte message that arrives as 10 and 3 bytes makes Decode answer
    // 0 on the first round and 1 with used = 13 on the second.
    std::string in;
    char buf[65536];
    for (;;) {
      ssize_t k = recv(fd_, buf, sizeof buf, 0);
      if (k < 0 && errno == EINTR) continue;
      if (k <= 0) break;
      in.append(buf, size_t(k));
      size_t pos = 0;
      for (;;) {
        zephroom::Msg m;
        size_t used = 0;
        int r = zephroom::Decode(reinterpret_cast<const uint8_t*>(in.data()) + pos, in.size() - pos, true, &m, &used);
        if (r == 0) break;
        if (r < 0) {
          Log("room server sent a malformed message; leaving");
          return;
        }
        pos += used;
        Raise(m);
      }
      // Removed in one go, so several messages in one read do not shift the buffer each time; a
      // partial message stays for the next recv.
      in.erase(0, pos);
    }
  }

  // Indexes texts and numbers without checks, relying on Decode to have filled them by the
  // to-member schema: "siu" for KIND_REMOTE_BITRATE gives texts[0], numbers[0] and numbers[1]. A
  // changed schema needs a matching change here. The text and data pointers passed on belong to m
  // and are good just for the call.
  void Raise(const zephroom::Msg& m) {
    using namespace zephroom;
    const uint8_t* data = reinterpret_cast<const uint8_t*>(m.payload.data());
    unsigned size = unsigned(m.payload.size());
    switch (m.kind) {
      case KIND_JOINED:
        Log("joined room %s", m.texts[0].c_str());
        handler_->onJoinRoomSuccess(m.texts[0].c_str(), m.texts[1].c_str(), 0);
        break;
      case KIND_LEFT: {
        HZEPHLeaveStatsInfo stats{};
        Log("left room");
        handler_->onLeaveRoom(HZEPHLeaveReason(m.numbers[0]), &stats);
        break;
      }
      case KIND_ONLINE: handler_->onRemoteUserOnline(m.texts[0].c_str()); break;
      case KIND_OFFLINE: handler_->onRemoteUserOffline(m.texts[0].c_str(), int(m.numbers[0])); break;
      case KIND_COMMAND: handler_->onRemoteCommandPacket(m.texts[0].c_str(), data, size); break;
      case KIND_ERROR: handler_->onError(int(m.numbers[0]), m.texts[0].c_str()); break;
      case KIND_WARNING: handler_->onWarning(int(m.numbers[0]), m.texts[0].c_str()); break;
      case KIND_KEY_FRAME: handler_->onRequestKeyFrame(m.texts[0].c_str(), HZEPHStreamType(m.numbers[0])); break;
      case KIND_LOCAL_BITRATE:
        handler_->onLocalVideoBitrateUpdate(HZEPHStreamType(m.numbers[0]), unsigned(m.numbers[1]));
        break;
      case KIND_REMOTE_BITRATE:
        handler_->onRemoteVideoBitrateUpdate(m.texts[0].c_str(), HZEPHStreamType(m.numbers[0]),
                                             unsigned(m.numbers[1]));
        break;
      case KIND_VIDEO_STATS: {
        DownNetworkVideoStatics down{};
        down.lostRate = uint32_t(m.numbers[0]);
        down.avgDelay = uint32_t(m.numbers[1]);
        VideoRecvStaticsInfo recv{};
        handler_->onRemoteVideoStatsNotify(&down, &recv);
        break;
      }
      case KIND_VIDEO: {
        // The wire carries no frame options, so the receiver gets zeroes; the audio case does the
        // same.
        HZEPHFrameVideoOption opt{};
        handler_->onRemoteVideoFrameData(m.texts[0].c_str(), HZEPHStreamType(m.numbers[0]), data, size, opt);
        break;
      }
      case KIND_AUDIO: {
        HZEPHFrameAudioOption opt{};
        handler_->onRemoteAudioFrameData(m.texts[0].c_str(), data, size, opt);
        break;
      }
      default: break;
    }
  }

  // Not owned. With a server, reader_ and events_ can both call it, even at the same time when a
  // test uses Post.
  IHZEPHEventHandler* handler_;
  std::string uid_;
  FILE* log_ = nullptr;
  std::mutex logm_;

  std::mutex qm_;
  std::condition_variable qcv_;
  std::deque<std::function<void()>> queue_;
  bool stopping_ = false;
  std::thread events_;

  // Stays -1 until a server is connected; sends and leaveRoom test it to choose between the server
  // and the in-process room.
  int fd_ = -1;
  std::mutex wm_;
  std::thread reader_;
};

}  // namespace

extern "C" ZEPHCONTROL_API IHZEPHEngine* createHZEPHEngine(HZEPHCreateParam* param, IHZEPHEventHandler* handler) {
  // Logged before the checks, so refused calls show too; the number is 1 with a handler and 0
  // without.
  Record({"createHZEPHEngine", {handler != nullptr}, {}, Bytes(param), {}});
  if (!param || !handler || Result("createHZEPHEngine") != 0) return nullptr;
  SimEngine* e = new SimEngine(*param, handler);
  std::lock_guard<std::mutex> l(G().m);
  // Listed after construction, so Post cannot reach a half-built engine.
  G().live.push_back(e);
  return e;
}

extern "C" ZEPHCONTROL_API int setFlavor(const char* flavor) {
  Record({"setFlavor", {}, {flavor ? flavor : ""}, {}, {}});
  return Result("setFlavor");
}

namespace zephsim {

std::vector<Call> Calls() {
  std::lock_guard<std::mutex> l(G().m);
  return G().calls;
}

std::vector<std::string> CallNames() {
  std::lock_guard<std::mutex> l(G().m);
  std::vector<std::string> names;
  for (auto& c : G().calls) names.push_back(c.op);
  return names;
}

bool LastCall(const std::string& op, Call* call) {
  std::lock_guard<std::mutex> l(G().m);
  // Searched from the newest; *call stays untouched when nothing matches.
  for (auto it = G().calls.rbegin(); it != G().calls.rend(); ++it)
    if (it->op == op) {
      *call = *it;
      return true;
    }
  return false;
}

// Live engines stay listed, and work already queued for them still runs.
void Reset() {
  std::lock_guard<std::mutex> l(G().m);
  G().calls.clear();
  G().results.clear();
  G().joinEvent = G().leaveEvent = G().recordSends = true;
}

void SetRecordSends(bool on) {
  std::lock_guard<std::mutex> l(G().m);
  G().recordSends = on;
}

void SetResult(const std::string& op, int code) {
  std::lock_guard<std::mutex> l(G().m);
  G().results[op] = code;
}

void SetJoinEvent(bool on) {
  std::lock_guard<std::mutex> l(G().m);
  G().joinEvent = on;
}

void SetLeaveEvent(bool on) {
  std::lock_guard<std::mutex> l(G().m);
  G().leaveEvent = on;
}

bool Post(std::function<void(IHZEPHEventHandler*)> fn) {
  std::lock_guard<std::mutex> l(G().m);
  if (G().live.empty()) return false;
  SimEngine* e = G().live.back();
  // Queued while m is held: release() needs m to unlist the engine, so e cannot be destroyed
  // between the lookup and the enqueue. fn itself runs later, without m.
  e->Enqueue([e, fn] { fn(e->handler()); });
  return true;
}

// Puts a marker at the end of the newest engine's queue; work runs in order, so what was queued
// earlier is done when the marker runs. Must not be called on that event thread, which would wait
// for itself. Events raised by a reader thread are not covered.
void Drain() {
  // Shared, because std::function needs a copyable callable and a promise can just be moved.
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> f = done->get_future();
  {
    std::lock_guard<std::mutex> l(G().m);
    if (G().live.empty()) return;
    G().live.back()->Enqueue([done] { done->set_value(); });
  }
  // Waits with m released, as work ahead in the queue may need it, for example to record a call.
  f.wait();
}

}  // namespace zephsim
