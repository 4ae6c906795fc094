// The session and window flow: windows created, registered with the gateway,
// connected and removed; the publisher's start and its failures at the portal;
// remote assistance; the chooser opened from the host's delivery thread.
#include <algorithm>
#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <map>
#include <set>
#include <thread>
#include <type_traits>

#include <QLabel>
#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <QThread>
#include <QTimer>

#include "HPopupWidget.h"
#include "HAppProcess.h"
#include "HSelectScreenWidget.h"
#include "HSharedUIAnimation.h"
#include "HSmartBallUIAnimation.h"
#include "HSharedMsgTypes.h"
#include "HSharedUI.h"
#include "HSharedUIController.h"
#include "HSharedUIPullDownWidget.h"
#include "HSmartBallUI.h"
#include "HSmbDesktopListWidget.h"
#include "HSmbSilentWidget.h"
#include "HSmbToolWidget.h"
#include "HUiPortal.h"
#include "HUserConfigWidget.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

std::vector<std::string> TipTexts(HPopupTips* tips)
{
  std::vector<std::string> out;
  for (const auto& t : tips->Tips()) {
    for (QLabel* l : t.second->findChildren<QLabel*>())
      if (!l->text().isEmpty()) out.push_back(l->text().toStdString());
  }
  return out;
}

uint64_t DeletedWidget(const krxviewer::SentMessage& m)
{
  uint64_t v = 0;
  if (m.body.size() >= 8) memcpy(&v, m.body.data(), 8);
  return v;
}

class FlowTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { portalPtr = new Portal; }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }
  void SetUp() override
  {
    ASSERT_TRUE(portal.ok);
    HSharedProcess::SetSleepFunction([](int) {});
    portal.routes = Json::object();
    portal.Route("GET " + SpacePath("/joiner"), Answer(200, JoinerList({JoinerJson("PUBLISHER", 1, "alice")})));
    portal.Route("PUT /v2/access/auth", Answer(200, "{}"));
    portal.Route("DELETE " + SpacePath(), Answer(200, "{}"));
    portal.Route("POST " + SpacePath("/notification"), Answer(200, "{}"));
    portal.Route("GET /v2/access/share-spaces/config/user-config", Answer(200, "{}"));
    portal.Route("POST /v2/access/share-spaces",
                 Answer(200, R"({"share_space_id":"sp1","share_space_name":"Room","invitation_code":"1"})"));
    portal.ClearRecord();
    SetSession(portal.base, HROLE_PUBLISHER, 1);
    Model()->SetUseSmartBall(0);
    Model()->SetIsFullScreen(true);
    Model()->SetMultiScreenDisplay(false);
    Model()->SetShowRect(0, 0, 1920, 1080);
    controller = std::make_unique<HSharedUIController>(HSharedMsgProcess::GetInstance()->Context());
    os = controller->ProcessOS();
    host.host->ClearSent();
    HUiPortalRecorder::Clear();
  }
  void TearDown() override
  {
    controller->SetContext(nullptr);
    os->DeleteSharedUI();
    QMetaObject::invokeMethod(os, "CloseUserConfigUI");
    QMetaObject::invokeMethod(os, "CloseSelectScreenUI");
    QMetaObject::invokeMethod(os, "CloseSmartBallUI");
    // Kept to the process's end, as the viewer keeps it past the unload: the
    // detached list refreshes and keep-alives it started may still be running.
    controller.release();
    WaitUntil([] { return false; }, 50);
    HProcessOS::SetKeepAliveInterval(240000);
    HSharedProcess::SetSleepFunction(nullptr);
    Model()->SetUseSmartBall(1);
    Model()->SetIsSynergy(false);
    Model()->SetIsRemoteAssistance(false);
  }
  static Portal* portalPtr;
  Portal& portal = *portalPtr;
  Host host;
  std::unique_ptr<HSharedUIController> controller;
  HProcessOS* os = nullptr;
};
Portal* FlowTest::portalPtr = nullptr;

}  // namespace

