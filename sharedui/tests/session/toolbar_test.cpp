// The collaboration toolbar built as the session flow builds it, driven
// through real clicks and its slots; messages seen at the viewer host, the
// leave request at the scripted portal.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QCloseEvent>
#include <QFrame>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "HIndicatorWidget.h"
#include "HMoreThanWidget.h"
#include "HPopupWidget.h"
#include "HRemoteCtlPullDownWidget.h"
#include "HSharedMetrics.h"
#include "HSharedMsgTypes.h"
#include "HSharedUI.h"
#include "HSynergyInfoWidget.h"
#include "HSynergyListWidget.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace toolbar_test {

// share_config_test defines a function of the same name and signature. The separate namespaces
// keep the two from clashing when both files are linked into one program.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// A sent message reduced to what the tests compare. With operator== and the stream operator below,
// gtest can compare whole vectors of them and print the differences.
struct Msg {
  int type;
  std::string body;  // JSON text, or empty
  bool operator==(const Msg& o) const { return type == o.type && body == o.body; }
};
// gtest finds this by argument lookup when a comparison fails. std::hex stays set on a stream, so
// std::dec puts it back before the body is written.
std::ostream& operator<<(std::ostream& os, const Msg& m)
{
  return os << "0x" << std::hex << m.type << std::dec << (m.body.empty() ? "" : " ") << m.body;
}

// Builds an expected message. A null Json, the default, becomes an empty body, which is how Sent()
// reports a message without text.
Msg M(int type, const Json& body = Json()) { return {type, body.is_null() ? "" : body.dump()}; }

// Reads the host's record into comparable messages. Parsing and dumping the text again gives it
// the same form as M(), so spacing on the wire does not matter. A body that is not JSON makes
// parse throw and fails the test.
std::vector<Msg> Sent(Host& host)
{
  std::vector<Msg> out;
  for (const auto& s : host.host->Sent()) {
    const std::string text = s.Text();
    out.push_back({s.header.type, text.empty() ? "" : Json::parse(text).dump()});
  }
  return out;
}

// Picks the metrics records out of the log as pairs of code and object name. A missing field turns
// into -1 or an empty string, which then shows up as a mismatch instead of being skipped.
std::vector<std::pair<int, std::string>> Metrics(LogCapture& log)
{
  std::vector<std::pair<int, std::string>> out;
  for (const auto& r : log.Records()) {
    if (!r.isMetrics) continue;
    const Json args = Json::parse(r.text)["args"];
    out.emplace_back(args.value("code", -1), args.value("object", ""));
  }
  return out;
}

// Starts from the model's present info, so fields not named here keep their values. The operator
// and the 2560 by 1440 screen set here are what the toolbar labels are later checked against.
void SetCollab(HMediaType media, bool allowed = true, HInputMode mode = HINPUT_SEIZE_MODE)
{
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.mediaType = media;
  info.isRemoteCtlEnable = allowed;
  info.inputMode = mode;
  info.sharedScreenId = 0;
  info.screenDetails[0].w = 2560;
  info.screenDetails[0].h = 1440;
  info.operatorEndPoint = 1;
  info.operatorUsername = "pat";
  Model()->SetCollaborationInfo(info);
}

// T defaults to QWidget for callers that only need geometry or visibility; those that read text or
// the checked state name the exact class.
template <typename T = QWidget>
T* Child(QObject& w, const char* name)
{
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

QString Label(HSharedUI& w, const char* name) { return Child<QLabel>(w, name)->text(); }

// The portal is shared by the suite, and SetUp rebuilds the session and model state around it. A
// test starts as the publisher at endpoint 1, with audio allowed and three joiners in the model.
class ToolbarTest : public ::testing::Test {
protected:
  static void SetUpTestSuite()
  {
    // For the spies; the session flow registers them for its queued connections.
    qRegisterMetaType<std::string>("std::string");
    qRegisterMetaType<int32_t>("int32_t");
    portalPtr = new Portal;
  }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }
  void SetUp() override
  {
    ASSERT_TRUE(portal.ok);
    portal.routes = Json::object();
    // The notification route takes the leave request that a quitting subscriber posts.
    portal.Route("POST " + SpacePath("/notification"), Answer(200, "{}"));
    portal.ClearRecord();
    Be(HROLE_PUBLISHER, 1);
    // The toolbar is centred on this width, so the position checks depend on it.
    Model()->SetShowRect(0, 0, 1920, 1080);
    Model()->UpdateJoinerList(JoinerList({kPat, kAmy, kBob}));
    SetCollab(HMEDIA_AUDIO);
    HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  }
  // The joiner list lives in the model, not in the fixture, and would otherwise reach the next
  // test.
  void TearDown() override { Model()->UpdateJoinerList("{}"); }
  void Be(HRoles role, int me) { SetSession(portal.base, role, me); }

  static Portal* portalPtr;
  Portal& portal = *portalPtr;
  Host host;
  // Endpoints 1, 2 and 3 are pat, amy and bob throughout. The tests play the publisher as 1 and
  // the subscriber as 2, and use 9 for an endpoint nobody has.
  const Json kPat = JoinerJson("PUBLISHER", 1, "pat");
  const Json kAmy = JoinerJson("SUBSCRIBER", 2, "amy");
  const Json kBob = JoinerJson("SUBSCRIBER", 3, "bob");
};
Portal* ToolbarTest::portalPtr = nullptr;

