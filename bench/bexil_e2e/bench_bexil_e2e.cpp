// The whole transport over a lossy link, through the exported interface.
//
// Per row, three Transporters at once through one UdpRelay (one shared
// bottleneck) to two peer programs started for the row with the row's
// controller:
//   interactive  a timed 1,000-byte record on a data stream and a timed
//                1,000-byte message on a message stream, every 10 ms, to
//                the first peer (message-stream mode);
//   datagram     a timed 1,000-byte datagram every 10 ms to the second peer;
//   bulk         64 KiB records on one data stream whenever it is writable,
//                to the first peer.
// Every timed unit carries its id and its CLOCK_MONOTONIC send time, taken
// just before the send call; the peers' record lines give the arrival time
// on the same clock, so latencies are one way.
//
// Scenarios: (a) 10 Mbit/s towards the peers with a 60 ms queue, 40 ms RTT,
// 0.1 % random loss each way; (b) the same with 7 % random loss; (c) burst
// loss averaging 3 % in bursts of about four packets.  Rows: cubic, bbr,
// pcc, percept, and cubic+fec, percept+fec with "OV01", "SCC3", "DDFC" on
// all three connections.  One line per row:
//   S/ROW: goodput G Mbit/s; stream p50 A p95 B ms; messages p50 C p95 D ms
//   lost E %; datagrams p50 F p95 H ms lost L %; link lost K %; fec
//   restored R of P
// then the goals against the cubic and percept rows of the same run.
//
//   --quick          (a) and (b) only, 8 s per row; no timing afterwards
//   --seconds N      per row (default 20)
//   --scenarios abc  --rows cubic,percept   a subset
//   --plot out.png   latency and goodput per row
//   --log            the library's warnings on stderr
//   --stats          per connection: offered rate, most bytes in 10 ms, commonest
//                    datagram lengths and the statistics text; each second's
//                    queue drops (after "|" the drain); on stderr
//   --percept-bw S,M SetBandwidthParam(S, M) kbit/s on the percept rows' connections
//   --svg DIR        per row DIR/S-ROW.svg: the rate delivered towards the peers,
//                    the queue's delay and the link's loss, each 100 ms
// Without --quick, Google Benchmark then times the three sending calls of
// one interactive tick on an unimpaired relay, beside a plain UDP send of
// the same bytes to the relay (the anchor).
#include <benchmark/benchmark.h>

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexil/bexil.h"
#include "take_option.h"
#include "test_process.h"
#include "udp_relay.h"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

constexpr size_t kUnitBytes = 1000;
constexpr size_t kBulkBytes = 64 * 1024;
constexpr size_t kRecordHeader = 4 + 4 + 8 + 8;
constexpr uint64_t kBulkIdBit = uint64_t{1} << 40;  // bulk records share the peer with the interactive stream
constexpr auto kTick = 10ms;

