/*
 * Runs the floating ball window: lays out the bubble and tool bar, folds the bar on a click and
 * turns the layout when a drag reaches an edge. A drag enters at mouseMoveEvent, and
 * UpdateLayoutType then compares the ball with m_moveRect. A new edge or layout goes through
 * ChangeLayout, which rebuilds the Qt layout and announces m_direct, so m_direct has to be set
 * before that call. Delay figures pass from the QOE panel to the bubble, whose state changes go
 * out again as the ball's own signal.
 */
#include "HSmartBallUI.h"

#include <QCursor>
#include <QMouseEvent>
#include <QPainter>

#include "HSmbColorBubble.h"
#include "HSmbQOEInfoWidget.h"
#include "HSmbToolWidget.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSmartBallUI/HSmartBallUI"
#include "HSharedLog.h"

namespace {
constexpr int kBubbleWidth = 60;
constexpr int kRadius = 30;
constexpr int kRemoteAppSession = 2;
// How close to the bottom or right of the move area counts as resting on it.
constexpr int kEdgeSlack = 3;
constexpr int kInsideMargin = 15;
}  // namespace

// The bubble and the tool bar start without a parent and get the ball as theirs when CreateLayout
// adds them; the QOE panel is its child from the start.
HSmartBall::HSmartBall(QWidget* parent)
    : HUIBaseWidget(parent, QString()),
      m_colorBubble(new HSmbColorBubble(nullptr)),
      m_toolWidget(new HSmbToolWidget(kBubbleWidth, nullptr)),
      m_qoeInfoWidget(new HSmbQOEInfoWidget(this))
{
  HSmb::RegisterMetaTypes();
  HSLOG(HLOG_INFO, "HSmartBall constructor.");
  setObjectName("HSmartBall");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
  if (HSmbQOEInfoWidget::GetIsShowFlag()) {
    ClickColorBubbleSlot();
    m_qoeInfoWidget->SetIsChecked();
  }
}

HSmartBall::~HSmartBall()
{
  HSLOG(HLOG_INFO, "HSmartBall destructor begin.");
  // The flag is static and outlives the ball. Left set, it would make the next ball open itself in
  // its constructor.
  HSmbQOEInfoWidget::SetIsShowFlag(false);
  HSLOG(HLOG_INFO, "HSmartBall destructor end.");
}

bool HSmartBall::IsRemoteApp() { return m_info->SessionType() == kRemoteAppSession; }

void HSmartBall::InitParameter()
{
  m_isParentWidget = true;
  m_xRadius = kRadius;
  m_yRadius = kRadius;
  m_bodyColor = QColor("#8040404C");
  m_spanAllScreens = true;
  m_moveEnable = true;
}

void HSmartBall::InitUISize() { m_colorBubble->setFixedSize(kBubbleWidth, kBubbleWidth); }

void HSmartBall::InitUILayout()
{
  m_colorBubble->ChangeStyleSheet(HWIREKIT_GOOD);
  ChangeLayout(m_layoutType);
  m_toolWidget->hide();
  setFixedSize(m_colorBubble->size());
  const QRect s = m_info->ShowRect();
  // Centres the ball. QRect's right() is left() + width - 1, hence the width() - 1: with a show
  // rectangle from 0 to 1919 and a 60-pixel ball, (1919 - 59) / 2 gives x = 930.
  move(s.left() + ((s.right() - s.left()) - (width() - 1)) / 2, s.top() + 16);
}

void HSmartBall::InitConnect()
{
  connect(m_colorBubble, &HSmbColorBubble::Clicked, this, &HSmartBall::ClickColorBubbleSlot);
  connect(m_colorBubble, &HSmbColorBubble::ChangeNetworkStateSignal, this, &HSmartBall::ChangeNetworkStateSignal);
  connect(m_qoeInfoWidget, &HSmbQOEInfoWidget::UpdateE2EDelaySignal, m_colorBubble, &HSmbColorBubble::UpdateE2EDelay);
  connect(m_toolWidget, &HSmbToolWidget::HideSmartBallAllWidgetSignal, this, &HSmartBall::HideSmartBallAllWidgetSlot);
  connect(this, &HSmartBall::UpdateDesktopListSignal, m_toolWidget, &HSmbToolWidget::UpdateDesktopListSignal);
  connect(this, &HSmartBall::AddShareAppTraySignal, m_toolWidget, &HSmbToolWidget::AddShareAppTraySlot);
  connect(this, &HSmartBall::UpdateQOEInfoSignal, m_qoeInfoWidget, &HSmbQOEInfoWidget::UpdateQOEData);
}

void HSmartBall::ChangeLayout(const HLayoutType& layout)
{
  // A widget holds one layout at a time, so the old one goes first. Deleting a layout leaves the
  // bubble and the tool bar alive to be added again.
  DeleteLayout();
  m_toolWidget->ChangeLayout(layout);
  if (layout == HLAYOUT_VERTICAL) {
    VBoxLayoutUI();
    // Measured once the column has been sized; UpdateLayoutType needs it to judge whether a column
    // would fit.
    m_verticalHeight = height();
  } else if (layout == HLAYOUT_HORIZONTAL) {
    HBoxLayoutUI();
  }
  emit ChangeSilentDirectSignal(m_direct);
}

void HSmartBall::DeleteLayout()
{
  delete m_hBoxLayout;
  m_hBoxLayout = nullptr;
  delete m_vBoxLayout;
  m_vBoxLayout = nullptr;
}

void HSmartBall::HBoxLayoutUI()
{
  m_hBoxLayout = new QHBoxLayout(this);
  CreateLayout(m_hBoxLayout);
}

void HSmartBall::VBoxLayoutUI()
{
  m_vBoxLayout = new QVBoxLayout(this);
  CreateLayout(m_vBoxLayout);
}