TEST_F(FlowTest, ToolbarGroupIsRegisteredConnectedKeptAliveAndRemoved)
{
  HProcessOS::SetKeepAliveInterval(300);
  emit os->CreateSharedDesktopSignal(true);
  HSharedUI* toolbar = os->SharedUI();
  ASSERT_NE(toolbar, nullptr);
  HSharedUIPullDownWidget* pullDown = os->PullDownWidget();
  EXPECT_TRUE(toolbar->isVisible());
  EXPECT_TRUE(Model()->IsSynergy());
  const auto calls = HUiPortalRecorder::Calls();
  ASSERT_GE(calls.size(), 3u);
  EXPECT_EQ(calls[0].function, "SetSubWindowHandler");
  EXPECT_EQ(calls[0].widget, toolbar);
  EXPECT_EQ(calls[1].widget, pullDown);
  EXPECT_EQ(calls[2].function, "SetCmd2KrxClient");
  EXPECT_EQ(calls[2].number, 6);
  EXPECT_FALSE(calls[2].hasArgument);
  // The keep-alive at once, then on the timer.
  EXPECT_TRUE(portal.WaitFor("PUT", "/v2/access/auth", 1));
  EXPECT_TRUE(portal.WaitFor("GET", SpacePath("/joiner"), 1));

  // A second open adds nothing.
  HUiPortalRecorder::Clear();
  QTimer* timer = os->KeepAliveTimer();
  emit os->CreateSharedDesktopSignal(true);
  EXPECT_EQ(os->SharedUI(), toolbar);
  EXPECT_EQ(os->KeepAliveTimer(), timer);
  for (const auto& c : HUiPortalRecorder::Calls()) EXPECT_NE(c.function, "SetSubWindowHandler");
  EXPECT_EQ(timer->interval(), 300);
  EXPECT_TRUE(WaitUntil([&] { return portal.Requests("PUT", "/v2/access/auth").size() >= 3; }, 3000));

  // Queued connections reach the toolbar only through the event loop.
  QLabel* delay = toolbar->findChild<QLabel*>("delayDataLabel");
  ASSERT_NE(delay, nullptr);
  emit os->UpdateNetStatusSignal(77);
  EXPECT_NE(delay->text(), "77ms");
  EXPECT_TRUE(WaitUntil([&] { return delay->text() == "77ms"; }, 1000));

  // Removal: each window announced before it goes; the timer stops with it.
  host.host->ClearSent();
  const uint64_t toolbarAddress = reinterpret_cast<uintptr_t>(static_cast<QWidget*>(toolbar));
  const uint64_t pullAddress = reinterpret_cast<uintptr_t>(static_cast<QWidget*>(pullDown));
  QPointer<HSharedUI> gone = toolbar;
  emit os->DeleteSharedUISignal();
  EXPECT_TRUE(gone.isNull());
  EXPECT_EQ(os->SharedUI(), nullptr);
  EXPECT_EQ(os->KeepAliveTimer(), nullptr);
  std::vector<uint64_t> deleted;
  for (const auto& m : host.host->Sent())
    if (m.header.type == 0x3784) deleted.push_back(DeletedWidget(m));
  // The toolbar's own panels announce themselves as it goes.
  ASSERT_GE(deleted.size(), 2u);
  EXPECT_EQ(deleted.front(), toolbarAddress);
  EXPECT_EQ(deleted.back(), pullAddress);
  // Deleted by a peer's close: collaboration mode goes off with it.
  EXPECT_FALSE(Model()->IsSynergy());
  const size_t alive = portal.Requests("PUT", "/v2/access/auth").size();
  WaitUntil([] { return false; }, 700);
  EXPECT_EQ(portal.Requests("PUT", "/v2/access/auth").size(), alive);
}

