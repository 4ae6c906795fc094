/*
 * Drives the connection quality panel with JSON bodies and checks label texts, colours, the
 * latency signal, the two load sub-panels, the monitor cells and the window position.
 * UpdateQOEData changes a figure only when its key carries a usable value, so most tests compare a
 * label before and after a body. Login, screen layout and show rectangle live in the shared
 * HSharedUIInfo instance, and the show and anchor flags are static. Tests therefore set what they
 * need before building the panel and put back values that could disturb later ones.
 */
#include <gtest/gtest.h>

#include <QCursor>
#include <QEnterEvent>
#include <QMouseEvent>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <map>
#include <optional>

#include "HSmbQOEInfoWidget.h"
#include "smartball_fixture.h"

namespace qoe_info_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

const char* kGreen = "#64BB5C";
const char* kOrange = "#ED6F21";
const char* kRed = "#D94838";

QString Figure(const char* colour, const QString& text) { return QString("<font color= %1>%2</font>").arg(colour, text); }
QString NA() { return Figure(kRed, "NA"); }

// Session type 1 is the default; type 2 switches the panel to placement by the monitor under the
// cursor. Language type 2 yields the English texts expected below.
void Login(int sessionType = 1)
{
  // Registers the type under this name so that QSignalSpy can record a signal argument declared as
  // int32_t.
  qRegisterMetaType<int32_t>("int32_t");
  Model()->ParseLoginInfo(
      QString(R"({"sessionType":%1,"useSmartBall":1,"ClientUserInfo":{"languageType":2}})").arg(sessionType).toStdString());
}

// Snapshot of the label texts by object name, used to show that a body changed nothing. Labels
// sharing a name would share one entry, the last one found winning.
std::map<QString, QString> AllLabels(QWidget* w)
{
  std::map<QString, QString> out;
  for (QLabel* l : w->findChildren<QLabel*>()) out[l->objectName()] = l->text();
  return out;
}

// Sends the enter or leave event straight to the label, so the result does not depend on where the
// real pointer is.
void Hover(QWidget* label, bool enter)
{
  if (enter) {
    QEnterEvent e(QPointF(1, 1), QPointF(1, 1), QPointF(1, 1));
    QApplication::sendEvent(label, &e);
  } else {
    QEvent e(QEvent::Leave);
    QApplication::sendEvent(label, &e);
  }
}

// One figure: a body with the key set to the value, the label's text after it
// (nullopt: unchanged) and what the latency signal carried.
struct FigureCase {
  const char* value;
  std::optional<QString> text;
  // Left unset where no signal is expected; checked for e2eRtt alone.
  std::optional<int> emitted = std::nullopt;
};

// Runs the cases on one panel. Before each case the same key is set to a known good value, so
// "unchanged" means the text of that value and not a leftover of the case before. The value must
// give a text that none of the cases expects, as 77 does for latency, or a change could go
// unnoticed.
void RunFigureCases(const char* key, const char* label, const char* before, const std::vector<FigureCase>& cases)
{
  HSmbQOEInfoWidget w(nullptr);
  QSignalSpy spy(&w, &HSmbQOEInfoWidget::UpdateE2EDelaySignal);
  for (const FigureCase& c : cases) {
    SCOPED_TRACE(std::string(key) + " = " + c.value);
    w.UpdateQOEData(QString(R"({"%1": %2})").arg(key, before).toStdString());
    const QString old = LabelText(&w, label);
    // The known good value may have emitted as well; only the signal of the case itself is to be
    // counted.
    spy.clear();
    w.UpdateQOEData(QString(R"({"%1": %2})").arg(key, c.value).toStdString());
    EXPECT_EQ(LabelText(&w, label), c.text ? *c.text : old);
    if (std::string(key) == "e2eRtt") {
      // ASSERT rather than EXPECT, because at(0) below needs a recorded signal.
      ASSERT_EQ(spy.count(), c.emitted ? 1 : 0);
      if (c.emitted) {
        EXPECT_EQ(spy.at(0).at(0).toInt(), *c.emitted);
      }
    }
  }
}

