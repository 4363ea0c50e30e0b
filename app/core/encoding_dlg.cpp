#include "core/encoding_dlg.h"

#include "core/output_check.h"
#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/msgbox.h"

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QProgressBar>
#include <QWindowStateChangeEvent>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstring>
#include <fcntl.h>
#include <mutex>
#include <new>
#include <sys/stat.h>
#include <unistd.h>

namespace kv {

namespace {

// Messages the worker posts to the dialog: the end, and "the shown state
// has changed" (posted only while no such message waits, so that a fast
// engine cannot flood the user-interface thread).
constexpr unsigned kMsgEncodeEnd = WM_USER + 1;
constexpr unsigned kMsgRefresh = WM_USER + 2;

// A manual-reset event.
class EndEvent {
public:
    void Reset() {
        std::lock_guard<std::mutex> g(lock_);
        set_ = false;
    }
    void Set() {
        std::lock_guard<std::mutex> g(lock_);
        set_ = true;
        signal_.notify_all();
    }
    // True once set; false when the time ran out first.
    bool WaitFor(std::chrono::milliseconds limit) {
        std::unique_lock<std::mutex> g(lock_);
        return signal_.wait_for(g, limit, [this] { return set_; });
    }

private:
    std::mutex lock_;
    std::condition_variable signal_;
    bool set_ = false;
};

// The values of the one encode that runs at a time.
struct EncodeRun {
    std::mutex lock;                       // guards status and running together
    std::atomic<int> status{0};
    std::atomic<int> running{1};
    EndEvent endEvent;
    std::atomic<CEncodingDlg*> current{nullptr};
    std::atomic<int> batchMode{0};
    std::atomic<int> mmx{-1};
    // The engine of the run: loaded and bound by its first project, freed at
    // its end.
    void* module = nullptr;
    EngineEntryPoints table{};
    bool started = false;
    // The engine did not end its run when asked to abort: it stays loaded
    // (its threads still run its code) until a later run finds it idle.
    std::atomic<bool> abandoned{false};
    // Feed-loop counters of a run.
    uint32_t audioOnlyBlocks = 0;
    uint32_t mergedFrames = 0;
    uint32_t unsentBlocks = 0;
    // Status line and remaining-time clock (worker side).
    int statusState = -1;
    std::chrono::steady_clock::time_point tickStart{};
};

EncodeRun& R() {
    static EncodeRun r;
    return r;
}

const EngineEntryPoints& E() { return R().table; }

void FreeRunEngine() {
    FreeEngine(R().module);
    R().module = nullptr;
    std::memset(&R().table, 0, sizeof R().table);
    R().started = false;
    R().abandoned = false;
}

// How long an engine asked to abort has to end its run before the program
// stops waiting for it; between polls the wait looks at the abort flag.
constexpr auto kAbortGrace = std::chrono::seconds(3);
constexpr auto kAbortPoll = std::chrono::milliseconds(100);
constexpr int kIdlePollSlices = 5;   // the idle query every 500 ms

// Waits for the engine of the run: for its end callback when waitEnd, then
// until no run is active. Once the abort flag is set the engine is asked to
// stop (unless told already) and given kAbortGrace; an engine that has not
// ended by then is left loaded and false returned, so that its code is never
// unmapped under its own threads.
bool AwaitEngine(bool waitEnd, const std::atomic<int32_t>& abortFlag, bool told) {
    using Clock = std::chrono::steady_clock;
    Clock::time_point toldAt = Clock::now();
    bool ended = !waitEnd;
    auto keepWaiting = [&] {
        if (!told && abortFlag) {
            E().SetAbortFlag();
            if (!ended) {
                std::lock_guard<std::mutex> g(R().lock);
                if (R().status == kEncodeCompleted) R().status = kEncodeAborted;
            }
            told = true;
            toldAt = Clock::now();
        }
        return !told || Clock::now() - toldAt < kAbortGrace;
    };
    while (!ended) {
        ended = R().endEvent.WaitFor(kAbortPoll);
        if (!ended && !keepWaiting()) return false;
    }
    if (E().Running == nullptr) return true;
    while (E().Running() == 0) {
        for (int i = 0; i < kIdlePollSlices; ++i) {
            if (!keepWaiting()) return false;
            std::this_thread::sleep_for(kAbortPoll);
        }
    }
    return true;
}

// Frees the engine once its run is over, or leaves it loaded for a later run
// to free when it would not stop.
void ReleaseRunEngine(bool ended) {
    if (ended) FreeRunEngine();
    else R().abandoned = true;
}

// Ends an engine run that an earlier project of a merged batch started and
// that no later project will finish.
void EndLeftoverRun() {
    if (R().module == nullptr) return;
    const std::atomic<int32_t> abortIt{1};
    if (R().started) E().SetAbortFlag();
    ReleaseRunEngine(AwaitEngine(R().started && !R().abandoned, abortIt, true));
}

// An engine still loaded when a run begins (one that would not stop when
// aborted): freed once idle; false while it still runs.
bool ReleaseLeftoverEngine() {
    if (R().module == nullptr) return true;
    if (R().abandoned) {
        const std::atomic<int32_t> abortIt{1};
        E().SetAbortFlag();
        if (!AwaitEngine(false, abortIt, true)) return false;
    }
    FreeRunEngine();
    return true;
}

int64_t TruncToInt64(double v) {
    if (!(v > 0)) return 0;
    if (v >= 9.2e18) return INT64_MAX;
    return static_cast<int64_t>(v);
}

}  // namespace

void SetProgramMmxFlag(int mmx) { R().mmx = mmx ? 1 : 0; }

int ProgramMmxFlag() {
    int m = R().mmx;
    if (m < 0) {
        m = IsMmxProcessor();
        R().mmx = m;
    }
    return m;
}

bool EngineLoadedForRun() { return R().module != nullptr; }

void EngineEndCallback(int code) {
    {
        std::lock_guard<std::mutex> g(R().lock);
        // Late news from a run that was given up: it has no say in this one.
        if (R().abandoned) return;
        R().running = 0;
        switch (code) {
        case 0: R().status = kEncodeCompleted; break;
        case VELA_NO_MEMORY: R().status = kEncodeNoMemory; break;
        case VELA_DISK_FULL: R().status = kEncodeNoDiskSpace; break;
        case VELA_VBV: R().status = kEncodeRateTooSmall; break;
        case VELA_ABORTED: break;   // the worker has made it 501 or kept an earlier failure
        default: R().status = kEncodeFatal; break;
        }
    }
    R().endEvent.Set();
}

int EngineDiskFullCallback() {
    if (R().batchMode) return 1;
    // Shown on the user-interface thread; this engine thread waits for it.
    const int answer = ShowMessageBox(R().current.load(), LoadString(3312), LoadString(503),
                                      MB_RETRYCANCEL | MB_ICONINFORMATION);
    return answer == IDRETRY ? 0 : 1;
}

int PadAudioFile(const std::string& path, uint32_t blocks, int32_t audioKbps) {
    struct stat st;
    if (::stat(path.c_str(), &st) != 0) return 0;
    const int64_t nominal = static_cast<int64_t>(blocks) * std::max<int32_t>(audioKbps, 0) * 1000 / 240;
    if (st.st_size >= nominal) return 1;
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CLOEXEC);
    if (fd < 0) return 0;
    std::vector<char> zeros(65536, 0);
    int64_t left = nominal - st.st_size;
    int ok = 1;
    while (left > 0) {
        const size_t n = static_cast<size_t>(std::min<int64_t>(left, static_cast<int64_t>(zeros.size())));
        const ssize_t w = ::write(fd, zeros.data(), n);
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) {
            ok = 0;
            break;
        }
        left -= w;
    }
    if (::close(fd) != 0) ok = 0;
    return ok;
}

