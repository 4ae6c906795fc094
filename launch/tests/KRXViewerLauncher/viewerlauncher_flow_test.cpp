// The exported launcher end to end: an HTTPS portal on 127.0.0.1 with a CA
// made for the test, the dialogs driven by the test, and the recorder
// installed as the viewer under a temporary KRX_ROOT.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>
#include <sys/wait.h>
#include <vector>

#include <QApplication>
#include <QLineEdit>

#include "DialogDriver.h"
#include "FakePortal.h"
#include "KRXViewerLauncher.h"
#include "LaunchTestUtil.h"
#include "LogCapture.h"

using namespace launchtest;
using nlohmann::json;

namespace {

// These four strings serve twice: as keys of the route table given to the portal, and as the
// entries Calls() returns. Both leave out the query string, so a key here must not carry one.
const char* const EXTENDS = "GET /v2/access/client/extends-info";
const char* const AUTH = "GET /v2/access/share-spaces/config/auth-config";
const char* const PREJOIN = "POST /v2/access/share-spaces/pre-join-info";
const char* const OPS = "POST /v2/access/ops-info";
const char* const TOKEN = "tok-secret-123";
// The space and the '&' are there on purpose: they have to be percent-encoded in a query but stay
// as they are in a JSON body, and the tests check both.
const char* const CODE = "C0DE 42&x";

// The body is stored as dumped text, so the response lengths expected in the log are the byte
// counts of that text: {"error":"x"} gives 13 and {"error":"gone"} gives 16.
json Body(const json& j, int status = 200) { return {{"status", status}, {"body", j.dump()}}; }

json PreJoinAnswer() {
  return {{"link_type", "GW"},
          {"access_type", "INTERNET"},
          {"desktop_access_address",
           {{"internet_ips", {"10.0.0.1:443", "10.0.0.2:443"}}, {"private_line_ips", {"192.168.0.1:8443"}}}},
          {"share_space_id", "sp-7"},
          {"address_ticket", "dGlja2V0=="},
          {"transaction_id", "tx-1"},
          {"desktop_sid", "sid-3"},
          {"agent_version", "21.1.0"},
          {"desktop_name", "Desk 1"},
          {"os_type", "windows"}};
}

// The table for a run in which the portal accepts everything and auth_type NONE asks for no
// password. It is built anew on each call, so a test can change its copy and get back to this
// state by assigning Routes() again.
json Routes() {
  return {{EXTENDS, Body({{"tenant_id", "ten-1"},
                          {"username", "alice"},
                          {"farmId", "F9"},
                          {"user_domain", "corp"},
                          {"OpsSwDisable", "1"}})},
          {AUTH, Body({{"auth_type", "NONE"}, {"is_entry_locked", false}})},
          {PREJOIN, Body(PreJoinAnswer())},
          {OPS, Body({{"accept_token", "acc-tok"}, {"access_id", "aid"}, {"endpoint_ip", "1.2.3.4"},
                      {"elb_ip", "5.6.7.8"}})}};
}

class ViewerLaunch : public ::testing::Test {
protected:
  // The certificates are made once and shared by the tests of the suite, which only read them.
  // They are held by pointer so that they are built here, after the application object exists, and
  // not during static initialisation.
  static void SetUpTestSuite() {
    EnsureApplication();
    pkiDir = new std::string(MakeTempDir());
    pki = new fakeportal::TestPki;
    ASSERT_TRUE(pki->Make(*pkiDir));
  }
  static void TearDownTestSuite() {
    // The folder goes first because its name is read from pkiDir, which is deleted below.
    RemoveTree(*pkiDir);
    delete pki;
    delete pkiDir;
  }

