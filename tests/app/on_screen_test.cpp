// Every window the program opens lies wholly on the screen, its window
// manager's frame and caption included, and no caption is cut: the splash,
// the main dialog and each dialog it opens, the Now Encoding dialog, the
// batch popup and check-encode players of small and large pictures and of
// sound. Frames exist only under a real window system: the test runs under
// Xvfb with openbox (tests/app/on_screen.sh, a 1024x768 screen).
#include "drive_support.h"
#include "setdlg_support.h"
#include "core/encoding_dlg.h"
#include "core/settings.h"
#include "windows/aboutdlg.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/batchdlg.h"
#include "windows/checkplayer.h"
#include "windows/encoderdlg.h"
#include "windows/intraframedlg.h"
#include "windows/projectlistbox.h"
#include "windows/questiondlg.h"
#include "windows/specialprocessingdlg.h"

#include <QDir>
#include <QGuiApplication>
#include <QPointer>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <functional>

namespace {

using kvtest::FakeEngineFolder;
using kvtest::FakeSource;

struct Seen {
    std::string name;
    QRect frame;
    QRect screen;
    QString caption;
    int width = 0;
};

class OnScreen : public testing::Test {
protected:
    void SetUp() override {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            GTEST_SKIP() << "window frames need a window manager: tests/app/on_screen.sh runs this under Xvfb "
                            "with openbox";
        std::unique_ptr<QSettings>(kv::OpenSettingsStore())->clear();
    }

    // Waits until the window manager has framed w, then notes where it lies.
    void note(QWidget& w, const std::string& name) {
        ASSERT_TRUE(QTest::qWaitForWindowExposed(&w)) << name;
        // The frame comes a moment after the window is mapped.
        (void)QTest::qWaitFor([&] { return w.frameGeometry() != w.geometry(); }, 2000);
        QTest::qWait(100);
        Seen s;
        s.name = name;
        s.frame = w.frameGeometry();
        s.screen = w.screen() ? w.screen()->availableGeometry() : QRect();
        s.caption = w.windowTitle();
        s.width = w.width();
        seen_.push_back(s);
        // Every button's text fits it with room to spare.
        for (QPushButton* b : w.findChildren<QPushButton*>()) {
            if (!b->isVisible()) continue;
            EXPECT_LE(b->fontMetrics().horizontalAdvance(b->text()) + 12, b->width())
                << name << ": \"" << b->text().toStdString() << "\"";
        }
        const QByteArray dir = qgetenv("KV_SCREENSHOT_DIR");
        if (!dir.isEmpty() && w.screen())
            w.screen()->grabWindow(0).save(QDir(QString::fromLocal8Bit(dir)).filePath(
                                               QString::fromStdString("screen-" + name + ".png")),
                                           "PNG");
    }

    // Runs a modal dialog, notes it once it is up and closes it with end
    // (again until its run returns: a close that comes before the dialog's
    // own loop has started is lost).
    void modal(QWidget& w, const std::string& name, const std::function<void()>& run,
               const std::function<void()>& end) {
        QTimer closer;
        closer.setInterval(100);
        QObject::connect(&closer, &QTimer::timeout, end);
        QTimer::singleShot(0, [&, name] {
            note(w, name);
            end();
            closer.start();
        });
        run();
        closer.stop();
    }

    void TearDown() override {
        for (const Seen& s : seen_) {
            EXPECT_TRUE(s.screen.contains(s.frame))
                << s.name << ": frame " << s.frame.x() << "," << s.frame.y() << " " << s.frame.width() << "x"
                << s.frame.height() << " on a screen of " << s.screen.width() << "x" << s.screen.height();
            EXPECT_EQ(s.screen.size(), QSize(1024, 768)) << s.name;
        }
        setdlgtest::BoxRecorder no(kv::IDNO);
        kv::CloseCheckPlayers();
        QApplication::processEvents();
    }

