/*
 * Shows a session's load, delay, frame rate, packet loss, traffic and screen sizes as cells in a
 * frameless window. UpdateQOEData splits one JSON record and hands the members it finds to their
 * update methods, which set the text and, for some figures, a colour by limits; a value that is no
 * measurement leaves the old text or shows "NA". The two load figures also feed a panel each,
 * which the event filter opens and closes as the pointer enters and leaves them. Show() centres
 * the window until it has been dragged, after which it keeps its place.
 */
#include "HSmbQOEInfoWidget.h"

#include <QApplication>
#include <QCursor>
#include <QEvent>
#include <QMouseEvent>
#include <QSpacerItem>
#include <algorithm>
#include <cmath>
#include <limits>
#include <utility>

#include "HSmbDefine.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSmartBallUI/HSmbQOEInfoWidget/HSmbQOEInfoWidget"
#include "HSharedLog.h"

namespace {

constexpr int kRemoteAppSession = 2;

// A cell: a fixed-size widget with the value above its caption.
QWidget* MakeCell(QWidget* form, const QString& name, int w, int h, QLabel** value, QLabel** caption,
                  const QString& placeholder)
{
  // The form owns the cell and the cell owns its two labels, so hiding a cell hides its value and
  // caption with it.
  auto* cell = new QWidget(form);
  // The name is a stem for three object names: "fps" yields fpsWidget, fpsDataLabel and
  // fpsTextLabel. A style sheet can select by these, so changing a stem affects all three.
  cell->setObjectName(name + "Widget");
  cell->setFixedSize(w, h);
  auto* layout = new QVBoxLayout(cell);
  layout->setSpacing(0);
  layout->setContentsMargins(0, 18, 0, 18);
  *value = new QLabel(cell);
  (*value)->setObjectName(name + "DataLabel");
  (*value)->setAlignment(Qt::AlignCenter);
  (*value)->setText(placeholder);
  *caption = new QLabel(cell);
  (*caption)->setObjectName(name + "TextLabel");
  (*caption)->setAlignment(Qt::AlignCenter);
  layout->addWidget(*value);
  layout->addWidget(*caption);
  return cell;
}

QLabel* MakeQoeLabel(QWidget* form, const char* name)
{
  auto* l = new QLabel(form);
  l->setObjectName(name);
  return l;
}

}  // namespace

// The places are colour, value and unit, filled in that order by chained arg calls. The unit goes
// in last, so a unit of "%" cannot be mistaken for a place marker.
const QString HSmbQOEInfoWidget::TEXT_STYLE_SHEET = QStringLiteral("<font color= %1>%2%3</font>");
bool HSmbQOEInfoWidget::m_isShowFlag = false;
// Static, so it outlives the window: the destructor stores the button's state here and
// SetIsChecked puts it on the button of the next window.
bool HSmbQOEInfoWidget::m_isChecked = false;

