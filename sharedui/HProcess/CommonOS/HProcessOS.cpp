/*
 * Creates, wires and removes the viewer's collaboration windows and runs the publisher's side of
 * starting a shared space. The Symbol hooks mostly just emit signals, which the constructor and
 * the Goto methods connect to slots here, to the windows or to the sender, so work moves to the
 * receiver's thread. Session state lives in Model() and outgoing notifications pass through
 * Sender(). A window is built on first demand and removed by its own close method, while Park
 * followed by Resume drops the whole set. A start takes two steps: LoginSharedDesktop requests the
 * space, and CreateSharedDesktop opens the toolbar once the result is reported.
 */
#include "HProcessOS.h"

#include <QAbstractAnimation>
#include <QMetaType>
#include <QWidget>
#include <QThread>
#include <QTimer>
#include <algorithm>
#include <array>
#include <atomic>
#include <new>

#include "HAppProcess.h"
#include "HPopupWidget.h"
#include "HSelectScreenWidget.h"
#include "HSharedMetrics.h"
#include "HSharedMsgProcess.h"
#include "HSharedRequest.h"
#include "HSharedUI.h"
#include "HSharedUIAnimation.h"
#include "HSharedUIConfigInfo.h"
#include "HSharedUIInfo.h"
#include "HSharedUIPullDownWidget.h"
#include "HSmartBallUI.h"
#include "HSmartBallUIAnimation.h"
#include "HSmbDesktopListWidget.h"
#include "HSmbQOEInfoWidget.h"
#include "HSmbShareConfigWidget.h"
#include "HSmbSilentWidget.h"
#include "HUiPortal.h"
#include "HUserConfigWidget.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/CommonOS/HProcessOS"
#include "HSharedLog.h"

namespace {

// In milliseconds, so four minutes by default. Atomic because the setter is static and may run on
// another thread than the one that starts the timer.
std::atomic<int> g_keepAliveInterval{240000};

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
HSharedMsgProcess* Sender() { return HSharedMsgProcess::GetInstance(); }

}  // namespace

// The value is read when GotoSharedDesktop starts its timer; a timer already running keeps its old
// interval.
void HProcessOS::SetKeepAliveInterval(int ms)
{
  g_keepAliveInterval = ms;
}

HProcessOS::HProcessOS()
{
  m_popupTips = new HPopupTips(this);
  HSLOG(HLOG_INFO, "Execute constructor.");
  setObjectName("HProcessCommonOS");
  // Queued connections copy their arguments by registered type name, so types carried across
  // threads are registered here, in the reference spelling as well.
  qRegisterMetaType<_HJoiner>("HJoiner");
  qRegisterMetaType<_HJoiner>("HJoiner&");
  qRegisterMetaType<HInputMode>("HInputMode");
  qRegisterMetaType<HInputMode>("HInputMode&");
  qRegisterMetaType<std::string>("std::string");
  qRegisterMetaType<std::string>("std::string&");
  qRegisterMetaType<int32_t>("int32_t");

  // This object is both sender and receiver: an emit from another thread is queued to this
  // object's thread, while one from the same thread runs the slot at once. That lets hooks ask for
  // windows without touching widgets themselves.
  connect(this, &HProcessOS::ToggleUISignal, this, &HProcessOS::ToggleUI);
  connect(this, &HProcessOS::LoginSharedDesktopSignal, this, &HProcessOS::LoginSharedDesktop);
  connect(this, &HProcessOS::LoginForSubscriberSignal, this, &HProcessOS::LoginForSubscriber);
  connect(this, &HProcessOS::CreateSharedDesktopSignal, this, &HProcessOS::CreateSharedDesktop);
  connect(this, &HProcessOS::LoadPreLoginInfoSignal, this, &HProcessOS::LoadPreLoginInfo);
  connect(this, &HProcessOS::DeleteSharedUISignal, this, &HProcessOS::DeleteSharedUI);
  connect(this, &HProcessOS::ShowSmartBallSignal, this, &HProcessOS::GotoSmartBall);
  connect(this, &HProcessOS::ShowConfirmCreateRemoteAssistanceSignal, this,
          &HProcessOS::ShowConfirmCreateRemoteAssistance);
  connect(this, &HProcessOS::SelectScreenCreateRemoteAssistanceSignal, this,
          &HProcessOS::SelectScreenCreateRemoteAssistance);
  connect(this, &HProcessOS::ShowStopRemoteAssistanceSignal, this, &HProcessOS::ShowTipStopRemoteAssistance);
  // Queued even on the same thread, so the hook returns before the notification is handled.
  connect(this, &HProcessOS::NotifyAddedJoinerSignal, Sender(), &HSharedMsgProcess::NotifyAddedJoiner,
          Qt::QueuedConnection);
  connect(this, &HProcessOS::UpdateJoinerListMsgSignal, Sender(), &HSharedMsgProcess::NotifyUpdateJoinerList,
          Qt::QueuedConnection);
}

