/*
 * Arranges a row or column of tool buttons and routes their clicks to client commands, messages or
 * child pop-ups. The buttons are created once without a parent and join the bar when ChangeLayout
 * builds a layout; later changes of direction replace the layout and keep the buttons. Pop-ups are
 * placed relative to the button that opens them, on whichever side has room. Disconnecting, and
 * sharing an application before its tray is marked as installed, first go through a confirmation
 * pop-up, and the command is sent from the shared confirm slot.
 */
#include "HSmbToolWidget.h"

#include "HSharedMsgProcess.h"
#include "HSmbDesktopListWidget.h"
#include "HSmbMoreThanWidget.h"
#include "HSmbShareConfigWidget.h"
#include "HUiPortal.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HView/HSmartBallUI/HSmbToolWidget/HSmbToolWidget"
#include "HSharedLog.h"

namespace {
constexpr int kButtonCount = 7;
constexpr int kPopupGap = 20;
constexpr int kCmdDisconnect = 3;
constexpr int kCmdDesktopList = 4;
constexpr int kCmdDesktopListMore = 8;
constexpr int kCmdShareAppTray = 5;
constexpr int kRemoteAppSession = 2;

struct ButtonEntry {
  const char* name;
  const char* tip;
};
// The position in this table is the button's index, used for m_buttons and for kSlots in
// InitConnect as well, so all three must keep the same order. Raising kButtonCount without adding
// entries leaves null names and null slots behind.
constexpr ButtonEntry kButtons[kButtonCount] = {
    {"shareAppButton", "shareAppTip"},       {"desktopListButton", "desktopListTip"},
    {"sharedDesktopButton", "sharedDesktopTip"}, {"settingButton", "settingTip"},
    {"moreThanButton", "moreThanTip"},       {"minimizeButton", "minimizeTip"},
    {"exitButton", "exitTip"},
};

// A button outside any layout would open as a window of its own when shown;
// clearing its hidden mark lets the layout that takes it in show it.
void SetShown(QWidget* w, bool shown)
{
  if (shown && w->parentWidget() == nullptr) {
    w->setAttribute(Qt::WA_WState_ExplicitShowHide, false);
    return;
  }
  // Hiding works without a parent too: it leaves the explicit mark set, so a layout that later
  // takes the button in keeps it hidden.
  w->setVisible(shown);
}
}  // namespace

HSmbToolWidget::HSmbToolWidget(int bubbleWidth, QWidget* parent)
    : HUIBaseWidget(parent, QStringLiteral("HSmbToolWidget.qss")),
      m_bubbleWidth(bubbleWidth),
      m_buttons(kButtonCount, nullptr),
      m_frameLine(new QFrame()),
      m_shareConfigWidget(new HSmbShareConfigWidget(this)),
      m_desktopListWidget(new HSmbDesktopListWidget(this)),
      m_moreThanWidget(new HSmbMoreThanWidget(this)),
      m_disconnectPopup(new HPopupWidget(this)),
      m_trayPopup(new HPopupWidget(this))
{
  // Set before Init because InitShowText and InitOther use the object name as the section for
  // their texts.
  setObjectName("HSmbToolWidget");
  m_frameLine->setObjectName("frameLine");
  Init();
}

HSmbToolWidget::~HSmbToolWidget()
{
  // Buttons and separator are owned by the tool bar only once a layout took them in.
  for (QPushButton* b : m_buttons) {
    if (b != nullptr && b->parent() == nullptr) delete b;
  }
  if (m_frameLine->parent() == nullptr) delete m_frameLine;
}

void HSmbToolWidget::InitParameter()
{
  for (int i = 0; i < kButtonCount; ++i) {
    m_buttons[static_cast<size_t>(i)] = new QPushButton();
    m_buttons[static_cast<size_t>(i)]->setObjectName(kButtons[i].name);
  }
}

void HSmbToolWidget::InitUISize()
{
  for (QPushButton* b : m_buttons) b->setFixedSize(40, 40);
}

void HSmbToolWidget::InitShowText()
{
  const QString sec = objectName();
  for (int i = 0; i < kButtonCount; ++i) m_buttons[static_cast<size_t>(i)]->setToolTip(m_info->Text(kButtons[i].tip, sec));
}

