// The floating ball's share configuration against the scripted portal: pages,
// create and join messages, the settings query and save, the subscription
// rules, and the panel deleted while its workers run.
#include <gtest/gtest.h>

#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "HSharedUIConfigInfo.h"
#include "HSmbShareConfigWidget.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace share_config_test {

// Both accessors reach state that outlives a single test, which is why SetUp writes its baseline
// values again before each one.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
HSharedUIConfigInfo* Config() { return HSharedUIConfigInfo::GetInstance(); }
const char* kConfigPath = "/v2/access/share-spaces/config/user-config";
const char* kSubscribePath = "/v2/access/share-spaces/subscribe/info";

// Looks a widget up by type and object name at any depth below w. EXPECT is used because gtest's
// ASSERT macros only work in functions returning void; the streamed name tells which lookup
// failed.
template <class T>
T* Child(QWidget* w, const char* name)
{
  T* c = w->findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

// One portal serves the whole suite, while the host and the routes start fresh for each test.
class ShareConfigTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { portalPtr = new Portal; }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }
  void SetUp() override
  {
    // A fatal failure here makes gtest skip the test body, so no test runs against a portal that
    // did not start.
    ASSERT_TRUE(portal.ok);
    // Routes belong to the shared portal, so they are dropped here; otherwise an answer scripted
    // by one test would still be served in the next.
    portal.routes = Json::object();
    portal.Route(std::string("PUT ") + kConfigPath, Answer(200, "{}"));
    portal.ClearRecord();
    SetSession(portal.base, HROLE_NONE, 1);
    Model()->SetMultiScreenDisplay(false);
    Model()->SetIsFullScreen(true);
    // This is the baseline the tests compare with: a theme edit showing "Stored", and the
    // password, anonymous and keyboard flags that come back in the saved body.
    Config()->UpdateUIConfigInfo(R"({"share_space_name":"Stored","use_share_password":true,)"
                                 R"("allow_anonymous":false,"audio_and_video":"AUDIO","keyboard_mouse_ctl":true})");
  }
  static Portal* portalPtr;
  // Bound while the fixture object is constructed, which gtest does after SetUpTestSuite, so
  // portalPtr is already set.
  Portal& portal = *portalPtr;
  Host host;
};
Portal* ShareConfigTest::portalPtr = nullptr;

TEST_F(ShareConfigTest, PagesSizesAndTheSettingsQuery)
{
  for (auto lang : {HLANG_ENGLISH, HLANG_CHINESE}) {
    SCOPED_TRACE(lang);
    // The language has to be in the model before the panel is constructed, because nothing tells
    // the panel of a change afterwards.
    Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
    HSmbShareConfigWidget w(nullptr);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    EXPECT_EQ(w.size(), QSize(398, 514));
    auto* create = Child<QPushButton>(&w, "createShareButton");
    auto* join = Child<QPushButton>(&w, "joinShareButton");
    // The gap runs from the right edge of create to the left edge of join: 24 pixels in English,
    // 58 in Chinese.
    EXPECT_EQ(join->x() - (create->x() + create->width()), lang == HLANG_ENGLISH ? 24 : 58);
  }
  // The loop ends with Chinese as the language, so the session is set up again for the rest of the
  // test.
  SetSession(portal.base, HROLE_NONE, 1);

  HSmbShareConfigWidget w(nullptr);
  auto* page1 = Child<QWidget>(&w, "shareWidget");
  auto* page2 = Child<QWidget>(&w, "shareSettingWidget");
  // This panel is not shown, so isVisible() would be false for both pages. isHidden() reports the
  // page's own hide state and still tells them apart.
  EXPECT_FALSE(page1->isHidden());
  EXPECT_TRUE(page2->isHidden());
  EXPECT_EQ(Child<QLineEdit>(&w, "shareThemeEdit")->text(), "Stored");

  // The link reads the settings again; media type 2 checks the hidden button.
  portal.Route(std::string("GET ") + kConfigPath,
               Answer(200, R"({"share_space_user_config":{"share_space_name":"Fresh","use_share_password":false,)"
                           R"("allow_anonymous":true,"audio_and_video":"AUDIO_AND_VIDEO","keyboard_mouse_ctl":false}})"));
  // The fresh values are checked right after the click with no wait in between, so the query has
  // to be finished when the click handler returns.
  Child<QPushButton>(&w, "shareSettingButton")->click();
  EXPECT_TRUE(page1->isHidden());
  EXPECT_FALSE(page2->isHidden());
  EXPECT_EQ(Child<QLineEdit>(&w, "shareThemeEdit")->text(), "Fresh");
  EXPECT_FALSE(Child<QCheckBox>(&w, "useAccessCodeCheckBox")->isChecked());
  EXPECT_TRUE(Child<QCheckBox>(&w, "accountFreeCheckBox")->isChecked());
  EXPECT_FALSE(Child<QCheckBox>(&w, "keyBoardMouseCheckBox")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(&w, "audioVideoRadioButton")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(&w, "audioVideoRadioButton")->isHidden());
  Child<QPushButton>(&w, "backButton")->click();
  EXPECT_FALSE(page1->isHidden());

  // A failed query keeps the stored settings.
  portal.Route(std::string("GET ") + kConfigPath, Answer(500, R"({"share_space_user_config":{"share_space_name":"X"}})"));
  // The typed text must give way to the stored settings when the page opens again. "Fresh" shows
  // two things: the earlier good answer was stored, and the "X" in the body of the 500 answer was
  // not read.
  Child<QLineEdit>(&w, "shareThemeEdit")->setText("typed");
  Child<QPushButton>(&w, "shareSettingButton")->click();
  EXPECT_EQ(Child<QLineEdit>(&w, "shareThemeEdit")->text(), "Fresh");
  Child<QPushButton>(&w, "cancelButton")->click();
  EXPECT_TRUE(page2->isHidden());
}

