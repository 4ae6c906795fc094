/*
 * Builds a frameless panel of session readings, keeps it current and lets the user drag it. The
 * constructor applies the style sheet, creates the children through setupUi and then runs Init.
 * Each Refresh slot writes one kind of reading both to its label and to the model behind m_info,
 * so the two stay in step. A repeating timer has HSharedMetrics process the QoE data. The mouse
 * handlers share the m_drag members, and a left press recomputes the rectangle that limits the
 * drag.
 */
#include "HIndicatorWidget.h"

#include <QApplication>
#include <QMouseEvent>
#include <QSpacerItem>
#include <algorithm>
#include <limits>

#include "HSharedMetrics.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HIndicatorWidget"
#include "HSharedLog.h"

namespace {

// The object name is what a style sheet's #name selector matches, so renaming a label can detach
// it from its rule. The parent widget owns the label.
QLabel* NamedLabel(QWidget* parent, const char* name, const char* text = "")
{
  auto* l = new QLabel(parent);
  l->setObjectName(name);
  l->setText(QString::fromUtf8(text));
  return l;
}

// A bandwidth member as a byte rate; anything but a number in the int range reads as 0.
int BandWidthMember(const HVellum::Value& root, const char* key)
{
  if (!root.IsObject()) return 0;
  const HVellum::Value& v = root[key];
  if (!v.IsNumber()) return 0;
  // The range is tested in 64 bits, before the cast: 3000000000 yields 0 instead of wrapping to a
  // negative int. A negative rate yields 0 too.
  const int64_t n = v.JsonValueToNumber();
  if (n < 0 || n > std::numeric_limits<int>::max()) return 0;
  return static_cast<int>(n);
}

}  // namespace

// Creates the children under form, which owns them; this object only keeps pointers to them.
void Ui_HIndicatorWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HIndicatorWidget");
  form->resize(280, 279);
  form->setMinimumSize(0, 0);
  // 16777215 is Qt's QWIDGETSIZE_MAX, so the form has no upper size limit.
  form->setMaximumSize(16777215, 16777215);
  form->setWindowTitle(QApplication::translate("HIndicatorWidget", "HIndicatorWidget"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setContentsMargins(20, 24, 20, 24);
  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  {
    // Keeps the left, top and right margins the layout already has and replaces only the bottom
    // one, which sets the gap between header and grid.
    int l, t, r, b;
    horizontalLayout->getContentsMargins(&l, &t, &r, &b);
    horizontalLayout->setContentsMargins(l, t, r, 24);
  }
  indicatorLabel = NamedLabel(form, "indicatorLabel");
  horizontalLayout->addWidget(indicatorLabel);
  horizontalLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  closeButton = new QPushButton(form);
  closeButton->setObjectName("closeButton");
  closeButton->setFixedSize(20, 20);
  horizontalLayout->addWidget(closeButton);
  verticalLayout->addLayout(horizontalLayout);

  gridLayout = new QGridLayout();
  gridLayout->setObjectName("gridLayout");
  gridLayout->setHorizontalSpacing(24);
  gridLayout->setVerticalSpacing(12);
  // The table holds the addresses of the member pointers so that the loop can fill them in. Its
  // order is the order of the grid rows.
  struct Row {
    QLabel** caption;
    const char* captionName;
    QLabel** value;
    const char* valueName;
    const char* text;
  } rows[] = {{&delayLabel, "delayLabel", &delayEditLabel, "delayEditLabel", "0 ms"},
              {&fpsLabel, "fpsLabel", &fpsEditLabel, "fpsEditLabel", "60FPS"},
              {&resolutionLabel, "resolutionLabel", &resolutionEditLabel, "resolutionEditLabel", "1920*1080"},
              {&hsvLabel, "hsvLabel", &hsvEditLabel, "hsvEditLabel", "4:4:4"},
              {&upBandWidthLabel, "upBandWidthLabel", &upBandWidthEditLabel, "upBandWidthEditLabel", "0 Mbps"},
              {&downBandWidthLabel, "downBandWidthLabel", &downBandWidthEditLabel, "downBandWidthEditLabel",
               "0 Mbps"}};
  int r = 0;
  for (const Row& row : rows) {
    *row.caption = NamedLabel(form, row.captionName);
    *row.value = NamedLabel(form, row.valueName, row.text);
    gridLayout->addWidget(*row.caption, r, 0);
    gridLayout->addWidget(*row.value, r, 1);
    ++r;
  }
  // The expanding spacer in column 2 takes the spare width, which keeps captions and values
  // together on the left.
  gridLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum), 0, 2);
  verticalLayout->addLayout(gridLayout);
  // Index 1 is the grid, added after the header row, so extra height goes to the grid.
  verticalLayout->setStretch(1, 1);
}

