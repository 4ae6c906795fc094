// The participant list with real widgets and clicks, its portal calls against
// the scripted portal and its messages through the viewer host.
#include <gtest/gtest.h>

#include <QHeaderView>
#include <QPointer>
#include <QPushButton>
#include <QTest>

#include "HSharedMetrics.h"
#include "HSharedMsgTypes.h"
#include "HSynergyListWidget.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace list_test {

// Fills the model with joiner lists, lets a real HSynergyListWidget build its rows from them, then
// clicks its buttons and checks the signals, host messages, portal requests and metrics that
// follow. Model, portal and metrics are shared between the tests, so SetUp restores session, media
// type and routes. A test first sets media type and list, then calls UpdateSynergyListSlot, and
// looks up buttons only after that. Portal calls are answered later, so their results are waited
// for and not read straight after the click.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Reads the whole record, changes two fields and writes it back, so the other fields keep their
// values. Endpoint 1 is the publisher that SetUp makes the local user.
void SetMedia(HMediaType media)
{
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.mediaType = media;
  info.operatorEndPoint = 1;
  Model()->SetCollaborationInfo(info);
}

QStringList Names(HSynergyListWidget& w)
{
  auto* t = w.findChild<QTableWidget*>("tableWidget");
  QStringList out;
  for (int r = 0; r < t->rowCount(); ++r) out << (t->item(r, 0) ? t->item(r, 0)->text() : QString("<none>"));
  return out;
}

// Gives null when the row has no cell widget or the cell has no button of that name. The button
// belongs to its cell, so the pointer is good only until the row is removed.
QPushButton* Button(HSynergyListWidget& w, int row, const char* name)
{
  auto* t = w.findChild<QTableWidget*>("tableWidget");
  QWidget* cell = t->cellWidget(row, 1);
  return cell ? cell->findChild<QPushButton*>(name) : nullptr;
}

// Picks the metrics records out of the captured log, in the order they were written, and returns
// the "args" part of each.
std::vector<Json> MetricsArgs(LogCapture& log)
{
  std::vector<Json> out;
  for (const auto& r : log.Records())
    if (r.isMetrics) out.push_back(Json::parse(r.text)["args"]);
  return out;
}

class ListTest : public ::testing::Test {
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
    portal.Route("DELETE " + SpacePath("/joiner"), Answer(200, "{}"));
    // The portal outlives a test, so the requests recorded by the one before are dropped.
    portal.ClearRecord();
    SetSession(portal.base, HROLE_PUBLISHER, 1);
    // With audio a row has a microphone button but no video button. Tests that need video set the
    // media type again before they fill the widget.
    SetMedia(HMEDIA_AUDIO);
    HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
  }
  static Portal* portalPtr;
  Portal& portal = *portalPtr;
  Host host;
};
Portal* ListTest::portalPtr = nullptr;

const Json kPat = JoinerJson("PUBLISHER", 1, "pat");
// Endpoint 2 shows up again as connect_id=c2 in the removal request further down.
const Json kAmy = JoinerJson("SUBSCRIBER", 2, "amy");
const Json kBob = JoinerJson("SUBSCRIBER", 3, "bob");

// One widget goes through a series of lists, so each step checks how the rows already there are
// matched against the new records, not just what a fresh table would show.
TEST_F(ListTest, RowsFollowTheModel)
{
  HSynergyListWidget w(nullptr);
  EXPECT_EQ(w.size(), QSize(331, 287));
  const QString initiator = Model()->Text("publisher", "HSynergyListWidget");

  Model()->UpdateJoinerList(JoinerList({kAmy, kPat, kBob}));
  w.UpdateSynergyListSlot();
  // The model lists amy first, yet pat's row comes out on top, with the initiator text attached to
  // the name.
  EXPECT_EQ(Names(w), (QStringList{"pat" + initiator, "amy", "bob"}));
  QPushButton* amyRemove = Button(w, 1, "removeBtn");

  // A newcomer is appended; kept rows are not rebuilt.
  Model()->UpdateJoinerList(JoinerList({kAmy, kPat, kBob, JoinerJson("SUBSCRIBER", 4, "cy")}));
  w.UpdateSynergyListSlot();
  EXPECT_EQ(Names(w), (QStringList{"pat" + initiator, "amy", "bob", "cy"}));
  // The same pointer shows that amy's cell was left alone while cy was added. A rebuilt cell would
  // hold another button.
  EXPECT_EQ(Button(w, 1, "removeBtn"), amyRemove);

  // Two records equal by CompareJoiner against one row: the row takes one, the other gets a row.
  Json amyAgain = kAmy;
  // The object id plays no part in the comparison, so both records match amy's single row. The
  // table held pat, amy, bob, cy: cy goes, one amy keeps the row, and the other is appended after
  // bob.
  amyAgain["object_id"] = "other";
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy, amyAgain, kBob}));
  w.UpdateSynergyListSlot();
  EXPECT_EQ(Names(w), (QStringList{"pat" + initiator, "amy", "bob", "amy"}));

  // A changed name is a new row at the end; a gone record loses its row.
  Json bobRenamed = kBob;
  bobRenamed["username"] = "robert";
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy, bobRenamed}));
  w.UpdateSynergyListSlot();
  // The name does take part in the comparison, so bob's row goes and robert gets a new one. The
  // second amy row goes too, because only one such record is left.
  EXPECT_EQ(Names(w), (QStringList{"pat" + initiator, "amy", "robert"}));

  Model()->UpdateJoinerList(JoinerList({}));
  w.UpdateSynergyListSlot();
  EXPECT_TRUE(Names(w).isEmpty());
}

