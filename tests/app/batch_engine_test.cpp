// Batches through the Now Encoding dialog, the program's material source and
// the stand-in engine library: one engine run per project, one run for a
// merged batch, and a merged run that its last project can't join.
#include "apptest.h"

#if __has_include("core/encoding_dlg.h") && __has_include("drive_support.h")
#include "batch_fixtures.h"
#include "drive_support.h"
#include "platform/msgbox.h"
#include "windows/batchdlg.h"
#include "windows/batchencode.h"

#include <QApplication>
#include <QPushButton>
#include <dlfcn.h>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

using batchtest::makeProject;
using batchtest::writeProject;

struct Clips {
    kvtest::TempDir dir;
    std::string video = dir.file("clip.avi");
    Clips() { mfx::ffmpeg(mfx::pattern(64, 48, "25", 20) + " -c:v rawvideo -pix_fmt bgr24 '" + video + "'"); }
};

// Runs the batch of the listed projects with the program's encoder; the
// message boxes' texts.
std::vector<std::string> runBatch(const std::vector<QString>& projects, int merge, const QString& log) {
    std::vector<std::string> boxes;
    auto old = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        boxes.push_back(r.text.toStdString());
        return kv::IDOK;
    });
    auto oldQuestion = kv::SetQuestionBoxHook([&](const QString& text, const QString&, uint32_t) {
        boxes.push_back(text.toStdString());
        return 6;   // "All Yes"
    });
    kv::CBatchDlg dlg;
    dlg.m_projects = projects;
    dlg.m_bMerge = merge;
    dlg.m_bLogEnabled = 1;
    dlg.m_strLogPath = log;
    QTimer::singleShot(0, qApp, [&] {
        dlg.Item<QPushButton>(kv::IDC_BATCH_START)->click();
        dlg.EndDialog(kv::IDCANCEL);
    });
    dlg.DoModal();
    kv::SetMessageBoxHook(old);
    kv::SetQuestionBoxHook(oldQuestion);
    return boxes;
}

ProjectRecord videoProject(const std::string& clip, const std::string& out, uint32_t first, uint32_t last) {
    ProjectRecord r = makeProject(0, clip, "", out);
    r.general.start_frame = first;
    r.general.end_frame = last;
    r.general.output_width = 64;
    r.general.output_height = 48;
    return r;
}

TEST(BatchEngineThreaded, EachProjectHasItsOwnEngineRun) {
    static Clips clips;
    kvtest::TempDir dir;
    kvtest::FakeEngineFolder engine("end_after_video 10\n");
    std::vector<QString> list;
    list.push_back(QString::fromStdString(writeProject(dir, "a.prj", videoProject(clips.video, dir.file("a.m1v"), 1, 10))));
    list.push_back(QString::fromStdString(writeProject(dir, "b.prj", videoProject(clips.video, dir.file("b.m1v"), 11, 20))));
    const auto boxes = runBatch(list, 0, QString::fromStdString(dir.file("b.log")));
    EXPECT_EQ(boxes.back(), "Batch file encoding completed.");
    const auto calls = engine.calls();
    EXPECT_EQ(kvtest::callsNamed(calls, "StartEncode").size(), 2u);
    EXPECT_EQ(kvtest::callsNamed(calls, "End"), (std::vector<std::string>{"End(0)", "End(0)"}));
    EXPECT_FALSE(kv::EngineLoadedForRun());
    EXPECT_EQ(kvtest::readWholeFile(dir.file("b.log")),
              list[0].toStdString() + " : Completed.\r\n" + list[1].toStdString() + " : Completed.\r\n");
}

TEST(BatchEngineThreaded, MergedBatchIsOneEngineRun) {
    static Clips clips;
    kvtest::TempDir dir;
    kvtest::FakeEngineFolder engine("end_after_video 18\n");
    std::vector<QString> list;
    list.push_back(QString::fromStdString(writeProject(dir, "a.prj", videoProject(clips.video, dir.file("m.m1v"), 1, 10))));
    list.push_back(QString::fromStdString(writeProject(dir, "b.prj", videoProject(clips.video, dir.file("other.m1v"), 3, 10))));
    const auto boxes = runBatch(list, 1, QString::fromStdString(dir.file("m.log")));
    EXPECT_EQ(boxes.back(), "Batch file encoding completed.");
    const auto calls = engine.calls();
    EXPECT_EQ(kvtest::callsNamed(calls, "InitParam").size(), 1u);
    EXPECT_EQ(kvtest::callsNamed(calls, "StartEncode").size(), 1u);
    size_t taken = 0;
    for (const auto& c : kvtest::callsNamed(calls, "SetVideoData"))
        if (c.size() > 2 && c.substr(c.size() - 2) == "=0") ++taken;
    EXPECT_EQ(taken, 18u);
    EXPECT_EQ(kvtest::callsNamed(calls, "End"), std::vector<std::string>{"End(0)"});
    EXPECT_FALSE(kv::EngineLoadedForRun());
}