uint64_t NowUs() {
  timespec ts{};
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

uint32_t Tag(const char* s) { return bexil::TransConfig::MakeTransTag(s[0], s[1], s[2], s[3]); }

void Put32(char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<char>(v >> (8 * i));
}
void Put64(char* p, uint64_t v) {
  for (int i = 0; i < 8; ++i) p[i] = static_cast<char>(v >> (8 * i));
}

// A timed stream record: magic, payload length, id, send time, payload.
void StampRecord(std::string* r, uint64_t id, uint64_t send_us) {
  std::memcpy(r->data(), "BXT1", 4);
  Put32(r->data() + 4, static_cast<uint32_t>(r->size() - kRecordHeader));
  Put64(r->data() + 8, id);
  Put64(r->data() + 16, send_us);
}
// A timed message or datagram: its first 16 bytes are the id and the send time.
void StampUnit(std::string* u, uint64_t id, uint64_t send_us) {
  Put64(u->data(), id);
  Put64(u->data() + 8, send_us);
}

// Runs a helper command (found on PATH) quietly to its end; true on exit status 0.
bool RunQuiet(std::vector<std::string> args) {
  args.insert(args.begin(), {"/bin/sh", "-c", "exec \"$0\" \"$@\""});
  const pid_t pid = quic::test::Spawn(args);
  int status = 0;
  return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}

// ---------------------------------------------------------------------------
// Scenarios and rows

struct Scenario {
  char letter;
  linksim::DirectionParams to_peer, to_client;
};

linksim::DirectionParams Direction(bool limited) {
  linksim::DirectionParams d;
  d.delay_us = 20000;  // 40 ms RTT
  if (limited) {
    d.rate_bps = 10000000;
    d.queue_limit_bytes = 10000000 / 8 * 60 / 1000;  // 60 ms at the rate
  }
  return d;
}

Scenario MakeScenario(char letter) {
  Scenario s{letter, Direction(true), Direction(false)};
  for (linksim::DirectionParams* d : {&s.to_peer, &s.to_client}) {
    if (letter == 'a') d->loss = 0.001;
    if (letter == 'b') d->loss = 0.07;
    if (letter == 'c') {
      // Bursts of four on average (1 / 0.25), 3 % of the time bad.
      d->ge_p_bad_to_good = 0.25;
      d->ge_p_good_to_bad = 0.03 * 0.25 / 0.97;
      d->ge_loss_good = 0;
      d->ge_loss_bad = 1;
    }
  }
  return s;
}

linksim::DirectionParams WithoutLoss(linksim::DirectionParams d) {
  d.loss = 0;
  d.ge_p_good_to_bad = 0;
  return d;
}

struct RowSpec {
  const char* name;
  int client_cc;  // TransConfig type, 255 the default
  bool pcch;
  int peer_cc;    // the kit's type for the peers
  bool fec;
};

const RowSpec kRows[] = {
    {"cubic", 3, false, 3, false},   {"bbr", 2, false, 2, false},          {"pcc", 255, true, 6, false},
    {"percept", 6, false, 7, false}, {"cubic+fec", 3, false, 3, true},     {"percept+fec", 6, false, 7, true},
};

// ---------------------------------------------------------------------------
// The rig: peers, relay, transporters

// A throw-away certificate for the peers, which our check compares byte for byte.
struct Certificate {
  std::string cert, key, der;
  bool Make(const fs::path& dir) {
    cert = (dir / "cert.pem").string();
    key = (dir / "key.pem").string();
    const std::string der_path = (dir / "cert.der").string();
    if (!RunQuiet({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
                   "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
                   "subjectAltName=DNS:localhost,IP:127.0.0.1"}) ||
        !RunQuiet({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der_path}))
      return false;
    der = ReadAll(der_path);
    return !der.empty();
  }
};

class SameCertificate : public bexil::TransVerifier::ProofVerifierInterface {
 public:
  explicit SameCertificate(const std::string& der) : der_(der) {}
  bool Verify(const char*, size_t, const char*, size_t, size_t count,
              const bexil::TransVerifier::CertSlice* certs) override {
    return count >= 1 && certs[0].length == der_.size() && std::memcmp(certs[0].data, der_.data(), der_.size()) == 0;
  }

 private:
  const std::string& der_;
};

// Our peer program; its output (the per-connection statistics lines) goes to
// a file beside its record.
struct Peer {
  pid_t pid = -1;
  int port = 0;
  fs::path record, out;

  bool Start(const Certificate& c, const fs::path& dir, const std::string& name, int cc, bool fec,
             bool message_streams) {
    record = dir / (name + ".record");
    out = dir / (name + ".out");
    std::vector<std::string> extra{"--record", record.string(), "--cc", std::to_string(cc),
                                   // The bulk record must not wait on the kit's small default windows.
                                   "--stream-window", "16777216", "--session-window", "33554432"};
    if (message_streams) {
      extra.push_back("--message-streams");
    } else {
      extra.push_back("--max-datagram");
      extra.push_back("1500");
    }
    if (fec) {
      extra.push_back("--copt");
      extra.push_back("OV01");
    }
    // Through the shell only for the redirection: exec keeps the pid.
    pid = quic::test::SpawnOnFreeUdpPort(
        [&](int p) {
          std::vector<std::string> args{"/bin/sh", "-c", "exec \"$0\" \"$@\" >'" + out.string() + "' 2>&1",
                                        QUICHE_PEER_PATH, "--cert", c.cert, "--key", c.key, "--port",
                                        std::to_string(p)};
          args.insert(args.end(), extra.begin(), extra.end());
          return args;
        },
        &port, 20000);
    return pid > 0;
  }
  void Stop() {
    if (pid <= 0) return;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
  }
  ~Peer() { Stop(); }
  // Closed connections' statistics lines so far.
  std::vector<std::string> StatsLines() const {
    std::vector<std::string> v;
    std::istringstream in(ReadAll(out));
    for (std::string line; std::getline(in, line);)
      if (line.rfind("stats ", 0) == 0) v.push_back(line);
    return v;
  }
};

class Events : public bexil::TransEventHandler {
 public:
  void OnConnected() override { Note([&] { connected = true; }); }
  void OnConnectionError(bexil::TransError e, const char* detail, size_t length) override {
    Note([&] {
      failed = true;
      error = "error " + std::to_string(e.code) + " (" + std::to_string(e.quic_error) + "): " +
              std::string(detail, length);
    });
  }
  void OnConnectionClosed() override { Note([&] { closed = true; }); }
  void OnStreamWritable(uint32_t) override { Note([&] { ++writable; }); }
  void OnMessageStreamWritable(uint32_t) override { Note([&] { ++writable; }); }

  template <typename F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    cv.notify_all();
  }
  template <typename F>
  bool Wait(F done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, done);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false, failed = false, closed = false;
  uint64_t writable = 0;
  std::string error;
};

// One client connection through a flow of the relay.
struct Client {
  Client(uint16_t port, const RowSpec& row, SameCertificate* check)
      : topology("127.0.0.1", 9, port), verifier(check) {
    if (row.client_cc != 255) config.SetCongestionControlType(row.client_cc);
    std::vector<uint32_t> tags;
    if (row.pcch) tags.push_back(Tag("PCCH"));
    if (row.fec)
      for (const char* t : {"OV01", "SCC3", "DDFC"}) tags.push_back(Tag(t));
    if (!tags.empty()) config.SetConnectionOptions(tags.data(), tags.size());
    transporter = std::make_unique<bexil::Transporter>(topology, config, &events, &verifier, bexil::kFlowType1,
                                                       bexil::kQosTypeDefault);
  }
  ~Client() { Close(); }
  bool Connect() {
    if (transporter->Initialize() != 0) return false;
    return events.Wait([&] { return events.connected || events.failed; }, 30s) && events.connected &&
           !events.failed;
  }
  void Close() {
    if (!transporter) return;
    if (transporter->Close() == 0) events.Wait([&] { return events.closed || events.failed; }, 10s);
    transporter.reset();
  }

