// The client engine against the scripted HTTPS portal.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>

#include "HVellum.h"
#include "HWireKit.h"
#include "HZenoSeams.h"
#include "HZenoUpdate.h"
#include "ZenoHttpsFixture.h"

using zenotest::FakeNslookup;
using zenotest::LogCapture;
using zenotest::Portal;

namespace {

// Virtual time: sleeps advance it at once. A test may hold the sleeper at a
// chosen sleep number until it lets it go.
struct VirtualClock {
  // The counters are atomic because the test thread reads them while a sleeper adds to them. The
  // three hold fields below are guarded by the mutex instead.
  static std::atomic<int64_t> ms;
  static std::atomic<int> sleeps;
  static std::mutex m;
  static std::condition_variable cv;
  static int holdAt;  // the sleep number to stop before, 0 for none
  static bool held;
  static int heldAt;  // the sleep number the sleeper stopped before

  static int64_t Now() { return 1700000000 + ms / 1000; }
  // Takes its number first and can be held before its time is added. Held at sleep 480 of one
  // second each, the clock shows 479000 ms; it reaches 480000 once that sleep is let go.
  static void Sleep(int d) {
    int n = ++sleeps;
    {
      std::unique_lock<std::mutex> lock(m);
      // Compares for equality, so a hold set to a number already passed stops nothing. A test has
      // to set the hold before the sleeper gets there.
      if (n == holdAt) {
        held = true;
        heldAt = n;
        cv.notify_all();
        // Any change of holdAt releases the sleeper: a later number lets it run on to there, and 0
        // lets it go for good, as sleeps are counted from 1.
        cv.wait(lock, [n] { return holdAt != n; });
        held = false;
      }
    }
    ms += d;
    // A short real pause outside the lock, so that a loop of virtual sleeps leaves the other
    // threads time to run.
    std::this_thread::sleep_for(std::chrono::microseconds(200));
  }
  // Comparing heldAt matters after the hold was moved from 480 to 481: held may still be true from
  // the old stop, and without the comparison the wait would end before the sleeper had moved.
  // Gives false after 20 real seconds.
  static bool WaitHeld() {
    std::unique_lock<std::mutex> lock(m);
    return cv.wait_for(lock, std::chrono::seconds(20), [] { return held && heldAt == holdAt; });
  }
  // Changes the number under the lock and wakes both sides, since a held sleeper and a waiting
  // test share the one condition variable.
  static void HoldAt(int n) {
    std::lock_guard<std::mutex> lock(m);
    holdAt = n;
    cv.notify_all();
  }
};
std::atomic<int64_t> VirtualClock::ms{0};
std::atomic<int> VirtualClock::sleeps{0};
std::mutex VirtualClock::m;
std::condition_variable VirtualClock::cv;
int VirtualClock::holdAt = 0;
bool VirtualClock::held = false;
int VirtualClock::heldAt = 0;
const zeno::ClockHooks kVirtual = {VirtualClock::Now, VirtualClock::Sleep};

class ZenoPortal : public ::testing::Test {
protected:
  // The counters start from zero so that sleep numbers and elapsed time are exact in each case.
  // The engine's fields are set by hand instead of through start-up, so no thread runs until a
  // case starts one.
  void SetUp() override {
    VirtualClock::ms = 0;
    VirtualClock::sleeps = 0;
    VirtualClock::holdAt = 0;
    zeno::SetClockHooks(&kVirtual);
    dir_ = zenotest::MakeTempDir("zeno-engine");
    engine_.m_portalAddress = portal_.Url("");
    engine_.m_statusFilePath = dir_ + "/HUpdate_status.json";
    engine_.m_endpointType = ENDPOINT_CLIENT;
    engine_.m_accessToken = "tok-123";
  }
  void TearDown() override {
    // A sleeper still held has to be released first, or stopping the refresh thread would wait for
    // one that cannot move. The clock hooks go after that, when nothing sleeps through them any
    // more.
    VirtualClock::HoldAt(0);
    engine_.StopPxTokenThread();
    zeno::SetClockHooks(nullptr);
    HWire::SetUnreachableAddresses({});
    std::system(("rm -rf '" + dir_ + "'").c_str());
  }
  void Routes(const nlohmann::json& r) { portal_.server().SetRoutes(r); }
  std::vector<nlohmann::json> Requests() { return portal_.server().Requests(); }

