// The HTTPS client against the scripted portal on 127.0.0.1.
#include <gtest/gtest.h>

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "HUpdaterCurl.h"
#include "HVellum.h"
#include "ZenoHttpsFixture.h"

using zenotest::LogCapture;
using zenotest::Pki;
using zenotest::Portal;

namespace {

// Reads in binary mode so the bytes compare exactly. A file that cannot be opened gives an empty
// string, so a match with non-empty text also proves that the file exists.
std::string Slurp(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Lines are parted by bare LFs and the last header has an empty value. The doubled backslash is
// C++ escaping, so the user name holds a single one.
const char kHeader[] =
    "Content-Type: application/json\ncharsets: utf-8\nX-Endpoint: KRXClient\nX-Username: CORP\\jo\nX-Access-Token: ";

// Shared by the whole process, so a test that reads it sets it to 0 first.
int g_handlesMade = 0;
// Returns a real handle, so counting does not change what the client can do with it.
CURL* CountingFactory() {
  ++g_handlesMade;
  return curl_easy_init();
}
// Takes the place of a curl_easy_init that fails, which is hard to bring about otherwise.
CURL* NoHandle() { return nullptr; }

}  // namespace

// The exact request heads: one CR LF line per header, the tool's agent, an
// empty token still sent, and the body with its exact length.
TEST(ZenoCurlHttps, RequestHeadsAreOneLinePerHeader) {
  Portal portal;
  portal.server().SetRoutes({{"POST /p", {{"status", 200}, {"body", "{}"}}},
                             {"GET /g", {{"status", 200}, {"body", "{}"}}},
                             {"PUT /u", {{"status", 200}, {"body", ""}}},
                             {"GET /f", {{"status", 200}, {"body", "file"}}}});
  HUpdaterCurl c;
  c.SetHeader(kHeader);
  // The escape is six plain ASCII characters, not an encoded letter, so the body is 14 bytes and
  // the expected line is Content-Length: 14. Decoding or re-encoding on the way would change both
  // the length and the text.
  const std::string body = "{\"a\":\"\\u00e9\"}";
  EXPECT_EQ(c.Post(portal.Url("/p"), body).code, 200);
  EXPECT_EQ(c.Get(portal.Url("/g")).code, 200);
  EXPECT_EQ(c.Put(portal.Url("/u"), "").code, 200);
  int http = 0;
  EXPECT_EQ(c.DownloadFile(portal.Url("/f"), portal.dir() + "/f.bin", http), 0);
  EXPECT_EQ(http, 200);

  auto recs = portal.server().Requests();
  // The loop below indexes four records, so a wrong count has to stop the test here.
  ASSERT_EQ(recs.size(), 4u);
  // An empty length means that the head must have no Content-Length at all, as for the two GET
  // requests. The PUT with an empty body must still send a length of 0.
  struct Want {
    const char* line;
    std::string length;
  } want[] = {{"POST /p HTTP/1.1\r\n", "Content-Length: " + std::to_string(body.size()) + "\r\n"},
              {"GET /g HTTP/1.1\r\n", ""},
              {"PUT /u HTTP/1.1\r\n", "Content-Length: 0\r\n"},
              {"GET /f HTTP/1.1\r\n", ""}};
  for (size_t i = 0; i < 4; ++i) {
    std::string head = recs[i]["raw_head"];
    SCOPED_TRACE(head);
    EXPECT_EQ(head.rfind(want[i].line, 0), 0u);
    // The empty token is expected without a space after its colon. libcurl drops a custom header
    // given as a name and a bare colon; it sends one without a value only when the name ends in a
    // semicolon.
    for (const char* line : {"User-Agent: ZQcurlHttp/0.1.2\r\n", "Content-Type: application/json\r\n",
                             "charsets: utf-8\r\n", "X-Endpoint: KRXClient\r\n", "X-Username: CORP\\jo\r\n",
                             "X-Access-Token:\r\n"})
      EXPECT_NE(head.find(line), std::string::npos) << line;
    if (!want[i].length.empty())
      EXPECT_NE(head.find(want[i].length), std::string::npos);
    else
      EXPECT_EQ(head.find("Content-Length"), std::string::npos);
    // The separators in kHeader are bare LFs, so a header text handed on without being split would
    // show up here as an LF with no CR before it.
    for (size_t at = head.find('\n'); at != std::string::npos; at = head.find('\n', at + 1))
      EXPECT_EQ(head[at - 1], '\r') << "bare LF at " << at;
  }
  EXPECT_EQ(recs[0]["body"], "{\"a\":\"\\u00e9\"}");
  EXPECT_EQ(recs[2]["body"], "");
}

// Certificates judged as the curl program judges them with the same CA: one of
// another CA, one for another host name and an expired one all fail.
TEST(ZenoCurlHttps, CertificateAndHostNameAreVerified) {
  Pki& p = Pki::Get();
  // Each row spoils one property. The first has the right address but another issuer, the second
  // the right CA but a name that is not in the URL, and the third is right in both but expired.
  struct Case {
    const char* name;
    const char* san;
    fakeportal::TestPki::Issuer issuer;
  } cases[] = {{"otherca", "IP:127.0.0.1", fakeportal::TestPki::Issuer::OtherCa},
               {"otherhost", "DNS:portal.krx.test", fakeportal::TestPki::Issuer::Ca},
               {"expired", "IP:127.0.0.1", fakeportal::TestPki::Issuer::Expired}};
  for (const Case& k : cases) {
    SCOPED_TRACE(k.name);
    std::string cert, key;
    ASSERT_TRUE(p.pki.MakeServer(k.name, k.san, &cert, &key, k.issuer));
    Portal portal(cert, key);
    portal.server().SetRoutes({{"GET /g", {{"status", 200}, {"body", "{}"}}},
                               {"POST /p", {{"status", 200}, {"body", "{}"}}}});
    // The curl program runs first, against the same portal and CA file, as the yardstick. A zero
    // exit would mean that the certificate does not show the fault this row stands for.
    std::string curl = "curl -s -o /dev/null --cacert '" + p.pki.caCert + "' '" + portal.Url("/g") + "'";
    EXPECT_NE(std::system(curl.c_str()), 0) << "the curl program accepts it";
    HUpdaterCurl c;
    LogCapture log;
    HCurlResponse r = c.Get(portal.Url("/g"));
    EXPECT_EQ(r.code, -1);
    // After a failed transfer the body carries a message instead of an answer, so callers must
    // check the code before they use the body.
    EXPECT_EQ(r.body.rfind("GET failed for: ", 0), 0u) << r.body;
    EXPECT_EQ(c.LastError().rfind("Request failed: [GET] curl: ", 0), 0u) << c.LastError();
    EXPECT_EQ(c.Post(portal.Url("/p"), "{}").code, -1);
    EXPECT_TRUE(log.Has("CURLINFO_CAINFO is:"));
    // 7 is a value that no answer here would give. Finding it afterwards shows that a failed
    // download leaves the status argument untouched.
    int http = 7;
    EXPECT_EQ(c.DownloadFile(portal.Url("/g"), portal.dir() + "/x", http), -10000);
    EXPECT_EQ(http, 7);
    EXPECT_EQ(c.LastError().rfind("Download failed: curl errStr:", 0), 0u);
  }
}

// The CA file comes from the installation, never from the working directory.
TEST(ZenoCurlHttps, CaFileDoesNotDependOnTheWorkingDirectory) {
  Portal portal;
  portal.server().SetRoutes({{"GET /g", {{"status", 200}, {"body", "ok"}}}});
  char cwd[4096];
  ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
  // A relative CA path would now be looked up under the root directory, and the request would fail
  // verification.
  ASSERT_EQ(chdir("/"), 0);
  HUpdaterCurl c;
  HCurlResponse r = c.Get(portal.Url("/g"));
  // The old directory comes back before the response is checked, so a mismatch there cannot leave
  // later tests running in the root directory.
  ASSERT_EQ(chdir(cwd), 0);
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "ok");
  // The side is a static setting shared by all clients, so it is switched back after the path has
  // been compared.
  HUpdaterCurl::SetAgentSide(true);
  EXPECT_EQ(HUpdaterCurl::CaFilePath(), zeno::SystemPath("/usr/local/krxserver/upgrade/keystore/cacerts/cacerts.pem"));
  HUpdaterCurl::SetAgentSide(false);
}

