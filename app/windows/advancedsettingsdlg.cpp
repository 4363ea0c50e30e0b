/*
 * Runs the dialog for the advanced encoding settings. DoDataExchange carries values between
 * members and controls, and the handlers mapped in BuildTemplate keep dependent controls in step
 * while the user edits. Fields are checked when the focus leaves them and again in OnOK; ShowError
 * raises m_checking so that its own box starts no further check. Colour presets are edited in the
 * working copy m_work and reach m_presets through CommitPresets. OnCheckEncode saves the controls
 * first, then has the current settings encoded to a temporary file.
 */
#include "windows/advancedsettingsdlg.h"

#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/msgbox.h"
#include "windows/checkplayer.h"
#include "windows/intraframedlg.h"
#include "windows/vbvsize.h"

#include <QApplication>
#include <QCheckBox>
#include <QFile>
#include <QLabel>
#include <QPushButton>
#include <QRadioButton>
#include <algorithm>

namespace kv {

namespace {

// Each row holds the list text, size, N and M; the row number is both the list position and the
// stored preset index. CheckGop refers to rows 7 and 8 by number, so rows cannot be reordered
// alone. The zeros of Custom are not copied into the settings.
const GopPreset kGopPresets[kGopPresetCount] = {
    {"IBBPBBPBBPBBPBBI...", 15, 15, 3}, {"IPPPPPPPPPPPPPPI...", 15, 15, 1}, {"IBBPBBPBBPBBI...", 12, 12, 3},
    {"IPPPPPPPPPPPI...", 12, 12, 1},    {"IBBI...", 15, 3, 3},              {"IPPI...", 15, 3, 1},
    {"I frames only", 15, 1, 1},        {"For 10fps only", 15, 15, 3},      {"For 15fps only", 30, 30, 2},
    {"Custom", 0, 0, 0},
};

// The labels, fields and spin buttons of size, N and M, which are enabled together while the
// preset is Custom.
const int kGopEditIds[] = {20105, IDC_ADV_SIZE, IDC_ADV_SIZE_SPIN, 20108, IDC_ADV_N, IDC_ADV_N_SPIN, 20111, IDC_ADV_M, IDC_ADV_M_SPIN};

bool isVcd(int32_t type) { return type == kTypeVcdNtsc || type == kTypeVcdPal; }

}  // namespace

// An index outside the table, such as the -1 of a list without a selection, yields the Custom row.
const GopPreset& GopPresetAt(int index) { return kGopPresets[index >= 0 && index < kGopPresetCount ? index : kGopCustom]; }

CAdvancedSettingsDlg::CAdvancedSettingsDlg(QWidget* parent) : CDialog(IDD_ADVANCED, parent) {}

void CAdvancedSettingsDlg::BuildTemplate() {
    SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Advanced Settings"));
    SetClientSizeDu(402, 262);

    AddStatic(20101, QStringLiteral("Quantizer Matrix : "), 7, 9, 66, 8);
    auto* qm = AddCombo(IDC_ADV_QM, 75, 7, 120, 60);
    // The row number itself is stored in m_nMpgQM, so the order of these strings is part of the
    // setting's meaning. The same holds for the other fixed lists below.
    for (const char* t : {"Natural Image", "CG/Animation", "MPEG1 Standard"}) qm->AddString(QString::fromLatin1(t));
    AddStatic(20103, QStringLiteral("GOP Sequence : "), 7, 25, 66, 8);
    auto* gop = AddCombo(IDC_ADV_GOP, 75, 23, 120, 100);
    for (const GopPreset& p : kGopPresets) gop->AddString(QString::fromLatin1(p.text));
    AddStatic(20105, QStringLiteral("SIZE"), 14, 41, 18, 8);
    Add<CNumEdit>(IDC_ADV_SIZE, 34, 39, 34, 12);
    // The spin button covers the right end of its field: the field runs from 34 to 68 and the
    // button from 58 to 68.
    Add<CSpinButtonCtrl>(IDC_ADV_SIZE_SPIN, 58, 39, 10, 12);
    AddStatic(20108, QStringLiteral("N"), 78, 41, 8, 8);
    Add<CNumEdit>(IDC_ADV_N, 88, 39, 34, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_N_SPIN, 112, 39, 10, 12);
    AddStatic(20111, QStringLiteral("M"), 132, 41, 8, 8);
    Add<CNumEdit>(IDC_ADV_M, 142, 39, 34, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_M_SPIN, 166, 39, 10, 12);

    AddGroup(20114, QStringLiteral("VBV Buffer Size"), 7, 56, 188, 30);
    AddCheck(IDC_ADV_MANUAL, QStringLiteral("Manual "), 14, 69, 44, 10);
    Add<CNumEdit>(IDC_ADV_VBV, 62, 67, 44, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_VBV_SPIN, 96, 67, 10, 12);
    AddStatic(20118, QStringLiteral("KBytes "), 110, 69, 40, 8);

    AddGroup(20119, QStringLiteral("Motion Compensation"), 7, 90, 188, 28);
    AddRadio(IDC_ADV_HALF_PEL, QStringLiteral("Half Pel "), 14, 103, 60, 10, true);
    AddRadio(IDC_ADV_FULL_PEL, QStringLiteral("Full Pel "), 80, 103, 60, 10, false);

    AddStatic(IDC_ADV_PEL_LABEL, QStringLiteral("Pel Aspect : "), 7, 126, 66, 8);
    auto* pel = AddCombo(IDC_ADV_PEL, 75, 124, 120, 80);
    for (const char* t : {"VGA/1:1", "NTSC/4:3", "NTSC/16:9", "PAL/4:3", "PAL/16:9"}) pel->AddString(QString::fromLatin1(t));

    AddGroup(20124, QStringLiteral("Intra Frame"), 7, 142, 188, 30);
    AddCheck(IDC_ADV_ADD_INTRA, QStringLiteral("Add Intra Frame "), 14, 156, 80, 10);
    AddButton(IDC_ADV_INTRA_SETTING, QStringLiteral("Setting..."), 125, 154, 60, 14);

    AddGroup(20127, QStringLiteral("Image Filter"), 7, 176, 188, 80);
    AddStatic(20128, QStringLiteral("Noise Reduction : "), 14, 190, 64, 8);
    auto* noise = AddCombo(IDC_ADV_NOISE, 80, 188, 105, 70);
    for (const char* t : {"None", "Weak", "Medium", "Strong"}) noise->AddString(QString::fromLatin1(t));
    AddStatic(20130, QStringLiteral("Video Filter : "), 14, 206, 64, 8);
    auto* filter = AddCombo(IDC_ADV_FILTER, 80, 204, 105, 60);
    for (const char* t : {"None", "Fixed", "Adaptive"}) filter->AddString(QString::fromLatin1(t));
    AddStatic(20133, QStringLiteral("Level "), 24, 222, 54, 8);
    auto* level = AddCombo(IDC_ADV_LEVEL, 80, 220, 105, 80);
    for (const char* t : {"Weakest", "Weak", "Medium", "Strong", "Strongest"}) level->AddString(QString::fromLatin1(t));
    AddStatic(20134, QStringLiteral("Color Tone : "), 14, 239, 64, 8);
    AddRadio(IDC_ADV_PC, QStringLiteral("PC"), 80, 238, 40, 10, true);
    AddRadio(IDC_ADV_TV, QStringLiteral("TV"), 125, 238, 40, 10, false);

    AddGroup(IDC_ADV_RATE_GROUP, QStringLiteral("Frame Rate Conversion"), 205, 4, 190, 28);
    AddRadio(IDC_ADV_SYNC_TIME, QStringLiteral("Time "), 214, 17, 60, 10, true);
    AddRadio(IDC_ADV_SYNC_FRAME, QStringLiteral("Frame "), 280, 17, 60, 10, false);

    AddStatic(IDC_ADV_PAD_LABEL, QStringLiteral("Padding for AudioPack :"), 207, 42, 90, 8);
    AddRadio(IDC_ADV_PAD_ON, QStringLiteral("ON"), 300, 41, 36, 10, true);
    AddRadio(IDC_ADV_PAD_OFF, QStringLiteral("OFF"), 340, 41, 36, 10, false);

    AddGroup(1268, QStringLiteral("Color Control"), 205, 56, 190, 92);
    AddCheck(IDC_ADV_COLOR, QStringLiteral("Enable Color Control"), 214, 69, 100, 10);
    AddStatic(1270, QStringLiteral("Setting :"), 214, 88, 38, 8);
    auto* preset = AddCombo(IDC_ADV_PRESET, 254, 86, 132, 100, true);
    // Automatic completion could turn a newly typed name into that of another preset, which
    // CheckPresetName rejects as a duplicate.
    preset->setCompleter(nullptr);
    preset->lineEdit()->setMaxLength(63);
    AddStatic(1272, QStringLiteral("RGB[%] :"), 214, 108, 38, 8);
    AddStatic(1273, QStringLiteral("R"), 254, 108, 6, 8);
    Add<CSignedNumEdit>(IDC_ADV_R, 261, 106, 32, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_R_SPIN, 283, 106, 10, 12);
    AddStatic(1277, QStringLiteral("G"), 298, 108, 6, 8);
    Add<CSignedNumEdit>(IDC_ADV_G, 305, 106, 32, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_G_SPIN, 327, 106, 10, 12);
    AddStatic(1275, QStringLiteral("B"), 342, 108, 6, 8);
    Add<CSignedNumEdit>(IDC_ADV_B, 349, 106, 32, 12);
    Add<CSpinButtonCtrl>(IDC_ADV_B_SPIN, 371, 106, 10, 12);
    AddButton(IDC_ADV_CHECK_ENCODE, QStringLiteral("Check Encode"), 214, 127, 80, 14);

    // The quality controls are created but hidden; OnInitDialog still checks one of them, so their
    // ids have to exist.
    AddStatic(IDC_ADV_QUALITY_LABEL, QStringLiteral("Quality"), 214, 160, 30, 8)->hide();
    AddRadio(IDC_ADV_HIGH, QStringLiteral("HIGH"), 250, 159, 40, 10, true)->hide();
    AddRadio(IDC_ADV_NORMAL, QStringLiteral("NORMAL"), 292, 159, 44, 10, false)->hide();
    AddRadio(IDC_ADV_ROUGH, QStringLiteral("ROUGH"), 338, 159, 44, 10, false)->hide();

    AddButton(IDOK, QStringLiteral("OK"), 235, 242, 50, 14, true);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 290, 242, 50, 14);
    AddButton(ID_HELP, QStringLiteral("Help"), 345, 242, 50, 14);

