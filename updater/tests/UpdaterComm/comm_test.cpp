// The agent's signed requests: the signature scheme byte for byte against the
// openssl tool, the key buffer's life, and the desktop controller's two
// requests against scripted TLS controllers at their fixed port.
#include <gtest/gtest.h>

#include <cstring>

#include "HZenoComm.h"
#include "HZenoUpdate.h"
#include "ZenoAgentFixture.h"

namespace comm_test {

using namespace zenotest;

class ZenoAgentComm : public ::testing::Test {
protected:
  void SetUp() override { VirtualClock::Get().Install(); }
  void TearDown() override {
    VirtualClock::Remove();
    SetKeyBufferHookForTest(nullptr);
  }
  // An engine as the agent host's start-up leaves it.
  void Start(HZenoUpdate& e) { e.InitServerUpdater(); }

  HostDirs host_;
  AgentTree tree_{host_};
};

std::string CanonicalOf(const std::string& body, const std::string& uri, const std::string& date) {
  return "POST\n" + uri + "\n\ncontent-type:application/json\nx-project-id:T1\nx-sdk-date:" + date +
         "\n\ncontent-type;x-project-id;x-sdk-date\n" + OpensslSha256(body);
}

// The controller's "Authorization" of a recorded state request, recomputed.
void ExpectVnlSignature(const nlohmann::json& request, const std::string& uri) {
  std::string date = HeaderOf(request, "x-sdk-date");
  std::string toSign = "SDK-HMAC-SHA256\n" + date + "\n" + OpensslSha256(CanonicalOf(request["body"], uri, date));
  EXPECT_EQ(HeaderOf(request, "Authorization"),
            "SDK-HMAC-SHA256 Access=S1, SignedHeaders=content-type;x-project-id;x-sdk-date, Signature=" +
                OpensslHmac(toSign, kTestSecretKey));
}

struct KeyWatch {
  static KeyWatch& Get() {
    static KeyWatch w;
    return w;
  }
  std::vector<std::string> used;  // the key text while in use
  std::vector<bool> zeroed;
  std::vector<size_t> sizes;
  static void Hook(const unsigned char* buf, size_t size, bool isZeroed) {
    KeyWatch& w = Get();
    w.sizes.push_back(size);
    if (!isZeroed) {
      w.used.emplace_back(reinterpret_cast<const char*>(buf), strnlen(reinterpret_cast<const char*>(buf), size));
      return;
    }
    bool all = true;
    for (size_t i = 0; i < size; ++i) all = all && buf[i] == 0;
    w.zeroed.push_back(all);
  }
};

TEST_F(ZenoAgentComm, CanonicalRequestExampleByteForByte) {
  HZenoUpdate e;
  Start(e);
  const std::string date = "20240305T070809Z", uri = "/v2/access/desktops/S1/state/";
  std::string canonical = SdkCanonicalRequest("{}", uri, "T1", date);
  std::string emptyObjectDigest = OpensslSha256("{}");
  EXPECT_EQ(emptyObjectDigest, "44136fa355b3678a1146ad16f7e8649e94fb4fc21fe77e8310c060f61caaff8a");
  EXPECT_EQ(canonical, "POST\n/v2/access/desktops/S1/state/\n\ncontent-type:application/json\nx-project-id:T1\n"
                       "x-sdk-date:20240305T070809Z\n\ncontent-type;x-project-id;x-sdk-date\n" +
                           emptyObjectDigest);
  std::string toSign = SdkStringToSign(date, canonical);
  EXPECT_EQ(toSign, "SDK-HMAC-SHA256\n20240305T070809Z\n" + OpensslSha256(canonical));
  EXPECT_EQ(SignHeader("{}", uri, date, e), OpensslHmac(toSign, kTestSecretKey));
  // The update service's body signature and the heartbeat's.
  EXPECT_EQ(SkEncrypt("{\"a\":1}", e), OpensslHmac("{\"a\":1}", kTestSecretKey));
  EXPECT_EQ(e.SetVNLHeartBeatHeader("{}"), "content-Type: application/json\ncharsets: utf-8\nx-tenant-id: T1\n"
                                           "headersignature: " + OpensslHmac("{}", kTestSecretKey));
}

TEST_F(ZenoAgentComm, KeyBufferIsZeroedAfterEverySignatureAndTheKeyIsNeverLogged) {
  HZenoUpdate e;
  Start(e);
  LogCapture log;
  SetKeyBufferHookForTest(KeyWatch::Hook);
  SignHeader("{}", "/u/", "20240305T070809Z", e);
  SkEncrypt("body", e);
  e.SetVNLHeartBeatHeader("body");
  e.SetVNLHeader("body", "/u/");
  KeyWatch& w = KeyWatch::Get();
  ASSERT_EQ(w.used.size(), 4u);
  for (const std::string& k : w.used) EXPECT_EQ(k, kTestSecretKey);
  EXPECT_EQ(w.zeroed, std::vector<bool>(4, true));
  for (size_t s : w.sizes) EXPECT_EQ(s, 1024u);
  EXPECT_EQ(log.All().find(kTestSecretKey), std::string::npos);
  EXPECT_EQ(log.All().find(tree_.sk()), std::string::npos);
}

// A key that cannot be had: nothing is signed and nothing is sent.
TEST_F(ZenoAgentComm, UnusableKeySendsNothing) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kVnlPort}, {1, kZenoPort}}));
  s[0].Routes({{"POST /services/deskLogin/registerDesktop", {{"status", 200}, {"body", "{\"resultCode\":0}"}}},
               {"POST /v2/access/desktops/S1/state", {{"status", 200}, {"body", "{}"}}}});
  s[1].Routes({{"POST /v2/upgrade-snapshots", {{"status", 200}, {"body", "{}"}}}});
  std::string other;
  {
    // A text of another key store, and text that is not base64.
    HostDirs elsewhere;
    AgentTree t(elsewhere);
    other = t.Protect(kTestSecretKey);
  }
  for (const std::string& sk : {std::string("not base64!"), other}) {
    tree_.Identity(s.Address(1), s.Address(1), "", sk);
    HZenoUpdate e;
    Start(e);
    LogCapture log;
    EXPECT_EQ(SkEncrypt("{}", e), "");
    EXPECT_EQ(e.SendUpdaterResultToVnlHeartBeat(ZENO_UPGRADE_SUCCESS), -10000);
    EXPECT_EQ(e.SendUpdateStatusToVNL("start"), -10000);
    HVellum::Value answer;
    EXPECT_EQ(e.PostToZeno("v2/upgrade-snapshots", "{}", answer), -10000);
    EXPECT_TRUE(log.Has("get plain sk failed"));
    EXPECT_TRUE(log.Has("QRD_DecryptData failed to use DecodeForKey"));
    EXPECT_TRUE(log.Has("Post to VNL failed"));
    EXPECT_TRUE(log.Has("Fail to post to ZENO"));
  }
  EXPECT_TRUE(s[0].Requests().empty());
  EXPECT_TRUE(s[1].Requests().empty());
}