  // Most fields carry the id, so that a mix-up of two records shows. The id should be a single
  // digit, as it completes the seconds: "1" gives 10:00:01.
  static VersionInfo Record(const std::string& id, UpdateStatus status) {
    VersionInfo v;
    v.id = id;
    v.packageName = "KRXClient_" + id + ".zip";
    v.packageVersion = "24.1." + id;
    v.currentVersion = "23.9." + id;
    v.internetDownloadUrl = "https://dl.krx.test:8443/pkg/" + id + ".zip";
    v.errorMsg = "err " + id;
    v.startTime = "2026-12-15 10:00:0" + id;
    v.endTime = "2026-12-15 11:00:0" + id;
    v.status = status;
    v.installScript = "install.sh";
    v.installTimes = 2;
    v.versionFlagInfo.krxType = 3;
    return v;
  }

  std::string dir_;
  Portal portal_;
  // Declared last and so destroyed first, while the portal it talks to is still there.
  HZenoUpdate engine_;
};

// Keeps the piece after the last line feed even when it is empty: "a\n" gives "a" and "". A header
// block that ended in a line feed would therefore fail the comparison.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t nl; (nl = text.find('\n', start)) != std::string::npos; start = nl + 1)
    out.push_back(text.substr(start, nl - start));
  out.push_back(text.substr(start));
  return out;
}

}  // namespace

TEST_F(ZenoPortal, HeaderBlockHoldsOnlyTheKnownIds) {
  // An empty id leaves its line out altogether, while the access token's line is sent even with no
  // value. The comparison also fixes the order of the lines.
  struct Case {
    const char *nimbrel, *tenant, *user, *token;
    std::vector<std::string> want;
  } cases[] = {
      {"", "", "", "tok",
       {"Content-Type: application/json", "charsets: utf-8", "X-Endpoint: KRXClient", "X-Access-Token: tok"}},
      {"", "", "", "",
       {"Content-Type: application/json", "charsets: utf-8", "X-Endpoint: KRXClient", "X-Access-Token: "}},
      {"n1", "t1", "CORP\\jo", "tok",
       {"Content-Type: application/json", "charsets: utf-8", "X-Endpoint: KRXClient", "X-Nimbrel-Id: n1",
        "X-Project-Id: t1", "X-Username: CORP\\jo", "X-Access-Token: tok"}},
      {"", "t1", "", "tok",
       {"Content-Type: application/json", "charsets: utf-8", "X-Endpoint: KRXClient", "X-Project-Id: t1",
        "X-Access-Token: tok"}},
  };
  for (const Case& c : cases) {
    engine_.m_nimbrelId = c.nimbrel;
    engine_.m_tenantId = c.tenant;
    engine_.m_userName = c.user;
    engine_.m_accessToken = c.token;
    EXPECT_EQ(Lines(engine_.PxHeader()), c.want);  // no final line feed: no empty last line
  }
}

TEST_F(ZenoPortal, ExtendsInfoFillsTheIdsOfLaterRequests) {
  Routes({{"GET /v2/access/client/extends-info",
           {{"status", 200}, {"body", R"({"username":"CORP\\jo","user_id":"u-1","tenant_id":"t-1"})"}}},
          {"GET /v2/access/client/update-policy", {{"status", 500}, {"body", "{}"}}}});
  LogCapture log;
  // The answer holds no nimbrel_id, so that id stays empty and its header is missing from the
  // later request too. The doubled backslash is JSON escaping; the name has one.
  EXPECT_EQ(engine_.GetConfigFromPX(), 0);
  EXPECT_EQ(engine_.m_userName, "CORP\\jo");
  EXPECT_EQ(engine_.m_userId, "u-1");
  EXPECT_EQ(engine_.m_tenantId, "t-1");
  EXPECT_EQ(engine_.m_nimbrelId, "");
  // The portal answers this with 500 and the result is not looked at: the request is made for the
  // headers it sends.
  engine_.GetVersionInfoFromPX();
  auto recs = Requests();
  ASSERT_EQ(recs.size(), 2u);
  std::string first = recs[0]["raw_head"], second = recs[1]["raw_head"];
  // The first request could not name a tenant, as the engine learns it from the answer to that
  // very request.
  EXPECT_EQ(first.find("X-Project-Id"), std::string::npos);
  EXPECT_NE(first.find("X-Access-Token: tok-123\r\n"), std::string::npos);
  EXPECT_NE(second.find("X-Project-Id: t-1\r\n"), std::string::npos);
  EXPECT_NE(second.find("X-Username: CORP\\jo\r\n"), std::string::npos);
  EXPECT_EQ(second.find("X-Nimbrel-Id"), std::string::npos);
  EXPECT_EQ(log.All().find("tok-123"), std::string::npos);
  EXPECT_EQ(log.All().find("CORP\\jo"), std::string::npos);
}

