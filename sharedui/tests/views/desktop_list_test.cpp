/*
 * Drives the full-area desktop picker with JSON lists and checks its cards, pages, dots, search
 * and closing. Login puts the floating-ball mode and a 1920 x 1080 area into the shared model, and
 * Open marks the list as asked for and hands it a document. The slot stores a usable document,
 * builds the cards on pages of eight and shows the panel; search, wheel and dots then only change
 * which of the built cards are seen. The model is shared between tests, so each one logs in first.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QTest>

#include <algorithm>
#include <vector>
#include <QWheelEvent>

#include "HSmbDesktopListWidget.h"
#include "smartball_fixture.h"

namespace desktop_list_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// An area of 1920 x 1080 is the size at which the design measures hold unscaled, such as the 340
// px cards. Passing 0 turns floating-ball mode off, in which the list must not appear.
void Login(int useSmartBall = 1)
{
  Model()->ParseLoginInfo(
      QString(R"({"useSmartBall":%1,"ClientUserInfo":{"languageType":2,"desktopSid":"desk-00"}})")
          .arg(useSmartBall)
          .toStdString());
  Model()->SetShowRect(0, 0, 1920, 1080);
}

// Shows the list as the tool bar's button and the viewer's answer do.
void Open(HSmbDesktopListWidget& list, const std::string& body)
{
  // Has to be set before the slot runs: the slot shows a hidden list only when this flag is set,
  // and clears it again on showing.
  list.m_isPendingShow = true;
  list.UpdateDesktopListSlot(body);
}

int VisibleButtons(HSmbDesktopListWidget& list)
{
  int n = 0;
  // isVisibleTo asks whether a dot would show if the list did, so the count does not depend on the
  // list being on screen.
  for (QPushButton* b : list.PageButtons()) n += b->isVisibleTo(&list) ? 1 : 0;
  return n;
}

// The delta goes in as the vertical angle, with the pixel delta left empty, and the event reaches
// the widget synchronously.
void Wheel(QWidget* w, int delta)
{
  QWheelEvent e(QPointF(100, 100), QPointF(100, 100), QPoint(), QPoint(0, delta), Qt::NoButton, Qt::NoModifier,
                Qt::NoScrollPhase, false);
  QApplication::sendEvent(w, &e);
}

TEST(HSmbDesktopListWidget, PagesOfEightWithDots)
{
  Login();
  struct Case {
    const char* fixture;
    int cards;
    int pages;
    int visibleDots;
  } cases[] = {{"desktops_0.json", 0, 1, 0}, {"desktops_8.json", 8, 1, 0}, {"desktops_9.json", 9, 2, 2}};
  // Even an empty list keeps one page, so page 0 can be used without a check. There is one dot for
  // each page, but they show only from two pages on: nine desktops need a second page for the last
  // card.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.fixture);
    HSmbDesktopListWidget list(nullptr);
    EXPECT_EQ(list.objectName(), "HSmbDesktopListWidget");
    EXPECT_EQ(list.size(), QSize(1920, 1080));
    Open(list, Fixture(c.fixture));
    ASSERT_TRUE(list.isVisible());
    EXPECT_EQ(list.Cards().size(), c.cards);
    ASSERT_EQ(list.Pages().size(), c.pages);
    ASSERT_EQ(list.PageButtons().size(), c.pages);
    EXPECT_EQ(VisibleButtons(list), c.visibleDots);
    EXPECT_TRUE(list.PageButtons()[0]->isChecked());
    EXPECT_TRUE(list.Pages()[0]->isVisible());
    for (int p = 1; p < c.pages; ++p) EXPECT_FALSE(list.Pages()[p]->isVisible());
    for (int i = 0; i < c.cards; ++i) {
      // Two rows of four, page by page, at the design size.
      HSmbDesktopWidget* card = list.Cards()[i];
      EXPECT_EQ(card->parentWidget(), list.Pages()[i / 8]);
      EXPECT_EQ(card->size(), QSize(340, 340));
      int row = -1, column = -1, rs, cs;
      auto* grid = static_cast<QGridLayout*>(list.Pages()[i / 8]->layout());
      // The expected cell follows from the index: card 6 belongs on page 0 in row 6 / 4 = 1,
      // column 6 % 4 = 2, and card 8 starts page 1 at row 0, column 0.
      grid->getItemPosition(grid->indexOf(card), &row, &column, &rs, &cs);
      EXPECT_EQ(row, (i % 8) / 4);
      EXPECT_EQ(column, i % 4);
    }
    if (c.cards > 0) {
      auto* grid = static_cast<QGridLayout*>(list.Pages()[0]->layout());
      // The measures fill the width exactly: 160 + 4 * 340 + 3 * 80 + 160 = 1920.
      EXPECT_EQ(grid->verticalSpacing(), 60);
      EXPECT_EQ(grid->horizontalSpacing(), 80);
      EXPECT_EQ(list.layout()->contentsMargins(), QMargins(160, 40, 160, 160));
    }
  }
}

TEST(HSmbDesktopListWidget, SearchFiltersWithoutRegardToCase)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  Open(list, Fixture("desktops_search.json"));
  ASSERT_EQ(list.Cards().size(), 3);
  auto* search = list.findChild<HLineEdit*>("searchLineEdit");
  ASSERT_NE(search, nullptr);
  search->setText("alpha");
  ASSERT_EQ(list.Cards().size(), 2);
  const QString mark = "<font color= #317AF7>%1</font>";
  // The match ignores case, but the mark wraps the text as it is written in the name and not as it
  // was typed.
  EXPECT_EQ(LabelText(list.Cards()[0], "desktopNameLabel"), "Finance " + mark.arg("ALPHA"));
  EXPECT_EQ(LabelText(list.Cards()[1], "desktopNameLabel"), mark.arg("alpha") + "-dev");
  EXPECT_EQ(VisibleButtons(list), 0);
  search->setText("zzz");
  EXPECT_EQ(list.Cards().size(), 0);
  // No match leaves no cards, yet one page remains, as for an empty list.
  ASSERT_EQ(list.Pages().size(), 1);
  search->clear();
  ASSERT_EQ(list.Cards().size(), 3);
  EXPECT_EQ(LabelText(list.Cards()[2], "desktopNameLabel"), "Beta");
  // An element without a name is listed only without a search.
  Open(list, R"({"vms":[{"sid":"x"},{"name":"Gamma"}]})");
  EXPECT_EQ(list.Cards().size(), 2);
  search->setText("g");
  // Only "Gamma" is left. The nameless element has nothing to match against and drops out as soon
  // as there is a search text.
  EXPECT_EQ(list.Cards().size(), 1);
}

// A search shows and hides the cards already built: the same cards come back
// in their places, and only a new list builds them again.
TEST(HSmbDesktopListWidget, SearchKeepsTheBuiltCards)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  Open(list, Fixture("desktops_9.json"));
  ASSERT_EQ(list.Cards().size(), 9);
  // QPointer turns null when its card is deleted. A raw pointer could equal a new card that
  // happened to get the same address, and a rebuild would go unnoticed.
  QList<QPointer<HSmbDesktopWidget>> built;
  for (HSmbDesktopWidget* card : list.Cards()) built.append(card);
  auto* search = list.findChild<HLineEdit*>("searchLineEdit");
  const struct {
    const char* text;
    std::vector<int> shown;  // indexes into the built cards, in order
  } steps[] = {{"08", {8}}, {"0", {0, 1, 2, 3, 4, 5, 6, 7, 8}}, {"zzz", {}}, {"7", {7}}, {"", {0, 1, 2, 3, 4, 5, 6, 7, 8}}};
  // The steps run on one list, each starting from the previous result. "zzz" before "7" shows that
  // cards come back after nothing matched, and the empty text restores all nine in their first
  // order.
  for (const auto& step : steps) {
    SCOPED_TRACE(step.text);
    search->setText(step.text);
    ASSERT_EQ(list.Cards().size(), static_cast<int>(step.shown.size()));
    for (size_t j = 0; j < step.shown.size(); ++j) {
      HSmbDesktopWidget* card = list.Cards()[static_cast<int>(j)];
      EXPECT_EQ(card, built[step.shown[j]].data());
      // Places are counted over the matches and not over the whole list: for "7" the card with
      // index 7 moves to row 0, column 0 of the first page.
      EXPECT_EQ(card->parentWidget(), list.Pages()[static_cast<int>(j) / 8]);
      // Only the first page shows after a search, so a ninth match is listed but not visible.
      EXPECT_EQ(card->isVisible(), j < 8);
      int row = -1, column = -1, rs, cs;
      auto* grid = static_cast<QGridLayout*>(list.Pages()[static_cast<int>(j) / 8]->layout());
      grid->getItemPosition(grid->indexOf(card), &row, &column, &rs, &cs);
      EXPECT_EQ(row, static_cast<int>(j % 8) / 4);
      EXPECT_EQ(column, static_cast<int>(j % 4));
    }
    for (int i = 0; i < 9; ++i) {
      ASSERT_FALSE(built[i].isNull());
      // Cards that do not match must be hidden and not deleted, since a later search brings them
      // back.
      if (std::find(step.shown.begin(), step.shown.end(), i) == step.shown.end()) EXPECT_FALSE(built[i]->isVisible());
    }
    EXPECT_EQ(list.Pages().size(), step.shown.size() > 8 ? 2 : 1);
  }
  EXPECT_EQ(LabelText(list.Cards()[8], "desktopNameLabel"), "Desktop 08");  // the mark went with the search
  // The content is the same as before, but a new document always builds new cards, and the old
  // ones must be gone by the time the slot returns.
  Open(list, Fixture("desktops_9.json"));
  for (const auto& card : built) EXPECT_TRUE(card.isNull());
}

// A card as it paints itself and its parts, on nothing.
QImage Drawn(QWidget* card)
{
  QImage image(card->size(), QImage::Format_ARGB32_Premultiplied);
  image.fill(Qt::transparent);
  // Leaving out the window background flag means that only the card's own painting and its
  // children reach the transparent image, so differences in alpha count too.
  card->render(&image, QPoint(), QRegion(), QWidget::DrawChildren);
  return image;
}

// The cards of a list carry no sheet of their own, yet look exactly as a card
// on its own (which carries the desktop sheet) in every state and tone.
TEST(HSmbDesktopListWidget, ListedCardsLookAsCardsOnTheirOwn)
{
  Login();
  const char* states[] = {"registered", "connected", "stop", "backup", "hibernate", "maintenance", "sleeping", "restore"};
  std::vector<std::string> desktops;
  std::string body = R"({"vms":[)";
  // Each state is paired with one of the two system names in turn, and the same JSON text feeds
  // both the list and the single card, so a difference can come only from how they are styled.
  for (int i = 0; i < 8; ++i) {
    desktops.push_back(QString(R"({"sid":"desk-0%1","name":"Desktop 0%1","state":"%2","osType":"%3"})")
                           .arg(i)
                           .arg(states[i])
                           .arg(i % 2 ? "Windows 10" : "UOS 20")
                           .toStdString());
    body += (i ? "," : "") + desktops.back();
  }
  HSmbDesktopListWidget list(nullptr);
  Open(list, body + "]}");
  ASSERT_EQ(list.Cards().size(), 8);
  for (int i = 0; i < 8; ++i) {
    SCOPED_TRACE(states[i]);
    HSmbDesktopWidget* listed = list.Cards()[i];
    EXPECT_TRUE(listed->styleSheet().isEmpty());
    HSmbDesktopWidget alone(desktops[i], nullptr);
    EXPECT_FALSE(alone.styleSheet().isEmpty());
    // The list applies its own scale to its cards; a card on its own has to be given the same
    // scale of 1.0 to match.
    alone.ChangeUIStyle(1.0, 1.0);
    alone.show();
    // Compares whole images pixel by pixel, so a rule missing from the list's sheet shows up even
    // in a small part.
    EXPECT_EQ(Drawn(listed), Drawn(&alone));
  }
}

TEST(HSmbDesktopListWidget, WheelAndDotsPageWithinLimits)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  Open(list, Fixture("desktops_9.json"));
  ASSERT_EQ(list.Pages().size(), 2);
  struct Step {
    int delta;
    int page;
  } steps[] = {{120, 0}, {-120, 1}, {-120, 1}, {0, 1}, {120, 0}, {120, 0}};
  // A negative delta goes forward and a positive one back. At the last or first page the step
  // stays where it is instead of wrapping, and 0 does nothing. With exactly two pages, 1 - s.page
  // is always the other one.
  for (const Step& s : steps) {
    Wheel(&list, s.delta);
    EXPECT_EQ(list.CurrentPage(), s.page) << s.delta;
    EXPECT_EQ(list.Pages()[s.page]->isVisible(), true);
    EXPECT_EQ(list.Pages()[1 - s.page]->isVisible(), false);
    EXPECT_TRUE(list.PageButtons()[s.page]->isChecked());
    EXPECT_FALSE(list.PageButtons()[1 - s.page]->isChecked());
  }
  QTest::mouseClick(list.PageButtons()[1], Qt::LeftButton);
  EXPECT_EQ(list.CurrentPage(), 1);
  EXPECT_TRUE(list.Pages()[1]->isVisible());
  EXPECT_FALSE(list.PageButtons()[0]->isChecked());
  // A second click on a checked dot could switch it off; it must stay checked and its page
  // visible.
  QTest::mouseClick(list.PageButtons()[1], Qt::LeftButton);  // the shown page again
  EXPECT_EQ(list.CurrentPage(), 1);
  EXPECT_TRUE(list.Pages()[1]->isVisible());
  EXPECT_TRUE(list.PageButtons()[1]->isChecked());
  list.ShowPage(1, 7);  // outside: page 1 is left, nothing else shown
  EXPECT_EQ(list.CurrentPage(), 1);
  EXPECT_FALSE(list.Pages()[1]->isVisible());
}

TEST(HSmbDesktopListWidget, PressOnDotColumnKeepsItElsewhereCloses)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  Open(list, Fixture("desktops_9.json"));
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&list));
  auto* search = list.findChild<HLineEdit*>("searchLineEdit");
  // All nine names contain "0", so both pages and their dots remain, and the text left in the
  // field proves that the press on the dots did not close and reset the list.
  search->setText("0");
  ASSERT_EQ(list.Cards().size(), 9);
  auto* dots = list.findChild<QWidget*>("scrollBarWidget");
  // Two pixels below the top of the dot column. The press is sent to the list itself, which
  // therefore has to compare the point with the column's area.
  const QPoint onDots(dots->geometry().center().x(), dots->geometry().top() + 2);
  QTest::mousePress(&list, Qt::LeftButton, Qt::NoModifier, onDots);
  EXPECT_TRUE(list.isVisible());
  EXPECT_EQ(search->text(), "0");
  // A press on a card stays with the card.
  HSmbDesktopWidget* card = list.Cards()[0];
  QTest::mousePress(card, Qt::LeftButton, Qt::NoModifier, QPoint(5, 5));
  EXPECT_TRUE(list.isVisible());
  // A point in the outer margin, away from cards and dots. Closing also clears the search and
  // centres the field again, so the full nine cards are back for the next opening.
  QTest::mousePress(&list, Qt::LeftButton, Qt::NoModifier, QPoint(20, 20));
  EXPECT_TRUE(list.isHidden());
  EXPECT_TRUE(search->text().isEmpty());
  EXPECT_EQ(search->alignment(), Qt::AlignHCenter | Qt::AlignVCenter);
  EXPECT_EQ(list.Cards().size(), 9);
}

TEST(HSmbDesktopListWidget, ShownOnlyForTheButtonThatAskedForIt)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  const std::string nine = Fixture("desktops_9.json");
  list.UpdateDesktopListSlot(nine);  // before the button: stored, not shown
  EXPECT_TRUE(list.isHidden());
  EXPECT_TRUE(list.Cards().isEmpty());

  list.m_isPendingShow = true;
  // Text that cannot be parsed must not replace the stored list, but it still answers the button,
  // so the nine desktops received earlier appear.
  list.UpdateDesktopListSlot("not json");  // the stored list is shown
  ASSERT_TRUE(list.isVisible());
  EXPECT_EQ(list.Cards().size(), 9);
  EXPECT_FALSE(list.m_isPendingShow);

  // While shown, a new list rebuilds it in place.
  list.UpdateDesktopListSlot(Fixture("desktops_8.json"));
  EXPECT_EQ(list.Cards().size(), 8);
  list.hide();
  // Later lists no longer pop the panel up.
  list.UpdateDesktopListSlot(nine);
  EXPECT_TRUE(list.isHidden());
  // The next press of the button shows the newest list.
  Open(list, "");
  EXPECT_TRUE(list.isVisible());
  EXPECT_EQ(list.Cards().size(), 9);
  list.hide();

  // Not in floating-ball mode: never shown.
  Login(0);
  Open(list, nine);
  EXPECT_TRUE(list.isHidden());
  // A document without "vms": one empty page.
  Login(1);
  // Unlike unreadable text, a valid document without desktops does replace the stored nine.
  Open(list, R"({"other":[]})");
  EXPECT_TRUE(list.isVisible());
  EXPECT_EQ(list.Cards().size(), 0);
  EXPECT_EQ(list.Pages().size(), 1);
}

TEST(HSmbDesktopListWidget, ShowRectangleChangeRebuildsTheShownList)
{
  Login();
  HSmbDesktopListWidget list(nullptr);
  // Starts capturing before the first slot call, so that the silence of a hidden list can be
  // checked as well.
  BallLogCapture log;
  list.UpdateShowRectSlot();  // hidden: nothing, not even the warning
  EXPECT_TRUE(log.Records().empty());
  Open(list, Fixture("desktops_9.json"));
  // Both sides shrink to 2/3, and the scaled measures are cut to whole pixels: 340 gives 226.7 and
  // becomes 226, 80 gives 53, 160 gives 106 and 40 gives 26.
  Model()->SetShowRect(0, 0, 1280, 720);
  list.UpdateShowRectSlot();
  EXPECT_EQ(list.size(), QSize(1280, 720));
  ASSERT_EQ(list.Cards().size(), 9);
  EXPECT_EQ(list.Cards()[0]->size(), QSize(226, 226));
  auto* grid = static_cast<QGridLayout*>(list.Pages()[0]->layout());
  EXPECT_EQ(grid->verticalSpacing(), 40);
  EXPECT_EQ(grid->horizontalSpacing(), 53);
  EXPECT_EQ(list.layout()->contentsMargins(), QMargins(106, 26, 106, 106));
  // The font sizes come with the list's one sheet, not with sheets of the cards.
  list.Cards()[0]->ensurePolished();
  EXPECT_EQ(list.Cards()[0]->findChild<QLabel*>("desktopNameLabel")->font().pixelSize(), 17);
  for (HSmbDesktopWidget* card : list.Cards()) {
    EXPECT_TRUE(card->styleSheet().isEmpty());
    for (QWidget* part : card->findChildren<QWidget*>()) EXPECT_TRUE(part->styleSheet().isEmpty()) << part->objectName().toStdString();
  }
  int warnings = 0;
  for (const auto& r : log.Records()) {
    // rfind with position 0 tests only for the prefix, so the rest of the message may vary.
    warnings += r.level == HLOG_WARN && r.text.rfind("Parse Vm list data fail, errMsg: ", 0) == 0 ? 1 : 0;
  }
  // Exactly one over the whole test: the hidden call was already shown to log nothing.
  EXPECT_EQ(warnings, 1);
  // Puts the shared model back to the unscaled area.
  Model()->SetShowRect(0, 0, 1920, 1080);
}

}  // namespace desktop_list_test
