// Interop over UDP on 127.0.0.1: our client program against the Debian
// ngtcp2 example server (each TLS 1.3 suite, Retry, resumption), and the
// ngtcp2 example client against our peer program (plain, key update,
// resumption with 0-RTT); files both ways over HTTP/3, also with the
// examples' own loss.  Skipped only where the ngtcp2 examples are absent.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <netinet/in.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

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
#include "lsquic_peer_process.h"

namespace quic {
namespace {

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

TEST_F(Interop, Ngtcp2ClientResumesWithZeroRttAgainstKitPeer) {
  KitPeer peer;
  ASSERT_TRUE(peer.Start({"--early-data", "accept"}));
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
  EXPECT_EQ(line, "early_data_reason 2");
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


// dumpcap on lo for one UDP port, into `pcap`; stopped (and the file
// complete) with the object.  ok is false where capturing is not possible.
class LoopbackCapture {
 public:
  LoopbackCapture(int port, const std::string& pcap, const std::string& log) : log_(log) {
    std::remove(log.c_str());
    std::remove(pcap.c_str());
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
      dup2(out, 1);
      dup2(out, 2);
      const std::string filter = "udp port " + std::to_string(port);
      execl("/usr/bin/dumpcap", "dumpcap", "-i", "lo", "-f", filter.c_str(), "-w", pcap.c_str(), "-a",
            "duration:120", static_cast<char*>(nullptr));
      _exit(127);
    }
    // Ready once it counts a marker datagram (too short for any peer to
    // take) sent to the port.
    const int marker = socket(AF_INET, SOCK_DGRAM, 0);
    sockaddr_in to{};
    to.sin_family = AF_INET;
    to.sin_port = htons(static_cast<uint16_t>(port));
    to.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    for (int i = 0; pid_ > 0 && i < 600; ++i) {
      if (Log().find("Packets: ") != std::string::npos) {
        ok = true;
        break;
      }
      sendto(marker, "m", 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        pid_ = -1;
        break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    close(marker);
  }
  ~LoopbackCapture() { Stop(); }
  void Stop() {
    if (pid_ <= 0) return;
    // What is still on its way through lo, then the file is closed.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    kill(pid_, SIGINT);
    waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }
  std::string Log() const { return ReadAll(log_); }
  bool ok = false;

 private:
  std::string log_;
  pid_t pid_ = -1;
};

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
// download: it needs an id we issued for that, and each side's packets on
// the new path carry ids not seen on the old one.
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
  std::remove((dl + "/big.bin").c_str());
  std::remove(keylog.c_str());
  KitPeer peer;
  // A capture on lo shows a segmented send as one frame: here each
  // datagram leaves on its own.
  ASSERT_TRUE(peer.Start({"--htdocs", docs, "--keylog", keylog, "--no-udp-segment"}));
  const std::string pcap = dir_ + "/mig.pcap";
  LoopbackCapture capture(peer.port(), pcap, dir_ + "/mig_dumpcap.log");
  if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
  const std::string out = RunCommand(std::string("timeout 30 ") + kClient +
                                     " -q --exit-on-all-streams-close --change-local-addr=20ms --download=" + dl +
                                     " 127.0.0.1 " + std::to_string(peer.port()) + " https://localhost/big.bin 2>&1");
  capture.Stop();
  EXPECT_EQ(out.find("ERR_"), std::string::npos) << out;
  EXPECT_TRUE(ReadAll(dl + "/big.bin") == file) << "bytes differ: " << out;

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
  ASSERT_EQ(ids.to_server.size(), 2u) << "the client did not move to a second address";
  auto first = ids.to_server.begin(), second = std::next(first);
  EXPECT_TRUE(Disjoint(first->second, second->second)) << "the client reused our id on its new path";
  ASSERT_EQ(ids.to_client.size(), 2u);
  EXPECT_TRUE(Disjoint(ids.to_client.begin()->second, std::next(ids.to_client.begin())->second))
      << "our side reused the client's id on the new path";
}


// A lowered confidentiality limit: our client changes keys in the middle of
// a 10 MiB download from the ngtcp2 server; tshark opens its packets of both
// key phases with the key log.  --out keeps an existing file on a 404.
TEST_F(Interop, KitClientUpdatesKeysBeforeTheConfidentialityLimit) {
  if (access("/usr/bin/tshark", X_OK) != 0 || access("/usr/bin/dumpcap", X_OK) != 0)
    GTEST_SKIP() << "tshark is not installed (scripts/install-deps)";
  const std::string docs = MakeDocs(dir_);
  const std::string keylog = dir_ + "/ku_keys.txt", out = dir_ + "/ku_big.bin", pcap = dir_ + "/ku.pcap";
  std::remove(keylog.c_str());
  std::remove(out.c_str());
  Ngtcp2Server server;
  ASSERT_TRUE(server.Start({}, docs));
  ASSERT_TRUE(test::WaitUdpBound(server.port()));
  LoopbackCapture capture(server.port(), pcap, dir_ + "/ku_dumpcap.log");
  if (!capture.ok) GTEST_SKIP() << "capturing on lo is not possible here: " << capture.Log();
  // Datagrams one by one, so that the capture shows each.
  const std::string log = KitClient(server.port(), "--keylog " + keylog +
                                                       " --no-udp-segment --confidentiality-limit 2500 --get /big.bin"
                                                       " --out " + out);
  capture.Stop();
  EXPECT_NE(log.find("status 200"), std::string::npos) << log;
  EXPECT_EQ(log.find("key updates 0"), std::string::npos) << log;
  EXPECT_NE(log.find("key updates "), std::string::npos) << log;
  EXPECT_TRUE(ReadAll(out) == ReadAll(docs + "/big.bin")) << "bytes differ";
  // Our packets (the client's port) by key phase, opened or not.
  const std::string rows = RunCommand("tshark -n -r " + pcap + " -o tls.keylog_file:" + keylog + " -d udp.port==" +
                                      std::to_string(server.port()) +
                                      ",quic -T fields -E 'separator=|' -e udp.srcport -e quic.key_phase"
                                      " -e quic.frame_type 2>/dev/null");
  std::map<std::string, int> opened, closed;
  std::istringstream lines(rows);
  for (std::string line; std::getline(lines, line);) {
    std::vector<std::string> cols;
    std::stringstream ls(line);
    for (std::string c; std::getline(ls, c, '|');) cols.push_back(c);
    if (cols.size() < 2 || cols[0] == std::to_string(server.port()) || cols[1].empty()) continue;
    const std::string phase = cols[1].substr(0, cols[1].find(','));
    (cols.size() > 2 && !cols[2].empty() ? opened : closed)[phase]++;
  }
  EXPECT_GT(opened["0"] + opened["False"], 0) << rows.size();
  EXPECT_GT(opened["1"] + opened["True"], 0) << "no packet of the second key phase opened";
  EXPECT_EQ(closed["0"] + closed["1"] + closed["False"] + closed["True"], 0);

  // A 404 leaves what --out names untouched.
  const std::string kept = ReadAll(out);
  const std::string missing = KitClient(server.port(), "--get /missing.bin --out " + out);
  EXPECT_NE(missing.find("status 404"), std::string::npos) << missing;
  EXPECT_TRUE(ReadAll(out) == kept) << "the old file changed";
  for (const auto& entry : std::filesystem::directory_iterator(dir_))
    EXPECT_EQ(entry.path().filename().string().find("ku_big.bin.part"), std::string::npos) << entry.path();
}

}  // namespace
}  // namespace quic
