// The dialog layer: modal results, data exchange, enabling by range, timers,
// posted messages, the focus tracker, message boxes and file dialogs.
#include "apptest.h"
#include "core/stringtable.h"
#include "platform/controls.h"
#include "platform/dialog.h"
#include "platform/filedialog.h"
#include "platform/msgbox.h"

#include <QCheckBox>
#include <QFileDialog>
#include <QLabel>
#include <QLineEdit>
#include <QMessageBox>
#include <QPushButton>
#include <QRadioButton>
#include <QThread>
#include <QElapsedTimer>
#include <QTimer>
#include <gtest/gtest.h>

#include <atomic>
#include <memory>
#include <thread>

namespace {

// Runs fn on the next turn of the event loop (inside a modal run).
void later(std::function<void()> fn, int ms = 0) { QTimer::singleShot(ms, qApp, std::move(fn)); }

// Runs fn with the modal window of the given class as soon as it is shown
// (however slowly the machine gets there).
void whenModal(const char* className, std::function<void(QWidget*)> fn) {
    // Polls every 10 ms through a timer owned by the application, which keeps firing inside the
    // nested loop of a modal window. Call this before the blocking call that opens the window.
    // After 20 seconds it gives up without calling fn.
    auto* timer = new QTimer(qApp);
    // The clock is shared with the lambda because the polling goes on after this function has
    // returned.
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, className, fn] {
        QWidget* w = QApplication::activeModalWidget();
        const bool found = w && w->inherits(className) && w->isVisible();
        if (found || clock->elapsed() > 20000) {
            // Stopped before fn runs, since fn may spin the event loop itself and would otherwise
            // be called again. The timer is inside its own signal here, so it is deleted later and
            // not at once.
            timer->stop();
            timer->deleteLater();
            if (found) fn(w);
        }
    });
    timer->start(10);
}

// One dialog for many tests: the first five fields are the variables of the data exchange, the
// rest switch on a behaviour or log what the handlers saw. Set the exchange fields before Create()
// or DoModal() to see them in the controls.
class TestDialog : public kv::CDialog {
public:
    explicit TestDialog(QWidget* parent = nullptr) : kv::CDialog(9000, parent) {}

    int32_t check = 1;
    int32_t radio = 1;
    int32_t comboIndex = 2;
    int32_t number = 42;
    QString text = QStringLiteral("hello");
    bool endInInit = false;
    std::vector<unsigned> ticks;
    std::vector<std::pair<int, int>> killFocus;   // (lost, gained)
    int selChanges = 0;
    std::vector<intptr_t> received;

protected:
    void BuildTemplate() override {
        SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Test"));
        SetClientSizeDu(200, 120);
        AddGroup(-1, QStringLiteral("Options"), 5, 5, 190, 60);
        AddCheck(100, QStringLiteral("Enable"), 10, 15, 60, 10);
        AddStatic(101, QStringLiteral("Mode :"), 10, 28, 30, 8);
        // The last argument marks the first button of a group. Ids 102 to 104 form one group and
        // 110 to 111 another, so a click in one leaves the other as it was.
        AddRadio(102, QStringLiteral("None "), 40, 28, 40, 10, true);
        AddRadio(103, QStringLiteral("Odd "), 80, 28, 40, 10, false);
        AddRadio(104, QStringLiteral("Even "), 120, 28, 40, 10, false);
        AddRadio(110, QStringLiteral("PC"), 10, 40, 30, 10, true);
        AddRadio(111, QStringLiteral("TV"), 40, 40, 30, 10, false);
        kv::CComboBox* combo = AddCombo(105, 10, 50, 80, 60);
        for (const char* s : {"None", "Weak", "Medium", "Strong"}) combo->AddString(QString::fromLatin1(s));
        AddEdit(106, 100, 50, 40, 12);
        AddEdit(107, 145, 50, 45, 12);
        AddButton(kv::IDOK, QStringLiteral("OK"), 40, 100, 50, 14, true);
        AddButton(kv::IDCANCEL, QStringLiteral("Cancel"), 100, 100, 50, 14);
        // Controls 106 and 105 log their loss of focus, but 107 has no such handler, so leaving
        // 107 records nothing.
        MapCommand(106, kv::EN_KILLFOCUS, [this] { killFocus.emplace_back(106, FocusGainerId()); });
        MapCommand(105, kv::CBN_KILLFOCUS, [this] { killFocus.emplace_back(105, FocusGainerId()); });
        MapCommand(105, kv::CBN_SELCHANGE, [this] { ++selChanges; });
        MapMessage(kv::WM_USER + 1, [this](uintptr_t, intptr_t l) { received.push_back(l); });
    }
    bool OnInitDialog() override {
        CDialog::OnInitDialog();
        if (endInInit) EndDialog(77);
        return true;
    }
    void DoDataExchange(kv::CDataExchange& dx) override {
        kv::DDX_Check(dx, 100, check);
        // The id names the first button of the group and the variable holds the position in it: 0
        // is 102, 1 is 103, 2 is 104, and -1 stands for no button checked.
        kv::DDX_Radio(dx, 102, radio);
        kv::DDX_CBIndex(dx, 105, comboIndex);
        kv::DDX_Text(dx, 106, number);
        kv::DDX_Text(dx, 107, text);
    }
    void OnTimer(unsigned id) override {
        ticks.push_back(id);
        // Kills the timer from within its own tick. The vector passes size 3 once, so a tick
        // arriving after the kill would show up as a fourth entry.
        if (ticks.size() == 3) KillTimer(id);
    }
};

