// A real encode started from the main dialog: material made with ffmpeg, the
// program's material source, the Now Encoding dialog and the engine library;
// ffmpeg must decode the stream cleanly.
#include "apptest.h"
#include "core/engine_loader.h"
#include "material_fixtures.h"
#include "platform/msgbox.h"
#include "windows/encoderdlg.h"

#include <QComboBox>
#include <QFileInfo>
#include <gtest/gtest.h>

#include <dlfcn.h>

namespace {

// The engine build runs encodes once its run control is part of it.
bool engineCanEncode() {
    void* module = kv::LoadEngine(1);
    if (module == nullptr) return false;
    const bool ok = dlsym(module, "VelaMpegStartEncode") != nullptr && dlsym(module, "VelaMpegSetVideoData") != nullptr;
    kv::FreeEngine(module);
    return ok;
}

struct Recorder {
    std::vector<std::string> texts;
    kv::MessageBoxHook previous;
    Recorder() {
        previous = kv::SetMessageBoxHook([this](const kv::MessageBoxRequest& r) {
            texts.push_back(r.text.toStdString());
            return kv::IDOK;
        });
    }
    ~Recorder() { kv::SetMessageBoxHook(previous); }
};

bool decodesCleanly(const std::string& path, std::string* log) {
    return kvtest::runCommand("ffmpeg -nostdin -v error -xerror -err_detect +bitstream+buffer+explode -i '" + path +
                                  "' -f null - 2>&1",
                              log) == 0 &&
           log->empty();
}

TEST(MainDialogThreaded, VideoCdAndVideoEncodesFromTheDialogDecodeCleanly) {
    kvtest::TempDir dir;
    const std::string clip = dir.file("clip.avi");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i testsrc2=size=352x288:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100"
                            " -t 2 -ac 2 -c:v mjpeg -q:v 3 -c:a pcm_s16le '" + clip + "'"));
    kv::SetMaterialProbes(nullptr);
    std::unique_ptr<QSettings>(kv::OpenSettingsStore())->clear();
    {
        kv::SettingsMirror m;
        kv::SetDefaultSettings(m);
        m.outputType = 2;
        m.identicalFiles = 1;
        std::unique_ptr<QSettings> s(kv::OpenSettingsStore());
        kv::WriteSettings(*s, m);
    }
    kv::SetEngineFolder(std::string());
    const bool canEncode = engineCanEncode();
    for (int type : {4, 0}) {
        Recorder boxes;
        kv::CEncoderDlg dlg;
        ASSERT_TRUE(kvtest::activate(dlg));
        auto* combo = dlg.Item<QComboBox>(kv::IDC_TYPE);
        combo->setFocus();
        combo->setCurrentIndex(type);
        dlg.SendNotify(kv::IDC_TYPE, kv::CBN_SELCHANGE);
        dlg.SetVideoFile(QString::fromStdString(clip), false);
        dlg.OnUseIdenticalFiles();
        ASSERT_TRUE(boxes.texts.empty()) << boxes.texts[0];
        const std::string out = dir.file(type == 4 ? "clip.mpg" : "clip.m1v");
        ASSERT_EQ(dlg.OutputPath().toStdString(), out);
        dlg.OnStartEncoding();
        if (!canEncode) {
            // An engine without its run control: the encode ends at once.
            EXPECT_EQ(boxes.texts, std::vector<std::string>{"Appropriate Libraries are not installed correctly."});
            dlg.DestroyWindow();
            continue;
        }
        EXPECT_EQ(boxes.texts, std::vector<std::string>{"Encoding completed."}) << type;
        ASSERT_TRUE(QFileInfo::exists(QString::fromStdString(out)));
        EXPECT_GT(QFileInfo(QString::fromStdString(out)).size(), 10000);
        std::string log;
        EXPECT_TRUE(decodesCleanly(out, &log)) << log;
        const std::string frames = mfx::ffprobeValue(out, "-select_streams v:0 -count_frames -show_entries stream=nb_read_frames");
        EXPECT_EQ(frames, "50") << type;
        dlg.DestroyWindow();
    }
    if (!canEncode) GTEST_SKIP() << "the engine's run control is not part of this build yet";
}

}  // namespace