// Answers that are not 200 are completed transfers; a cut-off body is not.
TEST(ZenoCurlHttps, StatusAnswersAndCutOffBodies) {
  Portal portal;
  portal.server().SetRoutes(
      {{"GET /moved", {{"status", 302}, {"headers", {{"Location", "/elsewhere"}}}, {"body", "moved"}}},
       {"GET /elsewhere", {{"status", 200}, {"body", "followed"}}},
       {"GET /missing", {{"status", 404}, {"body", "<html>no such package</html>"}}},
       {"GET /short", {{"status", 200}, {"body", "partial"}, {"short", 100}}},
       {"POST /short", {{"status", 200}, {"body", "partial"}, {"short", 100}}}});
  HUpdaterCurl c;
  // The redirect is handed back and not followed. Had it been followed, the code would be 200 and
  // the body "followed".
  HCurlResponse r = c.Get(portal.Url("/moved"));
  EXPECT_EQ(r.code, 302);
  EXPECT_EQ(r.body, "moved");
  int http = 0;
  // The return value 0 speaks of the transfer alone. Callers have to read the status argument too,
  // or they would take a 302 or 404 for a good package.
  EXPECT_EQ(c.DownloadFile(portal.Url("/moved"), portal.dir() + "/m", http), 0);
  EXPECT_EQ(http, 302);

  std::string page = portal.dir() + "/page";
  EXPECT_EQ(c.DownloadFile(portal.Url("/missing"), page, http), 0);
  EXPECT_EQ(http, 404);
  // The server's error page is written to the target path like any other body, so the existence of
  // the file proves nothing about the download.
  EXPECT_EQ(Slurp(page), "<html>no such package</html>");

  EXPECT_EQ(c.Get(portal.Url("/short")).code, -1);
  EXPECT_EQ(c.Post(portal.Url("/short"), "{}").code, -1);
  EXPECT_NE(c.LastError().find("[POST]"), std::string::npos);
  // Still holds 404 from the missing page. Setting it to 0 lets the last check show that a cut-off
  // download does not store a status, even though the server did send one.
  http = 0;
  EXPECT_EQ(c.DownloadFile(portal.Url("/short"), portal.dir() + "/s", http), -10000);
  EXPECT_EQ(c.LastError(), "Download failed: curl errStr:Transferred a partial file");
  EXPECT_EQ(http, 0);

  // Nobody listens: a transfer failure with libcurl's own text.
  Portal gone;
  // The URL is taken while the server is up, so it holds a port that was really in use. After Stop
  // a connection to it is refused.
  std::string url = gone.Url("/g");
  gone.server().Stop();
  EXPECT_EQ(c.Get(url).code, -1);
  EXPECT_NE(c.LastError().find("Couldn't connect to server"), std::string::npos) << c.LastError();
}

