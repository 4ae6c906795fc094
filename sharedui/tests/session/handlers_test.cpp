// The inbound handlers through the controller of the test build: body rules,
// their signals, model changes and messages, and which sources are honoured.
#include <gtest/gtest.h>

#include <QSignalSpy>
#include <cstring>
#include <map>

#include "HSharedCrypto.h"
#include "HSharedMsgTypes.h"
#include "HSharedUIController.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace handlers_test {

// Feeds hand-built messages to a real controller through MessageArrival and checks what comes out:
// the signals of its flow object, the values left in the model, the messages the host received and
// the log lines. One Portal serves the whole suite, while each test gets its own Host, controller
// and Spies. The model is a process-wide singleton, so SetUp puts session, joiner list and ball
// setting into a known state and TearDown restores what later tests rely on. Within a test the
// steps build on each other, so their order and the clearing of spies and sent messages between
// them matter.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// A message as the host hands it over: header, body, then `after` (a zero
// byte unless a case wants the text left open).
struct Msg {
  // A negative `length` means the size of the body. The default source module is 0x370a; cases
  // that play a peer pass 0x370b with the endpoint of that peer. The eight spare zero bytes leave
  // room for `after`, and for a handler that looks one byte past the counted body.
  Msg(int type, const std::string& body, uint32_t srcModule = 0x370a, uint32_t srcEndpoint = 0, char after = 0,
      int length = -1)
      : buf(sizeof(HMessage) + body.size() + 8, 0)
  {
    auto* m = reinterpret_cast<HMessage*>(buf.data());
    m->srcEndpoint = srcEndpoint;
    m->srcModule = srcModule;
    m->dstModule = 0x370b;
    m->type = type;
    // The counted length leaves `after` out, so a text body normally has its terminator just
    // outside the length, and a handler has to look one byte further to find it.
    m->length = length < 0 ? static_cast<uint32_t>(body.size()) : static_cast<uint32_t>(length);
    memcpy(m->data, body.data(), body.size());
    m->data[body.size()] = static_cast<uint8_t>(after);
  }
  // The pointer is taken from the buffer on each call, so a copied Msg points into its own bytes.
  // It is valid only as long as this Msg lives.
  HMessage* get() { return reinterpret_cast<HMessage*>(buf.data()); }
  std::vector<uint8_t> buf;
};

// Packs the values as 4-byte integers in the machine's byte order. A non-zero `size` then cuts or
// zero-fills the result: three values with size 15 are 12 bytes plus 3 zeros, one byte short of
// four integers, and one value with size 3 loses its last byte.
std::string I32s(std::initializer_list<int32_t> values, size_t size = 0)
{
  std::string out;
  for (int32_t v : values) out.append(reinterpret_cast<const char*>(&v), 4);
  if (size) out.resize(size, '\0');
  return out;
}

// A signal's std::string argument, registered by name only.
std::string Text(const QVariant& v)
{
  // The type is compared before the cast because constData() gives an untyped pointer. On a
  // mismatch the marker text makes the comparison in the test fail with a readable value.
  return v.userType() == QMetaType::type("std::string") ? *static_cast<const std::string*>(v.constData())
                                                        : std::string("<not a std::string>");
}

// One spy per signal of the flow object, by name.
struct Spies {
  explicit Spies(QObject* os)
  {
    const QMetaObject* mo = os->metaObject();
    // Starting at methodOffset() leaves out the signals inherited from QObject, such as destroyed,
    // so Fired() reports only what the flow object's own class declares.
    for (int i = mo->methodOffset(); i < mo->methodCount(); ++i) {
      const QMetaMethod m = mo->method(i);
      if (m.methodType() != QMetaMethod::Signal) continue;
      // QSignalSpy expects the string the SIGNAL() macro would make, which is the signature with a
      // leading "2". Building it by hand lets the spies follow the meta object without a list of
      // names here.
      const QByteArray signature = QByteArray("2") + m.methodSignature();
      // The key is the bare name without parameters, so of several signals with one name only the
      // last spy would be kept.
      spies[m.name().toStdString()] = std::make_unique<QSignalSpy>(os, signature.constData());
    }
  }
  // Names come out in the alphabetical order of the map, not in the order of firing, and once
  // however often a signal fired. An expected list with several names must be sorted the same way.
  std::vector<std::string> Fired() const
  {
    std::vector<std::string> out;
    for (const auto& s : spies)
      if (s.second->count() > 0) out.push_back(s.first);
    return out;
  }
  // at() throws for a name that is not a signal of the object, so a misspelt name fails the test
  // instead of reading as a signal that never fired.
  QSignalSpy& operator[](const std::string& name) { return *spies.at(name); }
  void Clear()
  {
    for (auto& s : spies) s.second->clear();
  }
  std::map<std::string, std::unique_ptr<QSignalSpy>> spies;
};

class HandlerTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { portalPtr = new Portal; }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }
  void SetUp() override
  {
    ASSERT_TRUE(portal.ok);
    portal.routes = Json::object();
    // A list refresh that a handler starts in the background gets this answer. Its publisher sits
    // at endpoint 1, as in the model list below, so the publisher's endpoint stays the same if the
    // refresh lands in the middle of a test.
    portal.Route("GET " + SpacePath("/joiner"), Answer(200, JoinerList({JoinerJson("PUBLISHER", 1, "pat")})));
    SetSession(portal.base, HROLE_PUBLISHER, 1);
    // Peer cases lean on this list: endpoint 1 is the publisher, 2 is sam, and 3 is in no record.
    Model()->UpdateJoinerList(JoinerList({JoinerJson("PUBLISHER", 1, "alice"), JoinerJson("SUBSCRIBER", 2, "sam")}));
    Model()->SetUseSmartBall(0);  // no floating ball in these cases
    controller = std::make_unique<HSharedUIController>(HSharedMsgProcess::GetInstance()->Context());
    spies = std::make_unique<Spies>(controller->ProcessOS());
    // Cleared last, so that anything sent while the controller was being set up does not count in
    // a test.
    host.host->ClearSent();
  }
  void TearDown() override
  {
    // The spies go first, while the object they are connected to is still in place.
    spies.reset();
    // The controller outlives this fixture and its host, so its context is taken away before both
    // go.
    controller->SetContext(nullptr);
    // Kept to the process's end, as the viewer keeps it past the unload: the
    // detached list refreshes it started may still be running.
    controller.release();
    Model()->SetUseSmartBall(1);
    // Handlers can change the endpoint that outgoing messages carry; the support message below
    // makes it 5. The message process is a singleton, so the next test would inherit that value.
    HSharedMsgProcess::GetInstance()->SetEndPoint(1);
  }
  // Taking the message by value keeps its buffer alive until MessageArrival returns.
  void Deliver(Msg m) { controller->MessageArrival(m.get()); }

  static Portal* portalPtr;
  // Bound when the fixture object is built, which gtest does after SetUpTestSuite, so the pointer
  // is already set.
  Portal& portal = *portalPtr;
  Host host;
  std::unique_ptr<HSharedUIController> controller;
  std::unique_ptr<Spies> spies;
};
Portal* HandlerTest::portalPtr = nullptr;

