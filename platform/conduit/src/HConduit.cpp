/*
 * Moves bytes between the two ends of a named channel behind one interface, End, which LocalEnd
 * implements over a shared in-memory Pipe and SocketEnd over an AF_UNIX connection. The static
 * Open picks the transport and stores the end in HConduit::Impl. Later calls work on their own
 * shared_ptr copy of it, so CloseChannel can wake a blocked call without freeing the end under it.
 * Locks nest in one order when a channel is opened: Impl::m, then gRegistryMutex, then the pipe's
 * mutex.
 */
#include "HConduit.h"

#include <errno.h>
#include <fcntl.h>
#include <linux/sockios.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace {

constexpr uint32_t kHeaderSize = 24;

std::mutex gConfigMutex;
std::string gSocketDir;
// Tells "not set" from "set to an empty string": the latter selects the in-process transport even
// when the environment variable names a directory.
bool gSocketDirSet = false;
std::atomic<int> gFailOpens{0};
std::atomic<int> gForcedStatus{-1};

std::string SocketDirectory()
{
  std::lock_guard<std::mutex> lock(gConfigMutex);
  if (gSocketDirSet) {
    return gSocketDir;
  }
  const char* env = getenv("KRX_CONDUIT_DIR");
  return env ? std::string(env) : std::string();
}

// The name comes from callers: keep it inside the directory by escaping every
// byte that is not plainly safe in a file name.
std::string SocketFileName(int sessionId, const char* name)
{
  // Session 3 with the name "a/b" gives "a%2fb_sid3.sock". The percent sign is escaped too, so two
  // different names cannot end up as the same file.
  static const char hex[] = "0123456789abcdef";
  std::string out;
  for (const unsigned char* p = reinterpret_cast<const unsigned char*>(name); *p; ++p) {
    if ((*p >= 'a' && *p <= 'z') || (*p >= 'A' && *p <= 'Z') || (*p >= '0' && *p <= '9') || *p == '_' ||
        *p == '-') {
      out.push_back(static_cast<char>(*p));
    } else {
      out.push_back('%');
      out.push_back(hex[*p >> 4]);
      out.push_back(hex[*p & 15]);
    }
  }
  return out + "_sid" + std::to_string(sessionId) + ".sock";
}

// One direction of an in-process channel.
struct Ring {
  std::vector<uint8_t> bytes = std::vector<uint8_t>(HCONDUIT_RING_SIZE);
  // head is the index of the oldest byte. Keeping size instead of a second index tells a full ring
  // from an empty one.
  size_t head = 0;
  size_t size = 0;

  size_t Space() const { return bytes.size() - size; }
  // Stores as much as fits and returns that count, which may be less than n; the caller loops for
  // the rest.
  size_t Put(const uint8_t* src, size_t n)
  {
    n = std::min(n, Space());
    const size_t tail = (head + size) % bytes.size();
    // The copy is split where the ring wraps. With head 65000 and size 500 the tail is 65500, so
    // of 100 bytes 36 go to the end and 64 to the start.
    const size_t first = std::min(n, bytes.size() - tail);
    memcpy(bytes.data() + tail, src, first);
    memcpy(bytes.data(), src + first, n - first);
    size += n;
    return n;
  }
  // A null destination drops the bytes.
  size_t Take(uint8_t* dst, size_t n)
  {
    n = std::min(n, size);
    const size_t first = std::min(n, bytes.size() - head);
    if (dst) {
      memcpy(dst, bytes.data() + head, first);
      memcpy(dst + first, bytes.data(), n - first);
    }
    head = (head + n) % bytes.size();
    size -= n;
    return n;
  }
  void Clear() { head = size = 0; }
};

