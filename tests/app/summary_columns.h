// Where the values of a laid-out summary start on the screen.
#pragma once
#include <QRegularExpression>
#include <QTextBlock>
#include <QTextDocument>
#include <QTextLayout>
#include <gtest/gtest.h>
#include <string>

namespace summarytest {

// Checks that every value of doc (the first character after a label's colon
// and its spaces, or after a continuation line's white space) starts at one
// x, right of every label's end; returns that x (-1 when there is none).
inline qreal expectOneValueColumn(const QTextDocument& doc, const std::string& what) {
    static const QRegularExpression item(QStringLiteral("^(.*?\\S)[\\t ]+:[\\t ]*"));
    static const QRegularExpression continuation(QStringLiteral("^\\t[\\t ]*"));
    doc.size();   // lays the whole text out
    qreal column = -1;
    int values = 0;
    for (QTextBlock b = doc.begin(); b.isValid(); b = b.next()) {
        const QString text = b.text();
        int labelEnd = 0, valueStart = -1;
        if (const auto m = item.match(text); m.hasMatch()) {
            labelEnd = m.capturedEnd(1);
            valueStart = m.capturedEnd(0);
        } else if (const auto c = continuation.match(text); c.hasMatch()) {
            valueStart = c.capturedEnd(0);
        }
        if (valueStart < 0 || !b.layout() || b.layout()->lineCount() == 0) continue;
        const QTextLine line = b.layout()->lineAt(0);
        const qreal x = line.cursorToX(valueStart);
        if (column < 0) column = x;
        EXPECT_NEAR(x, column, 0.5) << what << ": \"" << text.toStdString() << "\"";
        EXPECT_LT(line.cursorToX(labelEnd), column) << what << ": \"" << text.toStdString() << "\"";
        ++values;
    }
    EXPECT_GT(values, 5) << what;
    return column;
}

}  // namespace summarytest
