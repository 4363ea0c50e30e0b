// The Advanced Settings dialog: quantiser matrix, GOP structure, VBV buffer,
// motion accuracy, pel aspect, forced intra frames, filters, colour tone,
// frame-rate conversion, audio-pack padding and the colour control with its
// ten named presets; a check encode of a few seconds with these settings.
#pragma once
#include "core/settings.h"
#include "platform/dialog.h"
#include "windows/checkencode.h"
#include "windows/customcontrols.h"

#include <QString>
#include <cstdint>
#include <vector>

namespace kv {

enum : int {
    IDD_ADVANCED = 20000,
    IDC_ADV_QM = 20102, IDC_ADV_GOP = 20104,
    IDC_ADV_SIZE = 20106, IDC_ADV_SIZE_SPIN = 20107, IDC_ADV_N = 20109, IDC_ADV_N_SPIN = 20110,
    IDC_ADV_M = 20112, IDC_ADV_M_SPIN = 20113,
    IDC_ADV_MANUAL = 20115, IDC_ADV_VBV = 20116, IDC_ADV_VBV_SPIN = 20117,
    IDC_ADV_HALF_PEL = 20120, IDC_ADV_FULL_PEL = 20121,
    IDC_ADV_PEL_LABEL = 20122, IDC_ADV_PEL = 20123,
    IDC_ADV_ADD_INTRA = 20125, IDC_ADV_INTRA_SETTING = 20126,
    IDC_ADV_NOISE = 20129, IDC_ADV_FILTER = 20131, IDC_ADV_LEVEL = 20132,
    IDC_ADV_PC = 20135, IDC_ADV_TV = 20136,
    IDC_ADV_RATE_GROUP = 20137, IDC_ADV_SYNC_TIME = 20139, IDC_ADV_SYNC_FRAME = 20140,
    IDC_ADV_QUALITY_LABEL = 1261, IDC_ADV_HIGH = 1262, IDC_ADV_NORMAL = 1263, IDC_ADV_ROUGH = 1264,
    IDC_ADV_PAD_LABEL = 1265, IDC_ADV_PAD_OFF = 1266, IDC_ADV_PAD_ON = 1267,
    IDC_ADV_COLOR = 1269, IDC_ADV_PRESET = 1271,
    IDC_ADV_R = 1274, IDC_ADV_B = 1276, IDC_ADV_G = 1278,
    IDC_ADV_R_SPIN = 1279, IDC_ADV_G_SPIN = 1280, IDC_ADV_B_SPIN = 1281,
    IDC_ADV_CHECK_ENCODE = 1282,
};

// SIZE, N, M of a GOP preset.
struct GopPreset {
    const char* text;
    int32_t size, n, m;
};
constexpr int kGopPresetCount = 10;
constexpr int kGopCustom = 9;
const GopPreset& GopPresetAt(int index);

class CAdvancedSettingsDlg : public CDialog {
    Q_OBJECT
public:
    explicit CAdvancedSettingsDlg(QWidget* parent = nullptr);

    // --- Copied in from the main dialog (not edited here) ---
    QString m_strOutputPath, m_strVideoPath, m_strAudioPath;
    uint32_t m_nVideoFrames = 0, m_nVideoRate = 0, m_nVideoWidth = 0, m_nVideoHeight = 0;
    uint32_t m_nAudioDuration = 0, m_nAudioRate = 0, m_nAudioChannels = 0;
    uint32_t m_nOutWidth = 0, m_nOutHeight = 0;
    uint32_t m_special[12] = {};
    int32_t m_nInterlace = 0, m_nResize = 0;
    int32_t m_nFrameRateIndex = 0;   // in the output type's list
    int32_t m_nType = 0;
    int32_t m_bVideo = 1;
    int32_t m_bRateConversion = 0;
    int32_t m_nVideoKbps = 0;
    int32_t m_nOutputRate = 0;        // frames per second x 10000
    uint32_t m_nStartFrame = 1, m_nEndFrame = 1, m_nMaterialFrames = 0;

    // --- Edited values ---
    int32_t m_nMpgQM = -1, m_nGopPreset = -1, m_nGopSize = 0, m_nGopN = 0, m_nGopM = 0;
    int32_t m_bVbvManual = 0, m_nVbvSize = 0, m_nMotion = -1, m_nPelAspect = -1, m_bAddIntra = 0;
    int32_t m_nNoise = -1, m_nFilter = -1, m_nLevel = -1, m_nTone = -1, m_nSync = -1;
    int32_t m_nVbvSize2 = 0, m_bColorControl = 0, m_bAudioPadding = 0;
    std::vector<uint32_t> m_forcedIntra;

    // --- Colour presets and quality ---
    ColorPreset m_presets[kColorPresetCount] = {};
    int32_t m_nPresetIndex = 0;
    int32_t m_nQuality = 0;

    // --- Checks and handlers (the message map calls these) ---
    int CheckGop(int custom, int ranges, int messages);
    int CheckVbv(int messages);
    int CheckRgb(int editId, int spinId);
    int CheckPresetName(int silent);
    int StorePreset();
    void CommitPresets();
    void OnSelchangeGopSequence();
    void OnVbvManual();
    void OnVbvManualKillFocus();
    void OnIntraFrameSetting();
    void OnSelchangePreset();
    void OnDropdownPreset();
    void OnCheckEncode();
    void EnableGroups();

    // The check encode's test file and the name offered for keeping it.
    QString m_strTestFile;
    QString m_strSuggestedName;
#ifdef KV_HAVE_ENCODING_DLG
    void FillCheckJob(EncodeJob& job) const;
#endif

    // Trace file of the data exchange ("AdvParam.log" in the current folder).
    static QString TraceFileName() { return QStringLiteral("AdvParam.log"); }

    const ColorPreset* WorkingPresets() const { return m_work; }
    int32_t WorkingIndex() const { return m_nWorkIndex; }

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void OnOK() override;

private:
    void ShowError(int code, int32_t low = 0, int32_t high = 0);
    void ApplyGopPreset(int index);
    void ShowGop();
    void InitColorPresets();
    void EnableColorControls();
    void EnableAddIntra();
    void ShowPreset(int index);
    void SetPresetText(const QString& text);
    void OnGopEditKillFocus(int id);
    void OnGopComboKillFocus();
    void OnVbvKillFocus();
    void OnRgbKillFocus(int editId, int spinId);
    void OnPresetKillFocus();
    void OnFilterType();
    void OnFilterLevel();
    bool SkipKillFocus() const;
    bool FocusGoesTo(std::initializer_list<int> ids) const;
    void Trace(const QString& line) const;
    CNumEdit* NumEdit(int id) const { return Item<CNumEdit>(id); }

    ColorPreset m_work[kColorPresetCount] = {};
    int32_t m_nWorkIndex = 0;
    int32_t m_nWorkQuality = 0;
    QString m_strPresetText;   // the preset combo's text as the user left it
    int m_checking = 0;        // inside a check's message box
};

}  // namespace kv
