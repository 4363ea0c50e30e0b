// Every message of the main dialog: a message code turned into a string-table
// text, formatted with its arguments and shown with the product caption.
#pragma once
#include "core/stringtable.h"

#include <QString>
#include <initializer_list>

class QWidget;

namespace kv {

// The text and box style of a message code with its arguments (code 30 is
// composed from the width and height results).
struct MessageText {
    QString text;
    unsigned style;
};
MessageText ComposeMessage(int code, std::initializer_list<FmtArg> args);

// Shows the message of code over owner; the box's answer.
int ShowMessage(QWidget* owner, int code, std::initializer_list<FmtArg> args = {});

}  // namespace kv