  bexil::HostTopology topology;
  bexil::TransConfig config;
  bexil::TransVerifier verifier;
  Events events;
  std::unique_ptr<bexil::Transporter> transporter;
};

// ---------------------------------------------------------------------------
// One row

struct RowResult {
  bool ok = false;
  std::string failure;
  double goodput_mbps = 0;
  double stream_p50 = 0, stream_p95 = 0;
  double msg_p50 = 0, msg_p95 = 0, msg_lost = 0;
  double dgram_p50 = 0, dgram_p95 = 0, dgram_lost = 0;
  double link_lost = 0;
  uint64_t fec_restored = 0, fec_possible = 0;
  std::vector<double> stream_ms, msg_ms, dgram_ms;  // for the picture
  // Each 100 ms from the row's start, towards the peers: for --svg.
  struct Sample {
    double t_s, delivered_mbps, queue_ms, loss_pct;
  };
  std::vector<Sample> trace;
};

double Percentile(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  const size_t rank = static_cast<size_t>(std::ceil(p / 100.0 * static_cast<double>(v.size())));
  return v[std::min(v.size() - 1, rank == 0 ? 0 : rank - 1)];
}

// A peer's record, read once the peer has exited.
struct Arrivals {
  // id -> latency in ms, for units sent inside the window
  std::map<uint64_t, double> stream, messages, datagrams;
  uint64_t bulk_bytes = 0;
};

void ReadRecord(const fs::path& path, uint64_t t0_us, uint64_t t1_us, Arrivals* a) {
  std::ifstream in(path);
  for (std::string line; std::getline(in, line);) {
    std::istringstream f(line);
    char kind = 0;
    unsigned long long stream = 0, length = 0, now = 0, id = 0, sent = 0;
    if (!(f >> kind >> stream >> length >> now >> id >> sent)) continue;
    const double ms = now >= sent ? static_cast<double>(now - sent) / 1000.0 : 0.0;
    if (kind == 's' && (id & kBulkIdBit)) {
      if (now >= t0_us && now < t1_us) a->bulk_bytes += length + kRecordHeader;
    } else if (sent >= t0_us && sent < t1_us) {
      if (kind == 's') a->stream.emplace(id, ms);
      if (kind == 'm') a->messages.emplace(id, ms);
      if (kind == 'd') a->datagrams.emplace(id, ms);
    }
  }
}

std::vector<double> Values(const std::map<uint64_t, double>& m) {
  std::vector<double> v;
  for (const auto& [id, ms] : m) v.push_back(ms);
  return v;
}

// Shares in percent of the sent ids that never arrived.
double LostShare(const std::vector<uint64_t>& sent, const std::map<uint64_t, double>& got) {
  if (sent.empty()) return 0;
  size_t missing = 0;
  for (uint64_t id : sent)
    if (!got.count(id)) ++missing;
  return 100.0 * static_cast<double>(missing) / static_cast<double>(sent.size());
}

// "stats packets sent … fec_protected_packets_restored R fec_unrestored_payload_ids U"
void AddFecCounts(const std::string& line, uint64_t* restored, uint64_t* possible) {
  std::istringstream f(line);
  std::string word;
  uint64_t r = 0, u = 0;
  while (f >> word) {
    if (word == "fec_protected_packets_restored") f >> r;
    if (word == "fec_unrestored_payload_ids") f >> u;
  }
  *restored += r;
  *possible += r + u;
}

bool g_print_stats = false;
uint32_t g_percept_bw[2] = {0, 0};  // start and max kbit/s handed to the percept rows, 0: none

