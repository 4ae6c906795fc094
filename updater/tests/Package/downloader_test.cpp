// The three download strategies against the scripted HTTPS server.
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdint>

#include "DnsResponder.h"
#include "PackageTest.h"
#include "UpdaterDownloader.h"

using namespace zenotest;

namespace {

// Counts lines, not occurrences: a line that holds the text twice adds one.
int Count(LogCapture& log, const std::string& part) {
  int n = 0;
  for (const std::string& l : log.Lines()) n += l.find(part) != std::string::npos;
  return n;
}

// Each recorded header is a pair with the name first. The comparison is exact, upper and lower
// case included.
bool HasHeader(const nlohmann::json& request, const std::string& name) {
  for (const auto& h : request["headers"])
    if (h[0] == name) return true;
  return false;
}

// The inner archive is named after the outer one: "cut.zip" holds "cut_inner.zip".
PackageRecipe Recipe(const std::string& name) {
  PackageRecipe s;
  s.name = name;
  s.innerName = name.substr(0, name.rfind('.')) + "_inner.zip";
  return s;
}

}  // namespace

// One call makes three attempts worded "by bind ip" and three without. A 1000 ms wait follows each
// one, the last included, which gives six waits and six requests. The call then returns -10000.
TEST(ZenoDownloader, DirectAttemptsAndTheUnreachableFlag) {
  Portal server;  // answers 404 to everything
  Task t;
  UpdaterDownloader d(t.e);
  HUpdaterCurl client;
  VersionInfo r;
  // A message is set beforehand so that the test can tell replacing from appending: here the
  // download failure takes its place.
  r.errorMsg = "before";
  VirtualTime clock;
  {
    LogCapture log;
    EXPECT_EQ(d.DownloadDirectly(client, r, t.dir + "/x.zip", server.Url("/pkg/x.zip")), -10000);
    // The two texts part right after "fail", so no line is counted in both groups.
    EXPECT_EQ(Count(log, "fail by bind ip, return code=404, retry download"), 3);
    EXPECT_EQ(Count(log, "fail, return code=404, retry download"), 3);
    EXPECT_TRUE(log.Has("curl last error:"));
  }
  // The parentheses matter: (6, 1000) is six waits of 1000 ms, where braces would make a list of
  // the two numbers 6 and 1000.
  EXPECT_EQ(Sleeps::Take(), std::vector<int>(6, 1000));
  EXPECT_EQ(r.errorMsg, "Download failed: http code=404");  // every attempt completed: the status tells
  EXPECT_EQ(server.server().Requests().size(), 6u);

  // With the flag set the strategy gives up before its first attempt. It writes no log line, waits
  // for nothing and leaves the message alone, and the server's count stays at the six requests
  // from above.
  t.e.m_downloadHostUnreachable = true;
  r.errorMsg = "kept";
  {
    LogCapture log;
    EXPECT_EQ(d.DownloadDirectly(client, r, t.dir + "/x.zip", server.Url("/pkg/x.zip")), -10000);
    EXPECT_TRUE(log.Lines().empty());
  }
  EXPECT_EQ(r.errorMsg, "kept");
  EXPECT_TRUE(Sleeps::Take().empty());
  EXPECT_EQ(server.server().Requests().size(), 6u);
}

