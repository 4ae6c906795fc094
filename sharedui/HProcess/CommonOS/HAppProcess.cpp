/*
 * Turns JSON reports about a remote application's windows into one placement record per window and
 * keeps the ball and its handle inside the active one. UpdateAppWindowInfo reads the report's type
 * and passes the whole text to the matching handler, which changes m_windowInfos and
 * m_activeWindow before the widgets are refreshed. In the other direction, slots connected to the
 * ball and its animation write the user's changes into the active window's record, so they are
 * found again when that window returns.
 */
#include "HAppProcess.h"

#include <QApplication>
#include <QWidget>

#include "HSharedUIInfo.h"
#include "HSmartBallUI.h"
#include "HSmartBallUIAnimation.h"
#include "HSmbSilentWidget.h"
#include "HVellum.h"

#undef HSHARED_LOG_SOURCE
#define HSHARED_LOG_SOURCE "src/HProcess/CommonOS/HAppProcess"
#include "HSharedLog.h"

namespace {
constexpr int kTypeUpdate = 0;
constexpr int kTypeDelete = 1;
constexpr int kTypeRect = 2;
// A bit of windowFlag. When set, UpdateWindow still records and activates the window but leaves
// the ball where it is: 0x12 & 0x10 is nonzero, so the ball is not moved.
constexpr int64_t kNoBallFlag = 0x10;

// The window's handle names a widget of this process only when it is one of its top-level widgets.
QWidget* TopLevelWidget(uint64_t handle)
{
  // The reported number is only compared with live widget addresses and never dereferenced, so a
  // handle whose window has gone gives null instead of a dangling pointer.
  if (handle == 0) return nullptr;
  for (QWidget* w : QApplication::topLevelWidgets()) {
    if (reinterpret_cast<uintptr_t>(w) == handle) return w;
  }
  return nullptr;
}

struct WindowRecord {
  bool isValidAppRect;
  uint64_t handle;
  int32_t w;
  int32_t h;
};

// Only the size is read from the rect; callers store the origin as 0,0 because the ball is
// positioned relative to the window that becomes its parent.
WindowRecord ReadWindowRecord(const HVellum::Value& root)
{
  WindowRecord r{};
  r.isValidAppRect = root["isValidAppRect"].JsonValueToBool();
  r.handle = static_cast<uint64_t>(root["handle"].JsonValueToNumber());
  r.w = static_cast<int32_t>(root["rect"]["w"].JsonValueToNumber());
  r.h = static_cast<int32_t>(root["rect"]["h"].JsonValueToNumber());
  return r;
}
}  // namespace

HAppProcess::HAppProcess(HSmartBall* smartBall, HSmbSilentWidget* silentWidget,
                         HSmartBallUIAnimation* smartBallAnimation)
    : QObject(nullptr), m_smartBall(smartBall), m_silentWidget(silentWidget), m_smartBallAnimation(smartBallAnimation)
{
  HSmb::RegisterMetaTypes();
  qRegisterMetaType<uintptr_t>("uintptr_t");
  HSLOG(HLOG_INFO, "Execute constructor.");
  Init();
}

HAppProcess::~HAppProcess() { HSLOG(HLOG_INFO, "Execute destructor."); }

void HAppProcess::Init()
{
  m_windowInfos.clear();
  m_handlers[kTypeUpdate] = [this](const std::string& t) { UpdateWindow(t); };
  m_handlers[kTypeDelete] = [this](const std::string& t) { DeleteWindow(t); };
  m_handlers[kTypeRect] = [this](const std::string& t) { UpdateWindowRect(t); };
  // Callers emit this signal instead of calling the slot, so Qt runs the handler on this object's
  // thread. The unique connection keeps a repeated Init from handling each report twice.
  connect(this, &HAppProcess::UpdateAppWindowInfoSignal, this, &HAppProcess::UpdateAppWindowInfo,
          Qt::UniqueConnection);
  if (!m_smartBall.isNull()) {
    connect(m_smartBall, &HSmartBall::ChangeSmartBallStatusSignal, this, &HAppProcess::ChangeSmartBallStatusSlot,
            Qt::UniqueConnection);
    connect(m_smartBall, &HSmartBall::ChangeSilentDirectSignal, this, &HAppProcess::ChangeSilentDirectSlot,
            Qt::UniqueConnection);
  }
  if (!m_smartBallAnimation.isNull()) {
    connect(m_smartBallAnimation, &HSmartBallUIAnimation::ShowSilentWidgetSignal, this,
            &HAppProcess::ShowSilentWidgetSlot, Qt::UniqueConnection);
    connect(this, &HAppProcess::ChangeActiveWidgetSignal, m_smartBallAnimation.data(),
            &HSmartBallUIAnimation::ChangeActiveWidgetSlot, Qt::UniqueConnection);
  }
}

