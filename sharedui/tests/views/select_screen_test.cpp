/*
 * Checks the panel on which a user picks one of up to four screens: its size and buttons, who
 * frees the images, and what confirm, cancel and close leave behind. Each test passes the panel an
 * array of four image pointers. The click tests first load FourScreens into the shared model
 * singleton and put a Viewer behind the message singleton, then compare the model's screen id and
 * show rectangle and the viewer's sent messages after the click.
 */
#include <gtest/gtest.h>

#include <QPointer>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <memory>

#include "HSelectScreenWidget.h"
#include "HSharedMsgProcess.h"
#include "KRXViewerHost.h"

namespace select_screen_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

int g_freed = 0;
// QImage calls this with the pointer it was given as cleanup info, so the delete[] has to match
// the new[] in TrackedImage.
void Freed(void* data)
{
  ++g_freed;
  delete[] static_cast<uchar*>(data);
}

// A screen image whose pixels report when the last copy lets go of them.
QImage* TrackedImage(int w, int h)
{
  auto* data = new uchar[static_cast<size_t>(w) * h * 4];
  std::fill(data, data + static_cast<size_t>(w) * h * 4, 0x80);
  return new QImage(data, w, h, w * 4, QImage::Format_ARGB32, Freed, data);
}

struct Viewer {
  Viewer() : host(std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{}))
  {
    HSharedMsgProcess::GetInstance()->SetContext(host->Context(host->AttachComponent("sharedui", 0x370b)));
  }
  // The destructor body runs before the host member is destroyed, so the message singleton drops
  // the context while the host still exists.
  ~Viewer() { HSharedMsgProcess::GetInstance()->SetContext(nullptr); }
  std::unique_ptr<krxviewer::ViewerHost> host;
};

void FourScreens()
{
  Model()->ParseScreenInfo(
      R"({"screenInfo":{"count":4,"majorId":0,"screenRect":{"x":0,"y":0,"w":7680,"h":1080},"details":[)"
      R"({"screenId":0,"x":0,"y":0,"w":1920,"h":1080},{"screenId":1,"x":1920,"y":0,"w":1920,"h":1080},)"
      R"({"screenId":2,"x":3840,"y":0,"w":2560,"h":1440},{"screenId":3,"x":6400,"y":0,"w":1280,"h":1024}]}})");
  Model()->SetMultiScreenDisplay(true);
  Model()->UpdateScreenLeftmostPos();
}

// Sorted by the indexId property, so tests can address buttons by position without relying on the
// order of findChildren.
std::vector<QPushButton*> ScreenButtons(QWidget* w)
{
  std::vector<QPushButton*> out;
  for (auto* b : w->findChildren<QPushButton*>("screenButton")) out.push_back(b);
  std::sort(out.begin(), out.end(),
            [](QPushButton* a, QPushButton* b) { return a->property("indexId").toInt() < b->property("indexId").toInt(); });
  return out;
}

TEST(HSelectScreenWidget, SizeAndButtonsFollowTheImages)
{
  Model()->SetShowRect(0, 0, 1920, 1080);
  // The count is clamped to 0..4, and the width is 56 plus 12 + 320 per used image: a count of 5
  // gives 56 + 4 x 332 = 1384, and -1 gives the bare 56 x 190.
  struct Case {
    int count;
    int images;  // how many of the four slots hold an image
    QSize size;
    int buttons;
  } cases[] = {{2, 2, {720, 370}, 2}, {0, 4, {56, 190}, 0}, {5, 4, {56 + 48 + 1280, 370}, 4},
               {-1, 4, {56, 190}, 0}, {1, 1, {56 + 12 + 320, 370}, 1}};
  for (const Case& c : cases) {
    SCOPED_TRACE(c.count);
    // The counter is global, and the clean-up at the end of the previous case raises it too.
    g_freed = 0;
    void* images[4] = {};
    for (int i = 0; i < c.images; ++i) images[i] = TrackedImage(320, 180);
    {
      HSelectScreenWidget w(c.count, images, nullptr);
      EXPECT_TRUE(w.isHidden());
      EXPECT_EQ(w.size(), c.size);
      // Centred using inclusive edges: a 720 x 370 panel lands at (1919 - 719) / 2 = 600 and (1079
      // - 369) / 2 = 355.
      EXPECT_EQ(w.pos(), QPoint((1919 - (c.size.width() - 1)) / 2, (1079 - (c.size.height() - 1)) / 2));
      const auto buttons = ScreenButtons(&w);
      ASSERT_EQ(static_cast<int>(buttons.size()), c.buttons);
      for (size_t i = 0; i < buttons.size(); ++i) {
        EXPECT_EQ(buttons[i]->size(), QSize(328, 188));
        EXPECT_EQ(buttons[i]->isChecked(), i == 0);
      }
      EXPECT_EQ(w.findChild<QLabel*>("titleLabel")->text(), Model()->Text("multiScreenSelect", "HSelectScreenWidget"));
    }
    // The panel owns the images it uses; the others stay the caller's.
    const int used = std::clamp(c.count, 0, 4);
    EXPECT_EQ(g_freed, std::min(used, c.images));
    for (int i = used; i < c.images; ++i) delete static_cast<QImage*>(images[i]);
  }
}

