/*
 * Sends UDP datagrams through a socket, either with one sendto per packet or gathered into
 * batches. The batch writer copies each datagram to the end of bytes_ and its length to sizes_;
 * the two must stay in step, since the send functions find datagram boundaries by adding up
 * lengths. SendQueued picks the system call by mode_, falls back to a simpler one when the kernel
 * refuses, and takes what was sent off the front. After EAGAIN either writer is marked blocked
 * until SetWritable.
 */
#include "quic/core/quic_packet_writer.h"

#include <cerrno>
#include <sys/socket.h>

namespace quic {

WriteResult QuicDefaultPacketWriter::WritePacket(const char* buffer, size_t buf_len, const QuicIpAddress&,
                                                 const QuicSocketAddress& peer_address, PerPacketOptions*) {
  sockaddr_storage to = peer_address.generic_address();
  ssize_t n;
  do {
    n = sendto(fd_, buffer, buf_len, 0, reinterpret_cast<const sockaddr*>(&to),
               peer_address.generic_address_length());
  } while (n < 0 && errno == EINTR);
  if (n >= 0) return WriteResult(WRITE_STATUS_OK, static_cast<int>(n));
  // Nothing is stored here, so the plain BLOCKED status leaves the packet with the caller, who has
  // to send it again.
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    write_blocked_ = true;
    return WriteResult(WRITE_STATUS_BLOCKED, errno);
  }
  return WriteResult(errno == EMSGSIZE ? WRITE_STATUS_MSG_TOO_BIG : WRITE_STATUS_ERROR, errno);
}

}  // namespace quic

// ---------------------------------------------------------------------------

#include <netinet/in.h>
#include <netinet/udp.h>
#include <sys/uio.h>

#include <algorithm>
#include <cstring>

#ifndef UDP_SEGMENT
#define UDP_SEGMENT 103
#endif
#ifndef SOL_UDP
#define SOL_UDP 17
#endif

