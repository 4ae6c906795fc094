// Writing datagrams: the writer interface the connection sends through, its
// per-packet options, and a writer over a UDP socket.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>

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

}  // namespace quic
