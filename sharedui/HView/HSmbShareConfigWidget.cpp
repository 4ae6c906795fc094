/*
 * Builds a frameless panel with two pages, of which one shows at a time, and links its controls to
 * the portal requests and to the message process. Showing the panel starts a subscription query,
 * whose answer arrives as a signal and decides which first-page buttons are enabled. Opening the
 * settings page fetches the stored configuration into the HSharedUIConfigInfo singleton and then
 * fills the form from there. Saving turns the form into JSON, sends it and reports the result
 * through a tip popup. The two subscription flags are kept so that a later change of screen mode
 * can re-evaluate the create button without a new query.
 */
#include "HSmbShareConfigWidget.h"

#include <QApplication>
#include <QEvent>
#include <cstring>

#include "HSharedMsgProcess.h"
#include "HSharedRequest.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
// Set before HSharedLog.h is included, and after the #undef, so that a definition left by an
// earlier header cannot clash with this one.
#define HSHARED_LOG_SOURCE "HSmbShareConfigWidget"
#include "HSharedLog.h"

namespace {

// Creates a named child widget. A height of 0 or more is set as both minimum and maximum, which
// fixes the height but leaves the width to the layout; the default of -1 leaves both free.
template <class W>
W* Named(QWidget* parent, const char* name, int height = -1)
{
  auto* w = new W(parent);
  w->setObjectName(name);
  if (height >= 0) {
    w->setMinimumHeight(height);
    w->setMaximumHeight(height);
  }
  return w;
}

// The layout is created without a parent. It gets its owner when setupUi passes it to addLayout,
// so a column that is never added would leak.
QVBoxLayout* Column(const char* name, int spacing)
{
  auto* l = new QVBoxLayout();
  l->setObjectName(name);
  l->setSpacing(spacing);
  return l;
}

}  // namespace

