#include <gtest/gtest.h>

#include "RenderPanels.h"

TEST(SharedUIRender, PanelsMatchTheirLayout)
{
  const auto panels = RenderPanels();
  ASSERT_FALSE(panels.empty());
  for (const RenderedPanel& r : panels) {
    SCOPED_TRACE(r.file.toStdString());
    ASSERT_FALSE(r.image.isNull());
    if (r.wantSize.isValid()) {
      EXPECT_EQ(r.image.size() / r.image.devicePixelRatio(), r.wantSize);
    }
    EXPECT_EQ(r.texts, r.wantTexts);
  }
}

// What a user sees: every caption fits its widget in the font really used, and
// no background image repeats under a widget larger than the image.
TEST(SharedUIRender, CaptionsFitAndBackgroundsDoNotTile)
{
  const auto panels = RenderPanels();
  ASSERT_FALSE(panels.empty());
  for (const RenderedPanel& r : panels) {
    SCOPED_TRACE(r.file.toStdString());
    for (const RenderedCaption& c : r.captions) {
      EXPECT_LE(c.need, c.have) << c.widget.toStdString() << " cuts \"" << c.text.toStdString() << "\"";
    }
    for (const RenderedBackground& b : r.backgrounds) {
      SCOPED_TRACE(b.widget.toStdString() + " " + b.image.toStdString());
      ASSERT_FALSE(b.imageSize.isEmpty()) << "missing image";
      if (b.repeats) {
        EXPECT_GE(b.imageSize.width(), b.widgetSize.width());
        EXPECT_GE(b.imageSize.height(), b.widgetSize.height());
      }
    }
  }
}
