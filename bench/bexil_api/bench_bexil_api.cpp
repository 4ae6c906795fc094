// Data through the exported interface on loopback, against our peer program.
//
// Stream: 16 MiB in 1 MiB StreamSend calls on one data stream, echoed by
// the peer; MB_s is the data (10^6 bytes) per second from the first send to
// the last echoed byte.  Beside it the kit's own client on the kit's own
// event loop sends the same 16 MiB on one stream to the same peer program.
// The interface's figure includes the copies, posted tasks and the event
// callbacks; the ratio of the two is what it costs.
//
// Datagrams: 20,000 MessageSend calls of 1,000 bytes, waiting on
// MessageCanSend, echoed by the peer: sent_s and returned_s per second,
// returned_pct of those sent.  Messages: 20,000 messages of 1,000 bytes on
// a message stream, recorded by the peer: sent_s, recorded_s (from the
// first send to the peer's last record), recorded_pct.  Beside them plain
// UDP: the same count and size from one socket through an echoing socket
// back to a receiving thread, all on 127.0.0.1.
#include <benchmark/benchmark.h>

#include <netinet/in.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexil/transporter.h"
#include "kit_loopback_client.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"
#include "session_fixture.h"
#include "transporter_bench.h"

namespace bexil::test {
namespace {

using Clock = std::chrono::steady_clock;
constexpr size_t kChunk = 1u << 20;
constexpr size_t kStreamBytes = 16 * kChunk;
constexpr int kDatagrams = 20000;
constexpr size_t kDatagramBytes = 1000;

double Seconds(Clock::time_point a, Clock::time_point b) { return std::chrono::duration<double>(b - a).count(); }

std::string Pattern(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Counts what comes back; writable events wake the sender.
struct Counting : TransEventHandler {
  std::atomic<bool> connected{false}, closed{false};
  std::atomic<uint64_t> stream_bytes{0}, datagrams{0};
  std::atomic<int> writable{0};
  std::atomic<int64_t> last_ns{0};
  void OnConnected() override { connected.store(true); }
  void OnConnectionClosed() override { closed.store(true); }
  void OnConnectionError(TransError, const char*, size_t) override { closed.store(true); }
  void OnStreamWritable(uint32_t) override { writable.fetch_add(1); }
  void OnMessageStreamWritable(uint32_t) override { writable.fetch_add(1); }
  size_t OnStreamData(uint32_t, const char*, size_t length) override {
    stream_bytes.fetch_add(length);
    last_ns.store(Clock::now().time_since_epoch().count());
    return length;
  }
  void OnMessage(const char*, size_t) override {
    datagrams.fetch_add(1);
    last_ns.store(Clock::now().time_since_epoch().count());
  }
};

// A connected Transporter to a peer; ok() false when it did not connect.
struct Connected {
  explicit Connected(PeerProcess& peer)
      : topology("127.0.0.1", 9, static_cast<uint16_t>(peer.port)),
        verifier(&accept),
        transporter(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault) {
    Engine::Ensure();
    if (peer.ok && transporter.Initialize() == 0)
      WaitFor([&] { return events.connected.load() || events.closed.load(); });
  }
  ~Connected() {
    if (transporter.Close() == 0) WaitFor([&] { return events.closed.load(); }, std::chrono::seconds(10));
  }
  bool ok() const { return events.connected.load() && !events.closed.load(); }

  AcceptAll accept;
  HostTopology topology;
  TransConfig config;
  TransVerifier verifier;
  Counting events;
  Transporter transporter;
};

// Sends data in chunks, waiting on the writable event when the stream is
// full; false on any other refusal.
template <typename Send>
bool SendAll(Counting& events, const std::string& data, size_t chunk, Send send) {
  for (size_t off = 0; off < data.size();) {
    const size_t n = std::min(chunk, data.size() - off);
    const int seen = events.writable.load();
    const int rc = send(data.data() + off, n, off + n == data.size());
    if (rc == -14) {
      WaitFor([&] { return events.writable.load() != seen || events.closed.load(); }, std::chrono::seconds(1));
      if (events.closed.load()) return false;
      continue;
    }
    if (rc != 0) return false;
    off += n;
  }
  return true;
}

void BM_ApiStream(benchmark::State& state) {
  PeerProcess peer;
  const std::string data = Pattern(kStreamBytes);
  double wall = 0;
  for (auto _ : state) {
    Connected c(peer);
    if (!c.ok()) {
      state.SkipWithError("no connection");
      return;
    }
    // Bit 4: the stream counts toward the connection's window.  Without it
    // only this side leaves the stream out of that window; our peer, like
    // any standard one, stops echoing once the connection's window is used.
    uint32_t id = 0;
    if (c.transporter.StreamCreate(&id, kFlowType1, 0x10) != 0) {
      state.SkipWithError("StreamCreate failed");
      return;
    }
    const auto t0 = Clock::now();
    const bool sent = SendAll(c.events, data, kChunk, [&](const char* p, size_t n, bool fin) {
      return c.transporter.StreamSend(id, p, n, fin);
    });
    if (!sent || !WaitFor([&] { return c.events.stream_bytes.load() >= data.size() || c.events.closed.load(); })) {
      state.SkipWithError("the stream did not come back");
      return;
    }
    const double w = Seconds(t0, Clock::now());
    state.SetIterationTime(w);
    wall += w;
  }
  state.counters["MB_s"] = wall > 0 ? static_cast<double>(kStreamBytes) * static_cast<double>(state.iterations()) / 1e6 / wall : 0;
}

// The kit's client in this thread, on the kit's loop.
void BM_KitStream(benchmark::State& state) {
  PeerProcess peer;
  const std::string data = Pattern(kStreamBytes);
  quic::QuicEventLoop loop;
  quic::QuicCryptoClientConfig crypto(std::make_unique<CountingVerifier>(),
                                      std::make_unique<quic::test::SimpleSessionCache>());
  crypto.set_alpn("h3");
  double wall = 0;
  for (auto _ : state) {
    bool ok = false;
    double w = 0;
    {
      quic::QuicPeerClient::Options options;
      options.keep_stream_data = false;
      benchkit::KitLoopbackClient kit(loop, crypto, peer.port, options);
      quic::QuicPeerClient& client = kit.client();
      bool confirmed = false;
      client.on_confirmed = [&] { confirmed = true; };
      client.Connect();
      auto deadline = Clock::now() + std::chrono::seconds(10);
      while (client.connection()->connected() && !confirmed && Clock::now() < deadline) loop.RunOnce(50);
      if (confirmed) {
        const auto t0 = Clock::now();
        const quic::QuicStreamId id = client.session()->OpenStream(data, true);
        auto echoed = [&] {
          auto it = client.record().streams.find(id);
          return it != client.record().streams.end() && it->second.bytes >= data.size();
        };
        deadline = Clock::now() + std::chrono::seconds(60);
        while (client.connection()->connected() && !echoed() && Clock::now() < deadline) loop.RunOnce(50);
        ok = echoed();
        w = Seconds(t0, Clock::now());
      }
    }
    if (!ok) {
      state.SkipWithError("the stream did not come back");
      return;
    }
    state.SetIterationTime(w);
    wall += w;
  }
  state.counters["MB_s"] = wall > 0 ? static_cast<double>(kStreamBytes) * static_cast<double>(state.iterations()) / 1e6 / wall : 0;
}

void BM_ApiDatagrams(benchmark::State& state) {
  PeerProcess peer({"--echo-datagrams"});
  const std::string d = Pattern(kDatagramBytes);
  for (auto _ : state) {
    Connected c(peer);
    if (!c.ok()) {
      state.SkipWithError("no connection");
      return;
    }
    int sent = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDatagrams && !c.events.closed.load(); ++i) {
      if (!WaitFor([&] { return c.transporter.MessageCanSend(); }, std::chrono::seconds(2))) break;
      if (c.transporter.MessageSend(d.data(), d.size(), 0) == 0) ++sent;
    }
    const double send_s = Seconds(t0, Clock::now());
    // Late ones: until all are back or a quiet half second.
    for (uint64_t seen = ~uint64_t{0}; c.events.datagrams.load() < static_cast<uint64_t>(sent) &&
                                       c.events.datagrams.load() != seen;) {
      seen = c.events.datagrams.load();
      std::this_thread::sleep_for(std::chrono::milliseconds(500));
    }
    const double back = static_cast<double>(c.events.datagrams.load());
    const double back_s = static_cast<double>(c.events.last_ns.load() - t0.time_since_epoch().count()) / 1e9;
    state.SetIterationTime(send_s);
    state.counters["sent_s"] = send_s > 0 ? sent / send_s : 0;
    state.counters["returned_s"] = back_s > 0 ? back / back_s : 0;
    state.counters["returned_pct"] = sent > 0 ? 100.0 * back / sent : 0;
  }
}

// Whole messages in the peer's record, and its last time stamp (CLOCK_MONOTONIC
// microseconds, the clock steady_clock reads here).
void ReadRecord(const std::string& path, uint64_t* count, uint64_t* last_us) {
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] != 'm') continue;
    std::istringstream f(line.substr(1));
    uint64_t stream = 0, length = 0, us = 0;
    if (f >> stream >> length >> us) {
      ++*count;
      *last_us = std::max(*last_us, us);
    }
  }
}

