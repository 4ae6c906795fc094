// A forked child reports a failed exec to its parent through a close-on-exec
// pipe: the pipe closes empty when the exec succeeded, or carries the errno.
#ifndef KRX_EXEC_REPORT_H
#define KRX_EXEC_REPORT_H

#include <cerrno>
#include <unistd.h>

// In the child, after the exec returned: async-signal-safe.
inline void KrxReportExecFailure(int writeFd) {
  int err = errno;
  (void)!write(writeFd, &err, sizeof err);
}

// In the parent, after closing its write end: 0 when the child's exec
// succeeded, else the child's errno. Closes readFd.
inline int KrxAwaitExec(int readFd) {
  int err = 0;
  ssize_t n;
  do {
    n = read(readFd, &err, sizeof err);
  } while (n < 0 && errno == EINTR);
  close(readFd);
  return n > 0 ? (err != 0 ? err : EIO) : 0;
}

#endif
