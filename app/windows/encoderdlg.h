// The program's main window: every setting of an encode, the material and
// output files, the checks of every field, projects, and the start of an
// encode.
#pragma once
#include "core/encoding_dlg.h"
#include "core/project_file.h"
#include "core/settings.h"
#include "platform/dialog.h"
#include "windows/customcontrols.h"
#include "windows/summary.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <string>
#include <vector>

namespace kv {

// What a probe of a material file finds.
struct VideoFacts {
    uint32_t frames = 0;
    uint32_t rate = 0;     // frames per second x 10000
    uint32_t width = 0;
    uint32_t height = 0;
};
struct AudioFacts {
    uint32_t duration = 0;   // 1/10000 s
    uint32_t sampleRate = 0;
    uint32_t channels = 0;
};

// The probes the dialog measures materials with; the material source's by
// default, replaceable by tests. lastError is the source's last-error code
// after a failed probe (8: no decoder).
struct MaterialProbes {
    bool (*video)(const std::string& path, VideoFacts& facts);
    bool (*audio)(const std::string& path, AudioFacts& facts);
    int (*lastError)();
};
const MaterialProbes& DefaultMaterialProbes();
void SetMaterialProbes(const MaterialProbes* probes);   // nullptr: the default ones

// The check-encode and preview players the dialog opens and closes.
struct PlayerHooks {
    int (*openCount)();
    void (*open)(QWidget* owner, const QString& path, bool audioMode);
    void (*closeAll)();
};
void SetPlayerHooks(const PlayerHooks* hooks);   // nullptr: no players
// The check player's windows (what the program installs at start-up).
const PlayerHooks& CheckPlayerHooks();

// Control ids of the main dialog.
enum : int {
    IDD_ENCODER = 10000,
    IDC_VIDEO_PATH = 10101, IDC_VIDEO_SELECT = 10102, IDC_VIDEO_FRAMES = 10103, IDC_VIDEO_FPS = 10105,
    IDC_VIDEO_WIDTH = 10107, IDC_VIDEO_HEIGHT = 10109,
    IDC_AUDIO_PATH = 10201, IDC_AUDIO_SELECT = 10202, IDC_AUDIO_SECONDS = 10203, IDC_AUDIO_HZ = 10205,
    IDC_AUDIO_CHANNELS = 10207,
    IDC_IDENTICAL = 10300, IDC_PREVIEW = 10302, IDC_PREVIEW_VIDEO = 10303, IDC_PREVIEW_AUDIO = 10304,
    IDC_OUTPUT = 11000, IDC_OUTPUT_SELECT = 11001, IDC_TYPE = 11002,
    IDC_VIDEO_GROUP_FIRST = 11003,
    IDC_START = 11004, IDC_START_SPIN = 11005, IDC_END = 11007, IDC_END_SPIN = 11008,
    IDC_VIDEO_KBPS = 11011, IDC_VIDEO_KBPS_SPIN = 11012, IDC_FRAME_RATE = 11014,
    IDC_WIDTH = 11016, IDC_WIDTH_SPIN = 11017, IDC_HEIGHT = 11019, IDC_HEIGHT_SPIN = 11020,
    IDC_SPECIAL = 11022,
    IDC_AUDIO_GROUP_FIRST = 11500,
    IDC_SAMPLE_RATE = 11501, IDC_SAMPLE_RATE_LABEL = 11502, IDC_CHANNEL = 11503, IDC_AUDIO_KBPS = 11505,
    IDC_AUDIO_GROUP_LAST = 11506,
    IDC_SUMMARY = 12000,
    IDC_SAVE_PROJECT = 15000, IDC_OPEN_PROJECT = 15001, IDC_BATCH = 16000, IDC_START_ENCODING = 17000,
    IDC_ADVANCED = 18000, IDC_ABOUT = 18001,
};

// What the application object learnt at start-up: the processor flag and the
// two version texts.
struct ProgramFacts {
    int32_t mmx = 1;
    QString appVersion = QStringLiteral("Unknown");
    QString engineVersion = QStringLiteral("Unknown");
};

class CEncoderDlg;
// The program's start-up after the splash: the settings loaded with the MMX
// flag and the version texts, the check player installed as the preview, the
// main dialog created modeless as the main window.
CEncoderDlg* CreateMainDialog();

class CEncoderDlg : public CDialog {
    Q_OBJECT
public:
    // Loads the last settings and creates the window (modeless).
    explicit CEncoderDlg(const ProgramFacts& facts = ProgramFacts(), QWidget* parent = nullptr);
    ~CEncoderDlg() override;

    // The window becomes the application's main window: destroying it ends
    // the event loop and deletes the object.
    void MakeMainWindow() { m_bMainWindow = true; }

