// The main dialog driven by control id: output types and their defaults,
// materials, output names, every check with its message, the encode's job,
// projects, Exit and the close box.
#include "apptest.h"
#include "material_fixtures.h"
#include "core/encoder_app.h"
#include "core/material_source.h"
#include "core/settings.h"
#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/filedialog.h"
#include "platform/msgbox.h"
#include "windows/batchdlg.h"
#include "windows/encoderdlg.h"
#include "windows/showmessage.h"
#include "windows/vbvsize.h"

#include <QComboBox>
#include <QDir>
#include <QFile>
#include <QLineEdit>
#include <QPushButton>
#include <QCheckBox>
#include <QElapsedTimer>
#include <QTimer>
#include <QRadioButton>
#include <gtest/gtest.h>

#include <map>
#include <memory>

namespace {

using kv::CEncoderDlg;

// Materials the fake probes know: path -> facts.
std::map<std::string, kv::VideoFacts>& videoMaterials() {
    static std::map<std::string, kv::VideoFacts> m;
    return m;
}
std::map<std::string, kv::AudioFacts>& audioMaterials() {
    static std::map<std::string, kv::AudioFacts> m;
    return m;
}
int g_lastError = 1;
bool fakeVideo(const std::string& path, kv::VideoFacts& f) {
    auto it = videoMaterials().find(path);
    if (it == videoMaterials().end()) return false;
    f = it->second;
    return true;
}
bool fakeAudio(const std::string& path, kv::AudioFacts& f) {
    auto it = audioMaterials().find(path);
    if (it == audioMaterials().end()) return false;
    f = it->second;
    return true;
}
int fakeError() { return g_lastError; }
const kv::MaterialProbes kFakeProbes{fakeVideo, fakeAudio, fakeError};

// Every test: fresh settings store, fake probes, recorded message boxes.
class MainDialog : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<QSettings>(kv::OpenSettingsStore())->clear();
        videoMaterials().clear();
        audioMaterials().clear();
        g_lastError = 1;
        kv::SetMaterialProbes(&kFakeProbes);
        previous_ = kv::SetMessageBoxHook([this](const kv::MessageBoxRequest& r) {
            boxes.push_back(r);
            return answer;
        });
    }
    void TearDown() override {
        kv::SetMessageBoxHook(previous_);
        kv::SetMaterialProbes(nullptr);
    }
    // Stores settings before the dialog loads them.
    void store(const std::function<void(kv::SettingsMirror&)>& change) {
        kv::SettingsMirror m;
        kv::SetDefaultSettings(m);
        change(m);
        std::unique_ptr<QSettings> s(kv::OpenSettingsStore());
        kv::WriteSettings(*s, m);
    }
    kv::SettingsMirror stored() {
        kv::SettingsMirror m;
        std::unique_ptr<QSettings> s(kv::OpenSettingsStore());
        kv::ReadSettings(*s, m);
        return m;
    }
    // The user picks an output type in the combo.
    static void chooseType(CEncoderDlg& dlg, int type) {
        auto* combo = dlg.Item<QComboBox>(kv::IDC_TYPE);
        combo->setFocus();
        combo->setCurrentIndex(type);
        dlg.SendNotify(kv::IDC_TYPE, kv::CBN_SELCHANGE);
    }
    std::vector<std::string> texts() const {
        std::vector<std::string> t;
        for (const auto& b : boxes) t.push_back(b.text.toStdString());
        return t;
    }
    std::vector<kv::MessageBoxRequest> boxes;
    int answer = kv::IDOK;

private:
    kv::MessageBoxHook previous_;
};

TEST_F(MainDialog, TypeSwitchingAppliesTheVideoCdDefaultsAndMapsBack) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 0;
        m.frameRateIndex = 4;   // 25 fps
        m.videoKbps = 3000;
        m.width = 320;
        m.height = 240;
        m.gopPreset = 2;
        m.gopSize = 12;
        m.gopN = 12;
        m.gopM = 3;
        m.sampleRateIndex = 2;
        m.channelIndex = 0;
        m.audioBitrateIndex = 1;
        m.pelAspect = 0;
    });
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    const kv::SettingsMirror& s = dlg.Settings();
    EXPECT_EQ(dlg.OutputType(), 0);
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_SAMPLE_RATE));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_WIDTH));
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_FRAME_RATE).toStdString(), "25");

    chooseType(dlg, 3);
    EXPECT_EQ(s.frameRateIndex, 3);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_FRAME_RATE).toStdString(), "29.97");
    EXPECT_EQ(dlg.Item<kv::CTableComboBox>(kv::IDC_FRAME_RATE)->GetCount(), 4);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_KBPS).toStdString(), "1150");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_WIDTH).toStdString(), "352");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_HEIGHT).toStdString(), "240");
    EXPECT_EQ(std::make_tuple(s.gopPreset, s.gopSize, s.gopN, s.gopM), std::make_tuple(0, 15, 15, 3));
    EXPECT_EQ(std::make_tuple(s.vbvManual, s.vbvSizeKB, s.pelAspect, s.rateConversionSync), std::make_tuple(0, 40, 1, 0));
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_SAMPLE_RATE).toStdString(), "44100");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_CHANNEL).toStdString(), "Stereo");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_KBPS).toStdString(), "224");
    EXPECT_EQ(s.audioPadding, 1);
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_WIDTH));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_HEIGHT));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_SAMPLE_RATE));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_SAMPLE_RATE_LABEL));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_CHANNEL));

    chooseType(dlg, 4);
    EXPECT_EQ(s.frameRateIndex, 1);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_FRAME_RATE).toStdString(), "25");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_HEIGHT).toStdString(), "288");
    EXPECT_EQ(s.pelAspect, 3);

    chooseType(dlg, 0);
    EXPECT_EQ(s.frameRateIndex, 4);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_FRAME_RATE).toStdString(), "25");
    EXPECT_EQ(s.audioBitrateIndex, 4);   // 224 kbit/s in the full list
    EXPECT_EQ(s.audioPadding, 0);
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_WIDTH));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_AUDIO_KBPS));
    EXPECT_TRUE(dlg.GetDlgItemText(kv::IDC_AUDIO_KBPS).isEmpty());
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_ADVANCED));

    chooseType(dlg, 1);
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_START));
    EXPECT_TRUE(dlg.GetDlgItemText(kv::IDC_START).isEmpty());
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_ADVANCED));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_SAMPLE_RATE));
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_KBPS).toStdString(), "224");
    EXPECT_TRUE(boxes.empty());
    dlg.DestroyWindow();
}

TEST_F(MainDialog, FrameRatesMapWhenLeavingTheVideoCdTypes) {
    // (Video CD type, index chosen there, index in the full list afterwards)
    const struct {
        int vcd, chosen, full;
    } cases[] = {
        {4, 0, 2}, {4, 1, 4}, {3, 0, 0}, {3, 1, 1}, {3, 2, 2}, {3, 3, 5},
    };
    for (const auto& c : cases) {
        store([](kv::SettingsMirror& m) { m.outputType = 2; });
        CEncoderDlg dlg;
        ASSERT_TRUE(kvtest::activate(dlg));
        chooseType(dlg, c.vcd);
        auto* rate = dlg.Item<kv::CTableComboBox>(kv::IDC_FRAME_RATE);
        rate->setFocus();
        rate->setCurrentIndex(c.chosen);
        dlg.SendNotify(kv::IDC_FRAME_RATE, kv::CBN_SELCHANGE);
        chooseType(dlg, 2);
        EXPECT_EQ(dlg.Settings().frameRateIndex, c.full) << c.vcd << " " << c.chosen;
        dlg.DestroyWindow();
    }
}