TEST_F(ToolbarTest, RoleAndMediaDecideWhatIsShown)
{
  // The publisher's remote button is checked even when control is not allowed, while a
  // subscriber's is checked only if control is allowed and the mode is sharing. A subscriber
  // without permission gets the flat button. Without media the microphone and speaker are hidden
  // and a disallow message goes out.
  struct Case {
    const char* name;
    HRoles role;
    HMediaType media;
    bool remoteAssistance;
    bool allowed;
    HInputMode mode;
    // expected
    bool invite, more, window, menuLine, arrow, micVisible, micChecked, speaker, remoteFlat, remoteChecked;
    const char* endKey;
    std::vector<Msg> atStart;
  } cases[] = {
      {"publisher", HROLE_PUBLISHER, HMEDIA_AUDIO, false, true, HINPUT_SEIZE_MODE,
       true, true, false, false, true, true, true, true, false, true, "sharedEnd",
       {M(HMSG_INPUT_SET_PERMISSION, {{"hasPermission", true}, {"endPoint", 255}}),
        M(HMSG_INPUT_CONTROL_MODE, {{"sharedFreeMode", false}})}},
      {"publisher in remote assistance", HROLE_PUBLISHER, HMEDIA_AUDIO, true, false, HINPUT_SHARE_MODE,
       false, true, false, false, true, true, true, true, false, true, "sharedEnd",
       {M(HMSG_INPUT_SET_PERMISSION, {{"hasPermission", false}, {"endPoint", 255}}),
        M(HMSG_INPUT_CONTROL_MODE, {{"sharedFreeMode", true}})}},
      {"subscriber, not allowed", HROLE_SUBSCRIBER, HMEDIA_AUDIO, false, false, HINPUT_SEIZE_MODE,
       false, false, true, true, false, true, false, true, true, false, "leaveShared", {}},
      {"subscriber, allowed, sharing", HROLE_SUBSCRIBER, HMEDIA_AUDIO_AND_VIDEO, false, true, HINPUT_SHARE_MODE,
       false, false, true, true, false, true, false, true, false, true, "leaveShared", {}},
      {"subscriber, allowed, preemption", HROLE_SUBSCRIBER, HMEDIA_AUDIO, false, true, HINPUT_SEIZE_MODE,
       false, false, true, true, false, true, false, true, false, false, "leaveShared", {}},
      {"subscriber without media", HROLE_SUBSCRIBER, HMEDIA_NONE, false, true, HINPUT_SEIZE_MODE,
       false, false, true, true, false, false, false, false, false, false, "leaveShared",
       {M(HMSG_AUDIO_MICROPHONE_DISALLOW)}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Be(c.role, c.role == HROLE_PUBLISHER ? 1 : 2);
    Model()->SetIsRemoteAssistance(c.remoteAssistance);
    SetCollab(c.media, c.allowed, c.mode);
    // Cleared before the toolbar is constructed, because the expected messages are those sent
    // during construction.
    host.host->ClearSent();
    HSharedUI w(nullptr);
    w.show();
    EXPECT_EQ(w.size(), QSize(904, 84));
    // Centred on the 1920 wide show rectangle: (1920 - 904) / 2 = 508.
    EXPECT_EQ(w.pos(), QPoint(508, 0));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_EQ(Child(w, "inviteButton")->isVisible(), c.invite);
    EXPECT_EQ(Child(w, "moreThanButton")->isVisible(), c.more);
    EXPECT_EQ(Child(w, "windowButton")->isVisible(), c.window);
    EXPECT_EQ(Child(w, "menuLine")->isVisible(), c.menuLine);
    EXPECT_EQ(Child(w, "m_remoteCtlPullDownButton")->isVisible(), c.arrow);
    EXPECT_EQ(Child(w, "microphoneButton")->isVisible(), c.micVisible);
    EXPECT_EQ(Child<QPushButton>(w, "microphoneButton")->isChecked(), c.micChecked);
    for (const char* n : {"speakerButton", "speakerIconLabel", "speakerDataLabel"})
      EXPECT_EQ(Child(w, n)->isVisible(), c.speaker) << n;
    // These four stay hidden in each row, whatever the role and media.
    for (const char* n : {"annotationButton", "chatButton", "videoButton", "minimizeButton"})
      EXPECT_FALSE(Child(w, n)->isVisible()) << n;
    auto* remote = Child<QPushButton>(w, "remoteCtlButton");
    EXPECT_EQ(remote->isFlat(), c.remoteFlat);
    EXPECT_EQ(remote->isChecked(), c.remoteChecked);
    EXPECT_EQ(remote->width(), 104);  // English
    EXPECT_EQ(Child<QPushButton>(w, "sharedEndButton")->text(), Model()->Text(c.endKey, "HSharedUI"));
    // A publisher sees the own session name here, although the collaboration info names pat as
    // operator; a subscriber sees that operator.
    EXPECT_EQ(Label(w, "remoteCtlDataLabel"), c.role == HROLE_PUBLISHER ? "alice" : "pat");
    EXPECT_EQ(Label(w, "resolutionDataLabel"), "2560 x 1440");
    EXPECT_EQ(Label(w, "sharedNameLabel"), "Room");
    // The model already holds three joiners, but the label stays at 1 until UpdateUIJoinerListSlot
    // is called, which ShowRectParticipantsAndTips checks.
    EXPECT_EQ(Label(w, "m_numberLabel"), "1");
    // Only the publisher's remote-control pull-down announces its state while it is built.
    EXPECT_EQ(Sent(host), c.atStart);
  }
}

TEST_F(ToolbarTest, RemoteControlButtonWidthByLanguage)
{
  // The language is read while the toolbar is built. The inner block destroys the toolbar before
  // the model goes back to the language the other tests expect.
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":1}})");
  {
    HSharedUI w(nullptr);
    EXPECT_EQ(Child(w, "remoteCtlButton")->width(), 80);
    EXPECT_EQ(Child<QPushButton>(w, "sharersButton")->text(), QString::fromUtf8("\xe5\x8d\x8f\xe5\x90\x8c\xe8\x80\x85"));
  }
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
}