// A download URL that is not https, an unwritable path and a handle that
// cannot be made each fail without a transfer.
TEST(ZenoCurlHttps, RefusalsBeforeAnyTransfer) {
  Portal portal;
  portal.server().SetRoutes({{"GET /f", {{"status", 200}, {"body", "x"}}}});
  HUpdaterCurl c;
  LogCapture log;
  g_handlesMade = 0;
  // Installed for the whole process until it is replaced, so the count covers the handles that
  // this client asks for.
  HUpdaterCurl::SetHandleFactoryForTest(CountingFactory);
  int http = 0;
  // Uses the portal's own port and an existing route, so the scheme is the one thing wrong with
  // this URL.
  std::string plain = "http://127.0.0.1:" + std::to_string(portal.server().port()) + "/f";
  EXPECT_EQ(c.DownloadFile(plain, portal.dir() + "/f", http), -10000);
  EXPECT_TRUE(log.Has("download url should be https " + plain));
  // No handle was requested, which places the scheme check ahead of any libcurl setup.
  EXPECT_EQ(g_handlesMade, 0);
  EXPECT_EQ(c.DownloadFile(portal.Url("/f"), portal.dir() + "/no/such/dir/f", http), -10000);
  // Error number 2 is ENOENT, as the parent directory does not exist. The URL is good here, so the
  // failure comes from opening the target.
  EXPECT_TRUE(log.Has("fopen " + portal.dir() + "/no/such/dir/f failed,errno:2"));

  HUpdaterCurl::SetHandleFactoryForTest(NoHandle);
  // The braces run the three requests in order before the first check. Their bodies are empty,
  // unlike those of a failed transfer, which hold a message.
  for (HCurlResponse r : {c.Post(portal.Url("/f"), "{}"), c.Get(portal.Url("/f")), c.Put(portal.Url("/f"), "")}) {
    EXPECT_EQ(r.code, -1);
    EXPECT_EQ(r.body, "");
  }
  EXPECT_TRUE(log.Has("POST curl init failed"));
  EXPECT_EQ(c.DownloadFile(portal.Url("/f"), portal.dir() + "/f", http), -10000);
  EXPECT_TRUE(log.Has("curl_easy_init failed"));
  // Removes the test factory, since the setting is static and would make each later request in
  // this process fail.
  HUpdaterCurl::SetHandleFactoryForTest(nullptr);
  // The portal was up with a matching route throughout, so an empty record shows that none of the
  // refused calls reached it.
  EXPECT_TRUE(portal.server().Requests().empty());
}

