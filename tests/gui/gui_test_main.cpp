// GoogleTest with a QApplication around it. Headless runs default to the offscreen platform;
// the docking tests are started with QT_QPA_PLATFORM=xcb under their own Xvfb.

#include <gtest/gtest.h>

#include <QApplication>

#include "app/application.h"

int main(int argc, char** argv) {
  if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
  ::testing::InitGoogleTest(&argc, argv);
  QApplication app(argc, argv);
  kolibri::SetApplicationTitle(app);
  return RUN_ALL_TESTS();
}
