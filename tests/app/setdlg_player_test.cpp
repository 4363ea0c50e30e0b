// The check-encode player: the time text, the four-window table, players of
// real .m1v files against ffprobe's frame count, files that can't be played,
// sound, playback to the end, and keeping or deleting test files.
#include "setdlg_support.h"
#include "platform/filedialog.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/checkplayer.h"
#include "windows/specialprocessingdlg.h"

#include <QFile>
#include <QFileInfo>
#include <sys/stat.h>
#include <unistd.h>

namespace {

using kv::CheckPlayer;

// Makes an MPEG-1 video file of the given frames with ffmpeg.
std::string makeM1v(const kvtest::TempDir& dir, const std::string& name, const std::string& input, int frames) {
    // The input text carries its own options and goes in front of the frame limit, so a caller can
    // add filters or a rate. The output is a bare video stream without a container. A failed
    // command is reported but the path is still returned.
    const std::string out = dir.file(name);
    const std::string cmd = "ffmpeg -v error -y " + input + " -frames:v " + std::to_string(frames) +
                            " -c:v mpeg1video -b:v 1500k -f mpeg1video '" + out + "'";
    EXPECT_EQ(kvtest::runCommand(cmd), 0) << cmd;
    return out;
}

// The count comes from reading the stream. With no output atoi gives 0, which matches none of the
// counts expected here.
int ffprobeFrames(const std::string& path) {
    std::string out;
    kvtest::runCommand("ffprobe -v error -count_frames -select_streams v:0 -show_entries stream=nb_read_frames "
                       "-of csv=p=0 '" + path + "'", &out);
    return std::atoi(out.c_str());
}

// Answers No to any question from a test file's window, so that closing never waits for a user,
// and then lets pending events run.
void closeAll() {
    setdlgtest::BoxRecorder no(kv::IDNO);
    kv::CloseCheckPlayers();
    QApplication::processEvents();
}

// Notes the first free slot before opening and looks there afterwards, which relies on
// OpenCheckPlayer() filling the lowest gap. With all slots taken it returns null without trying to
// open anything.
CheckPlayer* openOne(const std::string& path, int timeOnly = 0, int testFile = 0, const QString* suggested = nullptr) {
    for (int k = 0; k < kv::kMaxCheckPlayers; ++k)
        if (!kv::CheckPlayerAt(k)) {
            kv::OpenCheckPlayer(nullptr, QString::fromStdString(path), timeOnly, testFile, suggested);
            return kv::CheckPlayerAt(k);
        }
    return nullptr;
}

TEST(CheckPlayer, TimeText) {
    struct Case {
        int32_t ms;
        const char* text;
    };
    // 3723004 ms is 3600000 + 120000 + 3000 + 4, so 01:02:03:004. The last case is the largest
    // time that fits two digits of hours.
    const Case cases[] = {{0, "00:00:00:000"},        {3723004, "01:02:03:004"}, {59999, "00:00:59:999"},
                          {600000, "00:10:00:000"},   {36000000, "10:00:00:000"}, {5005, "00:00:05:005"},
                          {359999999, "99:59:59:999"}};
    for (const Case& c : cases) EXPECT_EQ(kv::FormatPlayerTime(c.ms), QString::fromLatin1(c.text)) << c.ms;
}

TEST(CheckPlayer, FramesAndTimesMatchFfprobe) {
    kvtest::TempDir dir;
    struct Fixture {
        std::string name, input;
        int frames;
        int fpsNum, fpsDen;
        int width, height;
    };
    // The rates are kept as fractions so that the expected end time can be worked out in whole
    // numbers. The set includes a picture narrower than the smallest window.
    const Fixture fixtures[] = {
        {"ntsc.m1v", "-f lavfi -i testsrc=size=352x240:rate=30000/1001", 45, 30000, 1001, 352, 240},
        {"pal.m1v", "-f lavfi -i testsrc=size=352x288:rate=25", 31, 25, 1, 352, 288},
        {"small.m1v", "-f lavfi -i testsrc=size=160x120:rate=24", 7, 24, 1, 160, 120},
        {"tree.m1v", "-i '" + kvtest::mediaPath("tree.avi") + "' -r 30", 40, 30, 1, 320, 240},
        {"wide.m1v", "-i '" + kvtest::mediaPath("vtest.avi") + "' -vf scale=480:360 -r 25", 12, 25, 1, 480, 360},
    };
    for (const Fixture& f : fixtures) {
        SCOPED_TRACE(f.name);
        const std::string path = makeM1v(dir, f.name, f.input, f.frames);
        const int probed = ffprobeFrames(path);
        // Makes sure that the file really has the planned length before the player is measured
        // against it.
        ASSERT_EQ(probed, f.frames);
        CheckPlayer* p = openOne(path);
        ASSERT_NE(p, nullptr);
        EXPECT_FALSE(p->Failed());
        EXPECT_EQ(p->StartFrame(), 0);
        EXPECT_EQ(p->StartMs(), 0);
        EXPECT_EQ(p->EndFrame(), probed);
        // Multiplies before dividing and drops the fraction: 45 frames at 30000/1001 fps are
        // 45045000 / 30000 = 1501 ms. The 64-bit type leaves room for the product.
        EXPECT_EQ(p->EndMs(), int64_t(probed) * 1000 * f.fpsDen / f.fpsNum);
        EXPECT_EQ(p->PictureSize(), QSize(f.width, f.height));
        // The window: the picture (centred in 320 when narrower), 92 pixels below it.
        EXPECT_EQ(p->size(), QSize(std::max(320, f.width), f.height + 92));
        // The readout starts 32 pixels below the picture and is 60 high, which makes up the 92
        // extra pixels. For the 160 x 120 file the window is 320 x 212 and the readout begins at
        // 152.
        EXPECT_EQ(p->ReadoutRect(), QRect(0, f.height + 32, std::max(320, f.width), 60));
        EXPECT_EQ(p->windowTitle(), QString::fromStdString(path));
        EXPECT_EQ(p->Picture().size(), QSize(f.width, f.height));
        // There are five fixtures and only four player slots, so each player must go before the
        // next one opens.
        closeAll();
    }
}

TEST(CheckPlayer, SeekShowsThatFrame) {
    kvtest::TempDir dir;
    // Frame N has brightness 10N + 20, so frame 12 is at 140 and a seek that misses by a single
    // frame can be measured.
    const std::string path = makeM1v(dir, "seek.m1v", "-f lavfi -i nullsrc=size=320x240:rate=25 -vf geq=lum='N*10+20':cb=128:cr=128", 20);
    // Every frame is a flat grey of its own (10 levels apart); frame 12 as
    // ffmpeg decodes it.
    const std::string png = dir.file("f12.png");
    // The filter counts frames from 0, as SeekTo() does, so both mean the same picture. The comma
    // is escaped because it would otherwise end the filter.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + path + "' -vf 'select=eq(n\\,12)' -frames:v 1 '" + png + "'"), 0);
    const QImage want = QImage(QString::fromStdString(png)).convertToFormat(QImage::Format_RGB32);
    ASSERT_FALSE(want.isNull());
    CheckPlayer* p = openOne(path);
    ASSERT_NE(p, nullptr);
    // Mean absolute difference per colour channel, on a scale of 0 to 255. It walks the size of
    // the reference picture, so the other picture must be at least as large.
    auto meanDiff = [&want](const QImage& got) {
        int64_t sum = 0;
        for (int y = 0; y < want.height(); ++y)
            for (int x = 0; x < want.width(); ++x) {
                const QRgb a = want.pixel(x, y), b = got.pixel(x, y);
                sum += std::abs(qRed(a) - qRed(b)) + std::abs(qGreen(a) - qGreen(b)) + std::abs(qBlue(a) - qBlue(b));
            }
        return double(sum) / (3.0 * want.width() * want.height());
    };
    p->SeekTo(12);
    EXPECT_EQ(p->CurrentFrame(), 12);
    // Frame 12 at 25 fps begins at 12 x 1000 / 25 = 480 ms.
    EXPECT_EQ(p->CurrentMs(), 480);
    // A small difference is allowed, since the two pictures are converted to RGB by different
    // paths.
    EXPECT_LT(meanDiff(p->Picture()), 2.0);
    p->SeekTo(11);   // the frame before: one step of grey off
    EXPECT_GT(meanDiff(p->Picture()), 6.0);
    p->SeekTo(3);   // backwards
    // Nine frames back is 90 levels darker, so 50 is passed with room to spare. Stepping back is
    // tested because predicted pictures need decoding to start again from an earlier one.
    EXPECT_GT(meanDiff(p->Picture()), 50.0);
    p->SeekTo(12);
    EXPECT_LT(meanDiff(p->Picture()), 2.0);
    p->SeekTo(500);   // clamped to the end
    // The end position is the frame count, 20, one past the last picture, which is number 19.
    EXPECT_EQ(p->CurrentFrame(), 20);
    closeAll();
}

TEST(CheckPlayer, AtMostFourWindowsAndTheCheckEncodesSayWhy) {
    kvtest::TempDir dir;
    const std::string path = makeM1v(dir, "four.m1v", "-f lavfi -i testsrc=size=176x144:rate=25", 5);
    for (int k = 0; k < 4; ++k) ASSERT_NE(openOne(path), nullptr);
    EXPECT_EQ(kv::GetCheckPlayerCount(), 4);
    // Called directly, because openOne() would find no free slot and never make the fifth request.
    kv::OpenCheckPlayer(nullptr, QString::fromStdString(path), 0, 0, nullptr);
    EXPECT_EQ(kv::GetCheckPlayerCount(), 4);
    int windows = 0;
    // Counts the visible windows apart from the slot table, so a fifth window that was opened but
    // not recorded would be noticed.
    for (QWidget* w : QApplication::topLevelWidgets())
        if (w->objectName() == QStringLiteral("TestMCI") && w->isVisible()) ++windows;
    EXPECT_EQ(windows, 4);
    const QString limit = QStringLiteral("The maximum numbers of file to display is 4. Close unnecessary files.");
    {
        setdlgtest::BoxRecorder boxes;
        kv::CAdvancedSettingsDlg adv;
        adv.m_strVideoPath = QStringLiteral("/x.avi");
        adv.Create();
        // The limit must be the only message, although the path names no material made by this
        // test.
        adv.OnCheckEncode();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.lastText(), limit);
        EXPECT_EQ(boxes.boxes[0].type, kv::MB_OK);
        adv.DestroyWindow();
        // The second dialog reports to the same recorder, so its count has to start from zero.
        boxes.clear();
        kv::CSpecialProcessingDlg sp;
        sp.m_bHasVideo = 1;
        sp.m_strVideoPath = QStringLiteral("/x.avi");
        sp.Create();
        sp.OnCheckEncode();
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.lastText(), limit);
        sp.DestroyWindow();
    }
    // Closing one frees its slot for the next.
    kv::CheckPlayerAt(2)->close();
    EXPECT_EQ(kv::GetCheckPlayerCount(), 3);
    EXPECT_EQ(kv::CheckPlayerAt(2), nullptr);
    EXPECT_NE(openOne(path), nullptr);
    EXPECT_EQ(kv::GetCheckPlayerCount(), 4);
    closeAll();
    EXPECT_EQ(kv::GetCheckPlayerCount(), 0);
}