TEST(Dialog, ModalResultsOfOkCancelEscapeAndClose) {
    // Escape, the close box and Qt's own reject() must come back as IDCANCEL just like the Cancel
    // button, while EndDialog() returns the number it was given.
    const struct {
        const char* how;
        std::function<void(TestDialog&)> act;
        int result;
    } cases[] = {
        {"ok button", [](TestDialog& d) { d.Item<QPushButton>(kv::IDOK)->click(); }, kv::IDOK},
        {"cancel button", [](TestDialog& d) { d.Item<QPushButton>(kv::IDCANCEL)->click(); }, kv::IDCANCEL},
        {"escape", [](TestDialog& d) { QTest::keyClick(&d, Qt::Key_Escape); }, kv::IDCANCEL},
        {"close box", [](TestDialog& d) { d.close(); }, kv::IDCANCEL},
        {"qt reject", [](TestDialog& d) { static_cast<QDialog&>(d).reject(); }, kv::IDCANCEL},
        {"end dialog", [](TestDialog& d) { d.EndDialog(9); }, 9},
    };
    for (const auto& c : cases) {
        TestDialog dlg;
        // DoModal() blocks, so the action is queued first and runs on the first turn of the modal
        // loop.
        later([&] { c.act(dlg); });
        EXPECT_EQ(dlg.DoModal(), c.result) << c.how;
        EXPECT_FALSE(dlg.IsRunning());
    }
}

TEST(Dialog, EndDialogInsideOnInitDialogReturnsAtOnce) {
    TestDialog dlg;
    dlg.endInInit = true;
    // No action is queued to close the dialog, so DoModal() would not come back if an end
    // requested before the loop starts were lost.
    EXPECT_EQ(dlg.DoModal(), 77);
}

TEST(Dialog, FixedSizeAndCaption) {
    TestDialog dlg;
    dlg.Create();
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Quillmark MPEG1 Encoder - Test");
    EXPECT_EQ(dlg.minimumSize(), dlg.maximumSize());
    EXPECT_FALSE(dlg.windowFlags() & Qt::WindowMaximizeButtonHint);
    // A base unit is 4 horizontal and 8 vertical dialog units, so a rectangle of 4 by 8 must come
    // out as exactly one base unit each way.
    EXPECT_EQ(dlg.DuToPixels(0, 0, 4, 8).size(), QSize(dlg.BaseUnitX(), dlg.BaseUnitY()));
    dlg.DestroyWindow();
}

