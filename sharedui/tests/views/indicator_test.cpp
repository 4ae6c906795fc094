/*
 * Checks that the panel of connection figures shows each value and stores the same value in the
 * model's QoeInfo. Language, shared screen and monitor layout are put into the model before a
 * panel is built, because size and first resolution are read without any refresh. Later values
 * arrive through the Refresh slots, and dragging is driven by mouse events made by hand.
 */
#include <gtest/gtest.h>

#include <QLabel>
#include <QPushButton>
#include <QTest>

#include "HIndicatorWidget.h"

namespace indicator_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// A missing label is reported by name and read as empty text, so the remaining checks still run.
QString Label(QWidget* w, const char* name)
{
  auto* l = w->findChild<QLabel*>(name);
  EXPECT_NE(l, nullptr) << name;
  return l ? l->text() : QString();
}

void Login(int language)
{
  Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(language).toStdString());
}

// Language 2 gives a panel 290 wide and language 1 one of 270. Screen id 3 picks entry 3 with 2560
// x 1440, while 4 and -1 match no usable entry and fall back to entry 0.
TEST(HIndicatorWidget, SizeAndResolutionByLanguageAndSharedScreen)
{
  // This is a copy, so changes to it reach the panel only through SetCollaborationInfo, before the
  // panel is built.
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.screenDetails[0].w = 1920;
  info.screenDetails[0].h = 1080;
  info.screenDetails[3].w = 2560;
  info.screenDetails[3].h = 1440;
  struct Case {
    int language;
    int screenId;
    QSize size;
    const char* resolution;
  } cases[] = {{2, 3, {290, 278}, "2560 x 1440"},
               {1, 0, {270, 278}, "1920 x 1080"},
               {2, 4, {290, 278}, "1920 x 1080"},
               {1, -1, {270, 278}, "1920 x 1080"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.screenId);
    Login(c.language);
    info.sharedScreenId = c.screenId;
    Model()->SetCollaborationInfo(info);
    HIndicatorWidget w(nullptr);
    EXPECT_EQ(w.size(), c.size);
    EXPECT_EQ(Label(&w, "resolutionEditLabel"), c.resolution);
    EXPECT_EQ(Model()->QoeInfo().vmScreenRate, c.resolution);
  }
  Login(2);
  HIndicatorWidget w(nullptr);
  EXPECT_EQ(Label(&w, "indicatorLabel"), "Operating Data");
  // The starting text has no blank before FPS, unlike the text after a refresh.
  EXPECT_EQ(Label(&w, "fpsEditLabel"), "60FPS");
  w.show();
  QTest::mouseClick(w.findChild<QPushButton*>("closeButton"), Qt::LeftButton);
  EXPECT_TRUE(w.isHidden());
}

