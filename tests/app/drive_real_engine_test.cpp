// Encodes of real material through the real engine, checked by real decoders.
// They need the engine's run control and coders; without them they skip.
#include "drive_support.h"

#include "core/output_check.h"

#include <dlfcn.h>
#include <sys/stat.h>
#include <QPushButton>
#include <QTimer>
#include <gtest/gtest.h>

using namespace kvtest;

namespace {

bool engineCanEncode() {
    void* module = kv::LoadEngine(1);
    if (module == nullptr) return false;
    const bool ok = dlsym(module, "VelaMpegStartEncode") != nullptr && dlsym(module, "VelaMpegSetVideoData") != nullptr;
    kv::FreeEngine(module);
    return ok;
}

void fillRealJob(kv::EncodeJob& j, int type, const std::string& out, const std::string& wav) {
    fillJob(j, type, out);
    j.videoPath = mediaPath("tree.avi");
    j.audioPath = wav;
    j.startFrame = 1;
    j.endFrame = 45;                               // 3 s of the 15 fps material
    j.width = 352;
    j.height = type == 4 ? 288 : 240;
    j.frameRateIndex = type == 4 ? 4 : 5;          // 25 or 29.97 fps
    j.audioBitrateIndex = type >= 3 ? 4 : 3;       // 224 kbit/s on Video CD
    j.batchMode = 1;                               // no questions
}

}  // namespace

TEST(DriveRealEngineThreaded, EncodesOfRealMaterialDecodeCleanly) {
    kv::SetEngineFolder(std::string());
    kv::SetProgramMmxFlag(1);
    if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
    TempDir dir;
    const std::string wav = dir.file("drums.wav");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + mediaPath("loop_amen_full.flac") +
                         "' -t 3.5 -c:a pcm_s16le '" + wav + "'"), 0);
    const char* names[5] = {"v.m1v", "a.mp2", "s.mpg", "ntsc.mpg", "pal.mpg"};
    for (int type = 0; type < 5; ++type) {
        SCOPED_TRACE(type);
        const std::string out = dir.file(names[type]);
        kv::CEncodingDlg dlg;
        fillRealJob(dlg.Job(), type, out, wav);
        ASSERT_EQ(dlg.DoModal(), 500);
        std::string log;
        EXPECT_EQ(runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + out +
                             "' -f null -", &log), 0) << log;
        if (type != 1) {
            EXPECT_EQ(runCommand("mpeg2dec -o null '" + out + "'", &log), 0) << log;
        }
        if (type != 0) {
            std::string mp2 = out;
            if (type >= 2) {
                mp2 = out + ".mp2";
                ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + out + "' -map 0:a -c copy -f mp2 '" + mp2 + "'"), 0);
            }
            EXPECT_EQ(runCommand("mpg123 -q -t '" + mp2 + "'", &log), 0) << log;
        }
        if (type >= 3) {
            EXPECT_EQ(runCommand("cd '" + dir.path() + "' && vcdimager -t vcd2 -c " + names[type] + ".cue -b " +
                                 names[type] + ".bin '" + out + "'", &log), 0) << log;
        }
    }
}

TEST(DriveRealEngineThreaded, AbortedSystemStreamIsRepairedIntoAPlayableFile) {
    kv::SetEngineFolder(std::string());
    kv::SetProgramMmxFlag(1);
    if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
    TempDir dir;
    const std::string wav = dir.file("drums.wav");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + mediaPath("loop_amen_full.flac") + "' -c:a pcm_s16le '" + wav + "'"), 0);
    const std::string out = dir.file("cut.mpg");
    kv::CEncodingDlg dlg;
    fillRealJob(dlg.Job(), 3, out, wav);
    dlg.Job().endFrame = 444;
    // Abort once the engine has written some packs.
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, &dlg, [&] {
        struct stat st;
        if (::stat(out.c_str(), &st) == 0 && st.st_size > 200000) {
            poll.stop();
            dlg.Item<QPushButton>(kv::IDCANCEL)->click();
        }
    });
    poll.start(20);
    ASSERT_EQ(dlg.DoModal(), 501);
    EXPECT_EQ(FinishSystemStream(out, 3), 1);
    std::string log;
    EXPECT_EQ(runCommand("ffmpeg -v error -xerror -i '" + out + "' -f null -", &log), 0) << log;
}