HProcessOS::~HProcessOS()
{
  HSLOG(HLOG_INFO, "Execute destructor.");
  // These windows are created without a parent, so Qt would not delete them together with this
  // object.
  CloseSharedUI();
  CloseSmartBallUI();
  CloseUserConfigUI();
  CloseSelectScreenUI();
}

// Hooks.

void HProcessOS::UpdateAppWindowInfoSymbol(const std::string& info)
{
  // The application-window tracker joins with the floating ball; until one
  // exists the text is kept for it and the ball is asked for.
  if (m_appProcess != nullptr) {
    // Emitted instead of called, so the tracker handles the report on its own thread.
    emit m_appProcess->UpdateAppWindowInfoSignal(info);
    return;
  }
  {
    // Only the newest report is kept. The lock is needed because the hook may write while
    // GotoSmartBall reads on the GUI thread.
    std::lock_guard<std::mutex> lock(m_appWindowInfoMutex);
    m_appWindowInfo = info;
  }
  emit ShowSmartBallSignal();
}

void HProcessOS::MouseMoveEventSymbol(const int& x, const int& y)
{
  emit MouseMoveEventSignal(QPoint(x, y));
}

void HProcessOS::MouseReleaseEventSymbol(const int& x, const int& y)
{
  emit MouseReleaseEventSignal(QPoint(x, y));
}

void HProcessOS::ShowJoinerTipSymbol(bool isAdded, const _HJoiner& joiner)
{
  emit ShowJoinerTipSignal(isAdded, joiner);
}

// Connected to the ball in GotoSmartBall, so a change reported before the ball exists reaches
// nobody through this signal.
void HProcessOS::UpdateScreenInfoSymbol()
{
  emit UpdateScreenInfoSignal();
}

void HProcessOS::ShowSmartBallSymbol()
{
  emit ShowSmartBallSignal();
}

void HProcessOS::UpdateUIJoinerListSymbol()
{
  emit UpdateUIJoinerListSignal();
}

// Goes to the outbound sender, whereas UpdateUIJoinerListSymbol refreshes the toolbar's own list.
void HProcessOS::UpdateJoinerListMsgSymbol()
{
  emit UpdateJoinerListMsgSignal();
}

void HProcessOS::UpdateInputCtlForAnonymousSymbol()
{
  emit UpdateInputCtlForAnonymousSignal();
}

void HProcessOS::NotifyAddedJoinerSymbol(const _HJoiner& joiner)
{
  emit NotifyAddedJoinerSignal(joiner);
}

// Second step of a publisher's start: the result travels by signal to CreateSharedDesktop, which
// opens the toolbar or cleans up.
void HProcessOS::StartSharedDesktopSymbol(const bool& isSuccess)
{
  emit CreateSharedDesktopSignal(isSuccess);
}

// The toolbar is connected only while it exists, so without one this signal has no receiver there.
void HProcessOS::StopSharedDesktopSymbol(const bool& isSuccess)
{
  emit EndSharedDesktopSignal(isSuccess);
}

void HProcessOS::StopRemoteAssistanceSymbol(const std::string& reason)
{
  emit ShowStopRemoteAssistanceSignal(reason);
}

int HProcessOS::LoadSharedBaseInfo()
{
  return 0;
}

// Collaboration toolbar.