// A pin reaches a host name that no resolver knows, on the URL's own port.
TEST(ZenoCurlHttps, PinnedAddressUsesTheUrlPort) {
  Pki& p = Pki::Get();
  std::string cert, key;
  // The certificate carries the host name and not 127.0.0.1. The pinned download can therefore
  // succeed only if the name from the URL is still the one verified.
  ASSERT_TRUE(p.pki.MakeServer("pinned", "DNS:portal.krx.test", &cert, &key));
  Portal portal(cert, key);
  portal.server().SetRoutes({{"GET /pkg.zip", {{"status", 200}, {"body", "package"}}}});
  std::string url = portal.Url("/pkg.zip", "portal.krx.test");
  HUpdaterCurl c;
  LogCapture log;
  int http = 0;
  // Tried without a pin first, to show that the name does not resolve and that the later success
  // is due to the pin.
  EXPECT_EQ(c.DownloadFile(url, portal.dir() + "/pkg", http), -10000);
  EXPECT_NE(c.LastError().find("Couldn't resolve host name"), std::string::npos) << c.LastError();
  c.SetUrlIp("127.0.0.1");
  ASSERT_EQ(c.DownloadFile(url, portal.dir() + "/pkg", http), 0) << c.LastError();
  EXPECT_EQ(http, 200);
  EXPECT_EQ(Slurp(portal.dir() + "/pkg"), "package");
  // The entry has the host:port:address form of libcurl's resolve list. It matches on the port as
  // well, so a fixed 443 would miss the portal's port.
  EXPECT_TRUE(log.Has("Set domain=portal.krx.test:" + std::to_string(portal.server().port()) + ":127.0.0.1"));
}

// Transfers leave from the bind address only when it is an IP address.
TEST(ZenoCurlHttps, BindAddressOnlyWhenItIsAnIp) {
  Portal portal;
  portal.server().SetRoutes({{"GET /g", {{"status", 200}, {"body", "{}"}}},
                             {"GET /f", {{"status", 200}, {"body", "x"}}}});
  HUpdaterCurl c;
  LogCapture log;
  c.SetBindIp("127.0.0.2");
  EXPECT_EQ(c.Get(portal.Url("/g")).code, 200);
  int http = 0;
  EXPECT_EQ(c.DownloadFile(portal.Url("/f"), portal.dir() + "/f", http), 0);
  EXPECT_TRUE(log.Has("post bind on 127.0.0.2"));
  // An interface name is something libcurl itself could bind to. The client has to leave it out,
  // and the request then goes out from the default 127.0.0.1.
  c.SetBindIp("lo");
  EXPECT_EQ(c.Get(portal.Url("/g")).code, 200);
  auto recs = portal.server().Requests();
  ASSERT_EQ(recs.size(), 3u);
  // The first two records are the GET and the download made while bound, and the third is the GET
  // after the change to "lo".
  EXPECT_EQ(recs[0]["peer"], "127.0.0.2");
  EXPECT_EQ(recs[1]["peer"], "127.0.0.2");
  EXPECT_EQ(recs[2]["peer"], "127.0.0.1");
  EXPECT_FALSE(log.Has("post bind on lo"));
}

