// Session logic against the scripted portal, observed through a subclass that
// records every hook, the viewer host's messages and the recorded waits.
#include <gtest/gtest.h>

#include <algorithm>
#include <mutex>
#include <thread>

#include "HSharedMetrics.h"
#include "HSharedMsgTypes.h"
#include "HSharedProcess.h"
#include "HSharedUIConfigInfo.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace session_test {

// One recorded call: name is the number the Recorder gives the hook, arg its argument as text.
// Comparison covers both, so whole vectors can be checked for order and content at once.
struct Hook {
  std::string name;
  std::string arg;
  bool operator==(const Hook& o) const { return name == o.name && arg == o.arg; }
};
std::ostream& operator<<(std::ostream& os, const Hook& h) { return os << h.name << "(" << h.arg << ")"; }

// Replaces the user interface side of HSharedProcess: an override notes its call and returns, so
// the base behaviour of these methods does not run. Calls can arrive from the detached refresh
// thread as well as from the test, so hooks is reached only under m.
class Recorder : public HSharedProcess {
public:
  void ShowJoinerTipSymbol(bool isAdded, const _HJoiner& j) override
  {
    // Both values in one text: isAdded prints as 0 or 1, so a joiner at endpoint 2 that has left
    // gives "0,2".
    Add("4", std::to_string(isAdded) + "," + std::to_string(j.endPoint));
  }
  void SaveResponseData(const std::string& data) override { Add("6", data); }
  void DeleteSharedUI() override { Add("7"); }
  void GotoUserConfig() override { Add("8"); }
  void GotoSharedDesktop() override { Add("9"); }
  void ShowSmartBallSymbol() override { Add("10"); }
  void UpdateUIJoinerListSymbol() override { Add("11"); }
  void UpdateJoinerListMsgSymbol() override { Add("12"); }
  void UpdateInputCtlForAnonymousSymbol() override { Add("13"); }
  void NotifyAddedJoinerSymbol(const _HJoiner& j) override { Add("14", std::to_string(j.endPoint)); }
  void StartSharedDesktopSymbol(const bool& ok) override { Add("15", ok ? "true" : "false"); }
  void StopSharedDesktopSymbol(const bool& ok) override { Add("16", ok ? "true" : "false"); }
  void StopRemoteAssistanceSymbol(const std::string& reason) override { Add("17", reason); }
  int UpdateSharedConfig(const std::string&) override
  {
    Add("18");
    // Non-zero makes the start of remote assistance fail at this step; see the end of
    // RemoteAssistanceStartStopAndGrab.
    return configResult;
  }
  int CreateRemoteAssistance(const std::string&) override
  {
    Add("19");
    return 0;
  }

  std::vector<Hook> Hooks()
  {
    std::lock_guard<std::mutex> l(m);
    return hooks;
  }
  size_t Count(const std::string& name)
  {
    size_t n = 0;
    for (const Hook& h : Hooks()) n += h.name == name;
    return n;
  }
  void Clear()
  {
    std::lock_guard<std::mutex> l(m);
    hooks.clear();
  }
  // Waits for the detached list refreshes this test started.
  bool WaitRefresh(size_t n = 1)
  {
    // Hook 11 comes with a successful refresh, so its count since the last Clear() tells how many
    // have got through. A failed query never makes the call, so n has to count successes only.
    return WaitUntil([&] { return Count("11") >= n; });
  }
  int configResult = 0;

private:
  void Add(const std::string& n, const std::string& a = "")
  {
    std::lock_guard<std::mutex> l(m);
    hooks.push_back({n, a});
  }
  std::mutex m;
  std::vector<Hook> hooks;
};

