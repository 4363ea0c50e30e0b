// The question box (its answers, default button, growth and centring) and the
// shutdown countdown (its line, its end after 30 ticks, OK and Cancel).
#include "apptest.h"
#include "windows/questiondlg.h"

#include <QApplication>
#include <QKeyEvent>
#include <QLabel>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>

namespace {

void later(std::function<void()> fn, int ms = 0) { QTimer::singleShot(ms, qApp, std::move(fn)); }

template <class T>
T* activeModal() { return qobject_cast<T*>(QApplication::activeModalWidget()); }

TEST(QuestionBox, AnswersByButtonEscapeAndClose) {
    struct Case {
        const char* how;
        std::function<void(kv::CQuestionDlg&)> act;
        int expected;
    } cases[] = {
        {"All Yes", [](kv::CQuestionDlg& d) { d.Item<QPushButton>(6)->click(); }, 6},
        {"Yes", [](kv::CQuestionDlg& d) { d.Item<QPushButton>(7)->click(); }, 7},
        {"Cancel", [](kv::CQuestionDlg& d) { d.Item<QPushButton>(2)->click(); }, 2},
        {"Escape", [](kv::CQuestionDlg& d) {
             QKeyEvent esc(QEvent::KeyPress, Qt::Key_Escape, Qt::NoModifier);
             QApplication::sendEvent(&d, &esc);
         }, 2},
        {"close box", [](kv::CQuestionDlg& d) { d.close(); }, 2},
        {"Enter on the default", [](kv::CQuestionDlg& d) {
             QKeyEvent enter(QEvent::KeyPress, Qt::Key_Return, Qt::NoModifier);
             QApplication::sendEvent(&d, &enter);
         }, 7},
    };
    for (const Case& c : cases) {
        kv::CQuestionDlg dlg;
        later([&] { c.act(dlg); });
        EXPECT_EQ(dlg.Ask(QStringLiteral("Overwrite?"), QStringLiteral("Caption here"), 0x230), c.expected) << c.how;
    }
}

TEST(QuestionBox, CaptionTextIconAndDefaultButton) {
    for (uint32_t style : {0x230u, 0x330u}) {
        kv::CQuestionDlg dlg;
        bool checked = false;
        later([&] {
            EXPECT_EQ(dlg.windowTitle(), QStringLiteral("My caption"));
            EXPECT_EQ(dlg.Item<QLabel>(32562)->text(), QStringLiteral("line one\nline two"));
            EXPECT_FALSE(dlg.Item<QLabel>(32561)->pixmap().isNull());
            const int def = (style & 0x100) ? 2 : 7;
            for (int id : {6, 7, 2}) EXPECT_EQ(dlg.Item<QPushButton>(id)->isDefault(), id == def) << id;
            checked = true;
            dlg.Item<QPushButton>(2)->click();
        });
        dlg.Ask(QStringLiteral("line one\r\nline two"), QStringLiteral("My caption"), style);
        EXPECT_TRUE(checked);
    }
}

struct Layout {
    QSize size;
    QRect text, icon, yes;
    QPoint centre;
};

Layout askAndMeasure(const QString& text, QWidget* parent) {
    kv::CQuestionDlg dlg(parent);
    Layout l;
    later([&] {
        l.size = dlg.size();
        l.text = dlg.GetDlgItem(32562)->geometry();
        l.icon = dlg.GetDlgItem(32561)->geometry();
        l.yes = dlg.GetDlgItem(7)->geometry();
        l.centre = dlg.frameGeometry().center();
        dlg.EndDialog(2);
    });
    dlg.Ask(text, QStringLiteral("c"), 0x230);
    return l;
}

TEST(QuestionBox, GrowsByTheExcessAndStaysCentred) {
    QWidget parent;
    parent.setGeometry(100, 100, 900, 700);
    parent.show();
    const Layout small = askAndMeasure(QStringLiteral("Yes?"), &parent);
    // A short text keeps the template's size and places.
    kv::CQuestionDlg probe;
    const QRect tmplYes = probe.DuToPixels(61, 41, 50, 14);
    const QRect tmplClient = probe.DuToPixels(0, 0, 171, 63);
    EXPECT_EQ(small.size, tmplClient.size());
    EXPECT_EQ(small.yes.topLeft(), tmplYes.topLeft());

    QString longText;
    for (int i = 0; i < 8; ++i)
        longText += QStringLiteral("C:\\a rather long output folder\\and a long file name number %1.mpg \r\n").arg(i);
    const Layout big = askAndMeasure(longText, &parent);
    const int dw = big.size.width() - small.size.width();
    const int dh = big.size.height() - small.size.height();
    EXPECT_GT(dw, 0);
    EXPECT_GT(dh, 0);
    // Buttons move right by half the growth and down by all of it; the icon
    // down by half; the text keeps its corner and gets the new size.
    EXPECT_EQ(big.yes.topLeft(), small.yes.topLeft() + QPoint(dw / 2, dh));
    EXPECT_EQ(big.icon.topLeft(), small.icon.topLeft() + QPoint(0, dh / 2));
    EXPECT_EQ(big.text.topLeft(), small.text.topLeft());
    EXPECT_EQ(big.text.height(), big.icon.height() + dh);
    // Centred over the parent (the frame adds the same on both sides).
    EXPECT_NEAR(big.centre.x(), parent.frameGeometry().center().x(), 2);
    EXPECT_NEAR(big.centre.y(), parent.frameGeometry().center().y(), 12);
}

// The countdown with its ticks delivered by the test.
class TickedShutdown : public kv::CShutdownDlg {
public:
    void Tick() { OnTimer(kTimerId); }
    QString Line() const { return GetDlgItemText(kv::IDC_SHUTDOWN_TEXT); }
};

TEST(ShutdownCountdown, EndsWithOkAfterThirtyTicks) {
    TickedShutdown dlg;
    std::vector<QString> lines;
    bool stillRunningAfter29 = false;
    later([&] {
        lines.push_back(dlg.Line());
        for (int i = 0; i < 29; ++i) {
            dlg.Tick();
            lines.push_back(dlg.Line());
        }
        stillRunningAfter29 = dlg.isVisible();
        dlg.Tick();
    });
    EXPECT_EQ(dlg.DoModal(), kv::IDOK);
    EXPECT_TRUE(stillRunningAfter29);
    ASSERT_EQ(lines.size(), 30u);
    EXPECT_EQ(lines.front(), QStringLiteral("30 sec remaining to shutdown your PC."));
    EXPECT_EQ(lines[1], QStringLiteral("29 sec remaining to shutdown your PC."));
    EXPECT_EQ(lines.back(), QStringLiteral("1 sec remaining to shutdown your PC."));
    EXPECT_EQ(dlg.SecondsLeft(), 0u);
}

TEST(ShutdownCountdown, OkAndCancelAtOnce) {
    struct Case {
        int button;
        int ticks;
        int expected;
    } cases[] = {{kv::IDOK, 0, kv::IDOK}, {kv::IDOK, 12, kv::IDOK}, {kv::IDCANCEL, 0, kv::IDCANCEL},
                 {kv::IDCANCEL, 29, kv::IDCANCEL}};
    for (const Case& c : cases) {
        TickedShutdown dlg;
        later([&] {
            for (int i = 0; i < c.ticks; ++i) dlg.Tick();
            dlg.Item<QPushButton>(c.button)->click();
        });
        EXPECT_EQ(dlg.DoModal(), c.expected) << c.button << " after " << c.ticks;
        // Cancel is the default button.
        EXPECT_TRUE(dlg.Item<QPushButton>(kv::IDCANCEL)->isDefault());
    }
}

TEST(ShutdownCountdown, RealTimerTicksOncePerSecond) {
    kv::CShutdownDlg dlg;
    QString after;
    later([&] { after = dlg.GetDlgItemText(kv::IDC_SHUTDOWN_TEXT); dlg.EndDialog(kv::IDCANCEL); }, 2300);
    EXPECT_EQ(dlg.DoModal(), kv::IDCANCEL);
    EXPECT_TRUE(after == QStringLiteral("28 sec remaining to shutdown your PC.") ||
                after == QStringLiteral("27 sec remaining to shutdown your PC."))
        << after.toStdString();
}

}  // namespace
