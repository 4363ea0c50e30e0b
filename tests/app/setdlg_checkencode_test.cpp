// Check encodes from the Advanced Settings and Special Processing dialogs:
// the jobs they fill, and real encodes of a few seconds of material that
// ffprobe reads and the player opens with the same frame count.
#include "setdlg_support.h"
#include "windows/checkencode.h"

#ifdef KV_HAVE_ENCODING_DLG
#include "core/settings.h"
#include "core/valuetables.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/checkplayer.h"
#include "windows/specialprocessingdlg.h"
#include "core/engine_loader.h"

#include <QAbstractButton>
#include <QFileInfo>
#include <QPointer>
#include <QSlider>
#include <QTimer>
#include <dlfcn.h>
#include <functional>
#include <memory>

namespace {

// The real encodes need the engine's run control and coders; without them
// they skip.
bool engineCanEncode() {
    // The entry points are looked up by name before the module is released, because its handle
    // can't be used after that. A module that doesn't load and one that lacks either symbol both
    // give false.
    void* module = kv::LoadEngine(1);
    if (module == nullptr) return false;
    const bool ok = dlsym(module, "VelaMpegStartEncode") != nullptr && dlsym(module, "VelaMpegSetVideoData") != nullptr;
    kv::FreeEngine(module);
    return ok;
}

// Puts the dialog in a known NTSC state: 352 x 240 at output rate 299700, which is frames per
// second times 10000, with a group of 15 pictures. It writes members only, so it has to run before
// Create(), and a test makes its own changes after this call or they would be overwritten. The
// material's path, rate, length and start frame are left to the caller.
void advancedDefaults(kv::CAdvancedSettingsDlg& d) {
    kv::SettingsMirror m;
    kv::SetDefaultSettings(m);
    d.m_nType = kv::kTypeMpeg1System;
    d.m_nVideoKbps = 1150;
    d.m_nOutputRate = 299700;
    d.m_nFrameRateIndex = 5;
    d.m_nMpgQM = 0;
    d.m_nGopPreset = 0;
    d.m_nGopSize = d.m_nGopN = 15;
    d.m_nGopM = 3;
    d.m_nVbvSize = 40;
    d.m_nVbvSize2 = 2;
    d.m_nMotion = d.m_nPelAspect = d.m_nNoise = d.m_nFilter = d.m_nTone = 0;
    d.m_nSync = 0;
    // The colour presets are the one thing taken from the program's default settings; the other
    // values are fixed here so that a change of defaults doesn't move the expected numbers.
    for (int k = 0; k < kv::kColorPresetCount; ++k) d.m_presets[k] = m.presets[k];
    d.m_nOutWidth = 352;
    d.m_nOutHeight = 240;
    d.m_nInterlace = 0;
    d.m_nResize = 0;
}

TEST(CheckEncodeJob, AdvancedSettingsFill) {
    kv::CAdvancedSettingsDlg d;
    advancedDefaults(d);
    d.m_strVideoPath = QStringLiteral("/m/clip.avi");
    d.m_nType = kv::kTypeVcdPal;
    d.m_nFrameRateIndex = 1;   // 25 fps in the Video CD / PAL list (15 fps in the full list)
    d.m_nVideoRate = 250000;
    // Only 10 frames remain after frame 990, less than a second at 25 fps, so the fill has to move
    // the start back: 1000 - 25 = 975.
    d.m_nMaterialFrames = 1000;
    d.m_nStartFrame = 990;
    d.m_special[0] = d.m_special[1] = 1;
    d.m_special[2] = 8;
    d.m_forcedIntra = {20, 40};
    d.m_bAddIntra = 1;
    d.m_bColorControl = 1;
    d.Create();
    // The control exists only after Create(), and UpdateData(true) then carries its text into the
    // dialog's members. The typed -7 is an offset from 100, so the job's red comes out as 93,
    // while green, which nobody typed, stays 100.
    d.SetDlgItemText(kv::IDC_ADV_R, QStringLiteral("-7"));
    d.UpdateData(true);
    // OnCheckEncode() isn't used here, so the test file's name is given by hand before the fill
    // that copies it into the job.
    d.m_strTestFile = QStringLiteral("/tmp/Color(1).m1v");
    // The encoding dialog serves as the owner of the job. It is never shown or run, so no encode
    // starts and the paths needn't exist.
    kv::CEncodingDlg enc(nullptr);
    d.FillCheckJob(enc.Job());
    const kv::EncodeJob& j = enc.Job();
    EXPECT_EQ(j.outputPath, "/tmp/Color(1).m1v");
    // The dialog was set to a Video CD type, yet the check job has output type 0 and no Video CD
    // flag: a check encode doesn't take over the dialog's stream type.
    EXPECT_EQ(j.outputType, 0);
    EXPECT_EQ(j.videoCd, 0);
    EXPECT_EQ(j.startFrame, 975u);   // one second before the last frame
    EXPECT_EQ(j.endFrame, 1000u);
    EXPECT_EQ(j.frameRateIndex, 4);  // 25 fps of the full list
    // The dialog held 1 in this slot and the job must hold 0, while slot 2 and the forced intra
    // frames pass through unchanged.
    EXPECT_EQ(j.special[0], 0u);
    EXPECT_EQ(j.special[2], 8u);
    EXPECT_EQ(j.forcedIntra, (std::vector<uint32_t>{20, 40}));
    EXPECT_EQ(j.preset.red, 93);
    EXPECT_EQ(j.preset.green, 100);
    EXPECT_EQ(j.colourControl, 1);
    EXPECT_EQ(j.rateConversionSync, 0);
    EXPECT_TRUE(j.audioPath.empty());
    EXPECT_EQ(j.width, 352u);
    d.DestroyWindow();
}

TEST(CheckEncodeJob, SpecialProcessingFill) {
    kv::CSpecialProcessingDlg d;
    d.m_bHasVideo = 1;
    d.m_strVideoPath = QStringLiteral("/m/clip.avi");
    d.m_nVideoRate = 150000;
    // Eight frames at 15 fps are about half a second, so a start one second before the end would
    // fall below frame 1.
    d.m_nVideoFrames = 8;
    d.m_nStartFrame = 1;
    d.m_nType = kv::kTypeMpeg1Video;
    d.m_nFrameRateIndex = 5;
    // The conversion setting comes in through the advanced settings this dialog carries, not
    // through a control of its own. The fill must pass it on.
    d.m_advanced.rateConversionSync = 1;
    d.m_special[0] = 1;
    d.Create();
    d.m_strTestFile = QStringLiteral("/tmp/Crop(1).m1v");
    kv::CEncodingDlg enc(nullptr);
    d.FillCheckJob(enc.Job());
    const kv::EncodeJob& j = enc.Job();
    EXPECT_EQ(j.startFrame, 1u);   // shorter than a second: from frame 1
    EXPECT_EQ(j.endFrame, 8u);
    EXPECT_EQ(j.frameRateIndex, 5);
    EXPECT_EQ(j.rateConversionSync, 1);   // 15 fps material to 29.97
    EXPECT_EQ(j.special[0], 1u);
    // No intra frames or colour values were given, so the job gets an empty list, colour control
    // off and neutral presets of 100.
    EXPECT_TRUE(j.forcedIntra.empty());
    EXPECT_EQ(j.colourControl, 0);
    EXPECT_EQ(j.preset.red, 100);
    EXPECT_EQ(j.preset.blue, 100);
    d.DestroyWindow();
}

// The zeros stand when ffprobe fails or finds no video, so a comparison with a real size or frame
// count then fails instead of passing on stale values.
struct Probe {
    int width = 0, height = 0, frames = 0;
    std::string rate;
};
Probe probe(const std::string& path) {
    std::string out;
    // Counting frames makes ffprobe read the whole stream, since a raw video stream has no header
    // with its length. The answer is one line such as 352,240,30000/1001,150.
    kvtest::runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries "
                       "stream=width,height,r_frame_rate,nb_read_frames -of csv=p=0 '" + path + "'", &out);
    Probe p;
    const QStringList f = QString::fromStdString(out).trimmed().split(QLatin1Char(','));
    // Only a line of exactly four fields is taken. The rate stays text, because 30000/1001 is
    // compared as a fraction and not as a rounded number.
    if (f.size() == 4) {
        p.width = f[0].toInt();
        p.height = f[1].toInt();
        p.rate = f[2].toStdString();
        p.frames = f[3].toInt();
    }
    return p;
}