    MapCommand(IDC_ADV_INTRA_SETTING, BN_CLICKED, [this] { OnIntraFrameSetting(); });
    MapCommand(IDC_ADV_GOP, CBN_SELCHANGE, [this] { OnSelchangeGopSequence(); });
    MapCommand(IDC_ADV_GOP, CBN_KILLFOCUS, [this] { OnGopComboKillFocus(); });
    MapCommand(IDC_ADV_MANUAL, BN_CLICKED, [this] { OnVbvManual(); });
    MapCommand(IDC_ADV_MANUAL, NM_KILLFOCUS, [this] { OnVbvManualKillFocus(); });
    MapCommand(IDC_ADV_FILTER, CBN_SELCHANGE, [this] { OnFilterType(); });
    MapCommand(IDC_ADV_LEVEL, CBN_SELCHANGE, [this] { OnFilterLevel(); });
    // The id is captured by value, because the handler runs long after the loop variable is gone.
    for (int id : {IDC_ADV_SIZE, IDC_ADV_N, IDC_ADV_M})
        MapCommand(id, EN_KILLFOCUS, [this, id] { OnGopEditKillFocus(id); });
    MapCommand(IDC_ADV_VBV, EN_KILLFOCUS, [this] { OnVbvKillFocus(); });
    // Stored at once, since EnableAddIntra shows the member again when the frame list has been
    // edited.
    MapCommand(IDC_ADV_ADD_INTRA, BN_CLICKED, [this] { m_bAddIntra = IsDlgButtonChecked(IDC_ADV_ADD_INTRA); });
    MapCommand(IDC_ADV_COLOR, BN_CLICKED, [this] {
        m_bColorControl = IsDlgButtonChecked(IDC_ADV_COLOR);
        EnableColorControls();
    });
    MapCommand(IDC_ADV_R, EN_KILLFOCUS, [this] { OnRgbKillFocus(IDC_ADV_R, IDC_ADV_R_SPIN); });
    MapCommand(IDC_ADV_G, EN_KILLFOCUS, [this] { OnRgbKillFocus(IDC_ADV_G, IDC_ADV_G_SPIN); });
    MapCommand(IDC_ADV_B, EN_KILLFOCUS, [this] { OnRgbKillFocus(IDC_ADV_B, IDC_ADV_B_SPIN); });
    MapCommand(IDC_ADV_PRESET, CBN_SELCHANGE, [this] { OnSelchangePreset(); });
    MapCommand(IDC_ADV_PRESET, CBN_DROPDOWN, [this] { OnDropdownPreset(); });
    MapCommand(IDC_ADV_PRESET, CBN_KILLFOCUS, [this] { OnPresetKillFocus(); });
    // Holds the typed name apart from the box, whose text also changes when a row is picked.
    // CheckPresetName and StorePreset work on this copy.
    MapCommand(IDC_ADV_PRESET, EN_CHANGE, [this] { m_strPresetText = Item<CComboBox>(IDC_ADV_PRESET)->GetWindowText(); });
    // The quality goes to a working member and reaches m_nQuality in CommitPresets, together with
    // the presets.
    MapCommand(IDC_ADV_HIGH, BN_CLICKED, [this] { m_nWorkQuality = 0; });
    MapCommand(IDC_ADV_NORMAL, BN_CLICKED, [this] { m_nWorkQuality = 1; });
    MapCommand(IDC_ADV_ROUGH, BN_CLICKED, [this] { m_nWorkQuality = 2; });
    MapCommand(IDC_ADV_CHECK_ENCODE, BN_CLICKED, [this] { OnCheckEncode(); });
}

