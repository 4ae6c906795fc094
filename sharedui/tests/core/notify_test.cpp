// The outbound notifications as the viewer host records them: destination,
// type, path and body of every slot, and the byte layout of the binary ones.
#include <cstring>
#include <functional>
#include <string>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "HJournal.h"
#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"
#include "HSharedUIInfo.h"
#include "KRXViewerHost.h"
#include "LogCapture.h"

namespace {

using krxviewer::SendPath;
using Json = nlohmann::ordered_json;

// Drives the process-wide message sender against an in-process viewer host and checks what the
// host records: addresses, type, send path, mode and body. A fixture attaches one component and
// lends its context to the sender for the length of a test. Text notifications run through one
// table whose Via letter picks the expected path and mode; binary records, the negotiation reply,
// the log upload and the log lines have tests of their own. Sender, journal and shared info are
// singletons that outlive a test, so tests that change the endpoint or the shared info set a plain
// value again at their end.
enum class Via { P, A, X, Q, D };

// Ties the sender's context to the lifetime of a fresh host. Each test builds its own, so recorded
// messages do not carry over from one test to the next.
struct Host {
  Host()
  {
    krxviewer::HostOptions options;
    // ExpectVia compares the extension of a Peers message with exactly 13 zero bytes, so this
    // number and the one there must change together.
    options.extensionBytes = 13;
    host = std::make_unique<krxviewer::ViewerHost>(options);
    me = host->AttachComponent("sharedui", 0x370b);
    sender = HSharedMsgProcess::GetInstance();
    // The sender is a singleton and reaches the host only through this context; a notification
    // called before this line would not be recorded by this host.
    sender->SetContext(host->Context(me));
  }
  // The destructor body runs before the members are destroyed, so the sender lets go of the
  // context while the host still exists. Without this the singleton would keep a pointer into a
  // dead host for the next test.
  ~Host() { sender->SetContext(nullptr); }
  std::unique_ptr<krxviewer::ViewerHost> host;
  int me = -1;
  HSharedMsgProcess* sender = nullptr;
};

// The values here reappear one by one in kJoinerJson, with the role constant written as the number
// 2. Change both together.
_HJoiner Joiner()
{
  _HJoiner j;
  j.role = HROLE_SUBSCRIBER;
  j.endPoint = 5;
  j.username = "bob";
  j.objectId = "obj-1";
  j.connectId = "conn-9";
  j.anonymous = true;
  return j;
}

// Member order matters: ordered_json keeps its members in sequence and compares them that way, so
// a reordered body fails even with equal values.
const char* kJoinerJson =
    R"({"role":2,"endPoint":5,"username":"bob","objectId":"obj-1","connectId":"conn-9","anonymous":true})";

// Turns a Via letter into checks on path and mode. P and D demand the same thing, plain and
// normal; A differs from them only in the async mode. For X and Q the mode is not checked, and X
// also demands the zeroed extension.
void ExpectVia(const krxviewer::SentMessage& s, Via via)
{
  switch (via) {
    case Via::P:
    case Via::D:
      EXPECT_EQ(s.path, SendPath::Plain);
      EXPECT_EQ(s.mode, HMSG_MODE_NORMAL);
      break;
    case Via::A:
      EXPECT_EQ(s.path, SendPath::Plain);
      EXPECT_EQ(s.mode, HMSG_MODE_ASYNC);
      break;
    case Via::X:
      EXPECT_EQ(s.path, SendPath::Peers);
      EXPECT_EQ(s.extension, std::vector<uint8_t>(13, 0));
      break;
    case Via::Q:
      EXPECT_EQ(s.path, SendPath::Gateway);
      break;
  }
}

}  // namespace

