// Bring-up, join and leave, the send paths, the SDK's events and the command
// relay, against the SDK stand-in's in-process room.
#include <chrono>
#include <future>
#include <thread>

#include "HHostFacts.h"
#include "HVellum.h"
#include "HWireKit.h"
#include "adapter_fixture.h"

using namespace zephtest;
using orvane::zeph::IHZEPHEventHandler;

namespace {

using Names = std::vector<std::string>;

// The policy with one member set (replaced in place when present).
std::string WithKeys(const std::string& json, const std::string& member) {
  // Braces turn the single member into an object that can be parsed. Just the three listed keys
  // are carried over; a member with another key would leave the policy unchanged.
  HVellum::Value v(json), m(std::string("{") + member + "}");
  for (const char* key : {"SfuEnv", "IsIntranet", "MaxBandwidth"}) {
    std::string text;
    int number = 0;
    // The key is tried as text and as number, since the policy holds both kinds: SfuEnv is a text,
    // MaxBandwidth a number.
    if (m.Get(key, text)) v.AddJsonValue(key, text);
    if (m.GetJsonValue(key, number)) v.AddJsonValue(key, number);
  }
  return v.ToString();
}

template <typename T>
T RecordOf(const std::string& op) {
  zephsim::Call c;
  T out;
  // The result stays all zero when the call was not recorded or its record has another size, so a
  // mismatch shows up in the field comparisons instead of reading past the record.
  memset(&out, 0, sizeof out);
  if (zephsim::LastCall(op, &c) && c.record.size() == sizeof(T)) memcpy(&out, c.record.data(), sizeof out);
  return out;
}

std::vector<std::string> Ops(const std::vector<std::string>& names, std::initializer_list<const char*> keep) {
  // Keeps the order and the repeats of the recorded names, so a comparison also catches a call
  // made twice or too early.
  std::vector<std::string> out;
  for (auto& n : names)
    for (const char* k : keep)
      if (n == k) out.push_back(n);
  return out;
}

class ZephBringUpTest : public AdapterTest {};
class ZephEventTest : public AdapterTest {
protected:
  // Brings the adapter to the state in which sends are accepted, then forgets the join and online
  // events so that a test sees just its own.
  int Joined(HSide side) {
    int rc = Connect(side);
    PeerOnline(side);
    host_.Clear();
    return rc;
  }
  const unsigned char kData[5] = {1, 2, 3, 4, 5};
};
class ZephRelayTest : public ZephEventTest {
protected:
  void SetUp() override {
    ZephEventTest::SetUp();
    // A fatal failure here keeps the test body from running against an adapter that never joined.
    ASSERT_EQ(Joined(HSIDE_CLIENT), 0);
    // Taken after the join, as the id comes from the adapter's parsed controller data.
    peer_ = PeerId(HSIDE_CLIENT);
  }
  // An empty sender stands for the peer; tests name another one to check the sender test.
  void Packet(const std::string& bytes, const std::string& from = "") {
    std::string sender = from.empty() ? peer_ : from;
    // The bytes are captured by value, so the pointer handed to the callback refers to the
    // lambda's own copy, which outlives the call on the SDK's thread.
    Raise([bytes, sender](IHZEPHEventHandler* h) {
      h->onRemoteCommandPacket(sender.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), unsigned(bytes.size()));
    });
  }
  // Blocks until n bytes have come or the relay ends. Another result is returned in angle
  // brackets, such as "<-10000>", so that a failed read shows its code in the comparison.
  std::string Read(unsigned n) {
    std::string out(n, '\0');
    int rc = HZEPHReceiveCommandData(&out[0], n);
    return rc == int(n) ? out : "<" + std::to_string(rc) + ">";
  }
  // The last byte is the marker: size 10 with marker 1 gives nine letters p and then the byte 1.
  static std::string Probe(size_t size, char last) { return std::string(size - 1, 'p') + last; }
  std::string peer_;
};

}  // namespace

// Compares the whole list of calls, so an extra, missing or reordered call fails. The test
// environment puts setFlavor where production has the intranet and resource calls; the client side
// has none of these and does not bind a network.
TEST_F(ZephBringUpTest, CallSequenceBySideAndEnvironment) {
  struct Case {
    const char* name;
    HSide side;
    std::string policy;
    Names calls;
  } cases[] = {
      {"server, production", HSIDE_SERVER, kPolicy,
       {"createHZEPHEngine", "setEncryptParam", "setMaxBandwidth", "setEventTrackingTag", "setCertAndGrsPath",
        "bindNetwork", "enableCommandMsg", "setEngineOption", "setIntranetParam", "setAccessResourceType",
        "joinRoom"}},
      {"server, test environment", HSIDE_SERVER, WithKeys(kPolicy, R"("SfuEnv":"testenv")"),
       {"createHZEPHEngine", "setEncryptParam", "setMaxBandwidth", "setEventTrackingTag", "setCertAndGrsPath",
        "bindNetwork", "enableCommandMsg", "setEngineOption", "setFlavor", "joinRoom"}},
      {"client", HSIDE_CLIENT, kPolicy,
       {"createHZEPHEngine", "setEncryptParam", "setMaxBandwidth", "setEventTrackingTag", "setCertAndGrsPath",
        "enableCommandMsg", "setEngineOption", "joinRoom"}},
  };
  // Depends on the machine running the test: without a MAC address the server cases could not be
  // checked as listed.
  ASSERT_FALSE(HWire::GetStrMacAddr().empty()) << "the server side binds to a MAC address";
  for (auto& c : cases) {
    SCOPED_TRACE(c.name);
    zephsim::Reset();
    host_.Clear();
    ASSERT_EQ(Connect(c.side, c.policy), 0);
    EXPECT_EQ(zephsim::CallNames(), c.calls);
    EXPECT_EQ(host_.Events(), Names{"join"});
    EXPECT_TRUE(g_mediaTransEngine->Joined());
    // The next case starts with HZEPHInit, which refuses to run while an adapter exists.
    HZEPHClose();
  }
}

