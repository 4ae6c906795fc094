// The migrate-back engine's rules with a fake session side and a runner
// whose time the test moves; and the notifier's observer list on real threads.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "net/base/connection_migration/migrate_engine.h"
#include "net/base/network_change_notifier.h"
#include "quic/core/quic_session.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace net {
namespace migrate_engine_test {

// Delayed tasks by due time; Advance runs what falls due.
class ManualRunner : public base::SequencedTaskRunner {
 public:
  // A plain task is a delayed one with delay 0: it leaves a 0 in delays_ and does not run inside
  // the call but in the next Advance, even an Advance(0).
  bool PostTask(const char* location, base::OnceClosure task) override {
    return PostDelayedTask(location, std::move(task), base::TimeDelta::FromMicroseconds(0));
  }
  bool PostDelayedTask(const char*, base::OnceClosure task, base::TimeDelta delay) override {
    // The key is the absolute due time. A multimap keeps equal keys in insertion order, so tasks
    // due at the same microsecond run in the order they were posted.
    tasks_.emplace(now_us_ + delay.InMicroseconds(), std::move(task));
    // Advance does not remove entries here, so the list is the whole history of requested waits,
    // which the back-off test compares in one go.
    delays_.push_back(delay.InMicroseconds());
    return true;
  }
  bool RunsTasksInCurrentSequence() const override { return true; }
  void Advance(int64_t us) {
    const int64_t until = now_us_ + us;
    // The front is looked up afresh each round, so a task posted by a running task also runs in
    // this call if it falls due by then. That is how one Advance can play through a whole chain of
    // timers.
    while (!tasks_.empty() && tasks_.begin()->first <= until) {
      auto it = tasks_.begin();
      // Time moves to the task's own due time before it runs, so a delay posted from inside counts
      // from there. A task due at 1000000 that posts 1000000 more lands on 2000000, however far
      // this call goes.
      now_us_ = it->first;
      base::OnceClosure t = std::move(it->second);
      // The entry leaves the map before the task runs, so whatever the task does to the runner
      // meets only work that is still pending.
      tasks_.erase(it);
      CurrentDefaultScope scope(this);
      std::move(t).Run();
    }
    // Time reaches the end of the span even if nothing was due, so later delays count from there.
    now_us_ = until;
  }
  std::vector<int64_t> delays_;

 private:
  int64_t now_us_ = 0;
  std::multimap<int64_t, base::OnceClosure> tasks_;
};

// This clock is not tied to ManualRunner: Advance leaves it alone, and a test that wants tick time
// to pass changes now itself.
struct FakeTicks : base::TickClock {
  base::TimeTicks NowTicks() const override { return base::TimeTicks::FromInternalValue(now); }
  int64_t now = 1;
};

// Tests steer the engine through the plain fields and read back what it reported. As set up,
// networks 1 and 2 are connected, the session is on 1 and streams are active.
struct FakeDelegate : MigrateEngineDelegate {
  NetworkHandle GetAlternateNetwork(NetworkHandle n) override {
    // The first connected handle other than n wins: with {1, 2} and n = 1 the answer is 2, with
    // {1} it is the invalid handle.
    for (NetworkHandle c : connected)
      if (c != n) return c;
    return kInvalidNetworkHandle;
  }
  void OnProbeFailure(NetworkHandle, const quic::QuicSocketAddress&) override { ++probe_failures; }
  void CloseSession(int, quic::QuicErrorCode e, quic::ConnectionCloseBehavior b) override {
    closes.push_back(e);
    behaviours.push_back(b);
  }
  void CloseSessionForMigration(int n, quic::QuicErrorCode e, quic::ConnectionCloseBehavior b) override {
    // Both ways of closing end up in the same lists, so a test sees the error and behaviour but
    // not which of the two calls was made.
    CloseSession(n, e, b);
  }
  void PrepareMigration() override {}
  NetworkHandle GetCurrentNetwork() override { return current; }
  bool HasActiveStreams() override { return active_streams; }
  void RecordMigrationStatus(int32_t code, const quic::QuicConnectionId&, const std::string& text) override {
    statuses.push_back(code);
    texts.push_back(text);
  }
  // Success adds a status but no text, so statuses and texts can differ in length and must not be
  // indexed in parallel.
  void RecordMigrationSuccess(const quic::QuicConnectionId&) override { statuses.push_back(kStatusSuccess); }
  void OnMigrateBackGiveUp() override { ++give_ups; }
  size_t SocketCount() override { return 1; }
  size_t ReaderCount() override { return 1; }
  void UnblockWriter() override {}
  void OnNoNewNetworkTimeout(size_t) override {}

