// Helpers of the settings-dialog tests: message boxes recorded and answered,
// a window made active so that focus moves as on a desktop.
#pragma once
#include "apptest.h"
#include "core/stringtable.h"
#include "platform/msgbox.h"

#include <QApplication>
#include <QDir>
#include <QLineEdit>
#include <QTest>
#include <gtest/gtest.h>
#include <vector>

namespace setdlgtest {

// Records every message box and answers it (OK unless told).
class BoxRecorder {
public:
    explicit BoxRecorder(int answer = kv::IDOK) : answer_(answer) {
        previous_ = kv::SetMessageBoxHook([this](const kv::MessageBoxRequest& r) {
            boxes.push_back(r);
            return answer_;
        });
    }
    ~BoxRecorder() { kv::SetMessageBoxHook(previous_); }
    std::vector<kv::MessageBoxRequest> boxes;
    QString lastText() const { return boxes.empty() ? QString() : boxes.back().text; }
    void clear() { boxes.clear(); }
    void setAnswer(int a) { answer_ = a; }

private:
    int answer_;
    kv::MessageBoxHook previous_;
};

// Runs the test in a temporary current folder.
class InTempFolder {
public:
    InTempFolder() : old_(QDir::currentPath()) { QDir::setCurrent(QString::fromStdString(dir_.path())); }
    ~InTempFolder() { QDir::setCurrent(old_); }
    const kvtest::TempDir& dir() const { return dir_; }

private:
    kvtest::TempDir dir_;
    QString old_;
};

// Types text into a line edit that has the focus, as the user would.
inline void typeInto(QLineEdit* edit, const QString& text) {
    edit->setFocus(Qt::OtherFocusReason);
    edit->selectAll();
    QTest::keyClick(edit, Qt::Key_Delete);
    QTest::keyClicks(edit, text);
}

}  // namespace setdlgtest