  void SetUp() override {
    root = MakeTempDir();
    ASSERT_FALSE(root.empty());
    record = root + "/started.jsonl";
    // The recorder takes the viewer's place in the bundle, so a successful launch leaves its argv
    // in the record file and opens no real viewer.
    MakeBundle(root + "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app", "KRXViewer",
               std::string(KRX_BIN_DIR) + "/krx_recorder");
    // These go into the environment of the test process, where the launcher running in it and the
    // programs it starts can both see them. They are set before a test makes its launcher and
    // cleared in TearDown so that nothing leaks into the next test.
    setenv("KRX_ROOT", root.c_str(), 1);
    setenv("KRX_RECORD_FILE", record.c_str(), 1);
    setenv("KRX_CA_FILE", pki->caCert.c_str(), 1);
    routes = Routes();
    launchtest::WriteFile(root + "/routes.json", routes.dump());
    port = server.Start(std::string(KRX_TOOLS_DIR) + "/fakeportal.py", root + "/routes.json",
                        root + "/requests.jsonl", pki->serverCert, pki->serverKey);
    // The port is known only once the server has started, so pxUrl, which MakeLauncher and
    // FullLink use, can be built only after this check.
    ASSERT_GT(port, 0);
    pxUrl = "https://127.0.0.1:" + std::to_string(port);
  }
  void TearDown() override {
    server.Stop();
    // Collect the viewers this test started (their pids are in the log).
    for (const auto& r : log.Records()) {
      int pid = 0;
      // sscanf returns 1 when the record begins with this text and a number follows; other records
      // are passed over. Waiting here leaves no zombie behind and lets a viewer finish writing
      // under root before the tree is removed.
      if (sscanf(r.text.c_str(), "Parent process running, pid = %d.", &pid) == 1) waitpid(pid, nullptr, 0);
    }
    unsetenv("KRX_ROOT");
    unsetenv("KRX_RECORD_FILE");
    unsetenv("KRX_CA_FILE");
    RemoveTree(root);
  }

  // With an empty code the launcher asks for one in a dialog; a given code goes straight to the
  // portal. Passing init as false yields a launcher on which Init was never called.
  std::unique_ptr<KRXViewerLauncher> MakeLauncher(const std::string& code = "", bool init = true) {
    auto l = std::make_unique<KRXViewerLauncher>(KRXViewerLauncherSpace::PxLoginInfo{pxUrl, TOKEN, "comp-9"}, code,
                                                 "1", "aa:bb:cc:dd:ee:ff");
    if (init) {
      // EXPECT is used because gtest's ASSERT macros return without a value and so do not compile
      // in a function that returns one.
      EXPECT_EQ(l->Init(2), 0);
    }
    return l;
  }
  // Changes one answer but sends the whole table. Assigning to routes alone does not reach the
  // server; it takes effect with the next SetRoute or SetRoutes call.
  void SetRoute(const char* key, const json& answer) {
    routes[key] = answer;
    server.SetRoutes(routes);
  }
  // "METHOD /path" of every request so far.
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& r : server.Requests()) {
      std::string path = r["path"];
      // Without a '?' find gives npos and substr keeps the whole path. With one, "/a?b=1" becomes
      // "/a".
      out.push_back(r["method"].get<std::string>() + " " + path.substr(0, path.find('?')));
    }
    return out;
  }
  static std::vector<std::string> Headers(const json& req) {
    std::vector<std::string> out;
    for (const auto& h : req["headers"]) {
      std::string name = h[0];
      // These three are left out of the comparison; the rest is returned in the order received, so
      // the tests check header order as well.
      if (name == "Host" || name == "Accept" || name == "Content-Length") continue;
      out.push_back(name + ":" + h[1].get<std::string>());
    }
    return out;
  }
  // The link expected for the answers in Routes(). It is compared as one string, so the order of
  // the keys counts, and values stand unencoded, as the space in "Desk 1" shows. With ops false
  // the four keys taken from the ops-info answer are missing.
  std::string FullLink(bool ops = true) {
    std::string link = "ovcloud://localhost/uiStyle=1&encode=1&proxySupported=1&token=" + std::string(TOKEN) +
                       "&companyId=comp-9&pxUrl=" + pxUrl +
                       "&tenantId=ten-1&OpsSwDisable=1&farmId=F9&domain=corp&username=alice"
                       "&useGw=1&gwIp=10.0.0.1&gwPort=443&gwIps=10.0.0.1:443|10.0.0.2:443"
                       "&sharedSpaceId=sp-7&addressTicket=dGlja2V0==&transactionId=tx-1&vmsid=sid-3"
                       "&agentVersion=21.1.0&vmName=Desk 1&sessionType=0&vmOsType=\"windows\"";
    if (ops) link += "&accept_token=acc-tok&access_id=aid&endpoint_ip=1.2.3.4&elb_ip=5.6.7.8";
    return link;
  }
  // A count of 0 is for checks that nothing more was started. It gets a limit of one second,
  // against 15 when records are expected.
  std::vector<json> Viewers(size_t want) { return Records(record, want, std::chrono::seconds(want ? 15 : 1)); }
  void ExpectNoSecretsLogged() {
    // The ticket is listed without its trailing "==", so a logged copy that lost the padding is
    // caught too. A new test that uses another secret has to add it here, or this check will not
    // look for it.
    for (const char* secret : {TOKEN, CODE, "dGlja2V0", "acc-tok", "ovcloud://", "pw-right", "pw-wrong"})
      EXPECT_FALSE(log.Contains(secret)) << secret << " reached the log:\n" << log.All();
  }

  static std::string* pkiDir;
  static fakeportal::TestPki* pki;
  LogCapture log;
  fakeportal::Server server;
  json routes;
  std::string root, record, pxUrl;
  int port = 0;
};
std::string* ViewerLaunch::pkiDir;
fakeportal::TestPki* ViewerLaunch::pki;

