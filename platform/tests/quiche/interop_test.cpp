// Interop over UDP on 127.0.0.1: our client program against the Debian
// ngtcp2 example server (each TLS 1.3 suite, Retry, resumption), and the
// ngtcp2 example client against our peer program (plain, key update,
// resumption with 0-RTT); files both ways over HTTP/3, also with the
// examples' own loss.  Skipped only where the ngtcp2 examples are absent.
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <poll.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <openssl/sha.h>

#include <filesystem>
#include <iterator>
#include <random>

#include "test_process.h"
#include "connection_fixture.h"
#include "loopback_capture.h"
#include "lsquic_peer_process.h"

namespace quic {
namespace {

using ::quic::test::LoopbackCapture;
using ::quic::test::SpawnOnFreeUdpPort;

constexpr const char* kServer = "/usr/sbin/gtlsserver";
constexpr const char* kClient = "/usr/bin/gtlsclient";

std::string RunCommand(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

class Ngtcp2Server {
 public:
  bool Start(const std::vector<std::string>& extra, const std::string& dir) {
    const auto& cert = test::KitCertificate::Get();
    pid_ = SpawnOnFreeUdpPort(
        [&](int port) {
          std::vector<std::string> args = {kServer, "-q", "-d", dir};
          args.insert(args.end(), extra.begin(), extra.end());
          args.insert(args.end(), {"127.0.0.1", std::to_string(port), cert.key.string(), cert.cert.string()});
          return args;
        },
        &port_);
    return pid_ > 0;
  }
  ~Ngtcp2Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  int port() const { return port_; }

 private:
  pid_t pid_ = -1;
  int port_ = 0;
};

class Interop : public ::testing::Test {
 protected:
  void SetUp() override {
    if (access(kServer, X_OK) != 0 || access(kClient, X_OK) != 0)
      GTEST_SKIP() << "ngtcp2 examples are not installed (scripts/install-deps installs them)";
    ASSERT_TRUE(test::KitCertificate::Get().ok);
    dir_ = test::KitCertificate::Get().dir.string();
  }
  std::string KitClient(int port, const std::string& extra = "") {
    return RunCommand("timeout 20 " + std::string(QUICHE_CLIENT_PATH) + " --ca " + test::KitCertificate::Get().cert.string() + " " + extra +
               " 127.0.0.1 " + std::to_string(port) + " 2>&1");
  }
  std::string dir_;
};

TEST_F(Interop, KitClientAgainstNgtcp2ServerPerSuiteAndThroughRetry) {
  struct Case {
    std::vector<std::string> args;
    const char* suite;
  };
  const std::string base = "--ciphers=NORMAL:-VERS-ALL:+VERS-TLS1.3:-CIPHER-ALL:";
  const std::vector<Case> cases = {
      {{base + "+AES-128-GCM"}, "suite 0x1301"},
      {{base + "+AES-256-GCM"}, "suite 0x1302"},
      {{base + "+CHACHA20-POLY1305"}, "suite 0x1303"},
      {{"-V"}, "suite 0x13"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    Ngtcp2Server server;
    ASSERT_TRUE(server.Start(c.args, dir_));
    const std::string out = KitClient(server.port());
    EXPECT_NE(out.find("version 0x00000001"), std::string::npos) << out;
    EXPECT_NE(out.find(c.suite), std::string::npos) << out;
    EXPECT_NE(out.find("alpn h3"), std::string::npos) << out;
    EXPECT_NE(out.find("tp initial_source_connection_id"), std::string::npos) << out;
    EXPECT_NE(out.find("handshake confirmed"), std::string::npos) << out;
    EXPECT_EQ(out.find("failed:"), std::string::npos) << out;
  }
}

// Ten fresh ticket-and-resume pairs of processes: each offer of early data
// is accepted the first time (the ticket age never overstates the real one).
TEST_F(Interop, KitClientResumesAgainstNgtcp2Server) {
  Ngtcp2Server server;
  ASSERT_TRUE(server.Start({}, dir_));
  const std::string session = dir_ + "/kit_session.bin";
  for (int round = 0; round < 10; ++round) {
    SCOPED_TRACE(round);
    std::remove(session.c_str());
    const std::string first = KitClient(server.port(), "--session " + session);
    ASSERT_NE(first.find("resumed 0"), std::string::npos) << first;
    // Spread over the second, where a truncated ticket time used to tell.
    std::this_thread::sleep_for(std::chrono::milliseconds(97 * round % 900));
    const std::string second = KitClient(server.port(), "--session " + session);
    EXPECT_NE(second.find("resumed 1"), std::string::npos) << second;
    EXPECT_NE(second.find("early_data_reason 2"), std::string::npos) << second;
    EXPECT_NE(second.find("handshake confirmed"), std::string::npos) << second;
  }
}

class KitPeer {
 public:
  bool Start(const std::vector<std::string>& extra = {}) {
    process_.SetProgram(QUICHE_PEER_PATH);
    const auto& cert = test::KitCertificate::Get();
    std::vector<std::string> args = {"--cert", cert.cert.string(), "--key", cert.key.string()};
    args.insert(args.end(), extra.begin(), extra.end());
    return process_.Start(args, {}, true, true);
  }
  int port() const { return process_.port(); }
  bool WaitFor(const std::string& text, std::string* line = nullptr) { return process_.ReadLine(text, 10, line); }

 private:
  kitpeer::PeerProcess process_;
};

std::string Ngtcp2Client(int port, const std::string& extra, int seconds = 20) {
  return RunCommand("timeout " + std::to_string(seconds) + " " + kClient +
                    " --exit-on-all-streams-close --timeout=3s " + extra + " 127.0.0.1 " + std::to_string(port) +
                    " https://localhost/ 2>&1");
}

TEST_F(Interop, Ngtcp2ClientAgainstKitPeerPlainAndWithKeyUpdate) {
  KitPeer peer;
  ASSERT_TRUE(peer.Start());
  std::string out = Ngtcp2Client(peer.port(), "");
  EXPECT_NE(out.find("QUIC handshake has completed"), std::string::npos) << out;
  EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos) << out;
  EXPECT_TRUE(peer.WaitFor("handshake confirmed"));

  // PINGs of a second peer make the client send after its key update;
  // they also keep it from idling, so it is stopped after a while.  That
  // peer leaves the request unanswered, so the client stays for the update.
  KitPeer pinging;
  ASSERT_TRUE(pinging.Start({"--keep-alive-ms", "300", "--no-echo"}));
  out = Ngtcp2Client(pinging.port(), "--key-update=50ms", 3);
  EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos) << out;
  EXPECT_NE(out.find("Initiate key update"), std::string::npos) << out;
  EXPECT_TRUE(pinging.WaitFor("key update 1")) << "the peer followed the client's key update";
}

// Resumption with 0-RTT from the ngtcp2 client, taken and refused by our
// peer: either way the handshake completes and the request is answered.
TEST_F(Interop, Ngtcp2ClientResumesWithZeroRttAcceptedAndRejected) {
  for (const char* mode : {"accept", "reject"}) {
    SCOPED_TRACE(mode);
    const bool accept = std::string(mode) == "accept";
    KitPeer peer;
    ASSERT_TRUE(peer.Start({"--early-data", mode}));
    const std::string files = "--session-file=" + dir_ + "/ng_session --tp-file=" + dir_ + "/ng_tp";
    std::remove((dir_ + "/ng_session").c_str());
    std::remove((dir_ + "/ng_tp").c_str());
    std::string line;
    std::string out = Ngtcp2Client(peer.port(), files);
    EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos) << out;
    ASSERT_TRUE(peer.WaitFor("early_data_reason", &line));
    EXPECT_NE(line, "early_data_reason 2");
    out = Ngtcp2Client(peer.port(), files);
    EXPECT_NE(out.find("type=0RTT"), std::string::npos) << "the client sent 0-RTT packets";
    EXPECT_NE(out.find("QUIC handshake has been confirmed"), std::string::npos);
    ASSERT_TRUE(peer.WaitFor("early_data_reason", &line));
    if (accept) {
      EXPECT_EQ(line, "early_data_reason 2");
      EXPECT_EQ(out.find("Early data was rejected"), std::string::npos) << out;
    } else {
      EXPECT_NE(line, "early_data_reason 2");
      EXPECT_NE(out.find("Early data was rejected"), std::string::npos) << out;
    }
    // The request (in 0-RTT, or again in 1-RTT once refused) reached the
    // peer, which echoes it: the client reads it back on its stream.
    bool echoed = false;
    std::istringstream lines(out);
    for (std::string l; std::getline(lines, l) && !echoed;)
      echoed = l.find(" frm rx ") != std::string::npos && l.find(" STREAM(") != std::string::npos &&
               l.find(" id=0x0 ") != std::string::npos;
    EXPECT_TRUE(echoed) << out;
  }
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

std::string Sha256Hex(const std::string& data) {
  uint8_t d[SHA256_DIGEST_LENGTH];
  SHA256(reinterpret_cast<const uint8_t*>(data.data()), data.size(), d);
  std::string out;
  char buf[3];
  for (uint8_t b : d) {
    std::snprintf(buf, sizeof buf, "%02x", b);
    out += buf;
  }
  return out;
}

// A document root of random files: 1 KiB, 10 MiB, and a 1 MiB upload.
std::string MakeDocs(const std::string& dir) {
  const std::string docs = dir + "/docs";
  std::filesystem::create_directories(docs);
  std::mt19937 rng(17);
  for (auto [name, size] : {std::pair<const char*, size_t>{"small.bin", 1024}, {"big.bin", 10u << 20},
                            {"upload.bin", 1u << 20}}) {
    const std::string path = docs + "/" + name;
    if (std::filesystem::exists(path) && std::filesystem::file_size(path) == size) continue;
    std::string data(size, '\0');
    for (auto& c : data) c = static_cast<char>(rng());
    std::ofstream(path, std::ios::binary) << data;
  }
  return docs;
}

TEST_F(Interop, FilesBothWaysOverHttp3PlainAndAtFivePercentLoss) {
  const std::string docs = MakeDocs(dir_);
  const std::string dl = dir_ + "/dl";
  std::filesystem::create_directories(dl);
  for (bool lossy : {false, true}) {
    SCOPED_TRACE(lossy ? "5% loss" : "no loss");
    // Our client fetches from the ngtcp2 server.
    Ngtcp2Server server;
    ASSERT_TRUE(server.Start(lossy ? std::vector<std::string>{"-t", "0.05", "-r", "0.05"} : std::vector<std::string>{},
                             docs));
    for (const char* name : {"small.bin", "big.bin"}) {
      SCOPED_TRACE(name);
      const std::string out = dl + "/kit_" + name;
      std::remove(out.c_str());
      const std::string log = KitClient(server.port(), std::string("--get /") + name + " --out " + out);
      EXPECT_NE(log.find("status 200"), std::string::npos) << log;
      EXPECT_TRUE(ReadAll(out) == ReadAll(docs + "/" + name)) << "bytes differ";
    }
    // The ngtcp2 client fetches from our peer, then sends it a file.
    KitPeer peer;
    ASSERT_TRUE(peer.Start({"--htdocs", docs}));
    const std::string client = std::string("timeout 30 ") + kClient + " -q --no-quic-dump --no-http-dump" +
                               " --exit-on-all-streams-close" + (lossy ? " -t 0.05 -r 0.05" : "") + " ";
    for (const char* name : {"small.bin", "big.bin"}) {
      SCOPED_TRACE(name);
      std::remove((dl + "/" + name).c_str());
      RunCommand(client + "--download=" + dl + " 127.0.0.1 " + std::to_string(peer.port()) + " https://localhost/" +
                 name + " 2>&1");
      EXPECT_TRUE(ReadAll(dl + "/" + name) == ReadAll(docs + "/" + name)) << "bytes differ";
    }
    const std::string upload = ReadAll(docs + "/upload.bin");
    RunCommand(client + "--data=" + docs + "/upload.bin 127.0.0.1 " + std::to_string(peer.port()) +
               " https://localhost/upload 2>&1");
    EXPECT_TRUE(peer.WaitFor("body " + std::to_string(upload.size()) + " bytes sha256 " + Sha256Hex(upload)))
        << "the peer received the file intact";
  }
}


// Our client offers 0-RTT on a ticket of a server process that is gone:
// the new process refuses it, and the fetch still completes in 1-RTT.
TEST_F(Interop, KitClientZeroRttRejectedByARestartedNgtcp2Server) {
  const std::string docs = MakeDocs(dir_);
  const std::string session = dir_ + "/kit_restart_session.bin", out = dir_ + "/restart_small.bin";
  std::remove(session.c_str());
  std::remove(out.c_str());
  {
    Ngtcp2Server first;
    ASSERT_TRUE(first.Start({}, docs));
    const std::string log = KitClient(first.port(), "--session " + session);
    ASSERT_NE(log.find("resumed 0"), std::string::npos) << log;
  }
  Ngtcp2Server second;
  ASSERT_TRUE(second.Start({}, docs));
  const std::string log = KitClient(second.port(), "--session " + session + " --get /small.bin --out " + out);
  EXPECT_NE(log.find("handshake confirmed"), std::string::npos) << log;
  // Offered (5 would be no session offered) and refused: the session was
  // not resumed (6) or the server declined (4).
  EXPECT_TRUE(log.find("early_data_reason 6") != std::string::npos ||
              log.find("early_data_reason 4") != std::string::npos)
      << log;
  EXPECT_NE(log.find("status 200"), std::string::npos) << log;
  EXPECT_TRUE(ReadAll(out) == ReadAll(docs + "/small.bin")) << "bytes differ";
}

// The destination ids of a capture by client port and direction, and the
// frame types each side sent, as tshark reads them with the key log.
struct IdsOnPaths {
  std::map<std::string, std::set<std::string>> to_server, to_client;  // by client port
  std::set<std::string> server_frames, client_frames;
};

IdsOnPaths ReadIds(const std::string& pcap, const std::string& keylog, int server_port) {
  const std::string rows = RunCommand("tshark -n -r " + pcap + " -o tls.keylog_file:" + keylog + " -d udp.port==" +
                                      std::to_string(server_port) +
                                      ",quic -T fields -E 'separator=|' -e udp.length -e udp.srcport -e udp.dstport"
                                      " -e quic.dcid -e quic.frame_type 2>/dev/null");
  IdsOnPaths out;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, '|');) cols.push_back(c);
    // The capture's own markers carry one byte.
    if (cols.size() < 4 || std::atoi(cols[0].c_str()) < 20) continue;
    cols.erase(cols.begin());
    const bool from_server = cols[0] == std::to_string(server_port);
    const std::string client_port = from_server ? cols[1] : cols[0];
    // A coalesced datagram lists each packet's id; the first is enough.
    const std::string dcid = cols[2].substr(0, cols[2].find(','));
    (from_server ? out.to_client : out.to_server)[client_port].insert(dcid);
    if (cols.size() > 3) {
      std::stringstream types(cols[3]);
      for (std::string t; std::getline(types, t, ',');) (from_server ? out.server_frames : out.client_frames).insert(t);
    }
  }
  return out;
}