void HProcessOS::GotoSharedDesktop()
{
  // One toolbar at a time; a repeated request leaves the running one and its connections as they
  // are.
  if (m_sharedUI != nullptr) {
    HSLOG(HLOG_INFO, "Already exist Shared Desktop.");
    return;
  }
  m_sharedUI = new HSharedUI(nullptr);
  m_pullDownWidget = new HSharedUIPullDownWidget(nullptr);
  m_sharedUIAnimation = new HSharedUIAnimation(m_sharedUI, m_pullDownWidget, nullptr);
  SetSubWindowHandler(m_sharedUI);
  SetSubWindowHandler(m_pullDownWidget);
  SetCmd2KrxClient(6, nullptr);

  HSharedUI* ui = m_sharedUI;
  const auto q = Qt::QueuedConnection;
  // Queued because CloseSharedUI answers the toolbar's own signal: a direct call would run the
  // close inside the toolbar's code that emitted it. The links stored in m_toolbarLinks are those
  // DeleteSharedUI cuts by hand; the others end when either side is destroyed.
  m_toolbarLinks[0] = connect(ui, &HSharedUI::CloseSharedUISignal, this, &HProcessOS::CloseSharedUI, q);
  connect(this, &HProcessOS::EndSharedDesktopSignal, ui, &HSharedUI::EndSharedDesktopSlot);
  m_toolbarLinks[1] = connect(this, &HProcessOS::ShowJoinerTipSignal, ui, &HSharedUI::ShowJoinerTipsSlot, q);
  m_toolbarLinks[2] = connect(this, &HProcessOS::UpdateUIRectSignal, ui, &HSharedUI::UpdateShowRectSlot, q);
  m_toolbarLinks[3] = connect(this, &HProcessOS::UpdateUIJoinerListSignal, ui, &HSharedUI::UpdateUIJoinerListSlot, q);
  m_toolbarLinks[4] =
      connect(this, &HProcessOS::ChangedRemoteCtlStateSignal, ui, &HSharedUI::ChangedRemoteCtlStateSlot, q);
  connect(this, &HProcessOS::ChangedSpeakerStateSignal, ui, &HSharedUI::SpeakerStatusChangeSignal, q);
  connect(this, &HProcessOS::SwitchStatusChangedSignal, ui, &HSharedUI::SwitchStatusChangedSlot, q);
  m_toolbarLinks[5] =
      connect(this, &HProcessOS::SeizePermissionSuccessSignal, ui, &HSharedUI::SeizePermissionSuccessSlot, q);
  connect(this, &HProcessOS::ChangedSpeakerSignal, ui, &HSharedUI::ChangedSpeakerSlot, q);
  m_toolbarLinks[6] = connect(this, &HProcessOS::MouseReleaseEventSignal, ui, &HSharedUI::MouseReleaseEventSlot, q);
  connect(this, &HProcessOS::UpdateNetStatusSignal, ui, &HSharedUI::UpdateNetStatusSlot, q);
  connect(this, &HProcessOS::UpdateFPSSignal, ui, &HSharedUI::UpdateFPSSlot, q);
  connect(this, &HProcessOS::UpdateResolutionSignal, ui, &HSharedUI::UpdateResolutionSlot, q);
  connect(this, &HProcessOS::UpdateBandSignal, ui, &HSharedUI::RefreshBandWidthSignal, q);
  connect(this, &HProcessOS::UpdateColorFormatSignal, ui, &HSharedUI::RefreshColorFormatSignal, q);
  connect(this, &HProcessOS::UiQtFullScreenSignal, ui, &HSharedUI::UiQtFullScreenSlot, q);
  connect(this, &HProcessOS::UpdateInputCtlForAnonymousSignal, ui, &HSharedUI::UpdateInputCtlForAnonymous);
  connect(this, &HProcessOS::MouseMoveEventSignal, m_sharedUIAnimation, &HSharedUIAnimation::MouseMoveEventSlot);
  connect(ui, &HSharedUI::UpdateUIRectSignal, m_sharedUIAnimation, &HSharedUIAnimation::UpdateUIRectSlot);

  // The timer's parent is this object, not the toolbar, so DeleteSharedUI has to remove it
  // explicitly.
  m_keepAliveTimer = new QTimer(this);
  connect(m_keepAliveTimer, &QTimer::timeout, this, &HProcessOS::KeepAliveToken);
  m_keepAliveTimer->start(g_keepAliveInterval.load());

  m_sharedUI->show();
  m_sharedUI->ShowJoinSharedDesktopTip();
  if (m_smartBall != nullptr) {
    // The ball gives way to the toolbar and is shown again when the toolbar asks for it.
    connect(ui, &HSharedUI::ShowSmartBallSignal, m_smartBall, &QWidget::show);
    m_smartBall->hide();
  }
  // From here on LoginSharedDesktop answers IN_COLLABORATION instead of creating a second space.
  Model()->SetIsSynergy(true);
  // The timer first fires after a full interval, so one keep-alive is sent at once.
  KeepAliveToken();
}

void HProcessOS::DeleteSharedUI()
{
  HSLOG(HLOG_INFO, "Delete Shared UI.");
  if (m_sharedUI != nullptr) {
    // Cut before anything is emitted or deleted below, so the clean-up does not call back into the
    // dying toolbar through these links.
    for (auto& c : m_toolbarLinks) disconnect(c);
    // Deleted without its close: when a peer ended the space the toolbar's own
    // clean-up never ran, so collaboration mode would stay on and the ball hidden.
    if (Model()->IsSynergy()) {
      Model()->SetIsSynergy(false);
      Model()->UpdateShowRect(0);
      emit ShowSmartBallSignal();
    }
    // Sent while the widget still exists, since the receiver knows it by address. The cast makes
    // that the address of the QWidget part.
    Sender()->NotifyUiQtDeleteWidget(reinterpret_cast<uintptr_t>(static_cast<QWidget*>(m_sharedUI)));
    delete m_sharedUI;
    m_sharedUI = nullptr;
  }
  // Deleting null does nothing, so no check is needed here, unlike for the windows that must be
  // announced first.
  delete m_sharedUIAnimation;
  m_sharedUIAnimation = nullptr;
  if (m_pullDownWidget != nullptr) {
    Sender()->NotifyUiQtDeleteWidget(reinterpret_cast<uintptr_t>(static_cast<QWidget*>(m_pullDownWidget)));
    delete m_pullDownWidget;
    m_pullDownWidget = nullptr;
  }
  if (m_keepAliveTimer != nullptr) {
    m_keepAliveTimer->stop();
    delete m_keepAliveTimer;
    m_keepAliveTimer = nullptr;
  }
}