// On the agent without a name server for the management interface, the first
// three attempts run unbound and unpinned like the last three.
TEST(ZenoDownloader, AgentWithoutManagementNameServer) {
  std::string root = MakeTempDir("zeno-root");
  setenv("KRX_ROOT", root.c_str(), 1);  // no identity keyfile: no management MAC
  Portal server;
  server.server().SetRoutes({{"GET /pkg/a.zip", {{"status", 503}}}});
  Task t(ENDPOINT_AGENT);
  HUpdaterCurl client;
  VersionInfo r;
  VirtualTime clock;
  LogCapture log;
  EXPECT_EQ(UpdaterDownloader(t.e).DownloadDirectly(client, r, t.dir + "/a.zip", server.Url("/pkg/a.zip")), -10000);
  // The variable is needed only during the download. It is taken back before the checks, so later
  // tests do not inherit this root.
  unsetenv("KRX_ROOT");
  std::system(("rm -rf " + Q(root)).c_str());
  EXPECT_TRUE(log.Has("download url is " + server.Url("/pkg/a.zip")));
  EXPECT_TRUE(log.Has("domain name is 127.0.0.1"));
  EXPECT_FALSE(log.Has("try bind ip for download"));
  // The first three attempts keep their "by bind ip" wording even though no binding was tried, so
  // this text alone does not prove that an interface was used.
  EXPECT_EQ(Count(log, "fail by bind ip, return code=503"), 3);
  EXPECT_EQ(Count(log, "fail, return code=503"), 3);
  EXPECT_EQ(server.server().Requests().size(), 6u);
}

// A body cut short is a failed attempt; the next one starts the file afresh.
TEST(ZenoDownloader, CutBodiesThroughTheStage) {
  Portal server;
  std::string whole = server.dir() + "/cut.zip";
  ASSERT_NE(MakePackage(Recipe("cut.zip"), server.dir()), "");
  nlohmann::json cut = {{"status", 200}, {"body_file", whole}, {"short", 4096}};
  nlohmann::json good = {{"status", 200}, {"body_file", whole}};
  // A list is played in order, one answer for each request: cut.zip is cut twice and whole the
  // third time. A single answer serves every request, so never.zip is cut on all six.
  server.server().SetRoutes({{"GET /pkg/cut.zip", {cut, cut, good}}, {"GET /pkg/never.zip", cut}});
  Task t;
  t.Add("cut.zip", server.Url("/pkg/cut.zip"));
  t.Add("never.zip", server.Url("/pkg/never.zip"));
  VirtualTime clock;
  LogCapture log;
  t.e.DownLoadPackage();
  const VersionInfo& ok = *t.Find("cut.zip");
  EXPECT_EQ(ok.status, WAIT_FOR_UPGRADE) << ok.errorMsg;
  // Compared byte for byte: anything left over from the two cut bodies would make the files
  // differ.
  EXPECT_EQ(Slurp(t.Dl("cut.zip")), Slurp(whole));
  EXPECT_TRUE(Exists(t.Dl("cut/cut_inner/install.sh")));
  const VersionInfo& never = *t.Find("never.zip");
  EXPECT_EQ(never.status, ZENO_UPGRADE_CHECK_FAILED);
  // rfind with position 0 looks only at the start of the text. What follows the prefix is the
  // transfer library's own wording, so it is left open.
  EXPECT_EQ(never.errorMsg.rfind("Download failed: curl errStr:", 0), 0u) << never.errorMsg;
  EXPECT_FALSE(Exists(t.Dl("never")));
  EXPECT_TRUE(log.Has("download never.zip failed"));
  int gets = 0;
  for (const auto& q : server.server().Requests()) gets += q["path"] == "/pkg/never.zip";
  // Six is the full number of direct attempts. The record has neither a portal path nor a DNS
  // server, so the other strategies add no request.
  EXPECT_EQ(gets, 6);
}