// ---------------------------------------------------------------------------

CEncodingDlg::CEncodingDlg(QWidget* parent) : CDialog(31000, parent), source_(MakeMaterialSource()) {
    R().status = 0;
    R().running = 1;
    MapMessage(kMsgEncodeEnd, [this](uintptr_t, intptr_t) { OnEncodeEnd(); });
    MapMessage(kMsgRefresh, [this](uintptr_t, intptr_t) { ApplyShownState(); });
    for (int k = 0; k < 3; ++k) {
        shown_.bar[k] = -1;
        shown_.remaining[k] = -1;
        shown_.finalText[k] = 0;
    }
}

CEncodingDlg::~CEncodingDlg() {
    if (worker_.joinable()) worker_.join();
    if (R().current == this) R().current = nullptr;
}

void CEncodingDlg::UseSource(std::unique_ptr<EncodeSource> source) { source_ = std::move(source); }

void CEncodingDlg::BuildTemplate() {
    SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Now Encoding"));
    SetClientSizeDu(250, 146);
    AddStatic(IDC_ENC_OUTPUT, QString(), 7, 7, 236, 9);
    AddStatic(IDC_ENC_TITLE, QString(), 7, 18, 236, 9);
    const int groups[3][3] = {{IDC_ENC_AUDIO_GROUP, IDC_ENC_AUDIO_BAR, IDC_ENC_AUDIO_TEXT},
                              {IDC_ENC_VIDEO_GROUP, IDC_ENC_VIDEO_BAR, IDC_ENC_VIDEO_TEXT},
                              {IDC_ENC_SYSTEM_GROUP, IDC_ENC_SYSTEM_BAR, IDC_ENC_SYSTEM_TEXT}};
    const char* names[3] = {"Audio Encoding : ", "Video Encoding : ", "System Encoding : "};
    for (int g = 0; g < 3; ++g) {
        const int y = 30 + g * 24;
        AddGroup(groups[g][0], QString::fromLatin1(names[g]), 7, y, 236, 22);
        auto* bar = Add<QProgressBar>(groups[g][1], 14, y + 10, 110, 8);
        bar->setTextVisible(false);
        bar->setRange(0, 1000);
        bar->setValue(0);
        AddStatic(groups[g][2], QStringLiteral("Calculating an elapsed time..."), 130, y + 9, 110, 9);
    }
    AddStatic(IDC_ENC_STATUS, LoadString(5003), 7, 104, 110, 9);
    auto* activity = Add<QProgressBar>(IDC_ENC_ACTIVITY, 122, 104, 121, 8);
    activity->setTextVisible(false);
    activity->setRange(0, 100);
    activity->setValue(0);
    AddButton(IDCANCEL, QStringLiteral("Abort"), 97, 122, 56, 14, true);
}

bool CEncodingDlg::FirstOfRun() const { return !job_.merge || job_.batchIndex == 1; }

