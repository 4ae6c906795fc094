/*
 * Carries bytes between two processes over a local stream socket bound to a path. The creating
 * side calls Create and then Connect for a peer, while the other side calls Open; both end up with
 * a connection descriptor that Read, Write and Close use. The listening and connection descriptors
 * are kept apart, so closing a connection leaves the listener ready for the next peer. There is no
 * locking here, so threads that share an object must serialise their calls.
 */
#include "HPipeLink.h"

#include <errno.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <time.h>
#include <unistd.h>

#include "HJournal.h"
#include "zorvic.h"

namespace {

constexpr size_t kNameSize = 256;
// The socket address keeps the path within 104 bytes.
constexpr size_t kPathBound = 104;
constexpr int kBacklog = 5;
constexpr int kBufferSize = 4096;
// Only the creating user may reach the pipe.
constexpr mode_t kSocketMode = 0600;

}  // namespace

// A descriptor of -1 means none is open. A listenFd of 0 or more also marks the creating side,
// which decides who removes the path in the destructor.
class HPipeLinkPrivate {
public:
  explicit HPipeLinkPrivate(const char* pipeName);
  ~HPipeLinkPrivate();

  int listenFd = -1;
  int connFd = -1;
  char name[kNameSize];
};

HPipeLinkPrivate::HPipeLinkPrivate(const char* pipeName) {
  memset(name, 0, sizeof name);
  if (pipeName == nullptr) {
    HJLOG(HLOG_ERROR, "pipeName is null.");
    return;
  }
  // A name that cannot be copied is left empty, and Create and Open later refuse an empty name
  // with EINVAL.
  if (strcpy_s(name, sizeof name, pipeName) != ZORVIC_OK) {
    memset(name, 0, sizeof name);
    HJLOG(HLOG_ERROR, "Error found to create pipe name %s errno=%d.", pipeName, errno);
  }
  HJLOG(HLOG_INFO, "name[%s]", name);
}

HPipeLinkPrivate::~HPipeLinkPrivate() {
  if (connFd >= 0) close(connFd);
  if (listenFd >= 0) {
    close(listenFd);
    if (unlink(name) != 0) HJLOG(HLOG_WARN, "unlink %s failed with errno=%d!!!", name, errno);
  }
}

HPipeLink::HPipeLink(const char* name) : d_HPipeLinkPrivate(new HPipeLinkPrivate(name)) {}

HPipeLink::~HPipeLink() {
  delete d_HPipeLinkPrivate;
  d_HPipeLinkPrivate = nullptr;
}

bool HPipeLink::Create() {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d == nullptr) return false;
  // A socket file left from an earlier run would make bind fail with EADDRINUSE, so it goes first;
  // ENOENT just means there was none.
  if (unlink(d->name) != 0 && errno != ENOENT) {
    HJLOG(HLOG_WARN, "unlink %s failed with errno=%d!!!", d->name, errno);
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    HJLOG(HLOG_ERROR, "failed to socket");
    return false;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  // The cleanup lambda reads this by reference, so the path is removed only once this call has
  // bound it.
  bool bound = false;
  auto fail = [&]() {
    close(fd);
    if (bound) unlink(d->name);
    return false;
  };
  // The path must fit with its terminating NUL, so 103 characters pass and 104 do not, although
  // the constructor accepts longer names.
  if (d->name[0] == 0 || strcpy_s(addr.sun_path, kPathBound, d->name) != ZORVIC_OK) {
    if (d->name[0] == 0) errno = EINVAL;
    HJLOG(HLOG_ERROR, "failed to copy pipe name with errno=%d", errno);
    return fail();
  }
  // The socket file takes the socket's mode at bind time; the process's
  // file-creation mask is left alone (it is shared by every thread).
  fchmod(fd, kSocketMode);
  if (bind(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    HJLOG(HLOG_ERROR, "failed to bind with errno=%d", errno);
    return fail();
  }
  bound = true;
  if (chmod(d->name, kSocketMode) != 0) {
    HJLOG(HLOG_ERROR, "failed to bind with errno=%d", errno);
    return fail();
  }
  if (listen(fd, kBacklog) != 0) {
    HJLOG(HLOG_ERROR, "failed to listen with errno %d", errno);
    return fail();
  }
  int size = kBufferSize;
  if (setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &size, sizeof size) != 0) {
    HJLOG(HLOG_ERROR, "failed to set send buffer size with errno %d", errno);
    return fail();
  }
  if (setsockopt(fd, SOL_SOCKET, SO_RCVBUF, &size, sizeof size) != 0) {
    HJLOG(HLOG_ERROR, "failed to set receive buffer size with errno %d", errno);
    return fail();
  }
  // The old listener is replaced only after the new one has passed each step above.
  if (d->listenFd >= 0) close(d->listenFd);
  d->listenFd = fd;
  return true;
}

