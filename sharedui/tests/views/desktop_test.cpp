/*
 * Builds desktop cards from JSON and checks what a person would see and what a click sends out.
 * Each test first logs in through the shared model, which gives the card the current desktop's id
 * and the user and domain for the switch command. The card then gets its own desktop record from
 * Desktop(), and the tests find its labels by object name. The model and the portal recorder
 * outlive a single test, so each test logs in afresh, and the click test clears the recorder
 * before it counts calls.
 */
#include <gtest/gtest.h>

#include <QTemporaryDir>
#include <QTest>
#include <QTextDocument>
#include <cstdio>

#include "HSmbDesktopWidget.h"
#include "HUiPortal.h"
#include "HVellum.h"
#include "smartball_fixture.h"

namespace desktop_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Feeds the model through its own login parser instead of setting fields one by one. Language 2
// yields the English texts that the tests compare with, and desktopSid is the id a card must equal
// to be marked as the current desktop.
void Login(const char* desktopSid, const std::string& userName = "amy", const std::string& domain = "corp")
{
  HVellum::Value login;
  login.AddJsonValue("useSmartBall", 1);
  login.AddEmptySubObject("ClientUserInfo");
  login["ClientUserInfo"].AddJsonValue("languageType", 2);
  login["ClientUserInfo"].AddJsonValue("desktopSid", std::string(desktopSid));
  login["ClientUserInfo"].AddJsonValue("userName", userName);
  login["ClientUserInfo"].AddJsonValue("domain", domain);
  Model()->ParseLoginInfo(login.ToString());
}

// The defaults describe an ordinary desktop: no maintenance, no snapshot job, and the id d-9,
// which differs from the d-1 most tests log in with. A card is therefore not the current desktop
// unless the test passes a matching sid.
std::string Desktop(const std::string& state, const std::string& osType, int maintenance = 0,
                    const std::string& snapshot = "", const std::string& sid = "d-9", const std::string& name = "Dev")
{
  HVellum::Value d;
  d.AddJsonValue("sid", sid);
  d.AddJsonValue("farmId", std::string("farm-7"));
  d.AddJsonValue("name", name);
  d.AddJsonValue("state", state);
  d.AddJsonValue("osType", osType);
  d.AddJsonValue("inMaintenanceMode", maintenance);
  d.AddJsonValue("snapshotJobStatus", snapshot);
  return d.ToString();
}

// What the name label shows a person: plain text as it is, rich text as rendered.
QString ShownName(HSmbDesktopWidget& card)
{
  QLabel* l = FindLabel(&card, "desktopNameLabel");
  // Plain text must skip the HTML step, since parsing a name such as <b>bold</b> would swallow its
  // tags.
  if (l->textFormat() == Qt::PlainText) return l->text();
  // The document drops tags and decodes entities, so a marked name comes back as the bare words on
  // screen.
  QTextDocument doc;
  doc.setHtml(l->text());
  return doc.toPlainText();
}

// Runs the jq program on the JSON, as a second parser independent of HVellum. The filter sits in
// single quotes on the shell line, so it must not contain one itself. With -e, jq also exits with
// an error when the last result is null or false, so a missing field fails the test. raw adds -j,
// which prints a string without quotes and without a closing newline.
std::string Jq(const std::string& json, const char* filter, bool raw = false)
{
  // The directory and the file in it are removed when this object goes out of scope, which is
  // after jq has finished.
  QTemporaryDir dir;
  const std::string path = dir.filePath("command.json").toStdString();
  FILE* f = std::fopen(path.c_str(), "wb");
  std::fwrite(json.data(), 1, json.size(), f);
  // Closing flushes the buffered bytes; jq could otherwise read a file that is still empty or cut
  // short.
  std::fclose(f);
  FILE* p = popen(("jq -e -c " + std::string(raw ? "-j '" : "'") + filter + "' '" + path + "'").c_str(), "r");
  std::string out;
  char buf[256];
  while (size_t n = std::fread(buf, 1, sizeof buf, p)) out.append(buf, n);
  // pclose waits for jq and returns its exit status, so the output has to be read to its end
  // first.
  EXPECT_EQ(pclose(p), 0) << json;
  // Only the quoted form gets a line end from jq. In raw mode a newline would belong to the value,
  // so it is left alone.
  if (!raw) {
    while (!out.empty() && out.back() == '\n') out.pop_back();
  }
  return out;
}