TEST(BatchEngineThreaded, MergedRunWhoseLastProjectFailsIsEndedAndFreed) {
    static Clips clips;
    kvtest::TempDir dir;
    kvtest::FakeEngineFolder engine("end_after_video 1000\n");
    std::vector<QString> list;
    list.push_back(QString::fromStdString(writeProject(dir, "a.prj", videoProject(clips.video, dir.file("m.m1v"), 1, 10))));
    list.push_back(QString::fromStdString(writeProject(dir, "b.prj", videoProject(dir.file("gone.avi"), dir.file("x.m1v"), 1, 10))));
    runBatch(list, 1, QString::fromStdString(dir.file("m.log")));
    EXPECT_FALSE(kv::EngineLoadedForRun());
    const auto calls = engine.calls();
    EXPECT_EQ(kvtest::callsNamed(calls, "StartEncode").size(), 1u);
    EXPECT_EQ(kvtest::callsNamed(calls, "SetAbortFlag").size(), 1u);
    EXPECT_EQ(kvtest::callsNamed(calls, "End"), std::vector<std::string>{"End(-1)"});
    EXPECT_EQ(kvtest::readWholeFile(dir.file("m.log")),
              list[0].toStdString() + " : Completed.\r\n" + list[1].toStdString() + " : Failed to open Input Video file.\r\n");
}

TEST(BatchEngineThreaded, JobFilledFromTheProject) {
    ProjectRecord r = makeProject(3, "/m/v.avi", "/m/a.wav", "/o/out.mpg");
    r.general.frame_rate_index = 3;     // 29.97 in the NTSC list: index 5 of the full list
    r.general.audio_bitrate_index = 1;  // 192 in the Video CD list: index 3 of the full list
    r.advanced.add_intra_frame = 0;
    r.forced_intra_count = 1;
    r.forced_intra = {4};
    r.advanced.rate_sync = 1;
    r.special.cropping_on = 1;
    r.special.black_auto = 1;
    r.preset.red = 120;
    kv::BatchEntry e;
    e.record = r;
    e.video.frameRate = 250000;
    kv::CEncodingDlg dlg;
    kv::FillJobFromProject(dlg, 4, 2, QStringLiteral("/p/x.prj"), e, 1, 77);
    const kv::EncodeJob& j = dlg.Job();
    EXPECT_EQ(j.outputType, 3);
    EXPECT_EQ(j.videoCd, 1);
    EXPECT_EQ(j.frameRateIndex, 5);
    EXPECT_EQ(j.audioBitrateIndex, 3);
    EXPECT_EQ(j.rateConversionSync, 0);   // system and Video CD types
    EXPECT_TRUE(j.forcedIntra.empty());    // "Add Intra Frame" off
    EXPECT_EQ(j.special[0], 1u);
    EXPECT_EQ(j.special[11], 1u);
    EXPECT_EQ(j.preset.red, 120);
    EXPECT_EQ(j.legacyCropMode, 0);
    EXPECT_EQ(j.batchMode, 1);
    EXPECT_EQ(j.batchTotal, 4u);
    EXPECT_EQ(j.batchIndex, 2u);
    EXPECT_EQ(j.merge, 1);
    EXPECT_EQ(j.mergedFrameTotal, 77u);
    EXPECT_EQ(j.projectName, "/p/x.prj");
    // A video project whose material runs at another rate keeps its sync.
    e.record.general.output_type = 0;
    e.record.general.frame_rate_index = 5;
    e.record.advanced.add_intra_frame = 1;
    kv::CEncodingDlg dlg2;
    kv::FillJobFromProject(dlg2, 1, 1, QStringLiteral("/p/x.prj"), e, 0, 0);
    EXPECT_EQ(dlg2.Job().rateConversionSync, 1);
    EXPECT_EQ(dlg2.Job().forcedIntra, std::vector<uint32_t>{4});
    EXPECT_EQ(dlg2.Job().audioBitrateIndex, 1);
}

// ---------------------------------------------------------------- the real engine

bool engineCanEncode() {
    void* module = kv::LoadEngine(1);
    if (module == nullptr) return false;
    const bool ok = dlsym(module, "VelaMpegStartEncode") != nullptr && dlsym(module, "VelaMpegSetVideoData") != nullptr;
    kv::FreeEngine(module);
    return ok;
}

double durationOf(const std::string& path) {
    const std::string d = mfx::ffprobeValue(path, "-show_entries format=duration");
    return d.empty() ? 0.0 : std::stod(d);
}

// Video CD (PAL) projects of 3 seconds of tree.avi each, with drums.
ProjectRecord realProject(const std::string& wav, const std::string& out, uint32_t first) {
    ProjectRecord r = makeProject(4, kvtest::mediaPath("tree.avi"), wav, out);
    r.general.start_frame = first;
    r.general.end_frame = first + 44;   // 45 frames of the 15 fps material
    return r;
}

