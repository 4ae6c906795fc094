// The HTTPS client against a scripted server on 127.0.0.1 with a CA made for the test.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "FakePortal.h"
#include "HRestFetch.h"
#include "LaunchTestUtil.h"

using nlohmann::json;

namespace {

// The test CA and the server certificate are made once and shared by all tests here, while the
// directory, the server and its port belong to a single test. A test calls Start first, because
// Url uses the port that Start stores.
class RestFetch : public ::testing::Test {
protected:
  static void SetUpTestSuite() {
    pkiDir = new std::string(launchtest::MakeTempDir());
    pki = new fakeportal::TestPki;
    ASSERT_TRUE(pki->Make(*pkiDir));
  }
  static void TearDownTestSuite() {
    launchtest::RemoveTree(*pkiDir);
    delete pki;
    delete pkiDir;
  }
  void SetUp() override {
    dir = launchtest::MakeTempDir();
    // The client takes its trusted CA from this variable. The final 1 overwrites a value already
    // set in the environment.
    setenv("KRX_CA_FILE", pki->caCert.c_str(), 1);
  }
  void TearDown() override {
    // The server is stopped before its directory goes, since its routes and request log are in
    // there. The variable is unset so that it doesn't leak into later tests of the same process.
    server.Stop();
    launchtest::RemoveTree(dir);
    unsetenv("KRX_CA_FILE");
  }
  // Writes the routes to a file, then starts the script on it. Tests treat a returned port above 0
  // as success. Without certificate and key the server speaks plain HTTP.
  int Start(const json& routes, bool https = true) {
    launchtest::WriteFile(dir + "/routes.json", routes.dump());
    std::string script = std::string(KRX_TOOLS_DIR) + "/fakeportal.py";
    port = https ? server.Start(script, dir + "/routes.json", dir + "/req.jsonl", pki->serverCert, pki->serverKey)
                 : server.Start(script, dir + "/routes.json", dir + "/req.jsonl");
    return port;
  }
  std::string Url(const std::string& path, const char* scheme = "https") {
    return std::string(scheme) + "://127.0.0.1:" + std::to_string(port) + path;
  }
  // The request's headers without the ones the transport adds itself.
  static std::vector<std::string> OwnHeaders(const json& req) {
    std::vector<std::string> out;
    for (const auto& h : req["headers"]) {
      std::string name = h[0];
      // The comparison is case-sensitive, so these names are skipped only when spelled exactly
      // like this.
      if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
      out.push_back(name + ":" + h[1].get<std::string>());
    }
    return out;
  }