// Each row is one delivery, mostly in pairs on both sides of a limit: 15 and 16 bytes for four
// integers, 7 and 8 for two, 256 and 257 for the colour format. For texts the question is whether
// a NUL lies in the counted bytes or directly behind them.
TEST_F(HandlerTest, BodyRulesDecideWhatIsPassedOn)
{
  // Sent with 'y' behind it, this leaves no NUL in 300 counted bytes plus one, which is the 301 in
  // the expected log line. The 3 for the open "{}" and the 4 for the open "abc" come about the
  // same way.
  const std::string open300(300, 'x');
  struct Case {
    const char* name;
    Msg msg;
    std::vector<std::string> fired;  // signals of the flow object, by name
    const char* log;                 // a line that must be there (level any), or null
  } cases[] = {
      {"show rect 15 bytes", Msg(0x3704, I32s({-10, 20, 800}, 15)), {}, "msg length is not enough"},
      {"show rect 16 bytes", Msg(0x3704, I32s({-10, 20, 800, 600})), {"UpdateUIRectSignal"}, nullptr},
      {"release 7 bytes", Msg(0x370a, I32s({100}, 7)), {}, "msg length is not enough"},
      {"release 8 bytes", Msg(0x370a, I32s({100, 200})), {"MouseReleaseEventSignal"}, nullptr},
      {"move 8 bytes", Msg(0x3714, I32s({7, 9})), {"MouseMoveEventSignal"}, nullptr},
      {"net status 15 bytes", Msg(0x3711, I32s({38}, 15)), {}, "msg length is not enough"},
      {"net status 16 bytes", Msg(0x3711, I32s({38, 1, 2, 3})), {"UpdateNetStatusSignal"}, nullptr},
      {"fps 3 bytes", Msg(0x3712, I32s({60}, 3)), {}, "msg length is not enough"},
      {"fps", Msg(0x3712, I32s({60})), {"UpdateFPSSignal"}, nullptr},
      {"colour 256 bytes", Msg(0x378b, std::string("4:2:0") + std::string(251, '\0')), {}, "msg length is not enough"},
      {"colour 257 bytes", Msg(0x378b, std::string("4:2:0") + std::string(252, '\0')), {"UpdateColorFormatSignal"},
       nullptr},
      // No NUL in the counted bytes nor right after them.
      {"qoe open text", Msg(0x3719, open300, 0x370a, 0, 'y'), {}, "body(0) is nullptr or body length(301) is error."},
      // The host's zero byte right after the counted bytes ends it.
      {"qoe NUL just past", Msg(0x3719, "{\"fps\":1}"), {"UpdateQOEInfoSignal"}, nullptr},
      {"vm list counted NUL", Msg(0x2d08, std::string("{\"vms\":[]}\0", 11)), {"UpdateDesktopListSignal"}, nullptr},
      {"vm list open", Msg(0x2d08, "{}", 0x370a, 0, 'z'), {}, "bodyLen: 3, len: 2"},
      {"bandwidth unchecked", Msg(0x3713, "{\"SendBandWidth\":1}"), {"UpdateBandSignal"}, nullptr},
      {"bandwidth empty", Msg(0x3713, ""), {"UpdateBandSignal"}, nullptr},
      {"speaker open", Msg(0x1411, "abc", 0x370a, 0, 'd'), {}, "body(0) is nullptr or body length(4) is error."},
      {"switch", Msg(0x3710, R"({"objectName":"microphoneBtn","endPoint":2,"isOpen":true})"),
       {"SwitchStatusChangedSignal"}, "Switch Status Change End."},
      {"remote ctl open", Msg(0x3709, "{", 0x370a, 0, '}'), {}, "body(0) is nullptr or body length(2) is error."},
      {"remote ctl", Msg(0x3709, R"({"isAllowed":true,"inputMode":1})"), {"ChangedRemoteCtlStateSignal"}, nullptr},
      {"seize", Msg(0x1323, R"({"endPoint": 3})"), {"SeizePermissionSuccessSignal"}, "Seize Permission Success End."},
      {"seize not json", Msg(0x1323, "endPoint"), {"SeizePermissionSuccessSignal"}, nullptr},
      {"toggle", Msg(0x378f, ""), {"ToggleUISignal"}, nullptr},
      {"add tray", Msg(0x3001, ""), {"AddShareAppTraySignal"}, nullptr},
      {"full screen 3 bytes", Msg(0x2d85, I32s({1}, 3)), {}, "msg length is not enough"},
      {"image response 35 bytes", Msg(0x370c, I32s({2}, 35)), {}, "msg length is not enough"},
      {"slave exit open", Msg(0x00a1, "{}", 0x370a, 0, 'q'), {}, "body(0) is nullptr or body length is error."},
      {"slave exit unknown action", Msg(0x00a1, R"({"action":"cancel"})"), {}, "Shared Slave Exit End, action: cancel."},
      {"slave exit no action", Msg(0x00a1, "[1]"), {}, "Shared Slave Exit End, action: ."},
  };
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    // The spies live for the whole test, so without this the signals of the row before would still
    // count. The log capture is made anew for the same reason.
    spies->Clear();
    LogCapture log;
    Deliver(c.msg);
    // The lists must be equal, so an extra signal fails the row just as a missing one does, and an
    // empty list demands silence.
    EXPECT_EQ(spies->Fired(), c.fired);
    if (c.log) {
      EXPECT_TRUE(log.Contains(c.log)) << log.All();
    }
  }
  // The values that went out.
  EXPECT_EQ(Model()->ShowRect(), QRect(10, 20, 800, 600));
  Deliver(Msg(0x370a, I32s({100, 200})));
  // The last row of the table left the spies empty, so the first record is the one just delivered.
  // Taking it out also empties the spy again, which the two seize deliveries below depend on.
  EXPECT_EQ((*spies)["MouseReleaseEventSignal"].takeFirst().at(0).toPoint(), QPoint(100, 200));
  Deliver(Msg(0x3711, I32s({38, 5, 6, 7})));
  EXPECT_EQ((*spies)["UpdateNetStatusSignal"].takeFirst().at(0).toInt(), 38);
  // 5 characters, a NUL and 4 more make 10 bytes, and 247 fillers bring the body to the required
  // 257. Only the text before the first NUL may come out.
  Deliver(Msg(0x378b, std::string("4:4:4\0tail", 10) + std::string(247, 'x')));
  EXPECT_EQ(Text((*spies)["UpdateColorFormatSignal"].takeFirst().at(0)), "4:4:4");
  Deliver(Msg(0x1323, R"({"endPoint": 3})"));
  EXPECT_EQ((*spies)["SeizePermissionSuccessSignal"].takeFirst().at(0).toInt(), 3);
  Deliver(Msg(0x1323, "not json"));
  // A body that cannot be parsed still raises the signal, with endpoint 0 in place of the missing
  // number.
  EXPECT_EQ((*spies)["SeizePermissionSuccessSignal"].takeFirst().at(0).toInt(), 0);
}