TEST_F(ZephBringUpTest, RecordsPassedToTheSdk) {
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  std::string ser = g_mediaTransEngine->AuthInfo().serverUserId;
  auto create = RecordOf<orvane::zeph::HZEPHCreateParam>("createHZEPHEngine");
  EXPECT_STREQ(create.appId, "app-77");
  EXPECT_STREQ(create.countryCode, "NL");
  EXPECT_STREQ(create.logDir, "");  // the server side's SDK log directory
  // Level 3 and size 20 are the ZephLogLevel and ZephLogSize of the policy.
  EXPECT_EQ(create.logLevel, 3);
  EXPECT_EQ(create.logSize, 20);
  EXPECT_EQ(create.reserved1, 0);
  EXPECT_EQ(create.enableLog, 1);
  EXPECT_EQ(create.maxUsers, 32);
  auto join = RecordOf<orvane::zeph::HZEPHJoinParam>("joinRoom");
  EXPECT_STREQ(join.appId, "app-77");
  EXPECT_STREQ(join.token, "SERVERTOKEN-abcdef");
  EXPECT_EQ(join.userId, ser);
  EXPECT_STREQ(join.roomId, "room-9");
  // The record keeps just the low 32 bits of the time: 1700000000123 becomes 3487918203.
  EXPECT_EQ(join.ctime, 1700000000123ULL & 0xffffffffULL);
  EXPECT_EQ(join.role, 0);
  auto enc = RecordOf<orvane::zeph::HZEPHEncryptParam>("setEncryptParam");
  EXPECT_EQ(enc.mode, 3);
  // Joining the three values with OR gives zero only if each of them is zero.
  EXPECT_EQ(enc.keyLength | int64_t(enc.key) | int64_t(enc.salt), 0);
  auto cert = RecordOf<orvane::zeph::HZEPHCertParam>("setCertAndGrsPath");
  std::string dir = HHostFacts::GetCurrentProcessDirectory();
  // The directory is joined to the rest without adding a separator, so the expected text holds
  // only if the directory already ends the way the adapter expects.
  EXPECT_EQ(std::string(cert.grsRoot), dir + "../Resources/krxzeph/nk-grs");
  EXPECT_EQ(std::string(cert.caFile), dir + "../Resources/krxzeph/012-DigiCert-Global-Root-CA.cer");
  auto nic = RecordOf<orvane::zeph::HZEPHNicParam>("bindNetwork");
  EXPECT_EQ(std::string(nic.nicName), HWire::GetStrMacAddr());
  EXPECT_EQ(nic.nicType, 2);
  EXPECT_EQ(nic.exclusive, 0);
  auto intranet = RecordOf<orvane::zeph::HZEPHIntranetParam>("setIntranetParam");
  EXPECT_STREQ(intranet.sigServer1, "10.0.0.1");
  EXPECT_STREQ(intranet.sigServer2, "10.0.0.2");
  EXPECT_EQ(intranet.mode, 2);
  zephsim::Call c;
  ASSERT_TRUE(zephsim::LastCall("setAccessResourceType", &c));
  EXPECT_EQ(c.texts, Names{"CDeskshh"});
  EXPECT_EQ(c.numbers, std::vector<int64_t>{1});
  // These calls take a single number each; 120000 is the bandwidth from the policy, the other two
  // do not come from it.
  for (auto [op, value] : {std::pair<const char*, int64_t>{"setEngineOption", 5}, {"enableCommandMsg", 1},
                           {"setMaxBandwidth", 120000}}) {
    ASSERT_TRUE(zephsim::LastCall(op, &c));
    EXPECT_EQ(c.numbers, std::vector<int64_t>{value}) << op;
  }
  ASSERT_TRUE(zephsim::LastCall("setEventTrackingTag", &c));
  EXPECT_EQ(c.texts, Names{"1"});
  EXPECT_TRUE(Logged(3, "[ZEPH]Join Room Success, appId:app-77, userId:" + ser + ", roomId:room-9"));
  EXPECT_TRUE(Logged(3, "[ZEPH]Production Environment"));

  // The client side joins with its own token and id, and logs under the home folder.
  HZEPHClose();
  zephsim::Reset();
  // The second connection needs the close before it, because one adapter exists at a time, and the
  // reset, so that the records read next belong to the client side.
  ASSERT_EQ(Connect(HSIDE_CLIENT), 0);
  join = RecordOf<orvane::zeph::HZEPHJoinParam>("joinRoom");
  EXPECT_STREQ(join.token, "CLIENTTOKEN-uvwxyz");
  EXPECT_STREQ(join.userId, g_mediaTransEngine->AuthInfo().clientUserId);
  create = RecordOf<orvane::zeph::HZEPHCreateParam>("createHZEPHEngine");
  EXPECT_EQ(std::string(create.logDir), home_.string() + "/Library/Logs/Nimbrel/zeph");
  EXPECT_TRUE(Logged(3, "[ZEPH]logPath = " + home_.string() + "/Library/Logs/Nimbrel/zeph"));
  EXPECT_TRUE(Logged(3, "[ZEPH]Client Skip Add Resource Type"));
}

