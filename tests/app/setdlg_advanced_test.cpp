// The Advanced Settings dialog: GOP presets and their checks at 10 and 15 fps,
// automatic and manual VBV sizes, the RGB edits, the colour preset names,
// the enable rules, the trace file and the exchange.
#include "setdlg_support.h"
#include "core/settings.h"
#include "core/valuetables.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/vbvsize.h"

#include <QCheckBox>
#include <QFile>
#include <QPushButton>
#include <QRadioButton>

namespace {

using kv::CAdvancedSettingsDlg;

// Loads a dialog with one consistent state: GOP preset 0 with its 15-15-3, and 40 KB, the
// automatic VBV size for 1150 kbps. Only the colour presets come from the application's defaults;
// the other values are spelled out here and stay put when those defaults change.
void defaults(CAdvancedSettingsDlg& d) {
    kv::SettingsMirror m;
    kv::SetDefaultSettings(m);
    d.m_nType = kv::kTypeMpeg1System;
    d.m_nVideoKbps = 1150;
    // Frames per second times 10000, so 29.97 fps; 100000 and 150000 below are 10 and 15 fps.
    d.m_nOutputRate = 299700;
    d.m_nMpgQM = 0;
    d.m_nGopPreset = 0;
    d.m_nGopSize = 15;
    d.m_nGopN = 15;
    d.m_nGopM = 3;
    d.m_nVbvSize = 40;
    d.m_nMotion = 0;
    d.m_nPelAspect = 0;
    d.m_nNoise = 0;
    d.m_nFilter = 0;
    d.m_nLevel = -1;
    d.m_nTone = 0;
    d.m_nSync = 0;
    for (int k = 0; k < kv::kColorPresetCount; ++k) d.m_presets[k] = m.presets[k];
}

// The order matters: defaults, then the test's own changes, then Create(), because the controls
// take their first contents from the members. The destructor also runs when an ASSERT leaves the
// test early, so the window is taken down then too.
struct Fixture {
    explicit Fixture(std::function<void(CAdvancedSettingsDlg&)> setup = {}) {
        defaults(dlg);
        if (setup) setup(dlg);
        dlg.Create();
    }
    ~Fixture() { dlg.DestroyWindow(); }
    kv::CNumEdit* edit(int id) { return dlg.Item<kv::CNumEdit>(id); }
    // Writes the text only; no check runs until a test calls one or moves the focus. Choose preset
    // 9 first, as the other presets keep these edits disabled.
    void gop(const char* s, const char* n, const char* m) {
        edit(kv::IDC_ADV_SIZE)->setText(QString::fromLatin1(s));
        edit(kv::IDC_ADV_N)->setText(QString::fromLatin1(n));
        edit(kv::IDC_ADV_M)->setText(QString::fromLatin1(m));
    }
    void choosePreset(int index) {
        dlg.Item<kv::CComboBox>(kv::IDC_ADV_GOP)->SetCurSel(index);
        dlg.OnSelchangeGopSequence();
    }
    CAdvancedSettingsDlg dlg;
};

TEST(AdvancedSettingsDlg, GopPresetsSetSizeNAndMAndOnlyCustomIsEditable) {
    struct Row {
        int index;
        const char* text;
        int size, n, m;
    };
    const Row rows[] = {{0, "IBBPBBPBBPBBPBBI...", 15, 15, 3}, {1, "IPPPPPPPPPPPPPPI...", 15, 15, 1},
                        {2, "IBBPBBPBBPBBI...", 12, 12, 3},    {3, "IPPPPPPPPPPPI...", 12, 12, 1},
                        {4, "IBBI...", 15, 3, 3},              {5, "IPPI...", 15, 3, 1},
                        {6, "I frames only", 15, 1, 1},        {7, "For 10fps only", 15, 15, 3},
                        {8, "For 15fps only", 30, 30, 2}};
    Fixture f;
    auto* combo = f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_GOP);
    ASSERT_EQ(combo->GetCount(), 10);
    EXPECT_EQ(combo->GetLBText(9), QStringLiteral("Custom"));
    for (const Row& r : rows) {
        f.choosePreset(r.index);
        SCOPED_TRACE(r.text);
        EXPECT_EQ(combo->GetLBText(r.index), QString::fromLatin1(r.text));
        EXPECT_EQ(f.edit(kv::IDC_ADV_SIZE)->text(), QString::number(r.size));
        EXPECT_EQ(f.edit(kv::IDC_ADV_N)->text(), QString::number(r.n));
        EXPECT_EQ(f.edit(kv::IDC_ADV_M)->text(), QString::number(r.m));
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_SIZE));
    }
    // Custom keeps the values shown and opens the edits.
    f.choosePreset(9);
    EXPECT_EQ(f.edit(kv::IDC_ADV_SIZE)->text(), QStringLiteral("30"));
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_SIZE));
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_M_SPIN));
}

