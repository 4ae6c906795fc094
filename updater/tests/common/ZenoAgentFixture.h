// A desktop agent's tree under KRX_ROOT (key store, identity with its
// protected secret key, CA files, keyfiles) and the scripted update service
// and desktop controller: TLS servers at their fixed ports, each on a
// loopback address of its own so that parallel tests never meet.
#pragma once

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <functional>
#include <memory>
#include <random>

#include <nlohmann/json.hpp>

#include "HZenoSeams.h"
#include "ZenoStartupFixture.h"

namespace zenotest {

constexpr int kZenoPort = 8550;
constexpr int kVnlPort = 8183;
constexpr char kTestSecretKey[] = "agent-secret-key-0123456789abcdef";

// A random 127.A.B.0 base outside the ranges other tests use.
inline std::string RandomLoopbackBase() {
  std::random_device rd;
  std::uniform_int_distribution<int> a(150, 249), b(0, 255);
  return "127." + std::to_string(a(rd)) + "." + std::to_string(b(rd)) + ".";
}

inline bool PortFree(const std::string& address, int port) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  if (fd < 0) return false;
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(port));
  inet_pton(AF_INET, address.c_str(), &sa.sin_addr);
  bool ok = bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) == 0;
  close(fd);
  return ok;
}

// One scripted TLS server at address:port with a certificate for that address.
class AgentServer {
public:
  // extraSan: more subjectAltName entries, "DNS:pkg.example" for instance.
  AgentServer(const std::string& address, int port, const std::string& extraSan = "")
      : address_(address) {
    Pki& p = Pki::Get();
    dir_ = MakeTempDir("zeno-agent-srv");
    std::string cert, key;
    if (!p.pki.MakeServer("srv-" + address + "-" + std::to_string(port), "IP:" + address + (extraSan.empty() ? "" : "," + extraSan), &cert, &key))
      return;
    started_ = server_.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", dir_ + "/routes.json", dir_ + "/record.jsonl", cert, key,
                             address, port) == port;
    server_.SetRoutes(nlohmann::json::object());
  }
  ~AgentServer() {
    server_.Stop();
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  bool started() const { return started_; }
  const std::string& address() const { return address_; }
  void Routes(const nlohmann::json& routes) { server_.SetRoutes(routes); }
  std::vector<nlohmann::json> Requests(const std::string& method = "", const std::string& path = "") const {
    std::vector<nlohmann::json> out;
    for (const nlohmann::json& r : server_.Requests()) {
      std::string p = r.value("path", "");
      if (!method.empty() && r["method"] != method) continue;
      if (!path.empty() && p.substr(0, p.find('?')) != path) continue;
      out.push_back(r);
    }
    return out;
  }

private:
  std::string address_, dir_;
  bool started_ = false;
  fakeportal::Server server_;
};

// Servers on base + last octet; a base already taken by someone is given up for another.
class AgentServers {
public:
  // Each entry: last octet and port.
  bool Start(const std::vector<std::pair<int, int>>& wanted, const std::string& extraSan = "") {
    for (int attempt = 0; attempt < 8; ++attempt) {
      base_ = RandomLoopbackBase();
      bool free = true;
      for (const auto& w : wanted) free = free && PortFree(Address(w.first), w.second);
      if (!free) continue;
      servers_.clear();
      bool ok = true;
      for (const auto& w : wanted) {
        servers_.push_back(std::make_unique<AgentServer>(Address(w.first), w.second, extraSan));
        ok = ok && servers_.back()->started();
      }
      if (ok) return true;
    }
    return false;
  }
  std::string Address(int last) const { return base_ + std::to_string(last); }
  AgentServer& operator[](size_t i) { return *servers_[i]; }
  const std::string& base() const { return base_; }

private:
  std::string base_;
  std::vector<std::unique_ptr<AgentServer>> servers_;
};

inline std::string Hex(const std::string& cmdInput, const std::string& opensslArgs) {
  std::string dir = MakeTempDir("zeno-dgst");
  WriteText(dir + "/in", cmdInput);
  std::string out = Capture("openssl dgst -sha256 " + opensslArgs + " -r '" + dir + "/in'");
  std::system(("rm -rf '" + dir + "'").c_str());
  return out.substr(0, out.find(' '));
}
// SHA-256 and HMAC-SHA256 as the openssl tool computes them.
inline std::string OpensslSha256(const std::string& data) { return Hex(data, ""); }
inline std::string OpensslHmac(const std::string& data, const std::string& key) {
  return Hex(data, "-hmac '" + key + "'");
}

// A header's value as its line was received; "<absent>" when there is none.
inline std::string HeaderOf(const nlohmann::json& request, const std::string& name) {
  auto lower = [](std::string t) {
    for (char& c : t) c = static_cast<char>(tolower(static_cast<unsigned char>(c)));
    return t;
  };
  std::string head = request.value("raw_head", "");
  size_t at = 0;
  while (at < head.size()) {
    size_t end = head.find("\r\n", at);
    if (end == std::string::npos) end = head.size();
    std::string line = head.substr(at, end - at);
    size_t colon = line.find(':');
    if (colon != std::string::npos && lower(line.substr(0, colon)) == lower(name)) {
      size_t v = line.find_first_not_of(' ', colon + 1);
      return v == std::string::npos ? std::string() : line.substr(v);
    }
    at = end + 2;
  }
  return "<absent>";
}