bool CAdvancedSettingsDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    NumEdit(IDC_ADV_SIZE)->SetRange(12, 60);
    NumEdit(IDC_ADV_N)->SetRange(1, 60);
    NumEdit(IDC_ADV_M)->SetRange(1, 60);
    int32_t low = 0, high = 0;
    // The permitted buffer sizes depend on the video bitrate. Field and spin button get the same
    // limits, and CheckVbv later reads them back from the field.
    GetVbvRange(m_nVideoKbps, &low, &high);
    NumEdit(IDC_ADV_VBV)->SetRange(static_cast<uint32_t>(low), static_cast<uint32_t>(high));

    struct SpinSetup {
        int spin, edit, low, high;
        std::vector<CSpinButtonCtrl::Accel> accel;
    };
    const std::vector<CSpinButtonCtrl::Accel> gopAccel{{0, 1}, {2, 2}, {4, 4}};
    const SpinSetup spins[] = {
        {IDC_ADV_SIZE_SPIN, IDC_ADV_SIZE, 12, 60, gopAccel},
        {IDC_ADV_N_SPIN, IDC_ADV_N, 1, 60, gopAccel},
        {IDC_ADV_M_SPIN, IDC_ADV_M, 1, 60, gopAccel},
        {IDC_ADV_VBV_SPIN, IDC_ADV_VBV, low, high, {{0, 2}, {2, 10}, {4, 20}}},
        {IDC_ADV_R_SPIN, IDC_ADV_R, -20, 20, {{0, 1}}},
        {IDC_ADV_G_SPIN, IDC_ADV_G, -20, 20, {{0, 1}}},
        {IDC_ADV_B_SPIN, IDC_ADV_B, -20, 20, {{0, 1}}},
    };
    for (const SpinSetup& s : spins) {
        auto* spin = Item<CSpinButtonCtrl>(s.spin);
        auto* edit = Item<QLineEdit>(s.edit);
        // A buddy that is already in place is left alone; just the range and the acceleration are
        // set again.
        if (spin->GetBuddy() != edit) spin->SetBuddy(edit, false, true);
        spin->SetRange(s.low, s.high);
        spin->SetAccel(s.accel);
    }
    // The focus-loss notification mapped for this check box comes from a CNotifyButton, so without
    // this OnVbvManualKillFocus would not be called.
    CNotifyButton::Attach(Item<QAbstractButton>(IDC_ADV_MANUAL));
    EnableGroups();
    // The selected button is found by adding the value to the first id, so the three ids must be
    // consecutive; the clamp keeps a bad stored value inside the group.
    CheckRadioButton(IDC_ADV_HIGH, IDC_ADV_ROUGH, IDC_ADV_HIGH + std::clamp(m_nQuality, 0, 2));
    // The load pass of DoDataExchange does not show the padding, so it is set here. OFF has the
    // lower id and therefore opens the range.
    CheckRadioButton(IDC_ADV_PAD_OFF, IDC_ADV_PAD_ON, m_bAudioPadding ? IDC_ADV_PAD_ON : IDC_ADV_PAD_OFF);
    // Must follow the loop above: showing a preset sets the spin positions, which needs their
    // ranges and buddies.
    InitColorPresets();
    return true;
}

// ---------------------------------------------------------------- messages

void CAdvancedSettingsDlg::ShowError(int code, int32_t low, int32_t high) {
    // Indexed by code minus 100, and the string numbers are not continuous: code 108 gives 3109
    // and code 109 gives 3118. The bounds test before the lookup must match the table's 13
    // entries.
    static const int kStrings[] = {3101, 3102, 3103, 3104, 3105, 3106, 3107, 3108, 3109, 3118, 3119, 3120, 3121};
    if (code < 100 || code > 112) return;
    const int id = kStrings[code - 100];
    // These four messages name the permitted range, so low and high are filled in; the other codes
    // leave both unused.
    const QString text = (code == 100 || (code >= 102 && code <= 104))
                             ? FormatString(id, {static_cast<uint32_t>(low), static_cast<uint32_t>(high)})
                             : LoadString(id);
    // The box takes the focus from the field being checked. While the counter is above zero
    // SkipKillFocus holds back the checks this would cause; a counter, unlike a flag, also stands
    // nesting.
    ++m_checking;
    MessageBox(text, QString(), MB_OK | MB_ICONEXCLAMATION);
    --m_checking;
}

