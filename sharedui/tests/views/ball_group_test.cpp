/*
 * Drives a complete floating-ball group from outside, through the flow's signals and the window
 * texts, and reads the outcome from the ball, the handle, the animation timer and the window
 * tracker. Pointer moves reach the animation, which swaps the ball for the handle and later fades
 * it; window records reach the tracker, which moves both into the active window. The tests share
 * one HSharedUIInfo object, so the session type and the show rectangle have to be set before a
 * flow is built. Signals emitted on the test's own thread act before the emit returns, while those
 * from another thread need a run of the event loop.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QPushButton>
#include <QSignalSpy>
#include <QElapsedTimer>
#include <QTest>
#include <memory>
#include <thread>

#include "HSmbColorBubble.h"
#include "HSmbQOEInfoWidget.h"
#include "HSmbShareConfigWidget.h"
#include "HSmbToolWidget.h"
#include "ball_group_fixture.h"
#include "smartball_fixture.h"

namespace ball_group_test {

// The model is a process-wide singleton: what one test stores is still there for the next, which
// is why tests that log in with type 2 finish with Login(0).
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
constexpr double kScale = 0.01;  // 3 s -> 30 ms, 10 s -> 100 ms

// Besides parsing the login text it clears the full-screen state and the static flag of the
// quality panel, since either could be left set by an earlier test.
void Login(int sessionType)
{
  Model()->ParseLoginInfo(
      QString(R"({"sessionType":%1,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})").arg(sessionType).toStdString());
  Model()->SetIsFullScreen(false);
  HSmbQOEInfoWidget::SetIsShowFlag(false);
}

// A desktop session's group on a 1000 x 800 show area, the move rectangle taken from it.
struct Group {
  // The login and the rectangle come before the flow because the group reads them while it is
  // being built. The time scale follows, since the animation does not exist until then, and it is
  // set before any pointer move can start a wait.
  Group()
  {
    Login(0);
    Model()->SetShowRect(0, 0, 1000, 800);
    // Keeps the real pointer away from the 1000 x 800 area. The handle refuses to fade while the
    // cursor is over it, so a pointer left there would upset the fade tests.
    QCursor::setPos(5000, 5000);
    flow = std::make_unique<BallFlow>();
    flow->animation->SetTimeScale(kScale);
    flow->ball->ShowSmartBallSlot();
  }
  // Puts the ball at a place and lets the edge rule run, as a drag there would.
  void Place(QPoint at)
  {
    // Moving the widget does not by itself work out the edge; UpdateLayoutType() does that from
    // the new position, so the two calls belong together in this order.
    flow->ball->move(at);
    flow->ball->UpdateLayoutType();
  }
  // Runs the event loop until the handle shows and gives false after 2 s. With the scaled wait of
  // 30 ms that leaves ample room on a slow machine.
  bool WaitDocked() { return QTest::qWaitFor([&] { return flow->silent->isVisible(); }, 2000); }
  HSmartBall* ball() { return flow->ball; }
  HSmbSilentWidget* silent() { return flow->silent; }
  HSmartBallUIAnimation* anim() { return flow->animation; }
  std::unique_ptr<BallFlow> flow;
};

// Builds the text the tracker parses. The handle is the widget's own address written as a decimal
// number, so the widget has to be alive when a record of type 0 is meant to place the ball in it.
// In these tests type 0 activates a window, 1 removes it and 2 reports a new size.
std::string Record(int type, QWidget* w, int width, int height, bool valid = true, int flag = 0)
{
  return QString(R"({"type":%1,"handle":%2,"isValidAppRect":%3,"rect":{"w":%4,"h":%5},"windowFlag":%6})")
      .arg(type)
      .arg(quint64(reinterpret_cast<uintptr_t>(w)))
      .arg(valid ? "true" : "false")
      .arg(width)
      .arg(height)
      .arg(flag)
      .toStdString();
}

TEST(HSmartBallUIAnimation, DocksFromLeftTopAndRightNeverBottom)
{
  // The ball is 60 px wide and the area's right side is 999. At x = 938 the ball's right side is
  // 997, a gap of 2, and it docks; at 937 it is 996, a gap of 3, and it does not. At y = 739 the
  // ball ends at 798, one pixel from the bottom, yet that edge never docks.
  struct Case {
    const char* name;
    std::vector<QPoint> places;  // the last one counts; earlier ones set the edge
    HDirect direct;
    bool docks;
  } cases[] = {
      {"left", {{0, 300}}, HDIRECT_LEFT, true},
      {"top", {{400, 0}}, HDIRECT_TOP, true},
      {"right within 2 px", {{938, 300}}, HDIRECT_RIGHT, true},
      {"right 3 px away", {{938, 300}, {937, 300}}, HDIRECT_RIGHT, false},
      {"bottom", {{400, 739}}, HDIRECT_BOTTOM, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Group g;
    for (const QPoint& p : c.places) g.Place(p);
    ASSERT_EQ(g.ball()->Direct(), c.direct);
    // The spy has to exist before the pointer move, and the ball's rectangle is taken while the
    // ball is still shown in its place, as the reference for the handle.
    QSignalSpy docked(g.anim(), &HSmartBallUIAnimation::ShowSilentWidgetSignal);
    const QRect ballRect = g.ball()->geometry();
    emit g.flow->MouseMoveEventSignal(QPoint(500, 500));
    EXPECT_EQ(g.anim()->IsTimerStarted(), c.docks);
    // Without a started timer there is no docking to wait for, so the rest of the checks would not
    // apply.
    if (!c.docks) continue;
    EXPECT_EQ(g.anim()->TimerAction(), HSmartBallUIAnimation::TO_SILENT);
    EXPECT_EQ(g.anim()->Timer()->interval(), int(3000 * kScale));
    ASSERT_TRUE(QTest::qWaitFor([&] { return docked.count() == 1; }, 2000));
    EXPECT_TRUE(g.ball()->isHidden());
    EXPECT_TRUE(g.silent()->isVisible());
    EXPECT_EQ(g.silent()->Direct(), c.direct);
    const QRect h = g.silent()->geometry();
    EXPECT_EQ(docked.at(0).at(0).toPoint(), h.topLeft());
    EXPECT_EQ(h.top(), ballRect.top());
    // The handle has another size than the ball, so the side that must match depends on the edge.
    // On the right it is 18 px wide: a ball spanning 938 to 997 gives a handle from 980 to 997.
    // For left and top the left sides match instead.
    if (c.direct == HDIRECT_RIGHT) {
      EXPECT_EQ(h.right(), ballRect.right());
    } else {
      EXPECT_EQ(h.left(), ballRect.left());
    }
    // The fade is armed at once.
    EXPECT_TRUE(g.anim()->IsTimerStarted());
    EXPECT_EQ(g.anim()->TimerAction(), HSmartBallUIAnimation::TO_NO_ACTIVE);
    EXPECT_EQ(g.anim()->Timer()->interval(), int(10000 * kScale));
  }
}

// Covers the three things a later pointer message can do to a pending dock: cancel it from over
// the ball, leave it running from outside, or stop it during a drag.
TEST(HSmartBallUIAnimation, PointerBackOverTheBallCancelsAndMovesDoNotRestart)
{
  Group g;
  g.Place({0, 300});
  emit g.flow->MouseMoveEventSignal(QPoint(500, 500));
  ASSERT_TRUE(g.anim()->IsTimerStarted());
  emit g.flow->MouseMoveEventSignal(g.ball()->geometry().center());
  EXPECT_FALSE(g.anim()->IsTimerStarted());
  EXPECT_FALSE(g.anim()->Timer()->isActive());
  // 30 ms of scaled wait plus 50 ms of margin, so a timer that had survived the cancel would have
  // hidden the ball by now.
  QTest::qWait(int(3000 * kScale) + 50);
  EXPECT_FALSE(g.ball()->isHidden());

  // Moving on outside leaves the pending wait running down (300 ms here; a restart
  // would show about 300 again, past the timer's 5 % slack).
  g.anim()->SetTimeScale(0.1);
  emit g.flow->MouseMoveEventSignal(QPoint(500, 500));
  ASSERT_EQ(g.anim()->Timer()->interval(), 300);
  QElapsedTimer waited;
  waited.start();
  QTest::qWait(150);
  emit g.flow->MouseMoveEventSignal(QPoint(600, 500));
  // A machine that stalled the test past the wait's end proves nothing here.
  if (waited.elapsed() < 250) {
    // After 150 ms of the 300 about 150 should remain. A restarted timer would report at least 285
    // even with the slack, so the limit of 225 separates the two cases.
    EXPECT_TRUE(g.anim()->Timer()->isActive());
    EXPECT_LT(g.anim()->Timer()->remainingTime(), 225);
  }
  // A drag stops it.
  QTest::mousePress(g.ball()->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
  emit g.flow->MouseMoveEventSignal(QPoint(600, 500));
  EXPECT_FALSE(g.anim()->IsTimerStarted());
  // The release ends the drag before the group is torn down.
  QTest::mouseRelease(g.ball()->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
}

// Each round docks a new group at the top, applies one event while the fade is pending and then
// checks that the handle fades in the round without an event and stays normal in the others.
TEST(HSmartBallUIAnimation, FadeAfterDockingAndWhatCancelsIt)
{
  enum Cancel { NONE, DRAG, ACTIVE_WINDOW, SHOW_RECT, OVER_HANDLE };
  for (Cancel cancel : {NONE, DRAG, ACTIVE_WINDOW, SHOW_RECT, OVER_HANDLE}) {
    SCOPED_TRACE(cancel);
    Group g;
    g.Place({400, 0});
    // Makes 7 the active window before anything is armed. The later 7 is then a repeat, and 8 is a
    // real change that has to stop the fade.
    g.anim()->ChangeActiveWidgetSlot(7);
    emit g.flow->MouseMoveEventSignal(QPoint(500, 500));
    ASSERT_TRUE(g.WaitDocked());
    ASSERT_TRUE(g.silent()->isVisible());
    ASSERT_EQ(g.anim()->TimerAction(), HSmartBallUIAnimation::TO_NO_ACTIVE);
    switch (cancel) {
      case NONE: break;
      case DRAG:
        QTest::mousePress(g.ball()->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
        emit g.flow->MouseMoveEventSignal(QPoint(500, 500));
        break;
      case ACTIVE_WINDOW:
        g.anim()->ChangeActiveWidgetSlot(0);  // ignored
        g.anim()->ChangeActiveWidgetSlot(7);  // the same: ignored
        EXPECT_TRUE(g.anim()->IsTimerStarted());
        g.anim()->ChangeActiveWidgetSlot(8);
        break;
      // The rectangle itself is unchanged here; the signal alone is enough to stop the fade.
      case SHOW_RECT: emit g.flow->UpdateUIRectSignal(); break;
      case OVER_HANDLE: emit g.flow->MouseMoveEventSignal(g.silent()->geometry().center()); break;
    }
    EXPECT_EQ(g.anim()->IsTimerStarted(), cancel == NONE);
    if (cancel == NONE) {
      // The 10000 is an upper limit in real milliseconds, not the scaled fade wait, which is 100
      // ms.
      EXPECT_TRUE(QTest::qWaitFor([&] { return g.silent()->IsNoActive(); }, 10000));
    } else {
      // Waits 180 ms, past the 100 ms fade, so a timer that was merely postponed a little would
      // still be caught.
      QTest::qWait(int(10000 * kScale) + 80);
      EXPECT_FALSE(g.silent()->IsNoActive());
    }
    // Released after the wait, so that the button stays down for the whole time in which the fade
    // could have come.
    if (cancel == DRAG) QTest::mouseRelease(g.ball()->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
  }
}

TEST(HSmartBallUIAnimation, ShowRectangleShrinkKeepsBallAndHandleInside)
{
  {
    Group g;
    g.Place({940, 300});  // right side at 999
    ASSERT_EQ(g.ball()->Direct(), HDIRECT_RIGHT);
    Model()->SetShowRect(0, 0, 970, 800);  // right 969: the ball 30 px beyond it
    emit g.flow->UpdateUIRectSignal();
    // The new x is 894, which puts the ball's right side at 953. That is 16 px inside the new
    // limit of 969, so the ball moves further than the 30 px by which it stuck out.
    EXPECT_EQ(g.ball()->pos(), QPoint(940 - 46, 300));
  }
  // A second group starts from the full 1000 x 800 again, because its constructor sets the
  // rectangle anew. This time the handle is showing when the area shrinks.
  Group g;
  g.Place({940, 300});
  emit g.flow->MouseMoveEventSignal(QPoint(100, 100));
  ASSERT_TRUE(g.WaitDocked());
  ASSERT_TRUE(g.silent()->isVisible());
  Model()->SetShowRect(0, 0, 900, 800);
  emit g.flow->UpdateUIRectSignal();
  // The new right side is 899 and the handle stops one pixel short of it, unlike the ball above
  // with its gap of 16.
  EXPECT_EQ(g.silent()->geometry().right(), 899 - 1);
  EXPECT_FALSE(g.anim()->IsTimerStarted());
  // The hidden ball is lined up with the handle, right sides together.
  EXPECT_EQ(g.ball()->geometry().right(), g.silent()->geometry().right());
  // A click on the handle brings the ball back where the handle is.
  QSignalSpy status(g.ball(), &HSmartBall::ChangeSmartBallStatusSignal);
  g.silent()->SilentButton()->click();
  EXPECT_TRUE(g.silent()->isHidden());
  EXPECT_TRUE(g.ball()->isVisible());
  EXPECT_EQ(status.count(), 1);
}

TEST(HSmartBallUIAnimation, ClickOutsideClosesPanelsUnlessPinned)
{
  Login(2);
  QWidget host;
  host.setWindowFlags(Qt::FramelessWindowHint);
  host.setGeometry(200, 100, 1000, 800);
  host.show();
  // The panels are placed through mapToGlobal(), so the host needs its final position on the
  // screen first.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));
  BallFlow flow(Record(0, &host, 1000, 800));
  ASSERT_EQ(flow.ball->parentWidget(), &host);
  ASSERT_TRUE(flow.ball->isVisible());
  auto* qoe = flow.ball->QOEInfoWidget();
  auto* share = flow.ball->ToolWidget()->ShareConfigWidget();
  auto* anchor = qoe->findChild<QPushButton*>("anchorButton");
  ASSERT_NE(anchor, nullptr);
  struct Case {
    const char* name;
    QPoint at;  // in the host window
    bool pinned;
    bool qoeStays;
    bool shareStays;
  } cases[] = {
      {"outside", {900, 700}, false, false, false},
      {"outside, pinned", {900, 700}, true, true, false},
      {"on the ball", {500, 30}, false, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // In the third round the panel is still open from the pinned one, so this slot must leave an
    // open panel visible and not toggle it.
    flow.ball->ClickColorBubbleSlot();  // shows the quality panel
    ASSERT_TRUE(qoe->isVisible());
    qoe->move(host.mapToGlobal(QPoint(10, 300)));
    share->move(host.mapToGlobal(QPoint(10, 500)));
    share->show();
    anchor->setChecked(c.pinned);
    ASSERT_FALSE(QRect(host.mapToGlobal(QPoint(0, 0)) + QPoint(470, 0), QSize(60, 60)).isEmpty());
    // The position is relative to the host window. The ball sits centred at the top, x 470 to 529
    // and y 0 to 59, so (500, 30) hits its middle and (900, 700) is far from it.
    emit flow.MouseReleaseEventSignal(c.at);
    EXPECT_EQ(qoe->isVisible(), c.qoeStays);
    // The static flag has to follow the panel's real visibility, also when the panel is closed by
    // a click elsewhere.
    EXPECT_EQ(HSmbQOEInfoWidget::GetIsShowFlag(), c.qoeStays);
    EXPECT_EQ(share->isVisible(), c.shareStays);
    anchor->setChecked(false);
    share->hide();
  }
  Login(0);
}

// The widgets live on the test's thread, so emits from another thread are put in that thread's
// event queue and run when it processes events.
TEST(HSmartBallUIAnimation, FlowSignalsFromAnotherThreadArriveQueued)
{
  Group g;
  g.ball()->show();
  auto* bubbleText = FindLabel(g.ball()->Bubble(), "delayTextLabel");
  auto* share = g.ball()->ToolWidget()->Button(HSmbToolWidget::SHARE_APP);
  auto* minimise = g.ball()->ToolWidget()->Button(HSmbToolWidget::MINIMIZE);
  g.ball()->ClickColorBubbleSlot();
  // The button must be visible beforehand, or finding it hidden at the end would say nothing about
  // the full-screen signal.
  ASSERT_TRUE(minimise->isVisible());
  std::thread viewer([&] {
    emit g.flow->UpdateQOEInfoSignal(R"({"e2eRtt": 120})");
    emit g.flow->AddShareAppTraySignal();
    emit g.flow->UiQtFullScreenSignal(true);
    emit g.flow->UpdateDesktopListSignal(R"({"vms": []})");
    emit g.flow->UpdateScreenInfoSignal();
  });
  // After the join every emit has been made, yet no event loop has run, so the old texts below
  // show that delivery is really queued.
  viewer.join();
  // Nothing reached the widgets on the viewer's thread.
  EXPECT_EQ(bubbleText->text(), "-");
  EXPECT_TRUE(share->isHidden());
  QApplication::processEvents();
  EXPECT_EQ(bubbleText->text(), "120");
  EXPECT_TRUE(share->isVisible());
  EXPECT_TRUE(minimise->isHidden());
}

// Follows one tracker through a series of records; each step builds on the window and ball
// position left by the one before.
TEST(HAppProcess, PlacesTheBallInTheActiveWindow)
{
  Login(2);
  QWidget a, b;
  for (QWidget* w : {&a, &b}) {
    w->resize(1024, 768);
    w->show();
  }
  BallLogCapture log;
  BallFlow flow;
  HAppProcess* app = flow.app;
  ASSERT_NE(app, nullptr);
  EXPECT_TRUE(flow.ball->isHidden());
  QSignalSpy active(app, &HAppProcess::ChangeActiveWidgetSignal);

  // Centred at the top; sizes below 2 x 2 do not count as the user's change.
  app->UpdateAppWindowInfo(Record(0, &a, 1000, 700));
  EXPECT_EQ(flow.ball->parentWidget(), &a);
  EXPECT_EQ(flow.silent->parentWidget(), &a);
  EXPECT_EQ(flow.ball->pos(), QPoint(470, 0));
  EXPECT_TRUE(flow.ball->isVisible());
  EXPECT_TRUE(flow.silent->isHidden());
  EXPECT_EQ(Model()->ShowRect(), QRect(0, 0, 1000, 700));
  ASSERT_EQ(active.count(), 1);
  EXPECT_EQ(active.at(0).at(0).value<uintptr_t>(), reinterpret_cast<uintptr_t>(&a));

  // The 1 x 1 record is too small to count, so going on to 800 x 600 is treated as a first size
  // and the ball is centred at (800 - 60) / 2 = 370.
  app->UpdateAppWindowInfo(Record(0, &b, 1, 1));
  app->UpdateAppWindowInfo(Record(0, &b, 800, 600));
  EXPECT_FALSE(app->AppWindowInfo(reinterpret_cast<uintptr_t>(&b)).isBallPlaced);
  EXPECT_EQ(flow.ball->pos(), QPoint(370, 0));
  // A size change from a usable size marks the ball as placed and stores its position, which the
  // next activation then uses in place of centring.
  app->UpdateAppWindowInfo(Record(2, &b, 1024, 768));
  EXPECT_TRUE(app->AppWindowInfo(reinterpret_cast<uintptr_t>(&b)).isBallPlaced);
  EXPECT_EQ(app->AppWindowInfo(reinterpret_cast<uintptr_t>(&b)).ballPos, QPoint(370, 0));
  app->UpdateAppWindowInfo(Record(0, &b, 1024, 768));
  EXPECT_EQ(flow.ball->pos(), QPoint(370, 0));  // stays where it was, not centred (482)

  // Bit 0x10: stored and active, the ball left where it is.
  app->UpdateAppWindowInfo(Record(0, &a, 1000, 700, true, 0x10));
  EXPECT_EQ(app->ActiveWindow(), reinterpret_cast<uintptr_t>(&a));
  EXPECT_EQ(flow.ball->parentWidget(), &b);

  // Not valid: moved into the window, visibility untouched.
  QWidget c;
  // The window is declared after the flow, so it is destroyed first at the end of the test with
  // the ball still inside; the group has to outlive its host.
  c.show();
  flow.ball->hide();
  app->UpdateAppWindowInfo(Record(0, &c, 600, 400, false));
  EXPECT_EQ(flow.ball->parentWidget(), &c);
  EXPECT_EQ(flow.ball->pos(), QPoint(270, 0));
  EXPECT_TRUE(flow.ball->isHidden());
  EXPECT_TRUE(flow.silent->isHidden());

  // Bad records change nothing and say why.
  const uint64_t before = app->ActiveWindow();
  // Declared after its parent and so destroyed before it; the other way round the parent would
  // delete an object on the stack.
  QWidget child(&c);
  // In turn: text that is not JSON, a type none of the valid records use, a type given as a
  // string, a widget that has a parent, and a made-up handle.
  const std::string bad[] = {"not json", R"({"type":3,"handle":1})", R"({"type":"0"})", Record(0, &child, 500, 500),
                             R"({"type":0,"handle":4660,"isValidAppRect":true,"rect":{"w":9,"h":9}})"};
  for (const std::string& r : bad) {
    SCOPED_TRACE(r);
    const size_t lines = log.Records().size();
    app->UpdateAppWindowInfo(r);
    EXPECT_EQ(app->ActiveWindow(), before);
    EXPECT_EQ(flow.ball->parentWidget(), &c);
    EXPECT_GT(log.Records().size(), lines);
  }
  // The windows a, b and c are stored, the last one despite its invalid rectangle; none of the bad
  // records added an entry.
  EXPECT_EQ(app->WindowCount(), 3u);
  Login(0);
}

TEST(HAppProcess, DockStatePerWindowAndClosingWithTheLastWindow)
{
  Login(2);
  auto first = std::make_unique<QWidget>();
  auto second = std::make_unique<QWidget>();
  // The smaller address becomes active when the other goes.
  if (reinterpret_cast<uintptr_t>(first.get()) < reinterpret_cast<uintptr_t>(second.get())) std::swap(first, second);
  QWidget* big = first.get();
  QWidget* small = second.get();
  for (QWidget* w : {big, small}) {
    w->resize(1000, 800);
    w->show();
  }
  BallFlow flow;
  flow.animation->SetTimeScale(kScale);
  HAppProcess* app = flow.app;
  app->UpdateAppWindowInfo(Record(0, small, 1000, 800));
  app->UpdateAppWindowInfo(Record(0, big, 1000, 800));
  ASSERT_EQ(flow.ball->parentWidget(), big);

  // Dock on the left in the big window.
  flow.ball->ShowSmartBallSlot();
  flow.ball->move(0, 300);
  flow.ball->UpdateLayoutType();
  ASSERT_EQ(flow.ball->Direct(), HDIRECT_LEFT);
  // Docks directly, without the pointer move and the wait that normally lead there.
  flow.animation->ShowSmartBallToSilent();
  ASSERT_TRUE(flow.silent->isVisible());
  // The tracker learns of the docking through the animation's signal and files it under the active
  // window, here the big one.
  auto stored = app->AppWindowInfo(reinterpret_cast<uintptr_t>(big));
  EXPECT_FALSE(stored.isBallShown);
  EXPECT_EQ(stored.direct, HDIRECT_LEFT);
  EXPECT_EQ(stored.silentPos, QPoint(0, 300));

  // The small window shows the ball; back in the big one the handle is where it was.
  app->UpdateAppWindowInfo(Record(0, small, 1000, 800));
  EXPECT_TRUE(flow.ball->isVisible());
  EXPECT_TRUE(flow.silent->isHidden());
  app->UpdateAppWindowInfo(Record(0, big, 1000, 800));
  EXPECT_TRUE(flow.ball->isHidden());
  EXPECT_TRUE(flow.silent->isVisible());
  EXPECT_EQ(flow.silent->pos(), QPoint(0, 300));
  EXPECT_EQ(flow.silent->Direct(), HDIRECT_LEFT);

  // A window never reported: nothing.
  app->UpdateAppWindowInfo(R"({"type":1,"handle":12345})");
  EXPECT_EQ(app->WindowCount(), 2u);
  // The active one goes: the other takes the ball; the last one ends the group, once.
  app->UpdateAppWindowInfo(QString(R"({"type":1,"handle":%1})").arg(quint64(uintptr_t(big))).toStdString());
  EXPECT_EQ(app->ActiveWindow(), reinterpret_cast<uintptr_t>(small));
  EXPECT_EQ(flow.ball->parentWidget(), small);
  EXPECT_TRUE(flow.ball->isVisible());
  EXPECT_EQ(flow.closeCount, 0);
  // Removing the last window emits the close signal. The ball is gone on return, while the
  // tracker, which sent the signal, is deleted later.
  app->UpdateAppWindowInfo(QString(R"({"type":1,"handle":%1})").arg(quint64(uintptr_t(small))).toStdString());
  EXPECT_EQ(flow.closeCount, 1);
  EXPECT_TRUE(flow.ball.isNull());
  // Deferred deletions are not carried out by themselves here, as no event loop runs; without this
  // call the tracker would still exist at the next check.
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(flow.app.isNull());
  Login(0);
}

TEST(HSmartBallGroup, RemoteAppSessionTrackerTakesTheTextThatCameFirst)
{
  Login(2);
  QWidget host;
  host.resize(1000, 800);
  host.show();
  {
    // No text yet: the group is built hidden, the tracker empty.
    BallFlow flow;
    ASSERT_FALSE(flow.app.isNull());
    EXPECT_TRUE(flow.ball->isHidden());
    EXPECT_EQ(flow.app->WindowCount(), 0u);
  }
  BallFlow flow(Record(0, &host, 1000, 800));
  ASSERT_FALSE(flow.app.isNull());
  EXPECT_EQ(flow.app->WindowCount(), 1u);
  EXPECT_EQ(flow.app->ActiveWindow(), reinterpret_cast<uintptr_t>(&host));
  EXPECT_EQ(flow.ball->parentWidget(), &host);
  EXPECT_TRUE(flow.ball->isVisible());

  // Later texts, from the delivering thread, reach that tracker; no second group.
  HAppProcess* first = flow.app;
  QWidget other;
  other.resize(800, 600);
  other.show();
  // The join guarantees the text has been handed over, and the count still being 1 shows that the
  // tracker has not handled it on the delivering thread.
  std::thread([&] { flow.UpdateAppWindowInfoSymbol(Record(0, &other, 800, 600)); }).join();
  EXPECT_EQ(first->WindowCount(), 1u);
  EXPECT_TRUE(QTest::qWaitFor([&] { return first->WindowCount() == 2u; }, 1000));
  EXPECT_EQ(flow.AppProcess(), first);

  // The last window gone ends the group; the next text builds it anew.
  for (QWidget* w : {&host, &other})
    flow.UpdateAppWindowInfoSymbol(
        QString(R"({"type":1,"handle":%1})").arg(quint64(uintptr_t(w))).toStdString());
  // Removing the first window makes the other one active; the second removal empties the tracker
  // and closes the group, so the count is 1 and not 2.
  EXPECT_EQ(flow.closeCount, 1);
  EXPECT_EQ(flow.SmartBall(), nullptr);
  EXPECT_EQ(flow.AppProcess(), nullptr);
  QApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  EXPECT_TRUE(flow.app.isNull());
  flow.UpdateAppWindowInfoSymbol(Record(0, &host, 1000, 800));
  // Asks the flow for the new tracker, because the fixture's own pointers are filled once in its
  // constructor and went null with the old group.
  ASSERT_NE(flow.AppProcess(), nullptr);
  EXPECT_EQ(flow.AppProcess()->WindowCount(), 1u);
  EXPECT_EQ(flow.SmartBall()->parentWidget(), &host);
  Login(0);
}

// Pins the signals and slots by index as well as by name, so adding, removing or reordering a
// declaration fails here. Signatures are in Qt's normalised form, where a const reference
// parameter appears as the plain type.
TEST(HSmartBallGroup, MetaMethodsInTheirOrder)
{
  struct Case {
    const QMetaObject* meta;
    std::vector<const char*> methods;
  } cases[] = {
      {&HSmartBall::staticMetaObject,
       {"ChangeSmartBallStatusSignal()", "ChangeSilentDirectSignal(HDirect)", "UpdateDesktopListSignal(std::string)",
        "UpdateQOEInfoSignal(std::string)", "ChangeNetworkStateSignal(HWireKitState)", "AddShareAppTraySignal()",
        "ChangeScreenStatusSlot(bool)", "ShowSmartBallSlot()", "UpdateScreenInfoSlot()", "ClickColorBubbleSlot()"}},
      {&HSmbToolWidget::staticMetaObject,
       {"UpdateDesktopListSignal(std::string)", "HideSmartBallAllWidgetSignal(bool)", "ShowSharedConfigWidgetSignal()",
        "ChangeScreenStatusSignal(bool)", "AddShareAppTraySlot()", "ChangeScreenStatusSlot(bool)",
        "ClickedShareAppTrayButtonSlot()", "ClickedDesktopListButtonSlot()", "ClickedSharedDesktopButtonSlot()",
        "ClickedSettingButtonSlot()", "ClickedMoreThanButtonSlot()", "ClickedMinimizeButtonSlot()",
        "ClickedExitButtonSlot()", "ClickedCancelQuitButtonSlot()", "ClickedConfirmQuitButtonSlot()"}},
      {&HSmartBallUIAnimation::staticMetaObject,
       {"ShowSilentWidgetSignal(QPoint)", "ChangeSilentStyleToNoActiveSignal()", "UpdateShowRectSlot()",
        "ChangeActiveWidgetSlot(ulong)", "MouseMoveEventSlot(QPoint)", "MouseReleaseEventSlot(QPoint)",
        "TimeoutSlot()"}},
      {&HAppProcess::staticMetaObject,
       {"UpdateAppWindowInfoSignal(std::string)", "ChangeActiveWidgetSignal(uintptr_t)", "CloseSmartBallSignal()",
        "UpdateAppWindowInfo(std::string)", "ShowSilentWidgetSlot(QPoint)", "ChangeSmartBallStatusSlot()",
        "ChangeSilentDirectSlot(HDirect)"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta->className());
    // The offset skips inherited methods. A fatal check is needed since the loop below indexes by
    // the expected list and must not run past the class's own methods.
    ASSERT_EQ(c.meta->methodCount() - c.meta->methodOffset(), int(c.methods.size()));
    for (size_t i = 0; i < c.methods.size(); ++i) {
      EXPECT_EQ(c.meta->method(c.meta->methodOffset() + int(i)).methodSignature(), QByteArray(c.methods[i]));
    }
  }
}

}  // namespace ball_group_test