TEST_F(ViewerLaunch, CodeDialogThenViewerWithTheBuiltLink) {
  auto launcher = MakeLauncher();
  std::vector<bool> ctl;
  launcher->SetInputCtlCallBack([&ctl](bool b) {
    ctl.push_back(b);
    return 0;
  });
  DialogDriver drive;
  // Steps are queued before Launch because the dialogs run inside that call, and the test gets
  // control back only when it returns.
  drive.Then([](QDialog* d) {
    EXPECT_EQ(DialogDriver::Label(d, "joinLabel")->text(), "Join Collaboration");
    EXPECT_EQ(DialogDriver::Edit(d)->placeholderText(), "--Enter--");
    EXPECT_EQ(DialogDriver::Edit(d)->echoMode(), QLineEdit::Normal);
  });
  drive.Enter(CODE);
  EXPECT_EQ(launcher->Launch(), 0);
  // Comparing the whole vector also fixes the number of calls: one, with false.
  EXPECT_EQ(ctl, std::vector<bool>{false});

  auto viewers = Viewers(1);
  ASSERT_EQ(viewers.size(), 1u) << log.All();
  EXPECT_EQ(viewers[0]["program"], "KRXViewer");
  EXPECT_EQ(viewers[0]["argv"], json({"KRXViewer", FullLink()}));

  auto reqs = server.Requests();
  // The first EXTENDS and AUTH pair belongs to checking the code typed in the dialog; the launch
  // then asks for both again before going on to pre-join and ops-info. This is an ASSERT because
  // the indexes into reqs below rely on exactly this order.
  ASSERT_EQ(Calls(), (std::vector<std::string>{EXTENDS, AUTH, EXTENDS, AUTH, EXTENDS, PREJOIN, OPS}));
  // Left unencoded, the '&' would end the value and make "x" a query key of its own.
  EXPECT_EQ(reqs[1]["path"], "/v2/access/share-spaces/config/auth-config?invitation_code=C0DE%2042%26x");
  std::vector<std::string> ext = Headers(reqs[0]);
  ASSERT_EQ(ext.size(), 4u);
  EXPECT_EQ(ext[0], "Content-Type:application/json");
  EXPECT_EQ(ext[1].rfind("X-Request-Id:", 0), 0u);
  // "X-Request-Id:" is 13 characters long, so the rest is the id. It differs between runs, so the
  // test asks only that it starts with a number that fits an int.
  EXPECT_NO_THROW(std::stoi(ext[1].substr(13)));
  EXPECT_EQ(ext[2], std::string("X-Access-Token:") + TOKEN);
  EXPECT_EQ(ext[3], "X-Endpoint:nimbrelWindows");
  std::vector<std::string> share = {"Content-Type:application/json", "charsets:utf-8", "X-Nimbrel-Id:comp-9",
                                    "X-Project-Id:ten-1", "X-Username:alice",
                                    std::string("X-Access-Token:") + TOKEN};
  EXPECT_EQ(Headers(reqs[1]), share);
  EXPECT_EQ(Headers(reqs[5]), share);
  EXPECT_EQ(Headers(reqs[6]),
            (std::vector<std::string>{"Content-Type:application/json", std::string("X-Auth-Token:") + TOKEN,
                                      "X-Nimbrel-Id:comp-9", "X-Project-Id:ten-1", "X-Username:alice",
                                      std::string("X-Access-Token:") + TOKEN}));
  EXPECT_EQ(reqs[0]["body"], "");
  EXPECT_EQ(reqs[5]["body"], R"({"invitation_code":"C0DE 42&x"})");
  EXPECT_EQ(reqs[6]["body"], R"({"mac_address":"aa:bb:cc:dd:ee:ff"})");
  EXPECT_TRUE(log.Has("Launch", HLOG_INFO));
  EXPECT_TRUE(log.Has("returnType: 1", HLOG_INFO));

  // The code and the pre-join answer are kept: no dialog and no pre-join request again.
  EXPECT_EQ(launcher->Launch(), 0);
  // The record file keeps growing during a test, so 2 is the total over both launches.
  EXPECT_EQ(Viewers(2).size(), 2u);
  auto calls = Calls();
  // Skips the seven requests of the first launch, whose number was asserted above.
  EXPECT_EQ(std::vector<std::string>(calls.begin() + 7, calls.end()),
            (std::vector<std::string>{EXTENDS, AUTH, EXTENDS, OPS}));
  ExpectNoSecretsLogged();
}