RowResult RunRow(const Scenario& sc, const RowSpec& row, const Certificate& cert, const fs::path& dir,
                 std::chrono::seconds duration, uint64_t seed) {
  RowResult res;
  const std::string tag = std::string(1, sc.letter) + "-" + row.name;
  Peer interactive_peer, datagram_peer;
  if (!interactive_peer.Start(cert, dir, tag + "-1", row.peer_cc, row.fec, true) ||
      !datagram_peer.Start(cert, dir, tag + "-2", row.peer_cc, row.fec, false)) {
    res.failure = "a peer did not start";
    return res;
  }
  // Handshakes on the clean link: burst loss changes state per packet, so a
  // burst would outlast the handshake's few packets and its time-out.  The
  // row's loss starts once all three are connected.
  const linksim::DirectionParams clean_peer = WithoutLoss(sc.to_peer), clean_client = WithoutLoss(sc.to_client);
  linksim::UdpRelay relay(clean_peer, clean_client, seed);
  const int f_inter = relay.AddFlow(static_cast<uint16_t>(interactive_peer.port));
  const int f_dgram = relay.AddFlow(static_cast<uint16_t>(datagram_peer.port));
  const int f_bulk = relay.AddFlow(static_cast<uint16_t>(interactive_peer.port));
  // What each connection offers the link, and its most in any 10 ms, for --stats.
  std::atomic<uint64_t> offered[3] = {0, 0, 0}, peak[3] = {0, 0, 0};
  uint64_t bin_start[3] = {0, 0, 0}, bin_bytes[3] = {0, 0, 0};  // the relay's thread only
  std::vector<std::vector<uint64_t>> sizes(3, std::vector<uint64_t>(1600));  // datagrams by length, for --stats
  relay.on_offered = [&](int flow, int toward, const uint8_t*, size_t len) {
    if (toward != 1 || flow < 0 || flow >= 3) return;
    offered[flow].fetch_add(len);
    const uint64_t now = NowUs();
    if (now - bin_start[flow] >= 10000) {
      bin_start[flow] = now;
      bin_bytes[flow] = 0;
    }
    bin_bytes[flow] += len;
    if (g_print_stats) ++sizes[flow][std::min<size_t>(len, 1599)];
    if (bin_bytes[flow] > peak[flow].load()) peak[flow].store(bin_bytes[flow]);
  };
  if (f_inter < 0 || f_dgram < 0 || f_bulk < 0 || !relay.Start()) {
    res.failure = "the relay did not start";
    return res;
  }
  SameCertificate check(cert.der);
  Client inter(relay.port(f_inter), row, &check), dgram(relay.port(f_dgram), row, &check),
      bulk(relay.port(f_bulk), row, &check);
  for (Client* c : {&inter, &dgram, &bulk}) {
    if (!c->Connect()) {
      res.failure = "no connection: " + c->events.error;
      return res;
    }
  }
  if (row.client_cc == 6 && g_percept_bw[1] != 0)
    for (Client* c : {&inter, &dgram, &bulk}) c->transporter->SetBandwidthParam(g_percept_bw[0], g_percept_bw[1], false);
  relay.SetParams(0, sc.to_peer);
  relay.SetParams(1, sc.to_client);
  for (auto& p : peak) p.store(0);
  uint32_t inter_stream = 0, message_stream = 0, bulk_stream = 0;
  // Bit 4: the stream counts toward the connection's window, as at any standard peer.
  if (inter.transporter->StreamCreate(&inter_stream, bexil::kFlowType1, 0x10) != 0 ||
      inter.transporter->MessageStreamCreate(&message_stream, 3) != 0 ||
      bulk.transporter->StreamCreate(&bulk_stream, bexil::kFlowType1, 0x10) != 0) {
    res.failure = "cannot open the streams";
    return res;
  }

  std::atomic<bool> stop{false};
  std::vector<uint64_t> msg_sent, dgram_sent;
  const uint64_t t0 = NowUs();
  const uint64_t t1 = t0 + static_cast<uint64_t>(std::chrono::duration_cast<std::chrono::microseconds>(duration).count());

  std::thread ticker([&] {
    std::string record(kRecordHeader + kUnitBytes, 'r'), unit(kUnitBytes, 'u');
    auto next = std::chrono::steady_clock::now();
    // Inside the window only, so that every unit sent counts against the arrivals.
    for (uint64_t id = 0; !stop.load() && NowUs() < t1; ++id) {
      StampRecord(&record, id, NowUs());
      inter.transporter->StreamSend(inter_stream, record.data(), record.size(), false);
      StampUnit(&unit, id, NowUs());
      if (inter.transporter->MessageStreamSend(message_stream, unit.data(), unit.size(), false) == 0)
        msg_sent.push_back(id);
      StampUnit(&unit, id, NowUs());
      if (dgram.transporter->MessageSend(unit.data(), unit.size(), 0) == 0) dgram_sent.push_back(id);
      next += kTick;
      std::this_thread::sleep_until(next);
    }
  });
  std::thread bulk_writer([&] {
    std::string record(kBulkBytes + kRecordHeader, 'b');
    for (uint64_t id = 0; !stop.load();) {
      uint64_t seen;
      {
        std::lock_guard<std::mutex> lock(bulk.events.mu);
        seen = bulk.events.writable;
      }
      StampRecord(&record, kBulkIdBit | id, NowUs());
      const int rc = bulk.transporter->StreamSend(bulk_stream, record.data(), record.size(), false);
      if (rc == 0) {
        ++id;
      } else if (rc == -14) {
        bulk.events.Wait([&] { return bulk.events.writable != seen || bulk.events.failed; }, 100ms);
      } else {
        return;
      }
    }
  });
  // Each second's queue drops toward the peers, for --stats: when in the
  // row a controller overran the queue; and each 100 ms, for --svg.
  std::vector<uint64_t> drops_per_s;
  linksim::DirectionStats last = relay.Stats(0);
  uint64_t second_drops = 0;
  int steps = 0;
  const auto watch = [&](std::chrono::steady_clock::duration span) {
    const auto until = std::chrono::steady_clock::now() + span;
    for (auto next = std::chrono::steady_clock::now(); next < until;) {
      next = std::min(until, next + 100ms);
      std::this_thread::sleep_until(next);
      const linksim::DirectionStats now = relay.Stats(0);
      const uint64_t sent = now.sent - last.sent, dropped = now.lost + now.queue_drops - last.lost - last.queue_drops;
      res.trace.push_back({static_cast<double>(NowUs() - t0) / 1e6,
                           static_cast<double>(now.bytes_delivered - last.bytes_delivered) * 8 / 0.1 / 1e6,
                           static_cast<double>(relay.QueueDelayUs(0)) / 1000,
                           sent ? 100.0 * static_cast<double>(dropped) / static_cast<double>(sent) : 0});
      second_drops += now.queue_drops - last.queue_drops;
      last = now;
      if (++steps % 10 == 0 || next >= until) {
        drops_per_s.push_back(second_drops);
        second_drops = 0;
        steps = 0;
      }
    }
  };
  watch(duration);
  const size_t window_seconds = drops_per_s.size();
  stop.store(true);
  ticker.join();
  bulk_writer.join();
  // What is on its way gets there, still through the lossy link.
  watch(2s);
  const linksim::DirectionStats link = relay.Stats(0);
  res.link_lost = link.sent ? 100.0 * static_cast<double>(link.lost + link.queue_drops) / static_cast<double>(link.sent)
                            : 0;
  // The closes must get through for the peers to report each connection.
  relay.SetParams(0, clean_peer);
  relay.SetParams(1, clean_client);
  if (g_print_stats) {
    const double us = static_cast<double>(NowUs() - t0);
    std::fprintf(stderr,
                 "%s: offered Mbit/s interactive %.2f datagram %.2f bulk %.2f; most bytes in 10 ms %llu %llu %llu;"
                 " link sent %llu lost %llu queue drops %llu\n",
                 tag.c_str(), offered[0].load() * 8.0 / us, offered[1].load() * 8.0 / us, offered[2].load() * 8.0 / us,
                 static_cast<unsigned long long>(peak[0].load()), static_cast<unsigned long long>(peak[1].load()),
                 static_cast<unsigned long long>(peak[2].load()),
                 static_cast<unsigned long long>(link.sent), static_cast<unsigned long long>(link.lost),
                 static_cast<unsigned long long>(link.queue_drops));
    std::fprintf(stderr, "  queue drops per second:");
    for (size_t i = 0; i < drops_per_s.size(); ++i)
      std::fprintf(stderr, "%s %llu", i == window_seconds ? " |" : "", static_cast<unsigned long long>(drops_per_s[i]));
    std::fprintf(stderr, "\n");
    // The three most frequent datagram lengths of each connection, with their share of its bytes.
    for (int f = 0; f < 3; ++f) {
      std::vector<std::pair<uint64_t, size_t>> by_bytes;
      uint64_t total = 0;
      for (size_t n = 0; n < sizes[f].size(); ++n) {
        by_bytes.emplace_back(sizes[f][n] * n, n);
        total += sizes[f][n] * n;
      }
      std::sort(by_bytes.rbegin(), by_bytes.rend());
      std::fprintf(stderr, "  flow %d lengths:", f);
      for (int k = 0; k < 3 && total; ++k)
        std::fprintf(stderr, " %zu (%.0f %%)", by_bytes[k].second, 100.0 * by_bytes[k].first / total);
      std::fprintf(stderr, "\n");
    }
    for (Client* c : {&inter, &dgram, &bulk}) std::fprintf(stderr, "%s\n", c->transporter->GetConnectionStats());
  }
  for (Client* c : {&inter, &dgram, &bulk}) c->Close();
  for (int waited = 0; waited < 10000; waited += 50) {
    if (interactive_peer.StatsLines().size() >= 2 && datagram_peer.StatsLines().size() >= 1) break;
    std::this_thread::sleep_for(50ms);
  }
  interactive_peer.Stop();
  datagram_peer.Stop();
  relay.Stop();

  for (const Peer* p : {&interactive_peer, &datagram_peer})
    for (const std::string& line : p->StatsLines()) AddFecCounts(line, &res.fec_restored, &res.fec_possible);
  Arrivals a;
  ReadRecord(interactive_peer.record, t0, t1, &a);
  ReadRecord(datagram_peer.record, t0, t1, &a);
  res.goodput_mbps = static_cast<double>(a.bulk_bytes) * 8.0 / static_cast<double>(t1 - t0);
  res.stream_ms = Values(a.stream);
  res.msg_ms = Values(a.messages);
  res.dgram_ms = Values(a.datagrams);
  res.stream_p50 = Percentile(res.stream_ms, 50);
  res.stream_p95 = Percentile(res.stream_ms, 95);
  res.msg_p50 = Percentile(res.msg_ms, 50);
  res.msg_p95 = Percentile(res.msg_ms, 95);
  res.dgram_p50 = Percentile(res.dgram_ms, 50);
  res.dgram_p95 = Percentile(res.dgram_ms, 95);
  res.msg_lost = LostShare(msg_sent, a.messages);
  res.dgram_lost = LostShare(dgram_sent, a.datagrams);
  // A kind of which nothing arrived shows as 100 % lost (its percentiles 0): a
  // measurement, not a failure of the row.
  res.ok = true;
  return res;
}