TEST(AdvancedSettingsDlg, TenAndFifteenFpsFixTheGop) {
    struct Case {
        int32_t rate;
        int preset;
        int message;      // 0: passes
        int fixedPreset;
    };
    // At 10 fps preset 0 passes, having the same 15-15-3 as preset 7, while the 15-15-1 of preset
    // 1 fails. At 15 fps preset 8 with 30-30-2 is the one that passes here. The other rates leave
    // the choice alone, so preset 8 is accepted at 25 fps.
    const Case cases[] = {
        {100000, 0, 0, 0},    {100000, 7, 0, 7},    {100000, 1, 3108, 7}, {100000, 8, 3108, 7},
        {100000, 4, 3108, 7}, {150000, 8, 0, 8},    {150000, 0, 3109, 8}, {150000, 6, 3109, 8},
        {299700, 6, 0, 6},    {250000, 8, 0, 8},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "rate " << c.rate << " preset " << c.preset);
        setdlgtest::BoxRecorder boxes;
        Fixture f([&](CAdvancedSettingsDlg& d) { d.m_nOutputRate = c.rate; });
        f.choosePreset(c.preset);
        EXPECT_EQ(f.dlg.CheckGop(0, 1, 1), c.message == 0 ? 1 : 0);
        if (c.message) {
            ASSERT_EQ(boxes.boxes.size(), 1u);
            EXPECT_EQ(boxes.lastText(), kv::LoadString(c.message));
        } else {
            EXPECT_TRUE(boxes.boxes.empty());
        }
        EXPECT_EQ(f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_GOP)->GetCurSel(), c.fixedPreset);
        // The fixed preset passes the next time.
        boxes.clear();
        EXPECT_EQ(f.dlg.CheckGop(0, 1, 1), 1);
    }
}

TEST(AdvancedSettingsDlg, CustomGopDivisibilityAndRanges) {
    struct Case {
        const char *s, *n, *m;
        int result;
        QString message;
    };
    // N must divide SIZE and M must divide N: 15 / 4 leaves 3 and gives 3106, 6 / 4 leaves 2 and
    // gives 3107. 11 and 61 lie just outside 12 to 60. N = 0 has to fail on its range before it is
    // used as a divisor.
    const Case cases[] = {
        {"15", "4", "2", 0, kv::LoadString(3106)}, {"12", "6", "4", 0, kv::LoadString(3107)},
        {"12", "6", "3", 1, QString()},            {"60", "60", "1", 1, QString()},
        {"11", "1", "1", 0, QString()},            {"61", "1", "1", 0, QString()},   // out of range: silent
        {"12", "0", "1", 0, QString()},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.s << "-" << c.n << "-" << c.m);
        setdlgtest::BoxRecorder boxes;
        Fixture f;
        f.choosePreset(9);
        f.gop(c.s, c.n, c.m);
        EXPECT_EQ(f.dlg.CheckGop(1, 1, 1), c.result);
        EXPECT_EQ(boxes.lastText(), c.message);
    }
}

