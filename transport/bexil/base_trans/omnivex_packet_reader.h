// Reads datagrams from a socket for a visitor, as long as they come, but
// hands the loop back after a number of packets or a time budget.
#pragma once

#include <cstdint>
#include <limits>

#include "common/io_buffer.h"
#include "quic/base/weak_ptr.h"
#include "quic/core/quic_received_packet.h"
#include "quic/platform/quic_socket_address.h"
#include "socket/udp_socket_posix.h"

namespace bexil {

class OmnivexClock;

class PacketReaderVisitor {
 public:
  virtual ~PacketReaderVisitor() = default;
  // A socket error: reading stops.
  virtual void OnReadError(int error, const UdpSocketPosix* socket) = 0;
  // False stops reading.
  virtual bool OnPacket(const quic::QuicReceivedPacket& packet, const quic::QuicSocketAddress& local_address,
                        const quic::QuicSocketAddress& peer_address) = 0;
  // Around the datagrams read in one go: what they call for (one ACK for
  // all of them) may be sent at the end.
  virtual void OnReadBatchBegin() {}
  virtual void OnReadBatchEnd() {}
};

class OmnivexPacketReader {
 public:
  static constexpr int kReadBufferSize = 1472;

  OmnivexPacketReader(UdpSocketPosix* socket, OmnivexClock* clock, PacketReaderVisitor* visitor,
                      int yield_after_packets, int64_t yield_after_duration_us);
  ~OmnivexPacketReader();

  void StartReading();

 private:
  void OnReadComplete(int rv);
  // False when reading is to stop.
  bool ProcessReadResult(int rv);

  UdpSocketPosix* socket_;
  OmnivexClock* clock_;
  PacketReaderVisitor* visitor_;
  bool read_pending_ = false;
  int num_packets_read_ = 0;
  int yield_after_packets_;
  int64_t yield_after_duration_us_;
  int64_t yield_after_us_ = std::numeric_limits<int64_t>::max();
  RefPtr<SizedIoBuffer> read_buffer_;
  base::WeakPtrFactory<OmnivexPacketReader> weak_factory_{this};
};

}  // namespace bexil
