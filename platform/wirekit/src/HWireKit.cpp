/*
 * Looks up interfaces by MAC, resolves names through a chosen DNS server with c-ares, and sends
 * ICMP echoes. The interface queries take a fresh snapshot from Interfaces on each call and keep
 * no state. A name lookup runs on its own c-ares channel, driven by a poll loop on the calling
 * thread until OnHost reports the outcome or the time is up. Ping uses sockets that Init must have
 * opened and Destroy closes; g_pingMu guards these, the sequence counter and the set of
 * unreachable addresses.
 */
#include "HWireKit.h"

#include <algorithm>
#include <arpa/inet.h>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <ifaddrs.h>
#include <linux/if_packet.h>
#include <mutex>
#include <net/if.h>
#include <netinet/icmp6.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/ip.h>
#include <netinet/ip_icmp.h>
#include <poll.h>
#include <set>
#include <sstream>
#include <sys/socket.h>
#include <unistd.h>

#include <ares.h>

#include "HJournal.h"

// A macro, so that file, line and function are those of the place that logs.
#define WKLOG(level, ...) \
  HJournal::GetInstance()->Log(__FILE__, __LINE__, __FUNCTION__, " [HWireKit] ", "", (level), __VA_ARGS__)

namespace {

// One interface, merged from the several entries getifaddrs gives for it. An empty mac means that
// no six-byte hardware address was found.
struct Iface {
  std::string name;
  std::string mac;
  bool up = false;
  bool loopback = false;
  std::vector<std::string> v4, v6global, v6link;
};

std::string MacText(const unsigned char* p, int len) {
  char buf[3 * 8 + 1] = {0};
  int n = std::min(len, 8);
  // Each octet goes to offset 3 * i and overwrites the NUL of the one before; size 4 holds two
  // digits, a colon and the NUL. Six bytes give 17 characters, and the limit of 8 bytes just fits
  // the buffer.
  for (int i = 0; i < n; i++) snprintf(buf + 3 * i, 4, i + 1 < n ? "%02x:" : "%02x", p[i]);
  return buf;
}

// Brings a caller's MAC to the form MacText writes, so that they compare as text:
// "AA-BB-CC-DD-EE-FF" becomes "aa:bb:cc:dd:ee:ff".
std::string Lower(std::string s) {
  for (auto& c : s) c = char(tolower(static_cast<unsigned char>(c)));
  std::replace(s.begin(), s.end(), '-', ':');
  return s;
}

// getifaddrs lists an interface once per address, so the entries are gathered by name, in order of
// first appearance. A failure gives an empty list, which callers treat like a machine without
// interfaces.
std::vector<Iface> Interfaces() {
  std::vector<Iface> list;
  struct ifaddrs* all = nullptr;
  if (getifaddrs(&all) != 0) {
    WKLOG(HLOG_ERROR, "getifaddrs failed, errno=%d", errno);
    return list;
  }
  // The reference points into the vector and holds only until the next push_back, so the loop asks
  // for it anew for each entry.
  auto slot = [&](const char* name) -> Iface& {
    for (auto& i : list)
      if (i.name == name) return i;
    list.push_back(Iface());
    list.back().name = name;
    return list.back();
  };
  for (struct ifaddrs* a = all; a; a = a->ifa_next) {
    if (!a->ifa_name) continue;
    Iface& i = slot(a->ifa_name);
    i.up |= (a->ifa_flags & IFF_UP) != 0;
    i.loopback |= (a->ifa_flags & IFF_LOOPBACK) != 0;
    // An entry may come without an address; its name and flags have been recorded by then.
    if (!a->ifa_addr) continue;
    int family = a->ifa_addr->sa_family;
    char text[INET6_ADDRSTRLEN] = {0};
    if (family == AF_PACKET) {
      auto* ll = reinterpret_cast<struct sockaddr_ll*>(a->ifa_addr);
      // Hardware addresses of other lengths are left out, so such an interface cannot be found by
      // MAC.
      if (ll->sll_halen == 6) i.mac = MacText(ll->sll_addr, 6);
    } else if (family == AF_INET) {
      auto* in = reinterpret_cast<struct sockaddr_in*>(a->ifa_addr);
      if (inet_ntop(AF_INET, &in->sin_addr, text, sizeof text)) i.v4.push_back(text);
    } else if (family == AF_INET6) {
      auto* in6 = reinterpret_cast<struct sockaddr_in6*>(a->ifa_addr);
      // Link-local addresses are kept apart so that callers can prefer a global one. The text
      // carries no scope, so a link-local address does not tell its interface.
      if (inet_ntop(AF_INET6, &in6->sin6_addr, text, sizeof text))
        (IN6_IS_ADDR_LINKLOCAL(&in6->sin6_addr) ? i.v6link : i.v6global).push_back(text);
    }
  }
  freeifaddrs(all);
  return list;
}

bool NullMac(const std::string& mac) { return mac.empty() || mac == "00:00:00:00:00:00"; }

// Guards the ping state below; helpers that read it rely on their caller to hold the lock.
std::mutex g_pingMu;
// -1 means not open. Each family has its own socket, and its raw flag tells how replies on it must
// be read.
int g_pingFd4 = -1, g_pingFd6 = -1;
bool g_raw4 = false, g_raw6 = false;
std::set<std::string> g_unreachable;
// Shared by both families and raised before each try; it wraps from 65535 to 0.
uint16_t g_seq = 0;

bool IsLoopback(const std::string& addr) {
  struct in_addr a4;
  struct in6_addr a6;
  if (inet_pton(AF_INET, addr.c_str(), &a4) == 1) return (ntohl(a4.s_addr) >> 24) == 127;
  if (inet_pton(AF_INET6, addr.c_str(), &a6) == 1) return IN6_IS_ADDR_LOOPBACK(&a6);
  return false;
}

// Needs g_pingMu held. The environment is read again on each call, and entries are compared as
// exact text, so a blank after a comma or another spelling of an IPv6 address does not match.
bool DeclaredUnreachable(const std::string& addr) {
  if (g_unreachable.count(addr)) return true;
  const char* env = getenv("KRX_WIRE_UNREACHABLE");
  if (!env || !*env) return false;
  std::stringstream ss(env);
  std::string item;
  while (std::getline(ss, item, ',')) {
    if (item == addr) return true;
    if (item == "*" && !IsLoopback(addr)) return true;
  }
  return false;
}

// The raw socket is the fallback where the system refuses ping sockets, and it needs privileges of
// its own. When both fail, the result is negative and errno is that of the second attempt.
int OpenEcho(int family, bool* raw) {
  int proto = family == AF_INET ? int(IPPROTO_ICMP) : int(IPPROTO_ICMPV6);
  int fd = socket(family, SOCK_DGRAM | SOCK_CLOEXEC, proto);
  *raw = false;
  if (fd < 0) {
    fd = socket(family, SOCK_RAW | SOCK_CLOEXEC, proto);
    *raw = fd >= 0;
  }
  return fd;
}

// The Internet checksum: 16-bit big-endian words are added, carries folded back in and the sum
// inverted. For 08 00 ff ff the sum 0x107ff folds to 0x0800 and gives 0xf7ff. The result is in
// network order, ready to be copied into the packet.
uint16_t Checksum(const uint8_t* p, size_t n) {
  uint32_t sum = 0;
  for (size_t i = 0; i + 1 < n; i += 2) sum += uint32_t(p[i] << 8 | p[i + 1]);
  if (n & 1) sum += uint32_t(p[n - 1] << 8);
  while (sum >> 16) sum = (sum & 0xffff) + (sum >> 16);
  return htons(uint16_t(~sum));
}

// One echo; true when the matching reply came within waitMs.
bool EchoOnce(int fd, bool raw, int family, const sockaddr* to, socklen_t toLen, uint16_t seq, int waitMs) {
  // An 8-byte ICMP header and 56 bytes of payload. Zeroing matters: the checksum field must be 0
  // while the sum is taken.
  uint8_t pkt[64] = {0};
  uint16_t id = uint16_t(getpid());
  pkt[0] = family == AF_INET ? uint8_t(ICMP_ECHO) : uint8_t(ICMP6_ECHO_REQUEST);
  pkt[4] = uint8_t(id >> 8);
  pkt[5] = uint8_t(id);
  pkt[6] = uint8_t(seq >> 8);
  pkt[7] = uint8_t(seq);
  memcpy(pkt + 8, "krx-wire-echo", 13);
  if (family == AF_INET) {
    uint16_t c = Checksum(pkt, sizeof pkt);
    memcpy(pkt + 2, &c, 2);
  }  // ICMPv6 checksums are filled in by the kernel.
  // A failed send ends this try at once, without using up waitMs.
  if (sendto(fd, pkt, sizeof pkt, 0, to, toLen) != ssize_t(sizeof pkt)) return false;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(waitMs);
  for (;;) {
    // The time left is worked out anew each turn, so that unrelated packets, timeouts and
    // interrupted polls cannot stretch the wait beyond the deadline.
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) return false;
    struct pollfd p = {fd, POLLIN, 0};
    if (poll(&p, 1, left) <= 0) continue;
    uint8_t buf[1500];
    struct sockaddr_storage from;
    socklen_t fromLen = sizeof from;
    ssize_t n = recvfrom(fd, buf, sizeof buf, 0, reinterpret_cast<sockaddr*>(&from), &fromLen);
    if (n <= 0) continue;
    const uint8_t* icmp = buf;
    // Only a raw IPv4 socket delivers the IP header as well. Its low four bits count 32-bit words:
    // a first byte of 0x45 means 5 * 4 = 20 bytes to skip.
    if (raw && family == AF_INET) {
      size_t ihl = size_t(buf[0] & 15) * 4;
      if (size_t(n) < ihl + 8) continue;
      icmp += ihl;
      n -= ssize_t(ihl);
    }
    // The id and sequence are read from bytes 4 to 7, so a shorter message is dropped.
    if (n < 8) continue;
    uint8_t reply = family == AF_INET ? uint8_t(ICMP_ECHOREPLY) : uint8_t(ICMP6_ECHO_REPLY);
    // The sequence tells a late reply to an earlier try from the one awaited now.
    uint16_t gotSeq = uint16_t(icmp[6] << 8 | icmp[7]);
    uint16_t gotId = uint16_t(icmp[4] << 8 | icmp[5]);
    // A ping socket rewrites the id; a raw one sees everyone's echoes.
    if (icmp[0] == reply && gotSeq == seq && (!raw || gotId == id)) return true;
  }
}

}  // namespace