// A panel opened from the toolbar looks as it does once restyled from scratch under both
// sheets: nothing in it kept a style from before a sheet arrived.
TEST_F(ToolbarTest, PanelsOpenedFromTheToolbarCarryNoStaleStyle)
{
  HSharedUI w(nullptr);
  w.findChild<HSynergyListWidget*>()->UpdateSynergyListSlot();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // The panels are children of the toolbar and are found by class; the clicks then open them one
  // after the other on the same toolbar.
  struct Case {
    const char* button;
    QWidget* panel;
  } cases[] = {{"sharersButton", w.findChild<HSynergyListWidget*>()},
               {"inviteButton", w.findChild<HSynergyInfoWidget*>()},
               {"moreThanButton", w.findChild<HMoreThanWidget*>()},
               {"m_remoteCtlPullDownButton", w.findChild<HRemoteCtlPullDownWidget*>()},
               {"indicatorButton", w.findChild<HIndicatorWidget*>()}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    ASSERT_NE(c.panel, nullptr);
    QTest::mouseClick(Child(w, c.button), Qt::LeftButton);
    ASSERT_TRUE(c.panel->isVisible());
    // Lets pending layout and style events run, so that the picture shows the settled panel and
    // not a state in between.
    QCoreApplication::processEvents();
    const QImage opened = c.panel->grab().toImage();
    const QString sheet = c.panel->styleSheet();
    // Going through an empty sheet makes Qt drop the panel's style and work it out again from the
    // same text. Any part still carrying an older style would look different afterwards.
    c.panel->setStyleSheet(QString());
    c.panel->setStyleSheet(sheet);
    QCoreApplication::processEvents();
    // The comparison is by pixels. EXPECT_TRUE keeps gtest from trying to print two images when
    // they differ.
    EXPECT_TRUE(c.panel->grab().toImage() == opened);
  }
}

TEST_F(ToolbarTest, PopupOpensUnderItsButtonAndClosesTheOthers)
{
  HSharedUI w(nullptr);
  w.show();
  auto* list = w.findChild<HSynergyListWidget*>();
  auto* info = w.findChild<HSynergyInfoWidget*>();
  auto* more = w.findChild<HMoreThanWidget*>();
  auto* remote = w.findChild<HRemoteCtlPullDownWidget*>();
  auto* indicator = w.findChild<HIndicatorWidget*>();
  auto* quit = w.findChild<HPopupWidget*>();
  ASSERT_TRUE(list && info && more && remote && indicator && quit);
  QWidget* bar = Child(w, "sharedToolBarWidget");
  // The container is the widget the button's position is relative to. Only the popup of the end
  // button is placed under the middle of its button; the others go under the left edge.
  struct Case {
    const char* button;
    QWidget* container;
    HUIBaseWidget* target;
    bool centre;
  } cases[] = {{"indicatorButton", Child(w, "sharedMenuWidget"), indicator, false},
               {"inviteButton", bar, info, false},
               {"sharersButton", bar, list, false},
               {"moreThanButton", bar, more, false},
               {"m_remoteCtlPullDownButton", bar, remote, false},
               {"sharedEndButton", Child(w, "sharedEndWidget"), quit, true}};
  // The rows share one toolbar and build on each other: a click must open its own popup and also
  // close the one the row before left open. The indicator comes first so that it is open during
  // the remaining rows.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    QWidget* b = Child(w, c.button);
    QTest::mouseClick(b, Qt::LeftButton);
    EXPECT_TRUE(c.target->isVisible());
    int open = 0;
    // The indicator is left out of this sum because it does not take part in the mutual closing.
    // Its own row therefore expects 0 open and the others exactly 1.
    for (QWidget* p : std::initializer_list<QWidget*>{list, info, more, remote, quit}) open += p->isVisible();
    EXPECT_EQ(open, c.target == indicator ? 0 : 1);
    // The indicator stays open whatever opens after it.
    EXPECT_TRUE(indicator->isVisible());
    // Its arrow tip sits under the button (the remote-control arrow places under remoteCtlButton).
    QWidget* under = c.target == remote ? Child(w, "remoteCtlButton") : b;
    // pos() is relative to the parent, so the container maps it to the screen. Adding the height
    // moves the anchor to the bottom edge of the button.
    QPoint anchor = c.container->mapToGlobal(under->pos()) + QPoint(0, under->height());
    if (c.centre) anchor.rx() += under->width() / 2;
    const QPointF tip = c.target->VertexPosition();
    // The popup is shifted so that its tip meets the anchor, and the fraction is cut only after
    // subtracting. An anchor at x 600 with the tip at 20.5 gives 579.5, hence 579.
    EXPECT_EQ(c.target->pos(), QPoint(int(anchor.x() - tip.x()), int(anchor.y() - tip.y())));
  }
  // A release on the toolbar, or one reported by the session window, closes the five.
  QTest::mouseClick(Child(w, "inviteButton"), Qt::LeftButton);
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(300, 10));
  EXPECT_FALSE(info->isVisible());
  QTest::mouseClick(Child(w, "sharersButton"), Qt::LeftButton);
  w.MouseReleaseEventSlot(QPoint(5, 5));
  EXPECT_FALSE(list->isVisible());
  EXPECT_TRUE(indicator->isVisible());
}