std::string RowLine(char s, const RowSpec& row, const RowResult& r) {
  char buf[512];
  std::snprintf(buf, sizeof buf,
                "%c/%s: goodput %.2f Mbit/s; stream p50 %.1f p95 %.1f ms; messages p50 %.1f p95 %.1f ms lost %.2f %%; "
                "datagrams p50 %.1f p95 %.1f ms lost %.2f %%; link lost %.2f %%; fec restored %llu of %llu",
                s, row.name, r.goodput_mbps, r.stream_p50, r.stream_p95, r.msg_p50, r.msg_p95, r.msg_lost, r.dgram_p50,
                r.dgram_p95, r.dgram_lost, r.link_lost, static_cast<unsigned long long>(r.fec_restored),
                static_cast<unsigned long long>(r.fec_possible));
  return buf;
}

// ---------------------------------------------------------------------------
// Goals against the rows of the same run

using Table = std::map<std::pair<char, std::string>, RowResult>;

void Goal(const char* what, double value, double limit, bool at_most) {
  const bool met = at_most ? value <= limit : value >= limit;
  std::printf("  %-58s %9.2f %s %9.2f  %s\n", what, value, at_most ? "<=" : ">=", limit, met ? "met" : "MISSED");
}

void PrintGoals(const Table& t) {
  auto get = [&](char s, const char* row) -> const RowResult* {
    auto it = t.find({s, row});
    return it != t.end() && it->second.ok ? &it->second : nullptr;
  };
  std::printf("\ngoals (against the rows of this run)\n");
  if (const RowResult *c = get('a', "cubic"), *p = get('a', "percept"); c && p) {
    Goal("(a) percept stream p95 ms vs 0.5 x cubic", p->stream_p95, 0.5 * c->stream_p95, true);
    Goal("(a) percept message p95 ms vs 0.5 x cubic", p->msg_p95, 0.5 * c->msg_p95, true);
    Goal("(a) percept message loss % vs cubic", p->msg_lost, c->msg_lost, true);
    Goal("(a) percept datagram loss % vs cubic", p->dgram_lost, c->dgram_lost, true);
    Goal("(a) percept goodput Mbit/s vs 0.8 x cubic", p->goodput_mbps, 0.8 * c->goodput_mbps, false);
  }
  if (const RowResult* c = get('b', "cubic")) {
    for (const char* row : {"percept", "bbr"}) {
      if (const RowResult* r = get('b', row)) {
        const std::string what = std::string("(b) ") + row + " goodput Mbit/s vs 2 x cubic";
        Goal(what.c_str(), r->goodput_mbps, 2 * c->goodput_mbps, false);
      }
    }
  }
  if (const RowResult *p = get('b', "percept"), *f = get('b', "percept+fec"); p && f) {
    Goal("(b) percept+fec stream p95 ms vs 0.6 x percept", f->stream_p95, 0.6 * p->stream_p95, true);
    if (f->fec_possible)
      Goal("(b) percept+fec restored % of possible", 100.0 * f->fec_restored / f->fec_possible, 90, false);
  }
  if (const RowResult *p = get('a', "percept"), *f = get('a', "percept+fec"); p && f)
    Goal("(a) percept+fec goodput Mbit/s vs 0.9 x percept", f->goodput_mbps, 0.9 * p->goodput_mbps, false);
  for (const char* row : {"cubic+fec", "percept+fec"}) {
    for (char s : {'a', 'b', 'c'}) {
      if (const RowResult* f = get(s, row); f && f->fec_possible)
        std::printf("  (%c) %-12s restored %5.1f %% of %llu\n", s, row, 100.0 * f->fec_restored / f->fec_possible,
                    static_cast<unsigned long long>(f->fec_possible));
    }
  }
  std::printf("  FEC protects stream writes of 2,048 bytes or less: the interactive records unless a backlog\n"
              "  joins them, and the bulk records' retransmitted pieces, not their 64 KiB writes.  Messages\n"
              "  and datagrams go unprotected, so their loss columns show no FEC effect.\n");
}

