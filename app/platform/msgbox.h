// Message boxes with the classic style codes and answers.
#pragma once
#include "platform/winapi.h"

#include <QString>
#include <functional>

class QWidget;

namespace kv {

struct MessageBoxRequest {
    QWidget* owner;
    QString text;       // as the string table holds it ("\r\n" line breaks)
    QString caption;
    unsigned type;      // MB_ buttons | MB_ icon | MB_DEFBUTTONn | modality
};

// Shows a box and returns IDOK, IDCANCEL, IDABORT, IDRETRY, IDIGNORE, IDYES
// or IDNO. Escape and the close box answer Cancel where there is one, OK in
// an OK box, No in a Yes/No box, Abort in an Abort/Retry/Ignore box. From a
// thread other than the user-interface thread the box is shown on that
// thread and the caller waits for the answer.
int ShowMessageBox(QWidget* owner, const QString& text, const QString& caption, unsigned type);
// Caption string 503.
int AfxMessageBox(const QString& text, unsigned type = MB_OK, QWidget* owner = nullptr);
int AfxMessageBox(int stringId, unsigned type = MB_OK, QWidget* owner = nullptr);

// Replaces the real boxes (tests record the requests and answer them).
// Returns the previous hook; an empty hook restores the real boxes.
using MessageBoxHook = std::function<int(const MessageBoxRequest&)>;
MessageBoxHook SetMessageBoxHook(MessageBoxHook hook);

}  // namespace kv