void BM_ApiMessages(benchmark::State& state) {
  char dir[] = "/tmp/bexil_api_XXXXXX";
  if (!mkdtemp(dir)) {
    state.SkipWithError("no temporary folder");
    return;
  }
  const std::string record = std::string(dir) + "/record";
  const std::string m = Pattern(kDatagramBytes);
  for (auto _ : state) {
    std::filesystem::remove(record);
    uint64_t recorded = 0, last_us = 0;
    int sent = 0;
    double send_s = 0;
    int64_t t0_us = 0;
    {
      PeerProcess peer({"--message-streams", "--record", record});
      {
        Connected c(peer);
        if (!c.ok()) {
          state.SkipWithError("no connection");
          break;
        }
        uint32_t id = 0;
        if (c.transporter.MessageStreamCreate(&id, 3) != 0) {
          state.SkipWithError("MessageStreamCreate failed");
          break;
        }
        const auto t0 = Clock::now();
        t0_us = std::chrono::duration_cast<std::chrono::microseconds>(t0.time_since_epoch()).count();
        for (int i = 0; i < kDatagrams && !c.events.closed.load(); ++i) {
          int rc;
          while ((rc = c.transporter.MessageStreamSend(id, m.data(), m.size(), i + 1 == kDatagrams)) == -14)
            std::this_thread::sleep_for(std::chrono::microseconds(50));
          if (rc != 0) break;
          ++sent;
        }
        send_s = Seconds(t0, Clock::now());
        std::this_thread::sleep_for(std::chrono::seconds(1));
      }
    }  // the peer ends here and completes its record
    ReadRecord(record, &recorded, &last_us);
    const double rec_s = static_cast<double>(static_cast<int64_t>(last_us) - t0_us) / 1e6;
    state.SetIterationTime(send_s);
    state.counters["sent_s"] = send_s > 0 ? sent / send_s : 0;
    state.counters["recorded_s"] = rec_s > 0 ? static_cast<double>(recorded) / rec_s : 0;
    state.counters["recorded_pct"] = sent > 0 ? 100.0 * static_cast<double>(recorded) / sent : 0;
  }
  std::filesystem::remove_all(dir);
}