// Unload and a later load.

void HProcessOS::Park()
{
  // A second call would find nothing visible or running that belongs to the first, so it returns
  // at once.
  if (m_parked) return;
  m_parked = true;
  // The windows have no parent and cannot be found as children of this object, so each is listed
  // as a root of its own.
  QObject* roots[] = {this,           m_smartBall,          m_silentWidget,       m_smartBallAnimation,
                      m_sharedUI,     m_pullDownWidget,     m_sharedUIAnimation,  m_selectScreenWidget,
                      m_userConfigWidget, m_confirmWidget,  m_appProcess};
  for (QObject* root : roots) {
    if (root == nullptr) continue;
    // findChildren returns descendants only, so the root is added by hand; otherwise a top-level
    // window would never be hidden itself.
    std::vector<QObject*> objects{root};
    for (QObject* o : root->findChildren<QObject*>()) objects.push_back(o);
    for (QObject* o : objects) {
      if (auto* tips = qobject_cast<HPopupTips*>(o)) {
        // Tips are transient windows of their own: they go with their timers.
        tips->DeletePopupWidget(nullptr, true);
      } else if (auto* t = qobject_cast<QTimer*>(o)) {
        // Only running timers are stopped and counted; an idle one needs nothing.
        if (t->isActive()) {
          m_parkedTimers.emplace_back(t);
          t->stop();
        }
      } else if (auto* a = qobject_cast<QAbstractAnimation*>(o)) {
        a->stop();
      } else if (auto* w = qobject_cast<QWidget*>(o)) {
        // Child widgets disappear with their window, so only visible top-level ones are hidden.
        if (w->isWindow() && w->isVisible()) {
          m_parkedWindows.emplace_back(w);
          w->hide();
        }
      }
    }
  }
  HSLOG(HLOG_INFO, "Parked: %d window(s) hidden, %d timer(s) stopped.", static_cast<int>(m_parkedWindows.size()),
        static_cast<int>(m_parkedTimers.size()));
}

void HProcessOS::Resume()
{
  // Does nothing without an earlier Park, so a first load does not drop windows.
  if (!m_parked) return;
  m_parked = false;
  // Stopped timers stay stopped and hidden windows hidden: they go with their windows.
  m_parkedTimers.clear();
  m_parkedWindows.clear();
  // What Park hid is not shown again; the windows are deleted, and the next session builds new
  // ones on demand.
  DropSessionWindows();
  HSLOG(HLOG_INFO, "Resumed: the earlier session's windows are gone.");
}

void HProcessOS::ResetSessionState()
{
  {
    std::lock_guard<std::mutex> lock(m_appWindowInfoMutex);
    // Otherwise GotoSmartBall would replay the last session's window report into the new tracker.
    // The inner block releases the lock before the other resets run.
    m_appWindowInfo.clear();
  }
  // A default-constructed configuration replaces the settings of the ended session.
  HSharedUIConfigInfo::GetInstance()->UpdateUIConfigInfo(_HUserConfigInfo());
  ForgetSession();
  Model()->ResetSession();
}

// Removes the windows without the delete notifications that the close methods send. Every pointer
// is set to null, so the Goto methods can build the windows again, and the whole call is harmless
// when none exist.
void HProcessOS::DropSessionWindows()
{
  // Links go first, so a signal emitted during destruction does not lead back into the close
  // methods.
  for (auto& c : m_toolbarLinks) disconnect(c);
  delete m_keepAliveTimer;
  m_keepAliveTimer = nullptr;
  delete m_sharedUIAnimation;
  m_sharedUIAnimation = nullptr;
  delete m_sharedUI;
  m_sharedUI = nullptr;
  delete m_pullDownWidget;
  m_pullDownWidget = nullptr;
  if (m_appProcess != nullptr) {
    disconnect(m_appProcess, nullptr, this, nullptr);
    // Deleted at once, whereas CloseSmartBallUI defers it because that call may come from inside
    // the tracker's own signal.
    delete m_appProcess;
    m_appProcess = nullptr;
  }
  delete m_smartBallAnimation;
  m_smartBallAnimation = nullptr;
  delete m_smartBall;
  m_smartBall = nullptr;
  delete m_silentWidget;
  m_silentWidget = nullptr;
  disconnect(m_userConfigLink);
  delete m_userConfigWidget;
  m_userConfigWidget = nullptr;
  disconnect(m_selectScreenLink);
  delete m_selectScreenWidget;
  m_selectScreenWidget = nullptr;
  delete m_confirmWidget;
  m_confirmWidget = nullptr;
}

