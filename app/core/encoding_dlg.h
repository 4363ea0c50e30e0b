// The Now Encoding dialog: one encode, run modally. It opens the material,
// checks the free disk space and starts one worker thread, which loads, binds,
// configures and starts the engine, feeds it frames and one-second PCM blocks,
// waits for its end and frees it. The dialog ends with the encode's result.
#pragma once
#include "core/encode_source.h"
#include "core/engine_loader.h"
#include "core/settings.h"
#include "platform/dialog.h"

#include <atomic>
#include <cstdint>
#include <memory>
#include <string>
#include <thread>
#include <vector>

namespace kv {

// The outcome of one encode.
enum EncodeResultCode : int {
    kEncodeCompleted = 500,
    kEncodeAborted = 501,
    kEncodeFatal = 502,
    kEncodeMaterialFailed = 503,
    kEncodeNoDiskSpace = 504,
    kEncodeNoMemory = 505,
    kEncodeRateTooSmall = 506,
    kEncodeNoImageControl = 507,
    kEncodeNoStreamRoad = 508,
    kEncodeAviFailed = 509,
    kEncodeNoEngine = 510,
    kEncodeNoCodec = 511,
    kEncodeFrameUnreadable = 512,
};

// One encode's settings, paths, frame range, forced-intra list, batch
// counters and abort flag. Unset values are those given here.
struct EncodeJob {
    std::string outputPath;
    int32_t outputType = -1;          // 0 video, 1 audio, 2 system, 3 VCD NTSC, 4 VCD PAL
    uint32_t startFrame = 0;          // material frames, from 1
    uint32_t endFrame = 0;
    int32_t videoCd = 0;
    std::string videoPath;
    uint32_t width = 0;
    uint32_t height = 0;
    int32_t legacyCropMode = -1;
    int32_t legacyLeft = 0, legacyTop = 0, legacyRight = 0, legacyBottom = 0;
    uint32_t legacyHeadNoiseLines = 0;
    int32_t interlace = -1;
    int32_t resize = -1;
    // cropping on, cut on, cut top, bottom, left, right, add black on, add
    // top, bottom, left, right, add automatically
    uint32_t special[12] = {};
    uint32_t videoKbps = 0;
    int32_t frameRateIndex = -1;      // 0-9 of the full list
    int32_t quantMatrix = -1;
    uint32_t gopSize = 0, gopN = 0, gopM = 0;
    uint32_t vbvKB = 0;
    uint32_t secondVbvKB = 0;
    int32_t motionAccuracy = -1;
    int32_t noiseReduction = -1;
    int32_t filterType = -1;
    int32_t filterLevel = -1;
    int32_t colourTone = -1;
    int32_t pelAspect = -1;
    int32_t rateConversionSync = -1;
    std::vector<uint32_t> forcedIntra;   // ascending; empty when "Add Intra Frame" is off
    int32_t colourControl = 0;
    ColorPreset preset{};
    int32_t audioPadding = 0;
    std::string audioPath;
    int32_t sampleRateIndex = -1;
    int32_t channelIndex = -1;
    int32_t audioBitrateIndex = -1;   // 0-5 of the full list
    int32_t batchMode = 0;
    std::string projectName;
    uint32_t batchTotal = 0;
    uint32_t batchIndex = 0;
    int32_t merge = 0;
    uint32_t mergedFrameTotal = 0;
    // The merge carry: one audio block that the batch hands from one
    // project's job to the next, and the bytes it holds.
    std::shared_ptr<std::vector<uint8_t>> carryBlock;
    uint32_t carryBytes = 0;
    std::atomic<int32_t> abort{0};
    int32_t firstFrame = 0;           // output frames, from the source after Open
    int32_t lastFrame = 0;
    int32_t runLastFrame = 0;         // the merged frame total in a merge
};

// Control ids of the dialog.
enum : int {
    IDC_ENC_OUTPUT = 31100, IDC_ENC_TITLE = 31101,
    IDC_ENC_AUDIO_GROUP = 31102, IDC_ENC_AUDIO_BAR = 31103, IDC_ENC_AUDIO_TEXT = 31104,
    IDC_ENC_VIDEO_GROUP = 31105, IDC_ENC_VIDEO_BAR = 31106, IDC_ENC_VIDEO_TEXT = 31107,
    IDC_ENC_SYSTEM_GROUP = 31108, IDC_ENC_SYSTEM_BAR = 31109, IDC_ENC_SYSTEM_TEXT = 31110,
    IDC_ENC_STATUS = 31111, IDC_ENC_ACTIVITY = 31112,
};

class CEncodingDlg : public CDialog {
    Q_OBJECT
public:
    explicit CEncodingDlg(QWidget* parent = nullptr);
    ~CEncodingDlg() override;

    EncodeJob& Job() { return job_; }
    // Replaces the material source (before DoModal).
    void UseSource(std::unique_ptr<EncodeSource> source);
    EncodeSource& Source() { return *source_; }

    // The encode's EncodeResultCode.
    int DoModal();

    enum Kind { kKindVideo = 0, kKindAudio = 1, kKindSystem = 2 };

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void OnCancel() override;
    void PostNcDestroy() override;
    void changeEvent(QEvent* event) override;

private:
    void PrepareSource();
    int CheckDiskSpace();
    void EncodingThreadProc();
    void Drive();
    bool SetupEncode();
    int RegisterEngineCallbacks();
    int SetVideoParams();
    int SetAudioParams();
    int SetSystemParams();
    int SetTimecodeList();
    void FeedVideo();
    void FeedAudio();
    void FeedSystem();
    void AfterPass();
    void NoteSourceError();
    void UpdateProgress(int kind, int r, uint32_t& counter);
    void SetStatusText(int state);
    void ShowFinalState(int kind, bool aborted);
    void OnEncodeEnd();
    void Refresh();
    void ApplyShownState();
    bool FirstOfRun() const;
    bool EndOfRun() const;
    int FramesPerSecondP() const;

    EncodeJob job_;
    std::unique_ptr<EncodeSource> source_;
    int kind_ = kKindVideo;
    std::thread worker_;
    bool cleanedUp_ = false;
    // What the dialog is to show, written by the worker, shown by the
    // user-interface thread (-1 / 0: nothing new).
    struct ShownState {
        std::atomic<int> status{-1};
        std::atomic<int> steps{0};
        std::atomic<int> bar[3];
        std::atomic<int> remaining[3];
        std::atomic<int> finalText[3];
        std::atomic<bool> posted{false};
    } shown_;
    int shownStatus_ = -1;
    bool busy_ = false;
};

// The engine's callbacks (registered by the worker).
void EngineEndCallback(int code);
int EngineDiskFullCallback();
// Appends zero bytes up to blocks x audio kbit/s x 1000 / 240 bytes; never
// shortens the file. 1 when it ran through, 0 on a file error.
int PadAudioFile(const std::string& path, uint32_t blocks, int32_t audioKbps);
// True while an engine library is loaded for an encode (between the first
// project of a run and its end).
bool EngineLoadedForRun();
// The MMX flag that chooses the engine build for encodes: the processor
// test unless set (the application object sets it when it loads the settings).
void SetProgramMmxFlag(int mmx);
int ProgramMmxFlag();

}  // namespace kv