TEST(HSelectScreenWidget, MissingImageGetsNoButton)
{
  g_freed = 0;
  void* images[4] = {nullptr, TrackedImage(320, 180), nullptr, nullptr};
  {
    HSelectScreenWidget w(2, images, nullptr);
    const auto buttons = ScreenButtons(&w);
    ASSERT_EQ(buttons.size(), 1u);
    // The only button belongs to slot 1 while the index starts at 0, so nothing is checked. The
    // empty slot still adds its 12 to the width, but no image width: 56 + 24 + 320 = 400.
    EXPECT_FALSE(buttons[0]->isChecked());
    EXPECT_EQ(w.IndexId(), 0);
    EXPECT_EQ(w.size(), QSize(56 + 24 + 320, 370));
  }
  EXPECT_EQ(g_freed, 1);
}

TEST(HSelectScreenWidget, ConfirmRecordsTheChoiceThenAsksForTheSpaceAndCloses)
{
  FourScreens();
  Viewer viewer;
  void* images[4];
  for (auto& p : images) p = TrackedImage(160, 90);
  QPointer<HSelectScreenWidget> w = new HSelectScreenWidget(4, images, nullptr);
  // The creator deletes the panel on a queued close, as the flow does.
  QObject::connect(w, &HSelectScreenWidget::CloseSelectScreenUISignal, w, &QObject::deleteLater, Qt::QueuedConnection);
  QSignalSpy closed(w, &HSelectScreenWidget::CloseSelectScreenUISignal);
  w->show();
  ASSERT_TRUE(QTest::qWaitForWindowExposed(w));
  const auto buttons = ScreenButtons(w);
  ASSERT_EQ(buttons.size(), 4u);
  QTest::mouseClick(buttons[2], Qt::LeftButton);
  EXPECT_TRUE(buttons[2]->isChecked());
  EXPECT_FALSE(buttons[0]->isChecked());
  EXPECT_EQ(w->IndexId(), 2);
  viewer.host->ClearSent();
  QTest::mouseClick(w->findChild<QPushButton*>("confirmButton"), Qt::LeftButton);

  const _HCollaborationInfo info = Model()->CollaborationInfo();
  EXPECT_EQ(info.sharedScreenId, 2);
  EXPECT_EQ(info.screenDetails[2].w, 2560);
  EXPECT_EQ(info.screenDetails[3].x, 6400);
  EXPECT_EQ(Model()->ShowRect(), QRect(3840, 0, 2560, 1440));
  const auto sent = viewer.host->Sent();
  ASSERT_EQ(sent.size(), 2u);
  EXPECT_EQ(sent[0].header.type, 0x3788);
  // Ends the test here if the body is too short for the read of body[4].
  ASSERT_GE(sent[0].body.size(), 8u);
  EXPECT_EQ(sent[0].body[4], 2);
  EXPECT_EQ(sent[1].header.type, 0x3782);
  EXPECT_EQ(closed.count(), 1);
  // Closing hides the panel at once, but the queued deletion needs the event loop, so the pointer
  // is still set. QTRY_VERIFY then runs the loop until it clears.
  ASSERT_FALSE(w.isNull());
  EXPECT_TRUE(w->isHidden());
  QTRY_VERIFY(w.isNull());
  Model()->SetMultiScreenDisplay(false);
  Model()->SetShowRect(0, 0, 1920, 1080);
}

TEST(HSelectScreenWidget, CancelAndCloseSendNothingAndChangeNothing)
{
  FourScreens();
  Viewer viewer;
  _HCollaborationInfo before = Model()->CollaborationInfo();
  before.sharedScreenId = 1;
  Model()->SetCollaborationInfo(before);
  Model()->SetShowRect(0, 0, 1920, 1080);
  for (const char* button : {"cancelButton", "closeButton"}) {
    SCOPED_TRACE(button);
    void* images[4] = {TrackedImage(160, 90), TrackedImage(160, 90), nullptr, nullptr};
    HSelectScreenWidget w(2, images, nullptr);
    QSignalSpy closed(&w, &HSelectScreenWidget::CloseSelectScreenUISignal);
    w.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&w));
    // Screen 1 starts at x 1920, so a show rectangle still at 0 afterwards shows that this choice
    // was not applied.
    QTest::mouseClick(ScreenButtons(&w)[1], Qt::LeftButton);
    viewer.host->ClearSent();
    QTest::mouseClick(w.findChild<QPushButton*>(button), Qt::LeftButton);
    EXPECT_EQ(closed.count(), 1);
    EXPECT_TRUE(w.isHidden());
    EXPECT_TRUE(viewer.host->Sent().empty());
    EXPECT_EQ(Model()->CollaborationInfo().sharedScreenId, 1);
    EXPECT_EQ(Model()->ShowRect(), QRect(0, 0, 1920, 1080));
  }
  Model()->SetMultiScreenDisplay(false);
}

}  // namespace select_screen_test