// Keeps only the calls that ask for a switch, so that other portal calls can't upset the count.
// The result holds copies in the order of recording.
std::vector<HUiPortalCall> SwitchCommands()
{
  std::vector<HUiPortalCall> out;
  for (const auto& c : HUiPortalRecorder::Calls()) {
    if (c.function == "SetCmd2KrxClient" && c.number == 1000) out.push_back(c);
  }
  return out;
}

// Text and dot follow the state, ignoring case, unless something stronger applies: maintenance
// mode 2 beats a snapshot job, and a snapshot job beats the state. So connected with mode 2 reads
// Under Maintenance. The picture's family comes from osType, with linux for an empty or unlisted
// system such as CentOS, and it ends in _stop only in the hibernate and unregister rows.
TEST(HSmbDesktopWidget, StatusIconFamilyAndOverrides)
{
  Login("d-1");
  struct Case {
    const char* state;
    // NeoKylin contains Kylin, so a search for part of the name has to try the longer one first,
    // or NeoKylin V7 would get the kylin picture.
    const char* osType;
    // Only the value 2 overrides the state; the row with 1 stays Ready.
    int maintenance;
    // Unlike the state, this is matched with its case: create_snapshot in small letters changes
    // nothing.
    const char* snapshot;
    const char* text;
    const char* dot;  // empty: no colour
    const char* icon;
  } cases[] = {
      {"Registered", "Windows 10", 0, "", "Ready", "#6CE6DB", "windows_ready"},
      {"DISCONNECTED", "", 0, "", "Ready", "#6CE6DB", "linux_ready"},
      {"connected", "uos 20", 0, "", "Using", "#6CE6DB", "uos_ready"},
      {"Stop", "Deepin", 0, "", "Stopping", "#FF9800", "deepin_ready"},
      {"restart", "Ubuntu 22.04", 0, "", "Restarting", "#FF9800", "ubuntu_ready"},
      {"backup", "Asianux 8", 0, "", "Backing up", "#FF5B5B", "asianux_ready"},
      {"Restore", "Kylin V10", 0, "", "Restoring", "#FF5B5B", "kylin_ready"},
      {"maintenance", "CentOS", 0, "", "Under Maintenance", "#919599", "linux_ready"},
      {"hibernate", "Windows Server", 0, "", "To be connected", "#919599", "windows_stop"},
      {"UNREGISTER", "NeoKylin V7", 0, "", "To be connected", "#919599", "neokylin_stop"},
      {"connected", "nEoKyLiN", 2, "", "Under Maintenance", "#919599", "neokylin_ready"},
      {"registered", "", 0, "CREATE_SNAPSHOT", "Backing up", "#FF5B5B", "linux_ready"},
      {"registered", "", 0, "RESTORE_DESKTOP_BY_SNAPSHOT", "Restoring", "#FF5B5B", "linux_ready"},
      {"registered", "", 2, "CREATE_SNAPSHOT", "Under Maintenance", "#919599", "linux_ready"},
      {"registered", "", 0, "create_snapshot", "Ready", "#6CE6DB", "linux_ready"},
      {"registered", "", 1, "", "Ready", "#6CE6DB", "linux_ready"},
      // Outside the table: the section's first text, a dot without colour.
      {"sleeping", "", 0, "", "To be connected", "", "linux_ready"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.state) + "/" + c.osType + "/" + std::to_string(c.maintenance) + "/" + c.snapshot);
    HSmbDesktopWidget card(Desktop(c.state, c.osType, c.maintenance, c.snapshot), nullptr);
    EXPECT_EQ(LabelText(&card, "statusTextLabel"), c.text);
    // The look as drawn: the dot's colour in the middle of its disc, the system's picture.
    QLabel* dot = FindLabel(&card, "statusIconLabel");
    // The card is never shown here, so its sheet is applied by hand before the label is drawn.
    card.ensurePolished();
    const QImage drawn = dot->grab().toImage();
    // The centre lies away from the disc's smoothed edge, where blending would change the colour.
    const QColor middle = drawn.pixelColor(drawn.width() / 2, drawn.height() / 2);
    if (*c.dot) {
      EXPECT_EQ(middle.name(QColor::HexRgb).toUpper(), QString(c.dot)) << middle.name().toStdString();
      // The HexRgb name leaves out alpha, so a half transparent dot would pass the line above.
      EXPECT_EQ(middle.alpha(), 255);
    } else {
      // Without a dot the pixel shows whatever lies behind it, so the check only rules out the
      // four status tones.
      for (const char* tone : {"#6CE6DB", "#FF9800", "#FF5B5B", "#919599"})
        EXPECT_NE(middle.name(QColor::HexRgb).toUpper(), QString(tone));
    }
    QLabel* icon = FindLabel(&card, "desktopIconLabel");
    ASSERT_NE(icon->pixmap(), nullptr);
    // Images of different formats don't compare equal, so the picture from the resources is first
    // converted to the format of the pixmap.
    EXPECT_EQ(icon->pixmap()->toImage(), QImage(QString(":/image/1x/system_%1_icon.png").arg(c.icon))
                                              .convertToFormat(icon->pixmap()->toImage().format()));
    EXPECT_EQ(icon->alignment(), Qt::AlignCenter);
    // The card takes its look from its one sheet: no part carries one of its own.
    for (QWidget* part : card.findChildren<QWidget*>()) EXPECT_TRUE(part->styleSheet().isEmpty()) << part->objectName().toStdString();
    EXPECT_EQ(ShownName(card), "Dev");
  }
}

