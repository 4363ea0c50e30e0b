// The string table holds every text the windows quote, word for word, and
// the formatter prints each of them as a C formatter with 32-bit arguments
// would.
#include "core/stringtable.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <cctype>
#include <string>
#include <vector>

namespace {

struct Expected {
    int id;
    const char* text;
};

// The texts as the windows quote them.
const Expected kExpected[] = {
    {500, "Quillmark Mirthcraftwork"},
    {503, "Quillmark MPEG1 Encoder"},
    {504, "Unknown"},
    {506, "Orrindel.hlp"},
    {2500, "Open Input Video file"},
    {2501, "Open Input Audio file"},
    {2502, "Open Input file"},
    {2503, "Set Output file name"},
    {2504, "Open Project file"},
    {2505, "Save Project file"},
    {3000, "Start Frame number must be between %ld and %ld ."},
    {3001, "End Frame number must be between %ld and %ld ."},
    {3002, "Start Frame number must be smaller than End Frame number."},
    {3003, "Video Frame Size is out of range.(%lu - %lu)"},
    {3004, "Video Width and Height must be multiples of 16."},
    {3006, "Current VBV Buffer Size is too small. \r\n Minimum size %u KBytes has been set."},
    {3007, "Current VBV Buffer Size is too large. \r\n Maximum size %u KBytes has been set."},
    {3008, "Video Width and Height is out of range (%lu - %lu)."},
    {3009, "Video Width and Height must be multiples of 16."},
    {3010, "Video Width is out of range (%lu - %lu)."},
    {3011, "Video Width must be multiples of 16."},
    {3013, "Video Height is out of range (%lu - %lu)."},
    {3014, "Video Height must be multiples of 16."},
    {3050, "Set Output File."},
    {3051, "Set Input Video Material File."},
    {3053, "Set Input Audio Material File."},
    {3055, "Video Width or Height became negative size by Crop Processing."},
    {3056, "Can not use the same file name for a material file and an output file."},
    {3100, "Video Data Rate is out of range.(%lu - %lu)"},
    {3110, "GOP Sequence is fixed to 30-30-2(For 15fps only)."},
    {3111, "GOP Sequence is fixed to 15-15-3(For 10fps only)."},
    {3112, "Opening %s failed."},
    {3113, "No codec exists for %s."},
    {3114, "No video data in %s."},
    {3115, "No audio data in %s."},
    {3116, "%s is not a project file of this software."},
    {3117, "Duration is longer than the input material. \r\n Changed to the duration of input material."},
    {3122, "Set a video material file."},
    {3300, "Encoding completed."},
    {3301, "Encoding aborted."},
    {3302, "Fatal error occurred."},
    {3303, "There is no disk space."},
    {3304, "There is no memory space."},
    {3305, "Video Data Rate or VBV Buffer Size is too small."},
    {3306, "Necessary ActiveX Controls are not installed correctly."},
    {3307, "Failed to initialize AVI Libraries."},
    {3308, "Can not get a frame data from a material file.\r\nEncoding aborted."},
    {3309, "Appropriate Libraries are not installed correctly."},
    {3310, "Necessary codecs(driver) not found."},
    {3311, "There is no disk space. \r\n Delete unnecessary files, then press 'Retry' button. \r\n\r\n Free Space: %s Bytes, Necessary Space: %s Bytes"},
    {3312, "There is no disk space. \r\n Delete unnecessary files."},
    {3400, "%s already exists. \r\n Overwrite anyway?"},
    {3401, "%s not exists."},
    {3402, "Can not create %s."},
    {3403, "Path name to %s is incorrect."},
    {3404, "Can not create %s. \r\n Close unnecessary files."},
    {3405, "Denied to access %s. \r\n Check the file attribute."},
    {3406, "%s is the read only device."},
    {3407, "%s is write-protected."},
    {3408, "Too many files to write in %s."},
    {3409, "Can not access %s."},
    {3410, "%s is already used in other application."},
    {3411, "There is no disk space to write in %s."},
    {3412, "Fatal error occurred. Can not create %s."},
    {3413, "%s not exists. \r\n Create anyway?"},
    {3501, "\r\n     %s"},
    {3506, "Can not use the same file name for a material file and an output file.\r\n Project File: %s"},
    {3641, "[Height(%d)] - [Top Value(%d)] = %d Set a smaller value than this."},
    {3642, "[Width(%d)] - [Right Value(%d)] = %d Set a smaller value than this."},
    {3643, "[Width(%d)] - [Left Value(%d)] = %d Set a smaller value than this."},
    {3999, "Fatal error occurred."},
    {4000, "MS Sans Serif"},
    {4001, "8"},
    {4050, "MS Sans Serif"},
    {4051, "8"},
    {4055, "  Output File\t\t : %s\r\n"},
    {4056, "<General Settings>\r\n"},
    {4057, "  Output Format\t\t : %s\r\n"},
    {4058, "MPEG1 Video"},
    {4059, "MPEG1 Audio"},
    {4060, "MPEG1 System"},
    {4061, "VideoCD/NTSC Stream"},
    {4062, "VideoCD/PAL Stream"},
    {4063, "  Duration\t\t\t : From %ld to %ld\r\n"},
    {4064, "  Duration\t\t\t : All\r\n"},
    {4065, "  Total Data Rate\t\t : %ld kbits/sec\r\n"},
    {4066, "  ---   Video Settings  ---\r\n"},
    {4067, "  Data Rate\t\t : %ld kbits/sec\r\n"},
    {4068, "  Frame Rate\t\t : %s frame/sec\r\n"},
    {4069, "  Image Size\t\t : %d pixel X %d pixel\r\n"},
    {4070, "  ---  Audio Settings  ---\r\n"},
    {4071, "  Data Rate\t\t : %ld kbits/sec\r\n"},
    {4072, "  Sampling Frequency\t : %ld Hz\r\n"},
    {4073, "  Channel\t\t\t : %s\r\n"},
    {4074, "<Advanced Settings>\r\n"},
    {4075, "  ---  MPEG1 Parameters  ---\r\n"},
    {4076, "  Quantizer Matrix\t\t : %s\r\n"},
    {4077, "Natural Image"},
    {4078, "CG/Animation"},
    {4079, "MPEG1 Standard"},
    {4080, "  GOP Sequence\t\t : %s\r\n\t\t\t   %d, %d, %d\r\n"},
    {4081, "IBBPBBPBBPBBPBBI..."},
    {4082, "IPPPPPPPPPPPPPPI..."},
    {4083, "IBBPBBPBBPBBI..."},
    {4084, "IPPPPPPPPPPPI..."},
    {4085, "IBBI..."},
    {4086, "IPPI..."},
    {4087, "I frames only"},
    {4088, "For 10fps only"},
    {4089, "For 15fps only"},
    {4090, "Custom ( %s )"},
    {4091, "  VBV Buffer Size\t\t : %s\r\n"},
    {4092, "Auto(%ld KBytes)"},
    {4093, "%ld KBytes"},
    {4094, "  Motion Compensation\t : %s\r\n"},
    {4095, "Half Pel"},
    {4096, "Full Pel"},
    {4097, "  Pel Aspect\t\t : %s\r\n"},
    {4098, "VGA/1:1"},
    {4099, "NTSC/4:3"},
    {4100, "NTSC/16:9"},
    {4101, "PAL/4:3"},
    {4102, "PAL/16:9"},
    {4103, "  Forced Intra Frame\t\t : %s\r\n"},
    {4104, "Yes"},
    {4105, "No"},
    {4106, "  ---   Image Filter   ---\r\n"},
    {4107, "  Noise Reduction\t\t : %s\r\n"},
    {4108, "None"},
    {4109, "Weak"},
    {4110, "Medium"},
    {4111, "Strong"},
    {4112, "  Video Filte\t\t : %s\r\n"},
    {4113, "None"},
    {4114, "Fixed - "},
    {4115, "Adaptive - "},
    {4117, "Weakest"},
    {4118, "Weak"},
    {4119, "Medium"},
    {4120, "Strong"},
    {4121, "Strongest"},
    {4122, "  Color Tone Correction\t : %s\r\n"},
    {4123, "PC"},
    {4124, "TV"},
    {4125, "  --- Frame Rate Conversion ---\r\n"},
    {4126, "  Synchronization\t\t : %s\r\n"},
    {4127, "Time"},
    {4128, "Frame"},
    {4134, "<Special Processing>\r\n"},
    {4135, "  --- Crop Processing ---\r\n"},
    {4136, "  Options\t\t\t : %s\r\n"},
    {4137, "None"},
    {4142, "  --- Interlace Processing  ---\r\n"},
    {4143, "  Options\t\t\t : %s\r\n"},
    {4144, "None"},
    {4145, "Use Odd Fields"},
    {4146, "Use Even Fields"},
    {4147, "  --- Resizing ---\r\n"},
    {4148, "  Options\t\t\t : %s\r\n"},
    {4149, "High-Quality"},
    {4150, "High-Speed"},
    {4155, "  Audio Pack                             : %s\r\n"},
    {4156, "Padding ON"},
    {4157, "Padding OFF"},
    {4158, "  --- Color Control ---\r\n"},
    {4159, "  RGB Value                             :%d, %d, %d\r\n"},
    {4161, "  Add Black                               : %d, %d, %d, %d (T,B,L,R)\r\n"},
    {4162, "  Cut Image                               : %d, %d, %d, %d (T,B,L,R)\r\n"},
    {4501, "  Duration\t\t : All\r\n"},
    {5000, "%d hour %d min %d sec"},
    {5001, "%d min %d sec"},
    {5002, "less than one minute..."},
    {5003, "Now Initializing..."},
    {5004, "Now Encoding..."},
    {5005, "Now Closing..."},
    {5010, "Done"},
    {5011, "Abort"},
    {5012, "Error"},
    {57344, "DOVIZIZ1"},
    {57345, "The maximum numbers of file to display is %d. Close unnecessary files."},
    {57346, "User Setting"},
    {57347, "160"},
    {57348, "100"},
    {57349, "95"},
    {57350, "192"},
    {57351, "160"},
    {57352, "100"},
    {57353, "264"},
    {57354, "192"},
    {57355, "160"},
    {57356, "100"},
    {57357, "25"},
    {57358, "95"},
    {57359, "412"},
    {57360, "160"},
    {57361, "100"},
    {57362, "Unknown "},
    {57363, "85"},
    {57364, "240"},
    {57365, "245"},
    {57366, "240"},
    {57367, "85"},
    {57368, "490"},
    // Texts quoted in parts or by description.
    {501, "MPEG1 Encoder"},
    {502, "2.5"},
    {3505, "\"Merge to one file\" selected. \r\nAll of the settings in Top project file apply for all projects. \r\n\"Forced Intra Frame\" ignored."},
    {3638, "Valid values for cropping (Cut Image) must be less than the material file size. \n\n\"Cropping\" ignored."},
    {3639, "Valid values for cropping (Add Black) must be less than the material file size. \n\n\"Cropping\" ignored."},
    {3644, "\"Add Black\" size must be less than %d."},
    {4116, " "},
};

// Value lists: the label is the item text, the number after the comma the
// item data that the windows read.
struct ExpectedRange {
    int firstId;
    std::vector<std::pair<std::string, int>> items;
};

const ExpectedRange kRanges[] = {
    {1800, {{"10", 10}, {"15", 15}, {"23.976", 23}, {"24", 24}, {"25", 25}, {"29.97", 29}, {"30", 30}, {"50", 50},
            {"59.94", 59}, {"60", 60}}},
    {1850, {{"10", 10}, {"15", 15}, {"23.976", 23}, {"29.97", 29}}},
    {1900, {{"23.976", 23}, {"25", 25}}},
    {2000, {{"32000", 32000}, {"44100", 44100}, {"48000", 48000}}},
    {2200, {{"Monaural", 0}, {"Stereo", 4}}},
    {2400, {{"64", 64}, {"96", 96}, {"128", 128}, {"192", 192}, {"224", 224}, {"384", 384}}},
};

TEST(StringTable, EveryQuotedTextExistsWordForWord) {
    for (const Expected& e : kExpected) {
        SCOPED_TRACE(e.id);
        ASSERT_TRUE(kv::HasString(e.id));
        EXPECT_EQ(kv::LoadString(e.id).toStdString(), std::string(e.text));
    }
}

TEST(StringTable, ValueListsCarryTheirLabelsAndData) {
    for (const ExpectedRange& r : kRanges) {
        for (size_t k = 0; k < r.items.size(); ++k) {
            const int id = r.firstId + static_cast<int>(k);
            SCOPED_TRACE(id);
            const std::string text = kv::LoadString(id).toStdString();
            const size_t comma = text.find(',');
            ASSERT_NE(comma, std::string::npos);
            EXPECT_EQ(text.substr(0, comma), r.items[k].first);
            EXPECT_EQ(std::atoi(text.c_str() + comma + 1), r.items[k].second);
        }
        EXPECT_FALSE(kv::HasString(r.firstId + static_cast<int>(r.items.size())));
    }
}

TEST(StringTable, IdsAreUniqueAndSortedAndUnknownIdsAreEmpty) {
    const auto& table = kv::StringTable();
    for (size_t k = 1; k < table.size(); ++k) EXPECT_LT(table[k - 1].id, table[k].id);
    EXPECT_FALSE(kv::HasString(3012));
    EXPECT_TRUE(kv::LoadString(3012).isEmpty());
    EXPECT_TRUE(kv::LoadString(-1).isEmpty());
}

// The conversions of a format: (position, length, conversion letter).
struct Conversion {
    size_t pos, len;
    char conv;
};

std::vector<Conversion> conversions(const std::string& f) {
    std::vector<Conversion> out;
    for (size_t i = 0; i < f.size(); ++i) {
        if (f[i] != '%') continue;
        size_t j = i + 1;
        while (j < f.size() && std::string("-+ 0#").find(f[j]) != std::string::npos) ++j;
        while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        if (j < f.size() && f[j] == '.') {
            ++j;
            while (j < f.size() && std::isdigit(static_cast<unsigned char>(f[j]))) ++j;
        }
        if (j < f.size() && (f[j] == 'l' || f[j] == 'h')) ++j;
        if (j < f.size() && std::string("diuxXsgc%").find(f[j]) != std::string::npos) {
            out.push_back({i, j + 1 - i, f[j]});
            i = j;
        }
    }
    return out;
}

// The reference: the C formatter with each conversion's 32-bit argument of
// the matching C type (a "%ld" is printed as "%d" of an int, which is what a
// 32-bit long is).
std::string reference(const std::string& format, int32_t number, const char* text, double real) {
    std::string out;
    size_t pos = 0;
    for (const Conversion& c : conversions(format)) {
        out += format.substr(pos, c.pos - pos);
        pos = c.pos + c.len;
        std::string spec = format.substr(c.pos, c.len);
        if (spec.size() >= 2 && (spec[spec.size() - 2] == 'l' || spec[spec.size() - 2] == 'h'))
            spec.erase(spec.size() - 2, 1);
        char buf[256];
        if (c.conv == '%') std::snprintf(buf, sizeof buf, "%%");
        else if (c.conv == 's') std::snprintf(buf, sizeof buf, spec.c_str(), text);
        else if (c.conv == 'g') std::snprintf(buf, sizeof buf, spec.c_str(), real);
        else if (c.conv == 'u' || c.conv == 'x' || c.conv == 'X')
            std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<unsigned>(number));
        else std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(number));
        out += buf;
    }
    return out + format.substr(pos);
}

