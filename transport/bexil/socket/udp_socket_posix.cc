/*
 * Tries each datagram read or write at once on a non-blocking descriptor and parks it only when
 * the kernel would block. A parked operation leaves its buffer, length and callback in the members
 * and its bit in events_; OnIoEvent later repeats the system call, clears that state and runs the
 * callback with the result. One read and one write may wait side by side, sharing the descriptor
 * and the interest mask. Open comes first, since it creates the descriptor and registers it with
 * the engine; the address getters answer only after Connect.
 */
#include "socket/udp_socket_posix.h"

#include "net/base/network_change_notifier.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base_trans/omnivex_engine_impl.h"
#include "common/net_errors.h"
#include "quic/base/logging.h"

namespace bexil {
namespace {

// Catches a descriptor overwritten behind the socket's back.
constexpr uint32_t kCheckMask = 0x5a3c96e1u;

int RecvInto(int fd, IoBuffer* buffer, int length) {
  iovec iov{buffer->data(), static_cast<size_t>(length)};
  sockaddr_storage from;
  msghdr msg{};
  msg.msg_name = &from;
  msg.msg_namelen = sizeof from;
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  ssize_t rv;
  do {
    rv = recvmsg(fd, &msg, 0);
  } while (rv < 0 && errno == EINTR);
  if (rv < 0) return MapSystemError(errno);
  // The kernel discards what does not fit: a 1,500-byte datagram read into 1,200 bytes gives rv
  // 1200 with MSG_TRUNC set, and the cut packet must not pass for a whole one.
  if (msg.msg_flags & MSG_TRUNC) return ERR_MSG_TOO_BIG;
  // Zero is an empty datagram here, not an end of stream.
  return static_cast<int>(rv);
}

}  // namespace

UdpSocketPosix::UdpSocketPosix() = default;

UdpSocketPosix::~UdpSocketPosix() { Close(); }

int UdpSocketPosix::Open(int family) {
  family_ = family;
  fd_ = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd_ < 0) return MapSystemError(errno);
  // Descriptor 5 gives 0x5a3c96e4. Close recomputes the word and aborts on a mismatch rather than
  // close a descriptor that belongs to someone else.
  check_word_ = static_cast<uint32_t>(fd_) ^ kCheckMask;
  const int flags = fcntl(fd_, F_GETFL);
  int rv = flags < 0 ? -1 : 0;
  // F_SETFL replaces the status flags, so the current ones are read first and kept.
  if (rv == 0 && !(flags & O_NONBLOCK)) {
    do {
      rv = fcntl(fd_, F_SETFL, flags | O_NONBLOCK);
    } while (rv < 0 && errno == EINTR);
  }
  if (rv < 0) {
    // Taken before Close, whose own system calls may overwrite errno.
    const int r = MapSystemError(errno);
    Close();
    return r;
  }
  // Exceptions only, until a read or write has to wait.
  if (OmnivexEngineImpl::Get()->AddIoEvent(fd_, 0, this) != 0) {
    Close();
    return ERR_ACCESS_DENIED;
  }
  events_ = 0;
  return OK;
}

// On UDP this sends nothing: it fixes the peer, so that DoWrite needs no address and datagrams
// from other sources are not delivered.
int UdpSocketPosix::Connect(const IpEndPoint& peer) {
  sockaddr_storage storage{};
  socklen_t length = sizeof storage;
  if (!peer.ToSockAddr(reinterpret_cast<sockaddr*>(&storage), &length)) return ERR_ADDRESS_INVALID;
  int rv;
  do {
    rv = connect(fd_, reinterpret_cast<sockaddr*>(&storage), length);
  } while (rv < 0 && errno == EINTR);
  if (rv < 0) return MapSystemError(errno);
  peer_address_ = std::make_unique<IpEndPoint>(peer);
  connected_ = true;
  return OK;
}

int UdpSocketPosix::DoRead(IoBuffer* buffer, int length) { return RecvInto(fd_, buffer, length); }

int UdpSocketPosix::DoWrite(IoBuffer* buffer, int length) {
  ssize_t rv;
  do {
    rv = send(fd_, buffer->data(), static_cast<size_t>(length), 0);
  } while (rv < 0 && errno == EINTR);
  if (rv < 0) return MapSystemError(errno);
  return static_cast<int>(rv);
}