TEST(HSmbQOEInfoWidget, EndToEndLatencyColoursClampsAndEmits)
{
  Login();
  // Green up to 99, orange from 100, red from 250, not available from 9999 on, where the signal is
  // held at 9999. Zero, negative and quoted values are ignored and emit nothing. 4294967297 is
  // 2^32 + 1 and would turn into a green 1 ms if cut to 32 bits.
  RunFigureCases("e2eRtt", "e2eDelayDataLabel", "77",
                 {{"0", std::nullopt},
                  {"-3", std::nullopt},
                  {"1", Figure(kGreen, "1 ms"), 1},
                  {"99", Figure(kGreen, "99 ms"), 99},
                  {"100", Figure(kOrange, "100 ms"), 100},
                  {"249", Figure(kOrange, "249 ms"), 249},
                  {"250", Figure(kRed, "250 ms"), 250},
                  {"9998", Figure(kRed, "9998 ms"), 9998},
                  {"9999", NA(), 9999},
                  {"20000", NA(), 9999},
                  // Beyond 32 bits: not available, never a wrapped figure.
                  {"4294967297", NA(), 9999},
                  {"\"250\"", std::nullopt}});
}

TEST(HSmbQOEInfoWidget, NetworkLatencyJitterFrameRateAndTraffic)
{
  Login();
  for (auto [key, label] : {std::pair{"netLatency", "netLatencyDataLabel"}, {"netJitter", "netJitterDataLabel"}}) {
    // The limits are lower than for end-to-end latency: orange from 50, red from 100. A negative
    // value means not available here, while there it is ignored; zero leaves the text alone in
    // both.
    RunFigureCases(key, label, "7",
                   {{"49", Figure(kGreen, "49 ms")},
                    {"50", Figure(kOrange, "50 ms")},
                    {"99", Figure(kOrange, "99 ms")},
                    {"100", Figure(kRed, "100 ms")},
                    {"-1", NA()},
                    {"0", std::nullopt},
                    {"-4294967297", NA()}});
  }
  RunFigureCases("fps", "fpsDataLabel", "24", {{"30", QString("30 FPS")}, {"-1", NA()}, {"0", std::nullopt}});
  for (auto [key, label] : {std::pair{"upTraffic", "upTrafficDataLabel"}, {"downTraffic", "downTrafficDataLabel"}}) {
    // The value is multiplied by 8 to get bits, then divided by steps of 1000: 124 gives 992
    // Bit/s, 125 gives 1.0 Kbit/s. The unit is chosen before rounding, so 124999 * 8 = 999992
    // stays in Kbit/s and reads 1000.0 instead of 1.0 Mbit/s.
    RunFigureCases(key, label, "2500",
                   {{"100", QString("800.0 Bit/s")},
                    {"124", QString("992.0 Bit/s")},
                    {"125", QString("1.0 Kbit/s")},
                    {"124999", QString("1000.0 Kbit/s")},
                    {"125000", QString("1.0 Mbit/s")},
                    {"-5", NA()},
                    {"0", std::nullopt},
                    {"true", std::nullopt}});
  }
}

TEST(HSmbQOEInfoWidget, PacketLossRate)
{
  Login();
  // The rate is a fraction of 1, and unlike the other figures 0 is a valid value. Colour follows
  // the raw value, not the rounded text: 0.0199 and 0.02 both read 2.0%, but the first is orange
  // and the second red. A negative rate, or one of 1 and above, is not available.
  RunFigureCases("netPacketLossRate", "netPacketLossRateDataLabel", "0.5",
                 {{"0", Figure(kGreen, "0.0%")},
                  {"0.0099", Figure(kGreen, "1.0%")},
                  {"0.0199", Figure(kOrange, "2.0%")},
                  {"0.02", Figure(kRed, "2.0%")},
                  {"-1", NA()},
                  {"1.0", NA()},
                  {"0.9999995", std::nullopt},
                  {"1.5", NA()},
                  {"\"0.02\"", std::nullopt}});
}