TEST_F(FlowTest, PublisherStartAndItsFailures)
{
  struct Case {
    const char* name;
    Json answer;
    std::vector<int> sent;  // besides the tips
    const char* tip;        // key, or null
  } cases[] = {
      {"created", Answer(200, R"({"share_space_id":"sp1","share_space_name":"Room"})"), {0x3780}, nullptr},
      {"invitation timeout", Answer(400, R"({"error_code":"QEL.00060145"})"), {}, "invitationTimeout"},
      {"other failure", Answer(500, R"({"error_code":"QEL.1"})"), {}, "createSharedFail"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    portal.Route("POST /v2/access/share-spaces", c.answer);
    portal.ClearRecord();
    host.host->ClearSent();
    const size_t tipsBefore = os->PopupTips()->Tips().size();
    {
      const std::string body = R"({"encodeEcdheKey":"k","roleType":1,"clientId":1})";
      std::vector<uint8_t> buf(sizeof(HMessage) + body.size() + 1, 0);
      auto* m = reinterpret_cast<HMessage*>(buf.data());
      m->srcModule = 0x110b;
      m->type = 0x3702;
      m->length = static_cast<uint32_t>(body.size() + 1);
      memcpy(m->data, body.data(), body.size());
      controller->MessageArrival(m);
    }
    EXPECT_EQ(portal.Requests("POST", "/v2/access/share-spaces").size(), 1u);
    EXPECT_EQ(host.Types(), c.sent);
    if (c.tip) {
      ASSERT_EQ(os->PopupTips()->Tips().size(), tipsBefore + 1);
      const auto texts = TipTexts(os->PopupTips());
      EXPECT_EQ(texts.back(), Model()->Text(c.tip, "HProcessCommonOS").toStdString());
    }
  }
  EXPECT_EQ(Model()->Text("invitationTimeout", "HProcessCommonOS"), "Invitation Timeout.");

  // Collaboration already on: refused before any request.
  Model()->SetIsSynergy(true);
  portal.ClearRecord();
  LogCapture log;
  emit os->LoginSharedDesktopSignal();
  EXPECT_TRUE(log.Has("Already Login Shared Desktop.", HLOG_WARN));
  EXPECT_TRUE(portal.Requests("POST", "/v2/access/share-spaces").empty());
  Model()->SetIsSynergy(false);

  // The platform's start failed: the space is deleted at the portal.
  portal.ClearRecord();
  emit os->CreateSharedDesktopSignal(false);
  EXPECT_EQ(portal.Requests("DELETE", SpacePath()).size(), 1u);
  EXPECT_EQ(TipTexts(os->PopupTips()).back(), Model()->Text("createSharedFail", "HProcessCommonOS").toStdString());
  EXPECT_EQ(os->SharedUI(), nullptr);
}

TEST_F(FlowTest, PeerCloseLeavesRoomForTheNextStart)
{
  emit os->CreateSharedDesktopSignal(true);
  ASSERT_NE(os->SharedUI(), nullptr);
  // The publisher closes the space: the toolbar goes without its own close.
  std::vector<uint8_t> buf(sizeof(HMessage) + 1, 0);
  auto* m = reinterpret_cast<HMessage*>(buf.data());
  m->srcModule = 0x370b;
  m->srcEndpoint = 1;
  m->type = 0x3708;
  controller->MessageArrival(m);
  EXPECT_EQ(os->SharedUI(), nullptr);
  EXPECT_FALSE(Model()->IsSynergy());
  EXPECT_EQ(Model()->ShowRect().topLeft(), QPoint(0, 0));
  portal.ClearRecord();
  host.host->ClearSent();
  emit os->LoginSharedDesktopSignal();
  EXPECT_EQ(portal.Requests("POST", "/v2/access/share-spaces").size(), 1u);
  EXPECT_EQ(host.Types(), (std::vector<int>{0x3780}));
}

TEST_F(FlowTest, RemoteAssistanceConfirmRefuseAndWindowed)
{
  Model()->SetIsRemoteAssistance(true);
  Model()->SetShowRect(0, 0, 1920, 1080);
  EXPECT_EQ(os->CreateRemoteAssistance(R"({"is_user_confirm_enabled":true})"), 0);
  HPopupWidget* confirm = os->ConfirmWidget();
  ASSERT_NE(confirm, nullptr);
  EXPECT_TRUE(confirm->isVisible());
  // Centred: with a 400 x 200 panel this is (760, 440).
  confirm->setFixedSize(400, 200);
  os->ShowConfirmCreateRemoteAssistance();
  EXPECT_EQ(confirm->pos() + confirm->VertexPosition().toPoint(), QPoint(760, 440));
  EXPECT_EQ(confirm->contentsMargins(), QMargins(5, 5, 5, 10));

  // Accept on a single screen: screen 0, then the space information.
  host.host->ClearSent();
  emit confirm->ConfirmButtonSignal();
  EXPECT_TRUE(confirm->isHidden());
  EXPECT_EQ(host.Types(), (std::vector<int>{0x3788, 0x3782}));
  // Several screens ask for pictures instead.
  host.host->ClearSent();
  Model()->SetMultiScreenDisplay(true);
  os->ShowConfirmCreateRemoteAssistance();
  emit confirm->ConfirmButtonSignal();
  EXPECT_EQ(host.Types(), (std::vector<int>{0x3787}));
  Model()->SetMultiScreenDisplay(false);

  // Refuse: the reason at the portal, remote assistance off.
  portal.ClearRecord();
  os->ShowConfirmCreateRemoteAssistance();
  emit confirm->CancelButtonSignal();
  EXPECT_FALSE(Model()->IsRemoteAssistance());
  auto posts = portal.Requests("POST", SpacePath("/notification"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].dump().find("REMOTE_SHARE_SPACE_REFUSE"), std::string::npos) << posts[0].dump();

  // Not full screen: refused with its reason and the full-screen tip.
  Model()->SetIsRemoteAssistance(true);
  Model()->SetIsFullScreen(false);
  portal.ClearRecord();
  EXPECT_EQ(os->CreateRemoteAssistance(R"({"is_user_confirm_enabled":true})"), -10000);
  posts = portal.Requests("POST", SpacePath("/notification"));
  ASSERT_EQ(posts.size(), 1u);
  EXPECT_NE(posts[0].dump().find("WINDOW_STATUS_NO_SUPPORT"), std::string::npos);
  EXPECT_FALSE(Model()->IsRemoteAssistance());
  EXPECT_EQ(TipTexts(os->PopupTips()).back(),
            Model()->Text("windowStatusNoSupportText", "HProcessCommonOS").toStdString());

  // The three stop tips.
  struct Stop {
    const char* reason;
    const char* text;
  } stops[] = {{"administrator_quit", "Administrator exits remote assistance"},
               {"windowStatusNoSupport", "Administrator invites remote assistance, full screen window is required to "
                                         "support remote assistance"},
               {"", "Administrator cancels remote assistance"},
               {"other", "Administrator cancels remote assistance"}};
  os->ShowConfirmCreateRemoteAssistance();
  for (const Stop& s : stops) {
    SCOPED_TRACE(s.reason);
    os->StopRemoteAssistanceSymbol(s.reason);
    EXPECT_TRUE(confirm->isHidden());
    EXPECT_EQ(TipTexts(os->PopupTips()).back(), s.text);
  }
}

TEST_F(FlowTest, ChooserFromTheDeliveryThreadOwnsItsImages)
{
  // Delivered on the host's own thread, as the viewer does.
  krxviewer::ViewerHost& h = *host.host;
  const int me = h.AttachComponent("plugin", 0x370b);
  static HSharedUIController* target = nullptr;
  target = controller.get();
  h.Context(me)->messageArrival = [](HContext*, HMessage* m) {
    target->MessageArrival(m);
    return 0;
  };
  auto imageMsg = [](std::vector<QImage*> images) {
    std::string body(36, '\0');
    const int32_t count = static_cast<int32_t>(images.size());
    memcpy(&body[0], &count, 4);
    for (size_t i = 0; i < images.size(); ++i) memcpy(&body[4 + 8 * i], &images[i], 8);
    return body;
  };
  h.Deliver(me, {0, 0x300b, 0, 0x370b, 0x370c}, imageMsg({new QImage(320, 180, QImage::Format_ARGB32),
                                                         new QImage(320, 180, QImage::Format_ARGB32)}).data(), 36);
  ASSERT_TRUE(WaitUntil([&] { return os->SelectScreenWidget() != nullptr; }));
  HSelectScreenWidget* chooser = os->SelectScreenWidget();
  EXPECT_EQ(chooser->thread(), QThread::currentThread());
  EXPECT_EQ(chooser->size(), QSize(720, 370));
  EXPECT_TRUE(chooser->isVisible());

  // A further answer while it is open: nothing new, its images freed (the
  // address sanitizer build reports them otherwise).
  LogCapture log;
  h.Deliver(me, {0, 0x300b, 0, 0x370b, 0x370c}, imageMsg({new QImage(64, 64, QImage::Format_ARGB32)}).data(), 36);
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("Already exist Select Screen."); }));
  EXPECT_EQ(os->SelectScreenWidget(), chooser);

  // Confirm: choice, 0x3788, 0x3782, then the delete notice before the delete.
  h.ClearSent();
  QPointer<HSelectScreenWidget> gone = chooser;
  QTest::mouseClick(chooser->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);
  EXPECT_FALSE(gone.isNull());
  ASSERT_TRUE(WaitUntil([&] { return gone.isNull(); }));
  EXPECT_EQ(os->SelectScreenWidget(), nullptr);
  std::vector<int> types;
  for (const auto& m : h.Sent())
    if (m.from != me) types.push_back(static_cast<int>(m.header.type));
  EXPECT_EQ(types, (std::vector<int>{0x3788, 0x3782, 0x3784}));

  // The settings dialog from the delivery thread too: created on the GUI thread, once.
  portal.ClearRecord();
  h.Deliver(me, {0, 0x300b, 0, 0x370b, 0x370f}, nullptr, 0);
  ASSERT_TRUE(WaitUntil([&] { return os->UserConfigWidget() != nullptr; }));
  EXPECT_EQ(os->UserConfigWidget()->thread(), QThread::currentThread());
  EXPECT_EQ(portal.Requests("GET", "/v2/access/share-spaces/config/user-config").size(), 1u);
  HUserConfigWidget* dialog = os->UserConfigWidget();
  h.Deliver(me, {0, 0x300b, 0, 0x370b, 0x370f}, nullptr, 0);
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(os->UserConfigWidget(), dialog);
  target = nullptr;
}

