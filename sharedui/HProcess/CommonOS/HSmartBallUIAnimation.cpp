/*
 * Runs one single-shot timer that takes the idle ball through two stages: pointer moves start or
 * cancel it, and its timeout either swaps the ball for the handle or signals that the handle
 * should fade. m_timerAction holds the stage being counted down, and m_isTimerStarted keeps later
 * moves from restarting it. Docking starts the fade countdown itself, so that stage needs no
 * further move. Separate slots react to a changed show area and to clicks. Both widgets are
 * QPointers and can turn null between calls.
 */
#include "HSmartBallUIAnimation.h"

#include <QPushButton>
#include <cstdlib>

#include "HSharedUIInfo.h"
#include "HSmartBallUI.h"
#include "HSmbSilentWidget.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/CommonOS/HSmartBallUIAnimation"
#include "HSharedLog.h"

namespace {
constexpr int kInside = 16;
constexpr int kRightSlack = 3;

// Where the second widget goes so that it lines up with the first one at the edge.
QPoint LinedUp(const QRect& lead, const QRect& follow, int direct)
{
  switch (direct) {
    case HDIRECT_LEFT:
    case HDIRECT_TOP: return lead.topLeft();
    // In a QRect, left() - right() is -(width - 1), so this puts follow's right edge on lead's:
    // with lead.right() at 1919 and follow 20 wide, x is 1919 - 19 = 1900. The bottom case does
    // the same with heights.
    case HDIRECT_RIGHT: return QPoint(follow.left() - follow.right() + lead.right(), lead.top());
    case HDIRECT_BOTTOM: return QPoint(lead.left(), follow.top() - follow.bottom() + lead.bottom());
    default: return QPoint(0, 0);
  }
}
}  // namespace

HSmartBallUIAnimation::HSmartBallUIAnimation(HSmartBall* smartBall, HSmbSilentWidget* silentWidget, QObject* parent)
    : QObject(parent), m_smartBall(smartBall), m_silentWidget(silentWidget)
{
  HSmb::RegisterMetaTypes();
  Init();
}

HSmartBallUIAnimation::~HSmartBallUIAnimation()
{
  if (m_timer != nullptr) {
    disconnect(m_timer, &QTimer::timeout, this, &HSmartBallUIAnimation::TimeoutSlot);
    m_timer->stop();
    m_timer->deleteLater();
    m_timer = nullptr;
  }
}

void HSmartBallUIAnimation::Init()
{
  if (m_timer == nullptr) m_timer = new QTimer(this);
  m_timer->setSingleShot(true);
  // Init() is public and may run again: the null check keeps the first timer, and UniqueConnection
  // prevents a second link that would run TimeoutSlot() twice per timeout.
  connect(m_timer, &QTimer::timeout, this, &HSmartBallUIAnimation::TimeoutSlot, Qt::UniqueConnection);
}

void HSmartBallUIAnimation::StartTimer(int32_t action, int ms)
{
  m_isTimerStarted = true;
  m_timerAction = action;
  m_timer->start(static_cast<int>(ms * m_timeScale));
}

void HSmartBallUIAnimation::StopTimer()
{
  m_isTimerStarted = false;
  if (m_timer != nullptr && m_timer->isActive()) m_timer->stop();
}

// True means no countdown may run: a widget is gone, the ball is pressed, or the pointer is over a
// visible ball or handle. geometry() is relative to the parent, so the point must use the same
// coordinates.
bool HSmartBallUIAnimation::CheckStopTimerCondition(const QPoint& point)
{
  if (m_smartBall.isNull() || m_silentWidget.isNull()) return true;
  return m_smartBall->IsPressed() || (!m_smartBall->isHidden() && m_smartBall->geometry().contains(point)) ||
         (!m_silentWidget->isHidden() && m_silentWidget->geometry().contains(point));
}

void HSmartBallUIAnimation::MouseMoveEventSlot(const QPoint& point)
{
  if (m_smartBall.isNull() || m_silentWidget.isNull() || m_timer == nullptr) return;
  if (CheckStopTimerCondition(point)) {
    StopTimer();
    return;
  }
  // The wait counts from the first move outside; restarting it on later moves would keep a moving
  // pointer from letting the ball dock.
  if (m_isTimerStarted) return;
  if (!m_smartBall->isHidden() && CheckSmartBallIsBordered()) {
    StartTimer(TO_SILENT, kDockMs);
    return;
  }
  if (m_silentWidget->IsChangeSilentStyleToNoActive() && !m_silentWidget->isHidden()) {
    if (QRect(QPoint(0, 0), m_silentWidget->size()).contains(point)) return;
    StartTimer(TO_NO_ACTIVE, kFadeMs);
  }
}