TEST(HSmbQOEInfoWidget, LoadLevelsReachTheirSubPanels)
{
  Login();
  HSmbQOEInfoWidget w(nullptr);
  auto* cloud = w.findChild<HSmbPayLoadWidget*>("cloudPayLoadWidget");
  auto* device = w.findChild<HSmbPayLoadWidget*>("devicePayLoadWidget");
  ASSERT_NE(cloud, nullptr);
  ASSERT_NE(device, nullptr);
  // The worst of the three loads sets the level: in the third record processor and memory are low,
  // and graphics at 81 alone makes it High. A processor load of -1 makes the whole level NA,
  // whatever the other loads say.
  struct Case {
    const char* record;
    QString text;
    const char* cpuText;  // the sub-panel's processor figure after the record
  } cases[] = {
      {R"({"cpuUsage": 0.1, "memUsage": 0.3, "gpuUsage": 10})", Figure(kGreen, "Low"), "10.00%"},
      {R"({"cpuUsage": 0.3, "memUsage": 0.3, "gpuUsage": 10})", Figure(kOrange, "Medium"), "30.00%"},
      {R"({"cpuUsage": 0.1, "memUsage": 0.3, "gpuUsage": 81})", Figure(kRed, "High"), "10.00%"},
      // Not available: the sub-panel keeps the figure of the record before.
      {R"({"cpuUsage": -1, "memUsage": 0.3, "gpuUsage": 81})", NA(), "10.00%"},
  };
  for (auto [key, label, panel] :
       {std::tuple{"serverPayload", "cloudPayloadDataLabel", cloud}, {"clientPayload", "devicePayloadDataLabel", device}}) {
    // The order of the records matters, as the last one expects the processor figure left by the
    // third.
    for (const Case& c : cases) {
      SCOPED_TRACE(std::string(key) + c.record);
      w.UpdateQOEData(QString(R"({"%1": %2})").arg(key, c.record).toStdString());
      EXPECT_EQ(LabelText(&w, label), c.text);
      // The figure is looked for between the font tags, so the check does not depend on its
      // colour.
      EXPECT_TRUE(LabelText(panel, "cpuUsageDataLabel").contains(QString(">%1<").arg(c.cpuText)))
          << LabelText(panel, "cpuUsageDataLabel").toStdString();
      // The record with -1 is the one without a processor load, so searching its text tells
      // whether the sub-panel should have data.
      EXPECT_EQ(panel->HasData(), std::string(c.record).find("-1") == std::string::npos);
    }
  }
  // A load member that is no object is no load record.
  const QString before = LabelText(&w, "cloudPayloadDataLabel");
  w.UpdateQOEData(R"({"serverPayload": "high"})");
  EXPECT_EQ(LabelText(&w, "cloudPayloadDataLabel"), before);
}

TEST(HSmbQOEInfoWidget, EmptyBodyAndBadBodyChangeNothing)
{
  Login();
  HSmbQOEInfoWidget w(nullptr);
  w.UpdateQOEData(Fixture("qoe_full.json"));
  EXPECT_EQ(LabelText(&w, "e2eDelayDataLabel"), Figure(kGreen, "38 ms"));
  EXPECT_EQ(LabelText(&w, "downTrafficDataLabel"), "6.0 Mbit/s");
  EXPECT_EQ(LabelText(&w, "upTrafficDataLabel"), "20.0 Kbit/s");
  EXPECT_EQ(LabelText(&w, "netPacketLossRateDataLabel"), Figure(kGreen, "0.3%"));
  const auto before = AllLabels(&w);
  QSignalSpy spy(&w, &HSmbQOEInfoWidget::UpdateE2EDelaySignal);
  // A size unlike the panel's own, so that the return to sizeHint can be seen even though the body
  // holds no figures.
  w.resize(400, 731);
  w.UpdateQOEData(Fixture("qoe_empty.json"));
  EXPECT_EQ(AllLabels(&w), before);
  EXPECT_EQ(spy.count(), 0);
  EXPECT_EQ(w.size(), w.sizeHint());  // resized to its contents

  // Starts after the two good bodies, so the count covers the bad ones alone.
  BallLogCapture log;
  for (const char* bad : {"", "not json", "{\"e2eRtt\": 5", "\x01\x02"}) {
    w.UpdateQOEData(bad);
  }
  // One error for each of the four bodies, the empty string included; a truncated object is
  // rejected whole and its 5 is not taken over.
  EXPECT_EQ(log.Count("QOE Data Parse fail.", HLOG_ERROR), 4);
  EXPECT_EQ(AllLabels(&w), before);
  EXPECT_EQ(spy.count(), 0);
}

TEST(HSmbQOEInfoWidget, LoadSubPanelOpensUnderItsCellOnHover)
{
  Login();
  Model()->SetShowRect(0, 0, 1920, 1080);
  HSmbQOEInfoWidget w(nullptr);
  w.Show();
  // The panel must be on screen first, because the sub-panel's place is worked out in global
  // coordinates.
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  auto* label = FindLabel(&w, "cloudPayloadDataLabel");
  auto* cell = w.findChild<QWidget*>("cloudPayloadWidget");
  auto* sub = w.findChild<HSmbPayLoadWidget*>("cloudPayLoadWidget");
  ASSERT_TRUE(label && cell && sub);

  // Without a load record the sub-panel has no data, so hovering does not open it.
  Hover(label, true);  // no record yet
  EXPECT_TRUE(sub->isHidden());
  Hover(label, false);

  w.UpdateQOEData(Fixture("qoe_full.json"));
  Hover(label, true);
  ASSERT_TRUE(sub->isVisible());
  // The sub-panel hangs under the whole cell, not under the label that receives the hover.
  const QRect anchor(w.mapToGlobal(cell->pos()), cell->size());
  EXPECT_EQ(sub->geometry().top(), anchor.bottom() + 1);
  EXPECT_EQ(sub->geometry().left(), anchor.left() + ((anchor.right() - anchor.left()) - (sub->width() - 1)) / 2);
  // Processor and memory rows, no graphics row in the device record; the cloud one has all three.
  EXPECT_TRUE(FindLabel(sub, "gpuUsageDataLabel")->isVisible());
  Hover(label, false);
  EXPECT_TRUE(sub->isHidden());

  // The device panel is paired with its own cell.
  auto* deviceSub = w.findChild<HSmbPayLoadWidget*>("devicePayLoadWidget");
  Hover(FindLabel(&w, "devicePayloadDataLabel"), true);
  EXPECT_TRUE(deviceSub->isVisible());
  EXPECT_TRUE(sub->isHidden());
  EXPECT_FALSE(FindLabel(deviceSub, "gpuUsageDataLabel")->isVisible());
  Hover(FindLabel(&w, "devicePayloadDataLabel"), false);
  EXPECT_TRUE(deviceSub->isHidden());
}