TEST_F(ListTest, ButtonsPerMediaTypeAndRole)
{
  // Buttons are compared as names joined by blanks, so the order inside the cell is checked as
  // well as the set.
  struct Case {
    HMediaType media;
    const char* publisherButtons;
    const char* subscriberButtons;
  } cases[] = {
      {HMEDIA_NONE, "", "removeBtn"},
      {HMEDIA_AUDIO, "microphoneBtn", "microphoneBtn removeBtn"},
      {HMEDIA_AUDIO_AND_VIDEO, "microphoneBtn videoBtn", "microphoneBtn videoBtn removeBtn"},
  };
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy}));
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    SetMedia(c.media);
    // A new widget for each media type, because rows that still match are not rebuilt and would
    // keep the buttons of the type before.
    HSynergyListWidget w(nullptr);
    w.UpdateSynergyListSlot();
    auto* t = w.findChild<QTableWidget*>("tableWidget");
    for (int row = 0; row < 2; ++row) {
      QWidget* cell = t->cellWidget(row, 1);
      ASSERT_NE(cell, nullptr);
      EXPECT_EQ(cell->objectName(), "operateWidget");
      QStringList names;
      for (QPushButton* b : cell->findChildren<QPushButton*>()) {
        names << b->objectName();
        EXPECT_EQ(b->width(), 20);
        const bool pub = row == 0;
        // At the start the remove button is on in each row that has one, the microphone only in
        // the publisher's own row, and video in neither. Checked and enabled go together here;
        // they part ways once a user switches his own button off.
        const bool wantOn = b->objectName() == "removeBtn" || (b->objectName() == "microphoneBtn" && pub);
        EXPECT_EQ(b->isChecked(), wantOn) << b->objectName().toStdString();
        EXPECT_EQ(b->isEnabled(), wantOn) << b->objectName().toStdString();
      }
      EXPECT_EQ(names.join(' '), row == 0 ? c.publisherButtons : c.subscriberButtons);
    }
  }
}

TEST_F(ListTest, MicrophoneClicksOwnRowAndOthers)
{
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy}));
  HSynergyListWidget w(nullptr);
  w.UpdateSynergyListSlot();
  w.show();
  // The mouse events that follow are meant for a window that is really on the screen.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Collects the signal for the local user's own microphone. Its size must still be 2 after the
  // click on amy's row.
  std::vector<bool> ownSignals;
  QObject::connect(&w, &HSynergyListWidget::MicrophoneStatusChangedSignal, [&](bool on) { ownSignals.push_back(on); });

  LogCapture log;
  host.host->ClearSent();
  QPushButton* own = Button(w, 0, "microphoneBtn");
  QTest::mouseClick(own, Qt::LeftButton);  // on -> off
  QTest::mouseClick(own, Qt::LeftButton);  // off -> on
  EXPECT_EQ(ownSignals, (std::vector<bool>{false, true}));
  EXPECT_TRUE(own->isEnabled());

  // The publisher may close a participant's open microphone, never open it.
  QPushButton* other = Button(w, 1, "microphoneBtn");
  // Amy's button starts off and disabled, so it cannot be clicked yet. This call plays her own
  // report that she opened the microphone.
  w.UpdateSwitchStatusSlot("microphoneBtn", 2, true);
  ASSERT_TRUE(other->isEnabled());
  QTest::mouseClick(other, Qt::LeftButton);
  EXPECT_FALSE(other->isChecked());
  // Closing it disables it at once, so a second click cannot open it again.
  EXPECT_FALSE(other->isEnabled());
  EXPECT_EQ(ownSignals.size(), 2u);

  const auto sent = host.host->Sent();
  // Three clicks make three messages. The slot call in between only updates the button and sends
  // nothing.
  ASSERT_EQ(sent.size(), 3u);
  const Json want[] = {{{"objectName", "microphoneBtn"}, {"endPoint", 1}, {"isOpen", false}},
                       {{"objectName", "microphoneBtn"}, {"endPoint", 1}, {"isOpen", true}},
                       {{"objectName", "microphoneBtn"}, {"endPoint", 2}, {"isOpen", false}}};
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(sent[i].header.type, HMSG_SHAREDUI_SWITCH_STATUS_CHANGE);
    EXPECT_EQ(Json::parse(sent[i].Text()), want[i]);
  }
  const auto metrics = MetricsArgs(log);
  ASSERT_EQ(metrics.size(), 3u);
  // The metrics code is the same for on and off and for the own and the other row.
  for (const Json& m : metrics) EXPECT_EQ(m["code"], 15);
}

