// The remote-control pull-down: each user action as the exact sequence of
// messages (viewer host) and metrics records, in the order they were made.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QPushButton>
#include <QRadioButton>

#include "HJournal.h"
#include "HRemoteCtlPullDownWidget.h"
#include "HSharedMetrics.h"
#include "HSharedMsgTypes.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace remote_ctl_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Messages and metrics records merged in the order they happened: a metrics
// record notes how many messages had been sent before it.
class Sequence {
public:
  explicit Sequence(Host& host) : m_host(host)
  {
    // The sink holds a raw this and the journal is a singleton, so the destructor has to take the
    // sink out again before m_metrics and m_mutex are gone.
    HJournal::GetInstance()->SetCaptureSink([this](const HJournalRecord& r) {
      if (!r.isMetrics) return;
      const Json args = Json::parse(r.text)["args"];
      std::lock_guard<std::mutex> l(m_mutex);
      // The message count at the time of the record is its place in the merge: a record made after
      // two messages gets 2 and later comes out just before the message at index 2. A missing code
      // reads as -1.
      m_metrics.emplace_back(m_host.host->SentCount(),
                             "metrics " + std::to_string(args.value("code", -1)) + " " + args.value("object", ""));
    });
  }
  ~Sequence() { HJournal::GetInstance()->SetCaptureSink(nullptr); }
  void Clear()
  {
    m_host.host->ClearSent();
    std::lock_guard<std::mutex> l(m_mutex);
    m_metrics.clear();
  }
  std::vector<std::string> Events()
  {
    std::vector<std::string> out;
    const auto sent = m_host.host->Sent();
    std::lock_guard<std::mutex> l(m_mutex);
    size_t k = 0;
    // Runs one step past the last message so that records made after it are still written out.
    // Choosing sharing gives two messages and a record with count 1: message 0, then the record,
    // then message 1, and at i = 2 the loop ends before sent is indexed.
    for (size_t i = 0; i <= sent.size(); ++i) {
      while (k < m_metrics.size() && m_metrics[k].first == i) out.push_back(m_metrics[k++].second);
      if (i == sent.size()) break;
      char type[16];
      std::snprintf(type, sizeof type, "0x%04x", static_cast<unsigned>(sent[i].header.type));
      const std::string text = sent[i].Text();
      // Parsing and dumping the text again gives it the same layout as the body in E(), so spacing
      // in the sent text cannot fail a comparison. A message without text is its type alone.
      out.push_back(std::string(type) + (text.empty() ? "" : " " + Json::parse(text).dump()));
    }
    return out;
  }

private:
  Host& m_host;
  std::mutex m_mutex;
  std::vector<std::pair<size_t, std::string>> m_metrics;
};

// Builds an expected entry in the exact format of Events(): the type in hex, a space, then the
// dumped body. The two formats have to change together.
std::string E(int type, const Json& body)
{
  char t[16];
  std::snprintf(t, sizeof t, "0x%04x", static_cast<unsigned>(type));
  return std::string(t) + " " + body.dump();
}

// Matches the publisher that SetUp() puts in the joiner list. SetRecord() names a different
// operator, so this entry shows that the action made the publisher the operator.
const std::string kOperatorIsPublisher =
    E(HMSG_SHAREDUI_UIQT_CURRENT_OPERATOR, {{"role", 1}, {"endPoint", 1}, {"username", "pat"}, {"objectId", ""},
                                            {"connectId", "c1"}, {"anonymous", false}});
std::string Permission(bool allowed) { return E(HMSG_INPUT_SET_PERMISSION, {{"hasPermission", allowed}, {"endPoint", 255}}); }
std::string Mode(bool free) { return E(HMSG_INPUT_CONTROL_MODE, {{"sharedFreeMode", free}}); }
std::string State(bool allowed, int mode)
{
  return E(HMSG_SHAREDUI_CHANGE_REMOTE_CTL_STATE, {{"isAllowed", allowed}, {"inputMode", mode}});
}

// Writes the starting record over a copy of the current one, so the fields not set here survive.
// Operator bob at endpoint 3 is not in the list from SetUp(), which holds endpoints 1 and 2, so he
// cannot be mistaken for the publisher.
void SetRecord(bool allowed, HInputMode mode)
{
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.isRemoteCtlEnable = allowed;
  info.inputMode = mode;
  info.operatorEndPoint = 3;
  info.operatorUsername = "bob";
  Model()->SetCollaborationInfo(info);
}