TEST(HIndicatorWidget, ValuesReachLabelsAndModel)
{
  Login(2);
  HIndicatorWidget w(nullptr);
  auto* delay = w.findChild<QLabel*>("delayEditLabel");
  // 100 ms still counts as good and 101 is the first value in the warning colour. The 50 at the
  // end shows that the colour also changes back.
  for (auto [ms, colour] : {std::pair{100, "color:#40DBB8"}, {101, "color:#FFB127"}, {50, "color:#40DBB8"}}) {
    w.RefreshNetStatusSlot(ms);
    EXPECT_EQ(delay->text(), QString("%1 ms").arg(ms));
    EXPECT_EQ(delay->styleSheet(), colour);
    EXPECT_EQ(Model()->QoeInfo().e2eRtt, ms);
  }
  w.RefreshFPSSlot(30);
  EXPECT_EQ(Label(&w, "fpsEditLabel"), "30 FPS");
  EXPECT_EQ(Model()->QoeInfo().fps, 30);
  w.RefreshResolutionSlot(2560, 1440);
  EXPECT_EQ(Label(&w, "resolutionEditLabel"), "2560 x 1440");
  EXPECT_EQ(Model()->QoeInfo().vmScreenRate, "2560 x 1440");
  w.RefreshColorFormatSlot("4:2:0");
  EXPECT_EQ(Label(&w, "hsvEditLabel"), "4:2:0");
  EXPECT_EQ(Model()->QoeInfo().color, "4:2:0");

  struct Case {
    const char* json;
    const char* up;
    const char* down;
    // The model keeps the numbers as received, while the labels show eight times as much, in steps
    // of 1000: 250000 * 8 = 2000000 reads 2.0 Mbit/s, and 124 * 8 = 992 stays below the first
    // step.
    int upStored, downStored;
  } cases[] = {
      {R"({"SendBandWidth":250000,"RecvBandWidth":124})", "2.0 Mbit/s", "992.0 Bit/s", 250000, 124},
      {R"({"SendBandWidth":1000,"RecvBandWidth":125000})", "8.0 Kbit/s", "1.0 Mbit/s", 1000, 125000},
      {"not json", "0.0 Bit/s", "0.0 Bit/s", 0, 0},
      {R"({"SendBandWidth":1000})", "8.0 Kbit/s", "0.0 Bit/s", 1000, 0},
      // Out of range or not a number: nothing garbled, the default.
      {R"({"SendBandWidth":-5,"RecvBandWidth":4294967296})", "0.0 Bit/s", "0.0 Bit/s", 0, 0},
      {R"({"SendBandWidth":"fast","RecvBandWidth":[1]})", "0.0 Bit/s", "0.0 Bit/s", 0, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // One panel serves all rows, so the zeros after the text that isn't JSON show that old values
    // are replaced, not kept.
    w.RefreshBandWidthSlot(c.json);
    EXPECT_EQ(Label(&w, "upBandWidthEditLabel"), c.up);
    EXPECT_EQ(Label(&w, "downBandWidthEditLabel"), c.down);
    EXPECT_EQ(Model()->QoeInfo().upBandWidth, c.upStored);
    EXPECT_EQ(Model()->QoeInfo().downBandWidth, c.downStored);
  }
}

TEST(HIndicatorWidget, DragStaysInsideTheMonitorUnderThePointer)
{
  Login(2);
  // The main monitor starts at 0 and the second lies to its left, so valid positions can have a
  // negative x.
  Model()->ParseScreenInfo(
      R"({"screenInfo":{"count":2,"majorId":0,"screenRect":{"x":-1920,"y":0,"w":3840,"h":1080},)"
      R"("details":[{"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":-1920,"y":0,"w":1920,"h":1080}]}})");
  Model()->SetShowRect(0, 0, 1920, 1080);
  HIndicatorWidget w(nullptr);
  // x = -5 is just left of the main monitor, so the whole left monitor becomes the drag area.
  w.UpdateMoveRect(QPoint(-5, 500));
  EXPECT_EQ(w.DragRect(), QRect(-1920, 0, 1920, 1080));
  w.UpdateMoveRect(QPoint(5000, 5000));  // on no monitor: the show rectangle
  EXPECT_EQ(w.DragRect(), Model()->ShowRect().translated(Model()->LeftmostScreenPos()));

  w.move(100, 100);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // A move before any press leaves the panel.
  QMouseEvent idle(QEvent::MouseMove, QPointF(5, 5), QPointF(-3000, -3000), Qt::NoButton, Qt::NoButton,
                   Qt::NoModifier);
  // Its target is far outside both monitors, so any reaction would visibly move the panel.
  QApplication::sendEvent(&w, &idle);
  EXPECT_EQ(w.pos(), QPoint(100, 100));
  // The panel stands at 100,100, so the press falls at 110,110 on the main monitor, which fixes
  // the drag area for the moves that follow.
  const QPoint press = w.mapToGlobal(QPoint(10, 10));
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(10, 10), press, Qt::LeftButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&w, &down);
  ASSERT_EQ(w.DragRect(), QRect(0, 0, 1920, 1080));
  QMouseEvent far(QEvent::MouseMove, QPointF(0, 0), press + QPoint(5000, 5000), Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
  QApplication::sendEvent(&w, &far);
  // The last pixel of the monitor is 1919,1079. Taking off the panel's 290 x 278 gives 1629,801 as
  // the furthest corner.
  EXPECT_EQ(w.pos(), QPoint(1919 - 290, 1079 - 278));
  QMouseEvent back(QEvent::MouseMove, QPointF(0, 0), press - QPoint(5000, 5000), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&w, &back);
  // The same limit on the other side: the panel stops at the monitor's corner and doesn't slip
  // onto the left monitor.
  EXPECT_EQ(w.pos(), QPoint(0, 0));
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(0, 0), press, Qt::LeftButton, Qt::NoButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &up);
}

}  // namespace indicator_test
