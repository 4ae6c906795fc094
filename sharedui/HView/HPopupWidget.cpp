/*
 * Provides three kinds of floating window. HPopupWidget is a frameless popup that is filled either
 * as a one-line notice or as a confirmation box. HPopupTips shows such notices for three seconds:
 * its Show methods choose an area and offset, ShowTip builds and places the popup, and m_tips
 * pairs it with a timer whose timeout leads to DeletePopupWidget. HTipsWidget is a text bubble
 * placed by the point of its arrow.
 */
#include "HPopupWidget.h"

#include <QApplication>
#include <QEvent>
#include <QHBoxLayout>
#include <QPushButton>
#include <QVBoxLayout>

#include "HSharedMsgProcess.h"
#include "HUiPortal.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HPopupTips"
#include "HSharedLog.h"

namespace {
constexpr Qt::WindowFlags kPopupFlags = Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint;
}

// ---- HPopupWidget ----

HPopupWidget::HPopupWidget(QWidget* parent) : HUIBaseWidget(parent, "HPopupWidget.qss")
{
  setObjectName("HPopupWidget");
  setWindowFlags(kPopupFlags);
  setAttribute(Qt::WA_TranslucentBackground);
  // The sheet is in place before any content exists; SimplePopupWidget or SecondPopupWidget adds
  // the children later.
  InitStyleSheet();
  Init();
}

// Starting values only; SetDirect, SetBackground and SetRadius can change the look afterwards.
void HPopupWidget::InitParameter()
{
  m_arrowRatio = 0.1;
  m_opacity = 0.8;
  m_bodyColor = QColor("#2D3038");
}

QString HPopupWidget::GetObjectName(const IconType& icon)
{
  // Any value other than Warn or Error gets the info icon's name, so the style sheet always has a
  // name to match.
  switch (static_cast<int>(icon)) {
    case Warn: return "warnButtonSimplePopup";
    case Error: return "errorButtonSimplePopup";
    default: return "infoButtonSimplePopup";
  }
}

// Call one content builder, once per popup: Qt refuses a second layout on a widget that already
// has one.
void HPopupWidget::SimplePopupWidget(const QString& text, const IconType& icon, bool withClose)
{
  m_showArrow = false;
  auto* layout = new QHBoxLayout(this);
  auto* iconButton = new QPushButton(this);
  iconButton->setObjectName(GetObjectName(icon));
  iconButton->setFixedSize(24, 24);
  layout->addWidget(iconButton);
  auto* label = new QLabel(text, this);
  label->setObjectName("infoLabelSimplePopup");
  layout->addWidget(label);
  if (withClose) {
    auto* close = new QPushButton(this);
    close->setObjectName("closeButtonSimplePopup");
    close->setFixedSize(18, 18);
    layout->addWidget(close);
  }
  layout->setAlignment(Qt::AlignCenter);
  layout->setContentsMargins(10, 0, 10, 0);
  // Only the height is fixed. The width follows the text, which is why ShowTip calls adjustSize
  // before reading it.
  setFixedHeight(56);
}