// Builds both pages side by side in horizontalLayout6. Each page is 398 by 514, the size of the
// whole form, so they only fit one at a time: InitUIState hides the settings page, and the click
// slots then swap the two.
void Ui_HSmbShareConfigWidget::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSmbShareConfigWidget");
  form->resize(398, 514);
  form->setFixedHeight(514);
  form->setWindowTitle(QApplication::translate("HSmbShareConfigWidget", "HShareConfigWidget"));
  horizontalLayout6 = new QHBoxLayout(form);
  horizontalLayout6->setObjectName("horizontalLayout6");
  horizontalLayout6->setSpacing(0);
  horizontalLayout6->setContentsMargins(0, 0, 0, 0);

  shareWidget = Named<QWidget>(form, "shareWidget");
  shareWidget->setFixedSize(398, 514);
  verticalLayout9 = new QVBoxLayout(shareWidget);
  verticalLayout9->setObjectName("verticalLayout9");
  verticalLayout9->setSpacing(0);
  // The 180 pixels kept free at the top and 24 at the bottom leave 514 - 180 - 24 = 310 pixels of
  // height for the two rows.
  verticalLayout9->setContentsMargins(0, 180, 0, 24);
  horizontalLayout = new QHBoxLayout();
  horizontalLayout->setObjectName("horizontalLayout");
  horizontalLayout->setSpacing(58);
  verticalLayout7 = Column("verticalLayout7", 10);
  createShareButton = Named<QPushButton>(shareWidget, "createShareButton", 128);
  createShareButton->setMinimumWidth(100);
  // Right alignment here and left alignment for the join button push the two towards each other,
  // so the layout spacing alone sets the gap between them.
  verticalLayout7->addWidget(createShareButton, 0, Qt::AlignRight);
  verticalLayout8 = Column("verticalLayout8", 10);
  joinShareButton = Named<QPushButton>(shareWidget, "joinShareButton", 128);
  joinShareButton->setMinimumWidth(100);
  verticalLayout8->addWidget(joinShareButton, 0, Qt::AlignLeft);
  horizontalLayout->addLayout(verticalLayout7);
  horizontalLayout->addLayout(verticalLayout8);
  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  shareSettingButton = Named<QPushButton>(shareWidget, "shareSettingButton", 22);
  horizontalLayout2->addWidget(shareSettingButton);
  verticalLayout9->addLayout(horizontalLayout);
  verticalLayout9->addLayout(horizontalLayout2);
  // The stretch indexes follow the order of the addLayout calls above: 0 is the row with the two
  // large buttons, 1 the row with the settings button. Swapping those calls would swap the shares
  // of 14 and 1.
  verticalLayout9->setStretch(0, 14);
  verticalLayout9->setStretch(1, 1);
  horizontalLayout6->addWidget(shareWidget);

  shareSettingWidget = Named<QWidget>(form, "shareSettingWidget");
  shareSettingWidget->setFixedSize(398, 514);
  verticalLayout6 = new QVBoxLayout(shareSettingWidget);
  verticalLayout6->setObjectName("verticalLayout6");
  verticalLayout6->setSpacing(20);
  verticalLayout6->setContentsMargins(24, 24, 24, 24);
  horizontalLayout5 = new QHBoxLayout();
  horizontalLayout5->setObjectName("horizontalLayout5");
  horizontalLayout5->setSpacing(10);
  horizontalLayout5->setContentsMargins(0, 0, 0, 0);
  backButton = Named<QPushButton>(shareSettingWidget, "backButton");
  backButton->setFixedSize(20, 18);
  shareSettingLabel = Named<QLabel>(shareSettingWidget, "shareSettingLabel", 30);
  horizontalLayout5->addWidget(backButton);
  horizontalLayout5->addWidget(shareSettingLabel);
  verticalLayout6->addLayout(horizontalLayout5);

  verticalLayout = Column("verticalLayout", 8);
  shareThemeLabel = Named<QLabel>(shareSettingWidget, "shareThemeLabel", 22);
  shareThemeEdit = Named<QLineEdit>(shareSettingWidget, "shareThemeEdit", 32);
  verticalLayout->addWidget(shareThemeLabel);
  verticalLayout->addWidget(shareThemeEdit);
  verticalLayout6->addLayout(verticalLayout);

  verticalLayout2 = Column("verticalLayout2", 8);
  loginSettingLabel = Named<QLabel>(shareSettingWidget, "loginSettingLabel", 22);
  accountFreeCheckBox = Named<QCheckBox>(shareSettingWidget, "accountFreeCheckBox", 22);
  verticalLayout2->addWidget(loginSettingLabel);
  verticalLayout2->addWidget(accountFreeCheckBox);
  verticalLayout6->addLayout(verticalLayout2);

  verticalLayout3 = Column("verticalLayout3", 8);
  securitySettingLabel = Named<QLabel>(shareSettingWidget, "securitySettingLabel", 22);
  useAccessCodeCheckBox = Named<QCheckBox>(shareSettingWidget, "useAccessCodeCheckBox", 22);
  verticalLayout3->addWidget(securitySettingLabel);
  verticalLayout3->addWidget(useAccessCodeCheckBox);
  verticalLayout6->addLayout(verticalLayout3);

  verticalLayout4 = Column("verticalLayout4", 8);
  audioVideoLabel = Named<QLabel>(shareSettingWidget, "audioVideoLabel", 22);
  verticalLayout4->addWidget(audioVideoLabel);
  horizontalLayout3 = new QHBoxLayout();
  horizontalLayout3->setObjectName("horizontalLayout3");
  horizontalLayout3->setSpacing(34);
  // The group is no widget and takes no part in the layout. It only makes the three radio buttons
  // exclusive, and being a child of the form it is deleted with it.
  audioVideoButtonGroup = new QButtonGroup(form);
  audioVideoButtonGroup->setObjectName("audioVideoButtonGroup");
  audioVideoButtonGroup->setExclusive(true);
  audioRadioButton = Named<QRadioButton>(shareSettingWidget, "audioRadioButton", 20);
  audioVideoRadioButton = Named<QRadioButton>(shareSettingWidget, "audioVideoRadioButton", 20);
  noneRadioButton = Named<QRadioButton>(shareSettingWidget, "noneRadioButton", 20);
  for (QRadioButton* b : {audioRadioButton, audioVideoRadioButton, noneRadioButton}) {
    audioVideoButtonGroup->addButton(b);
    horizontalLayout3->addWidget(b);
  }
  // Takes up the remaining width, so the radio buttons stay together on the left instead of
  // spreading over the row.
  horizontalLayout3->addStretch();
  verticalLayout4->addLayout(horizontalLayout3);
  verticalLayout6->addLayout(verticalLayout4);

  verticalLayout5 = Column("verticalLayout5", 8);
  accessPermissionLabel = Named<QLabel>(shareSettingWidget, "accessPermissionLabel", 22);
  keyBoardMouseCheckBox = Named<QCheckBox>(shareSettingWidget, "keyBoardMouseCheckBox", 22);
  verticalLayout5->addWidget(accessPermissionLabel);
  verticalLayout5->addWidget(keyBoardMouseCheckBox);
  verticalLayout6->addLayout(verticalLayout5);

  horizontalLayout4 = new QHBoxLayout();
  horizontalLayout4->setObjectName("horizontalLayout4");
  horizontalLayout4->setSpacing(16);
  cancelButton = Named<QPushButton>(shareSettingWidget, "cancelButton");
  saveButton = Named<QPushButton>(shareSettingWidget, "saveButton");
  // The two buttons fill the row exactly: 167 + 16 + 167 = 350, which is the page width of 398
  // less the two side margins of 24. Changing one of these numbers means adjusting the others.
  for (QPushButton* b : {cancelButton, saveButton}) {
    b->setFixedSize(167, 32);
    horizontalLayout4->addWidget(b);
  }
  verticalLayout6->addLayout(horizontalLayout4);
  horizontalLayout6->addWidget(shareSettingWidget);
}

