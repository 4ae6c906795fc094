// The decision side of connection migration: which network a client
// session runs on when networks change or its path degrades, and when it
// goes back to the default network.  The three actions (probe a network,
// migrate to one, no network left) belong to the concrete engine.  All of it
// runs on the session's migration runner.
#pragma once

#include <cstdint>
#include <limits>
#include <string>

#include "net/base/network_change_notifier.h"
#include "quic/base/task_runner.h"
#include "quic/base/time.h"
#include "quic/base/weak_ptr.h"
#include "quic/core/quic_clock.h"
#include "quic/core/quic_connection_id.h"
#include "quic/core/quic_error_codes.h"
#include "quic/core/quic_session.h"
#include "quic/platform/quic_socket_address.h"

namespace net {

// Migration causes.
enum MigrationCause : int32_t {
  kCauseUnknown = 0,
  kCauseNetworkDisconnected = 2,
  kCauseNewDefaultNetwork = 4,
  kCauseMigrateBackToDefault = 5,
  kCausePathDegrading = 6,
  kCausePortMigrationOnPathDegrading = 7,
  kCauseNewNetworkAfterPathDegrading = 8,
};

// Status codes recorded through the delegate.
enum MigrationStatus : int32_t {
  kStatusNoActiveStreams = 0,
  kStatusAlreadyMigrated = 1,
  kStatusSocketConfigurationFailed = 2,
  kStatusTooManyChanges = 3,
  kStatusSuccess = 4,
  kStatusNoAlternateNetwork = 7,
  kStatusTooManyMigrationsOnPathDegrading = 8,
  kStatusDisabledByConfig = 9,
  kStatusPathDegradingNotEnabled = 10,
  kStatusPathDegradingBeforeHandshakeConfirmed = 13,
  kStatusIdleMigrationPeriodExceeded = 14,
  // The peer gave no connection id for a new path.
  kStatusNoUnusedConnectionId = 15,
};

enum ProbingResult : int32_t {
  kProbingPending = 0,
  kProbingDisabledWithIdleSession = 1,
  kProbingDisabledByConfig = 2,
  kProbingInternalError = 4,
  kProbingFailure = 5,
};

enum MigrationResult : int32_t { kMigrationSuccess = 0, kMigrationFailure = 2 };

// The session as the migration engines see it (the socket operations that
// only the concrete engine needs come after these, in its own interface).
class MigrateEngineDelegate {
 public:
  virtual NetworkHandle GetAlternateNetwork(NetworkHandle network) = 0;
  virtual void OnProbeFailure(NetworkHandle network, const quic::QuicSocketAddress& peer_address) = 0;
  virtual void CloseSession(int net_error, quic::QuicErrorCode error, quic::ConnectionCloseBehavior behavior) = 0;
  virtual void CloseSessionForMigration(int net_error, quic::QuicErrorCode error,
                                        quic::ConnectionCloseBehavior behavior) = 0;
  virtual void PrepareMigration() = 0;
  virtual NetworkHandle GetCurrentNetwork() = 0;
  virtual bool HasActiveStreams() = 0;
  virtual void RecordMigrationStatus(int32_t code, const quic::QuicConnectionId& id, const std::string& text) = 0;
  virtual void RecordMigrationSuccess(const quic::QuicConnectionId& id) = 0;
  virtual void OnMigrateBackGiveUp() = 0;
  virtual size_t SocketCount() = 0;
  virtual size_t ReaderCount() = 0;
  virtual void UnblockWriter() = 0;
  virtual void OnNoNewNetworkTimeout(size_t socket_count) = 0;
  virtual ~MigrateEngineDelegate() = default;
};

class MigrateEngine : public NetworkObserver {
 public:
  // clock: the session's (for new packet readers); tick_clock: for the
  // idle check.
  MigrateEngine(MigrateEngineDelegate* delegate, quic::QuicSession* session, const quic::QuicClock* clock,
                int64_t read_yield_us, base::SequencedTaskRunner* task_runner, const base::TickClock* tick_clock,
                NetworkHandle default_network);
  ~MigrateEngine() override;

  // NetworkObserver
  void OnNetworkConnected(NetworkHandle network) override;
  void OnNetworkDisconnected(NetworkHandle network) override;
  void OnNetworkLeaving(NetworkHandle) override {}
  void OnNewDefaultNetwork(NetworkHandle network) override;

  // The concrete engine's actions.
  virtual int32_t StartProbing(NetworkHandle network, const quic::QuicSocketAddress& peer_address) = 0;
  virtual int32_t Migrate(NetworkHandle network, const quic::QuicSocketAddress& peer_address,
                          bool close_session_on_error, bool cancel_matching_probe) = 0;
  virtual void OnNoNewNetwork() = 0;

