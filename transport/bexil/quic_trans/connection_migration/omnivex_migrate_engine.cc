/*
 * Moves a session to a new socket, either after probing the path or at once. StartProbing wraps a
 * new socket, reader and writer in a context for the connection's path validation, whose result
 * goes to the delegate. Migrate builds the same three objects and passes them to MigrateToSocket,
 * which installs them and lets writing begin from a posted task. Both refuse before opening a
 * socket when the peer has supplied no unused connection id. Posted tasks hold weak pointers, so
 * they do nothing once the engine is gone.
 */
#include "quic_trans/connection_migration/omnivex_migrate_engine.h"

#include "common/net_errors.h"
#include "event/omnivex_alarm.h"
#include "quic/base/logging.h"

namespace bexil {

namespace {

// Ten seconds.
constexpr int64_t kNoNewNetworkTimeoutUs = 10000000;
constexpr size_t kMaxReadersPerSession = 5;

// A probe's new path: it owns the socket, reader and writer until a result
// hands them on (or drops them).
class ProbeContext : public quic::QuicPathValidationContext {
 public:
  // The peer address is passed twice because it also serves as the effective peer address.
  ProbeContext(const quic::QuicSocketAddress& self, const quic::QuicSocketAddress& peer, net::NetworkHandle network,
               std::unique_ptr<UdpSocketPosix> socket, std::unique_ptr<OmnivexPacketWriter> writer,
               std::unique_ptr<OmnivexPacketReader> reader)
      : quic::QuicPathValidationContext(self, peer, peer, network),
        socket(std::move(socket)),
        writer(std::move(writer)),
        reader(std::move(reader)) {}
  ~ProbeContext() override {
    // The reader goes before the socket it reads.
    reader.reset();
    // The writer was built on the same raw socket pointer, so it goes before the socket too.
    writer.reset();
    socket.reset();
  }
  quic::QuicPacketWriter* WriterToUse() override { return writer.get(); }
  std::unique_ptr<UdpSocketPosix> socket;
  std::unique_ptr<OmnivexPacketWriter> writer;
  std::unique_ptr<OmnivexPacketReader> reader;
};

// Turns a validation result into the matching delegate call. The kind of migration is fixed when
// the probe starts, so a later change of cause does not redirect the result.
class ProbeResult : public quic::QuicPathValidationResultDelegate {
 public:
  ProbeResult(MigrationDelegate* delegate, bool port_migration)
      : delegate_(delegate), port_migration_(port_migration) {}
  void OnPathValidationSuccess(std::unique_ptr<quic::QuicPathValidationContext> context, quic::QuicTime) override {
    // The cast holds because StartProbing pairs this class with a ProbeContext. After the moves
    // below, the context is destroyed with empty pointers and closes nothing.
    auto* probe = static_cast<ProbeContext*>(context.get());
    if (port_migration_) {
      delegate_->OnPortProbeSucceeded(probe->self_address(), std::move(probe->socket), std::move(probe->writer),
                                      std::move(probe->reader));
    } else {
      delegate_->OnNetworkProbeSucceeded(probe->network(), probe->self_address(), std::move(probe->socket),
                                         std::move(probe->writer), std::move(probe->reader));
    }
  }
  void OnPathValidationFailure(std::unique_ptr<quic::QuicPathValidationContext> context) override {
    // The context still owns the socket, reader and writer here; they are released when it goes
    // out of scope, after the delegate has been told.
    delegate_->OnProbeFailure(context->network(), context->peer_address());
  }