namespace quic {

namespace {

WriteStatus StatusForErrno(int error) { return error == EMSGSIZE ? WRITE_STATUS_MSG_TOO_BIG : WRITE_STATUS_ERROR; }

}  // namespace

// In segmented mode a short datagram closes the run: after 1200, 1200 and 800 bytes nothing more
// can join, because the last length no longer equals the first. A 1300-byte datagram cannot follow
// a 1200-byte one either.
bool QuicBatchPacketWriter::CanJoin(size_t length, const QuicSocketAddress& peer) const {
  if (sizes_.empty()) return true;
  if (!(peer == peer_) || sizes_.size() >= kMaxBatchDatagrams || bytes_.size() + length > kMaxBatchBytes) return false;
  if (mode_ != SendMode::kSegmented) return true;
  // One segment size for the run; only its last datagram may be shorter.
  return length <= sizes_.front() && sizes_.back() == sizes_.front();
}

WriteResult QuicBatchPacketWriter::WritePacket(const char* buffer, size_t buf_len, const QuicIpAddress&,
                                               const QuicSocketAddress& peer_address, PerPacketOptions*) {
  // A blocked writer refuses new datagrams, so the queue left by the blocked send does not grow.
  if (write_blocked_) return WriteResult(WRITE_STATUS_BLOCKED, EAGAIN);
  if (!CanJoin(buf_len, peer_address)) {
    const WriteResult r = SendQueued();
    // This datagram was not taken: the caller keeps it.
    if (r.status == WRITE_STATUS_BLOCKED_DATA_BUFFERED) return WriteResult(WRITE_STATUS_BLOCKED, EAGAIN);
    if (r.status != WRITE_STATUS_OK) return r;
  }
  // The whole queue shares one destination, so peer_ may change only while the queue is empty.
  if (sizes_.empty()) peer_ = peer_address;
  bytes_.append(buffer, buf_len);
  sizes_.push_back(buf_len);
  return WriteResult(WRITE_STATUS_OK, static_cast<int>(buf_len));
}

WriteResult QuicBatchPacketWriter::Flush() {
  if (sizes_.empty()) return WriteResult(WRITE_STATUS_OK, 0);
  if (write_blocked_) return WriteResult(WRITE_STATUS_BLOCKED_DATA_BUFFERED, EAGAIN);
  return SendQueued();
}

WriteResult QuicBatchPacketWriter::SendQueued() {
  size_t total = 0;
  while (!sizes_.empty()) {
    int sent;
    if (mode_ == SendMode::kSegmented) {
      sent = SendSegmented(sizes_.size());
      // Segmentation refused (no checksum offload, a socket without UDP
      // checksums, an old kernel): send datagram by datagram from now on.
      if ((sent == -EIO || sent == -EINVAL || sent == -ENOPROTOOPT) && sizes_.size() > 1) {
        // Only reached with two or more datagrams, because a lone one is sent without the segment
        // option and its error has another cause. Nothing has been dropped yet, so the loop
        // retries the same queue.
        mode_ = SendMode::kMultiple;
        continue;
      }
    } else if (mode_ == SendMode::kMultiple) {
      sent = SendMultiple(sizes_.size());
      if (sent == -ENOSYS) {
        mode_ = SendMode::kSingle;
        continue;
      }
    } else {
      sent = SendSingle();
    }
    if (sent < 0) {
      const int error = -sent;
      if (error == EAGAIN || error == EWOULDBLOCK) {
        write_blocked_ = true;
        return WriteResult(WRITE_STATUS_BLOCKED_DATA_BUFFERED, error);
      }
      // The datagram that failed is dropped; a failed run goes with it.
      DropFront(mode_ == SendMode::kSegmented ? sizes_.size() : 1);
      return WriteResult(StatusForErrno(error), error);
    }
    // The lengths are summed before DropFront erases them. sendmmsg may take fewer datagrams than
    // offered, and the loop then continues with the rest.
    for (int i = 0; i < sent; ++i) total += sizes_[i];
    DropFront(static_cast<size_t>(sent));
  }
  return WriteResult(WRITE_STATUS_OK, static_cast<int>(total));
}

int QuicBatchPacketWriter::SendSegmented(size_t count) {
  sockaddr_storage to = peer_.generic_address();
  iovec iov{bytes_.data(), 0};
  for (size_t i = 0; i < count; ++i) iov.iov_len += sizes_[i];
  msghdr msg{};
  msg.msg_name = &to;
  msg.msg_namelen = peer_.generic_address_length();
  msg.msg_iov = &iov;
  msg.msg_iovlen = 1;
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(uint16_t))] = {};
  if (count > 1) {
    msg.msg_control = control;
    msg.msg_controllen = sizeof control;
    cmsghdr* c = CMSG_FIRSTHDR(&msg);
    c->cmsg_level = SOL_UDP;
    c->cmsg_type = UDP_SEGMENT;
    c->cmsg_len = CMSG_LEN(sizeof(uint16_t));
    // The kernel cuts the joined bytes at this size: 1200, 1200 and 800 go in as 3200 bytes and
    // leave as three datagrams. The cast loses nothing, since a run of two or more holds at most
    // 65000 bytes.
    const uint16_t segment = static_cast<uint16_t>(sizes_.front());
    std::memcpy(CMSG_DATA(c), &segment, sizeof segment);
  }
  ssize_t n;
  do {
    n = sendmsg(fd_, &msg, 0);
  } while (n < 0 && errno == EINTR);
  ++send_calls_;
  return n < 0 ? -errno : static_cast<int>(count);
}

int QuicBatchPacketWriter::SendMultiple(size_t count) {
  sockaddr_storage to = peer_.generic_address();
  iovec iov[kMaxBatchDatagrams];
  mmsghdr msgs[kMaxBatchDatagrams];
  count = std::min(count, kMaxBatchDatagrams);
  size_t offset = 0;
  for (size_t i = 0; i < count; ++i) {
    // Each entry points into bytes_, so the queue must not change until the call returns.
    iov[i] = {bytes_.data() + offset, sizes_[i]};
    offset += sizes_[i];
    msgs[i] = {};
    msgs[i].msg_hdr.msg_name = &to;
    msgs[i].msg_hdr.msg_namelen = peer_.generic_address_length();
    msgs[i].msg_hdr.msg_iov = &iov[i];
    msgs[i].msg_hdr.msg_iovlen = 1;
  }
  int n;
  do {
    n = sendmmsg(fd_, msgs, static_cast<unsigned>(count), 0);
  } while (n < 0 && errno == EINTR);
  ++send_calls_;
  return n < 0 ? -errno : n;
}

int QuicBatchPacketWriter::SendSingle() {
  sockaddr_storage to = peer_.generic_address();
  ssize_t n;
  do {
    n = sendto(fd_, bytes_.data(), sizes_.front(), 0, reinterpret_cast<const sockaddr*>(&to),
               peer_.generic_address_length());
  } while (n < 0 && errno == EINTR);
  ++send_calls_;
  return n < 0 ? -errno : 1;
}

void QuicBatchPacketWriter::DropFront(size_t count) {
  count = std::min(count, sizes_.size());
  size_t bytes = 0;
  for (size_t i = 0; i < count; ++i) bytes += sizes_[i];
  bytes_.erase(0, bytes);
  sizes_.erase(sizes_.begin(), sizes_.begin() + static_cast<std::ptrdiff_t>(count));
}

}  // namespace quic
