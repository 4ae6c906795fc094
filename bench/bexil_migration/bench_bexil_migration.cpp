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

// A stream that only counts what comes back, so a long transfer holds no
// copy of it.
class CountStream : public quic::QuicStream {
 public:
  CountStream(quic::QuicStreamId id, quic::QuicSession* session) : quic::QuicStream(id, session, false, quic::BIDIRECTIONAL) {}
  void OnDataAvailable() override {
    std::string_view region;
    while (GetReadableRegion(&region)) {
      received += region.size();
      MarkConsumed(region.size());
    }
  }
  uint64_t received = 0;
};

// The first packet number the connection sends once its socket is no longer
// on the network that went away (with old_network -1: the next one sent).
struct NewPathWatch : quic::QuicConnectionDebugVisitor {
  void OnPacketSent(quic::QuicPacketNumber pn, quic::EncryptionLevel, quic::QuicPacketLength,
                    quic::TransmissionType) override {
    if (armed && first == 0 && session->current_socket()->GetNetworkHandle() != old_network) first = pn.ToUint64();
  }
  QuicTransClientSession* session = nullptr;
  bool armed = false;
  net::NetworkHandle old_network = -1;
  uint64_t first = 0;
};

// One connection with a transfer running the whole time (the stream is
// topped up whenever little is left to send); each iteration disconnects
// the network in use and measures until the first packet sent on the new
// path is acknowledged.  The network comes back for the next round.
// With range 0 nothing is cut: the time from any moment to the
// acknowledgement of the next packet sent, which the transfer's own queue
// sets (the part of a migration's figure that is not the migration's).
void BM_MigrationInterruption(benchmark::State& state) {
  const bool cut = state.range(0) != 0;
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
  const std::string chunk(16 * 1024, 'm');
  NewPathWatch watch;
  CountStream* stream = OnLoop([&] {
    watch.session = h.session.get();
    h.session->connection()->set_debug_visitor(&watch);
    auto s = std::make_unique<CountStream>(h.session->TakeNextOutgoingBidirectionalStreamId(), h.session.get());
    CountStream* raw = s.get();
    h.session->ActivateStream(std::move(s));
    return raw;
  });
  // On the loop: keep some data queued, so packets leave whenever the path lets them.
  auto top_up = [&] {
    if (stream->BufferedDataBytes() < chunk.size()) stream->WriteOrBufferData(chunk, false);
  };
  std::vector<double> ms;
  int timeouts = 0;
  for (auto _ : state) {
    const net::NetworkHandle current = OnLoop([&] { return h.session->current_socket()->GetNetworkHandle(); });
    // The transfer runs a little before the cut.
    const auto run_until = Clock::now() + 5ms;
    WaitOnLoopPrecise([&] {
      top_up();
      return Clock::now() >= run_until;
    });
    OnLoop([&] {
      watch.old_network = cut ? current : net::kInvalidNetworkHandle;
      watch.first = 0;
      watch.armed = true;
    });
    const auto t0 = Clock::now();
    if (cut) notifier.Remove(current);
    const auto t1 = WaitOnLoopPrecise([&] {
      if (!h.session->IsConnected()) return true;
      top_up();
      return watch.first != 0 && LargestAcked(h.session->connection()) >= watch.first;
    });
    OnLoop([&] { watch.armed = false; });
    if (!OnLoop([&] { return h.session->IsConnected(); })) {
      state.SkipWithError(("closed: " + h.visitor.details).c_str());
      break;
    }
    if (cut) notifier.Add(current);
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
  state.counters["received_MB"] = OnLoop([&] { return static_cast<double>(stream->received) / 1e6; });
  state.counters["srtt_ms"] = OnLoop([&] { return h.session->GetConnectionStats().srtt_us / 1000.0; });
  OnLoop([&] { h.session->connection()->set_debug_visitor(nullptr); });
  h.Destroy();
}
BENCHMARK(BM_MigrationInterruption)
    ->ArgName("cut")
    ->Arg(1)
    ->Arg(0)
    ->UseManualTime()
    ->Iterations(50)
    ->Unit(benchmark::kMillisecond);

}  // namespace
}  // namespace bexil::test

BENCHMARK_MAIN();