// Fills the popup as a confirmation box. The title's close button and the cancel button both raise
// CancelButtonSignal, so a listener cannot tell them apart, and no click hides the popup here.
void HPopupWidget::SecondPopupWidget(const QString& title, const QString& text, const QString& cancelText,
                                     const QString& confirmText)
{
  auto* layout = new QVBoxLayout(this);
  auto* titleRow = new QHBoxLayout();
  auto* titleLabel = new QLabel(title, this);
  titleLabel->setObjectName("infoLabelSecondPopup");
  titleLabel->setFixedHeight(38);
  titleRow->addWidget(titleLabel);
  titleRow->addStretch();
  auto* close = new QPushButton(this);
  close->setObjectName("closeButtonSecondPopup");
  close->setFixedSize(42, 36);
  titleRow->addWidget(close);
  // The row was created without a parent; adding it hands its ownership to the outer layout.
  layout->addLayout(titleRow);
  auto* textLabel = new QLabel(text, this);
  textLabel->setObjectName("textLabelSecondPopup");
  textLabel->setWordWrap(true);
  layout->addWidget(textLabel);
  auto* buttons = new QHBoxLayout();
  buttons->addStretch();
  // An empty caption falls back to the translated default, as it does for the confirm button.
  auto* cancel = new QPushButton(cancelText.isEmpty() ? m_info->Text("cancel", "HPopupWidget") : cancelText, this);
  cancel->setObjectName("cancelButtonSecondPopup");
  auto* confirm =
      new QPushButton(confirmText.isEmpty() ? m_info->Text("confirm", "HPopupWidget") : confirmText, this);
  confirm->setObjectName("confirmButtonSecondPopup");
  buttons->addWidget(cancel);
  buttons->addWidget(confirm);
  layout->addLayout(buttons);
  connect(close, &QPushButton::clicked, this, &HPopupWidget::CancelButtonSignal);
  connect(cancel, &QPushButton::clicked, this, &HPopupWidget::CancelButtonSignal);
  connect(confirm, &QPushButton::clicked, this, &HPopupWidget::ConfirmButtonSignal);
  // Chinese gets a box 380 wide, every other language 420, at the same height.
  setFixedSize(m_languageType == HLANG_CHINESE ? QSize(380, 216) : QSize(420, 216));
}

void HPopupWidget::SetBackground(const QColor& colour, double opacity)
{
  m_bodyColor = colour;
  m_opacity = opacity;
}

void HPopupWidget::SetDirect(int edge, double ratio, bool shown)
{
  m_arrowDirect = edge;
  m_arrowRatio = ratio;
  m_showArrow = shown;
}

void HPopupWidget::SetRadius(int rx, int ry)
{
  m_xRadius = rx;
  m_yRadius = ry;
}

bool HPopupWidget::event(QEvent* e)
{
  // ActivationChange arrives both on gaining and on losing activation, so isActiveWindow picks out
  // the loss. The event still goes on to QWidget.
  if (e->type() == QEvent::ActivationChange && m_hideWhenInactive && !isHidden() && !isActiveWindow()) {
    hide();
  }
  return QWidget::event(e);
}

// ---- HPopupTips ----

HPopupTips::HPopupTips(QObject* parent) : QObject(parent) {}

HPopupTips::~HPopupTips()
{
  // The popups have no parent, so they must be released here; with all set, the null timer does
  // not matter.
  DeletePopupWidget(nullptr, true);
}

// Must be called before ShowUserConfigSaveTip and ShowJoinSharedDesktopTip, which take the
// position from rect and the extent from size.
void HPopupTips::SetFrameGeometry(const QRect& rect, const QSize& size)
{
  m_frameRect = rect;
  m_frameSize = size;
}

void HPopupTips::ShowHCenterTip(const QString& text, HPopupWidget::IconType icon)
{
  ShowTip(text, HSharedUIInfo::GetInstance()->ShowRect(), QSize(0, 48), HCenter, icon, false);
}

void HPopupTips::ShowJoiningTips(const QString& text, HPopupWidget::IconType icon)
{
  // Right-aligned, 24 pixels in from the right edge and 48 down from the top.
  ShowTip(text, HSharedUIInfo::GetInstance()->ShowRect(), QSize(24, 48), Right, icon, true);
}

void HPopupTips::ShowUserConfigSaveTip(const QString& text, HPopupWidget::IconType icon)
{
  ShowTip(text, QRect(m_frameRect.topLeft(), m_frameSize), QSize(0, 48), HCenter, icon, false);
}

void HPopupTips::ShowJoinSharedDesktopTip(const QString& text, HPopupWidget::IconType icon)
{
  // Places the tip 24 pixels below the frame: a top of 100 and a height of 60 give y = 184.
  ShowTip(text, QRect(m_frameRect.topLeft(), m_frameSize), QSize(0, m_frameSize.height() + 24), HCenter, icon,
          false);
}

