/*
 * Checks the floating ball's tool bar: which buttons show, how the bar is laid out, where its
 * popups open and what each click sends. Bar builds the widget inside a plain window, and the
 * tests drive it through button clicks and slots. Results come out by two routes: numbered client
 * commands, collected by HUiPortalRecorder and read with Commands, and messages to other modules,
 * recorded by the host in Viewer. Login and the model's full-screen, show-rectangle and tray flags
 * are shared state, so they are set before the behaviour that depends on them is tested.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QLayout>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "HSharedMsgProcess.h"
#include "HSharedMsgTypes.h"
#include "HSmbDesktopListWidget.h"
#include "HSmbMoreThanWidget.h"
#include "HSmbToolWidget.h"
#include "HUiPortal.h"
#include "KRXViewerHost.h"

namespace tool_bar_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// QString::arg fills the lowest-numbered marker first, so the language goes to %1 and the session
// type to %2, although %2 comes earlier in the text.
void Login(HLanguageType lang, int sessionType)
{
  Model()->ParseLoginInfo(QString(R"({"sessionType":%2,"useSmartBall":1,"ClientUserInfo":{"languageType":%1}})")
                              .arg(int(lang))
                              .arg(sessionType)
                              .toStdString());
}

struct Viewer {
  Viewer() : host(std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{}))
  {
    HSharedMsgProcess::GetInstance()->SetContext(host->Context(host->AttachComponent("sharedui", 0x370b)));
  }
  // Clears the context while the host member is still alive; members are destroyed only after this
  // body.
  ~Viewer() { HSharedMsgProcess::GetInstance()->SetContext(nullptr); }
  std::unique_ptr<krxviewer::ViewerHost> host;
};

// Returns the command numbers in call order and skips the recorder's other calls, so tests can
// compare whole sequences. A command that carries an argument fails the test.
std::vector<int> Commands()
{
  std::vector<int> out;
  for (const auto& c : HUiPortalRecorder::Calls()) {
    if (c.function == "SetCmd2KrxClient") {
      EXPECT_FALSE(c.hasArgument);
      out.push_back(c.number);
    }
  }
  return out;
}

QPushButton* PopupButton(HPopupWidget* p, const char* name)
{
  auto* b = p->findChild<QPushButton*>(name);
  EXPECT_NE(b, nullptr) << name;
  return b;
}

// The tool bar inside a stand-in ball window at a known place, as the ball holds it.
struct Bar {
  explicit Bar(HLayoutType layout, QPoint ballPos = {100, 50})
  {
    // Without a frame the window's position is also the origin of its contents, so global button
    // positions can be worked out directly from ballPos.
    ball.setWindowFlags(Qt::Tool | Qt::FramelessWindowHint);
    ball.move(ballPos);
    // The bar is a child of ball, which deletes it.
    bar = new HSmbToolWidget(60, &ball);
    bar->ChangeLayout(layout);
    bar->move(layout == HLAYOUT_HORIZONTAL ? QPoint(60, 0) : QPoint(0, 60));
    ball.resize(600, 600);
    ball.show();
    bar->show();
    bar->adjustSize();
    // Applies the layout now instead of on a later event, so that button positions are valid as
    // soon as the constructor returns.
    bar->layout()->activate();
  }
  QWidget ball;
  HSmbToolWidget* bar;
};

TEST(HSmbToolWidget, ButtonsTextsAndVisibility)
{
  Login(HLANG_ENGLISH, 0);
  Model()->SetIsFullScreen(false);
  Bar b(HLAYOUT_HORIZONTAL);
  HSmbToolWidget* bar = b.bar;
  const char* names[] = {"shareAppButton", "desktopListButton", "sharedDesktopButton", "settingButton",
                         "moreThanButton", "minimizeButton",    "exitButton"};
  for (int i = 0; i < 7; ++i) {
    auto* button = bar->Button(HSmbToolWidget::HButtonIndex(i));
    EXPECT_EQ(button->objectName(), names[i]);
    EXPECT_EQ(button->size(), QSize(40, 40));
    EXPECT_EQ(button->parent(), bar);
  }
  EXPECT_EQ(bar->Button(HSmbToolWidget::SHARE_APP)->toolTip(), "Cloud Application Center");
  EXPECT_EQ(bar->Button(HSmbToolWidget::EXIT)->toolTip(), "Disconnect");
  EXPECT_EQ(PopupButton(bar->DisconnectPopup(), "confirmButtonSecondPopup")->text(),
            Model()->Text("confirm", "HPopupWidget"));
  EXPECT_EQ(bar->TrayPopup()->findChild<QLabel*>("infoLabelSecondPopup")->text(), "Client Installation Prompt");
  // Share-app waits for the tray; the collaborative desktop is not offered; minimise outside full screen.
  EXPECT_TRUE(bar->Button(HSmbToolWidget::SHARE_APP)->isHidden());
  EXPECT_TRUE(bar->Button(HSmbToolWidget::SHARED_DESKTOP)->isHidden());
  EXPECT_TRUE(bar->Button(HSmbToolWidget::MINIMIZE)->isVisible());
  EXPECT_TRUE(bar->Button(HSmbToolWidget::DESKTOP_LIST)->isVisible());
  // Six buttons shown: 5 x 40 + 1 + 6 x 6 + right margin 16.
  const int width = bar->width();
  // Five buttons and the separator make six items with five gaps of 6 between them: 200 + 1 + 30 +
  // 16 = 247.
  EXPECT_EQ(width, 5 * 40 + 1 + 5 * 6 + 16);
  bar->ChangeScreenStatusSlot(true);
  EXPECT_TRUE(bar->Button(HSmbToolWidget::MINIMIZE)->isHidden());
  // A hidden button gives up its 40 pixels and one gap of 6; a shown one adds the same 46 back.
  EXPECT_EQ(bar->width(), width - 46);
  bar->ChangeScreenStatusSlot(false);
  EXPECT_TRUE(bar->Button(HSmbToolWidget::MINIMIZE)->isVisible());
  EXPECT_EQ(bar->width(), width);
  bar->AddShareAppTraySlot();
  EXPECT_TRUE(bar->Button(HSmbToolWidget::SHARE_APP)->isVisible());
  EXPECT_EQ(bar->width(), width + 46);

  // In full screen from the start, or in remote-application mode, those buttons stay hidden too.
  Login(HLANG_ENGLISH, 2);
  // Set before the bar is built, so this covers the initial state and not the slot used above.
  Model()->SetIsFullScreen(true);
  Bar full(HLAYOUT_VERTICAL);
  EXPECT_TRUE(full.bar->Button(HSmbToolWidget::MINIMIZE)->isHidden());
  EXPECT_TRUE(full.bar->Button(HSmbToolWidget::SHARED_DESKTOP)->isHidden());
  // A hidden button must remain a child of the bar and not turn into a window of its own.
  EXPECT_FALSE(full.bar->Button(HSmbToolWidget::MINIMIZE)->isWindow());
  Model()->SetIsFullScreen(false);
  Login(HLANG_ENGLISH, 0);
}

TEST(HSmbToolWidget, LayoutsMarginsAndSeparator)
{
  Model()->SetIsFullScreen(false);
  struct Case {
    HLayoutType layout;
    QMargins margins;
    QFrame::Shape shape;
    QSize line;
  } cases[] = {{HLAYOUT_HORIZONTAL, {0, 10, 16, 10}, QFrame::VLine, {1, 16}},
               {HLAYOUT_VERTICAL, {10, 0, 10, 16}, QFrame::HLine, {16, 1}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.layout);
    // Built the other way first: the switch replaces the layout.
    Bar b(c.layout == HLAYOUT_HORIZONTAL ? HLAYOUT_VERTICAL : HLAYOUT_HORIZONTAL);
    b.bar->ChangeLayout(c.layout);
    QLayout* l = b.bar->layout();
    ASSERT_NE(l, nullptr);
    EXPECT_EQ(l->inherits("QVBoxLayout"), c.layout == HLAYOUT_VERTICAL);
    EXPECT_EQ(l->contentsMargins(), c.margins);
    EXPECT_EQ(l->spacing(), 6);
    // The layout also counts hidden widgets, so all seven buttons and the separator are there. The
    // separator comes directly after the more button, at index 5.
    ASSERT_EQ(l->count(), 8);
    EXPECT_EQ(l->itemAt(5)->widget(), b.bar->Separator());
    EXPECT_EQ(l->itemAt(4)->widget(), b.bar->Button(HSmbToolWidget::MORE_THAN));
    EXPECT_EQ(l->itemAt(0)->alignment(), Qt::AlignHCenter);
    EXPECT_EQ(b.bar->Separator()->frameShape(), c.shape);
    EXPECT_EQ(b.bar->Separator()->size(), c.line);
    EXPECT_EQ(b.bar->LayoutType(), c.layout);
  }
  // Any other layout type leaves the bar without a layout.
  Bar b(HLAYOUT_HORIZONTAL);
  b.bar->ChangeLayout(HLayoutType(7));
  EXPECT_EQ(b.bar->layout(), nullptr);
}

TEST(HSmbToolWidget, PopupPlacementBesideTheButton)
{
  Login(HLANG_ENGLISH, 0);
  Model()->SetIsFullScreen(false);
  // The more menu (270 x 152) at button 4; the bar's buttons start at (0, 10) (horizontal) or (10, 0)
  // (vertical) and step by 46, so button 4 sits 92 along.
  struct Case {
    HLayoutType layout;
    QPoint ball;
    QRect show;
    // Horizontal: the button is at (252, 60), so the menu opens at y 60 + 40 + 20 = 120. In a
    // width of 500 it would end at 252 + 270 = 522, so right edges are aligned instead: 252 + 40 -
    // 270 = 22. Above the button it is 60 - 20 - 152 = -112. Vertical: the button is at (110,
    // 202), so right of it is 110 + 40 + 20 = 170, left of it 110 - 20 - 270 = -180, and with
    // bottoms aligned 202 + 40 - 152 = 90.
    QPoint expected;
  } cases[] = {
      // horizontal: G = ball + (60 + 92, 10), L = ball + (92, 10)
      {HLAYOUT_HORIZONTAL, {100, 50}, {0, 0, 1920, 1080}, {252, 120}},      // left-aligned, below
      {HLAYOUT_HORIZONTAL, {100, 50}, {0, 0, 500, 1080}, {22, 120}},        // right-aligned
      {HLAYOUT_HORIZONTAL, {100, 50}, {0, 0, 1920, 250}, {252, -112}},      // above
      {HLAYOUT_HORIZONTAL, {2020, 50}, {1920, 0, 600, 1080}, {2172, 120}},  // second monitor, room
      {HLAYOUT_HORIZONTAL, {2020, 50}, {1920, 0, 500, 1080}, {1942, 120}},  // second monitor, no room
      // vertical: G = ball + (10, 60 + 92), L = ball + (10, 92)
      {HLAYOUT_VERTICAL, {100, 50}, {0, 0, 1920, 1080}, {170, 202}},  // right of it, tops aligned
      {HLAYOUT_VERTICAL, {100, 50}, {0, 0, 400, 280}, {-180, 90}},    // left of it, bottoms aligned
      {HLAYOUT_VERTICAL, {100, 50}, {0, 0, 442, 296}, {170, 202}},    // one pixel to spare each way
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("layout %1 show %2,%3 %4x%5")
                     .arg(c.layout)
                     .arg(c.show.x())
                     .arg(c.show.y())
                     .arg(c.show.width())
                     .arg(c.show.height())
                     .toStdString());
    // The show rectangle may start away from 0: with x 1920 and width 500 the right limit is 2420,
    // and a menu at 2172 would end at 2442.
    Model()->SetShowRect(c.show.x(), c.show.y(), c.show.width(), c.show.height());
    Bar b(c.layout, c.ball);
    // All expected positions are worked out from this size, so a different one ends the test.
    ASSERT_EQ(b.bar->MoreThanWidget()->size(), QSize(270, 152));
    EXPECT_EQ(b.bar->AdjustPopupWidgetPos(HSmbToolWidget::MORE_THAN, b.bar->MoreThanWidget()), c.expected);
    b.bar->Button(HSmbToolWidget::MORE_THAN)->click();
    EXPECT_TRUE(b.bar->MoreThanWidget()->isVisible());
    EXPECT_EQ(b.bar->MoreThanWidget()->pos(), c.expected);
    b.bar->HideMoreThanWidget();
    EXPECT_TRUE(b.bar->MoreThanWidget()->isHidden());
  }
  Model()->SetShowRect(0, 0, 1920, 1080);
  Bar b(HLAYOUT_HORIZONTAL);
  // An index past the last button gives the origin.
  EXPECT_EQ(b.bar->AdjustPopupWidgetPos(HSmbToolWidget::HButtonIndex(7), b.bar->MoreThanWidget()), QPoint(0, 0));
  // Without a popup the result is the button's own top-left corner on the screen.
  EXPECT_EQ(b.bar->AdjustPopupWidgetPos(HSmbToolWidget::EXIT, nullptr),
            b.bar->Button(HSmbToolWidget::EXIT)->mapToGlobal(QPoint(0, 0)));
}

TEST(HSmbToolWidget, CommandsAndConfirmations)
{
  Login(HLANG_ENGLISH, 0);
  Model()->SetShowRect(0, 0, 1920, 1080);
  Model()->SetShareAppTrayInstalled(false);
  // Declared before the bar, so it is destroyed after it and the context stays set for the bar's
  // whole life.
  Viewer viewer;
  Bar b(HLAYOUT_HORIZONTAL);
  HSmbToolWidget* bar = b.bar;
  bar->AddShareAppTraySlot();
  // Drops whatever was recorded during set-up, so that the exact comparisons below see only the
  // clicks.
  HUiPortalRecorder::Clear();

  bar->Button(HSmbToolWidget::DESKTOP_LIST)->click();
  // One click sends both commands, in this order, and marks the list as waiting to be shown.
  EXPECT_EQ(Commands(), (std::vector<int>{4, 8}));
  EXPECT_TRUE(bar->DesktopListWidget()->m_isPendingShow);

  // Disconnect: cancel and close only hide; confirm sends 3.
  HPopupWidget* quit = bar->DisconnectPopup();
  for (const char* dismiss : {"cancelButtonSecondPopup", "closeButtonSecondPopup"}) {
    HUiPortalRecorder::Clear();
    bar->Button(HSmbToolWidget::EXIT)->click();
    ASSERT_TRUE(quit->isVisible());
    EXPECT_EQ(quit->pos(), bar->AdjustPopupWidgetPos(HSmbToolWidget::EXIT, quit));
    PopupButton(quit, dismiss)->click();
    EXPECT_TRUE(quit->isHidden()) << dismiss;
    EXPECT_TRUE(Commands().empty()) << dismiss;
  }
  bar->Button(HSmbToolWidget::EXIT)->click();
  PopupButton(quit, "confirmButtonSecondPopup")->click();
  EXPECT_TRUE(quit->isHidden());
  // The recorder was last cleared in the loop's second pass, which sent nothing, so the confirmed
  // click accounts for the whole list.
  EXPECT_EQ(Commands(), std::vector<int>{3});

  // The tray: cancel sends nothing; confirm sets the flag and sends 5; later clicks send 5 at once.
  HPopupWidget* tray = bar->TrayPopup();
  HUiPortalRecorder::Clear();
  bar->Button(HSmbToolWidget::SHARE_APP)->click();
  ASSERT_TRUE(tray->isVisible());
  EXPECT_EQ(tray->pos(), bar->AdjustPopupWidgetPos(HSmbToolWidget::SHARE_APP, quit));
  PopupButton(tray, "cancelButtonSecondPopup")->click();
  EXPECT_TRUE(tray->isHidden());
  EXPECT_TRUE(Commands().empty());
  // Cancelling leaves the flag unset, which is why the next click asks again.
  EXPECT_FALSE(Model()->IsShareAppTrayInstalled());
  bar->Button(HSmbToolWidget::SHARE_APP)->click();
  PopupButton(tray, "confirmButtonSecondPopup")->click();
  EXPECT_TRUE(tray->isHidden());
  EXPECT_TRUE(Model()->IsShareAppTrayInstalled());
  EXPECT_EQ(Commands(), std::vector<int>{5});
  HUiPortalRecorder::Clear();
  bar->Button(HSmbToolWidget::SHARE_APP)->click();
  // With the flag set the question is skipped and the command goes out directly.
  EXPECT_TRUE(tray->isHidden());
  EXPECT_EQ(Commands(), std::vector<int>{5});
  // The flag lives in the shared model and would otherwise carry over to other tests.
  Model()->SetShareAppTrayInstalled(false);

  // Settings and minimise are messages to other modules.
  struct Msg {
    HSmbToolWidget::HButtonIndex button;
    int type;
  } msgs[] = {{HSmbToolWidget::SETTING, HMSG_SHAREDUI_TOPMENU_SHOW_SETTING_MENU},
              {HSmbToolWidget::MINIMIZE, HMSG_TOPMENU_MINIMIZED_WIDGET}};
  for (const Msg& m : msgs) {
    viewer.host->ClearSent();
    bar->Button(m.button)->click();
    const auto sent = viewer.host->Sent();
    // Each click must produce exactly one message; the log is cleared before every pass.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.type, m.type);
  }

  // The more menu's and the share panel's request to hide the ball is passed on.
  QSignalSpy hide(bar, &HSmbToolWidget::HideSmartBallAllWidgetSignal);
  // Emitted directly on the menu, so only the bar's forwarding is tested, including that the
  // argument arrives unchanged.
  emit bar->MoreThanWidget()->HideSmartBallAllWidgetSignal(true);
  ASSERT_EQ(hide.count(), 1);
  EXPECT_TRUE(hide.at(0).at(0).toBool());
}

}  // namespace tool_bar_test