// The base class is constructed first, so m_info can be used in the initialiser of m_dragRect.
// Init is called here, in the derived constructor, because virtual calls reach this class's
// overrides only from this point on.
HIndicatorWidget::HIndicatorWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HIndicatorWidget.qss")),
      m_ui(new Ui_HIndicatorWidget),
      m_metricsTimer(new QTimer(this)),
      m_dragRect(m_info->ShowRect())
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Flags and sheet before the children: each child is styled once, as it is made.
  InitStyleSheet();
  m_ui->setupUi(this);
  Init();
}

HIndicatorWidget::~HIndicatorWidget()
{
  // Frees only the holder of pointers; the child widgets belong to this widget and go with it.
  delete m_ui;
  m_metricsTimer->stop();
  // The timer is also a child of this widget. Deleting it here detaches it from the parent, so it
  // is not deleted twice.
  delete m_metricsTimer;
}

void HIndicatorWidget::InitParameter()
{
  m_xRadius = 8;
  m_yRadius = 8;
  m_opacity = 0.6;
  m_defaultSize = QSize(270, 278);
  // The English entry is 20 pixels wider than the default size.
  m_languageSize[HLANG_ENGLISH] = QSize(290, 278);
}

// Sets the captions and also seeds the resolution and colour values from the model, so the panel
// shows real data before the first Refresh call.
void HIndicatorWidget::InitShowText()
{
  const QString sec = QStringLiteral("HIndicatorWidget");
  m_ui->indicatorLabel->setText(m_info->Text("indicator", sec));
  m_ui->delayLabel->setText(m_info->Text("delay", sec));
  m_ui->fpsLabel->setText(m_info->Text("fps", sec));
  m_ui->resolutionLabel->setText(m_info->Text("resolution", sec));
  m_ui->hsvLabel->setText(m_info->Text("hsv", sec));
  m_ui->upBandWidthLabel->setText(m_info->Text("upBandWidth", sec));
  m_ui->downBandWidthLabel->setText(m_info->Text("downBandWidth", sec));

  const _HCollaborationInfo info = m_info->CollaborationInfo();
  // An id outside the array, such as -1 or 4, selects entry 0; ids 0 to 3 are used as they are.
  const int i = info.sharedScreenId >= 0 && info.sharedScreenId < kHSharedMaxScreens ? info.sharedScreenId : 0;
  const QString resolution = QString("%1 x %2").arg(info.screenDetails[i].w).arg(info.screenDetails[i].h);
  m_ui->resolutionEditLabel->setText(resolution);
  // Stored in the same "W x H" form that RefreshResolutionSlot uses, so the model's text matches
  // the label from the start.
  m_info->SetVmScreenRate(resolution.toStdString());
  m_ui->hsvEditLabel->setText(QString::fromStdString(m_info->QoeInfo().color));
}

void HIndicatorWidget::InitConnect()
{
  connect(m_ui->closeButton, &QPushButton::clicked, this, &HIndicatorWidget::ClickedCloseButtonSlot);
}

void HIndicatorWidget::InitOther()
{
  connect(m_metricsTimer, &QTimer::timeout, this, &HIndicatorWidget::IndicatorMetrics);
  // Fires every 5000 ms until the destructor stops it. Hiding the panel does not stop it.
  m_metricsTimer->start(5000);
}

void HIndicatorWidget::IndicatorMetrics() { HSharedMetrics::GetInstance()->DoSharedQoeMetrics(); }

QString HIndicatorWidget::TrafficValueConvert(int bytesPerSecond)
{
  std::string unit;
  // The unit starts empty and is read back after the call, so the conversion must finish before
  // the text is put together.
  const double v = HSharedUIInfo::TrafficValueConvert(bytesPerSecond, unit);
  return QString::number(v, 'f', 1) + ' ' + QString::fromStdString(unit);
}

void HIndicatorWidget::RefreshNetStatusSlot(int delayMs)
{
  m_info->SetE2eRtt(delayMs);
  m_ui->delayEditLabel->setText(QString::number(delayMs) + " ms");
  // The limit is exclusive: 100 ms still gets #40DBB8, 101 ms gets #FFB127.
  m_ui->delayEditLabel->setStyleSheet(delayMs > 100 ? "color:#FFB127" : "color:#40DBB8");
  update();
}