// The newest player window, or null.
kv::CheckPlayer* lastPlayer() {
    // Keeps the highest occupied slot. That is the newest player as long as the slots fill upwards
    // without gaps, which holds for the tests here, as each has one player at a time.
    kv::CheckPlayer* found = nullptr;
    for (int k = 0; k < kv::kMaxCheckPlayers; ++k)
        if (kv::CheckPlayerAt(k)) found = kv::CheckPlayerAt(k);
    return found;
}


// The encode itself replaced: writes a small stream where the job says, or
// marks the job aborted.
class FakeRun {
public:
    // Installs a runner that serves every check encode in the process. It captures this object, so
    // the object must live until the encode has returned. The start and end frames are copied out
    // of the job for the test to compare.
    explicit FakeRun(bool abort, int code = 500) {
        kv::SetCheckEncodeRunner([this, abort, code](kv::CEncodingDlg& dlg) {
            job = &dlg.Job();
            path = dlg.Job().outputPath;
            first = dlg.Job().startFrame;
            last = dlg.Job().endFrame;
            // Six frames are written whatever range the job asks for, so a player that opens this
            // file must report an end frame of 6.
            kvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 6 "
                               "-c:v mpeg1video -f mpeg1video '" + path + "'");
            // An abort is reported both in the job and in the returned result, so the dialog under
            // test sees it whichever of the two it reads.
            if (abort) dlg.Job().abort = 1;
            kv::CheckRunResult r;
            r.ran = true;
            r.aborted = abort;
            r.code = abort ? 501 : code;
            return r;
        });
    }
    // An empty runner takes the fake out again. Left in place, it would be called later with a
    // dead object, and the real encodes below would never reach the engine.
    ~FakeRun() { kv::SetCheckEncodeRunner({}); }
    kv::EncodeJob* job = nullptr;
    std::string path;
    uint32_t first = 0, last = 0;
};