// A kill-focus check runs only when the focus moves to another control of
// this dialog that is not Cancel, and never while a check's own box is up.
bool CAdvancedSettingsDlg::SkipKillFocus() const {
    return m_checking > 0 || !FocusMovedToOwnControl() || FocusGainerId() == IDCANCEL;
}

bool CAdvancedSettingsDlg::FocusGoesTo(std::initializer_list<int> ids) const {
    const int gainer = FocusGainerId();
    for (int id : ids)
        if (gainer == id) return true;
    return false;
}

// ---------------------------------------------------------------- enabling

void CAdvancedSettingsDlg::EnableGroups() {
    // Without video the whole block of video settings is disabled and nothing further is adjusted.
    if (m_nType == kTypeMpeg1Audio) {
        EnableRange(20100, 20140, false);
        return;
    }
    // Everything is enabled first and then narrowed line by line; the other order would undo the
    // individual disabling.
    EnableRange(20100, 20140, true);
    const bool custom = m_nGopPreset == kGopCustom;
    for (int id : kGopEditIds) EnableItem(id, custom);
    // Below this bitrate a manual buffer size is not offered. Member and check box are both
    // cleared, so that the two lines that follow disable the field as well.
    if (m_nVideoKbps < 1857) {
        m_bVbvManual = 0;
        CheckDlgButton(IDC_ADV_MANUAL, 0);
        EnableItem(IDC_ADV_MANUAL, false);
    }
    EnableItem(IDC_ADV_VBV, m_bVbvManual != 0);
    EnableItem(IDC_ADV_VBV_SPIN, m_bVbvManual != 0);
    EnableItem(IDC_ADV_PEL, !isVcd(m_nType));
    EnableItem(IDC_ADV_PEL_LABEL, !isVcd(m_nType));
    const bool filterOn = m_nFilter > 0;
    // An inactive filter shows no level, but m_nLevel keeps its value, and OnFilterType can bring
    // it back.
    if (!filterOn) Item<CComboBox>(IDC_ADV_LEVEL)->SetCurSel(-1);
    EnableItem(IDC_ADV_LEVEL, filterOn);
    EnableItem(20133, filterOn);
    EnableAddIntra();
    const bool rateOn = m_bRateConversion && !isVcd(m_nType);
    EnableRange(IDC_ADV_RATE_GROUP, IDC_ADV_SYNC_FRAME, rateOn);
    // With neither button checked, a save pass that reads them yields -1, which FillCheckJob turns
    // into 0.
    if (!rateOn) {
        CheckDlgButton(IDC_ADV_SYNC_TIME, 0);
        CheckDlgButton(IDC_ADV_SYNC_FRAME, 0);
    }
    EnableRange(IDC_ADV_PAD_LABEL, IDC_ADV_PAD_ON, isVcd(m_nType));
}

// An empty frame list leaves nothing to add, so the box is cleared and disabled. m_bAddIntra is
// untouched here, and the tick returns if frames are entered before a save pass reads the box.
void CAdvancedSettingsDlg::EnableAddIntra() {
    if (m_forcedIntra.empty()) {
        CheckDlgButton(IDC_ADV_ADD_INTRA, 0);
        EnableItem(IDC_ADV_ADD_INTRA, false);
    } else {
        EnableItem(IDC_ADV_ADD_INTRA, m_nType != kTypeMpeg1Audio);
        CheckDlgButton(IDC_ADV_ADD_INTRA, m_bAddIntra ? 1 : 0);
    }
}

void CAdvancedSettingsDlg::EnableColorControls() { EnableRange(1270, 1281, m_bColorControl != 0); }

void CAdvancedSettingsDlg::OnFilterType() {
    m_nFilter = Item<CComboBox>(IDC_ADV_FILTER)->GetCurSel();
    const bool on = m_nFilter > 0;
    auto* level = Item<CComboBox>(IDC_ADV_LEVEL);
    // Turning the filter on keeps a level that is already shown; otherwise the remembered one is
    // selected if it lies between 0 and 4, else row 2, Medium.
    if (!on) level->SetCurSel(-1);
    else if (level->GetCurSel() < 0) level->SetCurSel(m_nLevel >= 0 && m_nLevel <= 4 ? m_nLevel : 2);
    EnableItem(IDC_ADV_LEVEL, on);
    EnableItem(20133, on);
}

void CAdvancedSettingsDlg::OnFilterLevel() { m_nLevel = Item<CComboBox>(IDC_ADV_LEVEL)->GetCurSel(); }

// ---------------------------------------------------------------- GOP

void CAdvancedSettingsDlg::ApplyGopPreset(int index) {
    // Custom and "no selection" change nothing, so choosing Custom starts from the numbers of the
    // preset that was active before.
    if (index >= 0 && index < kGopCustom) {
        m_nGopSize = kGopPresets[index].size;
        m_nGopN = kGopPresets[index].n;
        m_nGopM = kGopPresets[index].m;
    }
}

void CAdvancedSettingsDlg::ShowGop() {
    NumEdit(IDC_ADV_SIZE)->SetValue(static_cast<uint32_t>(m_nGopSize));
    NumEdit(IDC_ADV_N)->SetValue(static_cast<uint32_t>(m_nGopN));
    NumEdit(IDC_ADV_M)->SetValue(static_cast<uint32_t>(m_nGopM));
    const bool custom = m_nGopPreset == kGopCustom;
    for (int id : kGopEditIds) EnableItem(id, custom);
}

void CAdvancedSettingsDlg::OnSelchangeGopSequence() {
    // The index is taken before ShowGop runs, because it decides there whether the three fields
    // are enabled.
    m_nGopPreset = Item<CComboBox>(IDC_ADV_GOP)->GetCurSel();
    ApplyGopPreset(m_nGopPreset);
    ShowGop();
}

