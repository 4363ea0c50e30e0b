// The Special Processing dialog: the cut and add-black limits as typed, the
// enable states, the sizes, the preview layout and drawing, and the frame
// range and name of the check encode.
#include "setdlg_support.h"
#include "windows/checkencode.h"
#include "windows/specialprocessingdlg.h"

#include <QCheckBox>
#include <QFile>
#include <QFileInfo>

namespace {

using kv::CSpecialProcessingDlg;

struct Fixture {
    explicit Fixture(std::function<void(CSpecialProcessingDlg&)> setup = {}) {
        dlg.m_bHasVideo = 1;
        dlg.m_strVideoPath = QStringLiteral("/media/clip.avi");
        dlg.m_nMatWidth = 352;
        dlg.m_nMatHeight = 240;
        dlg.m_special[kv::kSpCropping] = 1;
        dlg.m_special[kv::kSpCutOn] = 1;
        dlg.m_special[kv::kSpAddOn] = 1;
        if (setup) setup(dlg);
        dlg.Create();
        kvtest::activate(dlg);
    }
    ~Fixture() { dlg.DestroyWindow(); }
    kv::CNumEdit* edit(int id) { return dlg.Item<kv::CNumEdit>(id); }
    void type(int id, const char* text) { setdlgtest::typeInto(edit(id), QString::fromLatin1(text)); }
    CSpecialProcessingDlg dlg;
};

TEST(SpecialProcessingDlg, CutLimitsAsTyped) {
    struct Case {
        int id;
        int index;
        int other;          // the opposite edge, set first
        uint32_t otherValue;
        const char* typed;
        uint32_t kept;
        QString message;
    };
    const Case cases[] = {
        {kv::IDC_SP_CUT_TOP, kv::kSpCutTop, kv::IDC_SP_CUT_BOTTOM, 40, "200", 199,
         QStringLiteral("[Height(240)] - [Bottom Value(40)] = 200 Set a smaller value than this.")},
        {kv::IDC_SP_CUT_TOP, kv::kSpCutTop, kv::IDC_SP_CUT_BOTTOM, 40, "199", 199, QString()},
        {kv::IDC_SP_CUT_TOP, kv::kSpCutTop, kv::IDC_SP_CUT_BOTTOM, 0, "239", 239, QString()},
        {kv::IDC_SP_CUT_BOTTOM, kv::kSpCutBottom, kv::IDC_SP_CUT_TOP, 10, "230", 229,
         QStringLiteral("[Height(240)] - [Top Value(10)] = 230 Set a smaller value than this.")},
        {kv::IDC_SP_CUT_LEFT, kv::kSpCutLeft, kv::IDC_SP_CUT_RIGHT, 100, "252", 251,
         QStringLiteral("[Width(352)] - [Right Value(100)] = 252 Set a smaller value than this.")},
        {kv::IDC_SP_CUT_RIGHT, kv::kSpCutRight, kv::IDC_SP_CUT_LEFT, 2, "350", 349,
         QStringLiteral("[Width(352)] - [Left Value(2)] = 350 Set a smaller value than this.")},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        setdlgtest::BoxRecorder boxes;
        Fixture f;
        f.type(c.other, QByteArray::number(c.otherValue).constData());
        boxes.clear();
        f.type(c.id, c.typed);
        EXPECT_EQ(f.dlg.m_special[c.index], c.kept);
        EXPECT_EQ(f.edit(c.id)->text(), QString::number(c.kept));
        EXPECT_EQ(boxes.lastText(), c.message);
        if (!c.message.isEmpty()) {
            EXPECT_EQ(boxes.boxes.back().type, kv::MB_OK);
            EXPECT_TRUE(f.edit(c.id)->hasFocus());
        }
    }
}

TEST(SpecialProcessingDlg, AddBlackLimitsCountTheCutsOnlyWhileCutIsOn) {
    struct Case {
        bool cutOn;
        const char* typed;
        uint32_t kept;
        QString message;
    };
    // Cut top 20 and bottom 10; add bottom 5. Limit: c x 30 - 5 + 240.
    const Case cases[] = {{true, "265", 264, QStringLiteral("\"Add Black\" size must be less than 265.")},
                          {true, "264", 264, QString()},
                          {false, "235", 234, QStringLiteral("\"Add Black\" size must be less than 235.")},
                          {false, "234", 234, QString()}};
    for (const Case& c : cases) {
        SCOPED_TRACE(c.typed);
        setdlgtest::BoxRecorder boxes;
        Fixture f([&](CSpecialProcessingDlg& d) {
            d.m_special[kv::kSpCutOn] = c.cutOn ? 1 : 0;
            d.m_special[kv::kSpCutTop] = 20;
            d.m_special[kv::kSpCutBottom] = 10;
            d.m_special[kv::kSpAddBottom] = 5;
        });
        f.type(kv::IDC_SP_ADD_TOP, c.typed);
        EXPECT_EQ(f.dlg.m_special[kv::kSpAddTop], c.kept);
        EXPECT_EQ(boxes.lastText(), c.message);
    }
}

TEST(SpecialProcessingDlg, ValuesSetByTheProgramAreNotChecked) {
    setdlgtest::BoxRecorder boxes;
    Fixture f;
    f.edit(kv::IDC_SP_CUT_LEFT)->setFocus();
    f.edit(kv::IDC_SP_CUT_TOP)->setText(QStringLiteral("9999"));   // not the focused edit, not typed
    f.dlg.OnChangeValue(kv::kSpCutTop);
    EXPECT_EQ(f.dlg.m_special[kv::kSpCutTop], 0u);
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(SpecialProcessingDlg, CutOffSwitchesAddAutomaticallyOff) {
    Fixture f([](CSpecialProcessingDlg& d) { d.m_special[kv::kSpAuto] = 1; });
    EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_SP_AUTO), 1);
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_SP_AUTO));
    f.dlg.Item<QCheckBox>(kv::IDC_SP_CUT)->click();
    EXPECT_EQ(f.dlg.m_special[kv::kSpCutOn], 0u);
    EXPECT_EQ(f.dlg.m_special[kv::kSpAuto], 0u);
    EXPECT_EQ(f.dlg.IsDlgButtonChecked(kv::IDC_SP_AUTO), 0);
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_SP_AUTO));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_SP_CUT_TOP));
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_SP_ADD_TOP));
    // Cropping off disables both groups.
    f.dlg.Item<QCheckBox>(kv::IDC_SP_CROPPING)->click();
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_SP_CUT));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_SP_ADD_TOP));
    EXPECT_FALSE(f.dlg.IsItemEnabled(kv::IDC_SP_CROPPED_SIZE));
    EXPECT_TRUE(f.dlg.IsItemEnabled(kv::IDC_SP_OUTPUT_SIZE));
}

