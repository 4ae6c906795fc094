/*
 * Keeps one button's size and picture in step with the docking edge and the network state. Both
 * change slots ignore a value equal to the current one, store a new one and then rebuild the look
 * from the members, so the members must be written first. The dimmed picture takes a separate
 * path: its slot sets it directly and raises m_isNoActive, and the cursor entering the handle
 * clears that mark and restores the picture for the current state. A click hides the handle and
 * hands over by signal.
 */
#include "HSmbSilentWidget.h"

#include <QCursor>
#include <QHBoxLayout>

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSmartBallUI/HSmbSilentWidget/HSmbSilentWidget"
#include "HSharedLog.h"

namespace {
// The %1 is filled with the word from UIDirectChar, so a handle on the left edge loads
// ":/image/1x/SmartBall/left_silent_network_good.png". Excellent and good share one picture.
const QString SILENT_NETWORK_EXCELLENT = QStringLiteral(":/image/1x/SmartBall/%1_silent_network_good.png");
const QString SILENT_NETWORK_GOOD = QStringLiteral(":/image/1x/SmartBall/%1_silent_network_good.png");
const QString SILENT_NETWORK_GOOD_NO_ACTIVE =
    QStringLiteral(":/image/1x/SmartBall/%1_silent_network_good_no_active.png");
const QString SILENT_NETWORK_MEDIUM = QStringLiteral(":/image/1x/SmartBall/%1_silent_network_warning.png");
const QString SILENT_NETWORK_POOR = QStringLiteral(":/image/1x/SmartBall/%1_silent_network_poor.png");

// Equal to the handle's thickness of 18, so each rounded corner spans the full thickness.
constexpr int kRadius = 18;
}  // namespace

HSmbSilentWidget::HSmbSilentWidget(QWidget* parent) : HUIBaseWidget(parent, QString())
{
  // Must exist before Init, whose steps size, style and connect it. It has no parent yet; the
  // layout built in InitUILayout makes it a child of this widget.
  m_silentButton = new QPushButton(nullptr);
  HSLOG(HLOG_INFO, "Execute constructor.");
  setObjectName("HSilentWidget");
  // SetButtonPicture selects the button by this name in its style sheet, so the two must change
  // together.
  m_silentButton->setObjectName("silentButton");
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HSmbSilentWidget::~HSmbSilentWidget() { HSLOG(HLOG_INFO, "Execute destructor."); }

void HSmbSilentWidget::InitParameter()
{
  m_drawBody = false;
  m_blurEnabled = false;
}

void HSmbSilentWidget::InitUISize() { ChangeSilentButtonSize(); }

void HSmbSilentWidget::InitUILayout()
{
  auto* layout = new QHBoxLayout(this);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 0, 0, 0);
  layout->addWidget(m_silentButton);
}

void HSmbSilentWidget::InitConnect()
{
  connect(m_silentButton, &QPushButton::clicked, this, &HSmbSilentWidget::ClickedSilentButtonSlot);
}

void HSmbSilentWidget::InitStyleSheet() { ChangeSilentButtonStyleSheet(); }

QString HSmbSilentWidget::UIDirectChar() const
{
  switch (m_direct) {
    case HDIRECT_LEFT: return QStringLiteral("left");
    case HDIRECT_TOP: return QStringLiteral("top");
    case HDIRECT_RIGHT: return QStringLiteral("right");
    case HDIRECT_BOTTOM: return QStringLiteral("bottom");
    default: return QString();
  }
}

// The handle is 18 thick and 80 long, with the long side along the docking edge. An unlisted
// direction keeps the present size.
void HSmbSilentWidget::ChangeSilentButtonSize()
{
  QSize size;
  switch (m_direct) {
    case HDIRECT_LEFT:
    case HDIRECT_RIGHT: size = QSize(18, 80); break;
    case HDIRECT_TOP:
    case HDIRECT_BOTTOM: size = QSize(80, 18); break;
    default: return;
  }
  m_silentButton->setFixedSize(size);
  setFixedSize(size);
}

void HSmbSilentWidget::SetButtonPicture(const QString& path)
{
  m_silentButton->setStyleSheet(QStringLiteral("#silentButton{border: 0px; background: url(%1);}").arg(path));
  update();
}

