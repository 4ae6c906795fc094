// Transporters on network-bexil's exported interface, through a real-time
// UDP relay, to our peer program: a temporary folder, a throw-away
// certificate the client pins, the peer with its output and record, and a
// client whose events a test can wait on.  Nothing here reaches inside the
// shared library.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexil/bexil.h"
#include "noted_events.h"

extern char** environ;

namespace bexil::e2e {

using namespace std::chrono_literals;

// CLOCK_MONOTONIC in microseconds, the clock of the peer's record.
inline uint64_t MonotonicUs() {
  timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<uint64_t>(ts.tv_sec) * 1000000u + static_cast<uint64_t>(ts.tv_nsec) / 1000u;
}

struct TempDir {
  TempDir() {
    char tmpl[] = "/tmp/bexil-e2e-XXXXXX";
    if (mkdtemp(tmpl)) path = tmpl;
  }
  ~TempDir() {
    std::error_code ec;
    if (!path.empty()) std::filesystem::remove_all(path, ec);
  }
  std::string operator/(const std::string& name) const { return (path / name).string(); }
  std::filesystem::path path;
};

// Starts a program with stdout (and stderr) on `out`; -1 when it cannot.
inline pid_t SpawnTo(const std::vector<std::string>& args, const std::string& out) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_addopen(&fa, STDOUT_FILENO, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_adddup2(&fa, STDOUT_FILENO, STDERR_FILENO);
  pid_t pid = -1;
  if (posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ) != 0) pid = -1;
  posix_spawn_file_actions_destroy(&fa);
  return pid;
}

inline std::vector<std::string> ReadLines(const std::string& path) {
  std::ifstream in(path);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line);) lines.push_back(line);
  return lines;
}

// A self-signed certificate for localhost made by the openssl program; the
// client accepts exactly its DER bytes.
struct PeerCert {
  explicit PeerCert(const TempDir& dir) : cert(dir / "cert.pem"), key(dir / "key.pem") {
    const std::string der_path = dir / "cert.der", log = dir / "openssl.out";
    auto run = [&](const std::vector<std::string>& args) {
      const pid_t pid = SpawnTo(args, log);
      int status = 0;
      return pid > 0 && waitpid(pid, &status, 0) == pid && WIFEXITED(status) && WEXITSTATUS(status) == 0;
    };
    ok = run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
              "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
              "subjectAltName=DNS:localhost,IP:127.0.0.1"}) &&
         run({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der_path});
    std::ifstream in(der_path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    der = s.str();
    ok = ok && !der.empty();
  }
  std::string cert, key, der;
  bool ok = false;
};

// One line of the peer's record: "m|d STREAM LENGTH MICROS A B" or
// "s STREAM LENGTH NOW_US ID SEND_US"; both put the arrival time fourth.
struct RecordLine {
  char kind = 0;
  uint64_t stream = 0, length = 0, at_us = 0, a = 0, b = 0;
};

// Our peer program on an ephemeral port it binds itself ("--port 0"; its
// first line names the port).  Stopped and reaped with the object.
class Peer {
 public:
  Peer(const TempDir& dir, const PeerCert& cert, const std::string& name, std::vector<std::string> extra)
      : out_(dir / (name + ".out")), record_(dir / (name + ".record")) {
    std::vector<std::string> args{QUICHE_PEER_PATH, "--cert", cert.cert, "--key", cert.key,
                                  "--port",         "0",      "--record", record_};
    args.insert(args.end(), extra.begin(), extra.end());
    pid_ = SpawnTo(args, out_);
    // Generous: a loaded machine may take long to start a process.
    for (int waited = 0; pid_ > 0 && port_ == 0 && waited < 30000; waited += 10) {
      for (const std::string& line : ReadLines(out_))
        if (std::sscanf(line.c_str(), "port %hu", &port_) == 1) break;
      if (port_ == 0) {
        if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
          pid_ = -1;
          break;
        }
        std::this_thread::sleep_for(10ms);
      }
    }
  }
  ~Peer() { Stop(); }

  bool ok() const { return pid_ > 0 && port_ != 0; }
  uint16_t port() const { return port_; }

  std::vector<std::string> Output() const { return ReadLines(out_); }
  // Waits up to `limit` for an output line that begins with `prefix`.
  std::string WaitForLine(const std::string& prefix, std::chrono::milliseconds limit) const {
    for (auto end = std::chrono::steady_clock::now() + limit;;) {
      for (const std::string& line : Output())
        if (line.compare(0, prefix.size(), prefix) == 0) return line;
      if (std::chrono::steady_clock::now() > end) return std::string();
      std::this_thread::sleep_for(20ms);
    }
  }
  // Every line is flushed as it is written, so this reads while it runs.
  std::vector<RecordLine> Record() const {
    std::vector<RecordLine> out;
    for (const std::string& line : ReadLines(record_)) {
      RecordLine r;
      unsigned long long f[5];
      if (std::sscanf(line.c_str(), "%c %llu %llu %llu %llu %llu", &r.kind, &f[0], &f[1], &f[2], &f[3], &f[4]) != 6)
        continue;
      r.stream = f[0], r.length = f[1], r.at_us = f[2], r.a = f[3], r.b = f[4];
      out.push_back(r);
    }
    return out;
  }
  void Stop() {
    if (pid_ <= 0) return;
    kill(pid_, SIGTERM);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  std::string out_, record_;
  pid_t pid_ = -1;
  uint16_t port_ = 0;
};