void Ui_HSmbQOEInfoWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbQOEInfoWidget");
  form->resize(400, 731);
  form->setWindowTitle(QApplication::translate("HSmbQOEInfoWidget", "Form"));
  const QString white = "#FFFFFF";
  auto figure = [&white](const char* unit) {
    return HSmbQOEInfoWidget::TEXT_STYLE_SHEET.arg(white).arg("-").arg(unit);
  };
  const QString trafficPlaceholder = "<span style=\"color:#FFFFFF;\">-</span>";

  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(8);
  verticalLayout->setContentsMargins(24, 12, 24, 24);

  headerLayout = new QHBoxLayout();
  headerLayout->setObjectName("headerLayout");
  headerLayout->setSpacing(0);
  headerLayout->setContentsMargins(0, 0, 0, 8);
  preformDataLabel = MakeQoeLabel(form, "preformDataLabel");
  preformDataLabel->setFixedHeight(24);
  headerLayout->addWidget(preformDataLabel);
  headerLayout->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  anchorButton = new QPushButton(form);
  anchorButton->setObjectName("anchorButton");
  anchorButton->setCheckable(true);
  anchorButton->setFixedSize(24, 24);
  headerLayout->addWidget(anchorButton);
  verticalLayout->addLayout(headerLayout);

  payloadLabel = MakeQoeLabel(form, "payloadLabel");
  verticalLayout->addWidget(payloadLabel);
  payloadLayout = new QHBoxLayout();
  payloadLayout->setObjectName("payloadLayout");
  payloadLayout->setSpacing(8);
  payloadLayout->setContentsMargins(0, 0, 0, 8);
  cloudPayloadWidget =
      MakeCell(form, "cloudPayload", 171, 88, &cloudPayloadDataLabel, &cloudPayloadTextLabel, figure(""));
  devicePayloadWidget =
      MakeCell(form, "devicePayload", 171, 88, &devicePayloadDataLabel, &devicePayloadTextLabel, figure(""));
  payloadLayout->addWidget(cloudPayloadWidget);
  payloadLayout->addWidget(devicePayloadWidget);
  verticalLayout->addLayout(payloadLayout);

  networkDataLabel = MakeQoeLabel(form, "networkDataLabel");
  verticalLayout->addWidget(networkDataLabel);
  networkLayout = new QGridLayout();
  networkLayout->setObjectName("networkLayout");
  networkLayout->setSpacing(8);
  networkLayout->setContentsMargins(0, 0, 0, 8);
  e2eDelayWidget = MakeCell(form, "e2eDelay", 171, 88, &e2eDelayDataLabel, &e2eDelayTextLabel, figure("ms"));
  fpsWidget = MakeCell(form, "fps", 171, 88, &fpsDataLabel, &fpsTextLabel, figure("FPS"));
  netLatencyWidget =
      MakeCell(form, "netLatency", 110, 88, &netLatencyDataLabel, &netLatencyTextLabel, figure("ms"));
  netPacketLossRateWidget = MakeCell(form, "netPacketLossRate", 114, 88, &netPacketLossRateDataLabel,
                                     &netPacketLossRateTextLabel, figure("%"));
  netJitterWidget = MakeCell(form, "netJitter", 110, 88, &netJitterDataLabel, &netJitterTextLabel, figure("ms"));
  upTrafficWidget =
      MakeCell(form, "upTraffic", 171, 88, &upTrafficDataLabel, &upTrafficTextLabel, trafficPlaceholder);
  downTrafficWidget =
      MakeCell(form, "downTraffic", 171, 88, &downTrafficDataLabel, &downTrafficTextLabel, trafficPlaceholder);
  // Four columns let rows of two and of three cells share their outer edges: the cells of the
  // first and last rows span two columns each, and the centre cell of the middle row spans columns
  // 1 and 2. The fixed widths agree: 171 + 8 + 171 and 110 + 8 + 114 + 8 + 110 are both 350.
  networkLayout->addWidget(e2eDelayWidget, 0, 0, 1, 2);
  networkLayout->addWidget(fpsWidget, 0, 2, 1, 2);
  networkLayout->addWidget(netLatencyWidget, 1, 0);
  networkLayout->addWidget(netPacketLossRateWidget, 1, 1, 1, 2);
  networkLayout->addWidget(netJitterWidget, 1, 3);
  networkLayout->addWidget(upTrafficWidget, 2, 0, 1, 2);
  networkLayout->addWidget(downTrafficWidget, 2, 2, 1, 2);
  verticalLayout->addLayout(networkLayout);

  resolutionLabel = MakeQoeLabel(form, "resolutionLabel");
  verticalLayout->addWidget(resolutionLabel);
  screenLayout = new QGridLayout();
  screenLayout->setObjectName("screenLayout");
  screenLayout->setSpacing(8);
  screenLayout->setAlignment(Qt::AlignLeft);
  for (int i = 0; i < 4; ++i) {
    // Object names count from 1 and the arrays from 0. The grid fills row by row, so i = 2 is
    // "screen3" in row 1, column 0.
    screenWidget[i] = MakeCell(form, QString("screen%1").arg(i + 1), 171, 88, &screenDataLabel[i],
                               &screenTextLabel[i], QString());
    screenLayout->addWidget(screenWidget[i], i / 2, i % 2);
  }
  verticalLayout->addLayout(screenLayout);
}

HSmbQOEInfoWidget::HSmbQOEInfoWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbQOEInfoWidget.qss")),
      ui(new Ui_HSmbQOEInfoWidget),
      m_isReadyMove(false),
      m_cloudPayLoadWidget(new HSmbPayLoadWidget(this)),
      m_devicePayLoadWidget(new HSmbPayLoadWidget(this))
{
  // Has to come before Init(), because the overrides set texts, hide cells and install event
  // filters on the widgets made here.
  ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // On macOS tool windows disappear while their application is inactive; this attribute keeps the
  // window on screen.
  setAttribute(Qt::WA_MacAlwaysShowToolWindow);
  Init();
}

