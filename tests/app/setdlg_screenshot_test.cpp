// Each settings dialog and a player render whole; with KV_SCREENSHOT_DIR set
// they are also saved there as PNG files.
#include "setdlg_support.h"
#include "core/settings.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/checkplayer.h"
#include "windows/intraframedlg.h"
#include "windows/specialprocessingdlg.h"

#include <QImage>
#include <QPixmap>

namespace {

void save(QWidget& w, const char* name) {
    QApplication::processEvents();
    const QImage img = w.grab().toImage();
    ASSERT_FALSE(img.isNull());
    EXPECT_EQ(img.size(), w.size());
    const QByteArray dir = qgetenv("KV_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        EXPECT_TRUE(img.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name), "PNG"));
    }
}

TEST(SetdlgScreenshot, EachDialogRenders) {
    kv::SettingsMirror m;
    kv::SetDefaultSettings(m);
    {
        kv::CAdvancedSettingsDlg d;
        d.m_nType = 2;
        d.m_nVideoKbps = 1150;
        d.m_nOutputRate = 299700;
        d.m_nMpgQM = 0;
        d.m_nGopPreset = 0;
        d.m_nGopSize = d.m_nGopN = 15;
        d.m_nGopM = 3;
        d.m_nVbvSize = 40;
        d.m_nMotion = d.m_nPelAspect = d.m_nNoise = d.m_nFilter = d.m_nTone = 0;
        d.m_bColorControl = 1;
        d.m_forcedIntra = {30, 60};
        d.m_bAddIntra = 1;
        for (int k = 0; k < kv::kColorPresetCount; ++k) d.m_presets[k] = m.presets[k];
        d.Create();
        save(d, "advanced_settings.png");
        d.DestroyWindow();
    }
    {
        kv::CIntraFrameDlg d;
        d.m_nFrameRate = 299700;
        d.m_list = {30, 60, 125};
        d.Create();
        save(d, "intra_frame.png");
        d.DestroyWindow();
    }
    for (int material = 0; material < 2; ++material) {
        kv::CSpecialProcessingDlg d;
        d.m_bHasVideo = material;
        d.m_nMatWidth = 320;
        d.m_nMatHeight = 240;
        d.m_nOutWidth = 352;
        d.m_nOutHeight = 240;
        d.m_special[kv::kSpCropping] = d.m_special[kv::kSpCutOn] = d.m_special[kv::kSpAddOn] = 1;
        d.m_special[kv::kSpCutTop] = 24;
        d.m_special[kv::kSpCutLeft] = 40;
        d.m_special[kv::kSpAddBottom] = 30;
        d.Create();
        save(d, material ? "special_processing.png" : "special_processing_nomaterial.png");
        d.DestroyWindow();
    }
    kvtest::TempDir dir;
    const std::string path = dir.file("shot.m1v");
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + kvtest::mediaPath("tree.avi") +
                                 "' -frames:v 30 -r 30 -c:v mpeg1video -f mpeg1video '" + path + "'"),
              0);
    kv::OpenCheckPlayer(nullptr, QString::fromStdString(path), 0, 0, nullptr);
    kv::CheckPlayer* p = kv::CheckPlayerAt(0);
    ASSERT_NE(p, nullptr);
    p->SeekTo(12);
    save(*p, "check_player.png");
    setdlgtest::BoxRecorder no(kv::IDNO);
    kv::CloseCheckPlayers();
}

}  // namespace
