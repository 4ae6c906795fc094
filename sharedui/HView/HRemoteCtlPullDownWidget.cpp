/*
 * Builds the remote-control panel and turns its check boxes and radio buttons into stored
 * collaboration state, messages and metrics. A user's change enters through a slot, which reads
 * the collaboration info, alters one field, writes it back and then tells HSharedMsgProcess.
 * Filling the panel from the stored state is kept silent by signal blockers, and the publisher's
 * state is announced separately by InitMsgNotify. The two radio buttons exclude each other, so one
 * handler on the share button covers both modes. Allowing control again puts the mode back to
 * seizing, which runs that handler from inside the check box's own slot.
 */
#include "HRemoteCtlPullDownWidget.h"

#include <QApplication>
#include <QSignalBlocker>
#include <QSpacerItem>

#include "HSharedMetrics.h"
#include "HSharedMsgProcess.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "HRemoteCtlPullDownWidget"
#include "HSharedLog.h"

namespace {

// Every participant on the module bus.
constexpr int kAllEndPoints = 255;

// Makes one row of the panel: a widget owned by the form, with a horizontal layout handed back
// through the out parameter so that the caller can fill it. The row has no margins of its own, so
// its contents line up with the form's margins.
QWidget* Row(QWidget* form, QVBoxLayout* into, const char* name, QHBoxLayout** layout, const char* layoutName)
{
  auto* w = new QWidget(form);
  w->setObjectName(name);
  *layout = new QHBoxLayout(w);
  (*layout)->setObjectName(layoutName);
  (*layout)->setSpacing(6);
  (*layout)->setContentsMargins(0, 0, 0, 0);
  into->addWidget(w);
  return w;
}

// The family name is given as UTF-8 bytes, so it does not depend on the encoding in which the
// source is read.
QFont ModeFont()
{
  QFont f;
  f.setFamily(QString::fromUtf8("\xe5\xbe\xae\xe8\xbd\xaf\xe9\x9b\x85\xe9\xbb\x91"));
  f.setPointSize(10);
  return f;
}

}  // namespace