// Limits at the edge of what they can say: a deadline that the size bound
// at the least rate puts centuries away is still ahead, and the package comes in.
TEST(ZenoDownloader, ExtremeLimitsStillLetAPackageIn) {
  // The time allowed is the size divided by the rate. 2^34 bytes at 1 B/s are 2^34 seconds, about
  // 544 years or 1.7e19 ns, and a signed 64-bit count ends near 9.2e18. With INT64_MAX seconds
  // even a count in milliseconds would overflow. A wrapped deadline would lie in the past and end
  // the transfer at once.
  const struct {
    int64_t maxBytes, minRate;
  } rows[] = {{INT64_MAX, 1}, {INT64_MAX, 7}, {int64_t(1) << 40, 1}, {int64_t(1) << 34, 1}};
  for (const auto& row : rows) {
    SCOPED_TRACE(std::to_string(row.maxBytes) + " bytes at " + std::to_string(row.minRate) + " B/s");
    Portal server;
    std::string whole = server.dir() + "/edge.zip";
    ASSERT_NE(MakePackage(Recipe("edge.zip"), server.dir()), "");
    server.server().SetRoutes({{"GET /pkg/edge.zip", {{{"status", 200}, {"body_file", whole}}}}});
    Task t;
    t.e.m_maxDownloadBytes = row.maxBytes;
    t.e.m_minDownloadRate = row.minRate;
    t.Add("edge.zip", server.Url("/pkg/edge.zip"));
    VirtualTime clock;
    t.e.DownLoadPackage();
    const VersionInfo& r = *t.Find("edge.zip");
    EXPECT_EQ(r.status, WAIT_FOR_UPGRADE) << r.errorMsg;
    EXPECT_EQ(Slurp(t.Dl("edge.zip")), Slurp(whole));
  }
}

// A package URL that is not https fails with a reason, and nothing is fetched.
TEST(ZenoDownloader, PlainHttpPackageUrlSaysWhy) {
  Portal server;
  Task t;
  std::string plain = "http://127.0.0.1:" + std::to_string(server.server().port()) + "/pkg/plain.zip";
  t.Add("plain.zip", plain);
  VirtualTime clock;
  t.e.DownLoadPackage();
  const VersionInfo& r = *t.Find("plain.zip");
  EXPECT_EQ(r.status, ZENO_UPGRADE_CHECK_FAILED);
  // The message repeats the whole refused URL, so the status file is enough to find the wrong
  // entry.
  EXPECT_EQ(r.errorMsg, "Download failed: url is not https: " + plain);
  EXPECT_TRUE(server.server().Requests().empty());
}

// The portal answers 202 while a package is not ready, and the strategy waits 10 s before asking
// again. A 500 is not asked for again: one request, a 1 s wait and the failure. That makes three
// requests for ready.zip and one for broken.zip.
TEST(ZenoDownloader, PortalStrategy) {
  Portal server;
  std::string file = server.dir() + "/px.bin";
  // The stream is a temporary, so the file is flushed and closed by the end of the statement,
  // before the server can be asked for it.
  std::ofstream(file) << "package bytes";
  server.server().SetRoutes({{"GET /px/ready.zip", {{{"status", 202}}, {{"status", 202}}, {{"status", 200}, {"body_file", file}}}},
                             {"GET /px/broken.zip", {{"status", 500}}}});
  Task t;
  t.e.m_accessToken = "tok-secret-1";
  UpdaterDownloader d(t.e);
  VersionInfo r;
  VirtualTime clock;
  {
    HUpdaterCurl client;
    client.SetUrlIp("10.9.9.9");  // a pin left by the direct strategy is cleared
    LogCapture log;
    EXPECT_EQ(d.DownloadFromPx(client, r, t.dir + "/ready.zip", server.Url("/px/ready.zip")), 0);
    EXPECT_EQ(Count(log, "Download return code=202, need retry download"), 2);
    EXPECT_EQ(Slurp(t.dir + "/ready.zip"), "package bytes");
    // The outer parentheses keep the macro from splitting its arguments at the comma inside the
    // braces. Two 202 answers give two waits, and none follows the 200.
    EXPECT_EQ(Sleeps::Take(), (std::vector<int>{10000, 10000}));
  }
  {
    HUpdaterCurl client;
    EXPECT_EQ(d.DownloadFromPx(client, r, t.dir + "/broken.zip", server.Url("/px/broken.zip")), -10000);
    EXPECT_EQ(Sleeps::Take(), (std::vector<int>{1000}));
    // The reason is read from the client here, not from the record.
    EXPECT_EQ(client.LastError(), "Download failed: private network download retry time reach limit");
  }
  auto requests = server.server().Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_TRUE(HasHeader(requests[0], "X-Access-Token"));

  Task agent(ENDPOINT_AGENT);
  HUpdaterCurl client;
  // The agent is refused before any request goes out, although the route exists: the server still
  // counts four.
  EXPECT_EQ(UpdaterDownloader(agent.e).DownloadFromPx(client, r, t.dir + "/a.zip", server.Url("/px/ready.zip")), -10000);
  EXPECT_EQ(server.server().Requests().size(), 4u);
}