TEST_F(ViewerLaunch, PasswordFlowUsesTheAcceptedPreJoinAnswer) {
  SetRoute(AUTH, Body({{"auth_type", "BY_PASSWORD"}}));
  json noGw = PreJoinAnswer();
  // The comparison with "GW" is case-sensitive: in lower case the gateway keys stay out of the
  // link, although the answer still lists the addresses.
  noGw["link_type"] = "gw";
  SetRoute(PREJOIN, Body({{"error", "bad password"}}, 401));
  auto launcher = MakeLauncher();
  DialogDriver drive;
  drive.Enter(CODE)
      .Then([](QDialog* d) {
        EXPECT_EQ(DialogDriver::Label(d, "joinLabel")->text(), "Collaboration Password");
        EXPECT_EQ(DialogDriver::Label(d, "invitationCodeLabel")->text(), "Password");
        EXPECT_EQ(DialogDriver::Edit(d)->echoMode(), QLineEdit::Password);
      })
      .Enter("pw-wrong")
      .Then([this, noGw](QDialog* d) {
        EXPECT_EQ(DialogDriver::Label(d, "tipLabel")->text(), "Incorrect collaboration password. Please try again.");
        // Runs while the password dialog is still open after the refusal, so the same dialog sees
        // a 401 for the first try and a 200 for the second. The answer was captured by copy.
        SetRoute(PREJOIN, Body(noGw));
      })
      .Enter("pw-right");
  EXPECT_EQ(launcher->Launch(), 0);
  auto viewers = Viewers(1);
  ASSERT_EQ(viewers.size(), 1u) << log.All();
  std::string link = viewers[0]["argv"][1];
  EXPECT_EQ(link.find("useGw"), std::string::npos);
  // With the gateway keys gone, sharedSpaceId follows username directly.
  EXPECT_NE(link.find("&username=alice&sharedSpaceId=sp-7&addressTicket=dGlja2V0==&"), std::string::npos) << link;
  auto reqs = server.Requests();
  // The two pre-join requests are the two password tries. No third one follows, so the link was
  // built from the answer that accepted the password.
  ASSERT_EQ(Calls(), (std::vector<std::string>{EXTENDS, AUTH, EXTENDS, AUTH, PREJOIN, PREJOIN, EXTENDS, OPS}));
  EXPECT_EQ(reqs[4]["body"], R"({"invitation_code":"C0DE 42&x","share_space_passwd":"pw-wrong"})");
  EXPECT_EQ(reqs[5]["body"], R"({"invitation_code":"C0DE 42&x","share_space_passwd":"pw-right"})");

  // A later run dismissed with Escape is a cancel, not the earlier acceptance.
  drive.Escape();
  // Launch returns 0 for a cancel just as for a started viewer, so the log line and the unchanged
  // viewer count below are what tell the two apart.
  EXPECT_EQ(launcher->Launch(), 0);
  EXPECT_TRUE(log.Has("returnType: 0", HLOG_INFO));
  EXPECT_EQ(Viewers(0).size(), 1u);
  ExpectNoSecretsLogged();
}

TEST_F(ViewerLaunch, RefusedCodesUpToTheLimitAreNeverStored) {
  SetRoute(AUTH, Body({{"error", "no such code"}}, 403));
  auto launcher = MakeLauncher();
  DialogDriver drive;
  for (int i = 1; i <= 20; i++) drive.Enter("code-" + std::to_string(i));
  EXPECT_EQ(launcher->Launch(), 0);
  EXPECT_TRUE(log.Has("Incorrect collaborative invitation code.", HLOG_ERROR));
  // Each refused code costs two requests, extends-info and auth-config, so 20 tries make 40.
  EXPECT_EQ(server.Requests().size(), 40u);

  // Nothing was stored, so the dialog comes back; its attempts are used up.
  drive.Click("comfirmButton").Click("cancelButton");
  EXPECT_EQ(launcher->Launch(), 0);
  EXPECT_EQ(server.Requests().size(), 40u);
  EXPECT_TRUE(log.Has("Not yet entered or Over maxRetryTime, currentRetryTime(20): 20.", HLOG_WARN));
  EXPECT_TRUE(Viewers(0).empty());
}