// Recorded waits, with the shared-space id seen at each.
std::mutex g_sleepMutex;
std::vector<int> g_sleeps;
// Runs parallel to g_sleeps: entry i is the id the model held during wait i. Both are filled and
// cleared together under g_sleepMutex.
std::vector<std::string> g_idAtSleep;
// Takes the place of the real sleep, so waits of several seconds cost the tests no time. Reading
// the id here shows whether the model was changed before or after the wait.
void RecordSleep(int ms)
{
  std::lock_guard<std::mutex> l(g_sleepMutex);
  g_sleeps.push_back(ms);
  g_idAtSleep.push_back(HSharedUIInfo::GetInstance()->SharedSpaceInfo().shareSpaceId);
}
void ClearSleeps()
{
  std::lock_guard<std::mutex> l(g_sleepMutex);
  g_sleeps.clear();
  g_idAtSleep.clear();
}

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

std::vector<std::string> Metrics(LogCapture& log)
{
  std::vector<std::string> out;
  for (const auto& r : log.Records())
    if (r.isMetrics) out.push_back(r.text);
  return out;
}

int MetricsCode(const std::string& text) { return Json::parse(text)["args"].value("code", -1); }

class SessionTest : public ::testing::Test {
protected:
  // One portal for the suite: its PKI and start-up are the slow part.
  static void SetUpTestSuite() { portalPtr = new Portal; }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }

  void SetUp() override
  {
    // A fatal failure here skips the test body, so no test runs against a portal that did not
    // start.
    ASSERT_TRUE(portal.ok);
    HSharedProcess::SetSleepFunction(RecordSleep);
    ClearSleeps();
    HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
    standard = JoinerList({JoinerJson("PUBLISHER", 1, "pat"), JoinerJson("SUBSCRIBER", 2, "sam"),
                           JoinerJson("SUBSCRIBER", 3, "alice")});
    // The portal is shared by the whole suite, so routes left by an earlier test are dropped
    // before the default answers go in. A test replaces a default by routing the same key again.
    // The request record is cleared last for the same reason.
    portal.routes = Json::object();
    portal.Route("GET " + SpacePath("/joiner"), Answer(200, standard));
    portal.Route("DELETE " + SpacePath(), Answer(200, "{}"));
    portal.Route("DELETE " + SpacePath("/joiner"), Answer(200, "{}"));
    portal.Route("POST " + SpacePath("/notification"), Answer(200, "{}"));
    portal.ClearRecord();
  }
  void TearDown() override { HSharedProcess::SetSleepFunction(nullptr); }

  // Logs in with the given role and own endpoint and restores the three standard joiners, which
  // earlier rows may have removed or replaced.
  void Session(HRoles role, int me)
  {
    SetSession(portal.base, role, me);
    Model()->UpdateJoinerList(standard);
  }

  static Portal* portalPtr;
  // Bound when each fixture is constructed, which gtest does after SetUpTestSuite(), so portalPtr
  // is set by then.
  Portal& portal = *portalPtr;
  Host host;
  std::string standard;
};
Portal* SessionTest::portalPtr = nullptr;