TEST(ZenoDownloader, DnsStrategyChecks) {
  Task t;
  UpdaterDownloader d(t.e);
  HUpdaterCurl client;
  VersionInfo r;
  r.errorMsg = "kept";
  {
    LogCapture log;
    // The record names no DNS server, so the strategy stops before any lookup and leaves the
    // message as it was.
    EXPECT_EQ(d.DownloadFromSpecifiedDns(client, r, t.dir + "/x.zip", "https://pkg.krx.test/x.zip"), -10000);
    EXPECT_TRUE(log.Has("no dns server provided"));
  }
  EXPECT_EQ(r.errorMsg, "kept");

  FakeNslookup fake("Server: 10.0.0.1\nAddress: 10.0.0.1#53\nAddress: 10.0.0.7\n");
  std::set<std::string> got;
  LogCapture log;
  EXPECT_EQ(UpdaterDownloader::ParseDownloadUrlFromDomain("HTTPS://pkg.krx.test/x.zip", "10.0.0.1", got), 0);
  EXPECT_EQ(got, (std::set<std::string>{"10.0.0.7"}));
  EXPECT_EQ(UpdaterDownloader::ParseDownloadUrlFromDomain("http://pkg.krx.test/x.zip", "10.0.0.1", got), -10000);
  EXPECT_TRUE(log.Has("invalid domain http://pkg.krx.test/x.zip, not https url"));
  // A URL that ends after the host, with no path, is refused as well.
  EXPECT_EQ(UpdaterDownloader::ParseDownloadUrlFromDomain("https://pkg.krx.test", "10.0.0.1", got), -10000);
  EXPECT_TRUE(log.Has("invalid domain https://pkg.krx.test"));
  EXPECT_EQ(UpdaterDownloader::ParseDownloadUrlFromDomain("https://pkg.krx.test/x", "", got), -10000);
  EXPECT_TRUE(log.Has("dns is empty"));
  // One line for four calls: the three refused ones never started nslookup. The arguments are the
  // host first, then the name server.
  EXPECT_EQ(fake.Runs(), "pkg.krx.test 10.0.0.1\n");
}