bool Disjoint(const std::set<std::string>& a, const std::set<std::string>& b) {
  for (const std::string& x : a)
    if (b.count(x)) return false;
  return true;
}

// The ngtcp2 client moves to a new local address in the middle of an 8 MiB
// transfer: announced during a download (it probes first, on an id we
// issued for that), and as a NAT rebinding during an upload (same id, no
// probe; a downloading client would stay silent on its new address).  Each
// side's packets on the new path carry ids not seen on the old one (the
// client's only when it moved on purpose), and our side retires the
// client's old id.
TEST_F(Interop, Ngtcp2ClientMigratesToKitPeerOnFreshIds) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/dumpcap", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  const std::string docs = dir_ + "/mig_docs", dl = dir_ + "/mig_dl", keylog = dir_ + "/mig_keys.txt";
  std::filesystem::create_directories(docs);
  std::filesystem::create_directories(dl);
  std::mt19937 rng(23);
  std::string file(8u << 20, '\0');
  for (auto& c : file) c = static_cast<char>(rng());
  std::ofstream(docs + "/big.bin", std::ios::binary) << file;
  for (const bool rebinding : {false, true}) {
    SCOPED_TRACE(rebinding ? "NAT rebinding" : "announced move");
    std::remove((dl + "/big.bin").c_str());
    std::remove(keylog.c_str());
    KitPeer peer;
    // A capture on lo shows a segmented send as one frame: here each
    // datagram leaves on its own.
    ASSERT_TRUE(peer.Start({"--htdocs", docs, "--keylog", keylog, "--no-udp-segment"}));
    const std::string pcap = dir_ + "/mig.pcap";
    LoopbackCapture capture(peer.port(), pcap, dir_ + "/mig_dumpcap.log");
    if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
    const std::string out = RunCommand(
        std::string("timeout 30 ") + kClient + " -q --exit-on-all-streams-close --change-local-addr=20ms " +
        (rebinding ? "--nat-rebinding --data=" + docs + "/big.bin 127.0.0.1 " + std::to_string(peer.port()) +
                         " https://localhost/upload"
                   : "--download=" + dl + " 127.0.0.1 " + std::to_string(peer.port()) + " https://localhost/big.bin") +
        " 2>&1");
    if (rebinding) {
      EXPECT_TRUE(peer.WaitFor("body " + std::to_string(file.size()) + " bytes sha256 " + Sha256Hex(file)))
          << "the peer did not receive the file intact: " << out;
    }
    capture.Stop();
    EXPECT_EQ(out.find("ERR_"), std::string::npos) << out;
    if (!rebinding) {
      EXPECT_TRUE(ReadAll(dl + "/big.bin") == file) << "bytes differ: " << out;
    }

    const IdsOnPaths ids = ReadIds(pcap, keylog, peer.port());
    std::string seen;
    for (const auto* side : {&ids.to_server, &ids.to_client})
      for (const auto& [port, set] : *side) {
        seen += (side == &ids.to_server ? "\nto server from " : "\nto client at ") + port + ":";
        for (const std::string& id : set) seen += " " + id;
      }
    for (const std::string& t : ids.server_frames) seen += " s" + t;
    SCOPED_TRACE(seen);
    EXPECT_TRUE(ids.server_frames.count("24")) << "no NEW_CONNECTION_ID from our side";
    EXPECT_TRUE(ids.server_frames.count("25")) << "our side did not retire the client's old id";
    ASSERT_EQ(ids.to_server.size(), 2u) << "the client did not move to a second address";
    auto first = ids.to_server.begin(), second = std::next(first);
    if (!rebinding) {
      EXPECT_TRUE(Disjoint(first->second, second->second)) << "the client reused our id on its new path";
    }
    ASSERT_EQ(ids.to_client.size(), 2u);
    EXPECT_TRUE(Disjoint(ids.to_client.begin()->second, std::next(ids.to_client.begin())->second))
        << "our side reused the client's id on the new path";
  }
}