TEST_F(SessionTest, ParticipantRefreshReadsTheAnonymousClaim)
{
  const std::string allowed = MakeToken({{"sub", "guest"}, {"anonymousKeyboardMouseCtl", true}}, true);
  const std::string denied = MakeToken({{"sub", "guest"}, {"anonymousKeyboardMouseCtl", false}}, true);
  ASSERT_EQ(std::count(allowed.begin(), allowed.end(), '.'), 2) << allowed;
  // Cuts out the payload between the first and the last dot: in aa.bbb.cc the dots are at 2 and 6,
  // so three characters are taken from index 3.
  const std::string mid = allowed.substr(allowed.find('.') + 1, allowed.rfind('.') - allowed.find('.') - 1);
  // The characters - and _ belong to the URL form of base64 and not to the standard one. Without
  // them in the payload, the first row might pass with a plain base64 decoder too.
  ASSERT_NE(mid.find('-'), std::string::npos);
  ASSERT_NE(mid.find('_'), std::string::npos);

  struct Case {
    const char* name;
    std::string token;
    bool anonymous;
    bool wantEnabled;  // the model's flag afterwards (preset to true)
    bool wantHook13;
  } cases[] = {
      {"claim allows, url alphabet", allowed, true, true, false},
      {"claim forbids", denied, true, false, true},
      {"no dot: the whole token", "eyJhbm9ueW1vdXNLZXlib2FyZE1vdXNlQ3RsIjp0cnVlfQ", true, true, false},
      {"payload not decodable", "a.%%%%.b", true, false, true},
      {"not anonymous: token never read", denied, false, true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetSession(portal.base, HROLE_SUBSCRIBER, 3, c.token);
    // Preset to true so that false can only come from the refresh, and so that the row for a named
    // participant shows the flag left untouched.
    Model()->SetAnonymousInputCtlEnable(true);
    portal.Route("GET " + SpacePath("/joiner"),
                 Answer(200, JoinerList({JoinerJson("PUBLISHER", 1, "pat"), JoinerJson("SUBSCRIBER", 3, "guest",
                                                                                       c.anonymous)})));
    host.host->ClearSent();
    Recorder p;
    EXPECT_TRUE(p.UpdateJoinerList());
    EXPECT_EQ(Model()->JoinerList().size(), 2u);
    EXPECT_EQ(Model()->IsAnonymous(), c.anonymous);
    EXPECT_EQ(Model()->IsAnonymousInputCtlEnable(), c.wantEnabled);
    std::vector<Hook> want;
    // Hook 13 and its host message come only when the claim does not grant input, an undecodable
    // payload included, and the hook comes before the list update.
    if (c.wantHook13) want.push_back({"13", ""});
    want.push_back({"11", ""});
    EXPECT_EQ(p.Hooks(), want);
    const auto types = host.Types();
    EXPECT_EQ(std::count(types.begin(), types.end(), HMSG_INPUT_ANONYMOUS_WITHOUT_PERMISSION), c.wantHook13 ? 1 : 0);
  }

  // A failed query leaves the list and the UI as they were.
  SetSession(portal.base, HROLE_SUBSCRIBER, 3);
  Model()->UpdateJoinerList(standard);
  portal.Route("GET " + SpacePath("/joiner"), Answer(500, R"({"error_code":"x"})"));
  LogCapture log;
  Recorder p;
  EXPECT_FALSE(p.UpdateJoinerList());
  EXPECT_EQ(Model()->JoinerList().size(), 3u);
  EXPECT_TRUE(p.Hooks().empty());
  EXPECT_FALSE(log.Contains("tok-SECRET"));
}

// A participant query still out when its session ends: the reply, anonymous
// guest and all, finds the next session's model and leaves it as it is.
TEST_F(SessionTest, AParticipantReplyOfAnEndedSessionIsDropped)
{
  const std::string denied = MakeToken({{"sub", "guest"}, {"anonymousKeyboardMouseCtl", false}}, true);
  SetSession(portal.base, HROLE_SUBSCRIBER, 3, denied);
  portal.ClearRecord();
  portal.Route("GET " + SpacePath("/joiner"),
               Answer(200, JoinerList({JoinerJson("PUBLISHER", 1, "pat"), JoinerJson("SUBSCRIBER", 3, "guest", true)}),
                      0.5));
  host.host->ClearSent();
  Recorder p;
  // Preset to true, so the false checked below has to be the return value of the dropped query.
  bool taken = true;
  std::thread query([&p, &taken] { taken = p.UpdateJoinerList(); });
  // Only when the portal has seen the request does the query belong to the old session. A reset
  // before that point would test nothing, as the query would start in the new one.
  ASSERT_TRUE(portal.WaitFor("GET", SpacePath("/joiner"), 1));
  Model()->ResetSession();  // the next session's load
  query.join();
  EXPECT_FALSE(taken);
  EXPECT_TRUE(Model()->JoinerList().empty());
  EXPECT_FALSE(Model()->IsAnonymous());
  EXPECT_TRUE(p.Hooks().empty());
  const auto types = host.Types();
  // With this token an accepted reply would send the message once, as the row "claim forbids"
  // shows in the test above.
  EXPECT_EQ(std::count(types.begin(), types.end(), HMSG_INPUT_ANONYMOUS_WITHOUT_PERMISSION), 0);
}

TEST_F(SessionTest, SharingResultAndTheCancelAndExitMatrices)
{
  {
    Recorder p;
    Model()->SetIsRemoteAssistance(true);
    // A start result is passed to hook 15 whether true or false and leaves the assistance flag
    // alone; a successful end goes to hook 16 and clears it. Another type, or text that is not
    // JSON, reaches no hook.
    p.CheckSharedResult(R"({"type":"start","result":true})");
    p.CheckSharedResult(R"({"type":"start","result":false})");
    EXPECT_TRUE(Model()->IsRemoteAssistance());
    p.CheckSharedResult(R"({"type":"end","result":true})");
    EXPECT_FALSE(Model()->IsRemoteAssistance());
    p.CheckSharedResult(R"({"type":"pause","result":true})");
    p.CheckSharedResult("not json");
    EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"15", "true"}, {"15", "false"}, {"16", "true"}}));
  }

  // The collaboration's operator is endpoint 2 in seize mode, so recovering it sends 0x1322.
  struct Case {
    const char* name;
    bool cancel;
    HRoles me;
    int myEndPoint;
    // The endpoint named in the message. 1, 2 and 3 are in the standard list; 9 is not, and its
    // tip carries endpoint 0 because no joiner is found.
    int joiner;
    int removeCode;        // 0: none
    const char* tip;       // hook 4's argument, or null
    // True only where the viewer is the publisher and the leaving joiner is the operator. Endpoint
    // 2 leaving in front of a subscriber, or endpoint 3 in front of the publisher, recovers
    // nothing.
    bool recover;
  } cases[] = {
      {"cancel: publisher sees itself", true, HROLE_PUBLISHER, 1, 1, 8003, nullptr, false},
      {"cancel: publisher sees the operator", true, HROLE_PUBLISHER, 1, 2, 0, "0,2", true},
      {"cancel: subscriber sees the publisher", true, HROLE_SUBSCRIBER, 3, 1, 8003, nullptr, false},
      {"cancel: subscriber sees itself", true, HROLE_SUBSCRIBER, 3, 3, 8003, nullptr, false},
      {"cancel: subscriber sees another", true, HROLE_SUBSCRIBER, 3, 2, 0, "0,2", false},
      {"cancel: unknown endpoint", true, HROLE_SUBSCRIBER, 3, 9, 0, "0,0", false},
      {"exit: publisher sees the operator", false, HROLE_PUBLISHER, 1, 2, 0, "0,2", true},
      {"exit: publisher sees another", false, HROLE_PUBLISHER, 1, 3, 0, "0,3", false},
      {"exit: subscriber sees the publisher", false, HROLE_SUBSCRIBER, 3, 1, 8001, nullptr, false},
      {"exit: subscriber sees another", false, HROLE_SUBSCRIBER, 3, 2, 0, nullptr, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Session(c.me, c.myEndPoint);
    _HCollaborationInfo info = Model()->CollaborationInfo();
    // Set after Session() and before ClearSent(), so every row starts with endpoint 2 in control
    // and only the messages of the call below are counted.
    info.operatorEndPoint = 2;
    info.inputMode = HINPUT_SEIZE_MODE;
    Model()->SetCollaborationInfo(info);
    host.host->ClearSent();
    LogCapture log;
    Recorder p;
    const std::string body = Json{{"action", c.cancel ? "CANCEL" : "LEAVE_WITH_ERROR"}, {"endPoint", c.joiner},
                                  {"reason", "r"}}
                                 .dump();
    if (c.cancel) {
      p.CancelSharedSubscribe(body);
    } else {
      p.AbnormalExitSharedSpace(body);
    }
    // The refresh runs on a detached thread that may still use p, so the row waits for it before
    // comparing hooks and before p goes out of scope.
    ASSERT_TRUE(p.WaitRefresh());
    std::vector<Hook> want;
    if (c.tip) want.push_back({"4", c.tip});
    want.push_back({"11", ""});
    EXPECT_EQ(p.Hooks(), want);
    int removed = 0;
    int recovered = 0;
    for (const auto& m : host.host->Sent()) {
      if (m.header.type == HMSG_SHAREDUI_UIQT_REMOVE_HIMSELF) removed = Json::parse(m.Text())["errorCode"];
      recovered += m.header.type == HMSG_INPUT_SEIZE_PERMISSION;
    }
    EXPECT_EQ(removed, c.removeCode);
    EXPECT_EQ(recovered, c.recover ? 1 : 0);
    EXPECT_TRUE(log.Contains(std::string("action: ") + (c.cancel ? "CANCEL" : "LEAVE_WITH_ERROR") +
                             ", endPoint: " + std::to_string(c.joiner) + ", reason: r"));
  }

  Recorder p;
  p.CancelSharedSubscribe("");
  p.AbnormalExitSharedSpace("");
  EXPECT_TRUE(p.Hooks().empty());
}