bool CEncodingDlg::EndOfRun() const {
    // A project whose run has failed ends the run too, so that the engine is
    // never left loaded for projects that the batch will not run.
    const int s = R().status;
    return !job_.merge || job_.abort || job_.batchIndex == job_.batchTotal ||
           (s != kEncodeCompleted && s != kEncodeAborted);
}

void CEncodingDlg::PrepareSource() {
    EncodeSourceSettings s{};
    uint32_t* w = s.words;
    const bool video = job_.outputType != kTypeMpeg1Audio;
    const bool audio = job_.outputType != kTypeMpeg1Video;
    w[0] = video ? 1 : 0;
    w[1] = audio ? 1 : 0;
    w[2] = job_.startFrame;
    w[3] = job_.endFrame;
    if (video) {
        w[4] = job_.width;
        w[5] = job_.height;
        w[6] = static_cast<uint32_t>(FrameRateIndexToValue(job_.frameRateIndex, kTypeMpeg1System));
        w[7] = static_cast<uint32_t>(job_.rateConversionSync);
        w[8] = static_cast<uint32_t>(job_.legacyCropMode);
        w[9] = static_cast<uint32_t>(job_.legacyTop);
        w[10] = static_cast<uint32_t>(job_.legacyBottom);
        w[11] = static_cast<uint32_t>(job_.legacyLeft);
        w[12] = static_cast<uint32_t>(job_.legacyRight);
        w[13] = job_.legacyHeadNoiseLines;
        for (int i = 0; i < 12; ++i) w[14 + i] = job_.special[i];
        w[26] = static_cast<uint32_t>(job_.interlace);
        w[27] = static_cast<uint32_t>(job_.resize);
    }
    if (audio) {
        static const uint32_t rates[3] = {32000, 44100, 48000};
        w[28] = job_.sampleRateIndex >= 0 && job_.sampleRateIndex < 3 ? rates[job_.sampleRateIndex] : 0;
        w[29] = job_.channelIndex == 1 ? 4 : 0;
    }
    source_->SetFiles(job_.videoPath, job_.audioPath);
    source_->SetSettings(s);
}

bool CEncodingDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    busy_ = true;
    setCursor(Qt::WaitCursor);
    SetDlgItemText(IDC_ENC_OUTPUT, QString::fromStdString(job_.outputPath));
    if (job_.batchMode)
        SetDlgItemText(IDC_ENC_TITLE, FormatText(QStringLiteral("( %u / %u ) %s"),
                                                 {job_.batchIndex, job_.batchTotal,
                                                  QString::fromStdString(job_.projectName)}));
    else
        SetDlgItemText(IDC_ENC_TITLE, QString());
    R().batchMode = job_.batchMode;
    // The program coming back to the front brings an iconic main window back
    // beside this dialog, without taking the focus from it.
    connect(qApp, &QGuiApplication::applicationStateChanged, this, [this](Qt::ApplicationState state) {
        QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
        if (state == Qt::ApplicationActive && main && main->isMinimized()) {
            main->setAttribute(Qt::WA_ShowWithoutActivating);
            main->showNormal();
            main->setAttribute(Qt::WA_ShowWithoutActivating, false);
        }
    });
    PrepareSource();
    R().status = source_->Open(this);
    kind_ = job_.outputType == kTypeMpeg1Video ? kKindVideo
            : job_.outputType == kTypeMpeg1Audio ? kKindAudio : kKindSystem;
    job_.firstFrame = source_->GetStartFrame();
    job_.lastFrame = source_->GetEndFrame();
    if (job_.merge) job_.runLastFrame = static_cast<int32_t>(job_.mergedFrameTotal);
    if (R().status == 0) {
        const int space = CheckDiskSpace();
        if (space != 0) {
            R().status = space;
            EndDialog(space);
            return true;
        }
    }
    EnableRange(IDC_ENC_AUDIO_GROUP, IDC_ENC_AUDIO_TEXT, kind_ == kKindAudio);
    EnableRange(IDC_ENC_VIDEO_GROUP, IDC_ENC_VIDEO_TEXT, kind_ == kKindVideo);
    EnableRange(IDC_ENC_SYSTEM_GROUP, IDC_ENC_SYSTEM_TEXT, kind_ == kKindSystem);
    if (R().status == 0) R().status = source_->Start();
    R().current = this;
    job_.abort = 0;
    R().statusState = -1;
    worker_ = std::thread([this] { EncodingThreadProc(); });
    return true;
}

int CEncodingDlg::CheckDiskSpace() {
    const double L1 = static_cast<double>(job_.lastFrame) + 1.0;
    const double F = FrameRateIndexToValue(job_.frameRateIndex, kTypeMpeg1System);
    const double audioKbps = AudioBitrateIndexToKbps(job_.audioBitrateIndex);
    double bytes = 0;
    switch (job_.outputType) {
    case kTypeMpeg1Video: bytes = L1 * job_.videoKbps * 10000000.0 / (F * 8); break;
    case kTypeMpeg1Audio: bytes = L1 * audioKbps * 1000 / 240; break;
    default: {
        const double rate = job_.outputType == kTypeVcdNtsc || job_.outputType == kTypeVcdPal
                                ? 1411200.0 : (audioKbps + job_.videoKbps) * 1000;
        bytes = L1 * rate * 10000 / (F * 8);
    }
    }
    const uint64_t needed = static_cast<uint64_t>(TruncToInt64(bytes));
    for (;;) {
        uint64_t freeBytes = 0;
        if (::CheckDiskSpace(job_.outputPath, needed, &freeBytes)) return 0;
        if (job_.batchMode) return kEncodeNoDiskSpace;
        const QString text = FormatString(3311, {GroupThousands(freeBytes), GroupThousands(needed)});
        const int answer = MessageBox(text, LoadString(503), MB_ABORTRETRYIGNORE | MB_ICONINFORMATION);
        if (answer == IDIGNORE) return 0;
        if (answer != IDRETRY) return kEncodeNoDiskSpace;
    }
}