TEST(Dialog, DataExchangeLoadsAndSaves) {
    TestDialog dlg;
    // The first half of the lambda checks what was loaded from the fields, the second half changes
    // the controls as a user would. The fields are examined after DoModal() has returned, once OK
    // has saved them.
    later([&] {
        EXPECT_TRUE(dlg.Item<QCheckBox>(100)->isChecked());
        EXPECT_TRUE(dlg.Item<QRadioButton>(103)->isChecked());
        EXPECT_FALSE(dlg.Item<QRadioButton>(110)->isChecked());   // another group
        EXPECT_EQ(dlg.Item<kv::CComboBox>(105)->GetCurSel(), 2);
        EXPECT_EQ(dlg.GetDlgItemText(106).toStdString(), "42");
        EXPECT_EQ(dlg.GetDlgItemText(107).toStdString(), "hello");
        dlg.CheckDlgButton(100, 0);
        QTest::mouseClick(dlg.Item<QRadioButton>(104), Qt::LeftButton);
        QTest::mouseClick(dlg.Item<QRadioButton>(111), Qt::LeftButton);
        dlg.Item<kv::CComboBox>(105)->SetCurSel(-1);
        dlg.SetDlgItemText(106, QStringLiteral("-17"));
        dlg.SetDlgItemText(107, QStringLiteral("bye"));
        dlg.Item<QPushButton>(kv::IDOK)->click();
    });
    ASSERT_EQ(dlg.DoModal(), kv::IDOK);
    EXPECT_EQ(dlg.check, 0);
    // Button 104 is the third of the group that starts at 102, hence position 2.
    EXPECT_EQ(dlg.radio, 2);
    EXPECT_FALSE(dlg.Item<QRadioButton>(103)->isChecked());   // one radio per group
    EXPECT_TRUE(dlg.Item<QRadioButton>(111)->isChecked());
    EXPECT_EQ(dlg.comboIndex, -1);
    EXPECT_EQ(dlg.number, -17);
    EXPECT_EQ(dlg.text.toStdString(), "bye");
}

TEST(Dialog, RadioGroupWithMinusOneChecksNothing) {
    TestDialog dlg;
    dlg.radio = -1;
    dlg.Create();
    for (int id : {102, 103, 104}) EXPECT_FALSE(dlg.Item<QRadioButton>(id)->isChecked());
    // 5 is a marker: UpdateData(true) copies from the controls to the fields, so it has to be
    // overwritten with -1 because no button is checked.
    dlg.radio = 5;
    EXPECT_TRUE(dlg.UpdateData(true));
    EXPECT_EQ(dlg.radio, -1);
    dlg.DestroyWindow();
}

TEST(Dialog, FailedExchangeKeepsTheDialogOpenAndFocusesTheField) {
    TestDialog dlg;
    later([&] {
        ASSERT_TRUE(kvtest::activate(dlg));
        // "12x" is not a number, so the exchange fails and OK must leave the dialog open. The text
        // of the field is selected so that typing replaces it, and the second OK, with "12", ends
        // the run.
        dlg.SetDlgItemText(106, QStringLiteral("12x"));
        dlg.Item<QPushButton>(kv::IDOK)->click();
        EXPECT_TRUE(dlg.isVisible());
        EXPECT_EQ(QApplication::focusWidget(), dlg.GetDlgItem(106));
        EXPECT_TRUE(dlg.Item<QLineEdit>(106)->hasSelectedText());
        dlg.SetDlgItemText(106, QStringLiteral("12"));
        dlg.Item<QPushButton>(kv::IDOK)->click();
    });
    EXPECT_EQ(dlg.DoModal(), kv::IDOK);
    EXPECT_EQ(dlg.number, 12);
}

TEST(Dialog, EnableRangeTouchesOnlyTheIdsInside) {
    TestDialog dlg;
    dlg.Create();
    // Both ends belong to the range: 101 and 104 are disabled, while the neighbours 100 and 105
    // stay enabled.
    dlg.EnableRange(101, 104, false);
    for (int id : {101, 102, 103, 104}) EXPECT_FALSE(dlg.IsItemEnabled(id)) << id;
    for (int id : {100, 105, 110}) EXPECT_TRUE(dlg.IsItemEnabled(id)) << id;
    // The wider range brings back the four disabled controls. Ids without a control inside 100 to
    // 200 do no harm, and afterwards no control of the dialog may be left disabled.
    dlg.EnableRange(100, 200, true);
    for (int id : dlg.ControlIds()) EXPECT_TRUE(dlg.IsItemEnabled(id)) << id;
    EXPECT_EQ(dlg.GetDlgItem(12345), nullptr);
    dlg.EnableItem(12345, false);   // an unknown id is ignored
    dlg.DestroyWindow();
}

