// krx_render_sharedui <output dir>: pictures of the shared UI panels.
#include <QApplication>
#include <QDir>
#include <cstdio>

#include "RenderPanels.h"

int main(int argc, char** argv)
{
  if (argc != 2) {
    fprintf(stderr, "usage: krx_render_sharedui <output dir>\n");
    return 2;
  }
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  const QDir dir(QString::fromLocal8Bit(argv[1]));
  if (!QDir().mkpath(dir.path())) {
    fprintf(stderr, "cannot create %s\n", argv[1]);
    return 1;
  }
  int failed = 0;
  for (const RenderedPanel& r : RenderPanels()) {
    if (!r.image.save(dir.filePath(r.file))) {
      fprintf(stderr, "cannot write %s\n", qPrintable(r.file));
      ++failed;
    }
  }
  return failed == 0 ? 0 : 1;
}
