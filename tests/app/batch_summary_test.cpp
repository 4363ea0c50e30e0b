// The project summary of the batch's list (from the project file itself),
// the popup's place on the screen, and the popup's life on a right click.
#include "summary_columns.h"
#include "apptest.h"
#include "batch_fixtures.h"
#include "windows/projectlistbox.h"

#include <QApplication>
#include <QMouseEvent>
#include <QTest>
#include <gtest/gtest.h>

namespace {

using batchtest::makeProject;
using batchtest::writeProject;

TEST(ProjectSummary, AudioOnlyProjectWholeText) {
    kvtest::TempDir dir;
    ProjectRecord r = makeProject(1, "/m/v.avi", "/m/a.wav", "/o/out.mp2");
    r.general.audio_bitrate_index = 2;   // 128
    r.general.sample_rate_index = 2;     // 48000
    r.general.channel_index = 0;         // mono
    const QString text = kv::BuildProjectSummary(QString::fromStdString(writeProject(dir, "a.prj", r)));
    EXPECT_EQ(text.toStdString(),
              "<Material File>\r\n"
              "  Audio File\t\t : /m/a.wav\r\n"
              "<General Settings>\r\n"
              "  Output File\t\t : /o/out.mp2\r\n"
              "  Output Format\t\t : MPEG1 Audio\r\n"
              "  Duration\t\t : All\r\n"
              "  Total Data Rate\t : 128 kbits/sec\r\n"
              "  ---  Audio Settings  ---\r\n"
              "  Data Rate\t\t : 128 kbits/sec\r\n"
              "  Sampling Frequency\t : 48000 Hz\r\n"
              "  Channel\t\t : 1\r\n");
}

TEST(ProjectSummary, VideoCdProjectSectionsAndValues) {
    kvtest::TempDir dir;
    ProjectRecord r = makeProject(4, "/m/v.avi", "/m/a.wav", "/o/out.mpg");
    r.special.cropping_on = 1;
    r.special.black_on = 1;
    r.special.black_top = 1, r.special.black_bottom = 2, r.special.black_left = 3, r.special.black_right = 4;
    r.special.cut_on = 1;
    r.special.cut_top = 5, r.special.cut_bottom = 6, r.special.cut_left = 7, r.special.cut_right = 8;
    r.interlace_mode = 2;
    r.resize_mode = 1;
    r.advanced.gop_preset = 9;
    r.advanced.gop_size = 12, r.advanced.gop_n = 6, r.advanced.gop_m = 3;
    r.advanced.vbv_manual = 1;
    r.advanced.add_intra_frame = 1;
    r.forced_intra_count = 2;
    r.forced_intra = {5, 9};
    r.advanced.filter_type = 2;
    r.advanced.filter_level = 4;
    r.color_control = 1;
    r.preset.red = 110, r.preset.green = 95, r.preset.blue = 100;
    r.audio_padding = 1;
    const std::string text = kv::BuildProjectSummary(QString::fromStdString(writeProject(dir, "v.prj", r))).toStdString();
    auto has = [&](const std::string& line) { return text.find(line) != std::string::npos; };
    EXPECT_EQ(text.rfind("<Material File>\r\n  Video File\t\t : /m/v.avi\r\n  Audio File\t\t : /m/a.wav\r\n<General", 0), 0u);
    for (const char* line : {
             "  Output Format\t\t : VideoCD/PAL Stream\r\n", "  Duration\t\t : From 1 to 25\r\n",
             "  Total Data Rate\t : 1342 kbits/sec\r\n", "  Frame Rate\t\t : 25 frame/sec\r\n",
             "  Image Size\t\t : 352 pixel X 288 pixel\r\n", "  Data Rate\t\t : 192 kbits/sec\r\n",
             "  Sampling Frequency\t : 44100 Hz\r\n", "  Channel\t\t : 2\r\n",
             "  Options\t\t : Add Black and Cut Image\r\n"
             "  Add Black                               : 1, 2, 3, 4 (T,B,L,R)\r\n"
             "  Cut Image                               : 5, 6, 7, 8 (T,B,L,R)\r\n",
             "  Options\t\t : Use Even Fields\r\n", "  Options\t\t : High-Speed\r\n",
             "  GOP Sequence\t : Custom ( IBBPBBIBBPBBI... )\r\n\t\t\t   12, 6, 3\r\n", "  VBV Buffer Size\t : 40 KBytes\r\n",
             "  Pel Aspect\t\t : PAL/4:3\r\n", "  Audio Pack                             : Padding ON\r\n",
             "  Forced Intra Frame\t : Yes\r\n", "  Video Filte\t\t : Adaptive - Strongest\r\n",
             "  Color Tone Correction\t : TV\r\n", "  RGB Value                             :10, -5, 0\r\n"})
        EXPECT_TRUE(has(line)) << line << "\nin\n" << text;
    // Sections in order; no rate conversion for a Video CD.
    EXPECT_LT(text.find("<General Settings>"), text.find("<Special Processing>"));
    EXPECT_LT(text.find("<Special Processing>"), text.find("<Advanced Settings>"));
    EXPECT_FALSE(has("Frame Rate Conversion"));
}

TEST(ProjectSummary, RateConversionLinesOnlyWhenTheMaterialRateDiffers) {
    kvtest::TempDir dir;
    const std::string clip = dir.file("c25.avi");
    ASSERT_TRUE(mfx::ffmpeg(mfx::pattern(64, 48, "25", 5) + " -c:v rawvideo -pix_fmt bgr24 '" + clip + "'"));
    struct Case {
        std::string video;
        uint32_t rateIndex;
        bool shown;
    } cases[] = {{clip, 4, false}, {clip, 5, true}, {dir.file("missing.avi"), 4, true}};
    for (const Case& c : cases) {
        ProjectRecord r = makeProject(0, c.video, "", dir.file("o.m1v"));
        r.general.frame_rate_index = c.rateIndex;
        r.advanced.rate_sync = 1;
        const std::string text =
            kv::BuildProjectSummary(QString::fromStdString(writeProject(dir, "r.prj", r))).toStdString();
        const std::string lines = "  --- Frame Rate Conversion ---\r\n  Synchronization\t\t : Frame\r\n";
        EXPECT_EQ(text.find(lines) != std::string::npos, c.shown) << c.video << " " << c.rateIndex;
        if (c.shown) {
            EXPECT_EQ(text.substr(text.size() - lines.size()), lines);
        }
        EXPECT_EQ(text.find("Audio File"), std::string::npos);
    }
}

TEST(ProjectSummary, UnreadableProjectsGiveTheOneLineText) {
    kvtest::TempDir dir;
    const std::string foreign = dir.file("foreign.prj");
    kvtest::writeWholeFile(foreign, std::string("this is no project file at all, just some words in it"));
    EXPECT_EQ(kv::BuildProjectSummary(QString::fromStdString(foreign)).toStdString(),
              foreign + " is not a project file of this software.");
    const std::string missing = dir.file("missing.prj");
    EXPECT_EQ(kv::BuildProjectSummary(QString::fromStdString(missing)).toStdString(), "Opening " + missing + " failed.");
}

TEST(SummaryPopup, PositionClampedToTheScreen) {
    const QSize screen(800, 600);
    struct Case {
        int x, y;
        QSize popup;
        QPoint expected;
    } cases[] = {
        {10, 20, {100, 50}, {10, 20}},          // fits
        {750, 20, {100, 50}, {700, 20}},        // right edge
        {10, 580, {100, 50}, {10, 550}},        // bottom edge
        {790, 590, {100, 50}, {700, 550}},      // both
        {700, 500, {100, 100}, {700, 500}},     // exactly fits
        {50, 50, {900, 700}, {0, 0}},           // larger than the screen
    };
    for (const Case& c : cases)
        EXPECT_EQ(kv::ClampPopupPosition(c.x, c.y, c.popup, screen), c.expected) << c.x << "," << c.y;
}

TEST(SummaryPopup, RightButtonShowsAndReleaseDestroys) {
    kvtest::TempDir dir;
    const std::string prj = writeProject(dir, "p.prj", makeProject(2, "/m/v.avi", "/m/a.wav", "/o/o.mpg"));
    QWidget host;
    host.resize(300, 200);
    auto* list = new kv::CProjectListBox(&host);
    list->setGeometry(0, 0, 300, 200);
    list->AddString(QString::fromStdString(prj));
    list->AddString(QStringLiteral("/no/such.prj"));
    host.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&host));

    const QPoint onFirst = list->visualItemRect(list->item(0)).center();
    QTest::mousePress(list->viewport(), Qt::RightButton, Qt::NoModifier, onFirst);
    kv::CSummaryPopupDlg* popup = kv::CSummaryPopupDlg::Current();
    ASSERT_NE(popup, nullptr);
    QPointer<kv::CSummaryPopupDlg> alive(popup);
    EXPECT_TRUE(popup->isVisible());
    EXPECT_EQ(popup->Text(), kv::BuildProjectSummary(QString::fromStdString(prj)));
    EXPECT_EQ(popup->TextRect().topLeft(), QPoint(2, 2));
    EXPECT_EQ(popup->size(), popup->TextRect().size() + QSize(8, 8));
    EXPECT_TRUE(list->GetSelItems().empty());   // the click selects nothing
    QTest::mouseRelease(popup, Qt::RightButton);
    QApplication::processEvents();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
    EXPECT_EQ(kv::CSummaryPopupDlg::Current(), nullptr);

    // An unreadable project shows its failure line.
    QTest::mousePress(list->viewport(), Qt::RightButton, Qt::NoModifier, list->visualItemRect(list->item(1)).center());
    ASSERT_NE(kv::CSummaryPopupDlg::Current(), nullptr);
    EXPECT_EQ(kv::CSummaryPopupDlg::Current()->Text(), QStringLiteral("Opening /no/such.prj failed."));
    QTest::mouseRelease(kv::CSummaryPopupDlg::Current(), Qt::RightButton);
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);

    // Below the last item: nothing.
    QTest::mousePress(list->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(10, 190));
    EXPECT_EQ(kv::CSummaryPopupDlg::Current(), nullptr);
    // The button goes up again: a button left down would hold the mouse for
    // whatever window the next test clicks.
    QTest::mouseRelease(list->viewport(), Qt::RightButton, Qt::NoModifier, QPoint(10, 190));
}

// The popup lines its values up in one column as the summary box does.
TEST(SummaryPopup, ValuesStartInOneColumn) {
    kvtest::TempDir dir;
    const std::string prj = writeProject(dir, "p.prj", makeProject(2, "/m/v.avi", "/m/a.wav", "/o/o.mpg"));
    auto* popup = new kv::CSummaryPopupDlg(nullptr);
    QPointer<kv::CSummaryPopupDlg> alive(popup);
    popup->ShowAt(10, 10, kv::BuildProjectSummary(QString::fromStdString(prj)));
    const qreal column = summarytest::expectOneValueColumn(popup->Document(), "popup");
    EXPECT_GT(column, 0);
    // The popup is as large as its laid-out text.
    EXPECT_EQ(popup->TextRect().size(), popup->Document().size().toSize());
    popup->releaseMouse();
    popup->DestroyWindow();
    QCoreApplication::sendPostedEvents(nullptr, QEvent::DeferredDelete);
    EXPECT_TRUE(alive.isNull());
}

}  // namespace