  std::vector<NetworkHandle> connected{1, 2};
  NetworkHandle current = 1;
  bool active_streams = true;
  std::vector<int32_t> statuses;
  std::vector<std::string> texts;
  std::vector<quic::QuicErrorCode> closes;
  std::vector<quic::ConnectionCloseBehavior> behaviours;
  int probe_failures = 0, give_ups = 0;
};

// The three actions only record; probing answers what the test says.
class TestEngine : public MigrateEngine {
 public:
  using MigrateEngine::MigrateEngine;
  int32_t StartProbing(NetworkHandle n, const quic::QuicSocketAddress&) override {
    // The request is noted before the answer is given, so a refused probe shows up in probes as
    // well.
    probes.push_back(n);
    return probe_answer;
  }
  // Reporting success moves nothing: delegate.current keeps its value, and a test that wants the
  // engine to find itself on another network sets that field.
  int32_t Migrate(NetworkHandle n, const quic::QuicSocketAddress&, bool, bool) override {
    migrations.push_back(n);
    return migrate_answer;
  }
  void OnNoNewNetwork() override { ++no_new_network; }
  std::vector<NetworkHandle> probes, migrations;
  int32_t probe_answer = kProbingPending;
  int32_t migrate_answer = kMigrationSuccess;
  int no_new_network = 0;
};

// Every packet counts as written in full and the writer is never blocked, so the rig's connection
// meets no write error and whatever the engine does comes from the test's own calls.
struct NullWriter : quic::QuicPacketWriter {
  quic::WriteResult WritePacket(const char*, size_t len, const quic::QuicIpAddress&, const quic::QuicSocketAddress&,
                                quic::PerPacketOptions*) override {
    return quic::WriteResult(quic::WRITE_STATUS_OK, static_cast<int>(len));
  }
  bool IsWriteBlocked() const override { return false; }
  void SetWritable() override {}
  quic::QuicByteCount GetMaxPacketSize(const quic::QuicSocketAddress&) const override { return 1452; }
  bool SupportsReleaseTime() const override { return false; }
  bool IsBatchMode() const override { return false; }
  quic::QuicPacketBuffer GetNextWriteLocation(const quic::QuicIpAddress&, const quic::QuicSocketAddress&) override {
    return {};
  }
  quic::WriteResult Flush() override { return quic::WriteResult(quic::WRITE_STATUS_OK, 0); }
};

struct Helper : quic::QuicConnectionHelperInterface {
  const quic::QuicClock* GetClock() const override { return &clock; }
  quic::QuicRandom* GetRandomGenerator() override { return quic::QuicRandom::GetInstance(); }
  quic::QuicManualClock clock;
};

// The session has no visitor and turns down incoming streams by returning null. Whether streams
// are active is answered by FakeDelegate, not by this session.
class MinimalSession : public quic::QuicSession {
 public:
  MinimalSession(quic::QuicConnection* c, quic::QuicConfig* config)
      : quic::QuicSession(c, nullptr, config, {quic::ParsedQuicVersion::RFCv1()}, 0) {}
  quic::QuicStream* CreateIncomingStream(quic::QuicStreamId) override { return nullptr; }
};

// One engine on a real (idle) kit connection.
struct Rig {
  // With the default arguments the rig is on its default network, as delegate.current is 1 too.
  // Tests of the way back set current to 2, or pass another default.
  explicit Rig(bool confirmed = true, NetworkHandle default_network = 1) {
    // The false says that the connection does not own the writer, which is a member of the rig and
    // must not be deleted by it.
    connection = std::make_unique<quic::QuicConnection>(
        quic::RandomServerConnectionId(), quic::QuicSocketAddress(quic::QuicIpAddress::Loopback4(), 5000),
        quic::QuicSocketAddress(quic::QuicIpAddress::Loopback4(), 443), &helper, &alarms, &writer, false,
        quic::Perspective::IS_CLIENT, quic::ParsedQuicVersionVector{quic::ParsedQuicVersion::RFCv1()});
    session = std::make_unique<MinimalSession>(connection.get(), &config);
    // The forward-secure key is what makes the handshake count as confirmed. Without it the engine
    // refuses path degrading and closes on a disconnect, as DisconnectDetails checks.
    if (confirmed)
      connection->InstallEncryptionKey(quic::ENCRYPTION_FORWARD_SECURE,
                                       std::make_unique<quic::NullEncrypter>(quic::Perspective::IS_CLIENT));
    // Three time sources meet here: helper.clock, ticks and the runner's own time. They move
    // independently, so advancing one leaves the other two where they were.
    engine = std::make_unique<TestEngine>(&delegate, session.get(), &helper.clock, 2000, &runner, &ticks,
                                          default_network);
    engine->set_migrate_on_path_degrading(true);
    engine->set_migrate_on_network_change(true);
    engine->set_max_time_on_non_default_network(base::TimeDelta::FromMicroseconds(128000000));
  }
  // The engine was given the session and the session the connection, so each goes before what it
  // points to. If a test has already dropped the engine, the first reset does nothing.
  ~Rig() {
    engine.reset();
    session.reset();
    connection.reset();
  }
  Helper helper;
  quic::QuicLoopAlarmFactory alarms;
  NullWriter writer;
  quic::QuicConfig config;
  std::unique_ptr<quic::QuicConnection> connection;
  std::unique_ptr<MinimalSession> session;
  FakeDelegate delegate;
  // Destroyed after the engine; tasks still pending at that point are dropped without being run.
  ManualRunner runner;
  FakeTicks ticks;
  std::unique_ptr<TestEngine> engine;
};

// The -1 for an empty list is the same value that the table below uses for "none recorded".
int32_t LastStatus(const FakeDelegate& d) { return d.statuses.empty() ? -1 : d.statuses.back(); }

// Every refusal of the path-degrading and network-change rules with its
// status code, and what it closed.
TEST(MigrateEngine, StatusAndCausePaths) {
  struct Row {
    const char* name;
    // May be null when the rig needs no change; act is called without a check and must be set.
    std::function<void(Rig&)> setup;
    std::function<void(Rig&)> act;
    int32_t status;                 // -1: none recorded
    std::vector<quic::QuicErrorCode> closes;
    std::vector<NetworkHandle> probes, migrations;
    // The cause left once act has returned, which need not name the event. Rows that migrate to
    // network 2 end on kCauseMigrateBackToDefault, the cause the timer test also reads after
    // starting the way back.
    int32_t cause;
  };
  const std::vector<Row> rows = {
      {"degrading, not enabled", [](Rig& r) { r.engine->set_migrate_on_path_degrading(false); },
       [](Rig& r) { r.engine->OnPathDegrading(); }, kStatusPathDegradingNotEnabled, {}, {}, {}, kCausePathDegrading},
      {"degrading, five migrations on the default",
       [](Rig& r) {
         // Together with the next row this pins the limit: after five counted migrations the
         // engine refuses, after four it still probes network 2.
         for (int i = 0; i < 5; ++i) r.engine->CountMigrationOnPathDegrading();
       },
       [](Rig& r) { r.engine->OnPathDegrading(); }, kStatusTooManyMigrationsOnPathDegrading, {}, {}, {},
       kCausePathDegrading},
      {"degrading, four migrations probes the other",
       [](Rig& r) {
         for (int i = 0; i < 4; ++i) r.engine->CountMigrationOnPathDegrading();
       },
       [](Rig& r) { r.engine->OnPathDegrading(); }, -1, {}, {2}, {}, kCausePathDegrading},
      {"degrading, no other network", [](Rig& r) { r.delegate.connected = {1}; },
       [](Rig& r) { r.engine->OnPathDegrading(); }, kStatusNoAlternateNetwork, {}, {}, {}, kCausePathDegrading},
      {"degrading, port migration", [](Rig& r) { r.engine->set_allow_port_migration(true); },
       [](Rig& r) { r.engine->OnPathDegrading(); }, -1, {}, {1}, {}, kCausePortMigrationOnPathDegrading},
      {"degrading, no active streams",
       [](Rig& r) { r.delegate.active_streams = false; }, [](Rig& r) { r.engine->OnPathDegrading(); },
       kStatusNoActiveStreams, {quic::QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS}, {}, {}, kCausePathDegrading},
      {"degrading, disabled by config", [](Rig& r) { r.config.SetDisableConnectionMigration(); },
       [](Rig& r) { r.engine->OnPathDegrading(); }, kStatusDisabledByConfig, {}, {}, {}, kCausePathDegrading},
      {"new default equal to current", nullptr, [](Rig& r) { r.engine->OnNewDefaultNetwork(1); },
       kStatusAlreadyMigrated, {}, {}, {}, kCauseNewDefaultNetwork},
      {"disconnect of another network", nullptr, [](Rig& r) { r.engine->OnNetworkDisconnected(2); }, -1, {}, {}, {},
       kCauseUnknown},
      {"disconnect of an unknown network", nullptr, [](Rig& r) { r.engine->OnNetworkDisconnected(77); }, -1, {}, {},
       {}, kCauseUnknown},
      {"disconnect of the current one migrates", nullptr, [](Rig& r) { r.engine->OnNetworkDisconnected(1); }, -1, {},
       {}, {2}, kCauseMigrateBackToDefault},
      {"disconnect, nothing left", [](Rig& r) { r.delegate.connected = {1}; },
       [](Rig& r) { r.engine->OnNetworkDisconnected(1); }, -1, {}, {}, {}, kCauseNetworkDisconnected},
      {"immediate migration to the current network", nullptr,
       [](Rig& r) { r.engine->MigrateNetworkImmediately(1); }, kStatusAlreadyMigrated, {}, {}, {}, kCauseUnknown},
      {"immediate migration, disabled by config", [](Rig& r) { r.config.SetDisableConnectionMigration(); },
       [](Rig& r) { r.engine->MigrateNetworkImmediately(2); }, kStatusDisabledByConfig,
       {quic::QUIC_CONNECTION_MIGRATION_DISABLED_BY_CONFIG}, {}, {}, kCauseUnknown},
      {"immediate migration, no streams", [](Rig& r) { r.delegate.active_streams = false; },
       [](Rig& r) { r.engine->MigrateNetworkImmediately(2); }, kStatusNoActiveStreams,
       {quic::QUIC_CONNECTION_MIGRATION_NO_MIGRATABLE_STREAMS}, {}, {}, kCauseUnknown},
      {"new network while waiting", [](Rig& r) { r.engine->set_wait_for_new_network(true); },
       [](Rig& r) { r.engine->OnNetworkConnected(2); }, -1, {}, {}, {2}, kCauseMigrateBackToDefault},
      {"new network, not waiting, path fine", nullptr, [](Rig& r) { r.engine->OnNetworkConnected(2); }, -1, {}, {},
       {}, kCauseUnknown},
      {"idle period exceeded",
       [](Rig& r) {
         r.engine->set_migrate_idle_sessions(true);
         r.delegate.active_streams = false;
         // Ticks go from 1 to 31000001, that is 31 s on. The next row has the same setup but
         // leaves them at 1, so elapsed time alone decides between closing and migrating.
         r.ticks.now += 31000000;
       },
       [](Rig& r) { r.engine->MigrateNetworkImmediately(2); }, kStatusIdleMigrationPeriodExceeded,
       {quic::QUIC_NETWORK_IDLE_TIMEOUT}, {}, {}, kCauseUnknown},
      {"idle session within the period migrates",
       [](Rig& r) {
         r.engine->set_migrate_idle_sessions(true);
         r.delegate.active_streams = false;
       },
       [](Rig& r) { r.engine->MigrateNetworkImmediately(2); }, -1, {}, {}, {2}, kCauseMigrateBackToDefault},
  };
  for (const Row& row : rows) {
    SCOPED_TRACE(row.name);
    // A new rig for each row, so counters, statuses and switches from one row cannot reach the
    // next.
    Rig rig;
    // Calling an empty std::function would throw, hence the test for rows with nullptr.
    if (row.setup) row.setup(rig);
    row.act(rig);
    // Only the last status is compared, while closes, probes and migrations are compared whole, so
    // one extra call there fails the row.
    EXPECT_EQ(LastStatus(rig.delegate), row.status);
    EXPECT_EQ(rig.delegate.closes, row.closes);
    EXPECT_EQ(rig.engine->probes, row.probes);
    EXPECT_EQ(rig.engine->migrations, row.migrations);
    EXPECT_EQ(rig.engine->migration_cause(), row.cause);
  }
}

TEST(MigrateEngine, DisconnectDetails) {
  {
    // Another network that was the default: only the default goes.
    Rig rig(true, 2);
    // The session is on network 1 here, so losing 2 costs it no path and nothing has to migrate.
    rig.engine->OnNetworkDisconnected(2);
    EXPECT_EQ(rig.engine->default_network(), kInvalidNetworkHandle);
    EXPECT_TRUE(rig.engine->migrations.empty());
  }
  {
    Rig rig(false);
    rig.engine->OnNetworkDisconnected(1);
    // The whole list is compared: exactly one close, with this error.
    EXPECT_EQ(rig.delegate.closes, std::vector<quic::QuicErrorCode>{quic::QUIC_CONNECTION_MIGRATION_HANDSHAKE_UNCONFIRMED});
  }
  {
    Rig rig;
    rig.delegate.connected = {1};
    rig.engine->OnNetworkDisconnected(1);
    // The table's row for this case sees only that nothing was probed, migrated or closed; the
    // counter shows that the engine did reach OnNoNewNetwork.
    EXPECT_EQ(rig.engine->no_new_network, 1);
  }
  {
    Rig rig(false);
    rig.engine->OnPathDegrading();
    EXPECT_EQ(LastStatus(rig.delegate), kStatusPathDegradingBeforeHandshakeConfirmed);
  }
}

// Off the default network the engine tries to go back after 1 s, then
// after 1, 2, 4 … s, and gives up once the wait would pass the limit.
TEST(MigrateEngine, MigrateBackTimerDoublesAndGivesUp) {
  Rig rig;
  // Off the default network 1; otherwise there would be nothing to go back to.
  rig.delegate.current = 2;
  rig.engine->set_max_time_on_non_default_network(base::TimeDelta::FromMicroseconds(4000000));
  rig.engine->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(1000000));
  EXPECT_EQ(rig.engine->migration_cause(), kCauseMigrateBackToDefault);
  std::vector<int64_t> waits;
  for (int i = 0; i < 6; ++i) {
    // The first round already covers the whole chain, with tries at 1, 2, 4 and 8 s. The other
    // five show that nothing more is posted or reported after giving up.
    rig.runner.Advance(10000000);
    waits.push_back(rig.engine->last_migrate_back_delay().InMicroseconds());
  }
  // The first 1000000 is the delay passed to the start; the rest are the waits set by the tries.
  // Each try doubles the last wait: 1 s, 2 s, then 4 s, which equals the limit and is still
  // allowed. The try at 8 s would have to wait 8 s, passes the limit and gives up, so four delays
  // go with three probes.
  EXPECT_EQ(rig.runner.delays_, (std::vector<int64_t>{1000000, 1000000, 2000000, 4000000}));
  EXPECT_EQ(rig.engine->probes, (std::vector<NetworkHandle>{1, 1, 1}));
  EXPECT_EQ(rig.delegate.give_ups, 1);
  EXPECT_EQ(rig.engine->retry_count(), 3u);