TEST_F(ZenoPortal, ExtendsInfoFailuresLeaveTheIds) {
  // The 401 carries a well-formed username, which must not be taken. The last body is valid JSON
  // but an array, and counts as not valid just as the HTML page does.
  struct Case {
    int status;
    const char* body;
    const char* log;
  } cases[] = {{401, R"({"username":"x"})", "error code=401"},
               {200, "<html>proxy</html>", "not valid json"},
               {200, "[1,2]", "not valid json"}};
  for (const Case& c : cases) {
    Routes({{"GET /v2/access/client/extends-info", {{"status", c.status}, {"body", c.body}}}});
    // A marker that a failed call has to leave alone.
    engine_.m_userName = "kept";
    LogCapture log;
    EXPECT_EQ(engine_.GetConfigFromPX(), -10000) << c.body;
    EXPECT_EQ(engine_.m_userName, "kept");
    EXPECT_TRUE(log.Has(c.log)) << log.All();
  }
}

TEST_F(ZenoPortal, UpdatePolicyBecomesANewTaskAtStatusZero) {
  // The answer brings a status, a task id and a status for one package. Neither the status 3 nor
  // the id "old" may be taken over, whereas the access type and the packages are.
  const char* policy = R"({"status":3,"task_id":"old","access_type":"PRIVATE","version_infos":[
      {"id":"1","package_name":"KRXClient_1.zip","package_version":"24.1.1","status":2},
      {"id":"2","package_name":"KRXPlugin_2.zip","package_version":"24.1.2"}]})";
  Routes({{"GET /v2/access/client/update-policy", {{"status", 200}, {"body", policy}}}});
  ASSERT_EQ(engine_.GetVersionInfoFromPX(), 0);
  EXPECT_EQ(engine_.m_updateStatus, WAIT_FOR_VERIFY);
  ASSERT_EQ(engine_.m_versionInfoLists.size(), 2u);
  EXPECT_EQ(engine_.m_versionInfoLists[1].packageName, "KRXPlugin_2.zip");
  EXPECT_EQ(engine_.m_accessType, PRIVATE);
  std::string first = engine_.m_taskId;
  // The engine makes up the id itself: 20 decimal digits. The saved file has to carry the same
  // one.
  ASSERT_EQ(first.size(), 20u);
  EXPECT_EQ(first.find_first_not_of("0123456789"), std::string::npos);
  HVellum::Value saved;
  ASSERT_TRUE(saved.Parse(ReadFile(engine_.m_statusFilePath)));
  EXPECT_EQ(saved["task_id"].JsonValueToString(), first);
  EXPECT_EQ(saved["status"].JsonValueToNumber(), 0);
  EXPECT_EQ(saved["version_infos"].GetArraySize(), 2u);
  // The same answer fetched again makes another task, so an id cannot be used to tell whether the
  // policy has changed.
  ASSERT_EQ(engine_.GetVersionInfoFromPX(), 0);
  EXPECT_NE(engine_.m_taskId, first);
}

// An answer that fails or does not parse changes neither the task in memory nor the file.
TEST_F(ZenoPortal, BadUpdatePolicyKeepsTheStoredTask) {
  engine_.m_versionInfoLists = {Record("1", WAIT_FOR_DOWNLOAD)};
  engine_.m_taskId = "11111111111111111111";
  engine_.m_updateStatus = WAIT_FOR_DOWNLOAD;
  // Writes the task to disk first, so that there is a file whose bytes can be compared after each
  // bad answer.
  ASSERT_EQ(engine_.SaveVersionInfo(true), 0);
  const std::string before = ReadFile(engine_.m_statusFilePath);
  // Three of the four answers come with status 200, so the status alone does not decide: the body
  // must be complete and hold an object before the stored task may give way.
  for (auto route : {nlohmann::json{{"status", 503}, {"body", "busy"}},
                     nlohmann::json{{"status", 200}, {"body", "{\"version_infos\":["}},
                     nlohmann::json{{"status", 200}, {"body", "\"text\""}},
                     nlohmann::json{{"status", 200}, {"body", "{}"}, {"short", 50}}}) {
    Routes({{"GET /v2/access/client/update-policy", route}});
    EXPECT_EQ(engine_.GetVersionInfoFromPX(), -10000) << route.dump();
    EXPECT_EQ(engine_.m_versionInfoLists.size(), 1u);
    EXPECT_EQ(engine_.m_taskId, "11111111111111111111");
    EXPECT_EQ(engine_.m_updateStatus, WAIT_FOR_DOWNLOAD);
    EXPECT_EQ(ReadFile(engine_.m_statusFilePath), before);
  }
}

