// The publisher's and the subscriber's roads through the real plug-in, loaded
// from a bundle tree by the viewer host, against the scripted HTTPS portal.
// The plug-in finds the test CA beside its plug-in folder (no KRX_CA_FILE).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include <QApplication>
#include <QWidget>
#include <nlohmann/json.hpp>

#include "FakePortal.h"
#include "HUiPortal.h"
#include "KRXViewerHost.h"

namespace {

using Json = nlohmann::json;

bool WaitUntil(const std::function<bool()>& done, int ms = 8000)
{
  for (int waited = 0; waited < ms; waited += 10) {
    QCoreApplication::processEvents();
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return done();
}

Json Answer(int status, const std::string& body) { return {{"status", status}, {"body", body}}; }

QWidget* Visible(const char* name)
{
  for (QWidget* w : QApplication::topLevelWidgets())
    if (w->objectName() == name && w->isVisible()) return w;
  return nullptr;
}

struct Road : ::testing::Test {
  void SetUp() override
  {
    char t[] = "/tmp/sharedui_roadXXXXXX";
    root = mkdtemp(t);
    pki.newKey = "ec -pkeyopt ec_paramgen_curve:prime256v1";
    ASSERT_TRUE(pki.Make(root));
    unsetenv("KRX_CA_FILE");
    const std::string contents = root + "/KRXViewer.app/Contents";
    // Under the viewer's name whichever build of the plug-in it is.
    ASSERT_EQ(std::system(("mkdir -p '" + contents + "/PlugIns' '" + contents + "/keystore/cacerts' && cp '" +
                           SHAREDUI_PLUGIN + "' '" + contents + "/PlugIns/libHSessionBarPlugin.so' && cp '" +
                           pki.caCert + "' '" + contents + "/keystore/cacerts/cacerts.pem'")
                              .c_str()),
              0);
    plugin = contents + "/PlugIns/libHSessionBarPlugin.so";
    routes = {{"GET /v2/access/share-spaces/config/user-config", Answer(200, R"({"audio_and_video":"AUDIO"})")},
              {"POST /v2/access/share-spaces",
               Answer(200, R"({"share_space_id":"sp1","share_space_name":"Room","invitation_code":"573901"})")},
              {"GET /v2/access/share-spaces/sp1", Answer(200, R"({"share_space_id":"sp1","share_space_name":"Room"})")},
              {"GET /v2/access/share-spaces/sp1/joiner",
               Answer(200, R"({"joiner_list":[{"role":"PUBLISHER","endpoint_id":1,"username":"pat"},)"
                           R"({"role":"SUBSCRIBER","endpoint_id":3,"username":"sam"}]})")},
              {"PUT /v2/access/auth", Answer(200, "{}")},
              {"DELETE /v2/access/share-spaces/sp1", Answer(200, "{}")},
              {"POST /v2/access/share-spaces/sp1/notification", Answer(200, "{}")}};
    std::ofstream(root + "/routes.json") << routes.dump();
    port = server.Start(std::string(KRX_BUILD_DIR) + "/tools/fakeportal.py", root + "/routes.json",
                        root + "/record.jsonl", pki.serverCert, pki.serverKey);
    ASSERT_GT(port, 0);
    HUiPortalRecorder::Clear();
  }
  void TearDown() override
  {
    server.Stop();
    std::system(("rm -rf '" + root + "'").c_str());
  }
  std::vector<std::string> Requests()
  {
    std::vector<std::string> out;
    for (const Json& r : server.Requests()) {
      std::string path = r.value("path", "");
      out.push_back(r.value("method", "") + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  std::string LoginInfo(int role, const std::string& space)
  {
    return Json{{"role", role},
                {"sessionType", 1},
                {"useSmartBall", 0},
                {"isFullScreen", true},
                {"isMultiScreenDisplay", false},
                {"ClientUserInfo",
                 {{"userName", role == 2 ? "sam" : "pat"}, {"pxUrl", "https://127.0.0.1:" + std::to_string(port)},
                  {"companyId", "c1"}, {"tenantId", "t1"}, {"desktopSid", "desk-1"}, {"tokenV2", "tok-SECRET"},
                  {"sharedSpaceId", space}, {"languageType", 2}}},
                {"screenInfo",
                 {{"count", 1},
                  {"majorId", 0},
                  {"screenRect", {{"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}},
                  {"details", {{{"screenId", 0}, {"x", 0}, {"y", 0}, {"w", 1920}, {"h", 1080}}}}}}}
        .dump();
  }

  std::string root;
  std::string plugin;
  fakeportal::TestPki pki;
  fakeportal::Server server;
  Json routes;
  int port = 0;
};

// The session window: answers the pre-login request with the login info.
std::string g_loginInfo;
krxviewer::ViewerHost* g_host = nullptr;
int g_plugin = -1;
int SessionWindow(HContext*, HMessage* m)
{
  if (m->type == 0x3783) g_host->DeliverText(g_plugin, {0, 0x300b, 0, 0x370b, 0x3783 - 0x80}, g_loginInfo);
  return 0;
}

std::vector<int> TypesSince(const krxviewer::ViewerHost& host, size_t from, int module)
{
  std::vector<int> out;
  const auto sent = host.Sent();
  for (size_t i = from; i < sent.size(); ++i)
    if (sent[i].from == module) out.push_back(sent[i].header.type);
  return out;
}

}  // namespace

TEST_F(Road, PublisherThenSubscriber)
{
  krxviewer::HostOptions options;
  options.entriesOnCallingThread = true;
  krxviewer::ViewerHost host(options);
  std::string error;
  const int h = host.LoadPlugin(plugin, "HSessionBar", 0x370b, nullptr, &error);
  ASSERT_GE(h, 0) << error;
  g_host = &host;
  g_plugin = h;
  const int window = host.AttachComponent("session window", 0x300b);
  host.Context(window)->messageArrival = SessionWindow;
  const std::string space = "sp1";

  // Publisher: the gateway, the login, the start, the space's creation, the platform's result.
  g_loginInfo = LoginInfo(0, "");
  host.DeliverText(h, {0, 0x370a, 0, 0x370b, 0x3701}, R"({"qorIsSupportShare":true,"roleType":0,"clientId":1})");
  ASSERT_TRUE(WaitUntil([] { return false; }, 200) || true);
  host.Deliver(h, {0, 0x110a, 0, 0x370b, 0x3700}, nullptr, 0);
  host.DeliverText(h, {0, 0x110a, 0, 0x370b, 0x3702}, R"({"encodeEcdheKey":"k","roleType":1,"clientId":1})");
  ASSERT_TRUE(WaitUntil([&] {
    const auto t = TypesSince(host, 0, h);
    return std::find(t.begin(), t.end(), 0x3780) != t.end();
  }));
  host.DeliverText(h, {0, 0x110a, 0, 0x370b, 0x3716}, R"({"type":"start","result":true})");
  ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
  // A subscriber asks for the collaboration state.
  const size_t beforeReply = host.SentCount();
  host.Deliver(h, {3, 0x370b, 1, 0x370b, 0x370d}, nullptr, 0);
  const auto sent = host.Sent();
  ASSERT_GT(sent.size(), beforeReply);
  EXPECT_EQ(sent[beforeReply].header.type, 0x370e);
  EXPECT_EQ(sent[beforeReply].header.dstEndpoint, 3u);
  EXPECT_EQ(sent[beforeReply].path, krxviewer::SendPath::Peers);
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= 4; }));
  host.WaitIdle();

  // The full outbound log: login request, screen 0, space information, platform start, then the
  // toolbar's input settings and the answer to the peer.
  std::vector<int> outbound = TypesSince(host, 0, h);
  EXPECT_EQ(outbound, (std::vector<int>{0x3783, 0x3788, 0x3782, 0x3780, 0x131d, 0x1324, 0x370e}));
  // The portal: configuration, creation, then the keep-alive and the list in either order.
  std::vector<std::string> requests = Requests();
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], "GET /v2/access/share-spaces/config/user-config");
  EXPECT_EQ(requests[1], "POST /v2/access/share-spaces");
  std::sort(requests.begin() + 2, requests.end());
  EXPECT_EQ(requests[2], "GET /v2/access/share-spaces/sp1/joiner");
  EXPECT_EQ(requests[3], "PUT /v2/access/auth");
  // The toolbar windows were registered with the gateway before they showed.
  bool registered = false;
  for (const auto& c : HUiPortalRecorder::Calls())
    registered = registered || (c.function == "SetSubWindowHandler" && c.widget == Visible("HSharedUI"));
  EXPECT_TRUE(registered);

  // The space closes; this process then joins another as a subscriber.
  host.Deliver(h, {1, 0x370b, 1, 0x370b, 0x3708}, nullptr, 0);
  ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") == nullptr; }));
  std::ofstream(root + "/record.jsonl", std::ios::trunc).close();
  const size_t subscriberFrom = host.SentCount();
  g_loginInfo = LoginInfo(2, space);
  host.DeliverText(h, {0, 0x370a, 0, 0x370b, 0x3701}, R"({"qorIsSupportShare":true,"roleType":2,"clientId":3})");
  WaitUntil([] { return false; }, 200);
  host.DeliverText(h, {1, 0x370b, 3, 0x370b, 0x370e},
                   R"({"isRemoteCtlEnable":true,"sharedScreenId":0,"inputMode":0,"mediaType":1,"meetingType":1,)"
                   R"("operatorEndPoint":1,"operatorUsername":"pat"})");
  ASSERT_TRUE(WaitUntil([] { return Visible("HSharedUI") != nullptr; }));
  ASSERT_TRUE(WaitUntil([&] { return Requests().size() >= 3; }));
  host.WaitIdle();
  requests = Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_EQ(requests[0], "GET /v2/access/share-spaces/sp1");
  std::sort(requests.begin() + 1, requests.end());
  EXPECT_EQ(requests[1], "GET /v2/access/share-spaces/sp1/joiner");
  EXPECT_EQ(requests[2], "PUT /v2/access/auth");
  // Login request, log upload, the publisher's screen to the session window, colour format, then
  // the peers told of the newcomer and asked to re-read the list.
  outbound = TypesSince(host, subscriberFrom, h);
  EXPECT_EQ(outbound, (std::vector<int>{0x3783, 0x1d08, 0x378e, 0x378b, 0x3706, 0x3705}));
  for (const auto& s : host.Sent()) {
    const std::string text(s.body.begin(), s.body.end());
    EXPECT_EQ(text.find("tok-SECRET"), std::string::npos) << std::hex << s.header.type;
  }
  // Let the detached workers finish against the portal before it stops.
  WaitUntil([] { return false; }, 500);
  host.UnloadPlugin(h);
  g_host = nullptr;
}