TEST(CheckPlayer, EmptyAndDamagedFilesShowAnErrorInsteadOfDividingByZero) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("empty.m1v"), "");
    // A run of one repeated byte can't contain the 00 00 01 prefix that begins every MPEG start
    // code, so no picture can be found in it.
    kvtest::writeWholeFile(dir.file("junk.m1v"), std::string(5000, '\x5a'));
    // The third name is never written, which covers a file that can't be opened.
    for (const char* name : {"empty.m1v", "junk.m1v", "missing.m1v"}) {
        SCOPED_TRACE(name);
        CheckPlayer* p = openOne(dir.file(name));
        // A file that can't be played still gets a window; Failed() tells the difference. Its
        // length is 0, so play must be refused and a seek must stay at 0.
        ASSERT_NE(p, nullptr);
        EXPECT_TRUE(p->Failed());
        EXPECT_EQ(p->EndFrame(), 0);
        EXPECT_EQ(p->CurrentMs(), 0);
        p->ButtonAction(1000);
        EXPECT_FALSE(p->Playing());
        p->SeekTo(10);
        EXPECT_EQ(p->CurrentFrame(), 0);
        // Grabbing the window runs its paint code, where a length of zero would matter when a
        // position is scaled.
        EXPECT_EQ(p->grab().size(), p->size());   // paints
        closeAll();
    }
}

