// The shared-space REST client against real HTTPS servers on 127.0.0.1: the
// scripted portal (requests as received, status codes, stalls, sizes), nginx
// (HTTP/2 and HTTP/1.1) and openssl s_server (the raw bytes of a request).
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>

#include <curl/curl.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "FakePortal.h"
#include "HSharedRequest.h"
#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"
#include "LogCapture.h"
#include "NginxServer.h"

namespace {

using Json = nlohmann::ordered_json;
// Both strings are odd enough that finding one in a log record can only mean a leak, which is what
// the log checks search for.
const char* kToken = "tok-SECRET-4f1d";
const char* kPasswd = "PW-7731";

struct TempDir {
  TempDir()
  {
    // A writable array is needed because mkdtemp replaces the six X's in place.
    char t[] = "/tmp/sharedui_restXXXXXX";
    path = mkdtemp(t);
  }
  ~TempDir() { std::system(("rm -rf '" + path + "'").c_str()); }
  std::string path;
};

// Fills the model singleton that the requests read, so what is set here lasts into later tests
// until overwritten; each test that sends requests calls it first. The ids hold characters with a
// meaning in URLs: "sp&1#/x" has to appear as sp%261%23%2Fx in a path but unchanged in the
// share_space_id header.
void SetSession(const std::string& base, const std::string& user = "alice")
{
  _HSharedUserInfo u;
  u.pxUrl = base;
  u.companyId = "comp-1";
  u.tenantId = "proj-1";
  u.userName = user;
  // Goes out in two forms: desk%261%23x%2Fy%20z in the subscribe query, and as it stands in the
  // JSON body that creates a space.
  u.desktopSid = "desk&1#x/y z";
  u.tokenV2 = kToken;
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  model->SetUserInfo(u);
  model->SetSharedSpaceInfo(R"({"share_space_name":"Team Room"})");
  model->SetSharedSpaceId("sp&1#/x");
  model->SetEcdKey("ecd-key");
  // This connect_id comes back in the meeting request, escaped as me%2F1.
  model->UpdateJoinerList(R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"connect_id":"me/1"}]})");
  model->ParseScreenInfo(R"({"screenInfo":{"count":3,"details":[{"w":1920,"h":1080},{"w":1280,"h":1024},)"
                         R"({"w":800,"h":600}]}})");
}

// A joiner whose connectId needs escaping: c%264%3D%23 in the query that removes a member, but the
// plain text in the JSON body of the REMOVE notification.
_HJoiner Bob()
{
  _HJoiner j;
  j.endPoint = 4;
  j.connectId = "c&4=#";
  return j;
}

// Every request once, in a fixed order.
std::vector<tagHResponse> AllRequests()
{
  HSharedRequest* r = HSharedRequest::GetInstance();
  // A braced list is evaluated from left to right, so the 13 requests leave in the order written.
  // The expected table and the nginx log are matched by index: 0 is the token request, 2 the
  // deletion. Adding or moving a call means changing those as well. The user configuration is a
  // 32-byte string: 27 bytes of JSON, a NUL and "tail"; without the explicit length the literal
  // would end at the NUL.
  return {r->KeepAliveToken(),
          r->CreateSharedSpace(),
          r->DeleteSharedSpace(),
          r->GetSharedSpaceInfo(),
          r->UpdateSharedSpaceInfo(true),
          r->QuerySharedJoiner(),
          r->QuerySharedUserConfig(),
          r->QuerySharedSubscribeInfo(),
          r->SetSharedUserConfig(std::string("{\"use_share_password\":true}\0tail", 32)),
          r->RemoveSharedSpaceMember(Bob()),
          r->GetSharedMeetingInfo(),
          r->NotifySharedSpaceAction("LEAVE", ""),
          r->NotifySharedSpaceAction("REMOVE", Bob(), "")};
}