// The state both in-process ends share, guarded by m. One condition variable serves both
// directions and both ends, so changes are announced with notify_all; waking a single waiter could
// pick one that cannot proceed.
struct Pipe {
  std::mutex m;
  std::condition_variable cv;
  Ring down;  // client to server
  Ring up;    // server to client
  bool serverOpen = false;
  bool clientOpen = false;
  // Not the opposite of serverOpen: before the first server opens both are false, and a client
  // waits instead of failing.
  bool serverGone = false;  // the server end left and no new one came
  bool clientGone = false;
};

std::mutex gRegistryMutex;
// Weak pointers leave the ends as the owners of a pipe. Once both are destroyed the pipe is gone,
// and the next open under that key starts with empty rings.
std::map<std::pair<int, std::string>, std::weak_ptr<Pipe>> gRegistry;

// A transport end as the channel object sees it.
class End {
public:
  virtual ~End() = default;
  // Both block until all n bytes moved or the end fails; they return the count moved
  // and the failure code through *rc (HCONDUIT_OK when all moved).
  virtual size_t Read(uint8_t* dst, size_t n, int* rc) = 0;
  virtual size_t Write(const uint8_t* src, size_t n, int* rc) = 0;
  // Has to tolerate a second call, since the destructors of both ends call it again.
  virtual void Close() = 0;
  virtual int Reset() = 0;
  virtual bool IsOpen() = 0;
  virtual uint32_t Status() = 0;
  // incoming: the direction this end reads
  virtual uint32_t Waiting(bool incoming) = 0;
  virtual uint32_t Free(bool incoming) = 0;
};

class LocalEnd : public End {
public:
  LocalEnd(std::shared_ptr<Pipe> pipe, bool server) : pipe_(std::move(pipe)), server_(server) {}
  ~LocalEnd() override { Close(); }

  // In, Out and PeerGone read the shared pipe without locking, so the caller must hold its mutex.
  Ring& In() { return server_ ? pipe_->down : pipe_->up; }
  Ring& Out() { return server_ ? pipe_->up : pipe_->down; }
  bool PeerGone() { return server_ ? pipe_->clientGone : pipe_->serverGone; }

  size_t Read(uint8_t* dst, size_t n, int* rc) override
  {
    std::unique_lock<std::mutex> lock(pipe_->m);
    size_t done = 0;
    while (done < n) {
      // A peer that has not opened yet does not end the wait; only one that left does.
      pipe_->cv.wait(lock, [&] { return closed_ || In().size > 0 || PeerGone(); });
      if (closed_) {
        *rc = HCONDUIT_ERR_CLOSED;
        return done;
      }
      // Not closed and nothing to read means that the peer left. Testing the ring before the peer
      // lets bytes sent before its departure still be delivered.
      if (In().size == 0) {
        *rc = HCONDUIT_ERR_PEER;
        return done;
      }
      // Take may return fewer bytes than asked, so a read larger than the ring completes in pieces
      // as the writer refills it.
      done += In().Take(dst ? dst + done : nullptr, n - done);
      // Wakes a writer that waits for the room just made.
      pipe_->cv.notify_all();
    }
    *rc = HCONDUIT_OK;
    return done;
  }

  size_t Write(const uint8_t* src, size_t n, int* rc) override
  {
    std::unique_lock<std::mutex> lock(pipe_->m);
    size_t done = 0;
    while (done < n) {
      pipe_->cv.wait(lock, [&] { return closed_ || Out().Space() > 0 || PeerGone(); });
      if (closed_) {
        *rc = HCONDUIT_ERR_CLOSED;
        return done;
      }
      // Unlike Read, this gives up as soon as the peer is gone even if there is room, as nobody
      // would read the bytes.
      if (PeerGone()) {
        *rc = HCONDUIT_ERR_PEER;
        return done;
      }
      done += Out().Put(src + done, n - done);
      pipe_->cv.notify_all();
    }
    *rc = HCONDUIT_OK;
    return done;
  }