// Floating ball.

void HProcessOS::GotoSmartBall()
{
  HSLOG(HLOG_INFO, "Execute GotoSmartBall.");
  // Built only when the model's setting is exactly 1, and only once. An existing ball is left as
  // it is, hidden or not.
  if (m_smartBall != nullptr || Model()->UseSmartBall() != 1) {
    HSLOG(HLOG_INFO, "Cloud desktop: Already exist Smart Ball(%d) or no use smart ball.", m_smartBall != nullptr ? 1 : 0);
    return;
  }
  HSmb::RegisterMetaTypes();
  // nothrow turns a failed allocation into null instead of an exception, which is why the
  // connections below test each pointer.
  m_smartBall = new (std::nothrow) HSmartBall(nullptr);
  if (m_smartBall == nullptr) HSLOG(HLOG_ERROR, "New SmartBall failed!!!");
  m_silentWidget = new (std::nothrow) HSmbSilentWidget(nullptr);
  if (m_silentWidget == nullptr) HSLOG(HLOG_ERROR, "New SilentWidget failed!!!");
  m_smartBallAnimation = new (std::nothrow) HSmartBallUIAnimation(m_smartBall, m_silentWidget, nullptr);
  if (m_smartBallAnimation == nullptr) HSLOG(HLOG_ERROR, "New SmartBallAnimation failed!!!");
  AddSmartBallWidgetManager();

  HSmartBall* ball = m_smartBall;
  HSmbSilentWidget* silent = m_silentWidget;
  HSmartBallUIAnimation* animation = m_smartBallAnimation;
  if (ball != nullptr && silent != nullptr) {
    connect(ball, &HSmartBall::ChangeSilentDirectSignal, silent, &HSmbSilentWidget::ChangeSilentDirectSlot);
    connect(ball, &HSmartBall::ChangeNetworkStateSignal, silent, &HSmbSilentWidget::ChangeNetworkStateSlot);
  }
  if (ball != nullptr) connect(this, &HProcessOS::UpdateScreenInfoSignal, ball, &HSmartBall::UpdateScreenInfoSlot);
  if (ball != nullptr && silent != nullptr)
    connect(silent, &HSmbSilentWidget::ShowSmartBallSignal, ball, &HSmartBall::ShowSmartBallSlot);
  if (animation != nullptr && silent != nullptr)
    connect(animation, &HSmartBallUIAnimation::ChangeSilentStyleToNoActiveSignal, silent,
            &HSmbSilentWidget::ChangeSilentStyleToNoActiveSlot);
  if (ball != nullptr) {
    // These connect signal to signal: the ball passes the data on to whatever is connected to its
    // own signal.
    connect(this, &HProcessOS::UpdateDesktopListSignal, ball, &HSmartBall::UpdateDesktopListSignal);
    connect(this, &HProcessOS::UpdateQOEInfoSignal, ball, &HSmartBall::UpdateQOEInfoSignal);
    connect(this, &HProcessOS::UiQtFullScreenSignal, ball, &HSmartBall::ChangeScreenStatusSlot);
    connect(this, &HProcessOS::AddShareAppTraySignal, ball, &HSmartBall::AddShareAppTraySignal);
  }
  if (animation != nullptr) {
    connect(this, &HProcessOS::UpdateUIRectSignal, animation, &HSmartBallUIAnimation::UpdateShowRectSlot);
    connect(this, &HProcessOS::MouseMoveEventSignal, animation, &HSmartBallUIAnimation::MouseMoveEventSlot);
    connect(this, &HProcessOS::MouseReleaseEventSignal, animation, &HSmartBallUIAnimation::MouseReleaseEventSlot);
  }

  const bool remoteApp = Model()->SessionType() == 2;
  // In a remote-application session (type 2) the ball stays hidden until the tracker has a window
  // to put it in.
  if (ball != nullptr) ball->setVisible(!remoteApp);
  if (remoteApp) {
    m_appProcess = new HAppProcess(ball, silent, animation);
    connect(m_appProcess, &HAppProcess::CloseSmartBallSignal, this, &HProcessOS::CloseSmartBallUI);
    std::string kept;
    {
      // Copied under the lock and handled after it is released, so the tracker's handlers never
      // run while the mutex is held.
      std::lock_guard<std::mutex> lock(m_appWindowInfoMutex);
      kept = m_appWindowInfo;
    }
    // Replays the report that arrived before the tracker existed; an empty text is ignored there.
    m_appProcess->UpdateAppWindowInfo(kept);
  }
}