void CAdvancedSettingsDlg::OnGopEditKillFocus(int id) {
    if (SkipKillFocus()) return;
    CNumEdit* edit = NumEdit(id);
    const uint32_t v = edit->GetValue();
    uint32_t lo = 0, hi = 0;
    edit->GetRange(&lo, &hi);
    // The field's own range is checked at once, even on the way to another GOP field; the relation
    // between the fields comes later.
    if (v < lo || v > hi) {
        ShowError(id == IDC_ADV_SIZE ? 102 : id == IDC_ADV_N ? 103 : 104, int32_t(lo), int32_t(hi));
        FocusAndSelectAll(id);
        return;
    }
    // While the user is still among the GOP controls the numbers may disagree for a moment. Going
    // from 15/15/3 to 12/12/3, a size of 12 with N still 15 would fail.
    if (FocusGoesTo({IDC_ADV_GOP, IDC_ADV_SIZE, IDC_ADV_N, IDC_ADV_M})) return;
    CheckGop(1, 1, 1);
}

void CAdvancedSettingsDlg::OnGopComboKillFocus() {
    if (SkipKillFocus()) return;
    if (FocusGoesTo({IDC_ADV_SIZE, IDC_ADV_N, IDC_ADV_M})) return;
    // A ready preset needs no divisibility check, but the rule for fixed frame rates applies to it
    // too, so CheckGop is called in either case.
    CheckGop(m_nGopPreset == kGopCustom, 1, 1);
}

// Returns 1 when the GOP values can be used and 0 otherwise. Without custom just the fixed-rate
// rule is tested; ranges adds the limits of each field; messages decides whether a box appears,
// while corrections and focus changes happen regardless.
int CAdvancedSettingsDlg::CheckGop(int custom, int ranges, int messages) {
    CNumEdit* size = NumEdit(IDC_ADV_SIZE);
    CNumEdit* n = NumEdit(IDC_ADV_N);
    CNumEdit* m = NumEdit(IDC_ADV_M);
    const uint32_t s = size->GetValue(), nv = n->GetValue(), mv = m->GetValue();
    struct Fixed {
        int32_t rate;
        uint32_t s, n, m;
        int message, preset;
    };
    // Two output rates permit a single combination each: 100000 needs 15/15/3 (row 7) and 150000
    // needs 30/30/2 (row 8). Other values are replaced by that preset; the call still returns 0,
    // and the next one passes this test.
    for (const Fixed& f : {Fixed{100000, 15, 15, 3, 107, 7}, Fixed{150000, 30, 30, 2, 108, 8}}) {
        if (m_nOutputRate == f.rate && (s != f.s || nv != f.n || mv != f.m)) {
            if (messages) ShowError(f.message);
            m_nGopPreset = f.preset;
            Item<CComboBox>(IDC_ADV_GOP)->SetCurSel(f.preset);
            ApplyGopPreset(f.preset);
            ShowGop();
            GotoDlgCtrl(IDC_ADV_GOP);
            return 0;
        }
    }
    if (!custom) return 1;
    if (ranges) {
        // Fails without a box or a focus change even if messages is set; the message for a single
        // field comes from OnGopEditKillFocus.
        for (CNumEdit* e : {size, n, m}) {
            uint32_t lo = 0, hi = 0;
            e->GetRange(&lo, &hi);
            const uint32_t v = e->GetValue();
            if (v < lo || v > hi) return 0;
        }
    }
    // The size must be a multiple of N: 30 with 15 passes, 15 with 6 leaves 3 and fails. Testing
    // for zero first avoids a division by zero.
    if (nv == 0 || s % nv != 0) {
        if (messages) ShowError(105);
        FocusAndSelectAll(IDC_ADV_N);
        return 0;
    }
    // N must in turn be a multiple of M: 15 with 3 passes, 15 with 4 leaves 3 and fails. The zero
    // test again guards the remainder.
    if (mv != 0 && nv % mv != 0) {
        if (messages) ShowError(106);
        FocusAndSelectAll(IDC_ADV_M);
        return 0;
    }
    return 1;
}

// ---------------------------------------------------------------- VBV

void CAdvancedSettingsDlg::OnVbvManual() {
    m_bVbvManual = IsDlgButtonChecked(IDC_ADV_MANUAL);
    // Clearing the tick discards the typed size for the one computed from the bitrate. Setting it
    // keeps the current number as a starting point.
    if (!m_bVbvManual) {
        m_nVbvSize = GetAutoVbvSize(m_nVideoKbps);
        NumEdit(IDC_ADV_VBV)->setText(QString::number(m_nVbvSize));
    }
    EnableItem(IDC_ADV_VBV, m_bVbvManual != 0);
    EnableItem(IDC_ADV_VBV_SPIN, m_bVbvManual != 0);
}

void CAdvancedSettingsDlg::OnVbvKillFocus() {
    // Someone moving to the Manual box may be about to clear it, which makes the typed size
    // irrelevant, so no complaint is raised yet.
    if (SkipKillFocus() || FocusGoesTo({IDC_ADV_MANUAL})) return;
    CheckVbv(1);
}

void CAdvancedSettingsDlg::OnVbvManualKillFocus() {
    if (!IsDlgButtonChecked(IDC_ADV_MANUAL)) return;
    // The reverse case: after ticking Manual the user goes to the size field to enter a value, and
    // that field runs the check when left.
    if (SkipKillFocus() || FocusGoesTo({IDC_ADV_VBV})) return;
    CheckVbv(1);
}

int CAdvancedSettingsDlg::CheckVbv(int messages) {
    // An automatic size is accepted as it is; the limits and the even-number rule concern manual
    // entries.
    if (!IsDlgButtonChecked(IDC_ADV_MANUAL)) return 1;
    CNumEdit* edit = NumEdit(IDC_ADV_VBV);
    uint32_t lo = 0, hi = 0;
    edit->GetRange(&lo, &hi);
    const uint32_t v = edit->GetValue();
    int code = 0;
    // The range comes first, so the message about odd numbers appears just for sizes within the
    // limits.
    if (v < lo || v > hi) code = 100;
    else if (v % 2 != 0) code = 101;
    if (code == 0) return 1;
    if (messages) ShowError(code, int32_t(lo), int32_t(hi));
    FocusAndSelectAll(IDC_ADV_VBV);
    return 0;
}

// ---------------------------------------------------------------- intra frames