TEST(CheckPlayer, SoundOpensATimeOnlyWindow) {
    kvtest::TempDir dir;
    const std::string wav = dir.file("guit.wav");
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + kvtest::mediaPath("guit_harmonics.flac") + "' '" + wav + "'"), 0);
    std::string probed;
    kvtest::runCommand("ffprobe -v error -show_entries format=duration -of csv=p=0 '" + wav + "'", &probed);
    CheckPlayer* p = openOne(wav, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_FALSE(p->Failed());
    EXPECT_EQ(p->size(), QSize(320, 72));
    EXPECT_EQ(p->EndFrame(), 0);
    // ffprobe gives the duration in seconds with decimals and the player holds whole milliseconds,
    // so 2 ms are allowed for rounding.
    EXPECT_NEAR(p->EndMs(), std::atof(probed.c_str()) * 1000, 2);
    EXPECT_TRUE(p->Picture().isNull());
    // In a time-only window the seek position is in milliseconds, not frames: 1234 gives 1234 ms
    // while the frame number stays 0.
    p->SeekTo(1234);
    EXPECT_EQ(p->CurrentMs(), 1234);
    EXPECT_EQ(p->CurrentFrame(), 0);
    closeAll();
    // A short sound plays to its end, through an audio output where there is
    // one and on the silent clock otherwise.
    const std::string beep = dir.file("beep.wav");
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=0.4 '" + beep + "'"), 0);
    p = openOne(beep, 1);
    ASSERT_NE(p, nullptr);
    EXPECT_EQ(p->EndMs(), 400);
    // Starting at 100 of 400 ms shows that playback goes on from the place sought, and leaves 300
    // ms to play.
    p->SeekTo(100);
    p->ButtonAction(1000);
    EXPECT_TRUE(p->Playing());
    // Printed for the log only. Whether a machine has an audio output must not decide the test, so
    // both ways are accepted.
    std::printf("sound output: %s\n", p->Sounding() ? "audio device" : "silent clock");
    EXPECT_TRUE(QTest::qWaitFor([p] { return !p->Playing(); }, 10000));
    EXPECT_EQ(p->CurrentMs(), 400);
    // Reaching the end must also stop the sound output, not just the clock.
    EXPECT_FALSE(p->Sounding());
    closeAll();
}