// Only the exact text "false" turns the intranet call off; "False" and the empty text leave it on.
// A bandwidth from 1 to 299999 is passed as it is, while 300000, zero and a negative value become
// 50000.
TEST_F(ZephBringUpTest, IntranetTextAndBandwidth) {
  struct Case {
    std::string extra;
    bool intranetCall;
    int64_t bandwidth;
  } cases[] = {
      {R"("IsIntranet":"false")", false, 120000},
      {R"("IsIntranet":"False")", true, 120000},
      {R"("IsIntranet":"")", true, 120000},
      {R"("MaxBandwidth":300000)", true, 50000},
      {R"("MaxBandwidth":299999)", true, 299999},
      {R"("MaxBandwidth":1)", true, 1},
      {R"("MaxBandwidth":0)", true, 50000},
      {R"("MaxBandwidth":-20)", true, 50000},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.extra);
    zephsim::Reset();
    // The server side is used because the client side makes no intranet call at all.
    ASSERT_EQ(Connect(HSIDE_SERVER, WithKeys(kPolicy, c.extra)), 0);
    zephsim::Call call;
    EXPECT_EQ(zephsim::LastCall("setIntranetParam", &call), c.intranetCall);
    ASSERT_TRUE(zephsim::LastCall("setMaxBandwidth", &call));
    EXPECT_EQ(call.numbers[0], c.bandwidth);
    // The log has to show the value after the replacement, so 300000 in the policy is logged as
    // 50000.
    EXPECT_TRUE(Logged(3, "[ZEPH]Max Bandwidth:" + std::to_string(c.bandwidth)));
    HZEPHClose();
  }
  // Absent: the policy default 300000 becomes 50000.
  zephsim::Reset();
  // This policy just enables the SDK, so the bandwidth comes from the default and not from the
  // text.
  ASSERT_EQ(Connect(HSIDE_SERVER, R"({"ZephEnable":"true"})"), 0);
  zephsim::Call call;
  ASSERT_TRUE(zephsim::LastCall("setMaxBandwidth", &call));
  EXPECT_EQ(call.numbers[0], 50000);
}

// Makes one SDK call fail per case. Most failures end the connect with -10000, but a failed
// tracking tag or network binding is tolerated and the join still succeeds.
TEST_F(ZephBringUpTest, FailingSteps) {
  struct Case {
    const char* op;
    int code;
    int result;
    int level;
    std::string line;
  } cases[] = {
      {"createHZEPHEngine", 1, -10000, 1, "[ZEPH]Create Trans Engine Failed"},
      {"setEncryptParam", 1, -10000, 2, "[ZEPH]Config Encrypt Failed"},
      {"setMaxBandwidth", 1, -10000, 2, "[ZEPH]Config Network Bandwidth Failed"},
      {"setEventTrackingTag", 1, 0, 2, "[ZEPH]Config Event Tracking Tag Failed"},
      {"setCertAndGrsPath", 1, -10000, 1, "[ZEPH]Config Cert And GRS Failed"},
      {"bindNetwork", 1, 0, 3, "[ZEPH]AddRoute 10.3.0.0/16 success"},
      {"enableCommandMsg", 1, -10000, 1, "[ZEPH]Config Command Msg Failed"},
      {"setIntranetParam", 4, -10000, 1, "[ZEPH]Config Intranet Env failed, ret = 4"},
      {"setAccessResourceType", 5, -10000, 1, "[ZEPH]Config Access Resource Type failed, ret = 5"},
      {"joinRoom", 7, -10000, 1, "[ZEPH]Join Room Failed:7"},
  };
  for (auto& c : cases) {
    SCOPED_TRACE(c.op);
    zephsim::Reset();
    // Logged searches the whole captured log, so without this a line from an earlier case could
    // satisfy a later one.
    ClearLog();
    // Set after the reset and before the connect, which is where the calls are made.
    zephsim::SetResult(c.op, c.code);
    EXPECT_EQ(Connect(HSIDE_SERVER), c.result);
    EXPECT_TRUE(Logged(c.level, c.line));
    // A step that fails while the engine is being prepared must also be reported as a failed
    // creation. The join comes after the preparation and so has its own line.
    if (c.result != 0 && std::string(c.op) != "joinRoom") {
      EXPECT_TRUE(Logged(1, "[ZEPH]Create Media Trans Engine Failed"));
    }
    // An engine once created stays until the close.
    EXPECT_EQ(g_mediaTransEngine->Engine() != nullptr, std::string(c.op) != "createHZEPHEngine");
    HZEPHClose();
  }
  // A failed binding adds every route and goes on.
  EXPECT_EQ(Lines("[ZEPH]AddRoute").size(), 0u);  // the log of the last case only
  zephsim::Reset();
  ClearLog();
  zephsim::SetResult("bindNetwork", 1);
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  // The gap at route 2 does not end the search: route 3 is still added, and after route 1.
  EXPECT_EQ(Lines("[ZEPH]AddRoute"),
            (Names{"3|[ZEPH]AddRoute 10.1.0.0/16 success", "3|[ZEPH]AddRoute 10.3.0.0/16 success"}));
  EXPECT_TRUE(Logged(1, "[ZEPH]Bind Network Failed"));
}

// With the SDK disabled the connect fails before it calls the SDK, which the empty list of calls
// shows.
TEST_F(ZephBringUpTest, NotEnabledCreatesNoEngine) {
  EXPECT_EQ(Connect(HSIDE_SERVER, R"({"ZephEnable":"false"})"), -10000);
  EXPECT_TRUE(Logged(3, "[ZEPH]Not Enable ZEPH"));
  EXPECT_TRUE(Logged(1, "[ZEPH]Missing Media Trans Engine"));
  EXPECT_EQ(zephsim::CallNames(), Names{});
}

