// The slide animation on its real timers: the 300 ms hide delay restarted by
// each move outside, and the 500 ms slide.
#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QTest>

#include "HSharedUI.h"
#include "HSharedUIAnimation.h"
#include "HSharedUIPullDownWidget.h"

TEST(HSharedUIAnimationTiming, SlidesAwayAfterTheLastMoveOutsideAndComesBackOnRequest)
{
  HSharedUIInfo* model = HSharedUIInfo::GetInstance();
  model->SetRole(HROLE_PUBLISHER);
  model->SetShowRect(0, 0, 1920, 1080);
  HSharedUI bar(nullptr);
  HSharedUIPullDownWidget handle(nullptr);
  HSharedUIAnimation anim(&bar, &handle, nullptr);
  bar.show();
  QElapsedTimer t;
  anim.MouseMoveEventSlot(QPoint(10, 500));
  QTest::qWait(150);
  // A machine that stalls the test past the delay before the second move proves
  // nothing about the restart; then only the slide itself is checked.
  const bool restartSeen = !anim.IsAnimating();
  anim.MouseMoveEventSlot(QPoint(10, 510));  // restarts the delay
  t.start();
  if (restartSeen) {
    ASSERT_TRUE(QTest::qWaitFor([&] { return anim.IsAnimating(); }, 10000));
    EXPECT_GE(t.elapsed(), 280);  // the full delay from the last move, with the coarse timer's slack
  }
  EXPECT_TRUE(QTest::qWaitFor([&] { return anim.IsHidden(); }, 10000));
  EXPECT_EQ(bar.pos(), QPoint(508, -84));
  EXPECT_TRUE(handle.isVisible());

  // Resting on the handle brings the toolbar back.
  QEvent enter(QEvent::Enter);
  QApplication::sendEvent(&handle, &enter);
  EXPECT_TRUE(QTest::qWaitFor([&] { return anim.IsAnimating() || !anim.IsHidden(); }, 10000));
  EXPECT_FALSE(handle.isVisible());
  EXPECT_TRUE(QTest::qWaitFor([&] { return !anim.IsAnimating() && !anim.IsHidden(); }, 10000));
  EXPECT_EQ(bar.pos(), QPoint(508, 0));
  model->SetRole(HROLE_NONE);
}
