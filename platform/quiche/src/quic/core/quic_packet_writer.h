// Writing datagrams: the writer interface the connection sends through, its
// per-packet options, and a writer over a UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quic/core/quic_time.h"
#include "quic/core/quic_types.h"
#include "quic/platform/quic_socket_address.h"

namespace quic {

struct PerPacketOptions {
  virtual ~PerPacketOptions() = default;
  virtual std::unique_ptr<PerPacketOptions> Clone() const { return std::make_unique<PerPacketOptions>(*this); }
  QuicTime::Delta release_time_delay = QuicTime::Delta::Zero();
  bool allow_burst = false;
  // Stream source of the packet's payload and a caller's context value,
  // carried to the writer untouched.
  uint32_t ssrc = 0;
  uint64_t packet_context = 0;
};

struct QuicPacketBuffer {
  char* buffer = nullptr;
  void (*release_buffer)(const char*) = nullptr;
};

class QuicPacketWriter {
 public:
  virtual ~QuicPacketWriter() = default;
  virtual WriteResult WritePacket(const char* buffer, size_t buf_len, const QuicIpAddress& self_address,
                                  const QuicSocketAddress& peer_address, PerPacketOptions* options) = 0;
  virtual bool IsWriteBlocked() const = 0;
  virtual void SetWritable() = 0;
  virtual QuicByteCount GetMaxPacketSize(const QuicSocketAddress& peer_address) const = 0;
  virtual bool SupportsReleaseTime() const = 0;
  virtual bool IsBatchMode() const = 0;
  virtual QuicPacketBuffer GetNextWriteLocation(const QuicIpAddress& self_address,
                                                const QuicSocketAddress& peer_address) = 0;
  virtual WriteResult Flush() = 0;
};

// sendto on a UDP socket it does not own.  EAGAIN blocks the writer until
// SetWritable; other errors come back as WRITE_STATUS_ERROR with errno.
class QuicDefaultPacketWriter : public QuicPacketWriter {
 public:
  explicit QuicDefaultPacketWriter(int fd) : fd_(fd) {}
  WriteResult WritePacket(const char* buffer, size_t buf_len, const QuicIpAddress& self_address,
                          const QuicSocketAddress& peer_address, PerPacketOptions* options) override;
  bool IsWriteBlocked() const override { return write_blocked_; }
  void SetWritable() override { write_blocked_ = false; }
  QuicByteCount GetMaxPacketSize(const QuicSocketAddress&) const override { return kMaxOutgoingPacketSize; }
  bool SupportsReleaseTime() const override { return false; }
  bool IsBatchMode() const override { return false; }
  QuicPacketBuffer GetNextWriteLocation(const QuicIpAddress&, const QuicSocketAddress&) override { return {}; }
  WriteResult Flush() override { return WriteResult(WRITE_STATUS_OK, 0); }
  int fd() const { return fd_; }

 private:
  int fd_;
  bool write_blocked_ = false;
};

// Collects the datagrams of one send pass and hands them to the kernel in
// as few system calls as it can: one sendmsg with UDP_SEGMENT for a run of
// datagrams to the same peer of one size (the last may be shorter), else
// sendmmsg.  A kernel that refuses segmentation (EIO, EINVAL) is not asked
// again.  Every datagram stays its own UDP datagram on the wire.
//
// WritePacket only queues (and sends what was queued before when the new
// datagram cannot join it); Flush sends the queue.  The connection flushes at
// the end of every pass.  A send that would block keeps the unsent datagrams
// queued and the writer blocked; the next Flush after SetWritable sends them.
class QuicBatchPacketWriter : public QuicPacketWriter {
 public:
  enum class SendMode { kSegmented, kMultiple, kSingle };
  explicit QuicBatchPacketWriter(int fd, SendMode mode = SendMode::kSegmented) : fd_(fd), mode_(mode) {}
  WriteResult WritePacket(const char* buffer, size_t buf_len, const QuicIpAddress& self_address,
                          const QuicSocketAddress& peer_address, PerPacketOptions* options) override;
  bool IsWriteBlocked() const override { return write_blocked_; }
  void SetWritable() override { write_blocked_ = false; }
  QuicByteCount GetMaxPacketSize(const QuicSocketAddress&) const override { return kMaxOutgoingPacketSize; }
  bool SupportsReleaseTime() const override { return false; }
  bool IsBatchMode() const override { return true; }
  QuicPacketBuffer GetNextWriteLocation(const QuicIpAddress&, const QuicSocketAddress&) override { return {}; }
  WriteResult Flush() override;

  int fd() const { return fd_; }
  // How the queue goes out now; falls from kSegmented when the kernel refuses.
  SendMode send_mode() const { return mode_; }
  size_t queued_datagrams() const { return sizes_.size(); }
  // System calls that sent datagrams, for benchmarks and tests.
  uint64_t send_calls() const { return send_calls_; }

  // A run holds at most this many datagrams and bytes (the kernel's limits
  // for one segmented send).
  static constexpr size_t kMaxBatchDatagrams = 64;
  static constexpr size_t kMaxBatchBytes = 65000;

 private:
  bool CanJoin(size_t length, const QuicSocketAddress& peer) const;
  // Sends queued datagrams from the front; a send that would block or fails
  // leaves the rest queued.
  WriteResult SendQueued();
  int SendSegmented(size_t count);
  int SendMultiple(size_t count);
  int SendSingle();
  void DropFront(size_t count);

  int fd_;
  SendMode mode_;
  bool write_blocked_ = false;
  uint64_t send_calls_ = 0;
  QuicSocketAddress peer_;
  std::string bytes_;          // queued datagrams back to back
  std::vector<size_t> sizes_;  // their lengths
};

}  // namespace quic
