// Name resolution through nslookup and reachability by ping.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <set>
#include <string>

#include "DnsResponder.h"
#include "HUpdaterCurl.h"
#include "HWireKit.h"
#include "ZenoHttpsFixture.h"

using zenotest::FakeNslookup;
using zenotest::LogCapture;

namespace {

// Starts from an empty set on each call, so addresses gathered for one sample cannot make a later
// comparison pass.
std::set<std::string> Parse(const std::string& output) {
  std::set<std::string> out;
  HUpdaterCurl::ParseNslookupOutput(output, out);
  return out;
}

// The server's address stands here twice, once plain and once with the #53 port suffix, and only
// the last line is an answer. Besides the parser checks, it is the canned output of the fake
// nslookup in the refusal test.
const char kFiveLines[] = "Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\nName:\tpkg.krx.test\nAddress: 10.0.0.7\n";

}  // namespace

TEST(ZenoDns, ParsesNslookupOutputs) {
  struct Case {
    const char* name;
    std::string output;
    std::set<std::string> want;
  } cases[] = {
      {"five lines", kFiveLines, {"10.0.0.7"}},
      {"address before server", "Address: 10.9.9.9\nServer:\t10.0.0.1\nAddress:\t10.0.0.1#53\n", {}},
      // 10.0.0.12 holds the server's 10.0.0.1 but is an answer of its own.
      {"server address a prefix of a result",
       "Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\nName:\tpkg\nAddress: 10.0.0.12\n",
       {"10.0.0.12"}},
      {"several answers",
       "Server:\t127.0.0.53\nAddress:\t127.0.0.53#53\n\nNon-authoritative answer:\nName:\tpkg\nAddress: 10.0.0.9\n"
       "Name:\tpkg\nAddress: 10.0.0.10\nName:\tpkg\nAddress: 10.0.0.2\n",
       {"10.0.0.10", "10.0.0.2", "10.0.0.9"}},
      {"nothing found", "Server:\t\t10.0.0.1\nAddress:\t10.0.0.1#53\n\n** server can't find pkg: NXDOMAIN\n", {}},
      {"no final line end", "Server: 10.0.0.1\nAddress: 10.0.0.1#53\nAddress: 10.0.0.8", {"10.0.0.8"}},
  };
  for (const Case& c : cases) EXPECT_EQ(Parse(c.output), c.want) << c.name;

  // Created after the table has run, so the count below concerns a single parse of kFiveLines and
  // not the other samples that name 10.0.0.1.
  LogCapture log;
  Parse(kFiveLines);
  int serverLines = 0;
  for (const std::string& l : log.Lines()) serverLines += l == "dns Ip:10.0.0.1";
  EXPECT_EQ(serverLines, 1);
  EXPECT_TRUE(log.Has("dns resolve result:10.0.0.7"));
}

// The real nslookup against a responder on port 53 of a loopback address.
TEST(ZenoDns, RealNslookupAgainstALoopbackResponder) {
  // An address of its own per run, so parallel runs do not meet.
  std::string server = "127.53." + std::to_string(getpid() % 200 + 1) + ".1";
  // For process id 1234 the address is 1234 % 200 + 1 = 35, giving 127.53.35.1. The third number
  // stays within 1 to 200.
  dnsresponder::Server dns;
  if (dns.Start(std::string(KRX_TOOLS_DIR) + "/dnsresponder.py",
                {"pkg.krx.test=10.0.0.9,10.0.0.10,10.0.0.2", "prefix.krx.test=" + server + "2"}, server, 53) != 53)
    GTEST_SKIP() << "cannot listen on " << server << " port 53 here";
  std::set<std::string> got;
  ASSERT_EQ(HUpdaterCurl::ParseDomainByDNS("pkg.krx.test", server, got), 0);
  EXPECT_EQ(got, (std::set<std::string>{"10.0.0.10", "10.0.0.2", "10.0.0.9"}));
  // Emptied between lookups so that answers for the previous name cannot satisfy or spoil the next
  // check.
  got.clear();
  ASSERT_EQ(HUpdaterCurl::ParseDomainByDNS("prefix.krx.test", server, got), 0);
  EXPECT_EQ(got, (std::set<std::string>{server + "2"}));
  got.clear();
  // An unknown name still returns 0. The return value does not tell whether an address was found;
  // callers have to look at the set as well.
  EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS("unknown.krx.test", server, got), 0);
  EXPECT_TRUE(got.empty());
}