TEST_F(MainDialog, MonoCapsTheAudioBitRateLists) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.channelIndex = 1;
        m.audioBitrateIndex = 5;   // 384 stereo
    });
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    auto* channel = dlg.Item<kv::CTableComboBox>(kv::IDC_CHANNEL);
    channel->setFocus();
    channel->setCurrentIndex(0);
    dlg.SendNotify(kv::IDC_CHANNEL, kv::CBN_SELCHANGE);
    EXPECT_EQ(dlg.Settings().audioBitrateIndex, 3);
    EXPECT_EQ(dlg.Item<kv::CTableComboBox>(kv::IDC_AUDIO_KBPS)->GetCount(), 4);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_KBPS).toStdString(), "192");
    chooseType(dlg, 3);   // stereo again, 224
    channel->setFocus();
    channel->setCurrentIndex(0);
    dlg.SendNotify(kv::IDC_CHANNEL, kv::CBN_SELCHANGE);
    EXPECT_EQ(dlg.Settings().audioBitrateIndex, 1);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_KBPS).toStdString(), "192");
    dlg.DestroyWindow();
}

TEST_F(MainDialog, MaterialFrameRateSelectsTheTypesRate) {
    const struct {
        int type;
        uint32_t rate;
        int index;
    } cases[] = {
        {0, 100000, 0}, {0, 150000, 1}, {0, 239760, 2}, {0, 240000, 3}, {2, 250000, 4}, {2, 299700, 5},
        {2, 300000, 6}, {0, 500000, 7}, {0, 599400, 8}, {0, 600000, 9}, {0, 125000, 6}, {2, 120000, 6},
        {3, 239760, 2}, {3, 100000, 0}, {3, 150000, 1}, {3, 250000, 3}, {3, 299700, 3},
        {4, 239760, 0}, {4, 250000, 1}, {4, 299700, 1},
    };
    for (const auto& c : cases) {
        store([&](kv::SettingsMirror& m) { m.outputType = c.type; });
        videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, c.rate, 320, 240};
        boxes.clear();
        CEncoderDlg dlg;
        dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
        EXPECT_EQ(dlg.Settings().frameRateIndex, c.index) << c.type << " " << c.rate;
        EXPECT_EQ(dlg.Item<kv::CTableComboBox>(kv::IDC_FRAME_RATE)->GetCurSel(), c.index);
        // The 10 and 15 fps GOPs are forced with their message.
        const int32_t fps = kv::FrameRateIndexToValue(c.index, c.type);
        if (fps == 100000) {
            EXPECT_EQ(texts(), std::vector<std::string>{"GOP Sequence is fixed to 15-15-3(For 10fps only)."});
            EXPECT_EQ(std::make_tuple(dlg.Settings().gopPreset, dlg.Settings().gopSize, dlg.Settings().gopN,
                                      dlg.Settings().gopM),
                      std::make_tuple(7, 15, 15, 3));
        } else if (fps == 150000) {
            EXPECT_EQ(texts(), std::vector<std::string>{"GOP Sequence is fixed to 30-30-2(For 15fps only)."});
            EXPECT_EQ(dlg.Settings().gopPreset, 8);
        } else {
            EXPECT_TRUE(boxes.empty()) << c.type << " " << c.rate;
        }
        dlg.DestroyWindow();
    }
}

TEST_F(MainDialog, VideoMaterialSetsRangeFactsAndSize) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 0;
        m.width = 320;
        m.height = 240;
    });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{125, 299700, 176, 144};
    CEncoderDlg dlg;
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_PATH).toStdString(), "/m/clip.avi");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_FRAMES).toStdString(), "125");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_FPS).toStdString(), "29.97");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_WIDTH).toStdString(), "176");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_HEIGHT).toStdString(), "144");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_START).toStdString(), "1");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_END).toStdString(), "125");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_WIDTH).toStdString(), "176");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_HEIGHT).toStdString(), "144");
    uint32_t low = 0, high = 0;
    dlg.Item<kv::CNumEdit>(kv::IDC_START)->GetRange(&low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(1u, 124u));
    dlg.Item<kv::CNumEdit>(kv::IDC_END)->GetRange(&low, &high);
    EXPECT_EQ(std::make_pair(low, high), std::make_pair(2u, 125u));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_PREVIEW));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_PREVIEW_VIDEO));
    EXPECT_TRUE(boxes.empty());

    // A size that fails: one box naming the width and height failures.
    videoMaterials()["/m/odd.avi"] = kv::VideoFacts{50, 250000, 100, 1100};
    dlg.SetVideoFile(QStringLiteral("/m/odd.avi"), false);
    EXPECT_EQ(texts(), std::vector<std::string>{"Video Width must be multiples of 16.Video Height is out of range (64 - 1024)."});
    EXPECT_EQ(dlg.Settings().width, 176);
    EXPECT_EQ(dlg.Settings().height, 144);
    EXPECT_EQ(boxes[0].type, unsigned(kv::MB_ICONEXCLAMATION));
    dlg.DestroyWindow();
}

TEST_F(MainDialog, FailedProbesSayWhyAndClearTheMaterial) {
    store([](kv::SettingsMirror& m) { m.outputType = 2; });
    CEncoderDlg dlg;
    g_lastError = 1;
    dlg.SetVideoFile(QStringLiteral("/m/none.avi"), false);
    g_lastError = 8;
    dlg.SetVideoFile(QStringLiteral("/m/nocodec.avi"), false);
    dlg.SetAudioFile(QStringLiteral("/m/nocodec.wav"), false);
    g_lastError = 1;
    dlg.SetVideoFile(QStringLiteral("/m/sound.wav"), true);
    dlg.SetAudioFile(QStringLiteral("/m/pictures.avi"), true);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Opening /m/none.avi failed.", "No codec exists for /m/nocodec.avi.",
                                                 "No codec exists for /m/nocodec.wav.", "No video data in /m/sound.wav.",
                                                 "No audio data in /m/pictures.avi."}));
    EXPECT_TRUE(dlg.VideoPath().isEmpty());
    EXPECT_TRUE(dlg.AudioPath().isEmpty());
    EXPECT_TRUE(dlg.GetDlgItemText(kv::IDC_VIDEO_PATH).isEmpty());
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_PREVIEW));
    dlg.DestroyWindow();
}

TEST_F(MainDialog, IdenticalFilesShareOneMaterial) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 0;
    });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 250000, 352, 288};
    audioMaterials()["/m/clip.avi"] = kv::AudioFacts{120000, 44100, 2};
    audioMaterials()["/m/other.wav"] = kv::AudioFacts{100000, 48000, 1};
    CEncoderDlg dlg;
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_AUDIO_SELECT));
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    dlg.SetAudioFile(QStringLiteral("/m/other.wav"), false);
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_PREVIEW_VIDEO));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_PREVIEW_AUDIO));
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_CHANNELS).toStdString(), "Monaural");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_SECONDS).toStdString(), "10");
    dlg.Item<QCheckBox>(kv::IDC_IDENTICAL)->click();
    EXPECT_EQ(dlg.AudioPath().toStdString(), "/m/clip.avi");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_SECONDS).toStdString(), "12");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_HZ).toStdString(), "44100");
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_AUDIO_SELECT));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_PREVIEW_VIDEO));
    EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_PREVIEW));
    EXPECT_TRUE(boxes.empty());
    dlg.DestroyWindow();
}