HSmbQOEInfoWidget::~HSmbQOEInfoWidget()
{
  // Must be read before ui is deleted. The button itself is a child of the window and is still
  // alive at this point.
  m_isChecked = ui->anchorButton->isChecked();
  delete ui;
}

void HSmbQOEInfoWidget::InitParameter()
{
  m_xRadius = 16;
  m_yRadius = 16;
  // QColor reads eight digits with alpha first, so 80 makes the body about half transparent.
  m_bodyColor = QColor("#80373745");
  m_isParentWidget = m_info->SessionType() != kRemoteAppSession;
  m_spanAllScreens = true;
  m_moveEnable = true;
}

void HSmbQOEInfoWidget::InitShowText()
{
  const QString sec = objectName();
  const std::pair<QLabel*, const char*> texts[] = {
      {ui->preformDataLabel, "preformData"},
      {ui->payloadLabel, "payload"},
      {ui->cloudPayloadTextLabel, "cloudPayload"},
      {ui->devicePayloadTextLabel, "devicePayload"},
      {ui->networkDataLabel, "networkData"},
      {ui->e2eDelayTextLabel, "e2eDelay"},
      {ui->fpsTextLabel, "fps"},
      {ui->netLatencyTextLabel, "netLatency"},
      {ui->netPacketLossRateTextLabel, "netPacketLossRate"},
      {ui->netJitterTextLabel, "netJitter"},
      {ui->upTrafficTextLabel, "upTraffic"},
      {ui->downTrafficTextLabel, "downTraffic"},
      {ui->resolutionLabel, "resolution"},
      {ui->screenTextLabel[0], "screen1"},
      {ui->screenTextLabel[1], "screen2"},
      {ui->screenTextLabel[2], "screen3"},
      {ui->screenTextLabel[3], "screen4"},
  };
  for (const auto& t : texts) t.first->setText(m_info->Text(t.second, sec));
}

void HSmbQOEInfoWidget::InitUIState()
{
  ui->screenLayout->setAlignment(Qt::AlignLeft);
  for (QWidget* cell : ui->screenWidget) cell->hide();
  UpdateScreenResolution();
}

void HSmbQOEInfoWidget::InitOther()
{
  m_cloudPayLoadWidget->setObjectName("cloudPayLoadWidget");
  m_devicePayLoadWidget->setObjectName("devicePayLoadWidget");
  // Enter and Leave are delivered to the value labels, not to this window, so without the filters
  // the load panels would not open or close.
  ui->cloudPayloadDataLabel->installEventFilter(this);
  ui->devicePayloadDataLabel->installEventFilter(this);
}

void HSmbQOEInfoWidget::SetIsChecked()
{
  HSLOG(HLOG_INFO, "SmbQOEInfoWidget isChecked = %d", m_isChecked ? 1 : 0);
  ui->anchorButton->setChecked(m_isChecked);
}

QString HSmbQOEInfoWidget::FigureText(const QString& colour, const QString& value, const QString& unit)
{
  return TEXT_STYLE_SHEET.arg(colour).arg(value).arg(unit);
}

QString HSmbQOEInfoWidget::NotAvailableText() { return FigureText(HSmb::kRed, "NA", ""); }

QString HSmbQOEInfoWidget::Color(int value, HQOEType type)
{
  // Indexed by the number of the type, so the rows must keep the order of the enum. Each row holds
  // the first value that is no longer green and the first that is no longer orange: with {50,
  // 100}, 49 is green, 50 is orange and 100 is red. A negative value is red.
  static const int limits[][2] = {{100, 250}, {50, 100}, {1, 2}};
  const int* l = limits[type];
  if (value >= 0 && value < l[0]) return HSmb::kGreen;
  if (value >= 0 && value < l[1]) return HSmb::kOrange;
  return HSmb::kRed;
}