TEST(BatchRealEngineThreaded, ProjectsOneAfterAnotherAndMergedDecode) {
    kv::SetEngineFolder(std::string());
    kv::SetProgramMmxFlag(1);
    if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
    kvtest::TempDir dir;
    const std::string wav = dir.file("drums.wav");
    ASSERT_TRUE(mfx::ffmpeg("-i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t 12 -ar 44100 -ac 2 -c:a pcm_s16le '" + wav + "'"));
    std::vector<QString> list;
    list.push_back(QString::fromStdString(writeProject(dir, "a.prj", realProject(wav, dir.file("a.mpg"), 1))));
    list.push_back(QString::fromStdString(writeProject(dir, "b.prj", realProject(wav, dir.file("b.mpg"), 100))));
    auto checkStream = [&](const std::string& out) {
        std::string log;
        EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + out +
                                     "' -map 0:v -f null - 2>&1", &log), 0) << log;
        // The sound as the stream carries it, whole: nothing follows its
        // last frame, so every byte must decode.
        const std::string mp2 = out + ".mp2";
        ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + out + "' -map 0:a -c copy -f mp2 '" + mp2 + "'"), 0);
        ASSERT_FALSE(kvtest::readWholeFile(mp2).empty());
        EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -err_detect crccheck -i '" + mp2 +
                                     "' -f null - 2>&1", &log), 0) << log;
        EXPECT_EQ(kvtest::runCommand("mpg123 -q -t --resync-limit 0 '" + mp2 + "' 2>&1", &log), 0) << log;
        EXPECT_EQ(kvtest::runCommand("mpeg2dec -o null '" + out + "' 2>&1", &log), 0) << log;
        EXPECT_EQ(kvtest::runCommand("cd '" + dir.path() + "' && vcdimager -t vcd2 -c v.cue -b v.bin '" + out + "' 2>&1", &log), 0)
            << log;
    };

    auto boxes = runBatch(list, 0, QString::fromStdString(dir.file("one.log")));
    EXPECT_EQ(boxes.back(), "Batch file encoding completed.");
    for (const char* name : {"a.mpg", "b.mpg"}) {
        SCOPED_TRACE(name);
        checkStream(dir.file(name));
        EXPECT_NEAR(durationOf(dir.file(name)), 3.0, 0.25);
    }

    boxes = runBatch(list, 1, QString::fromStdString(dir.file("merged.log")));
    EXPECT_EQ(boxes.back(), "Batch file encoding completed.");
    SCOPED_TRACE("merged");
    checkStream(dir.file("a.mpg"));
    EXPECT_NEAR(durationOf(dir.file("a.mpg")), durationOf(dir.file("b.mpg")) * 2, 0.25);
    EXPECT_FALSE(kv::EngineLoadedForRun());
}

TEST(BatchRealEngineThreaded, MergedRunWhoseFirstSoundEndsEarlyEnds) {
    // The first project is an mp4 whose AAC sound ends a second and more
    // before its pictures: silence makes up the rest of its seconds before the
    // next project's sound, and the merged run ends with sound for all its
    // pictures.
    kv::SetEngineFolder(std::string());
    kv::SetProgramMmxFlag(1);
    if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
    kvtest::TempDir dir;
    const std::string wav = dir.file("drums.wav"), clip = dir.file("clip.mp4"), out = dir.file("merged.mpg");
    ASSERT_TRUE(mfx::ffmpeg("-i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t 4 -ar 44100 -ac 2 -c:a pcm_s16le '" + wav + "'"));
    ASSERT_TRUE(mfx::ffmpeg("-t 3 -i '" + kvtest::mediaPath("tree.avi") + "' -t 1.5 -i '" +
                            kvtest::mediaPath("ambi_piano.flac") + "' -map 0:v -s 160x120 -c:v mpeg4 -q:v 5 -map 1:a -c:a aac '" +
                            clip + "'"));
    ProjectRecord shortSound = realProject(clip, out, 1);
    batchtest::setPath(shortSound.video_path, clip);
    const std::vector<QString> list = {QString::fromStdString(writeProject(dir, "a.prj", shortSound)),
                                       QString::fromStdString(writeProject(dir, "b.prj", realProject(wav, out, 1)))};
    // A hang guard far beyond the encode's seconds: a stuck run is aborted.
    QTimer guard;
    guard.setSingleShot(true);
    QObject::connect(&guard, &QTimer::timeout, qApp, [] {
        if (auto* run = dynamic_cast<kv::CEncodingDlg*>(QApplication::activeModalWidget()))
            run->Item<QPushButton>(kv::IDCANCEL)->click();
    });
    guard.start(120000);
    const auto boxes = runBatch(list, 1, QString::fromStdString(dir.file("merged.log")));
    guard.stop();
    ASSERT_FALSE(boxes.empty());
    EXPECT_EQ(boxes.back(), "Batch file encoding completed.");
    std::string log;
    EXPECT_EQ(kvtest::runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + out + "' -f null - 2>&1", &log), 0)
        << log;
    EXPECT_GE(kvtest::layerTwoSeconds(out, 44100), 5.9);   // two projects of 3 s of pictures each
    EXPECT_FALSE(kv::EngineLoadedForRun());
}

}  // namespace
#endif