TEST_F(FlowTest, BallRequestsFollowTheModelsChoice)
{
  // Not in use: a request for the ball is logged and creates nothing.
  Model()->SetUseSmartBall(0);
  {
    LogCapture log;
    emit os->ShowSmartBallSignal();
    EXPECT_TRUE(log.Has("Cloud desktop: Already exist Smart Ball(0) or no use smart ball.", HLOG_INFO)) << log.All();
  }
  // The toggle message turns it on first.
  std::vector<uint8_t> buf(sizeof(HMessage) + 1, 0);
  auto* m = reinterpret_cast<HMessage*>(buf.data());
  m->srcModule = 0x2d0b;
  m->type = 0x378f;
  {
    LogCapture log;
    controller->MessageArrival(m);
    EXPECT_EQ(Model()->UseSmartBall(), 1);
    EXPECT_TRUE(log.Has("Execute GotoSmartBall.", HLOG_INFO));
    EXPECT_FALSE(log.Contains("no use smart ball"));
  }
  QPointer<HSmartBall> ball = os->SmartBall();
  ASSERT_FALSE(ball.isNull());
  EXPECT_TRUE(ball->isVisible());
  EXPECT_EQ(os->AppProcess(), nullptr);
  // Ball, handle and the three panels registered in order, then one command 6.
  const auto calls = HUiPortalRecorder::Calls();
  std::vector<const QWidget*> expected = {ball.data(), os->SilentWidget()};
  for (const char* name : {"HSmbQOEInfoWidget", "HSmbDesktopListWidget", "HSmbShareConfigWidget"}) {
    expected.push_back(ball->findChild<QWidget*>(name));
    ASSERT_NE(expected.back(), nullptr) << name;
  }
  ASSERT_EQ(calls.size(), expected.size() + 1);
  for (size_t i = 0; i < expected.size(); ++i) {
    EXPECT_EQ(calls[i].function, "SetSubWindowHandler");
    EXPECT_EQ(calls[i].widget, static_cast<const void*>(expected[i])) << i;
  }
  EXPECT_EQ(calls.back().function, "SetCmd2KrxClient");
  EXPECT_EQ(calls.back().number, 6);

  // A further request or an application-window text builds no second group.
  LogCapture again;
  os->UpdateAppWindowInfoSymbol(R"({"windows":[]})");
  EXPECT_TRUE(again.Has("Cloud desktop: Already exist Smart Ball(1) or no use smart ball.", HLOG_INFO));
  EXPECT_EQ(os->SmartBall(), ball.data());

  // The toolbar hides the ball and asks for it back; a toggle shows a hidden one.
  emit os->CreateSharedDesktopSignal(true);
  ASSERT_NE(os->SharedUI(), nullptr);
  EXPECT_TRUE(ball->isHidden());
  emit os->SharedUI()->ShowSmartBallSignal();
  EXPECT_TRUE(ball->isVisible());
  ball->hide();
  emit os->ToggleUISignal();
  EXPECT_TRUE(ball->isVisible());
  EXPECT_EQ(os->SmartBall(), ball.data());

  // Closing takes the whole group; a toggle builds it anew.
  QPointer<HSmbSilentWidget> silent = os->SilentWidget();
  QMetaObject::invokeMethod(os, "CloseSmartBallUI");
  EXPECT_TRUE(ball.isNull());
  EXPECT_TRUE(silent.isNull());
  EXPECT_EQ(os->SmartBallAnimation(), nullptr);
  emit os->ToggleUISignal();
  ASSERT_NE(os->SmartBall(), nullptr);
  EXPECT_TRUE(os->SmartBall()->isVisible());
}