TEST(CheckPlayer, PlayingToTheEndReturnsThePlayButton) {
    kvtest::TempDir dir;
    const std::string path = makeM1v(dir, "play.m1v", "-f lavfi -i testsrc=size=176x144:rate=25", 8);
    CheckPlayer* p = openOne(path);
    ASSERT_NE(p, nullptr);
    p->ButtonAction(1000);
    EXPECT_TRUE(p->Playing());
    EXPECT_TRUE(QTest::qWaitFor([p] { return !p->Playing(); }, 10000));
    EXPECT_EQ(p->CurrentFrame(), 8);
    // Eight frames at 25 fps are 8 x 1000 / 25 = 320 ms.
    EXPECT_EQ(p->CurrentMs(), 320);
    p->ButtonAction(1001);   // go to start
    EXPECT_EQ(p->CurrentFrame(), 0);
    EXPECT_FALSE(p->Playing());
    p->ButtonAction(1002);   // go to end
    EXPECT_EQ(p->CurrentFrame(), 8);
    // Play at the end starts over; stop holds the place.
    p->ButtonAction(1000);
    EXPECT_TRUE(p->Playing());
    // Checked right after the start, before any events run, so the position must have been moved
    // back by the button itself.
    EXPECT_LT(p->CurrentFrame(), 8);
    p->ButtonAction(1000);
    EXPECT_FALSE(p->Playing());
    closeAll();
}

// Answers the save-file dialog with the given paths in turn (empty: cancel).
class FileAnswers {
public:
    // Takes over the process-wide file dialog hook and keeps the one before it, which the
    // destructor puts back. The hook captures this object, so the object must outlive each dialog
    // it answers.
    explicit FileAnswers(std::vector<QString> answers) : answers_(std::move(answers)) {
        previous_ = kv::SetFileDialogHook([this](kv::CFileDialog& d) {
            // Records what the dialog was asked to start with before answering, so a cancelled
            // dialog is recorded too.
            asked.push_back({d.initialDirectory, d.fileName()});
            flags = d.flags();
            ext = d.defaultExtension();
            // Running out of answers counts as a cancel, so code that asks again after a failure
            // comes to an end instead of looping.
            if (next_ >= answers_.size() || answers_[next_].isEmpty()) {
                ++next_;
                return kv::IDCANCEL;
            }
            d.setResult({answers_[next_++]});
            return kv::IDOK;
        });
    }
    ~FileAnswers() { kv::SetFileDialogHook(previous_); }
    std::vector<std::pair<QString, QString>> asked;   // folder, file name
    unsigned flags = 0;
    QString ext;

private:
    std::vector<QString> answers_;
    size_t next_ = 0;
    kv::FileDialogHook previous_;
};