TEST_F(HandlerTest, SessionStateHandlersStoreWhatTheyRead)
{
  struct FullCase {
    int32_t value;
    bool full;
  } fulls[] = {{1, true}, {2, false}, {1, true}, {0, false}};
  // Expected states alternate, so a handler that ignored a value would leave the opposite state
  // behind and be noticed. The row with 2 shows that not just any non-zero value means full
  // screen.
  for (const auto& f : fulls) {
    spies->Clear();
    Deliver(Msg(0x2d85, I32s({f.value})));
    EXPECT_EQ(Model()->IsFullScreen(), f.full) << f.value;
    // Asserted, because the next line indexes the first record.
    ASSERT_EQ((*spies)["UiQtFullScreenSignal"].count(), 1);
    EXPECT_EQ((*spies)["UiQtFullScreenSignal"].at(0).at(0).toBool(), f.full);
  }

  {
    LogCapture log;
    Deliver(Msg(0x2a06, ""));
    EXPECT_TRUE(log.Has("msg length is not enough.", HLOG_ERROR));
    Deliver(Msg(0x2a06, std::string("\x01", 1)));
    EXPECT_TRUE(Model()->IsShareAppTrayInstalled());
    // The explicit length is needed: built from a plain literal the body would be empty and hit
    // the length check instead.
    Deliver(Msg(0x2a06, std::string("\0", 1)));
    EXPECT_FALSE(Model()->IsShareAppTrayInstalled());
  }

  // The gateway's support message names role and endpoint; the next message carries it.
  Deliver(Msg(0x3701, R"({"qorIsSupportShare": true, "roleType": 2, "clientId": 5})"));
  EXPECT_TRUE(Model()->IsQorSupport());
  EXPECT_EQ(Model()->Role(), HROLE_SUBSCRIBER);
  EXPECT_EQ(Model()->EndPoint(), 5);
  auto sent = host.host->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.type, 0x3783);
  // The message carries 5, so the new endpoint has to be in place before the message is sent.
  EXPECT_EQ(sent[0].header.srcEndpoint, 5u);
  EXPECT_EQ(sent[0].header.srcModule, 0x370bu);
  host.host->ClearSent();
  Deliver(Msg(0x3701, "not json"));
  // Unreadable JSON does not keep the earlier values: support, role and endpoint fall back to
  // false, none and 0, and the 0x3783 message still goes out.
  EXPECT_FALSE(Model()->IsQorSupport());
  EXPECT_EQ(Model()->Role(), HROLE_NONE);
  EXPECT_EQ(Model()->EndPoint(), 0);
  sent = host.host->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.type, 0x3783);

  // A new token replaces the token alone, in its one stored form; only lengths are logged.
  _HSharedUserInfo before = Model()->UserInfo();
  {
    LogCapture log;
    Deliver(Msg(0x3717, R"({"tokenV2":"new-SECRET-token"})"));
    const _HSharedUserInfo after = Model()->UserInfo();
    // The model's record holds the encrypted form, while TokenV2() gives the plain text back.
    // Comparing like this relies on EncryptData giving the same result for the same input.
    EXPECT_EQ(after.tokenV2, HSharedCrypto::GetInstance()->EncryptData("new-SECRET-token"));
    EXPECT_EQ(after.pxUrl, before.pxUrl);
    EXPECT_EQ(after.userName, before.userName);
    EXPECT_EQ(after.desktopSid, before.desktopSid);
    EXPECT_EQ(Model()->TokenV2(), "new-SECRET-token");
    // The first number is the size of the stored form, the second the 16 characters of the plain
    // token.
    EXPECT_TRUE(log.Contains(QString("Set Token End, tokenSize: %1, 16.").arg(after.tokenV2.size()).toStdString()))
        << log.All();
    EXPECT_FALSE(log.Contains("SECRET"));
  }

  // The monitor layout is taken only while the ball is in use, and silently refused otherwise.
  {
    LogCapture log;
    const std::string layout = R"({"screenInfo":{"count":1,"details":[{"screenId":0,"x":0,"y":0,"w":1280,"h":720}]}})";
    Deliver(Msg(0x371b, layout));
    // rfind with position 0 tests for a prefix. Lines starting with "probe " are allowed here, and
    // any other line means the refusal was not silent.
    for (const auto& r : log.Records()) EXPECT_EQ(r.text.rfind("probe ", 0), 0u) << r.text;
    EXPECT_EQ((*spies)["UpdateScreenInfoSignal"].count(), 0);
    Model()->SetUseSmartBall(1);
    Deliver(Msg(0x371b, layout));
    EXPECT_EQ(Model()->ScreenInfo().details[0].w, 1280);
    // The count covers both deliveries of the same layout, so one signal means that only the
    // second, with the ball on, got through.
    EXPECT_EQ((*spies)["UpdateScreenInfoSignal"].count(), 1);
    Model()->SetUseSmartBall(0);
  }
}