  void Close() override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    if (closed_) {
      return;
    }
    closed_ = true;
    if (server_) {
      pipe_->serverOpen = false;
      pipe_->serverGone = true;
      // Only the direction this end reads is cleared. What it sent stays in the other ring for the
      // peer to drain.
      pipe_->down.Clear();
    } else {
      pipe_->clientOpen = false;
      pipe_->clientGone = true;
      pipe_->up.Clear();
    }
    pipe_->cv.notify_all();
  }

  int Reset() override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    if (closed_) {
      return HCONDUIT_ERR_CLOSED;
    }
    if (!server_) {
      return HCONDUIT_ERR_ARGUMENT;
    }
    // The rings are cleared only while the client is gone and no new one has opened, so a
    // connected client loses nothing.
    if (pipe_->clientGone) {
      pipe_->clientGone = false;
      pipe_->down.Clear();
      pipe_->up.Clear();
    }
    return HCONDUIT_OK;
  }

  bool IsOpen() override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    return !closed_;
  }

  uint32_t Status() override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    return (pipe_->serverOpen && pipe_->clientOpen) ? HCONDUIT_STATUS_READY : HCONDUIT_STATUS_WAITING;
  }

  uint32_t Waiting(bool incoming) override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    return static_cast<uint32_t>(incoming ? In().size : Out().size);
  }

  uint32_t Free(bool incoming) override
  {
    std::lock_guard<std::mutex> lock(pipe_->m);
    return static_cast<uint32_t>(incoming ? In().Space() : Out().Space());
  }

private:
  std::shared_ptr<Pipe> pipe_;
  bool server_;
  bool closed_ = false;  // guarded by pipe_->m
};

std::unique_ptr<End> OpenLocal(int sessionId, const char* name, bool server)
{
  std::lock_guard<std::mutex> lock(gRegistryMutex);
  auto key = std::make_pair(sessionId, std::string(name));
  // An unknown key gets an empty weak pointer here, so a new channel and an expired one both lead
  // to a fresh pipe.
  std::shared_ptr<Pipe> pipe = gRegistry[key].lock();
  if (!pipe) {
    pipe = std::make_shared<Pipe>();
    gRegistry[key] = pipe;
  }
  // Drop registry entries whose channels are gone.
  for (auto it = gRegistry.begin(); it != gRegistry.end();) {
    // The entry in use survives the sweep because the local pipe pointer keeps it alive.
    it = it->second.expired() ? gRegistry.erase(it) : std::next(it);
  }
  std::lock_guard<std::mutex> pipeLock(pipe->m);
  if (server) {
    // A second server is refused only while the first is open; after it closes, a new one may take
    // over the same pipe.
    if (pipe->serverOpen) {
      return nullptr;
    }
    pipe->serverOpen = true;
    // A client that was told its server left can use the channel again from here on.
    pipe->serverGone = false;
  } else {
    if (pipe->clientOpen) {
      return nullptr;
    }
    pipe->clientOpen = true;
    pipe->clientGone = false;
  }
  pipe->cv.notify_all();
  return std::make_unique<LocalEnd>(pipe, server);
}

// AF_UNIX end. Every blocking wait polls an eventfd as well, which Close signals;
// Close then waits for the calls in flight before it releases the descriptors.
class SocketEnd : public End {
public:
  // Takes ownership of the descriptors. A server starts with a listening one and no connection, a
  // client with a connection and no listening one; the path is set for a server only, which
  // removes the file on Close.
  SocketEnd(int listenFd, int connFd, std::string path)
      : listenFd_(listenFd), connFd_(connFd), path_(std::move(path))
  {
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  }
  ~SocketEnd() override
  {
    Close();
    if (wakeFd_ >= 0) {
      ::close(wakeFd_);
    }
  }

  bool Valid() const { return wakeFd_ >= 0; }

