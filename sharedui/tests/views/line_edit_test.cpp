/*
 * Checks how the line edit changes its look with focus and text, which messages it sends to the
 * viewer host, and how it places icon and placeholder. Focus events are sent straight to the
 * widget, and the geometry is compared with sums worked out by hand.
 */
#include <gtest/gtest.h>

#include <QApplication>
#include <QFocusEvent>
#include <QPixmap>
#include <QTest>
#include <memory>

#include "HLineEdit.h"
#include "HSharedMsgProcess.h"
#include "KRXViewerHost.h"

namespace {

QIcon Icon(Qt::GlobalColor c)
{
  QPixmap p(16, 16);
  p.fill(c);
  return QIcon(p);
}

// sendEvent delivers before it returns, so the checks can follow at once and no active window is
// needed.
void Focus(QWidget* w, QEvent::Type type)
{
  QFocusEvent e(type, Qt::TabFocusReason);
  QApplication::sendEvent(w, &e);
}

}  // namespace

TEST(HLineEdit, FocusSwitchesAlignmentAndIconAndDisablesInput)
{
  auto host = std::make_unique<krxviewer::ViewerHost>(krxviewer::HostOptions{});
  const int me = host->AttachComponent("sharedui", 0x370b);
  HSharedMsgProcess::GetInstance()->SetContext(host->Context(me));

  HLineEdit e(nullptr);
  const QIcon normal = Icon(Qt::red), focus = Icon(Qt::blue);
  e.SetIcon(normal, focus);
  // Copies of an icon share its cache key, so this tells which icon is in use without comparing
  // pixels.
  EXPECT_EQ(e.CurrentIcon().cacheKey(), normal.cacheKey());
  Focus(&e, QEvent::FocusIn);
  EXPECT_EQ(e.alignment(), Qt::AlignLeft | Qt::AlignVCenter);
  EXPECT_EQ(e.CurrentIcon().cacheKey(), focus.cacheKey());
  Focus(&e, QEvent::FocusOut);
  EXPECT_EQ(e.alignment(), Qt::AlignCenter);
  EXPECT_EQ(e.CurrentIcon().cacheKey(), normal.cacheKey());
  // With text the field keeps the focused look.
  Focus(&e, QEvent::FocusIn);
  e.setText("abc");
  Focus(&e, QEvent::FocusOut);
  EXPECT_EQ(e.alignment(), Qt::AlignLeft | Qt::AlignVCenter);
  EXPECT_EQ(e.CurrentIcon().cacheKey(), focus.cacheKey());

  int disables = 0;
  for (const auto& s : host->Sent()) {
    EXPECT_NE(s.header.type, 0x1301);  // never the enable form
    if (s.header.type == 0x1302) ++disables;
  }
  // Focus came and went twice, which makes one disable message per round.
  EXPECT_EQ(disables, 2);
  // The message singleton outlives this host, so it must let go of the context before the host is
  // destroyed.
  HSharedMsgProcess::GetInstance()->SetContext(nullptr);

  HLineEdit n(nullptr);
  // With an empty focus icon the normal one stays, so the field never loses its picture.
  n.SetIcon(normal, QIcon());
  Focus(&n, QEvent::FocusIn);
  EXPECT_EQ(n.CurrentIcon().cacheKey(), normal.cacheKey());
}

TEST(HLineEdit, PaddingMarginsAndPlaceholderPlace)
{
  HLineEdit e(nullptr);
  e.setStyleSheet("QLineEdit{padding: 1px; color: #FFFFFF;}");
  // The arguments run left, top, right, bottom, while the sheet lists top, right, bottom, left.
  // The old padding is replaced and the colour kept.
  e.SetPaddingMargins(10, 2, 4, 2);
  EXPECT_EQ(e.styleSheet(), "QLineEdit{padding: 2px 4px 2px 10px; color: #FFFFFF;}");
  EXPECT_EQ(e.textMargins(), QMargins(14, 2, 4, 2));

  e.resize(200, 30);
  e.setAlignment(Qt::AlignCenter);
  // Vertically (30 - 17) / 2 = 6.5 is cut to 6.
  EXPECT_EQ(e.PlaceholderRect(50, 17), QRect(0, 6, 50, 17));  // no icon: from x 0
  e.SetIcon(Icon(Qt::red), QIcon());
  // Centred: (200 - 50 - 16 - 4) / 2 = 65, then icon and spacing.
  EXPECT_EQ(e.PlaceholderRect(50, 17), QRect(65 + 16 + 4, 6, 50, 17));
  // A text 500 wide would put the centred icon at (200 - 500 - 16 - 4) / 2 = -160, so the left
  // padding of 10 takes over.
  EXPECT_EQ(e.IconRect(500), QRect(10, 7, 16, 16));  // never left of the padding
  e.SetPlaceholderText("Search");
  e.SetPlaceholderColor(QColor(255, 0, 0));
  e.setText("");
  const QImage img = e.grab().toImage();  // paints without warnings
  EXPECT_FALSE(img.isNull());
}