// The relay opens an in-process socket for each of its two ends, under a name made from the
// server's user id. Each pass occupies one end beforehand, and the connect must then fail
// whichever end is taken.
TEST_F(ZephBringUpTest, RelaySetUpFailures) {
  for (HSide blocked : {HSIDE_SERVER, HSIDE_CLIENT}) {
    SCOPED_TRACE(int(blocked));
    ASSERT_EQ(HZEPHInit(), 0);
    ASSERT_EQ(Policy(kPolicy), 0);
    ASSERT_EQ(Controller(kController), 0);
    HPortLinkSocket squatter;
    // The steps of Connect are written out here because the name to occupy is known only after the
    // controller text is parsed, yet it must be occupied before HZEPHConnect.
    ASSERT_EQ(squatter.Open(HPORTLINK_TYPE_INPROCESS, blocked, g_mediaTransEngine->AuthInfo().serverUserId), 0);
    HZEPHSaveHSide(HSIDE_SERVER);
    HZEPHRegisterEventHandlerCallback(&host_);
    ClearLog();
    EXPECT_EQ(HZEPHConnect(), -10000);
    EXPECT_EQ(Lines("[ZEPH]HPortLinkSocket Open fail"), Names{"1|[ZEPH]HPortLinkSocket Open fail, rc=98"});
    // A connect that failed on the relay must not report a join.
    EXPECT_TRUE(Lines("[ZEPH]Join Room Success").empty());
    zephsim::Drain();
    HZEPHClose();
  }
}

// A close after a join waits for the leave event but gives up after a short time; a close without
// a join has nothing to wait for.
TEST_F(ZephBringUpTest, CloseWaitsBrieflyOnlyWhenJoined) {
  using namespace std::chrono;
  // Keeps the leave event from arriving, so the close has to run into its time limit.
  zephsim::SetLeaveEvent(false);
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  auto t0 = steady_clock::now();
  EXPECT_EQ(HZEPHClose(), 0);
  auto joinedMs = duration_cast<milliseconds>(steady_clock::now() - t0).count();
  // The lower bound shows that it really waited. The upper one is wide, so that a busy machine
  // does not fail the test, yet an endless wait would.
  EXPECT_GE(joinedMs, 190);
  EXPECT_LT(joinedMs, 2000);
  EXPECT_TRUE(Logged(3, "[ZEPH]Wait Leave Room"));
  EXPECT_EQ(g_mediaTransEngine, nullptr);
  // Without a join it does not wait.
  zephsim::SetJoinEvent(false);
  // The call to join succeeds, so the connect returns 0, but the event that marks the adapter as
  // joined does not come.
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  // The first half logged the waiting line, which would break the check below that it is absent.
  ClearLog();
  t0 = steady_clock::now();
  EXPECT_EQ(HZEPHClose(), 0);
  EXPECT_LT(duration_cast<milliseconds>(steady_clock::now() - t0).count(), 190);
  EXPECT_FALSE(Logged(3, "[ZEPH]Wait Leave Room"));
  EXPECT_TRUE(Logged(3, "[ZEPH]Close ZEPH Trans"));
  // Right after the init.
  ASSERT_EQ(HZEPHInit(), 0);
  EXPECT_EQ(HZEPHClose(), 0);
}