void HSmbToolWidget::InitUIState()
{
  // Stays hidden until AddShareAppTraySlot reveals it.
  SetShown(Button(SHARE_APP), false);
  SetShown(Button(SHARED_DESKTOP), m_info->IsSupportSynergy() && m_info->SessionType() != kRemoteAppSession);
  SetShown(Button(MINIMIZE), !m_info->IsFullScreen());
  m_frameLine->setFrameShape(QFrame::VLine);
  m_frameLine->setFrameShadow(QFrame::Plain);
}

void HSmbToolWidget::InitConnect()
{
  using Slot = void (HSmbToolWidget::*)();
  static constexpr Slot kSlots[kButtonCount] = {
      &HSmbToolWidget::ClickedShareAppTrayButtonSlot, &HSmbToolWidget::ClickedDesktopListButtonSlot,
      &HSmbToolWidget::ClickedSharedDesktopButtonSlot, &HSmbToolWidget::ClickedSettingButtonSlot,
      &HSmbToolWidget::ClickedMoreThanButtonSlot,      &HSmbToolWidget::ClickedMinimizeButtonSlot,
      &HSmbToolWidget::ClickedExitButtonSlot,
  };
  for (int i = 0; i < kButtonCount; ++i) connect(m_buttons[static_cast<size_t>(i)], &QPushButton::clicked, this, kSlots[i]);
  // Both pop-ups share the same two slots, which tell them apart by sender().
  for (HPopupWidget* p : {m_disconnectPopup, m_trayPopup}) {
    connect(p, &HPopupWidget::CancelButtonSignal, this, &HSmbToolWidget::ClickedCancelQuitButtonSlot);
    connect(p, &HPopupWidget::ConfirmButtonSignal, this, &HSmbToolWidget::ClickedConfirmQuitButtonSlot);
  }
  // Signal connected to signal: the request of a child window is passed on under the tool bar's
  // own signal, so outside code need not know the child.
  connect(m_shareConfigWidget, &HSmbShareConfigWidget::HideSmartBallAllWidgetSignal, this,
          &HSmbToolWidget::HideSmartBallAllWidgetSignal);
  connect(m_moreThanWidget, &HSmbMoreThanWidget::HideSmartBallAllWidgetSignal, this,
          &HSmbToolWidget::HideSmartBallAllWidgetSignal);
  connect(this, &HSmbToolWidget::UpdateDesktopListSignal, m_desktopListWidget,
          &HSmbDesktopListWidget::UpdateDesktopListSlot);
  connect(this, &HSmbToolWidget::ShowSharedConfigWidgetSignal, m_shareConfigWidget,
          &HSmbShareConfigWidget::ClickedBackCancelButtonSlot);
  // One signal updates the bar and two of its child windows. Direct connections run in the order
  // they were made, so the bar adjusts itself first.
  connect(this, &HSmbToolWidget::ChangeScreenStatusSignal, this, &HSmbToolWidget::ChangeScreenStatusSlot);
  connect(this, &HSmbToolWidget::ChangeScreenStatusSignal, m_shareConfigWidget,
          &HSmbShareConfigWidget::ChangeScreenStatusSlot);
  connect(this, &HSmbToolWidget::ChangeScreenStatusSignal, m_moreThanWidget,
          &HSmbMoreThanWidget::ChangeScreenStatusSlot);
}

void HSmbToolWidget::InitOther()
{
  const QString sec = objectName();
  struct PopupEntry {
    HPopupWidget* popup;
    const char* title;
    const char* text;
  } popups[] = {{m_disconnectPopup, "disconnectedTitle", "disconnectedText"},
                {m_trayPopup, "installedSharedAppTrayTitle", "installedSharedAppTrayText"}};
  for (const PopupEntry& e : popups) {
    e.popup->m_hideWhenInactive = true;
    e.popup->SetRadius(16, 16);
    e.popup->SecondPopupWidget(m_info->Text(e.title, sec), m_info->Text(e.text, sec), QString(), QString());
    e.popup->SetBackground(QColor("#363D4D"), 0.6);
  }
}

// Deliberately empty, so the base class's painting does not run for the bar; the buttons are child
// widgets and still paint themselves.
void HSmbToolWidget::paintEvent(QPaintEvent*) {}

void HSmbToolWidget::ChangeLayout(const HLayoutType& layout)
{
  m_layoutType = layout;
  // The old layout has to go first, since a widget holds one layout and Qt refuses to install a
  // second. A type that is neither vertical nor horizontal leaves the bar without one.
  DeleteLayout();
  if (layout == HLAYOUT_VERTICAL) {
    VBoxLayoutUI();
  } else if (layout == HLAYOUT_HORIZONTAL) {
    HBoxLayoutUI();
  }
}