TEST(AdvancedSettingsDlg, LeavingAGopEditOutOfRangeNamesTheRange) {
    setdlgtest::BoxRecorder boxes;
    Fixture f;
    // Focus events need an active window; without one setFocus() would only take effect later and
    // the checks on leaving an edit would not run.
    ASSERT_TRUE(kvtest::activate(f.dlg));
    f.choosePreset(9);
    f.gop("15", "4", "2");
    // SIZE to N: both GOP controls, only the range check of SIZE.
    f.edit(kv::IDC_ADV_SIZE)->setText(QStringLiteral("70"));
    f.edit(kv::IDC_ADV_SIZE)->setFocus();
    f.edit(kv::IDC_ADV_N)->setFocus();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.lastText(), QStringLiteral("GOP SIZE is out of range. (12 - 60)"));
    EXPECT_TRUE(f.edit(kv::IDC_ADV_SIZE)->hasFocus());
    // In range, then to the OK button: the divisibility check.
    boxes.clear();
    f.edit(kv::IDC_ADV_SIZE)->setText(QStringLiteral("15"));
    f.edit(kv::IDC_ADV_N)->setFocus();
    EXPECT_TRUE(boxes.boxes.empty());
    // N still holds 4, which does not divide 15. That is reported only now that the focus leaves
    // the GOP controls, and the focus returns to N, the edit just left, not to SIZE.
    f.dlg.Item<QPushButton>(kv::IDOK)->setFocus();
    ASSERT_EQ(boxes.boxes.size(), 1u);
    EXPECT_EQ(boxes.lastText(), kv::LoadString(3106));
    EXPECT_TRUE(f.edit(kv::IDC_ADV_N)->hasFocus());
    // Cancel never checks.
    boxes.clear();
    // The 15-4-2 still in the edits would fail, so the silence comes from Cancel and not from
    // valid values.
    f.dlg.Item<QPushButton>(kv::IDCANCEL)->setFocus();
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(AdvancedSettingsDlg, VbvAutomaticSizesAndManualRanges) {
    struct Row {
        int32_t kbps, autoKB, high;
    };
    // The rows sit around the steps. Up to 1856 kbps the range is just 40 to 40. From 3000 the
    // automatic size is 50 KB for each whole 1000 kbps, up to 700: 9999 gives 450, 10000 gives
    // 500, 15000 still 700. The upper limits from 1857 on fit kbps * 4 / 45 rounded down to an
    // even number: 15000 gives 1333.3, hence 1332.
    const Row rows[] = {{1150, 40, 40},    {1856, 40, 40},    {1857, 100, 164},  {2999, 100, 266},
                        {3000, 150, 266},  {5000, 250, 444},  {9999, 450, 888},  {10000, 500, 888},
                        {13999, 650, 1244}, {14000, 700, 1244}, {15000, 700, 1332}};
    for (const Row& r : rows) {
        SCOPED_TRACE(r.kbps);
        EXPECT_EQ(kv::GetAutoVbvSize(r.kbps), r.autoKB);
        int32_t lo = 0, hi = 0;
        kv::GetVbvRange(r.kbps, &lo, &hi);
        EXPECT_EQ(lo, 40);
        EXPECT_EQ(hi, r.high);
        EXPECT_EQ(hi % 2, 0);
    }
    {
        // 1800 kbps lies below the step at 1857, where 40 is the only size, so a stored manual
        // choice of 60 KB must be ignored and the check box disabled.
        Fixture f([](CAdvancedSettingsDlg& d) {
            d.m_nVideoKbps = 1800;
            d.m_bVbvManual = 1;
            d.m_nVbvSize = 60;
        });
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_MANUAL));
        EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_ADV_MANUAL), 0);
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_VBV));
    }
    Fixture f([](CAdvancedSettingsDlg& d) {
        d.m_nVideoKbps = 5000;
        d.m_nVbvSize = 250;
    });
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_MANUAL));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_VBV));
    f.dlg.CheckDlgButton(kv::IDC_ADV_MANUAL, 1);
    f.dlg.OnVbvManual();
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_VBV));
    // 77 is odd and would fail CheckVbv(), but turning manual off replaces it with the automatic
    // 250 for 5000 kbps.
    f.edit(kv::IDC_ADV_VBV)->setText(QStringLiteral("77"));
    f.dlg.CheckDlgButton(kv::IDC_ADV_MANUAL, 0);
    f.dlg.OnVbvManual();   // off again: the automatic size comes back
    EXPECT_EQ(f.edit(kv::IDC_ADV_VBV)->text(), QStringLiteral("250"));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_VBV));
}

