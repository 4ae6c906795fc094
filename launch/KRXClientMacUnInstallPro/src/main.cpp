// The window of the uninstaller, in Qt Widgets.
#include <QApplication>
#include <QCloseEvent>
#include <QCoreApplication>
#include <QFile>
#include <QHBoxLayout>
#include <QLabel>
#include <QMessageBox>
#include <QProgressBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

#include "AppDelegate.h"
#include "UninstallWindow.h"

int main(int argc, char* argv[]) {
  QApplication app(argc, argv);
  QString resources = QCoreApplication::applicationDirPath() + "/../share/KRXClientMacUnInstallPro";
  QFile table(resources + "/en.lproj/Localizable.strings");
  QByteArray text;
  // A table that cannot be opened leaves the text empty, and the window then shows the keys
  // themselves.
  if (table.open(QIODevice::ReadOnly)) text = table.readAll();

  uninstall::TableStrings strings(text.toStdString());
  uninstall::ProcRunningApps apps;
  uninstall::LocalFileOps files;
  uninstall::PkexecRunner privileged;
  uninstall::StderrSysLog syslog;
  UninstallWindow window;
  // The delegate keeps raw pointers to the objects above. Declared last, it is destroyed first,
  // while they still exist.
  AppDelegate delegate({&window, &apps, &files, &privileged, &strings, &syslog,
                        (resources + "/Settings.plist").toStdString()});
  // Binding precedes app.exec(), so the first click already finds its delegate.
  window.Bind(&delegate);
  delegate.applicationDidFinishLaunching();
  window.show();
  int rc = app.exec();
  delegate.applicationWillTerminate();
  return rc;
}