  size_t Read(uint8_t* dst, size_t n, int* rc) override
  {
    // Registers this call so that Close waits for it before releasing the descriptors.
    Call call(this);
    if (!call.ok) {
      *rc = HCONDUIT_ERR_CLOSED;
      return 0;
    }
    size_t done = 0;
    uint8_t scratch[4096];
    while (done < n) {
      // Looked up again in each round, because a reset or another call may have replaced the
      // connection in the meantime.
      int fd = Connection(rc);
      if (fd < 0) {
        return done;
      }
      if (!WaitFor(fd, POLLIN, rc)) {
        return done;
      }
      size_t want = n - done;
      uint8_t* to = dst ? dst + done : scratch;
      if (!dst) {
        // With no destination the bytes go through scratch, so dropping 10000 of them takes at
        // least three rounds: 4096, 4096 and 1808.
        want = std::min(want, sizeof(scratch));
      }
      ssize_t got = ::recv(fd, to, want, 0);
      if (got > 0) {
        // Zero from recv means the peer closed its side. EINTR and EAGAIN just lead to another
        // round.
        done += static_cast<size_t>(got);
      } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
        PeerLeft(fd);
        *rc = HCONDUIT_ERR_PEER;
        return done;
      }
    }
    *rc = HCONDUIT_OK;
    return done;
  }

  size_t Write(const uint8_t* src, size_t n, int* rc) override
  {
    Call call(this);
    if (!call.ok) {
      *rc = HCONDUIT_ERR_CLOSED;
      return 0;
    }
    size_t done = 0;
    while (done < n) {
      int fd = Connection(rc);
      if (fd < 0) {
        return done;
      }
      if (!WaitFor(fd, POLLOUT, rc)) {
        return done;
      }
      // MSG_NOSIGNAL turns a departed peer into an error instead of a SIGPIPE. MSG_DONTWAIT is
      // needed because POLLOUT promises only some room, and a send that blocked for more could not
      // be woken by Close.
      ssize_t put = ::send(fd, src + done, n - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (put > 0) {
        done += static_cast<size_t>(put);
      } else if (put < 0 && errno != EINTR && errno != EAGAIN) {
        PeerLeft(fd);
        *rc = HCONDUIT_ERR_PEER;
        return done;
      }
    }
    *rc = HCONDUIT_OK;
    return done;
  }

  void Close() override
  {
    std::unique_lock<std::mutex> lock(m_);
    if (closed_) {
      return;
    }
    // Set before the wake-up so that no new call can register while Close waits for the old ones.
    closed_ = true;
    uint64_t one = 1;
    // The eventfd is never read, so it stays readable and wakes every poll on it, including one
    // that starts after this write.
    if (write(wakeFd_, &one, sizeof(one)) < 0) {
      // A full counter still wakes every poll.
    }
    // The wait gives up m_ while it sleeps; the calls in flight need that mutex to sign off.
    idle_.wait(lock, [&] { return inFlight_ == 0; });
    if (connFd_ >= 0) {
      ::close(connFd_);
      connFd_ = -1;
    }
    for (int fd : stale_) {
      ::close(fd);
    }
    stale_.clear();
    if (listenFd_ >= 0) {
      ::close(listenFd_);
      listenFd_ = -1;
      unlink(path_.c_str());
    }
  }

  int Reset() override
  {
    std::lock_guard<std::mutex> lock(m_);
    if (closed_) {
      return HCONDUIT_ERR_CLOSED;
    }
    // Having a listening socket is what marks a server end.
    if (listenFd_ < 0) {
      return HCONDUIT_ERR_ARGUMENT;
    }
    // Only a departed peer is dropped; a call still polling it keeps the descriptor
    // open until Close.
    if (peerLeft_ && connFd_ >= 0) {
      // Reset does not count itself, so zero means that nobody polls the descriptor. Connection
      // runs inside a counted Read or Write and therefore compares with 1.
      if (inFlight_ == 0) {
        ::close(connFd_);
      } else {
        // Closed now, the number could be given to another file while a call still polls it.
        stale_.push_back(connFd_);
      }
      connFd_ = -1;
    }
    peerLeft_ = false;
    return HCONDUIT_OK;
  }

  bool IsOpen() override
  {
    std::lock_guard<std::mutex> lock(m_);
    return !closed_;
  }

  uint32_t Status() override
  {
    std::lock_guard<std::mutex> lock(m_);
    // A server gets its connection inside Read or Write, so it reports WAITING until one of them
    // has accepted the client.
    return (connFd_ >= 0 && !peerLeft_) ? HCONDUIT_STATUS_READY : HCONDUIT_STATUS_WAITING;
  }

  uint32_t Waiting(bool incoming) override
  {
    std::lock_guard<std::mutex> lock(m_);
    int v = 0;
    // FIONREAD gives the bytes received but not yet read, SIOCOUTQ the amount still queued in the
    // sending direction.
    if (connFd_ < 0 || ioctl(connFd_, incoming ? FIONREAD : SIOCOUTQ, &v) != 0 || v < 0) {
      return 0;
    }
    return static_cast<uint32_t>(v);
  }

  uint32_t Free(bool incoming) override
  {
    std::lock_guard<std::mutex> lock(m_);
    if (connFd_ < 0) {
      return 0;
    }
    int size = 0;
    socklen_t len = sizeof(size);
    if (getsockopt(connFd_, SOL_SOCKET, incoming ? SO_RCVBUF : SO_SNDBUF, &size, &len) != 0) {
      return 0;
    }
    int used = 0;
    if (ioctl(connFd_, incoming ? FIONREAD : SIOCOUTQ, &used) != 0) {
      used = 0;
    }
    // Worked out from the kernel's buffer size, not from HCONDUIT_RING_SIZE, and held at 0 when
    // the queue uses more than that size.
    return size > used ? static_cast<uint32_t>(size - used) : 0;
  }

private:
  // Counts one Read or Write for as long as it runs. When the end is already closed, ok stays
  // false and the count is left alone on both sides.
  struct Call {
    explicit Call(SocketEnd* e) : end(e)
    {
      std::lock_guard<std::mutex> lock(end->m_);
      ok = !end->closed_;
      if (ok) {
        ++end->inFlight_;
      }
    }
    ~Call()
    {
      if (ok) {
        std::lock_guard<std::mutex> lock(end->m_);
        // Only the last call to finish has to wake Close.
        if (--end->inFlight_ == 0) {
          end->idle_.notify_all();
        }
      }
    }
    SocketEnd* end;
    bool ok = false;
  };

  // Waits until fd is ready for events, or Close wakes us.
  bool WaitFor(int fd, short events, int* rc)
  {
    for (;;) {
      pollfd fds[2] = {{fd, events, 0}, {wakeFd_, POLLIN, 0}};
      int r = ::poll(fds, 2, -1);
      if (r < 0 && errno == EINTR) {
        continue;
      }
      // Tested before the descriptor, so closing wins even when data is ready. A poll failure
      // other than EINTR is also reported as closed.
      if (r < 0 || (fds[1].revents & POLLIN)) {
        *rc = HCONDUIT_ERR_CLOSED;
        return false;
      }
      // Hang-up and error count as ready, so that the following recv or send meets the failure and
      // reports it.
      if (fds[0].revents & (events | POLLHUP | POLLERR)) {
        return true;
      }
    }
  }

  // The connected descriptor; a server end accepts its client first.
  int Connection(int* rc)
  {
    int listenFd;
    {
      std::lock_guard<std::mutex> lock(m_);
      if (peerLeft_) {
        // As in-process: a departed peer fails the calls until a reset or a new peer.
        int fd = listenFd_ >= 0 ? AcceptPending() : -1;
        if (fd < 0) {
          *rc = HCONDUIT_ERR_PEER;
          return -1;
        }
        if (connFd_ >= 0) {
          // Another call may still poll the old descriptor: close it only when alone.
          if (inFlight_ == 1) {
            ::close(connFd_);
          } else {
            stale_.push_back(connFd_);
          }
        }
        connFd_ = fd;
        peerLeft_ = false;
        return connFd_;
      }
      if (connFd_ >= 0) {
        return connFd_;
      }
      // Copied under the lock and waited on without it, because Close needs m_ to signal the wait.
      listenFd = listenFd_;
    }
    for (;;) {
      // Without a listening socket there is no peer to wait for; otherwise WaitFor has already set
      // rc.
      if (listenFd < 0 || !WaitFor(listenFd, POLLIN, rc)) {
        if (listenFd < 0) {
          *rc = HCONDUIT_ERR_PEER;
        }
        return -1;
      }
      int fd = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        continue;
      }
      // A connection from another user is dropped and the wait goes on for the next one.
      if (!SameUser(fd)) {
        ::close(fd);
        continue;
      }
      std::lock_guard<std::mutex> lock(m_);
      connFd_ = fd;
      return fd;
    }
  }

  // A client already waiting on the listening socket, or -1.
  int AcceptPending()
  {
    // The zero timeout matters: Connection calls this with m_ held, so it must not block.
    pollfd p = {listenFd_, POLLIN, 0};
    while (::poll(&p, 1, 0) > 0 && (p.revents & POLLIN)) {
      int fd = ::accept4(listenFd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (fd < 0) {
        return -1;
      }
      if (SameUser(fd)) {
        return fd;
      }
      ::close(fd);
    }
    return -1;
  }

  static bool SameUser(int fd)
  {
    ucred cred{};
    socklen_t len = sizeof(cred);
    // The credentials come from the kernel, not from anything the peer sends; a failed lookup
    // counts as a different user.
    return getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) == 0 && cred.uid == geteuid();
  }

  void PeerLeft(int fd)
  {
    std::lock_guard<std::mutex> lock(m_);
    // A late report about a descriptor that has since been replaced must not mark the new
    // connection as gone.
    if (fd == connFd_) {
      peerLeft_ = true;
    }
  }

  // Guards the members below except wakeFd_, which is set in the constructor and closed in the
  // destructor.
  std::mutex m_;
  std::condition_variable idle_;
  int inFlight_ = 0;
  bool closed_ = false;
  bool peerLeft_ = false;
  int listenFd_;
  int connFd_;
  int wakeFd_ = -1;
  // Replaced connections that another call may still be polling; Close releases them.
  std::vector<int> stale_;
  std::string path_;
};

