// The collaboration settings dialog against the scripted portal: size and
// place, the JSON as the portal receives it, overlapping saves, and a dialog
// deleted while its save is in flight.
#include <gtest/gtest.h>

#include <QButtonGroup>
#include <QCheckBox>
#include <QLineEdit>
#include <QPointer>
#include <QPushButton>
#include <QRadioButton>
#include <QTest>

#include "HSharedMsgTypes.h"
#include "HSharedUIConfigInfo.h"
#include "HUserConfigWidget.h"
#include "LogCapture.h"
#include "SessionPortal.h"

using namespace sessiontest;

namespace dialog_test {

// Drives the settings dialog and compares three views of the same settings: its controls, the PUT
// body recorded by the portal, and the record held by the configuration singleton. Store seeds
// that record and has to run before a dialog is built, since the controls are filled from it.
// Saves are answered asynchronously, so the tests wait for the portal's record, a tip or a log
// line before they judge the outcome. The singletons and the portal outlive each test, which is
// why SetUp puts session, routes and record back.
HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }
HSharedUIConfigInfo* Config() { return HSharedUIConfigInfo::GetInstance(); }
const char* kConfigPath = "/v2/access/share-spaces/config/user-config";

void SetLanguage(HLanguageType lang)
{
  Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
}

void Store(const char* name, int media, bool password = true, bool anonymous = false, bool keyboard = true)
{
  if (media < 0 || media > 2) {
    // No text names such a type: set the record directly.
    Store(name, 1, password, anonymous, keyboard);
    // The inner call has already stored the other four fields, so only the type is replaced: for
    // 7, AUDIO is written first and then overwritten with 7. The range check also keeps 7 from
    // indexing past the three texts below.
    _HUserConfigInfo info = Config()->UserConfigInfo();
    info.mediaType = static_cast<HMediaType>(media);
    Config()->UpdateUIConfigInfo(info);
    return;
  }
  const char* mediaText[] = {"NONE", "AUDIO", "AUDIO_AND_VIDEO"};
  Config()->UpdateUIConfigInfo(Json{{"share_space_name", name},
                                    {"use_share_password", password},
                                    {"allow_anonymous", anonymous},
                                    {"audio_and_video", mediaText[media]},
                                    {"keyboard_mouse_ctl", keyboard}}
                                   .dump());
}

// The member names of a JSON object in their order, as Python reads them.
std::vector<std::string> MemberOrder(const std::string& json)
{
  // The process id keeps test programs running side by side from overwriting each other's file.
  const std::string path = "/tmp/sharedui_order_" + std::to_string(getpid()) + ".json";
  { std::ofstream(path) << json; }
  // The hook turns each object into a list of pairs in text order, so {"b":1,"a":2} prints "b a".
  // Names are split at white space afterwards and so must contain none. If the command fails, the
  // list stays empty and the caller's comparison fails.
  FILE* p = popen(("/usr/bin/python3 -c 'import json,sys; print(\" \".join(k for k, v in "
                   "json.load(open(sys.argv[1]), object_pairs_hook=list)))' " + path).c_str(), "r");
  std::string out;
  char buf[512];
  while (p && fgets(buf, sizeof buf, p)) out += buf;
  if (p) pclose(p);
  std::remove(path.c_str());
  std::vector<std::string> keys;
  std::istringstream in(out);
  for (std::string k; in >> k;) keys.push_back(k);
  return keys;
}

template <class T>
T* Child(QWidget* w, const char* name)
{
  T* c = w->findChild<T*>(name);
  EXPECT_NE(c, nullptr) << name;
  return c;
}

class DialogTest : public ::testing::Test {
protected:
  static void SetUpTestSuite() { portalPtr = new Portal; }
  static void TearDownTestSuite()
  {
    delete portalPtr;
    portalPtr = nullptr;
  }
  void SetUp() override
  {
    // A fatal failure in SetUp makes gtest skip the test body, so no test runs without a working
    // portal.
    ASSERT_TRUE(portal.ok);
    // Delayed or failing answers routed by an earlier test would otherwise still be served here.
    portal.routes = Json::object();
    portal.Route(std::string("PUT ") + kConfigPath, Answer(200, "{}"));
    portal.ClearRecord();
    SetSession(portal.base, HROLE_PUBLISHER, 1);
    Store("Stored theme", 1);
  }
  std::vector<Json> Puts() const { return portal.Requests("PUT", kConfigPath); }
  static Portal* portalPtr;
  Portal& portal = *portalPtr;
  Host host;
};
Portal* DialogTest::portalPtr = nullptr;