TEST_F(MainDialog, OutputNamesFollowTheMaterialAndAreMadeUnique) {
    kvtest::TempDir dir;
    const QString folder = QString::fromStdString(dir.path()) + QStringLiteral("/take.2");
    ASSERT_TRUE(QDir().mkpath(folder));
    const QString clip = folder + QStringLiteral("/clip.avi");
    videoMaterials()[clip.toStdString()] = kv::VideoFacts{300, 299700, 320, 240};
    audioMaterials()[(folder + QStringLiteral("/voice")).toStdString()] = kv::AudioFacts{50000, 44100, 2};
    store([](kv::SettingsMirror& m) { m.outputType = 0; });
    {
        CEncoderDlg dlg;
        dlg.SetVideoFile(clip, false);
        EXPECT_EQ(dlg.OutputPath(), folder + QStringLiteral("/clip.m1v"));
        EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_OUTPUT), folder + QStringLiteral("/clip.m1v"));
        dlg.DestroyWindow();
    }
    QFile(folder + QStringLiteral("/clip.m1v")).open(QIODevice::WriteOnly);
    {
        CEncoderDlg dlg;
        dlg.SetVideoFile(clip, false);
        EXPECT_EQ(dlg.OutputPath(), folder + QStringLiteral("/clip(1).m1v"));
        dlg.DestroyWindow();
    }
    QFile(folder + QStringLiteral("/clip(1).m1v")).open(QIODevice::WriteOnly);
    {
        CEncoderDlg dlg;
        ASSERT_TRUE(kvtest::activate(dlg));
        dlg.SetVideoFile(clip, false);
        EXPECT_EQ(dlg.OutputPath(), folder + QStringLiteral("/clip(2).m1v"));
        // A sound without extension: the audio type names its output from it;
        // the dot of the folder is no extension.
        dlg.SetAudioFile(folder + QStringLiteral("/voice"), false);
        chooseType(dlg, 1);
        EXPECT_EQ(dlg.OutputPath(), folder + QStringLiteral("/voice.mp2"));
        chooseType(dlg, 2);
        EXPECT_EQ(dlg.OutputPath(), folder + QStringLiteral("/clip.mpg"));
        EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_SAVE_PROJECT));
        dlg.DestroyWindow();
    }
}

TEST_F(MainDialog, ExtensionsComeFromTheFileNameOnly) {
    const struct {
        const char* path;
        const char* ext;
        const char* result;
    } cases[] = {
        {"/a/clip.avi", ".m1v", "/a/clip.m1v"},
        {"/a.b/clip", ".mpg", "/a.b/clip.mpg"},
        {"/a.b/clip.x.avi", ".mp2", "/a.b/clip.x.mp2"},
        {"clip", ".m1v", "clip.m1v"},
        {"", ".m1v", ""},
    };
    for (const auto& c : cases)
        EXPECT_EQ(CEncoderDlg::ReplaceExtension(QString::fromLatin1(c.path), QString::fromLatin1(c.ext)).toStdString(),
                  c.result);
    const char* exts[] = {".m1v", ".mp2", ".mpg", ".mpg", ".mpg"};
    for (int t = 0; t < 5; ++t) EXPECT_EQ(CEncoderDlg::TypeExtension(t).toStdString(), exts[t]);
}

TEST_F(MainDialog, EveryMessageCodeHasItsTextAndButtons) {
    const struct {
        int code;
        std::vector<kv::FmtArg> args;
        const char* text;
        unsigned type;
    } cases[] = {
        {10, {}, "Start Frame number must be smaller than End Frame number.", 0x30},
        {11, {1, 299}, "Start Frame number must be between 1 and 299 .", 0x30},
        {12, {2, 300}, "End Frame number must be between 2 and 300 .", 0x30},
        {13, {600, 1150}, "Video Data Rate is out of range.(600 - 1150)", 0x30},
        {14, {64, 1024}, "Video Frame Size is out of range.(64 - 1024)", 0x30},
        {15, {}, "Video Width and Height must be multiples of 16.", 0x30},
        {17, {40}, "Current VBV Buffer Size is too small. \r\n Minimum size 40 KBytes has been set.", 0x40},
        {18, {164}, "Current VBV Buffer Size is too large. \r\n Maximum size 164 KBytes has been set.", 0x40},
        {19, {"/a.avi"}, "Opening /a.avi failed.", 0x30},
        {20, {"/a.avi"}, "No codec exists for /a.avi.", 0x30},
        {21, {"/a.avi"}, "No video data in /a.avi.", 0x30},
        {22, {"/a.avi"}, "No audio data in /a.avi.", 0x30},
        {23, {"/p.prj"}, "/p.prj is not a project file of this software.", 0x30},
        {24, {}, "Duration is longer than the input material. \r\n Changed to the duration of input material.", 0x40},
        {30, {14, 14, 64, 1024}, "Video Width and Height is out of range (64 - 1024).", 0x30},
        {30, {15, 15, 64, 1024}, "Video Width and Height must be multiples of 16.", 0x30},
        {30, {14, 0, 64, 1024}, "Video Width is out of range (64 - 1024).", 0x30},
        {30, {0, 15, 64, 1024}, "Video Height must be multiples of 16.", 0x30},
        {30, {15, 14, 64, 1024}, "Video Width must be multiples of 16.Video Height is out of range (64 - 1024).", 0x30},
        {50, {}, "Set Output File.", 0x40},
        {51, {}, "Set Input Video Material File.", 0x40},
        {53, {}, "Set Input Audio Material File.", 0x40},
        {55, {}, "Video Width or Height became negative size by Crop Processing.", 0x40},
        {56, {}, "Can not use the same file name for a material file and an output file.", 0x40},
        {107, {}, "GOP Sequence is fixed to 15-15-3(For 10fps only).", 0x40},
        {108, {}, "GOP Sequence is fixed to 30-30-2(For 15fps only).", 0x40},
        {500, {}, "Encoding completed.", 0x40},
        {501, {}, "Encoding aborted.", 0x40},
        {502, {}, "Fatal error occurred.", 0x30},
        {503, {}, "Fatal error occurred.", 0x30},
        {504, {}, "There is no disk space.", 0x30},
        {505, {}, "There is no memory space.", 0x30},
        {1001, {}, "There is no memory space.", 0x30},
        {506, {}, "Video Data Rate or VBV Buffer Size is too small.", 0x30},
        {507, {}, "Necessary ActiveX Controls are not installed correctly.", 0x30},
        {508, {}, "Necessary ActiveX Controls are not installed correctly.", 0x30},
        {509, {}, "Failed to initialize AVI Libraries.", 0x30},
        {510, {}, "Appropriate Libraries are not installed correctly.", 0x30},
        {511, {}, "Necessary codecs(driver) not found.", 0x30},
        {512, {}, "Can not get a frame data from a material file.\r\nEncoding aborted.", 0x30},
        {600, {"/o.mpg"}, "/o.mpg already exists. \r\n Overwrite anyway?", 0x134},
        {601, {"/o/"}, "/o/ not exists.", 0x30},
        {602, {"/o/"}, "Can not create /o/.", 0x30},
        {603, {"/o.mpg"}, "Path name to /o.mpg is incorrect.", 0x30},
        {604, {"/o.mpg"}, "Can not create /o.mpg. \r\n Close unnecessary files.", 0x30},
        {605, {"/o.mpg"}, "Denied to access /o.mpg. \r\n Check the file attribute.", 0x30},
        {606, {"/mnt"}, "/mnt is the read only device.", 0x30},
        {607, {"/mnt"}, "/mnt is write-protected.", 0x30},
        {608, {"/o/"}, "Too many files to write in /o/.", 0x30},
        {609, {"/mnt"}, "Can not access /mnt.", 0x30},
        {610, {"/o.mpg"}, "/o.mpg is already used in other application.", 0x30},
        {611, {"/mnt"}, "There is no disk space to write in /mnt.", 0x30},
        {612, {"/o.mpg"}, "Fatal error occurred. Can not create /o.mpg.", 0x30},
        {9000, {}, "Fatal error occurred.", 0x30},
        {-1, {}, "Fatal error occurred.", 0x30},
    };
    for (const auto& c : cases) {
        boxes.clear();
        const kv::MessageText m = kv::ComposeMessage(c.code, {});
        (void)m;
        // ShowMessage takes its arguments as a list.
        switch (c.args.size()) {
        case 0: kv::ShowMessage(nullptr, c.code); break;
        case 1: kv::ShowMessage(nullptr, c.code, {c.args[0]}); break;
        case 2: kv::ShowMessage(nullptr, c.code, {c.args[0], c.args[1]}); break;
        default: kv::ShowMessage(nullptr, c.code, {c.args[0], c.args[1], c.args[2], c.args[3]}); break;
        }
        ASSERT_EQ(boxes.size(), 1u) << c.code;
        EXPECT_EQ(boxes[0].text.toStdString(), c.text) << c.code;
        EXPECT_EQ(boxes[0].type, c.type) << c.code;
        EXPECT_EQ(boxes[0].caption.toStdString(), "Quillmark MPEG1 Encoder");
    }
}

