// The settings summary text for each output type, and its box.
#include "core/settings.h"
#include "windows/summary.h"
#include "summary_columns.h"
#include "platform/appstyle.h"

#include <gtest/gtest.h>

namespace {

kv::SummaryInfo baseInfo(int32_t type) {
    kv::SummaryInfo s;
    s.outputPath = QStringLiteral("/home/user/clip.mpg");
    s.outputType = type;
    s.startFrame = 1;
    s.endFrame = 300;
    s.videoKbps = 1600;
    s.frameRateText = kv::FrameRateText(5, 0);
    s.width = 320;
    s.height = 240;
    s.sampleRateHz = 44100;
    s.channelText = QStringLiteral("Stereo");
    s.audioKbps = 192;
    s.gopSize = 15;
    s.gopN = 15;
    s.gopM = 3;
    s.vbvSizeKB = 40;
    s.filterLevel = -1;
    s.preset.red = s.preset.green = s.preset.blue = 100;
    return s;
}

const char* const kGeneralVideo =
    "  ---   Video Settings  ---\r\n"
    "  Data Rate\t\t : 1600 kbits/sec\r\n"
    "  Image Size\t\t : 320 pixel X 240 pixel\r\n"
    "  Frame Rate\t\t : 29.97 frame/sec\r\n";
const char* const kGeneralAudio =
    "  ---  Audio Settings  ---\r\n"
    "  Data Rate\t\t : 192 kbits/sec\r\n"
    "  Sampling Frequency\t : 44100 Hz\r\n"
    "  Channel\t\t\t : Stereo\r\n";
const char* const kAdvancedDefault =
    "<Advanced Settings>\r\n"
    "  ---  MPEG1 Parameters  ---\r\n"
    "  Quantizer Matrix\t\t : Natural Image\r\n"
    "  GOP Sequence\t\t : IBBPBBPBBPBBPBBI...\r\n\t\t\t   15, 15, 3\r\n"
    "  VBV Buffer Size\t\t : Auto(40 KBytes)\r\n"
    "  Motion Compensation\t : Half Pel\r\n"
    "  Pel Aspect\t\t : VGA/1:1\r\n"
    "  Audio Pack                             : Padding OFF\r\n"
    "  Forced Intra Frame\t\t : No\r\n"
    "  ---   Image Filter   ---\r\n"
    "  Noise Reduction\t\t : None\r\n"
    "  Video Filte\t\t : None \r\n"
    "  Color Tone Correction\t : PC\r\n"
    "  --- Color Control ---\r\n"
    "  RGB Value                             :0, 0, 0\r\n";
const char* const kSpecialDefault =
    "<Special Processing>\r\n"
    "  --- Crop Processing ---\r\n"
    "  Options\t\t\t : None\r\n"
    "  --- Interlace Processing  ---\r\n"
    "  Options\t\t\t : None\r\n"
    "  --- Resizing ---\r\n"
    "  Options\t\t\t : High-Quality\r\n";

std::string general(const char* format, const char* duration, const char* total) {
    return std::string("<General Settings>\r\n  Output File\t\t : /home/user/clip.mpg\r\n  Output Format\t\t : ") + format +
           "\r\n" + duration + "  Total Data Rate\t\t : " + total + " kbits/sec\r\n";
}

TEST(Summary, TextForEachOutputType) {
    const std::string from = "  Duration\t\t\t : From 1 to 300\r\n";
    const struct {
        int32_t type;
        std::string expected;
    } cases[] = {
        {0, general("MPEG1 Video", from.c_str(), "1600") + kGeneralVideo + kAdvancedDefault + kSpecialDefault},
        {1, general("MPEG1 Audio", "  Duration\t\t\t : All\r\n", "192") + kGeneralAudio},
        {2, general("MPEG1 System", from.c_str(), "1792") + kGeneralVideo + kGeneralAudio + kAdvancedDefault +
                kSpecialDefault},
        {3, general("VideoCD/NTSC Stream", from.c_str(), "1792") + kGeneralVideo + kGeneralAudio + kAdvancedDefault +
                kSpecialDefault},
        {4, general("VideoCD/PAL Stream", from.c_str(), "1792") + kGeneralVideo + kGeneralAudio + kAdvancedDefault +
                kSpecialDefault},
    };
    for (const auto& c : cases) EXPECT_EQ(kv::FormatSummary(baseInfo(c.type)).toStdString(), c.expected) << c.type;
}

TEST(Summary, VideoCdTotalIsTheSumOfBothRates) {
    kv::SummaryInfo s = baseInfo(3);
    s.videoKbps = 1150;
    s.audioKbps = kv::GetAudioBitrate(3, 2) / 1000;
    const std::string text = kv::FormatSummary(s).toStdString();
    EXPECT_NE(text.find("  Total Data Rate\t\t : 1374 kbits/sec\r\n"), std::string::npos);
}

TEST(Summary, AdvancedLinesFollowTheSettings) {
    kv::SummaryInfo s = baseInfo(0);
    s.quantMatrix = 2;
    s.gopPreset = 9;
    s.gopSize = 12;
    s.gopN = 12;
    s.gopM = 3;
    s.vbvManual = 1;
    s.vbvSizeKB = 164;
    s.motionAccuracy = 1;
    s.pelAspect = 4;
    s.audioPadding = 1;
    s.addIntra = 1;
    s.forcedIntraPresent = 1;
    s.noiseReduction = 3;
    s.filterType = 2;
    s.filterLevel = 4;
    s.colourTone = 1;
    s.colourControl = 1;
    s.preset.red = 120;
    s.preset.green = 80;
    s.preset.blue = 100;
    s.rateConversionShown = 1;
    s.rateConversionSync = 1;
    const std::string expected =
        "<Advanced Settings>\r\n"
        "  ---  MPEG1 Parameters  ---\r\n"
        "  Quantizer Matrix\t\t : MPEG1 Standard\r\n"
        "  GOP Sequence\t\t : Custom ( IBBPBBPBBPBBI... )\r\n\t\t\t   12, 12, 3\r\n"
        "  VBV Buffer Size\t\t : 164 KBytes\r\n"
        "  Motion Compensation\t : Full Pel\r\n"
        "  Pel Aspect\t\t : PAL/16:9\r\n"
        "  Audio Pack                             : Padding ON\r\n"
        "  Forced Intra Frame\t\t : Yes\r\n"
        "  ---   Image Filter   ---\r\n"
        "  Noise Reduction\t\t : Strong\r\n"
        "  Video Filte\t\t : Adaptive - Strongest\r\n"
        "  Color Tone Correction\t : TV\r\n"
        "  --- Color Control ---\r\n"
        "  RGB Value                             :20, -20, 0\r\n"
        "  --- Frame Rate Conversion ---\r\n"
        "  Synchronization\t\t : Frame\r\n";
    const std::string text = kv::FormatSummary(s).toStdString();
    EXPECT_NE(text.find(expected + "<Special Processing>"), std::string::npos) << text;
}

TEST(Summary, RateConversionLinesOnlyWhenTheRatesDifferOutsideSystemTypes) {
    const std::string lines = "  --- Frame Rate Conversion ---\r\n  Synchronization\t\t : Frame\r\n";
    const struct {
        int32_t type, material, output, sync;
        bool shown;
        int32_t syncAfter;
    } cases[] = {
        {0, 250000, 299700, 1, true, 1},
        {2, 250000, 299700, 1, false, 0},
        {3, 250000, 299700, 1, false, 0},
        {0, 299700, 299700, 1, false, 1},
        {0, 100000, 100000, 1, false, 0},
        {0, 250000, 150000, 1, true, 1},
    };
    for (const auto& c : cases) {
        kv::SummaryInfo s = baseInfo(c.type);
        kv::SetSummaryRateConversion(s, c.material, c.output, c.sync);
        EXPECT_EQ(s.rateConversionShown, c.shown ? 1 : 0) << c.type << " " << c.material << " " << c.output;
        EXPECT_EQ(s.rateConversionSync, c.syncAfter) << c.type << " " << c.material << " " << c.output;
        EXPECT_EQ(kv::FormatSummary(s).toStdString().find(lines) != std::string::npos, c.shown);
    }
}

TEST(Summary, ForcedIntraNeedsTheFlagAndAList) {
    for (const auto& [flag, present, word] : {std::tuple{1, 0, "No"}, {0, 1, "No"}, {1, 1, "Yes"}}) {
        kv::SummaryInfo s = baseInfo(0);
        s.addIntra = flag;
        s.forcedIntraPresent = present;
        EXPECT_NE(kv::FormatSummary(s).toStdString().find(std::string("  Forced Intra Frame\t\t : ") + word + "\r\n"),
                  std::string::npos);
    }
}

TEST(Summary, CropOptions) {
    const struct {
        int cropping, cut, add;
        std::string lines;
    } cases[] = {
        {0, 1, 1, "  Options\t\t\t : None\r\n"},
        {1, 1, 1,
         "  Options\t\t\t : Add Black and Cut Image\r\n"
         "  Add Black                               : 1, 2, 3, 4 (T,B,L,R)\r\n"
         "  Cut Image                               : 5, 6, 7, 8 (T,B,L,R)\r\n"},
        {1, 1, 0, "  Options\t\t\t : Cut Image\r\n  Cut Image                               : 5, 6, 7, 8 (T,B,L,R)\r\n"},
        {1, 0, 1, "  Options\t\t\t : Add Black\r\n  Add Black                               : 1, 2, 3, 4 (T,B,L,R)\r\n"},
        {1, 0, 0, "  Options\t\t\t : \r\n"},
    };
    for (const auto& c : cases) {
        kv::SummaryInfo s = baseInfo(2);
        s.cropping = c.cropping;
        s.cutOn = c.cut;
        s.addBlackOn = c.add;
        s.addTop = 1, s.addBottom = 2, s.addLeft = 3, s.addRight = 4;
        s.cutTop = 5, s.cutBottom = 6, s.cutLeft = 7, s.cutRight = 8;
        s.interlace = 2;
        s.resize = 1;
        const std::string expected = "<Special Processing>\r\n  --- Crop Processing ---\r\n" + c.lines +
                                     "  --- Interlace Processing  ---\r\n  Options\t\t\t : Use Even Fields\r\n"
                                     "  --- Resizing ---\r\n  Options\t\t\t : High-Speed\r\n";
        const std::string text = kv::FormatSummary(s).toStdString();
        ASSERT_GE(text.size(), expected.size());
        EXPECT_EQ(text.substr(text.size() - expected.size()), expected) << c.cropping << c.cut << c.add;
    }
}

TEST(Summary, IndexesOutsideTheirListsShowNoText) {
    kv::SummaryInfo s = baseInfo(0);
    s.quantMatrix = 3;
    s.gopPreset = -1;
    s.pelAspect = 5;
    s.filterType = 3;
    s.filterLevel = 7;
    s.noiseReduction = -2;
    const std::string text = kv::FormatSummary(s).toStdString();
    EXPECT_NE(text.find("  Quantizer Matrix\t\t : \r\n"), std::string::npos);
    EXPECT_NE(text.find("  GOP Sequence\t\t : \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Pel Aspect\t\t : \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Video Filte\t\t : \r\n"), std::string::npos);
    EXPECT_NE(text.find("  Noise Reduction\t\t : \r\n"), std::string::npos);
    s.outputType = 7;
    EXPECT_NE(kv::FormatSummary(s).toStdString().find("  Output Format\t\t : \r\n"), std::string::npos);
}

TEST(Summary, AudioBitrateAndFrameRateHelpers) {
    const int32_t full[] = {64000, 96000, 128000, 192000, 224000, 384000};
    for (int i = 0; i < 6; ++i) {
        EXPECT_EQ(kv::GetAudioBitrate(1, i), full[i]);
        EXPECT_EQ(kv::GetAudioBitrate(2, i), full[i]);
        EXPECT_EQ(kv::GetAudioBitrate(0, i), 0);
    }
    for (int type : {3, 4}) {
        EXPECT_EQ(kv::GetAudioBitrate(type, 0), 128000);
        EXPECT_EQ(kv::GetAudioBitrate(type, 1), 192000);
        EXPECT_EQ(kv::GetAudioBitrate(type, 2), 224000);
        EXPECT_EQ(kv::GetAudioBitrate(type, 3), 0);
    }
    EXPECT_EQ(kv::GetAudioBitrate(1, 6), 0);
    EXPECT_EQ(kv::GetAudioBitrate(1, -1), 0);
    const std::tuple<int, int, const char*> rates[] = {
        {0, 0, "10"}, {2, 0, "23.976"}, {5, 2, "29.97"}, {8, 0, "59.94"}, {3, 3, "29.97"}, {1, 4, "25"}, {0, 4, "23.976"}};
    for (const auto& [index, type, text] : rates) EXPECT_EQ(kv::FrameRateText(index, type).toStdString(), text);
}

TEST(SummaryEdit, ShowsTheTextReadOnlyInItsFont) {
    kv::CSummaryEdit edit;
    kv::SummaryInfo s = baseInfo(1);
    edit.SetSummary(s);
    EXPECT_TRUE(edit.isReadOnly());
    EXPECT_EQ(edit.SummaryText(), kv::FormatSummary(s));
    EXPECT_FALSE(edit.toPlainText().contains(QLatin1Char('\r')));
    EXPECT_EQ(edit.toPlainText().count(QLatin1Char('\n')), 8);
    EXPECT_EQ(edit.font().pixelSize(), 11);
    EXPECT_EQ(edit.LastSummary().audioKbps, 192);
    EXPECT_EQ(edit.verticalScrollBarPolicy(), Qt::ScrollBarAlwaysOn);
}


// Every value of the shown summary starts in one column, in the box's own font
// and in others: the strings' runs of one, two or three tabs line up only in
// the font they were written for. The texts themselves stay.
TEST(SummaryEdit, ValuesStartInOneColumnWhateverTheFont) {
    kv::SummaryInfo s = baseInfo(2);
    s.rateConversionShown = 1;
    s.colourControl = 1;
    s.cropping = s.cutOn = s.addBlackOn = 1;
    s.cutTop = 8;
    s.addLeft = 16;
    kv::CSummaryEdit edit;
    edit.SetSummary(s);
    edit.resize(600, 400);
    edit.show();
    summarytest::expectOneValueColumn(*edit.document(), "summary box");
    for (const QString& line : kv::FormatSummary(s).split(QStringLiteral("\r\n"), Qt::SkipEmptyParts)) {
        // Each label and each value is shown as the string gives it.
        for (const QString& part : line.split(QRegularExpression(QStringLiteral("[\t ]*:[ ]*|\t+ *")), Qt::SkipEmptyParts))
            EXPECT_TRUE(edit.toPlainText().contains(part.trimmed())) << part.toStdString();
    }
    for (const auto& [family, pixels] : {std::pair{"DejaVu Sans", 13}, std::pair{"DejaVu Serif", 16},
                                         std::pair{"DejaVu Sans Mono", 11}}) {
        QFont font(QString::fromLatin1(family));
        font.setPixelSize(pixels);
        QTextDocument doc;
        kv::LayOutSummary(doc, kv::FormatSummary(s), font);
        summarytest::expectOneValueColumn(doc, family);
    }
}

}  // namespace