std::string HWire::GetStrMacAddr() {
  auto list = Interfaces();
  for (const auto& i : list)
    if (!i.loopback && i.up && !NullMac(i.mac) && (!i.v4.empty() || !i.v6global.empty())) return i.mac;
  for (const auto& i : list)
    if (!i.loopback && !NullMac(i.mac)) return i.mac;
  WKLOG(HLOG_ERROR, "no interface with a MAC address");
  return std::string();
}

// The all-zero MAC is the loopback interface's; other interfaces without a
// hardware address never match one.
static bool MacNames(const Iface& i, const std::string& want) {
  // The wanted MAC must have been through Lower. An empty one matches nothing, not even an
  // interface whose own MAC is empty.
  if (NullMac(want)) return !want.empty() && i.loopback && NullMac(i.mac);
  return i.mac == want;
}

// The first matching interface decides, even if it has no addresses: the strings are then emptied
// and the result is still 0. On -1 they are left as they were.
int HWire::GetLocalIpAddress(const std::string& mac, std::string& ipv4, std::string& ipv6) {
  std::string want = Lower(mac);
  for (const auto& i : Interfaces()) {
    if (!MacNames(i, want)) continue;
    ipv4 = i.v4.empty() ? std::string() : i.v4.front();
    ipv6 = !i.v6global.empty() ? i.v6global.front() : (!i.v6link.empty() ? i.v6link.front() : std::string());
    return 0;
  }
  return -1;
}

