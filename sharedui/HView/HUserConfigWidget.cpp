/*
 * Builds the settings dialog in code, fills it from the stored configuration and saves it in the
 * background. A click on save turns the controls into JSON, numbers the save, starts the worker
 * and hides the dialog at once. The answer comes back through SaveAnswered, which decides whether
 * that JSON may replace the stored configuration and then signals the result slot. The slot shows
 * the tip, updates the store and refills the controls, so after each answer the form shows what is
 * stored. Cancel and close refill the form in the same way, which drops unsaved edits.
 */
#include "HUserConfigWidget.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QSpacerItem>

#include "HSharedMsgProcess.h"
#include "HSharedRequest.h"

#undef HSHARED_LOG_SOURCE
// Has to be defined before HSharedLog.h is included; the #undef above clears a value left by an
// earlier header.
#define HSHARED_LOG_SOURCE "HUserConfigWidget"
#include "HSharedLog.h"

namespace {

// Expands sideways only, pushing its neighbours in a row apart; the layout that receives the item
// owns it.
QSpacerItem* Spacer() { return new QSpacerItem(40, 20, QSizePolicy::Expanding, QSizePolicy::Minimum); }

// The parent owns the new widget, and the object name is what a style sheet can select it by.
template <class W>
W* Named(QWidget* parent, const char* name)
{
  auto* w = new W(parent);
  w->setObjectName(name);
  return w;
}

// Pins the height to 18 by equal minimum and maximum, while 16777215, Qt's largest widget size,
// leaves the width free.
template <class W>
W* Fixed18(QWidget* parent, const char* name)
{
  W* w = Named<W>(parent, name);
  w->setMinimumSize(0, 18);
  w->setMaximumSize(16777215, 18);
  return w;
}

// The layout starts without a parent, so the caller must add it to another layout, which then
// takes ownership.
QVBoxLayout* Column(const char* name, int spacing)
{
  auto* l = new QVBoxLayout();
  l->setObjectName(name);
  l->setSpacing(spacing);
  return l;
}

}  // namespace