void CEncodingDlg::OnCancel() { job_.abort = 1; }

int CEncodingDlg::DoModal() {
    const int r = CDialog::DoModal();
    PostNcDestroy();
    return r;
}

void CEncodingDlg::PostNcDestroy() {
    if (cleanedUp_) return;
    cleanedUp_ = true;
    source_->Close();
    if (worker_.joinable()) {
        worker_.join();
    } else if (job_.merge) {
        // Ended before its worker ran (no disk space in a batch): an engine
        // run started by an earlier project would wait for data for ever.
        EndLeftoverRun();
    }
    if (R().current == this) R().current = nullptr;
}

void CEncodingDlg::changeEvent(QEvent* event) {
    CDialog::changeEvent(event);
    // Minimising the dialog takes the main window along.
    if (event->type() == QEvent::WindowStateChange && (windowState() & Qt::WindowMinimized)) {
        QWidget* main = parentWidget() ? parentWidget()->window() : nullptr;
        if (main && !main->isMinimized()) main->showMinimized();
    }
}

// --- The worker --------------------------------------------------------------

void CEncodingDlg::EncodingThreadProc() {
    R().current = this;
    if (R().status == 0) {
        Drive();
    } else if (job_.merge) {
        EndLeftoverRun();
    }
    PostMessage(kMsgEncodeEnd, 0, 0);
}

void CEncodingDlg::Drive() {
    if (R().status != 0) return;
    SetStatusText(0);
    const bool first = FirstOfRun();
    if (first) {
        if (!ReleaseLeftoverEngine()) {   // a run that would not end is still going
            R().status = kEncodeFatal;
            return;
        }
        R().module = LoadEngine(ProgramMmxFlag());
        if (R().module == nullptr || !BindEngine(R().module, R().table)) {
            FreeRunEngine();
            R().status = kEncodeNoEngine;
            return;
        }
        R().endEvent.Reset();
        R().running = 1;
        R().audioOnlyBlocks = 0;
        R().mergedFrames = 0;
        R().unsentBlocks = 0;
    } else if (R().module == nullptr || !R().started) {
        // The run this project belongs to has already ended.
        R().status = kEncodeFatal;
        return;
    }
    R().status = kEncodeCompleted;
    bool fed = false, ended = true;
    if (first && !SetupEncode()) {
        std::lock_guard<std::mutex> g(R().lock);
        R().status = kEncodeFatal;
    } else if (first && E().StartEncode() != 0) {
        std::lock_guard<std::mutex> g(R().lock);
        R().status = kEncodeFatal;
    } else {
        R().started = true;
        fed = true;
        if (job_.abort) R().running = 0;
        switch (kind_) {
        case kKindVideo: FeedVideo(); break;
        case kKindAudio: FeedAudio(); break;
        default: FeedSystem(); break;
        }
        const bool toldAbort = job_.abort != 0;
        if (toldAbort) {
            E().SetAbortFlag();
            std::lock_guard<std::mutex> g(R().lock);
            if (R().status == kEncodeCompleted) R().status = kEncodeAborted;
        }
        if (EndOfRun()) {
            // Abort pressed while the engine finishes is passed on as well.
            ended = AwaitEngine(true, job_.abort, toldAbort);
            if (ended && kind_ == kKindAudio)
                PadAudioFile(job_.outputPath, R().audioOnlyBlocks, AudioBitrateIndexToKbps(job_.audioBitrateIndex));
        }
        const int s = R().status;
        if (s == kEncodeCompleted || s == kEncodeAborted) ShowFinalState(kind_, s == kEncodeAborted);
    }
    SetStatusText(2);
    // A refused set-up or start ends the run as well: nothing was started.
    if (!fed || EndOfRun()) ReleaseRunEngine(ended && AwaitEngine(false, job_.abort, job_.abort != 0));
}

bool CEncodingDlg::SetupEncode() {
    E().InitParam();
    if (!RegisterEngineCallbacks()) return false;
    switch (kind_) {
    case kKindVideo: return SetVideoParams() && SetTimecodeList();
    case kKindAudio: return SetAudioParams() && SetTimecodeList();
    default: return SetSystemParams() && SetVideoParams() && SetAudioParams() && SetTimecodeList();
    }
}

int CEncodingDlg::RegisterEngineCallbacks() {
    if (E().SetCallbackOnEnd(&EngineEndCallback) != 0) return 0;
    if (E().SetCallbackOnDiskfull(&EngineDiskFullCallback) != 0) return 0;
    return 1;
}