TEST_F(FlowTest, DesktopListButtonGetsTheViewersList)
{
  // The plug-in as the viewer delivers to it, on the host's own thread.
  krxviewer::ViewerHost& h = *host.host;
  const int me = h.AttachComponent("plugin", 0x370b);
  static HSharedUIController* target = nullptr;
  static std::atomic<int> lists{0};
  target = controller.get();
  lists = 0;
  h.Context(me)->messageArrival = [](HContext*, HMessage* m) {
    if (m->type == 0x2d08 && m->srcModule == 0x2d0b) ++lists;
    target->MessageArrival(m);
    return 0;
  };
  const std::string list =
      R"({"vms":[{"sid":"desk-1","farmId":"f","name":"Office"},{"sid":"desk-2","farmId":"f","name":"Lab"}]})";
  HUiPortalRecorder::AnswerDesktopList(&h, me, list);
  struct Off {
    ~Off() { HUiPortalRecorder::AnswerDesktopList(nullptr, -1, ""); }
  } off;

  Model()->SetUseSmartBall(1);
  emit os->ShowSmartBallSignal();
  ASSERT_NE(os->SmartBall(), nullptr);
  auto* tools = os->SmartBall()->findChild<HSmbToolWidget*>();
  ASSERT_NE(tools, nullptr);
  HSmbDesktopListWidget* desktops = tools->DesktopListWidget();
  auto* button = tools->findChild<QPushButton*>("desktopListButton");
  ASSERT_NE(button, nullptr);
  HUiPortalRecorder::Clear();
  button->click();
  ASSERT_TRUE(WaitUntil([&] { return desktops->Cards().size() == 2; }));
  EXPECT_TRUE(desktops->isVisible());
  EXPECT_EQ(lists, 1);
  std::vector<int32_t> commands;
  for (const auto& c : HUiPortalRecorder::Calls())
    if (c.function == "SetCmd2KrxClient") commands.push_back(c.number);
  EXPECT_EQ(commands, (std::vector<int32_t>{4, 8}));

  // Only the pair is answered: a lone 8, or 4 with something between, is not.
  SetCmd2KrxClient(8, nullptr);
  SetCmd2KrxClient(4, nullptr);
  SetCmd2KrxClient(6, nullptr);
  SetCmd2KrxClient(8, nullptr);
  EXPECT_TRUE(h.WaitIdle());
  EXPECT_EQ(lists, 1);
  // Switched off, the button asks and nothing comes back.
  HUiPortalRecorder::AnswerDesktopList(nullptr, -1, "");
  button->click();
  EXPECT_TRUE(h.WaitIdle());
  EXPECT_EQ(lists, 1);
  target = nullptr;
}