// The callback is kept only when ERR_IO_PENDING is returned; any other result is final and the
// callback never runs. A second Read while one waits aborts the process.
int UdpSocketPosix::Read(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback) {
  if (read_callback_) LOG(FATAL) << "a read is pending already";
  const int rv = DoRead(buffer.get(), length);
  if (rv != ERR_IO_PENDING) return rv;
  // Asked for before anything is stored, so that after a failure read_callback_ is still empty and
  // a later Read passes the check above.
  if (ChangeInterest(events_ | OmnivexEngine::kRead) != 0) {
    LOG(ERROR) << "ModifyEvent failed on read";
    // Nothing is kept pending: a definite failure, never "pending".
    return ERR_FAILED;
  }
  read_buffer_ = std::move(buffer);
  read_length_ = length;
  read_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

int UdpSocketPosix::Write(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback) {
  if (write_callback_) LOG(FATAL) << "a write is pending already";
  const int rv = DoWrite(buffer.get(), length);
  if (rv != ERR_IO_PENDING) return rv;
  if (ChangeInterest(events_ | OmnivexEngine::kWrite) != 0) {
    LOG(ERROR) << "ModifyEvent failed on write";
    return ERR_FAILED;
  }
  write_buffer_ = std::move(buffer);
  write_length_ = length;
  write_callback_ = std::move(callback);
  return ERR_IO_PENDING;
}

// Replaces the whole mask, so callers pass events_ with one bit added or removed; otherwise a
// waiting read would cancel a waiting write's interest.
int UdpSocketPosix::ChangeInterest(int events) {
  events_ = events;
  if (OmnivexEngineImpl::Get()->ModifyIoEvent(fd_, static_cast<unsigned>(events)) != 0) {
    LOG(ERROR) << "ModifyEpollEvent get error: " << MapSystemError(errno);
    return -1;
  }
  return 0;
}

void UdpSocketPosix::OnIoEvent(int, unsigned int events) {
  base::WeakPtr<UdpSocketPosix> alive = weak_factory_.GetWeakPtr();
  if ((events & OmnivexEngine::kRead) && read_callback_) {
    const int rv = DoRead(read_buffer_.get(), read_length_);
    // If the retry would block again, the operation and its interest stay as they are for the next
    // event.
    if (rv != ERR_IO_PENDING) {
      read_buffer_.reset();
      read_length_ = 0;
      ChangeInterest(events_ & ~static_cast<int>(OmnivexEngine::kRead));
      // Moved out, with the pending state already cleared, so that the callback may start the next
      // Read itself.
      CompletionCallback cb = std::move(read_callback_);
      std::move(cb).Run(rv);
      if (!alive) return;  // the callback closed and destroyed the socket
    }
  }
  if ((events & OmnivexEngine::kWrite) && write_callback_) {
    const int rv = DoWrite(write_buffer_.get(), write_length_);
    if (rv != ERR_IO_PENDING) {
      write_buffer_.reset();
      write_length_ = 0;
      ChangeInterest(events_ & ~static_cast<int>(OmnivexEngine::kWrite));
      CompletionCallback cb = std::move(write_callback_);
      // No member is touched after this, so the callback may destroy the socket here too.
      std::move(cb).Run(rv);
    }
  }
}

int UdpSocketPosix::GetPeerAddress(IpEndPoint* out) {
  if (!connected_) return ERR_SOCKET_NOT_CONNECTED;
  if (!peer_address_) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getpeername(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return MapSystemError(errno);
    auto address = std::make_unique<IpEndPoint>();
    if (!address->FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length)) return ERR_ADDRESS_INVALID;
    peer_address_ = std::move(address);
  }
  *out = *peer_address_;
  return OK;
}

// The kernel settles the local address and port by the time of connect; the first call asks for
// them and later ones use the cached copy.
int UdpSocketPosix::GetLocalAddress(IpEndPoint* out) {
  if (!connected_) return ERR_SOCKET_NOT_CONNECTED;
  if (!local_address_) {
    sockaddr_storage storage{};
    socklen_t length = sizeof storage;
    if (getsockname(fd_, reinterpret_cast<sockaddr*>(&storage), &length) != 0) return MapSystemError(errno);
    auto address = std::make_unique<IpEndPoint>();
    if (!address->FromSockAddr(reinterpret_cast<sockaddr*>(&storage), length)) return ERR_ADDRESS_INVALID;
    local_address_ = std::move(address);
  }
  *out = *local_address_;
  return OK;
}

int UdpSocketPosix::SetReceiveBufferSize(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &bytes, sizeof bytes) == -1) return MapSystemError(errno);
  return OK;
}

int UdpSocketPosix::SetSendBufferSize(int bytes) {
  if (setsockopt(fd_, SOL_SOCKET, SO_SNDBUF, &bytes, sizeof bytes) == -1) return MapSystemError(errno);
  return OK;
}

int UdpSocketPosix::SetDiffServCodePoint(int dscp) {
  // The code point fills the upper six bits of the byte: 46 becomes 184.
  const int tos = dscp << 2;
  int rv = setsockopt(fd_, IPPROTO_IP, IP_TOS, &tos, sizeof tos);
  if (family_ == AF_INET6) rv = setsockopt(fd_, IPPROTO_IPV6, IPV6_TCLASS, &tos, sizeof tos);
  if (rv != 0) return MapSystemError(errno);
  return OK;
}

void UdpSocketPosix::Close() {
  if (fd_ < 0) return;
  read_buffer_.reset();
  read_length_ = 0;
  read_callback_.Reset();
  write_buffer_.reset();
  write_length_ = 0;
  write_callback_.Reset();
  // Before close, because the kernel may hand the same number to the next descriptor opened.
  OmnivexEngineImpl::Get()->RemoveIoEvent(fd_);
  if (check_word_ != (static_cast<uint32_t>(fd_) ^ kCheckMask)) LOG(FATAL) << "socket descriptor corrupted";
  if (close(fd_) != 0 && errno != EINTR) LOG(FATAL) << "close failed: " << std::strerror(errno);
  connected_ = false;
  fd_ = -1;
  family_ = 0;
  events_ = 0;
}

int UdpSocketPosix::BindToNetwork(int64_t network) {
  if (fd_ < 0) return ERR_SOCKET_NOT_CONNECTED;
  const int rv = net::BindSocketToNetwork(fd_, family_, network);
  if (rv == 0) network_handle_ = network;
  return rv;
}

}  // namespace bexil
