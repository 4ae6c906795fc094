/*
 * Checks the strip of attendee video tiles: how a new JSON list is matched against the existing
 * tiles, how pages of six work, and how a double click opens a watch window. ChangeAttendeeList is
 * the main way in; it updates the tiles, the strip's size and the page, then emits the watch
 * entries with one window handle per tile. The helpers reduce tiles and entries to user ids or
 * visibility, so that whole lists can be compared in order.
 */
#include <gtest/gtest.h>

#include <QFontMetrics>
#include <QPointer>
#include <QSignalSpy>
#include <QTest>

#include "HVideoWidget.h"

namespace {

// Names are inserted without JSON escaping, so they must not contain quotes or backslashes.
std::string Attendees(std::initializer_list<std::pair<int, const char*>> list)
{
  std::string out = R"({"attendeeList":[)";
  bool first = true;
  for (const auto& a : list) {
    out += (first ? "" : ",") + std::string(R"({"userId":)") + std::to_string(a.first) + R"(,"userName":")" +
           a.second + "\"}";
    first = false;
  }
  return out + "]}";
}

std::vector<int> Ids(const std::vector<_HWatchItem>& items)
{
  std::vector<int> out;
  for (const auto& i : items) out.push_back(i.userId);
  return out;
}

std::vector<int> TileIds(const HVideoWidget& w)
{
  std::vector<int> out;
  for (QWidget* t : w.SubWidgets()) out.push_back(static_cast<HVideoSubWidget*>(t)->WatchItem().userId);
  return out;
}

// isVisibleTo ignores whether the strip itself is on screen, so this reports paging alone, one
// flag per tile in order.
std::vector<bool> Shown(const HVideoWidget& w)
{
  std::vector<bool> out;
  for (QWidget* t : w.SubWidgets()) out.push_back(t->isVisibleTo(const_cast<HVideoWidget*>(&w)));
  return out;
}

// The spy must hold at least one emission, as last() needs a non-empty list.
std::vector<HWatchItem> LastEmitted(QSignalSpy& spy)
{
  return spy.last().at(0).value<std::vector<HWatchItem>>();
}

}  // namespace

TEST(HVideoWidget, ReconcilesTilesByUserId)
{
  HVideoWidget w(nullptr);
  QSignalSpy emitted(&w, &HVideoWidget::VideoGeneralWatchSignal);
  EXPECT_TRUE(w.isHidden());

  struct Step {
    // All steps run on the same strip, so each one starts from the tiles the previous step left
    // and their order matters.
    std::string list;
    std::vector<int> tiles;
    std::vector<std::string> names;
    // 22 plus 116 per tile, counting at most six: one tile gives 138, and seven give 22 + 6 x 116
    // = 718. An empty strip keeps the 22.
    int height;
  } steps[] = {
      // A duplicate id given to an empty strip makes two tiles.
      {Attendees({{7, "Amy"}, {7, "Amy"}}), {7, 7}, {"Amy", "Amy"}, 22 + 2 * 116},
      // Named once it keeps both; a new name for a tiled id is ignored.
      {Attendees({{7, "Amelia"}, {9, "Bob"}}), {7, 7, 9}, {"Amy", "Amy", "Bob"}, 22 + 3 * 116},
      // Without it both go.
      {Attendees({{9, "Bob"}}), {9}, {"Bob"}, 138},
      {"not json", {}, {}, 22},
      {Attendees({{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}, {8, "G"}}), {1, 2, 3, 4, 5, 6, 8}, {}, 718},
      {R"({"other":[]})", {}, {}, 22},
  };
  for (const Step& s : steps) {
    SCOPED_TRACE(s.list);
    w.ChangeAttendeeList(s.list);
    EXPECT_TRUE(w.isVisible());
    EXPECT_EQ(TileIds(w), s.tiles);
    EXPECT_EQ(Ids(w.AttendeeList()), s.tiles);
    // Steps that list no names skip this check.
    for (size_t i = 0; i < s.names.size(); ++i) EXPECT_EQ(w.AttendeeList()[i].userName, s.names[i]);
    EXPECT_EQ(w.size(), QSize(204, s.height));
    EXPECT_EQ(w.LeftButton()->pos(), QPoint(0, s.height / 2));
    EXPECT_EQ(w.RightButton()->pos(), QPoint(204 - 20, s.height / 2));
    // Each emitted entry carries its own tile's drawing handle.
    const auto items = LastEmitted(emitted);
    // This holds for the empty steps too: an unreadable list must still emit, with no entries, or
    // the previous step's ids would be found here.
    ASSERT_EQ(Ids(items), s.tiles);
    for (size_t i = 0; i < items.size(); ++i) {
      EXPECT_NE(items[i].windowHandle, 0u);
      EXPECT_EQ(items[i].windowHandle, static_cast<HVideoSubWidget*>(w.SubWidgets()[i])->VideoSubWidgetHandle());
      EXPECT_EQ(items[i].reserved1, 0u);
      EXPECT_EQ(items[i].reserved2, 0u);
    }
  }
  EXPECT_EQ(w.PageIndex(), -1);
  EXPECT_EQ(w.CalcMaxIndex(), 0);
  w.SetWidgetSize(3);
  EXPECT_EQ(w.size(), QSize(204, 22 + 3 * 116));
  // SetWidgetSize changes only the strip's size; the page button stays at 22 / 2 = 11 from the
  // last empty list.
  EXPECT_EQ(w.LeftButton()->pos(), QPoint(0, 11));
}