bool HSmartBallUIAnimation::CheckSmartBallIsBordered()
{
  if (m_smartBall.isNull()) {
    HSLOG(HLOG_WARN, "The smartBall UI is nullptr.");
    return false;
  }
  const QRect m = m_smartBall->UIMoveRect();
  const QRect g = m_smartBall->geometry();
  switch (m_smartBall->Direct()) {
    case HDIRECT_LEFT: return g.left() == m.left();
    case HDIRECT_TOP: return g.top() == m.top();
    // The right edge may be up to 2 pixels off either way, while left and top must match exactly.
    case HDIRECT_RIGHT: return std::abs(m.right() - g.right()) < kRightSlack;
    default: return false;  // never at the bottom
  }
}

void HSmartBallUIAnimation::TimeoutSlot()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull() || m_timer == nullptr) return;
  // Cleared before the action, because ShowSmartBallToSilent() starts the fade countdown and sets
  // the flag again; clearing it afterwards would let the next move restart that countdown.
  m_isTimerStarted = false;
  if (m_timerAction == TO_NO_ACTIVE) {
    emit ChangeSilentStyleToNoActiveSignal();
  } else if (m_timerAction == TO_SILENT) {
    ShowSmartBallToSilent();
  }
}

void HSmartBallUIAnimation::ShowSmartBallToSilent()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull()) return;
  const QPoint p = LinedUp(m_smartBall->geometry(), m_silentWidget->geometry(), m_smartBall->Direct());
  m_smartBall->hide();
  m_silentWidget->move(p);
  m_silentWidget->show();
  emit ShowSilentWidgetSignal(p);
  // Has to follow show(), since no fade countdown is started for a hidden handle.
  ShowSilentWidgetNoActive();
}

void HSmartBallUIAnimation::ShowSilentWidgetNoActive()
{
  if (!m_silentWidget.isNull() && !m_silentWidget->isHidden() && m_timer != nullptr) StartTimer(TO_NO_ACTIVE, kFadeMs);
}

void HSmartBallUIAnimation::UpdateShowRectSlot()
{
  StopTimer();
  UpdateSmartBallWidgetPos();
  UpdateSilentWidgetPos();
}

void HSmartBallUIAnimation::UpdateSmartBallWidgetPos()
{
  if (m_smartBall.isNull() || m_smartBall->isHidden()) return;
  const QRect s = HSharedUIInfo::GetInstance()->ShowRect();
  const QRect g = m_smartBall->geometry();
  int x = m_smartBall->x(), y = m_smartBall->y();
  // Only overflow at the bottom and right is corrected. A ball ending at 1100 in an area ending at
  // 1079 moves up by 21 + 16 and ends at 1063.
  if (g.bottom() > s.bottom()) y += s.bottom() - g.bottom() - kInside;
  if (g.right() > s.right()) x += s.right() - g.right() - kInside;
  if (QPoint(x, y) == m_smartBall->pos()) return;
  m_smartBall->move(x, y);
  if (!m_silentWidget.isNull()) {
    m_silentWidget->move(LinedUp(m_smartBall->geometry(), m_silentWidget->geometry(), m_smartBall->Direct()));
  }
}

void HSmartBallUIAnimation::UpdateSilentWidgetPos()
{
  if (m_silentWidget.isNull() || m_silentWidget->isHidden()) return;
  const QPoint p = CalcUpdatedWidgetPos(m_silentWidget, m_silentWidget->pos(), true);
  if (p == m_silentWidget->pos()) return;
  m_silentWidget->move(p);
  if (!m_smartBall.isNull()) {
    m_smartBall->move(LinedUp(m_silentWidget->geometry(), m_smartBall->geometry(), m_smartBall->Direct()));
  }
}