  static std::string* pkiDir;
  static fakeportal::TestPki* pki;
  fakeportal::Server server;
  std::string dir;
  int port = 0;
};
std::string* RestFetch::pkiDir;
fakeportal::TestPki* RestFetch::pki;

TEST_F(RestFetch, SendsTheHeaderBlockAndBodyAndParsesTheAnswer) {
  // A route is keyed by method and path without the query: the request for /a?x=1%202 is answered
  // by "GET /a". Without a status entry the answer is 200.
  ASSERT_GT(Start({{"GET /a", {{"body", R"({"tenant_id":"t1","n":3})"}}},
                   {"POST /b", {{"status", 201}, {"body", R"({"ok":true})"}}}}),
            0);
  HRestFetch get;
  // Headers come as one text with a line for each. A blank after the colon is optional, and a name
  // with an empty value is still sent.
  get.SetHeaders("Content-Type:application/json\ncharsets: utf-8\nX-Project-Id:\nX-Request-Id:-42");
  int status = 0;
  HVellum::Value a = get.Get(Url("/a?x=1%202"), "", false, status);
  EXPECT_EQ(status, 200);
  EXPECT_EQ(a["tenant_id"].JsonValueToString(), "t1");

  HRestFetch post;
  post.SetHeaders("Content-Type:application/json\nX-Access-Token:tok");
  HVellum::Value b = post.Post(Url("/b"), R"({"mac_address":"aa:bb"})", false, status);
  EXPECT_EQ(status, 201);
  EXPECT_TRUE(b["ok"].JsonValueToBool());

  auto reqs = server.Requests();
  // Stops the test before the indexing below if a request is missing from the log.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0]["method"], "GET");
  EXPECT_EQ(reqs[0]["path"], "/a?x=1%202");
  EXPECT_EQ(reqs[0]["body"], "");
  // The server shows values with the blank after the colon removed.
  EXPECT_EQ(OwnHeaders(reqs[0]), (std::vector<std::string>{"Content-Type:application/json", "charsets:utf-8",
                                                            "X-Project-Id:", "X-Request-Id:-42"}));
  EXPECT_EQ(reqs[1]["method"], "POST");
  EXPECT_EQ(reqs[1]["body"], R"({"mac_address":"aa:bb"})");
  EXPECT_EQ(OwnHeaders(reqs[1]),
            (std::vector<std::string>{"Content-Type:application/json", "X-Access-Token:tok"}));
}

TEST_F(RestFetch, AnswersThatAreNotJsonOrNotSuccessKeepTheirStatus) {
  ASSERT_GT(Start({{"GET /html", {{"status", 500}, {"body", "<html>oops</html>"}}},
                   {"GET /empty", {{"status", 204}, {"body", ""}}},
                   {"GET /moved", {{"status", 302}, {"headers", {{"Location", "/html"}}}, {"body", R"({"r":1})"}}}}),
            0);
  int status = 0;
  HRestFetch f1;
  // An empty value alone doesn't tell a failure from a success without a body: the 500 and the 204
  // both read as empty, and only the status separates them.
  EXPECT_TRUE(f1.Get(Url("/html"), "", false, status).IsEmpty());
  EXPECT_EQ(status, 500);
  HRestFetch f2;
  EXPECT_TRUE(f2.Get(Url("/empty"), "", false, status).IsEmpty());
  EXPECT_EQ(status, 204);
  // A redirect is the answer; it is not followed.
  HRestFetch f3;
  EXPECT_EQ(f3.Get(Url("/moved"), "", false, status)["r"].JsonValueToNumber(), 1);
  EXPECT_EQ(status, 302);
  // Following the redirect would have fetched /html again and made this 4.
  EXPECT_EQ(server.Requests().size(), 3u);
}

TEST_F(RestFetch, TransportFailuresNeverReadAsAnAnswer) {
  // The body is valid JSON by itself, so only the cut transfer can make the result empty. A
  // partial answer must not be passed on as data.
  ASSERT_GT(Start({{"GET /cut", {{"body", R"({"a":1})"}, {"short", 100}}}}), 0);
  int status = 0;
  HRestFetch cut;
  EXPECT_TRUE(cut.Get(Url("/cut"), "", false, status).IsEmpty());
  EXPECT_EQ(status, HRestFetch::TRANSPORT_FAILURE);

  // A server whose certificate this CA did not sign.
  setenv("KRX_CA_FILE", (dir + "/none.pem").c_str(), 1);
  launchtest::WriteFile(dir + "/none.pem", "");
  HRestFetch untrusted;
  // Cleared because the case before left TRANSPORT_FAILURE here, which would satisfy the check
  // without the call setting anything.
  status = 0;
  untrusted.Get(Url("/cut"), "", false, status);
  EXPECT_EQ(status, HRestFetch::TRANSPORT_FAILURE);
  // With the right CA back in place, the next failure can come only from the connection and not
  // from the certificate.
  setenv("KRX_CA_FILE", pki->caCert.c_str(), 1);

  // Nothing listens any more.
  server.Stop();
  HRestFetch refused;
  status = 0;
  refused.Post(Url("/cut"), "{}", false, status);
  EXPECT_EQ(status, HRestFetch::TRANSPORT_FAILURE);
}

TEST_F(RestFetch, PlainHttpIsRefusedBeforeAnythingIsSent) {
  // The server really speaks HTTP on this port, so a request that was sent would be answered and
  // logged. The empty log therefore shows that the token header never left the client.
  ASSERT_GT(Start({{"GET /a", {{"body", "{}"}}}}, false), 0);
  HRestFetch f;
  f.SetHeaders("X-Access-Token:secret");
  int status = 0;
  f.Get(Url("/a", "http"), "", false, status);
  EXPECT_EQ(status, HRestFetch::TRANSPORT_FAILURE);
  EXPECT_TRUE(server.Requests().empty());
}

}  // namespace
