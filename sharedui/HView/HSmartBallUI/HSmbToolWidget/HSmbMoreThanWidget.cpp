/*
 * Builds a three-button menu window and turns each click into a message, after which the window
 * hides. Init runs at the end of the constructor, once setupUi has created the buttons that the
 * Init steps fill with text, set and connect. The window also hides when it loses activation, so
 * whoever opens it has to activate it as well as show it.
 */
#include "HSmbMoreThanWidget.h"

#include <QApplication>
#include <QEvent>

#include "HSharedMsgProcess.h"
#include "HUiPortal.h"

namespace {
constexpr int kFloatingBallOption = 19;
constexpr int kOldTopMenu = 0;
}  // namespace

void Ui_HSmbMoreThanWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbMoreThanWidget");
  // Three buttons of 48 plus margins of 4 above and below give 3 * 48 + 8 = 152; the width is 192
  // + 8 = 200.
  form->resize(200, 152);
  form->setMinimumSize(200, 152);
  form->setMaximumSize(200, 152);
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(4, 4, 4, 4);
  struct Entry {
    QPushButton** button;
    const char* name;
  } entries[] = {{&ctrlAltDelButton, "ctrlAltDelButton"},
                 {&windowedButton, "windowedButton"},
                 {&backOldVersionButton, "backOldVersionButton"}};
  // Table order is the order from top to bottom, and each new button is written back through the
  // address of its member.
  for (const Entry& e : entries) {
    *e.button = new QPushButton(form);
    (*e.button)->setObjectName(e.name);
    (*e.button)->setMinimumSize(192, 48);
    (*e.button)->setMaximumSize(16777215, 48);
    verticalLayout->addWidget(*e.button);
  }
  windowedButton->setCheckable(true);
  retranslateUi(form);
  // Binds slots named in Qt's on_object_signal pattern; the slots of this class are named
  // otherwise and are connected in InitConnect.
  QMetaObject::connectSlotsByName(form);
}

void Ui_HSmbMoreThanWidget::retranslateUi(QWidget* form)
{
  form->setWindowTitle(QApplication::translate("HSmbMoreThanWidget", "HMorethanWidget"));
  ctrlAltDelButton->setText(QString());
  windowedButton->setText(QString());
  backOldVersionButton->setText(QString());
}

HSmbMoreThanWidget::HSmbMoreThanWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbMoreThanWidget.qss")), ui(new Ui_HSmbMoreThanWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  ui->setupUi(this);
  Init();
}

HSmbMoreThanWidget::~HSmbMoreThanWidget() { delete ui; }

void HSmbMoreThanWidget::InitParameter()
{
  m_xRadius = 16;
  m_yRadius = 16;
  m_bodyColor = QColor("#80373745");
  // Without the windowed entry one row of 48 drops out: 152 - 48 = 104.
  const int height = m_info->IsSupportWindowed() ? 152 : 104;
  m_defaultSize = QSize(200, height);
  m_languageSize[HLANG_ENGLISH] = QSize(270, height);
}

void HSmbMoreThanWidget::InitShowText()
{
  const QString sec = objectName();
  ui->ctrlAltDelButton->setText(m_info->Text("ctrlAltDel", sec));
  ui->windowedButton->setText(m_info->Text("fullScreenOrWindowed", sec));
  ui->backOldVersionButton->setText(m_info->Text("backOldVersion", sec));
}

void HSmbMoreThanWidget::InitUIState()
{
  ui->windowedButton->setVisible(m_info->IsSupportWindowed());
  // Checked stands for windowed, hence the negation here and in ChangeScreenStatusSlot.
  ui->windowedButton->setChecked(!m_info->IsFullScreen());
}

void HSmbMoreThanWidget::InitConnect()
{
  connect(ui->ctrlAltDelButton, &QPushButton::clicked, this, &HSmbMoreThanWidget::ClickedCtrlAltDelButtonSlot);
  connect(ui->windowedButton, &QPushButton::clicked, this, &HSmbMoreThanWidget::ClickedWindowedButtonSlot);
  connect(ui->backOldVersionButton, &QPushButton::clicked, this,
          &HSmbMoreThanWidget::ClickedBackOldVersionButtonSlot);
}

// setChecked does not emit clicked, so following a screen change here cannot send the toggle
// message again.
void HSmbMoreThanWidget::ChangeScreenStatusSlot(bool isFullScreen) { ui->windowedButton->setChecked(!isFullScreen); }

void HSmbMoreThanWidget::ClickedCtrlAltDelButtonSlot()
{
  HSharedMsgProcess::GetInstance()->NotifyTopMenuCtrlAltDel();
  hide();
}

void HSmbMoreThanWidget::ClickedWindowedButtonSlot()
{
  HSharedMsgProcess::GetInstance()->NotifyUiQtFullScreenWidget();
  hide();
}

// Stores the choice in m_info and in the client configuration before the signal asks for the
// ball's widgets to be hidden, so receivers connected directly already see the new setting.
void HSmbMoreThanWidget::ClickedBackOldVersionButtonSlot()
{
  HSharedMsgProcess::GetInstance()->NotifyTopMenuToggleUI();
  hide();
  m_info->SetUseSmartBall(0);
  SetKrxClientConfig(kFloatingBallOption, kOldTopMenu);
  emit HideSmartBallAllWidgetSignal(true);
}

void HSmbMoreThanWidget::changeEvent(QEvent* event)
{
  // Activation changes arrive both on gaining and on losing it; the isActiveWindow test keeps the
  // menu open when it has just been activated.
  if (event->type() == QEvent::ActivationChange && isVisible() && !isActiveWindow()) hide();
  HUIBaseWidget::changeEvent(event);
}
