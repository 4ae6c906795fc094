// Interruption of a stream transfer by a migration, from the network's
// disconnection to the first packet acknowledged on the new path, beside a
// fresh connection's time from Init to its first acknowledged stream byte
// against the same peer program in the same run (what reconnecting would
// cost).  Loopback networks 127.0.0.2 and 127.0.0.3; 50 migrations.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <vector>

#include "quic_trans/connection_migration/engine_migration_runner.h"
#include "session_fixture.h"

namespace bexil::test {
namespace {

using Clock = std::chrono::steady_clock;

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t i = std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size() - 1) + 0.5));
  return v[i];
}

uint64_t LargestAcked(quic::QuicConnection* c) {
  const quic::QuicPacketNumber n = c->sent_packet_manager().GetLargestAckedPacket(quic::APPLICATION_DATA);
  return n.IsInitialized() ? n.ToUint64() : 0;
}

uint64_t LargestSent(quic::QuicConnection* c) {
  const quic::QuicPacketNumber n = c->sent_packet_manager().unacked_packets().largest_sent_packet(quic::APPLICATION_DATA);
  return n.IsInitialized() ? n.ToUint64() : 0;
}

// Checks on the loop thread, turn after turn, until done() holds; the time it
// first held.
Clock::time_point WaitOnLoopPrecise(std::function<bool()> done, std::chrono::seconds limit = 10s) {
  std::promise<Clock::time_point> when;
  auto fut = when.get_future();
  const auto end = Clock::now() + limit;
  std::function<void()> check;
  check = [&] {
    if (done()) {
      when.set_value(Clock::now());
    } else if (Clock::now() > end) {
      when.set_value(Clock::time_point{});
    } else {
      TaskQueue::Get()->PostTask([&] { check(); });
    }
  };
  TaskQueue::Get()->PostTask([&] { check(); });
  return fut.get();
}

struct Rig {
  Rig() {
    StartEngine();
  }
  ~Rig() { StopEngine(); }
};

// Anchor: a fresh connection, Init to its first stream byte acknowledged.
void BM_FreshConnection(benchmark::State& state) {
  Rig rig;
  PeerProcess peer;
  std::vector<double> ms;
  for (auto _ : state) {
    SessionHarness h;
    const auto t0 = Clock::now();
    if (h.Create(peer.endpoint()) != 0 || !h.InstallAndInit()) {
      state.SkipWithError("no session");
      break;
    }
    uint64_t first_pn = 0;
    std::shared_ptr<Collected> stream;
    const auto t1 = WaitOnLoopPrecise([&] {
      if (!h.session->IsConnected()) return true;
      if (!stream && h.session->ready()) {
        stream = OpenCollectStream(h.session.get(), "x", false);
        first_pn = LargestSent(h.session->connection());
      }
      return stream && LargestAcked(h.session->connection()) >= first_pn && first_pn > 0;
    });
    const double elapsed = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
    h.Destroy();
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
}
BENCHMARK(BM_FreshConnection)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

// One connection with a transfer running; each iteration disconnects the
// network in use and measures until the first packet sent on the new path is
// acknowledged.  The network comes back afterwards for the next round.
void BM_MigrationInterruption(benchmark::State& state) {
  Rig rig;
  PeerProcess peer;
  LoopbackNotifier notifier;
  notifier.Preset({1, 2}, 1);
  EngineMigrationRunner runner;
  SessionHarness h;
  h.trans.EnableConnectionMigration(static_cast<base::SequencedTaskRunner*>(&runner));
  if (h.Create(peer.endpoint(), nullptr, quic::QuicConnectionId(), 1) != 0 || !h.InstallAndInit() ||
      !h.WaitReadyOrClosed() || !WaitOnLoop([&] { return h.session->migration_engine() != nullptr; })) {
    state.SkipWithError("no session");
    return;
  }
  // A transfer that keeps going: more data is written whenever most of it came back.
  std::string chunk(16 * 1024, 'm');
  std::shared_ptr<Collected> stream = OnLoop([&] { return OpenCollectStream(h.session.get(), chunk, false); });
  size_t written = chunk.size();
  std::vector<double> ms;
  int timeouts = 0;
  for (auto _ : state) {
    net::NetworkHandle current = OnLoop([&] { return h.session->current_socket()->GetNetworkHandle(); });
    // Let the transfer run a little.
    OnLoop([&] {
      auto* s = h.session->GetActiveStream(0);
      if (s && stream->received.size() + 2 * chunk.size() > written) {
        s->WriteOrBufferData(chunk, false);
        written += chunk.size();
      }
    });
    std::this_thread::sleep_for(5ms);
    const auto t0 = Clock::now();
    notifier.Remove(current);
    uint64_t sent_at_switch = 0;
    const auto t1 = WaitOnLoopPrecise([&] {
      if (!h.session->IsConnected()) return true;
      if (sent_at_switch == 0) {
        // The new socket is in: the next packet leaves on the new path.
        if (h.session->current_socket()->GetNetworkHandle() == current) return false;
        sent_at_switch = LargestSent(h.session->connection()) + 1;
      }
      return LargestAcked(h.session->connection()) >= sent_at_switch;
    });
    if (!OnLoop([&] { return h.session->IsConnected(); })) {
      state.SkipWithError(("closed: " + h.visitor.details).c_str());
      break;
    }
    notifier.Add(current);
    if (t1 == Clock::time_point{}) {
      // No acknowledgement on the new path within the limit: counted apart.
      ++timeouts;
      state.SetIterationTime(10);
      continue;
    }
    const double elapsed = std::chrono::duration<double, std::milli>(t1 - t0).count();
    state.SetIterationTime(elapsed / 1000);
    ms.push_back(elapsed);
  }
  state.counters["p50_ms"] = Percentile(ms, 0.5);
  state.counters["p95_ms"] = Percentile(ms, 0.95);
  state.counters["timeouts"] = timeouts;
  h.Destroy();
}
BENCHMARK(BM_MigrationInterruption)->UseManualTime()->Iterations(50)->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bexil::test

BENCHMARK_MAIN();