// Receiver-side probe of the flow object's wiring. Each connection is found by
// its exact sender, signal, receiver and slot (disconnect reports it), and its
// type is read from where its call lands: emitted on another thread, an automatic
// or queued connection posts the call to the receiver (a direct one would run it
// there); emitted on the GUI thread, only a queued one posts it, an automatic one
// runs the slot at once. Posted calls are counted per receiver by an application
// event filter and not run, so no row disturbs the ones after it.
namespace {

class CallCounter : public QObject {
public:
  bool eventFilter(QObject* receiver, QEvent* e) override
  {
    if (e->type() != QEvent::MetaCall) return false;
    ++counts[receiver];
    return true;
  }
  std::map<QObject*, int> counts;
};

struct Row {
  int number = 0;
  QObject* receiver = nullptr;
  std::function<void()> emitSignal;
  std::function<bool()> disconnect;
  Qt::ConnectionType type = Qt::AutoConnection;
  std::function<QSignalSpy*()> relaySpy;  // receivers that are signals pass the call on
  bool cutsItself = false;                // its slot removes the connection
};

template <class S, class Sig, class R, class Slot, class... A>
Row MakeRow(int n, S* s, Sig sig, R* r, Slot slot, Qt::ConnectionType type, A... args)
{
  Row row;
  row.number = n;
  row.receiver = r;
  row.type = type;
  row.emitSignal = [=] { (s->*sig)(args...); };
  row.disconnect = [=] { return QObject::disconnect(s, sig, r, slot); };
  if constexpr (std::is_member_function_pointer_v<Slot>) {
    if (QMetaMethod::fromSignal(slot).isValid()) row.relaySpy = [=] { return new QSignalSpy(r, slot); };
  }
  return row;
}

// Calls posted to the receiver while the row's signal is emitted once.
int PostedCalls(const Row& row, bool fromWorker)
{
  CallCounter counter;
  qApp->installEventFilter(&counter);
  if (fromWorker) {
    std::atomic<bool> done{false};
    std::thread worker([&] {
      row.emitSignal();
      done = true;
    });
    // A blocking call would wait for this thread: keep taking posted calls.
    for (int i = 0; !done && i < 10000; ++i) {
      QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
      QThread::msleep(1);
    }
    worker.join();
  } else {
    row.emitSignal();
  }
  QCoreApplication::sendPostedEvents(nullptr, QEvent::MetaCall);
  qApp->removeEventFilter(&counter);
  return counter.counts[row.receiver];
}

}  // namespace

struct HProcessOSProbe {
  static void Check(const Row& row)
  {
    SCOPED_TRACE("connection " + std::to_string(row.number));
    // A detached portal answer can land on the same receiver meanwhile: the
    // fewer of two emissions is this signal's own count.
    const int fromWorker = std::min(PostedCalls(row, true), PostedCalls(row, true));
    std::unique_ptr<QSignalSpy> relay(row.relaySpy ? row.relaySpy() : nullptr);
    const int fromGui = PostedCalls(row, false);
    EXPECT_EQ(fromWorker, 1) << "a direct connection, none, or more than one to this receiver";
    const std::string seen = fromGui == 0 ? "auto" : "queued";
    EXPECT_EQ(seen, row.type == Qt::AutoConnection ? "auto" : "queued");
    if (relay && row.type == Qt::AutoConnection) {
      EXPECT_EQ(relay->count(), 1);
    }
    if (!row.cutsItself) {
      EXPECT_TRUE(row.disconnect()) << "not this receiver's slot";
    }
  }