TEST_F(SessionTest, RemoteAssistanceStartStopAndGrab)
{
  Session(HROLE_PUBLISHER, 1);
  Recorder p;
  const std::string start = R"({"share_space_id":"ra-1"})";

  // No stop pending: one 3 s wait, and the id is stored only after it.
  p.StartRemoteAssistance(start);
  EXPECT_EQ(g_sleeps, std::vector<int>{3000});
  EXPECT_EQ(g_idAtSleep, std::vector<std::string>{kSpace});
  EXPECT_EQ(Model()->SharedSpaceInfo().shareSpaceId, "ra-1");
  EXPECT_TRUE(Model()->IsRemoteAssistance());
  EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"18", ""}, {"19", ""}}));

  // A stop outside collaboration only logs.
  p.Clear();
  host.host->ClearSent();
  {
    LogCapture log;
    p.StopRemoteAssistance(R"({"reason":"USER"})");
    EXPECT_TRUE(log.Has("No collaboration, isSynergy: 0", HLOG_WARN));
    EXPECT_TRUE(p.Hooks().empty());
    EXPECT_TRUE(host.host->Sent().empty());
  }

  // A stop in collaboration without an "end": the next start polls 50 times, then waits 3 s.
  Model()->SetIsSynergy(true);
  p.StopRemoteAssistance(R"({"reason":"USER"})");
  EXPECT_EQ(host.Types(), (std::vector<int>{HMSG_SHAREDUI_CLOSE_SHARED_SPACE, HMSG_SHAREDUI_PLATFORM_END_SHARED}));
  EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"17", "USER"}}));
  ClearSleeps();
  p.StartRemoteAssistance(start);
  // Fifty polls of 100 ms and the usual 3000 ms make 8000 ms in total, all recorded and none of it
  // slept. The polls are bounded, so a start gets to its 3 s wait even if the end result never
  // arrives.
  std::vector<int> want(50, 100);
  want.push_back(3000);
  EXPECT_EQ(g_sleeps, want);

  // A stop the ended session still waited for: the next session's first start waits its 3 s only.
  p.StopRemoteAssistance(R"({"reason":"USER"})");
  // Drops the pending stop; without it the start below would record the fifty polls again.
  p.ForgetSession();
  ClearSleeps();
  p.StartRemoteAssistance(start);
  EXPECT_EQ(g_sleeps, std::vector<int>{3000});

  // The "end" result clears the pending stop.
  Model()->SetIsSynergy(true);
  p.StopRemoteAssistance(R"({"reason":"USER"})");
  p.CheckSharedResult(R"({"type":"end","result":true})");
  ClearSleeps();
  p.Clear();
  // A failing configuration step: hook 18 is made, hook 19 is not, and the failure is reported to
  // the portal.
  p.configResult = 1;
  Model()->SetIsRemoteAssistance(true);
  portal.ClearRecord();
  p.StartRemoteAssistance(start);
  EXPECT_EQ(g_sleeps, std::vector<int>{3000});
  EXPECT_EQ(p.Hooks(), ((std::vector<Hook>{{"18", ""}})));
  auto notes = portal.Requests("POST", SpacePath("/notification"));
  ASSERT_EQ(notes.size(), 0u) << "the id changed to ra-1";
  // The id is stored before the configuration step, so the error report is addressed to the new
  // space and not the old one.
  notes = portal.Requests("POST", "/v2/access/share-spaces/ra-1/notification");
  ASSERT_EQ(notes.size(), 1u);
  EXPECT_EQ(Json::parse(notes[0]["body"].get<std::string>()),
            (Json{{"action", "REMOTE_ASSISTANCE_ERROR"}, {"reason", "GET_SHARED_CONFIG_FAIL"}}));
}