// Creates all widgets as children of form, so form deletes them; the pointers kept here do not own
// anything. Rows and columns are added to verticalLayout6 from top to bottom, and that order fixes
// the index used by setStretch at the end.
void Ui_HUserConfigWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HUserConfigWidget");
  form->resize(396, 487);
  form->setWindowTitle(QApplication::translate("HUserConfigWidget", "Form"));
  verticalLayout6 = new QVBoxLayout(form);
  verticalLayout6->setObjectName("verticalLayout6");
  verticalLayout6->setSpacing(24);
  verticalLayout6->setContentsMargins(24, 24, 24, 24);

  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  userConfigLabel = Named<QLabel>(form, "userConfigLabel");
  horizontalLayout->addWidget(userConfigLabel);
  horizontalLayout->addItem(Spacer());
  closeButton = Named<QPushButton>(form, "closeButton");
  closeButton->setMinimumSize(16, 16);
  closeButton->setMaximumSize(16, 16);
  closeButton->setCheckable(false);
  horizontalLayout->addWidget(closeButton);
  verticalLayout6->addLayout(horizontalLayout);

  verticalLayout5 = Column("verticalLayout5", 8);
  themeLabel = Named<QLabel>(form, "themeLabel");
  themeEdit = Named<QLineEdit>(form, "themeEdit");
  themeEdit->setMinimumSize(0, 32);
  themeEdit->setMaximumSize(16777215, 32);
  themeEdit->setContextMenuPolicy(Qt::NoContextMenu);
  verticalLayout5->addWidget(themeLabel);
  verticalLayout5->addWidget(themeEdit);
  verticalLayout6->addLayout(verticalLayout5);

  verticalLayout = Column("verticalLayout", 6);
  horizontalLayout4 = new QHBoxLayout();
  horizontalLayout4->setObjectName("horizontalLayout4");
  {
    // Reads the current margins first so that only the bottom one changes, to 6.
    int l, t, r, b;
    horizontalLayout4->getContentsMargins(&l, &t, &r, &b);
    horizontalLayout4->setContentsMargins(l, t, r, 6);
  }
  loginLabel = Named<QLabel>(form, "loginLabel");
  tipsLabel = Named<QLabel>(form, "tipsLabel");
  tipsLabel->setMinimumSize(16, 16);
  tipsLabel->setMaximumSize(16, 16);
  horizontalLayout4->addWidget(loginLabel);
  horizontalLayout4->addWidget(tipsLabel);
  horizontalLayout4->addItem(Spacer());
  verticalLayout->addLayout(horizontalLayout4);
  accountFreeCheckBox = Fixed18<QCheckBox>(form, "accountFreeCheckBox");
  verticalLayout->addWidget(accountFreeCheckBox);
  verticalLayout6->addLayout(verticalLayout);

  verticalLayout4 = Column("verticalLayout4", 8);
  securityLabel = Named<QLabel>(form, "securityLabel");
  useAccessCodeCheckBox = Fixed18<QCheckBox>(form, "useAccessCodeCheckBox");
  verticalLayout4->addWidget(securityLabel);
  verticalLayout4->addWidget(useAccessCodeCheckBox);
  verticalLayout6->addLayout(verticalLayout4);

  verticalLayout2 = Column("verticalLayout2", 8);
  {
    int l, t, r, b;
    verticalLayout2->getContentsMargins(&l, &t, &r, &b);
    verticalLayout2->setContentsMargins(l, 0, r, b);
  }
  audioVideoLabel = Named<QLabel>(form, "audioVideoLabel");
  verticalLayout2->addWidget(audioVideoLabel);
  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  // The group makes the three buttons exclude each other and gives HUserConfigForm::Json its
  // checkedButton.
  audioVideoButtonGroup = new QButtonGroup(form);
  audioVideoButtonGroup->setObjectName("audioVideoButtonGroup");
  audioVideoButtonGroup->setExclusive(true);
  audioRadioButton = Fixed18<QRadioButton>(form, "audioRadioButton");
  audioVideoRadioButton = Fixed18<QRadioButton>(form, "audioVideoRadioButton");
  noneRadioButton = Fixed18<QRadioButton>(form, "noneRadioButton");
  // Fixes the order on screen: audio, audio with video, none. Each button is followed by its own
  // spacer.
  for (QRadioButton* b : {audioRadioButton, audioVideoRadioButton, noneRadioButton}) {
    audioVideoButtonGroup->addButton(b);
    horizontalLayout2->addWidget(b);
    horizontalLayout2->addItem(Spacer());
  }
  verticalLayout2->addLayout(horizontalLayout2);
  verticalLayout6->addLayout(verticalLayout2);

  verticalLayout3 = Column("verticalLayout3", 8);
  accessPermissionLabel = Named<QLabel>(form, "accessPermissionLabel");
  keyBoardMouseCheckBox = Fixed18<QCheckBox>(form, "keyBoardMouseCheckBox");
  verticalLayout3->addWidget(accessPermissionLabel);
  verticalLayout3->addWidget(keyBoardMouseCheckBox);
  verticalLayout6->addLayout(verticalLayout3);

  horizontalLayout3 = new QHBoxLayout();
  horizontalLayout3->setObjectName("horizontalLayout3");
  horizontalLayout3->addItem(Spacer());
  cancelButton = Named<QPushButton>(form, "cancelButton");
  saveButton = Named<QPushButton>(form, "saveButton");
  for (QPushButton* b : {cancelButton, saveButton}) {
    b->setMinimumSize(0, 32);
    b->setMaximumSize(16777215, 32);
    horizontalLayout3->addWidget(b);
  }
  verticalLayout6->addLayout(horizontalLayout3);
  // Item 0 is the title row, so spare height goes there and not between the groups of settings.
  verticalLayout6->setStretch(0, 1);
}

// Init comes last because its hooks already use m_ui and the controls made by setupUi. The
// Qt::Tool flag makes the dialog a window of its own even though it has a parent.
HUserConfigWidget::HUserConfigWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HUserConfigWidget.qss"), m_ui(new Ui_HUserConfigWidget), m_popupTips(new HPopupTips(this))
{
  m_ui->setupUi(this);
  radioButtons = {{HMEDIA_NONE, m_ui->noneRadioButton},
                  {HMEDIA_AUDIO, m_ui->audioRadioButton},
                  {HMEDIA_AUDIO_AND_VIDEO, m_ui->audioVideoRadioButton}};
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  setCursor(Qt::ArrowCursor);
  Init();
}

// Frees only the struct of pointers; the controls are children of the dialog and go with the
// QWidget destructor.
HUserConfigWidget::~HUserConfigWidget()
{
  delete m_ui;
}