void HSmbSilentWidget::ChangeSilentButtonStyleSheet()
{
  QString pattern;
  switch (m_networkState) {
    case HWIREKIT_EXCELLENT: pattern = SILENT_NETWORK_EXCELLENT; break;
    case HWIREKIT_GOOD: pattern = SILENT_NETWORK_GOOD; break;
    case HWIREKIT_MEDIUM: pattern = SILENT_NETWORK_MEDIUM; break;
    case HWIREKIT_POOR: pattern = SILENT_NETWORK_POOR; break;
    default: break;
  }
  // An unlisted state leaves the pattern empty; it skips arg(), which would warn about a missing
  // place marker, and clears the picture.
  SetButtonPicture(pattern.isEmpty() ? QString() : pattern.arg(UIDirectChar()));
}

// The handle is a window of its own, so geometry() is in screen coordinates and can be compared
// with the global cursor position. Medium and poor states are not dimmed.
bool HSmbSilentWidget::IsChangeSilentStyleToNoActive()
{
  return !m_isNoActive && !geometry().contains(QCursor::pos()) &&
         (m_networkState == HWIREKIT_EXCELLENT || m_networkState == HWIREKIT_GOOD);
}

void HSmbSilentWidget::ChangeSilentStyleToNoActiveSlot()
{
  if (!IsChangeSilentStyleToNoActive()) return;
  m_isNoActive = true;
  SetButtonPicture(SILENT_NETWORK_GOOD_NO_ACTIVE.arg(UIDirectChar()));
}

void HSmbSilentWidget::enterEvent(QEvent*)
{
  m_isNoActive = false;
  ChangeSilentButtonStyleSheet();
}

void HSmbSilentWidget::ChangeNetworkStateSlot(const HWireKitState& networkState)
{
  if (networkState == m_networkState) return;
  m_networkState = networkState;
  ChangeSilentButtonStyleSheet();
}

void HSmbSilentWidget::ChangeSilentDirectSlot(const HDirect& direct)
{
  if (direct == m_direct) return;
  m_direct = direct;
  ChangeSilentButtonSize();
  ChangeSilentButtonStyleSheet();
}

void HSmbSilentWidget::ClickedSilentButtonSlot()
{
  // Hidden before the signal goes out, so directly connected receivers already find the handle
  // gone.
  hide();
  emit ShowSmartBallSignal();
}

// Straight along the screen edge, the two corners away from it rounded.
void HSmbSilentWidget::UpdatePainterRect(QPainterPath& path)
{
  const qreal w = width(), h = height(), r = kRadius, d = 2 * kRadius;
  m_bodyRect = QRectF(0, 0, w, h);
  switch (m_direct) {
    case HDIRECT_LEFT:
      path.moveTo(0, r);
      // Angles start at three o'clock and run counter-clockwise. For an 18 by 80 handle the circle
      // is centred on (0, 18), and the arc goes from (18, 18) up to (0, 0), rounding the top right
      // corner. The rectangle then fills y 18 to 62, and the second arc mirrors the first below
      // it.
      path.arcTo(QRectF(-r, 0, d, d), 0, 90);
      path.addRect(0, r, w, h - d);
      path.moveTo(0, h - r);
      path.arcTo(QRectF(-r, h - d, d, d), 0, -90);
      break;
    case HDIRECT_TOP:
      path.moveTo(r, 0);
      path.arcTo(QRectF(0, -r, d, d), 180, 90);
      path.addRect(r, 0, w - d, h);
      path.moveTo(w - r, 0);
      path.arcTo(QRectF(w - d, -r, d, d), 0, -90);
      break;
    case HDIRECT_RIGHT:
      path.moveTo(r, r);
      path.arcTo(QRectF(0, 0, d, d), 90, 90);
      path.addRect(0, r, w, h - d);
      path.moveTo(r, h - r);
      path.arcTo(QRectF(0, h - d, d, d), 180, 90);
      break;
    case HDIRECT_BOTTOM:
      path.moveTo(r, h);
      path.arcTo(QRectF(0, 0, d, d), 90, 90);
      path.addRect(r, 0, w - d, h);
      path.moveTo(w - r, h);
      path.arcTo(QRectF(w - d, 0, d, d), 0, 90);
      break;
    default: break;
  }
}
