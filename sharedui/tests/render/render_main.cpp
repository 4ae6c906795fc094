// krx_render_sharedui <output dir>: pictures of the shared UI panels.
#include <QApplication>
#include <QDir>
#include <cstdio>
#include <cstring>

#include "RenderPanels.h"

// Saves each picture from RenderPanels under its own file name in the folder given, which is
// created with its missing parents. The exit code is 0 for success or help, 2 for a wrong command
// line and 1 when the folder or a picture cannot be written.
int main(int argc, char** argv)
{
  static const char usage[] =
      "usage: krx_render_sharedui <output dir>\n"
      "Renders every shared UI panel in both languages into PNG files in the folder.\n";
  if (argc == 2 && (strcmp(argv[1], "--help") == 0 || strcmp(argv[1], "-h") == 0)) {
    fputs(usage, stdout);
    return 0;
  }
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) fprintf(stderr, "krx_render_sharedui: unknown option %s\n", argv[1]);
    fputs(usage, stderr);
    return 2;
  }
  // QApplication picks its platform while being constructed, so this must come first; a caller's
  // value wins.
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
