/*
 * Drives the floating ball window through direct slot calls and synthetic mouse events, and checks
 * its position, edge, layout, tool bar and quality panel. Login data, full-screen state and show
 * area live in the HSharedUIInfo singleton, so they are written before a ball is built and read by
 * it afterwards. The quality panel's show flag is static too and outlives a ball, which is why the
 * Ball fixture clears it first. From there a test moves the ball, asks it to work out its edge
 * again, or opens it by a bubble click, and compares the geometry with values derived from the
 * show area.
 */
#include <gtest/gtest.h>

#include <QMouseEvent>
#include <QSignalSpy>
#include <QTest>

#include "HSmartBallUI.h"
#include "HSmbColorBubble.h"
#include "HSmbMoreThanWidget.h"
#include "HSmbQOEInfoWidget.h"
#include "HSmbToolWidget.h"

namespace ball_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Only the session type varies; floating-ball mode stays on and the language stays the same. The
// result lands in the shared model, so it also holds for balls built later.
void Login(int sessionType)
{
  Model()->ParseLoginInfo(
      QString(R"({"sessionType":%1,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})").arg(sessionType).toStdString());
}

// A ball on a known show area with its move rectangle taken from it.
struct Ball {
  // The model must be complete before the ball is constructed and shown, because its place comes
  // from the show area. With the default area of 1000 x 800 the ball starts at (470, 16).
  explicit Ball(QRect show = {0, 0, 1000, 800}, int sessionType = 0)
  {
    Login(sessionType);
    Model()->SetIsFullScreen(false);
    Model()->SetShowRect(show.x(), show.y(), show.width(), show.height());
    // A flag still set from an earlier ball would make the new one open its tool bar while it is
    // being constructed, and the closed size of 60 x 60 would not hold.
    HSmbQOEInfoWidget::SetIsShowFlag(false);
    ball = std::make_unique<HSmartBall>(nullptr);
    ball->ShowSmartBallSlot();
  }
  // The body runs before the members are destroyed, so the session type goes back to 0 while the
  // ball still exists, unless a test has reset it earlier.
  ~Ball() { Login(0); }
  HSmartBall* operator->() { return ball.get(); }
  std::unique_ptr<HSmartBall> ball;
};