// The whole chain: the direct host unreachable, the portal failing, then the
// package's own DNS server (the real nslookup against a responder on port 53)
// naming three addresses, tried in text order until one answers 200. The
// portal's access token never reaches them.
TEST(ZenoDownloader, DnsStrategyAfterThePortal) {
  std::string n = std::to_string(getpid() % 200 + 1);
  std::string dnsAddr = "127.53." + n + ".2", a1 = "127.54." + n + ".1", a2 = "127.54." + n + ".2",
              a3 = "127.54." + n + ".3";
  dnsresponder::Server dns;
  // Start returns the port it got, and any other than 53 skips the test. The responder is given
  // a3, a1, a2 on purpose out of text order, so an engine that kept the given order would ask a3
  // first.
  if (dns.Start(std::string(KRX_TOOLS_DIR) + "/dnsresponder.py", {"pkg.krx.test=" + a3 + "," + a1 + "," + a2}, dnsAddr, 53) != 53)
    GTEST_SKIP() << "cannot listen on " << dnsAddr << " port 53 here";
  Portal portal;
  portal.server().SetRoutes({{"GET /px/dns.zip", {{"status", 500}}}});
  std::string cert, key;
  // The certificate is made for the host name and not for any address, and the three stores share
  // it. The addresses say only where to connect.
  ASSERT_TRUE(Pki::Get().pki.MakeServer("pkgstore", "DNS:pkg.krx.test", &cert, &key));
  ASSERT_NE(MakePackage(Recipe("dns.zip"), portal.dir()), "");
  std::string pkg = portal.dir() + "/dns.zip";
  struct Store {
    // The constructor lets the array below build each element in place from its braces, so no
    // Store is copied and no temporary's destructor removes a folder still in use.
    Store(const std::string& a, int s) : addr(a), status(s) {}
    std::string addr;
    int status;
    std::string dir = MakeTempDir("zeno-store");
    fakeportal::Server server;
    ~Store() { std::system(("rm -rf " + Q(dir)).c_str()); }
  };
  // The first address answers 404, the second 200, and the third would too. A correct run
  // therefore ends at the second and leaves the third without a request.
  Store stores[3] = {{a1, 404}, {a2, 200}, {a3, 200}};
  for (Store& s : stores) {
    // The routes file has to be complete before the server starts with it. The 404 store also
    // names the real package as its body, so the status is the only sign that this answer must not
    // be taken.
    std::ofstream(s.dir + "/routes.json")
        << nlohmann::json({{"GET /pkg/dns.zip", {{"status", s.status}, {"body_file", pkg}}}}).dump();
    if (s.server.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", s.dir + "/routes.json", s.dir + "/record.jsonl", cert, key,
                       s.addr, 443) != 443)
      GTEST_SKIP() << "cannot listen on " << s.addr << " port 443 here";
  }
  Task t;
  // Makes the direct strategy give up at once. The chain then goes to the portal, built from this
  // address and the record's path, and its 500 leads on to the DNS strategy.
  t.e.m_downloadHostUnreachable = true;
  t.e.m_portalAddress = portal.Url("");
  t.e.m_accessToken = "tok-secret-2";
  VersionInfo& r = t.Add("dns.zip", "https://pkg.krx.test/pkg/dns.zip");
  r.dnsIpPort = dnsAddr;
  r.vpnDownloadUrl = "/px/dns.zip";
  VirtualTime clock;
  LogCapture log;
  t.e.DownLoadPackage();
  const VersionInfo& done = *t.Find("dns.zip");
  EXPECT_EQ(done.status, WAIT_FOR_UPGRADE) << done.errorMsg;
  EXPECT_TRUE(log.Has("download from " + a2 + " to " + t.Dl("dns.zip") + " success"));
  auto first = stores[0].server.Requests(), second = stores[1].server.Requests(), third = stores[2].server.Requests();
  ASSERT_EQ(first.size(), 1u);  // 404: not taken as the package
  ASSERT_EQ(second.size(), 1u);
  EXPECT_TRUE(third.empty());
  for (const auto& q : {first[0], second[0]}) EXPECT_FALSE(HasHeader(q, "X-Access-Token")) << q.dump();
  bool portalGotToken = false;
  for (const auto& q : portal.server().Requests())
    if (q["path"] == "/px/dns.zip") portalGotToken = HasHeader(q, "X-Access-Token");
  EXPECT_TRUE(portalGotToken);

  // Every address failing appends its own text to the package's message.
  for (Store& s : stores) s.server.SetRoutes({{"GET /pkg/dns.zip", {{"status", 500}}}});
  HUpdaterCurl client;
  // A copy of the finished record keeps the DNS server's address while its message can be set
  // anew.
  VersionInfo again = done;
  again.errorMsg = "first";
  EXPECT_EQ(UpdaterDownloader(t.e).DownloadFromSpecifiedDns(client, again, t.dir + "/again.zip",
                                                            "https://pkg.krx.test/pkg/dns.zip"),
            -10000);
  // The comparison is exact: the old text stays in front, and the sentence added after it names
  // the DNS server, not the addresses it returned.
  EXPECT_EQ(again.errorMsg, "first. try download by Parse domain from" + dnsAddr + " but failed");
}