TEST(SpecialProcessingDlg, AddAutomaticallyFollowsTheCutValues) {
    setdlgtest::BoxRecorder boxes;
    Fixture f([](CSpecialProcessingDlg& d) {
        d.m_special[kv::kSpCutLeft] = 8;
        d.m_special[kv::kSpAddLeft] = 3;
    });
    f.dlg.Item<QCheckBox>(kv::IDC_SP_AUTO)->click();
    EXPECT_EQ(f.dlg.m_special[kv::kSpAddLeft], 8u);
    EXPECT_EQ(f.edit(kv::IDC_SP_ADD_LEFT)->text(), QStringLiteral("8"));
    for (int id = kv::IDC_SP_ADD_TOP; id <= kv::IDC_SP_ADD_RIGHT; ++id) EXPECT_FALSE(f.dlg.IsItemEnabled(id));
    f.type(kv::IDC_SP_CUT_BOTTOM, "16");
    EXPECT_EQ(f.dlg.m_special[kv::kSpAddBottom], 16u);
    EXPECT_EQ(f.edit(kv::IDC_SP_ADD_BOTTOM)->text(), QStringLiteral("16"));
    // Cut 8 + 0 left and right, added 8 + 0: the size stays.
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_CROPPED_SIZE), QStringLiteral("352 X 240"));
    EXPECT_TRUE(boxes.boxes.empty());
}

TEST(SpecialProcessingDlg, SizesResetAndKillFocus) {
    Fixture f([](CSpecialProcessingDlg& d) {
        d.m_nOutWidth = 320;
        d.m_nOutHeight = 240;
        d.m_special[kv::kSpCutTop] = 10;
        d.m_special[kv::kSpCutRight] = 32;
        d.m_special[kv::kSpAddBottom] = 6;
    });
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_INPUT_SIZE), QStringLiteral("352 X 240"));
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_CROPPED_SIZE), QStringLiteral("320 X 236"));
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_OUTPUT_SIZE), QStringLiteral("320 X 240"));
    f.dlg.Item<QCheckBox>(kv::IDC_SP_ADD)->click();   // add black off
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_CROPPED_SIZE), QStringLiteral("320 X 230"));
    f.dlg.SendNotify(kv::IDC_SP_RESET, kv::BN_CLICKED);
    for (int index : {kv::kSpCutTop, kv::kSpCutRight, kv::kSpAddBottom}) EXPECT_EQ(f.dlg.m_special[index], 0u);
    EXPECT_EQ(f.edit(kv::IDC_SP_CUT_TOP)->text(), QStringLiteral("0"));
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_CROPPED_SIZE), QStringLiteral("352 X 240"));
    // An emptied edit reads 0 and shows "0" once it loses the focus.
    f.type(kv::IDC_SP_CUT_LEFT, "");
    EXPECT_EQ(f.edit(kv::IDC_SP_CUT_LEFT)->text(), QString());
    f.edit(kv::IDC_SP_CUT_RIGHT)->setFocus();
    EXPECT_EQ(f.edit(kv::IDC_SP_CUT_LEFT)->text(), QStringLiteral("0"));
}