TEST_F(ZephBringUpTest, ExportsWithoutAnAdapterAndASecondInit) {
  char buf[8];
  int len = 0;
  // Calls the fifteen exports once each. A braced list is evaluated from left to right, so the
  // close comes last. The function is run before the first init and again after the close, and
  // both must give the same answers.
  auto all = [&] {
    return std::vector<int>{HZEPHConstructParams("{}", 2), HZEPHConstructFromVNL("{}", 2),
                            HZEPHRegisterEventHandlerCallback(&host_), HZEPHGetAuthInfo(buf, 8, &len),
                            HZEPHSetAuthInfo(buf, 8), HZEPHSaveSessionInfo(1, "s"), HZEPHSaveHSide(HSIDE_CLIENT),
                            HZEPHConnect(), HZEPHStartLocalVideoStream(0), HZEPHStopLocalVideoStream(0),
                            HZEPHSendVideoFrameData(0, reinterpret_cast<const unsigned char*>(buf), 8),
                            HZEPHSendAudioFrameData(reinterpret_cast<const unsigned char*>(buf), 8),
                            HZEPHSendCommandData(reinterpret_cast<const unsigned char*>(buf), 8, 0),
                            HZEPHReceiveCommandData(buf, 8), HZEPHClose()};
  };
  EXPECT_EQ(all(), std::vector<int>(15, -10000));
  EXPECT_EQ(Lines("[ZEPH]Missing Media Trans Engine").size(), 15u);
  ASSERT_EQ(HZEPHInit(), 0);
  HZEPHMediaTransEngine* first = g_mediaTransEngine;
  // A second init is refused and leaves the existing adapter in place, which the pointer
  // comparison shows.
  EXPECT_EQ(HZEPHInit(), -10000);
  EXPECT_EQ(g_mediaTransEngine, first);
  EXPECT_EQ(HZEPHRegisterEventHandlerCallback(nullptr), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Register Event Handler Callback Empty"));
  EXPECT_EQ(HZEPHClose(), 0);
  // Starts the count again, so that the second run has to produce its own fifteen lines.
  ClearLog();
  EXPECT_EQ(all(), std::vector<int>(15, -10000));
  EXPECT_EQ(Lines("[ZEPH]Missing Media Trans Engine").size(), 15u);
}

// Walks through the tests a send makes, in their order: engine, join, peer online, data, then
// screen index or priority, and last the SDK's result. Several sends break more than one rule, and
// the code and log line show which test came first. Not being joined and the peer being offline
// give -9996, the others -10000.
TEST_F(ZephEventTest, SendDropsInOrder) {
  const unsigned char* d = kData;
  // No engine: the policy does not enable the SDK.
  EXPECT_EQ(Connect(HSIDE_SERVER, R"({"ZephEnable":"false"})"), -10000);
  ClearLog();
  EXPECT_EQ(HZEPHSendCommandData(d, 5, 0), -10000);
  // Null data of size 0 is reported as a missing engine, so the engine test comes before the data
  // test.
  EXPECT_EQ(HZEPHSendAudioFrameData(nullptr, 0), -10000);
  EXPECT_EQ(Lines("[ZEPH]Missing"), (Names{"1|[ZEPH]Missing Media Trans Engine:5", "1|[ZEPH]Missing Media Trans Engine:0"}));
  HZEPHClose();

  // Not joined: the join test comes before the data test.
  zephsim::SetJoinEvent(false);
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  ClearLog();
  EXPECT_EQ(HZEPHSendVideoFrameData(0, d, 5), -9996);
  EXPECT_EQ(HZEPHSendAudioFrameData(d, 5), -9996);
  // No data, size 0 and priority 9 are all wrong here, yet the missing join is what gets reported.
  EXPECT_EQ(HZEPHSendCommandData(nullptr, 0, 9), -9996);
  EXPECT_EQ(Lines("[ZEPH]Not Join Room"), (Names{"1|[ZEPH]Not Join Room, Ignore Data:5",
                                                 "1|[ZEPH]Not Join Room, Ignore Data:5",
                                                 "1|[ZEPH]Not Join Room, Ignore Data:0"}));
  HZEPHClose();
  zephsim::SetJoinEvent(true);

  // Joined, the peer not online.
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  ClearLog();
  // Priority 7 is not supported either, but the test for the peer comes first.
  EXPECT_EQ(HZEPHSendCommandData(d, 5, 7), -9996);
  EXPECT_TRUE(Logged(1, "[ZEPH]Remote User Offline, Ignore Data:5"));
  PeerOnline(HSIDE_SERVER);
  // The null video also has screen 9, so its line shows that the data is tested before the index.
  struct Case {
    const char* name;
    std::function<int()> send;
    int result;
    std::string line;
  } cases[] = {
      {"null video", [&] { return HZEPHSendVideoFrameData(9, nullptr, 5); }, -10000,
       "[ZEPH]Illegal Trans Data Format:5"},
      {"empty audio", [&] { return HZEPHSendAudioFrameData(d, 0); }, -10000, "[ZEPH]Illegal Trans Data Format:0"},
      {"screen 4", [&] { return HZEPHSendVideoFrameData(4, d, 5); }, -10000, "[ZEPH]Invalid Index:4"},
      {"screen -1", [&] { return HZEPHSendVideoFrameData(-1, d, 5); }, -10000, "[ZEPH]Invalid Index:-1"},
      {"priority 3", [&] { return HZEPHSendCommandData(d, 5, 3); }, -10000, "[ZEPH]Not Support Priority:3"},
      {"engine refuses", [&] {
         zephsim::SetResult("sendCommand", 9);
         int rc = HZEPHSendCommandData(d, 5, 0);
         // Put back at once, so that just this one send is refused.
         zephsim::SetResult("sendCommand", 0);
         return rc;
       },
       -10000, "[ZEPH]Send Data Failed:9, size:5"},
  };
  for (auto& c : cases) {
    ClearLog();
    EXPECT_EQ(c.send(), c.result) << c.name;
    // Matching on the common prefix requires exactly one line: a dropped send logs its reason and
    // nothing else.
    EXPECT_EQ(Lines("[ZEPH]"), Names{"1|" + c.line}) << c.name;
  }
  // The peer going offline stops the sends again.
  std::string peer = PeerId(HSIDE_SERVER);
  Raise([peer](IHZEPHEventHandler* h) { h->onRemoteUserOffline(peer.c_str(), 0); });
  // Back to -9996, the code for an offline peer, although the adapter is still joined.
  EXPECT_EQ(HZEPHSendAudioFrameData(d, 5), -9996);
}

// Checks how the host's numbers turn into the SDK's.
TEST_F(ZephEventTest, ScreenAndPriorityMaps) {
  ASSERT_EQ(Joined(HSIDE_SERVER), 0);
  const unsigned char* d = kData;
  // Screens 0 to 3 become stream types 1, 4, 5 and 6. The step from 1 to 4 means the type cannot
  // be had by adding a constant to the index.
  for (auto [index, type] : {std::pair<int, int>{0, 1}, {1, 4}, {2, 5}, {3, 6}}) {
    ASSERT_EQ(HZEPHSendVideoFrameData(index, d, 5), 0);
    zephsim::Call c;
    ASSERT_TRUE(zephsim::LastCall("sendVideoFrame", &c));
    EXPECT_EQ(c.numbers[0], type);
    EXPECT_EQ(c.payload, std::vector<uint8_t>(d, d + 5));
    auto opt = RecordOf<orvane::zeph::HZEPHFrameVideoOption>("sendVideoFrame");
    EXPECT_EQ(opt.frameKind, 3);
    EXPECT_EQ(opt.codec, 3);
    EXPECT_EQ(opt.pts, 0u);
    // The capture time comes from a clock, so the test can only require that it was filled in.
    EXPECT_NE(opt.captureMs, 0u);
    ASSERT_EQ(HZEPHStartLocalVideoStream(index), 0);
    ASSERT_TRUE(zephsim::LastCall("startLocalVideo", &c));
    EXPECT_EQ(c.numbers[0], type);
  }
  EXPECT_EQ(HZEPHStopLocalVideoStream(4), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Invalid Index:4"));
  // Priorities 0, 1 and 2 become the command types 0, 2 and 4.
  for (auto [priority, type] : {std::pair<int, int>{0, 0}, {1, 2}, {2, 4}}) {
    ASSERT_EQ(HZEPHSendCommandData(d, 5, priority), 0);
    zephsim::Call c;
    ASSERT_TRUE(zephsim::LastCall("sendCommand", &c));
    // The numbers are the length of the data and then the type, such as 5 and 2 for priority 1.
    EXPECT_EQ(c.numbers, (std::vector<int64_t>{5, type}));
    EXPECT_EQ(c.texts, Names{PeerId(HSIDE_SERVER)});  // the client, from the server side
  }
  ASSERT_EQ(HZEPHSendAudioFrameData(d, 5), 0);
  auto audio = RecordOf<orvane::zeph::HZEPHFrameAudioOption>("sendAudioFrame");
  EXPECT_EQ(audio.pts | uint64_t(audio.sampleRate) | uint64_t(audio.channels), 0u);
  zephsim::SetResult("startLocalVideo", 3);
  EXPECT_EQ(HZEPHStartLocalVideoStream(0), -10000);
  EXPECT_TRUE(Logged(1, "[ZEPH]Start Local Video Stream Failed:3"));
}

// When the client comes online, the server side starts its first screen by itself, before it tells
// the host. The client side starts nothing.
TEST_F(ZephEventTest, PeerOnlineBySide) {
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  PeerOnline(HSIDE_SERVER);
  EXPECT_EQ(host_.Events(), (Names{"join", "online:video-started"}));
  zephsim::Call c;
  ASSERT_TRUE(zephsim::LastCall("startLocalVideo", &c));
  // Stream type 1 is screen 0.
  EXPECT_EQ(c.numbers[0], 1);
  EXPECT_TRUE(Logged(3, "[ZEPH]onRemoteUserOnline Success"));
  HZEPHClose();

  // Without the reset, the call recorded for the server side would still be found by the last
  // check.
  zephsim::Reset();
  host_.Clear();
  ASSERT_EQ(Connect(HSIDE_CLIENT), 0);
  PeerOnline(HSIDE_CLIENT);
  EXPECT_EQ(host_.Events(), (Names{"join", "online"}));
  EXPECT_FALSE(zephsim::LastCall("startLocalVideo", &c));
}

// An event that finds no handler is dropped whole: it is logged, but it does not change the
// adapter's state either.
TEST_F(ZephEventTest, WithoutAHandlerNothingIsMarked) {
  ASSERT_EQ(HZEPHInit(), 0);
  ASSERT_EQ(Policy(kPolicy), 0);
  ASSERT_EQ(Controller(kController), 0);
  HZEPHSaveHSide(HSIDE_SERVER);
  ASSERT_EQ(HZEPHConnect(), 0);
  zephsim::Drain();
  PeerOnline(HSIDE_SERVER);
  EXPECT_FALSE(g_mediaTransEngine->Joined());
  EXPECT_FALSE(g_mediaTransEngine->RemoteOnline());
  // One line for the join and one for the peer coming online.
  EXPECT_EQ(Lines("[ZEPH]Event Notify Callback Func Not Ready").size(), 2u);
  EXPECT_EQ(HZEPHSendCommandData(kData, 5, 0), -9996);
  // A packet without a handler is dropped, not relayed.
  std::string peer = PeerId(HSIDE_SERVER);
  auto packet = [&](const std::string& bytes) {
    Raise([bytes, peer](IHZEPHEventHandler* h) {
      h->onRemoteCommandPacket(peer.c_str(), reinterpret_cast<const uint8_t*>(bytes.data()), unsigned(bytes.size()));
    });
  };
  packet("dropped");
  // Registering late does not bring back the lost join; it only lets later events through.
  HZEPHRegisterEventHandlerCallback(&host_);
  packet("kept");
  char b[4];
  // Had the first packet been queued, these four bytes would read "drop".
  ASSERT_EQ(HZEPHReceiveCommandData(b, 4), 4);
  EXPECT_EQ(std::string(b, 4), "kept");
  EXPECT_EQ(Lines("[ZEPH]Event Notify Callback Func Not Ready").size(), 3u);
}

// The first error after a join reaches the host and later ones are held back until the next join.
// Warnings are not limited in number but need the peer to be online.
TEST_F(ZephEventTest, OneErrorPerJoinWarningsWhileOnline) {
  ASSERT_EQ(Connect(HSIDE_SERVER), 0);
  host_.Clear();
  Raise([](IHZEPHEventHandler* h) { h->onWarning(1, "before the peer"); });
  EXPECT_TRUE(Logged(2, "[ZEPH]Remote User Offline, Ignore Message"));
  // These errors come while the peer is offline. The line about an error already sent shows that
  // the first was passed on and the second held back.
  Raise([](IHZEPHEventHandler* h) {
    h->onError(11, "first");
    h->onError(12, "second");
  });
  EXPECT_TRUE(Logged(2, "[ZEPH]Already Send Error Message"));
  PeerOnline(HSIDE_SERVER);
  host_.Clear();
  Raise([](IHZEPHEventHandler* h) {
    h->onWarning(21, "w1");
    h->onWarning(22, "w2");
    // A new join event allows one more error, so 13 is reported and 14 is not.
    h->onJoinRoomSuccess("room-9", "x", 0);
    h->onError(13, "after rejoin");
    h->onError(14, "dropped");
  });
  EXPECT_EQ(host_.Events(), (Names{"warning:21:w1", "warning:22:w2", "join", "error:13:after rejoin"}));
  // An error held back from the host is still written to the log.
  EXPECT_TRUE(Logged(1, "[ZEPH]On Error, code=14, msg=dropped"));
}

// Stream types are turned back into screen indexes on their way to the host, and the local bitrate
// is limited by the remote one.
TEST_F(ZephEventTest, BitratesKeyFramesAndStatistics) {
  ASSERT_EQ(Connect(HSIDE_CLIENT), 0);
  Raise([](IHZEPHEventHandler* h) {
    // The peer is not online yet, so both events are ignored, with one line each.
    h->onLocalVideoBitrateUpdate(orvane::zeph::HZEPH_STREAM_TYPE_SCREEN_2, 700);
    h->onRequestKeyFrame("s", orvane::zeph::HZEPH_STREAM_TYPE_SCREEN_2);
  });
  EXPECT_EQ(Lines("[ZEPH]Remote User Offline, Ignore").size(), 2u);
  PeerOnline(HSIDE_CLIENT);
  host_.Clear();
  using namespace orvane::zeph;
  Raise([](IHZEPHEventHandler* h) {
    // The first 800 passes, as no remote value is known. After the remote side reports 500 for the
    // same screen, the local 900 is reported as 500.
    h->onLocalVideoBitrateUpdate(HZEPH_STREAM_TYPE_SCREEN_2, 800);
    h->onRemoteVideoBitrateUpdate("s", HZEPH_STREAM_TYPE_SCREEN_2, 500);
    h->onLocalVideoBitrateUpdate(HZEPH_STREAM_TYPE_SCREEN_2, 900);
    // The camera is not a screen and has no index, so this and the key frame request after it are
    // logged as invalid and do not reach the host.
    h->onRemoteVideoBitrateUpdate("s", HZEPH_STREAM_TYPE_CAMERA, 100);
    h->onRequestKeyFrame("s", HZEPH_STREAM_TYPE_CAMERA);
    h->onRequestKeyFrame("s", HZEPH_STREAM_TYPE_SCREEN_3);
    DownNetworkVideoStatics down{};
    down.avgDelay = 42;
    down.lostRate = 3;
    h->onRemoteVideoStatsNotify(&down, nullptr);
    // A missing record is logged and raises no event, so the host gets statistics once.
    h->onRemoteVideoStatsNotify(nullptr, nullptr);
  });
  EXPECT_EQ(host_.Events(), (Names{"local:1:800", "remote:1:500", "local:1:500", "keyframe:2", "stats:42:3:0:0"}));
  EXPECT_EQ(Lines("[ZEPH]Stream Type Invalid").size(), 2u);
  EXPECT_TRUE(Logged(1, "[ZEPH]Invalid, connectionStatics is nullptr"));
  HZEPHClose();

  // The server side hears no statistics, but they are logged.
  host_.Clear();
  // The client's adapter was closed above, so this starts a fresh one on the server side.
  ASSERT_EQ(Joined(HSIDE_SERVER), 0);
  ClearLog();
  Raise([](IHZEPHEventHandler* h) {
    DownNetworkVideoStatics down{};
    down.avgDelay = 9;
    h->onRemoteVideoStatsNotify(&down, nullptr);
  });
  EXPECT_EQ(host_.Events(), Names{});
  EXPECT_TRUE(Logged(4, "[ZEPH]onRemoteVideoStatsNotify, avgdelay=9, lostRate=0"));
}

// A published stream is subscribed to and an unpublished one is dropped again; the frozen state in
// between must cause neither.
TEST_F(ZephEventTest, RemoteStreamSubscriptions) {
  ASSERT_EQ(Joined(HSIDE_CLIENT), 0);
  using namespace orvane::zeph;
  Raise([](IHZEPHEventHandler* h) {
    h->onRemoteVideoStateChangedNotify("peer", HZEPH_STREAM_TYPE_SCREEN_3, HZEPH_REMOTE_VIDEO_STARTED,
                                       HZEPH_REMOTE_VIDEO_REASON_PUBLISH);
    h->onRemoteVideoStateChangedNotify("peer", HZEPH_STREAM_TYPE_SCREEN_3, HZEPH_REMOTE_VIDEO_FROZEN,
                                       HZEPH_REMOTE_VIDEO_REASON_INTERNAL);
    h->onRemoteVideoStateChangedNotify("peer", HZEPH_STREAM_TYPE_SCREEN_3, HZEPH_REMOTE_VIDEO_STOPPED,
                                       HZEPH_REMOTE_VIDEO_REASON_UNPUBLISH);
    h->onRemoteAudioStateChangedNotify("peer", HZEPH_REMOTE_AUDIO_STARTED, HZEPH_REMOTE_AUDIO_REASON_PUBLISH);
    h->onRemoteAudioStateChangedNotify("peer", HZEPH_REMOTE_AUDIO_STOPPED, HZEPH_REMOTE_AUDIO_REASON_UNPUBLISH);
  });
  // The filter leaves out the calls made while connecting, so that the list shows just the
  // subscriptions and their order.
  EXPECT_EQ(Ops(zephsim::CallNames(), {"subscribeRemoteVideo", "unsubscribeRemoteVideo", "subscribeRemoteAudio",
                                       "unsubscribeRemoteAudio"}),
            (Names{"subscribeRemoteVideo", "unsubscribeRemoteVideo", "subscribeRemoteAudio",
                   "unsubscribeRemoteAudio"}));
  zephsim::Call c;
  ASSERT_TRUE(zephsim::LastCall("subscribeRemoteVideo", &c));
  EXPECT_EQ(c.texts, Names{"peer"});
  // Type 5 is the third screen, passed on as the SDK reported it.
  EXPECT_EQ(c.numbers, std::vector<int64_t>{5});
  EXPECT_TRUE(Logged(3, "[ZEPH]Subscribe Remote Video end, ret=0, streamType=5"));
}

// A probe is known by its size together with its last byte: 10 with 1, 50 with 2 and 100 with 3.
// Each is taken out of the stream once; the same packet sent again, or one with the wrong marker,
// is an ordinary command.
TEST_F(ZephRelayTest, ProbesAreReportedOnceAndNotRelayed) {
  Packet(Probe(10, '\1'));  // probe 0
  Packet(Probe(10, '\1'));  // seen already: a command
  Packet(Probe(50, '\3'));  // wrong marker for its size: a command
  Packet(Probe(50, '\2'));  // probe 1
  Packet(Probe(100, '\3'));  // probe 2
  Packet(Probe(100, '\3'));  // a command
  EXPECT_EQ(host_.Events(), (Names{"probe", "probe", "probe"}));
  EXPECT_EQ(Lines("[ZEPH] Received probe packet"),
            (Names{"3|[ZEPH] Received probe packet 0", "3|[ZEPH] Received probe packet 1",
                   "3|[ZEPH] Received probe packet 2"}));
  // The three packets that were not probes come out in the order they were sent. A probe left in
  // the stream would shift these reads.
  EXPECT_EQ(Read(10), Probe(10, '\1'));
  EXPECT_EQ(Read(50), Probe(50, '\3'));
  EXPECT_EQ(Read(100), Probe(100, '\3'));
}

// The sender is compared with the peer's id before the data enters the relay, so neither a
// stranger nor the adapter's own id gets through.
TEST_F(ZephRelayTest, OnlyThePeersPacketsReachTheHost) {
  Packet("intruder", "room_other_11111_cli");
  Packet("me-myself", g_mediaTransEngine->AuthInfo().clientUserId);
  EXPECT_EQ(Lines("[ZEPH]Command From Unexpected Sender Dropped").size(), 2u);
  Packet("ok-1");
  // Read exactly what the peer sent; header then body stays in step.
  Packet(std::string("\0\0\0\5", 4) + "hello");
  // Had the first packet been let in, this read would give "intr".
  EXPECT_EQ(Read(4), "ok-1");
  // The length is given with the literal because it starts with zero bytes and would otherwise end
  // at once. The relay is a stream of bytes, so one packet can be read as a header of 4 and a body
  // of 5.
  EXPECT_EQ(Read(4), std::string("\0\0\0\5", 4));
  EXPECT_EQ(Read(5), "hello");
  ClearLog();
  char b[4];
  // Both calls must be refused at once: waiting for data would hang the test.
  EXPECT_EQ(HZEPHReceiveCommandData(b, 0), -10000);
  EXPECT_EQ(HZEPHReceiveCommandData(nullptr, 4), -10000);
  EXPECT_EQ(Lines("[ZEPH]Illegal"),
            (Names{"1|[ZEPH]Illegal Trans Data Format:0", "1|[ZEPH]Illegal Trans Data Format:4"}));
}

// The relay holds back its writer when it is full instead of dropping data, and the writer here is
// the SDK's callback thread.
TEST_F(ZephRelayTest, AFullRelayHoldsItsWriterUntilTheHostReads) {
  std::string big(3u << 20, '\0');
  // The product repeats every 256 bytes, so the number of the 4096-byte block is added.
  // Neighbouring blocks then differ, and one that is lost or swapped changes the comparison.
  for (size_t i = 0; i < big.size(); i++) big[i] = char(i * 131 + (i >> 12));
  // Posted directly and not with Raise, which would wait for the blocked callback on the very
  // thread that has to read.
  zephsim::Post([big, this](IHZEPHEventHandler* h) {
    h->onRemoteCommandPacket(peer_.c_str(), reinterpret_cast<const uint8_t*>(big.data()), unsigned(big.size()));
  });
  auto drained = std::async(std::launch::async, [] { zephsim::Drain(); });
  // The timeout is the expected result: 3 MiB do not fit, so the callback is still writing after
  // 300 ms.
  EXPECT_EQ(drained.wait_for(std::chrono::milliseconds(300)), std::future_status::timeout);
  // Reading everything makes room for the writer, whose callback can then return and let the drain
  // finish.
  EXPECT_EQ(Read(unsigned(big.size())), big);
  EXPECT_EQ(drained.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_TRUE(Lines("[ZEPH]IPC").empty());
}

// A reader waiting for more bytes than will come must be released when the room is left, and must
// get an error and not the part that arrived.
TEST_F(ZephRelayTest, TheLeaveClosesTheRelay) {
  auto reader = std::async(std::launch::async, [] {
    char b[4];
    return HZEPHReceiveCommandData(b, 4);
  });
  Packet("ab");  // half of what the reader waits for
  Raise([](IHZEPHEventHandler* h) { h->onLeaveRoom(orvane::zeph::HZEPH_LEAVE_REASON_USER, nullptr); });
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -10000);
  EXPECT_TRUE(Logged(3, "[ZEPH]onLeaveRoom:0"));
  EXPECT_FALSE(g_mediaTransEngine->Joined());
  ClearLog();
  // After the leave, a packet still passes the sender test but finds the relay stopped, and it is
  // dropped with a log line.
  Packet("late");
  EXPECT_EQ(Lines("[ZEPH]IPC"), Names{"1|[ZEPH]IPC Buffer Not Running"});
  // The leave also clears the joined state, so sends are refused with the code for not being
  // joined.
  EXPECT_EQ(HZEPHSendCommandData(reinterpret_cast<const unsigned char*>("x"), 1, 0), -9996);
}

// Here no leave event comes to stop the relay, so the close itself has to release the reader.
TEST_F(ZephRelayTest, CloseWithoutALeaveEventReleasesABlockedReader) {
  zephsim::SetLeaveEvent(false);
  auto reader = std::async(std::launch::async, [] {
    char b[4];
    return HZEPHReceiveCommandData(b, 4);
  });
  while (g_mediaTransEngine->Receivers() == 0) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  // Closing only once the reader is counted as inside the receive call matters: a reader starting
  // later would find no adapter and return the same -10000 without having been blocked.
  EXPECT_EQ(HZEPHClose(), 0);
  ASSERT_EQ(reader.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_EQ(reader.get(), -10000);
}