    // --- Checks and messages ---
    int CheckFrameField(int id, uint32_t value, int rangeCode, bool compare, bool show);
    int CheckStartFrame(bool compare, bool show);
    int CheckEndFrame(bool compare, bool show);
    int CheckVideoBitrate(bool show);
    int CheckWidth(bool quiet);
    int CheckHeight(bool quiet);
    int CheckAudioBitrate(bool show);
    int ValidateAllFields();
    int CheckSettings();
    int CheckOutputBeforeEncode(const QString& path);
    void CheckCropAgainstMaterial();

    // --- Materials and output names ---
    void SetVideoFile(const QString& path, bool fromIdentical);
    void SetAudioFile(const QString& path, bool fromIdentical);
    static QString ReplaceExtension(const QString& path, const QString& extension);
    static QString MakeUniqueOutputName(const QString& path);
    static QString TypeExtension(int32_t type);
    int CanSaveProject() const;

    // --- Projects ---
    int SaveProject(const QString& path);
    int LoadProject(const QString& path);

    void FillSummaryInfo(SummaryInfo& info) const;
    void RefreshSummary();

    // The settings as the store keeps them (members of the dialog).
    SettingsMirror& Settings() { return m_set; }
    const SettingsMirror& Settings() const { return m_set; }
    const VideoFacts& VideoInfo() const { return m_video; }
    const AudioFacts& AudioInfo() const { return m_audio; }
    const QString& VideoPath() const { return m_strVideoPath; }
    const QString& AudioPath() const { return m_strAudioPath; }
    const QString& OutputPath() const { return m_strOutput; }
    int32_t OutputType() const { return m_nType; }
    int32_t PreviewChoice() const { return m_nPreview; }

    // The encode's job from the members.
    void FillEncodeJob(EncodeJob& job) const;

    // The encode itself: runs the Now Encoding dialog with the filled job
    // and returns its result code; replaceable by tests.
    using EncodeRunner = std::function<int(CEncoderDlg& owner)>;
    void SetEncodeRunner(EncodeRunner runner) { m_runner = std::move(runner); }

    // Handlers (also driven by tests through the controls).
    void OnSelchangeOutputType();
    void OnUseIdenticalFiles();
    void OnStartEncoding();

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void OnOK() override;
    void OnCancel() override;
    void PostNcDestroy() override;
    void keyPressEvent(QKeyEvent* event) override;

private:
    bool HasVideo() const;
    bool HasAudio() const;
    void InitNumEdits();
    void InitCombos();
    void ApplyTypeDefaults(int32_t oldType);
    void EnableVideoGroup(bool enable);
    void EnableAudioGroup(bool enable);
    void FillAudioBitrateCombo();
    void FillFrameRateCombo();
    void RememberOutputPath(const QString& path, bool both);
    void MakeOutputFromMaterial(bool audioSide);
    void SwitchOutputSide();
    void ShowOutputPath();
    void ApplyVideoMaterial();
    void ShowVideoFacts();
    void ShowAudioFacts();
    void ResetMaterialInfo(bool video, bool audio);
    void UpdatePreviewButtons();
    void EnableSaveProject();
    bool ApplyFrameRateGop(bool show);
    int CheckSize(uint32_t value, int editId, bool quiet);
    void Refocus(int id);

    void OnSelectVideo();
    void OnSelectAudio();
    void OnSelectOutput();
    void OnChangeOutput();
    void OnKillfocusOutput();
    void OnKillfocusFrameRate();
    void OnPreview();
    void OnSpecialProcessing();
    void OnAdvancedSettings();
    void OnBatchProcessing();
    void OnAbout();
    void OnHelp();
    void OnSaveProject();
    void OnOpenProject();
    void OnNumberChange(int id);
    void OnNumberKillFocus(int id);
    void OnComboChange(int id);
    int RunEncode();

    CNumEdit* NumEdit(int id) const { return Item<CNumEdit>(id); }
    CTableComboBox* TableCombo(int id) const { return Item<CTableComboBox>(id); }

    ProgramFacts m_facts;
    SettingsMirror m_set;         // every value the settings store keeps
    QString m_strVideoSide;       // last output path of a type with video
    QString m_strAudioSide;       // last output path of the audio type
    int32_t m_nPreview = 0;       // 0 video, 1 audio
    QString m_strOutput;
    int32_t m_nType = -1;         // the type the controls were last set up for
    QString m_strVideoPath;
    QString m_strAudioPath;
    VideoFacts m_video;
    AudioFacts m_audio;
    std::vector<QString> m_batchProjects;
    bool m_bSuppressUnique = false;
    bool m_bKeepProjectPadding = false;
    int32_t m_nProjectPadding = 0;
    std::vector<PathSlot> m_videoList;
    std::vector<PathSlot> m_audioList;
    bool m_bMainWindow = false;
    int m_checking = 0;           // inside a check's message and refocus
    EncodeRunner m_runner;
};

}  // namespace kv