TEST(SharedNotify, EverySlotSendsItsMessage)
{
  Host h;
  HSharedMsgProcess* s = h.sender;
  // Text bodies compared as JSON with member order; "" = empty body.
  // The seize request names our own endpoint, whatever earlier tests of this
  // program made it.
  const std::string seizeBody =
      "{\"endPoint\":" + std::to_string(static_cast<int>(HSharedUIInfo::GetInstance()->HimSelf().endPoint)) + "}";
  // One row per notification: the call to make, then the header and body it must produce. An empty
  // body string stands for a message with no body at all, not for an empty JSON text. The lambdas
  // take the sender as a parameter, so rows need no capture. To cover a new notification, add a
  // row; the loop below does the rest.
  const struct Case {
    const char* name;
    std::function<void(HSharedMsgProcess*)> call;
    uint32_t dstModule, dstEndpoint;
    int type;
    Via via;
    std::string body;
  } kCases[] = {
      {"receive ext", [](HSharedMsgProcess* p) { p->NotifyReceiveExtInfo(0x300b, "layout", R"({"a":1})"); },
       0x300b, 0, 0x378e, Via::A, R"({"a":1,"receiveMsgType":"layout"})"},
      {"prelogin", [](HSharedMsgProcess* p) { p->NotifyUiQtSendPreLoginMsg(); }, 0x300b, 0, 0x3783, Via::P, ""},
      {"minimized", [](HSharedMsgProcess* p) { p->NotifyUiQtMinimizedWidget(); }, 0x300b, 0, 0x2d84, Via::P, ""},
      {"fullscreen", [](HSharedMsgProcess* p) { p->NotifyUiQtFullScreenWidget(); }, 0x300b, 0, 0x2d85, Via::P, ""},
      {"disconnect", [](HSharedMsgProcess* p) { p->NotifyUiQtDisconnect(); }, 0x300b, 0, 0x2d86, Via::P, ""},
      {"remove himself", [](HSharedMsgProcess* p) { p->NotifyUiQtRemoveHimSelf(8001); }, 0x300b, 0, 0x3786,
       Via::P, R"({"errorCode":8001})"},
      {"screen image", [](HSharedMsgProcess* p) { p->NotifyUiQtSendScreenImage(); }, 0x300b, 0, 0x3787, Via::P, ""},
      {"color format", [](HSharedMsgProcess* p) { p->NotifyUiQtSendColorFormat(); }, 0x300b, 0, 0x378b, Via::P, ""},
      {"current operator", [](HSharedMsgProcess* p) { p->NotifyUiQtCurrentOperator(Joiner()); }, 0x300b, 0, 0x378c,
       Via::P, kJoinerJson},
      {"cursor show", [](HSharedMsgProcess* p) { p->NotifyUiQtCursorCtlShowEnable(true); }, 0x300b, 0, 0x378d,
       Via::P, R"({"isEnable":true})"},
      {"join space", [](HSharedMsgProcess* p) { p->NotifyUiQtJoinSharedSpace(); }, 0x300b, 0, 0x2d91, Via::P, ""},
      {"toggle ui", [](HSharedMsgProcess* p) { p->NotifyTopMenuToggleUI(); }, 0x2d0b, 0, 0x378f, Via::P, ""},
      {"anonymous input", [](HSharedMsgProcess* p) { p->NotifyInputAnonymousWithoutPermission(); }, 0x130b, 0,
       0x1326, Via::P, ""},
      {"close space", [](HSharedMsgProcess* p) { p->NotifyCloseSharedSpace(); }, 0x370b, 0xff, 0x3708, Via::X, ""},
      {"added joiner", [](HSharedMsgProcess* p) { p->NotifyAddedJoiner(Joiner()); }, 0x370b, 0xff, 0x3706, Via::X,
       kJoinerJson},
      {"removed joiner", [](HSharedMsgProcess* p) { p->NotifyRemoveJoiner(Joiner()); }, 0x370b, 0xff, 0x3707,
       Via::X, kJoinerJson},
      {"remote ctl state", [](HSharedMsgProcess* p) { p->NotifyChangedRemoteCtlState(true, HINPUT_SHARE_MODE); },
       0x370b, 0xff, 0x3709, Via::X, R"({"isAllowed":true,"inputMode":1})"},
      {"switch status", [](HSharedMsgProcess* p) { p->NotifyChangeCtlSwitchStatus("microphoneBtn", 3, false); },
       0x370b, 0xff, 0x3710, Via::X, R"({"objectName":"microphoneBtn","endPoint":3,"isOpen":false})"},
      {"platform info", [](HSharedMsgProcess* p) { p->NotifyPlatformSendSharedInfo(); }, 0x110b, 0, 0x3782, Via::P,
       ""},
      {"platform start", [](HSharedMsgProcess* p) { p->NotifyPlatformStartShared(); }, 0x110b, 0, 0x3780, Via::P,
       ""},
      {"platform end", [](HSharedMsgProcess* p) { p->NotifyPlatformEndShared(); }, 0x110b, 0, 0x3781, Via::P, ""},
      {"input enable", [](HSharedMsgProcess* p) { p->NotifyInputSetEnable(true); }, 0x130b, 0, 0x1301, Via::P, ""},
      {"input disable", [](HSharedMsgProcess* p) { p->NotifyInputSetEnable(false); }, 0x130b, 0, 0x1302, Via::P, ""},
      {"input permission", [](HSharedMsgProcess* p) { p->NotifyInputSetPermission(true, 255); }, 0x130b, 0, 0x131d,
       Via::P, R"({"hasPermission":true,"endPoint":255})"},
      {"seize permission", [](HSharedMsgProcess* p) { p->NotifyInputSeizePermission(); }, 0x130b, 0, 0x1322, Via::P,
       seizeBody},
      {"control mode share", [](HSharedMsgProcess* p) { p->NotifyInputControlMode(HINPUT_SHARE_MODE); }, 0x130b, 0,
       0x1324, Via::P, R"({"sharedFreeMode":true})"},
      {"control mode seize", [](HSharedMsgProcess* p) { p->NotifyInputControlMode(HINPUT_SEIZE_MODE); }, 0x130b, 0,
       0x1324, Via::P, R"({"sharedFreeMode":false})"},
      {"remote app copy", [](HSharedMsgProcess* p) { p->NotifyRemoteAppCopy("a\"b\n"); }, 0x2a0b, 0, 0x2a07,
       Via::P, R"({"data":"a\"b\n"})"},
      {"mic allow", [](HSharedMsgProcess* p) { p->NotifyMicrophoneStatusChange(true); }, 0x140b, 0, 0x1408, Via::P,
       ""},
      {"mic disallow", [](HSharedMsgProcess* p) { p->NotifyMicrophoneStatusChange(false); }, 0x140b, 0, 0x1407,
       Via::P, ""},
      {"speaker allow", [](HSharedMsgProcess* p) { p->NotifySpeakerStatusChange(true); }, 0x140b, 0, 0x140f, Via::P,
       ""},
      {"speaker disallow", [](HSharedMsgProcess* p) { p->NotifySpeakerStatusChange(false); }, 0x140b, 0, 0x1410,
       Via::P, ""},
      {"qor remove", [](HSharedMsgProcess* p) { p->NotifyQORRemoveUser(4); }, 0, 0, 61, Via::Q,
       R"({"type":61,"remove_endpoint":4})"},
      {"update joiners", [](HSharedMsgProcess* p) { p->NotifyUpdateJoinerList(); }, 0x370b, 0xff, 0x3705, Via::X,
       ""},
      {"negotiation req", [](HSharedMsgProcess* p) { p->NotifySendNegotiationInfo(); }, 0x370b, 1, 0x370d, Via::X,
       ""},
      {"setting menu", [](HSharedMsgProcess* p) { p->NotifyTopMenuShowSettingMenu(); }, 0x2d0b, 0, 0x3789, Via::P,
       ""},
      {"ctrl alt del", [](HSharedMsgProcess* p) { p->NotifyTopMenuCtrlAltDel(); }, 0x2d0b, 0, 0x378a, Via::P, ""},
      {"operate added", [](HSharedMsgProcess* p) { p->OperateJoiner(true, Joiner()); }, 0x370b, 0xff, 0x3706,
       Via::X, kJoinerJson},
      {"operate removed", [](HSharedMsgProcess* p) { p->OperateJoiner(false, Joiner()); }, 0x370b, 0xff, 0x3707,
       Via::X, kJoinerJson},
  };
  // A value other than the 1 set at the end makes the source check below meaningful: each header
  // must carry 3, which shows that it comes from SetEndPoint.
  s->SetEndPoint(3);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // Empties the record before each call, so that the size check below counts only the messages
    // of this row and also catches a notification that sends twice.
    h.host->ClearSent();
    c.call(s);
    const auto sent = h.host->Sent();
    // Fatal on purpose, because sent[0] is read next. A failure here ends the whole test, and the
    // rows after it do not run.
    ASSERT_EQ(sent.size(), 1u);
    const auto& m = sent[0];
    EXPECT_EQ(m.header.srcModule, 0x370bu);
    EXPECT_EQ(m.header.srcEndpoint, 3u);
    EXPECT_EQ(m.header.dstModule, c.dstModule);
    EXPECT_EQ(m.header.dstEndpoint, c.dstEndpoint);
    EXPECT_EQ(m.header.type, c.type);
    ExpectVia(m, c.via);
    // A message without a body has length 0, not 1: the closing NUL is counted only when there is
    // text before it.
    if (c.body.empty()) {
      EXPECT_EQ(m.length, 0u);
    } else {
      // The closing NUL is counted.
      EXPECT_EQ(m.length, m.Text().size() + 1);
      // Parsing both sides ignores white space and the way characters are escaped, but still
      // compares member order, values and types. The raw text is printed on failure.
      EXPECT_EQ(Json::parse(m.Text()), Json::parse(c.body)) << m.Text();
    }
  }
  // The endpoint lives in the singleton and would otherwise stay 3 for later tests.
  s->SetEndPoint(1);
}