TEST(SpecialProcessingDlg, WithoutMaterialSizesAreUnknownAndTheOutputShowsTheSecondPicture) {
    Fixture f([](CSpecialProcessingDlg& d) {
        d.m_bHasVideo = 0;
        d.m_strVideoPath.clear();
    });
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_INPUT_SIZE), QStringLiteral("Unknown "));
    EXPECT_EQ(f.dlg.GetDlgItemText(kv::IDC_SP_CROPPED_SIZE), QStringLiteral("Unknown "));
    const QImage& out = f.dlg.OutputBox();
    ASSERT_EQ(out.size(), QSize(160, 100));
    EXPECT_EQ(out, CSpecialProcessingDlg::NoMaterialPicture());
    setdlgtest::BoxRecorder boxes;
    f.dlg.OnCheckEncode();
    EXPECT_EQ(boxes.lastText(), QStringLiteral("Set a video material file."));
    EXPECT_EQ(boxes.boxes.back().type, kv::MB_OK | kv::MB_ICONEXCLAMATION);
}

TEST(SpecialProcessingDlg, PreviewLayoutNumbers) {
    struct Case {
        bool video;
        uint32_t w, h, ow, oh;
        QRect input, cropped, output;
    };
    const Case cases[] = {
        // No material: the table's boxes.
        {false, 352, 240, 352, 240, {192, 95, 160, 100}, {192, 264, 160, 100}, {412, 95, 160, 100}},
        // Wider than high: height 160 x 240 / 352 = 109, centred (moves up 4).
        {true, 352, 240, 352, 240, {192, 91, 160, 109}, {192, 260, 160, 109}, {419, 95, 146, 100}},
        // Higher than wide: width 100 x 240 / 352 = 68, moved right (160 - 68) / 2 = 46.
        {true, 240, 352, 240, 352, {238, 95, 68, 100}, {238, 264, 68, 100}, {458, 95, 68, 100}},
        // 4:3 material grows the boxes to 120 high (up 10); an output wider
        // than 1.6: height 160 x 9 / 16 = 90, down 5.
        {true, 640, 480, 640, 360, {192, 85, 160, 120}, {192, 254, 160, 120}, {412, 100, 160, 90}},
        // Exactly 1.6 keeps the height.
        {true, 320, 200, 320, 200, {192, 95, 160, 100}, {192, 264, 160, 100}, {412, 95, 160, 100}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.w << "x" << c.h << " -> " << c.ow << "x" << c.oh);
        Fixture f([&](CSpecialProcessingDlg& d) {
            d.m_bHasVideo = c.video;
            d.m_nMatWidth = c.w;
            d.m_nMatHeight = c.h;
            d.m_nOutWidth = c.ow;
            d.m_nOutHeight = c.oh;
        });
        const kv::PreviewLayout& l = f.dlg.Layout();
        EXPECT_EQ(l.input, c.input);
        EXPECT_EQ(l.cropped, c.cropped);
        EXPECT_EQ(l.output, c.output);
        EXPECT_EQ(l.margin, 25);
        EXPECT_EQ(f.dlg.InputBox().size(), c.input.size());
        EXPECT_EQ(f.dlg.CroppedBox().size(), c.cropped.size() + QSize(50, 50));
    }
    const kv::PreviewLayout jp = kv::LoadPreviewLayout(true);
    EXPECT_EQ(jp.input, QRect(240, 85, 160, 100));
    EXPECT_EQ(jp.cropped, QRect(240, 245, 160, 100));
    EXPECT_EQ(jp.output, QRect(490, 85, 160, 100));
}