  void OnPathDegrading();
  void MigrateNetworkImmediately(NetworkHandle network);
  int32_t MaybeStartProbing(NetworkHandle network, const quic::QuicSocketAddress& peer_address);
  void MaybeMigrateToAlternateNetworkOnPathDegrading();
  void MigratePortOnPathDegrading();
  void StartMigrateBackToDefaultNetworkTimer(base::TimeDelta delay);
  void StopMigrateBackTimer();
  void OnMigrateBackTimer();
  void TryMigrateBackToDefaultNetwork(base::TimeDelta timeout);
  bool IdlePeriodExceeded();

  // Settings.
  void set_migrate_on_path_degrading(bool on) { migrate_on_path_degrading_ = on; }
  void set_migrate_on_network_change(bool on) { migrate_on_network_change_ = on; }
  void set_migrate_idle_sessions(bool on) { migrate_idle_sessions_ = on; }
  void set_allow_port_migration(bool on) { allow_port_migration_ = on; }
  void set_go_away_on_path_degrading(bool on) { go_away_on_path_degrading_ = on; }
  void set_idle_migration_period(base::TimeDelta d) { idle_migration_period_ = d; }
  void set_max_time_on_non_default_network(base::TimeDelta d) { max_time_on_non_default_network_ = d; }
  void set_max_migrations_to_non_default_network_on_path_degrading(int32_t n) { max_migrations_on_path_degrading_ = n; }
  void set_max_migrations_to_non_default_network_on_write_error(int32_t n) { max_migrations_on_write_error_ = n; }
  void set_packets_per_read(int32_t n) { packets_per_read_ = n; }

  bool migrate_on_path_degrading() const { return migrate_on_path_degrading_; }
  bool migrate_on_network_change() const { return migrate_on_network_change_; }
  bool migrate_idle_sessions() const { return migrate_idle_sessions_; }
  bool allow_port_migration() const { return allow_port_migration_; }
  bool go_away_on_path_degrading() const { return go_away_on_path_degrading_; }
  NetworkHandle default_network() const { return default_network_; }
  int32_t migrations_on_path_degrading() const { return migrations_on_path_degrading_; }
  void CountMigrationOnPathDegrading() { ++migrations_on_path_degrading_; }
  uint32_t retry_count() const { return retry_count_; }
  bool migrate_back_timer_running() const { return migrate_back_timer_.IsRunning(); }
  int32_t migration_cause() const { return migration_cause_; }
  void set_migration_cause(int32_t cause) { migration_cause_ = cause; }
  bool wait_for_new_network() const { return wait_for_new_network_; }
  void set_wait_for_new_network(bool on) { wait_for_new_network_ = on; }
  int64_t migration_result() const { return migration_result_; }
  void set_migration_result(int64_t r) { migration_result_ = r; }
  int32_t last_status() const { return last_status_; }
  void set_last_status(int32_t s) { last_status_ = s; }
  int32_t packets_per_read() const { return packets_per_read_; }
  int64_t read_yield_us() const { return read_yield_us_; }
  // The delay the migrate-back timer was last started with (tests, logs).
  base::TimeDelta last_migrate_back_delay() const { return last_migrate_back_delay_; }

 protected:
  bool IsIetfVersion() const;
  bool HandshakeConfirmed() const;
  const quic::QuicSocketAddress& peer_address() const;
  const quic::QuicConnectionId& connection_id() const;
  void RecordStatus(int32_t code, const std::string& text);
  // True when the session may go on (the active-stream rule did not close it).
  bool ActiveStreamRuleAllows(quic::ConnectionCloseBehavior behavior);
  void StartTimer(const char* location, base::TimeDelta delay);

  MigrateEngineDelegate* delegate_;
  quic::QuicSession* session_;
  const quic::QuicClock* clock_;
  const base::TickClock* tick_clock_;
  base::SequencedTaskRunner* task_runner_;
  bool migrate_on_path_degrading_ = false;
  bool migrate_on_network_change_ = false;
  // Not set by the session: sessions without streams are not migrated, no
  // port migration, no going away.
  bool migrate_idle_sessions_ = false;
  bool allow_port_migration_ = false;
  bool go_away_on_path_degrading_ = false;
  NetworkHandle default_network_;
  base::TimeDelta idle_migration_period_ = base::TimeDelta::FromMicroseconds(30000000);
  base::TimeDelta max_time_on_non_default_network_ = base::TimeDelta::FromMicroseconds(0);
  int32_t max_migrations_on_path_degrading_ = 5;
  int32_t max_migrations_on_write_error_ = 5;
  int32_t migrations_on_path_degrading_ = 0;
  uint32_t retry_count_ = 0;
  base::OneShotTimer migrate_back_timer_;
  int32_t migration_cause_ = kCauseUnknown;
  bool wait_for_new_network_ = false;
  int64_t migration_result_ = -1;
  int32_t last_status_ = -1;
  int32_t packets_per_read_ = 32;
  int64_t read_yield_us_;
  base::TimeTicks creation_time_;
  base::TimeDelta last_migrate_back_delay_ = base::TimeDelta::FromMicroseconds(-1);
  base::WeakPtrFactory<MigrateEngine> weak_factory_{this};
};

}  // namespace net