TEST(AdvancedSettingsDlg, ManualVbvMustBeEvenAndInRange) {
    struct Case {
        const char* text;
        int result;
        QString message;
    };
    // At 5000 kbps the range is 40 to 444. 101 fails only for being odd, 30 and 446 are even and
    // fail only on the range, and both limits are accepted.
    const Case cases[] = {{"101", 0, kv::LoadString(3102)},
                          {"30", 0, QStringLiteral("VBV Buffer Size is out of range.(40 - 444)")},
                          {"446", 0, QStringLiteral("VBV Buffer Size is out of range.(40 - 444)")},
                          {"444", 1, QString()},
                          {"40", 1, QString()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setdlgtest::BoxRecorder boxes;
        Fixture f([](CAdvancedSettingsDlg& d) {
            d.m_nVideoKbps = 5000;
            d.m_bVbvManual = 1;
            d.m_nVbvSize = 250;
        });
        f.edit(kv::IDC_ADV_VBV)->setText(QString::fromLatin1(c.text));
        EXPECT_EQ(f.dlg.CheckVbv(1), c.result);
        EXPECT_EQ(boxes.lastText(), c.message);
        boxes.clear();
        // Must agree with the first call, so a failed check may not replace the text with a valid
        // number, as CheckRgb() does.
        EXPECT_EQ(f.dlg.CheckVbv(0), c.result);   // silent
        EXPECT_TRUE(boxes.boxes.empty());
    }
}

TEST(AdvancedSettingsDlg, RgbEditsRejectBadTextAndClampTheSpin) {
    struct Case {
        const char* text;
        int result;
        int message;
        QString after;
    };
    // Presets store a colour as 100 plus the shown offset, so 105 reads as 5, and the edits take
    // -20 to 20. Text that is no number brings back the former 5 with message 3121; a number
    // outside the range is pulled to the nearer limit with 3120. The result is 0 in both cases,
    // although the edit then holds a valid value.
    const Case cases[] = {{"1-2", 0, 3121, "5"},  {"-", 0, 3121, "5"}, {"", 0, 3121, "5"}, {"25", 0, 3120, "20"},
                          {"-21", 0, 3120, "-20"}, {"-20", 1, 0, "-20"}, {"7", 1, 0, "7"}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.text);
        setdlgtest::BoxRecorder boxes;
        Fixture f([](CAdvancedSettingsDlg& d) {
            d.m_bColorControl = 1;
            d.m_presets[0].green = 105;
        });
        EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_ADV_G), QStringLiteral("5"));
        f.dlg.SetDlgItemText(kv::IDC_ADV_G, QString::fromLatin1(c.text));
        EXPECT_EQ(f.dlg.CheckRgb(kv::IDC_ADV_G, kv::IDC_ADV_G_SPIN), c.result);
        EXPECT_EQ(boxes.lastText(), c.message ? kv::LoadString(c.message) : QString());
        EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_ADV_G), c.after);
    }
}

