#include "HPortLink.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <poll.h>
#include <pwd.h>
#include <string>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include "HJournal.h"
#include "PortLinkDir.h"

#define PLLOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HPortLink] ", "", (level), __VA_ARGS__)

namespace {

using Clock = std::chrono::steady_clock;

constexpr int32_t kDefaultBuffer = 256 * 1024;
constexpr int32_t kMaxBuffer = 64 * 1024 * 1024;
constexpr int32_t kDefaultWaitMs = 2000;

// Bytes in flight toward one end of an in-process channel: a ring with one
// writer and one reader that pass each other without a lock. The channel's
// mutex is taken only to sleep, to wake a sleeper, and to grow the ring.
class SpscRing {
public:
  size_t capacity() const { return cap_; }
  size_t size() const { return size_t(tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_seq_cst)); }

  // Each end marks itself busy while it touches the buffer; a grow waits for
  // both to be out. False: a grow is under way, take the channel mutex first.
  bool EnterProducer() { return Enter(busyProducer_); }
  bool EnterConsumer() { return Enter(busyConsumer_); }
  void LeaveProducer() { busyProducer_.store(false, std::memory_order_release); }
  void LeaveConsumer() { busyConsumer_.store(false, std::memory_order_release); }

  // Producer side. Puts what fits, gives the count.
  size_t Put(const uint8_t* p, size_t n) {
    uint64_t tail = tail_.load(std::memory_order_relaxed);
    size_t room = cap_ - size_t(tail - head_.load(std::memory_order_acquire));
    n = std::min(n, room);
    if (n == 0) return 0;
    size_t first = std::min(n, cap_ - writeIdx_);
    memcpy(buf_.get() + writeIdx_, p, first);
    memcpy(buf_.get(), p + first, n - first);
    writeIdx_ = n - first ? n - first : writeIdx_ + first;
    if (writeIdx_ == cap_) writeIdx_ = 0;
    tail_.store(tail + n, std::memory_order_seq_cst);
    return n;
  }
  bool HasRoom() const {
    return cap_ > size_t(tail_.load(std::memory_order_seq_cst) - head_.load(std::memory_order_seq_cst));
  }

  // Consumer side. Takes exactly n bytes or nothing.
  bool Take(uint8_t* out, size_t n) {
    uint64_t head = head_.load(std::memory_order_relaxed);
    if (size_t(tail_.load(std::memory_order_acquire) - head) < n) return false;
    size_t first = std::min(n, cap_ - readIdx_);
    memcpy(out, buf_.get() + readIdx_, first);
    memcpy(out + first, buf_.get(), n - first);
    readIdx_ = n - first ? n - first : readIdx_ + first;
    if (readIdx_ == cap_) readIdx_ = 0;
    head_.store(head + n, std::memory_order_seq_cst);
    return true;
  }

  // Called with the channel mutex held; the ends finish what they do first.
  void Grow(size_t cap) {
    if (cap <= cap_) return;
    growing_.store(true, std::memory_order_seq_cst);
    while (busyProducer_.load(std::memory_order_seq_cst) || busyConsumer_.load(std::memory_order_seq_cst))
      std::this_thread::yield();
    std::unique_ptr<uint8_t[]> n(new uint8_t[cap]);
    size_t len = size();
    if (len > 0) {
      size_t first = std::min(len, cap_ - readIdx_);
      memcpy(n.get(), buf_.get() + readIdx_, first);
      memcpy(n.get() + first, buf_.get(), len - first);
    }
    buf_ = std::move(n);
    cap_ = cap;
    readIdx_ = 0;
    writeIdx_ = len == cap ? 0 : len;
    growing_.store(false, std::memory_order_seq_cst);
  }

private:
  bool Enter(std::atomic<bool>& busy) {
    busy.store(true, std::memory_order_seq_cst);
    if (!growing_.load(std::memory_order_seq_cst)) return true;
    busy.store(false, std::memory_order_release);
    return false;
  }

  std::unique_ptr<uint8_t[]> buf_;
  size_t cap_ = 0;
  size_t readIdx_ = 0, writeIdx_ = 0;  // owned by the consumer and the producer
  std::atomic<uint64_t> head_{0}, tail_{0};  // bytes taken and put so far
  std::atomic<bool> growing_{false};
  std::atomic<bool> busyProducer_{false}, busyConsumer_{false};
};