// Builds, registers, measures, places and shows one tip, in that order. Existing tips are left
// alone, so several can be visible at once.
void HPopupTips::ShowTip(const QString& text, const QRect& rect, const QSize& offset, const TipsShowPos& pos,
                         HPopupWidget::IconType icon, bool withClose)
{
  QTimer* timer = StartSingleTimer();
  auto* popup = new HPopupWidget(nullptr);
  popup->SimplePopupWidget(text, icon, withClose);
  AddedPopupWidgetManager(timer, popup);
  popup->adjustSize();
  const int w = popup->width();
  // QRect::right() is left + width - 1, hence the + 1. For an area 1920 wide from 0 and a popup of
  // 300, HCenter gives 810 and Right gives 1620.
  int x = pos == HCenter ? rect.left() + (rect.width() - w) / 2 : rect.right() + 1 - w;
  // The horizontal offset is subtracted, so a positive value moves the tip left.
  x -= offset.width();
  const int y = rect.top() + offset.height();
  popup->SetPosition(QPoint(x, y));
  popup->show();
}

void HPopupTips::AddedPopupWidgetManager(QTimer* timer, HPopupWidget* popup)
{
  SetSubWindowHandler(popup);
  SetCmd2KrxClient(6, nullptr);
  // The pair lets the timeout find its popup from the timer alone.
  m_tips.emplace_back(timer, popup);
}

// With all false, removes only the pair whose timer is object; an object that is not a QTimer
// matches nothing. With all true, object is ignored.
void HPopupTips::DeletePopupWidget(QObject* object, bool all)
{
  QTimer* timer = qobject_cast<QTimer*>(object);
  for (auto it = m_tips.begin(); it != m_tips.end();) {
    QTimer* t = it->first;
    HPopupWidget* popup = it->second;
    // A pair with a null member is stepped over and stays in the list, even when all is true.
    if (t == nullptr || popup == nullptr || (!all && t != timer)) {
      ++it;
      continue;
    }
    popup->hide();
    // The popup's address serves as its identifier, so this goes out while the popup still exists.
    HSharedMsgProcess::GetInstance()->NotifyUiQtDeleteWidget(reinterpret_cast<uintptr_t>(popup));
    SetCmd2KrxClient(6, nullptr);
    // Released later: the timer may be the one whose timeout is running now.
    t->stop();
    t->deleteLater();
    popup->deleteLater();
    // erase returns the next element, so the iterator is advanced by hand only in the skipping
    // branch.
    it = m_tips.erase(it);
  }
}

QTimer* HPopupTips::StartSingleTimer()
{
  auto* timer = new QTimer(this);
  timer->setSingleShot(true);
  connect(timer, &QTimer::timeout, this, &HPopupTips::TimerPopupTimeoutSlot);
  timer->start(3000);
  return timer;
}

void HPopupTips::TimerPopupTimeoutSlot()
{
  // sender() is set only while a signal is being delivered; a direct call gets null and stops
  // here.
  QTimer* timer = qobject_cast<QTimer*>(sender());
  if (timer == nullptr) {
    HSLOG(HLOG_WARN, "Invalid sender.");
    return;
  }
  HSLOG(HLOG_INFO, "Timeout Quit.");
  DeletePopupWidget(timer, false);
  // The tip is already gone by now. The rest only climbs from parent to grandparent to repaint the
  // main window, and a missing link just ends it with a log line.
  QWidget* shared = qobject_cast<QWidget*>(parent());
  if (shared == nullptr) {
    HSLOG(HLOG_WARN, "sharedUIWidget is nullptr.");
    return;
  }
  QWidget* mainWindow = qobject_cast<QWidget*>(shared->parent());
  if (mainWindow == nullptr) {
    HSLOG(HLOG_WARN, "mainWindows is nullptr.");
    return;
  }
  mainWindow->update();
}

