// bexil_echo (--url URL | --peer [--peer-path FILE]) [--bytes N | --file F]
//            [--datagrams N | --messages N]
// A small application of the exported bexil:: interface.  It sends N random
// bytes (default 1 MiB) or a file's bytes on a data stream and expects them
// back, and either sends datagrams of random sizes 1-1200 bytes (default
// 1000) expecting them echoed, or N messages on a message stream to a peer in
// its message-stream mode.  --peer starts our peer program on an ephemeral
// port with a fresh test certificate (made with the openssl command), which
// the application's check compares byte for byte; the peer's record then
// tells how many messages arrived.  Prints the statistics text and ends with
//   bexil_echo: stream sent S echoed E identical I; datagrams sent N
//   returned R; messages sent M recorded K
// Exit status 0 only when the stream came back identical, no datagram came
// back altered and the connection closed cleanly.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "bexil/bexil.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;

int Usage() {
  std::fprintf(stderr,
               "usage: bexil_echo (--url URL | --peer [--peer-path FILE]) [--bytes N | --file F]"
               " [--datagrams N | --messages N]\n");
  return 2;
}

bool ParseCount(const char* v, uint64_t max, uint64_t* out) {
  if (!v || !*v || *v == '-') return false;
  char* end = nullptr;
  errno = 0;
  const unsigned long long n = std::strtoull(v, &end, 10);
  if (*end || errno || n > max) return false;
  *out = n;
  return true;
}

// Runs a program to its end; its exit status, -1 when it could not start.
int Run(const std::vector<std::string>& args, pid_t* pid_out = nullptr, int stdout_fd = -1) {
  std::vector<char*> argv;
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  if (stdout_fd >= 0) {
    posix_spawn_file_actions_adddup2(&actions, stdout_fd, STDOUT_FILENO);
  } else if (!pid_out) {
    // A helper command's chatter stays out of our output.
    posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  }
  pid_t pid;
  const int rc = posix_spawnp(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) return -1;
  if (pid_out) {
    *pid_out = pid;
    return 0;
  }
  int status = 0;
  if (waitpid(pid, &status, 0) < 0) return -1;
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

std::string ReadFile(const std::string& path, bool* ok) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  *ok = static_cast<bool>(in) || in.eof();
  return s.str();
}

// Accepts exactly the certificate the peer was given.
class SameCertificate : public bexil::TransVerifier::ProofVerifierInterface {
 public:
  explicit SameCertificate(std::string der) : der_(std::move(der)) {}
  bool Verify(const char*, size_t, const char*, size_t, size_t count,
              const bexil::TransVerifier::CertSlice* certs) override {
    return count >= 1 && certs[0].length == der_.size() && std::memcmp(certs[0].data, der_.data(), der_.size()) == 0;
  }

 private:
  std::string der_;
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
  size_t OnStreamData(uint32_t, const char* data, size_t length) override {
    Note([&] { echoed.append(data, length); });
    return length;
  }
  void OnStreamError(uint32_t, int code, int, int, int) override {
    Note([&] {
      if (code == -7 || code == -17)
        stream_done = true;
      else
        stream_failed = true;
    });
  }
  void OnMessageStreamWritable(uint32_t) override { Note([&] { ++writable; }); }
  void OnMessageStreamError(uint32_t, int code, int, int, int) override {
    Note([&] {
      if (code == -6) ++messages_dropped;
    });
  }
  void OnMessage(const char* data, size_t length) override {
    Note([&] { returned.emplace_back(data, length); });
  }

  template <typename F>
  void Note(F f) {
    std::lock_guard<std::mutex> lock(mu);
    f();
    cv.notify_all();
  }
  bool Wait(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, limit, done);
  }

  std::mutex mu;
  std::condition_variable cv;
  bool connected = false, failed = false, closed = false, stream_done = false, stream_failed = false;
  int writable = 0, messages_dropped = 0;
  std::string error, echoed;
  std::vector<std::string> returned;
};

// Our peer program with a throw-away certificate.
struct Peer {
  std::filesystem::path dir;
  pid_t pid = -1;
  int port = 0;
  std::string der;
  std::string record;