  // Back on the default network: the timer stops.
  Rig back;
  back.delegate.current = 2;
  back.engine->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(1000000));
  // Exactly the delay is enough, since Advance includes tasks due at its end. This try probes and
  // posts the next one for 2 s.
  back.runner.Advance(1000000);
  back.delegate.current = 1;
  // The try due at 2 s finds the session on network 1, so it stops and puts the retry count back
  // to 0 without reporting that it gave up.
  back.runner.Advance(10000000);
  EXPECT_FALSE(back.engine->migrate_back_timer_running());
  EXPECT_EQ(back.engine->retry_count(), 0u);
  EXPECT_EQ(back.delegate.give_ups, 0);

  // The limit left at 0: the first timer gives up at once.
  Rig zero;
  zero.delegate.current = 2;
  zero.engine->set_max_time_on_non_default_network(base::TimeDelta::FromMicroseconds(0));
  zero.engine->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(1000000));
  // The wait after the first try is already above a limit of 0, so the engine gives up before it
  // probes.
  zero.runner.Advance(2000000);
  EXPECT_EQ(zero.delegate.give_ups, 1);
  EXPECT_TRUE(zero.engine->probes.empty());

  // No default network: nothing.
  Rig none(true, kInvalidNetworkHandle);
  // Called directly, without the timer, so the check for an invalid default network is met at
  // once.
  none.engine->TryMigrateBackToDefaultNetwork(base::TimeDelta::FromMicroseconds(1000000));
  EXPECT_TRUE(none.engine->probes.empty());

  // A refused probe gives up and stops.
  Rig refused;
  refused.delegate.current = 2;
  refused.engine->probe_answer = kProbingInternalError;
  refused.engine->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(0));
  // A delay of 0 still goes through the runner, so time has to be advanced for the try to run.
  refused.runner.Advance(1);
  EXPECT_EQ(refused.delegate.give_ups, 1);
  EXPECT_FALSE(refused.engine->migrate_back_timer_running());

  // A new default network elsewhere starts the timer at once (delay 0).
  Rig moved;
  // Only the default changes, from 1 to 2; the session is still on 1 and so is now off its
  // default. The runner is not advanced, so the checks below see the timer posted but not yet run.
  moved.engine->OnNewDefaultNetwork(2);
  EXPECT_EQ(moved.engine->migration_cause(), kCauseNewDefaultNetwork);
  EXPECT_TRUE(moved.engine->migrate_back_timer_running());
  EXPECT_EQ(moved.engine->last_migrate_back_delay().InMicroseconds(), 0);
  EXPECT_EQ(moved.engine->migrations_on_path_degrading(), 0);
}