// Two empty ids are equal as strings but must not mark the card, or a login without a desktop
// would mark each record that lacks an id.
TEST(HSmbDesktopWidget, CurrentDesktopNeedsAnEqualNonEmptyId)
{
  struct Case {
    const char* session;
    const char* card;
    bool marked;
  } cases[] = {{"d-1", "d-1", true}, {"d-1", "d-2", false}, {"", "", false}, {"d-1", "", false}, {"", "d-1", false}};
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.session) + " vs " + c.card);
    Login(c.session);
    HSmbDesktopWidget card(Desktop("connected", "", 0, "", c.card), nullptr);
    // isVisibleTo tells whether the label would show if the card did; isVisible would be false
    // throughout, as the card isn't shown.
    EXPECT_EQ(FindLabel(&card, "usingTextLabel")->isVisibleTo(&card), c.marked);
    EXPECT_EQ(FindLabel(&card, "usingIconLabel")->isVisibleTo(&card), c.marked);
    EXPECT_EQ(LabelText(&card, "usingTextLabel"), "Current Desktop");
  }
}

// At 1280 x 720 both factors are 2/3. The side 340 becomes 226.67 and is cut to 226, and the
// margin 24 becomes 16. The fonts don't shrink as far: 24 gives 17 instead of 16, and 16 gives 14
// instead of 10.67.
TEST(HSmbDesktopWidget, SizesFollowTheShowRectangle)
{
  Login("d-1");
  struct Case {
    int w, h;
    QSize size;
    int margin;
    int nameFont;
    int markerFont;
  } cases[] = {{1920, 1080, {340, 340}, 24, 24, 16}, {1280, 720, {226, 226}, 16, 17, 14}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.w);
    HSmbDesktopWidget card(Desktop("connected", ""), nullptr);
    card.ChangeUIStyle(c.w / 1920.0, c.h / 1080.0);
    EXPECT_EQ(card.size(), c.size);
    EXPECT_EQ(card.minimumSize(), c.size);
    EXPECT_EQ(card.layout()->contentsMargins(), QMargins(c.margin, c.margin, c.margin, c.margin));
    // Font sizes come from the sheet and reach the labels only once they are polished.
    card.ensurePolished();
    EXPECT_EQ(FindLabel(&card, "desktopNameLabel")->font().pixelSize(), c.nameFont);
    EXPECT_EQ(FindLabel(&card, "usingTextLabel")->font().pixelSize(), c.markerFont);
    const QString sheet = card.styleSheet();
    card.ChangeUIStyle(c.w / 1920.0, c.h / 1080.0);  // replaced, not appended
    EXPECT_EQ(card.styleSheet(), sheet);
    EXPECT_EQ(FindLabel(&card, "desktopNameLabel")->font().pixelSize(), c.nameFont);
    for (QWidget* part : card.findChildren<QWidget*>()) EXPECT_TRUE(part->styleSheet().isEmpty()) << part->objectName().toStdString();
  }
}