// The values are matched to the struct's fields by position, so the order must follow
// HUserConfigForm::Controls. Two check boxes exchanged here would still compile and would swap
// their settings in both Fill and Json.
HUserConfigForm::Controls HUserConfigWidget::Controls() const
{
  return {m_ui->themeEdit,        m_ui->useAccessCodeCheckBox, m_ui->accountFreeCheckBox,   m_ui->audioRadioButton,
          m_ui->audioVideoRadioButton, m_ui->noneRadioButton, m_ui->audioVideoButtonGroup, m_ui->keyBoardMouseCheckBox};
}

void HUserConfigWidget::InitParameter()
{
  m_isParentWidget = true;
  m_xRadius = 8;
  m_yRadius = 8;
  m_opacity = 0.6;
  m_defaultSize = QSize(368, 498);
  m_languageSize[HLANG_ENGLISH] = QSize(400, 498);
}

void HUserConfigWidget::InitUILayout()
{
  const QRect r = m_info->ShowRect();
  // Centres the dialog using inclusive edges, where right - left is one less than the width. For
  // an area from 0 to 1919 and a dialog 368 wide, x is (1919 - 367) / 2 = 776. The dialog must
  // already have its final width when this step runs.
  const int x = r.left() + ((r.right() - r.left()) - (width() - 1)) / 2;
  move(x, r.top() + 40);
}

void HUserConfigWidget::InitShowText()
{
  const char* s = "HUserConfigWidget";
  m_ui->userConfigLabel->setText(m_info->Text("title", s));
  m_ui->themeLabel->setText(m_info->Text("sharedTheme", s));
  m_ui->loginLabel->setText(m_info->Text("loginSetting", s));
  m_ui->accountFreeCheckBox->setText(m_info->Text("allowAnonymous", s));
  m_ui->securityLabel->setText(m_info->Text("securitySetting", s));
  m_ui->useAccessCodeCheckBox->setText(m_info->Text("useAccessCode", s));
  m_ui->audioVideoLabel->setText(m_info->Text("audioLabel", s));
  m_ui->audioRadioButton->setText(m_info->Text("audio", s));
  m_ui->audioVideoRadioButton->setText(m_info->Text("video", s));
  m_ui->noneRadioButton->setText(m_info->Text("none", s));
  m_ui->accessPermissionLabel->setText(m_info->Text("accessPermission", s));
  m_ui->keyBoardMouseCheckBox->setText(m_info->Text("keyboardMouse", s));
  m_ui->cancelButton->setText(m_info->Text("cancel", s));
  m_ui->saveButton->setText(m_info->Text("save", s));
}

void HUserConfigWidget::InitProperty()
{
  // Has to happen before the first save, or the JSON would carry an empty media value.
  HUserConfigForm::SetMediaProperties(Controls());
}

void HUserConfigWidget::InitConnect()
{
  connect(m_ui->saveButton, &QPushButton::clicked, this, &HUserConfigWidget::ClickedSaveButtonSlot);
  connect(m_ui->cancelButton, &QPushButton::clicked, this, &HUserConfigWidget::ClickedCancelButtonSlot);
  connect(m_ui->closeButton, &QPushButton::clicked, this, &HUserConfigWidget::ClickedCloseButtonSlot);
  // Sender and receiver live on the same thread, so the slot runs inside the emit. SaveAnswered
  // depends on this: a queued connection would run the slot after m_answerJson is back at null.
  connect(this, &HUserConfigWidget::UpdateUserConfigResultSignal, this, &HUserConfigWidget::UpdateUserConfigResultSlot);
}

void HUserConfigWidget::InitUIState()
{
  m_ui->tipsLabel->hide();
  // Hidden but still in the button group, so Fill can check it. A stored audio-and-video setting
  // therefore survives a save unless the user picks another button.
  m_ui->audioVideoRadioButton->hide();
}

void HUserConfigWidget::InitOther()
{
  // Lets eventFilter see mouse presses on the edit before the edit handles them.
  m_ui->themeEdit->installEventFilter(this);
  UpdateUserConfigUI();
}

// Overwrites whatever the user has typed or checked with the stored values.
void HUserConfigWidget::UpdateUserConfigUI()
{
  HUserConfigForm::Fill(Controls(), HSharedUIConfigInfo::GetInstance()->UserConfigInfo());
}

