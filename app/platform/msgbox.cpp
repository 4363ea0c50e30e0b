/*
 * Turns classic style codes into a Qt message box and the clicked button back into an answer code.
 * Both AfxMessageBox overloads load their strings and end in ShowMessageBox, which first moves to
 * the user-interface thread, then hands the request to the installed hook, and builds a
 * QMessageBox when there is none. The hook is a single process-wide slot.
 */
#include "platform/msgbox.h"

#include "core/stringtable.h"
#include "platform/guithread.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <QPushButton>
#include <utility>
#include <vector>

namespace kv {

namespace {

struct HookState {
    MessageBoxHook hook;
};

HookState& hookState() {
    static HookState state;
    return state;
}

struct ButtonSpec {
    QMessageBox::StandardButton button;
    int answer;
};

// The order of each list matters: the default button is chosen by its position here. An unknown
// low nibble gives a lone OK, so the list is never empty.
std::vector<ButtonSpec> buttonsFor(unsigned type) {
    switch (type & 0xF) {
    case MB_OKCANCEL: return {{QMessageBox::Ok, IDOK}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_ABORTRETRYIGNORE:
        return {{QMessageBox::Abort, IDABORT}, {QMessageBox::Retry, IDRETRY}, {QMessageBox::Ignore, IDIGNORE}};
    case MB_YESNOCANCEL: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}, {QMessageBox::Cancel, IDCANCEL}};
    case MB_YESNO: return {{QMessageBox::Yes, IDYES}, {QMessageBox::No, IDNO}};
    case MB_RETRYCANCEL: return {{QMessageBox::Retry, IDRETRY}, {QMessageBox::Cancel, IDCANCEL}};
    default: return {{QMessageBox::Ok, IDOK}};
    }
}

// The answer of Escape and of the close box.
int escapeAnswer(unsigned type) {
    switch (type & 0xF) {
    case MB_OKCANCEL: case MB_YESNOCANCEL: case MB_RETRYCANCEL: return IDCANCEL;
    case MB_ABORTRETRYIGNORE: return IDABORT;
    case MB_YESNO: return IDNO;
    default: return IDOK;
    }
}

}  // namespace

MessageBoxHook SetMessageBoxHook(MessageBoxHook hook) {
    return std::exchange(hookState().hook, std::move(hook));
}

int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type) {
    // Windows live on the user-interface thread: a box asked for elsewhere
    // (an engine callback) is shown there while the caller waits.
    if (!OnGuiThread()) {
        // The lambda writes to this local by reference, so RunOnGuiThread must not return before
        // it has run.
        int answer = escapeAnswer(type);
        RunOnGuiThread([&] { answer = ShowMessageBox(owner, text, caption, type); });
        return answer;
    }
    if (hookState().hook) return hookState().hook(MessageBoxRequest{owner, text, caption, type});

    QMessageBox box(owner);
    box.setWindowTitle(caption);
    QString shown = text;
    // The hook above receives the text unchanged; only the real box needs plain line feeds.
    shown.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    box.setText(shown);
    // Keeps Qt from reading tags in a message as rich text.
    box.setTextFormat(Qt::PlainText);
    switch (type & 0xF0) {
    case MB_ICONHAND: box.setIcon(QMessageBox::Critical); break;
    case MB_ICONQUESTION: box.setIcon(QMessageBox::Question); break;
    case MB_ICONEXCLAMATION: box.setIcon(QMessageBox::Warning); break;
    case MB_ICONASTERISK: box.setIcon(QMessageBox::Information); break;
    default: box.setIcon(QMessageBox::NoIcon);
    }
    const std::vector<ButtonSpec> specs = buttonsFor(type);
    std::vector<QAbstractButton*> buttons;
    for (const ButtonSpec& s : specs) buttons.push_back(box.addButton(s.button));
    // Bits 8 to 11 hold the zero-based default position, limited to the last button: MB_DEFBUTTON3
    // gives 2, which in a Yes/No box becomes 1, the No button.
    const size_t def = std::min<size_t>((type >> 8) & 0xF, specs.size() - 1);
    box.setDefaultButton(qobject_cast<QPushButton*>(buttons[def]));
    const int esc = escapeAnswer(type);
    for (size_t k = 0; k < specs.size(); ++k)
        if (specs[k].answer == esc) box.setEscapeButton(buttons[k]);
    if (type & (MB_SYSTEMMODAL | MB_TASKMODAL)) box.setWindowModality(Qt::ApplicationModal);
    box.exec();
    QAbstractButton* clicked = box.clickedButton();
    for (size_t k = 0; k < specs.size(); ++k)
        if (buttons[k] == clicked) return specs[k].answer;
    // Reached when the box closed without one of the listed buttons being clicked.
    return esc;
}

int AfxMessageBox(const QString& text, unsigned type, QWidget* owner) {
    return ShowMessageBox(owner, text, LoadString(503), type);
}

int AfxMessageBox(int stringId, unsigned type, QWidget* owner) {
    return AfxMessageBox(LoadString(stringId), type, owner);
}

}  // namespace kv