void CAdvancedSettingsDlg::OnIntraFrameSetting() {
    CIntraFrameDlg dlg(this);
    dlg.m_nFrameRate = m_nOutputRate;
    dlg.m_nStartFrame = m_nStartFrame;
    dlg.m_nEndFrame = m_nEndFrame;
    dlg.m_nMaterialFrames = m_nMaterialFrames;
    dlg.m_list = m_forcedIntra;
    // The dialog worked on its own list, so leaving it by any way but OK keeps the old frames.
    // After OK the new list may be empty or newly filled, which is why the check box is updated.
    if (dlg.DoModal() != IDOK) return;
    m_forcedIntra = dlg.m_list;
    EnableAddIntra();
}

// ---------------------------------------------------------------- colour presets

void CAdvancedSettingsDlg::SetPresetText(const QString& text) {
    m_strPresetText = text;
    Item<CComboBox>(IDC_ADV_PRESET)->SetWindowText(text);
}

void CAdvancedSettingsDlg::ShowPreset(int index) {
    const ColorPreset& p = m_work[index];
    SetPresetText(PresetName(p));
    // Colours are stored with 100 as neutral and shown as a difference: 105 appears as 5, and the
    // range -20 to 20 corresponds to 80 to 120.
    Item<CSpinButtonCtrl>(IDC_ADV_R_SPIN)->SetPos(p.red - 100);
    Item<CSpinButtonCtrl>(IDC_ADV_G_SPIN)->SetPos(p.green - 100);
    Item<CSpinButtonCtrl>(IDC_ADV_B_SPIN)->SetPos(p.blue - 100);
}

void CAdvancedSettingsDlg::InitColorPresets() {
    // All edits go to this copy, and m_presets stays as it was until CommitPresets.
    for (int k = 0; k < kColorPresetCount; ++k) m_work[k] = m_presets[k];
    m_nWorkIndex = std::clamp(m_nPresetIndex, 0, kColorPresetCount - 1);
    m_nWorkQuality = m_nQuality;
    auto* combo = Item<CComboBox>(IDC_ADV_PRESET);
    combo->ResetContent();
    int selRow = -1;
    for (int k = 0; k < kColorPresetCount; ++k) {
        // Unnamed slots get no row, so rows and slots can differ: if slot 1 has no name, slot 2 is
        // in row 1. The slot number therefore travels as item data.
        if (PresetName(m_work[k]).isEmpty()) continue;
        const int row = combo->AddString(PresetName(m_work[k]));
        combo->SetItemData(row, k);
        if (k == m_nWorkIndex) selRow = row;
    }
    // If the current slot is unnamed no row is selected, yet ShowPreset below still puts its
    // values in the fields. It also brings m_strPresetText into step with the selection.
    combo->SetCurSel(selRow);
    CheckDlgButton(IDC_ADV_COLOR, m_bColorControl ? 1 : 0);
    ShowPreset(m_nWorkIndex);
    EnableColorControls();
}

// Returns 1 for a usable number. Otherwise the field is given a valid value before the message
// appears, and the focus returns to it.
int CAdvancedSettingsDlg::CheckRgb(int editId, int spinId) {
    const QString text = GetDlgItemText(editId);
    auto* spin = Item<CSpinButtonCtrl>(spinId);
    // Rejects an empty field, a lone minus and a minus behind the first character, such as "1-2",
    // where it is found at position 1.
    const bool invalid = text.isEmpty() || text == QStringLiteral("-") || text.lastIndexOf(QLatin1Char('-')) > 0;
    if (invalid) {
        const ColorPreset& p = m_work[m_nWorkIndex];
        // The last stored value replaces the unusable text: a stored 95 puts -5 back.
        const int32_t stored = (editId == IDC_ADV_R ? p.red : editId == IDC_ADV_G ? p.green : p.blue) - 100;
        SetDlgItemText(editId, QString::number(stored));
        ShowError(112);
        FocusAndSelectAll(editId);
        return 0;
    }
    const int32_t pos = Atol32(text);
    if (pos > 20 || pos < -20) {
        // A number that is merely too large or too small is moved to the nearest limit, so 35
        // becomes 20.
        spin->SetPos(pos > 20 ? 20 : -20);
        ShowError(111);
        FocusAndSelectAll(editId);
        return 0;
    }
    spin->SetPos(pos);
    return 1;
}

void CAdvancedSettingsDlg::OnRgbKillFocus(int editId, int spinId) {
    if (SkipKillFocus()) return;
    CheckRgb(editId, spinId);
}

// Returns 0 for a usable name, 1 for an empty one and 2 for one that another slot bears, ignoring
// case. A rejected name is replaced by the slot's stored name in both modes; silent just leaves
// out the message and the focus change.
int CAdvancedSettingsDlg::CheckPresetName(int silent) {
    const QString text = m_strPresetText;
    int result = 0;
    if (text.isEmpty()) {
        result = 1;
    } else {
        const QString lower = text.toLower();
        for (int k = 0; k < kColorPresetCount; ++k)
            if (k != m_nWorkIndex && PresetName(m_work[k]).toLower() == lower) result = 2;
    }
    if (result == 0) return 0;
    if (!silent) ShowError(result == 1 ? 109 : 110);
    SetPresetText(PresetName(m_work[m_nWorkIndex]));
    if (!silent) FocusAndSelectAll(IDC_ADV_PRESET);
    return result;
}

// Writes the name and the three colours into the current slot of m_work, adding back the 100 that
// ShowPreset subtracts. Returns 0 and stores nothing when the name is rejected.
int CAdvancedSettingsDlg::StorePreset() {
    if (CheckPresetName(1) != 0) return 0;
    ColorPreset& p = m_work[m_nWorkIndex];
    SetPresetName(p, m_strPresetText);
    p.red = Atol32(GetDlgItemText(IDC_ADV_R)) + 100;
    p.green = Atol32(GetDlgItemText(IDC_ADV_G)) + 100;
    p.blue = Atol32(GetDlgItemText(IDC_ADV_B)) + 100;
    auto* combo = Item<CComboBox>(IDC_ADV_PRESET);
    // The row is searched by its item data because unnamed slots have no row. A slot that was
    // unnamed when the list was filled finds none, and the list stays unchanged.
    for (int row = 0; row < combo->GetCount(); ++row)
        if (combo->GetItemData(row) == m_nWorkIndex) {
            combo->setItemText(row, PresetName(p));
            break;
        }
    return 1;
}

