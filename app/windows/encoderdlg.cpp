#include "windows/encoderdlg.h"

#include "core/encoder_app.h"
#include "core/output_check.h"
#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/filedialog.h"
#include "platform/msgbox.h"
#include "windows/aboutdlg.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/batchdlg.h"
#include "windows/checkplayer.h"
#include "windows/helpfile.h"
#include "windows/specialprocessingdlg.h"
#include "windows/showmessage.h"
#include "windows/vbvsize.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QFileInfo>
#include <QKeyEvent>
#include <QLineEdit>
#include <QPushButton>

#include <algorithm>
#include <array>
#include <cstring>

#include "core/material_source.h"

namespace kv {

// ---------------------------------------------------------------- seams

namespace {

bool probeVideo(const std::string& path, VideoFacts& facts) {
    MaterialVideoInfo info{};
    if (!ProbeVideoFile(path, &info)) return false;
    facts = VideoFacts{info.frameCount, info.frameRate, info.width, info.height};
    return true;
}
bool probeAudio(const std::string& path, AudioFacts& facts) {
    MaterialAudioInfo info{};
    if (!ProbeAudioFile(path, &info)) return false;
    facts = AudioFacts{info.duration, info.sampleRate, info.channels};
    return true;
}
int probeError() { return GetMaterialSourceError(); }

const MaterialProbes kDefaultProbes{probeVideo, probeAudio, probeError};
const MaterialProbes* g_probes = &kDefaultProbes;

int noPlayers() { return 0; }
void openNoPlayer(QWidget*, const QString&, bool) {}
void closeNoPlayers() {}
const PlayerHooks kNoPlayers{noPlayers, openNoPlayer, closeNoPlayers};
const PlayerHooks* g_players = &kNoPlayers;

bool typeHasVideo(int32_t t) { return t == kTypeMpeg1Video || (t >= kTypeMpeg1System && t <= kTypeVcdPal); }
bool typeHasAudio(int32_t t) { return t >= kTypeMpeg1Audio && t <= kTypeVcdPal; }
bool typeIsVcd(int32_t t) { return t == kTypeVcdNtsc || t == kTypeVcdPal; }

const char* const kTypeItems[] = {"MPEG1 Video (.m1v)", "MPEG1 Audio (.mp2)", "MPEG1 System (.mpg)",
                                  "VCD/NTSC Stream (.mpg)", "VCD/PAL Stream (.mpg)"};

int32_t frameRateGroup(int32_t type) { return type == kTypeVcdNtsc ? 1 : type == kTypeVcdPal ? 2 : 0; }

uint32_t sampleRateHz(int32_t index) {
    static const uint32_t rates[] = {32000, 44100, 48000};
    return index >= 0 && index < 3 ? rates[index] : 0;
}

QString fileTitle(const QString& path) { return QFileInfo(path).completeBaseName(); }

QString fullPath(const QString& text) {
    if (text.isEmpty()) return text;
    return QDir::cleanPath(QFileInfo(text).absoluteFilePath());
}

void copyPath(char (&dst)[260], const QString& src) {
    const QByteArray b = src.toLocal8Bit();
    const size_t n = std::min<size_t>(b.size(), 259);
    std::memset(dst, 0, sizeof dst);
    std::memcpy(dst, b.constData(), n);
}

QString pathOf(const char (&src)[260]) { return QString::fromLocal8Bit(src, static_cast<int>(strnlen(src, 260))); }

}  // namespace

const MaterialProbes& DefaultMaterialProbes() { return kDefaultProbes; }
void SetMaterialProbes(const MaterialProbes* probes) { g_probes = probes ? probes : &kDefaultProbes; }
void SetPlayerHooks(const PlayerHooks* hooks) { g_players = hooks ? hooks : &kNoPlayers; }

const PlayerHooks& CheckPlayerHooks() {
    static const PlayerHooks hooks{GetCheckPlayerCount, OpenPreviewPlayer, CloseCheckPlayers};
    return hooks;
}

CEncoderDlg* CreateMainDialog() {
    CEncoderApp& app = theApp();
    app.LoadProgramSettings();
    ProgramFacts facts;
    facts.mmx = app.MmxFlag();
    facts.appVersion = app.Settings().appVersion;
    facts.engineVersion = app.Settings().engineVersion;
    SetPlayerHooks(&CheckPlayerHooks());
    auto* dlg = new CEncoderDlg(facts);
    dlg->MakeMainWindow();
    return dlg;
}

// ---------------------------------------------------------------- construction

CEncoderDlg::CEncoderDlg(const ProgramFacts& facts, QWidget* parent) : CDialog(IDD_ENCODER, parent), m_facts(facts) {
    setWindowIcon(ProgramIcon());
    ResetMaterialInfo(true, true);
    m_set.mmx = facts.mmx;
    m_set.appVersion = facts.appVersion;
    m_set.engineVersion = facts.engineVersion;
    LoadSettings(m_set);
    m_nType = m_set.outputType;
    Create();
}

CEncoderDlg::~CEncoderDlg() = default;

void CEncoderDlg::BuildTemplate() {
    SetCaption(LoadString(503));
    AllowMinimize(true);
    SetClientSizeDu(572, 262);

    // Material files.
    AddGroup(-1, QStringLiteral("Material Files"), 7, 4, 323, 90);
    AddStatic(-1, QStringLiteral("Video : "), 14, 17, 32, 8);
    AddEdit(IDC_VIDEO_PATH, 48, 15, 214, 12, true);
    AddButton(IDC_VIDEO_SELECT, QStringLiteral("Select..."), 268, 14, 54, 14);
    AddEdit(IDC_VIDEO_FRAMES, 48, 31, 40, 12, true);
    AddStatic(-1, QStringLiteral("frames"), 91, 33, 26, 8);
    AddEdit(IDC_VIDEO_FPS, 118, 31, 34, 12, true);
    AddStatic(-1, QStringLiteral("fps"), 155, 33, 14, 8);
    AddEdit(IDC_VIDEO_WIDTH, 172, 31, 30, 12, true);
    AddStatic(-1, QStringLiteral("X"), 205, 33, 7, 8);
    AddEdit(IDC_VIDEO_HEIGHT, 213, 31, 30, 12, true);
    AddStatic(-1, QStringLiteral("pixel"), 246, 33, 20, 8);
    AddStatic(-1, QStringLiteral("Audio : "), 14, 48, 32, 8);
    AddEdit(IDC_AUDIO_PATH, 48, 46, 214, 12, true);
    AddButton(IDC_AUDIO_SELECT, QStringLiteral("Select..."), 268, 45, 54, 14);
    AddEdit(IDC_AUDIO_SECONDS, 48, 62, 40, 12, true);
    AddStatic(-1, QStringLiteral("sec"), 91, 64, 26, 8);
    AddEdit(IDC_AUDIO_HZ, 118, 62, 34, 12, true);
    AddStatic(-1, QStringLiteral("Hz"), 155, 64, 14, 8);
    AddEdit(IDC_AUDIO_CHANNELS, 172, 62, 71, 12, true);
    AddCheck(IDC_IDENTICAL, QStringLiteral("Use Identical Files "), 14, 78, 100, 10);
    AddButton(IDC_PREVIEW, QStringLiteral("Preview"), 172, 76, 50, 14);
    AddRadio(IDC_PREVIEW_VIDEO, QStringLiteral("Video "), 230, 78, 40, 10, true);
    AddRadio(IDC_PREVIEW_AUDIO, QStringLiteral("Audio "), 272, 78, 40, 10, false);

    // Output file.
    AddGroup(-1, QStringLiteral("Output File"), 7, 98, 323, 116);
    AddStatic(-1, QStringLiteral("File Name : "), 14, 113, 40, 8);
    AddEdit(IDC_OUTPUT, 56, 111, 206, 12);
    AddButton(IDC_OUTPUT_SELECT, QStringLiteral("Select..."), 268, 110, 54, 14);
    AddStatic(-1, QStringLiteral("Type "), 14, 129, 40, 8);
    CComboBox* type = AddCombo(IDC_TYPE, 56, 127, 110, 80);
    for (const char* t : kTypeItems) type->AddString(QString::fromLatin1(t));
    AddStatic(11003, QStringLiteral("Duration : "), 14, 145, 40, 8);
    Add<CNumEdit>(IDC_START, 56, 143, 44, 12);
    Add<CSpinButtonCtrl>(IDC_START_SPIN, 100, 143, 10, 12);
    AddStatic(11006, QStringLiteral("to"), 104, 145, 10, 8);
    Add<CNumEdit>(IDC_END, 116, 143, 44, 12);
    Add<CSpinButtonCtrl>(IDC_END_SPIN, 160, 143, 10, 12);
    AddStatic(11010, QStringLiteral("Video : "), 14, 161, 40, 8);
    Add<CNumEdit>(IDC_VIDEO_KBPS, 56, 159, 44, 12);
    Add<CSpinButtonCtrl>(IDC_VIDEO_KBPS_SPIN, 100, 159, 10, 12);
    AddStatic(11013, QStringLiteral("kbits/sec "), 104, 161, 38, 8);
    AddControl(IDC_FRAME_RATE, new CTableComboBox, 144, 159, 50, 80);
    AddStatic(11015, QStringLiteral("fps "), 197, 161, 18, 8);
    Add<CNumEdit>(IDC_WIDTH, 56, 175, 36, 12);
    Add<CSpinButtonCtrl>(IDC_WIDTH_SPIN, 92, 175, 10, 12);
    AddStatic(11018, QStringLiteral("X "), 96, 177, 8, 8);
    Add<CNumEdit>(IDC_HEIGHT, 106, 175, 36, 12);
    Add<CSpinButtonCtrl>(IDC_HEIGHT_SPIN, 142, 175, 10, 12);
    AddStatic(11021, QStringLiteral("Pixel "), 146, 177, 24, 8);
    AddButton(IDC_SPECIAL, QStringLiteral("Special Processing..."), 226, 174, 96, 14);
    AddStatic(IDC_AUDIO_GROUP_FIRST, QStringLiteral("Audio : "), 14, 195, 40, 8);
    AddControl(IDC_SAMPLE_RATE, new CTableComboBox, 56, 193, 50, 80);
    AddStatic(IDC_SAMPLE_RATE_LABEL, QStringLiteral("Hz"), 109, 195, 12, 8);
    AddControl(IDC_CHANNEL, new CTableComboBox, 124, 193, 58, 80);
    AddControl(IDC_AUDIO_KBPS, new CTableComboBox, 186, 193, 40, 80);
    AddStatic(IDC_AUDIO_GROUP_LAST, QStringLiteral("kbits/sec "), 230, 195, 40, 8);

    // Summary and commands.
    AddStatic(-1, QStringLiteral("Settings"), 337, 6, 60, 8);
    Add<CSummaryEdit>(IDC_SUMMARY, 337, 16, 228, 206);
    AddButton(IDC_SAVE_PROJECT, QStringLiteral("Save Project..."), 7, 222, 76, 14);
    AddButton(IDC_OPEN_PROJECT, QStringLiteral("Open Project..."), 89, 222, 76, 14);
    AddButton(IDC_BATCH, QStringLiteral("Batch Processing..."), 171, 222, 76, 14);
    AddButton(IDC_ADVANCED, QStringLiteral("Advanced Settings..."), 253, 222, 77, 14);
    AddButton(IDC_START_ENCODING, QStringLiteral("Start Encoding..."), 7, 242, 158, 14, true);
    AddButton(ID_HELP, QStringLiteral("Help"), 391, 242, 54, 14);
    AddButton(IDC_ABOUT, QStringLiteral("About"), 451, 242, 54, 14);
    AddButton(IDOK, QStringLiteral("Exit"), 511, 242, 54, 14);

    // Message map.
    MapCommand(IDC_VIDEO_SELECT, BN_CLICKED, [this] { OnSelectVideo(); });
    MapCommand(IDC_AUDIO_SELECT, BN_CLICKED, [this] { OnSelectAudio(); });
    MapCommand(IDC_IDENTICAL, BN_CLICKED, [this] { OnUseIdenticalFiles(); });
    MapCommand(IDC_PREVIEW, BN_CLICKED, [this] { OnPreview(); });
    MapCommand(IDC_PREVIEW_VIDEO, BN_CLICKED, [this] { m_nPreview = 0; });
    MapCommand(IDC_PREVIEW_AUDIO, BN_CLICKED, [this] { m_nPreview = 1; });
    MapCommand(IDC_OUTPUT, EN_CHANGE, [this] { OnChangeOutput(); });
    MapCommand(IDC_OUTPUT, EN_KILLFOCUS, [this] { OnKillfocusOutput(); });
    MapCommand(IDC_OUTPUT_SELECT, BN_CLICKED, [this] { OnSelectOutput(); });
    MapCommand(IDC_TYPE, CBN_SELCHANGE, [this] { OnSelchangeOutputType(); });
    for (int id : {IDC_START, IDC_END, IDC_VIDEO_KBPS, IDC_WIDTH, IDC_HEIGHT}) {
        MapCommand(id, EN_CHANGE, [this, id] { OnNumberChange(id); });
        MapCommand(id, EN_KILLFOCUS, [this, id] { OnNumberKillFocus(id); });
    }
    for (int id : {IDC_FRAME_RATE, IDC_SAMPLE_RATE, IDC_CHANNEL, IDC_AUDIO_KBPS})
        MapCommand(id, CBN_SELCHANGE, [this, id] { OnComboChange(id); });
    MapCommand(IDC_FRAME_RATE, CBN_KILLFOCUS, [this] {
        if (FocusMovedToOwnControl()) OnKillfocusFrameRate();
    });
    MapCommand(IDC_AUDIO_KBPS, CBN_KILLFOCUS, [this] {
        if (FocusMovedToOwnControl() && FocusGainerId() != IDC_VIDEO_KBPS && !m_checking) CheckAudioBitrate(true);
    });
    MapCommand(IDC_SPECIAL, BN_CLICKED, [this] { OnSpecialProcessing(); });
    MapCommand(IDC_ADVANCED, BN_CLICKED, [this] { OnAdvancedSettings(); });
    MapCommand(IDC_BATCH, BN_CLICKED, [this] { OnBatchProcessing(); });
    MapCommand(IDC_ABOUT, BN_CLICKED, [this] { OnAbout(); });
    MapCommand(IDC_SAVE_PROJECT, BN_CLICKED, [this] { OnSaveProject(); });
    MapCommand(IDC_OPEN_PROJECT, BN_CLICKED, [this] { OnOpenProject(); });
    MapCommand(IDC_START_ENCODING, BN_CLICKED, [this] { OnStartEncoding(); });
    MapCommand(ID_HELP, BN_CLICKED, [this] { OnHelp(); });
}

void CEncoderDlg::InitNumEdits() {
    NumEdit(IDC_START)->SetRange(1, 2147483646);
    NumEdit(IDC_END)->SetRange(2, 2147483647);
    NumEdit(IDC_VIDEO_KBPS)->SetRange(600, 15000);
    NumEdit(IDC_WIDTH)->SetRange(64, 1024);
    NumEdit(IDC_HEIGHT)->SetRange(64, 1024);
    const struct {
        int spin, edit, low, high, steps[3];
    } spins[] = {
        {IDC_START_SPIN, IDC_START, 1, 32766, {1, 10, 100}},
        {IDC_END_SPIN, IDC_END, 2, 32767, {1, 10, 100}},
        {IDC_VIDEO_KBPS_SPIN, IDC_VIDEO_KBPS, 600, 15000, {2, 20, 200}},
        {IDC_WIDTH_SPIN, IDC_WIDTH, 64, 1024, {16, 32, 64}},
        {IDC_HEIGHT_SPIN, IDC_HEIGHT, 64, 1024, {16, 32, 64}},
    };
    for (const auto& s : spins) {
        auto* spin = Item<CSpinButtonCtrl>(s.spin);
        spin->SetBuddy(NumEdit(s.edit));
        spin->SetRange(s.low, s.high);
        spin->SetAccel({{0, s.steps[0]}, {2, s.steps[1]}, {4, s.steps[2]}});
    }
}

void CEncoderDlg::InitCombos() {
    TableCombo(IDC_FRAME_RATE)->SetTable({{0, 1800, 1809}, {1, 1850, 1853}, {2, 1900, 1901}});
    TableCombo(IDC_SAMPLE_RATE)->SetTable({{0, 2000, 2002}});
    TableCombo(IDC_CHANNEL)->SetTable({{0, 2200, 2201}});
    TableCombo(IDC_AUDIO_KBPS)->SetTable({{0, 2400, 2403}, {1, 2400, 2405}, {2, 2402, 2403}, {3, 2402, 2404}});
    TableCombo(IDC_FRAME_RATE)->Fill(frameRateGroup(m_nType), m_set.frameRateIndex);
    TableCombo(IDC_SAMPLE_RATE)->Fill(0, m_set.sampleRateIndex);
    TableCombo(IDC_CHANNEL)->Fill(0, m_set.channelIndex);
    TableCombo(IDC_AUDIO_KBPS)->Fill(m_set.channelIndex + (typeIsVcd(m_nType) ? 2 : 0), m_set.audioBitrateIndex);
}

bool CEncoderDlg::OnInitDialog() {
    InitNumEdits();
    InitCombos();
    CDialog::OnInitDialog();
    RefreshSummary();
    OnUseIdenticalFiles();
    OnSelchangeOutputType();
    UpdatePreviewButtons();
    GotoDlgCtrl(IDC_VIDEO_SELECT);
    return true;
}

// ---------------------------------------------------------------- data exchange

void CEncoderDlg::DoDataExchange(CDataExchange& dx) {
    DDX_Check(dx, IDC_IDENTICAL, m_set.identicalFiles);
    DDX_Radio(dx, IDC_PREVIEW_VIDEO, m_nPreview);
    DDX_Text(dx, IDC_OUTPUT, m_strOutput);
    DDX_CBIndex(dx, IDC_TYPE, m_set.outputType);
    if (dx.saving()) {
        if (m_nPreview < 0) m_nPreview = 0;
        if (HasVideo() && !m_strVideoPath.isEmpty()) {
            m_set.startFrame = static_cast<int32_t>(NumEdit(IDC_START)->GetValue());
            m_set.endFrame = static_cast<int32_t>(NumEdit(IDC_END)->GetValue());
            m_set.videoKbps = static_cast<int32_t>(NumEdit(IDC_VIDEO_KBPS)->GetValue());
            m_set.width = static_cast<int32_t>(NumEdit(IDC_WIDTH)->GetValue());
            m_set.height = static_cast<int32_t>(NumEdit(IDC_HEIGHT)->GetValue());
            m_set.frameRateIndex = TableCombo(IDC_FRAME_RATE)->GetCurSel();
        }
        if (HasAudio() && !m_strAudioPath.isEmpty()) {
            m_set.sampleRateIndex = TableCombo(IDC_SAMPLE_RATE)->GetCurSel();
            m_set.channelIndex = TableCombo(IDC_CHANNEL)->GetCurSel();
            m_set.audioBitrateIndex = TableCombo(IDC_AUDIO_KBPS)->GetCurSel();
        }
    } else {
        NumEdit(IDC_START)->SetValue(static_cast<uint32_t>(m_set.startFrame));
        NumEdit(IDC_END)->SetValue(static_cast<uint32_t>(m_set.endFrame));
        NumEdit(IDC_VIDEO_KBPS)->SetValue(static_cast<uint32_t>(m_set.videoKbps));
        NumEdit(IDC_WIDTH)->SetValue(static_cast<uint32_t>(m_set.width));
        NumEdit(IDC_HEIGHT)->SetValue(static_cast<uint32_t>(m_set.height));
        TableCombo(IDC_FRAME_RATE)->SetCurSel(m_set.frameRateIndex);
        TableCombo(IDC_SAMPLE_RATE)->SetCurSel(m_set.sampleRateIndex);
        TableCombo(IDC_CHANNEL)->SetCurSel(m_set.channelIndex);
        TableCombo(IDC_AUDIO_KBPS)->SetCurSel(m_set.audioBitrateIndex);
    }
}

bool CEncoderDlg::HasVideo() const { return typeHasVideo(m_nType); }
bool CEncoderDlg::HasAudio() const { return typeHasAudio(m_nType); }

// ---------------------------------------------------------------- output type

void CEncoderDlg::OnSelchangeOutputType() {
    const int32_t oldType = m_nType;
    m_nType = Item<CComboBox>(IDC_TYPE)->GetCurSel();
    m_set.outputType = m_nType;
    ApplyTypeDefaults(oldType);

    const bool video = HasVideo(), audio = HasAudio();
    EnableVideoGroup(video);
    EnableAudioGroup(audio);
    EnableItem(IDC_ADVANCED, m_nType != kTypeMpeg1Audio);
    if (typeIsVcd(m_nType)) {
        for (int id : {IDC_WIDTH, IDC_WIDTH_SPIN, IDC_HEIGHT, IDC_HEIGHT_SPIN, IDC_SAMPLE_RATE, IDC_SAMPLE_RATE_LABEL})
            EnableItem(id, false);
    }
    if (Item<CComboBox>(IDC_TYPE)->hasFocus()) SwitchOutputSide();

    if (m_bKeepProjectPadding) {
        m_set.audioPadding = m_nProjectPadding;
        m_bKeepProjectPadding = false;
    } else {
        m_set.audioPadding = typeIsVcd(m_nType) ? 1 : 0;
    }
    RefreshSummary();
    EnableSaveProject();
}

void CEncoderDlg::ApplyTypeDefaults(int32_t oldType) {
    const int32_t t = m_nType;
    if ((t == kTypeVcdNtsc || t == kTypeVcdPal) && oldType != t) {
        const bool ntsc = t == kTypeVcdNtsc;
        m_set.frameRateIndex = ntsc ? 3 : 1;
        m_set.videoKbps = 1150;
        m_set.width = 352;
        m_set.height = ntsc ? 240 : 288;
        m_set.vbvManual = 0;
        m_set.vbvSizeKB = GetAutoVbvSize(1150);
        m_set.pelAspect = ntsc ? 1 : 3;
        m_set.gopPreset = 0;
        m_set.gopSize = 15;
        m_set.gopN = 15;
        m_set.gopM = 3;
        m_set.rateConversionSync = 0;
        m_set.sampleRateIndex = 1;
        m_set.channelIndex = 1;
        m_set.audioBitrateIndex = 2;
        NumEdit(IDC_VIDEO_KBPS)->SetValue(1150);
        NumEdit(IDC_WIDTH)->SetValue(352);
        NumEdit(IDC_HEIGHT)->SetValue(static_cast<uint32_t>(m_set.height));
        TableCombo(IDC_SAMPLE_RATE)->SetCurSel(1);
        TableCombo(IDC_CHANNEL)->SetCurSel(1);
        FillAudioBitrateCombo();
    } else if (typeIsVcd(oldType) && t >= kTypeMpeg1Video && t <= kTypeMpeg1System) {
        int32_t& f = m_set.frameRateIndex;
        if (oldType == kTypeVcdNtsc) f = (f >= 0 && f <= 2) ? f : 5;
        else f = f == 0 ? 2 : 4;
        m_set.audioBitrateIndex += 2;
        if (m_set.channelIndex == 0) m_set.audioBitrateIndex = std::min(m_set.audioBitrateIndex, 3);
        FillAudioBitrateCombo();
    }
    FillFrameRateCombo();
}

void CEncoderDlg::FillFrameRateCombo() {
    CTableComboBox* combo = TableCombo(IDC_FRAME_RATE);
    combo->Fill(frameRateGroup(m_nType), m_set.frameRateIndex);
    // An index beyond the type's list (from an old store) follows the list.
    if (m_set.frameRateIndex >= combo->GetCount()) m_set.frameRateIndex = combo->GetCurSel();
}

void CEncoderDlg::FillAudioBitrateCombo() {
    const bool vcd = typeIsVcd(m_nType);
    int32_t& a = m_set.audioBitrateIndex;
    if (m_set.channelIndex == 0) a = std::min(a, vcd ? 1 : 3);
    else if (vcd) a = std::min(a, 2);
    TableCombo(IDC_AUDIO_KBPS)->Fill(m_set.channelIndex + (vcd ? 2 : 0), HasAudio() ? a : -1);
}

void CEncoderDlg::EnableVideoGroup(bool enable) {
    EnableRange(IDC_VIDEO_GROUP_FIRST, IDC_SPECIAL, enable);
    if (enable) {
        NumEdit(IDC_START)->SetValue(static_cast<uint32_t>(m_set.startFrame));
        NumEdit(IDC_END)->SetValue(static_cast<uint32_t>(m_set.endFrame));
        NumEdit(IDC_VIDEO_KBPS)->SetValue(static_cast<uint32_t>(m_set.videoKbps));
        NumEdit(IDC_WIDTH)->SetValue(static_cast<uint32_t>(m_set.width));
        NumEdit(IDC_HEIGHT)->SetValue(static_cast<uint32_t>(m_set.height));
        TableCombo(IDC_FRAME_RATE)->SetCurSel(m_set.frameRateIndex);
    } else {
        for (int id : {IDC_START, IDC_END, IDC_VIDEO_KBPS, IDC_WIDTH, IDC_HEIGHT}) NumEdit(id)->clear();
        TableCombo(IDC_FRAME_RATE)->SetCurSel(-1);
    }
}

void CEncoderDlg::EnableAudioGroup(bool enable) {
    EnableRange(IDC_AUDIO_GROUP_FIRST, IDC_AUDIO_GROUP_LAST, enable);
    if (enable) {
        TableCombo(IDC_SAMPLE_RATE)->SetCurSel(m_set.sampleRateIndex);
        TableCombo(IDC_CHANNEL)->SetCurSel(m_set.channelIndex);
        FillAudioBitrateCombo();
    } else {
        for (int id : {IDC_SAMPLE_RATE, IDC_CHANNEL, IDC_AUDIO_KBPS}) TableCombo(id)->SetCurSel(-1);
    }
}

// ---------------------------------------------------------------- output names

QString CEncoderDlg::TypeExtension(int32_t type) {
    if (type < 0 || type > 4) return QString();
    const QString item = QString::fromLatin1(kTypeItems[type]);
    const int open = item.indexOf(QLatin1Char('('));
    return open < 0 ? QString() : item.mid(open + 1, 4);
}

QString CEncoderDlg::ReplaceExtension(const QString& path, const QString& extension) {
    if (path.isEmpty()) return path;
    // Only the file name's own dot counts: a dot in a folder name is no extension.
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash ? path.left(dot) : path;
    return stem + extension;
}

QString CEncoderDlg::MakeUniqueOutputName(const QString& path) {
    if (path.isEmpty() || !QFileInfo::exists(path)) return path;
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    const int dot = path.lastIndexOf(QLatin1Char('.'));
    const QString stem = dot > slash ? path.left(dot) : path;
    const QString ext = dot > slash ? path.mid(dot) : QString();
    for (int n = 1;; ++n) {
        const QString name = stem + QLatin1Char('(') + QString::number(n) + QLatin1Char(')') + ext;
        if (!QFileInfo::exists(name)) return name;
    }
}

void CEncoderDlg::RememberOutputPath(const QString& path, bool both) {
    if (m_nType == kTypeMpeg1Audio || both) m_strAudioSide = path;
    if (m_nType != kTypeMpeg1Audio || both) m_strVideoSide = path;
}

void CEncoderDlg::ShowOutputPath() {
    auto* edit = Item<QLineEdit>(IDC_OUTPUT);
    edit->setText(m_strOutput);
    edit->setCursorPosition(static_cast<int>(m_strOutput.size()));
}

void CEncoderDlg::MakeOutputFromMaterial(bool audioSide) {
    const QString& material = audioSide ? m_strAudioPath : m_strVideoPath;
    (audioSide ? m_strAudioSide : m_strVideoSide) = material;
    const bool fits = audioSide == (m_nType == kTypeMpeg1Audio);
    if (fits && !material.isEmpty()) m_strOutput = material;
    m_strOutput = ReplaceExtension(m_strOutput, TypeExtension(m_nType));
    if (m_bSuppressUnique) m_bSuppressUnique = false;
    else m_strOutput = MakeUniqueOutputName(m_strOutput);
    ShowOutputPath();
}

void CEncoderDlg::SwitchOutputSide() {
    const bool audio = m_nType == kTypeMpeg1Audio;
    const QString& side = audio ? m_strAudioSide : m_strVideoSide;
    const QString& material = audio ? m_strAudioPath : m_strVideoPath;
    QString path = (!side.isEmpty() && fileTitle(side) != fileTitle(m_strOutput)) ? side : material;
    m_strOutput = MakeUniqueOutputName(ReplaceExtension(path, TypeExtension(m_nType)));
    ShowOutputPath();
}

void CEncoderDlg::OnChangeOutput() {
    if (!Item<QLineEdit>(IDC_OUTPUT)->hasFocus()) return;
    m_strOutput = fullPath(GetDlgItemText(IDC_OUTPUT));
    m_strVideoSide = m_strAudioSide = m_strOutput;
    RefreshSummary();
}

void CEncoderDlg::OnKillfocusOutput() {
    if (!FocusMovedToOwnControl() || m_checking) return;
    const QString text = GetDlgItemText(IDC_OUTPUT);
    if (text.isEmpty()) return;
    const QString path = fullPath(text);
    if (CheckOutputFile(path.toStdString(), 1, this, 0, 0) != 0) {
        Refocus(IDC_OUTPUT);
        return;
    }
    m_strOutput = path;
    ShowOutputPath();
    RememberOutputPath(path, false);
    RefreshSummary();
}

void CEncoderDlg::OnSelectOutput() {
    CFileDialog dlg(false, QString(), m_strOutput, OFN_HIDEREADONLY,
                    QStringLiteral("MPEG1 Video (*.m1v)|*.m1v|MPEG1 Audio (*.mp2)|*.mp2|MPEG1 System(*.mpg)|*.mpg|"
                                   "All Files (*.*)|*.*||"),
                    this);
    dlg.title = LoadString(2503);
    dlg.filterIndex = typeIsVcd(m_nType) ? 3 : m_nType + 1;
    if (dlg.DoModal() != IDOK) return;
    QString path = fullPath(dlg.GetPathName());
    if (QFileInfo(path).suffix().isEmpty()) path = ReplaceExtension(path, TypeExtension(m_nType));
    m_strOutput = path;
    ShowOutputPath();
    RememberOutputPath(path, false);
    RefreshSummary();
    EnableSaveProject();
}

// ---------------------------------------------------------------- materials

void CEncoderDlg::ResetMaterialInfo(bool video, bool audio) {
    if (video) {
        m_strVideoPath.clear();
        m_video = VideoFacts{};
    }
    if (audio) {
        m_strAudioPath.clear();
        m_audio = AudioFacts{};
    }
}

void CEncoderDlg::ShowVideoFacts() {
    const bool set = !m_strVideoPath.isEmpty();
    SetDlgItemText(IDC_VIDEO_PATH, m_strVideoPath);
    SetDlgItemText(IDC_VIDEO_FRAMES, set ? QString::number(m_video.frames) : QString());
    SetDlgItemText(IDC_VIDEO_FPS, set ? FormatText(QStringLiteral("%g"), {m_video.rate / 10000.0}) : QString());
    SetDlgItemText(IDC_VIDEO_WIDTH, set ? QString::number(m_video.width) : QString());
    SetDlgItemText(IDC_VIDEO_HEIGHT, set ? QString::number(m_video.height) : QString());
}

void CEncoderDlg::ShowAudioFacts() {
    const bool set = !m_strAudioPath.isEmpty();
    SetDlgItemText(IDC_AUDIO_PATH, m_strAudioPath);
    SetDlgItemText(IDC_AUDIO_SECONDS, set ? FormatText(QStringLiteral("%g"), {m_audio.duration / 10000.0}) : QString());
    SetDlgItemText(IDC_AUDIO_HZ, set ? QString::number(m_audio.sampleRate) : QString());
    SetDlgItemText(IDC_AUDIO_CHANNELS,
                   set ? (m_audio.channels == 1 ? QStringLiteral("Monaural") : QStringLiteral("Stereo")) : QString());
}

void CEncoderDlg::SetVideoFile(const QString& path, bool fromIdentical) {
    VideoFacts facts;
    if (g_probes->video(path.toStdString(), facts)) {
        m_strVideoPath = path;
        m_video = facts;
        ApplyVideoMaterial();
        ShowVideoFacts();
        OnSelchangeOutputType();
        MakeOutputFromMaterial(false);
        UpdatePreviewButtons();
        EnableSaveProject();
        CheckCropAgainstMaterial();
        RefreshSummary();
        return;
    }
    const int code = fromIdentical ? 21 : g_probes->lastError() == 8 ? 20 : 19;
    ShowMessage(this, code, {path});
    ResetMaterialInfo(true, false);
    ShowVideoFacts();
    UpdatePreviewButtons();
    EnableSaveProject();
}

void CEncoderDlg::SetAudioFile(const QString& path, bool fromIdentical) {
    AudioFacts facts;
    if (g_probes->audio(path.toStdString(), facts)) {
        m_strAudioPath = path;
        m_audio = facts;
        ShowAudioFacts();
        OnSelchangeOutputType();
        MakeOutputFromMaterial(true);
        UpdatePreviewButtons();
        EnableSaveProject();
        RefreshSummary();
        return;
    }
    const int code = fromIdentical ? 22 : g_probes->lastError() == 8 ? 20 : 19;
    ShowMessage(this, code, {path});
    ResetMaterialInfo(false, true);
    ShowAudioFacts();
    UpdatePreviewButtons();
    EnableSaveProject();
}

bool CEncoderDlg::ApplyFrameRateGop(bool show) {
    const int32_t rate = FrameRateIndexToValue(m_set.frameRateIndex, m_nType);
    int preset = 0, size = 0, n = 0, m = 0, code = 0;
    if (rate == 100000) preset = 7, size = 15, n = 15, m = 3, code = 107;
    else if (rate == 150000) preset = 8, size = 30, n = 30, m = 2, code = 108;
    else return false;
    if (m_set.gopPreset == preset && m_set.gopSize == size && m_set.gopN == n && m_set.gopM == m) return false;
    if (show) ShowMessage(this, code);
    m_set.gopPreset = preset;
    m_set.gopSize = size;
    m_set.gopN = n;
    m_set.gopM = m;
    return true;
}

void CEncoderDlg::ApplyVideoMaterial() {
    const uint32_t frames = m_video.frames;
    m_set.endFrame = static_cast<int32_t>(frames);
    m_set.startFrame = 1;
    NumEdit(IDC_START)->SetRange(1, frames > 1 ? frames - 1 : 1);
    NumEdit(IDC_END)->SetRange(2, std::max<uint32_t>(frames, 2));
    const uint32_t r = m_video.rate;
    int32_t& f = m_set.frameRateIndex;
    if (m_nType == kTypeVcdNtsc) {
        f = r == 239760 ? 2 : r == 100000 ? 0 : r == 150000 ? 1 : 3;
    } else if (m_nType == kTypeVcdPal) {
        f = r == 239760 ? 0 : 1;
    } else {
        static const uint32_t rates[] = {100000, 150000, 239760, 240000, 250000, 299700, 300000, 500000, 599400, 600000};
        f = 6;
        for (int k = 0; k < 10; ++k)
            if (rates[k] == r) f = k;
    }
    ApplyFrameRateGop(true);
    if (m_nType == kTypeMpeg1Video || m_nType == kTypeMpeg1Audio || m_nType == kTypeMpeg1System) {
        const int w = CheckSize(m_video.width, IDC_WIDTH, true);
        const int h = CheckSize(m_video.height, IDC_HEIGHT, true);
        if (w == 0) m_set.width = static_cast<int32_t>(m_video.width);
        if (h == 0) m_set.height = static_cast<int32_t>(m_video.height);
        if ((w != 0 || h != 0) && m_nType != kTypeMpeg1Audio)
            ShowMessage(this, 30, {static_cast<uint32_t>(w), static_cast<uint32_t>(h), 64u, 1024u});
    }
}

namespace {

// The other containers the media libraries read, listed beside the classic
// filters so that they need not be looked for under "All Files".
const char kMediaVideoFilter[] =
    "Other Video Files (*.mp4, *.mkv, *.mov, *.webm, etc)|*.mp4;*.m4v;*.mkv;*.mov;*.qt;*.webm;*.wmv;*.asf;"
    "*.flv;*.ts;*.m2ts;*.mts;*.vob;*.mpeg;*.m2v;*.ogv;*.3gp;*.dv|";
const char kMediaAudioFilter[] =
    "Other Sound Files (*.flac, *.mp3, *.m4a, *.ogg, etc)|*.flac;*.mp3;*.m4a;*.aac;*.ogg;*.oga;*.opus;*.wma;"
    "*.ac3;*.mka;*.mp4;*.mkv;*.webm;*.m4v|";

}  // namespace

void CEncoderDlg::OnSelectVideo() {
    const bool identical = IsDlgButtonChecked(IDC_IDENTICAL) == 1;
    const QString own = identical ? QStringLiteral("All Enable Files (*.avi, *.mpg, *.mpe, etc)|*.avi;*.mpg;*.mpe;*.mp1;"
                                                   "*.mpv|")
                                  : QStringLiteral("All Enable Files (*.avi, *.m1v, *.mpg, *.mpe, etc)|*.avi;*.m1v;*.mpg;"
                                                   "*.mpe;*.mp1;*.mpv|");
    CFileDialog dlg(true, QString(), QString(), OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                    own + QLatin1String(kMediaVideoFilter) + QStringLiteral("All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(identical ? 2502 : 2500);
    if (dlg.DoModal() != IDOK) return;
    SetVideoFile(fullPath(dlg.GetPathName()), false);
    OnUseIdenticalFiles();
}

void CEncoderDlg::OnSelectAudio() {
    CFileDialog dlg(true, QString(), QString(), OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                    QStringLiteral("All Enable Files (*.avi, *.wav, *.mov, etc)|*.avi;*.wav;*.mov;*.qt;*.aif;*.aiff;"
                                   "*.au;;*.mpg;*.mpe;*.mp2|") +
                        QLatin1String(kMediaAudioFilter) + QStringLiteral("All Files (*.*)|*.*||"),
                    this);
    dlg.title = LoadString(2501);
    if (dlg.DoModal() != IDOK) return;
    SetAudioFile(fullPath(dlg.GetPathName()), false);
}

void CEncoderDlg::OnUseIdenticalFiles() {
    m_set.identicalFiles = IsDlgButtonChecked(IDC_IDENTICAL);
    if (m_set.identicalFiles == 1) {
        if (!m_strVideoPath.isEmpty()) {
            m_bSuppressUnique = true;
            SetAudioFile(m_strVideoPath, true);
        } else if (!m_strAudioPath.isEmpty()) {
            m_bSuppressUnique = true;
            SetVideoFile(m_strAudioPath, true);
        }
        m_bSuppressUnique = false;
    }
    EnableItem(IDC_AUDIO_SELECT, m_set.identicalFiles != 1);
    UpdatePreviewButtons();
}

void CEncoderDlg::UpdatePreviewButtons() {
    const bool video = !m_strVideoPath.isEmpty(), audio = !m_strAudioPath.isEmpty();
    EnableItem(IDC_PREVIEW, video || audio);
    const bool both = video && audio && m_strVideoPath != m_strAudioPath;
    EnableItem(IDC_PREVIEW_VIDEO, both);
    EnableItem(IDC_PREVIEW_AUDIO, both);
    if (both) CheckRadioButton(IDC_PREVIEW_VIDEO, IDC_PREVIEW_AUDIO, m_nPreview == 1 ? IDC_PREVIEW_AUDIO : IDC_PREVIEW_VIDEO);
    else CheckRadioButton(IDC_PREVIEW_VIDEO, IDC_PREVIEW_AUDIO, 0);
}

void CEncoderDlg::OnPreview() {
    if (g_players->openCount() >= 4) {
        MessageBox(FormatString(57345, {4}), LoadString(503), MB_OK);
        return;
    }
    QString path;
    if (m_set.identicalFiles == 1 && m_strVideoPath == m_strAudioPath) path = m_strVideoPath;
    else if (IsItemEnabled(IDC_PREVIEW_VIDEO) && IsItemEnabled(IDC_PREVIEW_AUDIO))
        path = m_nPreview == 1 ? m_strAudioPath : m_strVideoPath;
    else path = !m_strVideoPath.isEmpty() ? m_strVideoPath : m_strAudioPath;
    if (path.isEmpty()) return;
    VideoFacts facts;
    g_players->open(this, path, !g_probes->video(path.toStdString(), facts));
}

// ---------------------------------------------------------------- field handlers

void CEncoderDlg::OnNumberChange(int id) {
    CNumEdit* edit = NumEdit(id);
    if (!edit || !edit->hasFocus()) return;
    const int32_t v = static_cast<int32_t>(edit->GetValue());
    switch (id) {
    case IDC_START: m_set.startFrame = v; break;
    case IDC_END: m_set.endFrame = v; break;
    case IDC_VIDEO_KBPS: m_set.videoKbps = v; break;
    case IDC_WIDTH: m_set.width = v; break;
    case IDC_HEIGHT: m_set.height = v; break;
    }
    RefreshSummary();
}

void CEncoderDlg::OnNumberKillFocus(int id) {
    if (!FocusMovedToOwnControl() || m_checking) return;
    const int gainer = FocusGainerId();
    int ok = 0;
    switch (id) {
    case IDC_START:
        m_set.startFrame = static_cast<int32_t>(NumEdit(id)->GetValue());
        ok = CheckStartFrame(gainer != IDC_END, true);
        break;
    case IDC_END:
        m_set.endFrame = static_cast<int32_t>(NumEdit(id)->GetValue());
        ok = CheckEndFrame(gainer != IDC_START, true);
        break;
    case IDC_VIDEO_KBPS:
        m_set.videoKbps = static_cast<int32_t>(NumEdit(id)->GetValue());
        ok = gainer == IDC_AUDIO_KBPS ? 1 : CheckVideoBitrate(true);
        break;
    case IDC_WIDTH:
        m_set.width = static_cast<int32_t>(NumEdit(id)->GetValue());
        ok = CheckWidth(false) == 0;
        break;
    case IDC_HEIGHT:
        m_set.height = static_cast<int32_t>(NumEdit(id)->GetValue());
        ok = CheckHeight(false) == 0;
        break;
    }
    if (ok) RefreshSummary();
}

void CEncoderDlg::OnComboChange(int id) {
    CTableComboBox* combo = TableCombo(id);
    if (!combo->hasFocus()) return;
    const int32_t sel = combo->GetCurSel();
    switch (id) {
    case IDC_FRAME_RATE: m_set.frameRateIndex = sel; break;
    case IDC_SAMPLE_RATE: m_set.sampleRateIndex = sel; break;
    case IDC_CHANNEL:
        m_set.channelIndex = sel;
        FillAudioBitrateCombo();
        break;
    case IDC_AUDIO_KBPS: m_set.audioBitrateIndex = sel; break;
    }
    RefreshSummary();
}

void CEncoderDlg::OnKillfocusFrameRate() {
    if (m_checking) return;
    ++m_checking;
    const bool changed = ApplyFrameRateGop(true);
    --m_checking;
    if (changed) RefreshSummary();
}

// ---------------------------------------------------------------- checks

void CEncoderDlg::Refocus(int id) {
    ++m_checking;
    FocusAndSelectAll(id);
    --m_checking;
}

// One frame-number edit: its value within the edit's range (message
// rangeCode with the limits), and with compare set, start before end
// (message 10).
int CEncoderDlg::CheckFrameField(int id, uint32_t value, int rangeCode, bool compare, bool show) {
    uint32_t low = 0, high = 0;
    NumEdit(id)->GetRange(&low, &high);
    int code = 0;
    if (value < low || value > high) code = rangeCode;
    else if (compare && m_set.startFrame >= m_set.endFrame) code = 10;
    if (code == 0) return 1;
    if (show) {
        ++m_checking;
        if (code == rangeCode) ShowMessage(this, rangeCode, {low, high});
        else ShowMessage(this, 10);
        --m_checking;
        Refocus(id);
    }
    return 0;
}

int CEncoderDlg::CheckStartFrame(bool compare, bool show) {
    return CheckFrameField(IDC_START, static_cast<uint32_t>(m_set.startFrame), 11, compare, show);
}

int CEncoderDlg::CheckEndFrame(bool compare, bool show) {
    return CheckFrameField(IDC_END, static_cast<uint32_t>(m_set.endFrame), 12, compare, show);
}

int CEncoderDlg::CheckVideoBitrate(bool show) {
    uint32_t low = 0, high = 0;
    NumEdit(IDC_VIDEO_KBPS)->GetRange(&low, &high);
    if (typeIsVcd(m_nType)) high = static_cast<uint32_t>(1374 - GetAudioBitrate(m_nType, m_set.audioBitrateIndex) / 1000);
    const int32_t r = m_set.videoKbps;
    if (r < static_cast<int32_t>(low) || r > static_cast<int32_t>(high)) {
        if (show) {
            ++m_checking;
            ShowMessage(this, 13, {low, high});
            --m_checking;
            Refocus(IDC_VIDEO_KBPS);
        }
        return 0;
    }
    if (r <= 1856) m_set.vbvManual = 0;
    if (m_set.vbvManual) {
        int32_t vlow = 0, vhigh = 0;
        GetVbvRange(r, &vlow, &vhigh);
        int code = 0;
        if (m_set.vbvSizeKB < vlow) m_set.vbvSizeKB = vlow, code = 17;
        else if (m_set.vbvSizeKB > vhigh) m_set.vbvSizeKB = vhigh, code = 18;
        if (code == 0) return 1;
        if (show) {
            ++m_checking;
            ShowMessage(this, code, {static_cast<uint32_t>(m_set.vbvSizeKB)});
            --m_checking;
        }
        return 0;
    }
    m_set.vbvSizeKB = GetAutoVbvSize(r);
    return 1;
}

int CEncoderDlg::CheckSize(uint32_t value, int editId, bool quiet) {
    int code = 0;
    if (value < 64 || value > 1024) code = 14;
    else if (value % 16 != 0) code = 15;
    if (code != 0 && !quiet) {
        ++m_checking;
        if (code == 14) ShowMessage(this, 14, {64u, 1024u});
        else ShowMessage(this, 15);
        --m_checking;
        Refocus(editId);
    }
    return code;
}

int CEncoderDlg::CheckWidth(bool quiet) { return CheckSize(static_cast<uint32_t>(m_set.width), IDC_WIDTH, quiet); }
int CEncoderDlg::CheckHeight(bool quiet) { return CheckSize(static_cast<uint32_t>(m_set.height), IDC_HEIGHT, quiet); }

int CEncoderDlg::CheckAudioBitrate(bool show) {
    if (!typeIsVcd(m_nType)) return 1;
    uint32_t low = 0, high = 0;
    NumEdit(IDC_VIDEO_KBPS)->GetRange(&low, &high);
    high = static_cast<uint32_t>(1374 - GetAudioBitrate(m_nType, m_set.audioBitrateIndex) / 1000);
    const int32_t r = m_set.videoKbps;
    if (r >= static_cast<int32_t>(low) && r <= static_cast<int32_t>(high)) return 1;
    if (show) {
        ++m_checking;
        ShowMessage(this, 13, {low, high});
        --m_checking;
        Refocus(IDC_VIDEO_KBPS);
    }
    return 0;
}

int CEncoderDlg::ValidateAllFields() {
    return CheckStartFrame(true, false) && CheckEndFrame(true, false) && CheckVideoBitrate(false) &&
           CheckWidth(true) == 0 && CheckHeight(true) == 0 && CheckAudioBitrate(false);
}

int CEncoderDlg::CheckSettings() {
    const bool video = !m_strVideoPath.isEmpty(), audio = !m_strAudioPath.isEmpty();
    int code = 0;
    if (m_strOutput.isEmpty()) code = 50;
    else if (m_nType == kTypeMpeg1Video && !video) code = 51;
    else if (m_nType == kTypeMpeg1Audio && !audio) code = 53;
    else if (m_nType >= kTypeMpeg1System && !video) code = 51;
    else if (m_nType >= kTypeMpeg1System && !audio) code = 53;
    if (code == 0 && HasVideo() && m_set.legacyCropMode == 2) {
        const int64_t lines = m_set.legacyHeadNoise ? m_set.legacyHeadNoiseLines : 0;
        if (int64_t(m_set.legacyLeft) + m_set.legacyRight >= int64_t(m_video.width) ||
            int64_t(m_set.legacyTop) + m_set.legacyBottom + lines >= int64_t(m_video.height))
            code = 55;
    }
    if (HasVideo() && m_strOutput == m_strVideoPath && !m_strOutput.isEmpty()) code = 56;
    if (HasAudio() && m_strOutput == m_strAudioPath && !m_strOutput.isEmpty()) code = 56;
    return code;
}

int CEncoderDlg::CheckOutputBeforeEncode(const QString& path) {
    const std::string p = path.toStdString();
    int code = CheckOutputFile(p, 0, this, 0, 1);
    if (code <= 0) return 1;
    if (code == kOutputExists) {
        if (ShowMessage(this, 600, {path}) != IDYES) return 0;
        code = CheckOutputFile(p, 1, this, 0, 1);
        if (code <= 0) return 1;
    }
    QString arg = path;
    if (code == 601 || code == 602 || code == 608) arg = QString::fromStdString(GetDirectoryPart(p));
    else if (code == 606 || code == 607 || code == 609 || code == 611) arg = QString::fromStdString(GetDrivePart(p));
    ShowMessage(this, code, {arg});
    return 0;
}

void CEncoderDlg::CheckCropAgainstMaterial() {
    const int64_t w = m_video.width, h = m_video.height;
    SettingsMirror& s = m_set;
    if (int64_t(s.cutTop) + s.cutBottom > h - 1 || int64_t(s.cutLeft) + s.cutRight > w - 1) {
        MessageBox(LoadString(3638), LoadString(503), MB_OK);
        s.cropping = s.cutOn = s.cutTop = s.cutBottom = s.cutLeft = s.cutRight = s.addAutomatically = 0;
    }
    if (int64_t(s.addTop) + s.addBottom > h || int64_t(s.addLeft) + s.addRight > w) {
        MessageBox(LoadString(3639), LoadString(503), MB_OK);
        s.cropping = s.addBlackOn = s.addTop = s.addBottom = s.addLeft = s.addRight = 0;
    }
}

// ---------------------------------------------------------------- summary

void CEncoderDlg::FillSummaryInfo(SummaryInfo& i) const {
    const SettingsMirror& s = m_set;
    i.outputPath = m_strOutput;
    i.outputType = m_nType;
    i.startFrame = s.startFrame;
    i.endFrame = s.endFrame;
    i.videoKbps = s.videoKbps;
    i.frameRateText = FrameRateText(s.frameRateIndex, m_nType);
    i.width = s.width;
    i.height = s.height;
    i.sampleRateHz = static_cast<int32_t>(sampleRateHz(s.sampleRateIndex));
    i.channelText = s.channelIndex == 0 || s.channelIndex == 1 ? LoadString(2200 + s.channelIndex).section(QLatin1Char(','), 0, 0)
                                                               : QString();
    i.audioKbps = GetAudioBitrate(m_nType, s.audioBitrateIndex) / 1000;
    i.quantMatrix = s.quantMatrix;
    i.gopPreset = s.gopPreset;
    i.gopSize = s.gopSize;
    i.gopN = s.gopN;
    i.gopM = s.gopM;
    i.vbvManual = s.vbvManual;
    i.vbvSizeKB = s.vbvSizeKB;
    i.motionAccuracy = s.motionAccuracy;
    i.pelAspect = s.pelAspect;
    i.addIntra = s.addIntra;
    i.noiseReduction = s.noiseReduction;
    i.filterType = s.filterType;
    i.filterLevel = s.filterType == 0 ? -1 : s.filterLevel;
    i.colourTone = s.colourTone;
    SetSummaryRateConversion(i, static_cast<int32_t>(m_video.rate), FrameRateIndexToValue(s.frameRateIndex, m_nType),
                             s.rateConversionSync);
    i.forcedIntraPresent = s.forcedIntra.empty() ? 0 : 1;
    i.colourControl = s.colourControl;
    if (s.presetIndex >= 0 && s.presetIndex < kColorPresetCount) i.preset = s.presets[s.presetIndex];
    i.quality = s.quality;
    i.audioPadding = s.audioPadding;
    i.materialWidth = static_cast<int32_t>(m_video.width);
    i.materialHeight = static_cast<int32_t>(m_video.height);
    i.legacyCropMode = s.legacyCropMode;
    i.legacyTop = s.legacyTop;
    i.legacyBottom = s.legacyBottom;
    i.legacyLeft = s.legacyLeft;
    i.legacyRight = s.legacyRight;
    i.legacyHeadNoise = s.legacyHeadNoise;
    i.legacyHeadNoiseLines = s.legacyHeadNoiseLines;
    i.cropping = s.cropping;
    i.cutOn = s.cutOn;
    i.cutTop = s.cutTop;
    i.cutBottom = s.cutBottom;
    i.cutLeft = s.cutLeft;
    i.cutRight = s.cutRight;
    i.addBlackOn = s.addBlackOn;
    i.addTop = s.addTop;
    i.addBottom = s.addBottom;
    i.addLeft = s.addLeft;
    i.addRight = s.addRight;
    i.addAutomatically = s.addAutomatically;
    i.interlace = s.interlace;
    i.resize = s.resize;
}

void CEncoderDlg::RefreshSummary() {
    auto* summary = Item<CSummaryEdit>(IDC_SUMMARY);
    if (!summary) return;
    SummaryInfo info;
    FillSummaryInfo(info);
    summary->SetSummary(info);
}

int CEncoderDlg::CanSaveProject() const {
    if (GetDlgItemText(IDC_OUTPUT).isEmpty()) return 0;
    if (HasVideo() && GetDlgItemText(IDC_VIDEO_PATH).isEmpty()) return 0;
    if (HasAudio() && GetDlgItemText(IDC_AUDIO_PATH).isEmpty()) return 0;
    return m_nType >= 0 && m_nType <= 4 ? 1 : 0;
}

void CEncoderDlg::EnableSaveProject() { EnableItem(IDC_SAVE_PROJECT, CanSaveProject() != 0); }

// ---------------------------------------------------------------- sub-dialogs

namespace {

// The twelve special-processing values of the settings, in the dialog's order.
std::array<int32_t*, 12> specialValues(SettingsMirror& s) {
    return {&s.cropping, &s.cutOn,   &s.cutTop,    &s.cutBottom, &s.cutLeft,  &s.cutRight,
            &s.addBlackOn, &s.addTop, &s.addBottom, &s.addLeft,   &s.addRight, &s.addAutomatically};
}

}  // namespace

// Both settings dialogs work on copies: only OK copies their values back.
void CEncoderDlg::OnSpecialProcessing() {
    SettingsMirror& s = m_set;
    const auto special = specialValues(s);
    CSpecialProcessingDlg dlg(this);
    const bool probed = m_video.width != 0 && m_video.height != 0;
    dlg.m_nMatWidth = probed ? m_video.width : 352;
    dlg.m_nMatHeight = probed ? m_video.height : 240;
    dlg.m_nOutWidth = static_cast<uint32_t>(std::max(0, s.width));
    dlg.m_nOutHeight = static_cast<uint32_t>(std::max(0, s.height));
    dlg.m_bHasVideo = HasVideo() && !m_strVideoPath.isEmpty() ? 1 : 0;
    dlg.m_strVideoPath = m_strVideoPath;
    dlg.m_nVideoRate = m_video.rate;
    dlg.m_nVideoFrames = m_video.frames;
    dlg.m_nStartFrame = static_cast<uint32_t>(std::max(1, s.startFrame));
    dlg.m_nVideoKbps = s.videoKbps;
    dlg.m_nFrameRateIndex = s.frameRateIndex;
    dlg.m_nType = m_nType;
    CheckEncodeAdvanced& a = dlg.m_advanced;
    a.quantMatrix = s.quantMatrix;
    a.gopSize = s.gopSize;
    a.gopN = s.gopN;
    a.gopM = s.gopM;
    a.vbvKB = s.vbvSizeKB;
    a.secondVbvKB = s.secondVbvKB;
    a.motionAccuracy = s.motionAccuracy;
    a.pelAspect = s.pelAspect;
    a.noiseReduction = s.noiseReduction;
    a.filterType = s.filterType;
    a.filterLevel = s.filterLevel;
    a.colourTone = s.colourTone;
    a.rateConversionSync = s.rateConversionSync;
    dlg.m_bAudioPadding = s.audioPadding;
    dlg.m_nLegacyCropMode = s.legacyCropMode;
    dlg.m_legacyCrop[0] = s.legacyTop;
    dlg.m_legacyCrop[1] = s.legacyBottom;
    dlg.m_legacyCrop[2] = s.legacyLeft;
    dlg.m_legacyCrop[3] = s.legacyRight;
    dlg.m_nLegacyHeadNoise = s.legacyHeadNoise;
    for (int k = 0; k < 12; ++k) dlg.m_special[k] = static_cast<uint32_t>(std::max(0, *special[k]));
    dlg.m_nInterlace = s.interlace;
    dlg.m_nResize = s.resize;
    if (dlg.DoModal() == IDOK) {
        s.legacyCropMode = dlg.m_nLegacyCropMode;
        s.legacyTop = dlg.m_legacyCrop[0];
        s.legacyBottom = dlg.m_legacyCrop[1];
        s.legacyLeft = dlg.m_legacyCrop[2];
        s.legacyRight = dlg.m_legacyCrop[3];
        s.legacyHeadNoise = dlg.m_nLegacyHeadNoise;
        for (int k = 0; k < 12; ++k) *special[k] = static_cast<int32_t>(dlg.m_special[k]);
        s.interlace = dlg.m_nInterlace;
        s.resize = dlg.m_nResize;
    }
    RefreshSummary();
}

void CEncoderDlg::OnAdvancedSettings() {
    SettingsMirror& s = m_set;
    const auto special = specialValues(s);
    CAdvancedSettingsDlg dlg(this);
    // For the check encode.
    dlg.m_strOutputPath = m_strOutput;
    dlg.m_strVideoPath = m_strVideoPath;
    dlg.m_strAudioPath = m_strAudioPath;
    dlg.m_nVideoFrames = m_video.frames;
    dlg.m_nVideoRate = m_video.rate;
    dlg.m_nVideoWidth = m_video.width;
    dlg.m_nVideoHeight = m_video.height;
    dlg.m_nAudioDuration = m_audio.duration;
    dlg.m_nAudioRate = m_audio.sampleRate;
    dlg.m_nAudioChannels = m_audio.channels;
    dlg.m_nOutWidth = static_cast<uint32_t>(std::max(0, s.width));
    dlg.m_nOutHeight = static_cast<uint32_t>(std::max(0, s.height));
    for (int k = 0; k < 12; ++k) dlg.m_special[k] = static_cast<uint32_t>(std::max(0, *special[k]));
    dlg.m_nInterlace = s.interlace;
    dlg.m_nResize = s.resize;
    dlg.m_nFrameRateIndex = s.frameRateIndex;
    dlg.m_nType = m_nType;
    dlg.m_bVideo = 1;
    const int32_t outputRate = FrameRateIndexToValue(s.frameRateIndex, m_nType);
    dlg.m_bRateConversion =
        (m_nType == kTypeMpeg1Video || m_nType == kTypeMpeg1Audio) && static_cast<int32_t>(m_video.rate) != outputRate;
    dlg.m_nVideoKbps = s.videoKbps;
    dlg.m_nOutputRate = outputRate;
    dlg.m_nStartFrame = static_cast<uint32_t>(std::max(1, s.startFrame));
    dlg.m_nEndFrame = static_cast<uint32_t>(std::max(1, s.endFrame));
    dlg.m_nMaterialFrames = m_video.frames;
    // The values it edits.
    dlg.m_nMpgQM = s.quantMatrix;
    dlg.m_nGopPreset = s.gopPreset;
    dlg.m_nGopSize = s.gopSize;
    dlg.m_nGopN = s.gopN;
    dlg.m_nGopM = s.gopM;
    dlg.m_bVbvManual = s.vbvManual;
    dlg.m_nVbvSize = s.vbvSizeKB;
    dlg.m_nVbvSize2 = s.secondVbvKB;
    dlg.m_nMotion = s.motionAccuracy;
    dlg.m_nPelAspect = s.pelAspect;
    dlg.m_bAddIntra = s.addIntra;
    dlg.m_nNoise = s.noiseReduction;
    dlg.m_nFilter = s.filterType;
    dlg.m_nLevel = s.filterLevel;
    dlg.m_nTone = s.colourTone;
    dlg.m_nSync = s.rateConversionSync;
    dlg.m_forcedIntra = s.forcedIntra;
    dlg.m_bColorControl = s.colourControl;
    dlg.m_nPresetIndex = s.presetIndex;
    for (int k = 0; k < kColorPresetCount; ++k) dlg.m_presets[k] = s.presets[k];
    dlg.m_nQuality = s.quality;
    dlg.m_bAudioPadding = s.audioPadding;
    const int result = dlg.DoModal();
    if (result == IDOK) {
        s.quantMatrix = dlg.m_nMpgQM;
        s.gopPreset = dlg.m_nGopPreset;
        s.gopSize = dlg.m_nGopSize;
        s.gopN = dlg.m_nGopN;
        s.gopM = dlg.m_nGopM;
        s.vbvManual = dlg.m_bVbvManual;
        s.vbvSizeKB = dlg.m_nVbvSize;
        s.secondVbvKB = dlg.m_nVbvSize2;
        s.motionAccuracy = dlg.m_nMotion;
        s.pelAspect = dlg.m_nPelAspect;
        s.addIntra = dlg.m_bAddIntra;
        s.noiseReduction = dlg.m_nNoise;
        s.filterType = dlg.m_nFilter;
        s.filterLevel = dlg.m_nLevel;
        s.colourTone = dlg.m_nTone;
        s.rateConversionSync = dlg.m_nSync;
        s.colourControl = dlg.m_bColorControl;
        s.presetIndex = dlg.m_nPresetIndex;
        for (int k = 0; k < kColorPresetCount; ++k) s.presets[k] = dlg.m_presets[k];
        s.quality = dlg.m_nQuality;
        s.audioPadding = dlg.m_bAudioPadding;
    }
    // The forced-intra list comes back whatever the result: the Intra Frame
    // Setting dialog may have replaced it.
    s.forcedIntra = dlg.m_forcedIntra;
    RefreshSummary();
}

void CEncoderDlg::OnBatchProcessing() {
    {
        CBatchDlg batch(this);
        batch.m_bLogEnabled = m_set.batchLog;
        batch.m_strLogPath = m_set.batchLogPath;
        batch.m_bMerge = m_set.mergeBatch;
        batch.m_bShutdown = m_set.shutdownAfterBatch;
        batch.m_projects = m_batchProjects;
        batch.m_strAppVersion = m_facts.appVersion;
        batch.m_strEngineVersion = m_facts.engineVersion;
        if (batch.DoModal() == IDOK) {
            m_set.batchLog = batch.m_bLogEnabled;
            m_set.batchLogPath = batch.m_strLogPath;
            m_set.mergeBatch = batch.m_bMerge;
            m_set.shutdownAfterBatch = batch.m_bShutdown;
            m_batchProjects = batch.m_projects;
        }
    }
    // A batch that asked for it ends with the settings saved and the machine
    // shut down. The request is taken once: when the power-off does not
    // happen, a later close of the dialog does not ask again.
    if (theApp().GetShutdownAfterBatch()) {
        theApp().ClearShutdownAfterBatch();
        SaveSettings(m_set);
        RequestShutdown();
    }
}

void CEncoderDlg::OnAbout() {
    CAboutDlg about(this);
    about.m_bMmx = m_facts.mmx;
    about.m_strVersion = m_facts.appVersion;
    about.DoModal();
}

void CEncoderDlg::OnHelp() { ShowHelp(this); }

// ---------------------------------------------------------------- encode

void CEncoderDlg::OnStartEncoding() {
    GotoDlgCtrl(IDC_START_ENCODING);
    if (!ValidateAllFields()) return;
    const int code = CheckSettings();
    if (code != 0) {
        ShowMessage(this, code);
        return;
    }
    if (!CheckOutputBeforeEncode(m_strOutput)) return;
    int result = RunEncode();
    if (result != 500 && m_nType >= kTypeMpeg1System) FinishSystemStream(m_strOutput.toStdString(), m_nType);
    ShowMessage(this, result == -1 ? 9000 : result);
}

int CEncoderDlg::RunEncode() {
    if (m_runner) return m_runner(*this);
    CEncodingDlg dlg(this);
    FillEncodeJob(dlg.Job());
    return dlg.DoModal();
}

void CEncoderDlg::FillEncodeJob(EncodeJob& j) const {
    const SettingsMirror& s = m_set;
    j.batchMode = 0;
    j.projectName.clear();
    j.batchTotal = j.batchIndex = 0;
    j.merge = 0;
    j.mergedFrameTotal = 0;
    j.outputPath = m_strOutput.toStdString();
    j.outputType = m_nType;
    j.startFrame = static_cast<uint32_t>(s.startFrame);
    j.endFrame = static_cast<uint32_t>(s.endFrame);
    j.videoCd = typeIsVcd(m_nType) ? 1 : 0;
    j.videoPath = m_strVideoPath.toStdString();
    j.width = static_cast<uint32_t>(s.width);
    j.height = static_cast<uint32_t>(s.height);
    j.legacyCropMode = s.legacyCropMode;
    j.legacyLeft = s.legacyLeft;
    j.legacyTop = s.legacyTop;
    j.legacyRight = s.legacyRight;
    j.legacyBottom = s.legacyBottom;
    j.legacyHeadNoiseLines = s.legacyHeadNoise ? static_cast<uint32_t>(s.legacyHeadNoiseLines) : 0;
    j.interlace = s.interlace;
    j.resize = s.resize;
    const int32_t special[12] = {s.cropping, s.cutOn,   s.cutTop,    s.cutBottom, s.cutLeft,  s.cutRight,
                                 s.addBlackOn, s.addTop, s.addBottom, s.addLeft,   s.addRight, s.addAutomatically};
    for (int k = 0; k < 12; ++k) j.special[k] = static_cast<uint32_t>(special[k]);
    j.videoKbps = static_cast<uint32_t>(s.videoKbps);
    j.frameRateIndex = FrameRateValueToIndex(FrameRateIndexToValue(s.frameRateIndex, m_nType));
    j.quantMatrix = s.quantMatrix;
    j.gopSize = static_cast<uint32_t>(s.gopSize);
    j.gopN = static_cast<uint32_t>(s.gopN);
    j.gopM = static_cast<uint32_t>(s.gopM);
    j.vbvKB = static_cast<uint32_t>(s.vbvSizeKB);
    j.secondVbvKB = static_cast<uint32_t>(s.secondVbvKB);
    j.motionAccuracy = s.motionAccuracy;
    j.pelAspect = s.pelAspect;
    j.noiseReduction = s.noiseReduction;
    j.filterType = s.filterType;
    j.filterLevel = s.filterLevel;
    j.colourTone = s.colourTone;
    const bool sameRate = static_cast<int32_t>(m_video.rate) == FrameRateIndexToValue(s.frameRateIndex, m_nType);
    j.rateConversionSync = (m_nType >= kTypeMpeg1System || sameRate) ? 0 : s.rateConversionSync;
    if (s.addIntra) j.forcedIntra = s.forcedIntra;
    else j.forcedIntra.clear();
    j.colourControl = s.colourControl;
    if (s.presetIndex >= 0 && s.presetIndex < kColorPresetCount) j.preset = s.presets[s.presetIndex];
    j.audioPadding = s.audioPadding;
    j.audioPath = m_strAudioPath.toStdString();
    j.sampleRateIndex = s.sampleRateIndex;
    j.channelIndex = s.channelIndex;
    j.audioBitrateIndex = s.audioBitrateIndex + (typeIsVcd(m_nType) ? 2 : 0);
}

// ---------------------------------------------------------------- projects

int CEncoderDlg::SaveProject(const QString& path) {
    UpdateData(true);
    const SettingsMirror& s = m_set;
    ProjectRecord r;
    r.general = ProjectGeneral{static_cast<uint32_t>(s.identicalFiles), static_cast<uint32_t>(m_nPreview),
                               static_cast<uint32_t>(m_nType),      static_cast<uint32_t>(s.startFrame),
                               static_cast<uint32_t>(s.endFrame),    static_cast<uint32_t>(s.videoKbps),
                               static_cast<uint32_t>(s.frameRateIndex), static_cast<uint32_t>(s.width),
                               static_cast<uint32_t>(s.height),     static_cast<uint32_t>(s.sampleRateIndex),
                               static_cast<uint32_t>(s.channelIndex), static_cast<uint32_t>(s.audioBitrateIndex)};
    copyPath(r.video_path, m_strVideoPath);
    copyPath(r.audio_path, m_strAudioPath);
    copyPath(r.output_path, m_strOutput);
    r.make_unistream = static_cast<uint32_t>(s.makeUnistream);
    r.file_name_choice = static_cast<uint32_t>(s.fileNameSelection);
    r.sort_choice = static_cast<uint32_t>(s.sortSelection);
    r.video_list = m_videoList;
    r.audio_list = m_audioList;
    const int32_t legacy[5] = {s.legacyCropMode, s.legacyTop, s.legacyBottom, s.legacyLeft, s.legacyRight};
    for (int k = 0; k < 5; ++k) r.legacy_crop[k] = static_cast<uint32_t>(legacy[k]);
    r.special = SpecialProcessing{uint32_t(s.cropping), uint32_t(s.cutOn),      uint32_t(s.cutTop),
                                  uint32_t(s.cutBottom), uint32_t(s.cutLeft),   uint32_t(s.cutRight),
                                  uint32_t(s.addBlackOn), uint32_t(s.addTop),   uint32_t(s.addBottom),
                                  uint32_t(s.addLeft),   uint32_t(s.addRight),  uint32_t(s.addAutomatically)};
    r.legacy_head_noise = static_cast<uint32_t>(s.legacyHeadNoise);
    r.legacy_head_noise_lines = static_cast<uint32_t>(s.legacyHeadNoiseLines);
    r.interlace_mode = static_cast<uint32_t>(s.interlace);
    r.resize_mode = static_cast<uint32_t>(s.resize);
    const bool sameRate = static_cast<int32_t>(m_video.rate) == FrameRateIndexToValue(s.frameRateIndex, m_nType);
    const int32_t sync = (m_nType >= kTypeMpeg1System || sameRate) ? 0 : s.rateConversionSync;
    r.advanced = ProjectAdvanced{uint32_t(s.quantMatrix),  uint32_t(s.gopPreset),      uint32_t(s.gopSize),
                                 uint32_t(s.gopN),         uint32_t(s.gopM),           uint32_t(s.vbvManual),
                                 uint32_t(s.vbvSizeKB),    uint32_t(s.secondVbvKB),    uint32_t(s.motionAccuracy),
                                 uint32_t(s.pelAspect),    uint32_t(s.addIntra),       uint32_t(s.noiseReduction),
                                 uint32_t(s.filterType),   uint32_t(s.filterLevel),    uint32_t(s.colourTone),
                                 uint32_t(sync)};
    r.color_control = static_cast<uint32_t>(s.colourControl);
    r.preset_index = static_cast<uint32_t>(s.presetIndex);
    if (s.presetIndex >= 0 && s.presetIndex < kColorPresetCount)
        std::memcpy(&r.preset, &s.presets[s.presetIndex], sizeof r.preset);
    r.quality = static_cast<uint32_t>(s.quality);
    r.audio_padding = static_cast<uint32_t>(s.audioPadding);
    r.forced_intra = s.forcedIntra;
    r.forced_intra_count = static_cast<uint32_t>(s.forcedIntra.size());
    if (!WriteProjectFile(path.toStdString(), r)) {
        ShowMessage(this, 19, {path});
        return 0;
    }
    return 1;
}

int CEncoderDlg::LoadProject(const QString& path) {
    ProjectRecord r;
    if (!ReadProjectFile(path.toStdString(), r, 1)) {
        ShowMessage(this, r.version_tag == kProjectTagBad ? 23 : 19, {path});
        return 0;
    }
    auto* type = Item<CComboBox>(IDC_TYPE);
    const int32_t projectType = static_cast<int32_t>(r.general.output_type);
    type->SetCurSel(projectType);
    OnSelchangeOutputType();

    SettingsMirror& s = m_set;
    const ProjectGeneral& g = r.general;
    s.identicalFiles = int32_t(g.use_identical_files);
    m_nPreview = int32_t(g.preview_choice);
    s.startFrame = int32_t(g.start_frame);
    s.endFrame = int32_t(g.end_frame);
    s.videoKbps = int32_t(g.video_kbps);
    s.frameRateIndex = int32_t(g.frame_rate_index);
    s.width = int32_t(g.output_width);
    s.height = int32_t(g.output_height);
    s.sampleRateIndex = int32_t(g.sample_rate_index);
    s.channelIndex = int32_t(g.channel_index);
    s.audioBitrateIndex = int32_t(g.audio_bitrate_index);
    m_strOutput = pathOf(r.output_path);
    s.makeUnistream = int32_t(r.make_unistream);
    s.fileNameSelection = int32_t(r.file_name_choice);
    s.sortSelection = int32_t(r.sort_choice);
    s.legacyCropMode = int32_t(r.legacy_crop[0]);
    s.legacyTop = int32_t(r.legacy_crop[1]);
    s.legacyBottom = int32_t(r.legacy_crop[2]);
    s.legacyLeft = int32_t(r.legacy_crop[3]);
    s.legacyRight = int32_t(r.legacy_crop[4]);
    const SpecialProcessing& sp = r.special;
    s.cropping = int32_t(sp.cropping_on);
    s.cutOn = int32_t(sp.cut_on);
    s.cutTop = int32_t(sp.cut_top);
    s.cutBottom = int32_t(sp.cut_bottom);
    s.cutLeft = int32_t(sp.cut_left);
    s.cutRight = int32_t(sp.cut_right);
    s.addBlackOn = int32_t(sp.black_on);
    s.addTop = int32_t(sp.black_top);
    s.addBottom = int32_t(sp.black_bottom);
    s.addLeft = int32_t(sp.black_left);
    s.addRight = int32_t(sp.black_right);
    s.addAutomatically = int32_t(sp.black_auto);
    s.legacyHeadNoise = int32_t(r.legacy_head_noise);
    s.legacyHeadNoiseLines = int32_t(r.legacy_head_noise_lines);
    s.interlace = int32_t(r.interlace_mode);
    s.resize = int32_t(r.resize_mode);
    const ProjectAdvanced& a = r.advanced;
    s.quantMatrix = int32_t(a.qmatrix);
    s.gopPreset = int32_t(a.gop_preset);
    s.gopSize = int32_t(a.gop_size);
    s.gopN = int32_t(a.gop_n);
    s.gopM = int32_t(a.gop_m);
    s.vbvManual = int32_t(a.vbv_manual);
    s.vbvSizeKB = int32_t(a.vbv_size_kb);
    s.secondVbvKB = int32_t(a.vbv_size2_kb);
    s.motionAccuracy = int32_t(a.motion_accuracy);
    s.pelAspect = int32_t(a.pel_aspect);
    s.addIntra = int32_t(a.add_intra_frame);
    s.noiseReduction = int32_t(a.noise_reduction);
    s.filterType = int32_t(a.filter_type);
    s.filterLevel = int32_t(a.filter_level);
    s.colourTone = int32_t(a.color_tone);
    s.rateConversionSync = int32_t(a.rate_sync);
    s.forcedIntra = r.forced_intra;
    s.colourControl = int32_t(r.color_control);
    s.presetIndex = int32_t(r.preset_index);
    if (s.presetIndex >= 0 && s.presetIndex < kColorPresetCount)
        std::memcpy(&s.presets[s.presetIndex], &r.preset, sizeof r.preset);
    s.quality = int32_t(r.quality);
    s.audioPadding = int32_t(r.audio_padding);
    s.outputType = projectType;
    UpdateData(false);

    type->SetCurSel(projectType);
    ShowOutputPath();
    RememberOutputPath(m_strOutput, false);

    ResetMaterialInfo(true, true);
    ShowVideoFacts();
    ShowAudioFacts();
    const QString videoPath = pathOf(r.video_path), audioPath = pathOf(r.audio_path);
    if (typeHasVideo(projectType) && !videoPath.isEmpty()) {
        VideoFacts facts;
        if (g_probes->video(videoPath.toStdString(), facts)) {
            m_strVideoPath = videoPath;
            m_video = facts;
            NumEdit(IDC_START)->SetRange(1, facts.frames > 1 ? facts.frames - 1 : 1);
            NumEdit(IDC_END)->SetRange(2, std::max<uint32_t>(facts.frames, 2));
            if (facts.frames < static_cast<uint32_t>(s.endFrame)) {
                s.endFrame = static_cast<int32_t>(facts.frames);
                s.startFrame = 1;
                ShowMessage(this, 24);
            }
            ShowVideoFacts();
        } else {
            ShowMessage(this, 19, {videoPath});
            OnSelectVideo();
        }
    }
    if (typeHasAudio(projectType) && !audioPath.isEmpty()) {
        AudioFacts facts;
        if (g_probes->audio(audioPath.toStdString(), facts)) {
            m_strAudioPath = audioPath;
            m_audio = facts;
            ShowAudioFacts();
        } else {
            ShowMessage(this, 19, {audioPath});
            OnSelectAudio();
        }
    }
    m_bKeepProjectPadding = true;
    m_nProjectPadding = s.audioPadding;
    OnSelchangeOutputType();
    UpdatePreviewButtons();
    EnableSaveProject();
    return 1;
}

void CEncoderDlg::OnSaveProject() {
    CFileDialog dlg(false, QStringLiteral(".prj"), QString(), OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                    QStringLiteral("Project File (*.prj)|*.prj|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2505);
    if (dlg.DoModal() == IDOK) SaveProject(dlg.GetPathName());
}

void CEncoderDlg::OnOpenProject() {
    CFileDialog dlg(true, QString(), QString(), OFN_HIDEREADONLY | OFN_PATHMUSTEXIST,
                    QStringLiteral("Project File (*.prj)|*.prj|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2504);
    if (dlg.DoModal() == IDOK) LoadProject(dlg.GetPathName());
}

// ---------------------------------------------------------------- exit

void CEncoderDlg::OnOK() {
    UpdateData(true);
    SaveSettings(m_set);
    g_players->closeAll();
    DestroyWindow();
}

void CEncoderDlg::OnCancel() { DestroyWindow(); }

void CEncoderDlg::PostNcDestroy() {
    m_videoList.clear();
    m_audioList.clear();
    m_batchProjects.clear();
    if (m_bMainWindow) {
        deleteLater();
        QCoreApplication::quit();
    }
}

void CEncoderDlg::keyPressEvent(QKeyEvent* event) {
    // Escape never closes the main window.
    if (event->key() == Qt::Key_Escape) {
        event->accept();
        return;
    }
    CDialog::keyPressEvent(event);
}

}  // namespace kv