// The refresh PUT goes out after 480 s of (virtual) time, never at start, and
// the thread ends within a second of its flag being cleared.
TEST_F(ZenoPortal, TokenRefreshEvery480SecondsUntilStopped) {
  Routes({{"PUT /v2/access/auth", {{"status", 200}, {"body", "{}"}}}});
  engine_.m_tenantId = "t-1";
  // Set before the thread starts, or the thread might run past sleep 480 before the hold is in
  // place.
  VirtualClock::HoldAt(480);
  LogCapture log;
  engine_.StartPxTokenThread();
  engine_.m_portalAddress = "https://127.0.0.1:1";  // the thread keeps its own copy
  ASSERT_TRUE(VirtualClock::WaitHeld());
  // At this point 479 of the 480 seconds have passed, so a request now would be one second early
  // at least.
  EXPECT_TRUE(Requests().empty()) << "a PUT before 480 s";
  VirtualClock::HoldAt(481);  // after the 480th sleep: the PUT, then sleep 481
  ASSERT_TRUE(VirtualClock::WaitHeld());
  auto recs = Requests();
  ASSERT_EQ(recs.size(), 1u);
  EXPECT_EQ(recs[0]["method"], "PUT");
  EXPECT_EQ(recs[0]["path"], "/v2/access/auth");
  EXPECT_EQ(recs[0]["body"], "");
  std::string head = recs[0]["raw_head"];
  EXPECT_NE(head.find("X-Project-Id: t-1\r\n"), std::string::npos);
  EXPECT_NE(head.find("X-Access-Token: tok-123\r\n"), std::string::npos);
  // The sleeper is held before sleep 481 adds its time, so 480 sleeps account for exactly 480
  // seconds. The request itself takes no virtual time.
  EXPECT_EQ(VirtualClock::ms.load(), 480000);

  // Cleared while the thread is held in sleep 481, so that the thread finds the flag down as soon
  // as it is let go. The count may then grow by one sleep at most.
  engine_.m_tokenThreadRunning = false;
  int sleepsAtStop = VirtualClock::sleeps;
  VirtualClock::HoldAt(0);
  engine_.StopPxTokenThread();
  EXPECT_LE(VirtualClock::sleeps - sleepsAtStop, 1);
  EXPECT_TRUE(log.Has("Updater PX Token Thread Start"));
  EXPECT_TRUE(log.Has("Updater Px token start"));
  EXPECT_TRUE(log.Has("Updater PX Token Thread end"));
  EXPECT_EQ(log.All().find("tok-123"), std::string::npos);
}

TEST_F(ZenoPortal, StoppingAbortsARefreshInFlight) {
  Routes({{"PUT /v2/access/auth", {{"status", 200}, {"delay", 60}}}});
  engine_.StartPxTokenThread();
  // The deadline is in real time. The 480 virtual sleeps before the PUT take roughly a tenth of a
  // second or more, and the request has to reach the portal before stopping can interrupt it.
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (Requests().empty() && std::chrono::steady_clock::now() < deadline)
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_EQ(Requests().size(), 1u);
  auto t0 = std::chrono::steady_clock::now();
  engine_.StopPxTokenThread();
  // The portal holds its answer back for 60 seconds, so an end within 10 shows that the transfer
  // was broken off and not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(10));
}

TEST_F(ZenoPortal, DownloadHostOfTheFirstPackage) {
  struct Case {
    const char* url;
    const char* host;
  } cases[] = {{"https://dl.krx.test:8443/pkg/a.zip", "dl.krx.test"},
               {"https://dl.krx.test/pkg/a.zip", "dl.krx.test"},
               {"https://10.1.2.3:443", "10.1.2.3"},
               {"http://dl.krx.test/pkg/a.zip", ""},
               {"", ""}};
  for (const Case& c : cases) {
    VersionInfo v;
    v.internetDownloadUrl = c.url;
    // The second record has a usable address. The empty results show that the engine looks at the
    // first package and does not fall back on the next.
    engine_.m_versionInfoLists = {v, Record("2", WAIT_FOR_VERIFY)};
    LogCapture log;
    EXPECT_EQ(engine_.GetFirstTaskInternetDownloadDomain(), c.host) << c.url;
    // The log line has to appear exactly where the host is empty, thus for the http address and
    // for the empty one.
    EXPECT_EQ(log.Has("url not https://"), std::string(c.host).empty()) << c.url;
  }
  engine_.m_versionInfoLists.clear();
  EXPECT_EQ(engine_.GetFirstTaskInternetDownloadDomain(), "");
}

