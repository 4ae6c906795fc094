/*
 * Checks the network helpers: the syntax of address texts, lookups from MAC address to interface,
 * name resolution through a chosen server and interface, and ping. Expected values come from a
 * fixed table, from the system's own ip command or from a DNS responder started by the test. Tests
 * that need something the machine may lack, such as root rights or an ICMP socket, skip instead of
 * failing.
 */
#include <gtest/gtest.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include <nlohmann/json.hpp>

#include "DnsResponder.h"
#include "HWireKit.h"

namespace {

// Runs the command through the shell and collects its standard output. When it cannot be started
// the result is empty, which the caller's JSON parse then turns into a skip.
std::string Output(const std::string& cmd) {
  std::string out;
  FILE* p = popen(cmd.c_str(), "r");
  if (!p) return out;
  char buf[4096];
  size_t n;
  while ((n = fread(buf, 1, sizeof buf, p)) > 0) out.append(buf, n);
  pclose(p);
  return out;
}

TEST(WireKit, AddressTexts) {
  struct Row {
    const char* text;
    bool v4, v6;
  } rows[] = {
      {"127.0.0.1", true, false},   {"255.255.255.255", true, false}, {"0.0.0.0", true, false},
      {"256.1.1.1", false, false},  {"1.2.3", false, false},          {"1.2.3.4.5", false, false},
      {" 1.2.3.4", false, false},   {"1.2.3.4 ", false, false},       {"01.2.3.4", false, false},
      {"::1", false, true},         {"fe80::1", false, true},         {"2001:db8::8a2e:370:7334", false, true},
      {"::ffff:1.2.3.4", false, true}, {"2001:db8:::1", false, false}, {"fe80::1%eth0", false, false},
      {"", false, false},           {"localhost", false, false},      {"1.2.3.4:80", false, false},
      {"[::1]", false, false},
  };
  // The third check ties the functions together: a text is an IP address exactly when one of the
  // two families accepts it. Ports, brackets, zone names, surrounding spaces and leading zeros are
  // refused.
  for (const auto& r : rows) {
    EXPECT_EQ(HWire::IsIPv4Address(r.text), r.v4) << r.text;
    EXPECT_EQ(HWire::IsIPv6Address(r.text), r.v6) << r.text;
    EXPECT_EQ(HWire::IsIPAddress(r.text), r.v4 || r.v6) << r.text;
  }
  // The explicit length of 12 keeps the NUL and the four characters after it. A check that stopped
  // at the NUL would see a valid address.
  EXPECT_FALSE(HWire::IsIPAddress(std::string("1.2.3.4\0junk", 12)));
}

// What the kit reports matches "ip -j address" on this machine.
TEST(WireKit, InterfacesMatchIpAddress) {
  // With exceptions turned off, unusable output gives a discarded value, which is no array, and
  // the test skips.
  auto list = nlohmann::json::parse(Output("ip -j address 2>/dev/null"), nullptr, false);
  if (!list.is_array()) GTEST_SKIP() << "no usable ip -j address";
  std::vector<std::string> macs;
  for (const auto& i : list) {
    std::string mac = i.value("address", "");
    std::string name = i.value("ifname", "");
    // Other link types are left out, loopback among them; that one is checked separately below.
    if (i.value("link_type", "") != "ether" || mac.empty()) continue;
    macs.push_back(mac);
    EXPECT_EQ(HWire::GetInterfaceName(mac), name);
    std::string up = mac;
    for (auto& c : up) c = char(toupper(static_cast<unsigned char>(c)));
    EXPECT_EQ(HWire::GetInterfaceName(up), name) << "MAC texts compare without case";
    std::vector<std::string> v4, v6;
    for (const auto& a : i.value("addr_info", nlohmann::json::array()))
      (a.value("family", "") == "inet" ? v4 : v6).push_back(a.value("local", ""));
    // The "x" marks show whether the call wrote its results: an interface without an address must
    // give an empty text and not leave the old one.
    std::string ip4 = "x", ip6 = "x";
    ASSERT_EQ(HWire::GetLocalIpAddress(mac, ip4, ip6), 0) << name;
    // For IPv4 the first listed address is expected; for IPv6 any address of the interface will
    // do.
    EXPECT_EQ(ip4, v4.empty() ? "" : v4.front()) << name;
    if (v6.empty()) {
      EXPECT_EQ(ip6, "") << name;
    } else {
      EXPECT_NE(std::find(v6.begin(), v6.end(), ip6), v6.end()) << name << " " << ip6;
    }
  }
  // Which interface is chosen is left open: the result must be one of the Ethernet MACs, or empty
  // when there are none.
  std::string mine = HWire::GetStrMacAddr();
  if (macs.empty()) {
    EXPECT_EQ(mine, "");
  } else {
    EXPECT_NE(std::find(macs.begin(), macs.end(), mine), macs.end()) << mine;
  }
  std::string a, b;
  // The all-zero MAC names the loopback interface, and no other.
  EXPECT_EQ(HWire::GetLocalIpAddress("00:00:00:00:00:00", a, b), 0);
  EXPECT_EQ(a, "127.0.0.1");
  EXPECT_EQ(HWire::GetInterfaceName("00:00:00:00:00:00"), "lo");
  // An empty MAC and one that no interface is expected to have both fail, and the name lookup
  // answers with an empty text.
  EXPECT_EQ(HWire::GetLocalIpAddress("", a, b), -1);
  EXPECT_EQ(HWire::GetLocalIpAddress("12:34:56:78:9a:bc", a, b), -1);
  EXPECT_EQ(HWire::GetInterfaceName("12:34:56:78:9a:bc"), "");
}

TEST(WireKit, ResolvesThroughTheGivenServerBoundToLoopback) {
  if (geteuid() != 0) GTEST_SKIP() << "binding a socket to an interface needs CAP_NET_RAW";
  std::string script = std::string(KRX_TOOLS_DIR) + "/dnsresponder.py";
  dnsresponder::Server dns;
  // Start returns the port the responder listens on, which goes into the server text as
  // "address:port". The first name has three addresses, so that their order can be checked as
  // well.
  int port = dns.Start(script, {"update.example.test=127.0.0.10,127.0.0.11,127.0.0.12", "one.example.test=10.9.8.7"});
  ASSERT_GT(port, 0);
  std::string server = "127.0.0.1:" + std::to_string(port);
  auto got = HWire::ParseDomainByInterface("lo", "update.example.test", server, 60000);
  EXPECT_EQ(got, (std::vector<std::string>{"127.0.0.10", "127.0.0.11", "127.0.0.12"}));
  EXPECT_EQ(HWire::ParseDomainByInterface("lo", "one.example.test", server, 60000),
            std::vector<std::string>{"10.9.8.7"});
  EXPECT_EQ(HWire::ParseDomainByInterface("127.0.0.1", "one.example.test", server, 60000),
            std::vector<std::string>{"10.9.8.7"}) << "a local address to bind to";
  EXPECT_TRUE(HWire::ParseDomainByInterface("lo", "unknown.example.test", server, 60000).empty());
  // The hosts file is not asked: "localhost" is not in the responder.
  EXPECT_TRUE(HWire::ParseDomainByInterface("lo", "localhost", server, 60000).empty());
  EXPECT_TRUE(HWire::ParseDomainByInterface("lo", "one.example.test", "not a server", 1000).empty());
  // A server that does not answer: the time bound holds.
  dns.Stop();
  // The steady clock is used so that a change of the system time cannot upset the measurement.
  auto t0 = std::chrono::steady_clock::now();
  EXPECT_TRUE(HWire::ParseDomainByInterface("lo", "one.example.test", server, 800).empty());
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
}

TEST(WireKit, PingsLoopbackAndHonoursTheSeam) {
  // Init opens what Ping needs, so it comes first; a failure means that the machine does not
  // permit it.
  if (HWire::Init() != 0) GTEST_SKIP() << "no ICMP socket here (neither ping nor raw sockets allowed)";
  tagIcmpResult r;
  EXPECT_EQ(HWire::Ping("127.0.0.1", &r), 0);
  EXPECT_GE(r.rttMs, 0);
  EXPECT_NE(HWire::Ping("not-an-address", &r), 0);
  // A listed address fails although it answered a moment ago; passing an empty list lifts this
  // again.
  HWire::SetUnreachableAddresses({"127.0.0.1"});
  EXPECT_NE(HWire::Ping("127.0.0.1", &r), 0);
  HWire::SetUnreachableAddresses({});
  setenv("KRX_WIRE_UNREACHABLE", "*", 1);
  EXPECT_NE(HWire::Ping("192.0.2.1", &r), 0) << "outside loopback: never sent";
  EXPECT_EQ(HWire::Ping("127.0.0.1", &r), 0);
  unsetenv("KRX_WIRE_UNREACHABLE");
  EXPECT_EQ(HWire::Destroy(), 0);
  EXPECT_NE(HWire::Ping("127.0.0.1", &r), 0) << "after Destroy";
}

}  // namespace