int CEncodingDlg::SetVideoParams() {
    if (job_.outputType == kTypeMpeg1Video) {
        if (job_.outputPath.size() >= VELA_NAME_SIZE) return 0;   // does not fit the engine's field
        if (E().SetVideoFileName(job_.outputPath.c_str()) != 0) return 0;
    }
    if (E().SetPictureSize(static_cast<int>(job_.width), static_cast<int>(job_.height)) != 0) return 0;
    const int fr = job_.frameRateIndex;
    if (fr < 0 || fr > 9) return 0;
    if (E().SetFrameRateCode(fr == 0 ? 10 : fr == 1 ? 15 : fr - 1) != 0) return 0;
    if (E().SetBitrate(static_cast<int>(job_.videoKbps * 1000)) != 0) return 0;
    if (E().SetQmatrix(job_.quantMatrix == 0 ? 1 : job_.quantMatrix == 1 ? 2 : 0) != 0) return 0;
    if (E().SetGOP(static_cast<int>(job_.gopSize), static_cast<int>(job_.gopN), static_cast<int>(job_.gopM)) != 0)
        return 0;
    const int a = static_cast<int>(job_.vbvKB * 8192);
    const int c = static_cast<int>(job_.secondVbvKB * 8192);
    if (E().SetVBV(a, a - 1, c, a - 1, a - 1 - 16384) != 0) return 0;
    if (E().SetNoiseReduction(job_.noiseReduction) != 0) return 0;
    if (job_.filterType == 0)
        E().SetFilterType(1, 0);
    else
        E().SetFilterType(job_.filterType == 1 ? 1 : 2, job_.filterLevel + 1);
    if (E().SetColorMode(job_.colourTone == 1 ? 1 : 0) != 0) return 0;
    static const int aspect[5] = {1, 12, 6, 8, 3};
    if (job_.pelAspect < 0 || job_.pelAspect > 4) return 0;
    if (E().SetAspectRatioCode(aspect[job_.pelAspect]) != 0) return 0;
    if (E().SetMotionVectorAccuracy(job_.motionAccuracy == 0 ? 1 : 0) != 0) return 0;
    if (!job_.colourControl) job_.preset.red = job_.preset.green = job_.preset.blue = 100;
    if (E().SetColorControl(job_.preset.red, job_.preset.green, job_.preset.blue) != 0) return 0;
    if (E().SetAudioNullByte(job_.audioPadding ? 1 : 0) != 0) return 0;
    return 1;
}

int CEncodingDlg::SetAudioParams() {
    if (job_.outputType == kTypeMpeg1Audio) {
        if (job_.outputPath.size() >= VELA_NAME_SIZE) return 0;
        if (E().SetAudioFileName(job_.outputPath.c_str()) != 0) return 0;
    }
    static const int bitrate[6] = {4, 6, 8, 10, 11, 14};
    static const int frequency[3] = {2, 0, 1};
    if (job_.audioBitrateIndex < 0 || job_.audioBitrateIndex > 5) return 0;
    if (job_.sampleRateIndex < 0 || job_.sampleRateIndex > 2) return 0;
    const int mode = job_.channelIndex == 1 ? 0 : 3;
    return E().SetAudio(bitrate[job_.audioBitrateIndex], frequency[job_.sampleRateIndex], mode, 0) == 0;
}

int CEncodingDlg::SetSystemParams() {
    if (job_.outputPath.size() >= VELA_NAME_SIZE) return 0;
    if (E().SetSystemFileName(job_.outputPath.c_str()) != 0) return 0;
    const bool vcd = job_.outputType == kTypeVcdNtsc || job_.outputType == kTypeVcdPal;
    return E().SetVCDflag(vcd ? 1 : 0) == 0;
}

int CEncodingDlg::SetTimecodeList() {
    const int64_t first = job_.firstFrame;
    const int64_t last = job_.lastFrame;
    const int64_t end = job_.merge ? static_cast<int64_t>(job_.mergedFrameTotal) : last;
    std::vector<TimecodeEvent> events;
    try {
        events.reserve(job_.forcedIntra.size() + 2);
    } catch (const std::bad_alloc&) {
        return 0;
    }
    auto event = [](int64_t frame, int type) {
        TimecodeEvent e{};
        e.frame = static_cast<int32_t>(frame);
        e.type = type;
        return e;
    };
    events.push_back(event(first, VELA_EVENT_START));
    if (kind_ != kKindAudio) {
        for (uint32_t f : job_.forcedIntra) {
            // At 10 and 15 fps the listed number is the run's frame in 29.97
            // fps units, and only the frames that carry coded pictures (3N+2
            // and 2N+1, N > 0) can be made intra; elsewhere f stands for the
            // run's frame f - 1.
            int64_t frame = static_cast<int64_t>(f) - 1;
            if (job_.frameRateIndex == 0) {
                frame = f;
                if (frame < 5 || frame % 3 != 2) continue;
            } else if (job_.frameRateIndex == 1) {
                frame = f;
                if (frame < 3 || frame % 2 != 1) continue;
            }
            if (frame < first || frame > last) continue;
            events.push_back(event(frame, VELA_EVENT_INTRA));
        }
    }
    events.push_back(event(end + 1, VELA_EVENT_END));
    return E().SetTimecode(events.data(), static_cast<int>(events.size())) == 0;
}

int CEncodingDlg::FramesPerSecondP() const {
    const int p = FrameRateIndexToValue(job_.frameRateIndex, kTypeMpeg1System) / 10000;
    return p == 10 || p == 15 ? 29 : p;
}

void CEncodingDlg::AfterPass() {
    std::lock_guard<std::mutex> g(R().lock);
    if (job_.abort) R().running = 0;
}

