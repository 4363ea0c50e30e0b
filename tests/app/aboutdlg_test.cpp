// The splash, the About box with its logos and credits scroller, and the
// help page.
#include "apptest.h"
#include "core/stringtable.h"
#include "platform/msgbox.h"
#include "windows/aboutdlg.h"
#include "windows/helpfile.h"

#include <QCoreApplication>
#include <QElapsedTimer>
#include <QFile>
#include <QLabel>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

TEST(Splash, ClosesAfterThreeSecondsAndIgnoresEnterAndEscape) {
    kv::CSplashDlg splash;
    QElapsedTimer clock;
    qint64 keysAt = -1;
    bool stillUpAfterKeys = false;
    // The timer fires inside the event loop that DoModal runs. If it never fires, keysAt stays -1
    // and the key check is skipped.
    QTimer::singleShot(200, [&] {
        keysAt = clock.elapsed();
        QTest::keyClick(&splash, Qt::Key_Escape);
        QTest::keyClick(&splash, Qt::Key_Return);
        stillUpAfterKeys = splash.isVisible();
    });
    clock.start();
    EXPECT_EQ(splash.DoModal(), 1);
    // Keys that arrive well before the end leave the splash up.
    if (keysAt >= 0 && keysAt < 2500) {
        // On a slow machine the keys could arrive when the splash is about to close by itself,
        // which would say nothing about the keys. Only arrivals before 2500 ms count.
        EXPECT_TRUE(stillUpAfterKeys) << keysAt;
    }
    // Dialog timers are coarse: they may fire up to 5% early.
    EXPECT_GE(clock.elapsed(), 2800);
    EXPECT_EQ(splash.size(), QSize(400, 300));
    const QLabel* picture = splash.Item<QLabel>(9001);
    ASSERT_NE(picture, nullptr);
    EXPECT_EQ(picture->pixmap().size(), QSize(400, 300));
}

TEST(About, ShowsTheVersionAndGreysMmxWithoutIt) {
    for (int mmx : {0, 1}) {
        kv::CAboutDlg about;
        // Both members are set before DoModal, so the dialog can use them while it fills its
        // items.
        about.m_bMmx = mmx;
        about.m_strVersion = QStringLiteral("Version 2.51");
        // A zero timer runs once the modal loop is turning, when the items exist. The checks
        // happen there, and EndDialog then lets DoModal return.
        QTimer::singleShot(0, [&] {
            EXPECT_EQ(about.GetDlgItemText(32009).toStdString(), "Version 2.51");
            EXPECT_EQ(about.IsItemEnabled(32008), mmx == 1);
            EXPECT_EQ(about.windowTitle().toStdString(), "Quillmark MPEG1 Encoder - About");
            ASSERT_NE(about.m_credits, nullptr);
            EXPECT_TRUE(about.m_credits->isVisible());
            EXPECT_FALSE(about.m_rectLogo1.isEmpty());
            EXPECT_FALSE(about.m_rectLogo2.isEmpty());
            EXPECT_FALSE(about.m_palette.isEmpty());
            // The logos are drawn with white left transparent.
            const QImage shot = about.grab().toImage();
            // The point lies inside the second logo's rectangle, where a logo drawn without
            // transparency would show white.
            EXPECT_NE(shot.pixelColor(about.m_rectLogo2.topLeft() + QPoint(20, 20)), QColor(Qt::white));
            about.EndDialog(kv::IDOK);
        });
        EXPECT_EQ(about.DoModal(), kv::IDOK);
    }
}

TEST(About, CreditsWaitRiseOnePixelPerTickAndStartAgain) {
    kv::CCreditsWnd credits;
    credits.resize(300, 120);
    // A wait of 3000 ms with 150 ms per tick takes 3000 / 150 = 20 ticks.
    credits.Start(3000, 150);
    // Stopping the timer keeps real ticks from mixing with the ones counted here.
    credits.Stop();   // driven by hand
    for (int k = 0; k < 20; ++k) credits.Tick();   // 3000 ms of waiting
    EXPECT_EQ(credits.ScrollOffset(), 0);
    // The 21st tick is the first that moves the text.
    credits.Tick();
    EXPECT_EQ(credits.ScrollOffset(), 1);
    credits.Tick();
    EXPECT_EQ(credits.ScrollOffset(), 2);
    // The height bounds the loop below: if the offset never returned to 0, the loop would still
    // end once it passed the height, and the check after it would fail.
    const int height = credits.TextHeight();
    // The text must be taller than the 120 pixel window, or there would be little to scroll.
    ASSERT_GT(height, 120);
    while (credits.ScrollOffset() != 0 && credits.ScrollOffset() <= height) credits.Tick();
    EXPECT_EQ(credits.ScrollOffset(), 0);   // left the window: back to the top
    EXPECT_EQ(credits.WaitLeft(), 3000);
    credits.Tick();
    EXPECT_EQ(credits.ScrollOffset(), 0);   // and waits again
}

TEST(About, BitmapResourcesHaveTheirSizes) {
    EXPECT_EQ(kv::LoadBitmapResource(kv::IDB_SPLASH).size(), QSize(400, 300));
    const QImage small = kv::LoadBitmapResource(kv::IDB_LOGO_SMALL);
    EXPECT_EQ(small.size(), QSize(90, 15));
    EXPECT_EQ(small.depth(), 8);
    EXPECT_EQ(kv::LoadBitmapResource(kv::IDB_LOGO_LARGE).size(), QSize(300, 40));
    // An unknown resource number gives a null image, and an empty palette in the next check,
    // rather than an error.
    EXPECT_TRUE(kv::LoadBitmapResource(12345).isNull());
    EXPECT_TRUE(kv::CreatePaletteFromDIB(12345).isEmpty());
    // The palette has one entry for each colour in the 8-bit image's table.
    EXPECT_EQ(kv::CreatePaletteFromDIB(kv::IDB_LOGO_SMALL).size(), small.colorCount());
}

TEST(Help, OpensThePageBesideTheProgramOrSaysNoneIsInstalled) {
    std::vector<kv::MessageBoxRequest> boxes;
    // The hook answers in place of a real message box, which would block the test. The previous
    // hook is kept so that it can be put back.
    auto previous = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        boxes.push_back(r);
        return kv::IDOK;
    });
    QStringList opened;
    // Returning true reports success without starting a browser.
    kv::SetHelpOpenHook([&](const QString& path) {
        opened << path;
        return true;
    });
    const QString page = kv::HelpPagePath();
    EXPECT_TRUE(page.endsWith(QStringLiteral("/Orrindel.html")));
    // A page left by an earlier run would hide the missing case, so it is removed first.
    QFile::remove(page);
    EXPECT_FALSE(kv::ShowHelp(nullptr));
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, QStringLiteral("No help is installed.\r\n") + page +
                                 QStringLiteral(" was not found beside the program."));
    EXPECT_EQ(boxes[0].caption.toStdString(), "Quillmark MPEG1 Encoder");
    QFile f(page);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("<html></html>");
    f.close();
    EXPECT_TRUE(kv::ShowHelp(nullptr));
    EXPECT_EQ(opened, QStringList{page});
    // The count is still 1, so the successful call showed no box.
    EXPECT_EQ(boxes.size(), 1u);
    QFile::remove(page);
    // Both hooks refer to local variables of this test and must be gone before those are
    // destroyed.
    kv::SetHelpOpenHook({});
    kv::SetMessageBoxHook(previous);
}

}  // namespace
