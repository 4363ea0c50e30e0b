// Start-up as the program does it: the splash for three seconds, then the
// main dialog, modeless. With KV_SCREENSHOT_DIR set, both are saved there as
// PNGs (run under Xvfb for the real window system).
#include "apptest.h"
#include "windows/aboutdlg.h"
#include "windows/encoderdlg.h"

#include <QDir>
#include <QGuiApplication>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

void save(QWidget& w, const char* name) {
    const QByteArray dir = qgetenv("KV_SCREENSHOT_DIR");
    if (dir.isEmpty()) return;
    const QString path = QDir(QString::fromLocal8Bit(dir)).filePath(QString::fromLatin1(name));
    EXPECT_TRUE(w.grab().save(path, "PNG")) << path.toStdString();
    if (QScreen* screen = QGuiApplication::primaryScreen()) {
        const QString whole = path.left(path.size() - 4) + QStringLiteral("-screen.png");
        screen->grabWindow(0).save(whole, "PNG");
    }
}

TEST(Startup, SplashThenTheMainDialog) {
    std::unique_ptr<QSettings>(kv::OpenSettingsStore())->clear();
    kv::CSplashDlg splash;
    QTimer::singleShot(1500, [&] { save(splash, "splash.png"); });
    EXPECT_EQ(splash.DoModal(), 1);
    EXPECT_FALSE(splash.isVisible());

    kv::ProgramFacts facts;
    facts.appVersion = QStringLiteral("Version 2.50");
    auto* dlg = new kv::CEncoderDlg(facts);
    EXPECT_TRUE(dlg->isVisible());
    EXPECT_FALSE(dlg->isModal());
    ASSERT_TRUE(kvtest::activate(*dlg));
    QTest::qWait(300);
    save(*dlg, "main.png");

    {
        kv::CAboutDlg about(dlg);
        about.m_bMmx = 1;
        about.m_strVersion = facts.appVersion;
        QTimer::singleShot(800, [&] {
            save(about, "about.png");
            about.EndDialog(kv::IDOK);
        });
        about.DoModal();
    }
    dlg->DestroyWindow();
    delete dlg;
}

}  // namespace