TEST_F(ToolbarTest, ButtonsSendTheirMessagesAndMetrics)
{
  Model()->SetIsSynergy(true);
  HSharedUI w(nullptr);
  w.show();
  // Created after the toolbar, so that records written during construction are not captured.
  LogCapture log;
  QSignalSpy switched(&w, &HSharedUI::UpdateSwitchStatusSignal);
  // Only the microphone and video actions report a switch change like this; the speaker sends just
  // its own audio message.
  const Json micOff = {{"objectName", "microphoneBtn"}, {"endPoint", 1}, {"isOpen", false}};
  const Json micOn = {{"objectName", "microphoneBtn"}, {"endPoint", 1}, {"isOpen", true}};
  // The rows run in order on one toolbar. The microphone and speaker start switched on, so the
  // first click turns each off and the second turns it on again. The metrics name has its first
  // two characters masked: alice becomes **ice and pat becomes **t.
  struct Case {
    const char* name;
    std::function<void()> act;
    std::vector<Msg> want;
    std::vector<std::pair<int, std::string>> metrics;  // code, masked name
  } cases[] = {
      {"microphone off", [&] { QTest::mouseClick(Child(w, "microphoneButton"), Qt::LeftButton); },
       {M(HMSG_AUDIO_MICROPHONE_DISALLOW), M(HMSG_SHAREDUI_SWITCH_STATUS_CHANGE, micOff)}, {{11, "**ice"}}},
      {"microphone on", [&] { QTest::mouseClick(Child(w, "microphoneButton"), Qt::LeftButton); },
       {M(HMSG_AUDIO_MICROPHONE_ALLOW), M(HMSG_SHAREDUI_SWITCH_STATUS_CHANGE, micOn)}, {{12, "**ice"}}},
      {"speaker off", [&] { QTest::mouseClick(Child(w, "speakerButton"), Qt::LeftButton); },
       {M(HMSG_AUDIO_SPEAKER_DISALLOW)}, {{13, "**ice"}}},
      {"speaker on", [&] { QTest::mouseClick(Child(w, "speakerButton"), Qt::LeftButton); },
       {M(HMSG_AUDIO_SPEAKER_ALLOW)}, {{14, "**ice"}}},
      {"video off", [&] { QMetaObject::invokeMethod(&w, "ClickedVideoButtonSlot", Q_ARG(bool, false)); },
       {M(HMSG_SHAREDUI_SWITCH_STATUS_CHANGE, {{"objectName", "videoBtn"}, {"endPoint", 1}, {"isOpen", false}})},
       {}},
      {"seize", [&] { QTest::mouseClick(Child(w, "remoteCtlButton"), Qt::LeftButton); },
       {M(HMSG_INPUT_SEIZE_PERMISSION, {{"endPoint", 1}})}, {}},
      {"minimise", [&] { QMetaObject::invokeMethod(&w, "ClickedMinimizeButtonSlot"); },
       {M(HMSG_TOPMENU_MINIMIZED_WIDGET)}, {}},
      {"window", [&] { QMetaObject::invokeMethod(&w, "ClickedWindowButtonSlot"); },
       {M(HMSG_TOPMENU_FULLSCREEN_WIDGET)}, {}},
      {"own seize success", [&] { w.SeizePermissionSuccessSlot(1); },
       {M(HMSG_SHAREDUI_UIQT_CURRENT_OPERATOR,
          {{"role", 1}, {"endPoint", 1}, {"username", "pat"}, {"objectId", ""}, {"connectId", "c1"},
           {"anonymous", false}})},
       {{7, "**t"}}},
      {"a peer's seize success", [&] { w.SeizePermissionSuccessSlot(3); },
       {M(HMSG_SHAREDUI_UIQT_CURRENT_OPERATOR,
          {{"role", 2}, {"endPoint", 3}, {"username", "bob"}, {"objectId", ""}, {"connectId", "c3"},
           {"anonymous", false}})},
       {}},
      {"end confirmed", [&] { QMetaObject::invokeMethod(&w, "ClickedConfirmQuitButtonSlot"); },
       {M(HMSG_SHAREDUI_CLOSE_SHARED_SPACE), M(HMSG_SHAREDUI_PLATFORM_END_SHARED)}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    host.host->ClearSent();
    // The log keeps growing over the rows, so only the records added after this count belong to
    // the present action.
    const size_t before = Metrics(log).size();
    c.act();
    EXPECT_EQ(Sent(host), c.want);
    const auto m = Metrics(log);
    const std::vector<std::pair<int, std::string>> added(m.begin() + before, m.end());
    EXPECT_EQ(added, c.metrics);
  }
  // Three switch changes: microphone off, microphone on and video off.
  EXPECT_EQ(switched.count(), 3);
  // The peer's seize left the operator's name and the own button unchecked.
  EXPECT_EQ(Label(w, "remoteCtlDataLabel"), "bob");
  EXPECT_FALSE(Child<QPushButton>(w, "remoteCtlButton")->isChecked());
  // The slot itself moved the operator in the model to endpoint 3, using the name from the joiner
  // list.
  EXPECT_EQ(Model()->CollaborationInfo().operatorEndPoint, 3);
  EXPECT_EQ(Model()->CollaborationInfo().operatorUsername, "bob");
  // The publisher's end leaves the toolbar to the flow.
  EXPECT_TRUE(w.isVisible());
  EXPECT_TRUE(Model()->IsSynergy());
}

TEST_F(ToolbarTest, QuitConfirmationPerRole)
{
  for (HRoles role : {HROLE_PUBLISHER, HROLE_SUBSCRIBER}) {
    SCOPED_TRACE(role);
    const bool pub = role == HROLE_PUBLISHER;
    Be(role, pub ? 1 : 2);
    // Set again on each pass, because a subscriber's confirmed quit clears it.
    Model()->SetIsSynergy(true);
    portal.ClearRecord();
    HSharedUI w(nullptr);
    w.show();
    auto* quit = w.findChild<HPopupWidget*>();
    QSignalSpy closed(&w, &HSharedUI::CloseSharedUISignal);
    // The end button only asks. Nothing ends until the popup emits its confirm signal, and the
    // title and text asked depend on the role.
    QTest::mouseClick(Child(w, "sharedEndButton"), Qt::LeftButton);
    ASSERT_TRUE(quit->isVisible());
    QStringList texts;
    for (QLabel* l : quit->findChildren<QLabel*>())
      if (!l->text().isEmpty()) texts << l->text();
    EXPECT_TRUE(texts.contains(Model()->Text(pub ? "endSharedTitle" : "quitSharedTitle", "HSharedUI"))) << texts.join("|").toStdString();
    EXPECT_TRUE(texts.contains(Model()->Text(pub ? "endSharedText" : "quitSharedText", "HSharedUI")));
    // Cancel only hides it.
    emit quit->CancelButtonSignal();
    EXPECT_FALSE(quit->isVisible());
    EXPECT_TRUE(w.isVisible());
    host.host->ClearSent();
    QTest::mouseClick(Child(w, "sharedEndButton"), Qt::LeftButton);
    // The popup's signals are emitted directly, so this checks what the toolbar does with the
    // answer and not the popup's own buttons.
    emit quit->ConfirmButtonSignal();
    // A publisher tells the host to end the sharing and keeps the toolbar open. A subscriber sends
    // the host nothing, posts a leave notice to the portal and closes the toolbar.
    if (pub) {
      EXPECT_EQ(Sent(host), (std::vector<Msg>{M(HMSG_SHAREDUI_CLOSE_SHARED_SPACE), M(HMSG_SHAREDUI_PLATFORM_END_SHARED)}));
      EXPECT_TRUE(w.isVisible());
      EXPECT_EQ(closed.count(), 0);
      EXPECT_TRUE(portal.Requests("POST", SpacePath("/notification")).empty());
    } else {
      EXPECT_FALSE(w.isVisible());
      EXPECT_EQ(closed.count(), 1);
      EXPECT_FALSE(Model()->IsSynergy());
      // Read without waiting, so the leave request must have reached the portal by the time the
      // confirm signal returns.
      const auto notes = portal.Requests("POST", SpacePath("/notification"));
      ASSERT_EQ(notes.size(), 1u);
      // Both sides are parsed JSON, so formatting is irrelevant. Endpoint 2 and c2 identify amy,
      // the joiner played in this pass.
      EXPECT_EQ(Json::parse(notes[0]["body"].get<std::string>()),
                (Json{{"action", "LEAVE"}, {"reason", "NORMAL"}, {"endpoint_id", 2}, {"connect_id", "c2"}}));
      EXPECT_TRUE(Sent(host).empty());
    }
  }
}

TEST_F(ToolbarTest, CloseTurnsCollaborationOffBeforeItsSignals)
{
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":2,"details":[{"screenId":0,"x":0,"y":0,"w":1280,"h":1024},)"
                           R"({"screenId":1,"x":1280,"y":0,"w":1920,"h":1080}]}})");
  // The show rectangle is put on the second screen, 1920 wide, so that a return to the first one,
  // 1280 wide, can be seen in its width.
  Model()->SetShowRect(1280, 0, 1920, 1080);
  Model()->SetIsSynergy(true);
  HSharedUI w(nullptr);
  w.show();
  QTest::mouseClick(Child(w, "inviteButton"), Qt::LeftButton);
  auto* info = w.findChild<HSynergyInfoWidget*>();
  ASSERT_TRUE(info->isVisible());
  std::vector<std::string> order;
  // The lambda reads the state at the moment the signal is emitted. Checking after the slot
  // returned would miss a wrong order between the state changes and the signals.
  QObject::connect(&w, &HSharedUI::ShowSmartBallSignal, [&] {
    order.push_back("ball synergy=" + std::to_string(Model()->IsSynergy()) +
                    " width=" + std::to_string(Model()->ShowRect().width()) +
                    " info=" + std::to_string(info->isVisible()));
  });
  QObject::connect(&w, &HSharedUI::CloseSharedUISignal, [&] { order.push_back("close"); });
  w.EndSharedDesktopSlot(false);
  // When the ball signal arrives, collaboration is already off, the rectangle is back on the first
  // screen and the info popup is closed. The close signal follows last.
  EXPECT_EQ(order, (std::vector<std::string>{"ball synergy=0 width=1280 info=0", "close"}));
  EXPECT_FALSE(w.isVisible());
  // Removes the two screens from the model, which SetUp does not reset.
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":0,"details":[]}})");
}