std::string HWire::GetInterfaceName(const std::string& mac) {
  std::string want = Lower(mac);
  for (const auto& i : Interfaces())
    if (MacNames(i, want)) return i.name;
  return std::string();
}

bool HWire::IsIPv4Address(const std::string& text) {
  struct in_addr a;
  return text.find('\0') == std::string::npos && inet_pton(AF_INET, text.c_str(), &a) == 1;
}

bool HWire::IsIPv6Address(const std::string& text) {
  struct in6_addr a;
  return text.find('\0') == std::string::npos && inet_pton(AF_INET6, text.c_str(), &a) == 1;
}

bool HWire::IsIPAddress(const std::string& text) { return IsIPv4Address(text) || IsIPv6Address(text); }

namespace {

// The outcome of one query, handed to OnHost as its argument; it must outlive the channel.
struct Lookup {
  bool done = false;
  int status = ARES_ENOTFOUND;
  std::vector<std::string> addresses;
};

void OnHost(void* arg, int status, int, struct hostent* host) {
  auto* l = static_cast<Lookup*>(arg);
  // Set for failures and cancellations too, since the poll loop ends on it.
  l->done = true;
  l->status = status;
  if (status != ARES_SUCCESS || !host) return;
  for (char** a = host->h_addr_list; *a; a++) {
    char text[INET6_ADDRSTRLEN];
    if (inet_ntop(host->h_addrtype, *a, text, sizeof text)) l->addresses.push_back(text);
  }
}

// Library initialisation must not run in two threads at once, and once per process is enough.
std::once_flag g_aresOnce;

}  // namespace