void HAppProcess::UpdateAppWindowInfo(const std::string& info)
{
  // HProcessOS hands over its kept text as soon as the tracker exists, and that text may be empty.
  if (info.empty()) return;
  HVellum::Value root;
  if (!root.Parse(info) || !root.IsObject()) {
    HSLOG(HLOG_WARN, "App window info is not a JSON object, ignored.");
    return;
  }
  const int64_t type = root["type"].JsonValueToNumber();
  const auto it = m_handlers.find(static_cast<int>(type));
  // The IsNumber test stops a type that is not a number from being routed by whatever its
  // conversion gave.
  if (!root["type"].IsNumber() || it == m_handlers.end()) {
    HSLOG(HLOG_WARN, "App window info of unknown type(%lld), ignored.", static_cast<long long>(type));
    return;
  }
  it->second(info);
}

void HAppProcess::UpdateWindow(const std::string& text)
{
  const HVellum::Value root(text);
  const WindowRecord r = ReadWindowRecord(root);
  if (TopLevelWidget(r.handle) == nullptr) {
    HSLOG(HLOG_WARN, "App window handle(%llu) is no window of this process, ignored.",
          static_cast<unsigned long long>(r.handle));
    return;
  }
  // Set before the refresh, because UpdateSmartBallUI and the methods it calls find their window
  // and record through m_activeWindow.
  m_activeWindow = r.handle;
  emit ChangeActiveWidgetSignal(static_cast<uintptr_t>(r.handle));
  HSharedUIInfo::GetInstance()->SetShowRect(0, 0, r.w, r.h);
  UpdateWindowInfo(r.handle, r.isValidAppRect, tagHSharedUIRect{0, 0, r.w, r.h});
  if ((root["windowFlag"].JsonValueToNumber() & kNoBallFlag) == 0) UpdateSmartBallUI();
}

// Changes only the validity and the rect; dock side, positions and the shown state survive from
// the earlier record.
void HAppProcess::UpdateWindowInfo(uint64_t handle, bool isValidAppRect, const tagHSharedUIRect& rect)
{
  tagHAppWindowInfo info;
  const auto it = m_windowInfos.find(handle);
  if (it != m_windowInfos.end()) info = it->second;
  // A change from one real size to another marks the ball as placed, which ends the centring in
  // UpdateSmartBallPos. A first report starts from 0x0 and does not count; 800x600 followed by
  // 1024x768 does.
  if (info.appRect.w >= 2 && info.appRect.h >= 2 && (info.appRect.w != rect.w || info.appRect.h != rect.h)) {
    info.isBallPlaced = true;
  }
  info.isValidAppRect = isValidAppRect;
  info.appRect = rect;
  m_windowInfos[handle] = info;
}

void HAppProcess::DeleteWindow(const std::string& text)
{
  const HVellum::Value root(text);
  const uint64_t handle = static_cast<uint64_t>(root["handle"].JsonValueToNumber());
  HSLOG(HLOG_INFO, "Delete ready close app window, handle: %d, size: %d", static_cast<int>(handle),
        static_cast<int>(m_windowInfos.size()));
  const auto it = m_windowInfos.find(handle);
  // An unknown handle leaves the active window and the ball untouched.
  if (it == m_windowInfos.end()) return;
  m_activeWindow = 0;
  m_windowInfos.erase(it);
  if (!m_windowInfos.empty()) {
    // The map is ordered by handle, so the lowest remaining one becomes active: with 100, 200 and
    // 300 known, deleting 200 activates 100.
    m_activeWindow = m_windowInfos.begin()->first;
    UpdateSmartBallUI();
    return;
  }
  // Its receiver ends the ball group, this object included.
  emit CloseSmartBallSignal();
}

void HAppProcess::UpdateWindowRect(const std::string& text)
{
  if (m_smartBallAnimation.isNull()) return;
  const HVellum::Value root(text);
  const WindowRecord r = ReadWindowRecord(root);
  if (TopLevelWidget(r.handle) == nullptr) {
    HSLOG(HLOG_WARN, "App window handle(%llu) is no window of this process, ignored.",
          static_cast<unsigned long long>(r.handle));
    return;
  }
  m_activeWindow = r.handle;
  HSharedUIInfo::GetInstance()->SetShowRect(0, 0, r.w, r.h);
  UpdateWindowInfo(r.handle, r.isValidAppRect, tagHSharedUIRect{0, 0, r.w, r.h});
  m_smartBallAnimation->UpdateShowRectSlot();
  // Runs after the animation has been told of the new rect, since it copies the widgets' current
  // positions into the record.
  UpdateSmartBallRect();
}