template <typename T>
T* Child(QWidget& w, const char* name)
{
  T* c = w.findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

class RemoteCtlTest : public ::testing::Test {
protected:
  void SetUp() override
  {
    SetSession("https://127.0.0.1:1", HROLE_PUBLISHER, 1);
    Model()->UpdateJoinerList(JoinerList({JoinerJson("PUBLISHER", 1, "pat"), JoinerJson("SUBSCRIBER", 2, "amy")}));
    Model()->FindPublisher();
    HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  }
  void TearDown() override
  {
    // The model is a singleton and outlives the fixture, so the joiners are emptied and the
    // language is set to 2 again after tests that change it.
    Model()->UpdateJoinerList("{}");
    Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  }
  Host host;
};

TEST_F(RemoteCtlTest, EachActionSendsItsSequence)
{
  struct Case {
    const char* name;
    // allowed and mode are the record before the click; the fields after want describe the model
    // and the widget afterwards. Allowing while sharing was selected first falls back to seize
    // mode, with that switch's own messages. Forbidding keeps the sharing mode in the record
    // although the state message carries inputMode 0.
    bool allowed;
    HInputMode mode;
    const char* control;
    std::vector<std::string> want;
    bool allowedAfter;
    HInputMode modeAfter;
    bool seizeAfter, shareAfter, cursorEnabledAfter;
  } cases[] = {
      {"allow", false, HINPUT_SEIZE_MODE, "remoteCtlCheckBox",
       {kOperatorIsPublisher, Permission(true), "metrics 8 open", State(true, 0)},
       true, HINPUT_SEIZE_MODE, true, false, true},
      {"allow while sharing was selected", false, HINPUT_SHARE_MODE, "remoteCtlCheckBox",
       {kOperatorIsPublisher, kOperatorIsPublisher, Mode(false), "metrics 10 SEIZE_MODE", State(true, 0),
        Permission(true), "metrics 8 open", State(true, 0)},
       true, HINPUT_SEIZE_MODE, true, false, true},
      {"forbid while sharing", true, HINPUT_SHARE_MODE, "remoteCtlCheckBox",
       {kOperatorIsPublisher, Permission(false), "metrics 8 close", State(false, 0)},
       false, HINPUT_SHARE_MODE, false, true, false},
      {"choose sharing", true, HINPUT_SEIZE_MODE, "shareRadioButton",
       {Mode(true), "metrics 10 SHARE_MODE", State(true, 1)},
       true, HINPUT_SHARE_MODE, false, true, false},
      {"choose preemption", true, HINPUT_SHARE_MODE, "seizeRadioButton",
       {kOperatorIsPublisher, Mode(false), "metrics 10 SEIZE_MODE", State(true, 0)},
       true, HINPUT_SEIZE_MODE, true, false, true},
      {"hide the controller's cursor", true, HINPUT_SEIZE_MODE, "cursorCtlCheckBox",
       {E(HMSG_SHAREDUI_UIQT_CURSOR_SHOW_ENABLE, {{"isEnable", false}}), "metrics 9 close"},
       true, HINPUT_SEIZE_MODE, true, false, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SetRecord(c.allowed, c.mode);
    HRemoteCtlPullDownWidget w(nullptr);
    QPushButton toolbarButton;
    // setChecked() has no effect on a button that is not checkable, so the last check of the row
    // depends on this.
    toolbarButton.setCheckable(true);
    w.SetParentButton(&toolbarButton);
    Sequence seq(host);
    // Constructing the widget as publisher has already sent messages through the host; dropping
    // them leaves only what the click causes.
    seq.Clear();
    // click() runs directly connected slots before it returns and does nothing on a disabled
    // button. The cursor row therefore needs seize mode, where its box is enabled.
    Child<QAbstractButton>(w, c.control)->click();
    EXPECT_EQ(seq.Events(), c.want);
    const _HCollaborationInfo info = Model()->CollaborationInfo();
    EXPECT_EQ(info.isRemoteCtlEnable, c.allowedAfter);
    EXPECT_EQ(info.inputMode, c.modeAfter);
    EXPECT_EQ(Child<QRadioButton>(w, "seizeRadioButton")->isChecked(), c.seizeAfter);
    EXPECT_EQ(Child<QRadioButton>(w, "shareRadioButton")->isChecked(), c.shareAfter);
    EXPECT_EQ(Child<QCheckBox>(w, "cursorCtlCheckBox")->isEnabled(), c.cursorEnabledAfter);
    // The widget is never shown, so isVisible() would be false throughout; isVisibleTo() tells
    // whether the child would appear if w were shown.
    EXPECT_EQ(Child<QWidget>(w, "modelWidget")->isVisibleTo(&w), c.allowedAfter);
    // The cursor box changes nothing on the toolbar; every other change re-checks its button.
    EXPECT_EQ(toolbarButton.isChecked(), std::string(c.control) != "cursorCtlCheckBox");
  }
}

TEST_F(RemoteCtlTest, ConstructionAnnouncesOnlyForThePublisher)
{
  struct Case {
    HRoles role;
    bool allowed;
    HInputMode mode;
    std::vector<std::string> want;
  } cases[] = {
      {HROLE_PUBLISHER, false, HINPUT_SEIZE_MODE,
       {Permission(false), Mode(false), "metrics 8 close", "metrics 10 SEIZE_MODE"}},
      {HROLE_PUBLISHER, true, HINPUT_SHARE_MODE,
       {Permission(true), Mode(true), "metrics 8 open", "metrics 10 SHARE_MODE"}},
      {HROLE_SUBSCRIBER, false, HINPUT_SHARE_MODE, {}},
      {HROLE_SUBSCRIBER, true, HINPUT_SEIZE_MODE, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.role) + " " + std::to_string(c.allowed) + " " + std::to_string(c.mode));
    SetSession("https://127.0.0.1:1", c.role, c.role == HROLE_PUBLISHER ? 1 : 2);
    SetRecord(c.allowed, c.mode);
    Sequence seq(host);
    // The host is shared by all rows, so messages of the row before are dropped here. The sequence
    // starts ahead of the widget in order to catch what the constructor itself sends.
    seq.Clear();
    HRemoteCtlPullDownWidget w(nullptr);
    EXPECT_EQ(seq.Events(), c.want);
    // The record is shown as it is, and left as it was.
    EXPECT_EQ(Child<QCheckBox>(w, "remoteCtlCheckBox")->isChecked(), c.allowed);
    EXPECT_EQ(Child<QRadioButton>(w, "shareRadioButton")->isChecked(), c.mode == HINPUT_SHARE_MODE);
    // Only the mode decides this: the box is enabled in seize mode even where remote control is
    // not allowed.
    EXPECT_EQ(Child<QCheckBox>(w, "cursorCtlCheckBox")->isEnabled(), c.mode != HINPUT_SHARE_MODE);
    EXPECT_EQ(Model()->CollaborationInfo().isRemoteCtlEnable, c.allowed);
    EXPECT_EQ(Model()->CollaborationInfo().inputMode, c.mode);
    const bool pub = c.role == HROLE_PUBLISHER;
    EXPECT_EQ(Child<QWidget>(w, "remoteCtlWidget")->isVisibleTo(&w), pub);
    EXPECT_EQ(Child<QWidget>(w, "modelWidget")->isVisibleTo(&w), pub && c.allowed);
    EXPECT_FALSE(Child<QWidget>(w, "cursorCtlWidget")->isVisibleTo(&w));
  }
}

TEST_F(RemoteCtlTest, SizesByLanguageRoleAndState)
{
  struct Case {
    int language;
    HRoles role;
    bool allowed;
    // An empty afterToggle is a default QSize of -1 by -1, which isValid() rejects, so subscriber
    // rows check only the built size. A publisher row toggles into the size of its opposite: for
    // language 1, 280 x 108 while allowed becomes 160 x 76.
    QSize built, afterToggle;
  } cases[] = {
      {1, HROLE_PUBLISHER, true, {280, 108}, {160, 76}},  {2, HROLE_PUBLISHER, true, {380, 108}, {190, 76}},
      {1, HROLE_PUBLISHER, false, {160, 76}, {280, 108}}, {2, HROLE_PUBLISHER, false, {190, 76}, {380, 108}},
      {1, HROLE_SUBSCRIBER, true, {138, 44}, {}},         {2, HROLE_SUBSCRIBER, true, {190, 44}, {}},
      {1, HROLE_SUBSCRIBER, false, {160, 76}, {}},        {2, HROLE_SUBSCRIBER, false, {190, 76}, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::to_string(c.language) + " " + std::to_string(c.role) + " " + std::to_string(c.allowed));
    SetSession("https://127.0.0.1:1", c.role, c.role == HROLE_PUBLISHER ? 1 : 2);
    Model()->ParseLoginInfo(Json{{"role", c.role}, {"ClientUserInfo", {{"languageType", c.language}}}}.dump());
    SetRecord(c.allowed, HINPUT_SEIZE_MODE);
    HRemoteCtlPullDownWidget w(nullptr);
    EXPECT_EQ(w.size(), c.built);
    if (c.afterToggle.isValid()) {
      Child<QCheckBox>(w, "remoteCtlCheckBox")->click();
      EXPECT_EQ(w.size(), c.afterToggle);
    }
  }
}

TEST_F(RemoteCtlTest, CursorBoxFollowsTheModeAndNoParentButtonIsTouched)
{
  SetRecord(true, HINPUT_SEIZE_MODE);
  HRemoteCtlPullDownWidget w(nullptr);
  QCheckBox* cursor = Child<QCheckBox>(w, "cursorCtlCheckBox");
  w.UpdateCursorWidgetStatusSlot(HINPUT_SHARE_MODE);
  EXPECT_FALSE(cursor->isEnabled());
  // Ending on seize mode leaves the box enabled, so the disabled state checked at the end can only
  // come from the click on the sharing button.
  w.UpdateCursorWidgetStatusSlot(HINPUT_SEIZE_MODE);
  EXPECT_TRUE(cursor->isEnabled());
  // Without a parent button a change still goes out.
  Sequence seq(host);
  seq.Clear();
  Child<QRadioButton>(w, "shareRadioButton")->click();
  // The same three as in the sharing row of EachActionSendsItsSequence: the mode message, the
  // metrics record and the state message.
  EXPECT_EQ(seq.Events().size(), 3u);
  EXPECT_FALSE(cursor->isEnabled());
}

}  // namespace remote_ctl_test