TEST_F(ToolbarTest, MeetingClock)
{
  // A subscriber's clock starts from current time minus creation time: 5400 seconds is 01:30:00,
  // and one tick makes 01:30:01. The publisher's starts from zero whatever the offset. The clock
  // wraps after a day: 86399 + 1 gives 00:00:00, and 86398 + 3 = 86401 gives 00:00:01.
  struct Case {
    HRoles role;
    int64_t offset;
    int ticks;
    const char* want;
  } cases[] = {{HROLE_PUBLISHER, 5400, 1, "00:00:01"},
               {HROLE_SUBSCRIBER, 5400, 1, "01:30:01"},
               {HROLE_SUBSCRIBER, 86399, 1, "00:00:00"},
               {HROLE_SUBSCRIBER, 86398, 3, "00:00:01"},
               {HROLE_PUBLISHER, 0, 61, "00:01:01"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    Be(c.role, c.role == HROLE_PUBLISHER ? 1 : 2);
    Model()->SetSharedSpaceInfo(Json{{"share_space_name", "Room"}, {"create_time", 1000},
                                     {"current_time", 1000 + c.offset}}.dump());
    HSharedUI w(nullptr);
    // The offset is not shown at once; the label reads zero until the first tick.
    EXPECT_EQ(Label(w, "sharedTimeLabel"), "00:00:00");
    // The slot is called by name instead of waiting for real seconds, so the result depends only
    // on the number of ticks.
    for (int i = 0; i < c.ticks; ++i) QMetaObject::invokeMethod(&w, "UpdateMeetingTime");
    EXPECT_EQ(Label(w, "sharedTimeLabel"), c.want);
  }
}

TEST_F(ToolbarTest, RemoteControlStateAndTheAnonymousRule)
{
  Be(HROLE_SUBSCRIBER, 2);
  // Set before construction, so that the toolbar is built in the state where remote control is
  // refused.
  SetCollab(HMEDIA_AUDIO, false);
  HSharedUI w(nullptr);
  w.show();
  auto* remote = Child<QPushButton>(w, "remoteCtlButton");
  // Counts how often the cursor is told. Each ChangedRemoteCtlStateSlot call must add one, even
  // when the text is not JSON or the anonymous rule blocks the button.
  QSignalSpy cursor(&w, &HSharedUI::UpdateCursorWidgetStatusSignal);
  // Clears the record, makes a real click and returns what it sent, so an empty result means that
  // the button asked for nothing.
  auto clickSends = [&] {
    host.host->ClearSent();
    QTest::mouseClick(remote, Qt::LeftButton);
    return Sent(host);
  };
  const std::vector<Msg> seize{M(HMSG_INPUT_SEIZE_PERMISSION, {{"endPoint", 2}})};
  // Built while remote control is not allowed: flat and asking nothing.
  EXPECT_TRUE(remote->isFlat());
  EXPECT_TRUE(clickSends().empty());

  // Two allowed states leave one connection: one click, one request.
  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":true,"inputMode":0})");
  // A second connection would make the next click send the request twice. Input mode 1 is the
  // sharing mode, in which the button shows as checked.
  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":true,"inputMode":1})");
  EXPECT_FALSE(remote->isFlat());
  EXPECT_TRUE(remote->isChecked());
  EXPECT_EQ(clickSends(), seize);

  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":false,"inputMode":0})");
  EXPECT_TRUE(remote->isFlat());
  EXPECT_TRUE(clickSends().empty());
  // Not JSON reads as not allowed.
  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":true,"inputMode":0})");
  w.ChangedRemoteCtlStateSlot("not json");
  EXPECT_TRUE(remote->isFlat());
  // Five state calls so far: three allowed, one refused and one that was not JSON.
  EXPECT_EQ(cursor.count(), 5);

  // Anonymous without anonymous input control: flat, unchecked, no request, cursor still told.
  Model()->SetIsAnonymous(true);
  Model()->SetAnonymousInputCtlEnable(false);
  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":true,"inputMode":1})");
  EXPECT_TRUE(remote->isFlat());
  EXPECT_FALSE(remote->isChecked());
  EXPECT_TRUE(clickSends().empty());
  EXPECT_EQ(cursor.count(), 6);
  // The signal still carries the mode from the order, although the button itself was blocked.
  EXPECT_EQ(cursor.last().at(0).value<HInputMode>(), HINPUT_SHARE_MODE);
  // Allowed for anonymous users, the state applies again.
  Model()->SetAnonymousInputCtlEnable(true);
  w.ChangedRemoteCtlStateSlot(R"({"isAllowed":true,"inputMode":0})");
  EXPECT_EQ(clickSends(), seize);
  // The flow's own anonymous order changes the button and tells nobody.
  w.UpdateInputCtlForAnonymous();
  EXPECT_TRUE(remote->isFlat());
  EXPECT_TRUE(clickSends().empty());
  // Still seven, the last one from the allowed order before it: UpdateInputCtlForAnonymous adds
  // none.
  EXPECT_EQ(cursor.count(), 7);
  // The anonymous flag lives in the model and is put back for the tests that follow.
  Model()->SetIsAnonymous(false);
}