// Qt::Tool makes the panel a window of its own although it has a parent, and the translucent
// background lets the area outside the painted body show through. setupUi has to run before
// Init(), because the Init overrides below use the widgets that m_ui points to.
HSmbShareConfigWidget::HSmbShareConfigWidget(QWidget* parent)
    : HUIBaseWidget(parent, "HSmbShareConfigWidget.qss"),
      m_ui(new Ui_HSmbShareConfigWidget),
      m_popupTips(new HPopupTips(this))
{
  m_ui->setupUi(this);
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
  setAttribute(Qt::WA_TranslucentBackground);
  Init();
}

// Deletes only the struct of pointers. The widgets are children of this panel, so Qt deletes them
// with it.
HSmbShareConfigWidget::~HSmbShareConfigWidget()
{
  delete m_ui;
}

// Bundles the form's controls for the HUserConfigForm helpers. The values are matched by position,
// and neighbours share a type (two check boxes, three radio buttons), so a swapped pair would
// still compile and exchange two settings.
HUserConfigForm::Controls HSmbShareConfigWidget::Controls() const
{
  return {m_ui->shareThemeEdit,        m_ui->useAccessCodeCheckBox, m_ui->accountFreeCheckBox,
          m_ui->audioRadioButton,      m_ui->audioVideoRadioButton, m_ui->noneRadioButton,
          m_ui->audioVideoButtonGroup, m_ui->keyBoardMouseCheckBox};
}

void HSmbShareConfigWidget::InitParameter()
{
  m_isParentWidget = true;
  m_xRadius = 16;
  m_yRadius = 16;
  m_bodyColor = QColor("#373745");
  m_opacity = 0.5;
}

// Runs after setupUi and replaces its spacing. In English the gap between the two large buttons
// shrinks from 58 to 24, which gives the buttons 34 pixels more to share.
void HSmbShareConfigWidget::InitUISize()
{
  setFixedSize(398, 514);
  if (m_languageType == HLANG_ENGLISH) m_ui->horizontalLayout->setSpacing(24);
}