// Matching ignores case but the marked piece is copied from the name, so Alp marks ALP. Hits don't
// overlap: aa in aaa marks the first two letters and the search goes on after them. An empty
// keyword or one without a hit leaves the label in plain text.
TEST(HSmbDesktopWidget, SearchTextIsMarkedKeepingTheNamesCase)
{
  Login("d-1");
  // The blank after the equals sign belongs to the expected text, since the label's markup is
  // compared character for character.
  const QString mark = "<font color= #317AF7>%1</font>";
  struct Case {
    const char* name;
    const char* keyword;
    QString rich;  // empty: the plain name stays
  } cases[] = {
      {"Dev box dev DEV", "dev", mark.arg("Dev") + " box " + mark.arg("dev") + " " + mark.arg("DEV")},
      {"Finance ALPHA", "Alp", "Finance " + mark.arg("ALP") + "HA"},
      {"aaa", "aa", mark.arg("aa") + "a"},
      {"Beta", "x", ""},
      {"Beta", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " / " + c.keyword);
    HSmbDesktopWidget card(Desktop("connected", "", 0, "", "d-2", c.name), nullptr);
    card.HighlightKeyword(c.keyword);
    QLabel* l = FindLabel(&card, "desktopNameLabel");
    if (c.rich.isEmpty()) {
      EXPECT_EQ(l->textFormat(), Qt::PlainText);
      EXPECT_EQ(l->text(), c.name);
    } else {
      EXPECT_EQ(l->textFormat(), Qt::RichText);
      EXPECT_EQ(l->text(), c.rich);
    }
    EXPECT_EQ(ShownName(card), c.name);
  }
}

// A label that guesses its format would render these names as markup, so each state and keyword
// must leave the name readable as typed. The keyword b hits both inside the tags and in ordinary
// words, and <b> must be found as literal text.
TEST(HSmbDesktopWidget, MarkupInNameOrSearchIsShownLiterally)
{
  Login("d-1");
  const std::string names[] = {R"(<img src=":/image/1x/SmartBall/using_icon.png">Lab)", "<b>bold</b> & co",
                               "a<font color=red>x"};
  const char* states[] = {"unregister", "hibernate", "registered", "disconnected", "connected",
                          "stop",       "restart",   "backup",     "restore",      "maintenance"};
  for (const char* state : states) {
    for (const std::string& name : names) {
      SCOPED_TRACE(std::string(state) + " " + name);
      for (const char* keyword : {"", "b", "<b>", "<img", "x"}) {
        // Each keyword gets a new card, so marks from the one before can't remain.
        HSmbDesktopWidget card(Desktop(state, "", 0, "", "d-1", name), nullptr);
        card.HighlightKeyword(keyword);
        QLabel* l = FindLabel(&card, "desktopNameLabel");
        EXPECT_EQ(ShownName(card), QString::fromStdString(name)) << keyword;
        if (l->textFormat() != Qt::PlainText) {
          // Marks are the only markup: no tag of the name or the keyword survives.
          EXPECT_FALSE(l->text().contains("<img")) << keyword;
          EXPECT_FALSE(l->text().contains("<b>")) << keyword;
          // The card's own marks have a blank after the equals sign, so this text can only come
          // from the name.
          EXPECT_FALSE(l->text().contains("<font color=red")) << keyword;
        }
      }
    }
  }
}

