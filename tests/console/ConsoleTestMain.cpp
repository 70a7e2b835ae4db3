// The console tests' main: GoogleTest inside one QApplication on the
// offscreen platform (unless the caller chose another).
#include <gtest/gtest.h>

#include <QApplication>

#include "console/uConsoleCommon.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  qv::console::PrepareApplication();
  return RUN_ALL_TESTS();
}