TEST(Dialog, TimersTickUntilKilled) {
    TestDialog dlg;
    dlg.Create();
    EXPECT_EQ(dlg.SetTimer(100, 5), 100u);
    // SetTimer() returns the id on success, and an id of 0 is refused by returning 0.
    EXPECT_EQ(dlg.SetTimer(0, 5), 0u);
    (void)QTest::qWaitFor([&] { return dlg.ticks.size() >= 3; }, 2000);
    // Six more periods of 5 ms, long enough for a timer that survived its KillTimer() to add a
    // fourth tick.
    QTest::qWait(30);
    EXPECT_EQ(dlg.ticks, (std::vector<unsigned>{100, 100, 100}));
    // False because OnTimer() has already killed this timer.
    EXPECT_FALSE(dlg.KillTimer(100));
    dlg.DestroyWindow();
}

TEST(DialogThreaded, MessagesPostedFromWorkersArriveOnTheDialogThread) {
    TestDialog dlg;
    dlg.Create();
    constexpr int kThreads = 4, kEach = 200;
    std::vector<std::thread> workers;
    for (int t = 0; t < kThreads; ++t)
        workers.emplace_back([&dlg, t] {
            // The value carries the sender and the sequence: worker 2's message 7 is 2007. kEach
            // has to stay below 1000 or the numbers of two workers would overlap.
            for (int k = 0; k < kEach; ++k) dlg.PostMessage(kv::WM_USER + 1, 0, t * 1000 + k);
        });
    // The dialog thread waits here without running its event loop, so PostMessage() must queue and
    // return. If it waited for the handler, this join would deadlock.
    for (auto& w : workers) w.join();
    (void)QTest::qWaitFor([&] { return dlg.received.size() == kThreads * kEach; }, 5000);
    ASSERT_EQ(dlg.received.size(), size_t(kThreads * kEach));
    // Each worker's messages keep their order.
    std::vector<int> next(kThreads, 0);
    // The messages of different workers may mix freely. What is checked is that each worker's own
    // count runs 0, 1, 2 and so on without a gap.
    for (intptr_t v : dlg.received) {
        const int t = static_cast<int>(v / 1000);
        EXPECT_EQ(v % 1000, next[t]++);
    }
    dlg.DestroyWindow();
}

TEST(DialogThreaded, AWorkersEndMessageEndsAModalRun) {
    TestDialog dlg;
    std::thread worker;
    std::atomic<bool> posted{false};
    dlg.MapMessage(kv::WM_USER + 2, [&dlg](uintptr_t w, intptr_t) { dlg.EndDialog(static_cast<int>(w)); });
    later([&] {
        // Started from inside the modal loop, so the message arrives while the dialog is running.
        // The first parameter, 501, becomes the result of the run.
        worker = std::thread([&] {
            dlg.PostMessage(kv::WM_USER + 2, 501, 0);
            posted = true;
        });
    });
    EXPECT_EQ(dlg.DoModal(), 501);
    // A std::thread that is still joinable when destroyed terminates the program, and the join
    // also guarantees that posted has been set before it is read.
    worker.join();
    EXPECT_TRUE(posted);
}

TEST(Dialog, KillFocusHandlersLearnWhereTheFocusWent) {
    TestDialog dlg;
    dlg.Create();
    ASSERT_TRUE(kvtest::activate(dlg));
    // The moves are 106 to 107, 107 to 105 and 105 to 106. The second leaves an unmapped control,
    // so two entries remain: (106, 107) and (105, 106).
    dlg.GotoDlgCtrl(106);
    dlg.GotoDlgCtrl(107);
    dlg.GotoDlgCtrl(105);
    dlg.GotoDlgCtrl(106);
    // A message box takes the focus to another window: the gainer is no
    // control of this dialog.
    kv::SetMessageBoxHook({});
    whenModal("QMessageBox", [](QWidget* box) { QTest::keyClick(box, Qt::Key_Escape); });
    dlg.MessageBox(QStringLiteral("Invalid value."), QString(), kv::MB_OK);
    std::vector<std::pair<int, int>> expected = {{106, 107}, {105, 106}};
    ASSERT_GE(dlg.killFocus.size(), 2u);
    const std::vector<std::pair<int, int>> firstTwo(dlg.killFocus.begin(), dlg.killFocus.begin() + 2);
    EXPECT_EQ(firstTwo, expected);
    // A third entry is accepted but not required. If the message box did cause one, it must say
    // that 106 lost the focus and that the gainer id is 0.
    if (dlg.killFocus.size() > 2) {
        EXPECT_EQ(dlg.killFocus[2].first, 106);
        EXPECT_EQ(dlg.killFocus[2].second, 0);
    }
    dlg.DestroyWindow();
}