// Covers the three notifications whose bodies are raw bytes instead of JSON. They are sent in a
// fixed order, and the checks below pick them by index.
TEST(SharedNotify, BinaryRecordsAreExactBytes)
{
  Host h;
  h.sender->SetEndPoint(9);  // the records carry source endpoint 0 whatever the own endpoint

  h.sender->NotifyDisplaySelectScreen(2);
  h.sender->NotifyTopMenuIsSupportShared(true, false, true);
  // Eight different bytes show both the width and the byte order of the pointer in the body. The
  // expected eight bytes need a 64-bit uintptr_t; a narrower one would drop the upper half in the
  // cast.
  const uintptr_t widget = static_cast<uintptr_t>(0x1122334455667788ull);
  h.sender->NotifyUiQtDeleteWidget(widget);
  const auto sent = h.host->Sent();
  ASSERT_EQ(sent.size(), 3u);

  // Rebuilds the message as one byte string: six 32-bit header fields, 24 bytes in all, followed
  // by the body. The order of the fields in f is the order the expected bytes use.
  auto wire = [](const krxviewer::SentMessage& m) {
    std::vector<uint8_t> out(24);
    const uint32_t f[6] = {m.header.srcEndpoint, m.header.srcModule, m.header.dstEndpoint,
                           m.header.dstModule, static_cast<uint32_t>(m.header.type), m.length};
    // Writes each field lowest byte first by shifting, so the result does not depend on the
    // machine's own byte order. Module 0x370b becomes 0b 37 00 00.
    for (int i = 0; i < 6; ++i)
      for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<uint8_t>(f[i] >> (8 * b));
    out.insert(out.end(), m.body.begin(), m.body.end());
    return out;
  };
  // 24 header bytes and 20 body bytes, which is the 20 in the length field. The first four bytes
  // are the source endpoint, 0 although the sender was set to 9. In the body, the second 32-bit
  // word holds the argument 2.
  const std::vector<uint8_t> select = {0, 0, 0, 0, 0x0b, 0x37, 0, 0, 0, 0, 0, 0, 0x0b, 0x12, 0, 0,
                                       0x88, 0x37, 0, 0, 20, 0, 0, 0, 1, 0, 0, 0, 2, 0, 0, 0,
                                       0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0};
  EXPECT_EQ(wire(sent[0]), select);
  for (const auto& m : sent) ExpectVia(m, Via::D);

  EXPECT_EQ(sent[1].header.dstModule, 0x2d0bu);
  EXPECT_EQ(sent[1].header.type, 0x3785);
  // One byte per flag with neither padding nor a closing NUL, unlike the text bodies.
  EXPECT_EQ(sent[1].body, (std::vector<uint8_t>{1, 0, 1}));

  EXPECT_EQ(sent[2].header.dstModule, 0x300bu);
  EXPECT_EQ(sent[2].header.type, 0x3784);
  // The lowest byte of the pointer comes first, and the body ends after the eighth byte.
  EXPECT_EQ(sent[2].body, (std::vector<uint8_t>{0x88, 0x77, 0x66, 0x55, 0x44, 0x33, 0x22, 0x11}));

  // Without a context the framework refuses the record itself.
  h.sender->SetContext(nullptr);
  // Drops the three records from above, so a count of 0 below can only mean that the last call
  // recorded nothing.
  h.host->ClearSent();
  h.sender->NotifyDisplaySelectScreen(1);
  EXPECT_EQ(h.host->SentCount(), 0u);
  h.sender->SetEndPoint(1);
}

