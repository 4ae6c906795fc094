/*
 * Checks the two visible parts of the ball group on their own, without a flow or an animation: the
 * round bubble with its delay text and click rule, and the handle with its size, picture, fading
 * and outline per edge. Both turn a network state into a picture, and the tests compare image
 * paths or style sheet texts instead of pixels. The parts keep state between calls, so the case
 * tables are sequences whose order matters. Language and cursor position are shared by the whole
 * process and are set before the step that depends on them.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QPainterPath>
#include <QSignalSpy>
#include <QTest>

#include "HSmbColorBubble.h"
#include "HSmbSilentWidget.h"
#include "smartball_fixture.h"

namespace ball_parts_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

const QString kGoodBall = ":/image/1x/SmartBall/ball_network_good_hover.png";
const QString kMediumBall = ":/image/1x/SmartBall/ball_network_serious_warning.png";
const QString kPoorBall = ":/image/1x/SmartBall/ball_network_poor.png";

// The style sheet is compared as a whole string, so spacing and punctuation here must match what
// the handle sets, character for character.
QString ButtonPicture(const QString& file)
{
  return QString("#silentButton{border: 0px; background: url(%1);}")
      .arg(file.isEmpty() ? QString() : ":/image/1x/SmartBall/" + file);
}

// Sends a press and a release at two global positions over the bubble.
void PressRelease(QWidget* w, QPoint pressGlobal, QPoint releaseGlobal, Qt::MouseButton button)
{
  // Events are built by hand so that the global positions are exact, and sendEvent() delivers them
  // before it returns, which lets the caller count clicks at once. A press lists the button as
  // held, a release lists none.
  QMouseEvent press(QEvent::MouseButtonPress, w->mapFromGlobal(pressGlobal), pressGlobal, button, button,
                    Qt::NoModifier);
  QApplication::sendEvent(w, &press);
  QMouseEvent release(QEvent::MouseButtonRelease, w->mapFromGlobal(releaseGlobal), releaseGlobal, button,
                      Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(w, &release);
}

TEST(HSmbColorBubble, FormTextsAndDelayStates)
{
  // The spy below has to store the state as a signal argument, which needs the type to be known to
  // Qt's meta-type system.
  HSmb::RegisterMetaTypes();
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  HSmbColorBubble b(nullptr);
  EXPECT_EQ(b.size(), QSize(60, 60));
  EXPECT_EQ(b.toolTip(), "Performance Data");
  EXPECT_EQ(LabelText(&b, "delayTextLabel"), "-");
  EXPECT_EQ(LabelText(&b, "delayUnitLabel"), "ms");
  EXPECT_EQ(b.ImagePath(), kGoodBall);
  EXPECT_EQ(b.NetworkState(), HWIREKIT_GOOD);

  QSignalSpy changes(&b, &HSmbColorBubble::ChangeNetworkStateSignal);
  // Each row starts from the state the previous row left. 99 is still good, 100 turns medium, 249
  // stays there and 250 turns poor. The signal comes with a change of state alone, so the second
  // -5 is silent, and a negative delay counts as good but is shown as it is.
  struct Case {
    int delay;
    HWireKitState state;
    QString image;
    bool emits;
  } cases[] = {
      {99, HWIREKIT_GOOD, kGoodBall, false},   {100, HWIREKIT_MEDIUM, kMediumBall, true},
      {249, HWIREKIT_MEDIUM, kMediumBall, false}, {250, HWIREKIT_POOR, kPoorBall, true},
      {-5, HWIREKIT_GOOD, kGoodBall, true},    {-5, HWIREKIT_GOOD, kGoodBall, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.delay);
    changes.clear();
    b.UpdateE2EDelay(c.delay);
    EXPECT_EQ(LabelText(&b, "delayTextLabel"), QString::number(c.delay));
    EXPECT_EQ(b.NetworkState(), c.state);
    EXPECT_EQ(b.ImagePath(), c.image);
    ASSERT_EQ(changes.count(), c.emits ? 1 : 0);
    if (c.emits) {
      EXPECT_EQ(changes.at(0).at(0).value<HWireKitState>(), c.state);
    }
  }

  // Excellent shares the good image; a state outside the table keeps the image but is stored.
  b.ChangeStyleSheet(HWIREKIT_EXCELLENT);
  EXPECT_EQ(b.ImagePath(), kGoodBall);
  b.ChangeStyleSheet(HWIREKIT_POOR);
  b.ChangeStyleSheet(static_cast<HWireKitState>(7));
  EXPECT_EQ(b.ImagePath(), kPoorBall);
  EXPECT_EQ(b.NetworkState(), 7);

  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":1}})");
  // A new bubble is built because the language was changed after the first one had taken its text.
  HSmbColorBubble zh(nullptr);
  EXPECT_EQ(zh.toolTip(), QString::fromUtf8("性能数据"));
}

TEST(HSmbColorBubble, ClickWithinTwoPixelsWithTheLeftButton)
{
  HSmbColorBubble b(nullptr);
  b.move(200, 100);
  b.show();
  QSignalSpy clicks(&b, &HSmbColorBubble::Clicked);
  // The middle of the bubble, which covers 60 x 60 from (200, 100), so the small offsets all stay
  // inside it and the distance alone decides.
  const QPoint at(230, 130);
  // Each axis is judged by itself: (2, -2) is about 2.8 px away and still a click, while (3, 0) is
  // not.
  struct Case {
    QPoint offset;
    Qt::MouseButton button;
    bool click;
  } cases[] = {
      {{0, 0}, Qt::LeftButton, true},   {{2, -2}, Qt::LeftButton, true},  {{3, 0}, Qt::LeftButton, false},
      {{0, -3}, Qt::LeftButton, false}, {{0, 0}, Qt::RightButton, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("%1,%2 button %3").arg(c.offset.x()).arg(c.offset.y()).arg(c.button).toStdString());
    clicks.clear();
    PressRelease(&b, at, at + c.offset, c.button);
    EXPECT_EQ(clicks.count(), c.click ? 1 : 0);
  }
  // Every case pressed at the same point, so the press position the bubble remembers is still that
  // one.
  EXPECT_TRUE(b.IsClicked(at + QPoint(-2, 2)));
  EXPECT_FALSE(b.IsClicked(at + QPoint(-3, 0)));
}

TEST(HSmbSilentWidget, SizeAndPicturePerEdge)
{
  HSmb::RegisterMetaTypes();
  HSmbSilentWidget s(nullptr);
  EXPECT_EQ(s.objectName(), "HSilentWidget");
  EXPECT_EQ(s.size(), QSize(80, 18));
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_good.png"));
  EXPECT_TRUE(s.windowFlags() & Qt::Tool);
  EXPECT_FALSE(s.windowFlags() & Qt::WindowStaysOnTopHint);

  // Top comes last on purpose for the steps below: their picture names and the repeated edge
  // assume that the handle is at the top again.
  struct Case {
    HDirect direct;
    QSize size;
    const char* word;
  } cases[] = {{HDIRECT_LEFT, {18, 80}, "left"},
               {HDIRECT_BOTTOM, {80, 18}, "bottom"},
               {HDIRECT_RIGHT, {18, 80}, "right"},
               {HDIRECT_TOP, {80, 18}, "top"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.word);
    s.ChangeSilentDirectSlot(c.direct);
    EXPECT_EQ(s.size(), c.size);
    EXPECT_EQ(s.SilentButton()->size(), c.size);
    EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture(QString(c.word) + "_silent_network_good.png"));
  }
  // The two words differ: the medium state uses the pictures named "warning".
  s.ChangeNetworkStateSlot(HWIREKIT_MEDIUM);
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_warning.png"));
  s.ChangeNetworkStateSlot(HWIREKIT_POOR);
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_poor.png"));

  // Repeating the edge changes nothing, not even a picture set by hand.
  s.SilentButton()->setStyleSheet("x");
  s.ChangeSilentDirectSlot(HDIRECT_TOP);
  EXPECT_EQ(s.SilentButton()->styleSheet(), "x");

  // An unknown edge keeps the size and names no picture.
  s.ChangeSilentDirectSlot(static_cast<HDirect>(9));
  EXPECT_EQ(s.size(), QSize(80, 18));
  EXPECT_EQ(s.UIDirectChar(), "");
  // The edge word is empty, so the name begins with the underscore; the poor state set earlier is
  // still in force.
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("_silent_network_poor.png"));
  QPainterPath path;
  // With an unknown edge nothing is added, so the caller's path stays empty.
  s.UpdatePainterRect(path);
  EXPECT_TRUE(path.isEmpty());
}

TEST(HSmbSilentWidget, FadesOnlyWithAGoodNetworkAndTheCursorOutside)
{
  HSmbSilentWidget s(nullptr);
  s.move(300, 0);
  s.show();
  // The handle covers x 300 to 379 and y 0 to 17, so this point is outside and the medium network
  // is the sole reason for the refusal.
  QCursor::setPos(10, 500);
  s.ChangeNetworkStateSlot(HWIREKIT_MEDIUM);
  s.ChangeSilentStyleToNoActiveSlot();
  EXPECT_FALSE(s.IsNoActive());
  // Excellent counts as good for fading, which leaves the cursor at (310, 5) as the one obstacle
  // in the next step.
  s.ChangeNetworkStateSlot(HWIREKIT_EXCELLENT);

  QCursor::setPos(310, 5);
  s.ChangeSilentStyleToNoActiveSlot();
  EXPECT_FALSE(s.IsNoActive());

  QCursor::setPos(10, 500);
  s.ChangeSilentStyleToNoActiveSlot();
  EXPECT_TRUE(s.IsNoActive());
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_good_no_active.png"));

  // A network change while faded shows the new normal picture but keeps the mark,
  // so it fades again only after the cursor has entered once.
  s.ChangeNetworkStateSlot(HWIREKIT_GOOD);
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_good.png"));
  EXPECT_TRUE(s.IsNoActive());
  s.ChangeSilentStyleToNoActiveSlot();
  EXPECT_EQ(s.SilentButton()->styleSheet(), ButtonPicture("top_silent_network_good.png"));
  QEvent enter(QEvent::Enter);
  // Clears the mark through the event handler while the real cursor stays outside, so the next
  // call can fade the handle again.
  QApplication::sendEvent(&s, &enter);
  EXPECT_FALSE(s.IsNoActive());
  s.ChangeSilentStyleToNoActiveSlot();
  EXPECT_TRUE(s.IsNoActive());

  // A click hides the handle and asks for the ball.
  QSignalSpy ball(&s, &HSmbSilentWidget::ShowSmartBallSignal);
  QTest::mouseClick(s.SilentButton(), Qt::LeftButton);
  EXPECT_EQ(ball.count(), 1);
  EXPECT_TRUE(s.isHidden());
}

TEST(HSmbSilentWidget, OutlinePerEdge)
{
  using E = QPainterPath::ElementType;
  HSmbSilentWidget s(nullptr);
  // The handle is 18 by 80 with a corner of 18 at both ends, which leaves a body of 80 - 2 * 18 =
  // 44. The second corner therefore starts at 18 + 44 = 62 and, at the left and right edges, ends
  // at 80. Left and top draw from coordinate 0, right and bottom from 18, the side that touches
  // the edge.
  struct Case {
    HDirect direct;
    QPointF start;        // first moveTo
    QRectF body;          // the rectangle between the corners
    QPointF secondStart;  // second moveTo
    QPointF end;          // where the second arc ends
  } cases[] = {
      {HDIRECT_LEFT, {0, 18}, {0, 18, 18, 44}, {0, 62}, {0, 80}},
      {HDIRECT_TOP, {18, 0}, {18, 0, 44, 18}, {62, 0}, {62, 18}},
      {HDIRECT_RIGHT, {18, 18}, {0, 18, 18, 44}, {18, 62}, {18, 80}},
      {HDIRECT_BOTTOM, {18, 18}, {18, 0, 44, 18}, {62, 18}, {62, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.direct);
    s.ChangeSilentDirectSlot(c.direct);
    QPainterPath path;
    s.UpdatePainterRect(path);
    // Fatal, because the first element is read right after it.
    ASSERT_GT(path.elementCount(), 0);
    EXPECT_EQ(path.elementAt(0).type, E::MoveToElement);
    EXPECT_EQ(QPointF(path.elementAt(0)), c.start);
    // The path's sub-paths: arc, the body rectangle, arc.
    const QList<QPolygonF> parts = path.toSubpathPolygons();
    ASSERT_EQ(parts.size(), 3);
    EXPECT_EQ(parts[1].boundingRect(), c.body);
    EXPECT_EQ(parts[2].first(), c.secondStart);
    // The end of an arc is calculated with rounding, so it gets a tolerance, while the start
    // points and the body are compared directly.
    EXPECT_NEAR(parts[2].last().x(), c.end.x(), 1e-6);
    EXPECT_NEAR(parts[2].last().y(), c.end.y(), 1e-6);
  }
}

}  // namespace ball_parts_test