// Tokens and credentials never reach the log, in requests, answers or headers.
TEST(ZenoCurlHttps, NoSecretInAnyLogLine) {
  Portal portal;
  // In a raw string the two backslashes stay as they are, so the JSON holds one escaped backslash
  // between domain and user.
  const std::string answer = R"({"token_id":"answer-secret-1","username":"CORP\\answer-user","ok":true})";
  portal.server().SetRoutes({{"POST /p", {{"status", 200}, {"body", answer}}},
                             {"PUT /u", {{"status", 200}, {"body", answer}}},
                             {"GET /g", {{"status", 200}, {"body", answer}}}});
  HUpdaterCurl c;
  c.SetHeader(
      "Content-Type: application/json\nX-Username: CORP\\header-user\nAuthentication: header-sig-1\n"
      "X-Access-Token: header-token-1");
  LogCapture log;
  const std::string body = R"({"user_id":"body-user-1","nimbrel_id":"body-nimbrel-1","x":1})";
  EXPECT_EQ(c.Post(portal.Url("/p"), body).code, 200);
  EXPECT_EQ(c.Put(portal.Url("/u"), body).code, 200);
  HCurlResponse r = c.Get(portal.Url("/g"));
  // Masking is for the log alone; the caller still gets the answer unchanged, token included.
  EXPECT_EQ(r.body, answer);
  // Taken after all three requests, so one search covers what was logged for each of them.
  std::string all = log.All();
  for (const char* secret : {"answer-secret-1", "answer-user", "header-user", "header-sig-1", "header-token-1",
                             "body-user-1", "body-nimbrel-1"})
    EXPECT_EQ(all.find(secret), std::string::npos) << secret << " in\n" << all;
  // The token has 14 characters. Finding the marker proves that a masked value was logged, so the
  // searches above did not pass merely because nothing was written.
  EXPECT_NE(all.find("**MASKED LENGTH:14**"), std::string::npos);  // header-token-1
}

// Clearing the run flag ends a transfer that is waiting for its answer.
TEST(ZenoCurlHttps, ClearedRunFlagAbortsATransferInFlight) {
  Portal portal;
  portal.server().SetRoutes({{"PUT /slow", {{"status", 200}, {"delay", 30}}}});
  // The client is given a pointer to this flag. Declared before the client, it is destroyed after
  // it, so the pointer stays valid for the client's whole life.
  std::atomic<bool> run{true};
  HUpdaterCurl c;
  c.SetRunFlag(&run);
  // The pause gives the request time to start, so the flag changes while Put is waiting and not
  // before it begins.
  std::thread stopper([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    run = false;
  });
  auto t0 = std::chrono::steady_clock::now();
  HCurlResponse r = c.Put(portal.Url("/slow"), "");
  // Joined before the checks, because destroying a thread that is still joinable ends the whole
  // program.
  stopper.join();
  EXPECT_EQ(r.code, -1);
  // Leaves wide room for a slow machine while still failing if Put waits for the delayed answer.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
  // This is libcurl's text for a transfer stopped by a callback, which tells it apart from a
  // timeout or a lost connection.
  EXPECT_NE(c.LastError().find("Callback aborted"), std::string::npos) << c.LastError();
}

// The server on another loopback address, with a certificate for that address.
TEST(ZenoCurlHttps, OtherLoopbackAddress) {
  Pki& p = Pki::Get();
  std::string cert, key;
  ASSERT_TRUE(p.pki.MakeServer("loop3", "IP:127.0.3.1", &cert, &key));
  Portal portal(cert, key, "127.0.3.1");
  // Stops here if the portal got no port on this address, since the requests below would then fail
  // for another reason.
  ASSERT_NE(portal.server().port(), 0);
  portal.server().SetRoutes({{"GET /g", {{"status", 200}, {"body", "three"}}}});
  HUpdaterCurl c;
  HCurlResponse r = c.Get(portal.Url("/g", "127.0.3.1"));
  EXPECT_EQ(r.code, 200);
  EXPECT_EQ(r.body, "three");
  auto recs = portal.server().Requests();
  ASSERT_EQ(recs.size(), 1u);
  // The Host line has to come straight after the request line and name the address from the URL,
  // followed by a colon because the port is not the https default.
  EXPECT_EQ(recs[0]["raw_head"].get<std::string>().rfind("GET /g HTTP/1.1\r\nHost: 127.0.3.1:", 0), 0u);
  // The default certificate names 127.0.0.1 only.
  Portal wrongName(p.pki.serverCert, p.pki.serverKey, "127.0.3.1");
  // Address and CA are the same as for the request that worked, so the name in the certificate is
  // what makes this one fail.
  EXPECT_EQ(c.Get(wrongName.Url("/g", "127.0.3.1")).code, -1);
}