TEST_F(ToolbarTest, SpeakersAndSwitchOrders)
{
  Be(HROLE_SUBSCRIBER, 2);
  HSharedUI w(nullptr);
  w.show();
  QLabel* speakers = Child<QLabel>(w, "speakerDataLabel");
  // Each name shown is followed by a space. Endpoint 9 has no joiner, so its name is empty and
  // only the space remains. An empty list or text that is not JSON clears the label.
  struct SpeakerCase {
    const char* json;
    const char* want;
  } speakerCases[] = {{R"({"speakerList":[{"endPoint":2},{"endPoint":3},{"endPoint":1}]})", "amy bob "},
                      {R"({"speakerList":[{"endPoint":9}]})", " "},
                      {R"({"speakerList":[]})", ""},
                      {"not json", ""}};
  for (const auto& c : speakerCases) {
    w.ChangedSpeakerSlot(c.json);
    EXPECT_EQ(speakers->text(), c.want) << c.json;
  }

  auto* mic = Child<QPushButton>(w, "microphoneButton");
  // A subscriber's microphone starts unchecked, so it is switched on here to give the close order
  // something to change.
  mic->setChecked(true);
  QSignalSpy toList(&w, &HSharedUI::SwitchStatusChangedSignal);
  // The microphone state carries over from row to row. An order may close the own microphone,
  // which also sends the disallow message, but an order to open it changes nothing and is not
  // passed to the list. Orders for another known endpoint only go to the list, and those for an
  // unknown one go nowhere.
  struct SwitchCase {
    const char* name;
    Json order;
    bool micAfter;
    int listCalls;
    std::vector<Msg> sent;
  } switchCases[] = {
      {"another endpoint", {{"objectName", "microphoneBtn"}, {"endPoint", 3}, {"isOpen", false}}, true, 1, {}},
      {"unknown endpoint", {{"objectName", "microphoneBtn"}, {"endPoint", 9}, {"isOpen", false}}, true, 0, {}},
      {"not json", Json("garbage"), true, 0, {}},
      {"close the own microphone", {{"objectName", "microphoneBtn"}, {"endPoint", 2}, {"isOpen", false}}, false, 1,
       {M(HMSG_AUDIO_MICROPHONE_DISALLOW)}},
      {"open the own microphone", {{"objectName", "microphoneBtn"}, {"endPoint", 2}, {"isOpen", true}}, false, 0, {}},
  };
  for (const auto& c : switchCases) {
    SCOPED_TRACE(c.name);
    host.host->ClearSent();
    toList.clear();
    // A string row is passed as its raw text. dump() would put quotes around it and turn it into
    // valid JSON, which is not the case meant here.
    w.SwitchStatusChangedSlot(c.order.is_string() ? c.order.get<std::string>() : c.order.dump());
    EXPECT_EQ(mic->isChecked(), c.micAfter);
    EXPECT_EQ(toList.count(), c.listCalls);
    EXPECT_EQ(Sent(host), c.sent);
  }
}

