// The test's main thread owns the application; every Qt warning fails the test.
#include <gtest/gtest.h>

#include <QApplication>

namespace {
void FailOnWarning(QtMsgType type, const QMessageLogContext&, const QString& text)
{
  if (type == QtDebugMsg || type == QtInfoMsg) return;
  // What the offscreen platform cannot do (raise a window, size hints) is no fault of a panel.
  if (text.startsWith("This plugin does not support")) return;
  ADD_FAILURE() << "Qt warning: " << text.toStdString();
}
}  // namespace

int main(int argc, char** argv)
{
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  qInstallMessageHandler(FailOnWarning);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