  static std::vector<Row> Rows(HProcessOS* os, const std::string& login)
  {
    const auto A = Qt::AutoConnection;
    const auto Q = Qt::QueuedConnection;
    HSharedMsgProcess* sender = HSharedMsgProcess::GetInstance();
    HSharedUI* ui = os->SharedUI();
    HSmartBall* ball = os->SmartBall();
    HSmbSilentWidget* silent = os->SilentWidget();
    HSmartBallUIAnimation* ballAnimation = os->SmartBallAnimation();
    HSharedUIAnimation* uiAnimation = os->SharedUIAnimation();
    auto* desktops = ball->findChild<HSmbDesktopListWidget*>("HSmbDesktopListWidget");
    HPopupWidget* confirm = os->ConfirmWidget();
    QTimer* timer = os->KeepAliveTimer();
    std::vector<Row> rows = {
        MakeRow(1, os, &HProcessOS::ToggleUISignal, os, &HProcessOS::ToggleUI, A),
        MakeRow(2, os, &HProcessOS::LoginSharedDesktopSignal, os, &HProcessOS::LoginSharedDesktop, A),
        MakeRow(3, os, &HProcessOS::LoginForSubscriberSignal, os, &HProcessOS::LoginForSubscriber, A),
        MakeRow(4, os, &HProcessOS::CreateSharedDesktopSignal, os, &HProcessOS::CreateSharedDesktop, A, true),
        MakeRow(5, os, &HProcessOS::LoadPreLoginInfoSignal, os, &HProcessOS::LoadPreLoginInfo, A, login),
        MakeRow(7, os, &HProcessOS::ShowSmartBallSignal, os, &HProcessOS::GotoSmartBall, A),
        MakeRow(8, os, &HProcessOS::ShowConfirmCreateRemoteAssistanceSignal, os,
                &HProcessOS::ShowConfirmCreateRemoteAssistance, A),
        MakeRow(9, os, &HProcessOS::SelectScreenCreateRemoteAssistanceSignal, os,
                &HProcessOS::SelectScreenCreateRemoteAssistance, A),
        MakeRow(10, os, &HProcessOS::ShowStopRemoteAssistanceSignal, os, &HProcessOS::ShowTipStopRemoteAssistance, A,
                std::string("other")),
        MakeRow(11, os, &HProcessOS::NotifyAddedJoinerSignal, sender, &HSharedMsgProcess::NotifyAddedJoiner, Q,
                HJoiner()),
        MakeRow(12, os, &HProcessOS::UpdateJoinerListMsgSignal, sender, &HSharedMsgProcess::NotifyUpdateJoinerList, Q),
        MakeRow(15, os, &HProcessOS::ShowJoinerTipSignal, ui, &HSharedUI::ShowJoinerTipsSlot, Q, true, HJoiner()),
        MakeRow(16, os, &HProcessOS::UpdateUIRectSignal, ui, &HSharedUI::UpdateShowRectSlot, Q),
        MakeRow(17, os, &HProcessOS::UpdateUIJoinerListSignal, ui, &HSharedUI::UpdateUIJoinerListSlot, Q),
        MakeRow(18, os, &HProcessOS::ChangedRemoteCtlStateSignal, ui, &HSharedUI::ChangedRemoteCtlStateSlot, Q,
                std::string("{}")),
        MakeRow(19, os, &HProcessOS::ChangedSpeakerStateSignal, ui, &HSharedUI::SpeakerStatusChangeSignal, Q, true),
        MakeRow(20, os, &HProcessOS::SwitchStatusChangedSignal, ui, &HSharedUI::SwitchStatusChangedSlot, Q,
                std::string("{}")),
        MakeRow(21, os, &HProcessOS::SeizePermissionSuccessSignal, ui, &HSharedUI::SeizePermissionSuccessSlot, Q, 2),
        MakeRow(22, os, &HProcessOS::ChangedSpeakerSignal, ui, &HSharedUI::ChangedSpeakerSlot, Q, std::string("{}")),
        MakeRow(23, os, &HProcessOS::MouseReleaseEventSignal, ui, &HSharedUI::MouseReleaseEventSlot, Q, QPoint(5, 5)),
        MakeRow(24, os, &HProcessOS::UpdateNetStatusSignal, ui, &HSharedUI::UpdateNetStatusSlot, Q, 20),
        MakeRow(25, os, &HProcessOS::UpdateFPSSignal, ui, &HSharedUI::UpdateFPSSlot, Q, 30),
        MakeRow(26, os, &HProcessOS::UpdateResolutionSignal, ui, &HSharedUI::UpdateResolutionSlot, Q,
                std::string("1920*1080")),
        MakeRow(27, os, &HProcessOS::UpdateBandSignal, ui, &HSharedUI::RefreshBandWidthSignal, Q, std::string("{}")),
        MakeRow(28, os, &HProcessOS::UpdateColorFormatSignal, ui, &HSharedUI::RefreshColorFormatSignal, Q,
                std::string("YUV420")),
        MakeRow(29, os, &HProcessOS::UiQtFullScreenSignal, ui, &HSharedUI::UiQtFullScreenSlot, Q, true),
        MakeRow(30, os, &HProcessOS::UpdateInputCtlForAnonymousSignal, ui, &HSharedUI::UpdateInputCtlForAnonymous, A),
        MakeRow(31, os, &HProcessOS::MouseMoveEventSignal, uiAnimation, &HSharedUIAnimation::MouseMoveEventSlot, A,
                QPoint(5, 5)),
        MakeRow(32, ui, &HSharedUI::UpdateUIRectSignal, uiAnimation, &HSharedUIAnimation::UpdateUIRectSlot, A,
                QRect(0, 0, 400, 60)),
        MakeRow(34, ui, &HSharedUI::ShowSmartBallSignal, ball, &QWidget::show, A),
        MakeRow(35, os, &HProcessOS::UpdateUIRectSignal, desktops, &HSmbDesktopListWidget::UpdateShowRectSlot, A),
        MakeRow(36, ball, &HSmartBall::ChangeSilentDirectSignal, silent, &HSmbSilentWidget::ChangeSilentDirectSlot, A,
                HDIRECT_LEFT),
        MakeRow(37, ball, &HSmartBall::ChangeNetworkStateSignal, silent, &HSmbSilentWidget::ChangeNetworkStateSlot, A,
                HWireKitState()),
        MakeRow(38, os, &HProcessOS::UpdateScreenInfoSignal, ball, &HSmartBall::UpdateScreenInfoSlot, A),
        MakeRow(39, silent, &HSmbSilentWidget::ShowSmartBallSignal, ball, &HSmartBall::ShowSmartBallSlot, A),
        MakeRow(40, ballAnimation, &HSmartBallUIAnimation::ChangeSilentStyleToNoActiveSignal, silent,
                &HSmbSilentWidget::ChangeSilentStyleToNoActiveSlot, A),
        MakeRow(41, os, &HProcessOS::UpdateDesktopListSignal, ball, &HSmartBall::UpdateDesktopListSignal, A,
                std::string(R"({"vms":[]})")),
        MakeRow(42, os, &HProcessOS::UpdateQOEInfoSignal, ball, &HSmartBall::UpdateQOEInfoSignal, A, std::string("{}")),
        MakeRow(43, os, &HProcessOS::UiQtFullScreenSignal, ball, &HSmartBall::ChangeScreenStatusSlot, A, true),
        MakeRow(44, os, &HProcessOS::AddShareAppTraySignal, ball, &HSmartBall::AddShareAppTraySignal, A),
        MakeRow(45, os, &HProcessOS::UpdateUIRectSignal, ballAnimation, &HSmartBallUIAnimation::UpdateShowRectSlot, A),
        MakeRow(46, os, &HProcessOS::MouseMoveEventSignal, ballAnimation, &HSmartBallUIAnimation::MouseMoveEventSlot, A,
                QPoint(5, 5)),
        MakeRow(47, os, &HProcessOS::MouseReleaseEventSignal, ballAnimation,
                &HSmartBallUIAnimation::MouseReleaseEventSlot, A, QPoint(5, 5)),
        MakeRow(49, os->UserConfigWidget(), &HUserConfigWidget::CloseUserConfigUISignal, os,
                &HProcessOS::CloseUserConfigUI, Q),
        MakeRow(50, os->SelectScreenWidget(), &HSelectScreenWidget::CloseSelectScreenUISignal, os,
                &HProcessOS::CloseSelectScreenUI, Q),
        MakeRow(51, confirm, &HPopupWidget::CancelButtonSignal, os, &HProcessOS::ClickedCancelButtonSlot, A),
        MakeRow(52, confirm, &HPopupWidget::ConfirmButtonSignal, os, &HProcessOS::ClickedConfirmButtonSlot, A),
        // The toolbar's end comes last: these take the toolbar down.
        MakeRow(13, ui, &HSharedUI::CloseSharedUISignal, os, &HProcessOS::CloseSharedUI, Q),
        MakeRow(14, os, &HProcessOS::EndSharedDesktopSignal, ui, &HSharedUI::EndSharedDesktopSlot, A, true),
        MakeRow(6, os, &HProcessOS::DeleteSharedUISignal, os, &HProcessOS::DeleteSharedUI, A),
    };
    // The timer's signal is its own to emit.
    Row tick;
    tick.number = 33;
    tick.receiver = os;
    tick.emitSignal = [timer] { QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection); };
    tick.disconnect = [timer, os] { return QObject::disconnect(timer, &QTimer::timeout, os, &HProcessOS::KeepAliveToken); };
    rows.insert(rows.end() - 3, tick);
    return rows;
  }

  static Row AppRow(HProcessOS* os)
  {
    Row row = MakeRow(48, os->AppProcess(), &HAppProcess::CloseSmartBallSignal, os, &HProcessOS::CloseSmartBallUI,
                      Qt::AutoConnection);
    row.cutsItself = true;
    return row;
  }
};