// A relay between a client and our peer, with an attacker beside the path:
// for a stretch of the client's datagrams a copy of each reaches the peer
// from the attacker's own address before the original does, with junk from
// there in between.  What the peer sends the attacker is counted and
// dropped, as an attacker off the path would.
class RaceRelay {
 public:
  RaceRelay(int server_port, int attack_after, int attack_count)
      : attack_after_(attack_after), attack_count_(attack_count) {
    server_.sin_family = AF_INET;
    server_.sin_port = htons(static_cast<uint16_t>(server_port));
    server_.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int* fd : {&front_, &path_, &attacker_}) *fd = BoundSocket();
    ok_ = front_ >= 0 && path_ >= 0 && attacker_ >= 0;
    if (ok_) thread_ = std::thread([this] { Run(); });
  }
  ~RaceRelay() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    for (int fd : {front_, path_, attacker_})
      if (fd >= 0) close(fd);
  }
  bool ok() const { return ok_; }
  int port() const { return Port(front_); }
  int path_port() const { return Port(path_); }
  // Bytes of the copies the attacker sent, and what reached it.
  uint64_t copied_bytes() const { return copied_; }
  uint64_t bytes_at_attacker() const { return at_attacker_; }

 private:
  static int BoundSocket() {
    int fd = socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (fd >= 0 && bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
      close(fd);
      return -1;
    }
    return fd;
  }
  static int Port(int fd) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    return ntohs(a.sin_port);
  }
  void Run() {
    char buf[65536];
    std::mt19937 rng(5);
    pollfd fds[3] = {{front_, POLLIN, 0}, {path_, POLLIN, 0}, {attacker_, POLLIN, 0}};
    while (!stop_) {
      if (poll(fds, 3, 50) <= 0) continue;
      if (fds[0].revents & POLLIN) {
        socklen_t len = sizeof client_;
        const ssize_t n = recvfrom(front_, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&client_), &len);
        if (n > 0) {
          have_client_ = true;
          ++from_client_;
          if (from_client_ > attack_after_ && from_client_ <= attack_after_ + attack_count_) {
            Send(attacker_, buf, n, server_);
            copied_ += n;
            // Junk from the attacker's address: it opens nowhere.
            std::string junk(static_cast<size_t>(n), '\0');
            for (char& c : junk) c = static_cast<char>(rng());
            junk[0] = static_cast<char>(0x40 | (junk[0] & 0x3f));
            Send(attacker_, junk.data(), junk.size(), server_);
          }
          Send(path_, buf, n, server_);
        }
      }
      if (fds[1].revents & POLLIN) {
        const ssize_t n = recv(path_, buf, sizeof buf, 0);
        if (n > 0 && have_client_) Send(front_, buf, n, client_);
      }
      if (fds[2].revents & POLLIN) {
        const ssize_t n = recv(attacker_, buf, sizeof buf, 0);
        if (n > 0) at_attacker_ += n;
      }
    }
  }
  static void Send(int fd, const char* data, size_t n, const sockaddr_in& to) {
    sendto(fd, data, n, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  }
  int front_ = -1, path_ = -1, attacker_ = -1;
  sockaddr_in server_{}, client_{};
  bool have_client_ = false, ok_ = false;
  const int attack_after_, attack_count_;
  int from_client_ = 0;
  std::atomic<uint64_t> copied_{0}, at_attacker_{0};
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// RFC 9000 §8 and §9.3: the ngtcp2 client downloads from our peer through
// a relay whose attacker's copies win the race.  The peer moves toward the
// attacker's address but sends it at most three times what came from
// there, asks the client's previous path, and the download completes.
TEST_F(Interop, KitPeerStaysWithinThreeTimesOfAnUnvalidatedAddress) {
  const std::string docs = MakeDocs(dir_);
  const std::string dl = dir_ + "/race_dl";
  std::filesystem::create_directories(dl);
  std::remove((dl + "/big.bin").c_str());
  KitPeer peer;
  ASSERT_TRUE(peer.Start({"--htdocs", docs}));
  RaceRelay relay(peer.port(), 40, 12);
  ASSERT_TRUE(relay.ok());
  const std::string out = RunCommand(std::string("timeout 60 ") + kClient +
                                     " -q --no-quic-dump --no-http-dump --exit-on-all-streams-close --download=" + dl +
                                     " 127.0.0.1 " + std::to_string(relay.port()) + " https://localhost/big.bin 2>&1");
  EXPECT_TRUE(ReadAll(dl + "/big.bin") == ReadAll(docs + "/big.bin")) << "bytes differ: " << out;
  std::string stats;
  ASSERT_TRUE(peer.WaitFor("stats packets sent", &stats));
  SCOPED_TRACE(stats);
  RecordProperty("copied_bytes", std::to_string(relay.copied_bytes()));
  RecordProperty("bytes_at_attacker", std::to_string(relay.bytes_at_attacker()));
  ASSERT_GT(relay.copied_bytes(), 0u);
  EXPECT_GT(relay.bytes_at_attacker(), 0u) << "the copies never looked like a move";
  EXPECT_LE(relay.bytes_at_attacker(), 3 * relay.copied_bytes())
      << relay.bytes_at_attacker() << " bytes sent for " << relay.copied_bytes() << " received";
  const size_t at = stats.find("old_path_challenges");
  ASSERT_NE(at, std::string::npos);
  std::istringstream words(stats.substr(at));
  std::string word;
  int old_path = 0;
  words >> word >> old_path;
  EXPECT_GE(old_path, 1) << "the previous path was not asked";
}

// The longest run of one sender's short-header packets under one key
// phase, in capture order, as tshark opens them with the key log; `phases`
// counts the runs.  A packet tshark could not open counts in `unopened`.
struct KeyPhaseRuns {
  int longest = 0, phases = 0, unopened = 0;
};

KeyPhaseRuns ReadKeyPhaseRuns(const std::string& pcap, const std::string& keylog, int server_port, bool from_server) {
  const std::string rows = RunCommand("tshark -n -r " + pcap + " -o tls.keylog_file:" + keylog + " -d udp.port==" +
                                      std::to_string(server_port) +
                                      ",quic -T fields -E 'separator=|' -e udp.srcport -e quic.key_phase"
                                      " -e quic.frame_type 2>/dev/null");
  KeyPhaseRuns out;
  std::string last;
  int run = 0;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, '|');) cols.push_back(c);
    if (cols.size() < 2 || (cols[0] == std::to_string(server_port)) != from_server || cols[1].empty()) continue;
    // One short-header packet a datagram: it ends the datagram.
    std::string phase = cols[1].substr(cols[1].rfind(',') + 1);
    if (phase == "True") phase = "1";
    if (phase == "False") phase = "0";
    if (cols.size() < 3 || cols[2].empty()) ++out.unopened;
    if (phase != last) {
      ++out.phases;
      run = 0;
      last = phase;
    }
    out.longest = std::max(out.longest, ++run);
  }
  return out;
}