// One long walk through the roles: publisher first, then subscriber from the second SetSession on.
// The host collects messages across steps, so each comparison of types needs a ClearSent before
// it.
TEST_F(HandlerTest, CollaborationHandlersByRole)
{
  // Start: one monitor selects screen 0 and asks for the space; several ask for pictures.
  Model()->SetMultiScreenDisplay(false);
  Deliver(Msg(0x3700, ""));
  std::vector<int> types = host.Types();
  EXPECT_EQ(types, (std::vector<int>{0x3788, 0x3782}));
  host.host->ClearSent();
  Model()->SetMultiScreenDisplay(true);
  Deliver(Msg(0x3700, ""));
  EXPECT_EQ(host.Types(), (std::vector<int>{0x3787}));
  Model()->SetMultiScreenDisplay(false);
  host.host->ClearSent();

  // Negotiation: the publisher answers the asking endpoint; a subscriber does not.
  Deliver(Msg(0x370d, "", 0x370b, 4));
  auto sent = host.host->Sent();
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].header.type, 0x370e);
  // The answer goes to endpoint 4 because that is where the request came from, not to the whole
  // space.
  EXPECT_EQ(sent[0].header.dstEndpoint, 4u);
  host.host->ClearSent();
  Model()->SetRole(HROLE_SUBSCRIBER);
  Deliver(Msg(0x370d, "", 0x370b, 4));
  EXPECT_TRUE(host.Types().empty());
  // A reply reaching the publisher changes nothing.
  Model()->SetRole(HROLE_PUBLISHER);
  spies->Clear();
  // It is sent as endpoint 1, from which such replies are honoured, so the receiver's own role is
  // what stops it and not the check of the source.
  Deliver(Msg(0x370e, R"({"sharedScreenId":3})", 0x370b, 1));
  EXPECT_TRUE(spies->Fired().empty());
  EXPECT_NE(Model()->CollaborationInfo().sharedScreenId, 3);

  // Joined tips only at the publisher.
  const std::string joiner = R"({"role":2,"endPoint":3,"username":"bob","connectId":"c3"})";
  Deliver(Msg(0x3706, joiner, 0x370b, 3));
  ASSERT_EQ((*spies)["ShowJoinerTipSignal"].count(), 1);
  EXPECT_TRUE((*spies)["ShowJoinerTipSignal"].at(0).at(0).toBool());
  // Role and own endpoint have to change together. The list below then puts alice at 2, in
  // agreement with the new session.
  SetSession(portal.base, HROLE_SUBSCRIBER, 2);
  Model()->UpdateJoinerList(JoinerList({JoinerJson("PUBLISHER", 1, "pat"), JoinerJson("SUBSCRIBER", 2, "alice")}));
  // The tip shown to the publisher is still recorded and would spoil the zero expected next.
  spies->Clear();
  Deliver(Msg(0x3706, joiner, 0x370b, 3));
  EXPECT_EQ((*spies)["ShowJoinerTipSignal"].count(), 0);

  // Shared end at a subscriber only logs.
  host.host->ClearSent();
  {
    LogCapture log;
    Deliver(Msg(0x3718, ""));
    EXPECT_TRUE(log.Has("Shared End.", HLOG_INFO));
    EXPECT_TRUE(host.Types().empty());
  }

  // Logout of a subscriber: the leave messages once, the flag shown on the second.
  {
    LogCapture log;
    Deliver(Msg(0x3715, ""));
    Deliver(Msg(0x3715, ""));
    // Two deliveries and still just three messages: the second one finds the quitting flag set and
    // sends nothing, although it too logs its start and its end.
    EXPECT_EQ(host.Types(), (std::vector<int>{0x3707, 61, 0x2d86}));
    EXPECT_TRUE(log.Contains("Joiner Logout Start, MsgType: 0x3715, length: 0, isQuiting: 0."));
    EXPECT_TRUE(log.Contains("Joiner Logout Start, MsgType: 0x3715, length: 0, isQuiting: 1."));
    size_t ends = 0;
    for (const auto& r : log.Records()) ends += r.text == "Joiner Logout End.";
    EXPECT_EQ(ends, 2u);
  }

  // Low bandwidth: leave code 8002, then the gateway's removal of the own endpoint.
  host.host->ClearSent();
  Deliver(Msg(0x370b, ""));
  EXPECT_EQ(host.Types(), (std::vector<int>{0x3786, 61}));
  EXPECT_EQ(Json::parse(host.host->Sent()[0].Text())["errorCode"], 8002);
}

