// Handshake time and server CPU over loopback UDP, four client/server pairs
// with one P-256 certificate: our client (in this process, on the kit) or
// the Debian ngtcp2 example client, against our peer program or the ngtcp2
// example server; each full and resumed with 0-RTT.
//
// hs_us: median time from the client's first Initial to handshake
// confirmed, on the client's own clock (for gtlsclient from its qlog: the
// packet carrying HANDSHAKE_DONE against the first packet sent, so process
// start-up is left out).  srv_cpu_us: the server's user+system CPU time
// per handshake over the row, from /proc/PID/stat.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "test_process.h"
#include "lsquic_peer_process.h"
#include "quic_event_loop.h"
#include "quic_peer_lib.h"

namespace {

using ::quic::test::FreeUdpPort;
using ::quic::test::Spawn;
using ::quic::test::WaitUdpBound;

namespace fs = std::filesystem;
// The rows depend on these exact paths. If the server binary is not executable, Server::Ngtcp2()
// leaves its port at 0, and if the client binary is not, Ngtcp2Client checks for it itself; either
// way the row is skipped with a message.
constexpr const char* kNgServer = "/usr/sbin/gtlsserver";
constexpr const char* kNgClient = "/usr/bin/gtlsclient";

// Scratch directory for the whole run, holding the key pair, the web root for gtlsserver, and
// gtlsclient's qlogs and session files. The static in Get() builds it on first use and its
// destructor deletes the tree.
struct Env {
  fs::path dir, cert, key;
  // Turns true only when openssl exits with 0. Both client drivers test it before they open a
  // connection.
  bool ok = false;
  Env() {
    // mkdtemp overwrites the X's in place, so this must be a writable array and not a pointer to a
    // literal.
    char tmpl[] = "/tmp/quiche_hs_bench_XXXXXX";
    if (!mkdtemp(tmpl)) return;
    dir = tmpl;
    cert = dir / "cert.pem";
    key = dir / "key.pem";
    fs::create_directories(dir / "htdocs");
    std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1"
                      " -subj /CN=localhost -addext subjectAltName=DNS:localhost,IP:127.0.0.1 -keyout " +
                      key.string() + " -out " + cert.string() + " >/dev/null 2>&1";
    ok = std::system(cmd.c_str()) == 0;
  }
  ~Env() {
    std::error_code ec;
    // The error_code overload reports a failed delete through ec instead of throwing
    // filesystem_error out of a destructor.
    fs::remove_all(dir, ec);
  }
  static Env& Get() {
    static Env e;
    return e;
  }
};

// User plus system time the process has used since it started, so callers take the difference of
// two readings. The kernel counts in clock ticks: utime 150 and stime 50 at 100 ticks per second
// give 2.0 s. A process that no longer exists yields 0.
double CpuSeconds(pid_t pid) {
  std::ifstream f("/proc/" + std::to_string(pid) + "/stat");
  std::string s((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  // The second field is the program name in parentheses and may itself hold spaces or parentheses,
  // so the search is for the last ')'. Skipping two characters lands on field 3, which is why the
  // loop below starts counting at 3.
  size_t p = s.rfind(')');
  if (p == std::string::npos) return 0;
  std::istringstream in(s.substr(p + 2));
  std::string field;
  unsigned long long utime = 0, stime = 0;
  for (int i = 3; i <= 15 && in >> field; ++i) {
    if (i == 14) utime = std::stoull(field);
    if (i == 15) stime = std::stoull(field);
  }
  return static_cast<double>(utime + stime) / static_cast<double>(sysconf(_SC_CLK_TCK));
}

// One server process for the whole run.
struct Server {
  pid_t pid = -1;
  // Zero means not usable. The getters try to start the server again while it is zero, and the
  // rows skip themselves on it.
  int port = 0;
  kitpeer::PeerProcess kit;  // our peer
  ~Server() {
    if (pid > 0) {
      // SIGTERM asks the server to quit and waitpid then blocks until it has, so no zombie
      // remains.
      kill(pid, SIGTERM);
      waitpid(pid, nullptr, 0);
    }
  }
  static Server& Kit() {
    static Server s;
    if (s.port == 0) {
      s.kit.SetProgram(QUICHE_PEER_PATH);
      Env& e = Env::Get();
      if (s.kit.Start({"--cert", e.cert.string(), "--key", e.key.string()}, {}, true)) {
        s.port = s.kit.port();
        // Stays negative because the process belongs to the kit member: server_pid() then asks kit
        // for the pid, and the destructor above sends no signal.
        s.pid = -1;
      }
    }
    return s;
  }
  static Server& Ngtcp2() {
    static Server s;
    if (s.port == 0 && access(kNgServer, X_OK) == 0) {
      Env& e = Env::Get();
      int port = FreeUdpPort();
      s.pid = Spawn({kNgServer, "-q", "-d", (e.dir / "htdocs").string(), "127.0.0.1", std::to_string(port),
                     e.key.string(), e.cert.string()});
      // The port is published only after the socket is seen bound, so a client's first Initial
      // cannot reach a server that is not listening yet.
      if (s.pid > 0 && WaitUdpBound(port)) s.port = port;
    }
    return s;
  }
  pid_t server_pid() const { return pid > 0 ? pid : kit.pid(); }
};

// Takes a copy because it sorts. With an even count it returns the upper of the two middle values:
// {1, 2, 3, 4} gives 3. Empty input gives 0.
double Median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// Our client, in this process: one connection per iteration.
struct KitClientRun {
  quic::QuicEventLoop loop;
  quic::QuicCryptoClientConfig config;
  quic::test::SimpleSessionCache* cache;
  explicit KitClientRun(std::unique_ptr<quic::test::SimpleSessionCache> c)
      : config(MakeVerifier(), std::move(c)), cache(nullptr) {
    config.set_early_data_enabled(true);
    // The unique_ptr was moved into config, so the pointer is fetched back from there. Config
    // keeps ownership, and the cast holds because the constructor accepts only a
    // SimpleSessionCache.
    cache = static_cast<quic::test::SimpleSessionCache*>(config.session_cache());
  }
  static std::unique_ptr<quic::ProofVerifier> MakeVerifier() {
    auto v = std::make_unique<quic::QuicCaVerifier>();
    std::string error;
    v->Load(Env::Get().cert.string(), &error);
    return v;
  }
  // Microseconds to confirmation, or negative on failure.
  double Once(int port, bool wait_for_ticket) {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free port. getsockname then reads it back, since the client
    // needs its real local address for self.
    bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    const quic::QuicSocketAddress self(reinterpret_cast<sockaddr*>(&a), len);
    const quic::QuicSocketAddress server(quic::QuicIpAddress::Loopback4(), static_cast<uint16_t>(port));
    quic::QuicDefaultPacketWriter writer(fd);
    quic::QuicPeerClient::Options options;
    options.host = "127.0.0.1";
    options.port = static_cast<uint16_t>(port);
    double us = -1;
    {
      quic::QuicPeerClient client(loop.helper(), loop.alarm_factory(), &writer, self, server, &config, options);
      loop.AddSocket(fd, [&](int s) {
        char buf[quic::kMaxIncomingPacketSize];
        // The socket is non-blocking, so recvfrom returns -1 once it is drained. The cap of 64
        // datagrams returns control to the event loop even when more are waiting.
        for (int n = 0; n < 64; ++n) {
          sockaddr_storage from{};
          socklen_t from_len = sizeof from;
          ssize_t got = recvfrom(s, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &from_len);
          if (got < 0) break;
          client.ProcessPacket(self, quic::QuicSocketAddress(reinterpret_cast<sockaddr*>(&from), from_len),
                               quic::QuicReceivedPacket(buf, static_cast<size_t>(got), loop.clock()->Now()));
        }
      });
      client.Connect();
      const quic::QuicTime end = loop.clock()->Now() + quic::QuicTime::Delta::FromSeconds(5);
      // Ends on confirmation, on a closed connection or at the five-second deadline. In the last
      // two cases us keeps its -1 and the caller counts a failure.
      while (client.connection()->connected() && !client.record().handshake_confirmed && loop.clock()->Now() < end)
        loop.RunOnce(50);
      if (client.record().handshake_confirmed) {
        const auto& stats = client.connection()->GetStats();
        us = static_cast<double>((stats.handshake_confirmed_time - stats.connection_creation_time).ToMicroseconds());
        // TLS 1.3 tickets arrive after the handshake, so a resumed row lingers up to 200 ms for
        // one. The time in us was taken from the connection's own stamps before this, so the wait
        // does not enter it.
        const quic::QuicTime until = loop.clock()->Now() + quic::QuicTime::Delta::FromMilliseconds(200);
        while (wait_for_ticket && client.record().tickets_cached == 0 && client.connection()->connected() &&
               loop.clock()->Now() < until)
          loop.RunOnce(10);
        client.connection()->CloseConnection(quic::QUIC_NO_ERROR, "done", quic::SEND_CONNECTION_CLOSE_PACKET);
      }
      // The handler captures client by reference, so it must be removed before this block ends and
      // destroys client. The descriptor is closed only after that, because the writer uses it too.
      loop.RemoveSocket(fd);
    }
    close(fd);
    return us;
  }
};

// gtlsclient: one process per iteration; its qlog gives the time.
double Ngtcp2ClientOnce(int port, bool resume, int n) {
  Env& e = Env::Get();
  const std::string qlog = (e.dir / ("c" + std::to_string(n) + ".sqlog")).string();
  std::vector<std::string> args = {kNgClient, "-q", "--timeout=200ms", "--qlog-file=" + qlog};
  if (resume) {
    args.push_back("--session-file=" + (e.dir / "ng_session").string());
    args.push_back("--tp-file=" + (e.dir / "ng_tp").string());
  }
  args.push_back("127.0.0.1");
  args.push_back(std::to_string(port));
  pid_t pid = Spawn(args);
  if (pid <= 0) return -1;
  int status = 0;
  // The qlog is read only after the process has exited, when nothing more will be written to it.
  // The 200 ms timeout bounds how long an idle client lingers.
  waitpid(pid, &status, 0);
  std::ifstream f(qlog);
  std::string all((std::istreambuf_iterator<char>(f)), std::istreambuf_iterator<char>());
  std::remove(qlog.c_str());
  double first_sent = -1, done = -1;
  std::stringstream records(all);
  // The qlog is a JSON text sequence, each record preceded by the byte 0x1e. The empty piece
  // before the first separator fails to parse, and with exceptions turned off it comes back as
  // discarded and is skipped.
  for (std::string rec; std::getline(records, rec, '\x1e');) {
    auto j = nlohmann::json::parse(rec, nullptr, false);
    if (j.is_discarded() || !j.contains("name") || !j.contains("time")) continue;
    const std::string name = j["name"];
    double t = j["time"].get<double>();
    if (name == "transport:packet_sent" && first_sent < 0) first_sent = t;
    if (name == "transport:packet_received" && done < 0 && j.contains("data") && j["data"].contains("frames"))
      for (const auto& fr : j["data"]["frames"])
        if (fr.value("frame_type", "") == "handshake_done") done = t;
  }
  if (first_sent < 0 || done < 0) return -1;
  // A first packet sent at 0.5 and HANDSHAKE_DONE received at 3.2 give 2700 microseconds.
  return (done - first_sent) * 1000.0;  // qlog times are milliseconds
}

// cpu_before must be read right before the measured loop, so that server start and warm-up stay
// out of the difference. The CPU time is shared among the successful handshakes: 0.05 s over 100
// of them is 500 us each. One missing result marks the whole row as failed.
void Report(benchmark::State& state, const std::vector<double>& hs, double cpu_before, const Server& server) {
  const double cpu = CpuSeconds(server.server_pid()) - cpu_before;
  state.counters["hs_us"] = Median(hs);
  state.counters["srv_cpu_us"] = hs.empty() ? 0 : cpu * 1e6 / static_cast<double>(hs.size());
  if (hs.size() < static_cast<size_t>(state.iterations())) state.SkipWithError("some handshakes failed");
}

void KitClient(benchmark::State& state, Server& server, bool resumed) {
  if (!Env::Get().ok || server.port == 0) {
    state.SkipWithError("server not running (ngtcp2-server installed? openssl?)");
    return;
  }
  KitClientRun run(std::make_unique<quic::test::SimpleSessionCache>());
  // The warm-up fills the session cache and is not measured.
  if (resumed && run.Once(server.port, true) < 0) {
    state.SkipWithError("warm-up handshake failed");
    return;
  }
  std::vector<double> hs;
  const double cpu_before = CpuSeconds(server.server_pid());
  for (auto _ : state) {
    // Passing resumed as wait_for_ticket lets each iteration collect a fresh ticket for the
    // following one.
    double us = run.Once(server.port, resumed);
    if (us >= 0) hs.push_back(us);
    if (resumed && run.cache->adds == 0) break;
  }
  Report(state, hs, cpu_before, server);
}

void Ngtcp2Client(benchmark::State& state, Server& server, bool resumed) {
  if (!Env::Get().ok || server.port == 0 || access(kNgClient, X_OK) != 0) {
    state.SkipWithError("server or gtlsclient missing (ngtcp2-client installed?)");
    return;
  }
  if (resumed) {
    // The directory is shared by all rows, so files left by a row against the other server are
    // deleted first. The warm-up run then starts without a session and stores one from this
    // server.
    std::remove((Env::Get().dir / "ng_session").c_str());
    std::remove((Env::Get().dir / "ng_tp").c_str());
    Ngtcp2ClientOnce(server.port, true, -1);
  }
  std::vector<double> hs;
  const double cpu_before = CpuSeconds(server.server_pid());
  int n = 0;
  for (auto _ : state) {
    double us = Ngtcp2ClientOnce(server.port, resumed, n++);
    if (us >= 0) hs.push_back(us);
  }
  Report(state, hs, cpu_before, server);
}

// Names give the client first, then the server. The Server getter runs as an argument, before the
// timed loop, so launching the process is not measured.
void BM_Handshake_KitKit(benchmark::State& s) { KitClient(s, Server::Kit(), false); }
void BM_Handshake_KitNgtcp2(benchmark::State& s) { KitClient(s, Server::Ngtcp2(), false); }
void BM_Handshake_Ngtcp2Kit(benchmark::State& s) { Ngtcp2Client(s, Server::Kit(), false); }
void BM_Handshake_Ngtcp2Ngtcp2(benchmark::State& s) { Ngtcp2Client(s, Server::Ngtcp2(), false); }
void BM_Handshake_KitKit_Resumed(benchmark::State& s) { KitClient(s, Server::Kit(), true); }
void BM_Handshake_KitNgtcp2_Resumed(benchmark::State& s) { KitClient(s, Server::Ngtcp2(), true); }
void BM_Handshake_Ngtcp2Kit_Resumed(benchmark::State& s) { Ngtcp2Client(s, Server::Kit(), true); }
void BM_Handshake_Ngtcp2Ngtcp2_Resumed(benchmark::State& s) { Ngtcp2Client(s, Server::Ngtcp2(), true); }

// Fixed counts also set how finely server CPU resolves: at 100 ticks per second one tick is 10 ms,
// which is 100 us per handshake over 100 iterations and 250 us over 40.
constexpr int kKitIterations = 100;
constexpr int kNgIterations = 40;
// Real time is used because this process mostly waits on the network or a child. It also covers
// socket set-up, ticket waits and gtlsclient's lifetime, so compare handshakes by hs_us.
BENCHMARK(BM_Handshake_KitKit)->Iterations(kKitIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_KitNgtcp2)->Iterations(kKitIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_Ngtcp2Kit)->Iterations(kNgIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_Ngtcp2Ngtcp2)->Iterations(kNgIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_KitKit_Resumed)->Iterations(kKitIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_KitNgtcp2_Resumed)->Iterations(kKitIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_Ngtcp2Kit_Resumed)->Iterations(kNgIterations)->Unit(benchmark::kMillisecond)->UseRealTime();
BENCHMARK(BM_Handshake_Ngtcp2Ngtcp2_Resumed)->Iterations(kNgIterations)->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

// The static Server and Env objects are destroyed after main returns, which stops gtlsserver and
// removes the scratch directory. A run killed by a signal leaves the directory behind.
BENCHMARK_MAIN();