bool FillAddress(const std::string& path, sockaddr_un* addr)
{
  memset(addr, 0, sizeof(*addr));
  addr->sun_family = AF_UNIX;
  // The terminating null has to fit as well: sun_path has 108 bytes on Linux, so 107 characters is
  // the longest path.
  if (path.size() >= sizeof(addr->sun_path)) {
    return false;
  }
  memcpy(addr->sun_path, path.c_str(), path.size() + 1);
  return true;
}

std::unique_ptr<End> OpenSocket(const std::string& dir, int sessionId, const char* name, bool server)
{
  const std::string path = dir + "/" + SocketFileName(sessionId, name);
  sockaddr_un addr;
  if (!FillAddress(path, &addr)) {
    return nullptr;
  }
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    return nullptr;
  }
  std::unique_ptr<SocketEnd> end;
  if (server) {
    // A socket file left by an earlier server would make bind fail.
    unlink(path.c_str());
    // The mode is set before listen, and until then a connect is refused, so no client gets in
    // under the default permissions.
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0 || chmod(path.c_str(), 0600) != 0 ||
        ::listen(fd, 1) != 0) {
      ::close(fd);
      return nullptr;
    }
    end = std::make_unique<SocketEnd>(fd, -1, path);
  } else {
    // This succeeds once the server listens; the server may accept the connection later.
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) != 0) {
      ::close(fd);
      return nullptr;
    }
    end = std::make_unique<SocketEnd>(-1, fd, std::string());
  }
  // Dropping the end here also closes the descriptor it took over, through its destructor.
  if (!end->Valid()) {
    return nullptr;
  }
  return end;
}

}  // namespace