// Virtual time: sleeps pass at once and move the clock; each is noted, and a
// test may act at any of them.
struct VirtualClock {
  static VirtualClock& Get() {
    static VirtualClock c;
    return c;
  }
  int64_t now = 1700000000;
  std::vector<int> sleeps;
  std::function<void(int)> onSleep;
  static int64_t Now() { return Get().now; }
  static void Sleep(int ms) {
    VirtualClock& c = Get();
    c.sleeps.push_back(ms);
    c.now += ms / 1000;
    if (c.onSleep) c.onSleep(ms);
  }
  void Install() {
    sleeps.clear();
    onSleep = nullptr;
    static const zeno::ClockHooks hooks = {Now, Sleep};
    zeno::SetClockHooks(&hooks);
  }
  static void Remove() {
    zeno::SetClockHooks(nullptr);
    Get().onSleep = nullptr;
  }
  int Count(int ms) const {
    int n = 0;
    for (int s : sleeps) n += s == ms;
    return n;
  }
};

// The agent's files under KRX_ROOT: key store, identity keyfile with the
// protected secret key, CA files of the test PKI, version and facts files.
class AgentTree {
public:
  explicit AgentTree(HostDirs& host) : host_(host) {
    Pki& p = Pki::Get();
    std::string ks = Sys("/etc/krxserver/keystore");
    std::system(("mkdir -p '" + ks + "'").c_str());
    store_ = ks + "/FHjm0ryS.txt";
    backup_ = ks + "/FHjm0rySbackup.txt";
    std::system((KeyStore::Tool() + " create '" + store_ + "' '" + backup_ + "' >/dev/null").c_str());
    sk_ = Protect(kTestSecretKey);
    std::string ca = Sys("/usr/local/krxserver/upgrade/keystore/cacerts");
    std::system(("mkdir -p '" + ca + "' && cp '" + p.pki.caCert + "' '" + ca + "/cacerts.pem'").c_str());
    Version("sbc-ubuntu1804-x86_64", "9.0.0");
    Identity();
    MainService("[Update]\nUpdateMode=AdminNotify\nControlMode=Force\nVersionCheckInterval=60\n");
    VmStatus("CONNECTED");
  }
  std::string Sys(const std::string& abs) const { return host_.sys() + abs; }
  std::string Protect(const std::string& plain) const {
    std::string out =
        Capture("printf '%s' '" + plain + "' | " + KeyStore::Tool() + " protect '" + store_ + "' '" + backup_ + "'");
    while (!out.empty() && (out.back() == '\n' || out.back() == '\r')) out.pop_back();
    return out;
  }
  const std::string& sk() const { return sk_; }

  void Version(const std::string& type, const std::string& version) {
    WriteText(Sys("/usr/local/krxserver/version.txt"), "type:" + type + "\nversion:" + version + "\n");
  }
  // The identity keyfile; a value "-" leaves the key out.
  void Identity(const std::string& zeno = "", const std::string& controllers = "", const std::string& vnlIps = "",
                const std::string& sk = "") {
    std::string text = "[Identity]\nTenantId=T1\nUUID=U1\nListOfSIDs=S1\nSK=" + (sk.empty() ? sk_ : sk) + "\n";
    if (zeno != "-") text += "list_of_zeno=" + zeno + "\n";
    if (controllers != "-") text += "list_of_desktop_controllers=" + controllers + "\n";
    if (vnlIps != "-") text += "ListOfVNLIps=" + vnlIps + "\n";
    // The management interface is the loopback one.
    text += "[Listen]\nMac=00:00:00:00:00:00\n";
    WriteText(Sys("/etc/krxserver/keystore/KRXServer.cfg"), text);
  }
  void MainService(const std::string& text) { WriteText(Sys("/etc/krxserver/keystore/KRXMainService.cfg"), text); }
  std::string MainServiceText() const { return Slurp(Sys("/etc/krxserver/keystore/KRXMainService.cfg")); }
  void VmStatus(const std::string& status) {
    WriteText(Sys("/etc/krxserver/KRXDesktopInfo.ini"), "[VDesktop]\nVMStatus=" + status + "\n");
  }
  std::string StatusFile() const { return Sys("/etc/krxserver/HUpdate_status.json"); }
  nlohmann::json Status() const { return nlohmann::json::parse(Slurp(StatusFile()), nullptr, false); }

private:
  HostDirs& host_;
  std::string store_, backup_, sk_;
};

// Checks the update service's "Authentication": the SID list, a blank, and
// the HMAC of the exact body with the test's key.
inline void ExpectZenoSignature(const nlohmann::json& request) {
  std::string body = request.value("body", "");
  EXPECT_EQ(HeaderOf(request, "Authentication"), "S1 " + OpensslHmac(body, kTestSecretKey))
      << request.value("raw_head", "");
}

}  // namespace zenotest
