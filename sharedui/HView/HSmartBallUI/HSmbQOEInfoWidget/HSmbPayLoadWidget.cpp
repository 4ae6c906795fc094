/*
 * Shows processor, memory and graphics load as up to three rows of caption and value in a small
 * frameless window. UpdatePayLoadData stores the three figures of a record, and UpdateUI then
 * picks the visible rows and their colours. New data does not open the panel; SetVisible does,
 * once a record has brought processor load.
 */
#include "HSmbPayLoadWidget.h"

#include <QApplication>

#include "HSmbDefine.h"
#include "HVellum.h"

void Ui_HSmbPayLoadWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbPayLoadWidget");
  form->resize(170, 118);
  form->setWindowTitle(QApplication::translate("HSmbPayLoadWidget", "HSmbPayLoadWidget"));
  gridLayout = new QGridLayout(form);
  gridLayout->setObjectName("gridLayout");
  gridLayout->setSpacing(8);
  gridLayout->setContentsMargins(12, 12, 12, 12);
  // Each row holds the addresses of two label members, so a single loop can create the labels and
  // store them in the class.
  struct Row {
    QLabel** caption;
    const char* captionName;
    QLabel** value;
    const char* valueName;
  } rows[] = {{&cpuUsageTextLabel, "cpuUsageTextLabel", &cpuUsageDataLabel, "cpuUsageDataLabel"},
              {&memUsageTextLabel, "memUsageTextLabel", &memUsageDataLabel, "memUsageDataLabel"},
              {&gpuUsageTextLabel, "gpuUsageTextLabel", &gpuUsageDataLabel, "gpuUsageDataLabel"}};
  int r = 0;
  for (const Row& row : rows) {
    *row.caption = new QLabel(form);
    (*row.caption)->setObjectName(row.captionName);
    *row.value = new QLabel(form);
    (*row.value)->setObjectName(row.valueName);
    (*row.value)->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    gridLayout->addWidget(*row.caption, r, 0);
    gridLayout->addWidget(*row.value, r, 1);
    ++r;
  }
}

HSmbPayLoadWidget::HSmbPayLoadWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbPayLoadWidget.qss")), ui(new Ui_HSmbPayLoadWidget)
{
  ui->setupUi(this);
  // The Tool flag makes this a window of its own although it has a parent, which is why SetVisible
  // can place it in global coordinates. The parent still owns it.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

HSmbPayLoadWidget::~HSmbPayLoadWidget() { delete ui; }

void HSmbPayLoadWidget::InitParameter()
{
  m_xRadius = 8;
  m_yRadius = 8;
  m_blurEnabled = false;
  m_opacity = 0.8;
  m_bodyColor = QColor("#454754");
}

void HSmbPayLoadWidget::InitShowText()
{
  const QString sec = objectName();
  ui->cpuUsageTextLabel->setText(m_info->Text("cpu", sec));
  ui->memUsageTextLabel->setText(m_info->Text("mem", sec));
  ui->gpuUsageTextLabel->setText(m_info->Text("gpu", sec));
}

void HSmbPayLoadWidget::InitUIState()
{
  ui->gpuUsageTextLabel->hide();
  ui->gpuUsageDataLabel->hide();
  hide();
}

void HSmbPayLoadWidget::UpdatePayLoadData(const std::string& loadRecord)
{
  const HVellum::Value record(loadRecord);
  m_cpuUsage = record["cpuUsage"].JsonValueToDouble();
  m_memUsage = record["memUsage"].JsonValueToDouble();
  m_gpuUsage = record["gpuUsage"].JsonValueToDouble();
  UpdateUI();
}

// A value equal to a limit belongs to the lower colour, because a difference of zero is below
// kEpsilon. With limits of 0.5 and 0.8, a value of 0.5 is green and 0.8 is orange.
QString HSmbPayLoadWidget::TextColor(const double& value, const double& medium, const double& high)
{
  if (value - medium < HSmb::kEpsilon) return HSmb::kGreen;
  if (value - high < HSmb::kEpsilon) return HSmb::kOrange;
  return HSmb::kRed;
}

void HSmbPayLoadWidget::UpdateUI()
{
  // Processor load alone decides whether the panel may open; memory or graphics load without it is
  // not enough.
  m_hasData = m_cpuUsage >= HSmb::kEpsilon;
  // A row is hidden for a zero as well as for the default of -1.
  const bool rows[] = {m_cpuUsage > HSmb::kEpsilon, m_memUsage > HSmb::kEpsilon, m_gpuUsage > HSmb::kEpsilon};
  QLabel* labels[][2] = {{ui->cpuUsageTextLabel, ui->cpuUsageDataLabel},
                         {ui->memUsageTextLabel, ui->memUsageDataLabel},
                         {ui->gpuUsageTextLabel, ui->gpuUsageDataLabel}};
  for (int i = 0; i < 3; ++i) {
    labels[i][0]->setVisible(rows[i]);
    labels[i][1]->setVisible(rows[i]);
  }
  // With no processor figure the texts stay as they were; the visibility of the rows has been
  // settled above.
  if (m_cpuUsage == -1.0) return;
  // The colour fills %1 and the number %2; the last percent sign has no digit after it and stays
  // as text. A processor load of 0.256 reads "25.60%".
  const QString format = QStringLiteral("<font color= %1>%2%</font>");
  const auto& u = HSmb::USAGE;
  ui->cpuUsageDataLabel->setText(
      format.arg(TextColor(m_cpuUsage, u.cpu.medium, u.cpu.high)).arg(QString::number(m_cpuUsage * 100, 'f', 2)));
  ui->memUsageDataLabel->setText(
      format.arg(TextColor(m_memUsage, u.mem.medium, u.mem.high)).arg(QString::number(m_memUsage * 100, 'f', 2)));
  ui->gpuUsageDataLabel->setText(
      format.arg(TextColor(m_gpuUsage, u.gpu.medium, u.gpu.high)).arg(QString::number(m_gpuUsage, 'f', 2)));
  update();
}

void HSmbPayLoadWidget::SetVisible(bool visible, const QRect& anchor)
{
  // A hide request always hides: a record without processor load must not
  // leave a shown panel stuck open.
  if (!visible) {
    hide();
    return;
  }
  // A panel that is already open is neither resized nor moved.
  if (!m_hasData || !isHidden()) return;
  // Comes before the move, because hidden rows change the width used for centring.
  adjustSize();
  // QRect::right() is left plus width minus one, so one is taken from the panel's width too. An
  // anchor at 100 that is 171 wide and a panel 121 wide give 100 + (170 - 120) / 2 = 125. The
  // panel starts on the first pixel row below the anchor.
  move(anchor.left() + ((anchor.right() - anchor.left()) - (width() - 1)) / 2, anchor.bottom() + 1);
  show();
}