void HProcessOS::AddSmartBallWidgetManager()
{
  if (m_smartBall == nullptr) return;
  // Found by type and object name inside the ball, so renaming one of these widgets makes the
  // lookup return null and its handler is not set.
  auto* qoe = m_smartBall->findChild<HSmbQOEInfoWidget*>("HSmbQOEInfoWidget");
  auto* desktops = m_smartBall->findChild<HSmbDesktopListWidget*>("HSmbDesktopListWidget");
  auto* shareConfig = m_smartBall->findChild<HSmbShareConfigWidget*>("HSmbShareConfigWidget");
  if (desktops != nullptr)
    connect(this, &HProcessOS::UpdateUIRectSignal, desktops, &HSmbDesktopListWidget::UpdateShowRectSlot);
  SetSubWindowHandler(m_smartBall);
  if (m_silentWidget != nullptr) SetSubWindowHandler(m_silentWidget);
  if (qoe != nullptr) SetSubWindowHandler(qoe);
  if (desktops != nullptr) SetSubWindowHandler(desktops);
  if (shareConfig != nullptr) SetSubWindowHandler(shareConfig);
  SetCmd2KrxClient(6, nullptr);
}

void HProcessOS::ToggleUI()
{
  // Must come before GotoSmartBall, which refuses to build a ball unless this setting is 1.
  Model()->SetUseSmartBall(1);
  if (m_smartBall != nullptr)
    m_smartBall->show();
  else
    GotoSmartBall();
}

void HProcessOS::CloseSmartBallUI()
{
  HSLOG(HLOG_INFO, "Close Smart Ball UI.");
  // The tracker may be the one asking (its last window went), from inside its
  // own signal: it goes once that delivery is over.
  if (m_appProcess != nullptr) {
    disconnect(m_appProcess, nullptr, this, nullptr);
    m_appProcess->deleteLater();
    m_appProcess = nullptr;
  }
  // The tracker may still await its deferred deletion, but it holds the ball, the handle and the
  // animation through QPointer, so its slots see null instead of freed objects.
  delete m_smartBall;
  m_smartBall = nullptr;
  delete m_silentWidget;
  m_silentWidget = nullptr;
  delete m_smartBallAnimation;
  m_smartBallAnimation = nullptr;
}

// Settings dialog and screen chooser.

void HProcessOS::GotoUserConfig()
{
  // Widgets only on the GUI thread; a handler on the delivering thread queues it.
  if (QThread::currentThread() != thread()) {
    QMetaObject::invokeMethod(this, [this] { GotoUserConfig(); }, Qt::QueuedConnection);
    return;
  }
  // The dialog is created and connected on the first call; while it is open, later calls only show
  // it again.
  if (m_userConfigWidget == nullptr) {
    m_userConfigWidget = new HUserConfigWidget(nullptr);
    SetSubWindowHandler(m_userConfigWidget);
    SetCmd2KrxClient(6, nullptr);
    // Queued, because CloseUserConfigUI deletes the dialog and must not do so while the dialog is
    // still emitting.
    m_userConfigLink = connect(m_userConfigWidget, &HUserConfigWidget::CloseUserConfigUISignal, this,
                               &HProcessOS::CloseUserConfigUI, Qt::QueuedConnection);
  }
  m_userConfigWidget->show();
}

void HProcessOS::CloseUserConfigUI()
{
  HSLOG(HLOG_INFO, "Close User Config UI.");
  if (m_userConfigWidget == nullptr) return;
  // Cut first, so the dialog cannot ask for its close again while it is being removed.
  disconnect(m_userConfigLink);
  Sender()->NotifyUiQtDeleteWidget(reinterpret_cast<uintptr_t>(static_cast<QWidget*>(m_userConfigWidget)));
  delete m_userConfigWidget;
  m_userConfigWidget = nullptr;
}

