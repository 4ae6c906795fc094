/*
 * Decides when a QUIC session moves to another network or port. Network changes and path
 * degradation come in through the On... methods, which note a cause and then either migrate at
 * once or probe the new path first. After a move off the default network, a timer probes the way
 * back with doubling waits until the session is home or the wait exceeds a limit. The handlers
 * share default_network_, retry_count_ and the timer, so a change of network has to keep the three
 * in step.
 */
#include "net/base/connection_migration/migrate_engine.h"

#include "quic/base/logging.h"
#include "quic/core/quic_config.h"

namespace net {

namespace {
constexpr base::TimeDelta kOneSecond = base::TimeDelta::FromMicroseconds(1000000);
}

MigrateEngine::MigrateEngine(MigrateEngineDelegate* delegate, quic::QuicSession* session,
                             const quic::QuicClock* clock, int64_t read_yield_us,
                             base::SequencedTaskRunner* task_runner, const base::TickClock* tick_clock,
                             NetworkHandle default_network)
    : delegate_(delegate),
      session_(session),
      clock_(clock),
      tick_clock_(tick_clock),
      task_runner_(task_runner),
      default_network_(default_network),
      read_yield_us_(read_yield_us),
      creation_time_(tick_clock->NowTicks()) {}

// The migrate-back callback is bound to a weak pointer, so one still queued does nothing after
// this.
MigrateEngine::~MigrateEngine() { weak_factory_.InvalidateWeakPtrs(); }

bool MigrateEngine::IsIetfVersion() const { return session_->connection()->version().HasIetfQuicFrames(); }
bool MigrateEngine::HandshakeConfirmed() const { return session_->connection()->OneRttKeysAvailable(); }
const quic::QuicSocketAddress& MigrateEngine::peer_address() const { return session_->connection()->peer_address(); }
const quic::QuicConnectionId& MigrateEngine::connection_id() const {
  return session_->connection()->server_connection_id();
}

void MigrateEngine::RecordStatus(int32_t code, const std::string& text) {
  delegate_->RecordMigrationStatus(code, connection_id(), text);
}

// True means the session has just been closed, so the caller must stop. The age is counted from
// the engine's construction and matters only while there are no active streams.
bool MigrateEngine::IdlePeriodExceeded() {
  if (!migrate_idle_sessions_ || delegate_->HasActiveStreams()) return false;
  if (tick_clock_->NowTicks() - creation_time_ < idle_migration_period_) return false;
  RecordStatus(kStatusIdleMigrationPeriodExceeded, "Ilde migration period exceeded");
  delegate_->CloseSession(-21, quic::QUIC_NETWORK_IDLE_TIMEOUT, quic::SILENT_CLOSE);
  return true;
}

// Gate for a migration: with migrate_idle_sessions_ an idle session may move until its period runs
// out, otherwise it needs an active stream. On false the session has been closed; behavior applies
// to the no-streams case, while the idle timeout closes silently.
bool MigrateEngine::ActiveStreamRuleAllows(quic::ConnectionCloseBehavior behavior) {
  if (migrate_idle_sessions_) return !IdlePeriodExceeded();
  if (delegate_->HasActiveStreams()) return true;
  RecordStatus(kStatusNoActiveStreams, "No active streams");
  delegate_->CloseSession(-21, quic::QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS, behavior);
  return false;
}

void MigrateEngine::MigrateNetworkImmediately(NetworkHandle network) {
  if (!ActiveStreamRuleAllows(quic::SILENT_CLOSE)) return;
  if (session_->config() && session_->config()->DisableConnectionMigration()) {
    RecordStatus(kStatusDisabledByConfig, "Migration disabled by config");
    delegate_->CloseSession(-21, quic::QUIC_CONNECTION_MIGRATION_DISABLED_BY_CONFIG, quic::SILENT_CLOSE);
    return;
  }
  // Leaves the retry count and the timer as they are, since no move takes place.
  if (network == delegate_->GetCurrentNetwork()) {
    RecordStatus(kStatusAlreadyMigrated, "Already bound to new network");
    return;
  }
  const int32_t r = Migrate(network, peer_address(), true, true);
  LOG(INFO) << "wavelane migrate for MigrateNetworkImmediately result:" << r;
  // A failed move also leaves any running migrate-back timer alone.
  if (r == kMigrationFailure) return;
  // Being on the default network ends the migrate-back cycle; on any other network a new cycle
  // starts, with its first check after one second.
  if (network == default_network_) {
    retry_count_ = 0;
    migrate_back_timer_.Stop();
  } else {
    StartMigrateBackToDefaultNetworkTimer(kOneSecond);
  }
}

int32_t MigrateEngine::MaybeStartProbing(NetworkHandle network, const quic::QuicSocketAddress& peer) {
  LOG(INFO) << "wavelane MaybeStartProbing peer_address:" << peer.ToString();
  if (!delegate_) return kProbingFailure;
  // The session is already closed here. The distinct result lets TryMigrateBackToDefaultNetwork
  // stop without reporting that it gave up.
  if (!ActiveStreamRuleAllows(quic::SEND_CONNECTION_CLOSE_PACKET)) return kProbingDisabledWithIdleSession;
  if (session_->config() && session_->config()->DisableConnectionMigration()) {
    RecordStatus(kStatusDisabledByConfig, "Migration disabled by config");
    // Unlike MigrateNetworkImmediately, a probe disabled by config leaves the session open on its
    // present path.
    return kProbingDisabledByConfig;
  }
  return StartProbing(network, peer);
}

void MigrateEngine::OnPathDegrading() {
  LOG(INFO) << "wavelane MaybeMigrateToAlternateNetworkOnPathDegrading allow_port_migration_:"
            << allow_port_migration_;
  if (allow_port_migration_) {
    migration_cause_ = kCausePortMigrationOnPathDegrading;
    MigratePortOnPathDegrading();
  } else {
    MaybeMigrateToAlternateNetworkOnPathDegrading();
  }
}

void MigrateEngine::MigratePortOnPathDegrading() {
  if (!IsIetfVersion()) return;
  if (!HandshakeConfirmed()) {
    RecordStatus(kStatusPathDegradingBeforeHandshakeConfirmed, "Path degrading before handshake confirmed");
    return;
  }
  // A new socket on the same network gives a new port.
  StartProbing(default_network_, peer_address());
}

void MigrateEngine::MaybeMigrateToAlternateNetworkOnPathDegrading() {
  migration_cause_ = kCausePathDegrading;
  if (!migrate_on_path_degrading_ || !IsIetfVersion()) {
    RecordStatus(kStatusPathDegradingNotEnabled, "Migration on path degrading not enabled");
    return;
  }
  const NetworkHandle current = delegate_->GetCurrentNetwork();
  // The cap holds for leaving the default network; on another network the count is not looked at.
  // OnNewDefaultNetwork resets it.
  if (current == default_network_ && migrations_on_path_degrading_ >= max_migrations_on_path_degrading_) {
    RecordStatus(kStatusTooManyMigrationsOnPathDegrading, "Exceeds maximum number of migrations on path degrading");
    return;
  }
  const NetworkHandle alt = delegate_->GetAlternateNetwork(current);
  if (alt == kInvalidNetworkHandle) {
    RecordStatus(kStatusNoAlternateNetwork, "No alternative network on path degrading");
    return;
  }
  if (!HandshakeConfirmed()) {
    RecordStatus(kStatusPathDegradingBeforeHandshakeConfirmed, "Path degrading before handshake confirmed");
    return;
  }
  MaybeStartProbing(alt, peer_address());
}

void MigrateEngine::OnNetworkConnected(NetworkHandle network) {
  if (!migrate_on_network_change_ || !IsIetfVersion()) return;
  const bool degrading = session_->connection()->IsPathDegrading();
  // A session waiting for a network takes the new one at once, without probing. Otherwise a new
  // network matters only if the current path is degrading.
  if (wait_for_new_network_) {
    if (degrading) migration_cause_ = kCauseNewNetworkAfterPathDegrading;
    wait_for_new_network_ = false;
    MigrateNetworkImmediately(network);
  } else if (degrading) {
    migration_cause_ = kCauseNewNetworkAfterPathDegrading;
    MaybeMigrateToAlternateNetworkOnPathDegrading();
  }
}

void MigrateEngine::OnNetworkDisconnected(NetworkHandle network) {
  LOG(INFO) << "wavelane OnNetworkDisconnected";
  if (!migrate_on_network_change_ || !IsIetfVersion()) return;
  quic::QuicConnection* connection = session_->connection();
  // A validation running over the lost network cannot finish, so it is cancelled even if the
  // session itself uses another network.
  if (connection->IsValidatingPath(network, connection->peer_address())) connection->CancelPathValidation();
  // Done before the check of the current network: a session running elsewhere must also forget the
  // lost default, and TryMigrateBackToDefaultNetwork then does not probe it.
  if (network == default_network_) default_network_ = kInvalidNetworkHandle;
  if (network != delegate_->GetCurrentNetwork()) return;
  migration_cause_ = kCauseNetworkDisconnected;
  // Migration needs one-RTT keys, so losing the network before they are available closes the
  // session.
  if (!HandshakeConfirmed()) {
    delegate_->CloseSession(-21, quic::QUIC_CONNECTION_MIGRATION_HANDSHAKE_UNCONFIRMED, quic::SILENT_CLOSE);
    return;
  }
  const NetworkHandle alt = delegate_->GetAlternateNetwork(network);
  if (alt == kInvalidNetworkHandle)
    OnNoNewNetwork();
  else
    MigrateNetworkImmediately(alt);
}

void MigrateEngine::OnNewDefaultNetwork(NetworkHandle network) {
  if (!migrate_on_network_change_ || !IsIetfVersion()) return;
  default_network_ = network;
  // Must be set before the timer is started below, which keeps this cause but replaces any other
  // with kCauseMigrateBackToDefault.
  migration_cause_ = kCauseNewDefaultNetwork;
  migrations_on_path_degrading_ = 0;
  if (network != delegate_->GetCurrentNetwork()) {
    // A delay of zero makes the first attempt through the timer's task, not inside this call.
    StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(0));
    return;
  }
  retry_count_ = 0;
  migrate_back_timer_.Stop();
  RecordStatus(kStatusAlreadyMigrated, "Already migrated on the new network");
}