void CEncodingDlg::NoteSourceError() {
    // Called under the lock.
    const int e = source_->LastError();
    if (e != 0) {
        R().status = e == 9 ? kEncodeFrameUnreadable : kEncodeFatal;
        job_.abort = 1;
    }
}

void CEncodingDlg::FeedVideo() {
    uint8_t* frame = source_->GetVideoBuffer();
    bool pending = false;
    uint32_t counter = 0;
    while (R().running) {
        if (!pending && !source_->ReadNextFrame()) {
            if (job_.merge && source_->LastError() == 9) {
                source_->ClearError();   // the previous picture is offered again
            } else {
                std::lock_guard<std::mutex> g(R().lock);
                NoteSourceError();
                R().running = 0;
                break;
            }
        }
        const int r = E().SetVideoData(frame, 1000);
        UpdateProgress(kKindVideo, r, counter);
        pending = r != 0;
        AfterPass();
    }
}

namespace {

// Memory ran out in a feed loop: the run ends as a fatal error.
void failOutOfMemory(EncodeJob& job) {
    std::lock_guard<std::mutex> g(R().lock);
    R().status = kEncodeFatal;
    job.abort = 1;
}

// Builds the blocks of a merged run from the carry and the blocks read.
struct CarryJoin {
    std::vector<uint8_t>* carry = nullptr;   // B bytes
    uint32_t* held = nullptr;                // L
    std::vector<uint8_t> scratch;            // B bytes
    uint32_t B = 0;

    // Starts the job's carry block, B zero bytes; false (the run failed)
    // when memory is short.
    bool start(EncodeJob& job) {
        try {
            job.carryBlock = std::make_shared<std::vector<uint8_t>>(B, 0);
        } catch (const std::bad_alloc&) {
            failOutOfMemory(job);
            return false;
        }
        carry = job.carryBlock.get();
        return true;
    }

    // scratch = carry (L bytes) + the first B - L bytes of block; the carry
    // keeps the block's bytes from B - L to b. Returns the bytes kept.
    void rotate(const uint8_t* block, uint32_t b) {
        const uint32_t L = *held;
        std::memcpy(scratch.data(), carry->data(), L);
        std::memcpy(scratch.data() + L, block, B - L);
        const uint32_t rest = L + b - B;
        std::memmove(carry->data(), block + (B - L), rest);
        std::memset(carry->data() + rest, 0, B - rest);
        *held = rest;
    }
    void append(const uint8_t* block, uint32_t b) {
        std::memcpy(carry->data() + *held, block, b);
        *held += b;
    }
    // scratch = the carry's bytes followed by zeros; the carry is empty.
    void flushTail() {
        std::memset(scratch.data(), 0, B);
        std::memcpy(scratch.data(), carry->data(), *held);
        std::memset(carry->data(), 0, B);
        *held = 0;
    }
};

}  // namespace

void CEncodingDlg::FeedAudio() {
    const uint32_t B = source_->GetAudioBlockSize();
    uint8_t* buffer = source_->GetAudioBuffer();
    const bool lastProject = !job_.merge || job_.batchIndex == job_.batchTotal;
    CarryJoin join;
    join.B = B;
    join.held = &job_.carryBytes;
    try {
        if (job_.merge) {
            join.scratch.assign(B, 0);
            if (job_.carryBlock) {
                join.carry = job_.carryBlock.get();
                join.carry->resize(B, 0);
                if (job_.carryBytes == 0) std::fill(join.carry->begin(), join.carry->end(), 0);
            }
        }
    } catch (const std::bad_alloc&) {
        failOutOfMemory(job_);
        return;
    }
    bool pending = false, endAfterTaken = false, tailDue = false;
    uint8_t* offer = buffer;
    uint32_t counter = 0;
    while (R().running) {
        if (!pending) {
            if (tailDue) {
                join.flushTail();
                offer = join.scratch.data();
                tailDue = false;
                endAfterTaken = true;
            } else {
                uint32_t b = 0;
                int lastFlag = 0, padding = 0;
                if (!source_->ReadAudio(&b, &lastFlag, &padding)) {
                    std::lock_guard<std::mutex> g(R().lock);
                    NoteSourceError();
                    R().running = 0;
                    break;
                }
                b = std::min(b, B);
                offer = buffer;
                if (job_.merge && !lastFlag) {
                    if (join.carry && *join.held > 0) {
                        join.rotate(buffer, B);
                        offer = join.scratch.data();
                    }
                } else if (job_.merge && !lastProject) {
                    if (!join.carry) {
                        if (b < B) {
                            if (!join.start(job_)) break;
                            job_.carryBytes = 0;
                            join.append(buffer, b);
                            break;
                        }
                        endAfterTaken = true;
                    } else if (*join.held + b >= B) {
                        join.rotate(buffer, b);
                        offer = join.scratch.data();
                        endAfterTaken = true;
                    } else {
                        join.append(buffer, b);
                        break;
                    }
                } else if (job_.merge) {   // the batch's last project, its last block
                    if (join.carry && *join.held + b >= B) {
                        join.rotate(buffer, b);
                        offer = join.scratch.data();
                        if (*join.held > 0) tailDue = true; else endAfterTaken = true;
                    } else if (join.carry) {
                        join.append(buffer, b);
                        join.flushTail();
                        offer = join.scratch.data();
                        endAfterTaken = true;
                    } else {
                        endAfterTaken = true;
                    }
                }
            }
        }
        const int r = E().SetAudioData(offer, 1000);
        UpdateProgress(kKindAudio, r, counter);
        ++R().audioOnlyBlocks;
        pending = r != 0;
        if (!pending && endAfterTaken) break;
        AfterPass();
    }
}