TEST(HSmbQOEInfoWidget, MonitorCellsFollowTheLayout)
{
  Login();
  // Two monitors side by side, and a third entry with id 5 that starts at x = 4480, just outside
  // the 4480 wide screenRect. Its cell is expected to stay hidden although count is 3.
  Model()->ParseScreenInfo(
      R"({"screenInfo":{"count":3,"majorId":0,"screenRect":{"x":0,"y":0,"w":4480,"h":1440},"details":[)"
      R"({"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":1920,"y":0,"w":2560,"h":1440},)"
      R"({"screenId":5,"x":4480,"y":0,"w":800,"h":600}]}})");
  // The constructor reads the layout itself; UpdateScreenResolution is needed when the layout
  // changes afterwards, as below.
  HSmbQOEInfoWidget w(nullptr);
  const char* cells[] = {"screen1Widget", "screen2Widget", "screen3Widget", "screen4Widget"};
  const bool shown[] = {true, true, false, false};
  for (int i = 0; i < 4; ++i) EXPECT_EQ(w.findChild<QWidget*>(cells[i])->isVisibleTo(&w), shown[i]) << cells[i];
  EXPECT_EQ(LabelText(&w, "screen1DataLabel"), "1920 x 1080");
  EXPECT_EQ(LabelText(&w, "screen2DataLabel"), "2560 x 1440");
  EXPECT_EQ(LabelText(&w, "screen1TextLabel"), "Screen 1");

  Model()->ParseScreenInfo(R"({"screenInfo":{"count":0,"details":[]}})");
  w.UpdateScreenResolution();
  for (const char* c : cells) EXPECT_FALSE(w.findChild<QWidget*>(c)->isVisibleTo(&w)) << c;
}

TEST(HSmbQOEInfoWidget, CentredUnlessDraggedAndAgainAfterFullScreenChange)
{
  Login();
  Model()->SetShowRect(100, 50, 1600, 900);
  HSmbQOEInfoWidget w(nullptr);
  // Computes the position from the current show rectangle on each call, so it follows the later
  // SetShowRect. With a panel 400 wide x is 100 + (1599 - 399) / 2 = 700, 1599 being right() -
  // left() of a 1600 wide QRect.
  auto centred = [&w] {
    const QRect a = Model()->ShowRect();
    return QPoint(a.left() + ((a.right() - a.left()) - (w.width() - 1)) / 2,
                  a.top() + ((a.bottom() - a.top()) - (w.height() - 1)) / 2);
  };
  w.Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  EXPECT_EQ(w.pos(), centred());

  // Drag by the header: press, move 40 px left and 30 up, release.
  const QPoint press = w.mapToGlobal(QPoint(150, 20));
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(150, 20), press, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &down);
  // The global position carries the same shift as the local one: (150, 20) - (40, 30) = (110,
  // -10).
  QMouseEvent move(QEvent::MouseMove, QPointF(110, -10), press - QPoint(40, 30), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&w, &move);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(110, -10), press - QPoint(40, 30), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  QApplication::sendEvent(&w, &up);
  const QPoint dragged = centred() - QPoint(40, 30);
  EXPECT_EQ(w.pos(), dragged);
  // The flag records that the user moved the panel, and Show leaves the position alone as long as
  // it is set.
  EXPECT_TRUE(w.IsReadyMove());

  w.hide();
  w.Show();
  EXPECT_EQ(w.pos(), dragged);  // stays where the user put it

  // A switch between full screen and window: the ball clears the flag and shows again.
  Model()->SetShowRect(0, 0, 1280, 720);
  // With the flag cleared Show centres again, even though the panel is still visible.
  w.SetIsReadyMove(false);
  w.Show();
  EXPECT_EQ(w.pos(), centred());

  // A move without a press drags nothing.
  QMouseEvent stray(QEvent::MouseMove, QPointF(5, 5), w.mapToGlobal(QPoint(300, 300)), Qt::NoButton, Qt::NoButton,
                    Qt::NoModifier);
  QApplication::sendEvent(&w, &stray);
  EXPECT_EQ(w.pos(), centred());
  EXPECT_FALSE(w.IsReadyMove());
  // The show rectangle is shared, so a plain one is left for the tests that follow.
  Model()->SetShowRect(0, 0, 1920, 1080);
}