void HSmbToolWidget::DeleteLayout()
{
  // Deleting a layout does not delete its widgets: the buttons remain children of the bar and can
  // be added to the next layout. Clearing the pointers keeps a later call from deleting twice.
  delete m_hBoxLayout;
  m_hBoxLayout = nullptr;
  delete m_vBoxLayout;
  m_vBoxLayout = nullptr;
}

void HSmbToolWidget::HBoxLayoutUI()
{
  m_hBoxLayout = new QHBoxLayout(this);
  // The separator stands across the row, 1 wide and 16 high; the vertical layout swaps both
  // values. With buttons of 40 and margins of 10 on each side, the bar is 40 + 20 = 60 thick
  // either way.
  m_frameLine->setFrameShape(QFrame::VLine);
  m_frameLine->setFixedSize(1, 16);
  CreateLayout(m_hBoxLayout);
  m_hBoxLayout->setSpacing(6);
  m_hBoxLayout->setContentsMargins(0, 10, 16, 10);
}

void HSmbToolWidget::VBoxLayoutUI()
{
  m_vBoxLayout = new QVBoxLayout(this);
  m_frameLine->setFrameShape(QFrame::HLine);
  m_frameLine->setFixedSize(16, 1);
  CreateLayout(m_vBoxLayout);
  m_vBoxLayout->setSpacing(6);
  m_vBoxLayout->setContentsMargins(10, 0, 10, 16);
}

void HSmbToolWidget::CreateLayout(QLayout* layout)
{
  if (layout == nullptr) {
    HSLOG(HLOG_ERROR, "layout is nullptr.");
    return;
  }
  for (int i = 0; i < kButtonCount; ++i) {
    // Adding a button to the bar's layout also makes it a child of the bar, which from then on
    // owns it.
    layout->addWidget(m_buttons[static_cast<size_t>(i)]);
    layout->setAlignment(m_buttons[static_cast<size_t>(i)], Qt::AlignHCenter);
    // Puts the separator directly after the more button, ahead of minimize and exit.
    if (i == MORE_THAN) {
      layout->addWidget(m_frameLine);
      layout->setAlignment(m_frameLine, Qt::AlignHCenter);
    }
  }
  layout->setSpacing(6);
}

void HSmbToolWidget::AdjustLayoutSize()
{
  // The bar goes first, so the parent measures itself against the bar's new size.
  adjustSize();
  if (parentWidget() != nullptr) parentWidget()->adjustSize();
}

// Works out the global top left corner for a popup beside the given button. The tests for room use
// the position l, while the result is built from the global position g. An index out of range
// gives (0, 0), and a null popup gives the button's own corner.
QPoint HSmbToolWidget::AdjustPopupWidgetPos(HButtonIndex index, const QWidget* popup)
{
  if (static_cast<int>(index) < 0 || static_cast<int>(index) >= kButtonCount) return QPoint(0, 0);
  const QPushButton* button = Button(index);
  const QPoint g = button->mapToGlobal(QPoint(0, 0));
  if (popup == nullptr) return g;
  // The button's place in the tool bar, mapped as if it were counted from the ball.
  const QPoint l = parentWidget() != nullptr ? parentWidget()->mapToParent(button->pos()) : mapToParent(button->pos());
  const int bw = button->width(), bh = button->height(), pw = popup->width(), ph = popup->height();
  const QRect s = m_info->ShowRect();
  int x, y;
  if (m_layoutType != HLAYOUT_HORIZONTAL) {
    // For a column, the popup goes to the right if it fits, otherwise to the left. With a button
    // 40 wide at x 1800 in both positions, a popup 200 wide and a right edge of 1919, 1800 + 40 +
    // 200 + 20 = 2060 is too far, so x becomes 1800 - 20 - 200 = 1580.
    x = l.x() + bw + pw + kPopupGap < s.right() ? g.x() + bw + kPopupGap : g.x() - kPopupGap - pw;
    // Top edges are lined up if the popup fits downwards, otherwise the bottom edges.
    y = l.y() + ph < s.bottom() ? g.y() : g.y() + bh - ph;
  } else {
    x = l.x() + pw + m_bubbleWidth < s.right() ? g.x() : g.x() + bw - pw;
    // For a row, below the button if there is room, otherwise above. With y 900, a button 40 high,
    // a popup 152 high and a bottom edge of 1079, 900 + 40 + 152 + 20 = 1112 does not fit, so y
    // becomes 900 - 20 - 152 = 728.
    y = l.y() + bh + ph + kPopupGap < s.bottom() ? g.y() + bh + kPopupGap : g.y() - kPopupGap - ph;
  }
  return QPoint(x, y);
}