void HSmbQOEInfoWidget::UpdateQOEData(const std::string& qoeData)
{
  HVellum::Value root;
  // Text that cannot be parsed leaves all the figures as they were.
  if (!root.Parse(qoeData)) {
    HSLOG(HLOG_ERROR, "QOE Data Parse fail.");
    return;
  }
  using Update = void (HSmbQOEInfoWidget::*)(int);
  // Pairs a key with the method that shows it, so the integer figures share one test for presence
  // and one for range. A member that is empty is skipped and its cell keeps the last text.
  static const std::pair<const char*, Update> integerFigures[] = {
      {"downTraffic", &HSmbQOEInfoWidget::UpdateDownTraffic},
      {"e2eRtt", &HSmbQOEInfoWidget::UpdateE2EDelay},
      {"fps", &HSmbQOEInfoWidget::UpdateFps},
      {"netJitter", &HSmbQOEInfoWidget::UpdateNetworkJitter},
      {"netLatency", &HSmbQOEInfoWidget::UpdateNetworkLatency},
      {"upTraffic", &HSmbQOEInfoWidget::UpdateUpTraffic},
  };
  for (const auto& [key, update] : integerFigures) {
    const HVellum::Value& member = root[key];
    if (member.IsEmpty()) continue;
    const int64_t n = member.JsonValueToNumber();
    int value = static_cast<int>(n);
    // A figure beyond 32 bits is not available; wrapping it would show a wrong number.
    if (n > std::numeric_limits<int32_t>::max() || n < std::numeric_limits<int32_t>::min()) {
      // A delay of 3000000000 becomes 9999, which UpdateE2EDelay shows as "NA" and still reports
      // in its signal. Any other figure becomes -1, which the latency, jitter, frame-rate and
      // traffic methods show as "NA".
      value = (update == &HSmbQOEInfoWidget::UpdateE2EDelay && n > 0) ? 9999 : -1;
    }
    (this->*update)(value);
  }
  const HVellum::Value& loss = root["netPacketLossRate"];
  // Only a number is a loss rate; anything else leaves the figure as it was.
  if (!loss.IsEmpty() && loss.IsNumber()) UpdateNetworkPacketLossRate(loss.JsonValueToDouble());
  const HVellum::Value& server = root["serverPayload"];
  // Turned back into text because the load methods, and the panel behind them, parse a record of
  // their own.
  if (!server.IsEmpty() && server.IsObject()) UpdateCloudPayload(server.ToString());
  const HVellum::Value& client = root["clientPayload"];
  if (!client.IsEmpty() && client.IsObject()) UpdateDevicePayload(client.ToString());
  update();
  adjustSize();
}

void HSmbQOEInfoWidget::UpdateE2EDelay(int value)
{
  // Zero or less is no measurement: the cell keeps its text and no signal is sent.
  if (value <= 0) return;
  // The largest delay shown as a number is 9998. A value of 12000 is clamped to 9999, so the cell
  // shows "NA" while the signal carries 9999.
  const int clamped = value < 10000 ? value : 9999;
  if (value >= 9999) {
    ui->e2eDelayDataLabel->setText(NotAvailableText());
  } else {
    ui->e2eDelayDataLabel->setText(FigureText(Color(clamped, E2E_DELAY), QString::number(clamped), " ms"));
  }
  emit UpdateE2EDelaySignal(clamped);
}

void HSmbQOEInfoWidget::UpdateDelay(QLabel* label, int value)
{
  // Zero keeps the last figure, while a negative value replaces it with "NA".
  if (value == 0) return;
  if (value < 0) {
    label->setText(NotAvailableText());
    return;
  }
  label->setText(FigureText(Color(value, NETWORK_DELAY), QString::number(value), " ms"));
}

void HSmbQOEInfoWidget::UpdateNetworkLatency(int value) { UpdateDelay(ui->netLatencyDataLabel, value); }

void HSmbQOEInfoWidget::UpdateNetworkJitter(int value) { UpdateDelay(ui->netJitterDataLabel, value); }

void HSmbQOEInfoWidget::UpdateFps(int value)
{
  // Follows the same rule for zero and negative values as the delays, but a valid frame rate has
  // no limits and is set without a colour.
  if (value == 0) return;
  ui->fpsDataLabel->setText(value < 0 ? NotAvailableText() : QString::number(value) + " FPS");
}

void HSmbQOEInfoWidget::UpdateTraffic(QLabel* label, int value)
{
  if (value == 0) return;
  if (value < 0) {
    label->setText(NotAvailableText());
    return;
  }
  std::string unit = "bps";
  // The unit is read after this call, so the number is paired with whatever unit the conversion
  // leaves in the string.
  const double scaled = HSharedUIInfo::TrafficValueConvert(value, unit);
  label->setText(QString::number(scaled, 'f', 1) + ' ' + QString::fromStdString(unit));
}