TEST(CheckPlayer, TestFilesAreKeptUnderTheChosenNameOrDeleted) {
    kvtest::TempDir dir;
    const QString folder = QString::fromStdString(dir.path()) + QStringLiteral("/");
    // Each test file holds the same known text, so finding it under another name later proves that
    // the content was moved.
    auto test = [&](const char* name) {
        kvtest::writeWholeFile(dir.file(name), "encoded");
        return folder + QString::fromLatin1(name);
    };
    const QString suggested = folder + QStringLiteral("ColorCheck.m1v");
    {
        // Declined: deleted.
        setdlgtest::BoxRecorder boxes(kv::IDNO);
        const QString t = test("Color(1).m1v");
        // The result is 0 when the file was given up and deleted, and 1 when it was kept.
        EXPECT_EQ(kv::SaveEncodedFile(suggested, t, nullptr), 0);
        EXPECT_FALSE(QFileInfo::exists(t));
        ASSERT_EQ(boxes.boxes.size(), 1u);
        EXPECT_EQ(boxes.lastText(), QStringLiteral("Save an encoded file?"));
        EXPECT_EQ(boxes.boxes[0].caption, QStringLiteral("Quillmark MPEG1 Encoder"));
        EXPECT_EQ(boxes.boxes[0].type, kv::MB_YESNO | kv::MB_ICONQUESTION | kv::MB_SYSTEMMODAL);
    }
    {
        // Saved under a new name: gone from the temporary name; the dialog
        // starts at the suggestion.
        setdlgtest::BoxRecorder boxes(kv::IDYES);
        const QString t = test("Color(2).m1v");
        FileAnswers files({folder + QStringLiteral("kept.m1v")});
        EXPECT_EQ(kv::SaveEncodedFile(suggested, t, nullptr), 1);
        EXPECT_FALSE(QFileInfo::exists(t));
        EXPECT_EQ(kvtest::readWholeFile(dir.file("kept.m1v")), "encoded");
        ASSERT_EQ(files.asked.size(), 1u);
        EXPECT_EQ(files.asked[0].first, folder);
        // The suggested name is offered without its extension, which is passed separately as the
        // default extension.
        EXPECT_EQ(files.asked[0].second, QStringLiteral("ColorCheck"));
        EXPECT_EQ(files.ext, QStringLiteral("m1v"));
        EXPECT_TRUE(files.flags & kv::OFN_OVERWRITEPROMPT);
    }
    {
        // Onto an existing file: replaced.
        setdlgtest::BoxRecorder boxes(kv::IDYES);
        kvtest::writeWholeFile(dir.file("old.m1v"), "old");
        const QString t = test("Color(3).m1v");
        // The hook stands in for the dialog, so no overwrite prompt appears; the move itself has
        // to replace the old content.
        FileAnswers files({folder + QStringLiteral("old.m1v")});
        EXPECT_EQ(kv::SaveEncodedFile(suggested, t, nullptr), 1);
        EXPECT_EQ(kvtest::readWholeFile(dir.file("old.m1v")), "encoded");
    }
    {
        // The test file's own name: kept where it is.
        setdlgtest::BoxRecorder boxes(kv::IDYES);
        const QString t = test("Color(4).m1v");
        // Source and target are the same file here. Clearing the target first, as a replacing move
        // might, would lose the only copy.
        FileAnswers files({t});
        EXPECT_EQ(kv::SaveEncodedFile(suggested, t, nullptr), 1);
        EXPECT_EQ(kvtest::readWholeFile(t.toStdString()), "encoded");
    }
    {
        // A failed move reports it and asks again from the chosen name; the
        // user's file is untouched; cancelled at last: deleted.
        setdlgtest::BoxRecorder boxes(kv::IDYES);
        const QString t = test("Color(5).m1v");
        const QString bad = folder + QStringLiteral("no/such/dir/mine.m1v");
        // The first answer points to a folder that doesn't exist, so the move fails; the second is
        // empty and cancels the repeated dialog.
        FileAnswers files({bad, QString()});
        EXPECT_EQ(kv::SaveEncodedFile(suggested, t, nullptr), 0);
        // The two boxes are the question whether to save and the report of the failed move. The
        // question isn't put again before the second dialog.
        ASSERT_EQ(boxes.boxes.size(), 2u);
        EXPECT_EQ(boxes.boxes[1].text, QStringLiteral("Failed to overwrite. Confirm a file name, then try again."));
        EXPECT_EQ(boxes.boxes[1].type, kv::MB_OK | kv::MB_ICONEXCLAMATION);
        ASSERT_EQ(files.asked.size(), 2u);
        EXPECT_EQ(files.asked[1].first, folder + QStringLiteral("no/such/dir/"));
        EXPECT_EQ(files.asked[1].second, QStringLiteral("mine"));
        EXPECT_FALSE(QFileInfo::exists(t));
    }
}