 private:
  MigrationDelegate* delegate_;
  bool port_migration_;
};

constexpr const char* kNoUnusedIdText = "No unused connection id of the peer";

}  // namespace

OmnivexMigrationEngine::OmnivexMigrationEngine(quic::QuicSession* session, MigrationDelegate* delegate,
                                               const quic::QuicClock* clock, int64_t read_yield_us,
                                               base::SequencedTaskRunner* task_runner,
                                               const base::TickClock* tick_clock, net::NetworkHandle default_network)
    : net::MigrateEngine(delegate, session, clock, read_yield_us, task_runner, tick_clock, default_network),
      delegate_(delegate) {
  LOG(INFO) << "wavelane MigrationEngine start";
}

// Cuts off the tasks and the timer still waiting before the engine's members are destroyed.
OmnivexMigrationEngine::~OmnivexMigrationEngine() { weak_factory_.InvalidateWeakPtrs(); }

// Returns pending when a validation was started or is already running, and an internal error when
// no id is left or the socket cannot be configured. The outcome itself arrives later through
// ProbeResult.
int32_t OmnivexMigrationEngine::StartProbing(net::NetworkHandle network, const quic::QuicSocketAddress& peer) {
  LOG(INFO) << "wavelane StartProbing:" << peer.ToString();
  quic::QuicConnection* connection = delegate_->Connection();
  // A repeated request for the same path joins the running validation instead of opening a second
  // socket.
  if (connection->IsValidatingPath(network, peer)) return net::kProbingPending;
  if (!connection->HasUnusedPeerConnectionId()) {
    LOG(WARNING) << "wavelane StartProbing refused: " << kNoUnusedIdText;
    RecordStatus(net::kStatusNoUnusedConnectionId, kNoUnusedIdText);
    return net::kProbingInternalError;
  }
  std::unique_ptr<UdpSocketPosix> socket = delegate_->CreateSocket();
  if (delegate_->ConfigureMigrationSocket(socket.get(), peer, network) != 0) {
    RecordStatus(net::kStatusSocketConfigurationFailed, "Socket configuration failed");
    return net::kProbingInternalError;
  }
  // The reader and the writer keep the raw socket pointer. Moving the unique_ptr into the context
  // later does not move the socket, so that pointer stays valid.
  auto reader = std::make_unique<OmnivexPacketReader>(socket.get(), OmnivexClock::Get(), delegate_->ReaderVisitor(),
                                                      packets_per_read_, read_yield_us_);
  reader->StartReading();
  // Kept for ProbeFailed, which is reached from a write error and has no context to take them
  // from.
  probing_network_ = network;
  probing_peer_address_ = peer;
  auto writer = std::make_unique<OmnivexPacketWriter>(socket.get());
  // While probing, write errors come to the engine and fail only the probe; in Migrate the new
  // writer reports to the session's delegate instead.
  writer->set_delegate(this);
  LOG(INFO) << "wavelane Migrate MigrateToSocket";
  // The address has to be read before the socket is moved into the context.
  IpEndPoint local;
  socket->GetLocalAddress(&local);
  auto context = std::make_unique<ProbeContext>(ToQuicSocketAddress(local), peer, network, std::move(socket),
                                                std::move(writer), std::move(reader));
  connection->ValidatePath(std::move(context), std::make_unique<ProbeResult>(
                                                   delegate_, migration_cause_ == net::kCausePortMigrationOnPathDegrading));
  return net::kProbingPending;
}

// Both branches close silently with the same network error; the flag only selects which of the
// delegate's close operations is used.
void OmnivexMigrationEngine::CloseOnError(quic::QuicErrorCode error) {
  if (migrate_on_network_change_)
    delegate_->CloseSessionForMigration(ERR_NETWORK_CHANGED, error, quic::SILENT_CLOSE);
  else
    delegate_->CloseSession(ERR_NETWORK_CHANGED, error, quic::SILENT_CLOSE);
}

// Switches the connection to a new socket without validating the path first. On failure the
// session is closed only if close_session_on_error is set; otherwise the caller has just the
// return value to act on.
int32_t OmnivexMigrationEngine::Migrate(net::NetworkHandle network, const quic::QuicSocketAddress& peer,
                                        bool close_session_on_error, bool cancel_matching_probe) {
  quic::QuicConnection* connection = delegate_->Connection();
  // A probe of the same network towards the current peer address is cancelled, which reports it to
  // its result handler as a failure.
  if (cancel_matching_probe && connection->IsValidatingPath(network, connection->peer_address()))
    connection->CancelPathValidation();
  // Set to failure up front so that each early return leaves the right result; only the success
  // path overwrites it.
  migration_result_ = net::kMigrationFailure;
  LOG(INFO) << "wavelane OmnivexMigrationEngine::Migrate peer_address:" << peer.ToString()
            << ",close_session_on_error:" << (close_session_on_error ? 1 : 0);
  // An invalid handle names no particular network, so the preparation and the idle check are
  // skipped. Otherwise a session without active streams stays where it is unless idle migration is
  // enabled.
  if (network != net::kInvalidNetworkHandle) {
    delegate_->PrepareMigration();
    if (!migrate_idle_sessions_ && !delegate_->HasActiveStreams()) {
      if (close_session_on_error)
        delegate_->CloseSessionForMigration(ERR_NETWORK_CHANGED, quic::QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS,
                                            quic::SILENT_CLOSE);
      return net::kMigrationFailure;
    }
  }
  // RFC 9000 §9.5: the new local address must not carry the old id.
  if (!connection->HasUnusedPeerConnectionId()) {
    LOG(WARNING) << "wavelane Migrate refused: " << kNoUnusedIdText;
    RecordStatus(net::kStatusNoUnusedConnectionId, kNoUnusedIdText);
    if (close_session_on_error) CloseOnError(quic::QUIC_CONNECTION_MIGRATION_INTERNAL_ERROR);
    return net::kMigrationFailure;
  }
  std::unique_ptr<UdpSocketPosix> socket = delegate_->CreateSocket();
  if (delegate_->ConfigureMigrationSocket(socket.get(), peer, network) != 0) {
    RecordStatus(net::kStatusSocketConfigurationFailed, "Socket configuration failed");
    if (close_session_on_error) CloseOnError(quic::QUIC_CONNECTION_MIGRATION_INTERNAL_ERROR);
    return net::kMigrationFailure;
  }
  auto reader = std::make_unique<OmnivexPacketReader>(socket.get(), OmnivexClock::Get(), delegate_->ReaderVisitor(),
                                                      packets_per_read_, read_yield_us_);
  reader->StartReading();
  auto writer = std::make_unique<OmnivexPacketWriter>(socket.get());
  if (auto* current = static_cast<OmnivexPacketWriter*>(connection->writer())) current->set_delegate(nullptr);
  writer->set_delegate(delegate_->WriterDelegate());
  LOG(INFO) << "wavelane Migrate MigrateToSocket";
  if (MigrateToSocket(std::move(socket), std::move(reader), std::move(writer))) {
    // A new local address takes a destination id of its own.
    connection->UseFreshPeerConnectionId();
    delegate_->RecordMigrationSuccess(connection_id());
    migration_result_ = net::kMigrationSuccess;
    return net::kMigrationSuccess;
  }
  // The socket limit is the one reason for which MigrateToSocket returns false.
  RecordStatus(net::kStatusTooManyChanges, "Too many changes");
  if (close_session_on_error) CloseOnError(quic::QUIC_CONNECTION_MIGRATION_TOO_MANY_CHANGES);
  return net::kMigrationFailure;
}

bool OmnivexMigrationEngine::MigrateToSocket(std::unique_ptr<UdpSocketPosix> socket,
                                             std::unique_ptr<OmnivexPacketReader> reader,
                                             std::unique_ptr<OmnivexPacketWriter> writer) {
  LOG(INFO) << "wavelane MigrateToSocket";
  // With four sockets a fifth is accepted; with five the move is refused. Migration on network
  // change is exempt from this limit.
  if (!migrate_on_network_change_ && delegate_->SocketCount() >= kMaxReadersPerSession) {
    LOG(INFO) << "wavelane MigrateToSocket failed for maxReadersPerSession:" << kMaxReadersPerSession;
    return false;
  }
  // The socket and reader go to the delegate, while the writer goes to the connection and keeps
  // using that socket.
  delegate_->AddSocketAndReader(std::move(socket), std::move(reader));
  // Blocked before the connection receives it, so that nothing is written until UnblockWriter
  // runs.
  writer->SetForceWriteBlocked(true);
  delegate_->Connection()->SetQuicPacketWriter(writer.release(), true);
  // Writing on the new socket starts from the posted task, not inside this call.
  MigrationDelegate* d = delegate_;
  base::WeakPtr<OmnivexMigrationEngine> weak = weak_factory_.GetWeakPtr();
  task_runner_->PostTask("MigrateToSocket", [weak, d] {
    if (weak) d->UnblockWriter();
  });
  return true;
}

// Stops writing and starts the wait for another network. The writer is blocked first, so no
// packets go out on the old path in the meantime.
void OmnivexMigrationEngine::OnNoNewNetwork() {
  wait_for_new_network_ = true;
  VLOG(1) << "Force block the writer before new network is found";
  if (auto* writer = static_cast<OmnivexPacketWriter*>(delegate_->Connection()->writer()))
    writer->SetForceWriteBlocked(true);
  // Counted now, not when the timer fires, so the delegate learns how many sockets there were when
  // the wait began.
  const size_t count = delegate_->SocketCount();
  MigrationDelegate* d = delegate_;
  base::WeakPtr<OmnivexMigrationEngine> weak = weak_factory_.GetWeakPtr();
  task_runner_->PostDelayedTask(
      "OnNoNewNetwork",
      [weak, d, count] {
        // Only the engine's survival is checked here; whether the wait is still on is for the
        // delegate to decide.
        if (weak) d->OnNoNewNetworkTimeout(count);
      },
      base::TimeDelta::FromMicroseconds(kNoNewNetworkTimeoutUs));
}

// Reports the path of the most recently started probe, whichever writer's error led here.
void OmnivexMigrationEngine::ProbeFailed() { delegate_->OnProbeFailure(probing_network_, probing_peer_address_); }

int OmnivexMigrationEngine::HandleWriteError(int error, RefPtr<ReusablePacketBuffer>) {
  // The call comes from the probe's own writer, and failing the probe may destroy that writer.
  // Posting lets the write return first.
  task_runner_->PostTask("HandleWriteError",
                         base::BindOnce(&OmnivexMigrationEngine::ProbeFailed, weak_factory_.GetWeakPtr()));
  // The error goes back unchanged, and the packet buffer is not kept for another attempt.
  return error;
}

// Reports the failure within the call, where HandleWriteError defers it; the error code is not
// used.
void OmnivexMigrationEngine::OnWriteError(int) { ProbeFailed(); }

}  // namespace bexil