void MigrateEngine::StartTimer(const char* location, base::TimeDelta delay) {
  last_migrate_back_delay_ = delay;
  migrate_back_timer_.Start(task_runner_, location, delay,
                            base::BindOnce(&MigrateEngine::OnMigrateBackTimer, weak_factory_.GetWeakPtr()));
}

// Begins a new cycle: the count returns to zero, so waits left over from an earlier cycle do not
// carry over.
void MigrateEngine::StartMigrateBackToDefaultNetworkTimer(base::TimeDelta delay) {
  if (migration_cause_ != kCauseNewDefaultNetwork) migration_cause_ = kCauseMigrateBackToDefault;
  retry_count_ = 0;
  migrate_back_timer_.Stop();
  StartTimer("StartMigrateBackToDefaultNetworkTimer", delay);
}

void MigrateEngine::StopMigrateBackTimer() {
  retry_count_ = 0;
  migrate_back_timer_.Stop();
}

void MigrateEngine::OnMigrateBackTimer() {
  // 2^retries seconds, saturating.
  int64_t timeout_us = std::numeric_limits<int64_t>::max();
  // Counts of 0, 1 and 3 give 1, 2 and 8 seconds. The largest shift used, 42, gives about 4.4e18
  // microseconds, which fits in int64_t.
  if (retry_count_ < 43) timeout_us = (int64_t{1} << retry_count_) * 1000000;
  const base::TimeDelta timeout = base::TimeDelta::FromMicroseconds(timeout_us);
  // A probe may have brought the session home since the timer was armed; the cycle then ends here.
  if (delegate_->GetCurrentNetwork() == default_network_) {
    retry_count_ = 0;
    migrate_back_timer_.Stop();
    return;
  }
  // With a limit of 10 seconds, attempts with waits of 1, 2, 4 and 8 seconds are made, and at 16
  // the engine gives up. The timer is not armed again.
  if (timeout > max_time_on_non_default_network_) {
    delegate_->OnMigrateBackGiveUp();
    return;
  }
  TryMigrateBackToDefaultNetwork(timeout);
}

void MigrateEngine::TryMigrateBackToDefaultNetwork(base::TimeDelta timeout) {
  if (default_network_ == kInvalidNetworkHandle) return;
  const int32_t r = MaybeStartProbing(default_network_, peer_address());
  if (r == kProbingPending) {
    // Raised before the next firing, so that one computes twice this wait. The timer runs on while
    // the probe is pending and serves as its retry.
    ++retry_count_;
    StartTimer("TryMigrateBackToDefaultNetwork", timeout);
    return;
  }
  if (r == kProbingDisabledWithIdleSession) return;
  // Any other result, such as a probe failure or migration disabled by config, ends the cycle
  // instead of trying again.
  delegate_->OnMigrateBackGiveUp();
  retry_count_ = 0;
  migrate_back_timer_.Stop();
}

}  // namespace net