TEST_F(ListTest, SwitchStateEnablingRule)
{
  SetMedia(HMEDIA_AUDIO_AND_VIDEO);
  // Amy is in twice, which gives two rows for endpoint 2, a case that a lookup by endpoint has to
  // cope with.
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy, kAmy}));
  HSynergyListWidget w(nullptr);
  w.UpdateSynergyListSlot();
  ASSERT_EQ(Names(w).size(), 3);
  w.UpdateSwitchStatusSlot("microphoneBtn", 1, false);
  EXPECT_FALSE(Button(w, 0, "microphoneBtn")->isChecked());
  // The own button stays enabled when off, since the local user may switch it on again. A
  // participant's button is enabled only while it is on.
  EXPECT_TRUE(Button(w, 0, "microphoneBtn")->isEnabled());
  w.UpdateSwitchStatusSlot("videoBtn", 2, true);
  // The test leaves open which of the two rows is found first. With rows 1 and 2, taking the found
  // one from 3 gives the other.
  const int first = Button(w, 1, "videoBtn")->isChecked() ? 1 : 2;
  const int second = 3 - first;
  EXPECT_TRUE(Button(w, first, "videoBtn")->isEnabled());
  EXPECT_FALSE(Button(w, second, "videoBtn")->isChecked()) << "only the first button found changes";
  w.UpdateSwitchStatusSlot("videoBtn", 2, false);
  EXPECT_FALSE(Button(w, first, "videoBtn")->isEnabled());
  // No row for the endpoint, no button of the name: nothing changes.
  w.UpdateSwitchStatusSlot("microphoneBtn", 9, true);
  w.UpdateSwitchStatusSlot("speakerBtn", 2, true);
  EXPECT_FALSE(Button(w, 1, "microphoneBtn")->isChecked());
  EXPECT_FALSE(Button(w, 2, "microphoneBtn")->isChecked());
}

TEST_F(ListTest, RemovalGoesOutEverywhere)
{
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy, kBob}));
  HSynergyListWidget w(nullptr);
  // What the toolbar does with the signal.
  QObject::connect(&w, &HSynergyListWidget::RemoveJoinerWidgetSignal, [&](const _HJoiner& j) {
    // This runs inside the click on the remove button, so the row disappears while its own button
    // is still handling the event.
    Model()->RemoveJoiner(j);
    w.UpdateSynergyListSlot();
  });
  w.UpdateSynergyListSlot();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  LogCapture log;
  host.host->ClearSent();
  // A QPointer turns null when its object is deleted, which lets the last line see when the button
  // is really gone.
  QPointer<QPushButton> remove = Button(w, 1, "removeBtn");
  QTest::mouseClick(remove, Qt::LeftButton);
  EXPECT_EQ(Names(w), (QStringList{"pat" + Model()->Text("publisher", "HSynergyListWidget"), "bob"}));
  // The row is gone at once, but the request travels on its own and has to be waited for.
  ASSERT_TRUE(portal.WaitFor("DELETE", SpacePath("/joiner"), 1));
  EXPECT_EQ(portal.Requests()[0]["path"], SpacePath("/joiner?connect_id=c2"));
  EXPECT_EQ(host.Types(), (std::vector<int>{HMSG_SHAREDUI_REMOVE_JOINER, HMSG_QOR_REMOVE_USER}));
  const auto metrics = MetricsArgs(log);
  ASSERT_EQ(metrics.size(), 1u);
  EXPECT_EQ(metrics[0]["code"], 4);
  // The clicked button's cell goes with the event loop, not inside its own click.
  EXPECT_TRUE(WaitUntil([&] { return remove.isNull(); }));
}

