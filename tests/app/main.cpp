// The program's test runner: a QApplication on Qt's offscreen platform (unless
// the environment names another), settings in a temporary folder for the
// whole run, and the program's fonts.
#include "apptest.h"
#include "platform/appstyle.h"

#include <QApplication>
#include <gtest/gtest.h>

int main(int argc, char** argv) {
    if (qEnvironmentVariableIsEmpty("QT_QPA_PLATFORM")) qputenv("QT_QPA_PLATFORM", "offscreen");
    kvtest::SettingsSandbox sandbox;   // before anything can open a store
    QApplication app(argc, argv);
    kv::ApplyProgramStyle(app);
    ::testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