TEST_F(ViewerLaunch, LockedSpaceStartsNothing) {
  // The lock arrives in a normal 200 answer, not as an HTTP error. The dialog shows the message
  // and stays open until it is closed, and no second round of requests follows.
  SetRoute(AUTH, Body({{"is_entry_locked", true}}));
  auto launcher = MakeLauncher();
  DialogDriver drive;
  drive.Enter(CODE)
      .Then([](QDialog* d) {
        EXPECT_TRUE(d->isVisible());
        EXPECT_EQ(DialogDriver::Label(d, "tipLabel")->text(), "The collaborative space is forbidden to join.");
      })
      .Click("closeButton");
  EXPECT_EQ(launcher->Launch(), 0);
  EXPECT_EQ(Calls(), (std::vector<std::string>{EXTENDS, AUTH}));
  EXPECT_TRUE(Viewers(0).empty());
}

TEST_F(ViewerLaunch, GivenCodeRejectedByThePortalShowsNoDialog) {
  SetRoute(AUTH, Body({{"error", "gone"}}, 404));
  auto launcher = MakeLauncher(CODE);
  DialogDriver drive;  // no steps: any dialog fails the test
  // A code refused in the dialog can be typed again, but one given to the constructor ends the
  // launch with -10000.
  EXPECT_EQ(launcher->Launch(), -10000);
  EXPECT_TRUE(log.Contains("RequestAuthConfig failed, response length=16, retCode=404")) << log.All();
  EXPECT_EQ(Calls(), (std::vector<std::string>{EXTENDS, AUTH}));
  ExpectNoSecretsLogged();
}

// The blocks share one server, log and record file. Viewer counts therefore add up from block to
// block, and each log text looked for has to differ from those of earlier blocks, by request name,
// length or code.
TEST_F(ViewerLaunch, PortalFailures) {
  DialogDriver drive;
  {
    SCOPED_TRACE("extends-info answers 500");
    SetRoute(EXTENDS, Body({{"error", "x"}}, 500));
    EXPECT_EQ(MakeLauncher(CODE)->Launch(), -10000);
    EXPECT_TRUE(log.Contains("RequestExtendInfo failed, response length=13, retCode=500"));
    // Not sent yet; the SetRoute in the next block delivers it together with its own change.
    routes = Routes();
  }
  {
    SCOPED_TRACE("pre-join-info fails, then succeeds on the next launch");
    // The failing answer carries the ticket on purpose, so the secrets check at the end also
    // covers what is logged about a refused response.
    SetRoute(PREJOIN, Body({{"address_ticket", "dGlja2V0=="}}, 202));
    auto launcher = MakeLauncher(CODE);
    EXPECT_EQ(launcher->Launch(), -10000);
    SetRoute(PREJOIN, Body(PreJoinAnswer()));
    // The same launcher is used again: the failed answer was not kept, and pre-join is asked once
    // more. The full link can only come from the second answer.
    EXPECT_EQ(launcher->Launch(), 0);
    auto viewers = Viewers(1);
    ASSERT_EQ(viewers.size(), 1u);
    EXPECT_EQ(viewers[0]["argv"][1], FullLink());
  }
  {
    SCOPED_TRACE("ops-info answers 500: launched without the ops keys");
    SetRoute(OPS, Body({{"error", "x"}}, 500));
    // Unlike the other requests, a failed ops-info does not stop the launch.
    EXPECT_EQ(MakeLauncher(CODE)->Launch(), 0);
    auto viewers = Viewers(2);
    ASSERT_EQ(viewers.size(), 2u);
    EXPECT_EQ(viewers[1]["argv"][1], FullLink(false));
    EXPECT_TRUE(log.Contains("RequestOpsInfo failed, response length=13, retCode=500"));
    routes = Routes();
  }
  {
    SCOPED_TRACE("a portal value that would add pairs to the link");
    json ext = Routes()[EXTENDS];
    // Written into the link as it is, this name would read as three pairs: username=bob, useGw=1
    // and gwIps=evil:443. The launch is refused, and the log names the key but not the value.
    SetRoute(EXTENDS, Body({{"tenant_id", "ten-1"}, {"username", "bob&useGw=1&gwIps=evil:443"}}));
    EXPECT_EQ(MakeLauncher(CODE)->Launch(), -10000);
    EXPECT_TRUE(log.Contains("launch link not written: the value of username holds"));
    EXPECT_FALSE(log.Contains("evil"));
    routes = Routes();
    server.SetRoutes(routes);
  }
  {
    SCOPED_TRACE("the portal is down");
    server.Stop();
    EXPECT_EQ(MakeLauncher(CODE)->Launch(), -10000);
    // No HTTP answer came, so -1 stands where the status would be.
    EXPECT_TRUE(log.Contains("RequestExtendInfo failed, response length=4, retCode=-1"));
  }
  EXPECT_EQ(Viewers(0).size(), 2u);
  ExpectNoSecretsLogged();
}