void HProcessOS::GotoSelectScreen(int count, void** images)
{
  if (QThread::currentThread() != thread()) {
    // The caller's array may be gone when the queued call runs, so the pointers are copied; the
    // images themselves are not.
    std::array<void*, kHSharedMaxScreens> copy{};
    // Copies all kHSharedMaxScreens entries whatever count says, so an array passed from another
    // thread has to be that long. A null array leaves every entry null.
    for (int i = 0; images != nullptr && i < kHSharedMaxScreens; ++i) copy[i] = images[i];
    QMetaObject::invokeMethod(this, [this, count, copy]() mutable { GotoSelectScreen(count, copy.data()); },
                              Qt::QueuedConnection);
    return;
  }
  if (m_selectScreenWidget != nullptr) {
    HSLOG(HLOG_INFO, "Already exist Select Screen.");
    // The images were handed over with the call; nobody else frees them.
    const int n = std::clamp(count, 0, kHSharedMaxScreens);
    for (int i = 0; images != nullptr && i < n; ++i) delete static_cast<QImage*>(images[i]);
    return;
  }
  m_selectScreenWidget = new HSelectScreenWidget(count, images, nullptr);
  SetSubWindowHandler(m_selectScreenWidget);
  SetCmd2KrxClient(6, nullptr);
  // Queued for the same reason as the settings dialog: the close slot deletes the emitting widget.
  m_selectScreenLink = connect(m_selectScreenWidget, &HSelectScreenWidget::CloseSelectScreenUISignal, this,
                               &HProcessOS::CloseSelectScreenUI, Qt::QueuedConnection);
  m_selectScreenWidget->show();
}

void HProcessOS::CloseSelectScreenUI()
{
  HSLOG(HLOG_INFO, "Close Select Screen UI.");
  if (m_selectScreenWidget == nullptr) return;
  disconnect(m_selectScreenLink);
  Sender()->NotifyUiQtDeleteWidget(reinterpret_cast<uintptr_t>(static_cast<QWidget*>(m_selectScreenWidget)));
  delete m_selectScreenWidget;
  m_selectScreenWidget = nullptr;
}

// Publisher start.

void HProcessOS::LoginSharedDesktop()
{
  HSLOG(HLOG_INFO, "Login Shared Desktop Start.");
  // GotoSharedDesktop sets this flag, so it refuses a start only once a toolbar has been opened.
  if (Model()->IsSynergy()) {
    NotifySharedSpaceAction("IN_COLLABORATION");
    HSLOG(HLOG_WARN, "Already Login Shared Desktop.");
    return;
  }
  // A remote-assistance start skips the query for the user's sharing configuration.
  if (!Model()->IsRemoteAssistance()) QuerySharedUserConfig();
  const int r = CreateSharedSpace();
  if (r == 0) {
    // The toolbar does not open here; that waits for CreateSharedDesktop and its success value.
    Sender()->NotifyPlatformStartShared();
    HSLOG(HLOG_INFO, "Login Shared Desktop End.");
    return;
  }
  NotifySharedSpaceAction("REQUEST_SHARED_FAIL");
  // Result 2 gets the timeout text, and any other nonzero result the general failure text.
  ShowTip(r == 2 ? "invitationTimeout" : "createSharedFail");
  // Cleared so that a later ordinary start is not taken for remote assistance and does query the
  // configuration.
  Model()->SetIsRemoteAssistance(false);
  HSLOG(HLOG_ERROR, "Create Shared Space fail.");
}

void HProcessOS::CreateSharedDesktop(bool isSuccess)
{
  if (isSuccess) {
    GotoSharedDesktop();
    // Started after the toolbar exists, so it is already connected when joiner updates are
    // signalled.
    StartJoinerListUpdate();
    HSharedMetrics::GetInstance()->RegisterSharedMetricsEvent();
    HSharedMetrics::GetInstance()->DoSharedMetrics(HSHARED_METRICS_CREATE_DESKTOP,
                                                   Model()->SharedSpaceInfo().shareSpaceId);
    return;
  }
  NotifySharedSpaceAction("START_SHARED_FAIL");
  // The space was already created by LoginSharedDesktop, so a failed start has to delete it again.
  HSharedRequest::GetInstance()->DeleteSharedSpace();
  ShowTip("createSharedFail");
  HSLOG(HLOG_ERROR, "Create Shared Space fail.");
}

int HProcessOS::UpdateSharedConfig(const std::string& data)
{
  const int r = HSharedUIConfigInfo::GetInstance()->UpdateUIConfigInfo(data);
  // Read, changed and stored as a whole, so the other collaboration fields keep their values. The
  // input mode is set to share mode whatever the configuration update returned.
  _HCollaborationInfo info = Model()->CollaborationInfo();
  info.inputMode = HINPUT_SHARE_MODE;
  Model()->SetCollaborationInfo(info);
  return r;
}

// Remote assistance.