void CEncodingDlg::FeedSystem() {
    const uint32_t B = source_->GetAudioBlockSize();
    uint8_t* buffer = source_->GetAudioBuffer();
    uint8_t* frame = source_->GetVideoBuffer();
    const bool lastProject = !job_.merge || job_.batchIndex == job_.batchTotal;
    const int P = FramesPerSecondP();
    CarryJoin join;
    join.B = B;
    join.held = &job_.carryBytes;
    std::vector<uint8_t> zeros;
    try {
        if (job_.merge) {
            join.scratch.assign(B, 0);
            zeros.assign(B, 0);
            if (!job_.carryBlock && job_.carryBytes > 0)
                job_.carryBlock = std::make_shared<std::vector<uint8_t>>(B, 0);
            if (job_.carryBlock) {
                join.carry = job_.carryBlock.get();
                join.carry->resize(B, 0);
                if (job_.carryBytes == 0) std::fill(join.carry->begin(), join.carry->end(), 0);
                job_.carryBytes = std::min(job_.carryBytes, B);
            }
        }
    } catch (const std::bad_alloc&) {
        failOutOfMemory(job_);
        return;
    }
    int C = 0;
    // Audio side.
    bool aHave = false;          // a block is in hand (not yet taken)
    bool aBuilt = false;         // it was built from the carry: offered at once
    bool aDone = false;          // nothing more to read
    bool aGot = true;            // the last audio read delivered a block
    bool tailDue = false;        // a carry tail (rest + zeros) is owed
    bool lastTakenThen = false;  // the batch's last block is the one in hand
    bool zeroPhase = false;      // owed blocks are made up with silence
    uint8_t* aOffer = buffer;
    // Video side.
    bool vPending = false, vDone = false, vGot = true;
    uint32_t counter = 0;

    while (R().running) {
        // --- audio step
        if (!aHave && !aDone) {
            if (tailDue) {
                join.flushTail();
                aOffer = join.scratch.data();
                aHave = aBuilt = true;
                tailDue = false;
                lastTakenThen = true;
            } else if (zeroPhase) {
                if (R().unsentBlocks > 0) {
                    aOffer = zeros.data();
                    aHave = aBuilt = true;
                } else {
                    aDone = true;
                }
            } else {
                uint32_t b = 0;
                int lastFlag = 0, padding = 0;
                if (!source_->ReadAudio(&b, &lastFlag, &padding)) {
                    aDone = true;
                    aGot = false;
                    std::lock_guard<std::mutex> g(R().lock);
                    NoteSourceError();
                    if (!vGot) R().running = 0;
                } else {
                    aGot = true;
                    b = std::min(b, B);
                    if (job_.merge) ++R().unsentBlocks;
                    aOffer = buffer;
                    aBuilt = false;
                    bool offerIt = true;
                    if (job_.merge && lastFlag) R().mergedFrames += static_cast<uint32_t>(source_->GetFrameCount());
                    if (job_.merge && !lastFlag) {
                        if (join.carry && *join.held > 0) {
                            join.rotate(buffer, B);
                            aOffer = join.scratch.data();
                            aBuilt = true;
                        }
                    } else if (job_.merge && !lastProject) {
                        if (!join.carry) {
                            if (b < B) {
                                if (!join.start(job_)) break;
                                job_.carryBytes = 0;
                                join.append(buffer, b);
                                offerIt = false;
                            }
                        } else if (*join.held + b >= B) {
                            join.rotate(buffer, b);
                            aOffer = join.scratch.data();
                            aBuilt = true;
                        } else {
                            join.append(buffer, b);
                            offerIt = false;
                        }
                    } else if (job_.merge) {   // the batch's last project, its last block
                        if (join.carry && *join.held + b >= B) {
                            join.rotate(buffer, b);
                            aOffer = join.scratch.data();
                            aBuilt = true;
                            if (*join.held > 0) tailDue = true; else lastTakenThen = true;
                        } else if (join.carry) {
                            join.append(buffer, b);
                            join.flushTail();
                            aOffer = join.scratch.data();
                            aBuilt = true;
                            lastTakenThen = true;
                        } else {
                            lastTakenThen = true;
                        }
                    }
                    if (job_.merge && !lastProject && padding) {
                        // The material's sound ended before its range: the
                        // carry holds the silence of the frames past whole
                        // seconds of the merged run so far.
                        if (!join.carry) {
                            if (!join.start(job_)) break;
                        }
                        const uint32_t n = std::min(source_->AudioBytesForFrames(R().mergedFrames), B - 1);
                        if (n > *join.held) std::memset(join.carry->data() + *join.held, 0, n - *join.held);
                        *join.held = n;
                    }
                    aHave = offerIt;
                }
            }
        }
        if (aHave && (aBuilt || C == 0)) {
            const int r = E().SetAudioData(aOffer, 1000);
            if (r != 0) {
                if (vGot && !vDone) C = P;
            } else {
                aHave = false;
                if (job_.merge && R().unsentBlocks > 0) --R().unsentBlocks;
                if (lastTakenThen) {
                    lastTakenThen = false;
                    if (job_.merge && lastProject) zeroPhase = true;
                }
            }
        }
        // --- video step
        if (!vDone) {
            bool offer = true;
            if (!vPending && !source_->ReadNextFrame()) {
                if (job_.merge && source_->LastError() == 9) {
                    source_->ClearError();
                } else {
                    offer = false;
                    vDone = true;
                    vGot = false;
                    C = 0;
                    std::lock_guard<std::mutex> g(R().lock);
                    NoteSourceError();
                    if (!aGot || aDone) R().running = 0;
                }
            }
            if (offer) {
                vGot = true;
                const int r = E().SetVideoData(frame, 1000);
                UpdateProgress(kKindSystem, r, counter);
                if (C > 0) --C;
                vPending = r != 0;
            }
        } else if (aDone && !aHave) {
            std::lock_guard<std::mutex> g(R().lock);
            R().running = 0;
        }
        AfterPass();
    }
}