TEST_F(SessionTest, GrabRemovesEverySubscriber)
{
  // Only the publisher: nobody removed, the list still refreshed and the grab reported.
  Session(HROLE_PUBLISHER, 1);
  Model()->UpdateJoinerList(JoinerList({JoinerJson("PUBLISHER", 1, "pat")}));
  {
    Recorder p;
    LogCapture log;
    p.GrabRemoteAssistance();
    EXPECT_TRUE(log.Has("No start remote assistance.", HLOG_INFO));
    EXPECT_TRUE(p.Hooks().empty());
    // Without the flag a grab only logs; with it the same call goes through, even with nobody to
    // remove.
    Model()->SetIsRemoteAssistance(true);
    p.GrabRemoteAssistance();
    // Compared without WaitRefresh(): a grab has made its hook 11 by the time it returns.
    EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"11", ""}}));
    const auto notes = portal.Requests("POST", SpacePath("/notification"));
    ASSERT_EQ(notes.size(), 1u);
    EXPECT_EQ(Json::parse(notes[0]["body"].get<std::string>()), (Json{{"action", "GRAB_REMOTE_SHARE_SPACE_SUCCESS"}}));
    EXPECT_TRUE(portal.Requests("DELETE", SpacePath("/joiner")).empty());
  }

  Model()->UpdateJoinerList(standard);
  Model()->SetIsRemoteAssistance(true);
  host.host->ClearSent();
  portal.ClearRecord();
  LogCapture log;
  Recorder p;
  p.GrabRemoteAssistance();
  // The DELETE requests can arrive after the call returns and in either order, hence the wait for
  // two and the sort before comparing.
  ASSERT_TRUE(portal.WaitFor("DELETE", SpacePath("/joiner"), 2));
  std::vector<std::string> removed;
  for (const Json& r : portal.Requests("DELETE", SpacePath("/joiner"))) removed.push_back(r["path"]);
  std::sort(removed.begin(), removed.end());
  EXPECT_EQ(removed, (std::vector<std::string>{SpacePath("/joiner?connect_id=c2"), SpacePath("/joiner?connect_id=c3")}));
  // The portal still answers list queries with all three joiners, so the single entry shows that
  // the subscribers were removed from the model itself.
  ASSERT_EQ(Model()->JoinerList().size(), 1u);
  EXPECT_EQ(Model()->JoinerList().front().endPoint, 1);
  const auto types = host.Types();
  EXPECT_EQ(std::count(types.begin(), types.end(), HMSG_SHAREDUI_REMOVE_JOINER), 2);
  EXPECT_EQ(std::count(types.begin(), types.end(), HMSG_QOR_REMOVE_USER), 2);
  const auto metrics = Metrics(log);
  ASSERT_EQ(metrics.size(), 2u);
  EXPECT_EQ(MetricsCode(metrics[0]), 4);
  EXPECT_TRUE(log.Contains("Remote joiner, role is SUBSCRIBER, endPoint = 3"));
}