TEST(CheckPlayer, ClosingATestFileWindowOffersTheFile) {
    kvtest::TempDir dir;
    const std::string path = makeM1v(dir, "Crop(1).m1v", "-f lavfi -i testsrc=size=176x144:rate=25", 5);
    const std::string other = makeM1v(dir, "material.m1v", "-f lavfi -i testsrc=size=176x144:rate=25", 5);
    const QString suggested = QString::fromStdString(dir.file("CropCheck.m1v"));
    // Marked as a test file and given a suggestion, unlike the player opened next, which shows
    // ordinary material.
    CheckPlayer* p = openOne(path, 0, 1, &suggested);
    ASSERT_NE(p, nullptr);
    ASSERT_NE(openOne(other), nullptr);
    {
        setdlgtest::BoxRecorder boxes(kv::IDYES);
        FileAnswers files({suggested});
        p->close();
        EXPECT_EQ(boxes.boxes.size(), 1u);
        EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(path)));
        // The stream must arrive complete under its new name, even though the player had the file
        // open until it closed.
        EXPECT_EQ(ffprobeFrames(suggested.toStdString()), 5);
    }
    // The material's player asks nothing and leaves its file.
    setdlgtest::BoxRecorder boxes(kv::IDNO);
    // Had the player asked, the recorder would have logged it and answered No, and the file would
    // be gone. The empty log and the surviving file together show that it didn't.
    kv::CloseCheckPlayers();
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_TRUE(QFileInfo::exists(QString::fromStdString(other)));
    EXPECT_EQ(kv::GetCheckPlayerCount(), 0);
}

}  // namespace

namespace {

TEST(CheckPlayer, MovingAcrossFileSystemsCopiesThenReplaces) {
    // /dev/shm is a memory file system beside the temporary folder's disk.
    struct stat a {}, b {};
    kvtest::TempDir dir;
    // Two different device numbers are needed: a plain rename can't cross file systems, and only
    // then is the copying path used. Where both folders share one, the test skips.
    if (::stat("/dev/shm", &a) != 0 || ::access("/dev/shm", W_OK) != 0 || ::stat(dir.path().c_str(), &b) != 0 ||
        a.st_dev == b.st_dev)
        GTEST_SKIP() << "no second file system to move across";
    // The process number keeps test runs at the same time from using the same file in the shared
    // folder.
    const std::string from = "/dev/shm/setdlg_move_" + std::to_string(::getpid()) + ".m1v";
    kvtest::writeWholeFile(from, "new");
    kvtest::writeWholeFile(dir.file("target.m1v"), "old");
    EXPECT_TRUE(kv::MoveFileReplacing(QString::fromStdString(from), QString::fromStdString(dir.file("target.m1v"))));
    EXPECT_EQ(kvtest::readWholeFile(dir.file("target.m1v")), "new");
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(from)));
    // A finished move leaves no partial file beside the target.
    EXPECT_FALSE(QFileInfo::exists(QString::fromStdString(dir.file("target.m1v.part"))));
    // A failed copy leaves the user's file as it was.
    EXPECT_FALSE(kv::MoveFileReplacing(QStringLiteral("/dev/shm/setdlg_missing.m1v"),
                                       QString::fromStdString(dir.file("target.m1v"))));
    // The source of the second move doesn't exist, and the target must still hold the content of
    // the first.
    EXPECT_EQ(kvtest::readWholeFile(dir.file("target.m1v")), "new");
}

}  // namespace