struct HConduit::Impl {
  std::mutex m;  // guards end against open and close
  std::shared_ptr<End> end;
  bool server = false;
  // Only the addresses of the two tags matter: they are the opaque buffer handles, unique to this
  // object.
  char upTag = 0;
  char downTag = 0;

  // Hands out a copy that keeps the end alive for the length of a call, even if the channel is
  // closed meanwhile.
  std::shared_ptr<End> Current()
  {
    std::lock_guard<std::mutex> lock(m);
    return end;
  }
};

HConduit::HConduit() : d(new Impl) {}

HConduit::~HConduit()
{
  CloseChannel();
  delete d;
}

static int Open(HConduit::Impl* d, int sessionId, const char* name, HConduitModel model, bool server)
{
  if (name == nullptr || name[0] == '\0' || sessionId < 0 || model != HCONDUIT_MODEL_MESSAGE) {
    return HCONDUIT_ERR_ARGUMENT;
  }
  std::lock_guard<std::mutex> lock(d->m);
  // An open channel is not replaced; it has to be closed first.
  if (d->end) {
    return HCONDUIT_ERR_ARGUMENT;
  }
  int pending = gFailOpens.load();
  // A failed exchange reloads pending, so the loop ends with a positive value only if this open
  // took one failure for itself. With the counter at 2, two opens fail and the third goes ahead.
  while (pending > 0 && !gFailOpens.compare_exchange_weak(pending, pending - 1)) {
  }
  if (pending > 0) {
    return HCONDUIT_ERR_IO;
  }
  const std::string dir = SocketDirectory();
  std::unique_ptr<End> end = dir.empty() ? OpenLocal(sessionId, name, server) : OpenSocket(dir, sessionId, name, server);
  // Both transports return null when they cannot open, and for an in-process channel that includes
  // an end that is already taken.
  if (!end) {
    return HCONDUIT_ERR_IO;
  }
  d->end = std::move(end);
  d->server = server;
  return HCONDUIT_OK;
}