TEST_F(ZenoAgentComm, AddressLists) {
  struct Row {
    const char* name;
    std::string zeno, controllers, vnlIps;
    std::vector<std::string> wantVnl, wantZeno;
  } rows[] = {
      {"single addresses", "10.1.1.1", "fd00::5", "10.0.0.9 10.0.0.10", {"fd00::5"}, {"10.1.1.1"}},
      {"two controllers are not one address", "10.1.1.1 10.1.1.2", "10.0.0.1 10.0.0.2", "10.0.0.9 \t10.0.0.10  10.0.0.9",
       {"10.0.0.10", "10.0.0.9"}, {"10.0.0.10", "10.0.0.9"}},
      {"not an address", "zeno.example", "-", "b a", {"a", "b"}, {"a", "b"}},
      {"nothing at all", "-", "-", "-", {}, {}},
  };
  for (const Row& r : rows) {
    tree_.Identity(r.zeno, r.controllers, r.vnlIps);
    HZenoUpdate e;
    Start(e);
    std::set<std::string> vnl = e.GetVnlIp(), zeno = e.GetZenoIp();
    EXPECT_EQ(std::vector<std::string>(vnl.begin(), vnl.end()), r.wantVnl) << r.name;
    EXPECT_EQ(std::vector<std::string>(zeno.begin(), zeno.end()), r.wantZeno) << r.name;
  }
}