TEST_F(HandlerTest, SpeakerLogForTheFirstAndEveryThirtiethMessage)
{
  LogCapture log;
  // 61 is the smallest count that shows the third line, as the logged messages are 1, 1 + 30 and 1
  // + 60. The signal is not thinned out and fires for each message.
  for (int i = 1; i <= 61; ++i) Deliver(Msg(0x1411, "speaker-" + std::to_string(i)));
  std::vector<std::string> lines;
  for (const auto& r : log.Records())
    if (r.text.rfind("speaker: ", 0) == 0) lines.push_back(r.text);
  EXPECT_EQ(lines, (std::vector<std::string>{"speaker: speaker-1", "speaker: speaker-31", "speaker: speaker-61"}));
  EXPECT_EQ((*spies)["ChangedSpeakerSignal"].count(), 61);
}

// Module 0x370b marks a peer. Whether its message is honoured depends on the type, on the endpoint
// and, for a removal, on the body: endpoint 3 may name itself but not endpoint 2, while endpoint 1
// may name 2.
TEST_F(HandlerTest, PeersAreHonouredOnlyForWhatPeersSend)
{
  const std::string bob = R"({"role":2,"endPoint":3,"username":"bob","connectId":"c3"})";
  const std::string sam = R"({"role":2,"endPoint":2,"username":"sam","connectId":"c2"})";
  struct Case {
    int type;
    uint32_t module;
    uint32_t endpoint;
    std::string body;
    bool honoured;
  } cases[] = {
      {0x3705, 0x370b, 3, "", true},
      {0x3706, 0x370b, 3, bob, true},
      {0x370d, 0x370b, 3, "", true},
      {0x3710, 0x370b, 3, R"({"objectName":"microphoneBtn","endPoint":3,"isOpen":false})", true},
      {0x3708, 0x370b, 3, "", false},
      {0x3708, 0x370b, 1, "", true},
      {0x3709, 0x370b, 2, R"({"isAllowed":true,"inputMode":0})", false},
      {0x3709, 0x370b, 1, R"({"isAllowed":true,"inputMode":0})", true},
      {0x370e, 0x370b, 3, "{}", false},
      {0x370e, 0x370b, 1, "{}", true},
      {0x3707, 0x370b, 3, bob, true},   // leaving itself
      {0x3707, 0x370b, 3, sam, false},  // removing someone else
      {0x3707, 0x370b, 1, sam, true},   // the publisher removes
      {0x3707, 0x370b, 3, "{", false},
      // Local messages never come from a peer, the pointer-bearing ones least of all.
      {0x3703, 0x370b, 1, "{}", false},
      {0x370c, 0x370b, 1, I32s({1, 0, 0, 0, 0, 0, 0, 0, 0}), false},
      {0x371a, 0x370b, 1, "{}", false},
      {0x3700, 0x370b, 1, "", false},
      {0x3718, 0x370b, 1, "", false},
      {0x3715, 0x370b, 1, "", false},
      {0x00a1, 0x370b, 1, R"({"action":"SHARE_SPACE_REMOTE_GRAB"})", false},
      // The viewer's own modules are taken as they are.
      {0x3708, 0x300b, 7, "", true},
      {0x3700, 0x300b, 0, "", true},
  };
  Model()->SetRole(HROLE_NONE);  // nothing that is honoured here does more than log
  for (const Case& c : cases) {
    // Hexadecimal without padding, so type 0x00a1 reads as 0xa1. The refusal text below is built
    // the same way and has to match the controller's line exactly.
    SCOPED_TRACE(QString("type 0x%1 from 0x%2:%3").arg(c.type, 0, 16).arg(c.module, 0, 16).arg(c.endpoint).toStdString());
    LogCapture log;
    Deliver(Msg(c.type, c.body, c.module, c.endpoint));
    bool reached = false;
    // A line starting with "probe " is taken as the sign that the message got as far as its
    // handler.
    for (const auto& r : log.Records()) reached = reached || r.text.rfind("probe ", 0) == 0;
    EXPECT_EQ(reached, c.honoured) << log.All();
    const std::string refused = QString("Refused msg: 0x%1 from 0x%2:%3.")
                                    .arg(c.type, 0, 16)
                                    .arg(c.module, 0, 16)
                                    .arg(c.endpoint)
                                    .toStdString();
    // Checked in both directions: a refused message must leave the warning, and an honoured one
    // must not.
    EXPECT_EQ(log.Has(refused, HLOG_WARN), !c.honoured);
  }
}

}  // namespace handlers_test