TEST_F(ToolbarTest, ValuesShownAndPassedToTheIndicator)
{
  HSharedUI w(nullptr);
  auto* indicator = w.findChild<HIndicatorWidget*>();
  QLabel* delay = Child<QLabel>(w, "delayDataLabel");
  QLabel* indicatorDelay = Child<QLabel>(*indicator, "delayEditLabel");
  QSignalSpy refreshed(&w, &HSharedUI::RefreshNetStatusSignal);
  // The limit lies between 100 and 101: up to 100 the delay has the first colour, above it the
  // second. Zero and negative values are ignored, so text, colour and the running count of
  // refreshes stay as the row before left them.
  struct Case {
    int value;
    const char* text;
    const char* style;
    int refreshes;
  } cases[] = {{100, "100ms", "color:#40DBB8", 1}, {101, "101ms", "color:#FFB127", 2},
               {0, "101ms", "color:#FFB127", 2},   {-5, "101ms", "color:#FFB127", 2}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.value);
    w.UpdateNetStatusSlot(c.value);
    EXPECT_EQ(delay->text(), c.text);
    EXPECT_EQ(delay->styleSheet(), c.style);
    EXPECT_EQ(refreshed.count(), c.refreshes);
  }
  // The indicator got the same value through the toolbar, but writes it with a space before the
  // unit.
  EXPECT_EQ(indicatorDelay->text(), "101 ms");

  w.UpdateFPSSlot(30);
  EXPECT_EQ(Label(w, "fpsDataLabel"), "30FPS");
  w.UpdateResolutionSlot(R"({"width":1280,"height":720})");
  // An update writes the size with an asterisk, unlike the "2560 x 1440" set at construction; the
  // indicator uses the x form.
  EXPECT_EQ(Label(w, "resolutionDataLabel"), "1280*720");
  EXPECT_EQ(Child<QLabel>(*indicator, "resolutionEditLabel")->text(), "1280 x 720");
  // Text that is not JSON, a negative width, a width of the wrong type and missing fields must
  // each leave the last good size in place.
  for (const char* bad : {"not json", R"({"width":-1,"height":720})", R"({"width":"wide","height":720})", "{}"}) {
    w.UpdateResolutionSlot(bad);
    EXPECT_EQ(Label(w, "resolutionDataLabel"), "1280*720") << bad;
  }
  // Emitting the toolbar's signal checks its connection to the indicator. The value is taken as
  // bytes: 250000 * 8 = 2000000 bits, shown as 2.0 Mbit/s.
  emit w.RefreshBandWidthSignal(R"({"SendBandWidth":250000,"RecvBandWidth":124})");
  EXPECT_EQ(Child<QLabel>(*indicator, "upBandWidthEditLabel")->text(), "2.0 Mbit/s");

  // Full screen reported by the session window: the button offers the window.
  auto* window = Child<QPushButton>(w, "windowButton");
  w.UiQtFullScreenSlot(true);
  EXPECT_FALSE(window->isChecked());
  w.UiQtFullScreenSlot(false);
  EXPECT_TRUE(window->isChecked());
}