TEST(AdvancedSettingsDlg, PresetNamesAreUniqueIgnoringCaseAndNeverEmpty) {
    setdlgtest::BoxRecorder boxes;
    Fixture f([](CAdvancedSettingsDlg& d) {
        d.m_bColorControl = 1;
        kv::SetPresetName(d.m_presets[1], QStringLiteral("Warm"));
        kv::SetPresetName(d.m_presets[3], QString());   // not listed
        d.m_nPresetIndex = 2;
    });
    auto* combo = f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_PRESET);
    // The unnamed preset 3 is left out, so from there on list positions and preset indexes differ
    // by one: position 3 shows preset 4, User Setting5. Do not use one as the other.
    ASSERT_EQ(combo->GetCount(), 9);
    EXPECT_EQ(combo->GetLBText(1), QStringLiteral("Warm"));
    EXPECT_EQ(combo->GetLBText(3), QStringLiteral("User Setting5"));
    const QString own = combo->GetWindowText();
    EXPECT_EQ(own, QStringLiteral("User Setting3"));
    // setText() does not emit textEdited, the signal that typing gives, so it is sent by hand to
    // make the rename look like user input.
    auto rename = [&](const QString& text) {
        QLineEdit* e = combo->lineEdit();
        e->setText(text);
        emit e->textEdited(text);
    };
    rename(QStringLiteral("wARM"));
    // The result tells the faults apart, 2 for a duplicate and 1 for an empty name, whereas
    // StorePreset() below returns 1 for success. Either fault puts the old name back.
    EXPECT_EQ(f.dlg.CheckPresetName(0), 2);
    EXPECT_EQ(boxes.lastText(), kv::LoadString(3119));
    EXPECT_EQ(combo->GetWindowText(), own);
    rename(QString());
    EXPECT_EQ(f.dlg.CheckPresetName(0), 1);
    EXPECT_EQ(boxes.lastText(), kv::LoadString(3118));
    EXPECT_EQ(combo->GetWindowText(), own);
    // Its own name in another case is fine; storing renames the list entry.
    boxes.clear();
    rename(QStringLiteral("user setting3 b"));
    f.dlg.SetDlgItemText(kv::IDC_ADV_R, QStringLiteral("-4"));
    EXPECT_EQ(f.dlg.StorePreset(), 1);
    EXPECT_EQ(combo->GetLBText(2), QStringLiteral("user setting3 b"));
    EXPECT_EQ(f.dlg.WorkingPresets()[2].red, 96);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(AdvancedSettingsDlg, ChoosingAPresetShowsItsValuesAndOkCommitsTheWorkingCopies) {
    // OK appends to AdvParam.log in the current folder, so the tests that press it run in a
    // temporary one.
    setdlgtest::InTempFolder folder;
    Fixture f([](CAdvancedSettingsDlg& d) {
        d.m_bColorControl = 1;
        d.m_presets[4].red = 80;
        d.m_presets[4].blue = 115;
    });
    auto* combo = f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_PRESET);
    f.dlg.SetDlgItemText(kv::IDC_ADV_B, QStringLiteral("3"));
    // Storing has to come before the selection changes: OnSelchangePreset() fills the edits from
    // preset 4, and the 3 typed for preset 0 would be lost.
    f.dlg.OnDropdownPreset();   // opening the list stores the shown values
    combo->SetCurSel(4);
    f.dlg.OnSelchangePreset();
    EXPECT_EQ(f.dlg.WorkingIndex(), 4);
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_ADV_R), QStringLiteral("-20"));
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_ADV_B), QStringLiteral("15"));
    EXPECT_EQ(f.dlg.m_presets[0].blue, 100);   // not yet committed
    f.dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_EQ(f.dlg.result(), kv::IDOK);
    EXPECT_EQ(f.dlg.m_presets[0].blue, 103);
    EXPECT_EQ(f.dlg.m_nPresetIndex, 4);
}

