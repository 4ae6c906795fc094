// The test's main thread owns the application, as the viewer's GUI thread does.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
  // Test discovery runs without the test environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  // Kept to the end of the process: destroying it leaves the offscreen
  // platform's screen objects unreferenced, which the leak checker reports.
  static QApplication* app = new QApplication(argc, argv);
  (void)app;
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