void HSmbShareConfigWidget::InitShowText()
{
  const char* s = "HSmbShareConfigWidget";
  // The tooltip is set whatever the current mode is; the full-screen condition itself is applied
  // where the button is enabled or disabled.
  m_ui->createShareButton->setToolTip(m_info->Text("onlyFullScreenModeShared", s));
  m_ui->createShareButton->setText(m_info->Text("createShared", s));
  m_ui->joinShareButton->setText(m_info->Text("joinShared", s));
  m_ui->shareSettingButton->setText(m_info->Text("sharedSettings", s));
  m_ui->shareSettingLabel->setText(m_info->Text("sharedSettings", s));
  m_ui->shareThemeLabel->setText(m_info->Text("sharedTheme", s));
  m_ui->shareThemeEdit->setPlaceholderText(m_info->Text("placeholderDescription", s));
  m_ui->loginSettingLabel->setText(m_info->Text("loginSetting", s));
  m_ui->accountFreeCheckBox->setText(m_info->Text("allowAnonymous", s));
  m_ui->securitySettingLabel->setText(m_info->Text("securitySetting", s));
  m_ui->useAccessCodeCheckBox->setText(m_info->Text("useAccessCode", s));
  m_ui->audioVideoLabel->setText(m_info->Text("audioLabel", s));
  m_ui->audioRadioButton->setText(m_info->Text("audio", s));
  m_ui->audioVideoRadioButton->setText(m_info->Text("audioVideo", s));
  m_ui->noneRadioButton->setText(m_info->Text("none", s));
  m_ui->accessPermissionLabel->setText(m_info->Text("accessPermission", s));
  m_ui->keyBoardMouseCheckBox->setText(m_info->Text("keyboardMouse", s));
  m_ui->cancelButton->setText(m_info->Text("cancel", s));
  m_ui->saveButton->setText(m_info->Text("save", s));
}

void HSmbShareConfigWidget::InitProperty()
{
  HUserConfigForm::SetMediaProperties(Controls());
}

void HSmbShareConfigWidget::InitConnect()
{
  connect(m_ui->createShareButton, &QPushButton::clicked, this, &HSmbShareConfigWidget::ClickedCreateShareButtonSlot);
  connect(m_ui->joinShareButton, &QPushButton::clicked, this, &HSmbShareConfigWidget::ClickedJoinShareButtonSlot);
  connect(m_ui->shareSettingButton, &QPushButton::clicked, this,
          &HSmbShareConfigWidget::ClickedShareSettingButtonSlot);
  // Back and cancel share one slot, since both leave the settings page without saving.
  connect(m_ui->backButton, &QPushButton::clicked, this, &HSmbShareConfigWidget::ClickedBackCancelButtonSlot);
  connect(m_ui->cancelButton, &QPushButton::clicked, this, &HSmbShareConfigWidget::ClickedBackCancelButtonSlot);
  connect(m_ui->saveButton, &QPushButton::clicked, this, &HSmbShareConfigWidget::ClickedSaveButtonSlot);
  connect(m_ui->shareThemeEdit, &QLineEdit::textChanged, this, &HSmbShareConfigWidget::TextChangeShareThemeEditSlot);
  // The panel's own signals carry the results of background work to its slots. With the default
  // connection type, a signal emitted from another thread is queued to the panel's thread, so the
  // slots can touch widgets.
  connect(this, &HSmbShareConfigWidget::UpdateShareSettingWidgetSignal, this,
          &HSmbShareConfigWidget::UpdateShareSettingWidgetSlot);
  connect(this, &HSmbShareConfigWidget::ShowTipsSignal, this, &HSmbShareConfigWidget::ShowTipsSlot);
}

void HSmbShareConfigWidget::InitUIState()
{
  m_ui->shareSettingWidget->hide();
  // Hidden from the user but still in the button group and in Controls(), so the form helpers keep
  // receiving it and must be able to cope with it.
  m_ui->audioVideoRadioButton->hide();
  // Fills the form from the configuration already held in memory; no request is sent while the
  // panel is being built.
  UpdateShareWidget();
}

void HSmbShareConfigWidget::InitOther()
{
  m_ui->shareThemeEdit->installEventFilter(this);
}

