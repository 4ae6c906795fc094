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
  if (errno == EAGAIN || errno == EWOULDBLOCK) {
    write_blocked_ = true;
    return WriteResult(WRITE_STATUS_BLOCKED, errno);
  }
  return WriteResult(errno == EMSGSIZE ? WRITE_STATUS_MSG_TOO_BIG : WRITE_STATUS_ERROR, errno);
}

}  // namespace quic