// ---------------------------------------------------------------------------
// The picture: per row the latency percentiles of the three kinds and the goodput.

void WritePlot(const Table& t, const std::vector<std::pair<char, const RowSpec*>>& order, const fs::path& dir,
               const char* png) {
  const fs::path csv = dir / "rows.csv";
  {
    std::ofstream out(csv);
    out << "row,goodput,stream_p50,stream_p95,msg_p50,msg_p95,dgram_p50,dgram_p95\n";
    for (const auto& [s, row] : order) {
      auto it = t.find({s, row->name});
      if (it == t.end() || !it->second.ok) continue;
      const RowResult& r = it->second;
      out << s << "/" << row->name << "," << r.goodput_mbps << "," << r.stream_p50 << "," << r.stream_p95 << ","
          << r.msg_p50 << "," << r.msg_p95 << "," << r.dgram_p50 << "," << r.dgram_p95 << "\n";
    }
  }
  // Debian's interpreter carries python3-matplotlib; another python3 earlier on PATH may not.
  const char* python = access("/usr/bin/python3", X_OK) == 0 ? "/usr/bin/python3" : "python3";
  if (!RunQuiet({python, BEXIL_E2E_PLOT_SCRIPT, csv.string(), png}))
    std::fprintf(stderr, "plotting failed: %s\n", png);
}