void HSmbQOEInfoWidget::UpdateUpTraffic(int value) { UpdateTraffic(ui->upTrafficDataLabel, value); }

void HSmbQOEInfoWidget::UpdateDownTraffic(int value) { UpdateTraffic(ui->downTrafficDataLabel, value); }

void HSmbQOEInfoWidget::UpdateNetworkPacketLossRate(double value)
{
  QLabel* label = ui->netPacketLossRateDataLabel;
  // A fraction above one is no loss rate either.
  if (value <= -HSmb::kEpsilon || value == 1.0 || value > 1.0 + HSmb::kEpsilon) {
    label->setText(NotAvailableText());
    return;
  }
  if (std::fabs(value - 1.0) <= HSmb::kEpsilon) return;
  // The value is a fraction, but the limits are whole percents, and the cast drops what follows
  // the point. A rate of 0.015 becomes 1.5, is judged as 1 against the limits {1, 2}, and reads
  // "1.5%" in orange.
  const double percent = value * 100;
  label->setText(FigureText(Color(static_cast<int>(percent), PACKET_LOSS), QString::number(percent, 'f', 1), "%"));
}

// Rates a record by the worst of its three loads: low processor and graphics load with memory
// above its medium limit gives "mediums" in orange. The text key is the result and the colour
// comes back through the reference.
QString HSmbQOEInfoWidget::PayLoadLevel(const std::string& loadRecord, QString& colour)
{
  const HVellum::Value record(loadRecord);
  auto level = [](double value, const HSmb::UsageLimit& limit) {
    // The higher limit is tested first, since a value above it is above the medium one too. A
    // value equal to a limit has not passed it.
    if (value - limit.high > HSmb::kEpsilon) return 2;
    if (value - limit.medium > HSmb::kEpsilon) return 1;
    return 0;
  };
  const int l = std::max({level(record["cpuUsage"].JsonValueToDouble(), HSmb::USAGE.cpu),
                          level(record["memUsage"].JsonValueToDouble(), HSmb::USAGE.mem),
                          level(record["gpuUsage"].JsonValueToDouble(), HSmb::USAGE.gpu)});
  // Both arrays are indexed by the level, 0 to 2, so their entries must stay in step.
  static const char* keys[] = {"low", "mediums", "high"};
  static const char* colours[] = {HSmb::kGreen, HSmb::kOrange, HSmb::kRed};
  colour = colours[l];
  return keys[l];
}

void HSmbQOEInfoWidget::UpdatePayload(QLabel* label, HSmbPayLoadWidget* panel, const std::string& loadRecord)
{
  QString colour;
  const QString key = PayLoadLevel(loadRecord, colour);
  const HVellum::Value record(loadRecord);
  // A processor load of -1 makes the whole figure unavailable, even if the record has memory or
  // graphics load.
  if (record["cpuUsage"].JsonValueToNumber() == -1) {
    label->setText(NotAvailableText());
  } else {
    label->setText(FigureText(colour, m_info->Text(key, "HSmbQOEInfoWidget"), ""));
  }
  // Done in both cases, so a record without processor load also clears the panel's m_hasData and
  // keeps it from opening.
  panel->UpdatePayLoadData(loadRecord);
}

void HSmbQOEInfoWidget::UpdateCloudPayload(const std::string& loadRecord)
{
  UpdatePayload(ui->cloudPayloadDataLabel, m_cloudPayLoadWidget, loadRecord);
}

void HSmbQOEInfoWidget::UpdateDevicePayload(const std::string& loadRecord)
{
  UpdatePayload(ui->devicePayloadDataLabel, m_devicePayLoadWidget, loadRecord);
}

void HSmbQOEInfoWidget::UpdateScreenResolution()
{
  const tagHSharedScreenInfo layout = m_info->ScreenInfo();
  // Hiding the cells first removes those of screens that are no longer in the list; ShowScreenInfo
  // brings back the rest.
  for (QWidget* cell : ui->screenWidget) cell->hide();
  // Capped so that a larger count cannot take the loop past kHSharedMaxScreens entries.
  const int n = std::min(layout.count, kHSharedMaxScreens);
  for (int i = 0; i < n; ++i) ShowScreenInfo(layout.details[i]);
}