TEST(HVideoWidget, PagesOfSixAndPageButtonsAboveSix)
{
  HVideoWidget w(nullptr);
  w.ChangeAttendeeList(Attendees({{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}}));
  QEvent enter(QEvent::Enter), leave(QEvent::Leave);
  QApplication::sendEvent(&w, &enter);
  // Six tiles fit on one page, so entering the strip shows no page buttons.
  EXPECT_TRUE(w.LeftButton()->isHidden());

  w.ChangeAttendeeList(Attendees({{1, "A"}, {2, "B"}, {3, "C"}, {4, "D"}, {5, "E"}, {6, "F"}, {7, "G"}}));
  // The number of pages, not the last index: seven tiles need two pages, while PageIndex counts
  // from 0 and ends at 1.
  EXPECT_EQ(w.CalcMaxIndex(), 2);
  EXPECT_EQ(w.PageIndex(), 0);
  EXPECT_EQ(Shown(w), (std::vector<bool>{true, true, true, true, true, true, false}));
  QApplication::sendEvent(&w, &enter);
  EXPECT_TRUE(w.LeftButton()->isVisible());
  EXPECT_TRUE(w.RightButton()->isVisible());

  QTest::mouseClick(w.LeftButton(), Qt::LeftButton);
  // Paging stops at both ends and does not wrap round.
  EXPECT_EQ(w.PageIndex(), 0);
  QTest::mouseClick(w.RightButton(), Qt::LeftButton);
  EXPECT_EQ(w.PageIndex(), 1);
  EXPECT_EQ(Shown(w), (std::vector<bool>{false, false, false, false, false, false, true}));
  QTest::mouseClick(w.RightButton(), Qt::LeftButton);
  EXPECT_EQ(w.PageIndex(), 1);
  QApplication::sendEvent(&w, &leave);
  EXPECT_TRUE(w.LeftButton()->isHidden());

  // The second page goes away: back to the last one left.
  w.ChangeAttendeeList(Attendees({{1, "A"}, {2, "B"}}));
  EXPECT_EQ(w.PageIndex(), 0);
  EXPECT_EQ(Shown(w), (std::vector<bool>{true, true}));
  w.ChangeAttendeeList("{}");
  // An empty strip has page -1; the next list with an attendee has to bring it back to 0.
  EXPECT_EQ(w.PageIndex(), -1);
  w.ChangeAttendeeList(Attendees({{3, "C"}}));
  EXPECT_EQ(w.PageIndex(), 0);
  EXPECT_EQ(Shown(w), (std::vector<bool>{true}));

  QTest::mouseClick(w.findChild<QPushButton*>("closeButton"), Qt::LeftButton);
  EXPECT_TRUE(w.isHidden());
  // Closing only hides the strip and keeps its tiles.
  EXPECT_EQ(w.SubWidgets().size(), 1u);
}