void CAdvancedSettingsDlg::OnSelchangePreset() {
    auto* combo = Item<CComboBox>(IDC_ADV_PRESET);
    const int row = combo->GetCurSel();
    // The name is judged for the slot being left, as m_nWorkIndex still points to it. If it fails,
    // the slot does not change and the user stays with the old preset.
    if (CheckPresetName(0) != 0) return;
    if (row < 0) return;
    m_nWorkIndex = combo->GetItemData(row);
    ShowPreset(m_nWorkIndex);
}

void CAdvancedSettingsDlg::OnDropdownPreset() {
    // Saves the current edits before the list opens, because picking another row loads that row's
    // values over the fields.
    if (StorePreset()) SetPresetText(PresetName(m_work[m_nWorkIndex]));
}

void CAdvancedSettingsDlg::OnPresetKillFocus() {
    if (SkipKillFocus()) return;
    CheckPresetName(0);
}

void CAdvancedSettingsDlg::CommitPresets() {
    for (int k = 0; k < kColorPresetCount; ++k) m_presets[k] = m_work[k];
    m_nPresetIndex = m_nWorkIndex;
    m_nQuality = m_nWorkQuality;
}

// ---------------------------------------------------------------- OK and exchange

void CAdvancedSettingsDlg::OnOK() {
    QWidget* ok = GetDlgItem(IDOK);
    // Enter can trigger OK while the focus is still in a field whose focus-loss check has not run,
    // so a colour check is made here before the focus moves.
    if (QApplication::focusWidget() != ok) {
        const int focus = GetDlgCtrlID(QApplication::focusWidget());
        const bool pass = focus == IDC_ADV_R   ? CheckRgb(IDC_ADV_R, IDC_ADV_R_SPIN)
                          : focus == IDC_ADV_G ? CheckRgb(IDC_ADV_G, IDC_ADV_G_SPIN)
                                               : CheckRgb(IDC_ADV_B, IDC_ADV_B_SPIN);
        if (!pass) return;
        ++m_checking;   // the checks below run now; none on the way to OK
        ok->setFocus(Qt::OtherFocusReason);
        --m_checking;
    }
    // Runs with messages so that the user learns why OK is refused; StorePreset repeats the same
    // test silently.
    if (CheckPresetName(0) != 0) return;
    if (!StorePreset()) return;
    CommitPresets();
    // The GOP and buffer checks are asked for no messages: a failure keeps the dialog open without
    // a box. The base class is called last, after every check has passed.
    if (!CheckGop(m_nGopPreset == kGopCustom, 1, 0)) return;
    if (!CheckVbv(0)) return;
    CDialog::OnOK();
}

void CAdvancedSettingsDlg::Trace(const QString& line) const {
    QFile f(TraceFileName());
    // Tracing must not disturb the dialog, so a file that cannot be opened is passed over.
    if (!f.open(QIODevice::WriteOnly | QIODevice::Append)) return;
    f.write(line.toUtf8());
}

void CAdvancedSettingsDlg::DoDataExchange(CDataExchange& dx) {
    // Gives 0 or 1 for the checked button of a pair and -1 when neither is checked, as happens
    // after EnableGroups has cleared the rate conversion pair.
    auto radioIndex = [this](int first, int second) {
        return IsDlgButtonChecked(first) ? 0 : IsDlgButtonChecked(second) ? 1 : -1;
    };
    if (!dx.saving()) {
        DDX_CBIndex(dx, IDC_ADV_QM, m_nMpgQM);
        DDX_CBIndex(dx, IDC_ADV_GOP, m_nGopPreset);
        NumEdit(IDC_ADV_SIZE)->setText(QString::number(m_nGopSize));
        NumEdit(IDC_ADV_N)->setText(QString::number(m_nGopN));
        NumEdit(IDC_ADV_M)->setText(QString::number(m_nGopM));
        CheckDlgButton(IDC_ADV_MANUAL, m_bVbvManual ? 1 : 0);
        NumEdit(IDC_ADV_VBV)->setText(QString::number(m_nVbvSize));
        // The value is added to the first id, so the ids of a pair must follow each other.
        CheckRadioButton(IDC_ADV_HALF_PEL, IDC_ADV_FULL_PEL, IDC_ADV_HALF_PEL + m_nMotion);
        DDX_CBIndex(dx, IDC_ADV_PEL, m_nPelAspect);
        CheckDlgButton(IDC_ADV_ADD_INTRA, m_bAddIntra ? 1 : 0);
        DDX_CBIndex(dx, IDC_ADV_NOISE, m_nNoise);
        DDX_CBIndex(dx, IDC_ADV_FILTER, m_nFilter);
        DDX_CBIndex(dx, IDC_ADV_LEVEL, m_nLevel);
        CheckRadioButton(IDC_ADV_PC, IDC_ADV_TV, IDC_ADV_PC + m_nTone);
        if (m_bRateConversion) CheckRadioButton(IDC_ADV_SYNC_TIME, IDC_ADV_SYNC_FRAME, IDC_ADV_SYNC_TIME + m_nSync);
        CheckDlgButton(IDC_ADV_COLOR, m_bColorControl ? 1 : 0);
        return;
    }
    Trace(QStringLiteral("m_bVidEnableEnc = %1\n").arg(m_bVideo));
    // Without video output the members keep their earlier values; just the trace line above is
    // written.
    if (m_bVideo == 0 || m_nType == kTypeMpeg1Audio) return;
    m_nMpgQM = Item<CComboBox>(IDC_ADV_QM)->GetCurSel();
    Trace(QStringLiteral("m_nMpgQM = %1\n").arg(m_nMpgQM));
    m_nGopPreset = Item<CComboBox>(IDC_ADV_GOP)->GetCurSel();
    m_nGopSize = static_cast<int32_t>(NumEdit(IDC_ADV_SIZE)->GetValue());
    m_nGopN = static_cast<int32_t>(NumEdit(IDC_ADV_N)->GetValue());
    m_nGopM = static_cast<int32_t>(NumEdit(IDC_ADV_M)->GetValue());
    m_bVbvManual = IsDlgButtonChecked(IDC_ADV_MANUAL);
    m_nVbvSize = static_cast<int32_t>(NumEdit(IDC_ADV_VBV)->GetValue());
    m_nMotion = radioIndex(IDC_ADV_HALF_PEL, IDC_ADV_FULL_PEL);
    m_nPelAspect = Item<CComboBox>(IDC_ADV_PEL)->GetCurSel();
    m_bAudioPadding = IsDlgButtonChecked(IDC_ADV_PAD_ON);
    m_bAddIntra = IsDlgButtonChecked(IDC_ADV_ADD_INTRA);
    m_nNoise = Item<CComboBox>(IDC_ADV_NOISE)->GetCurSel();
    m_nFilter = Item<CComboBox>(IDC_ADV_FILTER)->GetCurSel();
    // With the filter off the level list is cleared and would report -1, so the remembered level
    // is left as it is.
    if (m_nFilter >= 1) m_nLevel = Item<CComboBox>(IDC_ADV_LEVEL)->GetCurSel();
    m_nTone = radioIndex(IDC_ADV_PC, IDC_ADV_TV);
    m_bColorControl = IsDlgButtonChecked(IDC_ADV_COLOR);
    if (m_bRateConversion) m_nSync = radioIndex(IDC_ADV_SYNC_TIME, IDC_ADV_SYNC_FRAME);
}