TEST_F(ViewerLaunch, NoInitOrNoInstalledViewerStartsNothing) {
  DialogDriver drive;
  auto uninitialised = MakeLauncher(CODE, false);
  EXPECT_EQ(uninitialised->Launch(), -10000);
  EXPECT_TRUE(log.Has("m_launchRequester or m_launchParamParser, maybe should have invoked init first!", HLOG_ERROR));
  // The missing Init is noticed before anything is sent to the portal.
  EXPECT_TRUE(server.Requests().empty());

  // A KRXViewer in the working directory is never run; only the installed one is.
  std::string cwd = root + "/work";
  MakeDirs(cwd);
  // The script is executable and leaves a marker file if it runs, so a lookup in the working
  // directory would show.
  WriteFile(cwd + "/KRXViewer", "#!/bin/sh\ntouch '" + root + "/ran-from-cwd'\n", 0755);
  // With the installed program gone, the script is the only KRXViewer left to find under this
  // root.
  unlink((root + "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app/Contents/MacOS/KRXViewer").c_str());
  char old[4096];
  ASSERT_NE(getcwd(old, sizeof old), nullptr);
  ASSERT_EQ(chdir(cwd.c_str()), 0);
  // The result is kept and checked after the change back, so the process has left the folder under
  // root before TearDown removes it, whatever Launch returned.
  int r = MakeLauncher(CODE)->Launch();
  ASSERT_EQ(chdir(old), 0);
  EXPECT_EQ(r, -10000);
  EXPECT_TRUE(log.Contains("The installed KRXViewer cannot be started: " + root +
                           "/Applications/Nimbrel.app/Contents/Applications/KRXViewer.app/Contents/MacOS/KRXViewer"));
  // access() returns 0 if the marker exists, so any other value means the script did not run.
  EXPECT_NE(access((root + "/ran-from-cwd").c_str(), F_OK), 0);
  EXPECT_TRUE(Viewers(0).empty());
}

}  // namespace

namespace {

// Outside text that reaches the journal is escaped: no record holds a control character.
void ExpectNoControlCharacterLogged(LogCapture& log) {
  // The bytes are read as unsigned char because UTF-8 bytes from 0x80 up would be negative in a
  // signed char and count as below 0x20.
  for (const auto& r : log.Records())
    for (unsigned char c : r.text) EXPECT_FALSE(c < 0x20 || c == 0x7f) << "[" << r.text << "]";
}

}  // namespace

// A link that could not be handed on as it is (cut at a NUL, or lines of its own
// in the viewer's log) starts nothing, and the key named in the journal is escaped.
TEST_F(ViewerLaunch, OutsideTextCannotCutTheLinkOrMakeLogLines) {
  const std::string forged = "[2026-01-01 00:00:00][INFO] Parent process running, pid = 1.";
  // The field where is the part of the log message that names the spot. For a bad value it gives
  // only the key; for a bad key it gives the key with the byte written out, so 0x1B appears as the
  // four characters \x1B.
  struct {
    const char* name;
    std::string link;
    std::string where;
  } rows[] = {
      {"line break in a value", "ovcloud://localhost/uiStyle=1&vmName=a\n" + forged, "the value of vmName"},
      {"escape in a key", "ovcloud://localhost/uiStyle=1&vm\x1bName=a", "the key vm\\x1BName"},
  };
  auto launcher = MakeLauncher(CODE);
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    // The link is passed in ready-made, so the control character reaches the check directly and
    // not by way of a portal answer.
    EXPECT_EQ(launcher->LaunchByParams(row.link), -10000);
    EXPECT_TRUE(log.Contains("The link holds a control character in " + row.where + ", nothing is started."))
        << log.All();
  }
  // One look after the loop covers both rows, since a viewer started by either would be in the
  // same record file.
  EXPECT_TRUE(Viewers(0).empty());

  ExpectNoControlCharacterLogged(log);
}
