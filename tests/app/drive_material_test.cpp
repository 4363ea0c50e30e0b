// The encode over the program's own material source and real material, fed
// to the recording stand-in engine.
#include "drive_support.h"

#include <gtest/gtest.h>

using namespace kvtest;

TEST(DriveMaterialThreaded, RealPicturesAndSoundReachTheEngine) {
    TempDir media;
    const std::string wav = media.file("drums.wav");
    ASSERT_EQ(runCommand("ffmpeg -v error -y -i '" + mediaPath("loop_amen_full.flac") +
                         "' -t 3.5 -c:a pcm_s16le '" + wav + "'"), 0);
    struct Case { int type; const char* behaviour; size_t pictures; size_t blocks; };
    const Case cases[] = {
        // 30 frames at 15 fps shown at 29.97 fps by time: 59 pictures.
        {0, "end_after_video 59\n", 59, 0},
        // 3.5 s of sound: four one-second blocks, the last one half silent.
        {1, "end_after_audio 4\n", 0, 4},
        // Both: the blocks that cover 30 frames of a 14.9999 fps material.
        {2, "end_after_video 59\nend_after_audio 3\n", 59, 3},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.type);
        TempDir out;
        FakeEngineFolder engine(c.behaviour);
        kv::CEncodingDlg dlg;
        kv::EncodeJob& j = dlg.Job();
        fillJob(j, c.type, out.file("out"));
        j.videoPath = mediaPath("tree.avi");
        j.audioPath = wav;
        j.startFrame = 1;
        j.endFrame = 30;
        j.frameRateIndex = 5;
        const int result = dlg.DoModal();
        EXPECT_EQ(result, 500);
        const auto calls = engine.calls();
        const auto pictures = callsNamed(calls, "SetVideoData");
        const auto blocks = callsNamed(calls, "SetAudioData");
        EXPECT_EQ(pictures.size(), c.pictures);
        EXPECT_EQ(blocks.size(), c.blocks);
        for (const auto& p : pictures) ASSERT_EQ(p.rfind("SetVideoData(320x240,", 0), 0u) << p;
        if (c.type == 1) {
            const std::string a = engine.audio();
            ASSERT_EQ(a.size(), 4u * 176400);
            size_t loud = 0;
            for (size_t k = 0; k < 3 * 176400; k += 2) loud += a[k] != 0 || a[k + 1] != 0;
            EXPECT_GT(loud, 3u * 176400 / 4);   // real sound, not silence
            for (size_t k = 3 * 176400 + 88200 + 64; k < a.size(); ++k) ASSERT_EQ(a[k], 0) << k;
        }
    }
}
