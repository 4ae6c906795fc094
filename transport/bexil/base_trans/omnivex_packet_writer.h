// The QUIC kit's packet writer over a UdpSocketPosix, or, in io-delegate
// mode, over the application (every packet goes to the delegate).
#pragma once

#include <cstdint>
#include <memory>

#include "common/io_buffer.h"
#include "quic/base/weak_ptr.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_packet_writer.h"
#include "socket/udp_socket_posix.h"

namespace bexil {

class OmnivexClock;

class ReusablePacketBuffer : public IoBuffer {
 public:
  explicit ReusablePacketBuffer(size_t capacity) : IoBuffer(capacity), capacity_(capacity) {}
  size_t size() const { return size_; }
  void set_size(size_t size) { size_ = size; }
  size_t capacity() const { return capacity_; }
  uint32_t ssrc = 0;
  uint64_t packet_context = 0;

 private:
  size_t size_ = 0;
  size_t capacity_;
};

class PacketWriterDelegate {
 public:
  virtual ~PacketWriterDelegate() = default;
  // Tries the failed packet elsewhere: a byte count, ERR_IO_PENDING or an error.
  virtual int HandleWriteError(int error, RefPtr<ReusablePacketBuffer> packet) = 0;
  virtual void OnWriteError(int error) = 0;
  virtual void OnWriteUnblocked() = 0;
  // io-delegate mode: the packet for the application to carry.
  virtual int HandlePacketOut(const char* data, size_t length, uint32_t ssrc, uint64_t packet_context) {
    (void)data;
    (void)length;
    (void)ssrc;
    (void)packet_context;
    return 0;
  }
};

class OmnivexPacketWriter : public quic::QuicPacketWriter {
 public:
  static constexpr size_t kMaxPacketSize = 1452;
  static constexpr int kMaxRetries = 12;

  // Null socket: io-delegate mode (set a delegate before the first write).
  explicit OmnivexPacketWriter(UdpSocketPosix* socket);
  ~OmnivexPacketWriter() override;

  void set_delegate(PacketWriterDelegate* delegate) { delegate_ = delegate; }

  quic::WriteResult WritePacket(const char* buffer, size_t length, const quic::QuicIpAddress& self_address,
                                const quic::QuicSocketAddress& peer_address, quic::PerPacketOptions* options) override;
  bool IsWriteBlocked() const override { return force_write_blocked_ || write_in_progress_; }
  void SetWritable() override { write_in_progress_ = false; }
  quic::QuicByteCount GetMaxPacketSize(const quic::QuicSocketAddress&) const override { return kMaxPacketSize; }
  bool SupportsReleaseTime() const override { return false; }
  bool IsBatchMode() const override { return false; }
  quic::QuicPacketBuffer GetNextWriteLocation(const quic::QuicIpAddress&, const quic::QuicSocketAddress&) override {
    return {};
  }
  quic::WriteResult Flush() override { return quic::WriteResult(quic::WRITE_STATUS_OK, 0); }

  // Writes a given packet (a re-send on a new path); completion reaches the delegate.
  void WritePacketToSocket(RefPtr<ReusablePacketBuffer> packet);
  void SetForceWriteBlocked(bool blocked);

  int retry_count() const { return retry_count_; }
  const RefPtr<ReusablePacketBuffer>& packet() const { return packet_; }

 private:
  quic::WriteResult SendPacket();
  bool MaybeRetryAfterNoBufferSpace(int rv);
  // error_handled: the delegate was offered the failure on the way here.
  void OnWriteComplete(int rv, bool error_handled);
  void RetryWrite();

  UdpSocketPosix* socket_;
  PacketWriterDelegate* delegate_ = nullptr;
  RefPtr<ReusablePacketBuffer> packet_;
  bool write_in_progress_ = false;
  bool force_write_blocked_ = false;
  int retry_count_ = 0;
  std::unique_ptr<quic::QuicAlarm> retry_alarm_;
  OmnivexClock* clock_;
  base::WeakPtrFactory<OmnivexPacketWriter> weak_factory_{this};
};

}  // namespace bexil
