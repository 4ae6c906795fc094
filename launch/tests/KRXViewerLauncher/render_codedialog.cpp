// Renders the invitation-code and password dialogs in both languages into PNG
// files, with the texts the launcher sets, and once more with the error line.
//   krx_render_codedialog <output dir>
#include <cstdio>
#include <cstring>

#include <QApplication>
#include <QDir>
#include <QLabel>
#include <QLineEdit>

#include "CodeInputDialog.h"

// The event pass between show() and grab() lets pending layout and paint work run first, so the
// picture shows the finished window. Hiding the widget afterwards lets the same dialog go through
// Save again for its error picture. The result goes to main, which turns it into the exit status.
static bool Save(QWidget& w, const QString& path) {
  w.show();
  QApplication::processEvents();
  bool ok = w.grab().save(path);
  w.hide();
  std::printf("%s %s\n", ok ? "wrote" : "FAILED", path.toUtf8().constData());
  return ok;
}

int main(int argc, char** argv) {
  static const char usage[] =
      "usage: krx_render_codedialog <output dir>\n"
      "Renders the code and password dialogs in both languages into PNG files in the folder.\n";
  if (argc == 2 && (std::strcmp(argv[1], "--help") == 0 || std::strcmp(argv[1], "-h") == 0)) {
    std::fputs(usage, stdout);
    return 0;
  }
  // A leading '-' is refused so that a mistyped option does not become the name of a new folder.
  if (argc != 2 || argv[1][0] == '-') {
    if (argc == 2) std::fprintf(stderr, "krx_render_codedialog: unknown option %s\n", argv[1]);
    std::fputs(usage, stderr);
    return 2;
  }
  // This has to come before the QApplication is built, because Qt picks its platform plugin there.
  // A value set by the caller wins.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  QApplication app(argc, argv);
  QDir().mkpath(argv[1]);
  QString dir = QString::fromLocal8Bit(argv[1]);
  bool ok = true;
  struct Lang {
    int type;
    const char* name;
  } langs[] = {{1, "zh_CN"}, {2, "en_US"}};
  for (const auto& lang : langs) {
    // t doubles as the dialog type: 0 takes the invitation texts and file name, 1 the password
    // ones.
    for (int t = 0; t < 2; t++) {
      CodeInputDialog d(lang.type, static_cast<CodeInputDialog::DialogType>(t));
      const char* ctx = "KRXViewerLauncher";
      d.SetInputPlaceHolderText(QCoreApplication::translate(ctx, "--Enter--"));
      d.SetTitleText(QCoreApplication::translate(ctx, t == 0 ? "Join Collaboration" : "Collaboration Password"));
      d.SetLabelText(QCoreApplication::translate(ctx, t == 0 ? "Invitation Code" : "Password"));
      QString base = dir + "/" + (t == 0 ? "invitation" : "password") + "_" + lang.name;
      // Save stands left of && so that it still runs after an earlier failure; one bad picture
      // does not stop the rest.
      ok = Save(d, base + ".png") && ok;
      // The error state, as after a rejected answer.
      d.findChild<QLineEdit*>("CodeInputText")->setText("A1B2C3");
      QLabel* tip = d.findChild<QLabel*>("tipLabel");
      // Qt looks translations up by context, and this text is asked for under CodeInputDialog,
      // unlike the three above.
      tip->setText(QCoreApplication::translate("CodeInputDialog",
                                               t == 0 ? "Incorrect collaborative invitation code. Please try again."
                                                      : "Incorrect collaboration password. Please try again."));
      tip->show();
      ok = Save(d, base + "_error.png") && ok;
    }
  }
  return ok ? 0 : 1;
}