TEST_F(SessionTest, CreationResults)
{
  struct Case {
    int status;
    const char* body;
    // 0 is success, 2 the one error code that is told apart, 1 any other failure including an
    // empty body. Status decides success: 200 with an empty body still counts and hands the empty
    // text to hook 6.
    int want;
  } cases[] = {
      {200, R"({"share_space_id":"new-1","share_space_name":"Room","share_space_passwd":"PW-99"})", 0},
      {500, R"({"error_code":"QEL.00060145"})", 2},
      {500, R"({"error_code":"QEL.00060146"})", 1},
      {500, "", 1},
      {200, "", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.body);
    Session(HROLE_PUBLISHER, 1);
    portal.Route("POST /v2/access/share-spaces", Answer(c.status, c.body));
    LogCapture log;
    Recorder p;
    EXPECT_EQ(p.CreateSharedSpace(), c.want);
    EXPECT_FALSE(log.Contains("PW-99"));
    if (c.want == 0) {
      EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"6", c.body}}));
    } else {
      EXPECT_TRUE(p.Hooks().empty());
      EXPECT_EQ(Model()->SharedSpaceInfo().shareSpaceId, kSpace);
    }
  }
  // The last row succeeded with an empty body, so the stored id was replaced by an empty one.
  EXPECT_EQ(Model()->SharedSpaceInfo().shareSpaceId, "");
}