// Sound read through the media road that ends a block or more before the
// pictures: the engine gets silence up to the last block the pictures need,
// and the run ends. One road per test, each made small at test time.
struct ShortSoundRoad {
    const char* name;
    const char* picturesFile;
    const char* soundFile;
    const char* soundCodec;   // for the sound file, or beside the pictures in one file
};

void PrintTo(const ShortSoundRoad& road, std::ostream* os) { *os << road.name; }

class DriveRealEngineShortSound : public ::testing::TestWithParam<ShortSoundRoad> {};

TEST_P(DriveRealEngineShortSound, EndsAndDecodesForSystemAndVideoCd) {
    const ShortSoundRoad& road = GetParam();
    kv::SetEngineFolder(std::string());
    kv::SetProgramMmxFlag(1);
    if (!engineCanEncode()) GTEST_SKIP() << "the engine's run control is not part of this build yet";
    TempDir dir;
    // 2.2 s of pictures (33 frames of the 15 fps footage), 1.5 s of sound.
    const std::string pictures = "-t 2.2 -i '" + mediaPath("tree.avi") + "' ";
    const std::string sound = "-t 1.5 -i '" + mediaPath("ambi_piano.flac") + "' ";
    const std::string video = "-map 0:v -s 160x120 -c:v mpeg4 -q:v 5 ";
    const std::string picturesPath = dir.file(road.picturesFile), soundPath = dir.file(road.soundFile);
    const std::string codec = std::string("-c:a ") + road.soundCodec + " ";
    if (picturesPath == soundPath) {
        ASSERT_EQ(runCommand("ffmpeg -v error -y " + pictures + sound + video + "-map 1:a " + codec + "'" +
                             picturesPath + "'"), 0);
    } else {
        ASSERT_EQ(runCommand("ffmpeg -v error -y " + pictures + video + "'" + picturesPath + "'"), 0);
        ASSERT_EQ(runCommand("ffmpeg -v error -y " + sound + codec + "'" + soundPath + "'"), 0);
    }
    for (int type : {2, 3}) {
        SCOPED_TRACE(type == 2 ? "MPEG-1 System" : "Video CD");
        const std::string out = dir.file("out" + std::to_string(type) + ".mpg");
        kv::CEncodingDlg dlg;
        fillRealJob(dlg.Job(), type, out, soundPath);
        dlg.Job().videoPath = picturesPath;
        dlg.Job().endFrame = 33;
        // A hang guard, far beyond the seconds the encode takes: a stuck
        // run is aborted and the test fails instead of waiting for ever.
        QTimer::singleShot(120000, &dlg, [&] { dlg.Item<QPushButton>(kv::IDCANCEL)->click(); });
        ASSERT_EQ(dlg.DoModal(), 500);
        std::string log;
        EXPECT_EQ(runCommand(std::string(kvtest::kFfmpegDecodeCheck) + " -i '" + out + "' -f null - 2>&1", &log), 0)
            << log;
        // Sound for the whole picture run, the missing part silent.
        EXPECT_GE(layerTwoSeconds(out, 44100), 2.1);
    }
}

INSTANTIATE_TEST_SUITE_P(Roads, DriveRealEngineShortSound,
                         ::testing::Values(ShortSoundRoad{"Mp4Aac", "c.mp4", "c.mp4", "aac"},
                                           ShortSoundRoad{"MovAac", "c.mov", "c.mov", "aac"},
                                           ShortSoundRoad{"MkvVorbis", "c.mkv", "c.mkv", "libvorbis"},
                                           ShortSoundRoad{"Flac", "v.mp4", "s.flac", "flac"},
                                           ShortSoundRoad{"Mp3", "v.mp4", "s.mp3", "libmp3lame"}),
                         [](const ::testing::TestParamInfo<ShortSoundRoad>& i) { return std::string(i.param.name); });