TEST_F(MainDialog, FrameAndSizeChecksShowTheirMessagesAndRefocus) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 0;
        m.startFrame = 1;
        m.endFrame = 300;
    });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 299700, 320, 240};
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    kv::SettingsMirror& s = dlg.Settings();
    s.startFrame = 300;
    EXPECT_EQ(dlg.CheckStartFrame(false, true), 0);
    s.startFrame = 200;
    s.endFrame = 200;
    EXPECT_EQ(dlg.CheckStartFrame(true, true), 0);
    EXPECT_EQ(dlg.CheckStartFrame(false, true), 1);
    EXPECT_EQ(dlg.CheckEndFrame(true, true), 0);
    s.endFrame = 301;
    EXPECT_EQ(dlg.CheckEndFrame(false, true), 0);
    EXPECT_EQ(QApplication::focusWidget(), dlg.GetDlgItem(kv::IDC_END));
    s.width = 100;
    EXPECT_EQ(dlg.CheckWidth(true), 15);
    EXPECT_EQ(dlg.CheckWidth(false), 15);
    EXPECT_EQ(QApplication::focusWidget(), dlg.GetDlgItem(kv::IDC_WIDTH));
    s.height = 1040;
    EXPECT_EQ(dlg.CheckHeight(false), 14);
    s.height = 48;
    EXPECT_EQ(dlg.CheckHeight(true), 14);
    s.height = 1024;
    EXPECT_EQ(dlg.CheckHeight(false), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Start Frame number must be between 1 and 299 .",
                           "Start Frame number must be smaller than End Frame number.",
                           "Start Frame number must be smaller than End Frame number.",
                           "End Frame number must be between 2 and 300 .",
                           "Video Width and Height must be multiples of 16.",
                           "Video Frame Size is out of range.(64 - 1024)",
                       }));
    dlg.DestroyWindow();
}

TEST_F(MainDialog, LeavingAnEditChecksItWithItsMessage) {
    store([](kv::SettingsMirror& m) { m.outputType = 0; });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 299700, 320, 240};
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    auto* width = dlg.Item<QLineEdit>(kv::IDC_WIDTH);
    width->setFocus();
    QTest::keyClick(width, Qt::Key_Backspace);   // 320 -> 32
    EXPECT_EQ(dlg.Settings().width, 32);
    dlg.GetDlgItem(kv::IDC_HEIGHT)->setFocus();
    EXPECT_EQ(texts(), std::vector<std::string>{"Video Frame Size is out of range.(64 - 1024)"});
    EXPECT_EQ(QApplication::focusWidget(), width);
    EXPECT_TRUE(width->hasSelectedText());
    dlg.DestroyWindow();
}

TEST_F(MainDialog, VideoBitRateLimitsAndVbvSizes) {
    store([](kv::SettingsMirror& m) { m.outputType = 3; });
    CEncoderDlg dlg;
    kv::SettingsMirror& s = dlg.Settings();
    // Video CD: 1374 less the audio bit rate.
    s.audioBitrateIndex = 2;   // 224
    s.videoKbps = 1150;
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 1);
    EXPECT_EQ(dlg.CheckAudioBitrate(true), 1);
    s.videoKbps = 1151;
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 0);
    EXPECT_EQ(dlg.CheckAudioBitrate(true), 0);
    s.audioBitrateIndex = 0;   // 128
    s.videoKbps = 1246;
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 1);
    s.videoKbps = 1247;
    EXPECT_EQ(dlg.CheckAudioBitrate(true), 0);
    EXPECT_EQ(texts(), (std::vector<std::string>{"Video Data Rate is out of range.(600 - 1150)",
                                                 "Video Data Rate is out of range.(600 - 1150)",
                                                 "Video Data Rate is out of range.(600 - 1246)"}));
    boxes.clear();
    chooseType(dlg, 0);
    s.videoKbps = 15000;
    EXPECT_EQ(dlg.CheckAudioBitrate(true), 1);
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 1);
    EXPECT_EQ(s.vbvSizeKB, 700);
    s.videoKbps = 599;
    EXPECT_EQ(dlg.CheckVideoBitrate(false), 0);
    // The manual size: off at 1856 and below, kept and clamped above.
    s.videoKbps = 1856;
    s.vbvManual = 1;
    s.vbvSizeKB = 100;
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 1);
    EXPECT_EQ(s.vbvManual, 0);
    EXPECT_EQ(s.vbvSizeKB, 40);
    s.videoKbps = 1857;
    s.vbvManual = 1;
    s.vbvSizeKB = 200;
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 0);
    EXPECT_EQ(s.vbvManual, 1);
    EXPECT_EQ(s.vbvSizeKB, 164);
    EXPECT_EQ(dlg.CheckVideoBitrate(true), 1);   // the corrected value passes
    s.vbvSizeKB = 20;
    EXPECT_EQ(dlg.ValidateAllFields(), 0);       // quiet, but corrected
    EXPECT_EQ(s.vbvSizeKB, 40);
    EXPECT_EQ(texts(), (std::vector<std::string>{
                           "Current VBV Buffer Size is too large. \r\n Maximum size 164 KBytes has been set."}));
    dlg.DestroyWindow();
}