void HIndicatorWidget::RefreshFPSSlot(int fps)
{
  m_info->SetFps(fps);
  m_ui->fpsEditLabel->setText(QString::number(fps) + " FPS");
  update();
}

void HIndicatorWidget::RefreshResolutionSlot(int width, int height)
{
  const QString text = QString("%1 x %2").arg(width).arg(height);
  m_info->SetVmScreenRate(text.toStdString());
  m_ui->resolutionEditLabel->setText(text);
  update();
}

// Both directions are written on each call. A member that is not a usable number sets its
// direction to 0 rather than keeping the previous value.
void HIndicatorWidget::RefreshBandWidthSlot(const std::string& json)
{
  const HVellum::Value root(json);
  const int up = BandWidthMember(root, "SendBandWidth");
  const int down = BandWidthMember(root, "RecvBandWidth");
  m_ui->upBandWidthEditLabel->setText(TrafficValueConvert(up));
  m_ui->downBandWidthEditLabel->setText(TrafficValueConvert(down));
  m_info->SetBandWidth(up, down);
  update();
}

void HIndicatorWidget::RefreshColorFormatSlot(const std::string& text)
{
  m_ui->hsvEditLabel->setText(QString::fromStdString(text));
  m_info->SetColor(text);
  update();
}

// Only hides the panel: the labels still take new values and the metrics timer goes on.
void HIndicatorWidget::ClickedCloseButtonSlot() { hide(); }

// Chooses the area the panel may be dragged in. It starts from the show rectangle shifted by the
// leftmost screen position, and narrows to a single screen when one is found under the press.
void HIndicatorWidget::UpdateMoveRect(const QPoint& pressPoint)
{
  m_dragRect = m_info->ShowRect().translated(m_info->LeftmostScreenPos());
  const tagHSharedScreenInfo screens = m_info->ScreenInfo();
  // With a multi-screen display the whole show rectangle stays in force, so the panel can cross
  // from one screen to another.
  if (!m_info->IsMultiScreenDisplay() && screens.count >= 1) {
    // The reported count may exceed the array, so the loop is capped at its length.
    const int n = std::min(screens.count, kHSharedMaxScreens);
    for (int i = 0; i < n; ++i) {
      const tagHSharedScreenDetail& d = screens.details[i];
      const QRect r(d.x, d.y, d.w, d.h);
      if (r.contains(pressPoint)) {
        m_dragRect = r;
        break;
      }
    }
  }
  HSLOG(HLOG_INFO, "moveRect: %d, %d, %d, %d", m_dragRect.left(), m_dragRect.top(), m_dragRect.right(),
        m_dragRect.bottom());
}

// Records where the mouse and the window were at the start. The limits are worked out once per
// drag, not on each move.
void HIndicatorWidget::mousePressEvent(QMouseEvent* event)
{
  if (event->button() != Qt::LeftButton) return;
  m_dragging = true;
  m_dragStartGlobalPos = event->globalPos();
  m_dragStartWindowPos = frameGeometry().topLeft();
  UpdateMoveRect(m_dragStartGlobalPos);
}

void HIndicatorWidget::mouseReleaseEvent(QMouseEvent* event)
{
  if (event->button() == Qt::LeftButton) m_dragging = false;
}

void HIndicatorWidget::mouseMoveEvent(QMouseEvent* event)
{
  if (!m_dragging) return;
  // Measured from the start of the drag, not from the last move, so clamping leaves no accumulated
  // error. With a press at (500,300), the window at (400,250) and the mouse now at (520,310), the
  // result is (420,260).
  QPoint p = event->globalPos() - m_dragStartGlobalPos + m_dragStartWindowPos;
  if (p.x() < m_dragRect.left()) p.setX(m_dragRect.left());
  if (p.y() < m_dragRect.top()) p.setY(m_dragRect.top());
  // The right and bottom limits are applied last, so they win when the panel is larger than the
  // area: its far edge stays inside and its near edge sticks out.
  if (p.x() + width() > m_dragRect.right()) p.setX(m_dragRect.right() - width());
  if (p.y() + height() > m_dragRect.bottom()) p.setY(m_dragRect.bottom() - height());
  move(p);
  update();
}
