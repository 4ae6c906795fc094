/*
 * Runs the sharing toolbar: a menu strip with time, speaker and link figures over a row of action
 * buttons, and the panels that open beneath it. Clicks leave as signals, to the participant list
 * for display and to HSharedMsgProcess for sending. Messages from peers come back through slots
 * that update the shared HSharedUIInfo, the buttons and the panels without sending the same change
 * out again. Slots set button states with setChecked, which does not emit clicked, so they emit
 * explicitly where the local device must follow. The panels must exist before Init, which connects
 * and fills them.
 */
#include "HSharedUI.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMouseEvent>
#include <QSpacerItem>
#include <QTime>
#include <algorithm>
#include <limits>

#include "HIndicatorWidget.h"
#include "HMoreThanWidget.h"
#include "HPopupWidget.h"
#include "HRemoteCtlPullDownWidget.h"
#include "HSharedMetrics.h"
#include "HSharedMsgProcess.h"
#include "HSharedRequest.h"
#include "HSynergyInfoWidget.h"
#include "HSynergyListWidget.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSharedUI/HSharedUI"
#include "HSharedLog.h"

namespace {

// Creates a named child widget. The size is pinned by equal minimum and maximum only if both sides
// are given; the default of -1 leaves it to the layout.
template <typename W>
W* Make(QWidget* parent, const char* name, int w = -1, int h = -1)
{
  auto* x = new W(parent);
  x->setObjectName(name);
  if (w >= 0 && h >= 0) {
    x->setMinimumSize(w, h);
    x->setMaximumSize(w, h);
  }
  return x;
}

// The text is read as UTF-8. It is a first value, which InitShowText or the update slots replace
// for most labels.
QLabel* MakeLabel(QWidget* parent, const char* name, const char* text = "", int w = -1, int h = -1)
{
  QLabel* l = Make<QLabel>(parent, name, w, h);
  l->setText(QString::fromUtf8(text));
  return l;
}

QFrame* MakeLine(QWidget* parent, const char* name, int h)
{
  QFrame* f = Make<QFrame>(parent, name, 1, h);
  f->setFrameShape(QFrame::VLine);
  f->setFrameShadow(QFrame::Plain);
  return f;
}

QPushButton* MakeButton(QWidget* parent, const char* name, int w, int h, bool checkable = false, bool checked = false)
{
  QPushButton* b = Make<QPushButton>(parent, name, w, h);
  // Must come before setChecked, which Qt ignores on a button that is not checkable.
  b->setCheckable(checkable);
  b->setChecked(checked);
  return b;
}

// A member of a value text as a non-negative int; false when it is missing,
// not a number or out of range.
bool ReadCount(const HVellum::Value& root, const char* key, int& out)
{
  // Looks up the key only in an object, so a bare number or a list is refused before any member is
  // read.
  if (!root.IsObject()) return false;
  const HVellum::Value& v = root[key];
  if (!v.IsNumber()) return false;
  const int64_t n = v.JsonValueToNumber();
  // The check is made on 64 bits, before narrowing: an n of 3000000000 is above 2147483647 and is
  // refused instead of wrapping. out keeps its old value on every failure.
  if (n < 0 || n > std::numeric_limits<int>::max()) return false;
  out = static_cast<int>(n);
  return true;
}

// Guards SwitchStatusChangedSlot against end points that are not in the joiner list; it walks the
// list once for each message.
bool IsParticipant(HSharedUIInfo* info, int endPoint)
{
  for (const _HJoiner& j : info->JoinerList())
    if (j.endPoint == endPoint) return true;
  return false;
}

}  // namespace