TEST(Dialog, ComboSelectionNotifiesOnlyForTheUsersChoice) {
    TestDialog dlg;
    dlg.Create();
    auto* combo = dlg.Item<kv::CComboBox>(105);
    // The selection is changed by code, once through the wrapper and once through Qt's own setter,
    // and neither may count as a choice of the user.
    combo->SetCurSel(1);
    combo->setCurrentIndex(3);
    EXPECT_EQ(dlg.selChanges, 0);
    emit combo->activated(2);   // what a choice in the list sends
    EXPECT_EQ(dlg.selChanges, 1);
    dlg.DestroyWindow();
}

TEST(MessageBox, CaptionIsString503AndTheHookAnswers) {
    std::vector<kv::MessageBoxRequest> seen;
    auto previous = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        seen.push_back(r);
        return kv::IDNO;
    });
    EXPECT_EQ(kv::AfxMessageBox(3400, kv::MB_YESNO | kv::MB_ICONEXCLAMATION | kv::MB_DEFBUTTON2), kv::IDNO);
    TestDialog dlg;
    dlg.MessageBox(kv::FormatString(3112, {"a.avi"}));
    // The earlier hook goes back before the assertion below, which can leave the test early.
    kv::SetMessageBoxHook(previous);
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0].caption.toStdString(), "Quillmark MPEG1 Encoder");
    // 0x134 is the yes/no buttons 0x4, the exclamation icon 0x30 and the second default button
    // 0x100 together, so the hook sees the type unchanged.
    EXPECT_EQ(seen[0].type, 0x134u);
    EXPECT_EQ(seen[1].caption.toStdString(), "Quillmark MPEG1 Encoder");
    EXPECT_EQ(seen[1].text.toStdString(), "Opening a.avi failed.");
    EXPECT_EQ(seen[1].owner, &dlg);
}

TEST(MessageBox, RealBoxesAnswerWithTheClassicCodes) {
    kv::SetMessageBoxHook({});
    // Return picks the default button: the second one is No in a yes/no box and Retry in an
    // abort/retry/ignore box. Escape picks Cancel where there is one, No in a yes/no box, and OK
    // where OK is the single button.
    const struct {
        unsigned type;
        Qt::Key key;
        int answer;
    } cases[] = {
        {kv::MB_OK, Qt::Key_Escape, kv::IDOK},
        {kv::MB_OK | kv::MB_ICONEXCLAMATION, Qt::Key_Return, kv::IDOK},
        {kv::MB_OKCANCEL, Qt::Key_Escape, kv::IDCANCEL},
        {kv::MB_OKCANCEL, Qt::Key_Return, kv::IDOK},
        {kv::MB_YESNO, Qt::Key_Return, kv::IDYES},
        {kv::MB_YESNO | kv::MB_DEFBUTTON2, Qt::Key_Return, kv::IDNO},
        {kv::MB_YESNO, Qt::Key_Escape, kv::IDNO},
        {kv::MB_RETRYCANCEL | kv::MB_ICONINFORMATION, Qt::Key_Return, kv::IDRETRY},
        {kv::MB_RETRYCANCEL, Qt::Key_Escape, kv::IDCANCEL},
        {kv::MB_ABORTRETRYIGNORE | kv::MB_DEFBUTTON2, Qt::Key_Return, kv::IDRETRY},
        {kv::MB_ABORTRETRYIGNORE | kv::MB_DEFBUTTON3, Qt::Key_Return, kv::IDIGNORE},
        {kv::MB_YESNOCANCEL, Qt::Key_Escape, kv::IDCANCEL},
    };
    for (const auto& c : cases) {
        QString title;
        QString text;
        // Armed before the blocking call below. It reads title and text while the box exists,
        // since the box is out of reach once AfxMessageBox() has returned.
        whenModal("QMessageBox", [&](QWidget* box) {
            title = box->windowTitle();
            if (auto* mb = qobject_cast<QMessageBox*>(box)) text = mb->text();
            QTest::keyClick(box, c.key);
        });
        // The line break goes in as carriage return plus line feed and must reach the box as a
        // line feed alone.
        EXPECT_EQ(kv::AfxMessageBox(QStringLiteral("Abort encoding?\r\nNow"), c.type), c.answer) << std::hex << c.type;
        EXPECT_EQ(title.toStdString(), "Quillmark MPEG1 Encoder");
        EXPECT_EQ(text.toStdString(), "Abort encoding?\nNow");
    }
}