TEST_F(ShareConfigTest, CreateAndJoinMessages)
{
  // With several screens, create sends one message; with a single one it sends two, in this order.
  struct Case {
    bool multi;
    std::vector<int> types;
  } cases[] = {{true, {0x3787}}, {false, {0x3788, 0x3782}}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.multi);
    Model()->SetMultiScreenDisplay(c.multi);
    HSmbShareConfigWidget w(nullptr);
    std::vector<bool> hideBall;
    QObject::connect(&w, &HSmbShareConfigWidget::HideSmartBallAllWidgetSignal, [&](bool b) { hideBall.push_back(b); });
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Cleared after the window is up, so that only what the click sends is compared.
    host.host->ClearSent();
    QTest::mouseClick(Child<QPushButton>(&w, "createShareButton"), Qt::LeftButton);
    EXPECT_EQ(host.Types(), c.types);
    if (!c.multi) {
      const auto sent = host.host->Sent();
      EXPECT_EQ(sent[0].body, (std::vector<uint8_t>{1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}));
    }
    // Create closes the panel and emits the ball signal once with false. Join, below, sends its
    // single message and leaves the panel open.
    EXPECT_TRUE(w.isHidden());
    EXPECT_EQ(hideBall, std::vector<bool>{false});
  }
  HSmbShareConfigWidget w(nullptr);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  host.host->ClearSent();
  QTest::mouseClick(Child<QPushButton>(&w, "joinShareButton"), Qt::LeftButton);
  EXPECT_EQ(host.Types(), std::vector<int>{0x2d91});
  EXPECT_TRUE(w.isVisible());
}

TEST_F(ShareConfigTest, SaveSendsTheFormAndShowsItsTip)
{
  struct Case {
    int status;
    const char* tip;
  } cases[] = {{200, "saveSuccess"}, {500, "saveFail"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    portal.Route(std::string("PUT ") + kConfigPath, Answer(c.status, "{}"));
    portal.ClearRecord();
    HSmbShareConfigWidget w(nullptr);
    // No GET answer is scripted in this test, so the form holds the values stored by SetUp.
    Child<QPushButton>(&w, "shareSettingButton")->click();
    auto* theme = Child<QLineEdit>(&w, "shareThemeEdit");
    theme->setText("");
    // Qt reads the colour as #AARRGGBB: 0x99 is 153 of 255, so an empty edit has 60% white and one
    // with text has full white.
    EXPECT_EQ(theme->styleSheet(), "color: #99FFFFFF");
    theme->setText("Neu");
    EXPECT_EQ(theme->styleSheet(), "color: #FFFFFF");
    Child<QRadioButton>(&w, "noneRadioButton")->setChecked(true);
    Child<QPushButton>(&w, "saveButton")->click();
    // The save runs on a worker, so the tip is awaited first; by then the request has been
    // recorded and can be counted.
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupTips()->Tips().empty(); }));
    const auto puts = portal.Requests("PUT", kConfigPath);
    ASSERT_EQ(puts.size(), 1u);
    // Compared as plain text, so key order and spacing count too. Only the name and the audio
    // choice differ from the stored settings, as only they were edited.
    EXPECT_EQ(puts[0]["body"], R"({"share_space_name":"Neu","use_share_password":true,"allow_anonymous":false,)"
                               R"("audio_and_video":"NONE","keyboard_mouse_ctl":true})");
    auto* tip = w.PopupTips()->Tips()[0].second;
    QStringList texts;
    for (QLabel* l : tip->findChildren<QLabel*>()) texts << l->text();
    EXPECT_TRUE(texts.contains(Model()->Text(c.tip, "HSmbShareConfigWidget"))) << texts.join('|').toStdString();
    // The panel stays on its settings page with the input, and the store is not changed here.
    EXPECT_FALSE(Child<QWidget>(&w, "shareSettingWidget")->isHidden());
    EXPECT_EQ(theme->text(), "Neu");
    EXPECT_EQ(Config()->UserConfigInfo().shareSpaceName, "Stored");
  }
}