// Delivers the move synchronously and without the real cursor. The local point is worked out on
// each call, since the widget may have moved with the ball since the last one. The left button is
// given as held, so a receiver that ignores the move must do so because of its own press state.
void SendMove(QWidget* w, QPoint global)
{
  QMouseEvent e(QEvent::MouseMove, w->mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(w, &e);
}

TEST(HSmartBall, StartsClosedAtTheTopCentre)
{
  struct Case {
    QRect show;
    QPoint pos;
  } cases[] = {{{0, 0, 1920, 1080}, {930, 16}}, {{100, 40, 1000, 800}, {570, 56}}, {{1920, 0, 1281, 720}, {2530, 16}}};
  // The closed ball is 60 wide and centred, 16 below the top of the area: x = left + (width - 60)
  // / 2, so 0 + 1860 / 2 = 930 and 100 + 940 / 2 = 570. The odd width 1281 gives 1920 + 610.5, cut
  // to 2530.
  for (const Case& c : cases) {
    Ball b(c.show);
    EXPECT_EQ(b->pos(), c.pos);
    EXPECT_EQ(b->size(), QSize(60, 60));
    EXPECT_EQ(b->Direct(), HDIRECT_TOP);
    EXPECT_EQ(b->LayoutType(), HLAYOUT_HORIZONTAL);
    EXPECT_TRUE(b->ToolWidget()->isHidden());
    EXPECT_FALSE(b->QOEInfoWidget()->isVisible());
    EXPECT_EQ(b->Bubble()->size(), QSize(60, 60));
    EXPECT_EQ(b->Bubble()->parent(), b.ball.get());
    EXPECT_EQ(b->ToolWidget()->parent(), b.ball.get());
  }
  Ball b;
  EXPECT_EQ(b->objectName(), "HSmartBall");
  EXPECT_TRUE(b->windowFlags().testFlag(Qt::WindowStaysOnTopHint));
  EXPECT_TRUE(b->windowFlags().testFlag(Qt::FramelessWindowHint));
  EXPECT_NE(b->findChild<HUIBaseWidget*>("HSmbDesktopListWidget"), nullptr);
  EXPECT_NE(b->findChild<HUIBaseWidget*>("HSmbShareConfigWidget"), nullptr);
  EXPECT_NE(b->findChild<HSmbQOEInfoWidget*>("HSmbQOEInfoWidget"), nullptr);
}

TEST(HSmartBall, EdgeRuleAndLayout)
{
  Ball b;  // move rectangle (0, 0) - (999, 799)
  QSignalSpy edge(b.ball.get(), &HSmartBall::ChangeSilentDirectSignal);
  // Applied in order: each line starts from the state the previous one left.
  struct Case {
    QPoint pos;
    HDirect direct;
    HLayoutType layout;
    bool changes;
  } cases[] = {
      {{0, 0}, HDIRECT_TOP, HLAYOUT_HORIZONTAL, false},    // the corner is top
      {{400, 737}, HDIRECT_TOP, HLAYOUT_HORIZONTAL, false},  // 3 px above the bottom: not there
      {{400, 738}, HDIRECT_BOTTOM, HLAYOUT_HORIZONTAL, true},  // 2 px above: bottom
      {{0, 400}, HDIRECT_LEFT, HLAYOUT_VERTICAL, true},
      {{0, 799 - 60}, HDIRECT_BOTTOM, HLAYOUT_HORIZONTAL, true},  // bottom wins over left
      {{937, 400}, HDIRECT_BOTTOM, HLAYOUT_HORIZONTAL, false},    // nothing holds: unchanged
      {{939, 400}, HDIRECT_RIGHT, HLAYOUT_VERTICAL, true},
      {{500, 300}, HDIRECT_RIGHT, HLAYOUT_VERTICAL, false},
  };
  // An edge counts from 2 px away. At y 738 the last row of the closed ball is 797, 2 above 799,
  // so it is bottom; at 737 it is 796 and is not. On the right, x 939 ends at column 998 and
  // counts, while 937 ends at 996 and keeps the old edge.
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("at %1,%2").arg(c.pos.x()).arg(c.pos.y()).toStdString());
    // Without this the count would add up over the steps, and a step that should stay silent could
    // not be told from one that signals.
    edge.clear();
    b->move(c.pos);
    b->UpdateLayoutType();
    EXPECT_EQ(b->Direct(), c.direct);
    EXPECT_EQ(b->LayoutType(), c.layout);
    EXPECT_EQ(b->ToolWidget()->LayoutType(), c.layout);
    ASSERT_EQ(edge.count(), c.changes ? 1 : 0);
    if (c.changes) {
      EXPECT_EQ(edge.at(0).at(0).value<HDirect>(), c.direct);
    }
  }
  // Every layout change reports the edge, also when only the layout changes.
  edge.clear();
  // The last step left the ball on the right edge in vertical layout, so here the layout changes
  // while the edge stays, and the signal must still carry the right edge.
  b->ChangeLayout(HLAYOUT_HORIZONTAL);
  ASSERT_EQ(edge.count(), 1);
  EXPECT_EQ(edge.at(0).at(0).value<HDirect>(), HDIRECT_RIGHT);

  // The stored vertical height: an open vertical ball measured, then a horizontal ball whose
  // vertical form would reach within 2 px of the bottom stays bottom, away from the edge.
  b->move(0, 100);
  // Opened before the edge is worked out again, so that the height stored for the vertical form
  // includes the tool bar. The check for more than 300 below rules out the closed height of 60.
  b->ClickColorBubbleSlot();
  b->UpdateLayoutType();
  ASSERT_EQ(b->Direct(), HDIRECT_LEFT);
  const int hv = b->VerticalHeight();
  ASSERT_GT(hv, 300);
  b->move(400, 100);
  b->UpdateLayoutType();
  ASSERT_EQ(b->Direct(), HDIRECT_LEFT);
  // With the stored height the limit is y + hv = 797, 2 less than the rectangle's bottom of 799. A
  // sum of 796 keeps the left edge and 797 turns the ball to the bottom.
  b->move(400, 796 - hv);
  b->UpdateLayoutType();
  EXPECT_EQ(b->Direct(), HDIRECT_LEFT);
  b->move(400, 797 - hv);
  b->UpdateLayoutType();
  EXPECT_EQ(b->Direct(), HDIRECT_BOTTOM);
  EXPECT_EQ(b->LayoutType(), HLAYOUT_HORIZONTAL);
  // Since hv is over 300, y is less than 497 here, and the flat ball ends well above 700. The
  // bottom edge therefore came from the stored height and not from the geometry now on screen.
  EXPECT_LT(b->geometry().bottom(), 700);
}