// RFC 9001 §6.6 with a lowered confidentiality limit, each side of the
// limit once: our client's acknowledgements of a download from the ngtcp2
// server, our peer sending a download to the ngtcp2 client, and our peer
// sending to our client.  Keys change in time, and no key phase on the
// wire holds more packets than the limit.
TEST_F(Interop, KeysChangeBeforeTheConfidentialityLimitOnTheWire) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/dumpcap", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  const std::string docs = MakeDocs(dir_);
  const std::string keylog = dir_ + "/ku_keys.txt", out = dir_ + "/ku_big.bin", pcap = dir_ + "/ku.pcap";
  const std::string dl = dir_ + "/ku_dl";
  std::filesystem::create_directories(dl);
  struct Leg {
    const char* name;
    bool kit_client, kit_server;
    int limit;
    const char* file;
  };
  // The client sends an acknowledgement for several packets: its limit is
  // lower, its download longer.  Datagrams one by one, so that the capture
  // shows each.
  for (const Leg& leg : {Leg{"kit client, ngtcp2 server", true, false, 100, "big.bin"},
                         Leg{"ngtcp2 client, kit peer", false, true, 200, "upload.bin"},
                         Leg{"kit client, kit peer", true, true, 200, "upload.bin"}}) {
    SCOPED_TRACE(leg.name);
    std::remove(keylog.c_str());
    std::remove(out.c_str());
    std::remove((dl + "/" + leg.file).c_str());
    const std::string path = std::string("/") + leg.file;
    Ngtcp2Server server;
    KitPeer peer;
    int port = 0;
    if (leg.kit_server) {
      ASSERT_TRUE(peer.Start({"--htdocs", docs, "--no-udp-segment", "--confidentiality-limit",
                              std::to_string(leg.limit), "--keylog", keylog}));
      port = peer.port();
    } else {
      ASSERT_TRUE(server.Start({}, docs));
      port = server.port();
      ASSERT_TRUE(test::WaitUdpBound(port));
    }
    LoopbackCapture capture(port, pcap, dir_ + "/ku_dumpcap.log");
    if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
    std::string log;
    if (leg.kit_client) {
      log = KitClient(port, (leg.kit_server ? std::string() : "--keylog " + keylog + " --confidentiality-limit " +
                                                                  std::to_string(leg.limit) + " ") +
                                "--no-udp-segment --get " + path + " --out " + out);
      EXPECT_NE(log.find("status 200"), std::string::npos) << log;
      EXPECT_TRUE(ReadAll(out) == ReadAll(docs + path)) << "bytes differ";
    } else {
      log = RunCommand(std::string("timeout 30 ") + kClient + " -q --exit-on-all-streams-close --download=" + dl +
                       " 127.0.0.1 " + std::to_string(port) + " https://localhost" + path + " 2>&1");
      EXPECT_TRUE(ReadAll(dl + path) == ReadAll(docs + path)) << "bytes differ: " << log;
    }
    capture.Stop();
    if (leg.kit_server) EXPECT_TRUE(peer.WaitFor("key update 2")) << "the peer changed keys twice";
    // Our side's packets: the client's unless our peer serves.
    const KeyPhaseRuns ours = ReadKeyPhaseRuns(pcap, keylog, port, leg.kit_server);
    EXPECT_GE(ours.phases, 2) << log;
    EXPECT_GT(ours.longest, 0);
    EXPECT_LE(ours.longest, leg.limit) << "a key protected more packets than its limit";
    EXPECT_EQ(ours.unopened, 0) << "tshark could not open some of our packets";
  }
}

