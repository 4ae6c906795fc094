// The toolbar's slide animation driven through its slots, with the slide
// itself run to its end by setting the animation's time.
#include <gtest/gtest.h>

#include <QPushButton>
#include <QTest>

#include "HIndicatorWidget.h"
#include "HSharedUI.h"
#include "HSharedUIAnimation.h"
#include "HSharedUIPullDownWidget.h"
#include "HSynergyListWidget.h"
#include "LogCapture.h"

namespace animation_test {

// The model is shared by the toolbar and all tests here, so a role or show rectangle set through
// it outlives the test that set it.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Owns a toolbar, its pull-down handle and the animation that ties them together. None has a Qt
// parent, so the destructor must delete them.
struct Group {
  Group()
  {
    // Role and show rectangle go in before the toolbar is built, because the tests expect it
    // centred from the start: (1920 - 904) / 2 = 508.
    Model()->SetRole(HROLE_PUBLISHER);
    Model()->SetShowRect(0, 0, 1920, 1080);
    bar = new HSharedUI(nullptr);
    handle = new HSharedUIPullDownWidget(nullptr);
    anim = new HSharedUIAnimation(bar, handle, nullptr);
    bar->show();
  }
  ~Group()
  {
    // The animation goes first, since it was given pointers to the other two.
    delete anim;
    delete handle;
    delete bar;
    Model()->SetRole(HROLE_NONE);
  }
  // Setting the time to the full duration makes Qt end the animation within this call, so the end
  // state can be checked without waiting or running an event loop.
  void Finish() { anim->Animation()->setCurrentTime(anim->Animation()->duration()); }
  QPushButton* Anchor() { return bar->findChild<QPushButton*>("anchorButton"); }

  HSharedUI* bar;
  HSharedUIPullDownWidget* handle;
  HSharedUIAnimation* anim;
};

// Outside every toolbar rectangle used with it: y = 600 lies below them all, even where x = 100
// falls within their width.
const QPoint kOutside(100, 600);

// The steps share one Group and build on each other: a delay started by one step is what the next
// must stop. No events are processed between them, so the delay cannot run out midway.
TEST(HSharedUIAnimation, HideDelayFollowsThePointerAndThePin)
{
  Group g;
  // QRect's right and bottom are inclusive: 508 + 904 - 1 = 1411 and 0 + 84 - 1 = 83, so the point
  // (1411, 83) below is the last one inside.
  EXPECT_EQ(g.anim->SharedUIRect(), QRect(508, 0, 904, 84));
  struct Step {
    const char* what;
    std::function<void()> before;
    QPoint at;
    bool delayRunning;
  } steps[] = {
      {"outside", [] {}, kOutside, true},
      {"on the toolbar's edge", [] {}, QPoint(1411, 83), false},
      {"outside again", [] {}, kOutside, true},
      {"pinned, inside", [&] { g.Anchor()->setChecked(true); }, QPoint(600, 10), false},
      {"pinned, outside", [] {}, kOutside, false},
      {"unpinned, outside", [&] { g.Anchor()->setChecked(false); }, kOutside, true},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.what);
    s.before();
    g.anim->MouseMoveEventSlot(s.at);
    EXPECT_EQ(g.anim->IsHideDelayRunning(), s.delayRunning);
  }
}

TEST(HSharedUIAnimation, OpenPanelsButNotTheIndicatorKeepTheToolbar)
{
  Group g;
  auto* list = g.bar->findChild<HSynergyListWidget*>();
  auto* indicator = g.bar->findChild<HIndicatorWidget*>();
  QTest::mouseClick(g.bar->findChild<QPushButton*>("sharersButton"), Qt::LeftButton);
  QTest::mouseClick(g.bar->findChild<QPushButton*>("indicatorButton"), Qt::LeftButton);
  QTest::mouseClick(g.bar->findChild<QPushButton*>("sharersButton"), Qt::LeftButton);
  ASSERT_TRUE(list->isVisible() && indicator->isVisible());
  const QPoint overList = list->frameGeometry().center();
  // Taken near the indicator's corner to stay clear of the list. The two assertions below make
  // sure each point is covered by its own panel alone; otherwise the results would not tell which
  // one counted.
  const QPoint overIndicator = indicator->frameGeometry().bottomRight() - QPoint(2, 2);
  ASSERT_FALSE(list->frameGeometry().contains(overIndicator));
  ASSERT_FALSE(g.anim->SharedUIRect().contains(overList));

  EXPECT_TRUE(g.anim->IsSharedUIRegionInside(overList));
  EXPECT_FALSE(g.anim->IsSharedUIRegionInside(overIndicator));
  // The indicator comes first so that a delay is running when the move over the list has to stop
  // it.
  g.anim->MouseMoveEventSlot(overIndicator);
  EXPECT_TRUE(g.anim->IsHideDelayRunning());
  g.anim->MouseMoveEventSlot(overList);
  EXPECT_FALSE(g.anim->IsHideDelayRunning());
  // A closed panel no longer counts.
  list->hide();
  EXPECT_FALSE(g.anim->IsSharedUIRegionInside(overList));
}