// A destroyed engine's timer and tasks do nothing.
TEST(MigrateEngine, TimerOfADestroyedEngineDoesNothing) {
  auto rig = std::make_unique<Rig>();
  rig->delegate.current = 2;
  rig->engine->StartMigrateBackToDefaultNetworkTimer(base::TimeDelta::FromMicroseconds(1000000));
  // The runner and delegate live on, and ManualRunner cannot cancel, so the posted closure is
  // still queued and Advance does run it. It has to notice by itself that its engine is gone.
  rig->engine.reset();
  rig->runner.Advance(5000000);
  EXPECT_TRUE(rig->delegate.statuses.empty());
  EXPECT_EQ(rig->delegate.give_ups, 0);
}

// A runner on its own thread, as the observer list needs it.
class ThreadRunner : public base::SequencedTaskRunner {
 public:
  ThreadRunner() : thread_([this] { Loop(); }) {}
  // Tasks already queued are still run before the join returns, because Loop leaves only on an
  // empty queue. Must not be called on the runner's own thread, which cannot join itself.
  ~ThreadRunner() override {
    {
      std::lock_guard<std::mutex> l(mu_);
      // Set under the mutex, so the change cannot slip in between the loop's check of its
      // condition and its going to sleep, where the wake-up would be lost.
      stop_ = true;
    }
    cv_.notify_all();
    thread_.join();
  }
  bool PostTask(const char*, base::OnceClosure task) override {
    {
      std::lock_guard<std::mutex> l(mu_);
      tasks_.push_back(std::move(task));
    }
    cv_.notify_all();
    return true;
  }
  bool PostDelayedTask(const char* l, base::OnceClosure task, base::TimeDelta) override {
    // The delay is ignored: the task runs as soon as its turn comes.
    return PostTask(l, std::move(task));
  }
  bool RunsTasksInCurrentSequence() const override { return std::this_thread::get_id() == thread_.get_id(); }
  std::thread::id id() const { return thread_.get_id(); }
  // Runs f on the thread and waits for it.
  void RunAndWait(std::function<void()> f) {
    std::promise<void> done;
    PostTask("RunAndWait", [&] {
      f();
      done.set_value();
    });
    done.get_future().wait();
  }