int HProcessOS::CreateRemoteAssistance(const std::string& data)
{
  HSLOG(HLOG_INFO, "Create remote assistance.");
  // Assistance starts only while the viewer is full screen. Otherwise the refusal is reported, a
  // tip is shown, the remote-assistance flag is cleared and -10000 is returned.
  if (Model()->IsFullScreen()) {
    const HVellum::Value root(data);
    // With confirmation enabled the user is asked first; without it screen selection starts
    // directly. Both go by signal, so the widgets are created on this object's thread.
    if (root["is_user_confirm_enabled"].JsonValueToBool()) {
      emit ShowConfirmCreateRemoteAssistanceSignal();
    } else {
      emit SelectScreenCreateRemoteAssistanceSignal();
    }
    // Zero means the request was accepted, not that assistance is running: the user may still
    // refuse.
    return 0;
  }
  NotifySharedSpaceAction("WINDOW_STATUS_NO_SUPPORT");
  emit ShowStopRemoteAssistanceSignal("windowStatusNoSupport");
  Model()->SetIsRemoteAssistance(false);
  return -10000;
}

void HProcessOS::ShowConfirmCreateRemoteAssistance()
{
  const char* sec = "HProcessCommonOS";
  // The prompt is built once and then only hidden and shown, so its texts are those looked up on
  // the first call.
  if (m_confirmWidget == nullptr) {
    m_confirmWidget = new HPopupWidget(nullptr);
    SetSubWindowHandler(m_confirmWidget);
    SetCmd2KrxClient(6, nullptr);
    m_confirmWidget->SecondPopupWidget(Model()->Text("remoteConfirmSharedTitle", sec),
                                       Model()->Text("remoteConfirmSharedText", sec), Model()->Text("cancel", sec),
                                       Model()->Text("confirm", sec));
    m_confirmWidget->SetBackground(QColor("#2D3038"), 0.6);
    connect(m_confirmWidget, &HPopupWidget::CancelButtonSignal, this, &HProcessOS::ClickedCancelButtonSlot);
    connect(m_confirmWidget, &HPopupWidget::ConfirmButtonSignal, this, &HProcessOS::ClickedConfirmButtonSlot);
  }
  const QRect show = Model()->ShowRect();
  const int w = m_confirmWidget->width(), h = m_confirmWidget->height();
  // QRect's right and bottom are inclusive, hence the - 1 on the popup's size. A 400x200 popup in
  // a 1920x1080 rect at 0,0 lands at x = (1919 - 399) / 2 = 760 and y = (1079 - 199) / 2 = 440.
  m_confirmWidget->SetPosition(QPoint(show.left() + ((show.right() - show.left()) - (w - 1)) / 2,
                                      show.top() + ((show.bottom() - show.top()) - (h - 1)) / 2));
  m_confirmWidget->setContentsMargins(5, 5, 5, 10);
  m_confirmWidget->show();
}

void HProcessOS::ClickedCancelButtonSlot()
{
  // Hidden instead of deleted: the popup is the one emitting this signal, and it is reused for the
  // next request.
  if (m_confirmWidget != nullptr) m_confirmWidget->hide();
  NotifySharedSpaceAction("REMOTE_SHARE_SPACE_REFUSE");
  Model()->SetIsRemoteAssistance(false);
}

void HProcessOS::ClickedConfirmButtonSlot()
{
  if (m_confirmWidget != nullptr) m_confirmWidget->hide();
  // Continues on the same path as a request that needs no confirmation.
  emit SelectScreenCreateRemoteAssistanceSignal();
}

void HProcessOS::SelectScreenCreateRemoteAssistance()
{
  const bool multi = Model()->IsMultiScreenDisplay();
  HSLOG(HLOG_INFO, "Select screen create remote assistance,  isMultiScreenDisplay = %d", multi ? 1 : 0);
  if (multi) {
    // With several screens only their images are requested here; no screen is selected and no
    // sharing information is sent yet.
    Sender()->NotifyUiQtSendScreenImage();
    return;
  }
  // With one display, screen 0 is selected without asking, and before the sharing information is
  // sent.
  Sender()->NotifyDisplaySelectScreen(0);
  Sender()->NotifyPlatformSendSharedInfo();
}

void HProcessOS::ShowTipStopRemoteAssistance(std::string reason)
{
  HSLOG(HLOG_INFO, "Stop remote assistance, reason = %s", reason.c_str());
  // A confirmation still open belongs to the request that has just ended, so it is taken away
  // before the tip appears.
  if (m_confirmWidget != nullptr && m_confirmWidget->isVisible()) m_confirmWidget->hide();
  // Any other reason, an empty one included, keeps this general text. For example,
  // "administrator_quit" gives quitTipText and "timeout" gives cancelTipText.
  const char* key = "cancelTipText";
  if (reason == "administrator_quit") key = "quitTipText";
  if (reason == "windowStatusNoSupport") key = "windowStatusNoSupportText";
  ShowTip(key);
}

void HProcessOS::ShowTip(const char* key)
{
  // The key must exist in the HProcessCommonOS text section, which the confirmation prompt uses
  // too.
  m_popupTips->ShowHCenterTip(Model()->Text(key, "HProcessCommonOS"), HPopupWidget::Warn);
}