struct InprocChannel {
  std::mutex m;
  std::condition_variable cv;
  SpscRing toward[2];  // toward[s]: bytes written by the other end for side s
  std::atomic<bool> open[2] = {false, false};
  std::atomic<bool> everOpen[2] = {false, false};
  std::atomic<bool> closing[2] = {false, false};
  int32_t sendBuf[2] = {kDefaultBuffer, kDefaultBuffer};
  int32_t recvBuf[2] = {kDefaultBuffer, kDefaultBuffer};
  // Who sleeps on each direction, so that a side takes the mutex to wake the
  // other only when that one sleeps and can go on.
  std::atomic<size_t> readerWant[2] = {0, 0};
  std::atomic<int> writersWaiting[2] = {0, 0};

  bool Gone(int s) const { return everOpen[s].load() && !open[s].load(); }
  // A direction holds the writer's send buffer plus the reader's receive buffer.
  void Size() {
    for (int s = 0; s < 2; s++) toward[s].Grow(size_t(sendBuf[1 - s]) + size_t(recvBuf[s]));
  }
};

std::mutex g_inprocMu;
std::map<std::string, std::shared_ptr<InprocChannel>> g_inproc;

bool ValidName(const char* name) {
  if (!name || !*name) return false;
  std::string n(name);
  return n != "." && n != ".." && n.find('/') == std::string::npos;
}

bool PeerIsMe(int fd) {
  struct ucred cred;
  socklen_t len = sizeof cred;
  if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == geteuid();
}

int RemainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : int(std::min<long long>(left, 1 << 30));
}

}  // namespace

struct HPortLinkSocket::Impl {
  // Lifetime: operations register as users; Close waits for them to leave.
  std::mutex m;
  std::condition_variable idle;
  int users = 0;
  bool open = false;
  bool closing = false;
  bool started = false;

  HPortLinkType type = HPORTLINK_TYPE_LOCAL;
  int side = 0;
  std::string name;
  int32_t sendBuf = kDefaultBuffer;
  int32_t recvBuf = kDefaultBuffer;
  int32_t waitMs = kDefaultWaitMs;

  // Type 0.
  std::string path;
  int listenFd = -1;
  int wakeFd = -1;
  int lockFd = -1;
  std::atomic<int> connFd{-1};
  std::atomic<bool> peerGone{false};
  std::mutex connMu, readMu, writeMu;
  std::unique_ptr<uint8_t[]> rbuf;
  size_t rcap = 0, rstart = 0, rend = 0;

  // Type 1.
  std::shared_ptr<InprocChannel> ch;

  bool Enter() {
    std::lock_guard<std::mutex> g(m);
    if (!open || closing) return false;
    users++;
    return true;
  }
  void Leave() {
    std::lock_guard<std::mutex> g(m);
    if (--users == 0) idle.notify_all();
  }

  int OpenLocal();
  int OpenInproc();
  bool Connected(Clock::time_point deadline);
  bool Woken() const {
    struct pollfd p = {wakeFd, POLLIN, 0};
    return poll(&p, 1, 0) > 0;
  }
  int Pull(size_t want, Clock::time_point deadline, bool wait);
  int ReadLocal(void* buf, int n, bool wait);
  int WriteLocal(const void* data, int n);
  int ReadInproc(void* buf, int n, bool wait);
  int WriteInproc(const void* data, int n);
  void Release();
};