// The reply takes only the destination endpoint as its argument. Its content comes from the
// collaboration info stored in HSharedUIInfo, so that must be set before the call.
TEST(SharedNotify, NegotiationReplyCarriesFourScreens)
{
  Host h;
  _HCollaborationInfo info;
  info.isRemoteCtlEnable = false;
  info.sharedScreenId = 2;
  info.inputMode = HINPUT_SHARE_MODE;
  info.mediaType = HMEDIA_AUDIO_AND_VIDEO;
  info.meetingType = HMEETING_THIRD_PART;
  info.operatorEndPoint = 4;
  info.operatorUsername = "张三";
  // Only slot 1 is filled, with an id that differs from its index, so a mix-up of the two would
  // show. The negative x checks signed output, and 1.25 and 1.5 are exact in binary, so they print
  // without rounding digits.
  info.screenDetails[1] = {7, -1920, 0, 1920, 1080, 1.25, 1.5};
  HSharedUIInfo::GetInstance()->SetCollaborationInfo(info);

  h.sender->NotifyReplyNegotiationInfo(6);
  const auto sent = h.host->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectVia(sent[0], Via::X);
  EXPECT_EQ(sent[0].header.dstEndpoint, 6u);
  EXPECT_EQ(sent[0].header.dstModule, 0x370bu);
  EXPECT_EQ(sent[0].header.type, 0x370e);
  const Json j = Json::parse(sent[0].Text());
  std::vector<std::string> keys;
  for (const auto& it : j.items()) keys.push_back(it.key());
  // Compares names and order together; a new, missing or moved member fails here.
  EXPECT_EQ(keys, (std::vector<std::string>{"isRemoteCtlEnable", "sharedScreenId", "inputMode", "mediaType",
                                            "meetingType", "operatorEndPoint", "operatorUsername", "screenInfo"}));
  EXPECT_EQ(j["isRemoteCtlEnable"], false);
  EXPECT_EQ(j["meetingType"], 3);
  EXPECT_EQ(j["operatorUsername"], "张三");
  const Json& details = j["screenInfo"]["details"];
  // All four slots are sent, including those left at their defaults, whose screenId is 0.
  ASSERT_EQ(details.size(), 4u);
  // Comparing the dumped text also pins the member order and the way the numbers are written.
  EXPECT_EQ(details[1].dump(), R"({"screenId":7,"x":-1920,"y":0,"w":1920,"h":1080,"scaleW":1.25,"scaleH":1.5})");
  EXPECT_EQ(details[3]["screenId"], 0);
  // Puts default info back, since later tests in this program read the same singleton.
  HSharedUIInfo::GetInstance()->SetCollaborationInfo(_HCollaborationInfo());
}