TEST(CheckEncodeRun, FinishedRunOpensThePlayerOnTheTestFile) {
    setdlgtest::InTempFolder folder;
    kv::CAdvancedSettingsDlg d;
    advancedDefaults(d);
    d.m_strVideoPath = QStringLiteral("/m/clip.avi");
    d.m_strOutputPath = QStringLiteral("/out/dir/movie.mpg");
    d.m_nVideoRate = 299700;
    d.m_nMaterialFrames = 600;
    d.m_nStartFrame = 100;
    d.Create();
    {
        // The inner scope removes the fake as soon as the encode is over; the checks on the player
        // after it need only the file.
        FakeRun run(false, 502);   // even a failed run shows what was written
        d.OnCheckEncode();
        EXPECT_EQ(run.path, d.m_strTestFile.toStdString());
        EXPECT_EQ(run.first, 100u);
        // Five seconds at 29.97 fps are trunc(149.85) = 149 frames after the first, so a start at
        // 100 ends at 249, well inside the 600 frames of material.
        EXPECT_EQ(run.last, 249u);
    }
    // The suggestion takes the folder of the output path and drops its file name, movie.mpg.
    EXPECT_EQ(d.m_strSuggestedName, QStringLiteral("/out/dir/ColorCheck.m1v"));
    ASSERT_EQ(kv::GetCheckPlayerCount(), 1);
    kv::CheckPlayer* p = lastPlayer();
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->windowTitle(), d.m_strTestFile);
    EXPECT_EQ(p->EndFrame(), 6);
    // Its window asks about the file on closing; declined, the file goes.
    setdlgtest::BoxRecorder boxes(kv::IDNO);
    // Closing asks through a message box, so the recorder must already be in place to answer No;
    // the file is deleted on that answer.
    p->close();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.lastText(), QStringLiteral("Save an encoded file?"));
    EXPECT_FALSE(QFileInfo::exists(d.m_strTestFile));
    d.DestroyWindow();
}