QPoint HSmartBallUIAnimation::CalcUpdatedWidgetPos(QWidget* widget, const QPoint& point, bool adjust)
{
  if (widget == nullptr || m_smartBall.isNull()) return point;
  const QRect s = HSharedUIInfo::GetInstance()->ShowRect();
  const QRect g = widget->geometry();
  const int e = m_smartBall->Direct();
  int x = point.x(), y = point.y();
  int r = g.right(), b = g.bottom();
  // With adjust, a widget docked right or bottom is first put back on that edge, and r and b are
  // recomputed for the new place. For a right edge at 1919 and a width of 20, x is 1899 and r is
  // 1918, so the kInside shift below is not applied to x.
  if (adjust) {
    if (e == HDIRECT_RIGHT) x = s.right() - g.width();
    if (e == HDIRECT_BOTTOM) y = s.bottom() - g.height();
    r = g.right() - g.left() + x;
    b = g.bottom() - g.top() + y;
  }
  if (b > s.bottom()) y += s.bottom() - b - kInside;
  if (r > s.right()) x += s.right() - r - kInside;
  return QPoint(x, y);
}

void HSmartBallUIAnimation::ChangeActiveWidgetSlot(unsigned long activeWidget)
{
  if (activeWidget == 0) return;
  // An m_activeWidget of 0 means no window has been recorded yet, so the first one leaves a
  // running countdown alone.
  if (m_activeWidget != 0 && m_activeWidget != activeWidget) StopTimer();
  m_activeWidget = activeWidget;
}

void HSmartBallUIAnimation::MouseReleaseEventSlot(const QPoint& point)
{
  ChangeQOEWidgetState(point);
  ChangeWidgetsState(point);
}

// True means the panel is open and the point lies outside both it and the ball, which is when the
// callers may hide it. fromParent picks the widget that is searched for the panel and whose
// coordinates the point uses. found is filled before the hidden check, so it can be set although
// the result is false.
bool HSmartBallUIAnimation::IsPosInRect(QWidget** found, const QString& name, const QPoint& point, bool fromParent)
{
  if (m_smartBall.isNull()) return false;
  QWidget* w = fromParent ? m_smartBall->parentWidget() : m_smartBall.data();
  if (w == nullptr) return false;
  auto* panel = w->findChild<HUIBaseWidget*>(name);
  if (found != nullptr) *found = panel;
  if (panel == nullptr || panel->isHidden()) return false;
  // Both rectangles on the screen: the ball may sit inside an application window.
  const QPoint global = w->mapToGlobal(point);
  if (QRect(m_smartBall->mapToGlobal(QPoint(0, 0)), m_smartBall->size()).contains(global)) return false;
  return !QRect(panel->mapToGlobal(QPoint(0, 0)), panel->size()).contains(global);
}

void HSmartBallUIAnimation::ChangeQOEWidgetState(const QPoint& point)
{
  QWidget* panel = nullptr;
  if (!IsPosInRect(&panel, QStringLiteral("HSmbQOEInfoWidget"), point, true) || panel == nullptr) return;
  auto* anchor = panel->findChild<QPushButton*>(QStringLiteral("anchorButton"));
  // A checked anchor button keeps the panel open on outside clicks.
  if (anchor != nullptr && !anchor->isChecked()) {
    m_smartBall->SetQOEInfoWidgetIsShow(false);
    panel->hide();
  }
}

void HSmartBallUIAnimation::ChangeWidgetsState(const QPoint& point)
{
  static const struct {
    const char* name;
    bool fromParent;
  } kPanels[] = {{"HSmbShareConfigWidget", true}};
  for (const auto& p : kPanels) {
    QWidget* panel = nullptr;
    if (IsPosInRect(&panel, QString::fromLatin1(p.name), point, p.fromParent) && panel != nullptr) panel->hide();
  }
}

QPoint HSmartBallUIAnimation::MovePosSmartBallOrSilent(const QRect& rect, const QSize& size, const HDirect& direct)
{
  switch (direct) {
    case HDIRECT_LEFT:
    case HDIRECT_TOP: return rect.topLeft();
    // right() is left + width - 1, hence the + 1: a right edge at 1919 and a width of 20 give x =
    // 1900.
    case HDIRECT_RIGHT: return QPoint(rect.right() - size.width() + 1, rect.top());
    case HDIRECT_BOTTOM: return QPoint(rect.left(), rect.bottom() - size.height() + 1);
    default: return QPoint(0, 0);
  }
}
