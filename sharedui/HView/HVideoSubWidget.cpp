/*
 * Sets up the small attendee tile and the large watch window, both of which offer an empty child
 * widget whose native handle others can draw into. Each constructor runs setupUi, then Init, whose
 * hooks set square corners, fixed sizes and the labels laid over the picture area. A double click
 * on a tile emits the tile itself, and the strip in HVideoWidget answers by opening a watch
 * window. The watch window stays hidden until its owner shows it.
 */
#include "HVideoSubWidget.h"

#include <QCoreApplication>
#include <QFontMetrics>

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HVideoSubWidget"
#include "HSharedLog.h"

void Ui_HVideoSubWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HVideoSubWidget");
  form->resize(218, 128);
  form->setWindowTitle(QCoreApplication::translate("HVideoSubWidget", "Form"));
  horizontalLayout = new QHBoxLayout(form);
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  // The drawing area fills the form, as the layout has neither spacing nor margins.
  subWidget = new QWidget(form);
  subWidget->setObjectName("subWidget");
  horizontalLayout->addWidget(subWidget);
}

void Ui_HVideoWatchWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HVideoWatchWidget");
  form->resize(720, 405);
  form->setMinimumSize(720, 405);
  form->setMaximumSize(720, 405);
  form->setWindowTitle(QCoreApplication::translate("HVideoWatchWidget", "HVideoWatchWidget"));
  horizontalLayout = new QHBoxLayout(form);
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(0);
  horizontalLayout->setContentsMargins(0, 0, 0, 0);
  watchWidget = new QWidget(form);
  watchWidget->setObjectName("watchWidget");
  horizontalLayout->addWidget(watchWidget);
}

HVideoSubWidget::HVideoSubWidget(const _HWatchItem& item, QWidget* parent)
    : HUIBaseWidget(parent, "HVideoWidget.qss"), m_ui(new Ui_HVideoSubWidget), m_watchItem(item)
{
  m_ui->setupUi(this);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HVideoSubWidget::~HVideoSubWidget()
{
  delete m_ui;
}

// winId creates the native window if there is none yet, so the handle exists even before the tile
// is shown.
uint64_t HVideoSubWidget::VideoSubWidgetHandle()
{
  return static_cast<uint64_t>(m_ui->subWidget->winId());
}

void HVideoSubWidget::InitParameter()
{
  m_xRadius = 0;
  m_yRadius = 0;
  m_bodyColor = QColor("#2D3038");
}

void HVideoSubWidget::InitUISize()
{
  // Tile and drawing area get the same size; HVideoWidget::FixSize counts on 200 x 114 when it
  // sizes the strip.
  setFixedSize(200, 114);
  m_ui->subWidget->setFixedSize(200, 114);
}

void HVideoSubWidget::InitUILayout()
{
  m_nameLabel = new QLabel(QString::fromStdString(m_watchItem.userName), this);
  m_nameLabel->setObjectName("m_nameLabel");
  QFont font("Microsoft YaHei");
  font.setPointSize(9);
  m_nameLabel->setFont(font);
  // Measured now: the style sheet's font applies only after this step.
  const QFontMetrics metrics(m_nameLabel->font());
  // The width is the text's advance plus the point size as slack: a name 50 pixels wide gets 50 +
  // 9 = 59.
  m_nameLabel->setFixedSize(metrics.horizontalAdvance(m_nameLabel->text()) + m_nameLabel->font().pointSize(), 20);
  // Puts the label's last row at y = 110: it starts at 110 - 19 = 91 and is 20 high, inside a tile
  // of 114.
  m_nameLabel->move(3, 110 - (20 - 1));
}

// Hands over the tile, not a copy of its data, so the receiver reads the attendee through
// WatchItem.
void HVideoSubWidget::mouseDoubleClickEvent(QMouseEvent*)
{
  HSLOG(HLOG_INFO, "General WatchItem, useId: %d", m_watchItem.userId);
  emit GeneralWatchItemSignal(this);
}

HVideoWatchWidget::HVideoWatchWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HVideoWidget.qss"), m_ui(new Ui_HVideoWatchWidget)
{
  m_ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HVideoWatchWidget::~HVideoWatchWidget()
{
  delete m_ui;
}

void HVideoWatchWidget::InitParameter()
{
  m_xRadius = 0;
  m_yRadius = 0;
  m_bodyColor = QColor("#2D3038");
}

void HVideoWatchWidget::InitUISize()
{
  setFixedSize(720, 405);
  m_ui->watchWidget->setFixedSize(720, 405);
}

void HVideoWatchWidget::InitUIState()
{
  // Explicitly hidden, so creating the window and asking for its handle does not bring it on
  // screen.
  hide();
}

void HVideoWatchWidget::InitUILayout()
{
  m_windowButton = new QPushButton(this);
  m_windowButton->setObjectName("m_windowButton");
  m_windowButton->setFixedSize(16, 16);
  // Covers x from 689 to 704 and y from 15 to 30, close to the top right corner of the 720 wide
  // window.
  m_windowButton->move(704 - (16 - 1), 15);
  m_watchNameLabel = new QLabel(this);
  m_watchNameLabel->setObjectName("m_watchNameLabel");
  m_watchNameLabel->setFixedHeight(20);
  // Starts at 392 - 19 = 373 and so ends at y = 392, 12 rows above the last one of the 405 high
  // window.
  m_watchNameLabel->move(12, 392 - (20 - 1));
}

// Needs the label made in InitUILayout, which the constructor has already run through Init.
void HVideoWatchWidget::SetWatchItem(const _HWatchItem& item)
{
  m_watchItem = item;
  UpdateWatchNameLabel();
}

void HVideoWatchWidget::UpdateWatchNameLabel()
{
  m_watchNameLabel->setText(QString::fromUtf8(m_watchItem.userName.c_str(),
                                              static_cast<int>(m_watchItem.userName.size())));
  // Widens the label to the new name; the height stays at the fixed 20.
  m_watchNameLabel->adjustSize();
}

// Also works on the hidden window, since winId creates the native window on demand.
uint64_t HVideoWatchWidget::WatchWidgetHandle()
{
  return static_cast<uint64_t>(m_ui->watchWidget->winId());
}