int HConduit::ServerOpenChannel(int sessionId, int /*flags*/, const char* name, HConduitModel model)
{
  return Open(d, sessionId, name, model, true);
}

int HConduit::ClientOpenChannel(int sessionId, int /*flags*/, const char* name, HConduitModel model)
{
  return Open(d, sessionId, name, model, false);
}

int HConduit::ReadMessage(HMessage* buffer, uint32_t capacity)
{
  // Besides being needed for the header, this keeps capacity - kHeaderSize below from wrapping
  // around.
  if (buffer == nullptr || capacity < kHeaderSize) {
    return HCONDUIT_ERR_ARGUMENT;
  }
  std::shared_ptr<End> end = d->Current();
  if (!end) {
    return HCONDUIT_ERR_CLOSED;
  }
  uint8_t* bytes = reinterpret_cast<uint8_t*>(buffer);
  int rc = HCONDUIT_OK;
  if (end->Read(bytes, kHeaderSize, &rc) != kHeaderSize) {
    return rc;
  }
  uint32_t length = 0;
  for (int i = 0; i < 4; ++i) {
    // The body length is little-endian at bytes 20 to 23 of the header: 10 01 00 00 in hex reads
    // as 272.
    length |= static_cast<uint32_t>(bytes[20 + i]) << (8 * i);
  }
  // Compared by subtraction because length + 24 could overflow for a huge length. A capacity of
  // 100 takes a body of up to 76 bytes.
  if (length > capacity - kHeaderSize) {
    // Drop the body so that the line stays in step with the next message.
    if (end->Read(nullptr, length, &rc) != length) {
      return rc;
    }
    // The header is already in the buffer at this point, so the caller can still see which message
    // was dropped.
    return HCONDUIT_ERR_TOO_LONG;
  }
  if (length > 0 && end->Read(bytes + kHeaderSize, length, &rc) != length) {
    return rc;
  }
  return HCONDUIT_OK;
}