TEST_F(ToolbarTest, ShowRectParticipantsAndTips)
{
  HSharedUI w(nullptr);
  w.show();
  QSignalSpy rect(&w, &HSharedUI::UpdateUIRectSignal);
  Model()->SetShowRect(100, 50, 1000, 700);
  w.UpdateShowRectSlot();
  // Re-centred on the width alone, at the top.
  EXPECT_EQ(w.pos(), QPoint(48, 0));
  // Fatal on purpose, because the next line reads the first recorded signal.
  ASSERT_EQ(rect.count(), 1);
  EXPECT_EQ(rect.at(0).at(0).toRect(), QRect(48, 0, 904, 84));

  QSignalSpy list(&w, &HSharedUI::UpdateSynergyListSignal);
  // The count goes from the initial 1 to the model's three joiners, and drops to 2 when bob is
  // removed. Both calls also tell the list, which makes two signals.
  w.UpdateUIJoinerListSlot();
  EXPECT_EQ(Label(w, "m_numberLabel"), "3");
  w.RemoveJoinerWidgetSlot(Model()->FindJoiner(3));
  EXPECT_EQ(Label(w, "m_numberLabel"), "2");
  EXPECT_EQ(list.count(), 2);

  auto* tips = w.findChild<HPopupTips*>();
  ASSERT_NE(tips, nullptr);
  w.ShowJoinSharedDesktopTip();
  // A copy, so that both tips use the same joiner data whatever happens to the model's list.
  _HJoiner amy = Model()->FindJoiner(2);
  w.ShowJoinerTipsSlot(true, amy);
  w.ShowJoinerTipsSlot(false, amy);
  // The three tips exist side by side, and the texts below are expected in the order of the calls:
  // the own entry, then amy entering, then amy leaving.
  ASSERT_EQ(tips->Tips().size(), 3u);
  QStringList texts;
  for (const auto& t : tips->Tips())
    for (QLabel* l : t.second->findChildren<QLabel*>())
      if (!l->text().isEmpty()) texts << l->text();
  EXPECT_EQ(texts, (QStringList{Model()->Text("enterShared", "HSharedUI"),
                                "amy" + Model()->Text("enterDesktop", "HSharedUI"),
                                "amy" + Model()->Text("quitDesktop", "HSharedUI")}));
}

}  // namespace toolbar_test