// Watches presses on the theme edit, for which InitOther installs this filter. The edit is given
// the focus explicitly and the message process is told at the same moment. The event is then
// passed to the base class rather than swallowed, so a press the base does not filter still places
// the cursor.
bool HSmbShareConfigWidget::eventFilter(QObject* watched, QEvent* event)
{
  if (watched == m_ui->shareThemeEdit && event->type() == QEvent::MouseButtonPress) {
    m_ui->shareThemeEdit->setFocus(Qt::OtherFocusReason);
    HSharedMsgProcess::GetInstance()->NotifyInputSetEnable(false);
  }
  return HUIBaseWidget::eventFilter(watched, event);
}

void HSmbShareConfigWidget::Show()
{
  // The buttons follow the subscription; its answer arrives after the panel shows.
  UpdateSharedSubscribeState();
  // Centres the panel in ShowRect. QRect::right() is left + width - 1, but the missing pixel
  // occurs in both differences and cancels out. For a 1920 by 1080 area at the origin, x = (1919 -
  // 397) / 2 = 761 and y = (1079 - 513) / 2 = 283.
  const QRect r = m_info->ShowRect();
  const QRect g = geometry();
  const int x = r.left() + ((r.right() - r.left()) - (g.right() - g.left())) / 2;
  const int y = r.top() + ((r.bottom() - r.top()) - (g.bottom() - g.top())) / 2;
  move(x, y);
  show();
}

// Only swaps the pages. Edits left in the form are not sent, and the next visit fills the form
// again from the stored configuration.
void HSmbShareConfigWidget::ClickedBackCancelButtonSlot()
{
  m_ui->shareSettingWidget->hide();
  m_ui->shareWidget->show();
}

// With several screens only the screen image message is sent. Otherwise display 0 is selected
// first and the shared info goes out after it, so the selection is already made when the info is
// sent. In both cases the panel hides at once, without waiting for a result.
void HSmbShareConfigWidget::ClickedCreateShareButtonSlot()
{
  HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
  if (m_info->IsMultiScreenDisplay()) {
    sender->NotifyUiQtSendScreenImage();
  } else {
    sender->NotifyDisplaySelectScreen(0);
    sender->NotifyPlatformSendSharedInfo();
  }
  hide();
  emit HideSmartBallAllWidgetSignal(false);
}

// Unlike creating, joining leaves the panel open and emits no signal to the ball.
void HSmbShareConfigWidget::ClickedJoinShareButtonSlot()
{
  HSharedMsgProcess::GetInstance()->NotifyUiQtJoinSharedSpace();
}

// The order matters: fetch, fill, then swap the pages, so the settings page appears with its
// values in place. The query is synchronous, so the page opens only after it has returned.
void HSmbShareConfigWidget::ClickedShareSettingButtonSlot()
{
  UpdateShareConfigInfo();
  UpdateShareWidget();
  m_ui->shareWidget->hide();
  m_ui->shareSettingWidget->show();
}

// Refreshes the stored configuration but no control; UpdateShareWidget has to follow for the form
// to show it. When the request fails the stored values stay as they were, so the form falls back
// to the last known ones. The log gets LoggableBody's output, not the raw body.
void HSmbShareConfigWidget::UpdateShareConfigInfo()
{
  HSharedRequest* rest = HSharedRequest::GetInstance();
  const tagHResponse response = rest->QuerySharedUserConfig();
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  if (rest->IsRequestSuccess(response)) HSharedUIConfigInfo::GetInstance()->UpdateUIConfigInfo(response.body);
}

void HSmbShareConfigWidget::UpdateShareWidget()
{
  HUserConfigForm::Fill(Controls(), HSharedUIConfigInfo::GetInstance()->UserConfigInfo());
}

void HSmbShareConfigWidget::TextChangeShareThemeEditSlot(const QString& text)
{
  // Qt reads eight hex digits as alpha first: 0x99 is 153 of 255, so an empty field, which shows
  // the placeholder, uses white at 60 percent opacity. Typed text is fully opaque white.
  m_ui->shareThemeEdit->setStyleSheet(text.isEmpty() ? "color: #99FFFFFF" : "color: #FFFFFF");
}