QWidget* HAppProcess::ActiveWindowWidget() const
{
  // Looked up afresh on each call, as the window may have been destroyed since it was reported.
  QWidget* w = TopLevelWidget(m_activeWindow);
  if (w == nullptr && m_activeWindow != 0) {
    HSLOG(HLOG_WARN, "App window handle(%llu) is no window of this process.",
          static_cast<unsigned long long>(m_activeWindow));
  }
  return w;
}

void HAppProcess::HostDestroyed(QObject* host)
{
  // Out of the dying window first, so the ball and the handle outlive it.
  for (QWidget* w : {static_cast<QWidget*>(m_smartBall.data()), static_cast<QWidget*>(m_silentWidget.data())}) {
    // Passing the current flags keeps them, where setParent with a parent alone would reset the
    // window flags. A widget already moved to another window is left alone.
    if (w != nullptr && w->parent() == host) w->setParent(nullptr, w->windowFlags());
  }
}

void HAppProcess::UpdateSmartBallUI()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull() || m_activeWindow == 0) return;
  QWidget* window = ActiveWindowWidget();
  if (window == nullptr) return;
  if (window->isHidden() && window->isMinimized()) return;
  // One destroyed connection per host: the previous window's link is cut first, so its later end
  // does not concern the ball.
  if (m_host != window) {
    if (!m_host.isNull()) disconnect(m_host, &QObject::destroyed, this, nullptr);
    m_host = window;
    connect(window, &QObject::destroyed, this, &HAppProcess::HostDestroyed);
  }
  // Re-parenting hides a widget; a window reported again keeps them as they are.
  m_smartBall->setParent(window);
  m_silentWidget->setParent(window);
  // Comes after re-parenting, because positions are relative to the parent, and before showing, so
  // the ball does not appear at its old place first.
  UpdateSmartBallPos();
  ShowSmartBall();
}

// Restores the stored places of the active window. For an unplaced ball 60 wide in a window 800
// wide, x is (800 - 60) / 2 = 370 and y is 0.
void HAppProcess::UpdateSmartBallPos()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull() || m_activeWindow == 0) return;
  const tagHAppWindowInfo info = AppWindowInfo(m_activeWindow);
  // Unplaced: centred at the top of the window.
  const QPoint ball = info.isBallPlaced ? info.ballPos : QPoint((info.appRect.w - m_smartBall->width()) / 2, 0);
  const QPoint silent = info.silentPos;
  m_smartBall->SetPosition(ball);
  m_silentWidget->move(silent);
}

// Shows either the ball or the handle, never both, as isBallShown says. A window without a record
// or with an invalid rect changes nothing.
void HAppProcess::ShowSmartBall()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull()) return;
  const auto it = m_windowInfos.find(m_activeWindow);
  if (it == m_windowInfos.end() || !it->second.isValidAppRect) return;
  const tagHAppWindowInfo info = it->second;
  m_smartBall->UpdateLayoutType();
  m_silentWidget->ChangeSilentDirectSlot(info.direct);
  m_silentWidget->setVisible(!info.isBallShown);
  m_smartBall->setVisible(info.isBallShown);
}

void HAppProcess::UpdateSmartBallRect()
{
  if (m_smartBall.isNull() || m_silentWidget.isNull() || m_activeWindow == 0) return;
  tagHAppWindowInfo& info = m_windowInfos[m_activeWindow];
  info.ballPos = m_smartBall->pos();
  info.silentPos = m_silentWidget->pos();
}

void HAppProcess::ShowSilentWidgetSlot(const QPoint& pos)
{
  if (m_activeWindow == 0) return;
  // The record is created with defaults if the active window has none yet.
  tagHAppWindowInfo& info = m_windowInfos[m_activeWindow];
  info.isBallShown = false;
  info.silentPos = pos;
}

void HAppProcess::ChangeSmartBallStatusSlot()
{
  if (m_smartBall.isNull() || m_activeWindow == 0) return;
  tagHAppWindowInfo& info = m_windowInfos[m_activeWindow];
  // The ball now has a place of its own, so UpdateSmartBallPos restores ballPos instead of
  // centring.
  info.isBallPlaced = true;
  info.isBallShown = true;
  info.ballPos = m_smartBall->pos();
}

void HAppProcess::ChangeSilentDirectSlot(const HDirect& direct)
{
  if (m_activeWindow == 0) return;
  m_windowInfos[m_activeWindow].direct = direct;
}

// Returns a copy, and for an unknown handle the defaults: ball shown but unplaced, docked at the
// top, rect 0x0. No record is added.
HAppProcess::tagHAppWindowInfo HAppProcess::AppWindowInfo(uint64_t handle) const
{
  const auto it = m_windowInfos.find(handle);
  return it != m_windowInfos.end() ? it->second : tagHAppWindowInfo{};
}