 private:
  void Loop() {
    for (;;) {
      base::OnceClosure t;
      {
        std::unique_lock<std::mutex> l(mu_);
        cv_.wait(l, [&] { return stop_ || !tasks_.empty(); });
        // Reached with an empty queue only when stop_ is set, so a stop does not discard waiting
        // tasks.
        if (tasks_.empty()) return;
        t = std::move(tasks_.front());
        tasks_.pop_front();
      }
      CurrentDefaultScope scope(this);
      // The mutex is released by now, so a task may post to this same runner without a deadlock.
      std::move(t).Run();
    }
  }
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<base::OnceClosure> tasks_;
  bool stop_ = false;
  // Declared last on purpose of order: members are built in declaration order, and Loop uses the
  // mutex, condition, queue and flag as soon as the thread starts.
  std::thread thread_;
};

// The using declarations put the base's notify methods in the public part, so the test can raise
// events itself. The handle it announces, 7, need not be among the connected networks listed here.
struct ScriptNotifier : NetworkChangeNotifier {
  bool AreNetworkHandlesSupported() const override { return true; }
  void GetConnectedNetworks(std::vector<NetworkHandle>* out) const override { *out = {1}; }
  NetworkHandle GetDefaultNetwork() const override { return 1; }
  using NetworkChangeNotifier::NotifyNetworkConnected;
  using NetworkChangeNotifier::NotifyNetworkDisconnected;
};