// A 404 leaves what --out names untouched, and no partial file stays.
TEST_F(Interop, KitClientKeepsTheOldFileOnA404) {
  const std::string docs = MakeDocs(dir_);
  const std::string out = dir_ + "/kept.bin";
  std::ofstream(out, std::ios::binary) << "old contents";
  Ngtcp2Server server;
  ASSERT_TRUE(server.Start({}, docs));
  ASSERT_TRUE(test::WaitUdpBound(server.port()));
  const std::string missing = KitClient(server.port(), "--get /missing.bin --out " + out);
  EXPECT_NE(missing.find("status 404"), std::string::npos) << missing;
  EXPECT_EQ(ReadAll(out), "old contents");
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find("kept.bin.part"), std::string::npos) << entry.path();
}

// Datagrams a capture holds from the side that is not `server_port`
// (the capture's one-byte markers left out).
int ClientDatagrams(const std::string& pcap, int server_port) {
  const std::string rows = RunCommand("tshark -n -r " + pcap + " -T fields -e udp.srcport -e udp.length 2>/dev/null");
  int n = 0;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::istringstream cols(line);
    int src = 0, length = 0;
    if (cols >> src >> length && src != server_port && length > 20) ++n;
  }
  return n;
}

// RFC 9000 §13.2.2: our client acknowledges what one read from the socket
// brought at once, not every second packet, and stays within 1.5 times the
// acknowledgement datagrams of the ngtcp2 client on the same download.
TEST_F(Interop, KitClientAcknowledgesAboutAsOftenAsTheNgtcp2Client) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/dumpcap", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  const std::string docs = MakeDocs(dir_);
  const std::string pcap = dir_ + "/acks.pcap", dl = dir_ + "/acks_dl", out = dir_ + "/acks_big.bin";
  std::filesystem::create_directories(dl);
  double per_mib[2] = {0, 0};
  for (int kit = 0; kit < 2; ++kit) {
    SCOPED_TRACE(kit ? "kit client" : "ngtcp2 client");
    Ngtcp2Server server;
    ASSERT_TRUE(server.Start({}, docs));
    ASSERT_TRUE(test::WaitUdpBound(server.port()));
    LoopbackCapture capture(server.port(), pcap, dir_ + "/acks_dumpcap.log");
    if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
    std::string got;
    if (kit) {
      std::remove(out.c_str());
      const std::string log = KitClient(server.port(), "--no-udp-segment --get /big.bin --out " + out);
      EXPECT_NE(log.find("status 200"), std::string::npos) << log;
      got = ReadAll(out);
    } else {
      std::remove((dl + "/big.bin").c_str());
      RunCommand(std::string("timeout 30 ") + kClient + " -q --no-quic-dump --no-http-dump --exit-on-all-streams-close" +
                 " --download=" + dl + " 127.0.0.1 " + std::to_string(server.port()) +
                 " https://localhost/big.bin 2>&1");
      got = ReadAll(dl + "/big.bin");
    }
    capture.Stop();
    ASSERT_TRUE(got == ReadAll(docs + "/big.bin")) << "bytes differ";
    per_mib[kit] = ClientDatagrams(pcap, server.port()) / static_cast<double>(got.size() >> 20);
  }
  RecordProperty("kit_datagrams_per_mib", std::to_string(per_mib[1]));
  RecordProperty("ngtcp2_datagrams_per_mib", std::to_string(per_mib[0]));
  EXPECT_GT(per_mib[0], 0);
  EXPECT_GT(per_mib[1], 0);
  EXPECT_LE(per_mib[1], 1.5 * per_mib[0]) << "kit " << per_mib[1] << " against ngtcp2 " << per_mib[0] << " per MiB";
}

}  // namespace
}  // namespace quic