TEST_F(MainDialog, VbvSizeTables) {
    const std::pair<int, int> autos[] = {{600, 40}, {1856, 40}, {1857, 100}, {2999, 100}, {3000, 150}, {8999, 400},
                                         {9999, 450}, {10000, 500}, {13999, 650}, {14000, 700}, {15000, 700}};
    for (auto [r, kb] : autos) EXPECT_EQ(kv::GetAutoVbvSize(r), kb) << r;
    const std::pair<int, int> highs[] = {{1856, 40}, {1857, 164}, {15000, 1332}};
    for (auto [r, high] : highs) {
        int32_t low = 0, h = 0;
        kv::GetVbvRange(r, &low, &h);
        EXPECT_EQ(low, 40);
        EXPECT_EQ(h, high) << r;
    }
}

TEST_F(MainDialog, SettingsCheckBeforeAnEncode) {
    store([](kv::SettingsMirror& m) { m.outputType = 2; });
    videoMaterials()["/m/Clip.avi"] = kv::VideoFacts{300, 250000, 352, 288};
    audioMaterials()["/m/sound.wav"] = kv::AudioFacts{120000, 44100, 2};
    CEncoderDlg dlg;
    EXPECT_EQ(dlg.CheckSettings(), 50);
    dlg.SetDlgItemText(kv::IDC_OUTPUT, QStringLiteral("/o/out.mpg"));
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.CheckSettings(), 51);
    dlg.SetAudioFile(QStringLiteral("/m/sound.wav"), false);
    EXPECT_EQ(dlg.CheckSettings(), 51);
    dlg.SetVideoFile(QStringLiteral("/m/Clip.avi"), false);
    dlg.SetDlgItemText(kv::IDC_OUTPUT, QStringLiteral("/m/Clip.avi"));
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.CheckSettings(), 56);
    dlg.SetDlgItemText(kv::IDC_OUTPUT, QStringLiteral("/m/clip.avi"));   // differs in case only
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.CheckSettings(), 0);
    kv::SettingsMirror& s = dlg.Settings();
    s.legacyCropMode = 2;
    s.legacyLeft = 200;
    s.legacyRight = 152;
    EXPECT_EQ(dlg.CheckSettings(), 55);
    s.legacyRight = 151;
    s.legacyTop = 140;
    s.legacyBottom = 140;
    s.legacyHeadNoise = 1;
    s.legacyHeadNoiseLines = 8;
    EXPECT_EQ(dlg.CheckSettings(), 55);
    s.legacyHeadNoise = 0;
    EXPECT_EQ(dlg.CheckSettings(), 0);
    dlg.Item<QComboBox>(kv::IDC_TYPE)->setCurrentIndex(1);
    dlg.OnSelchangeOutputType();
    dlg.SetDlgItemText(kv::IDC_OUTPUT, QStringLiteral("/m/sound.wav"));
    dlg.UpdateData(true);
    EXPECT_EQ(dlg.CheckSettings(), 56);
    dlg.DestroyWindow();
}

TEST_F(MainDialog, CropValuesAreCheckedAgainstANewMaterial) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 0;
        m.cropping = 1;
        m.cutOn = 1;
        m.cutTop = 120;
        m.cutBottom = 120;
        m.addBlackOn = 1;
        m.addTop = 120;
        m.addBottom = 120;
        m.addAutomatically = 1;
    });
    videoMaterials()["/m/240.avi"] = kv::VideoFacts{300, 299700, 320, 240};
    CEncoderDlg dlg;
    dlg.SetVideoFile(QStringLiteral("/m/240.avi"), false);
    const kv::SettingsMirror& s = dlg.Settings();
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text.toStdString(),
              "Valid values for cropping (Cut Image) must be less than the material file size. \n\n\"Cropping\" ignored.");
    EXPECT_EQ(boxes[0].type, unsigned(kv::MB_OK));
    EXPECT_EQ(std::make_tuple(s.cropping, s.cutOn, s.cutTop, s.cutBottom, s.addAutomatically), std::make_tuple(0, 0, 0, 0, 0));
    EXPECT_EQ(std::make_tuple(s.addBlackOn, s.addTop, s.addBottom), std::make_tuple(1, 120, 120));   // 240 on 240 rows fits
    dlg.Settings().addLeft = 200;
    dlg.Settings().addRight = 121;
    dlg.SetVideoFile(QStringLiteral("/m/240.avi"), false);
    ASSERT_EQ(boxes.size(), 2u);
    EXPECT_EQ(boxes[1].text.toStdString(),
              "Valid values for cropping (Add Black) must be less than the material file size. \n\n\"Cropping\" ignored.");
    EXPECT_EQ(std::make_tuple(s.addBlackOn, s.addTop, s.addLeft), std::make_tuple(0, 0, 0));
    dlg.DestroyWindow();
}

TEST_F(MainDialog, StartEncodingAsksBeforeOverwritingAndShowsTheResult) {
    kvtest::TempDir dir;
    const QString out = QString::fromStdString(dir.file("out.mpg"));
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 250000, 352, 288};
    audioMaterials()["/m/clip.avi"] = kv::AudioFacts{120000, 44100, 2};
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 1;
    });
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    chooseType(dlg, 4);
    int runs = 0;
    dlg.SetEncodeRunner([&](CEncoderDlg&) {
        ++runs;
        return 500;
    });
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    dlg.OnUseIdenticalFiles();
    dlg.SetDlgItemText(kv::IDC_OUTPUT, out);
    dlg.UpdateData(true);
    boxes.clear();
    dlg.OnStartEncoding();
    EXPECT_EQ(runs, 1);
    EXPECT_EQ(texts(), std::vector<std::string>{"Encoding completed."});
    // Now the file exists: "No" returns to the dialog.
    QFile(out).open(QIODevice::WriteOnly);
    boxes.clear();
    answer = kv::IDNO;
    dlg.OnStartEncoding();
    EXPECT_EQ(runs, 1);
    ASSERT_EQ(boxes.size(), 1u);
    EXPECT_EQ(boxes[0].text, out + QStringLiteral(" already exists. \r\n Overwrite anyway?"));
    EXPECT_EQ(boxes[0].type, 0x134u);
    answer = kv::IDYES;
    boxes.clear();
    dlg.SetEncodeRunner([&](CEncoderDlg&) {
        ++runs;
        return -1;
    });
    dlg.OnStartEncoding();
    EXPECT_EQ(runs, 2);
    EXPECT_EQ(texts().back(), "Fatal error occurred.");
    // A field that fails stops quietly.
    boxes.clear();
    dlg.Settings().videoKbps = 1300;
    dlg.OnStartEncoding();
    EXPECT_EQ(runs, 2);
    EXPECT_TRUE(boxes.empty());
    dlg.DestroyWindow();
}