void HSmartBall::CreateLayout(QLayout* layout)
{
  if (layout == nullptr) {
    HSLOG(HLOG_ERROR, "mainLayout(%d) is nullptr.", 1);
    return;
  }
  layout->addWidget(m_colorBubble);
  layout->addWidget(m_toolWidget);
  layout->setAlignment(m_colorBubble, Qt::AlignHCenter);
  layout->setAlignment(m_toolWidget, Qt::AlignHCenter);
  layout->setContentsMargins(0, 0, 0, 0);
  // Lifts the fixed size that a folded ball carries, since adjustSize cannot go past those limits.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  adjustSize();
}

// Edges are tried in the order top, bottom, left, right, so a corner gives a row. Away from the
// edges the last edge and layout stay. With the area's bottom at 1079, the ball rests there once
// its own bottom is 1077 or more or, with a measured column of 300, once its top is 777 or more.
void HSmartBall::UpdateLayoutType()
{
  if (IsRemoteApp()) UpdateMoveRect(QCursor::pos());
  const QRect g = geometry();
  const QRect m = m_moveRect;
  HDirect direct = m_direct;
  HLayoutType layout = m_layoutType;
  if (g.top() <= m.top()) {
    direct = HDIRECT_TOP;
    layout = HLAYOUT_HORIZONTAL;
  } else if (g.bottom() > m.bottom() - kEdgeSlack || g.top() + m_verticalHeight > m.bottom() - kEdgeSlack) {
    // The second test keeps the ball horizontal where a vertical ball would reach the bottom.
    direct = HDIRECT_BOTTOM;
    layout = HLAYOUT_HORIZONTAL;
  } else if (g.left() <= m.left()) {
    direct = HDIRECT_LEFT;
    layout = HLAYOUT_VERTICAL;
  } else if (g.right() > m.right() - kEdgeSlack) {
    direct = HDIRECT_RIGHT;
    layout = HLAYOUT_VERTICAL;
  }
  if (direct != m_direct || layout != m_layoutType) {
    m_direct = direct;
    m_layoutType = layout;
    ChangeLayout(m_layoutType);
  }
}

// Pulls an opened ball back into the move area, a row from the right and a column from the bottom.
// With right() at 1919, a row 400 wide at x = 1600 would run over, so x becomes 1919 - 400 - 15 =
// 1504.
void HSmartBall::AdjustSmartBallPos()
{
  if (m_toolWidget->isHidden()) return;
  int x = pos().x(), y = pos().y();
  const QRect m = m_moveRect;
  if (m_direct == HDIRECT_TOP || m_direct == HDIRECT_BOTTOM) {
    const int w = m_colorBubble->width() + m_toolWidget->width();
    if (x + w > m.right() + 1) x = m.right() - w - kInsideMargin;
  } else if (m_direct == HDIRECT_LEFT || m_direct == HDIRECT_RIGHT) {
    const int h = m_colorBubble->height() + m_toolWidget->height();
    if (y + h > m.bottom() + 1) y = m.bottom() - h - kInsideMargin;
  }
  move(x, y);
}

void HSmartBall::ClickColorBubbleSlot()
{
  const bool remote = IsRemoteApp();
  if (!remote) {
    // isHidden gives the bar's own state even while the ball is not on screen, as in the
    // constructor; isVisible would be false either way.
    m_toolWidget->setHidden(!m_toolWidget->isHidden());
    if (m_toolWidget->isHidden()) {
      setFixedSize(m_colorBubble->size());
      return;
    }
  }
  // A remote-app session comes straight here: its tool bar is not toggled, and each click shows
  // the panel again.
  setMinimumSize(0, 0);
  setMaximumSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX);
  adjustSize();
  AdjustSmartBallPos();
  if (m_qoeInfoWidget->isHidden() || remote) {
    HSmbQOEInfoWidget::SetIsShowFlag(true);
    m_qoeInfoWidget->Show();
  }
}

void HSmartBall::HideSmartBallAllWidgetSlot(bool isHideSmartBall)
{
  m_toolWidget->HideMoreThanWidget();
  m_qoeInfoWidget->hide();
  if (isHideSmartBall) hide();
}

void HSmartBall::ChangeScreenStatusSlot(bool isFullScreen)
{
  m_toolWidget->adjustSize();
  adjustSize();
  m_qoeInfoWidget->SetIsReadyMove(false);
  if (m_qoeInfoWidget->isVisible()) m_qoeInfoWidget->Show();
  emit m_toolWidget->ChangeScreenStatusSignal(isFullScreen);
}

void HSmartBall::ShowSmartBallSlot()
{
  emit ChangeSmartBallStatusSignal();
  UpdateMoveRect(QCursor::pos());
  show();
}

void HSmartBall::UpdateScreenInfoSlot() { m_qoeInfoWidget->UpdateScreenResolution(); }

void HSmartBall::SetQOEInfoWidgetIsShow(bool show) { HSmbQOEInfoWidget::SetIsShowFlag(show); }

void HSmartBall::mouseMoveEvent(QMouseEvent* event)
{
  if (!m_pressed) return;
  m_toolWidget->HideMoreThanWidget();
  // The base handler comes first so that UpdateLayoutType reads the geometry left by the move.
  HUIBaseWidget::mouseMoveEvent(event);
  emit ChangeSmartBallStatusSignal();
  UpdateLayoutType();
  update();
}

void HSmartBall::paintEvent(QPaintEvent* event)
{
  HUIBaseWidget::paintEvent(event);
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(QColor("#33FFFFFF"));
  painter.setBrush(Qt::NoBrush);
  painter.drawRoundedRect(QRectF(0, 0, width(), height()), kRadius, kRadius, Qt::AbsoluteSize);
}
