// A connected, non-blocking UDP socket on the engine's loop.  Reads and
// writes are tried at once; only one that would block waits for the engine
// to report the descriptor ready, and completes through its callback.
#pragma once

#include <cstdint>
#include <memory>

#include "bexil/omnivex_engine.h"
#include "common/io_buffer.h"
#include "common/ip_endpoint.h"
#include "quic/base/callback.h"
#include "quic/base/weak_ptr.h"

namespace bexil {

using CompletionCallback = base::OnceCallback<void(int)>;

class UdpSocketPosix : public OmnivexIoEventHandler {
 public:
  UdpSocketPosix();
  ~UdpSocketPosix() override;
  UdpSocketPosix(const UdpSocketPosix&) = delete;
  UdpSocketPosix& operator=(const UdpSocketPosix&) = delete;

  // A byte count, ERR_MSG_TOO_BIG for a truncated datagram, ERR_IO_PENDING
  // (the callback follows), or another net error.
  virtual int Read(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback);
  virtual int Write(RefPtr<IoBuffer> buffer, int length, CompletionCallback callback);
  virtual int SetReceiveBufferSize(int bytes);
  virtual int SetSendBufferSize(int bytes);
  // dscp in the low 6 bits: the TOS (and on IPv6 the traffic class) byte.
  virtual int SetDiffServCodePoint(int dscp);

  // AF_INET or AF_INET6.
  int Open(int family);
  int Connect(const IpEndPoint& peer);
  int GetPeerAddress(IpEndPoint* out);
  int GetLocalAddress(IpEndPoint* out);
  int64_t GetNetworkHandle() const { return network_handle_; }
  // After Open, before Connect: the socket's packets use that network.
  int BindToNetwork(int64_t network);
  // Pending callbacks are dropped, never run.
  void Close();
  void OnIoEvent(int fd, unsigned int events) override;

  int fd() const { return fd_; }
  int events() const { return events_; }

 private:
  int DoRead(IoBuffer* buffer, int length);
  int DoWrite(IoBuffer* buffer, int length);
  int ChangeInterest(int events);

  int events_ = 0;
  int fd_ = -1;
  uint32_t check_word_ = 0;
  int64_t network_handle_ = -1;
  int family_ = 0;
  bool connected_ = false;
  std::unique_ptr<IpEndPoint> local_address_;
  std::unique_ptr<IpEndPoint> peer_address_;
  RefPtr<IoBuffer> read_buffer_;
  int read_length_ = 0;
  RefPtr<IoBuffer> write_buffer_;
  int write_length_ = 0;
  CompletionCallback read_callback_;
  CompletionCallback write_callback_;
  base::WeakPtrFactory<UdpSocketPosix> weak_factory_{this};
};

}  // namespace bexil
