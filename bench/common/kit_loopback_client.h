// The kit's own client on the kit's own event loop, on a fresh socket on
// 127.0.0.1, towards our peer program on the same host.
#pragma once

#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace benchkit {

// Binds a UDP socket to a loopback port chosen by the kernel and runs a QuicPeerClient over it.
// Outgoing packets leave through writer_, and incoming ones reach the client from a read callback
// registered with the event loop. That callback captures this, so the object can be neither copied
// nor assigned and unregisters the socket before its members go. The loop and crypto config are
// taken by reference, and the loop must outlive this object.
class KitLoopbackClient {
 public:
  KitLoopbackClient(quic::QuicEventLoop& loop, quic::QuicCryptoClientConfig& crypto, int port,
                    quic::QuicPeerClient::Options options = {})
      : loop_(loop),
        socket_(),
        self_(socket_.address()),
        writer_(socket_.fd),
        client_(loop.helper(), loop.alarm_factory(), &writer_, self_,
                quic::QuicSocketAddress(quic::QuicIpAddress::Loopback4(), static_cast<uint16_t>(port)), &crypto,
                WithPeer(options, port)) {
    loop_.AddSocket(socket_.fd, [this](int s) {
      char buf[quic::kMaxIncomingPacketSize];
      // At most 64 datagrams are taken per call, so a busy socket cannot hold the loop. The socket
      // is non-blocking, so an empty queue ends the batch with a negative result.
      for (int n = 0; n < 64; ++n) {
        sockaddr_storage from{};
        socklen_t from_len = sizeof from;
        const ssize_t got = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
        if (got < 0) break;
        client_.ProcessPacket(self_, quic::QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), from_len),
                              quic::QuicReceivedPacket(buf, static_cast<size_t>(got), loop_.clock()->Now()));
      }
    });
  }
  ~KitLoopbackClient() {
    // Closing comes first, while writer and socket still exist to carry the close packet.
    if (client_.connection()->connected())
      client_.connection()->CloseConnection(quic::QUIC_NO_ERROR, "done", quic::SEND_CONNECTION_CLOSE_PACKET);
    loop_.RemoveSocket(socket_.fd);
  }
  KitLoopbackClient(const KitLoopbackClient&) = delete;
  KitLoopbackClient& operator=(const KitLoopbackClient&) = delete;

  quic::QuicPeerClient& client() { return client_; }

 private:
  // Closed after the client and its writer have gone.
  struct Socket {
    Socket() {
      fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
      // The port stays zero, which lets the kernel pick a free one; getsockname then reads back
      // the actual address.
      sockaddr_in a{};
      a.sin_family = AF_INET;
      a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
      bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
      len = sizeof bound;
      getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
    }
    ~Socket() {
      if (fd >= 0) close(fd);
    }
    quic::QuicSocketAddress address() const { return quic::QuicSocketAddress(reinterpret_cast<const sockaddr*>(&bound), len); }
    int fd = -1;
    sockaddr_in bound{};
    socklen_t len = 0;
  };
  static quic::QuicPeerClient::Options WithPeer(quic::QuicPeerClient::Options o, int port) {
    o.host = "127.0.0.1";
    o.port = static_cast<uint16_t>(port);
    return o;
  }

  // Members are initialised in this order: self_ needs the bound address and writer_ the
  // descriptor from socket_.
  quic::QuicEventLoop& loop_;
  Socket socket_;
  quic::QuicSocketAddress self_;
  quic::QuicDefaultPacketWriter writer_;
  quic::QuicPeerClient client_;
};

}  // namespace benchkit
