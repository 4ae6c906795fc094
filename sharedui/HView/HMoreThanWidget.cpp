/*
 * Builds a small fixed-size menu and turns its clicks into HSharedMsgProcess notifications. The
 * constructor applies the style sheet, creates the buttons and runs Init. The share-app button is
 * created but hidden in InitUIState, and InitUISize shortens the menu by that button's height, so
 * the two methods must change together. The settings and lock slots send their notification and
 * then hide the menu.
 */
#include "HMoreThanWidget.h"

#include "HSharedMsgProcess.h"

void Ui_HMoreThanWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HMoreThanWidget");
  form->resize(124, 108);
  form->setMinimumSize(124, 108);
  form->setMaximumSize(124, 108);
  form->setWindowTitle("HMorethanWidget");
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  // The heights add up exactly: three buttons of 32 plus 6 above and 6 below make 108.
  verticalLayout->setContentsMargins(0, 6, 0, 6);
  // Fixes each button at 124 by 32 and appends it to the layout, so the order of the calls is the
  // order on screen.
  auto make = [&](const char* name) {
    auto* b = new QPushButton(form);
    b->setObjectName(name);
    b->setMinimumSize(124, 32);
    b->setMaximumSize(124, 32);
    verticalLayout->addWidget(b);
    return b;
  };
  shareAppButton = make("shareAppButton");
  settingButton = make("settingButton");
  lockButton = make("lockButton");
}

HMoreThanWidget::HMoreThanWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HMoreThanWidget.qss"), m_ui(new Ui_HMoreThanWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Flags and sheet before the children: each child is styled once, as it is made.
  InitStyleSheet();
  m_ui->setupUi(this);
  Init();
}

HMoreThanWidget::~HMoreThanWidget()
{
  // Frees the pointer holder only; the buttons are children of this widget.
  delete m_ui;
}

void HMoreThanWidget::InitParameter()
{
  m_opacity = 0.6;
  m_defaultSize = QSize(124, 108);
  m_languageSize[HLANG_ENGLISH] = QSize(124, 108);
}

void HMoreThanWidget::InitUISize()
{
  // The base call comes first because the subtraction below works on the height it leaves. From
  // 108, taking off 32 gives 76, which is two buttons plus the 12 pixels of margin.
  HUIBaseWidget::InitUISize();
  for (QPushButton* b : {m_ui->shareAppButton, m_ui->settingButton, m_ui->lockButton}) b->setFixedWidth(124);
  setFixedHeight(height() - m_ui->shareAppButton->height());
}

void HMoreThanWidget::InitShowText()
{
  m_ui->shareAppButton->setText(m_info->Text("shareApp", "HMoreThanWidget"));
  m_ui->settingButton->setText(m_info->Text("setting", "HMoreThanWidget"));
  m_ui->lockButton->setText(m_info->Text("lock", "HMoreThanWidget"));
}

void HMoreThanWidget::InitConnect()
{
  connect(m_ui->shareAppButton, &QPushButton::clicked, this, &HMoreThanWidget::ClickedShareAppButtonSlot);
  connect(m_ui->settingButton, &QPushButton::clicked, this, &HMoreThanWidget::ClickedSettingButtonSlot);
  connect(m_ui->lockButton, &QPushButton::clicked, this, &HMoreThanWidget::ClickedLockButtonSlot);
}

void HMoreThanWidget::InitUIState()
{
  m_ui->shareAppButton->hide();
}

void HMoreThanWidget::ClickedShareAppButtonSlot() {}

void HMoreThanWidget::ClickedSettingButtonSlot()
{
  HSharedMsgProcess::GetInstance()->NotifyTopMenuShowSettingMenu();
  hide();
}

void HMoreThanWidget::ClickedLockButtonSlot()
{
  // Locking goes out as a Ctrl+Alt+Del notification; the menu locks nothing itself.
  HSharedMsgProcess::GetInstance()->NotifyTopMenuCtrlAltDel();
  hide();
}