TEST(StringFormatter, EveryTableTextFormatsLikeTheCFormatter) {
    int formats = 0;
    for (const kv::StringEntry& e : kv::StringTable()) {
        const std::string format = e.text;
        SCOPED_TRACE(e.id);
        std::vector<Conversion> convs = conversions(format);
        if (!convs.empty()) ++formats;
        for (int32_t number : {0, 7, -1, 2147483647, static_cast<int32_t>(0x80000000u)}) {
            std::vector<kv::FmtArg> args;
            for (const Conversion& c : convs) {
                if (c.conv == '%') continue;
                if (c.conv == 's') args.emplace_back("C:\\Movies\\clip.avi");
                else if (c.conv == 'g') args.emplace_back(29.97);
                else args.emplace_back(number);
            }
            EXPECT_EQ(kv::FormatText(kv::LoadString(e.id), args).toStdString(),
                      reference(format, number, "C:\\Movies\\clip.avi", 29.97));
        }
    }
    EXPECT_GT(formats, 60);   // the table's formats were all seen
}

TEST(StringFormatter, ThirtyTwoBitConversions) {
    struct Case {
        const char* format;
        std::vector<kv::FmtArg> args;
        const char* expected;
    };
    const std::vector<Case> cases = {
        {"%ld and %ld", {int32_t(-5), int32_t(2147483647)}, "-5 and 2147483647"},
        {"%lu", {uint32_t(4294967295u)}, "4294967295"},
        {"%lu", {int32_t(-1)}, "4294967295"},
        {"%ld", {uint32_t(4294967295u)}, "-1"},
        {"%u KBytes", {uint32_t(164)}, "164 KBytes"},
        {"100%% of %d", {int32_t(3)}, "100% of 3"},
        {"%s%d", {"User Setting", int32_t(10)}, "User Setting10"},
        {"%g", {29.97}, "29.97"},
        {"%g", {299700 * 0.0001}, "29.97"},
        {"%g", {10.0}, "10"},
        {"%g", {23.976}, "23.976"},
        {"%5d|%-4s|", {int32_t(42), "ab"}, "   42|ab  |"},
        // Arguments that do not match: never read what was not given.
        {"%d %s %lu", {}, "0  0"},
        {"%d", {"text"}, "0"},
        {"%s", {int32_t(-12)}, "-12"},
        {"trailing %", {}, "trailing %"},
        {"%q stays", {}, "%q stays"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format);
        EXPECT_EQ(kv::FormatText(QString::fromUtf8(c.format), c.args).toStdString(), c.expected);
    }
}

TEST(StringFormatter, FormatStringFillsATableText) {
    EXPECT_EQ(kv::FormatString(3000, {int32_t(1), int32_t(2147483646)}).toStdString(),
              "Start Frame number must be between 1 and 2147483646 .");
    EXPECT_EQ(kv::FormatString(3311, {kv::GroupThousands(1234567), kv::GroupThousands(999)}).toStdString(),
              "There is no disk space. \r\n Delete unnecessary files, then press 'Retry' button. \r\n\r\n Free Space: "
              "1,234,567 Bytes, Necessary Space: 999 Bytes");
}

TEST(StringFormatter, ThousandsGrouping) {
    const std::vector<std::pair<uint64_t, const char*>> cases = {
        {0, "0"}, {999, "999"}, {1000, "1,000"}, {123456, "123,456"}, {1234567, "1,234,567"},
        {18446744073709551615ull, "18,446,744,073,709,551,615"}};
    for (const auto& [value, text] : cases) EXPECT_EQ(kv::GroupThousands(value).toStdString(), text);
}

}  // namespace