TEST(CheckEncodeRun, AbortedRunSaysSoAndDeletesTheTestFile) {
    kv::CSpecialProcessingDlg d;
    d.m_bHasVideo = 1;
    d.m_strVideoPath = QStringLiteral("/m/clip.avi");
    d.m_nVideoRate = 250000;
    d.m_nVideoFrames = 100;
    d.Create();
    setdlgtest::BoxRecorder boxes;
    {
        // The fake writes its file even when it aborts, which gives the dialog something to
        // delete. Without that, the check that the file is gone would prove nothing.
        FakeRun run(true);
        d.OnCheckEncode();
        EXPECT_EQ(run.path, d.m_strTestFile.toStdString());
    }
    EXPECT_TRUE(QFileInfo(d.m_strTestFile).fileName().startsWith(QStringLiteral("Crop(")));
    // This test sets no output path, and the suggestion falls in the folder of the material, /m.
    EXPECT_EQ(d.m_strSuggestedName, QStringLiteral("/m/CropCheck.m1v"));
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.lastText(), QStringLiteral("Encoding aborted."));
    EXPECT_EQ(boxes.boxes[0].type, kv::MB_OK);
    EXPECT_FALSE(QFileInfo::exists(d.m_strTestFile));
    EXPECT_EQ(kv::GetCheckPlayerCount(), 0);
    d.DestroyWindow();
}

// Shared ground for the real encodes: it makes the material, offers one check of the result, and
// closes the players at the end.
class RealCheckEncodeThreaded : public testing::Test {
protected:
    void SetUp() override {
        // Skipping in SetUp() also keeps the test body from running, while TearDown() still runs
        // and then finds no players to close.
        if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
        material_ = dir_.file("material.avi");
        // 240 frames last about eight seconds, longer than the five seconds a check encode takes,
        // so the full 150 frames can be expected.
        ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=352x240:rate=30000/1001 "
                                     "-frames:v 240 -c:v mjpeg -q:v 3 '" + material_ + "'"),
                  0);
    }
    void TearDown() override {
        // The recorder has to be in place before the players close, or each test file's question
        // would wait for a user.
        setdlgtest::BoxRecorder no(kv::IDNO);   // test files are not kept
        kv::CloseCheckPlayers();
    }
    // Compares the file as ffprobe sees it with the player as the dialog opened it. A failed
    // ASSERT leaves only this function, so the calling test still destroys its dialog.
    void check(const QString& testFile, const char* prefix) {
        EXPECT_TRUE(QFileInfo(testFile).fileName().startsWith(QLatin1String(prefix)));
        const Probe p = probe(testFile.toStdString());
        EXPECT_EQ(p.width, 352);
        EXPECT_EQ(p.height, 240);
        EXPECT_EQ(p.rate, "30000/1001");
        EXPECT_EQ(p.frames, 150);   // frames 1 to 150: trunc(29.97 x 5) frames after the first
        kv::CheckPlayer* player = lastPlayer();
        ASSERT_NE(player, nullptr);
        EXPECT_EQ(player->windowTitle(), testFile);
        EXPECT_EQ(player->StartFrame(), 0);
        EXPECT_EQ(player->EndFrame(), p.frames);
        EXPECT_EQ(player->PictureSize(), QSize(352, 240));
    }
    // Lives as long as the fixture, so TearDown() closes the players while their material is still
    // on disk.
    kvtest::TempDir dir_;
    std::string material_;
};

TEST_F(RealCheckEncodeThreaded, FromAdvancedSettings) {
    kv::CAdvancedSettingsDlg d;
    advancedDefaults(d);
    d.m_strVideoPath = QString::fromStdString(material_);
    d.m_strOutputPath = QString::fromStdString(dir_.file("out.mpg"));
    d.m_nVideoRate = 299700;
    d.m_nMaterialFrames = 240;
    d.m_nVideoFrames = 240;
    d.m_nStartFrame = 1;
    d.m_bColorControl = 1;
    d.Create();
    // Gives the real encode a colour change to work on, typed into the control after Create() as a
    // user would.
    d.SetDlgItemText(kv::IDC_ADV_B, QStringLiteral("10"));
    d.OnCheckEncode();
    EXPECT_EQ(d.m_strSuggestedName, QString::fromStdString(dir_.file("ColorCheck.m1v")));
    check(d.m_strTestFile, "Color(");
    d.DestroyWindow();
}