int HPortLinkSocket::Impl::OpenLocal() {
  std::string dir;
  int rc = KrxPortLinkPrivateDir(&dir);
  if (rc != 0) return rc;
  path = dir + "/" + name;
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) {
    PLLOG(HLOG_ERROR, "channel path too long for a local socket: %zu bytes, at most %zu: %s", path.size(),
          sizeof addr.sun_path - 1, path.c_str());
    return ENAMETOOLONG;
  }
  memcpy(addr.sun_path, path.c_str(), path.size());

  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return errno;
  wakeFd = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wakeFd < 0) {
    int e = errno;
    close(fd);
    return e;
  }
  auto fail = [&](int e) {
    close(fd);
    close(wakeFd);
    wakeFd = -1;
    if (lockFd >= 0) close(lockFd);
    lockFd = -1;
    return e;
  };
  if (side == HSIDE_SERVER) {
    // Side 0 holds a lock beside the socket while it is open, so a socket file
    // found without its lock is one left by an ended process. (Probing it by
    // connecting would hand a live owner a false peer.)
    lockFd = ::open((path + ".lock").c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (lockFd < 0) return fail(errno);
    if (::flock(lockFd, LOCK_EX | LOCK_NB) != 0) {
      PLLOG(HLOG_ERROR, "channel %s is already open", name.c_str());
      return fail(EADDRINUSE);
    }
    struct stat st;
    if (lstat(path.c_str(), &st) == 0) {
      if (!S_ISSOCK(st.st_mode)) {
        PLLOG(HLOG_ERROR, "channel path is taken by something else: %s", path.c_str());
        return fail(EEXIST);
      }
      unlink(path.c_str());
    }
    if (bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    chmod(path.c_str(), 0600);
    if (listen(fd, 4) != 0) {
      int e = errno;
      unlink(path.c_str());
      return fail(e);
    }
    listenFd = fd;
  } else {
    int cfd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (cfd < 0) return fail(errno);
    close(fd);
    fd = cfd;
    if (connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return fail(errno);
    if (!PeerIsMe(fd)) {
      PLLOG(HLOG_ERROR, "channel %s is served by another user; refused", name.c_str());
      return fail(EACCES);
    }
    int flags = fcntl(fd, F_GETFL);
    fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    connFd = fd;
  }
  int bufFd = listenFd >= 0 ? listenFd : connFd.load();
  if (sendBuf != kDefaultBuffer) setsockopt(bufFd, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
  if (recvBuf != kDefaultBuffer) setsockopt(bufFd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
  rcap = 256 * 1024;
  rbuf.reset(new uint8_t[rcap]);
  rstart = rend = 0;
  return 0;
}

// Side 0 takes its peer on first use; a peer of another user is turned away.
bool HPortLinkSocket::Impl::Connected(Clock::time_point deadline) {
  if (connFd.load() >= 0) return true;
  std::lock_guard<std::mutex> g(connMu);
  while (connFd.load() < 0) {
    if (listenFd < 0) return false;
    int fd = accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC | SOCK_NONBLOCK);
    if (fd >= 0) {
      if (!PeerIsMe(fd)) {
        PLLOG(HLOG_ERROR, "channel %s: refused a peer of another user", name.c_str());
        close(fd);
        continue;
      }
      if (sendBuf != kDefaultBuffer) setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuf, sizeof sendBuf);
      if (recvBuf != kDefaultBuffer) setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &recvBuf, sizeof recvBuf);
      connFd = fd;
      return true;
    }
    if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR && errno != ECONNABORTED) return false;
    struct pollfd p[2] = {{listenFd, POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int ms = RemainingMs(deadline);
    if (ms == 0) return false;
    if (poll(p, 2, ms) <= 0 && errno != EINTR) return false;
    if (p[1].revents) return false;
  }
  return true;
}

// Moves what the socket holds into the read buffer until `want` bytes are
// buffered; waits until the deadline when `wait` is set. 1 when enough is
// buffered, 0 when not (yet), -1 when the peer has gone or the end closes.
int HPortLinkSocket::Impl::Pull(size_t want, Clock::time_point deadline, bool wait) {
  while (rend - rstart < want) {
    if (peerGone) return -1;
    if (!Connected(wait ? deadline : Clock::now())) return Woken() ? -1 : 0;
    if (rcap - rend < 65536 || rcap - rstart < want) {
      size_t have = rend - rstart;
      size_t need = std::max(want, have + 65536);
      if (need > rcap) {
        size_t ncap = std::max(need, rcap * 2);
        std::unique_ptr<uint8_t[]> n(new uint8_t[ncap]);
        memcpy(n.get(), rbuf.get() + rstart, have);
        rbuf = std::move(n);
        rcap = ncap;
      } else {
        memmove(rbuf.get(), rbuf.get() + rstart, have);
      }
      rstart = 0;
      rend = have;
    }
    ssize_t got = recv(connFd.load(), rbuf.get() + rend, rcap - rend, MSG_DONTWAIT);
    if (got > 0) {
      rend += size_t(got);
      continue;
    }
    if (got == 0) {
      peerGone = true;
      return -1;
    }
    if (errno == EINTR) continue;
    if (errno != EAGAIN && errno != EWOULDBLOCK) {
      peerGone = true;
      return -1;
    }
    if (!wait) return 0;
    int ms = RemainingMs(deadline);
    if (ms == 0) return 0;
    struct pollfd p[2] = {{connFd.load(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
    int r = poll(p, 2, ms);
    if (r < 0 && errno != EINTR) return -1;
    if (p[1].revents) return -1;
  }
  return 1;
}

int HPortLinkSocket::Impl::ReadLocal(void* buf, int n, bool wait) {
  std::lock_guard<std::mutex> g(readMu);
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  size_t have = rend - rstart;
  if (have < size_t(n) && n >= 16384 && wait) {
    // Large reads go straight into the caller's buffer; when not all of it
    // comes in time, what came is put back for the next read.
    memcpy(buf, rbuf.get() + rstart, have);
    size_t got = have;
    int r = 0;
    while (got < size_t(n)) {
      if (peerGone) { r = -1; break; }
      if (!Connected(deadline)) { r = Woken() ? -1 : 0; break; }
      ssize_t k = recv(connFd.load(), static_cast<uint8_t*>(buf) + got, size_t(n) - got, MSG_DONTWAIT);
      if (k > 0) { got += size_t(k); continue; }
      if (k < 0 && errno == EINTR) continue;
      if (k == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) { peerGone = true; r = -1; break; }
      int ms = RemainingMs(deadline);
      if (ms == 0) break;
      struct pollfd p[2] = {{connFd.load(), POLLIN, 0}, {wakeFd, POLLIN, 0}};
      if (poll(p, 2, ms) < 0 && errno != EINTR) { r = -1; break; }
      if (p[1].revents) { r = -1; break; }
    }
    if (got == size_t(n)) {
      rstart = rend = 0;
      return n;
    }
    if (rcap < got) {
      rbuf.reset(new uint8_t[got]);
      rcap = got;
    }
    memcpy(rbuf.get(), buf, got);
    rstart = 0;
    rend = got;
    return r;
  }
  int r = Pull(size_t(n), deadline, wait);
  if (r <= 0) {
    // Bytes that arrived before the peer left are still delivered whole.
    if (rend - rstart >= size_t(n)) r = 1;
    else return r;
  }
  memcpy(buf, rbuf.get() + rstart, size_t(n));
  rstart += size_t(n);
  if (rstart == rend) rstart = rend = 0;
  return n;
}

int HPortLinkSocket::Impl::WriteLocal(const void* data, int n) {
  std::lock_guard<std::mutex> g(writeMu);
  auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
  if (!Connected(deadline)) return 0;
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int done = 0;
  while (done < n) {
    ssize_t w = send(connFd.load(), p + done, size_t(n - done), MSG_DONTWAIT | MSG_NOSIGNAL);
    if (w > 0) {
      done += int(w);
      deadline = Clock::now() + std::chrono::milliseconds(waitMs);  // the bound is on standing still
      continue;
    }
    if (w < 0 && errno == EINTR) continue;
    if (w < 0 && errno != EAGAIN && errno != EWOULDBLOCK) break;
    int ms = RemainingMs(deadline);
    if (ms == 0) break;
    struct pollfd pf[2] = {{connFd.load(), POLLOUT, 0}, {wakeFd, POLLIN, 0}};
    if (poll(pf, 2, ms) < 0 && errno != EINTR) break;
    if (pf[1].revents) break;
  }
  return done;
}

int HPortLinkSocket::Impl::OpenInproc() {
  std::lock_guard<std::mutex> g(g_inprocMu);
  auto& slot = g_inproc[name];
  if (!slot) slot = std::make_shared<InprocChannel>();
  std::lock_guard<std::mutex> cg(slot->m);
  if (slot->open[side]) {
    PLLOG(HLOG_ERROR, "channel %s side %d is already open", name.c_str(), side);
    return EADDRINUSE;
  }
  slot->open[side] = slot->everOpen[side] = true;
  slot->closing[side] = false;
  slot->sendBuf[side] = sendBuf;
  slot->recvBuf[side] = recvBuf;
  slot->Size();
  slot->cv.notify_all();  // more room for a writer that waits
  ch = slot;
  return 0;
}

int HPortLinkSocket::Impl::ReadInproc(void* buf, int n, bool wait) {
  std::lock_guard<std::mutex> rg(readMu);
  SpscRing& in = ch->toward[side];
  int other = 1 - side;
  uint8_t* out = static_cast<uint8_t*>(buf);
  auto wakeWriter = [&] {
    if (ch->writersWaiting[side].load() > 0) {
      std::lock_guard<std::mutex> g(ch->m);
      ch->cv.notify_all();
    }
  };
  // The writer is usually mid-message: a short wait for it costs less than
  // sleeping and being woken.
  for (int spin = 0; spin < (wait ? 200 : 1); spin++) {
    if (!in.EnterConsumer()) break;
    bool fits = size_t(n) <= in.capacity();
    bool took = fits && in.Take(out, size_t(n));
    in.LeaveConsumer();
    if (took) {
      wakeWriter();
      return n;
    }
    if (!fits || ch->closing[side] || ch->Gone(other)) break;
    if (spin < 100)
      __builtin_ia32_pause();
    else
      std::this_thread::yield();
  }
  std::unique_lock<std::mutex> g(ch->m);
  // A read larger than the queue could never be met otherwise; a writer
  // waiting for room hears of the new room.
  if (size_t(n) > in.capacity()) {
    in.Grow(size_t(n));
    if (ch->writersWaiting[side].load() > 0) ch->cv.notify_all();
  }
  auto ready = [&] { return in.size() >= size_t(n) || ch->closing[side] || ch->Gone(other); };
  if (wait && !ready()) {
    ch->readerWant[side].store(size_t(n));
    ch->cv.wait_for(g, std::chrono::milliseconds(waitMs), ready);
    ch->readerWant[side].store(0);
  }
  if (in.Take(out, size_t(n))) {
    if (ch->writersWaiting[side].load() > 0) ch->cv.notify_all();
    return n;
  }
  if (ch->closing[side] || ch->Gone(other)) return -1;
  return 0;
}

int HPortLinkSocket::Impl::WriteInproc(const void* data, int n) {
  std::lock_guard<std::mutex> wg(writeMu);
  int other = 1 - side;
  SpscRing& out = ch->toward[other];
  const uint8_t* p = static_cast<const uint8_t*>(data);
  int done = 0;
  auto wakeReader = [&](bool full) {
    size_t want = ch->readerWant[other].load();
    if (want > 0 && (full || out.size() >= want)) {
      std::lock_guard<std::mutex> g(ch->m);
      ch->cv.notify_all();
    }
  };
  while (done < n) {
    if (ch->closing[side] || ch->Gone(other)) break;
    size_t put = 0;
    if (out.EnterProducer()) {
      put = out.Put(p + done, size_t(n - done));
      out.LeaveProducer();
    } else {
      std::lock_guard<std::mutex> g(ch->m);  // a grow holds it to the end
      continue;
    }
    if (put > 0) {
      done += int(put);
      wakeReader(false);
      continue;
    }
    // Full: a reader waiting for more than is queued must hear of what is there.
    wakeReader(true);
    std::unique_lock<std::mutex> g(ch->m);
    // The bound is on standing still: it starts when the writer has to wait.
    auto deadline = Clock::now() + std::chrono::milliseconds(waitMs);
    ch->writersWaiting[other]++;
    bool room = ch->cv.wait_until(g, deadline, [&] { return out.HasRoom() || ch->closing[side] || ch->Gone(other); });
    ch->writersWaiting[other]--;
    if (!room) break;
  }
  return done;
}

void HPortLinkSocket::Impl::Release() {
  if (type == HPORTLINK_TYPE_LOCAL) {
    if (connFd.load() >= 0) close(connFd.load());
    if (listenFd >= 0) {
      close(listenFd);
      unlink(path.c_str());
    }
    if (lockFd >= 0) close(lockFd);  // the lock file stays: removing it would race a new owner
    lockFd = -1;
    if (wakeFd >= 0) close(wakeFd);
    connFd = -1;
    listenFd = wakeFd = -1;
    rbuf.reset();
    rcap = rstart = rend = 0;
  } else if (ch) {
    std::lock_guard<std::mutex> g(g_inprocMu);
    bool unused;
    {
      std::lock_guard<std::mutex> cg(ch->m);
      ch->open[side] = false;
      ch->closing[side] = false;
      ch->cv.notify_all();
      unused = !ch->open[0] && !ch->open[1];
    }
    auto it = g_inproc.find(name);
    if (unused && it != g_inproc.end() && it->second == ch) g_inproc.erase(it);
    ch.reset();
  }
}

HPortLinkSocket::HPortLinkSocket() : d(new Impl) {}

HPortLinkSocket::~HPortLinkSocket() {
  Close();
  delete d;
}

int HPortLinkSocket::SetOption(int name, int32_t* value) {
  if (!value) return EINVAL;
  std::lock_guard<std::mutex> g(d->m);
  switch (name) {
    case HPORTLINK_OPT_SEND_BUFFER:
    case HPORTLINK_OPT_RECV_BUFFER:
      if (*value <= 0 || *value > kMaxBuffer) return EINVAL;
      (name == HPORTLINK_OPT_SEND_BUFFER ? d->sendBuf : d->recvBuf) = *value;
      return 0;
    case HPORTLINK_OPT_WAIT_TIMEOUT_MS:
      if (*value < 0) return EINVAL;
      d->waitMs = *value;
      return 0;
    default:
      return EINVAL;
  }
}

int HPortLinkSocket::Open(HPortLinkType type, HSide side, const char* name, HSecurity*) {
  std::lock_guard<std::mutex> g(d->m);
  if (d->open || d->closing) return EISCONN;
  if ((type != HPORTLINK_TYPE_LOCAL && type != HPORTLINK_TYPE_INPROCESS) ||
      (side != HSIDE_SERVER && side != HSIDE_CLIENT)) {
    PLLOG(HLOG_ERROR, "unknown channel type %d or side %d", int(type), int(side));
    return EINVAL;
  }
  if (!ValidName(name)) {
    PLLOG(HLOG_ERROR, "invalid channel name");
    return EINVAL;
  }
  d->type = type;
  d->side = side;
  d->name = name;
  d->peerGone = false;
  int rc = type == HPORTLINK_TYPE_LOCAL ? d->OpenLocal() : d->OpenInproc();
  if (rc == 0) {
    d->open = true;
    d->started = false;
  }
  return rc;
}

bool HPortLinkSocket::Opened() const {
  std::lock_guard<std::mutex> g(d->m);
  return d->open && !d->closing;
}

int HPortLinkSocket::Start() {
  std::lock_guard<std::mutex> g(d->m);
  if (!d->open || d->closing) return -1;
  d->started = true;
  return 0;
}

bool HPortLinkSocket::Running() const {
  std::lock_guard<std::mutex> g(d->m);
  return d->open && !d->closing && d->started && !d->peerGone;
}

int HPortLinkSocket::Write(const void* data, int n) {
  if (!data || n < 0) return -1;
  if (n == 0) return 0;
  if (!d->Enter()) return -1;
  int r = d->type == HPORTLINK_TYPE_LOCAL ? d->WriteLocal(data, n) : d->WriteInproc(data, n);
  d->Leave();
  return r;
}

int HPortLinkSocket::Read(void* buf, int n) { return BlockRead(buf, n); }

// A read is held whole until it can be delivered; one beyond this is refused
// rather than buffered.
static bool ReadSizeOk(int n) {
  if (n <= kMaxBuffer) return true;
  PLLOG(HLOG_ERROR, "read of %d bytes refused, at most %d at a time", n, kMaxBuffer);
  return false;
}

int HPortLinkSocket::BlockRead(void* buf, int n) {
  if (!buf || n < 0 || !ReadSizeOk(n)) return -1;
  if (n == 0) return 0;
  if (!d->Enter()) return -1;
  int r = d->type == HPORTLINK_TYPE_LOCAL ? d->ReadLocal(buf, n, true) : d->ReadInproc(buf, n, true);
  d->Leave();
  return r;
}

int HPortLinkSocket::NonBlockRead(void* buf, int n) {
  if (!buf || n < 0 || !ReadSizeOk(n)) return -1;
  if (n == 0) return 0;
  if (!d->Enter()) return -1;
  int r = d->type == HPORTLINK_TYPE_LOCAL ? d->ReadLocal(buf, n, false) : d->ReadInproc(buf, n, false);
  d->Leave();
  return r < 0 ? 0 : r;
}

int HPortLinkSocket::Close() {
  std::unique_lock<std::mutex> g(d->m);
  if (!d->open || d->closing) return 0;
  d->closing = true;
  if (d->type == HPORTLINK_TYPE_LOCAL) {
    uint64_t one = 1;
    if (write(d->wakeFd, &one, sizeof one) < 0) {
    }
  } else {
    std::lock_guard<std::mutex> cg(d->ch->m);
    d->ch->closing[d->side] = true;
    d->ch->cv.notify_all();
  }
  d->idle.wait(g, [this] { return d->users == 0; });
  d->Release();
  d->open = false;
  d->closing = false;
  d->started = false;
  return 0;
}
