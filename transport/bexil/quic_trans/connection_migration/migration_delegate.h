// The session's side of connection migration, as the concrete engine sees
// it: the decision operations of the base engine, then the socket ones.
#pragma once

#include <memory>

#include "base_trans/omnivex_packet_reader.h"
#include "base_trans/omnivex_packet_writer.h"
#include "net/base/connection_migration/migrate_engine.h"
#include "socket/udp_socket_posix.h"

namespace bexil {

class MigrationDelegate : public net::MigrateEngineDelegate {
 public:
  virtual std::unique_ptr<UdpSocketPosix> CreateSocket() = 0;
  // 0, or -9 for any failure.
  virtual int ConfigureMigrationSocket(UdpSocketPosix* socket, const quic::QuicSocketAddress& peer_address,
                                       net::NetworkHandle network) = 0;
  virtual void OnPortProbeSucceeded(const quic::QuicSocketAddress& self_address,
                                    std::unique_ptr<UdpSocketPosix> socket,
                                    std::unique_ptr<OmnivexPacketWriter> writer,
                                    std::unique_ptr<OmnivexPacketReader> reader) = 0;
  virtual void AddSocketAndReader(std::unique_ptr<UdpSocketPosix> socket,
                                  std::unique_ptr<OmnivexPacketReader> reader) = 0;
  virtual void OnNetworkProbeSucceeded(net::NetworkHandle network, const quic::QuicSocketAddress& self_address,
                                       std::unique_ptr<UdpSocketPosix> socket,
                                       std::unique_ptr<OmnivexPacketWriter> writer,
                                       std::unique_ptr<OmnivexPacketReader> reader) = 0;
  // What new readers and writers report to: the session.
  virtual PacketReaderVisitor* ReaderVisitor() = 0;
  virtual PacketWriterDelegate* WriterDelegate() = 0;
  // The connection the engine switches.
  virtual quic::QuicConnection* Connection() = 0;
};

}  // namespace bexil