// Three panels over the row's time: delivered rate against the 10 Mbit/s
// link, the queue's delay against its 60 ms, and the share of the link's
// packets lost (random and dropped) in each 100 ms.
bool WriteRowSvg(const fs::path& path, const std::string& title, const std::vector<RowResult::Sample>& trace) {
  std::ofstream out(path);
  if (!out) return false;
  const double w = 800, ph = 150, left = 60, top = 30, gap = 40;
  double t_max = 1;
  for (const auto& s : trace) t_max = std::max(t_max, s.t_s);
  struct Panel {
    const char* name;
    double limit;  // drawn dashed
    double y_max;
    double RowResult::Sample::*value;
  };
  double rate_max = 12, queue_max = 70, loss_max = 10;
  for (const auto& s : trace) {
    rate_max = std::max(rate_max, s.delivered_mbps);
    queue_max = std::max(queue_max, s.queue_ms);
    loss_max = std::max(loss_max, s.loss_pct);
  }
  const Panel panels[] = {{"delivered Mbit/s", 10, rate_max, &RowResult::Sample::delivered_mbps},
                          {"queue ms", 60, queue_max, &RowResult::Sample::queue_ms},
                          {"link loss % per 100 ms", -1, loss_max, &RowResult::Sample::loss_pct}};
  const double height = top + 3 * (ph + gap) + 10;
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << w + left + 20 << "\" height=\"" << height
      << "\" font-family=\"sans-serif\" font-size=\"12\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
      << "<text x=\"" << left << "\" y=\"18\" font-size=\"14\">" << title << "</text>\n";
  for (int i = 0; i < 3; ++i) {
    const Panel& p = panels[i];
    const double y0 = top + i * (ph + gap);
    auto y = [&](double v) { return y0 + ph - std::min(v, p.y_max) / p.y_max * ph; };
    auto x = [&](double t) { return left + t / t_max * w; };
    out << "<rect x=\"" << left << "\" y=\"" << y0 << "\" width=\"" << w << "\" height=\"" << ph
        << "\" fill=\"none\" stroke=\"#888\"/>\n<text x=\"" << left + 4 << "\" y=\"" << y0 + 14 << "\">" << p.name
        << "</text>\n<text x=\"" << left - 6 << "\" y=\"" << y0 + 10 << "\" text-anchor=\"end\">" << std::lround(p.y_max)
        << "</text>\n<text x=\"" << left - 6 << "\" y=\"" << y0 + ph << "\" text-anchor=\"end\">0</text>\n";
    if (p.limit >= 0)
      out << "<line x1=\"" << left << "\" x2=\"" << left + w << "\" y1=\"" << y(p.limit) << "\" y2=\"" << y(p.limit)
          << "\" stroke=\"#c33\" stroke-dasharray=\"4 3\"/>\n";
    out << "<polyline fill=\"none\" stroke=\"#236\" points=\"";
    for (const auto& s : trace) out << x(s.t_s) << "," << y(s.*(p.value)) << " ";
    out << "\"/>\n";
  }
  out << "<text x=\"" << left + w << "\" y=\"" << height - 2 << "\" text-anchor=\"end\">" << std::lround(t_max)
      << " s</text>\n</svg>\n";
  return static_cast<bool>(out);
}

// ---------------------------------------------------------------------------
// Timing: the sending calls of one tick, beside a plain UDP send to the relay.

struct TimingRig {
  fs::path dir;
  const Certificate* cert = nullptr;
};
TimingRig g_timing;

void BM_InteractiveTick(benchmark::State& state) {
  Scenario open{'-', {}, {}};
  open.to_peer.delay_us = open.to_client.delay_us = 1000;
  Peer peer1, peer2;
  if (!peer1.Start(*g_timing.cert, g_timing.dir, "timing-1", 3, false, true) ||
      !peer2.Start(*g_timing.cert, g_timing.dir, "timing-2", 3, false, false)) {
    state.SkipWithError("no peer");
    return;
  }
  linksim::UdpRelay relay(open.to_peer, open.to_client, 1);
  const int f1 = relay.AddFlow(static_cast<uint16_t>(peer1.port)), f2 = relay.AddFlow(static_cast<uint16_t>(peer2.port));
  relay.Start();
  SameCertificate check(g_timing.cert->der);
  const RowSpec& row = kRows[0];
  Client inter(relay.port(f1), row, &check), dgram(relay.port(f2), row, &check);
  uint32_t stream = 0, messages = 0;
  if (!inter.Connect() || !dgram.Connect() || inter.transporter->StreamCreate(&stream, bexil::kFlowType1, 0x10) != 0 ||
      inter.transporter->MessageStreamCreate(&messages, 3) != 0) {
    state.SkipWithError("no connection");
    return;
  }
  std::string record(kRecordHeader + kUnitBytes, 'r'), unit(kUnitBytes, 'u');
  uint64_t id = 0, refused = 0;
  for (auto _ : state) {
    StampRecord(&record, id, NowUs());
    refused += inter.transporter->StreamSend(stream, record.data(), record.size(), false) != 0;
    StampUnit(&unit, id, NowUs());
    refused += inter.transporter->MessageStreamSend(messages, unit.data(), unit.size(), false) != 0;
    StampUnit(&unit, id, NowUs());
    refused += dgram.transporter->MessageSend(unit.data(), unit.size(), 0) != 0;
    ++id;
    // At the benchmark's own pace the queues would only fill: a tick a millisecond.
    state.PauseTiming();
    std::this_thread::sleep_for(1ms);
    state.ResumeTiming();
  }
  state.counters["refused"] = static_cast<double>(refused);
  inter.Close();
  dgram.Close();
  relay.Stop();
}
BENCHMARK(BM_InteractiveTick)->Unit(benchmark::kMicrosecond)->Iterations(2000);

void BM_PlainUdpSends(benchmark::State& state) {
  // Three sends of the same bytes from one socket to a socket of our own (the anchor).
  const int rx = socket(AF_INET, SOCK_DGRAM, 0), tx = socket(AF_INET, SOCK_DGRAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  bind(rx, reinterpret_cast<sockaddr*>(&a), sizeof a);
  getsockname(rx, reinterpret_cast<sockaddr*>(&a), &len);
  std::string unit(kUnitBytes + kRecordHeader, 'u');
  char sink[2048];
  for (auto _ : state) {
    for (int i = 0; i < 3; ++i)
      sendto(tx, unit.data(), unit.size(), 0, reinterpret_cast<sockaddr*>(&a), sizeof a);
    state.PauseTiming();
    for (int i = 0; i < 3; ++i) recv(rx, sink, sizeof sink, MSG_DONTWAIT);
    state.ResumeTiming();
  }
  close(rx);
  close(tx);
  state.SetLabel("anchor");
}
BENCHMARK(BM_PlainUdpSends)->Unit(benchmark::kMicrosecond)->Iterations(2000);

}  // namespace