// The JSON is built from the widgets here, before the save starts, so the sending function needs
// no access to the form and later edits do not change what is sent. The result comes back as
// ShowTipsSignal, and the settings page stays open either way.
void HSmbShareConfigWidget::ClickedSaveButtonSlot()
{
  HUserConfigForm::StartSave(this, HUserConfigForm::Json(Controls()), &HSmbShareConfigWidget::UpdateVNLShareConfig,
                             [this](bool ok) { emit ShowTipsSignal(ok); });
}

// Static and free of widget access, so it can run outside the GUI thread. Keep it that way when
// extending it.
bool HSmbShareConfigWidget::UpdateVNLShareConfig(const std::string& json)
{
  HSharedRequest* rest = HSharedRequest::GetInstance();
  const tagHResponse response = rest->SetSharedUserConfig(json);
  HSLOG(HLOG_INFO, "response: %s", HSharedRequest::LoggableBody(response.body).c_str());
  return rest->IsRequestSuccess(response);
}

// The tip is placed relative to the panel's frame moved up by 120 pixels, so it follows wherever
// the panel currently stands.
void HSmbShareConfigWidget::ShowTipsSlot(bool isSuccess)
{
  const QString text = m_info->Text(isSuccess ? "saveSuccess" : "saveFail", "HSmbShareConfigWidget");
  m_popupTips->SetFrameGeometry(frameGeometry().translated(0, -120), size());
  m_popupTips->ShowUserConfigSaveTip(text, isSuccess ? HPopupWidget::Info : HPopupWidget::Error);
}

// Creating needs both subscriptions and full-screen mode, the settings need both subscriptions,
// and joining needs only the user's. With (false, true), for example, only the join button is
// enabled. The flags are stored first because ChangeScreenStatusSlot depends on them.
void HSmbShareConfigWidget::UpdateShareSettingWidgetSlot(bool isDesktopSubscribe, bool isUserSubscribe)
{
  m_isDesktopSubscribe = isDesktopSubscribe;
  m_isUserSubscribe = isUserSubscribe;
  m_ui->createShareButton->setEnabled(isDesktopSubscribe && isUserSubscribe && m_info->IsFullScreen());
  m_ui->joinShareButton->setEnabled(isUserSubscribe);
  m_ui->shareSettingButton->setEnabled(isDesktopSubscribe && isUserSubscribe);
}

// Applies the same rule as UpdateShareSettingWidgetSlot, but takes the mode from the argument
// instead of asking m_info. The join and settings buttons do not depend on the mode and are left
// alone.
void HSmbShareConfigWidget::ChangeScreenStatusSlot(bool isFullScreen)
{
  m_ui->createShareButton->setEnabled(isFullScreen && m_isDesktopSubscribe && m_isUserSubscribe);
}

// Returns the desktop subscription first and the user subscription second. A failed request counts
// as neither subscribed, which ends up disabling all three buttons on the first page. It touches
// no member, so it can run on a worker.
std::pair<bool, bool> HSmbShareConfigWidget::QuerySubscribeState()
{
  HSharedRequest* rest = HSharedRequest::GetInstance();
  const tagHResponse response = rest->QuerySharedSubscribeInfo();
  if (!rest->IsRequestSuccess(response)) return {false, false};
  HVellum::Value root(response.body);
  return {root["desktop_subscription"].JsonValueToBool(), root["user_subscription"].JsonValueToBool()};
}

// Returns without the answer; until that arrives, the buttons keep the state they had. The lambda
// uses this, so the panel is also passed as the object to guard, and the pair is copied into the
// lambda.
void HSmbShareConfigWidget::UpdateSharedSubscribeState()
{
  HUserConfigForm::RunGuarded<std::pair<bool, bool>>(this, &HSmbShareConfigWidget::QuerySubscribeState,
                                                      [this](std::pair<bool, bool> s) {
                                                        emit UpdateShareSettingWidgetSignal(s.first, s.second);
                                                      });
}