// Subscribers first..last after the publisher.
std::string Crowd(int first, int last)
{
  std::vector<Json> joiners{kPat};
  // With `last` below `first` the loop adds nobody and the publisher stays alone, which is how
  // Crowd(2, 1) is used below.
  for (int ep = first; ep <= last; ++ep) joiners.push_back(JoinerJson("SUBSCRIBER", ep, "user" + std::to_string(ep)));
  return JoinerList(joiners);
}

QImage Shown(HSynergyListWidget& w, bool bottom)
{
  auto* t = w.findChild<QTableWidget*>("tableWidget");
  // Pending events are handled before the scroll, so that the table knows its full height, and
  // again after it, so that rows coming into view are complete in the picture.
  QCoreApplication::processEvents();
  if (bottom) {
    t->scrollToBottom();
  } else {
    t->scrollToTop();
  }
  QCoreApplication::processEvents();
  return w.grab().toImage();
}

TEST_F(ListTest, RowsScrolledIntoViewLookAndActAsTheFirstScreen)
{
  SetMedia(HMEDIA_AUDIO_AND_VIDEO);
  // Rows made while the panel is shown (moved up into view as the ones above leave, or
  // newly added) against the same rows filled from empty before it is shown.
  HSynergyListWidget fresh(nullptr);
  // 99 subscribers and the publisher, far more than the panel can show at once, so the top and the
  // bottom picture show different rows.
  Model()->UpdateJoinerList(Crowd(102, 200));
  fresh.UpdateSynergyListSlot();
  fresh.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&fresh));
  const QImage wantTop = Shown(fresh, false), wantBottom = Shown(fresh, true);
  struct Case {
    const char* name;
    // "moved up" starts with 2 to 200, so 100 rows leave and 99 slide up. "added" starts with the
    // publisher alone, so the 99 rows are new. Both end with the list of the reference.
    std::string before;
  } cases[] = {{"moved up", Crowd(2, 200)}, {"added", Crowd(2, 1)}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Model()->UpdateJoinerList(c.before);
    HSynergyListWidget w(nullptr);
    w.UpdateSynergyListSlot();
    // Placed where the reference stands, so that the place on the screen cannot account for a
    // difference between the pictures.
    w.move(fresh.pos());
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    Model()->UpdateJoinerList(Crowd(102, 200));
    w.UpdateSynergyListSlot();
    // Names are settled first, since unequal rows would make the comparison of pixels pointless.
    ASSERT_EQ(Names(w), Names(fresh));
    EXPECT_TRUE(Shown(w, false) == wantTop);
    EXPECT_TRUE(Shown(w, true) == wantBottom);
  }

  // A switch change for a row not yet in view shows once it is; its remove button reaches the handler.
  HSynergyListWidget w(nullptr);
  Model()->UpdateJoinerList(Crowd(2, 200));
  w.UpdateSynergyListSlot();
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Row 200 is far below the visible part at this moment, so its new state has to be remembered
  // until the row is scrolled in.
  w.UpdateSwitchStatusSlot("microphoneBtn", 200, true);
  // Called for the scrolling alone; the picture is dropped.
  Shown(w, true);
  const int last = Names(w).size() - 1;
  ASSERT_EQ(Names(w)[last], "user200");
  QPushButton* mic = Button(w, last, "microphoneBtn");
  ASSERT_NE(mic, nullptr);
  EXPECT_TRUE(mic->isChecked());
  EXPECT_TRUE(mic->isEnabled());
  QPushButton* video = Button(w, last, "videoBtn");
  ASSERT_NE(video, nullptr);
  EXPECT_FALSE(video->isChecked() || video->isEnabled());
  std::vector<int> removed;
  QObject::connect(&w, &HSynergyListWidget::RemoveJoinerWidgetSignal,
                   [&](const _HJoiner& j) { removed.push_back(j.endPoint); });
  QTest::mouseClick(Button(w, last, "removeBtn"), Qt::LeftButton);
  EXPECT_EQ(removed, std::vector<int>{200});
  // The portal is shared, so the request is awaited here and does not turn up in the record of the
  // next test.
  ASSERT_TRUE(portal.WaitFor("DELETE", SpacePath("/joiner"), 1));
}