// The scripted portal over https with the test CA, answering 200 "{}" everywhere.
struct Portal {
  // Makes the certificates, points the client at the test CA, then starts the server with routes
  // already on disk. A failure shows up in ok or port, since a constructor cannot use ASSERT;
  // tests check both before going on. With cert or key left empty the pair made by pki is served.
  explicit Portal(const std::string& cert = "", const std::string& key = "")
  {
    // Has to be set before Make, which generates the keys.
    pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    ok = pki.Make(dir.path);
    // The environment belongs to the whole process, so the destructor takes the variable back
    // before the next test.
    setenv("KRX_CA_FILE", pki.caCert.c_str(), 1);
    Json routes = Json::object();
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // server starts.
    std::ofstream(dir.path + "/routes.json") << Routes("{}").dump();
    port = server.Start(std::string(KRX_BUILD_DIR) + "/tools/fakeportal.py", dir.path + "/routes.json",
                        dir.path + "/record.jsonl", cert.empty() ? pki.serverCert : cert,
                        key.empty() ? pki.serverKey : key);
    base = "https://127.0.0.1:" + std::to_string(port);
  }
  ~Portal() { unsetenv("KRX_CA_FILE"); }

  // Gives one answer to 4 methods on 10 paths, 40 routes in all. Keys have no query part, although
  // recorded paths keep theirs. The path ending in "share-spaces/" serves requests made with an
  // empty space id. When answer is given, body is ignored.
  static Json Routes(const std::string& body, Json answer = Json())
  {
    // A default-constructed Json is null, which tells "no answer passed" from any real answer
    // object.
    if (answer.is_null()) answer = {{"status", 200}, {"body", body}};
    Json routes = Json::object();
    for (const char* m : {"GET", "POST", "PUT", "DELETE"})
      for (const char* p : {"/v2/access/auth", "/v2/access/share-spaces", "/v2/access/share-spaces/sp&1#/x",
                            "/v2/access/share-spaces/sp%261%23%2Fx", "/v2/access/share-spaces/",
                            "/v2/access/share-spaces/sp%261%23%2Fx/joiner",
                            "/v2/access/share-spaces/sp%261%23%2Fx/meeting",
                            "/v2/access/share-spaces/sp%261%23%2Fx/notification",
                            "/v2/access/share-spaces/config/user-config", "/v2/access/share-spaces/subscribe/info"})
        routes[std::string(m) + " " + p] = answer;
    return routes;
  }

  // Members are destroyed in reverse order, so the server goes before the directory holding its
  // routes, record and certificates. Keep dir declared first.
  TempDir dir;
  fakeportal::TestPki pki;
  fakeportal::Server server;
  bool ok = false;
  int port = 0;
  std::string base;
};

// Counts the headers the client sets itself and leaves out those such as Host and Accept that
// libcurl adds. The result is 6 without share_space_id (Content-Type and five X- headers) and 7
// with it. A header sent twice counts twice, so an exact comparison also catches duplicates.
int HeaderCount(const Json& rec)
{
  int n = 0;
  for (const auto& h : rec["headers"]) {
    const std::string name = h[0];
    if (name == "Content-Type" || name.rfind("X-", 0) == 0 || name == "share_space_id") ++n;
  }
  return n;
}

// Returns the first match. The marker for a missing header differs from the empty string, because
// a header sent with an empty value is a case of its own here.
std::string Header(const Json& rec, const std::string& name)
{
  for (const auto& h : rec["headers"])
    if (h[0] == name) return h[1];
  return "<absent>";
}

}  // namespace

