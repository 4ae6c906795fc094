/*
 * Checks confirmation and one-line popups, the HPopupTips list that places and expires such
 * popups, and a tips widget that sizes itself to its text. Showing a tip makes calls to HUiPortal;
 * removing it sends the widget's address through HSharedMsgProcess, so the tests that look at
 * removal create a Host first and let it outlive the list. Removed tips are deleted through the
 * event loop, which has to run before their pointers turn null.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QSignalSpy>
#include <QTest>
#include <cstring>
#include <memory>

#include "HPopupWidget.h"
#include "HSharedMsgProcess.h"
#include "HUiPortal.h"
#include "KRXViewerHost.h"

namespace popup_test {

HSharedUIInfo* Model() { return HSharedUIInfo::GetInstance(); }

// The UI language comes with the login record, as in a session.
void SetLanguage(HLanguageType lang)
{
  Model()->ParseLoginInfo(QString(R"({"ClientUserInfo":{"languageType":%1}})").arg(int(lang)).toStdString());
}

// Gives the HSharedMsgProcess singleton a messaging context for the length of one test and keeps
// what is sent through it.
struct Host {
  Host()
  {
    host = std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{});
    me = host->AttachComponent("sharedui", 0x370b);
    HSharedMsgProcess::GetInstance()->SetContext(host->Context(me));
  }
  // Runs before the members are destroyed, so the singleton lets go of the context while the host
  // still exists.
  ~Host() { HSharedMsgProcess::GetInstance()->SetContext(nullptr); }
  // Collects the widget addresses from messages of type 0x3784, in the order of Sent(). Shorter
  // bodies are skipped because memcpy reads 8 bytes; the value is taken in the machine's own byte
  // order.
  std::vector<uint64_t> DeletedWidgets() const
  {
    std::vector<uint64_t> out;
    for (const auto& s : host->Sent()) {
      if (s.header.type != 0x3784 || s.body.size() < 8) continue;
      uint64_t v = 0;
      memcpy(&v, s.body.data(), 8);
      out.push_back(v);
    }
    return out;
  }
  std::unique_ptr<krxviewer::ViewerHost> host;
  int me = -1;
};

void Flush()
{
  // Outside a running event loop processEvents alone does not carry out deleteLater requests, so
  // they are delivered by type first.
  QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
  QCoreApplication::processEvents();
}

TEST(HPopupWidget, ConfirmationSizeTextsAndSignals)
{
  for (auto lang : {HLANG_CHINESE, HLANG_ENGLISH}) {
    SetLanguage(lang);
    ASSERT_EQ(Model()->CurrentLanguageType(), lang);
    HPopupWidget p(nullptr);
    // Empty button texts select the translated defaults; the popup after the loop passes its own.
    p.SecondPopupWidget("Quit", "Really quit?", "", "");
    EXPECT_EQ(p.size(), lang == HLANG_CHINESE ? QSize(380, 216) : QSize(420, 216));
    auto* cancel = p.findChild<QPushButton*>("cancelButtonSecondPopup");
    auto* confirm = p.findChild<QPushButton*>("confirmButtonSecondPopup");
    ASSERT_TRUE(cancel && confirm);
    EXPECT_EQ(cancel->text(), Model()->Text("cancel", "HPopupWidget"));
    EXPECT_EQ(confirm->text(), Model()->Text("confirm", "HPopupWidget"));
    EXPECT_FALSE(cancel->text().isEmpty());
    QSignalSpy cancelled(&p, &HPopupWidget::CancelButtonSignal);
    QSignalSpy confirmed(&p, &HPopupWidget::ConfirmButtonSignal);
    QTest::mouseClick(cancel, Qt::LeftButton);
    QTest::mouseClick(p.findChild<QPushButton*>("closeButtonSecondPopup"), Qt::LeftButton);
    QTest::mouseClick(confirm, Qt::LeftButton);
    // The close button counts as cancel, hence two cancel signals from three clicks.
    EXPECT_EQ(cancelled.count(), 2);
    EXPECT_EQ(confirmed.count(), 1);
  }
  HPopupWidget p(nullptr);
  p.SecondPopupWidget("t", "x", "No", "Yes");
  EXPECT_EQ(p.findChild<QPushButton*>("cancelButtonSecondPopup")->text(), "No");
  SetLanguage(HLANG_ENGLISH);
}

TEST(HPopupWidget, IconNamesAndOneLineTip)
{
  EXPECT_EQ(HPopupWidget::GetObjectName(HPopupWidget::Info), "infoButtonSimplePopup");
  EXPECT_EQ(HPopupWidget::GetObjectName(HPopupWidget::Warn), "warnButtonSimplePopup");
  EXPECT_EQ(HPopupWidget::GetObjectName(HPopupWidget::Error), "errorButtonSimplePopup");
  // A value other than the three above falls back to the info name.
  EXPECT_EQ(HPopupWidget::GetObjectName(static_cast<HPopupWidget::IconType>(7)), "infoButtonSimplePopup");
  HPopupWidget p(nullptr);
  p.SimplePopupWidget("Saved", HPopupWidget::Warn, true);
  EXPECT_EQ(p.height(), 56);
  EXPECT_NE(p.findChild<QPushButton*>("warnButtonSimplePopup"), nullptr);
  EXPECT_NE(p.findChild<QPushButton*>("closeButtonSimplePopup"), nullptr);
  HPopupWidget q(nullptr);
  q.SimplePopupWidget("Saved", HPopupWidget::Info, false);
  EXPECT_EQ(q.findChild<QPushButton*>("closeButtonSimplePopup"), nullptr);
}

TEST(HPopupWidget, HidesWhenInactiveOnlyWithTheFlag)
{
  for (bool flag : {true, false}) {
    HPopupWidget p(nullptr);
    p.SimplePopupWidget("x", HPopupWidget::Info, false);
    p.m_hideWhenInactive = flag;
    p.show();
    QEvent e(QEvent::ActivationChange);
    // sendEvent delivers at once, so no real change of the active window is needed.
    QApplication::sendEvent(&p, &e);
    EXPECT_EQ(p.isHidden(), flag);
  }
}

TEST(HPopupTips, FourPlacements)
{
  Model()->SetShowRect(100, 50, 1000, 700);
  const QRect show = Model()->ShowRect();
  HPopupTips tips(nullptr);
  // Reads the list anew on each call, since a new tip is appended at its end.
  auto last = [&] { return tips.Tips().back().second; };

  tips.ShowUserConfigSaveTip("before any frame", HPopupWidget::Info);
  // Default frame with an invalid size: an empty rectangle at the origin.
  EXPECT_EQ(last()->pos(), QPoint((-1 - last()->width()) / 2, 48));

  // Placed by the show rectangle, not the frame: a tip 200 wide lands at x = 100 + (1000 - 200) /
  // 2 = 500, y = 50 + 48 = 98.
  tips.ShowHCenterTip("centre", HPopupWidget::Info);
  EXPECT_EQ(last()->pos(), QPoint(show.left() + (show.width() - last()->width()) / 2, show.top() + 48));
  tips.ShowJoiningTips("joined", HPopupWidget::Info);
  // right() is 1099 here, so 1 is added to get the outer edge: a tip 200 wide starts at 1100 - 200
  // - 24 = 876.
  EXPECT_EQ(last()->pos(), QPoint(show.right() + 1 - last()->width() - 24, show.top() + 48));

  tips.SetFrameGeometry(QRect(300, 20, 600, 80), QSize(600, 80));
  tips.ShowUserConfigSaveTip("saved", HPopupWidget::Info);
  EXPECT_EQ(last()->pos(), QPoint(300 + (600 - last()->width()) / 2, 20 + 48));
  // Goes below the frame, at y = 20 + 80 + 24 = 124, whereas the saved tip lies 48 under the
  // frame's top, at y = 68.
  tips.ShowJoinSharedDesktopTip("started", HPopupWidget::Info);
  EXPECT_EQ(last()->pos(), QPoint(300 + (600 - last()->width()) / 2, 20 + 80 + 24));
  EXPECT_TRUE(last()->isVisible());
}

TEST(HPopupTips, TipsExpireIndependentlyWithTheRemovalSequence)
{
  Host host;
  HUiPortalRecorder::Clear();
  HPopupTips tips(nullptr);
  tips.ShowHCenterTip("first", HPopupWidget::Info);
  // Far enough apart that the first goes well before the second, even on a busy machine.
  QTest::qWait(1500);
  tips.ShowHCenterTip("second", HPopupWidget::Info);
  ASSERT_EQ(tips.Tips().size(), 2u);
  // QPointer turns null once the widget is deleted, which is how expiry is detected below.
  QPointer<HPopupWidget> first = tips.Tips()[0].second;
  QPointer<HPopupWidget> second = tips.Tips()[1].second;
  {
    const auto calls = HUiPortalRecorder::Calls();
    ASSERT_EQ(calls.size(), 4u);
    EXPECT_EQ(calls[0].function, "SetSubWindowHandler");
    EXPECT_EQ(calls[0].widget, first.data());
    EXPECT_EQ(calls[1].number, 6);
  }
  // Drops the calls made while showing, so that the single call counted below comes from removing
  // the first tip.
  HUiPortalRecorder::Clear();
  QTRY_VERIFY_WITH_TIMEOUT(first.isNull(), 30000);
  ASSERT_FALSE(second.isNull());
  EXPECT_TRUE(second->isVisible());
  ASSERT_EQ(tips.Tips().size(), 1u);
  EXPECT_EQ(tips.Tips()[0].second, second.data());
  EXPECT_EQ(host.DeletedWidgets().size(), 1u);
  {
    const auto calls = HUiPortalRecorder::Calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].function, "SetCmd2KrxClient");
    EXPECT_EQ(calls[0].number, 6);
  }
  QTRY_VERIFY_WITH_TIMEOUT(second.isNull(), 30000);
  EXPECT_TRUE(tips.Tips().empty());
  ASSERT_EQ(host.DeletedWidgets().size(), 2u);
}

TEST(HPopupTips, DestructorAndDirectSlotCall)
{
  Host host;
  std::vector<QPointer<HPopupWidget>> live;
  std::vector<uint64_t> handles;
  {
    HPopupTips tips(nullptr);
    for (int i = 0; i < 3; ++i) tips.ShowHCenterTip(QString("tip %1").arg(i), HPopupWidget::Info);
    for (const auto& t : tips.Tips()) {
      live.emplace_back(t.second);
      // The address is saved while the tip lives, to be compared with the messages sent by the
      // destructor.
      handles.push_back(reinterpret_cast<uintptr_t>(t.second));
    }
    tips.TimerPopupTimeoutSlot();  // not from a timer: nothing removed
    EXPECT_EQ(tips.Tips().size(), 3u);
    HUiPortalRecorder::Clear();
  }
  // The destructor hides the popups but leaves their deletion to the event loop, so they still
  // exist here. isNull is tested first so that a null pointer is not followed.
  for (const auto& p : live) ASSERT_FALSE(p.isNull() || p->isVisible());
  EXPECT_EQ(host.DeletedWidgets(), handles);
  EXPECT_EQ(HUiPortalRecorder::Calls().size(), 3u);
  Flush();
  for (const auto& p : live) EXPECT_TRUE(p.isNull());
}

TEST(HTipsWidget, WidthFollowsTheTextAndPlacement)
{
  HTipsWidget t(nullptr);
  EXPECT_TRUE(t.isHidden());
  EXPECT_TRUE(t.IsEmpty());
  EXPECT_EQ(t.height(), 59);
  const QString text = QString::fromUtf8("\xe4\xb8\xbb\xe6\x8c\x81\xe4\xba\xba Host");
  t.SetContent(text, QColor(1, 2, 250));
  EXPECT_FALSE(t.IsEmpty());
  const QFont f = t.Label()->font();
  EXPECT_EQ(t.width(), QFontMetrics(f).horizontalAdvance(text) + f.pointSize() + 32);
  EXPECT_EQ(t.Label()->styleSheet(), "color:rgb(1, 2, 250);");
  t.SetPosition(QPoint(500, 300));
  const QPointF v = t.VertexPosition();
  // With a vertex at (40, 59) the widget goes to (500 - 10 - 40, 300 - 10 - 59) = (450, 231).
  EXPECT_EQ(t.pos(), QPoint(int(500 - 10 - v.x()), int(300 - 10 - v.y())));
}

}  // namespace popup_test