TEST_F(SessionTest, CloseByRole)
{
  struct Case {
    HRoles role;
    std::vector<int> messages;
    // Whether the space itself is deleted at the portal. A subscriber only leaves, through three
    // host messages; the publisher and a user without a role delete the space and send none.
    bool deleted;
    int code;
  } cases[] = {
      {HROLE_SUBSCRIBER, {HMSG_SHAREDUI_REMOVE_JOINER, HMSG_QOR_REMOVE_USER, HMSG_TOPMENU_DISCONNECT}, false, 2},
      {HROLE_PUBLISHER, {}, true, 1},
      {HROLE_NONE, {}, true, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.role);
    Session(c.role, c.role == HROLE_SUBSCRIBER ? 3 : 1);
    _HCollaborationInfo info = Model()->CollaborationInfo();
    // Starts in share mode so that the publisher's return to seize mode is visible; for the other
    // roles the mode has to stay as it is.
    info.inputMode = HINPUT_SHARE_MODE;
    Model()->SetCollaborationInfo(info);
    host.host->ClearSent();
    portal.ClearRecord();
    LogCapture log;
    Recorder p;
    p.CloseSharedUI();
    EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"7", ""}}));
    EXPECT_EQ(host.Types(), c.messages);
    EXPECT_EQ(portal.Requests("DELETE", SpacePath()).size(), c.deleted ? 1u : 0u);
    EXPECT_EQ(Model()->CollaborationInfo().inputMode, c.role == HROLE_PUBLISHER ? HINPUT_SEIZE_MODE : HINPUT_SHARE_MODE);
    const auto metrics = Metrics(log);
    ASSERT_EQ(metrics.size(), 1u);
    EXPECT_EQ(MetricsCode(metrics[0]), c.code);
    EXPECT_EQ(Json::parse(metrics[0])["args"]["object"], kSpace);
    if (c.deleted) {
      EXPECT_TRUE(log.Contains("Quit Shared Desktop, httpCode: 200, errorStr: "));
    }
  }
}