TEST(HSmartBall, BubbleClicksOpenAndClose)
{
  Ball b;
  b->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b.ball.get()));
  QTest::mouseClick(b->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_TRUE(b->ToolWidget()->isVisible());
  EXPECT_GT(b->width(), 300);
  EXPECT_TRUE(b->QOEInfoWidget()->isVisible());
  EXPECT_TRUE(HSmbQOEInfoWidget::GetIsShowFlag());
  // The click includes the release, which has to end the press; otherwise a later move would drag
  // the ball.
  EXPECT_FALSE(b->IsPressed());
  QTest::mouseClick(b->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
  EXPECT_TRUE(b->ToolWidget()->isHidden());
  EXPECT_EQ(b->size(), QSize(60, 60));
  // Closing folds only the tool bar. The quality panel opened by the first click stays up.
  EXPECT_TRUE(b->QOEInfoWidget()->isVisible());

  // Going back to the old top menu hides the ball and its panels.
  emit b->ToolWidget()->MoreThanWidget()->HideSmartBallAllWidgetSignal(true);
  EXPECT_TRUE(b->isHidden());
  EXPECT_TRUE(b->QOEInfoWidget()->isHidden());
  // The flag was true after the first click and is static, so it can still be read once the ball
  // is hidden and destroyed, and by then it must be false.
  b.ball.reset();
  EXPECT_FALSE(HSmbQOEInfoWidget::GetIsShowFlag());

  // A panel left open by the previous ball opens the new one.
  Login(0);
  HSmbQOEInfoWidget::SetIsShowFlag(true);
  // Built without the fixture and without ShowSmartBallSlot, so the constructor alone has to read
  // the flag and open the tool bar. The flag must survive that as true.
  HSmartBall again(nullptr);
  EXPECT_FALSE(again.ToolWidget()->isHidden());
  EXPECT_TRUE(HSmbQOEInfoWidget::GetIsShowFlag());
}

TEST(HSmartBall, RemoteApplicationClickOnlyShowsTheQualityPanel)
{
  Ball b({0, 0, 1000, 800}, 2);
  b->show();
  // Two rounds show that the click does not toggle in session type 2: the second acts like the
  // first. The panel is hidden before each click, so its being visible can only come from that
  // click.
  for (int i = 0; i < 2; ++i) {
    b->QOEInfoWidget()->hide();
    b->ClickColorBubbleSlot();
    EXPECT_TRUE(b->ToolWidget()->isHidden());
    EXPECT_EQ(b->size(), QSize(60, 60));
    EXPECT_TRUE(b->QOEInfoWidget()->isVisible());
  }
}

TEST(HSmartBall, OpenBallKeptInsideTheMoveRectangle)
{
  // A second monitor: the move rectangle runs from 1920 to 3199.
  struct Case {
    HLayoutType layout;
    QPoint at;
    bool moves;
  } cases[] = {{HLAYOUT_HORIZONTAL, {3100, 0}, true},
               {HLAYOUT_HORIZONTAL, {2000, 0}, false},
               {HLAYOUT_VERTICAL, {1920, 700}, true},
               {HLAYOUT_VERTICAL, {1920, 100}, false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("%1 at %2,%3").arg(c.layout).arg(c.at.x()).arg(c.at.y()).toStdString());
    Ball b({1920, 0, 1280, 800});
    b->move(c.at);
    // The edge decides the layout, so the starting point picks it: y 0 is the top edge and gives
    // horizontal, x 1920 is the left edge and gives vertical. At y 700 the closed ball ends at
    // 759, too far from 799 to count as bottom.
    b->UpdateLayoutType();
    ASSERT_EQ(b->LayoutType(), c.layout);
    b->AdjustSmartBallPos();  // closed: stays
    EXPECT_EQ(b->pos(), c.at);
    // AdjustSmartBallPos is not called again after this, so the click itself has to pull the
    // opened ball back inside.
    b->ClickColorBubbleSlot();
    ASSERT_FALSE(b->ToolWidget()->isHidden());
    const int w = b->Bubble()->width() + b->ToolWidget()->width();
    const int h = b->Bubble()->height() + b->ToolWidget()->height();
    QPoint expected = c.at;
    // A ball that would overrun ends 15 px before the edge. The right edge is 1920 + 1280 - 1 =
    // 3199, so an open width of 400 would give x = 3199 - 400 - 15 = 2784. Only the coordinate
    // along the layout changes.
    if (c.moves && c.layout == HLAYOUT_HORIZONTAL) expected.setX(3199 - w - 15);
    if (c.moves && c.layout == HLAYOUT_VERTICAL) expected.setY(799 - h - 15);
    EXPECT_EQ(b->pos(), expected);
  }
}

TEST(HSmartBall, DragMovesWithinTheAreaAndTurnsAtTheEdge)
{
  Ball b;
  b->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(b.ball.get()));
  QSignalSpy status(b.ball.get(), &HSmartBall::ChangeSmartBallStatusSignal);
  QSignalSpy edge(b.ball.get(), &HSmartBall::ChangeSilentDirectSignal);
  // Shown first so that the drag has something to hide.
  b->ToolWidget()->MoreThanWidget()->show();
  const QPoint start = b->mapToGlobal(QPoint(30, 30));
  QTest::mousePress(b->Bubble(), Qt::LeftButton, {}, QPoint(30, 30));
  ASSERT_TRUE(b->IsPressed());
  SendMove(b->Bubble(), start + QPoint(-100, 200));
  // The ball started at (470, 16), so the offset of (-100, 200) gives (370, 216). The top edge is
  // kept there, because no edge is within reach.
  EXPECT_EQ(b->pos(), QPoint(370, 216));
  EXPECT_TRUE(b->ToolWidget()->MoreThanWidget()->isHidden());
  EXPECT_EQ(b->Direct(), HDIRECT_TOP);
  SendMove(b->Bubble(), start + QPoint(-5000, 200));  // clamped to the left edge
  EXPECT_EQ(b->pos(), QPoint(0, 216));
  EXPECT_EQ(b->Direct(), HDIRECT_LEFT);
  EXPECT_EQ(b->LayoutType(), HLAYOUT_VERTICAL);
  // One status signal came with each of the two moves, but only one edge signal, as the first move
  // left the edge unchanged.
  EXPECT_EQ(status.count(), 2);
  ASSERT_EQ(edge.count(), 1);
  QTest::mouseRelease(b->Bubble(), Qt::LeftButton, {}, b->Bubble()->mapFromGlobal(start + QPoint(-5000, 200)));
  EXPECT_FALSE(b->IsPressed());
  // The event still reports the left button as held, so the ball must go by its own press state,
  // which the release cleared.
  SendMove(b->Bubble(), start);  // no drag: nothing moves
  EXPECT_EQ(b->pos(), QPoint(0, 216));
  EXPECT_EQ(status.count(), 2);
}

TEST(HSmartBall, FullScreenChangeResizesAndReachesTheToolBar)
{
  Ball b;
  b->show();
  // The bar has to be open, since a closed ball is just the 60 px bubble and would have no width
  // to lose with the button.
  b->ClickColorBubbleSlot();
  const int open = b->width();
  b->ChangeScreenStatusSlot(true);
  EXPECT_TRUE(b->ToolWidget()->Button(HSmbToolWidget::MINIMIZE)->isHidden());
  // Full screen hides the minimize button and takes 46 px off the open width; leaving it must give
  // back exactly the same width, so repeated changes do not add up.
  EXPECT_EQ(b->width(), open - 46);
  b->ChangeScreenStatusSlot(false);
  EXPECT_EQ(b->width(), open);
}

}  // namespace ball_test
