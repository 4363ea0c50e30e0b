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
        EXPECT_EQ(runCommand("ffmpeg -v error -xerror -err_detect +bitstream+buffer+explode -i '" + out +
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