std::vector<std::string> HWire::ParseDomainByInterface(const std::string& bind, const std::string& domain,
                                                       const std::string& dnsServer, int timeoutMs) {
  std::call_once(g_aresOnce, [] { ares_library_init(ARES_LIB_INIT_ALL); });
  std::vector<std::string> none;
  if (domain.empty() || dnsServer.empty() || timeoutMs <= 0) return none;
  struct ares_options opt;
  memset(&opt, 0, sizeof opt);
  // Milliseconds, as ARES_OPT_TIMEOUTMS says. With timeoutMs 5000 the first try waits 2000 and
  // leaves time for a second; with 500 it may take all the time there is.
  opt.timeout = std::min(timeoutMs, 2000);
  opt.tries = 2;
  // The name is asked as given, without the system's search domains added.
  opt.flags = ARES_FLAG_NOSEARCH;
  char lookups[] = "b";  // the DNS server only, never the hosts file
  opt.lookups = lookups;
  ares_channel ch;
  if (ares_init_options(&ch, &opt, ARES_OPT_TIMEOUTMS | ARES_OPT_TRIES | ARES_OPT_FLAGS | ARES_OPT_LOOKUPS) !=
      ARES_SUCCESS) {
    WKLOG(HLOG_ERROR, "resolver set-up failed");
    return none;
  }
  // Replaces the servers taken from the system's configuration, so the query goes to the given one
  // only.
  if (ares_set_servers_ports_csv(ch, dnsServer.c_str()) != ARES_SUCCESS) {
    WKLOG(HLOG_ERROR, "not a DNS server: %s", dnsServer.c_str());
    ares_destroy(ch);
    return none;
  }
  if (!bind.empty()) {
    struct in_addr a4;
    struct in6_addr a6;
    // c-ares takes the IPv4 address in host byte order but the IPv6 address as raw bytes. Text
    // that is neither is used as an interface name.
    if (inet_pton(AF_INET, bind.c_str(), &a4) == 1) {
      ares_set_local_ip4(ch, ntohl(a4.s_addr));
    } else if (inet_pton(AF_INET6, bind.c_str(), &a6) == 1) {
      ares_set_local_ip6(ch, a6.s6_addr);
    } else {
      ares_set_local_dev(ch, bind.c_str());
    }
  }
  Lookup l;
  // OnHost may run before this returns, for example when the name is a numeric address; the loop
  // is then skipped.
  ares_gethostbyname(ch, domain.c_str(), AF_INET, OnHost, &l);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::milliseconds(timeoutMs);
  while (!l.done) {
    ares_socket_t socks[ARES_GETSOCK_MAXNUM];
    // Asked again each turn, because c-ares may open and close sockets while it processes.
    int bits = ares_getsock(ch, socks, ARES_GETSOCK_MAXNUM);
    std::vector<struct pollfd> fds;
    for (int i = 0; i < ARES_GETSOCK_MAXNUM; i++) {
      short ev = 0;
      if (ARES_GETSOCK_READABLE(bits, i)) ev |= POLLIN;
      if (ARES_GETSOCK_WRITABLE(bits, i)) ev |= POLLOUT;
      if (ev) fds.push_back({socks[i], ev, 0});
    }
    int left = int(std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now())
                       .count());
    if (left <= 0) {
      // Ends the pending query through OnHost, without an address.
      ares_cancel(ch);
      break;
    }
    // ares_timeout returns the shorter of this limit and the query's own next timeout. 1500 ms
    // left become 1 s and 500000 us.
    struct timeval maxtv = {left / 1000, (left % 1000) * 1000}, tv;
    struct timeval* tvp = ares_timeout(ch, &maxtv, &tv);
    int ms = int(tvp->tv_sec * 1000 + tvp->tv_usec / 1000);
    // At least 1 ms, so that a remainder rounded down to 0 does not make the loop spin.
    int r = poll(fds.data(), fds.size(), std::max(ms, 1));
    if (r < 0 && errno != EINTR) break;
    if (fds.empty()) {
      // With no socket to watch, the poll was only a pause; this call lets c-ares handle its
      // timeouts.
      ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
      continue;
    }
    bool any = false;
    for (const auto& f : fds) {
      if (f.revents) {
        any = true;
        // Errors and hang-ups are passed on as readable, so that c-ares meets them when it reads
        // and can react.
        ares_process_fd(ch, (f.revents & (POLLIN | POLLERR | POLLHUP)) ? f.fd : ARES_SOCKET_BAD,
                        (f.revents & POLLOUT) ? f.fd : ARES_SOCKET_BAD);
      }
    }
    // Nothing was ready: c-ares still has to run to notice an expired try and send the next.
    if (!any) ares_process_fd(ch, ARES_SOCKET_BAD, ARES_SOCKET_BAD);
  }
  // A query still open is ended through OnHost from in here, so l must still exist.
  ares_destroy(ch);
  if (l.addresses.empty())
    WKLOG(HLOG_ERROR, "no address for %s from %s via %s: %s", domain.c_str(), dnsServer.c_str(),
          bind.empty() ? "any interface" : bind.c_str(), l.done ? ares_strerror(l.status) : "timed out");
  return l.addresses;
}