bool HPipeLink::Connect() {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d == nullptr) {
    HJLOG(HLOG_ERROR, "d_HPipeLinkPrivate is nullptr");
    return false;
  }
  if (d->listenFd < 0) {
    HJLOG(HLOG_ERROR, "connect pipe without creating it.");
    return false;
  }
  for (;;) {
    int fd = accept4(d->listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (fd < 0) {
      HJLOG(HLOG_WARN, "open[%s] failed with errcode[%d]", d->name, errno);
      if (errno != EINTR) return false;
      // An interrupted accept is retried after 25 microseconds; other errors end the wait.
      struct timespec pause = {0, 25000};
      nanosleep(&pause, nullptr);
      continue;
    }
    struct ucred cred;
    socklen_t len = sizeof cred;
    // The kernel reports the peer's effective user, so the peer cannot choose it. A refused peer
    // is dropped and the loop waits for another, so even root is turned away unless this process
    // runs as root too.
    if (getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0 || cred.uid != geteuid()) {
      HJLOG(HLOG_WARN, "open[%s] refused a peer of another user", d->name);
      close(fd);
      continue;
    }
    // One connection is held at a time, so a newly accepted peer replaces the current one.
    if (d->connFd >= 0) close(d->connFd);
    d->connFd = fd;
    return true;
  }
}

bool HPipeLink::Open() {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d == nullptr) {
    HJLOG(HLOG_ERROR, "d_HPipeLinkPrivate is nullptr");
    return false;
  }
  int fd = socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) {
    HJLOG(HLOG_WARN, "open[%s] failed with errcode[%d]", d->name, errno);
    return false;
  }
  struct sockaddr_un addr;
  memset(&addr, 0, sizeof addr);
  addr.sun_family = AF_UNIX;
  if (d->name[0] == 0 || strcpy_s(addr.sun_path, kPathBound, d->name) != ZORVIC_OK) {
    if (d->name[0] == 0) errno = EINVAL;
    HJLOG(HLOG_ERROR, "failed to copy pipe name with errcode[%d]", errno);
    close(fd);
    return false;
  }
  if (connect(fd, reinterpret_cast<struct sockaddr*>(&addr), sizeof addr) != 0) {
    HJLOG(HLOG_ERROR, "failed to connect with errcode[%d]", errno);
    close(fd);
    return false;
  }
  // Swapping last means a failed Open leaves an existing connection in place.
  if (d->connFd >= 0) close(d->connFd);
  d->connFd = fd;
  return true;
}

int HPipeLink::Read(char* buffer, int size) {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d == nullptr) {
    HJLOG(HLOG_ERROR, "d_HPipeLinkPrivate is nullptr");
    return -1;
  }
  // A negative size becomes 0, because casting -1 to size_t would ask for a huge length. One recv
  // may return fewer bytes than asked, so callers that need a full message must loop. With no
  // connection the descriptor is -1 and the result is -1.
  ssize_t n = recv(d->connFd, buffer, size < 0 ? 0 : static_cast<size_t>(size), 0);
  if (n < 0) {
    if (errno == EINTR) HJLOG(HLOG_ERROR, "read interrupted.");
    return -1;
  }
  return static_cast<int>(n);
}

int HPipeLink::Write(const char* data, int length) {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d == nullptr) {
    HJLOG(HLOG_ERROR, "d_HPipeLinkPrivate is nullptr");
    return -1;
  }
  // A peer that went away gives -1, not a signal that ends the process.
  ssize_t n = send(d->connFd, data, length < 0 ? 0 : static_cast<size_t>(length), MSG_NOSIGNAL);
  if (n < 0) {
    if (errno == EINTR) HJLOG(HLOG_ERROR, "write interrupted.");
    return -1;
  }
  return static_cast<int>(n);
}

bool HPipeLink::Close() {
  HPipeLinkPrivate* d = d_HPipeLinkPrivate;
  if (d != nullptr && d->connFd >= 0) {
    close(d->connFd);
    // Without this reset the destructor would close the same number again, which may by then
    // belong to another open file.
    d->connFd = -1;
  }
  return true;
}
