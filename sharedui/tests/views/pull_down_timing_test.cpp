// Hover delays of the toolbar's pull-down handle, on real timers.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QSignalSpy>
#include <QTest>

#include "HSharedUIPullDownWidget.h"

namespace {

void Send(QWidget* w, QEvent::Type type)
{
  QEvent e(type);
  QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(HSharedUIPullDownHover, RestingLeavingAndReentering)
{
  HSharedUIInfo::GetInstance()->SetShowRect(0, 0, 1920, 1080);
  HSharedUIPullDownWidget w(nullptr);
  w.show();
  QSignalSpy spy(&w, &HSharedUIPullDownWidget::StartSharedUIAnimationSignal);

  // Resting: exactly one request, however long the pointer stays.
  Send(&w, QEvent::Enter);
  QElapsedTimer t;
  t.start();
  EXPECT_TRUE(spy.wait(10000));
  // Coarse timers may fire up to 5 % early.
  EXPECT_GE(t.elapsed(), 280);
  QTest::qWait(400);
  EXPECT_EQ(spy.count(), 1);
  Send(&w, QEvent::Leave);

  // Leaving before the delay is over: nothing.
  spy.clear();
  Send(&w, QEvent::Enter);
  Send(&w, QEvent::Leave);
  QTest::qWait(400);
  EXPECT_EQ(spy.count(), 0);

  // Entering again restarts the full delay. A machine that stalls the test past
  // the first delay before the second entry proves nothing: that try is repeated.
  for (int attempt = 0;; ++attempt) {
    ASSERT_LT(attempt, 20) << "every try stalled past the delay before the second entry";
    spy.clear();
    Send(&w, QEvent::Enter);
    QTest::qWait(150);
    Send(&w, QEvent::Enter);
    t.restart();
    if (spy.count() != 0) {
      Send(&w, QEvent::Leave);
      continue;
    }
    EXPECT_TRUE(spy.wait(10000));
    EXPECT_GE(t.elapsed(), 280);
    EXPECT_EQ(spy.count(), 1);
    break;
  }
}