// The upload message draws on two singletons, the journal for the log name and the shared info for
// the invitation, so both are prepared before the call.
TEST(SharedNotify, LogUploadNamesTheLogAndTheInvitation)
{
  // Must be a writable array, because mkdtemp replaces the six X characters in place.
  char dir[] = "/tmp/sharedui_logXXXXXX";
  ASSERT_NE(mkdtemp(dir), nullptr);
  HJournal* journal = HJournal::GetInstance();
  ASSERT_TRUE(journal->StartSystem("KRXViewer.log", dir, 1, 1, HLOG_INFO, 1024, false));
  HSharedUIInfo::GetInstance()->SetSharedSpaceInfo(R"({"invitation_code":"INV-42"})");
  Host h;
  h.sender->NotifyLogUpload();
  // The journal is stopped before its directory is removed, and only after the notification, which
  // has to report the name given to StartSystem.
  journal->StopSystem();
  std::system((std::string("rm -rf ") + dir).c_str());

  const auto sent = h.host->Sent();
  ASSERT_EQ(sent.size(), 1u);
  ExpectVia(sent[0], Via::A);
  EXPECT_EQ(sent[0].header.dstModule, 0x1d0bu);
  EXPECT_EQ(sent[0].header.type, 0x1d08);
  const Json j = Json::parse(sent[0].Text());
  EXPECT_EQ(j["userType"], 2);
  EXPECT_EQ(j["krxViewLogName"], "KRXViewer.log");
  // ordered_json keeps the order of the text, so begin() is the member written first.
  EXPECT_EQ(j.begin().key(), "shareInvitationCode");
  HSharedUIInfo::GetInstance()->SetSharedSpaceInfo("{}");
}