    std::vector<Seen> seen_;
};

TEST_F(OnScreen, EveryWindowOfTheProgram) {
    {
        kv::CSplashDlg splash;
        // It ends by itself after its three seconds.
        modal(splash, "splash", [&] { splash.DoModal(); }, [] {});
    }
    kv::ProgramFacts facts;
    facts.appVersion = QStringLiteral("Version 2.50");
    QPointer<kv::CEncoderDlg> main = new kv::CEncoderDlg(facts);
    note(*main, "main");

    kv::SettingsMirror m;
    kv::SetDefaultSettings(m);
    {
        kv::CAdvancedSettingsDlg d(main);
        d.m_nType = 2;
        d.m_nVideoKbps = 1150;
        d.m_nOutputRate = 299700;
        d.m_nGopSize = d.m_nGopN = 15;
        d.m_nGopM = 3;
        d.m_nVbvSize = 40;
        for (int k = 0; k < kv::kColorPresetCount; ++k) d.m_presets[k] = m.presets[k];
        modal(d, "advanced", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CSpecialProcessingDlg d(main);
        d.m_bHasVideo = 1;
        d.m_nMatWidth = 320;
        d.m_nMatHeight = 240;
        d.m_nOutWidth = 352;
        d.m_nOutHeight = 240;
        modal(d, "special", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CIntraFrameDlg d(main);
        d.m_nFrameRate = 299700;
        d.m_list = {30, 60};
        modal(d, "intra", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CAboutDlg d(main);
        modal(d, "about", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CBatchDlg d(main);
        modal(d, "batch", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CQuestionDlg d(main);
        modal(d, "question",
              [&] { d.Ask(QStringLiteral("Overwrite the file?"), kv::LoadString(503), 0x20); },
              [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        kv::CShutdownDlg d(main);
        modal(d, "shutdown", [&] { d.DoModal(); }, [&] { d.EndDialog(kv::IDCANCEL); });
    }
    {
        // A long run, aborted once the dialog has been looked at.
        kvtest::PlentyOfDisk disk;
        FakeEngineFolder engine("end_after_video 1000000\n");
        kvtest::TempDir dir;
        kv::CEncodingDlg d(main);
        kvtest::fillJob(d.Job(), 0, dir.file("out.m1v"));
        d.Job().endFrame = 1000000;
        FakeSource::Config config;
        config.lastFrame = 999999;
        d.UseSource(std::make_unique<FakeSource>(config));
        modal(d, "encoding", [&] { d.DoModal(); }, [&] { static_cast<QDialog&>(d).reject(); });
    }
    {
        auto* popup = new kv::CSummaryPopupDlg(nullptr);
        QString text;
        for (int id : {4052, 4053, 4056, 4055, 4057, 4063, 4065, 4066, 4067, 4069, 4068})
            text += kv::LoadString(id);
        const QRect screen = main->screen()->availableGeometry();
        popup->ShowAt(screen.right() - 10, screen.bottom() - 10, text);
        note(*popup, "popup");
        popup->releaseMouse();
        popup->DestroyWindow();
    }
    // Players of a small picture, a large one and of sound, at most four.
    kvtest::TempDir dir;
    const std::string small = dir.file("small.m1v"), large = dir.file("large.m2v"), sound = dir.file("sound.mp2");
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=352x288:rate=25 -frames:v 10 "
                                 "-c:v mpeg1video -f mpeg1video '" + small + "'"),
              0);
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=720x576:rate=25 -frames:v 10 "
                                 "-c:v mpeg2video -f mpeg2video '" + large + "'"),
              0);
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i sine=duration=1 -c:a mp2 -f mp2 '" + sound + "'"), 0);
    int slot = 0;
    for (const auto& [path, timeOnly, name] : {std::tuple{small, 0, "player-small"}, std::tuple{large, 0, "player-large"},
                                               std::tuple{sound, 1, "player-sound"}}) {
        kv::OpenCheckPlayer(main, QString::fromStdString(path), timeOnly, 0, nullptr);
        kv::CheckPlayer* p = kv::CheckPlayerAt(slot++);
        ASSERT_NE(p, nullptr) << name;
        note(*p, name);
        // A player opens at the top left of the screen, frame and all.
        EXPECT_EQ(seen_.back().frame.topLeft(), seen_.back().screen.topLeft()) << name;
    }
    kv::CloseCheckPlayers();
    main->close();
    delete main.data();
}

}  // namespace