  bool Start(const std::string& program, bool message_streams) {
    char tmpl[] = "/tmp/bexil-echo-XXXXXX";
    if (!mkdtemp(tmpl)) return false;
    dir = tmpl;
    const std::string key = (dir / "key.pem").string(), cert = (dir / "cert.pem").string(),
                      der_path = (dir / "cert.der").string();
    if (Run({"openssl", "req", "-x509", "-newkey", "ec", "-pkeyopt", "ec_paramgen_curve:prime256v1", "-nodes",
             "-keyout", key, "-out", cert, "-days", "1", "-subj", "/CN=localhost", "-addext",
             "subjectAltName=DNS:localhost,IP:127.0.0.1"}) != 0 ||
        Run({"openssl", "x509", "-in", cert, "-outform", "DER", "-out", der_path}) != 0) {
      std::fprintf(stderr, "bexil_echo: cannot make a test certificate with openssl\n");
      return false;
    }
    bool ok = false;
    der = ReadFile(der_path, &ok);
    if (!ok || der.empty()) return false;
    record = (dir / "record").string();
    std::vector<std::string> args{program, "--cert", cert, "--key", key, "--port", "0", "--record", record};
    if (message_streams)
      args.push_back("--message-streams");
    else
      args.push_back("--echo-datagrams");
    int p[2];
    if (pipe(p) != 0) return false;
    const int rc = Run(args, &pid, p[1]);
    close(p[1]);
    if (rc != 0) {
      close(p[0]);
      return false;
    }
    // Its first line is "port N".
    FILE* out = fdopen(p[0], "r");
    char line[128];
    if (out && std::fgets(line, sizeof line, out)) std::sscanf(line, "port %d", &port);
    // The rest of its output goes on being read so that it never blocks.
    std::thread([out] {
      char buf[256];
      while (out && std::fgets(buf, sizeof buf, out)) {
      }
      if (out) std::fclose(out);
    }).detach();
    return port > 0;
  }
  // The whole messages its record holds so far (each line is flushed).
  long Recorded() const {
    std::ifstream in(record);
    std::string line;
    long n = 0;
    while (std::getline(in, line))
      if (!line.empty() && line[0] == 'm') ++n;
    return n;
  }
  // Stops it; the messages its record holds.
  long Stop() {
    if (pid <= 0) return -1;
    kill(pid, SIGTERM);
    waitpid(pid, nullptr, 0);
    pid = -1;
    return Recorded();
  }
  ~Peer() {
    Stop();
    if (!dir.empty()) std::filesystem::remove_all(dir);
  }
};

std::string DefaultPeerPath() {
  std::error_code ec;
  const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? "quiche_peer" : (self.parent_path() / "quiche_peer").string();
}

}  // namespace

