/*
 * Hides the toolbar by animating its geometry and shows the pull-down handle while it is out of
 * sight. Pointer moves outside the toolbar and its open panels arm a 300 ms timer; its timeout and
 * the handle's signal both enter StartSharedUIAnimation, which picks the direction from
 * m_isHidden. The finish slot flips that flag, so during a slide it still holds the state being
 * left.
 */
#include "HSharedUIAnimation.h"

#include <QPushButton>

#include "HSharedUI.h"
#include "HSharedUIPullDownWidget.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HSharedUIAnimation"
#include "HSharedLog.h"

HSharedUIAnimation::HSharedUIAnimation(HSharedUI* sharedUI, HSharedUIPullDownWidget* pullDown, QObject* parent)
    : QObject(parent),
      m_sharedUI(sharedUI),
      m_pullDownWidget(pullDown),
      m_timer(new QTimer(this)),
      m_animation(new QPropertyAnimation(this))
{
  Init();
}

HSharedUIAnimation::~HSharedUIAnimation()
{
  // Deleting a child here also removes it from this object's child list, so QObject's destructor
  // does not delete it again.
  delete m_timer;
  delete m_animation;
}

void HSharedUIAnimation::Init()
{
  if (m_sharedUI == nullptr || m_pullDownWidget == nullptr) {
    HSLOG(HLOG_WARN, "SharedUIPtr(%d) or SharedPullDownPtr(%d) is nullptr.", m_sharedUI != nullptr,
          m_pullDownWidget != nullptr);
    return;
  }
  m_sharedUIRect = m_sharedUI->geometry();
  connect(m_pullDownWidget, &HSharedUIPullDownWidget::StartSharedUIAnimationSignal, this,
          &HSharedUIAnimation::StartSharedUIAnimation);
  m_animation->setTargetObject(m_sharedUI);
  m_animation->setPropertyName("geometry");
  m_animation->setDuration(500);
  connect(m_animation, &QPropertyAnimation::finished, this, &HSharedUIAnimation::SharedUIAnimationFinishSlot);
  m_timer->setSingleShot(true);
  m_timer->setInterval(300);
  connect(m_timer, &QTimer::timeout, this, &HSharedUIAnimation::StartSharedUIAnimation);
}

void HSharedUIAnimation::MouseMoveEventSlot(const QPoint& point)
{
  if (m_isAnimating || m_sharedUI == nullptr || m_pullDownWidget == nullptr || m_isHidden) return;
  if (m_sharedUIRect.contains(point) || IsSharedUIRegionInside(point)) {
    m_timer->stop();
    return;
  }
  auto* anchor = m_sharedUI->findChild<QPushButton*>("anchorButton");
  // Calling start() on a running timer restarts it, so the 300 ms count from the last move
  // outside, not the first.
  if (anchor == nullptr || !anchor->isChecked()) m_timer->start();
}

bool HSharedUIAnimation::IsSharedUIRegionInside(const QPoint& point)
{
  if (m_sharedUI == nullptr) return false;
  // Every open sub-panel but the indicator keeps the toolbar: the panels are
  // windows of their own, so they are compared in global coordinates.
  for (HUIBaseWidget* panel : m_sharedUI->findChildren<HUIBaseWidget*>()) {
    if (!panel->isVisible() || panel->objectName() == QLatin1String("HIndicatorWidget")) continue;
    // A window's frameGeometry() is already in screen coordinates; a nested panel's is relative to
    // its parent, so its corner is mapped first.
    const QRect area = panel->isWindow() ? panel->frameGeometry()
                                         : QRect(panel->mapToGlobal(QPoint(0, 0)), panel->size());
    if (area.contains(point)) return true;
  }
  return false;
}

void HSharedUIAnimation::StartSharedUIAnimation()
{
  if (m_sharedUI == nullptr || m_pullDownWidget == nullptr) return;
  m_isAnimating = true;
  const QRect r = m_sharedUIRect;
  const int h = r.bottom() - r.top() + 1;
  // The hidden place is exactly one toolbar height higher: with top 0 and bottom 19, h is 20 and
  // the slide ends at top -20, bottom -1.
  const QRect out(QPoint(r.left(), r.top() - h), QPoint(r.right(), r.top() - 1));
  if (m_isHidden) {
    m_animation->setStartValue(out);
    m_animation->setEndValue(r);
    m_pullDownWidget->hide();
  } else {
    m_sharedUI->HideWidget();
    m_animation->setStartValue(r);
    m_animation->setEndValue(out);
  }
  m_animation->start();
}

void HSharedUIAnimation::SharedUIAnimationFinishSlot()
{
  m_isHidden = !m_isHidden;
  if (m_pullDownWidget != nullptr) m_pullDownWidget->setVisible(m_isHidden);
  m_isAnimating = false;
}

void HSharedUIAnimation::UpdateUIRectSlot(const QRect& rect)
{
  m_sharedUIRect = rect;
  // A new rectangle counts as the shown state, so the handle is placed for later use and kept
  // hidden.
  m_isHidden = false;
  if (m_pullDownWidget == nullptr) return;
  m_pullDownWidget->move(rect.left() + (rect.width() - m_pullDownWidget->width()) / 2, rect.top());
  m_pullDownWidget->hide();
}