TEST(AdvancedSettingsDlg, EnableRulesByTypeFilterAndIntraList) {
    {
        Fixture f([](CAdvancedSettingsDlg& d) { d.m_nType = kv::kTypeMpeg1Audio; });
        for (int id : {kv::IDC_ADV_QM, kv::IDC_ADV_GOP, kv::IDC_ADV_PEL, kv::IDC_ADV_NOISE, kv::IDC_ADV_SYNC_TIME})
            EXPECT_FALSE(f.dlg.IsItemEnabled(id)) << id;
    }
    {
        // Rate conversion and sync are set as in the MPEG1 video case below, so the difference
        // comes from the type: Video CD allows padding but no frame sync, the video stream the
        // reverse.
        Fixture f([](CAdvancedSettingsDlg& d) {
            d.m_nType = kv::kTypeVcdPal;
            d.m_bRateConversion = 1;
            d.m_nSync = 1;
        });
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_PEL));
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_PEL_LABEL));
        EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_PAD_ON));
        EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_SYNC_FRAME));
        EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_ADV_SYNC_FRAME), 0);
    }
    Fixture f([](CAdvancedSettingsDlg& d) {
        d.m_nType = kv::kTypeMpeg1Video;
        d.m_bRateConversion = 1;
        d.m_nSync = 1;
        d.m_bAddIntra = 1;   // but the list is empty
    });
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_SYNC_FRAME));
    EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_ADV_SYNC_FRAME), 1);
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_PAD_ON));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_ADD_INTRA));
    EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_ADV_ADD_INTRA), 0);
    // Filter "None": the level has no selection and is disabled.
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_ADV_LEVEL));
    EXPECT_EQ(f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_LEVEL)->GetCurSel(), -1);
    f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_FILTER)->SetCurSel(2);
    f.dlg.SendNotify(kv::IDC_ADV_FILTER, kv::CBN_SELCHANGE);
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_ADV_LEVEL));
}

TEST(AdvancedSettingsDlg, EveryOkAppendsTheTraceAndReadsTheControls) {
    setdlgtest::InTempFolder folder;
    {
        Fixture f;
        f.choosePreset(9);
        f.gop("24", "12", "4");
        f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_QM)->SetCurSel(2);
        f.dlg.Item<QRadioButton>(kv::IDC_ADV_FULL_PEL)->click();
        f.dlg.Item<QPushButton>(kv::IDOK)->click();
        ASSERT_EQ(f.dlg.result(), kv::IDOK);
        EXPECT_EQ(f.dlg.m_nGopPreset, 9);
        EXPECT_EQ(f.dlg.m_nGopSize, 24);
        EXPECT_EQ(f.dlg.m_nGopN, 12);
        EXPECT_EQ(f.dlg.m_nGopM, 4);
        EXPECT_EQ(f.dlg.m_nMpgQM, 2);
        EXPECT_EQ(f.dlg.m_nMotion, 1);
    }
    EXPECT_EQ(kvtest::readWholeFile(folder.dir().file("AdvParam.log")), "m_bVidEnableEnc = 1\nm_nMpgQM = 2\n");
    {
        // Runs in the same folder, so the log must grow rather than start anew; for audio only the
        // first line is added, without m_nMpgQM.
        Fixture f([](CAdvancedSettingsDlg& d) { d.m_nType = kv::kTypeMpeg1Audio; });
        f.dlg.Item<QPushButton>(kv::IDOK)->click();
    }
    EXPECT_EQ(kvtest::readWholeFile(folder.dir().file("AdvParam.log")),
              "m_bVidEnableEnc = 1\nm_nMpgQM = 2\nm_bVidEnableEnc = 1\n");
}

TEST(AdvancedSettingsDlg, SilentOkFailureAtTenFpsSwitchesThePresetSoTheNextOkPasses) {
    setdlgtest::InTempFolder folder;
    setdlgtest::BoxRecorder boxes;
    // 12-12-3 is preset 2, which is refused at 10 fps. The first OK fails without a box and keeps
    // the dialog open, but moves the combo to preset 7, whose 15-15-3 the second OK accepts.
    Fixture f([](CAdvancedSettingsDlg& d) {
        d.m_nOutputRate = 100000;
        d.m_nGopPreset = 2;
        d.m_nGopSize = d.m_nGopN = 12;
    });
    f.dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_TRUE(f.dlg.isVisible());
    EXPECT_TRUE(boxes.boxes.empty());
    EXPECT_EQ(f.dlg.Item<kv::CComboBox>(kv::IDC_ADV_GOP)->GetCurSel(), 7);
    f.dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_EQ(f.dlg.result(), kv::IDOK);
    EXPECT_EQ(f.dlg.m_nGopPreset, 7);
}

}  // namespace
