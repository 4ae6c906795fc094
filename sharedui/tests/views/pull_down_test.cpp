/*
 * Checks that the pull-down handle centres itself at the top of the show rectangle when built, and
 * that clicks on its button request the toolbar animation while a drag leaves it in place. The
 * rectangle comes from the shared HSharedUIInfo instance, so it must be set before the widget is
 * constructed.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>

#include "HSharedUIPullDownWidget.h"

namespace pull_down_test {
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

TEST(HSharedUIPullDownWidget, CentredAtTheTopOfTheShowRectangle)
{
  // x is left + (width - 46) / 2, with 46 the handle's width: (1920 - 46) / 2 = 937, and 100 +
  // (1000 - 46) / 2 = 577.
  struct Case {
    QRect show;
    QPoint at;
  } cases[] = {{{0, 0, 1920, 1080}, {937, 0}},
               {{100, 50, 1000, 700}, {577, 50}},
                        // An odd difference is cut toward zero.
               {{1920, 0, 1281, 1024}, {1920 + 617, 0}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.show.left());
    Model()->SetShowRect(c.show.x(), c.show.y(), c.show.width(), c.show.height());
    HSharedUIPullDownWidget w(nullptr);
    EXPECT_EQ(w.pos(), c.at);
    EXPECT_EQ(w.size(), QSize(46, 10));
    EXPECT_EQ(w.objectName(), "HSharedUIPullDownWidget");
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::Tool));
    EXPECT_TRUE(w.windowFlags().testFlag(Qt::FramelessWindowHint));
    EXPECT_FALSE(w.windowFlags().testFlag(Qt::WindowStaysOnTopHint));
    EXPECT_TRUE(w.testAttribute(Qt::WA_TranslucentBackground));
  }
}

TEST(HSharedUIPullDownWidget, ClickAsksAtOnceAndIsNotMovable)
{
  Model()->SetShowRect(0, 0, 1920, 1080);
  HSharedUIPullDownWidget w(nullptr);
  w.show();
  QSignalSpy spy(&w, &HSharedUIPullDownWidget::StartSharedUIAnimationSignal);
  auto* b = w.findChild<QPushButton*>("sharedUIPullDownButton");
  ASSERT_NE(b, nullptr);
  EXPECT_TRUE(b->isChecked());
  EXPECT_EQ(b->size(), QSize(46, 10));
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 1);
  QTest::mouseClick(b, Qt::LeftButton);
  EXPECT_EQ(spy.count(), 2);
  // Dragging the handle leaves it where it is.
  QTest::mousePress(&w, Qt::LeftButton, {}, QPoint(2, 2));
  // Built by hand with the left button held, so it stands for a drag of 28 right and 38 down from
  // the press.
  QMouseEvent move(QEvent::MouseMove, QPointF(30, 40), w.mapToGlobal(QPoint(30, 40)), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&w, &move);
  QTest::mouseRelease(&w, Qt::LeftButton, {}, QPoint(30, 40));
  EXPECT_EQ(w.pos(), QPoint(937, 0));
}

}  // namespace pull_down_test