TEST_F(MainDialog, EncodeJobOfAPalVideoCdSetup) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 1;
        m.quantMatrix = 1;
        m.motionAccuracy = 1;
        m.noiseReduction = 2;
        m.filterType = 1;
        m.filterLevel = 3;
        m.rateConversionSync = 1;
        m.addIntra = 1;
        m.forcedIntra = {10, 50};
        m.colourControl = 1;
        m.presetIndex = 2;
        m.presets[2].red = 110;
        m.cropping = 1;
        m.cutOn = 1;
        m.cutTop = 2;
        m.interlace = 1;
        m.resize = 1;
    });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{250, 299700, 320, 240};
    audioMaterials()["/m/clip.avi"] = kv::AudioFacts{100000, 44100, 2};
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    chooseType(dlg, 4);
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    dlg.OnUseIdenticalFiles();
    // Values only old settings and projects carry.
    kv::SettingsMirror& s = dlg.Settings();
    s.colourTone = 1;
    s.legacyCropMode = 1;
    s.legacyLeft = 4;
    s.legacyTop = 6;
    s.legacyRight = 8;
    s.legacyBottom = 10;
    s.legacyHeadNoise = 0;
    s.legacyHeadNoiseLines = 7;
    kv::EncodeJob j;
    dlg.FillEncodeJob(j);
    EXPECT_EQ(j.outputPath, "/m/clip.mpg");
    EXPECT_EQ(j.outputType, 4);
    EXPECT_EQ(j.startFrame, 1u);
    EXPECT_EQ(j.endFrame, 250u);
    EXPECT_EQ(j.videoCd, 1);
    EXPECT_EQ(j.videoPath, "/m/clip.avi");
    EXPECT_EQ(j.audioPath, "/m/clip.avi");
    EXPECT_EQ(std::make_pair(j.width, j.height), std::make_pair(352u, 288u));
    EXPECT_EQ(j.legacyCropMode, 1);
    EXPECT_EQ(std::make_tuple(j.legacyLeft, j.legacyTop, j.legacyRight, j.legacyBottom), std::make_tuple(4, 6, 8, 10));
    EXPECT_EQ(j.legacyHeadNoiseLines, 0u);
    EXPECT_EQ(std::make_pair(j.interlace, j.resize), std::make_pair(1, 1));
    EXPECT_EQ(j.special[0], 1u);
    EXPECT_EQ(j.special[1], 1u);
    EXPECT_EQ(j.special[2], 2u);
    EXPECT_EQ(j.videoKbps, 1150u);
    EXPECT_EQ(j.frameRateIndex, 4);     // 25 fps in the full list
    EXPECT_EQ(j.quantMatrix, 1);
    EXPECT_EQ(std::make_tuple(j.gopSize, j.gopN, j.gopM), std::make_tuple(15u, 15u, 3u));
    EXPECT_EQ(j.vbvKB, 40u);
    EXPECT_EQ(j.secondVbvKB, 2u);
    EXPECT_EQ(j.motionAccuracy, 1);
    EXPECT_EQ(j.pelAspect, 3);
    EXPECT_EQ(j.noiseReduction, 2);
    EXPECT_EQ(std::make_pair(j.filterType, j.filterLevel), std::make_pair(1, 3));
    EXPECT_EQ(j.colourTone, 1);
    EXPECT_EQ(j.rateConversionSync, 0);   // system and Video CD types
    EXPECT_EQ(j.forcedIntra, (std::vector<uint32_t>{10, 50}));
    EXPECT_EQ(j.colourControl, 1);
    EXPECT_EQ(j.preset.red, 110);
    EXPECT_EQ(j.audioPadding, 1);
    EXPECT_EQ(j.sampleRateIndex, 1);
    EXPECT_EQ(j.channelIndex, 1);
    EXPECT_EQ(j.audioBitrateIndex, 4);    // 224 kbit/s in the full list
    EXPECT_EQ(j.batchMode, 0);
    EXPECT_EQ(j.merge, 0);
    EXPECT_EQ(j.batchTotal, 0u);
    s.legacyHeadNoise = 1;
    s.addIntra = 0;
    dlg.FillEncodeJob(j);
    EXPECT_TRUE(j.forcedIntra.empty());
    EXPECT_EQ(j.legacyHeadNoiseLines, 7u);
    dlg.DestroyWindow();
}

TEST_F(MainDialog, ProjectsRoundTripAndShortenedMaterialsAreReported) {
    kvtest::TempDir dir;
    const QString project = QString::fromStdString(dir.file("a.prj"));
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 250000, 352, 288};
    audioMaterials()["/m/sound.wav"] = kv::AudioFacts{120000, 48000, 2};
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 0;
        m.forcedIntra = {5, 9};
    });
    {
        CEncoderDlg dlg;
        dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
        dlg.SetAudioFile(QStringLiteral("/m/sound.wav"), false);
        dlg.Settings().gopSize = 12;
        dlg.Settings().audioPadding = 1;
        EXPECT_EQ(dlg.SaveProject(project), 1);
        dlg.DestroyWindow();
    }
    videoMaterials()["/m/clip.avi"].frames = 100;
    store([](kv::SettingsMirror& m) { m.outputType = 0; });
    CEncoderDlg dlg;
    EXPECT_EQ(dlg.LoadProject(project), 1);
    EXPECT_EQ(dlg.OutputType(), 2);
    EXPECT_EQ(dlg.OutputPath().toStdString(), "/m/clip.mpg");
    EXPECT_EQ(dlg.VideoPath().toStdString(), "/m/clip.avi");
    EXPECT_EQ(dlg.AudioPath().toStdString(), "/m/sound.wav");
    EXPECT_EQ(dlg.Settings().gopSize, 12);
    EXPECT_EQ(dlg.Settings().audioPadding, 1);   // kept through the type change
    EXPECT_EQ(dlg.Settings().forcedIntra, (std::vector<uint32_t>{5, 9}));
    EXPECT_EQ(dlg.Settings().endFrame, 100);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_END).toStdString(), "100");
    EXPECT_EQ(texts(), std::vector<std::string>{
                           "Duration is longer than the input material. \r\n Changed to the duration of input material."});
    // Not a project file: message 23, nothing changes.
    const QString bogus = QString::fromStdString(dir.file("b.prj"));
    QFile f(bogus);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("not a project at all, just text");
    f.close();
    boxes.clear();
    EXPECT_EQ(dlg.LoadProject(bogus), 0);
    EXPECT_EQ(texts(), std::vector<std::string>{(bogus + QStringLiteral(" is not a project file of this software.")).toStdString()});
    EXPECT_EQ(dlg.Settings().gopSize, 12);
    dlg.DestroyWindow();
}

TEST_F(MainDialog, ExitSavesTheSettingsTheCloseBoxAndEscapeDoNot) {
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.videoKbps = 1500;
    });
    {
        CEncoderDlg dlg;
        ASSERT_TRUE(kvtest::activate(dlg));
        QTest::keyClick(&dlg, Qt::Key_Escape);
        EXPECT_TRUE(dlg.isVisible());
        dlg.Settings().videoKbps = 2000;
        dlg.close();   // the close box
        EXPECT_FALSE(dlg.isVisible());
    }
    EXPECT_EQ(stored().videoKbps, 1500);
    {
        CEncoderDlg dlg;
        ASSERT_TRUE(kvtest::activate(dlg));
        chooseType(dlg, 0);
        dlg.Settings().videoKbps = 2000;
        dlg.Item<QPushButton>(kv::IDOK)->click();   // Exit
        EXPECT_FALSE(dlg.isVisible());
    }
    EXPECT_EQ(stored().videoKbps, 2000);
    EXPECT_EQ(stored().outputType, 0);
}