void HUserConfigWidget::ClickedSaveButtonSlot()
{
  // The controls are read here, on the GUI thread, because the worker must not touch widgets.
  m_userConfigJson = HUserConfigForm::Json(Controls());
  // Numbers the saves 1, 2, 3 in click order, for SaveAnswered to compare.
  const uint64_t save = ++m_savesStarted;
  const std::string json = m_userConfigJson;
  // The callback holds its own copy of the JSON, since m_userConfigJson may change with a later
  // save. Capturing this relies on StartSave dropping the answer once the dialog is gone. If the
  // thread cannot start, the callback runs inside this call, before hide.
  HUserConfigForm::StartSave(this, json, &HUserConfigWidget::UpdateVNLConfig,
                             [this, save, json](bool ok) { SaveAnswered(save, json, ok); });
  hide();
}

void HUserConfigWidget::SaveAnswered(uint64_t save, const std::string& json, bool ok)
{
  // Only a save newer than the one stored may replace it: answers can come out of order.
  const bool store = ok && save > m_newestStored;
  if (store) m_newestStored = save;
  // Points at the caller's string, which is valid only during the emit below; hence the reset to
  // null afterwards.
  m_answerJson = store ? &json : nullptr;
  const bool isSuccess = ok;
  emit UpdateUserConfigResultSignal(isSuccess);
  m_answerJson = nullptr;
}

// Runs on the worker thread. Being static, it has no dialog to reach into, and its result travels
// back through the callback alone.
bool HUserConfigWidget::UpdateVNLConfig(const std::string& json)
{
  HSharedRequest* rest = HSharedRequest::GetInstance();
  const tagHResponse response = rest->SetSharedUserConfig(json);
  // The body goes through LoggableBody before it reaches the log.
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  return rest->IsRequestSuccess(response);
}

void HUserConfigWidget::UpdateUserConfigResultSlot(const bool& isSuccess)
{
  ShowUserConfigSaveTip(isSuccess);
  // A success without m_answerJson, such as an older save answered late, leaves the store alone.
  // The update must come before the refill below, or the form would show the former values.
  if (isSuccess && m_answerJson) HSharedUIConfigInfo::GetInstance()->UpdateUIConfigInfo(*m_answerJson);
  UpdateUserConfigUI();
}

void HUserConfigWidget::ShowUserConfigSaveTip(const bool& isSuccess)
{
  const QString text = m_info->Text(isSuccess ? "saveSuccess" : "saveFail", "HUserConfigWidget");
  // A save normally hides the dialog before its answer arrives, so the tip is placed by the
  // geometry the hidden dialog still has.
  m_popupTips->SetFrameGeometry(frameGeometry(), size());
  m_popupTips->ShowUserConfigSaveTip(text, isSuccess ? HPopupWidget::Info : HPopupWidget::Error);
}

void HUserConfigWidget::ClickedCancelButtonSlot()
{
  UpdateUserConfigUI();
  // Hiding sends no close event, so CloseUserConfigUISignal is not emitted on this path; the close
  // button behaves alike.
  hide();
}

void HUserConfigWidget::ClickedCloseButtonSlot()
{
  UpdateUserConfigUI();
  hide();
}

// Takes the focus for the theme edit on a press and notifies HSharedMsgProcess. The event is then
// passed on, not consumed, so the edit still places its cursor.
bool HUserConfigWidget::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_ui->themeEdit && event->type() == QEvent::MouseButtonPress) {
    m_ui->themeEdit->setFocus(Qt::OtherFocusReason);
    HSharedMsgProcess::GetInstance()->NotifyInputSetEnable(false);
  }
  return HUIBaseWidget::eventFilter(watched, event);
}

// Accepts without calling the base handler, so a press does not reach the drag code in
// HUIBaseWidget, nor does it travel on to the parent widget. The release handler does the same.
void HUserConfigWidget::mousePressEvent(QMouseEvent* event)
{
  event->accept();
}

void HUserConfigWidget::mouseReleaseEvent(QMouseEvent* event)
{
  event->accept();
}

// Reached by a real close of the window, not by the dialog's own buttons, which only hide it.
void HUserConfigWidget::closeEvent(QCloseEvent* event)
{
  emit CloseUserConfigUISignal();
  event->accept();
}