TEST_F(RealCheckEncodeThreaded, FromSpecialProcessing) {
    kv::CSpecialProcessingDlg d;
    d.m_bHasVideo = 1;
    d.m_strVideoPath = QString::fromStdString(material_);
    d.m_nMatWidth = d.m_nOutWidth = 352;
    d.m_nMatHeight = d.m_nOutHeight = 240;
    d.m_nVideoRate = 299700;
    d.m_nVideoFrames = 240;
    d.m_nStartFrame = 1;
    d.m_nType = kv::kTypeMpeg1System;
    d.m_nFrameRateIndex = 5;
    d.m_nVideoKbps = 1150;
    // Sixteen lines are cut from the top and sixteen added there, so the height stays 240 - 16 +
    // 16 = 240, the size check() expects.
    d.m_special[kv::kSpCropping] = d.m_special[kv::kSpCutOn] = d.m_special[kv::kSpAddOn] = 1;
    d.m_special[kv::kSpCutTop] = d.m_special[kv::kSpAddTop] = 16;
    d.Create();
    d.OnCheckEncode();
    EXPECT_EQ(d.m_strSuggestedName, QString::fromStdString(dir_.path() + "/CropCheck.m1v"));
    check(d.m_strTestFile, "Crop(");
    d.DestroyWindow();
}

// The check-then-adjust loop: the player of a check encode plays and seeks
// while the dialog that ran it is still open (modal to the main window), and
// the two close in either order. The clicks go through the window system's
// input path, which drops input to windows a modal dialog blocks.
struct BesideCase {
    // Becomes the last part of the test's name, so it must be unique and made of letters and
    // digits only.
    const char* name;
    bool special;        // Special Processing, else Advanced Settings
    bool playerFirst;    // the player closes before the dialog
};

class PlayerBesideTheDialogThreaded : public RealCheckEncodeThreaded,
                                      public testing::WithParamInterface<BesideCase> {};