TEST(SpecialProcessingDlg, PreviewShowsTheBlackBordersInTheOutputBox) {
    // 160 x 100 material (the sample's own size): 20 columns of black on the
    // left of a 200-wide total put 16 black columns into a 160-wide box.
    Fixture f([](CSpecialProcessingDlg& d) {
        d.m_nMatWidth = 160;
        d.m_nMatHeight = 100;
        d.m_nOutWidth = 160;
        d.m_nOutHeight = 100;
        d.m_special[kv::kSpAddLeft] = 20;
        d.m_special[kv::kSpAddRight] = 20;
    });
    const QImage& out = f.dlg.OutputBox();
    ASSERT_EQ(out.width(), 160);
    for (int x : {0, 15, 144, 159}) EXPECT_EQ(out.pixel(x, 50), qRgb(0, 0, 0)) << x;
    EXPECT_NE(out.pixel(16, 10), qRgb(0, 0, 0));
    EXPECT_NE(out.pixel(80, 10), qRgb(0, 0, 0));
    // The cut strips of the input box are hatched: some black pixels in the top strip.
    f.type(kv::IDC_SP_CUT_TOP, "30");
    const QImage& in = f.dlg.InputBox();
    int black = 0;
    for (int x = 0; x < in.width(); ++x) black += in.pixel(x, 10) == qRgb(0, 0, 0);
    EXPECT_GT(black, 5);
    EXPECT_LT(black, in.width());
}

TEST(SpecialProcessingDlg, OkTakesTheGeometryBack) {
    Fixture f;
    f.type(kv::IDC_SP_CUT_TOP, "12");
    f.dlg.CheckRadioButton(kv::IDC_SP_INTERLACE, kv::IDC_SP_EVEN, kv::IDC_SP_EVEN);
    f.dlg.CheckRadioButton(kv::IDC_SP_RESIZE_HQ, kv::IDC_SP_RESIZE_FAST, kv::IDC_SP_RESIZE_FAST);
    f.dlg.Item<QPushButton>(kv::IDOK)->click();
    EXPECT_EQ(f.dlg.result(), kv::IDOK);
    EXPECT_EQ(f.dlg.m_special[kv::kSpCutTop], 12u);
    EXPECT_EQ(f.dlg.m_nInterlace, 2);
    EXPECT_EQ(f.dlg.m_nResize, 1);
}

TEST(CheckEncode, FrameRangeCoversFiveSecondsOrOneBeforeTheEnd) {
    struct Case {
        uint32_t start, frames, rate, first, last;
    };
    const Case cases[] = {
        {1, 1000, 299700, 1, 150},      // five seconds: trunc(29.97 x 5) = 149 frames on
        {100, 1000, 250000, 100, 225},
        {990, 1000, 299700, 971, 1000},  // near the end: one second before the last frame
        {1000, 1000, 150000, 985, 1000},
        {1, 10, 299700, 1, 10},          // shorter than a second: from frame 1, never below
        {5, 20, 250000, 1, 20},
        {1, 444, 0, 1, 1},               // no rate known: no division
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.start << " " << c.frames << " " << c.rate);
        const kv::CheckRange r = kv::MakeCheckRange(c.start, c.frames, c.rate);
        EXPECT_EQ(r.first, c.first);
        EXPECT_EQ(r.last, c.last);
    }
}

TEST(CheckEncode, TestFileNamesCountUpPastExistingFiles) {
    kvtest::TempDir dir;
    const QString folder = QString::fromStdString(dir.path()) + QStringLiteral("/");
    EXPECT_EQ(kv::MakeUniqueTempNameIn(folder, QStringLiteral("Crop")), folder + QStringLiteral("Crop(1).m1v"));
    kvtest::writeWholeFile(dir.file("Crop(1).m1v"), "x");
    kvtest::writeWholeFile(dir.file("Crop(2).m1v"), "x");
    EXPECT_EQ(kv::MakeUniqueTempNameIn(folder, QStringLiteral("Crop")), folder + QStringLiteral("Crop(3).m1v"));
    EXPECT_EQ(kv::MakeUniqueTempNameIn(folder, QStringLiteral("Color")), folder + QStringLiteral("Color(1).m1v"));
    // A name handed out is taken at once (created empty), so the next call,
    // from this program or another one, gets the next name.
    EXPECT_TRUE(QFileInfo::exists(folder + QStringLiteral("Color(1).m1v")));
    EXPECT_EQ(kv::MakeUniqueTempNameIn(folder, QStringLiteral("Color")), folder + QStringLiteral("Color(2).m1v"));
    const QString temp = kv::MakeUniqueTempName(QStringLiteral("Color"));
    EXPECT_TRUE(temp.endsWith(QStringLiteral(").m1v")));
    QFile::remove(temp);
    EXPECT_EQ(kv::DirectoryOf(QStringLiteral("/a/b/c.avi")), QStringLiteral("/a/b/"));
}

}  // namespace