// The value of "name:N" in a statistics text (items are comma separated);
// -1 when the item is missing.
inline int64_t StatsItem(const std::string& text, const std::string& name) {
  const std::string key = name + ":";
  for (size_t pos = 0; (pos = text.find(key, pos)) != std::string::npos; pos += key.size())
    if (pos == 0 || text[pos - 1] == ',') return std::strtoll(text.c_str() + pos + key.size(), nullptr, 10);
  return -1;
}

// The value after `name` in a line of words ("... restored 5 ..."); -1 when
// missing.
inline int64_t WordAfter(const std::string& line, const std::string& name) {
  std::istringstream words(line);
  for (std::string w; words >> w;)
    if (w == name && words >> w) return std::strtoll(w.c_str(), nullptr, 10);
  return -1;
}

class SameCertificate : public TransVerifier::ProofVerifierInterface {
 public:
  explicit SameCertificate(std::string der) : der_(std::move(der)) {}
  bool Verify(const char*, size_t, const char*, size_t, size_t count, const TransVerifier::CertSlice* certs) override {
    return count >= 1 && certs[0].length == der_.size() && std::memcmp(certs[0].data, der_.data(), der_.size()) == 0;
  }

 private:
  std::string der_;
};

struct ClientEvents : TransEventHandler, NotedEvents {
  void OnConnected() override { Note([&] { connected = true; }); }
  void OnConnectionError(TransError e, const char* detail, size_t length) override {
    Note([&] {
      failed = true;
      error = std::to_string(e.code) + "/" + std::to_string(e.quic_error) + ": " + std::string(detail, length);
    });
  }
  void OnConnectionClosed() override { Note([&] { closed = true; }); }
  void OnStreamWritable(uint32_t) override { Note([&] { ++writable; }); }
  void OnMessageStreamWritable(uint32_t) override { Note([&] { ++writable; }); }
  size_t OnStreamData(uint32_t id, const char* data, size_t length) override {
    Note([&] { stream_data[id].append(data, length); });
    return length;
  }
  void OnStreamError(uint32_t id, int code, int, int, int) override { Note([&] { stream_errors[id] = code; }); }
  // With network quality reports on: when, and the controller's estimate.
  void OnSessionStats(OmnivexSessionStats stats) override {
    Note([&] { estimates.push_back({MonotonicUs(), stats.words[OmnivexSessionStats::kEstimatedBandwidth]}); });
  }

  bool connected = false, failed = false, closed = false;
  int writable = 0;
  std::string error;
  std::map<uint32_t, std::string> stream_data;
  std::map<uint32_t, int> stream_errors;
  std::vector<std::pair<uint64_t, int64_t>> estimates;  // (µs, bit/s)
};

// One Transporter to 127.0.0.1:port (the relay's flow socket).
struct Client {
  Client(uint16_t port, TransConfig& config, const std::string& der)
      : check(der), verifier(&check), topology("127.0.0.1", 9, port),
        transporter(topology, config, &events, &verifier, kFlowType1, kQosTypeDefault) {}
  ~Client() {
    if (transporter.Close() == 0) events.Wait([&] { return events.closed || events.failed; }, 10s);
  }
  // Generous: the handshake crosses a lossy relay on a loaded machine.
  bool Connect() {
    return transporter.Initialize() == 0 && events.Wait([&] { return events.connected || events.failed; }, 30s) &&
           events.connected;
  }
  // Sends all of `data` on a stream, waiting while it is not writable; false
  // when the connection fails or stays blocked for long.
  bool SendAll(uint32_t stream, const char* data, size_t length, bool fin) {
    for (int quiet = 0;;) {
      int seen;
      {
        std::lock_guard<std::mutex> lock(events.mu);
        seen = events.writable;
      }
      const int rc = transporter.StreamSend(stream, data, length, fin);
      if (rc == 0) return true;
      if (rc != -14) return false;
      if (!events.Wait([&] { return events.writable > seen || events.failed; }, 1s) && ++quiet > 60) return false;
    }
  }

  SameCertificate check;
  TransVerifier verifier;
  HostTopology topology;
  ClientEvents events;
  Transporter transporter;
};

}  // namespace bexil::e2e