// The names carry quotes, backslashes and characters of three and four UTF-8 bytes, which break a
// command put together without proper escaping. A click on the name must send nothing, and one on
// the icon exactly one command.
TEST(HSmbDesktopWidget, ReleaseOverTheIconAsksForTheSwitch)
{
  struct Case {
    std::string name, user, domain;
  } cases[] = {{"Dev", "amy", "corp"},
               {R"(say "hi" \ back\slash)", R"(o"neil)", R"(dom\ain)"},
               {"\xe5\xbc\x80\xe5\x8f\x91\xe6\xa1\x8c\xe9\x9d\xa2 \xf0\x9f\x96\xa5", "\xe5\xbc\xa0\xe4\xb8\x89",
                "\xe5\x9f\x9f"}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Login("d-1", c.user, c.domain);
    HSmbDesktopWidget card(Desktop("connected", "", 0, "", "d-7", c.name), nullptr);
    card.ChangeUIStyle(1.0, 1.0);
    card.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&card));
    // Drops whatever building and showing the card recorded, so only the clicks below count.
    HUiPortalRecorder::Clear();

    // Elsewhere on the card: nothing.
    QLabel* name = FindLabel(&card, "desktopNameLabel");
    // geometry() is relative to the label's parent, and the point is used as a position on the
    // card, so the labels have to be direct children of the card.
    const QPoint onName = name->geometry().center();
    QTest::mouseMove(&card, onName);
    QTest::mousePress(&card, Qt::LeftButton, Qt::NoModifier, onName);
    QTest::mouseRelease(&card, Qt::LeftButton, Qt::NoModifier, onName);
    EXPECT_TRUE(SwitchCommands().empty());

    QLabel* icon = FindLabel(&card, "desktopIconLabel");
    const QPoint onIcon = icon->geometry().center();
    QTest::mouseMove(&card, onIcon);
    // The card is sent the mouse events itself, so the pointer's place must be settled first.
    // Stopping here tells a pointer problem from a missing command.
    ASSERT_TRUE(icon->underMouse());
    QTest::mousePress(&card, Qt::LeftButton, Qt::NoModifier, onIcon);
    QTest::mouseRelease(&card, Qt::LeftButton, Qt::NoModifier, onIcon);
    const auto calls = SwitchCommands();
    ASSERT_EQ(calls.size(), 1u);
    ASSERT_TRUE(calls[0].hasArgument);
    const std::string& json = calls[0].argument;
    // keys_unsorted lists the keys as written, so this checks their order as well as their names.
    EXPECT_EQ(Jq(json, "keys_unsorted"), R"(["sid","farmId","name","username","domain"])");
    // unique folds the five types into one entry; a number or null among the values would add
    // another.
    EXPECT_EQ(Jq(json, "[.[] | type] | unique"), R"(["string"])");
    HVellum::Value back(json);
    // sid, farmId and name come from the card's record, while username and domain come from the
    // login.
    EXPECT_EQ(back["sid"].JsonValueToString(), "d-7");
    EXPECT_EQ(back["farmId"].JsonValueToString(), "farm-7");
    EXPECT_EQ(back["name"].JsonValueToString(), c.name);
    EXPECT_EQ(back["username"].JsonValueToString(), c.user);
    EXPECT_EQ(back["domain"].JsonValueToString(), c.domain);
    // jq reads back the very texts.
    EXPECT_EQ(Jq(json, ".name", true), c.name);
    EXPECT_EQ(Jq(json, ".username", true), c.user);
    EXPECT_EQ(Jq(json, ".domain", true), c.domain);
  }
}

}  // namespace desktop_test
