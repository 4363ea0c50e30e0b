// A sample dialog built from the layer's controls renders the same every
// time; with KV_SCREENSHOT set it is also saved there as a PNG.
#include "apptest.h"
#include "core/settings.h"
#include "platform/dialog.h"
#include "windows/customcontrols.h"
#include "windows/summary.h"

#include <QCheckBox>
#include <QRadioButton>
#include <QImage>
#include <QPixmap>
#include <gtest/gtest.h>

namespace {

// Its content is made of literals, with no saved settings or clock read here, so two instances
// should paint the same pixels.
class SampleDialog : public kv::CDialog {
public:
    SampleDialog() : kv::CDialog(10000) {}

protected:
    void BuildTemplate() override {
        SetCaption(QStringLiteral("Quillmark MPEG1 Encoder"));
        AllowMinimize(true);
        SetClientSizeDu(330, 236);
        AddGroup(-1, QStringLiteral("Output File"), 7, 4, 316, 62);
        AddStatic(-1, QStringLiteral("File Name : "), 14, 17, 40, 8);
        AddEdit(11000, 56, 15, 190, 12)->setText(QStringLiteral("/home/user/clip.mpg"));
        AddButton(11001, QStringLiteral("Select..."), 252, 14, 54, 14);
        AddStatic(-1, QStringLiteral("Type "), 14, 33, 40, 8);
        auto* type = AddCombo(11002, 56, 31, 110, 80);
        for (const char* t : {"MPEG1 Video (.m1v)", "MPEG1 Audio (.mp2)", "MPEG1 System (.mpg)", "VCD/NTSC Stream (.mpg)",
                              "VCD/PAL Stream (.mpg)"})
            type->AddString(QString::fromLatin1(t));
        // Entry 2 counted from 0, MPEG1 System; it agrees with the .mpg path above and with
        // outputType = 2 in the summary below.
        type->SetCurSel(2);
        AddStatic(-1, QStringLiteral("Duration : "), 14, 49, 40, 8);
        auto* start = Add<kv::CNumEdit>(11004, 56, 47, 44, 12);
        auto* spin = Add<kv::CSpinButtonCtrl>(11005, 100, 47, 10, 12);
        // The start stops one below the largest 32-bit value and the end begins at 2, so each
        // start leaves room for a later end.
        start->SetRange(1, 2147483646);
        start->SetValue(1);
        spin->SetBuddy(start);
        spin->SetRange(1, 32766);
        AddStatic(-1, QStringLiteral("to"), 104, 49, 10, 8);
        auto* end = Add<kv::CNumEdit>(11007, 116, 47, 44, 12);
        end->SetRange(2, 2147483647);
        end->SetValue(300);
        auto* rate = Add<kv::CTableComboBox>(11014, 170, 47, 46, 80);
        rate->SetTable({{0, 1800, 1809}});
        rate->Fill(0, 5);
        AddStatic(-1, QStringLiteral("fps "), 220, 49, 20, 8);
        AddCheck(10300, QStringLiteral("Use Identical Files "), 245, 33, 76, 10)->setChecked(true);
        AddRadio(10303, QStringLiteral("Video "), 245, 49, 34, 10, true)->setChecked(true);
        AddRadio(10304, QStringLiteral("Audio "), 283, 49, 34, 10, false);
        auto* summary = Add<kv::CSummaryEdit>(12000, 7, 72, 316, 140);
        // Nothing here copies the controls into the summary, so its path, type and frames 1 to 300
        // repeat by hand what they show. Change both together.
        kv::SummaryInfo s;
        s.outputPath = QStringLiteral("/home/user/clip.mpg");
        s.outputType = 2;
        s.startFrame = 1;
        s.endFrame = 300;
        s.videoKbps = 1600;
        s.frameRateText = kv::FrameRateText(5, 2);
        s.width = 320;
        s.height = 240;
        s.sampleRateHz = 44100;
        s.channelText = QStringLiteral("Stereo");
        s.audioKbps = 192;
        s.gopSize = s.gopN = 15;
        s.gopM = 3;
        s.vbvSizeKB = 40;
        summary->SetSummary(s);
        AddButton(17000, QStringLiteral("Start Encoding..."), 7, 217, 70, 14, true);
        AddButton(18000, QStringLiteral("Advanced Settings..."), 82, 217, 80, 14);
        AddButton(kv::ID_HELP, QStringLiteral("Help"), 218, 217, 50, 14);
        AddButton(kv::IDOK, QStringLiteral("Exit"), 273, 217, 50, 14);
    }
};

// Both dialogs stay alive until the end, and the second is built after the first was drawn, so
// state that one dialog leaves for the next would show as a difference.
TEST(Screenshot, SampleDialogRendersTheSameEveryTime) {
    SampleDialog first;
    first.Create();
    const QImage a = first.grab().toImage();
    SampleDialog second;
    second.Create();
    const QImage b = second.grab().toImage();
    // Two null images compare equal, so without this check a failed grab could pass the
    // comparison.
    ASSERT_FALSE(a.isNull());
    // Holds at a device pixel ratio of 1; on a scaled display grab() returns more pixels than the
    // widget's size.
    EXPECT_EQ(a.size(), first.size());
    EXPECT_EQ(a, b);
    const QByteArray path = qgetenv("KV_SCREENSHOT");
    // An unset variable and an empty one both give an empty array, so a plain run writes no file.
    if (!path.isEmpty()) {
        EXPECT_TRUE(a.save(QString::fromLocal8Bit(path), "PNG"));
    }
    first.DestroyWindow();
    second.DestroyWindow();
}

}  // namespace