// ---- HTipsWidget ----

void Ui_HTipsWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HTipsWidget");
  form->resize(75, 49);
  form->setMinimumSize(0, 0);
  form->setMaximumSize(16777215, 16777215);
  form->setWindowTitle("Form");
  gridLayout2 = new QGridLayout(form);
  gridLayout2->setObjectName("gridLayout2");
  gridLayout2->setContentsMargins(0, 0, 0, 0);
  widget = new QWidget(form);
  widget->setObjectName("widget");
  gridLayout = new QGridLayout(widget);
  gridLayout->setObjectName("gridLayout");
  gridLayout->setContentsMargins(0, 0, 0, 0);
  label = new QLabel(widget);
  label->setObjectName("label");
  QFont font;
  font.setFamily(QString::fromUtf8("\xe5\xae\x8b\xe4\xbd\x93"));
  font.setPointSize(12);
  label->setFont(font);
  label->setAlignment(Qt::AlignCenter);
  gridLayout->addWidget(label, 0, 0);
  gridLayout2->addWidget(widget, 0, 0);
}

HTipsWidget::HTipsWidget(QWidget* parent) : HUIBaseWidget(parent, QString()), m_ui(new Ui_HTipsWidget)
{
  setObjectName("HTipsWidget");
  // The label has to exist before the rest of the set-up, because InitStyleSheet and SetContent
  // dereference it.
  m_ui->setupUi(this);
  setWindowFlags(kPopupFlags);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HTipsWidget::~HTipsWidget()
{
  delete m_ui;
}

void HTipsWidget::InitParameter()
{
  m_showArrow = true;
  m_arrowRatio = 0.3;
  m_margin = 10;
  m_arrowSize = 6;
}

void HTipsWidget::InitUISize()
{
  setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  // Margins above and below plus 39 for the body: 2*10 + 39 = 59.
  setFixedHeight(2 * m_margin + 39);
}

void HTipsWidget::InitUIState()
{
  hide();
}

void HTipsWidget::InitStyleSheet()
{
  m_ui->label->setFont(QFont("Microsoft YaHei", 12));
  m_ui->label->setStyleSheet("QLabel{padding-left:16px;padding-right:16px;}");
}

// Sets text and colour and fits the width to the text, so it must be called again for the bubble
// to follow a new font.
void HTipsWidget::SetContent(const QString& text, QColor colour)
{
  m_ui->label->setText(text);
  m_ui->label->setStyleSheet(
      QString("color:rgb(%1, %2, %3);").arg(colour.red()).arg(colour.green()).arg(colour.blue()));
  const QFont font = m_ui->label->font();
  // A text 60 pixels wide in a 12 point font gives 60 + 12 + 32 = 104. pointSize() is -1 for a
  // font sized in pixels, so the sum relies on a point size.
  setFixedWidth(QFontMetrics(font).horizontalAdvance(text) + font.pointSize() + 32);
}

void HTipsWidget::SetContentFont(const QFont& font)
{
  m_ui->label->setFont(font);
}

void HTipsWidget::SetDirect(int edge, double ratio)
{
  m_arrowDirect = edge;
  m_arrowRatio = ratio;
}

// The given global point is where the arrow's tip lands, not the window's corner. For (500,300), a
// margin of 10 and a vertex at (20,0), the window moves to (470,290).
void HTipsWidget::SetPosition(const QPoint& point)
{
  const QPointF v = VertexPosition();
  move(static_cast<int>(point.x() - m_margin - v.x()), static_cast<int>(point.y() - m_margin - v.y()));
}

// HLabelWidget checks this before showing or hiding, so an empty tip never appears as a blank
// bubble.
bool HTipsWidget::IsEmpty() const
{
  return m_ui->label->text().isEmpty();
}
