/*
 * Shows the delay figure over a ball picture and turns mouse input into clicks. UpdateE2EDelay
 * grades each delay and hands the state to ChangeStyleSheet, which swaps the picture, emits the
 * change and asks for a repaint; paintEvent then draws m_imagePath beneath the labels. A press
 * stores its position and the release is compared with it through IsClicked, which keeps a drag of
 * the ball from also counting as a click.
 */
#include "HSmbColorBubble.h"

#include <QApplication>
#include <QMouseEvent>
#include <QPainter>
#include <QPixmap>
#include <cstdlib>

namespace {
// Excellent and good use the same picture, so a change between them emits the signal but looks the
// same.
const QString NETWORK_EXCELLENT = QStringLiteral(":/image/1x/SmartBall/ball_network_good_hover.png");
const QString NETWORK_GOOD = QStringLiteral(":/image/1x/SmartBall/ball_network_good_hover.png");
const QString NETWORK_MEDIUM = QStringLiteral(":/image/1x/SmartBall/ball_network_serious_warning.png");
const QString NETWORK_POOR = QStringLiteral(":/image/1x/SmartBall/ball_network_poor.png");

constexpr int kClickSlop = 2;
}  // namespace

void Ui_HSmbColorBubble::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbColorBubble");
  form->resize(60, 60);
  form->setMinimumSize(60, 60);
  form->setMaximumSize(60, 60);
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 8, 0, 10);
  delayTextLabel = new QLabel(form);
  delayTextLabel->setObjectName("delayTextLabel");
  delayTextLabel->setMinimumSize(60, 32);
  delayTextLabel->setMaximumSize(60, 32);
  delayTextLabel->setAlignment(Qt::AlignHCenter | Qt::AlignBottom);
  verticalLayout->addWidget(delayTextLabel);
  delayUnitLabel = new QLabel(form);
  delayUnitLabel->setObjectName("delayUnitLabel");
  delayUnitLabel->setMinimumSize(60, 16);
  delayUnitLabel->setMaximumSize(60, 16);
  delayUnitLabel->setAlignment(Qt::AlignHCenter | Qt::AlignTop);
  verticalLayout->addWidget(delayUnitLabel);
  retranslateUi(form);
  QMetaObject::connectSlotsByName(form);
}

void Ui_HSmbColorBubble::retranslateUi(QWidget* form)
{
  form->setWindowTitle(QApplication::translate("HSmbColorBubble", "HColorBubble"));
  delayTextLabel->setText(QApplication::translate("HSmbColorBubble", "-"));
  delayUnitLabel->setText(QApplication::translate("HSmbColorBubble", "ms"));
}

HSmbColorBubble::HSmbColorBubble(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbColorBubble.qss")),
      m_imagePath(NETWORK_EXCELLENT)
{
  ui = new Ui_HSmbColorBubble;
  ui->setupUi(this);
  Init();
}

// Frees only the struct of pointers; the labels and the layout belong to the widget and go with
// it.
HSmbColorBubble::~HSmbColorBubble() { delete ui; }

void HSmbColorBubble::InitShowText() { setToolTip(m_info->Text("performData", objectName())); }

// The limit is inclusive on both axes: after a press at (100, 100), a release at (102, 98) is a
// click and one at (103, 100) is not.
bool HSmbColorBubble::IsClicked(const QPoint& point) const
{
  return std::abs(point.x() - m_pressX) <= kClickSlop && std::abs(point.y() - m_pressY) <= kClickSlop;
}

void HSmbColorBubble::UpdateE2EDelay(int32_t delay)
{
  HWireKitState state = HWIREKIT_GOOD;
  // A delay of 99 is good, 100 to 249 medium and 250 poor; excellent is not chosen here.
  if (delay >= 250) {
    state = HWIREKIT_POOR;
  } else if (delay >= 100) {
    state = HWIREKIT_MEDIUM;
  }
  ui->delayTextLabel->setNum(delay);
  ChangeStyleSheet(state);
}

void HSmbColorBubble::ChangeStyleSheet(const HWireKitState& state)
{
  // Keeps the signal to real changes while delays keep arriving; the delay text is set before this
  // call and updates regardless.
  if (state == m_networkState) return;
  m_networkState = state;
  switch (state) {
    case HWIREKIT_EXCELLENT: m_imagePath = NETWORK_EXCELLENT; break;
    case HWIREKIT_GOOD: m_imagePath = NETWORK_GOOD; break;
    case HWIREKIT_MEDIUM: m_imagePath = NETWORK_MEDIUM; break;
    case HWIREKIT_POOR: m_imagePath = NETWORK_POOR; break;
    default: break;
  }
  emit ChangeNetworkStateSignal(state);
  update();
}

// Each handler passes the event on, so the ball behind drags.
void HSmbColorBubble::mousePressEvent(QMouseEvent* event)
{
  // Global, because the ball moves along with the pointer in a drag and a local position would
  // hardly change.
  const QPoint p = event->globalPos();
  m_pressX = p.x();
  m_pressY = p.y();
  QWidget::mousePressEvent(event);
}

void HSmbColorBubble::mouseReleaseEvent(QMouseEvent* event)
{
  if (IsClicked(event->globalPos()) && event->button() == Qt::LeftButton) emit Clicked();
  QWidget::mouseReleaseEvent(event);
}

void HSmbColorBubble::mouseMoveEvent(QMouseEvent* event) { QWidget::mouseMoveEvent(event); }

void HSmbColorBubble::paintEvent(QPaintEvent*)
{
  QPainter painter(this);
  painter.setRenderHint(QPainter::Antialiasing, true);
  painter.setPen(Qt::NoPen);
  const QPixmap image(m_imagePath);
  // A picture that fails to load leaves only the labels.
  if (!image.isNull()) painter.drawPixmap(QRect(0, 0, width(), height()), image, image.rect());
}