int LoopbackSocket(sockaddr_in* address) {
  const int s = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
  socklen_t len = sizeof a;
  getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  const int buffer = 4 << 20;
  setsockopt(s, SOL_SOCKET, SO_RCVBUF, &buffer, sizeof buffer);
  timeval quiet{0, 500000};
  setsockopt(s, SOL_SOCKET, SO_RCVTIMEO, &quiet, sizeof quiet);
  *address = a;
  return s;
}

// Plain UDP of the same count and size: sender -> echoing socket -> receiver.
void BM_PlainUdp(benchmark::State& state) {
  for (auto _ : state) {
    sockaddr_in echo_addr{}, client_addr{};
    const int echo = LoopbackSocket(&echo_addr);
    const int client = LoopbackSocket(&client_addr);
    std::atomic<uint64_t> back{0};
    std::atomic<int64_t> last_ns{0};
    std::thread echoer([&] {
      char buf[2048];
      sockaddr_in from{};
      socklen_t len = sizeof from;
      ssize_t n;
      while ((n = recvfrom(echo, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &len)) > 0) {
        sendto(echo, buf, static_cast<size_t>(n), 0, reinterpret_cast<sockaddr*>(&from), len);
        len = sizeof from;
      }
    });
    std::thread receiver([&] {
      char buf[2048];
      while (recv(client, buf, sizeof buf, 0) > 0) {
        back.fetch_add(1);
        last_ns.store(Clock::now().time_since_epoch().count());
      }
    });
    const std::string d = Pattern(kDatagramBytes);
    int sent = 0;
    const auto t0 = Clock::now();
    for (int i = 0; i < kDatagrams; ++i)
      if (sendto(client, d.data(), d.size(), 0, reinterpret_cast<sockaddr*>(&echo_addr), sizeof echo_addr) > 0) ++sent;
    const double send_s = Seconds(t0, Clock::now());
    echoer.join();
    receiver.join();
    close(echo);
    close(client);
    const double back_s = static_cast<double>(last_ns.load() - t0.time_since_epoch().count()) / 1e9;
    state.SetIterationTime(send_s);
    state.counters["sent_s"] = send_s > 0 ? sent / send_s : 0;
    state.counters["returned_s"] = back_s > 0 ? static_cast<double>(back.load()) / back_s : 0;
    state.counters["returned_pct"] = sent > 0 ? 100.0 * static_cast<double>(back.load()) / sent : 0;
  }
}

BENCHMARK(BM_KitStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_ApiStream)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_PlainUdp)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApiDatagrams)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);
BENCHMARK(BM_ApiMessages)->UseManualTime()->Unit(benchmark::kMillisecond)->Iterations(1);

}  // namespace
}  // namespace bexil::test

BENCHMARK_MAIN();