TEST(FileDialog, FiltersAreConverted) {
    // The input alternates label and pattern between bars. Semicolons become spaces, the empty
    // pattern in "*.au;;*.mpg" disappears, and text without a bar, such as "*.m1v", gives no
    // filter at all.
    const struct {
        const char* filter;
        QStringList expected;
    } cases[] = {
        {"Project File (*.prj)|*.prj|All Files (*.*)|*.*||",
         {QStringLiteral("Project File (*.prj) (*.prj)"), QStringLiteral("All Files (*.*) (*.*)")}},
        {"All Enable Files (*.avi, *.wav, *.mov, etc)|*.avi;*.wav;*.mov;*.qt;*.aif;*.aiff;*.au;;*.mpg;*.mpe;*.mp2|All "
         "Files (*.*)|*.*||",
         {QStringLiteral("All Enable Files (*.avi, *.wav, *.mov, etc) (*.avi *.wav *.mov *.qt *.aif *.aiff *.au *.mpg "
                         "*.mpe *.mp2)"),
          QStringLiteral("All Files (*.*) (*.*)")}},
        {"*.m1v", {}},
        {"", {}},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::ConvertFileFilter(QString::fromLatin1(c.filter)), c.expected) << c.filter;
}

TEST(FileDialog, HookAnswersAndRealDialogTakesTheSettings) {
    auto previous = kv::SetFileDialogHook([](kv::CFileDialog& d) {
        // Two paths are set, so GetPathName() has to pick the first one while GetPathNames()
        // returns both.
        d.setResult({QStringLiteral("/tmp/a.prj"), QStringLiteral("/tmp/b.prj")});
        return kv::IDOK;
    });
    kv::CFileDialog open(true, QStringLiteral(".prj"), QString(), kv::OFN_ALLOWMULTISELECT | kv::OFN_HIDEREADONLY,
                         QStringLiteral("Project File (*.prj)|*.prj|All Files (*.*)|*.*||"));
    ASSERT_EQ(open.DoModal(), kv::IDOK);
    EXPECT_EQ(open.GetPathName().toStdString(), "/tmp/a.prj");
    EXPECT_EQ(open.GetPathNames().size(), 2);
    EXPECT_EQ(open.GetFileName().toStdString(), "a.prj");
    // With an empty hook the calls below open the real Qt dialog, which the polling helper then
    // rejects.
    kv::SetFileDialogHook({});

    kvtest::TempDir dir;
    // One pass without and one with the overwrite prompt. Qt's option is the reverse of the flag:
    // DontConfirmOverwrite must be set exactly when the prompt was not asked for.
    for (unsigned flags : {kv::OFN_HIDEREADONLY, kv::OFN_OVERWRITEPROMPT | kv::OFN_HIDEREADONLY}) {
        kv::CFileDialog save(false, QStringLiteral(".pbt"), QString::fromStdString(dir.file("list.pbt")), flags,
                             QStringLiteral("Batch File (*.pbt)|*.pbt|All Files (*.*)|*.*||"));
        save.title = kv::LoadString(2507);
        // The filter index counts from 1, so 2 selects "All Files". The extension is given as
        // ".pbt" but must reach Qt without its dot.
        save.filterIndex = 2;
        QFileDialog::Options options;
        QString title, suffix, nameFilter;
        whenModal("QFileDialog", [&](QWidget* w) {
            auto* fd = qobject_cast<QFileDialog*>(w);
            options = fd->options();
            title = fd->windowTitle();
            suffix = fd->defaultSuffix();
            nameFilter = fd->selectedNameFilter();
            fd->reject();
        });
        EXPECT_EQ(save.DoModal(), kv::IDCANCEL);
        EXPECT_EQ(title.toStdString(), "Save Batch file");
        EXPECT_EQ(suffix.toStdString(), "pbt");
        EXPECT_EQ(nameFilter.toStdString(), "All Files (*.*)");   // shown without the pattern part
        EXPECT_EQ(bool(options & QFileDialog::DontConfirmOverwrite), !(flags & kv::OFN_OVERWRITEPROMPT));
        EXPECT_TRUE(save.GetPathName().isEmpty());
    }
    kv::SetFileDialogHook(previous);
}

}  // namespace