TEST(HSmbQOEInfoWidget, ShowAndAnchorFlagsOutliveThePanel)
{
  Login();
  HSmbQOEInfoWidget::SetIsShowFlag(true);
  {
    HSmbQOEInfoWidget w(nullptr);
    EXPECT_TRUE(HSmbQOEInfoWidget::GetIsShowFlag());
    // Checking the button also stores the state outside the panel, which is destroyed at the end
    // of this block.
    w.findChild<QPushButton*>("anchorButton")->setChecked(true);
  }
  HSmbQOEInfoWidget rebuilt(nullptr);
  EXPECT_EQ(rebuilt.objectName(), "HSmbQOEInfoWidget");
  // A new panel starts unchecked; the stored state is applied only when SetIsChecked is called.
  EXPECT_FALSE(rebuilt.findChild<QPushButton*>("anchorButton")->isChecked());
  BallLogCapture log;
  rebuilt.SetIsChecked();
  EXPECT_TRUE(rebuilt.findChild<QPushButton*>("anchorButton")->isChecked());
  EXPECT_EQ(log.Count("SmbQOEInfoWidget isChecked = 1", HLOG_INFO), 1);
  // Both states outlive the panel, so they are reset here to keep them out of other tests.
  rebuilt.findChild<QPushButton*>("anchorButton")->setChecked(false);
  HSmbQOEInfoWidget::SetIsShowFlag(false);
}

TEST(HSmbQOEInfoWidget, RemoteApplicationModeUsesTheMonitorUnderTheCursor)
{
  Login(2);
  Model()->ParseScreenInfo(
      R"({"screenInfo":{"count":2,"majorId":0,"screenRect":{"x":0,"y":0,"w":4480,"h":1440},"details":[)"
      R"({"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":1920,"y":0,"w":2560,"h":1440}]}})");
  HSmbQOEInfoWidget w(nullptr);
  // x = 2500 falls in the second monitor, which spans 1920 to 4479.
  QCursor::setPos(2500, 300);
  EXPECT_EQ(w.ShowAreas(), QRect(1920, 0, 2560, 1440));
  // A point in neither monitor gives the rectangle of the one at the origin.
  QCursor::setPos(-50, -50);
  EXPECT_EQ(w.ShowAreas(), QRect(0, 0, 1920, 1080));
  QCursor::setPos(2500, 300);
  w.Show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
  // Centred within the second monitor: a panel 400 wide starts at 1920 + (2559 - 399) / 2 = 3000.
  EXPECT_EQ(w.pos(), QPoint(1920 + (2559 - (w.width() - 1)) / 2, (1439 - (w.height() - 1)) / 2));

  // Dragged far to the right: kept inside the whole screen area from the leftmost monitor.
  const QPoint press = w.mapToGlobal(QPoint(150, 20));
  QMouseEvent down(QEvent::MouseButtonPress, QPointF(150, 20), press, Qt::LeftButton, Qt::LeftButton, Qt::NoModifier);
  QApplication::sendEvent(&w, &down);
  QMouseEvent move(QEvent::MouseMove, QPointF(150, 20), press + QPoint(9000, 0), Qt::NoButton, Qt::LeftButton,
                   Qt::NoModifier);
  QApplication::sendEvent(&w, &move);
  QMouseEvent up(QEvent::MouseButtonRelease, QPointF(150, 20), press + QPoint(9000, 0), Qt::LeftButton, Qt::NoButton,
                 Qt::NoModifier);
  QApplication::sendEvent(&w, &up);
  // The two monitors together are 4480 wide, so right() is 4479; a panel 400 wide stops at x =
  // 4079 instead of following the 9000 px drag.
  EXPECT_EQ(w.x(), 4479 - w.width());
  // Empties the monitor list and returns to session type 1, since both stay in the shared model.
  Model()->ParseScreenInfo(R"({"screenInfo":{"count":0,"details":[]}})");
  Login(1);
}

}  // namespace qoe_info_test
