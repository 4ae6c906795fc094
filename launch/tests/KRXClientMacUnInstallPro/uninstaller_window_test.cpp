// The Qt window of the uninstaller on the offscreen platform, driven by clicks.
#include <gtest/gtest.h>

#include <QApplication>
#include <QElapsedTimer>
#include <QMessageBox>
#include <QTimer>

#include "AppDelegate.h"
#include "LaunchTestUtil.h"
#include "UninstallFakes.h"
#include "UninstallWindow.h"

using namespace launchtest;

namespace {

// Qt allows one application object per process, so it is created at the first call and shared. The
// arguments are static because Qt keeps references to them.
QApplication* App() {
  static int argc = 1;
  static char name[] = "uninstaller_tests";
  static char* argv[] = {name, nullptr};
  static QApplication* app = new QApplication(argc, argv);
  return app;
}

// Work sent to the main thread needs a running event loop, so events are processed while waiting,
// for ten seconds at most. The final call decides the result, even at the time limit.
bool WaitFor(const std::function<bool()>& done) {
  QElapsedTimer t;
  t.start();
  while (!done() && t.elapsed() < 10000) QApplication::processEvents(QEventLoop::AllEvents, 20);
  return done();
}

TEST(UninstallerWindow, ConfirmThenRemoveThenQuitButton) {
  App();
  std::string root = MakeTempDir();
  setenv("KRX_ROOT", root.c_str(), 1);
  setenv("HOME", (root + "/home").c_str(), 1);
  MakeDirs(root + "/Applications/Nimbrel.app/Contents");
  MakeDirs(root + "/home/Library/Logs/Nimbrel");

  uninstall::TableStrings strings(ReadFile(std::string(KRX_RESOURCES_DIR) + "/en.lproj/Localizable.strings"));
  FakeApps apps;
  apps.running = {{4242, "Safari"}};
  ScriptedFiles files;
  RecordingRunner runner;
  RecordingLog log;
  UninstallWindow window;
  AppDelegate delegate({&window, &apps, &files, &runner, &strings, &log,
                        std::string(KRX_RESOURCES_DIR) + "/Settings.plist"});
  // The two refer to each other: the delegate is built with the window, which then learns of the
  // delegate before any button is clicked.
  window.Bind(&delegate);
  delegate.applicationDidFinishLaunching();
  window.show();
  EXPECT_EQ(window.windowTitle(), "Uninstall Nimbrel");
  EXPECT_TRUE(window._btn_cancel->isDefault());
  EXPECT_FALSE(window._uninstall_progress->isVisible());

  // Answer the confirmation with its default button once it is shown.
  QString alertText;
  // Must be set before the click, which does not return while the modal box is open; the box's own
  // event loop fires the timer.
  QTimer::singleShot(50, [&] {
    auto* box = qobject_cast<QMessageBox*>(QApplication::activeModalWidget());
    ASSERT_NE(box, nullptr);
    alertText = box->informativeText();
    box->defaultButton()->click();
  });
  window._btn_uninstall->click();
  EXPECT_EQ(alertText, "These applications will be closed without saving:  Safari");
  EXPECT_EQ(apps.terminated, std::vector<pid_t>{4242});
  // The removal goes on after click has returned, and the changed button title marks its end.
  ASSERT_TRUE(WaitFor([&] { return window._btn_cancel->text() == "Quit"; }));
  EXPECT_EQ(window._window_contents->text(), "Nimbrel has been removed.");
  EXPECT_FALSE(window._btn_uninstall->isVisible());
  EXPECT_TRUE(window._btn_cancel->isEnabled());
  EXPECT_EQ(access((root + "/Applications/Nimbrel.app").c_str(), F_OK), -1);
  EXPECT_EQ(access((root + "/home/Library/Logs/Nimbrel").c_str(), F_OK), -1);
  delegate.applicationWillTerminate();
  RemoveTree(root);
}

}  // namespace