TEST_F(DialogTest, SizeByLanguagePlacementAndNoDrag)
{
  struct Case {
    HLanguageType lang;
    // The width also decides the expected x: (1919 - 399) / 2 = 760 for 400, and (1919 - 367) / 2
    // = 776 for 368.
    QSize size;
    bool infoLine;
  } cases[] = {{HLANG_ENGLISH, {400, 498}, false}, {HLANG_CHINESE, {368, 498}, true}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.lang);
    SetLanguage(c.lang);
    // The capture has to exist before the dialog, because the line is looked for right after
    // construction.
    LogCapture log;
    HUserConfigWidget w(nullptr);
    EXPECT_EQ(w.size(), c.size);
    EXPECT_EQ(log.Contains("HUserConfigWidget of the language(1) is not set"), c.infoLine);
    // Centred over the default show rectangle 0..1919, 40 below its top.
    EXPECT_EQ(w.pos(), QPoint((1919 - (c.size.width() - 1)) / 2, 40));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    const QPoint before = w.pos();
    QTest::mousePress(&w, Qt::LeftButton, Qt::NoModifier, QPoint(200, 300));
    // With the left button held, this looks like a drag by 60 right and 40 down, which must not
    // move the window.
    QMouseEvent move(QEvent::MouseMove, QPointF(260, 340), w.mapToGlobal(QPoint(260, 340)), Qt::LeftButton,
                     Qt::LeftButton, Qt::NoModifier);
    QApplication::sendEvent(&w, &move);
    QTest::mouseRelease(&w, Qt::LeftButton, Qt::NoModifier, QPoint(260, 340));
    EXPECT_EQ(w.pos(), before);
  }
  SetLanguage(HLANG_ENGLISH);
}

TEST_F(DialogTest, FilledFromTheStoreAndSavedInMemberOrder)
{
  struct Case {
    int media;
    const char* theme;  // typed before saving; null keeps the stored one
    const char* sent;
  } cases[] = {{2, nullptr, "AUDIO_AND_VIDEO"}, {0, "", "NONE"}, {1, "Teamraum \xc3\xbc", "AUDIO"}, {7, nullptr, "AUDIO"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.media);
    // These flags are the reverse of Store's defaults, so controls left at the values from SetUp
    // would be noticed.
    Store("Stored theme", c.media, false, true, false);
    HUserConfigWidget w(nullptr);
    auto* audio = Child<QRadioButton>(&w, "audioRadioButton");
    auto* both = Child<QRadioButton>(&w, "audioVideoRadioButton");
    auto* none = Child<QRadioButton>(&w, "noneRadioButton");
    // The window is not shown yet, so isVisible() would be false for every child; isHidden() tells
    // that this button itself is hidden. It can still be checked, which lets a stored type 2
    // survive a save.
    EXPECT_TRUE(both->isHidden());
    EXPECT_EQ(audio->isChecked(), c.media == 1 || c.media == 7);
    EXPECT_EQ(both->isChecked(), c.media == 2);
    EXPECT_EQ(none->isChecked(), c.media == 0);
    EXPECT_EQ(Child<QLineEdit>(&w, "themeEdit")->text(), "Stored theme");
    EXPECT_FALSE(Child<QCheckBox>(&w, "useAccessCodeCheckBox")->isChecked());
    EXPECT_TRUE(Child<QCheckBox>(&w, "accountFreeCheckBox")->isChecked());
    EXPECT_FALSE(Child<QCheckBox>(&w, "keyBoardMouseCheckBox")->isChecked());
    if (c.theme) Child<QLineEdit>(&w, "themeEdit")->setText(QString::fromUtf8(c.theme));
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    portal.ClearRecord();
    QTest::mouseClick(Child<QPushButton>(&w, "saveButton"), Qt::LeftButton);
    EXPECT_TRUE(w.isHidden());
    ASSERT_TRUE(portal.WaitFor("PUT", kConfigPath, 1));
    const std::string body = Puts()[0]["body"];
    SCOPED_TRACE(body);
    EXPECT_EQ(MemberOrder(body), (std::vector<std::string>{"share_space_name", "use_share_password", "allow_anonymous",
                                                           "audio_and_video", "keyboard_mouse_ctl"}));
    EXPECT_EQ(Json::parse(body), (Json{{"share_space_name", c.theme ? c.theme : "Stored theme"},
                                       {"use_share_password", false},
                                       {"allow_anonymous", true},
                                       {"audio_and_video", c.sent},
                                       {"keyboard_mouse_ctl", false}}));
    // The tip marks the end of the save. Without this wait, a late answer could meet the next
    // row's stored values.
    ASSERT_TRUE(WaitUntil([&] { return !w.PopupTips()->Tips().empty(); }));
  }
}