// The heartbeat moves on past every kind of refusal; the first controller in
// text order (…10 before …9) that answers resultCode 0 ends it.
TEST_F(ZenoAgentComm, HeartbeatAnswersAndAddressOrder) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{10, kVnlPort}, {9, kVnlPort}}));
  const char* path = "/services/deskLogin/registerDesktop";
  s[0].Routes({{std::string("POST ") + path,
                {{{"status", 500}, {"body", "down"}},
                 {{"status", 200}, {"body", "not json"}},
                 {{"status", 200}, {"body", "{\"message\":\"x\"}"}},
                 {{"status", 200}, {"body", "{\"resultCode\":7}"}},
                 {{"status", 200}, {"body", "{\"resultCode\":0}"}}}}});
  s[1].Routes({{std::string("POST ") + path, {{"status", 200}, {"body", "{\"resultCode\":0}"}}}});
  tree_.Identity("-", "-", s.Address(9) + " " + s.Address(10));
  HZenoUpdate e;
  Start(e);
  LogCapture log;
  const char* refusals[] = {"fail code=500", "response is not valid json not json", "result code is null",
                            "result code is not zero"};
  UpdateStatus states[] = {ZENO_UPGRADE_SUCCESS, ZENO_NOT_IN_UPGRADE_COMPONENT, NOT_TARGET_COMPONENT,
                           ZENO_UPGRADE_FAILED};
  for (int i = 0; i < 4; ++i) {
    EXPECT_EQ(e.SendUpdaterResultToVnlHeartBeat(states[i]), 0);
    EXPECT_TRUE(log.Has(refusals[i])) << refusals[i];
  }
  EXPECT_EQ(s[0].Requests().size(), 4u);
  ASSERT_EQ(s[1].Requests().size(), 4u);
  // The first address in text order answers now: the second hears nothing more.
  EXPECT_EQ(e.SendUpdaterResultToVnlHeartBeat(ZENO_UPGRADE_SUCCESS), 0);
  EXPECT_EQ(s[1].Requests().size(), 4u);

  std::vector<nlohmann::json> got = s[0].Requests();
  const char* want[] = {"2", "3", "3", "3", "2"};
  for (size_t i = 0; i < got.size(); ++i) {
    const nlohmann::json& r = got[i];
    nlohmann::json body = nlohmann::json::parse(r["body"].get<std::string>());
    EXPECT_EQ(body["sid"], "S1");
    EXPECT_EQ(body["agentVersion"], "9.0.0");
    EXPECT_EQ(body["requestType"], 3);
    for (const char* k : {"upgradeState", "tmvResultCode", "otherResultCode"}) EXPECT_EQ(body[k], want[i]) << i;
    EXPECT_EQ(body["timestamp"].get<std::string>().size(), 19u);
    EXPECT_EQ(HeaderOf(r, "x-tenant-id"), "T1");
    EXPECT_EQ(HeaderOf(r, "headersignature"), OpensslHmac(r["body"], kTestSecretKey));
  }
  EXPECT_EQ(log.All().find(HeaderOf(got[0], "headersignature")), std::string::npos);
  // Bound to the management interface, the loopback one.
  EXPECT_TRUE(log.Has("post bind on 127.0.0.1"));

  s[0].Routes({{std::string("POST ") + path, {{"status", 404}}}});
  s[1].Routes({{std::string("POST ") + path, {{"status", 200}, {"body", "[]"}}}});
  EXPECT_EQ(e.SendUpdaterResultToVnlHeartBeat(ZENO_UPGRADE_SUCCESS), -10000);
  EXPECT_TRUE(log.Has("Post to VNL failed"));
}

TEST_F(ZenoAgentComm, InstallationStateOverHttps) {
  AgentServers s;
  ASSERT_TRUE(s.Start({{1, kVnlPort}, {2, kVnlPort}}));
  const char* path = "/v2/access/desktops/S1/state";
  s[0].Routes({{std::string("POST ") + path, {{"status", 503}, {"body", "busy"}}}});
  s[1].Routes({{std::string("POST ") + path, {{"status", 200}, {"body", "{}"}}}});
  tree_.Identity("-", "-", s.Address(1) + " " + s.Address(2));
  HZenoUpdate e;
  Start(e);
  LogCapture log;
  EXPECT_EQ(e.SendUpdateStatusToVNL("start"), 0);
  EXPECT_EQ(e.SendUpdateStatusToVNL("end"), 0);
  EXPECT_TRUE(log.Has("fail code=503, message=busy"));
  EXPECT_TRUE(log.Has("post bind on 127.0.0.1"));
  std::vector<nlohmann::json> got = s[1].Requests();
  ASSERT_EQ(got.size(), 2u);
  const char* codes[] = {"5", "6"};
  for (int i = 0; i < 2; ++i) {
    nlohmann::json body = nlohmann::json::parse(got[i]["body"].get<std::string>());
    EXPECT_EQ(body, (nlohmann::json{{"state_code", codes[i]}, {"extend_info", nlohmann::json::object()}}));
    EXPECT_EQ(HeaderOf(got[i], "X-Project-Id"), "T1");
    EXPECT_EQ(HeaderOf(got[i], "X-Src-Service"), "KRXDesktopUpdater");
    EXPECT_EQ(HeaderOf(got[i], "X-Dest-Service"), "QELDesktopsController");
    EXPECT_EQ(HeaderOf(got[i], "content-Type"), "application/json");
    ExpectVnlSignature(got[i], "/v2/access/desktops/S1/state/");
  }
  EXPECT_EQ(s[0].Requests().size(), 2u);
  ExpectVnlSignature(s[0].Requests()[0], "/v2/access/desktops/S1/state/");

  // Words are exact; nothing is sent for another.
  EXPECT_EQ(e.SendUpdateStatusToVNL("Start"), -10000);
  EXPECT_TRUE(log.Has("invalid status Start"));
  EXPECT_EQ(s[0].Requests().size() + s[1].Requests().size(), 4u);
  // Nothing reaches a controller that no list names.
  tree_.Identity("-", "-", "-");
  EXPECT_EQ(e.SendUpdateStatusToVNL("end"), -10000);
  EXPECT_EQ(s[0].Requests().size() + s[1].Requests().size(), 4u);
}

TEST_F(ZenoAgentComm, ClientSideAnswersEveryWordAtOnce) {
  HZenoUpdate e;
  e.m_endpointType = ENDPOINT_CLIENT;
  LogCapture log;
  for (const char* w : {"start", "end", "Start", ""}) EXPECT_EQ(e.SendUpdateStatusToVNL(w), 0) << w;
  EXPECT_TRUE(log.Lines().empty()) << log.All();
}

}  // namespace comm_test