TEST_F(ListTest, EntryLockAnswers)
{
  HSynergyListWidget w(nullptr);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* join = w.findChild<QPushButton*>("joinMeetingButton");
  EXPECT_EQ(join->width(), 240);
  const QString forbid = Model()->Text("forbiddenJoin", "HSynergyListWidget");
  const QString allow = Model()->Text("allowedJoin", "HSynergyListWidget");
  EXPECT_EQ(join->text(), forbid);

  struct Case {
    int status;
    bool wantChecked;
    int wantMetrics;  // -1: none
  } cases[] = {{200, true, 5}, {200, false, 6}, {500, false, -1}};
  bool lockBefore = false;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    portal.Route("PUT " + SpacePath(), Answer(c.status, "{}", 0.2));
    portal.ClearRecord();
    LogCapture log;
    // What the click will ask for: the opposite of the present state.
    const bool lock = !join->isChecked();
    QTest::mouseClick(join, Qt::LeftButton);
    EXPECT_EQ(join->text(), lock ? allow : forbid) << "the text follows the click at once";
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("response: "); }));
    // A condition that is never true makes this a plain wait. The log line tells that the response
    // is there, and the pause gives the widget time to act on it.
    WaitUntil([] { return false; }, 100);
    // The three rows run like this: the first click locks and 200 keeps it, the second unlocks and
    // 200 keeps that, the third asks for the lock again but gets 500, so the button returns to
    // unlocked.
    EXPECT_EQ(join->isChecked(), c.status == 200 ? lock : lockBefore);
    EXPECT_EQ(join->text(), join->isChecked() ? allow : forbid);
    const auto recs = portal.Requests("PUT", SpacePath());
    ASSERT_EQ(recs.size(), 1u);
    EXPECT_EQ(Json::parse(recs[0]["body"].get<std::string>()), (Json{{"share_space_name", "Room"}, {"entry_lock", lock}}));
    const auto metrics = MetricsArgs(log);
    // A refused change is not counted in the metrics. A successful one gives 5 for locking and 6
    // for unlocking.
    if (c.wantMetrics < 0) {
      EXPECT_TRUE(metrics.empty());
    } else {
      ASSERT_EQ(metrics.size(), 1u);
      EXPECT_EQ(metrics[0]["code"], c.wantMetrics);
    }
    lockBefore = join->isChecked();
  }

  // The panel gone before the answer: the answer is dropped.
  portal.Route("PUT " + SpacePath(), Answer(500, "{}", 0.3));
  portal.ClearRecord();
  {
    LogCapture log;
    auto* gone = new HSynergyListWidget(nullptr);
    gone->findChild<QPushButton*>("joinMeetingButton")->click();
    // Deleted with its request still under way. The block makes no check on the panel; getting to
    // the end without a crash is the result.
    delete gone;
    ASSERT_TRUE(WaitUntil([&] { return log.Contains("response: "); }));
    WaitUntil([] { return false; }, 100);
  }
}

TEST_F(ListTest, SubscriberAndRemoteAssistanceSeeNamesOnly)
{
  Model()->UpdateJoinerList(JoinerList({kPat, kAmy}));
  for (int variant = 0; variant < 3; ++variant) {
    SCOPED_TRACE(variant);
    // Variant 0 is the publisher, 1 a subscriber at endpoint 2, and 2 a publisher in remote
    // assistance. The last shows that the role alone does not bring the buttons.
    SetSession(portal.base, variant == 1 ? HROLE_SUBSCRIBER : HROLE_PUBLISHER, variant == 1 ? 2 : 1);
    Model()->UpdateJoinerList(JoinerList({kPat, kAmy}));
    Model()->SetIsRemoteAssistance(variant == 2);
    HSynergyListWidget w(nullptr);
    w.UpdateSynergyListSlot();
    const bool namesOnly = variant != 0;
    auto* t = w.findChild<QTableWidget*>("tableWidget");
    // The button column is hidden as a whole, so the cells in it need no check of their own.
    EXPECT_EQ(t->isColumnHidden(1), namesOnly);
    EXPECT_EQ(w.findChild<QPushButton*>("joinMeetingButton")->isHidden(), namesOnly);
    EXPECT_EQ(t->horizontalHeader()->width(), 283);
    if (!namesOnly) {
      EXPECT_EQ(t->columnWidth(0), 160);  // alone, the name column stretches
    }
  }
  // The flag sits in the shared model and would hide the buttons in tests that run afterwards.
  Model()->SetIsRemoteAssistance(false);
}

}  // namespace list_test