int HConduit::WriteX(const char* data, int count)
{
  if (data == nullptr || count <= 0) {
    return 0;
  }
  std::shared_ptr<End> end = d->Current();
  if (!end) {
    return HCONDUIT_ERR_CLOSED;
  }
  int rc = HCONDUIT_OK;
  // The failure code stays here; the caller sees only a count below the one it asked for, which is
  // 0 when nothing moved.
  return static_cast<int>(end->Write(reinterpret_cast<const uint8_t*>(data), static_cast<size_t>(count), &rc));
}

int HConduit::ReadX(char* buffer, int count)
{
  if (buffer == nullptr || count <= 0) {
    return 0;
  }
  std::shared_ptr<End> end = d->Current();
  if (!end) {
    return HCONDUIT_ERR_CLOSED;
  }
  int rc = HCONDUIT_OK;
  return static_cast<int>(end->Read(reinterpret_cast<uint8_t*>(buffer), static_cast<size_t>(count), &rc));
}

void HConduit::CloseChannel()
{
  std::shared_ptr<End> end;
  {
    std::lock_guard<std::mutex> lock(d->m);
    // Taken out under the lock but closed after it is released: Close may wait for calls in
    // flight, and other methods need this mutex in Current meanwhile.
    end = std::move(d->end);
    d->end.reset();
  }
  if (end) {
    end->Close();
  }
}

int HConduit::ResetServer()
{
  std::shared_ptr<End> end = d->Current();
  if (!end) {
    return HCONDUIT_ERR_CLOSED;
  }
  return end->Reset();
}

int HConduit::GetHPortLinkStatus(HPortLinkStatus* status)
{
  if (status == nullptr) {
    return HCONDUIT_ERR_ARGUMENT;
  }
  std::shared_ptr<End> end = d->Current();
  if (!end) {
    return HCONDUIT_ERR_CLOSED;
  }
  // Clears the reserved bytes too, so the caller never sees old memory in them.
  memset(status, 0, sizeof(*status));
  int forced = gForcedStatus.load();
  // A forced value replaces the real status only on an open end; a closed one has already returned
  // its error.
  status->status = forced >= 0 ? static_cast<uint32_t>(forced) : end->Status();
  return HCONDUIT_OK;
}

void* HConduit::GetUpdHObj()
{
  return &d->upTag;
}

void* HConduit::GetDwnHObj()
{
  return &d->downTag;
}

uint32_t HConduit::DataSize(void* bufferHandle)
{
  std::shared_ptr<End> end = d->Current();
  // A handle from another HConduit object matches neither tag and gives 0.
  if (!end || (bufferHandle != &d->upTag && bufferHandle != &d->downTag)) {
    return 0;
  }
  // The up line comes in at the client, the down line at the server.
  const bool incoming = (bufferHandle == &d->upTag) != d->server;
  return end->Waiting(incoming);
}

uint32_t HConduit::SpaceSize(void* bufferHandle)
{
  std::shared_ptr<End> end = d->Current();
  if (!end || (bufferHandle != &d->upTag && bufferHandle != &d->downTag)) {
    return 0;
  }
  // For the up handle a server gets true != true, so the outgoing direction, and a client true !=
  // false, the incoming one.
  const bool incoming = (bufferHandle == &d->upTag) != d->server;
  return end->Free(incoming);
}

void HConduit::SetSocketDirectory(const char* dir)
{
  std::lock_guard<std::mutex> lock(gConfigMutex);
  // Null clears the flag, so the environment variable is consulted again.
  gSocketDirSet = dir != nullptr;
  gSocketDir = dir ? dir : "";
}

void HConduit::FailNextOpens(int count)
{
  // A count of zero or less cancels failures still pending.
  gFailOpens.store(count > 0 ? count : 0);
}

void HConduit::ForceStatus(int status)
{
  gForcedStatus.store(status);
}