// Both radio buttons get modelWidget as parent. Qt makes radio buttons with the same parent
// exclude each other, and the slots rely on this; moving one to another row would break the
// pairing.
void Ui_HRemoteCtlPullDownWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HRemoteCtlPullDownWidget");
  form->resize(272, 125);
  form->setWindowTitle(QApplication::translate("HRemoteCtlPullDownWidget", "HRemoteCtlPullDownWidget"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(6);
  verticalLayout->setContentsMargins(14, 9, 14, 9);

  remoteCtlWidget = Row(form, verticalLayout, "remoteCtlWidget", &horizontalLayout, "horizontalLayout");
  remoteCtlCheckBox = new QCheckBox(remoteCtlWidget);
  remoteCtlCheckBox->setObjectName("remoteCtlCheckBox");
  remoteCtlCheckBox->setMinimumSize(0, 16);
  remoteCtlCheckBox->setMaximumSize(16777215, 16);
  remoteCtlCheckBox->setChecked(true);
  horizontalLayout->addWidget(remoteCtlCheckBox);
  horizontalLayout->addItem(new QSpacerItem(187, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));

  modelWidget = Row(form, verticalLayout, "modelWidget", &horizontalLayout2, "horizontalLayout2");
  modeLabel = new QLabel(modelWidget);
  modeLabel->setObjectName("modeLabel");
  modeLabel->setFont(ModeFont());
  horizontalLayout2->addWidget(modeLabel);
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  seizeRadioButton = new QRadioButton(modelWidget);
  seizeRadioButton->setObjectName("seizeRadioButton");
  seizeRadioButton->setMinimumSize(0, 16);
  seizeRadioButton->setMaximumSize(16777215, 16);
  seizeRadioButton->setFont(ModeFont());
  // Checked here, before Init, so the pair starts with exactly one choice made; InitUIState later
  // applies the stored mode.
  seizeRadioButton->setChecked(true);
  horizontalLayout2->addWidget(seizeRadioButton);
  horizontalLayout2->addItem(new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  shareRadioButton = new QRadioButton(modelWidget);
  shareRadioButton->setObjectName("shareRadioButton");
  shareRadioButton->setMinimumSize(0, 16);
  shareRadioButton->setMaximumSize(16777215, 16);
  shareRadioButton->setFont(ModeFont());
  horizontalLayout2->addWidget(shareRadioButton);

  cursorCtlWidget = Row(form, verticalLayout, "cursorCtlWidget", &horizontalLayout3, "horizontalLayout3");
  cursorCtlCheckBox = new QCheckBox(cursorCtlWidget);
  cursorCtlCheckBox->setObjectName("cursorCtlCheckBox");
  cursorCtlCheckBox->setChecked(true);
  horizontalLayout3->addWidget(cursorCtlCheckBox);
  horizontalLayout3->addItem(new QSpacerItem(196, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
}

HRemoteCtlPullDownWidget::HRemoteCtlPullDownWidget(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HRemoteCtlWidget.qss")), m_ui(new Ui_HRemoteCtlPullDownWidget)
{
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  // Flags and sheet before the children: each child is styled once, as it is made.
  InitStyleSheet();
  // Fills the pointers in m_ui. It must come before Init, whose hooks read the widgets through
  // them.
  m_ui->setupUi(this);
  Init();
}

HRemoteCtlPullDownWidget::~HRemoteCtlPullDownWidget()
{
  // Frees just the struct of pointers. The widgets are children of this panel, and Qt deletes them
  // with it.
  delete m_ui;
}

void HRemoteCtlPullDownWidget::SetParentButton(void* button)
{
  // A void pointer carries no type and the cast cannot check it, so the caller must pass a live
  // QAbstractButton. The button stays the caller's.
  m_parentButton = static_cast<QAbstractButton*>(button);
}

// Does nothing until SetParentButton has been called. setChecked does not emit clicked, so marking
// the toolbar button this way sends no seize request.
void HRemoteCtlPullDownWidget::CheckParentButton()
{
  if (m_parentButton != nullptr) m_parentButton->setChecked(true);
}

void HRemoteCtlPullDownWidget::InitParameter()
{
  m_opacity = 0.6;
}

// Text in languages other than Chinese gets a wider panel: with control enabled it is 380 by 108
// instead of 280 by 108. Both sizes are kept, as UpdateUI switches between them whenever the check
// box changes.
void HRemoteCtlPullDownWidget::InitUISize()
{
  const bool zh = m_languageType == HLANG_CHINESE;
  m_enabledSize = zh ? QSize(280, 108) : QSize(380, 108);
  m_disabledSize = zh ? QSize(160, 76) : QSize(190, 76);
  setContentsMargins(m_margin, m_margin, m_margin, m_margin);
  setFixedSize(m_info->CollaborationInfo().isRemoteCtlEnable ? m_enabledSize : m_disabledSize);
  // Comes after the general choice because the last setFixedSize wins: a subscriber with Chinese
  // text gets 138 by 44, whatever the stored switch says.
  if (m_role == HROLE_SUBSCRIBER) setFixedSize(zh ? QSize(138, 44) : QSize(190, 44));
}

void HRemoteCtlPullDownWidget::InitShowText()
{
  const QString sec = QStringLiteral("HRemoteCtlPullDownWidget");
  m_ui->remoteCtlCheckBox->setText(m_info->Text("remoteCtl", sec));
  m_ui->modeLabel->setText(m_info->Text("remoteModel", sec));
  m_ui->shareRadioButton->setText(m_info->Text("shareModel", sec));
  m_ui->seizeRadioButton->setText(m_info->Text("seizeModel", sec));
  m_ui->cursorCtlCheckBox->setText(m_info->Text("showCursorCtl", sec));
}

void HRemoteCtlPullDownWidget::InitConnect()
{
  // stateChanged also fires when code changes the box, not just the user, which is why InitUIState
  // blocks signals while it fills in the stored values.
  connect(m_ui->remoteCtlCheckBox, &QCheckBox::stateChanged, this,
          &HRemoteCtlPullDownWidget::RemoteCtlCheckBoxStateChangedSlot);
  connect(m_ui->cursorCtlCheckBox, &QCheckBox::stateChanged, this,
          &HRemoteCtlPullDownWidget::CursorCtlCheckBoxStateChangedSlot);
  // The share button alone is connected. Choosing seize unchecks share, which emits
  // toggled(false), so each change of mode is handled once; connecting both buttons would handle
  // it twice.
  connect(m_ui->shareRadioButton, &QRadioButton::toggled, this, &HRemoteCtlPullDownWidget::ShareRadioButtonToggledSlot);
  HSharedMsgProcess* msg = HSharedMsgProcess::GetInstance();
  connect(this, &HRemoteCtlPullDownWidget::ChangedRemoteCtlStateSignal, msg,
          &HSharedMsgProcess::NotifyChangedRemoteCtlState);
  connect(this, &HRemoteCtlPullDownWidget::SetRemoteCtlPermissionSignal, msg, &HSharedMsgProcess::NotifyInputSetPermission);
  connect(this, &HRemoteCtlPullDownWidget::ToggledShareRadioButtonSignal, msg, &HSharedMsgProcess::NotifyInputControlMode);
}

void HRemoteCtlPullDownWidget::InitUIState()
{
  const _HCollaborationInfo info = m_info->CollaborationInfo();
  HSLOG(HLOG_INFO, "inputMode is: %d", static_cast<int>(info.inputMode));
  {
    // The stored state is shown, not announced: nothing is sent or stored while
    // the panel is built; the publisher's InitMsgNotify announces it once.
    const QSignalBlocker b1(m_ui->remoteCtlCheckBox);
    const QSignalBlocker b2(m_ui->seizeRadioButton);
    const QSignalBlocker b3(m_ui->shareRadioButton);
    m_ui->remoteCtlCheckBox->setChecked(info.isRemoteCtlEnable);
    // Unchecking the checked button of an exclusive pair is ignored by Qt. For a stored share mode
    // this line therefore changes nothing, and the next one checks share and so unchecks seize.
    m_ui->seizeRadioButton->setChecked(info.inputMode == HINPUT_SEIZE_MODE);
    m_ui->shareRadioButton->setChecked(info.inputMode != HINPUT_SEIZE_MODE);
  }
  m_ui->modelWidget->setVisible(info.isRemoteCtlEnable);
  if (!info.isRemoteCtlEnable) setFixedSize(m_disabledSize);
  m_ui->cursorCtlCheckBox->setEnabled(info.inputMode != HINPUT_SHARE_MODE);
  m_ui->cursorCtlWidget->hide();
  if (m_role == HROLE_SUBSCRIBER) {
    m_ui->remoteCtlWidget->hide();
    m_ui->modelWidget->hide();
  }
}

void HRemoteCtlPullDownWidget::InitOther()
{
  // Keeps the start-up announcement to the publisher; a subscriber building the panel sends
  // nothing from here.
  if (m_role == HROLE_PUBLISHER) InitMsgNotify();
}

// For a publisher, sends the stored permission and input mode and records both as metrics. For a
// subscriber it passes the stored operator to the interface instead. Other roles do nothing.
void HRemoteCtlPullDownWidget::InitMsgNotify()
{
  const _HCollaborationInfo info = m_info->CollaborationInfo();
  if (m_role == HROLE_SUBSCRIBER) {
    _HJoiner op;
    // The collaboration info holds the operator's end point and name but the role is not taken
    // from it, so it is set to none.
    op.role = HROLE_NONE;
    op.endPoint = info.operatorEndPoint;
    op.username = info.operatorUsername;
    HSharedMsgProcess::GetInstance()->NotifyUiQtCurrentOperator(op);
    return;
  }
  if (m_role != HROLE_PUBLISHER) return;
  emit SetRemoteCtlPermissionSignal(info.isRemoteCtlEnable, kAllEndPoints);
  emit ToggledShareRadioButtonSignal(info.inputMode);
  HSharedMetrics* metrics = HSharedMetrics::GetInstance();
  metrics->DoSharedMetrics(HSHARED_METRICS_REMOTE_CTL_SWITCH, info.isRemoteCtlEnable ? "open" : "close");
  metrics->DoSharedMetrics(HSHARED_METRICS_INPUT_MODE, info.inputMode == HINPUT_SHARE_MODE ? "SHARE_MODE" : "SEIZE_MODE");
}

// Shows the mode row and picks the matching panel size. It is called by the check box slot after
// the new permission has been stored.
void HRemoteCtlPullDownWidget::UpdateUI(bool allowed)
{
  m_ui->modelWidget->setVisible(allowed);
  // With allowed true this returns the mode to seize. If share was checked, its toggled(false)
  // runs ShareRadioButtonToggledSlot before this call returns. With allowed false it changes
  // nothing, since Qt keeps the checked button of an exclusive pair checked.
  m_ui->seizeRadioButton->setChecked(allowed);
  setFixedSize(allowed ? m_enabledSize : m_disabledSize);
}

void HRemoteCtlPullDownWidget::RemoteCtlCheckBoxStateChangedSlot(int state)
{
  // The state is a Qt::CheckState as an int, in which 0 is unchecked.
  const bool allowed = state != 0;
  _HCollaborationInfo info = m_info->CollaborationInfo();
  CheckParentButton();
  info.isRemoteCtlEnable = allowed;
  // Must be stored before UpdateUI, whose radio change may run the share slot. That slot reads the
  // info afresh and writes it back, so it has to find the new permission there. Writing this local
  // copy again after UpdateUI would undo the mode stored by that slot.
  m_info->SetCollaborationInfo(info);
  // Either way of switching hands control back to the publisher.
  HSharedMsgProcess::GetInstance()->NotifyUiQtCurrentOperator(m_info->Publisher());
  UpdateUI(allowed);
  emit SetRemoteCtlPermissionSignal(allowed, kAllEndPoints);
  HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_REMOTE_CTL_SWITCH, allowed ? "open" : "close");
  emit ChangedRemoteCtlStateSignal(allowed, HINPUT_SEIZE_MODE);
}

// Runs for a click on either radio button and also when UpdateUI resets the mode. checked
// describes the share button, so false means seize.
void HRemoteCtlPullDownWidget::ShareRadioButtonToggledSlot(bool checked)
{
  _HCollaborationInfo info = m_info->CollaborationInfo();
  const HInputMode mode = checked ? HINPUT_SHARE_MODE : HINPUT_SEIZE_MODE;
  info.inputMode = mode;
  m_info->SetCollaborationInfo(info);
  CheckParentButton();
  // Going back to seize makes the publisher the operator again; entering share mode leaves the
  // operator as it was.
  if (mode == HINPUT_SEIZE_MODE) HSharedMsgProcess::GetInstance()->NotifyUiQtCurrentOperator(m_info->Publisher());
  m_ui->cursorCtlCheckBox->setEnabled(mode != HINPUT_SHARE_MODE);
  emit ToggledShareRadioButtonSignal(mode);
  HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_INPUT_MODE, checked ? "SHARE_MODE" : "SEIZE_MODE");
  // Always reports control as allowed: the mode row is visible only while it is, and UpdateUI
  // changes the share button only when allowing it.
  emit ChangedRemoteCtlStateSignal(true, mode);
}

void HRemoteCtlPullDownWidget::CursorCtlCheckBoxStateChangedSlot(int state)
{
  HSharedMsgProcess::GetInstance()->NotifyUiQtCursorCtlShowEnable(state != 0);
  HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_REMOTE_CURSOR_SWITCH, state != 0 ? "open" : "close");
}

void HRemoteCtlPullDownWidget::UpdateCursorWidgetStatusSlot(const HInputMode& inputMode)
{
  // Applies the same rule as the share slot, for mode changes that reach the toolbar from another
  // participant: no cursor choice in share mode.
  m_ui->cursorCtlCheckBox->setEnabled(inputMode != HINPUT_SHARE_MODE);
}