// Texts that are neither host names nor addresses never reach nslookup.
TEST(ZenoDns, RefusesTextsThatAreNotHostNames) {
  FakeNslookup fake(kFiveLines);
  LogCapture log;
  std::set<std::string> got;
  EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS("", "", got), -10000);
  EXPECT_TRUE(log.Has("domain empty"));
  // Two rows spoil the server and the others the domain. A leading dash would be read as an
  // option, a space would split one argument into two, and a semicolon or line end would end the
  // command in a shell.
  struct Case {
    const char* domain;
    const char* server;
  } refused[] = {{"-port=5353", ""}, {"pkg.krx.test", "-debug"}, {"pkg krx", ""},
                 {"pkg;reboot", ""},  {"pkg\nx", ""},               {"pkg.krx.test", "10.0.0.1 -x"},
                 {".pkg", ""}};
  for (const Case& c : refused) {
    EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS(c.domain, c.server, got), -10000) << c.domain << "|" << c.server;
  }
  EXPECT_TRUE(log.Has("refused to resolve"));
  // Read before the accepted calls below, which add their own lines to this record.
  EXPECT_EQ(fake.Runs(), "");
  EXPECT_TRUE(got.empty());
  // Accepted forms reach it with one argument each; its exit status is not read.
  EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS("pkg-1.krx_test.example", "10.0.0.1", got), 0);
  EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS("10.1.2.3", "", got), 0);
  // An empty server adds no second argument, so the second line holds the address alone.
  EXPECT_EQ(fake.Runs(), "pkg-1.krx_test.example 10.0.0.1\n10.1.2.3\n");
  // Both runs print the same canned answer, which the set keeps once.
  EXPECT_EQ(got, (std::set<std::string>{"10.0.0.7"}));
}

TEST(ZenoDns, MissingNslookupFails) {
  const char* old = getenv("PATH");
  // Copied before setenv, because the pointer from getenv may no longer be valid once the variable
  // changes.
  std::string keep = old ? old : "";
  setenv("PATH", "/nonexistent", 1);
  LogCapture log;
  std::set<std::string> got;
  // EXPECT lets the test go on after a mismatch, so PATH is put back for the tests that follow. An
  // ASSERT would return first.
  EXPECT_EQ(HUpdaterCurl::ParseDomainByDNS("pkg.krx.test", "", got), -10000);
  setenv("PATH", keep.c_str(), 1);
  EXPECT_TRUE(log.Has("popen fail"));
}

// Reachability walks the addresses in order until one answers a ping.
TEST(ZenoDns, DomainReachableWhenOneAddressAnswers) {
  FakeNslookup fake("Server: 10.0.0.1\nAddress: 10.0.0.1#53\nAddress: 127.0.0.2\nAddress: 127.0.0.1\n");
  LogCapture log;
  HWire::SetUnreachableAddresses({"127.0.0.1"});
  EXPECT_TRUE(HUpdaterCurl::TestDomainConnection("pkg.krx.test"));
  HWire::SetUnreachableAddresses({"127.0.0.1", "127.0.0.2"});
  EXPECT_FALSE(HUpdaterCurl::TestDomainConnection("pkg.krx.test"));
  EXPECT_FALSE(HUpdaterCurl::TestIpConnection("127.0.0.2"));
  HWire::SetUnreachableAddresses({});
  EXPECT_TRUE(HUpdaterCurl::TestIpConnection("127.0.0.1"));
  EXPECT_TRUE(log.Has("testing domain:pkg.krx.test"));
  // Addresses that resolve but do not answer are not reported as a resolution failure.
  EXPECT_FALSE(log.Has("ParseDomainByDNS failed"));
}

// Output without an answer gives an empty set rather than an error code, so the connection test
// has to treat an empty set as a failure too.
TEST(ZenoDns, DomainUnreachableWhenNothingResolves) {
  FakeNslookup fake("Server: 10.0.0.1\nAddress: 10.0.0.1#53\n\n** server can't find pkg: NXDOMAIN\n");
  LogCapture log;
  EXPECT_FALSE(HUpdaterCurl::TestDomainConnection("pkg.krx.test"));
  EXPECT_TRUE(log.Has("ParseDomainByDNS failed"));
  EXPECT_FALSE(HUpdaterCurl::TestDomainConnection(""));
}