int main(int argc, char** argv) {
  signal(SIGPIPE, SIG_IGN);
  // The library's lines would bury the table; --log keeps its warnings.
  g_print_stats = benchopt::TakeFlag(argc, argv, "--stats");
  if (const char* bw = benchopt::TakeOption(argc, argv, "--percept-bw"))
    std::sscanf(bw, "%u,%u", &g_percept_bw[0], &g_percept_bw[1]);
  if (benchopt::TakeFlag(argc, argv, "--log"))
    bexil::OmnivexSetLogLevel(bexil::OMNIVEX_LOG_WARNING);
  else
    bexil::OmnivexSetLoggingCallback(nullptr);
  const bool quick = benchopt::TakeFlag(argc, argv, "--quick");
  const char* seconds_arg = benchopt::TakeOption(argc, argv, "--seconds");
  const char* scenarios_arg = benchopt::TakeOption(argc, argv, "--scenarios");
  const char* rows_arg = benchopt::TakeOption(argc, argv, "--rows");
  const char* plot = benchopt::TakeOption(argc, argv, "--plot");
  const char* svg_arg = benchopt::TakeOption(argc, argv, "--svg");
  const long seconds = seconds_arg ? std::strtol(seconds_arg, nullptr, 10) : (quick ? 8 : 20);
  const std::string scenarios = scenarios_arg ? scenarios_arg : (quick ? "ab" : "abc");
  const std::string rows = rows_arg ? std::string(",") + rows_arg + "," : "";
  if (seconds < 1 || seconds > 600 || scenarios.find_first_not_of("abc") != std::string::npos) {
    std::fprintf(stderr,
                 "usage: bench_bexil_e2e [--quick] [--seconds N] [--scenarios abc] [--rows a,b] [--plot out.png]"
                 " [--log] [--stats] [--percept-bw S,M] [--svg DIR] [benchmark flags]\n");
    return 2;
  }
  fs::path svg_dir;
  if (svg_arg) {
    std::error_code ec;
    svg_dir = fs::absolute(svg_arg);
    fs::create_directories(svg_dir, ec);
    if (!fs::is_directory(svg_dir)) {
      std::fprintf(stderr, "bench_bexil_e2e: --svg: cannot make the directory %s\n", svg_arg);
      return 2;
    }
  }
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 2;
  std::string plot_path;
  if (plot) plot_path = fs::absolute(plot).string();

  // A working directory of our own: no strategy file of the caller's is read.
  char tmpl[] = "/tmp/bench-bexil-e2e-XXXXXX";
  if (!mkdtemp(tmpl)) {
    std::fprintf(stderr, "cannot make a working directory\n");
    return 1;
  }
  const fs::path dir = tmpl;
  fs::current_path(dir);
  Certificate cert;
  if (!cert.Make(dir)) {
    std::fprintf(stderr, "cannot make a test certificate with openssl\n");
    fs::remove_all(dir);
    return 1;
  }

  std::printf("bexil e2e: three connections through one relay, %ld s per row; 10 Mbit/s towards the peers,\n"
              "60 ms queue, 40 ms RTT; (a) 0.1 %% loss, (b) 7 %% loss, (c) 3 %% burst loss (bursts of ~4)\n\n",
              seconds);
  std::fflush(stdout);
  Table table;
  std::vector<std::pair<char, const RowSpec*>> order;
  int failures = 0;
  uint64_t seed = 1;
  for (char s : scenarios) {
    const Scenario sc = MakeScenario(s);
    for (const RowSpec& row : kRows) {
      if (!rows.empty() && rows.find(std::string(",") + row.name + ",") == std::string::npos) continue;
      RowResult r = RunRow(sc, row, cert, dir, std::chrono::seconds(seconds), seed++);
      if (r.ok) {
        std::printf("%s\n", RowLine(s, row, r).c_str());
        if (!svg_dir.empty()) {
          const fs::path svg = svg_dir / (std::string(1, s) + "-" + row.name + ".svg");
          if (WriteRowSvg(svg, RowLine(s, row, r).substr(0, RowLine(s, row, r).find(';')), r.trace)) {
            std::printf("  picture %s\n", svg.c_str());
          } else {
            std::printf("  picture %s could not be written\n", svg.c_str());
            ++failures;
          }
        }
      } else {
        std::printf("%c/%s: failed: %s\n", s, row.name, r.failure.c_str());
        ++failures;
      }
      std::fflush(stdout);
      table[{s, row.name}] = std::move(r);
      order.emplace_back(s, &row);
    }
  }
  PrintGoals(table);
  if (!plot_path.empty()) WritePlot(table, order, dir, plot_path.c_str());
  std::fflush(stdout);

  if (!quick) {
    g_timing.dir = dir;
    g_timing.cert = &cert;
    benchmark::RunSpecifiedBenchmarks();
  }
  fs::current_path("/");
  fs::remove_all(dir);
  return failures ? 1 : 0;
}
