// Renders the panels offscreen in both languages, for the picture program and
// the render test alike.
#ifndef SHAREDUI_RENDER_PANELS_H
#define SHAREDUI_RENDER_PANELS_H

#include <QImage>
#include <QSize>
#include <QString>
#include <QStringList>
#include <vector>

struct RenderedPanel {
  QString file;       // <Class>[_<case>]_<zhCN|enUS>.png
  QImage image;
  QSize wantSize;     // fixed size of the panel; invalid when it follows its content
  QStringList texts;  // texts of its labels and buttons, in layout order
  QStringList wantTexts;
};

std::vector<RenderedPanel> RenderPanels();

#endif