// Players that the preview opens: how many are open, what was opened.
int g_openPlayers = 0;
std::vector<std::pair<std::string, bool>> g_opened;
int playerCount() { return g_openPlayers; }
void openPlayer(QWidget*, const QString& path, bool audio) { g_opened.emplace_back(path.toStdString(), audio); }
void closePlayers() { g_openPlayers = 0; }
const kv::PlayerHooks kPlayers{playerCount, openPlayer, closePlayers};

TEST_F(MainDialog, PreviewOpensTheChosenMaterialUpToFourPlayers) {
    kv::SetPlayerHooks(&kPlayers);
    g_opened.clear();
    g_openPlayers = 0;
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 0;
    });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 250000, 352, 288};
    audioMaterials()["/m/sound.wav"] = kv::AudioFacts{120000, 48000, 2};
    CEncoderDlg dlg;
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    dlg.SetAudioFile(QStringLiteral("/m/sound.wav"), false);
    dlg.Item<QPushButton>(kv::IDC_PREVIEW)->click();
    dlg.Item<QRadioButton>(kv::IDC_PREVIEW_AUDIO)->click();
    EXPECT_EQ(dlg.PreviewChoice(), 1);
    dlg.Item<QPushButton>(kv::IDC_PREVIEW)->click();
    EXPECT_EQ(g_opened, (std::vector<std::pair<std::string, bool>>{{"/m/clip.avi", false}, {"/m/sound.wav", true}}));
    g_openPlayers = 4;
    dlg.Item<QPushButton>(kv::IDC_PREVIEW)->click();
    EXPECT_EQ(g_opened.size(), 2u);
    EXPECT_EQ(texts(), std::vector<std::string>{"The maximum numbers of file to display is 4. Close unnecessary files."});
    // Exit closes every player.
    dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_EQ(g_openPlayers, 0);
    kv::SetPlayerHooks(nullptr);
}

TEST_F(MainDialog, LeavingAFrameEditForTheOtherSkipsTheComparison) {
    store([](kv::SettingsMirror& m) { m.outputType = 0; });
    videoMaterials()["/m/clip.avi"] = kv::VideoFacts{300, 299700, 320, 240};
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    dlg.SetVideoFile(QStringLiteral("/m/clip.avi"), false);
    auto* start = dlg.Item<QLineEdit>(kv::IDC_START);
    start->setFocus();
    start->selectAll();
    QTest::keyClicks(start, QStringLiteral("299"));
    dlg.GetDlgItem(kv::IDC_END)->setFocus();   // to the end frame: no comparison yet
    EXPECT_TRUE(boxes.empty());
    EXPECT_EQ(dlg.Settings().startFrame, 299);
    auto* end = dlg.Item<QLineEdit>(kv::IDC_END);
    end->selectAll();
    QTest::keyClicks(end, QStringLiteral("200"));
    dlg.GetDlgItem(kv::IDC_VIDEO_KBPS)->setFocus();   // elsewhere: compared
    EXPECT_EQ(texts(), std::vector<std::string>{"Start Frame number must be smaller than End Frame number."});
    EXPECT_EQ(QApplication::focusWidget(), end);
    dlg.DestroyWindow();
}

TEST_F(MainDialog, RealMaterialIsProbedThroughTheMaterialSource) {
    kv::SetMaterialProbes(nullptr);   // the program's own probes
    kvtest::TempDir dir;
    const std::string clip = dir.file("clip.avi");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i testsrc2=size=176x144:rate=25 -f lavfi -i sine=frequency=440:sample_rate=44100"
                            " -t 2 -frames:v 50 -ac 2 -c:v mjpeg -q:v 3 -c:a pcm_s16le '" + clip + "'"));
    const std::string voice = dir.file("voice.wav");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 2 -ac 2 '" + voice + "'"));
    store([](kv::SettingsMirror& m) {
        m.outputType = 2;
        m.identicalFiles = 0;
    });
    CEncoderDlg dlg;
    dlg.SetVideoFile(QString::fromStdString(clip), false);
    dlg.SetAudioFile(QString::fromStdString(voice), false);
    EXPECT_TRUE(boxes.empty()) << (boxes.empty() ? "" : boxes[0].text.toStdString());
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_FRAMES).toStdString(), "50");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_FPS).toStdString(), "25");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_WIDTH).toStdString(), "176");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_VIDEO_HEIGHT).toStdString(), "144");
    EXPECT_EQ(dlg.Settings().frameRateIndex, 4);
    EXPECT_EQ(dlg.AudioPath().toStdString(), voice);
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_SECONDS).toStdString(), "2");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_HZ).toStdString(), "44100");
    EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_AUDIO_CHANNELS).toStdString(), "Stereo");
    EXPECT_EQ(dlg.OutputPath().toStdString(), dir.file("clip.mpg"));
    boxes.clear();
    dlg.SetVideoFile(QString::fromStdString(dir.file("missing.avi")), false);
    EXPECT_EQ(texts(), std::vector<std::string>{"Opening " + dir.file("missing.avi") + " failed."});
    dlg.DestroyWindow();
}

TEST_F(MainDialog, NumberEditsAndSpinsHaveTheirRangesAndSteps) {
    store([](kv::SettingsMirror& m) { m.outputType = 2; });
    CEncoderDlg dlg;
    const struct {
        int edit, spin;
        uint32_t low, high;
        int spinLow, spinHigh, steps[3];
    } cases[] = {
        {kv::IDC_START, kv::IDC_START_SPIN, 1, 2147483646u, 1, 32766, {1, 10, 100}},
        {kv::IDC_END, kv::IDC_END_SPIN, 2, 2147483647u, 2, 32767, {1, 10, 100}},
        {kv::IDC_VIDEO_KBPS, kv::IDC_VIDEO_KBPS_SPIN, 600, 15000, 600, 15000, {2, 20, 200}},
        {kv::IDC_WIDTH, kv::IDC_WIDTH_SPIN, 64, 1024, 64, 1024, {16, 32, 64}},
        {kv::IDC_HEIGHT, kv::IDC_HEIGHT_SPIN, 64, 1024, 64, 1024, {16, 32, 64}},
    };
    for (const auto& c : cases) {
        uint32_t low = 0, high = 0;
        dlg.Item<kv::CNumEdit>(c.edit)->GetRange(&low, &high);
        EXPECT_EQ(std::make_pair(low, high), std::make_pair(c.low, c.high)) << c.edit;
        auto* spin = dlg.Item<kv::CSpinButtonCtrl>(c.spin);
        ASSERT_NE(spin, nullptr);
        EXPECT_EQ(spin->GetBuddy(), dlg.GetDlgItem(c.edit));
        int sl = 0, sh = 0;
        spin->GetRange(sl, sh);
        EXPECT_EQ(std::make_pair(sl, sh), std::make_pair(c.spinLow, c.spinHigh)) << c.spin;
        EXPECT_EQ(spin->IncrementFor(0), c.steps[0]);
        EXPECT_EQ(spin->IncrementFor(2500), c.steps[1]);
        EXPECT_EQ(spin->IncrementFor(4500), c.steps[2]);
    }
    EXPECT_TRUE(dlg.Item<QPushButton>(kv::IDC_START_ENCODING)->isDefault());
    EXPECT_EQ(dlg.windowTitle().toStdString(), "Quillmark MPEG1 Encoder");
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_SAVE_PROJECT));
    EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_PREVIEW));
    dlg.DestroyWindow();
}