TEST(HVideoWidget, DoubleClickReplacesTheWatchWindowAndEmitsOneWatchEntry)
{
  HVideoWidget w(nullptr);
  QSignalSpy emitted(&w, &HVideoWidget::VideoGeneralWatchSignal);
  w.ChangeAttendeeList(Attendees({{4, "Dora"}, {5, "Eve"}}));
  w.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* tile0 = static_cast<HVideoSubWidget*>(w.SubWidgets()[0]);
  auto* tile1 = static_cast<HVideoSubWidget*>(w.SubWidgets()[1]);

  QTest::mouseDClick(tile0, Qt::LeftButton);
  // A QPointer, because the next double click destroys this window and the test has to see that.
  QPointer<HVideoWatchWidget> first = w.WatchWidget();
  ASSERT_FALSE(first.isNull());
  EXPECT_TRUE(first->isVisible());
  EXPECT_TRUE(first->isWindow());
  EXPECT_EQ(first->size(), QSize(720, 405));
  auto items = LastEmitted(emitted);
  // The tiles' entries come first, then one more for the watched attendee, with the same id but
  // the watch window's own handle.
  EXPECT_EQ(Ids(items), (std::vector<int>{4, 5, 4}));
  EXPECT_EQ(items[2].windowHandle, first->WatchWidgetHandle());
  EXPECT_NE(items[2].windowHandle, items[0].windowHandle);
  EXPECT_EQ(first->findChild<QLabel*>("m_watchNameLabel")->text(), "Dora");
  // QRect::bottom is the last row inside, so in a height of 405 the rows 393 to 404 leave 12
  // pixels below the label.
  EXPECT_EQ(first->findChild<QLabel*>("m_watchNameLabel")->geometry().bottom(), 392);
  auto* windowButton = first->findChild<QPushButton*>("m_windowButton");
  // 15 pixels from the top and from the right edge: 720 - (689 + 16) = 15.
  EXPECT_EQ(windowButton->geometry(), QRect(689, 15, 16, 16));
  const int before = emitted.count();
  QTest::mouseClick(windowButton, Qt::LeftButton);
  EXPECT_EQ(emitted.count(), before);
  EXPECT_TRUE(first->isVisible());

  QTest::mouseDClick(tile1, Qt::LeftButton);
  // The old window is already gone when the double click returns.
  EXPECT_TRUE(first.isNull());
  ASSERT_NE(w.WatchWidget(), nullptr);
  items = LastEmitted(emitted);
  EXPECT_EQ(Ids(items), (std::vector<int>{4, 5, 5}));
  EXPECT_EQ(items[2].windowHandle, w.WatchWidget()->WatchWidgetHandle());

  // A new list emits the tiles only, even while a watch window is open.
  w.ChangeAttendeeList(Attendees({{4, "Dora"}, {5, "Eve"}}));
  EXPECT_EQ(Ids(LastEmitted(emitted)), (std::vector<int>{4, 5}));
  const int count = emitted.count();
  // A null item is ignored: nothing is emitted and the open watch window stays.
  w.GeneralWatchItem(nullptr);
  EXPECT_EQ(emitted.count(), count);
  EXPECT_NE(w.WatchWidget(), nullptr);
}

TEST(HVideoSubWidget, NameLabelWidthIsTheTextPlusThePointSize)
{
  for (const char* name : {"", "Alexandra Konstantinopoulou-Wetherby the Third"}) {
    SCOPED_TRACE(name);
    _HWatchItem item;
    item.userId = 3;
    item.userName = name;
    HVideoSubWidget tile(item, nullptr);
    auto* label = tile.findChild<QLabel*>("m_nameLabel");
    ASSERT_NE(label, nullptr);
    QFont font("Microsoft YaHei");
    font.setPointSize(9);
    // The font has to match the label's for the widths to agree. An empty name still gives a 9 x
    // 20 label, and a long one is not limited to the tile's 200 pixels.
    EXPECT_EQ(label->size(), QSize(QFontMetrics(font).horizontalAdvance(name) + 9, 20));
    // 3 pixels from the left and, since 91 + 20 = 111 of 114, 3 from the bottom.
    EXPECT_EQ(label->pos(), QPoint(3, 91));
    EXPECT_EQ(tile.size(), QSize(200, 114));
  }
}