// Two rows without spacing: the 28-high menu strip, then the 56-high toolbar with the end area
// beside it. The widths must agree, 794 + 110 = 904, as must the total height, 28 + 56 = 84, with
// the default size in InitParameter.
void Ui_HSharedUI::setupUi(QWidget* form)
{
  if (form->objectName().isEmpty()) form->setObjectName("HSharedUI");
  form->resize(906, 86);
  form->setWindowTitle(QApplication::translate("HSharedUI", "Form"));
  verticalLayout = new QVBoxLayout(form);
  verticalLayout->setObjectName("verticalLayout");
  verticalLayout->setSpacing(0);
  verticalLayout->setContentsMargins(0, 0, 0, 0);

  sharedMenuWidget = Make<QWidget>(form, "sharedMenuWidget", 904, 28);
  horizontalLayout4 = new QHBoxLayout(sharedMenuWidget);
  horizontalLayout4->setObjectName("horizontalLayout4");
  horizontalLayout4->setSpacing(4);
  horizontalLayout4->setContentsMargins(12, 0, 12, 0);
  QWidget* m = sharedMenuWidget;
  sharedNameLabel = MakeLabel(m, "sharedNameLabel");
  sharedTimeLabel = MakeLabel(m, "sharedTimeLabel", "00:00:00");
  delayTextLabel = MakeLabel(m, "delayTextLabel", "\xe6\x97\xb6\xe5\xbb\xb6");
  delayDataLabel = MakeLabel(m, "delayDataLabel", "0 ms");
  fpsTextLabel = MakeLabel(m, "fpsTextLabel", "\xe5\xb8\xa7\xe7\x8e\x87");
  fpsDataLabel = MakeLabel(m, "fpsDataLabel", "0 FPS");
  resolutionTextLabel = MakeLabel(m, "resolutionTextLabel", "\xe5\x88\x86\xe8\xbe\xa8\xe7\x8e\x87");
  resolutionDataLabel = MakeLabel(m, "resolutionDataLabel", "1920*1080");
  indicatorButton = MakeButton(m, "indicatorButton", 12, 12);
  speakerIconLabel = MakeLabel(m, "speakerIconLabel", "", 16, 16);
  speakerDataLabel = MakeLabel(m, "speakerDataLabel");
  speakerDataLabel->setMinimumWidth(114);
  speakerDataLabel->setMaximumWidth(114);
  remoteCtlIconLabel = MakeLabel(m, "remoteCtlIconLabel", "", 16, 16);
  remoteCtlDataLabel = MakeLabel(m, "remoteCtlDataLabel");
  anchorButton = MakeButton(m, "anchorButton", 16, 16, true, false);
  menuLine = MakeLine(m, "menuLine", 12);
  minimizeButton = MakeButton(m, "minimizeButton", 16, 16);
  windowButton = MakeButton(m, "windowButton", 16, 16, true, false);
  horizontalLayout4->addWidget(sharedNameLabel);
  horizontalLayout4->addWidget(sharedTimeLabel);
  // This expanding spacer and the one after the indicator button share the spare width, which
  // keeps the link figures between the name on the left and the speaker on the right.
  horizontalLayout4->addItem(new QSpacerItem(52, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  // The casts give the braced list a single element type, which a range-for over it needs.
  for (QWidget* w : {static_cast<QWidget*>(delayTextLabel), static_cast<QWidget*>(delayDataLabel),
                     static_cast<QWidget*>(fpsTextLabel), static_cast<QWidget*>(fpsDataLabel),
                     static_cast<QWidget*>(resolutionTextLabel), static_cast<QWidget*>(resolutionDataLabel),
                     static_cast<QWidget*>(indicatorButton)})
    horizontalLayout4->addWidget(w);
  horizontalLayout4->addItem(new QSpacerItem(51, 20, QSizePolicy::Expanding, QSizePolicy::Minimum));
  for (QWidget* w : {static_cast<QWidget*>(speakerIconLabel), static_cast<QWidget*>(speakerDataLabel),
                     static_cast<QWidget*>(remoteCtlIconLabel), static_cast<QWidget*>(remoteCtlDataLabel),
                     static_cast<QWidget*>(anchorButton), static_cast<QWidget*>(menuLine),
                     static_cast<QWidget*>(minimizeButton), static_cast<QWidget*>(windowButton)})
    horizontalLayout4->addWidget(w);
  verticalLayout->addWidget(sharedMenuWidget);

  horizontalLayout2 = new QHBoxLayout();
  horizontalLayout2->setObjectName("horizontalLayout2");
  horizontalLayout2->setSpacing(0);
  sharedToolBarWidget = Make<QWidget>(form, "sharedToolBarWidget", 794, 56);
  horizontalLayout6 = new QHBoxLayout(sharedToolBarWidget);
  horizontalLayout6->setObjectName("horizontalLayout6");
  horizontalLayout6->setSpacing(0);
  horizontalLayout6->setContentsMargins(0, 0, 0, 0);
  QWidget* t = sharedToolBarWidget;
  sharersButton = MakeButton(t, "sharersButton", 80, 48);
  inviteButton = MakeButton(t, "inviteButton", 80, 48);
  // Starts checked, but InitUIState sets it by role afterwards.
  microphoneButton = MakeButton(t, "microphoneButton", 80, 48, true, true);
  speakerButton = MakeButton(t, "speakerButton", 80, 48, true, true);
  videoButton = MakeButton(t, "videoButton", 80, 48, true, true);
  annotationButton = MakeButton(t, "annotationButton", 80, 48);
  chatButton = MakeButton(t, "chatButton", 80, 48);
  remoteCtlButton = MakeButton(t, "remoteCtlButton", 80, 48, true, true);
  moreThanButton = MakeButton(t, "moreThanButton", 80, 48);
  for (QPushButton* b : {sharersButton, inviteButton, microphoneButton, speakerButton, videoButton, annotationButton,
                         chatButton, remoteCtlButton, moreThanButton})
    horizontalLayout6->addWidget(b);
  horizontalLayout2->addWidget(sharedToolBarWidget);

  sharedEndWidget = Make<QWidget>(form, "sharedEndWidget", 110, 56);
  horizontalLayout7 = new QHBoxLayout(sharedEndWidget);
  horizontalLayout7->setObjectName("horizontalLayout7");
  horizontalLayout7->setSpacing(20);
  horizontalLayout7->setContentsMargins(0, 0, 20, 0);
  sharedEndLine = MakeLine(sharedEndWidget, "sharedEndLine", 24);
  sharedEndButton = MakeButton(sharedEndWidget, "sharedEndButton", 64, 24);
  horizontalLayout7->addWidget(sharedEndLine);
  horizontalLayout7->addWidget(sharedEndButton);
  horizontalLayout2->addWidget(sharedEndWidget);
  verticalLayout->addLayout(horizontalLayout2);
}

// The number label and the two small arrow buttons are made without a parent; AddExtrasLayout
// gives them one when it lays them over their toolbar buttons.
HSharedUI::HSharedUI(QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSharedUI.qss")),
      m_ui(new Ui_HSharedUI),
      m_meetingTimer(new QTimer(this)),
      m_numberLabel(new QLabel(QStringLiteral("1"))),
      m_chatPullDownButton(new QPushButton),
      m_remoteCtlPullDownButton(new QPushButton)
{
  // The window flags and the toolbar's sheet reach the panels as well: set before they are
  // built, each panel is styled once rather than again for each change of its parent.
  setWindowFlags(Qt::Tool | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
  setAttribute(Qt::WA_TranslucentBackground);
  InitStyleSheet();
  m_remoteCtlPullDownWidget = new HRemoteCtlPullDownWidget(this);
  m_synergyListWidget = new HSynergyListWidget(this);
  m_synergyInfoWidget = new HSynergyInfoWidget(this);
  m_moreThanWidget = new HMoreThanWidget(this);
  m_indicatorWidget = new HIndicatorWidget(this);
  m_popupTips = new HPopupTips(this);
  m_quitPopupWidget = new HPopupWidget(this);
  m_ui->setupUi(this);
  Init();
}

HSharedUI::~HSharedUI()
{
  // Deletes the struct of pointers alone; the widgets, panels and timer are children of this
  // window and are deleted by Qt after this body.
  delete m_ui;
  HSLOG(HLOG_INFO, "HSharedUI Destructor.");
}

void HSharedUI::InitParameter()
{
  m_isParentWidget = true;
  m_drawBody = false;
  m_xRadius = 12;
  m_yRadius = 12;
  m_squareCorners = 3;
  // The sum of the two rows in setupUi; change both together.
  m_defaultSize = QSize(904, 84);
}

void HSharedUI::InitUISize()
{
  HUIBaseWidget::InitUISize();
  // Gives the caption more room in languages other than Chinese. With all nine buttons shown, 8 *
  // 80 + 104 = 744, which still fits the 794 of the toolbar widget.
  m_ui->remoteCtlButton->setFixedWidth(m_languageType == HLANG_CHINESE ? 80 : 104);
}

// Lays a small widget over a larger button. The stretch pushes it to the right and the margins
// hold it off the edges. A small button placed this way takes its own clicks, so pressing the
// arrow does not trigger the button beneath.
void HSharedUI::AddExtrasLayout(QWidget* host, QWidget* widget, const QString& name, const QMargins& margins,
                                const QSize& size)
{
  auto* layout = new QHBoxLayout;
  layout->addStretch();
  layout->addWidget(widget);
  layout->setContentsMargins(margins);
  widget->setObjectName(name);
  widget->setFixedSize(size);
  // Setting the layout also makes host the parent, and so the owner, of the widget.
  host->setLayout(layout);
}

void HSharedUI::InitUILayout()
{
  m_numberLabel->setAlignment(Qt::AlignCenter);
  AddExtrasLayout(m_ui->sharersButton, m_numberLabel, "m_numberLabel", QMargins(0, 5, 15, 30), QSize(16, 16));
  AddExtrasLayout(m_ui->chatButton, m_chatPullDownButton, "m_chatPullDownButton", QMargins(0, 0, 10, 15),
                  QSize(16, 16));
  AddExtrasLayout(m_ui->remoteCtlButton, m_remoteCtlPullDownButton, "m_remoteCtlPullDownButton",
                  QMargins(0, 0, 10, 15), QSize(16, 16));
  const QRect show = m_info->ShowRect();
  // Centred at the top edge of the shown area. For an area 1920 wide that starts at x 1920 and a
  // toolbar 904 wide, x is 1920 + 508 = 2428.
  move(show.left() + (show.width() - width()) / 2, show.top());
}

void HSharedUI::InitShowText()
{
  const _HCollaborationInfo collab = m_info->CollaborationInfo();
  const _HSharedSpaceInfo space = m_info->SharedSpaceInfo();
  // The id indexes a fixed array, so one outside it, such as -1, falls back to screen 0.
  const int id = collab.sharedScreenId >= 0 && collab.sharedScreenId < kHSharedMaxScreens ? collab.sharedScreenId : 0;
  const tagHSharedScreenDetail& screen = collab.screenDetails[id];
  const QString sec = QStringLiteral("HSharedUI");
  m_ui->sharedNameLabel->setText(QString::fromStdString(space.shareSpaceName));
  const std::pair<QAbstractButton*, const char*> buttons[] = {
      {m_ui->sharersButton, "sharers"},       {m_ui->inviteButton, "invite"},
      {m_ui->microphoneButton, "microphone"}, {m_ui->speakerButton, "speaker"},
      {m_ui->videoButton, "video"},           {m_ui->annotationButton, "annotation"},
      {m_ui->chatButton, "chat"},             {m_ui->remoteCtlButton, "remoteCtl"},
      {m_ui->moreThanButton, "moreThan"}};
  for (const auto& b : buttons) b.first->setText(m_info->Text(b.second, sec));
  m_ui->delayTextLabel->setText(m_info->Text("delay", sec));
  m_ui->fpsTextLabel->setText(m_info->Text("fps", sec));
  m_ui->resolutionTextLabel->setText(m_info->Text("resolution", sec));
  // Only the publisher can end the session for everybody, so the others are offered to leave;
  // ClickedConfirmQuitButtonSlot follows the same split.
  m_ui->sharedEndButton->setText(m_info->Text(m_role == HROLE_PUBLISHER ? "sharedEnd" : "leaveShared", sec));
  // A publisher starts as the operator of the own desktop, so that name is shown; the others see
  // the operator stored in the collaboration info.
  m_ui->remoteCtlDataLabel->setText(QString::fromStdString(m_role == HROLE_PUBLISHER ? m_info->UserName()
                                                                                     : collab.operatorUsername));
  m_ui->resolutionDataLabel->setText(QString("%1 x %2").arg(screen.w).arg(screen.h));
}

void HSharedUI::InitConnect()
{
  connect(m_ui->indicatorButton, &QPushButton::clicked, this, &HSharedUI::ClickedIndicatorButtonSlot);
  connect(m_ui->minimizeButton, &QPushButton::clicked, this, &HSharedUI::ClickedMinimizeButtonSlot);
  connect(m_ui->windowButton, &QPushButton::clicked, this, &HSharedUI::ClickedWindowButtonSlot);
  connect(m_ui->sharersButton, &QPushButton::clicked, this, &HSharedUI::ClickedSharersButtonSlot);
  connect(m_ui->inviteButton, &QPushButton::clicked, this, &HSharedUI::ClickedInviteButtonSlot);
  connect(m_ui->microphoneButton, &QPushButton::clicked, this, &HSharedUI::ClickedMicroPhoneButtonSlot);
  connect(m_ui->speakerButton, &QPushButton::clicked, this, &HSharedUI::ClickedSpeakerButtonSlot);
  connect(m_ui->videoButton, &QPushButton::clicked, this, &HSharedUI::ClickedVideoButtonSlot);
  // Goes through the helper because this connection, unlike the others, is dropped and restored as
  // the permission changes.
  SetRemoteCtlClickable(true);
  connect(m_ui->moreThanButton, &QPushButton::clicked, this, &HSharedUI::ClickedMoreThanButtonSlot);
  connect(m_ui->sharedEndButton, &QPushButton::clicked, this, &HSharedUI::ClickedQuitButtonSlot);
  connect(m_remoteCtlPullDownButton, &QPushButton::clicked, this, &HSharedUI::ClickedRemoteCtlPullDownButtonSlot);

  // The toolbar shows some of these figures itself and passes them on, so the indicator panel
  // needs no link to the source of the measurements.
  connect(this, &HSharedUI::RefreshNetStatusSignal, m_indicatorWidget, &HIndicatorWidget::RefreshNetStatusSlot);
  connect(this, &HSharedUI::RefreshFPSSignal, m_indicatorWidget, &HIndicatorWidget::RefreshFPSSlot);
  connect(this, &HSharedUI::RefreshResolutionSignal, m_indicatorWidget, &HIndicatorWidget::RefreshResolutionSlot);
  connect(this, &HSharedUI::RefreshBandWidthSignal, m_indicatorWidget, &HIndicatorWidget::RefreshBandWidthSlot);
  connect(this, &HSharedUI::RefreshColorFormatSignal, m_indicatorWidget, &HIndicatorWidget::RefreshColorFormatSlot);
  connect(this, &HSharedUI::UpdateCursorWidgetStatusSignal, m_remoteCtlPullDownWidget,
          &HRemoteCtlPullDownWidget::UpdateCursorWidgetStatusSlot);
  connect(this, &HSharedUI::UpdateSynergyListSignal, m_synergyListWidget, &HSynergyListWidget::UpdateSynergyListSlot);
  connect(this, &HSharedUI::UpdateSwitchStatusSignal, m_synergyListWidget, &HSynergyListWidget::UpdateSwitchStatusSlot);
  // Both switch signals reach the list, but only UpdateSwitchStatusSignal is also connected to the
  // message process. A change that came from a peer uses this one and so is not sent back out.
  connect(this, &HSharedUI::SwitchStatusChangedSignal, m_synergyListWidget,
          &HSynergyListWidget::UpdateSwitchStatusSlot);

  connect(m_synergyListWidget, &HSynergyListWidget::MicrophoneStatusChangedSignal, this,
          &HSharedUI::MicrophoneStatusChangedSlot);
  connect(m_synergyListWidget, &HSynergyListWidget::VideoStatusChangedSignal, this, &HSharedUI::VideoStatusChangedSlot);
  connect(m_synergyListWidget, &HSynergyListWidget::RemoveJoinerWidgetSignal, this, &HSharedUI::RemoveJoinerWidgetSlot);
  connect(m_quitPopupWidget, &HPopupWidget::CancelButtonSignal, this, &HSharedUI::ClickedCancelQuitButtonSlot);
  connect(m_quitPopupWidget, &HPopupWidget::ConfirmButtonSignal, this, &HSharedUI::ClickedConfirmQuitButtonSlot);

  // Last, so a switch change reaches the list before the peers are told.
  HSharedMsgProcess* msg = HSharedMsgProcess::GetInstance();
  connect(this, &HSharedUI::MicrophoneStatusChangeSignal, msg, &HSharedMsgProcess::NotifyMicrophoneStatusChange);
  connect(this, &HSharedUI::SpeakerStatusChangeSignal, msg, &HSharedMsgProcess::NotifySpeakerStatusChange);
  connect(this, &HSharedUI::SeizeRemoteCtlPermissionSignal, msg, &HSharedMsgProcess::NotifyInputSeizePermission);
  connect(this, &HSharedUI::UpdateSwitchStatusSignal, msg, &HSharedMsgProcess::NotifyChangeCtlSwitchStatus);
}

void HSharedUI::InitUIState()
{
  // One copy is used throughout, so the decisions below all rest on the same state.
  const _HCollaborationInfo collab = m_info->CollaborationInfo();
  const bool publisher = m_role == HROLE_PUBLISHER, subscriber = m_role == HROLE_SUBSCRIBER;
  const bool media = collab.mediaType != HMEDIA_NONE;
  // A publisher starts with the microphone shown as on, the others as off. No clicked signal
  // results, so this line sends nothing.
  m_ui->microphoneButton->setChecked(publisher);
  if (subscriber) {
    // Flat is the look for control not being allowed, here and in ChangedRemoteCtlStateSlot.
    m_ui->remoteCtlButton->setFlat(!collab.isRemoteCtlEnable);
    m_ui->remoteCtlButton->setChecked(collab.inputMode == HINPUT_SHARE_MODE);
    // Flat means not allowed: no seize request until a state allows it.
    if (!collab.isRemoteCtlEnable) SetRemoteCtlClickable(false);
  }
  m_ui->windowButton->setVisible(subscriber);
  // In remote assistance even the publisher gets no invite button.
  m_ui->inviteButton->setVisible(publisher && !m_info->IsRemoteAssistance());
  m_ui->moreThanButton->setVisible(publisher);
  m_ui->microphoneButton->setVisible(media);
  if (!media) {
    m_ui->speakerIconLabel->hide();
    m_ui->speakerDataLabel->hide();
    // With no media the button is hidden and the user could not switch the microphone off, so it
    // is reported as off here. The signal reaches the message process only if InitConnect has
    // already run.
    emit MicrophoneStatusChangeSignal(false);
  }
  m_ui->speakerButton->setVisible(media);
  m_ui->annotationButton->hide();
  m_ui->chatButton->hide();
  m_ui->videoButton->hide();
  m_remoteCtlPullDownButton->setVisible(publisher);
  m_ui->menuLine->setVisible(subscriber);
  m_ui->minimizeButton->hide();
}

void HSharedUI::InitOther()
{
  const QString sec = QStringLiteral("HSharedUI");
  const bool publisher = m_role == HROLE_PUBLISHER;
  const QString title = m_info->Text(publisher ? "endSharedTitle" : "quitSharedTitle", sec);
  const QString text = m_info->Text(publisher ? "endSharedText" : "quitSharedText", sec);
  m_quitPopupWidget->SecondPopupWidget(title, text, QString(), QString());
  m_quitPopupWidget->SetBackground(QColor("#363D4D"), 0.6);
  m_quitPopupWidget->SetDirect(2, 0.85, true);
  // Each timeout adds one second to the count, so the interval below must stay at 1000 ms.
  connect(m_meetingTimer, &QTimer::timeout, this, &HSharedUI::UpdateMeetingTime);
  m_meetingTimer->start(1000);
}

// Adds or drops the button's click handler instead of disabling the button, since disabling a
// parent widget would disable the arrow laid over it as well. Dropping a handler that is not
// connected does nothing.
void HSharedUI::SetRemoteCtlClickable(bool clickable)
{
  if (clickable) {
    // UniqueConnection makes repeated calls with true harmless. Without it, two messages allowing
    // control would connect the slot twice, and one click would send two seize requests.
    connect(m_ui->remoteCtlButton, &QPushButton::clicked, this, &HSharedUI::ClickedRemoteCtlButtonSlot,
            Qt::UniqueConnection);
  } else {
    disconnect(m_ui->remoteCtlButton, &QPushButton::clicked, this, &HSharedUI::ClickedRemoteCtlButtonSlot);
  }
}

// Called before another panel opens and on a click beside the buttons, so these panels do not pile
// up under the toolbar.
void HSharedUI::HideWidget()
{
  m_moreThanWidget->hide();
  m_synergyListWidget->hide();
  m_synergyInfoWidget->hide();
  m_quitPopupWidget->hide();
  m_remoteCtlPullDownWidget->hide();
}

// Gives the global point at which a panel opens: the button's lower left corner, or the middle of
// its lower edge.
QPoint HSharedUI::AnchorUnder(QWidget* container, QWidget* button, bool centre)
{
  // pos() is relative to the button's parent, so container must be that parent. With container at
  // (500, 28) and a button of 80 by 48 at (80, 4), the point is (580, 80), or (620, 80) when
  // centred.
  QPoint p = container->mapToGlobal(button->pos());
  p.ry() += button->height();
  if (centre) p.rx() += button->width() / 2;
  return p;
}

// Placed before it is shown, so the panel does not appear at its old position first. Since hiding
// comes first, a second click on the same button places and shows the panel again rather than
// closing it.
void HSharedUI::ShowPopupAt(HUIBaseWidget* target, const QPoint& anchor)
{
  HideWidget();
  target->SetPosition(anchor);
  target->show();
}

void HSharedUI::ClickedIndicatorButtonSlot()
{
  ShowPopupAt(m_indicatorWidget, AnchorUnder(m_ui->sharedMenuWidget, m_ui->indicatorButton, false));
}

void HSharedUI::ClickedSharersButtonSlot()
{
  ShowPopupAt(m_synergyListWidget, AnchorUnder(m_ui->sharedToolBarWidget, m_ui->sharersButton, false));
}

void HSharedUI::ClickedInviteButtonSlot()
{
  ShowPopupAt(m_synergyInfoWidget, AnchorUnder(m_ui->sharedToolBarWidget, m_ui->inviteButton, false));
}

void HSharedUI::ClickedMoreThanButtonSlot()
{
  ShowPopupAt(m_moreThanWidget, AnchorUnder(m_ui->sharedToolBarWidget, m_ui->moreThanButton, false));
}

void HSharedUI::ClickedRemoteCtlPullDownButtonSlot()
{
  // Lets the panel mark the large button as checked when a choice is made in it. The panel opens
  // under that button, not under the small arrow.
  m_remoteCtlPullDownWidget->SetParentButton(m_ui->remoteCtlButton);
  ShowPopupAt(m_remoteCtlPullDownWidget, AnchorUnder(m_ui->sharedToolBarWidget, m_ui->remoteCtlButton, false));
}

void HSharedUI::ClickedQuitButtonSlot()
{
  // Anchored at the button's centre, unlike the other panels, which line up with the left edge.
  ShowPopupAt(m_quitPopupWidget, AnchorUnder(m_ui->sharedEndWidget, m_ui->sharedEndButton, true));
}

void HSharedUI::ClickedMinimizeButtonSlot() { HSharedMsgProcess::GetInstance()->NotifyUiQtMinimizedWidget(); }

void HSharedUI::ClickedWindowButtonSlot() { HSharedMsgProcess::GetInstance()->NotifyUiQtFullScreenWidget(); }

// checked is the state after the click. The first signal switches the local microphone through the
// message process; the second carries the user's end point to the participant list and then to the
// peers.
void HSharedUI::ClickedMicroPhoneButtonSlot(bool checked)
{
  HSLOG(HLOG_INFO, "Microphone Status Change: %d", checked);
  emit MicrophoneStatusChangeSignal(checked);
  emit UpdateSwitchStatusSignal(SynergyList::microphoneBtnName, m_info->EndPoint(), checked);
  HSharedMetrics::GetInstance()->DoSharedMetrics(checked ? HSHARED_METRICS_MICROPHONE_ON : HSHARED_METRICS_MICROPHONE_OFF,
                                                 m_info->UserName());
}

// Concerns this user's own listening, so no switch status is emitted and the participant list is
// not changed.
void HSharedUI::ClickedSpeakerButtonSlot(bool checked)
{
  HSLOG(HLOG_INFO, "Speaker Status Change: %d", checked);
  emit SpeakerStatusChangeSignal(checked);
  HSharedMetrics::GetInstance()->DoSharedMetrics(checked ? HSHARED_METRICS_SPEAKER_ON : HSHARED_METRICS_SPEAKER_OFF,
                                                 m_info->UserName());
}

void HSharedUI::ClickedVideoButtonSlot(bool checked)
{
  HSLOG(HLOG_INFO, "Video Status Change: %d", checked);
  // The switch status is the one signal sent for video; there is no separate device signal as
  // there is for the microphone.
  emit UpdateSwitchStatusSignal(SynergyList::videoBtnName, m_info->EndPoint(), checked);
}

// Only asks for control. The operator's name and the stored operator change in
// SeizePermissionSuccessSlot, once the seizure is reported as successful.
void HSharedUI::ClickedRemoteCtlButtonSlot()
{
  HSLOG(HLOG_INFO, "Seize RemoteCtl Permission");
  emit SeizeRemoteCtlPermissionSignal();
}

void HSharedUI::ClickedCancelQuitButtonSlot() { m_quitPopupWidget->hide(); }

void HSharedUI::ClickedConfirmQuitButtonSlot()
{
  // Anyone but a subscriber ends the whole session. This branch leaves the toolbar open;
  // EndSharedDesktopSlot is the slot that closes it.
  if (m_info->Role() != HROLE_SUBSCRIBER) {
    HSharedMsgProcess::GetInstance()->NotifyCloseSharedSpace();
    HSharedMsgProcess::GetInstance()->NotifyPlatformEndShared();
    return;
  }
  // Members are still used after this call, so a handler of CloseSharedUISignal must not delete
  // the toolbar directly; deleteLater is fine.
  close();
  // Bounded by the REST client's time-outs; the toolbar is already closed.
  (void)HSharedRequest::GetInstance()->NotifySharedSpaceAction("LEAVE", m_info->FindHimSelf(), "NORMAL");
}

// Called once a second by the timer. The count of ticks gives the time since this toolbar started,
// and a subscriber adds the time the session had already been running.
void HSharedUI::UpdateMeetingTime()
{
  int64_t offset = 0;
  if (m_role == HROLE_SUBSCRIBER) {
    const _HSharedSpaceInfo space = m_info->SharedSpaceInfo();
    // Both times are in seconds, as the sum goes to addSecs. With createTime 1000 and currentTime
    // 1600 the offset is 600, so a count of 1 shows 00:10:01. currentTime must stay as it was on
    // joining; if it moved on, the time since then would count twice.
    offset = space.currentTime - space.createTime;
  }
  ++m_meetingSeconds;
  const int32_t total = static_cast<int32_t>(offset + m_meetingSeconds);
  // QTime wraps at midnight, so after 24 hours the display starts again from 00:00:00.
  m_ui->sharedTimeLabel->setText(QTime(0, 0).addSecs(total).toString("hh:mm:ss"));
}

void HSharedUI::ShowJoinSharedDesktopTip()
{
  // Refreshed before each tip, because the tips are placed by this frame and the toolbar may have
  // moved.
  m_popupTips->SetFrameGeometry(frameGeometry(), size());
  m_popupTips->ShowJoinSharedDesktopTip(m_info->Text("enterShared", "HSharedUI"), HPopupWidget::Info);
}

// Puts the button in its not-allowed state: flat, unchecked and with no click handler, so an
// anonymous user cannot send a seize request from it.
void HSharedUI::UpdateInputCtlForAnonymous()
{
  m_ui->remoteCtlButton->setFlat(true);
  m_ui->remoteCtlButton->setChecked(false);
  SetRemoteCtlClickable(false);
}

// Used for both arriving and leaving; isAdded picks the wording that follows the user's name. With
// neither name nor wording there is nothing to show.
void HSharedUI::ShowJoinerTipsSlot(bool isAdded, const _HJoiner& joiner)
{
  const QString text =
      QString::fromStdString(joiner.username) + m_info->Text(isAdded ? "enterDesktop" : "quitDesktop", "HSharedUI");
  if (text.isEmpty()) return;
  m_popupTips->SetFrameGeometry(frameGeometry(), size());
  m_popupTips->ShowJoiningTips(text, HPopupWidget::Info);
}

void HSharedUI::UpdateShowRectSlot()
{
  const QRect show = m_info->ShowRect();
  HSLOG(HLOG_INFO, "Update Show Rect: %d, %d, %d, %d", show.left(), show.top(), show.width(), show.height());
  move((show.width() - width()) / 2, 0);
  // Sent after the move, so receivers get the new geometry.
  emit UpdateUIRectSignal(geometry());
}

// Reads the joiner list as it is now, so call it after m_info has been changed, never before.
void HSharedUI::UpdateUIJoinerListSlot()
{
  m_numberLabel->setText(QString::number(m_info->JoinerList().size()));
  emit UpdateSynergyListSignal();
}

void HSharedUI::RemoveJoinerWidgetSlot(const _HJoiner& joiner)
{
  // Removed first, so the number and the list below are drawn from the shortened joiner list.
  m_info->RemoveJoiner(joiner);
  UpdateUIJoinerListSlot();
}

// Runs for every successful seizure, by this user or by another. It stores the new operator first
// and then updates label, button and interface.
void HSharedUI::SeizePermissionSuccessSlot(int32_t endPoint)
{
  HSLOG(HLOG_INFO, "Seize Permission EndPoint: %d", endPoint);
  const _HJoiner joiner = m_info->FindJoiner(endPoint);
  _HCollaborationInfo collab = m_info->CollaborationInfo();
  collab.operatorEndPoint = endPoint;
  collab.operatorUsername = joiner.username;
  m_info->SetCollaborationInfo(collab);
  const bool own = endPoint == static_cast<int32_t>(m_info->EndPoint());
  // Recorded only by the one who gained control; otherwise each participant's toolbar would count
  // the same seizure.
  if (own) HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_SEIZE_INPUT, joiner.username);
  m_ui->remoteCtlDataLabel->setText(QString::fromStdString(joiner.username));
  // Checked means that this user holds control, so the button is released when somebody else takes
  // over.
  m_ui->remoteCtlButton->setChecked(own);
  HSharedMsgProcess::GetInstance()->NotifyUiQtCurrentOperator(joiner);
}

// Takes the publisher's permission and input mode from a message with isAllowed and inputMode, and
// sets the button's look and its click handler together.
void HSharedUI::ChangedRemoteCtlStateSlot(const std::string& data)
{
  const HVellum::Value root(data);
  const bool allowed = root["isAllowed"].JsonValueToBool();
  const HInputMode mode = static_cast<HInputMode>(root["inputMode"].JsonValueToNumber());
  HSLOG(HLOG_INFO, "Changed Remote Ctl State: %d, inputMode: %d", allowed, static_cast<int>(mode));
  // An anonymous user without input rights stays locked even if the message allows control for the
  // others. The cursor choice is still updated, as it depends on the mode alone.
  if (m_info->IsAnonymous() && !m_info->IsAnonymousInputCtlEnable()) {
    UpdateInputCtlForAnonymous();
    emit UpdateCursorWidgetStatusSignal(mode);
    return;
  }
  m_ui->remoteCtlButton->setFlat(!allowed);
  m_ui->remoteCtlButton->setChecked(mode == HINPUT_SHARE_MODE);
  // Follows the flat look set above, so a button that looks unavailable sends no request.
  SetRemoteCtlClickable(allowed);
  emit UpdateCursorWidgetStatusSignal(mode);
}

// Shows the names of at most the first two speakers, each followed by a space; the label is just
// 114 pixels wide. Three entries give two names, and a missing or empty list clears the label.
void HSharedUI::ChangedSpeakerSlot(const std::string& data)
{
  const HVellum::Value root(data);
  std::string names;
  const HVellum::Value& list = root["speakerList"];
  const unsigned int n = list.IsArray() ? std::min(list.GetArraySize(), 2u) : 0u;
  for (unsigned int i = 0; i < n; ++i) {
    const int ep = static_cast<int>(list[i]["endPoint"].JsonValueToNumber());
    names += m_info->FindJoiner(ep).username + " ";
  }
  m_ui->speakerDataLabel->setText(QString::fromStdString(names));
}

void HSharedUI::MouseReleaseEventSlot(const QPoint&) { HideWidget(); }

// Applies a switch change ordered by a peer. The checks come before any signal, so a refused order
// leaves the list, the buttons and the microphone as they were.
void HSharedUI::SwitchStatusChangedSlot(const std::string& data)
{
  const HVellum::Value root(data);
  const std::string name = root["objectName"].JsonValueToString();
  const int32_t endPoint = static_cast<int32_t>(root["endPoint"].JsonValueToNumber());
  const bool isOpen = root["isOpen"].JsonValueToBool();
  HSLOG(HLOG_INFO, "Status Changed: %s", data.c_str());
  // An order for nobody in the session changes nothing.
  if (!IsParticipant(m_info, endPoint)) return;
  const bool own = endPoint == static_cast<int32_t>(m_info->EndPoint());
  // A peer may close this user's microphone or video, never open them.
  if (own && isOpen) return;
  // Updates the participant list only; the message process is not connected to this signal, so the
  // order does not travel round again.
  emit SwitchStatusChangedSignal(name, endPoint, isOpen);
  if (!own) return;
  if (name == SynergyList::microphoneBtnName) {
    // isOpen can only be false at this point, as an order to open was refused above. setChecked
    // does not run the click slot, so the microphone itself is switched off by the signal on the
    // next line.
    m_ui->microphoneButton->setChecked(false);
    emit MicrophoneStatusChangeSignal(false);
  } else if (name == SynergyList::videoBtnName) {
    m_ui->videoButton->setChecked(false);
  }
}

// The user changed the own microphone in the participant list. The button is brought into line,
// and the signal passes the change on because setChecked does not trigger the button's click slot.
void HSharedUI::MicrophoneStatusChangedSlot(bool isOpen)
{
  m_ui->microphoneButton->setChecked(isOpen);
  emit MicrophoneStatusChangeSignal(isOpen);
}

void HSharedUI::VideoStatusChangedSlot(bool isOpen) { m_ui->videoButton->setChecked(isOpen); }

void HSharedUI::UpdateNetStatusSlot(int32_t delay)
{
  // No measurement yet (0) or a value no link can have.
  if (delay <= 0) return;
  m_ui->delayDataLabel->setText(QString::number(delay) + "ms");
  // 100 ms still gets the second colour; 101 ms is the first value to get the other.
  m_ui->delayDataLabel->setStyleSheet(delay > 100 ? "color:#FFB127" : "color:#40DBB8");
  emit RefreshNetStatusSignal(delay);
}

void HSharedUI::UpdateFPSSlot(int32_t fps)
{
  // Unlike a delay of 0, a rate of 0 is a real reading, as with a picture that stands still, and
  // is shown.
  if (fps < 0) return;
  m_ui->fpsDataLabel->setText(QString::number(fps) + "FPS");
  emit RefreshFPSSignal(fps);
}

void HSharedUI::UpdateResolutionSlot(const std::string& resolution)
{
  const HVellum::Value root(resolution);
  int w = 0, h = 0;
  // Both sides must be valid before anything changes. A width of 1920 with a height of 1080 shows
  // 1920*1080; with either one missing, the label and the indicator keep their last values.
  if (!ReadCount(root, "width", w) || !ReadCount(root, "height", h)) {
    HSLOG(HLOG_WARN, "resolution is not a width and height (%zu bytes)", resolution.size());
    return;
  }
  m_ui->resolutionDataLabel->setText(QString("%1*%2").arg(w).arg(h));
  emit RefreshResolutionSignal(w, h);
}

// The button's checked state stands for the windowed view, hence the negation.
void HSharedUI::UiQtFullScreenSlot(bool isFullScreen) { m_ui->windowButton->setChecked(!isFullScreen); }

void HSharedUI::EndSharedDesktopSlot(bool) { close(); }

void HSharedUI::mousePressEvent(QMouseEvent* event) { event->accept(); }

// Reached by a click on the bare toolbar, since a button handles its own clicks; it closes the
// open panels as a click elsewhere would.
void HSharedUI::mouseReleaseEvent(QMouseEvent* event)
{
  HideWidget();
  event->accept();
}

// Runs on every way of closing, whether the user leaves or the session is ended. The shared state
// is reset and the two panels are closed before the signals go out, so receivers find the session
// already cleared.
void HSharedUI::closeEvent(QCloseEvent* event)
{
  if (m_info->IsSynergy()) m_info->SetIsSynergy(false);
  // Returns to the first screen, so the rectangle of the screen chosen for this session is not
  // kept for the next one.
  m_info->UpdateShowRect(0);
  m_synergyInfoWidget->close();
  m_synergyListWidget->close();
  emit ShowSmartBallSignal();
  emit CloseSharedUISignal();
  event->accept();
}
