/*
 * Checks the menu's size, its messages and when it closes. Language, windowed support and full
 * screen state come from the shared model, so tests set them before building a menu. A click can
 * show up in the viewer host's messages, the portal recorder, a signal and the model, and the
 * tests look at all four. Because the model outlives each test, values changed for a case are set
 * again where later code relies on them.
 */
#include <gtest/gtest.h>

#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "HSharedMsgProcess.h"
#include "HSmbMoreThanWidget.h"
#include "HUiPortal.h"
#include "KRXViewerHost.h"

namespace more_menu_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

void SetLanguage(HLanguageType lang)
{
  Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
}

QPushButton* Button(QWidget* w, const char* name)
{
  auto* b = w->findChild<QPushButton*>(name);
  EXPECT_NE(b, nullptr) << name;
  return b;
}

// A viewer host that records what the menu sends.
struct Viewer {
  // The host is made in the initialiser list, so it exists when the body attaches a component to
  // it.
  Viewer() : host(std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{}))
  {
    HSharedMsgProcess::GetInstance()->SetContext(host->Context(host->AttachComponent("sharedui", 0x370b)));
  }
  // A destructor's body runs before the members are destroyed, so the singleton drops the context
  // while the host is still alive.
  ~Viewer() { HSharedMsgProcess::GetInstance()->SetContext(nullptr); }
  std::unique_ptr<krxviewer::ViewerHost> host;
};

// Only English needs the wide form of 270; Chinese and German use 200. Without windowed support
// its entry is hidden and the height falls by 48, from 152 to 104.
TEST(HSmbMoreThanWidget, SizeByLanguageAndWindowedSupport)
{
  struct Case {
    HLanguageType lang;
    bool windowed;
    QSize size;
  } cases[] = {{HLANG_CHINESE, true, {200, 152}},
               {HLANG_ENGLISH, true, {270, 152}},
               {HLANG_GERMAN, false, {200, 104}},
               {HLANG_ENGLISH, false, {270, 104}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(QString("lang %1 windowed %2").arg(c.lang).arg(c.windowed).toStdString());
    SetLanguage(c.lang);
    Model()->SetIsSupportWindowed(c.windowed);
    HSmbMoreThanWidget m(nullptr);
    // A child counts as visible only when its window is shown, so the check on the button needs
    // this.
    m.show();
    EXPECT_EQ(m.size(), c.size);
    EXPECT_EQ(Button(&m, "windowedButton")->isVisible(), c.windowed);
    EXPECT_EQ(Button(&m, "backOldVersionButton")->text(), Model()->Text("backOldVersion", "HSmbMoreThanWidget"));
  }
  Model()->SetIsSupportWindowed(true);
  SetLanguage(HLANG_ENGLISH);
  HSmbMoreThanWidget m(nullptr);
  EXPECT_EQ(Button(&m, "ctrlAltDelButton")->text(), "Ctrl+Alt+Del");
  EXPECT_EQ(Button(&m, "windowedButton")->text(), "Full Screen/Exit Full Screen");
  EXPECT_EQ(Button(&m, "backOldVersionButton")->text(), "Back to Old Version");
}

TEST(HSmbMoreThanWidget, EachEntrySendsOneMessageAndCloses)
{
  SetLanguage(HLANG_ENGLISH);
  Model()->SetIsSupportWindowed(true);
  Viewer viewer;
  struct Case {
    const char* button;
    int type;
    bool hidesBall;
  } cases[] = {{"ctrlAltDelButton", 0x378a, false}, {"windowedButton", 0x2d85, false},
               {"backOldVersionButton", 0x378f, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.button);
    // The last entry sets this to 0, so each round starts from 1 again.
    Model()->SetUseSmartBall(1);
    HSmbMoreThanWidget m(nullptr);
    // The spy records only from its creation on, so it has to exist before the click.
    QSignalSpy hideBall(&m, &HSmbMoreThanWidget::HideSmartBallAllWidgetSignal);
    m.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&m));
    // Both records are emptied after the menu is on screen, so what follows comes from the click
    // alone.
    viewer.host->ClearSent();
    HUiPortalRecorder::Clear();
    QTest::mouseClick(Button(&m, c.button), Qt::LeftButton);
    const auto sent = viewer.host->Sent();
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0].header.type, c.type);
    EXPECT_TRUE(m.isHidden());
    const auto calls = HUiPortalRecorder::Calls();
    // Going back to the old version does more than send its message: it emits the hide signal with
    // true, clears the model's flag and writes the 0 to the client's configuration. The other two
    // entries must leave all of that alone.
    if (c.hidesBall) {
      ASSERT_EQ(hideBall.count(), 1);
      EXPECT_TRUE(hideBall.at(0).at(0).toBool());
      EXPECT_EQ(Model()->UseSmartBall(), 0);
      ASSERT_EQ(calls.size(), 1u);
      EXPECT_EQ(calls[0].function, "SetKrxClientConfig");
      EXPECT_EQ(calls[0].number, 19);
      EXPECT_EQ(calls[0].value, 0);
    } else {
      EXPECT_EQ(hideBall.count(), 0);
      EXPECT_EQ(Model()->UseSmartBall(), 1);
      EXPECT_TRUE(calls.empty());
    }
  }
  // The last case left the flag at 0, which would carry over into later tests.
  Model()->SetUseSmartBall(1);
}

// The windowed entry is checked when the viewer is not in full screen. A new menu takes this from
// the model, and an open one follows ChangeScreenStatusSlot.
TEST(HSmbMoreThanWidget, WindowedMarkFollowsTheViewerAndDeactivationCloses)
{
  Model()->SetIsSupportWindowed(true);
  Model()->SetIsFullScreen(true);
  {
    HSmbMoreThanWidget full(nullptr);
    EXPECT_FALSE(Button(&full, "windowedButton")->isChecked());
  }
  Model()->SetIsFullScreen(false);
  HSmbMoreThanWidget m(nullptr);
  auto* windowed = Button(&m, "windowedButton");
  EXPECT_TRUE(windowed->isChecked());
  // The menu starts out checked, so beginning with true makes each step flip the mark.
  for (bool full : {true, false, true}) {
    m.ChangeScreenStatusSlot(full);
    EXPECT_EQ(windowed->isChecked(), !full) << full;
  }

  m.show();
  QApplication::setActiveWindow(&m);
  // The menu closes on losing activation, so it must really have been active before the other
  // window takes over.
  ASSERT_TRUE(QTest::qWaitForWindowActive(&m));
  QWidget other;
  other.show();
  QApplication::setActiveWindow(&other);
  ASSERT_TRUE(QTest::qWaitForWindowActive(&other));
  EXPECT_TRUE(m.isHidden());
}

}  // namespace more_menu_test