namespace {

class ListDialog : public kv::CDialog {
public:
    ListDialog() : kv::CDialog(9001) {}
    int changes = 0;
    int doubleClicks = 0;

protected:
    void BuildTemplate() override {
        SetClientSizeDu(100, 80);
        kv::CListBox* list = AddList(31601, 5, 5, 90, 70, true);
        MapCommand(31601, kv::LBN_SELCHANGE, [this] { ++changes; });
        MapCommand(31601, kv::LBN_DBLCLK, [this] { ++doubleClicks; });
        (void)list;
    }
};

TEST(Dialog, ListSelectionNotifiesOnlyForTheUsersChoice) {
    ListDialog dlg;
    dlg.Create();
    auto* list = dlg.Item<kv::CListBox>(31601);
    for (int k : {10, 25, 40}) list->SetItemData(list->AddString(QStringLiteral(" %1 ").arg(k)), k);
    list->SetCurSel(0);
    // Adds row 2 to the selection without clearing row 0, so the list allows several selected
    // rows.
    list->SetSel(2, true);
    EXPECT_EQ(list->GetSelItems(), (std::vector<int>{0, 2}));
    // The item data moves with its row: once the row holding 10 is gone, row 0 carries 25. None of
    // these calls may raise the change counter.
    list->DeleteString(0);
    EXPECT_EQ(list->GetItemData(0), 25);
    EXPECT_EQ(dlg.changes, 0);
    // Taken after the deletion, because the click has to hit the row as it lies now.
    const QRect r = list->visualItemRect(list->item(0));
    QTest::mouseClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    EXPECT_EQ(dlg.changes, 1);
    QTest::mouseDClick(list->viewport(), Qt::LeftButton, Qt::NoModifier, r.center());
    EXPECT_EQ(dlg.doubleClicks, 1);
    EXPECT_EQ(list->ItemFromPoint(r.center()), 0);
    // A point far below the last row belongs to no item and gives -1, not the nearest row.
    EXPECT_EQ(list->ItemFromPoint(QPoint(5, 1000)), -1);
    dlg.DestroyWindow();
}

}  // namespace

namespace {

TEST(MessageBoxThreaded, ABoxAskedForByAWorkerIsShownOnTheGuiThread) {
    std::atomic<bool> onGui{false};
    auto previous = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        onGui = QThread::currentThread() == qApp->thread();
        // The answer depends on the type, so receiving IDRETRY also proves that the flags came
        // across the threads unchanged.
        return r.type == (kv::MB_RETRYCANCEL | kv::MB_ICONINFORMATION) ? kv::IDRETRY : kv::IDOK;
    });
    std::atomic<int> answer{0};
    std::atomic<bool> finished{false};
    std::thread worker([&] {
        answer = kv::AfxMessageBox(3312, kv::MB_RETRYCANCEL | kv::MB_ICONINFORMATION);
        finished = true;
    });
    // The worker is blocked until the GUI thread has answered, so this thread must run its event
    // loop before it joins. Joining first would leave both waiting for each other.
    EXPECT_TRUE(QTest::qWaitFor([&] { return finished.load(); }, 5000));
    worker.join();
    kv::SetMessageBoxHook(previous);
    EXPECT_EQ(answer, kv::IDRETRY);
    EXPECT_TRUE(onGui);
}

}  // namespace
