// Helpers for the program's tests: settings kept in a temporary folder.
#pragma once
#include "support/testutil.h"

#include <QApplication>
#include <QSettings>
#include <QTest>
#include <QWidget>
#include <QString>

namespace kvtest {

// Points every QSettings of the process at a fresh temporary folder for the
// life of the object, so that no test reads or writes the user's settings.
class SettingsSandbox {
public:
    SettingsSandbox() {
        const QString path = QString::fromStdString(dir_.path());
        for (auto format : {QSettings::NativeFormat, QSettings::IniFormat}) {
            QSettings::setPath(format, QSettings::UserScope, path);
            QSettings::setPath(format, QSettings::SystemScope, path + QStringLiteral("/system"));
        }
    }
    const TempDir& dir() const { return dir_; }

private:
    TempDir dir_;
};

// Makes a shown window the active one, so that focus changes happen as
// they do on a desktop.
inline bool activate(QWidget& window) {
    window.show();
    window.activateWindow();
    QApplication::setActiveWindow(&window);
    return QTest::qWaitForWindowActive(&window, 2000);
}

}  // namespace kvtest