// Runs fn with the modal window of the given class as soon as it is shown.
void whenModal(const char* className, std::function<void(QWidget*)> fn) {
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, className, fn] {
        QWidget* w = QApplication::activeModalWidget();
        const bool found = w && w->inherits(className) && w->isVisible();
        if (found || clock->elapsed() > 20000) {
            timer->stop();
            timer->deleteLater();
            if (found) fn(w);
        }
    });
    timer->start(10);
}

TEST_F(MainDialog, BatchProcessingGetsTheOptionsAndGivesThemBackOnOk) {
    int shutdowns = 0;
    kv::SetShutdownService([&] {
        ++shutdowns;
        return true;
    });
    store([](kv::SettingsMirror& m) {
        m.videoKbps = 1500;
        m.batchLog = 1;
        m.batchLogPath = QStringLiteral("/tmp/batch.log");
        m.mergeBatch = 0;
    });
    CEncoderDlg dlg;
    dlg.Settings().videoKbps = 1700;
    auto* button = dlg.Item<QPushButton>(kv::IDC_BATCH);
    // Cancel: nothing comes back.
    whenModal("kv::CBatchDlg", [](QWidget* w) {
        auto* batch = static_cast<kv::CBatchDlg*>(w);
        EXPECT_EQ(batch->m_bLogEnabled, 1);
        EXPECT_EQ(batch->m_strLogPath.toStdString(), "/tmp/batch.log");
        batch->m_bMerge = 1;
        batch->EndDialog(kv::IDCANCEL);
    });
    button->click();
    EXPECT_EQ(dlg.Settings().mergeBatch, 0);
    whenModal("kv::CBatchDlg", [](QWidget* w) {
        auto* batch = static_cast<kv::CBatchDlg*>(w);
        batch->m_bMerge = 1;
        batch->m_projects = {QStringLiteral("/p/a.prj")};
        batch->EndDialog(kv::IDOK);
    });
    button->click();
    EXPECT_EQ(dlg.Settings().mergeBatch, 1);
    EXPECT_EQ(shutdowns, 0);
    EXPECT_EQ(stored().videoKbps, 1500);
    // A batch that asked for it: the settings are saved and the machine shut down.
    whenModal("kv::CBatchDlg", [](QWidget* w) {
        auto* batch = static_cast<kv::CBatchDlg*>(w);
        EXPECT_EQ(batch->m_projects, std::vector<QString>{QStringLiteral("/p/a.prj")});
        kv::theApp().SetShutdownAfterBatch();
        batch->EndDialog(kv::IDCANCEL);
    });
    button->click();
    EXPECT_EQ(shutdowns, 1);
    EXPECT_EQ(stored().videoKbps, 1700);
    // The request was taken: closing the dialog again (the power-off did not
    // happen) shuts nothing down.
    whenModal("kv::CBatchDlg", [](QWidget* w) { static_cast<kv::CBatchDlg*>(w)->EndDialog(kv::IDCANCEL); });
    button->click();
    EXPECT_EQ(shutdowns, 1);
    kv::SetShutdownService({});
    dlg.DestroyWindow();
}

TEST_F(MainDialog, SummaryFollowsTheSettings) {
    store([](kv::SettingsMirror& m) { m.outputType = 2; });
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    chooseType(dlg, 4);
    const QString text = dlg.Item<kv::CSummaryEdit>(kv::IDC_SUMMARY)->SummaryText();
    EXPECT_TRUE(text.contains(QStringLiteral("VideoCD/PAL Stream"))) << text.toStdString();
    EXPECT_TRUE(text.contains(QStringLiteral("Total Data Rate\t\t : 1374 kbits/sec"))) << text.toStdString();
    dlg.DestroyWindow();
}

TEST_F(MainDialog, OpenDialogsListTheContainersTheMediaRoadReads) {
    // Each kind of file the media road reads, made small from the project's
    // own footage and sound, is measured by the real probes and shown by a
    // filter of its dialog, beside the classic filter that stays first.
    kv::SetMaterialProbes(nullptr);
    kvtest::TempDir dir;
    const std::string video = "ffmpeg -v error -y -i " + kvtest::mediaPath("tree.avi") + " -t 0.3 -s 64x48 -an ";
    const std::string sound = "ffmpeg -v error -y -i " + kvtest::mediaPath("ambi_piano.flac") + " -t 0.3 ";
    struct Case { const char* name; std::string command; bool isVideo; };
    const Case cases[] = {
        {"clip.mp4", video + "-c:v mpeg4", true},      {"clip.mkv", video + "-c:v mpeg4", true},
        {"clip.mov", video + "-c:v mpeg4", true},      {"clip.webm", video + "-c:v libvpx", true},
        {"clip.flac", sound + "-c:a flac", false},     {"clip.mp3", sound + "-c:a libmp3lame", false},
        {"clip.m4a", sound + "-c:a aac", false},       {"clip.ogg", sound + "-c:a libvorbis", false},
        {"sound.mp4", sound + "-c:a aac", false},      {"sound.mkv", sound + "-c:a flac", false},
    };
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    QString filters[2];
    auto previous = kv::SetFileDialogHook([&](kv::CFileDialog& d) {
        filters[d.title == kv::LoadString(2501) ? 1 : 0] = d.filter();
        return kv::IDCANCEL;
    });
    dlg.SendNotify(kv::IDC_VIDEO_SELECT, kv::BN_CLICKED);
    dlg.SendNotify(kv::IDC_AUDIO_SELECT, kv::BN_CLICKED);
    kv::SetFileDialogHook(previous);
    for (const QString& f : filters) {
        ASSERT_TRUE(f.startsWith(QStringLiteral("All Enable Files ("))) << f.toStdString();
        ASSERT_TRUE(f.endsWith(QStringLiteral("|All Files (*.*)|*.*||"))) << f.toStdString();
    }
    // The patterns of every filter but "All Files".
    auto listed = [](const QString& filter) {
        const QStringList parts = filter.split(QLatin1Char('|'));
        QStringList patterns;
        for (int i = 1; i + 1 < parts.size(); i += 2)
            if (parts[i] != QStringLiteral("*.*")) patterns += parts[i].split(QLatin1Char(';'), Qt::SkipEmptyParts);
        return patterns;
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string path = dir.file(c.name);
        ASSERT_EQ(0, kvtest::runCommand(c.command + " " + path));
        if (c.isVideo) {
            MaterialVideoInfo info{};
            EXPECT_EQ(ProbeVideoFile(path, &info), 1);
        } else {
            MaterialAudioInfo info{};
            EXPECT_EQ(ProbeAudioFile(path, &info), 1);
        }
        const QString& f = filters[c.isVideo ? 0 : 1];
        EXPECT_TRUE(QDir::match(listed(f), QString::fromLatin1(c.name))) << f.toStdString();
    }
    dlg.DestroyWindow();
}

}  // namespace
