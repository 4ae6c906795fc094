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
