// The test's main thread owns the application, as the viewer's GUI thread does.
#include <gtest/gtest.h>

#include <QApplication>

int main(int argc, char** argv)
{
  // Test discovery runs without the test environment.
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) {
    qputenv("QT_QPA_PLATFORM", "offscreen");
  }
  QApplication app(argc, argv);
  ::testing::InitGoogleTest(&argc, argv);
  return RUN_ALL_TESTS();
}
