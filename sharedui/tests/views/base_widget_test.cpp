/*
 * Checks the panel base class that popups derive from: its start-up sequence, size choice, style
 * sheet editing, arrow, painting, blurred background and dragging. A Probe subclass opens the
 * protected fields, logs the start-up steps and can pin the move rectangle. Apart from the
 * sequence test, the cases skip Init, set the fields they need, call one method or send events,
 * and read back the size, position or grabbed pixels. The move rectangle cases also write
 * monitors, show area and screen flags into the HSharedUIInfo singleton, so the flags are put back
 * at the end.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <string>
#include <vector>

#include "HUIBaseWidget.h"

namespace base_widget_test {

// Exposes the parameters and records the template's steps.
class Probe : public HUIBaseWidget {
public:
  explicit Probe(QWidget* parent = nullptr) : HUIBaseWidget(parent, "HPopupWidget.qss") {}
  void InitParameter() override { steps.push_back("InitParameter"); }
  // This step and InitStyleSheet record and then run the base version; the other seven overrides
  // only record. The size tests call InitUISize directly and rely on the base code running here.
  void InitUISize() override { steps.push_back("InitUISize"); HUIBaseWidget::InitUISize(); }
  void InitUILayout() override { steps.push_back("InitUILayout"); }
  void InitShowText() override { steps.push_back("InitShowText"); }
  void InitProperty() override { steps.push_back("InitProperty"); }
  void InitConnect() override { steps.push_back("InitConnect"); }
  void InitUIState() override { steps.push_back("InitUIState"); }
  void InitOther() override { steps.push_back("InitOther"); }
  void InitStyleSheet() override { steps.push_back("InitStyleSheet"); HUIBaseWidget::InitStyleSheet(); }
  void UpdateMoveRect(const QPoint& p) override
  {
    // A default QRect is invalid, so the base calculation runs unless a test has set a rectangle.
    // Pinning it keeps the drag tests independent of monitors and show area.
    if (fixedMoveRect.isValid()) m_moveRect = fixedMoveRect; else HUIBaseWidget::UpdateMoveRect(p);
  }
  std::vector<std::string> steps;
  QRect fixedMoveRect;
  using HUIBaseWidget::m_arrowDirect;
  using HUIBaseWidget::m_arrowRatio;
  using HUIBaseWidget::m_arrowSize;
  using HUIBaseWidget::m_backgroundColor;
  using HUIBaseWidget::m_backgroundImage;
  using HUIBaseWidget::m_blurEnabled;
  using HUIBaseWidget::m_bodyColor;
  using HUIBaseWidget::m_defaultSize;
  using HUIBaseWidget::m_drawBody;
  using HUIBaseWidget::m_isParentWidget;
  using HUIBaseWidget::m_languageSize;
  using HUIBaseWidget::m_languageType;
  using HUIBaseWidget::m_margin;
  using HUIBaseWidget::m_moveEnable;
  using HUIBaseWidget::m_showArrow;
  using HUIBaseWidget::m_spanAllScreens;
  using HUIBaseWidget::m_squareCorners;
  using HUIBaseWidget::m_xRadius;
  using HUIBaseWidget::m_yRadius;
};

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

TEST(HUIBaseWidget, InitRunsTheNineStepsInOrder)
{
  Probe p;
  p.Init();
  const std::vector<std::string> want = {"InitParameter", "InitUISize",  "InitUILayout",
                                         "InitShowText",  "InitProperty", "InitConnect",
                                         "InitUIState",   "InitOther",   "InitStyleSheet"};
  // Compares the whole list, so a step that is missing, repeated or out of place fails alike.
  EXPECT_EQ(p.steps, want);
}

TEST(HUIBaseWidget, SizeComesFromTheLanguageThenTheDefault)
{
  {
    Probe p;
    p.m_languageType = HLANG_ENGLISH;
    p.m_languageSize[HLANG_ENGLISH] = QSize(420, 216);
    p.m_defaultSize = QSize(100, 50);
    // The entry for the current language wins over the default, and the size is fixed: minimum and
    // maximum become equal.
    p.InitUISize();
    EXPECT_EQ(p.minimumSize(), QSize(420, 216));
    EXPECT_EQ(p.maximumSize(), QSize(420, 216));
  }
  {
    Probe p;
    // There is no entry for this language, so the default is used and not the size of another
    // language.
    p.m_languageType = HLANG_GERMAN;
    p.m_languageSize[HLANG_ENGLISH] = QSize(420, 216);
    p.m_defaultSize = QSize(100, 50);
    p.InitUISize();
    EXPECT_EQ(p.maximumSize(), QSize(100, 50));
  }
  {
    Probe p;
    // A default with a zero side counts as no size. The widget keeps its 33 x 44 and stays
    // resizable, as the untouched maximum of QWIDGETSIZE_MAX shows.
    p.m_defaultSize = QSize(0, 50);
    p.resize(33, 44);
    p.InitUISize();
    EXPECT_EQ(p.size(), QSize(33, 44));
    EXPECT_EQ(p.maximumSize(), QSize(QWIDGETSIZE_MAX, QWIDGETSIZE_MAX));
  }
}

TEST(HUIBaseWidget, UpdateStyleSheetEditsOneEntry)
{
  struct Case {
    const char* text;
    const char* key;
    const char* value;
    const char* want;
  } cases[] = {
      {"QLineEdit{padding: 1px; color: red;}", "padding", ": 2px 4px 2px 10px;",
       "QLineEdit{padding: 2px 4px 2px 10px; color: red;}"},
      {"QLineEdit{color: red;}", "padding", ": 3px;", "QLineEdit{color: red;}padding: 3px;"},
      {"QLineEdit{padding-left: 1px;}", "padding", ": 3px;", "QLineEdit{padding-left: 1px;}padding: 3px;"},
      {"a{border-padding: 1px; padding: 5px;}", "padding", ": 3px;", "a{border-padding: 3px; padding: 5px;}"},
      {"a{padding: 1px", "padding", ": 3px;", "a{padding: 3px;"},
      {"a{Padding: 1px;}", "padding", ": 3px;", "a{Padding: 1px;}padding: 3px;"},
  };
  // The first place where the key stands directly before a colon is replaced up to the next
  // semicolon, or to the end of the text if there is none. So "padding-left" does not match, while
  // the tail of "border-padding" does, and then the later entry stays. Case counts. Without a
  // match, key and value are appended after the last brace. The value brings its own colon and
  // semicolon.
  for (const Case& c : cases) {
    QString s = c.text;
    HUIBaseWidget::UpdateStyleSheet(s, c.key, c.value);
    EXPECT_EQ(s.toStdString(), c.want) << c.text;
  }
}

TEST(HUIBaseWidget, ArrowTipAndPlacement)
{
  struct Case {
    bool show;
    int direct;
    double ratio;
    QPointF tip;
  } cases[] = {
      {true, 1, 0.5, {4, 50}},    {true, 2, 0.5, {100, 4}}, {true, 3, 0.5, {194, 50}},
      {true, 4, 0.25, {50, 94}},  {true, 2, 1.0, {200, 4}}, {true, 7, 0.5, {10, 10}},
      {false, 1, 0.5, {10, 10}},
  };
  // The tip lies margin - arrow size = 10 - 6 = 4 px in from its side, and the ratio places it
  // along that side. Direction 4 with ratio 0.25 gives x = 200 * 0.25 = 50 and y = 100 - 4 = 94.
  // An unknown direction or a hidden arrow falls back to the margin corner (10, 10).
  for (const Case& c : cases) {
    Probe p;
    p.resize(200, 100);
    p.m_margin = 10;
    p.m_arrowSize = 6;
    p.m_showArrow = c.show;
    p.m_arrowDirect = c.direct;
    p.m_arrowRatio = c.ratio;
    EXPECT_EQ(p.VertexPosition(), c.tip) << c.direct;
    // SetPosition puts the tip, not the corner, on the given point. For the first row the panel
    // lands at (500 - 4, 300 - 50) = (496, 250).
    p.SetPosition(QPoint(500, 300));
    EXPECT_EQ(p.pos(), QPoint(500 - int(c.tip.x()), 300 - int(c.tip.y()))) << c.direct;
  }
  // Truncation toward zero of a fractional tip.
  Probe p;
  p.resize(201, 100);
  p.m_showArrow = true;
  p.m_arrowRatio = 0.5;  // tip x 100.5
  p.SetPosition(QPoint(0, 0));
  // The difference is 0 - 100.5 = -100.5, and cutting it toward zero gives -100, where rounding
  // down would give -101.
  EXPECT_EQ(p.pos().x(), -100);
}

TEST(HUIBaseWidget, PaintsBodyArrowAndSquareBackgroundCorners)
{
  Probe p;
  p.resize(120, 80);
  // With blur off the plain background colour is painted, so exact colours can be compared.
  p.m_blurEnabled = false;
  p.m_backgroundColor = QColor(255, 0, 0);
  p.m_bodyColor = QColor(0, 255, 0);
  p.m_xRadius = p.m_yRadius = 12;
  p.m_squareCorners = 3;
  // Without a margin the body covers the same area as the background, so red can show only where
  // the body's rounded corners leave it free.
  p.m_margin = 0;
  const QImage img = p.grab().toImage();
  // With radius 12 the arc is centred on (12, 12), and this pixel is nearly 15 px from there,
  // outside any rounded shape. Red here means the background was filled square at this corner.
  EXPECT_EQ(img.pixelColor(1, 1), QColor(255, 0, 0));      // background reaches the top corners
  EXPECT_EQ(img.pixelColor(118, 1), QColor(255, 0, 0));
  EXPECT_NE(img.pixelColor(1, 78), QColor(255, 0, 0));     // bottom corners stay round
  EXPECT_NE(img.pixelColor(1, 78), QColor(0, 255, 0));
  EXPECT_EQ(img.pixelColor(60, 40), QColor(0, 255, 0));    // rounded body on top

  Probe a;
  a.resize(100, 60);
  a.m_blurEnabled = false;
  a.m_margin = 10;
  a.m_showArrow = true;
  a.m_arrowDirect = 1;
  a.m_arrowRatio = 0.5;
  a.m_bodyColor = QColor(0, 0, 255);
  const QImage ai = a.grab().toImage();
  // The body starts at x = 10, so column 8 lies in the margin and can be blue only through the
  // arrow. The arrow is centred on y = 60 * 0.5 = 30; 10 px higher its shape no longer reaches
  // this column.
  EXPECT_EQ(ai.pixelColor(8, 30), QColor(0, 0, 255));   // inside the arrow
  EXPECT_NE(ai.pixelColor(8, 20), QColor(0, 0, 255));   // beside it
}

TEST(HUIBaseWidget, BlurredImageOrFallbackColour)
{
  QImage bg(400, 300, QImage::Format_ARGB32);
  // One flat colour stays the same when blurred, so the pixel can be compared exactly.
  bg.fill(QColor(10, 20, 200));
  struct Case {
    QImage* image;
    bool blur;
    QPoint at;
    QColor want;
  } cases[] = {
      {&bg, true, {30, 40}, QColor(10, 20, 200)},
      {nullptr, true, {30, 40}, QColor(90, 90, 90)},
      {&bg, false, {30, 40}, QColor(90, 90, 90)},
      {&bg, true, {1000, 1000}, QColor(90, 90, 90)},  // outside the image
  };
  for (const Case& c : cases) {
    Probe p;
    p.m_isParentWidget = true;
    // The panel's place selects the piece of the image behind it. At (1000, 1000) nothing of the
    // 400 x 300 image is left to cut, so the fallback colour is painted.
    p.setGeometry(QRect(c.at, QSize(60, 40)));
    // The probe holds only a pointer. The image is declared outside the loop and so outlives the
    // probes that paint from it.
    p.m_backgroundImage = c.image;
    p.m_blurEnabled = c.blur;
    // The body would cover the centre pixel, which has to show the background layer.
    p.m_drawBody = false;
    p.m_backgroundColor = QColor(90, 90, 90);
    const QImage img = p.grab().toImage();
    EXPECT_EQ(img.pixelColor(30, 20), c.want) << c.at.x() << " " << c.blur;
  }
}

TEST(HUIBaseWidget, DragStaysInsideTheMoveRectangle)
{
  Probe p;
  p.resize(100, 50);
  p.m_moveEnable = true;
  p.m_isParentWidget = true;
  // Built from two corners, both included: right() is 799 and bottom() is 599, the values the
  // clamps below are checked against.
  p.fixedMoveRect = QRect(QPoint(0, 0), QPoint(799, 599));
  p.move(200, 200);
  p.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&p));
  // A real move event with the left button held; QTest's move only sets the cursor here.
  auto moveTo = [&](QPoint global) {
    QMouseEvent e(QEvent::MouseMove, p.mapFromGlobal(global), global, Qt::NoButton, Qt::LeftButton,
                  Qt::NoModifier);
    QApplication::sendEvent(&p, &e);
  };

  // The frame may sit a few pixels off the client area: go by the press point.
  const QPoint press = p.mapToGlobal(QPoint(10, 10));
  QTest::mousePress(&p, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  moveTo(press + QPoint(50, 20));
  EXPECT_EQ(p.pos(), QPoint(250, 220));
  moveTo(QPoint(5000, 5000));  // right edge: x + W = right
  EXPECT_EQ(p.pos(), QPoint(799 - 100, 599 - 50));
  moveTo(QPoint(-500, -500));
  EXPECT_EQ(p.pos(), QPoint(0, 0));
  QTest::mouseRelease(&p, Qt::LeftButton, Qt::NoModifier, p.mapFromGlobal(QPoint(0, 0)));
  // This move also claims a held left button, so only the release can have ended the drag.
  moveTo(QPoint(400, 400));
  EXPECT_EQ(p.pos(), QPoint(0, 0));  // released: no drag

  // A rectangle narrower than the panel: the right clamp wins.
  p.move(300, 300);
  p.fixedMoveRect = QRect(QPoint(310, 0), QPoint(349, 599));
  const QPoint press2 = p.mapToGlobal(QPoint(10, 10));
  QTest::mousePress(&p, Qt::LeftButton, Qt::NoModifier, QPoint(10, 10));
  moveTo(press2 + QPoint(20, 20));
  // Unclamped, x would be 300 + 20 = 320. The rectangle is 40 px wide and the panel 100, so both
  // limits cannot hold: the right one gives 349 - 100 = 249, and a left clamp applied after it
  // would push x back to 310. Vertically there is room, so y is simply 320.
  EXPECT_EQ(p.pos(), QPoint(349 - 100, 320));
  QTest::mouseRelease(&p, Qt::LeftButton);

  // The right button starts nothing.
  p.move(300, 300);
  QTest::mousePress(&p, Qt::RightButton, Qt::NoModifier, QPoint(10, 10));
  // The event reports the left button as held although the right one was pressed, so it is the
  // press that decides whether a drag begins.
  moveTo(QPoint(400, 400));
  EXPECT_EQ(p.pos(), QPoint(300, 300));
  QTest::mouseRelease(&p, Qt::RightButton);
}

TEST(HUIBaseWidget, MoveRectangleFollowsTheShowRectangleAndMonitors)
{
  const char* twoMonitors =
      R"({"screenInfo":{"count":2,"majorId":0,"screenRect":{"x":-1920,"y":0,"w":3840,"h":1080},)"
      R"("details":[{"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":-1920,"y":0,"w":1920,"h":1080}]}})";
  // The second monitor lies left of the main one, so global x starts at -1920. That makes a
  // missing or doubled shift by the leftmost position show up in the results.
  Model()->ParseScreenInfo(twoMonitors);
  Model()->SetShowRect(10, 20, 800, 600);
  const QRect show = Model()->ShowRect();
  const QPoint leftmost(-1920, 0);
  ASSERT_EQ(Model()->LeftmostScreenPos(), leftmost);

  QWidget top;
  top.move(50, 40);
  top.resize(900, 700);
  top.show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(&top));
  // Asked from the window after it is exposed, because the window manager may have put it
  // somewhere other than (50, 40).
  const QPoint topAt = top.mapToGlobal(QPoint(0, 0));
  const QRect mapped = show.translated(topAt);

  struct Case {
    bool parent, multi, full, span;
    QPoint press;
    QRect want;
  } cases[] = {
      {true, false, false, false, {0, 0}, show},
      {true, true, false, true, {0, 0}, show.translated(leftmost)},
      {true, true, true, false, {0, 0}, show.translated(leftmost)},
      {true, true, true, true, {0, 0}, QRect(0, 0, 3840, 1080)},
      {false, false, false, false, {0, 0}, mapped.translated(leftmost)},
      {false, true, false, false, {0, 0}, mapped.translated(leftmost)},
      {false, false, true, false, {-5, 500}, QRect(-1920, 0, 1920, 1080)},
      {false, false, true, false, {1920, 1080}, show},  // on no monitor (edges are 1919, 1079)
      {false, true, true, true, {0, 0}, QRect(leftmost, QSize(3840, 1080))},
      {false, true, true, false, {0, 0}, show.translated(leftmost)},
  };
  // A panel marked as parent uses the show rectangle as it stands and shifts it only with several
  // screens; a child panel first maps it to its window. In full screen on one display, a child
  // takes the monitor under the press: (-5, 500) picks the left one. Spanning counts only together
  // with full screen and several screens.
  for (const Case& c : cases) {
    Model()->SetMultiScreenDisplay(c.multi);
    Model()->SetIsFullScreen(c.full);
    Probe p(c.parent ? nullptr : &top);
    p.m_isParentWidget = c.parent;
    p.m_spanAllScreens = c.span;
    p.UpdateMoveRect(c.press);
    EXPECT_EQ(p.UIMoveRect(), c.want) << c.parent << c.multi << c.full << c.span;
  }
  // The model is shared, and a flag left on would change the rectangle for tests that run later.
  Model()->SetMultiScreenDisplay(false);
  Model()->SetIsFullScreen(false);
}

TEST(HUIBaseWidget, BlurredPieceFollowsAChangedImage)
{
  QImage bg(200, 100, QImage::Format_ARGB32);
  bg.fill(QColor(10, 20, 200));
  Probe p;
  p.m_isParentWidget = true;
  p.setGeometry(QRect(10, 10, 40, 30));
  p.m_backgroundImage = &bg;
  p.m_drawBody = false;
  EXPECT_EQ(p.grab().toImage().pixelColor(20, 15), QColor(10, 20, 200));
  // The same QImage object, at the same address and size, gets new content. A piece kept by
  // pointer and geometry alone would still show the old blue.
  bg.fill(QColor(200, 20, 10));
  EXPECT_EQ(p.grab().toImage().pixelColor(20, 15), QColor(200, 20, 10));
}

}  // namespace base_widget_test
