// Renders the panels offscreen in both languages, for the picture program and
// the render test alike.
#ifndef SHAREDUI_RENDER_PANELS_H
#define SHAREDUI_RENDER_PANELS_H

#include <QImage>
#include <QRect>
#include <QSize>
#include <QString>
#include <QStringList>
#include <vector>

// A caption as drawn: its text, the width it needs in the font really used, and
// the width its widget gives it.
struct RenderedCaption {
  QString widget;  // object name (class name when it has none)
  QString text;
  int need = 0;
  int have = 0;
  QRect rect;  // the widget, in the panel's coordinates
};

// A background image a style sheet puts under a widget.
struct RenderedBackground {
  QString widget;
  QString image;  // resource path
  QSize imageSize;
  QSize widgetSize;
  bool repeats = true;  // neither no-repeat nor a single-image property
};

struct RenderedPanel {
  QString file;       // <Class>[_<case>]_<zhCN|enUS>.png
  QImage image;
  QSize wantSize;     // fixed size of the panel; invalid when it follows its content
  QStringList texts;  // texts of its labels and buttons, in layout order
  QStringList wantTexts;
  std::vector<RenderedCaption> captions;
  std::vector<RenderedBackground> backgrounds;
};

std::vector<RenderedPanel> RenderPanels();

#endif