TEST(SharedRequest, EveryRequestAsTheServerReceivesIt)
{
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  // Puts the access code into each answer, so that the log check at the end has something to find
  // if a response body were logged unfiltered.
  portal.server.SetRoutes(Portal::Routes(std::string(R"({"share_space_passwd":")") + kPasswd + "\"}"));
  SetSession(portal.base);
  // Has to exist before the requests are sent, or their log records would be missed.
  LogCapture log;
  const auto results = AllRequests();
  for (size_t i = 0; i < results.size(); ++i)
    EXPECT_TRUE(HSharedRequest::GetInstance()->IsRequestSuccess(results[i])) << i << ": " << results[i].errorStr;

  // One row per request, in the order of AllRequests. BASE stands for the portal's address, whose
  // port is known only at run time. An empty body means that the request must carry none.
  static const struct {
    const char *method, *path;
    int headers;
    const char* body;  // null: none compared
  } kExpected[] = {
      {"PUT", "/v2/access/auth", 6, ""},
      {"POST", "/v2/access/share-spaces", 6,
       R"({"access_address":"BASE","share_space_name":"shareDesktop","desktop_id":"desk&1#x/y z",)"
       R"("share_space_key":"ecd-key","is_password_enabled":true,"allow_anonymous":true,)"
       R"("screen_info":{"count":3,"details":[{"resolution":"1920x1080"},{"resolution":"1280x1024"},)"
       R"({"resolution":"800x600"}]}})"},
      {"DELETE", "/v2/access/share-spaces/sp%261%23%2Fx", 7, ""},
      {"GET", "/v2/access/share-spaces/sp%261%23%2Fx", 7, ""},
      {"PUT", "/v2/access/share-spaces/sp%261%23%2Fx", 7, R"({"share_space_name":"Team Room","entry_lock":true})"},
      {"GET", "/v2/access/share-spaces/sp%261%23%2Fx/joiner", 7, ""},
      {"GET", "/v2/access/share-spaces/config/user-config", 7, ""},
      {"GET", "/v2/access/share-spaces/subscribe/info?desktop_id=desk%261%23x%2Fy%20z", 6, ""},
      {"PUT", "/v2/access/share-spaces/config/user-config", 7, R"({"use_share_password":true})"},
      {"DELETE", "/v2/access/share-spaces/sp%261%23%2Fx/joiner?connect_id=c%264%3D%23", 7, ""},
      {"GET", "/v2/access/share-spaces/sp%261%23%2Fx/meeting?connect_id=me%2F1", 7, ""},
      {"POST", "/v2/access/share-spaces/sp%261%23%2Fx/notification", 7, R"({"action":"LEAVE"})"},
      {"POST", "/v2/access/share-spaces/sp%261%23%2Fx/notification", 7,
       R"({"action":"REMOVE","reason":"","endpoint_id":4,"connect_id":"c&4=#"})"},
  };
  const auto recs = portal.server.Requests();
  // Fatal on purpose: the loop below uses the index of a recorded request to read kExpected.
  ASSERT_EQ(recs.size(), std::size(kExpected));
  for (size_t i = 0; i < recs.size(); ++i) {
    const auto& e = kExpected[i];
    SCOPED_TRACE(e.path);
    EXPECT_EQ(recs[i]["method"], e.method);
    EXPECT_EQ(recs[i]["path"], e.path);
    EXPECT_EQ(HeaderCount(recs[i]), e.headers);
    EXPECT_EQ(Header(recs[i], "X-Access-Token"), kToken);
    EXPECT_EQ(Header(recs[i], "X-Username"), "alice");
    EXPECT_EQ(Header(recs[i], "X-Endpoint"), "HSharedUI");
    // A count of 7 means the space id header is present, and then with the raw id, not the escaped
    // form used in the path.
    EXPECT_EQ(Header(recs[i], "share_space_id"), e.headers == 7 ? "sp&1#/x" : "<absent>");
    std::string body = e.body;
    const size_t at = body.find("BASE");
    if (at != std::string::npos) body.replace(at, 4, portal.base);
    if (!body.empty()) {
      // Parsing and dumping evens out whitespace, while ordered_json keeps members as received, so
      // their order is compared too.
      EXPECT_EQ(Json::parse(recs[i]["body"].get<std::string>()).dump(), body);
    } else {
      EXPECT_EQ(recs[i]["body"], "");
    }
    // One header per line, each ended by CRLF.
    const std::string head = recs[i]["raw_head"];
    for (size_t p = head.find('\n'); p != std::string::npos; p = head.find('\n', p + 1))
      EXPECT_EQ(head[p - 1], '\r') << head;
  }
  // Neither the token, the header block nor the access code reach the log.
  for (const auto& r : log.Records()) {
    EXPECT_EQ(r.text.find(kToken), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find("X-Access-Token"), std::string::npos) << r.text;
    EXPECT_EQ(r.text.find(kPasswd), std::string::npos) << r.text;
  }
}

// Covers two edges of the model: an empty space id still sends its header and leaves the path
// ending in a slash, and a list of six screens is cut to four entries.
TEST(SharedRequest, EmptySpaceIdAndMonitorCounts)
{
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  SetSession(portal.base);
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  HSharedRequest* r = HSharedRequest::GetInstance();
  model->SetSharedSpaceId("");
  EXPECT_TRUE(r->IsRequestSuccess(r->GetSharedSpaceInfo()));
  model->ParseScreenInfo(R"({"screenInfo":{"count":6,"details":[{"w":1,"h":2},{"w":3,"h":4},{"w":5,"h":6},)"
                         R"({"w":7,"h":8},{"w":9,"h":10},{"w":11,"h":12}]}})");
  // With remote assistance on, the body that creates a space also carries share_space_id, placed
  // right after share_space_key.
  model->SetIsRemoteAssistance(true);
  EXPECT_TRUE(r->IsRequestSuccess(r->CreateSharedSpace()));
  // The model outlives this test, and a flag left on would add share_space_id to the creation body
  // that another test compares exactly.
  model->SetIsRemoteAssistance(false);

  const auto recs = portal.server.Requests();
  ASSERT_EQ(recs.size(), 2u);
  EXPECT_EQ(recs[0]["path"], "/v2/access/share-spaces/");
  EXPECT_EQ(HeaderCount(recs[0]), 7);
  // An empty value, not "<absent>": the header was sent.
  EXPECT_EQ(Header(recs[0], "share_space_id"), "");
  const Json body = Json::parse(recs[1]["body"].get<std::string>());
  EXPECT_EQ(body["share_space_id"], "");
  EXPECT_EQ(std::next(body.find("share_space_key")).key(), "share_space_id");
  // The count stays 6 although only the first four resolutions are listed.
  EXPECT_EQ(body["screen_info"].dump(),
            R"({"count":6,"details":[{"resolution":"1x2"},{"resolution":"3x4"},{"resolution":"5x6"},)"
            R"({"resolution":"7x8"}]})");
}

// Separates a transfer that worked from a request that succeeded: curlCode is 0 in all four cases,
// yet only status 200 passes IsRequestSuccess.
TEST(SharedRequest, OnlyStatus200CountsAndErrorTextNamesTheCode)
{
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  SetSession(portal.base);
  HSharedRequest* r = HSharedRequest::GetInstance();
  static const struct {
    int status;
    bool success;
  } kCases[] = {{200, true}, {204, false}, {500, false}, {302, false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    Json answer = {{"status", c.status}, {"body", c.status == 204 ? "" : "{\"e\":1}"}};
    // The target is a route that exists, so a client following the redirect would leave an extra
    // request in the record.
    if (c.status == 302) answer["headers"] = {{"Location", portal.base + "/v2/access/auth"}};
    portal.server.SetRoutes(Portal::Routes("", answer));
    // A fresh capture per case keeps the failure line of one status from satisfying the check of
    // the next.
    LogCapture log;
    const tagHResponse res = r->DeleteSharedSpace();
    EXPECT_EQ(res.curlCode, 0);
    EXPECT_EQ(res.httpCode, c.status);
    // Nothing stands before the semicolon and curl's text for "no error" follows it, even for
    // status 500: errorStr describes the transfer, not the HTTP status.
    EXPECT_EQ(std::string(res.errorStr), std::string(";") + curl_easy_strerror(CURLE_OK));
    EXPECT_EQ(r->IsRequestSuccess(res), c.success);
    EXPECT_EQ(log.Contains("errorCode: 0, httpCode: " + std::to_string(c.status)), !c.success) << log.All();
  }
  // The redirect was not followed.
  EXPECT_EQ(portal.server.Requests().size(), std::size(kCases));
}

TEST(SharedRequest, StallAndOversizeBodiesFail)
{
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  SetSession(portal.base);
  HSharedRequest* r = HSharedRequest::GetInstance();

  // The largest body that fits: 25599 characters and a terminating NUL make 25600 bytes.
  const std::string fits(25599, 'a');
  portal.server.SetRoutes(Portal::Routes("", {{"status", 200}, {"body", fits}, {"chunked", 4000}}));
  tagHResponse res = r->QuerySharedJoiner();
  EXPECT_TRUE(r->IsRequestSuccess(res));
  EXPECT_EQ(std::string(res.body), fits);

  LogCapture log;
  // One byte more, 25600 in all, leaves no room for the terminator. libcurl reports a write error
  // when the write callback does not accept all the data it was handed.
  portal.server.SetRoutes(Portal::Routes(fits + "b"));
  res = r->QuerySharedJoiner();
  EXPECT_EQ(res.curlCode, CURLE_WRITE_ERROR);
  EXPECT_FALSE(r->IsRequestSuccess(res));
  EXPECT_TRUE(log.Contains("copy data fail, data length: ")) << log.All();
  // Even after the failed copy the text must end inside the buffer, or reading body as a C string
  // would run past it.
  EXPECT_LT(strnlen(res.body, sizeof res.body), 25600u);

  // A body cut off before its announced length.
  portal.server.SetRoutes(Portal::Routes("", {{"status", 200}, {"body", "{\"a\":1}"}, {"short", 100}}));
  res = r->GetSharedSpaceInfo();
  EXPECT_EQ(res.curlCode, CURLE_PARTIAL_FILE);
  EXPECT_FALSE(r->IsRequestSuccess(res));

  // The answer is held back for 5 seconds while the call must return within 4.5, so it is the
  // client's own time limit that ends the transfer.
  portal.server.SetRoutes(Portal::Routes("", {{"status", 200}, {"body", "{}"}, {"delay", 5}}));
  const auto start = std::chrono::steady_clock::now();
  res = r->KeepAliveToken();
  EXPECT_EQ(res.curlCode, CURLE_OPERATION_TIMEDOUT);
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  EXPECT_FALSE(r->IsRequestSuccess(res));
  const std::string err = res.errorStr;
  // Only the part from the last semicolon is compared, because curl's detailed message before it
  // can contain varying numbers such as elapsed milliseconds.
  EXPECT_EQ(err.substr(err.rfind(';')), std::string(";") + curl_easy_strerror(CURLE_OPERATION_TIMEDOUT));
}

// Two ways for verification to fail: an issuer the client does not know, and a known issuer with
// the wrong host name. Both give the same curl code, so each is set up separately.
TEST(SharedRequest, UntrustedServersFailVerification)
{
  TempDir other;
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  SetSession(portal.base);
  HSharedRequest* r = HSharedRequest::GetInstance();

  // A CA that did not sign the server.
  std::string cert, key;
  ASSERT_TRUE(portal.pki.MakeServer("elsewhere", "DNS:other.test", &cert, &key,
                                    fakeportal::TestPki::Issuer::OtherCa));
  // Changing the variable between requests has to take effect on the next one; the test relies on
  // this here and again when it switches back.
  setenv("KRX_CA_FILE", (portal.dir.path + "/second-ca.pem").c_str(), 1);
  EXPECT_EQ(r->KeepAliveToken().curlCode, CURLE_PEER_FAILED_VERIFICATION);

  // Our CA, but a certificate for another host name.
  std::string named, namedKey;
  ASSERT_TRUE(portal.pki.MakeServer("named", "DNS:other.test", &named, &namedKey));
  fakeportal::Server second;
  // The routes file is shared with the first server, but the record goes to another directory so
  // that the two do not write to the same file.
  const int port = second.Start(std::string(KRX_BUILD_DIR) + "/tools/fakeportal.py", portal.dir.path + "/routes.json",
                                other.path + "/record.jsonl", named, namedKey);
  ASSERT_GT(port, 0);
  setenv("KRX_CA_FILE", portal.pki.caCert.c_str(), 1);
  SetSession("https://127.0.0.1:" + std::to_string(port));
  const tagHResponse res = r->KeepAliveToken();
  EXPECT_EQ(res.curlCode, CURLE_PEER_FAILED_VERIFICATION);
  EXPECT_FALSE(r->IsRequestSuccess(res));
}

// The server really listens, without TLS, so an empty record at the end means that the client held
// the requests back and not that nobody was there to take them.
TEST(SharedRequest, PlainHttpAndLineBreaksAreRefusedBeforeSending)
{
  TempDir dir;
  fakeportal::Server plain;
  std::ofstream(dir.path + "/routes.json") << Portal::Routes("{}").dump();
  const int port = plain.Start(std::string(KRX_BUILD_DIR) + "/tools/fakeportal.py", dir.path + "/routes.json",
                               dir.path + "/record.jsonl");
  ASSERT_GT(port, 0);
  HSharedRequest* r = HSharedRequest::GetInstance();
  LogCapture log;

  SetSession("http://127.0.0.1:" + std::to_string(port));
  tagHResponse res = r->KeepAliveToken();
  EXPECT_EQ(res.curlCode, CURLE_UNSUPPORTED_PROTOCOL);
  EXPECT_FALSE(r->IsRequestSuccess(res));
  EXPECT_TRUE(log.Has("Refused: the portal URL is not https, request not sent.", HLOG_ERROR)) << log.All();

  // CRLF, LF alone and CR alone: each must be refused, since some servers take a single one as the
  // end of a header line.
  for (const char* user : {"eve\r\nX-Admin:1", "eve\nX", "eve\r"}) {
    SetSession("https://127.0.0.1:" + std::to_string(port), user);
    res = r->QuerySharedUserConfig();
    EXPECT_NE(res.curlCode, 0);
    EXPECT_FALSE(r->IsRequestSuccess(res));
  }
  EXPECT_TRUE(log.Has("Header X-Username holds a line break or another control character, request not sent.",
                      HLOG_ERROR))
      << log.All();
  // Covers the http URL and the three user names together.
  EXPECT_TRUE(plain.Requests().empty());
  for (const auto& rec : log.Records()) {
    EXPECT_EQ(rec.text.find(kToken), std::string::npos) << rec.text;
    // The error names the header but must not repeat its value, or the injected text would end up
    // in the log.
    EXPECT_EQ(rec.text.find("X-Admin"), std::string::npos) << rec.text;
  }
}

// A portal that would take the request: a NUL ends a header where it stands (the
// request would go out under another name), other control characters are no
// header's either. Neither reaches the portal.
TEST(SharedRequest, ControlCharactersInHeadersAreRefusedBeforeSending)
{
  Portal portal;
  ASSERT_TRUE(portal.ok && portal.port > 0);
  HSharedRequest* r = HSharedRequest::GetInstance();
  // The explicit length 8 keeps the NUL and "tail" in the string; a plain literal would shrink to
  // "eve" and pass as a valid name.
  for (const std::string& user : {std::string("eve\0tail", 8), std::string("eve\x1b[2J"), std::string("eve\x7f")}) {
    // Made anew for each name, so every one of the three has to produce its own error line.
    LogCapture log;
    SetSession(portal.base, user);
    const tagHResponse res = r->QuerySharedUserConfig();
    EXPECT_FALSE(r->IsRequestSuccess(res));
    EXPECT_TRUE(log.Has("Header X-Username holds a line break or another control character, request not sent.",
                        HLOG_ERROR))
        << log.All();
  }
  EXPECT_TRUE(portal.server.Requests().empty());
  SetSession(portal.base, "eve\ttab");  // a tab is a header's own
  EXPECT_TRUE(r->IsRequestSuccess(r->QuerySharedUserConfig()));
  // Exactly one: the refused names left nothing in the record, the tab did.
  ASSERT_EQ(portal.server.Requests().size(), 1u);
  EXPECT_EQ(Header(portal.server.Requests()[0], "X-Username"), "eve\ttab");
}

TEST(SharedRequest, AllRequestsThroughNginxOverHttp2AndHttp11)
{
  TempDir dir;
  fakeportal::TestPki pki;
  pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  ASSERT_TRUE(pki.Make(dir.path));
  setenv("KRX_CA_FILE", pki.caCert.c_str(), 1);
  NginxServer nginx;
  // The first route answers the token request, the second the other twelve, which all lie below
  // share-spaces. That is why index 0 expects a different body.
  ASSERT_TRUE(nginx.Start(dir.path, pki.serverCert, pki.serverKey,
                          {{"/v2/access/auth", R"({"token":"ok"})"}, {"/v2/access/share-spaces", R"({"ok":true})"}}))
      << std::ifstream(dir.path + "/nginx.stderr").rdbuf();
  HSharedRequest* r = HSharedRequest::GetInstance();
  for (int port : {nginx.h2Port(), nginx.h1Port()}) {
    SCOPED_TRACE(port);
    SetSession("https://127.0.0.1:" + std::to_string(port));
    const auto results = AllRequests();
    for (size_t i = 0; i < results.size(); ++i) {
      EXPECT_TRUE(r->IsRequestSuccess(results[i])) << i << ": " << results[i].errorStr;
      EXPECT_STREQ(results[i].body, i == 0 ? R"({"token":"ok"})" : R"({"ok":true})");
    }
  }
  unsetenv("KRX_CA_FILE");
  // Stopped before the log is read, so that no line is still waiting to be written.
  nginx.Stop();
  const auto lines = nginx.AccessLog();
  ASSERT_EQ(lines.size(), 26u);
  for (size_t i = 0; i < lines.size(); ++i) {
    SCOPED_TRACE(lines[i]);
    EXPECT_EQ(lines[i].rfind(i < 13 ? "HTTP/2.0|" : "HTTP/1.1|", 0), 0u);
    EXPECT_NE(lines[i].find("|HSharedUI|comp-1|proj-1|alice|"), std::string::npos);
  }
  // Index 2 is the deletion of the space. The request line keeps the escaped id, while the last
  // field logs the header with the raw one.
  EXPECT_NE(lines[2].find("|DELETE|/v2/access/share-spaces/sp%261%23%2Fx|"), std::string::npos);
  EXPECT_EQ(lines[2].substr(lines[2].rfind('|')), "|sp&1#/x");
}

// Parsing servers hide details such as spacing after a colon, so here s_server prints the
// decrypted bytes into a pipe. It sends no answer: a reader thread collects the request and then
// stops the server, which lets the blocked client call return.
TEST(SharedRequest, RawRequestBytesFromOpensslServer)
{
  TempDir dir;
  fakeportal::TestPki pki;
  pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
  ASSERT_TRUE(pki.Make(dir.path));
  setenv("KRX_CA_FILE", pki.caCert.c_str(), 1);
  // The kernel names a free port; s_server listens on it right after.
  int port = 0;
  {
    int fd = socket(AF_INET, SOCK_STREAM, 0);
    // Zero-initialised, so the port is 0 and bind picks a free one; getsockname then tells which.
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
    port = ntohs(a.sin_port);
    close(fd);
  }
  // Its standard input stays open: at end of input it would close the connection.
  int out[2], in[2];
  ASSERT_EQ(pipe(out), 0);
  ASSERT_EQ(pipe(in), 0);
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(out[1], 1);
    dup2(in[0], 0);
    // The child drops the parent's pipe ends, so that neither process keeps the other's end of
    // file from arriving.
    close(out[0]);
    close(in[1]);
    const std::string accept = "127.0.0.1:" + std::to_string(port);
    // With -quiet, session details stay off standard output and the pipe carries the request
    // itself. The cast on the last argument matters: a variadic call needs a real null pointer of
    // type char*.
    execlp("openssl", "openssl", "s_server", "-quiet", "-accept", accept.c_str(), "-cert", pki.serverCert.c_str(),
           "-key", pki.serverKey.c_str(), static_cast<char*>(nullptr));
    // Reached only if exec failed. _exit skips the exit handlers and buffered output that the
    // child copied from the test process.
    _exit(127);
  }
  // Without this the parent would itself hold a writer open, and the reader would not see end of
  // file when s_server dies.
  close(out[1]);
  close(in[0]);
  SetSession("https://127.0.0.1:" + std::to_string(port));
  std::string raw;
  // Runs beside the request because that call blocks until the connection ends. Only this thread
  // writes raw, and the main thread reads it after join, so no lock is needed.
  std::thread reader([&] {
    char buf[4096];
    pollfd p{out[0], POLLIN, 0};
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (raw.find("\r\n\r\n") == std::string::npos && std::chrono::steady_clock::now() < until) {
      // The short poll brings the loop back to its deadline check even when nothing arrives.
      if (poll(&p, 1, 100) <= 0) continue;
      const ssize_t n = read(out[0], buf, sizeof buf);
      if (n <= 0) break;
      raw.append(buf, static_cast<size_t>(n));
    }
    kill(pid, SIGTERM);  // no answer comes: this ends the transfer
  });
  // Until s_server listens the connection is refused and nothing reaches it.
  tagHResponse res;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  // Retries while s_server is still starting. The comma expression sleeps 50 ms and yields true,
  // so the pause happens only when another attempt follows.
  do {
    res = HSharedRequest::GetInstance()->QuerySharedUserConfig();
  } while (res.curlCode == CURLE_COULDNT_CONNECT && std::chrono::steady_clock::now() < until &&
           (std::this_thread::sleep_for(std::chrono::milliseconds(50)), true));
  if (res.curlCode == CURLE_COULDNT_CONNECT) kill(pid, SIGTERM);
  reader.join();
  // Comes after join because the reader signals this pid; until it is reaped the number cannot
  // pass to another process.
  waitpid(pid, nullptr, 0);
  close(out[0]);
  close(in[1]);
  unsetenv("KRX_CA_FILE");
  EXPECT_NE(res.curlCode, 0);

  // Adding 2 keeps the CRLF of the last header, so the "\r\nname:value\r\n" searches below match
  // that one as well.
  const std::string head = raw.substr(0, raw.find("\r\n\r\n") + 2);
  ASSERT_FALSE(head.empty()) << raw;
  // HTTP/1.1 because s_server is started without -alpn and so does not agree to HTTP/2.
  EXPECT_EQ(head.rfind("GET /v2/access/share-spaces/config/user-config HTTP/1.1\r\n", 0), 0u) << head;
  int lines = 0;
  for (size_t p = head.find('\n'); p != std::string::npos; p = head.find('\n', p + 1), ++lines)
    EXPECT_EQ(head[p - 1], '\r');
  // Name and value stand without a space after the colon, and the CRLF on both sides proves that
  // the value is complete.
  for (const char* h : {"\r\nContent-Type:application/json\r\n", "\r\nX-Endpoint:HSharedUI\r\n",
                        "\r\nX-Nimbrel-Id:comp-1\r\n", "\r\nX-Project-Id:proj-1\r\n", "\r\nX-Username:alice\r\n",
                        "\r\nshare_space_id:sp&1#/x\r\n"})
    EXPECT_NE(head.find(h), std::string::npos) << h << head;
  EXPECT_NE(head.find(std::string("\r\nX-Access-Token:") + kToken + "\r\n"), std::string::npos);
}

// The member is removed at any depth, as the emptied nested object shows, while the others keep
// their order.
TEST(SharedRequest, LoggedBodiesLeaveOutTheAccessCode)
{
  const std::string body = std::string(R"({"share_space_id":"s1","share_space_passwd":")") + kPasswd +
                           R"(","invitation_code":"INV","nested":[{"share_space_passwd":"x2"}]})";
  const std::string logged = HSharedRequest::LoggableBody(body.c_str());
  EXPECT_EQ(logged, R"({"share_space_id":"s1","invitation_code":"INV","nested":[{}]})");
  // Text that does not parse cannot be filtered, so only its size is logged: "oops " is 5 bytes
  // and the code 7, giving 12.
  EXPECT_EQ(HSharedRequest::LoggableBody((std::string("oops ") + kPasswd).c_str()), "(12 bytes, not JSON)");
}

TEST(SharedRequest, CaBundleLiesBesideTheBinaryNotTheWorkingDirectory)
{
  char exe[4096] = {};
  // readlink adds no terminator; the zeroed buffer and the byte held back supply it.
  ASSERT_GT(readlink("/proc/self/exe", exe, sizeof exe - 1), 0);
  std::string dir = exe;
  // Two cuts, one for the file name and one for its directory: /a/bin/test becomes /a, and the
  // bundle is expected under /a/keystore.
  dir = dir.substr(0, dir.rfind('/'));
  dir = dir.substr(0, dir.rfind('/'));
  // Moves away from the start directory, so a path built from the working directory would no
  // longer match.
  ASSERT_EQ(chdir("/tmp"), 0);
  EXPECT_EQ(HSharedRequest::GetInstance()->CertPath(), dir + "/keystore/cacerts/cacerts.pem");
  // A copy of the singleton must give the same path as the instance it came from.
  HSharedRequest copy = *HSharedRequest::GetInstance();
  EXPECT_EQ(copy.CertPath(), HSharedRequest::GetInstance()->CertPath());
}