TEST_F(FlowTest, EveryConnectionReachesItsReceiverWithItsType)
{
  Model()->SetUseSmartBall(1);
  Model()->SetIsRemoteAssistance(true);
  emit os->ShowSmartBallSignal();
  ASSERT_NE(os->SmartBall(), nullptr);
  emit os->CreateSharedDesktopSignal(true);
  ASSERT_NE(os->SharedUI(), nullptr);
  os->GotoUserConfig();
  void* images[4] = {new QImage(320, 180, QImage::Format_ARGB32), new QImage(320, 180, QImage::Format_ARGB32)};
  os->GotoSelectScreen(2, images);
  os->ShowConfirmCreateRemoteAssistance();
  ASSERT_NE(os->UserConfigWidget(), nullptr);
  ASSERT_NE(os->SelectScreenWidget(), nullptr);
  ASSERT_NE(os->ConfirmWidget(), nullptr);
  // The creation's detached portal calls post their answers to the toolbar:
  // let them land (and no keep-alive start) before calls are counted.
  os->KeepAliveTimer()->stop();
  WaitUntil([] { return false; }, 1500);

  std::set<int> probed;
  // The same session's login once more, for the login-text connection.
  const std::string login = Json{{"role", static_cast<int>(HROLE_PUBLISHER)},
                                 {"useSmartBall", 1},
                                 {"isFullScreen", true},
                                 {"ClientUserInfo",
                                  {{"userName", "alice"}, {"pxUrl", portal.base}, {"desktopSid", "desk-1"},
                                   {"tokenV2", "tok-SECRET"}, {"languageType", 2}}}}
                                .dump();
  for (const Row& row : HProcessOSProbe::Rows(os, login)) {
    HProcessOSProbe::Check(row);
    probed.insert(row.number);
  }
  EXPECT_EQ(os->SharedUI(), nullptr);  // connection 6 ran its slot

  // The remote-application tracker's connection, in a session of type 2.
  QMetaObject::invokeMethod(os, "CloseSmartBallUI");
  Model()->ParseLoginInfo(R"({"sessionType":2,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})");
  QMetaObject::invokeMethod(os, "ToggleUI");  // connection 1 is cut by now
  ASSERT_NE(os->AppProcess(), nullptr);
  HProcessOSProbe::Check(HProcessOSProbe::AppRow(os));
  probed.insert(48);
  EXPECT_EQ(os->SmartBall(), nullptr);  // its slot ran at once and took the group

  EXPECT_EQ(probed.size(), 52u);
  EXPECT_EQ(*probed.begin(), 1);
  EXPECT_EQ(*probed.rbegin(), 52);
}