TEST_F(DialogTest, OverlappingSavesKeepTheNewestAccepted)
{
  // In the third row the second save is accepted first and the older one only after its 0.5 delay;
  // that late success must not replace "second". In the first row the later save is refused, so
  // "first" stays.
  struct Case {
    const char* name;
    Json answers;  // to the first and the second save, taken in arrival order
    const char* stored;
  } cases[] = {
      {"200 then 500", Json::array({Answer(200, "{}"), Answer(500, "{}", 0.3)}), "first"},
      {"500 then 200", Json::array({Answer(500, "{}"), Answer(200, "{}", 0.3)}), "second"},
      {"both 200, the first answered last", Json::array({Answer(200, "{}", 0.5), Answer(200, "{}")}), "second"},
      {"both 500", Json::array({Answer(500, "{}"), Answer(500, "{}")}), "Stored theme"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Store("Stored theme", 1);
    portal.Route(std::string("PUT ") + kConfigPath, c.answers);
    portal.ClearRecord();
    HUserConfigWidget w(nullptr);
    auto* theme = Child<QLineEdit>(&w, "themeEdit");
    auto* save = Child<QPushButton>(&w, "saveButton");
    theme->setText("first");
    save->click();
    // Answers are handed out in arrival order, so the first save must have reached the portal
    // before the second is sent.
    ASSERT_TRUE(portal.WaitFor("PUT", kConfigPath, 1));
    theme->setText("second");
    save->click();
    // Two tips mean that both saves are finished, including the delayed one.
    ASSERT_TRUE(WaitUntil([&] { return w.PopupTips()->Tips().size() == 2; }));
    EXPECT_EQ(Config()->UserConfigInfo().shareSpaceName, c.stored);
    EXPECT_EQ(theme->text().toStdString(), c.stored) << "the controls show what is stored";
  }
}

TEST_F(DialogTest, DeletedWhileSaving)
{
  // The delay keeps the answer back until the dialog has been deleted.
  portal.Route(std::string("PUT ") + kConfigPath, Answer(200, "{}", 0.3));
  LogCapture log;
  QPointer<HUserConfigWidget> w = new HUserConfigWidget(nullptr);
  Child<QLineEdit>(w, "themeEdit")->setText("never stored");
  Child<QPushButton>(w, "saveButton")->click();
  delete w;
  ASSERT_TRUE(WaitUntil([&] { return log.Contains("response: "); }));
  // The condition is never true, so this just runs the full 100, giving calls queued by the answer
  // time to land.
  WaitUntil([] { return false; }, 100);
  EXPECT_EQ(Config()->UserConfigInfo().shareSpaceName, "Stored theme");
}

TEST_F(DialogTest, CancelThemePressesAndClose)
{
  HUserConfigWidget w(nullptr);
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* theme = Child<QLineEdit>(&w, "themeEdit");
  theme->setText("edited");
  Child<QCheckBox>(&w, "keyBoardMouseCheckBox")->setChecked(false);
  Child<QRadioButton>(&w, "noneRadioButton")->setChecked(true);
  QTest::mouseClick(Child<QPushButton>(&w, "cancelButton"), Qt::LeftButton);
  EXPECT_TRUE(w.isHidden());
  EXPECT_EQ(theme->text(), "Stored theme");
  EXPECT_TRUE(Child<QCheckBox>(&w, "keyBoardMouseCheckBox")->isChecked());
  EXPECT_TRUE(Child<QRadioButton>(&w, "audioRadioButton")->isChecked());
  EXPECT_TRUE(portal.Requests().empty());

  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Cleared after showing, so only messages caused by the clicks are counted. Three clicks must
  // give three messages, though the field already has the focus after the first.
  host.host->ClearSent();
  for (int i = 0; i < 3; ++i) QTest::mouseClick(theme, Qt::LeftButton);
  EXPECT_EQ(w.focusWidget(), theme);
  EXPECT_EQ(host.Types(), (std::vector<int>(3, HMSG_INPUT_DISABLE)));

  int closed = 0;
  QObject::connect(&w, &HUserConfigWidget::CloseUserConfigUISignal, [&] { ++closed; });
  w.close();
  EXPECT_EQ(closed, 1);
}

}  // namespace dialog_test
