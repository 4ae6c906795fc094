/*
 * Feeds JSON load records to a load panel and checks its processor, memory and graphics rows, then
 * how the panel places and hides itself as a window. UpdatePayLoadData fills the rows and settles
 * whether the panel has data; SetVisible then shows it under an anchor rectangle only if it has.
 * The language comes from the shared HSharedUIInfo instance, so both tests log in before they
 * build the panel.
 */
#include <gtest/gtest.h>

#include <QTest>
#include <map>

#include "HSmbPayLoadWidget.h"
#include "smartball_fixture.h"

namespace payload_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// Must match the labels' rich text character for character, including the space before the
// unquoted colour.
QString Figure(const char* colour, const char* text) { return QString("<font color= %1>%2</font>").arg(colour, text); }

const char* kGreen = "#64BB5C";
const char* kOrange = "#ED6F21";
const char* kRed = "#D94838";

TEST(HSmbPayLoadWidget, RowsTextsAndThresholds)
{
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  HSmbPayLoadWidget w(nullptr);
  EXPECT_TRUE(w.isHidden());
  EXPECT_EQ(w.objectName(), "HSmbPayLoadWidget");
  EXPECT_EQ(LabelText(&w, "memUsageTextLabel"), "Memory");
  EXPECT_FALSE(FindLabel(&w, "gpuUsageTextLabel")->isVisibleTo(&w));

  // A processor load of 0.35 is above 0.2 but not above 0.5, hence orange; memory at 0.9 is above
  // 0.8, hence red. A graphics load of 0 hides its row.
  w.UpdatePayLoadData(R"({"cpuUsage": 0.35, "memUsage": 0.9, "gpuUsage": 0})");
  EXPECT_EQ(LabelText(&w, "cpuUsageDataLabel"), Figure(kOrange, "35.00%"));
  EXPECT_EQ(LabelText(&w, "memUsageDataLabel"), Figure(kRed, "90.00%"));
  EXPECT_TRUE(FindLabel(&w, "cpuUsageTextLabel")->isVisibleTo(&w));
  EXPECT_TRUE(FindLabel(&w, "memUsageDataLabel")->isVisibleTo(&w));
  EXPECT_FALSE(FindLabel(&w, "gpuUsageDataLabel")->isVisibleTo(&w));
  EXPECT_FALSE(FindLabel(&w, "gpuUsageTextLabel")->isVisibleTo(&w));

  // Values around the two limits of a load. A limit itself belongs to the lower level: for the
  // processor 0.2 is green and 0.2001 orange, for memory 0.8 is orange and 0.8001 red.
  struct Case {
    const char* key;
    const char* value;
    const char* label;
    QString text;
  } cases[] = {
      {"cpuUsage", "0.2", "cpuUsageDataLabel", Figure(kGreen, "20.00%")},
      {"cpuUsage", "0.2001", "cpuUsageDataLabel", Figure(kOrange, "20.01%")},
      {"cpuUsage", "0.5", "cpuUsageDataLabel", Figure(kOrange, "50.00%")},
      {"cpuUsage", "0.5001", "cpuUsageDataLabel", Figure(kRed, "50.01%")},
      {"memUsage", "0.5", "memUsageDataLabel", Figure(kGreen, "50.00%")},
      {"memUsage", "0.8", "memUsageDataLabel", Figure(kOrange, "80.00%")},
      {"memUsage", "0.8001", "memUsageDataLabel", Figure(kRed, "80.01%")},
      // Graphics load is already in percent.
      {"gpuUsage", "45.5", "gpuUsageDataLabel", Figure(kGreen, "45.50%")},
      {"gpuUsage", "50", "gpuUsageDataLabel", Figure(kGreen, "50.00%")},
      {"gpuUsage", "50.5", "gpuUsageDataLabel", Figure(kOrange, "50.50%")},
      {"gpuUsage", "80.5", "gpuUsageDataLabel", Figure(kRed, "80.50%")},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.key) + " " + c.value);
    // The other two loads stay low, so each row shows on its own figure.
    std::map<std::string, std::string> loads{{"cpuUsage", "0.1"}, {"memUsage", "0.1"}, {"gpuUsage", "1"}};
    loads[c.key] = c.value;
    w.UpdatePayLoadData(R"({"cpuUsage": )" + loads["cpuUsage"] + R"(, "memUsage": )" + loads["memUsage"] +
                        R"(, "gpuUsage": )" + loads["gpuUsage"] + "}");
    EXPECT_EQ(LabelText(&w, c.label), c.text);
    EXPECT_TRUE(FindLabel(&w, c.label)->isVisibleTo(&w));
  }
}

TEST(HSmbPayLoadWidget, ShownUnderItsAnchorOnlyWithProcessorLoad)
{
  Model()->ParseLoginInfo(R"({"ClientUserInfo":{"languageType":2}})");
  HSmbPayLoadWidget w(nullptr);
  const QRect anchor(QPoint(300, 200), QSize(171, 88));
  w.SetVisible(true, anchor);
  EXPECT_TRUE(w.isHidden());  // nothing before the first record

  w.UpdatePayLoadData(R"({"cpuUsage": 0.35, "memUsage": 0.9, "gpuUsage": 12})");
  w.SetVisible(true, anchor);
  ASSERT_TRUE(w.isVisible());
  EXPECT_EQ(w.size(), w.sizeHint());
  // bottom() is the last row inside a QRect, so the panel starts at 200 + 88 = 288, directly below
  // the anchor.
  EXPECT_EQ(w.y(), anchor.bottom() + 1);
  // right() - left() is 170 for the 171 wide anchor; a panel 101 wide would start at 300 + (170 -
  // 100) / 2 = 335.
  EXPECT_EQ(w.x(), anchor.left() + ((anchor.right() - anchor.left()) - (w.width() - 1)) / 2);
  const QPoint at = w.pos();
  w.SetVisible(true, anchor.translated(500, 500));  // already shown: left alone
  EXPECT_EQ(w.pos(), at);
  w.SetVisible(false, anchor);
  EXPECT_TRUE(w.isHidden());

  // Not available: the processor row goes, the old texts stay, nothing is shown.
  const QString cpu = LabelText(&w, "cpuUsageDataLabel"), mem = LabelText(&w, "memUsageDataLabel");
  w.UpdatePayLoadData(R"({"cpuUsage": -1, "memUsage": 0.2, "gpuUsage": 5})");
  EXPECT_EQ(LabelText(&w, "cpuUsageDataLabel"), cpu);
  // Memory at 0.2 is a usable figure, yet without a processor load it does not reach its label.
  EXPECT_EQ(LabelText(&w, "memUsageDataLabel"), mem);
  EXPECT_FALSE(FindLabel(&w, "cpuUsageDataLabel")->isVisibleTo(&w));
  EXPECT_FALSE(w.HasData());
  w.SetVisible(true, anchor);
  EXPECT_TRUE(w.isHidden());

  // A record without processor load while shown: the next hide request still hides.
  for (const char* without : {R"({"cpuUsage": -1})", R"({"cpuUsage": 0, "memUsage": 0.4})"}) {
    SCOPED_TRACE(without);
    // The record before this one left the panel without data, so a good one must come first or
    // SetVisible(true) would show nothing.
    w.UpdatePayLoadData(R"({"cpuUsage": 0.3, "memUsage": 0.4})");
    w.SetVisible(true, anchor);
    ASSERT_TRUE(w.isVisible());
    w.UpdatePayLoadData(without);
    w.SetVisible(false, anchor);
    EXPECT_TRUE(w.isHidden());
  }
}

}  // namespace payload_test