// Both kinds of event share one list, told apart by sign: connecting 7 is noted as 7,
// disconnecting it as -7. This also keeps their order.
struct ThreadObserver : NetworkObserver {
  void OnNetworkConnected(NetworkHandle n) override { Note(n); }
  void OnNetworkDisconnected(NetworkHandle n) override { Note(-n); }
  void OnNetworkLeaving(NetworkHandle) override {}
  void OnNewDefaultNetwork(NetworkHandle) override {}
  void Note(NetworkHandle n) {
    std::lock_guard<std::mutex> l(mu);
    seen.push_back(n);
    threads.push_back(std::this_thread::get_id());
  }
  std::mutex mu;
  std::vector<NetworkHandle> seen;
  std::vector<std::thread::id> threads;
};

TEST(NetworkObserverList, EachObserverOnItsOwnRunnerAndNotAfterRemoval) {
  ScriptNotifier notifier;
  NetworkChangeNotifier::SetInstance(&notifier);
  ThreadRunner a, b;
  // Declared after the runners and so destroyed before them, while both threads still run. Each
  // observer therefore has to be removed before the test ends.
  ThreadObserver oa, ob;
  // Added from a task on its runner, as the thread checks below expect the observer's calls to
  // arrive on the thread it was added from.
  a.RunAndWait([&] { AddNetworkObserver(&oa); });
  b.RunAndWait([&] { AddNetworkObserver(&ob); });
  notifier.NotifyNetworkConnected(7);
  // These two barriers let the connect event arrive on both threads before ob is removed;
  // otherwise ob.seen could miss its 7.
  a.RunAndWait([] {});
  b.RunAndWait([] {});
  b.RunAndWait([&] { RemoveNetworkObserver(&ob); });
  notifier.NotifyNetworkDisconnected(7);
  a.RunAndWait([] {});
  // Needed although ob expects nothing: a call wrongly posted to b would have run by now and would
  // show up in ob.seen.
  b.RunAndWait([] {});
  EXPECT_EQ(oa.seen, (std::vector<NetworkHandle>{7, -7}));
  EXPECT_EQ(ob.seen, (std::vector<NetworkHandle>{7}));
  for (auto id : oa.threads) EXPECT_EQ(id, a.id());
  for (auto id : ob.threads) EXPECT_EQ(id, b.id());
  a.RunAndWait([&] { RemoveNetworkObserver(&oa); });
  // The notifier lives on this test's stack, so the global pointer to it is cleared before it
  // goes.
  NetworkChangeNotifier::SetInstance(nullptr);
  // Without a notifier: the defaults.
  EXPECT_FALSE(AreNetworkHandlesSupported());
  EXPECT_TRUE(GetConnectedNetworks().empty());
  EXPECT_EQ(GetDefaultNetwork(), kInvalidNetworkHandle);
}

}  // namespace migrate_engine_test
}  // namespace net