// --- Progress, posted to the dialog -------------------------------------------

void CEncodingDlg::Refresh() {
    if (!shown_.posted.exchange(true)) PostMessage(kMsgRefresh, 0, 0);
}

void CEncodingDlg::SetStatusText(int state) {
    R().statusState = state;
    shown_.status = state;
    if (state == 1) ++shown_.steps;
    Refresh();
}

void CEncodingDlg::UpdateProgress(int kind, int r, uint32_t& counter) {
    SetStatusText(1);
    if (r != 0) return;
    const int64_t first = job_.firstFrame;
    const int64_t last = job_.lastFrame;
    int64_t n = counter;
    if (kind == kKindAudio) n = std::min<int64_t>(static_cast<int64_t>(counter) * 30 + 29, last);
    int bar = 0;
    if (last != first)
        bar = static_cast<int>(std::min<double>(1000.0, std::max<double>(0.0, n * 1000.0 / static_cast<double>(last - first))));
    shown_.bar[kind] = bar;
    const auto now = std::chrono::steady_clock::now();
    if (counter == 0 || (kind != kKindAudio && counter <= 60)) {
        R().tickStart = now;
    } else {
        const double e = std::chrono::duration<double, std::milli>(now - R().tickStart).count();
        if (kind != kKindAudio) n -= 60;
        int64_t sec = 30;
        if (last - n != 0 && n > 0)
            sec = std::max<int64_t>(0, TruncToInt64(e / static_cast<double>(n) * static_cast<double>(last - n) * 0.001));
        shown_.remaining[kind] = static_cast<int>(std::min<int64_t>(sec, INT32_MAX));
    }
    Refresh();
    counter += static_cast<uint32_t>(std::max(1, source_->GetFrameStep()));
}

void CEncodingDlg::ShowFinalState(int kind, bool aborted) {
    const bool error = source_->LastError() != 0;
    int text = aborted ? 5011 : 5010;
    if (error) text = 5012;
    if (!aborted && !error) shown_.bar[kind] = 1000;
    shown_.finalText[kind] = text;
    Refresh();
}

void CEncodingDlg::ApplyShownState() {
    static const int bars[3] = {IDC_ENC_VIDEO_BAR, IDC_ENC_AUDIO_BAR, IDC_ENC_SYSTEM_BAR};
    static const int texts[3] = {IDC_ENC_VIDEO_TEXT, IDC_ENC_AUDIO_TEXT, IDC_ENC_SYSTEM_TEXT};
    shown_.posted = false;
    const int state = shown_.status;
    if (state >= 0 && state <= 2 && state != shownStatus_) {
        shownStatus_ = state;
        SetDlgItemText(IDC_ENC_STATUS, LoadString(5003 + state));
    }
    if (const int steps = shown_.steps.exchange(0); steps > 0) {
        if (auto* a = Item<QProgressBar>(IDC_ENC_ACTIVITY)) {
            int v = a->value();
            for (int i = 0; i < std::min(steps, 11); ++i) v = v >= 100 ? 0 : std::min(100, v + 10);
            a->setValue(v);
        }
    }
    for (int k = 0; k < 3; ++k) {
        if (const int bar = shown_.bar[k].exchange(-1); bar >= 0)
            if (auto* b = Item<QProgressBar>(bars[k])) b->setValue(bar);
        if (const int sec = shown_.remaining[k].exchange(-1); sec >= 0) {
            const int h = sec / 3600, m = (sec % 3600) / 60, t = ((sec % 3600) % 60) / 10 * 10;
            QString text;
            if (h > 0) text = FormatString(5000, {h, m, t});
            else if (m > 0) text = FormatString(5001, {m, t});
            else text = LoadString(5002);
            SetDlgItemText(texts[k], text);
        }
        if (const int text = shown_.finalText[k].exchange(0); text != 0) SetDlgItemText(texts[k], LoadString(text));
    }
}

void CEncodingDlg::OnEncodeEnd() {
    ApplyShownState();
    source_->Stop();
    int s = R().status;
    switch (s) {
    case 19: s = kEncodeMaterialFailed; break;
    case 1001: s = kEncodeNoMemory; break;
    case 1002: s = kEncodeNoStreamRoad; break;
    case 1003: s = kEncodeNoImageControl; break;
    case 1004: s = kEncodeAviFailed; break;
    case 1005: s = kEncodeNoCodec; break;
    default: break;
    }
    R().status = s;
    busy_ = false;
    EndDialog(s);
}

}  // namespace kv