void HSmbToolWidget::ShowPopup(HPopupWidget* popup, HButtonIndex index)
{
  // Placed before it is shown, so it does not appear elsewhere and then jump.
  popup->SetPosition(AdjustPopupWidgetPos(index, popup));
  popup->show();
  popup->activateWindow();
}

void HSmbToolWidget::ClickedShareAppTrayButtonSlot()
{
  // Once the tray counts as installed the command goes out at once; until then the pop-up asks,
  // and its confirm button sends the same command.
  if (m_info->IsShareAppTrayInstalled()) {
    SetCmd2KrxClient(kCmdShareAppTray, nullptr);
    return;
  }
  // Both pop-ups have one size, so the disconnect pop-up's places the tray pop-up.
  m_trayPopup->SetPosition(AdjustPopupWidgetPos(SHARE_APP, m_disconnectPopup));
  m_trayPopup->show();
  m_trayPopup->activateWindow();
}

void HSmbToolWidget::ClickedDesktopListButtonSlot()
{
  // Raised before the commands are sent, so a list that comes back at once already finds it set.
  // The list window is not shown here.
  m_desktopListWidget->m_isPendingShow = true;
  SetCmd2KrxClient(kCmdDesktopList, nullptr);
  SetCmd2KrxClient(kCmdDesktopListMore, nullptr);
}

void HSmbToolWidget::ClickedSharedDesktopButtonSlot()
{
  // The connected slot of the config window runs within this emit, and so before Show().
  emit ShowSharedConfigWidgetSignal();
  m_shareConfigWidget->Show();
}

void HSmbToolWidget::ClickedSettingButtonSlot() { HSharedMsgProcess::GetInstance()->NotifyTopMenuShowSettingMenu(); }

void HSmbToolWidget::ClickedMoreThanButtonSlot()
{
  m_moreThanWidget->move(AdjustPopupWidgetPos(MORE_THAN, m_moreThanWidget));
  m_moreThanWidget->show();
  // Needed for closing: the menu hides on losing activation, which it can only lose after having
  // had it.
  m_moreThanWidget->activateWindow();
}

void HSmbToolWidget::ClickedMinimizeButtonSlot() { HSharedMsgProcess::GetInstance()->NotifyUiQtMinimizedWidget(); }

void HSmbToolWidget::ClickedExitButtonSlot() { ShowPopup(m_disconnectPopup, EXIT); }

void HSmbToolWidget::ClickedCancelQuitButtonSlot()
{
  // Called directly rather than through a signal, sender() is null, the cast gives null and
  // nothing happens.
  if (auto* popup = qobject_cast<HPopupWidget*>(sender())) popup->hide();
}

void HSmbToolWidget::ClickedConfirmQuitButtonSlot()
{
  QObject* from = sender();
  if (from == m_disconnectPopup) {
    m_disconnectPopup->hide();
    SetCmd2KrxClient(kCmdDisconnect, nullptr);
  } else if (from == m_trayPopup) {
    // Recorded on confirmation, so the next click on the share button skips the pop-up.
    m_info->SetShareAppTrayInstalled(true);
    m_trayPopup->hide();
    SetCmd2KrxClient(kCmdShareAppTray, nullptr);
  }
}

void HSmbToolWidget::ChangeScreenStatusSlot(bool isFullScreen)
{
  // Minimize is offered only while windowed. Hiding it frees its 40 plus a spacing of 6, so the
  // bar and its parent must be resized afterwards.
  SetShown(Button(MINIMIZE), !isFullScreen);
  AdjustLayoutSize();
}

void HSmbToolWidget::AddShareAppTraySlot()
{
  SetShown(Button(SHARE_APP), true);
  AdjustLayoutSize();
}

void HSmbToolWidget::HideMoreThanWidget()
{
  // Closes the share config window as well as the more menu; the desktop list and the two
  // confirmation pop-ups are left as they are.
  if (m_moreThanWidget->isVisible()) m_moreThanWidget->hide();
  if (m_shareConfigWidget->isVisible()) m_shareConfigWidget->hide();
}