TEST_F(SessionTest, SubscriberLoginInItsOrder)
{
  Session(HROLE_SUBSCRIBER, 3);
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.sharedScreenId = 7;
  info.screenDetails[0].w = 2560;
  info.screenDetails[0].h = 1440;
  // Entry 3 gets a width of its own, so sending it instead of entry 0 would show as 800 in the
  // message.
  info.screenDetails[3].w = 800;
  Model()->SetCollaborationInfo(info);
  portal.Route("GET " + SpacePath(), Answer(200, R"({"share_space_id":"sp1","share_space_name":"Room 2",)"
                                                 R"("share_space_passwd":"PW-77"})"));
  host.host->ClearSent();
  LogCapture log;
  Recorder p;
  p.LoginForSubscriber();
  // The refresh is detached, and its hook 11 is the last one expected, so the hook list is
  // complete only after this wait.
  ASSERT_TRUE(p.WaitRefresh());
  EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"14", "3"}, {"12", ""}, {"9", ""}, {"11", ""}}));
  EXPECT_EQ(host.Types(), (std::vector<int>{HMSG_LOG_UPLOAD, HMSG_SHAREDUI_RECEIVE_EXT_INFO, HMSG_SHAREDUI_COLOR_FORMAT}));
  // Index 7 is no monitor: entry 0's size goes out.
  const auto sent = host.host->Sent();
  EXPECT_EQ(sent[1].header.dstModule, 0x300bu);
  EXPECT_EQ(Json::parse(sent[1].Text()), (Json{{"w", 2560}, {"h", 1440}, {"receiveMsgType", "publisherSharedScreenInfo"}}));
  EXPECT_EQ(Model()->SharedSpaceInfo().shareSpaceName, "Room 2");
  const auto metrics = Metrics(log);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(MetricsCode(metrics[0]), 3);
  EXPECT_FALSE(log.Contains("PW-77"));

  // A failed query stops after the log; a publisher never asks.
  for (HRoles role : {HROLE_SUBSCRIBER, HROLE_PUBLISHER}) {
    Session(role, 3);
    portal.Route("GET " + SpacePath(), Answer(500, "{}"));
    portal.ClearRecord();
    host.host->ClearSent();
    Recorder q;
    q.LoginForSubscriber();
    EXPECT_TRUE(q.Hooks().empty());
    EXPECT_TRUE(host.host->Sent().empty());
    EXPECT_EQ(portal.Requests("GET", SpacePath()).size(), role == HROLE_SUBSCRIBER ? 1u : 0u);
  }
}

TEST_F(SessionTest, PreLoginUserConfigSubscriptionAndKeepAlive)
{
  Session(HROLE_PUBLISHER, 1);
  Recorder p;
  p.LoadPreLoginInfo(R"({"role":2,"ClientUserInfo":{"userName":"zoe","languageType":2}})");
  EXPECT_EQ(Model()->UserName(), "zoe");
  EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"10", ""}}));
  Session(HROLE_PUBLISHER, 1);

  // The user configuration: stored on success, the settings opened either way.
  portal.Route("GET /v2/access/share-spaces/config/user-config",
               Json::array({Answer(200, R"({"share_space_user_config":{"share_space_name":"Mine"}})"),
                            Answer(500, R"({"share_space_user_config":{"share_space_name":"Lost"}})")}));
  p.Clear();
  p.UpdateUserConfig();
  // The portal gives the array's answers in turn. The second one fails but still has a body with
  // the name Lost, so the unchanged name proves that a failed reply is not stored.
  EXPECT_EQ(HSharedUIConfigInfo::GetInstance()->UserConfigInfo().shareSpaceName, "Mine");
  p.UpdateUserConfig();
  EXPECT_EQ(HSharedUIConfigInfo::GetInstance()->UserConfigInfo().shareSpaceName, "Mine");
  EXPECT_EQ(p.Hooks(), (std::vector<Hook>{{"8", ""}, {"8", ""}}));

  portal.Route("GET /v2/access/share-spaces/subscribe/info",
               Json::array({Answer(200, R"({"desktop_subscription":true})"), Answer(500, "{}")}));
  // The start values differ so that a written value and an untouched one can be told apart:
  // desktop has to change to true, while user is not in the reply and keeps its own.
  bool desktop = false, user = true;
  EXPECT_TRUE(p.QuerySharedSubscribeInfo(desktop, user));
  EXPECT_TRUE(desktop);
  EXPECT_TRUE(user);  // absent: left alone
  desktop = false;
  EXPECT_FALSE(p.QuerySharedSubscribeInfo(desktop, user));
  EXPECT_FALSE(desktop);

  // One detached PUT per keep-alive call.
  portal.ClearRecord();
  portal.Route("PUT /v2/access/auth", Answer(200, "{}"));
  p.KeepAliveToken();
  p.KeepAliveToken();
  ASSERT_TRUE(portal.WaitFor("PUT", "/v2/access/auth", 2));
  // WaitFor() is satisfied by two requests; the extra 100 ms gives a surplus third one time to
  // arrive before the exact count.
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  EXPECT_EQ(portal.Requests("PUT", "/v2/access/auth").size(), 2u);
}

}  // namespace session_test