TEST_P(PlayerBesideTheDialogThreaded, PlaysAndSeeksWhileTheDialogIsOpen) {
    // When SetUp() skipped, no material was made and there is nothing to encode.
    if (IsSkipped()) return;
    const BesideCase c = GetParam();
    QWidget mainWindow;   // stands for the main dialog, which the settings dialogs are modal to
    mainWindow.setWindowTitle(QStringLiteral("main"));
    mainWindow.resize(200, 100);
    mainWindow.show();
    // Declared after mainWindow so that it is destroyed first and leaves its parent. In the other
    // order the parent would delete its child and this pointer would delete it again.
    std::unique_ptr<kv::CDialog> dialog;
    std::function<void()> checkEncode;
    if (c.special) {
        auto* d = new kv::CSpecialProcessingDlg(&mainWindow);
        d->m_bHasVideo = 1;
        d->m_strVideoPath = QString::fromStdString(material_);
        d->m_nMatWidth = d->m_nOutWidth = 352;
        d->m_nMatHeight = d->m_nOutHeight = 240;
        d->m_nVideoRate = 299700;
        d->m_nVideoFrames = 240;
        d->m_nStartFrame = 1;
        d->m_nType = kv::kTypeMpeg1System;
        d->m_nFrameRateIndex = 5;
        d->m_nVideoKbps = 1150;
        // Captures the concrete dialog by raw pointer, because OnCheckEncode() is called on the
        // concrete type. The unique_ptr set on the next line keeps it alive for the whole test.
        checkEncode = [d] { d->OnCheckEncode(); };
        dialog.reset(d);
    } else {
        auto* d = new kv::CAdvancedSettingsDlg(&mainWindow);
        advancedDefaults(*d);
        d->m_strVideoPath = QString::fromStdString(material_);
        d->m_strOutputPath = QString::fromStdString(dir_.file("out.mpg"));
        d->m_nVideoRate = 299700;
        d->m_nMaterialFrames = 240;
        d->m_nVideoFrames = 240;
        d->m_nStartFrame = 1;
        checkEncode = [d] { d->OnCheckEncode(); };
        dialog.reset(d);
    }
    // Turns null by itself when the player is deleted, which is how the end of the test can tell
    // that the window has really gone.
    QPointer<kv::CheckPlayer> player;
    // An ASSERT inside a lambda leaves only that lambda. This flag is set on the last line of
    // usePlayer, so it shows that every step was reached.
    bool used = false;
    // Input as the window system delivers it, to the player's window: a
    // window that a modal dialog blocks drops it.
    auto click = [&](const char* button) {
        // The buttons are found by object name, which is their command number as text. The click
        // goes to the window, so the button's centre is converted to window coordinates.
        auto* b = player->findChild<QAbstractButton*>(QString::fromLatin1(button));
        ASSERT_NE(b, nullptr) << button;
        QTest::mouseClick(player->windowHandle(), Qt::LeftButton, {}, b->mapTo(player, b->rect().center()));
    };
    auto usePlayer = [&] {
        ASSERT_TRUE(player);
        ASSERT_TRUE(QTest::qWaitForWindowExposed(player.data()));
        ASSERT_GT(player->EndFrame(), 0) << "the check encode wrote no pictures";
        auto* track = player->findChild<QSlider*>(QStringLiteral("trackbar"));
        ASSERT_NE(track, nullptr);
        click("1000");   // play
        EXPECT_TRUE(player->Playing());
        // The wait runs the event loop, which playback needs to advance, and gives up after ten
        // seconds.
        EXPECT_TRUE(QTest::qWaitFor([&] { return player->CurrentFrame() > 0; }, 10000));
        click("1000");   // stop
        EXPECT_FALSE(player->Playing());
        click("1002");   // go to end
        EXPECT_EQ(player->CurrentFrame(), player->EndFrame());
        click("1001");   // go to start
        EXPECT_EQ(player->CurrentFrame(), 0);
        // The trackbar seeks, from the keyboard as from the mouse.
        track->setFocus(Qt::OtherFocusReason);
        // The key is sent to the window and reaches the trackbar through its focus. The player
        // stands at frame 0 here, so one page step must move it up, and slider and player must
        // then agree.
        QTest::keyClick(player->windowHandle(), Qt::Key_PageUp);
        EXPECT_GT(player->CurrentFrame(), 0);
        EXPECT_EQ(player->CurrentFrame(), track->value());
        used = true;
    };
    // Answers No to the question about the test file. The events are processed so that pending
    // work of the closed window is done before the caller goes on.
    auto closePlayer = [&] {
        setdlgtest::BoxRecorder no(kv::IDNO);
        if (player) player->close();
        QApplication::processEvents();
    };
    // DoModal() blocks, so the steps are queued beforehand and run inside its event loop. The
    // captured locals stay valid because DoModal() returns before they go out of scope.
    // EndDialog() comes last and is reached even when an ASSERT in usePlayer fails; without it the
    // test would hang.
    QTimer::singleShot(0, [&] {
        checkEncode();
        player = lastPlayer();
        usePlayer();
        if (c.playerFirst) closePlayer();
        dialog->EndDialog(kv::IDCANCEL);
    });
    dialog->DoModal();
    EXPECT_TRUE(used);
    if (!c.playerFirst) {
        // The dialog has gone; its player goes on until it is closed.
        ASSERT_TRUE(player);
        EXPECT_TRUE(player->isVisible());
        click("1001");
        EXPECT_EQ(player->CurrentFrame(), 0);
        click("1002");
        EXPECT_EQ(player->CurrentFrame(), player->EndFrame());
        closePlayer();
    }
    // Both closing orders must end the same way: the window deleted and its slot free.
    EXPECT_FALSE(player);
    EXPECT_EQ(kv::GetCheckPlayerCount(), 0);
}

// Covers both dialogs in both closing orders.
INSTANTIATE_TEST_SUITE_P(CheckEncodes, PlayerBesideTheDialogThreaded,
                         testing::Values(BesideCase{"AdvancedPlayerFirst", false, true},
                                         BesideCase{"AdvancedDialogFirst", false, false},
                                         BesideCase{"SpecialPlayerFirst", true, true},
                                         BesideCase{"SpecialDialogFirst", true, false}),
                         [](const testing::TestParamInfo<BesideCase>& i) { return std::string(i.param.name); });

}  // namespace
#endif