void HSmbQOEInfoWidget::ShowScreenInfo(const tagHSharedScreenDetail& monitor)
{
  // The id, not the position in the list, picks the cell: a screen with id 2 fills "screen3" even
  // if it is listed first. An id outside the range is skipped, since it indexes the arrays below.
  if (monitor.screenId < 0 || monitor.screenId >= kHSharedMaxScreens) return;
  const int i = monitor.screenId;
  ui->screenDataLabel[i]->setText(QString("%1 x %2").arg(monitor.w).arg(monitor.h));
  ui->screenWidget[i]->show();
  adjustSize();
}

// Gives Show() the area to centre in. Most session types use the show rectangle; a
// kRemoteAppSession uses the screen that holds the cursor, or the first one listed if none does.
QRect HSmbQOEInfoWidget::ShowAreas()
{
  if (m_info->SessionType() != kRemoteAppSession) return m_info->ShowRect();
  const tagHSharedScreenInfo layout = m_info->ScreenInfo();
  const QPoint cursor = QCursor::pos();
  const int n = std::min(layout.count, kHSharedMaxScreens);
  for (int i = 0; i < n; ++i) {
    const tagHSharedScreenDetail& d = layout.details[i];
    const QRect r(d.x, d.y, d.w, d.h);
    if (r.contains(cursor)) return r;
  }
  const tagHSharedScreenDetail& first = layout.details[0];
  return QRect(first.x, first.y, first.w, first.h);
}

void HSmbQOEInfoWidget::Show()
{
  if (!m_isReadyMove) {
    const QRect area = ShowAreas();
    // The area's right() minus left() is its width less one, so one is taken from the window's
    // width as well. An area 1920 wide and a window 400 wide leave (1919 - 399) / 2 = 760 pixels
    // on the left.
    move(area.left() + ((area.right() - area.left()) - (width() - 1)) / 2,
         area.top() + ((area.bottom() - area.top()) - (height() - 1)) / 2);
  }
  show();
}

void HSmbQOEInfoWidget::mouseMoveEvent(QMouseEvent* event)
{
  // Without this check a pointer move with no button held could set m_isReadyMove, and Show()
  // would stop centring a window that nobody has dragged.
  if (!m_pressed) return;
  m_isReadyMove = true;
  HUIBaseWidget::mouseMoveEvent(event);
  update();
}

void HSmbQOEInfoWidget::UpdateMoveRect(const QPoint& pressPoint)
{
  if (m_info->SessionType() != kRemoteAppSession) {
    HUIBaseWidget::UpdateMoveRect(pressPoint);
    return;
  }
  const QPoint leftmost = m_info->LeftmostScreenPos();
  const tagHSharedScreenInfo layout = m_info->ScreenInfo();
  // For a kRemoteAppSession the rectangle starts at the leftmost screen and has the size of the
  // whole layout, in place of the one the base class works out.
  m_moveRect = QRect(leftmost, QSize(layout.screenRect.w, layout.screenRect.h));
}

bool HSmbQOEInfoWidget::eventFilter(QObject* watched, QEvent* event)
{
  if ((watched == ui->cloudPayloadDataLabel || watched == ui->devicePayloadDataLabel) &&
      (event->type() == QEvent::Enter || event->type() == QEvent::Leave)) {
    SetPayloadWidgetVisible(watched, event->type());
  }
  // Handed on even after a panel has been opened or closed, so the base class decides whether the
  // label still receives the event.
  return HUIBaseWidget::eventFilter(watched, event);
}

void HSmbQOEInfoWidget::SetPayloadWidgetVisible(QObject* label, int eventType)
{
  QWidget* cell = nullptr;
  HSmbPayLoadWidget* panel = nullptr;
  if (label == ui->cloudPayloadDataLabel) {
    cell = ui->cloudPayloadWidget;
    panel = m_cloudPayLoadWidget;
  } else if (label == ui->devicePayloadDataLabel) {
    cell = ui->devicePayloadWidget;
    panel = m_devicePayLoadWidget;
  } else {
    return;
  }
  // The cells are direct children of this window, so their pos() can be mapped by it. The anchor
  // is the whole cell and not the label, which puts the panel below the caption instead of over
  // it.
  const QRect anchor(mapToGlobal(cell->pos()), cell->size());
  panel->SetVisible(eventType == QEvent::Enter, anchor);
}