TEST_F(ZenoPortal, InternetAccessAsksNoResolverAndNoTrafficControl) {
  // The resolver would give a usable address if asked, so the empty list of runs shows that it was
  // not asked.
  FakeNslookup dns("Server: 10.0.0.1\nAddress: 10.0.0.1#53\nAddress: 127.0.0.1\n");
  engine_.m_versionInfoLists = {Record("1", WAIT_FOR_VERIFY)};
  engine_.m_accessType = INTERNET;
  LogCapture log;
  EXPECT_EQ(engine_.TryConnectQvt(), 0);
  EXPECT_EQ(engine_.LoopCheckPxWhenQvtConnectFailed(), 0);
  EXPECT_TRUE(log.Has("AccessType=INTERNET"));
  EXPECT_EQ(dns.Runs(), "");
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ZenoPortal, PrivateLineTestsTheDownloadHost) {
  FakeNslookup dns("Server: 10.0.0.1\nAddress: 10.0.0.1#53\nAddress: 127.0.0.1\n");
  engine_.m_versionInfoLists = {Record("1", WAIT_FOR_VERIFY)};
  engine_.m_accessType = PRIVATE;
  EXPECT_EQ(engine_.TryConnectQvt(), 0);
  EXPECT_FALSE(engine_.m_downloadHostUnreachable);
  // The name goes to the resolver without the port 8443 from the package's address.
  EXPECT_EQ(dns.Runs(), "dl.krx.test\n");
  HWire::SetUnreachableAddresses({"127.0.0.1"});
  EXPECT_EQ(engine_.TryConnectQvt(), -10000);
  EXPECT_TRUE(engine_.m_downloadHostUnreachable);
}

// Unreachable on a private line: the portal decides when to go on.
TEST_F(ZenoPortal, TrafficControlWaitsAsThePortalSays) {
  FakeNslookup dns("Server: 10.0.0.1\nAddress: 10.0.0.1#53\n");  // nothing resolves
  engine_.m_versionInfoLists = {Record("1", WAIT_FOR_VERIFY)};
  engine_.m_accessType = PRIVATE;
  engine_.m_updateStatus = WAIT_FOR_VERIFY;
  const char* path = "GET /v2/access/client/upgrade";
  // The answers are given in turn. The 429 names its own wait of 60 seconds, the 200 without a tip
  // means the fixed 300, and the tip ends the loop with 0: three requests and 360000 virtual ms.
  Routes({{path, nlohmann::json::array({{{"status", 429}, {"body", R"({"is_show_tip":false,"delay_time":60})"}},
                                        {{"status", 200}, {"body", R"({"is_show_tip":false})"}},
                                        {{"status", 200}, {"body", R"({"is_show_tip":true})"}}})}});
  LogCapture log;
  EXPECT_EQ(engine_.LoopCheckPxWhenQvtConnectFailed(), 0);
  EXPECT_EQ(Requests().size(), 3u);
  EXPECT_EQ(VirtualClock::ms.load(), (60 + 300) * 1000);
  EXPECT_TRUE(log.Has("PX traffic return not show, wait for 5 minutes"));
  EXPECT_TRUE(log.Has("Get upgrade interface"));

  Routes({{path, {{"status", 401}, {"body", "{}"}}}});
  // A 401 ends the loop with a code of its own, -9997, so a caller can tell it from the general
  // -10000.
  EXPECT_EQ(engine_.LoopCheckPxWhenQvtConnectFailed(), -9997);
  EXPECT_TRUE(log.Has("PX return 401, exit"));
  // No answer at all ends the wait the same way.
  engine_.m_portalAddress = "https://127.0.0.1:1";
  EXPECT_EQ(engine_.LoopCheckPxWhenQvtConnectFailed(), -9997);

  size_t asked = Requests().size();
  // Once the task is past WAIT_FOR_VERIFY the portal is not consulted. The address still leads to
  // port 1, where a request would have ended in -9997, so the 0 speaks for it as well.
  engine_.m_updateStatus = WAIT_FOR_DOWNLOAD;
  EXPECT_EQ(engine_.LoopCheckPxWhenQvtConnectFailed(), 0);
  EXPECT_EQ(Requests().size(), asked);
}