// May be called again: sockets already open are kept. One family is enough for success, so a
// machine without IPv6 still gets 0, and only a Ping to an IPv6 address then fails.
int HWire::Init() {
  std::lock_guard<std::mutex> g(g_pingMu);
  if (g_pingFd4 < 0) g_pingFd4 = OpenEcho(AF_INET, &g_raw4);
  if (g_pingFd6 < 0) g_pingFd6 = OpenEcho(AF_INET6, &g_raw6);
  if (g_pingFd4 < 0 && g_pingFd6 < 0) {
    WKLOG(HLOG_ERROR, "no ICMP socket, errno=%d", errno);
    return -1;
  }
  return 0;
}

// Returns 0 for an answer, 1 for none or an address declared unreachable, and -1 for text that is
// no address or a family without a socket. The result may be null and is written only on 0.
int HWire::Ping(const std::string& address, tagIcmpResult* result) {
  struct sockaddr_in a4;
  struct sockaddr_in6 a6;
  memset(&a4, 0, sizeof a4);
  memset(&a6, 0, sizeof a6);
  int family = 0;
  if (inet_pton(AF_INET, address.c_str(), &a4.sin_addr) == 1) {
    family = AF_INET;
    a4.sin_family = AF_INET;
  } else if (inet_pton(AF_INET6, address.c_str(), &a6.sin6_addr) == 1) {
    family = AF_INET6;
    a6.sin6_family = AF_INET6;
  } else {
    WKLOG(HLOG_ERROR, "not an address to ping: %s", address.c_str());
    return -1;
  }
  // Held through all tries, so Destroy cannot close the socket in use and no other ping takes its
  // replies. A silent address can hold it for about three seconds.
  std::lock_guard<std::mutex> g(g_pingMu);
  // Comes before the socket check, so a declared address gives 1 even without Init.
  if (DeclaredUnreachable(address)) return 1;
  int fd = family == AF_INET ? g_pingFd4 : g_pingFd6;
  bool raw = family == AF_INET ? g_raw4 : g_raw6;
  if (fd < 0) {
    WKLOG(HLOG_ERROR, "ping of %s without an ICMP socket (Init first)", address.c_str());
    return -1;
  }
  const sockaddr* to = family == AF_INET ? reinterpret_cast<sockaddr*>(&a4) : reinterpret_cast<sockaddr*>(&a6);
  socklen_t toLen = family == AF_INET ? sizeof a4 : sizeof a6;
  for (int t = 0; t < 3; t++) {
    uint16_t seq = ++g_seq;
    // Taken per try, so the round-trip time leaves out earlier tries that went unanswered.
    auto t0 = std::chrono::steady_clock::now();
    if (EchoOnce(fd, raw, family, to, toLen, seq, 1000)) {
      if (result) {
        result->sequence = seq;
        result->rttMs = int(std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0)
                                .count());
      }
      return 0;
    }
  }
  return 1;
}

int HWire::Destroy() {
  std::lock_guard<std::mutex> g(g_pingMu);
  if (g_pingFd4 >= 0) close(g_pingFd4);
  if (g_pingFd6 >= 0) close(g_pingFd6);
  // Back to -1, so that a second Destroy closes nothing and Init can open new sockets. The
  // sequence and the unreachable set stay.
  g_pingFd4 = g_pingFd6 = -1;
  return 0;
}

void HWire::SetUnreachableAddresses(const std::vector<std::string>& addresses) {
  std::lock_guard<std::mutex> g(g_pingMu);
  // Replaces the former set, so an empty list clears it. A "*" here is plain text; it is a
  // wildcard only in the environment variable.
  g_unreachable = std::set<std::string>(addresses.begin(), addresses.end());
}