TEST(SharedNotify, StartAndEndLinesNameTheArguments)
{
  Host h;
  // Starts capturing after the host is set up. The last loop of this test requires every captured
  // record to name HSharedMsgProcess, so a line logged by anything else would fail it.
  LogCapture log;
  h.sender->NotifyUiQtMinimizedWidget();
  h.sender->NotifyUiQtRemoveHimSelf(8000);
  h.sender->NotifyInputSetPermission(false, 3);
  h.sender->NotifyChangeCtlSwitchStatus("videoBtn", 2, true);
  h.sender->NotifyUiQtDeleteWidget(0xabcdef);
  h.sender->NotifyDisplaySelectScreen(5);
  h.sender->NotifyQORRemoveUser(7);
  // The expected texts fix the formats as well: flags appear as 0 or 1, and the widget pointer
  // 0xabcdef is padded to eight hex digits, 0x00abcdef.
  for (const char* line :
       {"Notify UiQt Minimized Widget Start.", "Notify UiQt Minimized Widget End.",
        "Notify UiQt Remove HimSelf Start, errorCode: 8000.",
        "Notify Input Set Permission Start, isAllowed: 0, endPoint: 3.",
        "Notify Change CtlSwitch Status Start, name: videoBtn, endPoint: 2, isOpen: 1.",
        "Notify UiQt Delete Widget Start, widgetPtr: 0x00abcdef.", "Notify Display Select Screen start, selectId: 5",
        "Notify QOR remove user start, endPoint: 7."}) {
    EXPECT_TRUE(log.Has(line, HLOG_INFO)) << line << "\n" << log.All();
  }
  for (const auto& r : log.Records()) EXPECT_EQ(r.file, "HSharedMsgProcess");
}
