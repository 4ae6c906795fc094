// The concrete migration engine of a client session: probes a network with
// a fresh socket, moves the connection onto a new socket, and stops writing
// when no network is left.  It is the delegate of the writers it makes for
// probing, so a write error there ends the probe, not the connection.
#pragma once

#include <memory>

#include "quic_trans/connection_migration/migration_delegate.h"

namespace bexil {

class OmnivexMigrationEngine : public net::MigrateEngine, public PacketWriterDelegate {
 public:
  OmnivexMigrationEngine(quic::QuicSession* session, MigrationDelegate* delegate, const quic::QuicClock* clock,
                         int64_t read_yield_us, base::SequencedTaskRunner* task_runner,
                         const base::TickClock* tick_clock, net::NetworkHandle default_network);
  ~OmnivexMigrationEngine() override;

  int32_t StartProbing(net::NetworkHandle network, const quic::QuicSocketAddress& peer_address) override;
  int32_t Migrate(net::NetworkHandle network, const quic::QuicSocketAddress& peer_address,
                  bool close_session_on_error, bool cancel_matching_probe) override;
  void OnNoNewNetwork() override;
  bool MigrateToSocket(std::unique_ptr<UdpSocketPosix> socket, std::unique_ptr<OmnivexPacketReader> reader,
                       std::unique_ptr<OmnivexPacketWriter> writer);

  // PacketWriterDelegate, for probing writers.
  int HandleWriteError(int error, RefPtr<ReusablePacketBuffer> packet) override;
  void OnWriteError(int error) override;
  void OnWriteUnblocked() override {}

 private:
  void CloseOnError(quic::QuicErrorCode error);
  void ProbeFailed();

  MigrationDelegate* delegate_;
  net::NetworkHandle probing_network_ = net::kInvalidNetworkHandle;
  quic::QuicSocketAddress probing_peer_address_;
  base::WeakPtrFactory<OmnivexMigrationEngine> weak_factory_{this};
};

}  // namespace bexil