// ---------------------------------------------------------------- check encode

#ifdef KV_HAVE_ENCODING_DLG
void CAdvancedSettingsDlg::FillCheckJob(EncodeJob& job) const {
    // Describes a short test encode of the video alone. The audio, batch and merge fields are
    // reset explicitly, and the rest comes from the members, so UpdateData and the choice of the
    // test file's name have to come first.
    job.outputPath = m_strTestFile.toStdString();
    // The job's type is fixed to a plain video stream, whatever type the dialog was opened for.
    job.outputType = kTypeMpeg1Video;
    job.videoCd = 0;
    job.batchMode = 0;
    job.merge = 0;
    job.audioPath.clear();
    job.sampleRateIndex = job.channelIndex = job.audioBitrateIndex = 0;
    const CheckRange range = MakeCheckRange(m_nStartFrame, m_nMaterialFrames, m_nVideoRate);
    job.startFrame = range.first;
    job.endFrame = range.last;
    job.videoPath = m_strVideoPath.toStdString();
    job.width = m_nOutWidth;
    job.height = m_nOutHeight;
    job.interlace = m_nInterlace;
    job.resize = m_nResize;
    job.legacyCropMode = 0;
    job.legacyLeft = job.legacyTop = job.legacyRight = job.legacyBottom = 0;
    job.legacyHeadNoiseLines = 0;
    for (int k = 0; k < 12; ++k) job.special[k] = m_special[k];
    // The twelve entries are copied as a block, then the first is switched off for the test.
    job.special[0] = 0;
    job.videoKbps = static_cast<uint32_t>(m_nVideoKbps);
    // The index is resolved with the dialog's own type and then converted back without one,
    // because the job carries a different type and the same index need not mean the same rate
    // there.
    const int32_t rate = FrameRateIndexToValue(m_nFrameRateIndex, m_nType);
    job.frameRateIndex = FrameRateValueToIndex(rate);
    job.quantMatrix = m_nMpgQM;
    job.gopSize = static_cast<uint32_t>(m_nGopSize);
    job.gopN = static_cast<uint32_t>(m_nGopN);
    job.gopM = static_cast<uint32_t>(m_nGopM);
    job.vbvKB = static_cast<uint32_t>(m_nVbvSize);
    job.secondVbvKB = static_cast<uint32_t>(m_nVbvSize2);
    job.motionAccuracy = m_nMotion;
    job.pelAspect = m_nPelAspect;
    job.noiseReduction = m_nNoise;
    job.filterType = m_nFilter;
    job.filterLevel = m_nLevel;
    job.colourTone = m_nTone;
    // The chosen mode counts only when source and output rates differ; equal rates, or the -1 of
    // an unchecked pair, give 0.
    job.rateConversionSync = static_cast<int32_t>(m_nVideoRate) != rate && m_nSync >= 0 ? m_nSync : 0;
    if (m_bAddIntra) job.forcedIntra = m_forcedIntra;
    else job.forcedIntra.clear();
    job.colourControl = m_bColorControl;
    // The stored slot supplies the base and the fields supply the colours, so the test shows edits
    // that have not yet been stored in m_work.
    job.preset = m_work[m_nWorkIndex];
    job.preset.red = Atol32(GetDlgItemText(IDC_ADV_R)) + 100;
    job.preset.green = Atol32(GetDlgItemText(IDC_ADV_G)) + 100;
    job.preset.blue = Atol32(GetDlgItemText(IDC_ADV_B)) + 100;
    job.audioPadding = m_bAudioPadding;
}
#endif

void CAdvancedSettingsDlg::OnCheckEncode() {
    // Tested before anything is saved or encoded, so that a request over the limit has no effect
    // beyond its message.
    if (GetCheckPlayerCount() >= kMaxCheckPlayers) {
        MessageBox(FormatString(57345, {int32_t(kMaxCheckPlayers)}), QString(), MB_OK);
        return;
    }
    // The exchange here only takes the controls' values; its trace lines are
    // those of a save pass.
    UpdateData(true);
    if (m_strVideoPath.isEmpty()) {
        MessageBox(LoadString(3122), QString(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    // A fresh name for each run keeps a new test from writing over the file of a player that is
    // still open.
    m_strTestFile = MakeUniqueTempName(QStringLiteral("Color"));
    // The file name is appended directly, so DirectoryOf has to return the folder with its
    // separator.
    m_strSuggestedName = DirectoryOf(m_strOutputPath) + QStringLiteral("ColorCheck.m1v");
#ifdef KV_HAVE_ENCODING_DLG
    CEncodingDlg dlg(nullptr);
    // The job is filled before the run starts; the run then gets the test file and the suggested
    // name, which it receives by address.
    FillCheckJob(dlg.Job());
    RunCheckEncodeAndPlay(this, dlg, m_strTestFile, &m_strSuggestedName);
#endif
}

}  // namespace kv