int main(int argc, char** argv) {
  std::string url, file, peer_path = DefaultPeerPath();
  bool use_peer = false, have_bytes = false, have_datagrams = false, have_messages = false;
  uint64_t bytes = 1u << 20, datagrams = 1000, messages = 0;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    const char* v = i + 1 < argc ? argv[i + 1] : nullptr;
    if (a == "--url" && v) {
      url = v;
      ++i;
    } else if (a == "--peer") {
      use_peer = true;
    } else if (a == "--peer-path" && v) {
      peer_path = v;
      ++i;
    } else if (a == "--bytes" && ParseCount(v, uint64_t{1} << 32, &bytes)) {
      have_bytes = true;
      ++i;
    } else if (a == "--file" && v) {
      file = v;
      ++i;
    } else if (a == "--datagrams" && ParseCount(v, 1u << 24, &datagrams)) {
      have_datagrams = true;
      ++i;
    } else if (a == "--messages" && ParseCount(v, 1u << 24, &messages)) {
      have_messages = true;
      ++i;
    } else {
      return Usage();
    }
  }
  if (use_peer == !url.empty() || (have_bytes && !file.empty()) || (have_datagrams && have_messages)) return Usage();

  std::string payload;
  if (!file.empty()) {
    bool ok = false;
    payload = ReadFile(file, &ok);
    if (!ok) {
      std::fprintf(stderr, "bexil_echo: cannot read %s\n", file.c_str());
      return 1;
    }
  } else {
    std::mt19937_64 rng(std::random_device{}());
    payload.resize(bytes);
    for (char& c : payload) c = static_cast<char>(rng());
  }

  Peer peer;
  std::unique_ptr<bexil::HostTopology> topology;
  std::unique_ptr<SameCertificate> check;
  if (use_peer) {
    if (!peer.Start(peer_path, have_messages)) {
      std::fprintf(stderr, "bexil_echo: cannot start %s\n", peer_path.c_str());
      return 1;
    }
    check = std::make_unique<SameCertificate>(peer.der);
    topology = std::make_unique<bexil::HostTopology>("127.0.0.1", 9, static_cast<uint16_t>(peer.port));
  } else {
    topology = std::make_unique<bexil::HostTopology>("", 0, 0, url.c_str(), url.size());
  }
  // With --url the system's roots check the server; with --peer our check.
  bexil::TransVerifier verifier(check.get());
  bexil::TransConfig config;
  Events events;
  int status = 1;
  uint64_t datagrams_sent = 0, messages_sent = 0;
  std::map<std::string, int> outstanding;
  {
    bexil::Transporter transporter(*topology, config, &events, &verifier, bexil::kFlowType1,
                                   bexil::kQosTypeDefault);
    if (transporter.Initialize() != 0) {
      std::fprintf(stderr, "bexil_echo: Initialize failed\n");
      return 1;
    }
    if (!events.Wait([&] { return events.connected || events.failed; }, 20s) || !events.connected) {
      std::fprintf(stderr, "bexil_echo: no connection: %s\n", events.error.c_str());
      return 1;
    }
    uint32_t stream = 0;
    // Bit 4: the stream counts toward the connection's window, as it does at
    // any standard peer; without it the echo stops once that window is used.
    if (transporter.StreamCreate(&stream, bexil::kFlowType1, 0x10) != 0) return 1;
    size_t off = 0;
    while (off < payload.size() && !events.failed) {
      const size_t n = std::min<size_t>(payload.size() - off, 1u << 20);
      const int seen = events.writable;
      const int rc = transporter.StreamSend(stream, payload.data() + off, n, false);
      if (rc == -14) {
        events.Wait([&] { return events.writable > seen || events.failed; }, 1s);
        continue;
      }
      if (rc != 0) break;
      off += n;
    }
    transporter.StreamSend(stream, nullptr, 0, true);

    std::mt19937 rng(12345);
    if (have_messages) {
      uint32_t ms = 0;
      if (transporter.MessageStreamCreate(&ms, 3) == 0) {
        for (uint64_t i = 0; i < messages; ++i) {
          std::string m(16 + rng() % 1000, 'm');
          const uint64_t words[2] = {i, static_cast<uint64_t>(
                                            std::chrono::steady_clock::now().time_since_epoch().count() / 1000)};
          std::memcpy(m.data(), words, sizeof words);
          int rc;
          while ((rc = transporter.MessageStreamSend(ms, m.data(), m.size(), i + 1 == messages)) == -14)
            std::this_thread::sleep_for(1ms);
          if (rc != 0) break;
          ++messages_sent;
          // Paced a little: datagrams are unreliable, a burst overflows queues.
          if (i % 16 == 15) std::this_thread::sleep_for(1ms);
        }
      }
    } else {
      for (uint64_t i = 0; i < datagrams && !events.failed; ++i) {
        std::string d(1 + rng() % 1200, '\0');
        for (char& c : d) c = static_cast<char>(rng());
        for (int tries = 0; !transporter.MessageCanSend() && tries < 2000; ++tries) std::this_thread::sleep_for(1ms);
        if (transporter.MessageSend(d.data(), d.size(), 0) != 0) continue;
        ++outstanding[d];
        ++datagrams_sent;
        if (i % 16 == 15) std::this_thread::sleep_for(1ms);
      }
    }
    events.Wait([&] { return (events.stream_done && events.echoed.size() >= payload.size()) || events.stream_failed ||
                             events.failed; },
                120s);
    // Late datagrams: until all are back or a quiet second.
    size_t seen = 0;
    for (;;) {
      {
        std::lock_guard<std::mutex> lock(events.mu);
        if (events.returned.size() >= datagrams_sent || events.returned.size() == seen) break;
        seen = events.returned.size();
      }
      std::this_thread::sleep_for(1s);
    }
    // Queued messages still leave after the stream is back: a close now would
    // cut them off. With our own peer, until all are recorded or a quiet
    // second; otherwise a second.
    if (have_messages && messages_sent > 0) {
      if (use_peer) {
        long last = -1;
        for (long now = peer.Recorded(); now < static_cast<long>(messages_sent) && now != last;
             now = peer.Recorded()) {
          last = now;
          std::this_thread::sleep_for(1s);
        }
      } else {
        std::this_thread::sleep_for(1s);
      }
    }
    std::printf("%s\n", transporter.GetConnectionStats());
    const bool close_started = transporter.Close() == 0;
    const bool clean = close_started && events.Wait([&] { return events.closed || events.failed; }, 10s) &&
                       events.closed && !events.failed;

    std::lock_guard<std::mutex> lock(events.mu);
    uint64_t returned = 0, altered = 0;
    for (const std::string& d : events.returned) {
      auto it = outstanding.find(d);
      if (it != outstanding.end() && it->second > 0) {
        --it->second;
        ++returned;
      } else {
        ++altered;
      }
    }
    const bool identical = events.echoed == payload;
    const long recorded = use_peer && have_messages ? peer.Stop() : -1;
    std::printf("bexil_echo: stream sent %zu echoed %zu identical %d; datagrams sent %llu returned %llu; "
                "messages sent %llu recorded %s\n",
                payload.size(), events.echoed.size(), identical ? 1 : 0,
                static_cast<unsigned long long>(datagrams_sent), static_cast<unsigned long long>(returned),
                static_cast<unsigned long long>(messages_sent),
                recorded < 0 ? "-" : std::to_string(recorded).c_str());
    if (!clean) std::fprintf(stderr, "bexil_echo: the close was not clean: %s\n", events.error.c_str());
    status = identical && altered == 0 && clean ? 0 : 1;
  }
  return status;
}