TEST(HSharedUIAnimation, SlidesOutAndBackWithTheHandleOnlyWhileHidden)
{
  Group g;
  g.anim->UpdateUIRectSlot(QRect(QPoint(0, 0), QPoint(1919, 39)));
  auto* list = g.bar->findChild<HSynergyListWidget*>();
  QTest::mouseClick(g.bar->findChild<QPushButton*>("sharersButton"), Qt::LeftButton);
  ASSERT_TRUE(list->isVisible());

  // The toolbar moves up by its own height of 40: top 0 becomes -40 and bottom 39 becomes -1, just
  // above the screen's edge.
  const QRect shown(QPoint(0, 0), QPoint(1919, 39)), away(QPoint(0, -40), QPoint(1919, -1));
  // A request while shown and idle slides out, closing the panels first.
  emit g.handle->StartSharedUIAnimationSignal();
  EXPECT_TRUE(g.anim->IsAnimating());
  EXPECT_FALSE(list->isVisible());
  EXPECT_EQ(g.anim->Animation()->startValue().toRect(), shown);
  EXPECT_EQ(g.anim->Animation()->endValue().toRect(), away);
  EXPECT_EQ(g.anim->Animation()->easingCurve().type(), QEasingCurve::Linear);
  EXPECT_EQ(g.anim->Animation()->propertyName(), "geometry");
  // Moves are ignored while sliding.
  g.anim->MouseMoveEventSlot(kOutside);
  EXPECT_FALSE(g.anim->IsHideDelayRunning());
  g.Finish();
  EXPECT_TRUE(g.anim->IsHidden());
  EXPECT_FALSE(g.anim->IsAnimating());
  EXPECT_TRUE(g.handle->isVisible());
  EXPECT_EQ(g.bar->pos(), QPoint(0, -40));
  // ... and while hidden.
  g.anim->MouseMoveEventSlot(kOutside);
  EXPECT_FALSE(g.anim->IsHideDelayRunning());

  // The same signal now slides the toolbar in, as the direction follows from the hidden state. The
  // handle must vanish when the slide starts, hence the check before Finish().
  emit g.handle->StartSharedUIAnimationSignal();
  EXPECT_FALSE(g.handle->isVisible());
  EXPECT_EQ(g.anim->Animation()->startValue().toRect(), away);
  EXPECT_EQ(g.anim->Animation()->endValue().toRect(), shown);
  g.Finish();
  EXPECT_FALSE(g.anim->IsHidden());
  EXPECT_FALSE(g.handle->isVisible());
  EXPECT_EQ(g.bar->pos(), QPoint(0, 0));
}

TEST(HSharedUIAnimation, NewGeometryPlacesTheHandleAndResetsTheState)
{
  Group g;
  // An odd width fixes the rounding of the centring: 100 + (1000 - 61) / 2 = 100 + 469 = 569.
  g.handle->setFixedWidth(61);
  emit g.handle->StartSharedUIAnimationSignal();
  g.Finish();
  ASSERT_TRUE(g.handle->isVisible());
  // Arrives while the toolbar is hidden, so the handle must be both moved and hidden, and the
  // state must return to shown.
  g.anim->UpdateUIRectSlot(QRect(100, 0, 1000, 84));
  EXPECT_EQ(g.handle->pos(), QPoint(569, 0));
  EXPECT_FALSE(g.handle->isVisible());
  EXPECT_FALSE(g.anim->IsHidden());
  // Shown-idle again: a move outside starts the delay.
  g.anim->MouseMoveEventSlot(kOutside);
  EXPECT_TRUE(g.anim->IsHideDelayRunning());
  // The toolbar's own re-centring reaches the animation through its signal.
  QObject::connect(g.bar, &HSharedUI::UpdateUIRectSignal, g.anim, &HSharedUIAnimation::UpdateUIRectSlot);
  Model()->SetShowRect(0, 0, 1280, 1024);
  g.bar->UpdateShowRectSlot();
  // Centred in the new width: (1280 - 904) / 2 = 188. The handle follows at 188 + 421 = 609.
  EXPECT_EQ(g.anim->SharedUIRect(), QRect(188, 0, 904, 84));
  EXPECT_EQ(g.handle->pos(), QPoint(188 + (904 - 61) / 2, 0));
}

TEST(HSharedUIAnimation, MissingPartsLeaveItInert)
{
  Model()->SetShowRect(0, 0, 1920, 1080);
  HSharedUIPullDownWidget handle(nullptr);
  // Must exist before the animation, whose constructor logs the warning. In the message 0 marks
  // the missing toolbar and 1 the handle that was passed.
  LogCapture log;
  HSharedUIAnimation a(nullptr, &handle, nullptr);
  EXPECT_TRUE(log.Has("SharedUIPtr(0) or SharedPullDownPtr(1) is nullptr.", HLOG_WARN)) << log.All();
  a.MouseMoveEventSlot(kOutside);
  EXPECT_FALSE(a.IsHideDelayRunning());
  // Both ways of asking for a slide are tried, the handle's signal and the direct call; neither
  // may start one without a toolbar.
  emit handle.StartSharedUIAnimationSignal();
  a.StartSharedUIAnimation();
  EXPECT_FALSE(a.IsAnimating());
  EXPECT_FALSE(a.IsSharedUIRegionInside(kOutside));
}

}  // namespace animation_test