TEST_F(ShareConfigTest, SubscriptionDecidesTheButtons)
{
  // Create needs both subscriptions and full screen, settings needs both subscriptions, and join
  // needs only the user's. A missing field counts as false, and a failed or unreadable answer
  // disables all three.
  struct Case {
    Json answer;
    bool fullScreen;
    bool create, join, settings;
  } cases[] = {
      {Answer(200, R"({"desktop_subscription":true,"user_subscription":true})"), true, true, true, true},
      {Answer(200, R"({"desktop_subscription":true,"user_subscription":true})"), false, false, true, true},
      {Answer(200, R"({"desktop_subscription":true,"user_subscription":false})"), true, false, false, false},
      {Answer(200, R"({"desktop_subscription":false,"user_subscription":true})"), true, false, true, false},
      {Answer(200, R"({"user_subscription":true})"), true, false, true, false},
      {Answer(500, R"({"desktop_subscription":true,"user_subscription":true})"), true, false, false, false},
      {Answer(200, "not json"), true, false, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.answer.dump());
    portal.Route(std::string("GET ") + kSubscribePath, c.answer);
    Model()->SetIsFullScreen(c.fullScreen);
    HSmbShareConfigWidget w(nullptr);
    // The signal marks the moment the worker's answer has reached the panel. The button states are
    // only meaningful after it.
    int answers = 0;
    QObject::connect(&w, &HSmbShareConfigWidget::UpdateShareSettingWidgetSignal, [&] { ++answers; });
    // Show() starts the subscription query, which plain show() in the other tests is not relied on
    // for. Afterwards the panel sits at x (1919 - 397) / 2 = 761 and y (1079 - 513) / 2 = 283.
    w.Show();
    ASSERT_TRUE(WaitUntil([&] { return answers == 1; }));
    EXPECT_EQ(Child<QPushButton>(&w, "createShareButton")->isEnabled(), c.create);
    EXPECT_EQ(Child<QPushButton>(&w, "joinShareButton")->isEnabled(), c.join);
    EXPECT_EQ(Child<QPushButton>(&w, "shareSettingButton")->isEnabled(), c.settings);
    // Centred in the show rectangle.
    EXPECT_EQ(w.pos(), QPoint((1919 - 397) / 2, (1079 - 513) / 2));
  }
  Model()->SetIsFullScreen(true);

  // A full-screen change before any answer disables create even in full screen.
  HSmbShareConfigWidget w(nullptr);
  EXPECT_TRUE(Child<QPushButton>(&w, "createShareButton")->isEnabled());
  w.ChangeScreenStatusSlot(true);
  EXPECT_FALSE(Child<QPushButton>(&w, "createShareButton")->isEnabled());
  // Calling the slot directly stands in for a portal answer with both subscriptions. From then on
  // create follows the screen state alone.
  w.UpdateShareSettingWidgetSlot(true, true);
  w.ChangeScreenStatusSlot(false);
  EXPECT_FALSE(Child<QPushButton>(&w, "createShareButton")->isEnabled());
  w.ChangeScreenStatusSlot(true);
  EXPECT_TRUE(Child<QPushButton>(&w, "createShareButton")->isEnabled());
}

TEST_F(ShareConfigTest, DeletedDuringSaveAndQuery)
{
  // The delayed answers keep both requests open while the panel is deleted below.
  portal.Route(std::string("PUT ") + kConfigPath, Answer(200, "{}", 0.3));
  portal.Route(std::string("GET ") + kSubscribePath, Answer(200, R"({"desktop_subscription":true})", 0.3));
  LogCapture log;
  auto* w = new HSmbShareConfigWidget(nullptr);
  int answers = 0;
  QObject::connect(w, &HSmbShareConfigWidget::UpdateShareSettingWidgetSignal, [&] { ++answers; });
  w->Show();
  Child<QPushButton>(w, "saveButton")->click();
  delete w;
  ASSERT_TRUE(portal.WaitFor("PUT", kConfigPath, 1));
  ASSERT_TRUE(portal.WaitFor("GET", kSubscribePath, 1));
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("response: "); }));
  // The condition cannot become true, so this is a plain pause that gives a late answer time to be
  // delivered. Its result is ignored on purpose, and the count must still be zero.
  WaitUntil([] { return false; }, 500);
  EXPECT_EQ(answers, 0);
}

TEST_F(ShareConfigTest, PressInTheThemeDisablesLocalInput)
{
  HSmbShareConfigWidget w(nullptr);
  w.show();
  Child<QPushButton>(&w, "shareSettingButton")->click();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  host.host->ClearSent();
  auto* theme = Child<QLineEdit>(&w, "shareThemeEdit");
  // Two presses must give two messages: the second is sent although the edit already has the
  // focus.
  QTest::mouseClick(theme, Qt::LeftButton);
  QTest::mouseClick(theme, Qt::LeftButton);
  EXPECT_EQ(host.Types(), (std::vector<int>{0x1302, 0x1302}));
  EXPECT_EQ(w.focusWidget(), theme);
}

}  // namespace share_config_test
