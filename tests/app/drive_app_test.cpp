// The application object: version texts, Escape on the main dialog, the end
// of the program, the shutdown seam.
#include "apptest.h"
#include "core/encoder_app.h"
#include "platform/dialog.h"

#include <QApplication>
#include <QPointer>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

// Counts the cancels that reach the dialog and then lets the base class close it as usual.
class CountingDialog : public kv::CDialog {
public:
    CountingDialog() : kv::CDialog(10000) {}
    int cancels = 0;

protected:
    void BuildTemplate() override {
        SetClientSizeDu(100, 40);
        AddEdit(1000, 7, 7, 80, 12);
    }
    void OnCancel() override {
        ++cancels;
        kv::CDialog::OnCancel();
    }
};

}  // namespace

TEST(DriveApp, VersionTexts) {
    // The second and third numbers are written next to each other after the point, so 2, 5, 1
    // gives "2.51". The fourth does not show: 3, 0, 0, 7 gives "3.00".
    EXPECT_EQ(kv::FormatAppVersion(2, 5, 1, 0), "Version 2.51");
    EXPECT_EQ(kv::FormatAppVersion(3, 0, 0, 7), "Version 3.00");
    EXPECT_EQ(kv::GetAppVersionString(), "Version 2.51");
}

TEST(DriveApp, ShutdownGoesThroughTheSeam) {
    int calls = 0;
    kv::SetShutdownService([&] { ++calls; return true; });
    EXPECT_TRUE(kv::RequestShutdown());
    EXPECT_EQ(calls, 1);
    kv::SetShutdownService(nullptr);
}

TEST(DriveApp, EscapeNeverReachesTheActiveMainDialogAndTheProgramEndsWithIt) {
    auto* app = qobject_cast<QApplication*>(QCoreApplication::instance());
    ASSERT_NE(app, nullptr);
    // A QPointer turns null when its object is destroyed, so main does not dangle after the timer
    // below has deleted the dialog.
    QPointer<CountingDialog> main;
    kv::CEncoderApp encoderApp;
    encoderApp.SetMainDialogFactory([&]() -> QWidget* {
        main = new CountingDialog;
        main->Create();
        return main.data();
    });
    ASSERT_TRUE(encoderApp.InitInstance(*app));
    ASSERT_TRUE(kvtest::activate(*main));
    QTest::keyClick(main->GetDlgItem(1000), Qt::Key_Escape);
    EXPECT_EQ(main->cancels, 0);
    EXPECT_TRUE(main->isVisible());

    // A dialog above it keeps its Escape.
    CountingDialog other;
    other.Create();
    ASSERT_TRUE(kvtest::activate(other));
    QTest::keyClick(other.GetDlgItem(1000), Qt::Key_Escape);
    EXPECT_EQ(other.cancels, 1);

    // Closing another window does not end the program; destroying the main
    // dialog does.
    bool mainGone = false, timedOut = false;
    QWidget player;
    player.show();
    // The other window closes at 50 ms and the main dialog is deleted at 300 ms. If closing the
    // first ended the loop, exec() would return with mainGone still false.
    QTimer::singleShot(50, &player, [&] { player.close(); });
    QTimer::singleShot(300, app, [&] { mainGone = true; delete main.data(); });
    // Ends the loop after 10 seconds if destroying the dialog did not, so the fault shows as
    // timedOut and not as a hang.
    QTimer safety;
    safety.setSingleShot(true);
    QObject::connect(&safety, &QTimer::timeout, app, [&] { timedOut = true; QCoreApplication::quit(); });
    safety.start(10000);
    app->exec();
    EXPECT_TRUE(mainGone);
    EXPECT_FALSE(timedOut);
    EXPECT_EQ(encoderApp.ExitInstance(7), 7);
}
