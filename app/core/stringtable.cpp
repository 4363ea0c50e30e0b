/*
 * Keeps the program's texts in one constant array sorted by id and turns them into QStrings,
 * filled in with arguments where asked. A lookup is a binary search; FormatString passes its
 * result to FormatText, which walks the format once, parses one conversion at a time into a Spec
 * and takes the next argument for it. Numbers are converted to a fixed C type and go to snprintf
 * with a rebuilt specification, while text is cut and padded here. The array is built during
 * static initialization and not changed afterwards, so initializers of globals in other source
 * files must not count on it.
 */
#include "core/stringtable.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <limits>

namespace kv {

namespace {

// Kept in ascending id order; StringTable() checks that once.
const std::vector<StringEntry> kTable = {
    // Product and registry names.
    {500, "Quillmark Mirthcraftwork"},
    {501, "MPEG1 Encoder"},
    {502, "2.5"},
    {503, "Quillmark MPEG1 Encoder"},
    {504, "Unknown"},
    {506, "Orrindel.hlp"},
    {507, "No help is installed.\r\n%s was not found beside the program."},

    // Frame-rate lists ("label,value"): full list, VideoCD/NTSC, VideoCD/PAL.
    {1800, "10,10"},
    {1801, "15,15"},
    {1802, "23.976,23.976"},
    {1803, "24,24"},
    {1804, "25,25"},
    {1805, "29.97,29.97"},
    {1806, "30,30"},
    {1807, "50,50"},
    {1808, "59.94,59.94"},
    {1809, "60,60"},
    {1850, "10,10"},
    {1851, "15,15"},
    {1852, "23.976,23.976"},
    {1853, "29.97,29.97"},
    {1900, "23.976,23.976"},
    {1901, "25,25"},

    // Sample rates (Hz), channels (channel code), audio bit rates (kbit/s).
    {2000, "32000,32000"},
    {2001, "44100,44100"},
    {2002, "48000,48000"},
    {2200, "Monaural,0"},
    {2201, "Stereo,4"},
    {2400, "64,64"},
    {2401, "96,96"},
    {2402, "128,128"},
    {2403, "192,192"},
    {2404, "224,224"},
    {2405, "384,384"},

    // File dialog titles.
    {2500, "Open Input Video file"},
    {2501, "Open Input Audio file"},
    {2502, "Open Input file"},
    {2503, "Set Output file name"},
    {2504, "Open Project file"},
    {2505, "Save Project file"},
    {2506, "Open Batch file"},
    {2507, "Save Batch file"},
    {2508, "Save Log file"},

    // Field checks of the main dialog.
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

    // Advanced settings, materials, projects.
    {3100, "Video Data Rate is out of range.(%lu - %lu)"},
    {3101, "VBV Buffer Size is out of range.(%lu - %lu)"},
    {3102, "VBV Buffer Size must be an even number."},
    {3103, "GOP SIZE is out of range. (%lu - %lu)"},
    {3104, "GOP N is out of range.(%lu - %lu)"},
    {3105, "GOP M is out of range.(%lu - %lu)"},
    {3106, "GOP SIZE must be divided by GOP N."},
    {3107, "GOP N must be divided by GOP M."},
    {3108, "In case of 10fps, GOP Sequence is fixed to 15-15-3. \r\n Use 'For 10fps only'."},
    {3109, "In case of 15fps, GOP Sequence is fixed to 30-30-2. \r\n Use 'For 15fps only'."},
    {3110, "GOP Sequence is fixed to 30-30-2(For 15fps only)."},
    {3111, "GOP Sequence is fixed to 15-15-3(For 10fps only)."},
    {3112, "Opening %s failed."},
    {3113, "No codec exists for %s."},
    {3114, "No video data in %s."},
    {3115, "No audio data in %s."},
    {3116, "%s is not a project file of this software."},
    {3117, "Duration is longer than the input material. \r\n Changed to the duration of input material."},
    {3118, "Can not set NULL strings for a setting name. \r\n\nSet again, please.\r\n\nDisregard the difference between uppercase and lowercase letters."},
    {3119, "There is the same setting name existing. \r\n\nSet again, please."},
    {3120, "Valid value for RGB setting from -20 to 20."},
    {3121, "Invalid value."},
    {3122, "Set a video material file."},

    // Intra Frame Setting.
    {3200, "Intra Frame number is out of range (%lu - %lu)."},
    {3201, "In case of 10fps, Intra Frame number must be 3N+2(N>0)."},
    {3202, "In case of 15fps, Intra Frame number must be 2N+1(N>0)."},

    // Encode results.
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

    // Batch summary.
    {3350, "Batch file encoding completed."},
    {3351, "Batch file encoding aborted."},
    {3352, "Several error occurred while batch file encoding. \r\n Check your log file if created."},

    // Output-file checks.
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

    // Batch questions.
    {3500, "This output file name is used in other project file. \r\n Continue anyway? \r\nOutput File: %s \r\n Project File: %s"},
    {3501, "\r\n     %s"},
    {3502, "%s in Project %s already exist. \r\n Overwrite anyway?"},
    {3503, "Failed to create Log File %s. \r\n Continue encoding without creating Log File."},
    {3504, "Abort encoding?"},
    {3505, "\"Merge to one file\" selected. \r\nAll of the settings in Top project file apply for all projects. \r\n\"Forced Intra Frame\" ignored."},
    {3506, "Can not use the same file name for a material file and an output file.\r\n Project File: %s"},
    {3616, "Destination device is write-protected."},
    {3617, "Destination device is write-protected."},

    // Special processing.
    {3638, "Valid values for cropping (Cut Image) must be less than the material file size. \n\n\"Cropping\" ignored."},
    {3639, "Valid values for cropping (Add Black) must be less than the material file size. \n\n\"Cropping\" ignored."},
    {3640, "[Height(%d)] - [Bottom Value(%d)] = %d Set a smaller value than this."},
    {3641, "[Height(%d)] - [Top Value(%d)] = %d Set a smaller value than this."},
    {3642, "[Width(%d)] - [Right Value(%d)] = %d Set a smaller value than this."},
    {3643, "[Width(%d)] - [Left Value(%d)] = %d Set a smaller value than this."},
    {3644, "\"Add Black\" size must be less than %d."},

    {3900, "Too many files selected. \r\n Reduce selected files."},
    {3999, "Fatal error occurred."},

    // Fonts of the question box, the summary and the summary popup.
    {4000, "MS Sans Serif"},
    {4001, "8"},
    {4050, "MS Sans Serif"},
    {4051, "8"},

    // Settings summary and project summary.
    {4052, "<Material File>\r\n"},
    {4053, "  Video File\t\t : %s\r\n"},
    {4054, "  Audio File\t\t : %s\r\n"},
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
    {4116, " "},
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
    {4138, "Add Black"},
    {4139, "Cut Image"},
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
    {4160, " and "},
    {4161, "  Add Black                               : %d, %d, %d, %d (T,B,L,R)\r\n"},
    {4162, "  Cut Image                               : %d, %d, %d, %d (T,B,L,R)\r\n"},
    {4500, "  Duration\t\t : From %ld to %ld\r\n"},
    {4501, "  Duration\t\t : All\r\n"},
    {4502, "  Total Data Rate\t : %ld kbits/sec\r\n"},
    {4503, "  Channel\t\t : %s\r\n"},
    {4504, "  Options\t\t : %s\r\n"},
    {4505, "  Options\t\t : %s\r\n"},
    {4506, "  Options\t\t : %s\r\n"},
    {4507, "  Quantizer Matrix\t : %s\r\n"},
    {4508, "  GOP Sequence\t : %s\r\n\t\t\t   %d, %d, %d\r\n"},
    {4509, "  VBV Buffer Size\t : %s\r\n"},
    {4510, "  Forced Intra Frame\t : %s\r\n"},
    {4511, "  Noise Reduction\t : %s\r\n"},

    // Now Encoding dialog.
    {5000, "%d hour %d min %d sec"},
    {5001, "%d min %d sec"},
    {5002, "less than one minute..."},
    {5003, "Now Initializing..."},
    {5004, "Now Encoding..."},
    {5005, "Now Closing..."},
    {5010, "Done"},
    {5011, "Abort"},
    {5012, "Error"},

    // Program title, players, presets, preview layout.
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
};

// Binary search, so it depends on the ascending ids of kTable: a new entry must go in at its
// sorted place or lookups can miss it and its neighbours. The pointer leads into kTable and stays
// good while the program runs.
const StringEntry* findEntry(int id) {
    auto it = std::lower_bound(kTable.begin(), kTable.end(), id,
                               [](const StringEntry& e, int key) { return e.id < key; });
    // lower_bound gives the first entry whose id is not below the wanted one, so a gap has to be
    // told from a hit: 505 lands on 506 and yields null. The end test comes first because an id
    // above the last entry leaves nothing to dereference.
    if (it == kTable.end() || it->id != id) return nullptr;
    return &*it;
}

// One conversion specification, parsed from the format.
struct Spec {
    // Flag characters in the order written, repeats included; cSpec copies them unchanged.
    std::string flags;
    // -1 means that no width was written, which makes cSpec leave it out.
    int width = -1;
    // -1 means no precision, which differs from 0: "%.0f" and "%.f" both give 0 and print no
    // decimals, while "%f" falls back to the C default of six.
    int precision = -1;
    // Only 'h' changes a result. 'l' is accepted and then has no effect, since a numeric argument
    // is a 32-bit word either way.
    char length = 0;   // 'h', 'l' or 0
    char conv = 0;
};

// Reads the same 32 bits as two's complement: 0xFFFFFFFF becomes -1. It undoes the cast that
// FmtArg applies to an int32_t.
int32_t wordToSigned(uint32_t w) { return static_cast<int32_t>(w); }

// A double as a 32-bit signed number, saturated, 0 for NaN.
int32_t realToSigned(double d) {
    // NaN has to be caught first: it fails both range comparisons below and would reach the cast,
    // which is undefined for it.
    if (std::isnan(d)) return 0;
    // Both limits are exact in a double. Converting a value beyond the range of int32_t is
    // undefined in C++, so the limits are returned before the cast.
    if (d >= 2147483647.0) return std::numeric_limits<int32_t>::max();
    if (d <= -2147483648.0) return std::numeric_limits<int32_t>::min();
    // The cast drops the fraction toward zero: 29.97 gives 29 and -2.9 gives -2.
    return static_cast<int32_t>(d);
}

// Rebuilds a C specification from the parsed parts, leaving out the length letter: "%05ld" becomes
// "%05d". The callers pass int, unsigned or double, and an 'l' kept here would make snprintf read
// a long, which is wider than int on some platforms.
std::string cSpec(const Spec& s, const char* conv) {
    std::string out = "%" + s.flags;
    if (s.width >= 0) out += std::to_string(s.width);
    if (s.precision >= 0) out += "." + std::to_string(s.precision);
    out += conv;
    return out;
}

// Formats one 32-bit word for an integer or character conversion. FormatText caps width and
// precision at 400, so even 400 digits with a sign or an "0x" prefix fit into the 512-byte buffer;
// raising that cap means enlarging the buffer too.
std::string formatWord(const Spec& s, uint32_t word) {
    char buf[512];
    std::string spec;
    switch (s.conv) {
    case 'd': case 'i':
        spec = cSpec(s, "d");
        // With 'h' only the low 16 bits count, as signed here and unsigned in the branch below:
        // 65535 prints as -1 for %hd and as 65535 for %hu.
        if (s.length == 'h') std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(static_cast<int16_t>(word)));
        else std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(wordToSigned(word)));
        break;
    case 'u': case 'x': case 'X': {
        // The conversion letter is turned into a C string because cSpec appends text; the second
        // element is its terminator.
        const char conv[2] = {s.conv, 0};
        spec = cSpec(s, conv);
        unsigned v = s.length == 'h' ? static_cast<unsigned>(static_cast<uint16_t>(word)) : static_cast<unsigned>(word);
        std::snprintf(buf, sizeof buf, spec.c_str(), v);
        break;
    }
    case 'c':
        spec = cSpec(s, "c");
        // Only the low byte is used. For a word of 0, which is also what a missing argument gives,
        // snprintf stores a NUL where the character would be and the returned string ends before
        // it.
        std::snprintf(buf, sizeof buf, spec.c_str(), static_cast<int>(static_cast<unsigned char>(word)));
        break;
    default:
        // Makes the buffer an empty C string, so that the return below does not read uninitialized
        // memory if a new caller sends another conversion letter.
        buf[0] = 0;
    }
    return buf;
}

std::string formatReal(const Spec& s, double d) {
    char buf[512];
    const char conv[2] = {s.conv, 0};
    std::string spec = cSpec(s, conv);
    std::snprintf(buf, sizeof buf, spec.c_str(), d);
    return buf;
}

// Applies width and precision to %s directly on the QString. Long paths are therefore not bound by
// the 512-byte buffers of the number formatters, and both limits count UTF-16 units instead of
// UTF-8 bytes.
QString padText(const Spec& s, QString text) {
    // Cutting comes before padding, as in C: "%5.2s" with "abc" first becomes "ab" and then gets
    // three leading blanks. The other order would count characters that are about to be dropped.
    if (s.precision >= 0 && text.size() > s.precision) text.truncate(s.precision);
    if (s.width > text.size()) {
        QString pad(s.width - text.size(), QLatin1Char(' '));
        // '-' is the only flag that matters for text; with '0' the fill is still blanks.
        text = s.flags.find('-') != std::string::npos ? text + pad : pad + text;
    }
    return text;
}

}  // namespace

// Decodes the UTF-8 text anew on each call. An unknown id gives a null QString and no error, so a
// caller that must tell a missing id from an empty text asks HasString.
QString LoadString(int id) {
    const StringEntry* e = findEntry(id);
    return e ? QString::fromUtf8(e->text) : QString();
}

bool HasString(int id) { return findEntry(id) != nullptr; }

// Hands out the table itself and not a copy, so references and entry pointers taken from it stay
// good while the program runs.
const std::vector<StringEntry>& StringTable() { return kTable; }

QString FormatText(const QString& format, std::initializer_list<FmtArg> args) {
    // The explicit vector is needed to select the other overload; passing args on as it is would
    // call this function again without end.
    return FormatText(format, std::vector<FmtArg>(args));
}

QString FormatText(const QString& format, const std::vector<FmtArg>& args) {
    QString out;
    // Index of the next unused argument. Only conversions that call take() move it, so "%%" and
    // unknown conversions leave the arguments in step with the rest of the format.
    size_t next = 0;
    const int n = format.size();
    int i = 0;
    while (i < n) {
        QChar c = format[i];
        if (c != QLatin1Char('%')) {
            out += c;
            ++i;
            continue;
        }
        // Remembers where the '%' stands, so that an unfinished or unknown specification can be
        // copied exactly as written.
        const int start = i++;
        // The parts are read in C order: flags, width, precision, length, conversion letter. A '*'
        // is not read as a width: "%*d" copies "%*" as an unknown conversion, takes no argument
        // and leaves "d" as plain text.
        Spec s;
        while (i < n && QStringLiteral("-+ 0#").contains(format[i])) s.flags += char(format[i++].unicode());
        // Widths and precisions are bounded so that the C formatter's buffer
        // always holds the result.
        auto readNumber = [&](int& value) {
            // Starting from 0 replaces the -1 of "not given", so a '.' without digits means
            // precision 0.
            value = 0;
            while (i < n && format[i].isDigit()) {
                // The cap is applied after each digit, which keeps the product far from overflow
                // while the remaining digits are still consumed: "%99999d" goes 9, 99, 400, 400,
                // 400 and ends as width 400.
                value = std::min(value * 10 + format[i].digitValue(), 400);
                ++i;
            }
        };
        // The digit test keeps width at -1 when none is written; calling readNumber regardless
        // would set it to 0.
        if (i < n && format[i].isDigit()) readNumber(s.width);
        if (i < n && format[i] == QLatin1Char('.')) {
            ++i;
            readNumber(s.precision);
        }
        // Takes a single length letter. In "%lld" the second 'l' therefore becomes the conversion
        // letter, so "%ll" is copied as unknown and "d" follows as plain text.
        if (i < n && (format[i] == QLatin1Char('l') || format[i] == QLatin1Char('h'))) s.length = char(format[i++].unicode());
        // The format ended inside a specification, as in "100%" or "%5". The tail from the '%' on
        // is kept as text, and there is no character left to read as a conversion letter.
        if (i >= n) {
            out += format.mid(start);
            break;
        }
        s.conv = char(format[i].unicode());
        ++i;
        // Tested after flags and width, so "%5%" also gives a single unpadded '%'.
        if (s.conv == '%') {
            out += QLatin1Char('%');
            continue;
        }
        const FmtArg* arg = nullptr;
        auto take = [&]() {
            // Null once the arguments run out; the cases below then keep their zero or empty start
            // value. The pointer leads into args and is used only within this pass of the loop.
            arg = next < args.size() ? &args[next] : nullptr;
            ++next;
        };
        switch (s.conv) {
        case 'd': case 'i': case 'u': case 'x': case 'X': case 'c': {
            take();
            // Stays 0 for a text or missing argument. A real goes through realToSigned even for
            // the unsigned conversions, so -1.0 shows as 4294967295 with %u.
            uint32_t word = 0;
            if (arg && arg->kind() == FmtArg::Kind::Word) word = arg->word();
            else if (arg && arg->kind() == FmtArg::Kind::Real) word = static_cast<uint32_t>(realToSigned(arg->real()));
            out += QString::fromStdString(formatWord(s, word));
            break;
        }
        case 'g': case 'G': case 'f': case 'e': case 'E': {
            take();
            // A word is taken as signed here whatever type the argument was built from, so the
            // uint32_t 4294967295 formats as -1.
            double d = 0.0;
            if (arg && arg->kind() == FmtArg::Kind::Real) d = arg->real();
            else if (arg && arg->kind() == FmtArg::Kind::Word) d = wordToSigned(arg->word());
            out += QString::fromStdString(formatReal(s, d));
            break;
        }
        case 's': {
            take();
            // A real given for %s is formatted with a plain %g, hence six significant digits:
            // 1234567.0 becomes "1.23457e+06". Width and precision are applied to the finished
            // text afterwards.
            QString text;
            if (arg && arg->kind() == FmtArg::Kind::Text) text = arg->text();
            else if (arg && arg->kind() == FmtArg::Kind::Word) text = QString::number(wordToSigned(arg->word()));
            else if (arg && arg->kind() == FmtArg::Kind::Real) text = QString::fromStdString(formatReal(Spec{{}, -1, -1, 0, 'g'}, arg->real()));
            // The text is appended to the result and not scanned again, so a '%' in a file name
            // stays an ordinary character.
            out += padText(s, text);
            break;
        }
        default:
            // Copies from the '%' through the conversion letter. No argument is taken, so the next
            // known conversion gets the one that might have been meant for this.
            out += format.mid(start, i - start);
        }
    }
    return out;
}

// With id 3001 and the arguments 1 and 100 this gives "End Frame number must be between 1 and 100
// .". An unknown id gives an empty format and so an empty result, whatever the arguments are.
QString FormatString(int id, std::initializer_list<FmtArg> args) {
    return FormatText(LoadString(id), args);
}

// Takes 64 bits, more than the word of a FmtArg can hold; the result can be passed on as a text
// argument for a %s, such as those in entry 3311.
QString GroupThousands(uint64_t value) {
    std::string digits = std::to_string(value);
    std::string out;
    const int len = static_cast<int>(digits.size());
    for (int k = 0; k < len; ++k) {
        // A comma goes before a digit when the number of digits still to come, itself included, is
        // a multiple of three. For 1234567 that is k = 1 and k = 4; the k > 0 test keeps 123456
        // from starting with a comma.
        if (k > 0 && (len - k) % 3 == 0) out += ',';
        out += digits[k];
    }
    return QString::fromStdString(out);
}

}  // namespace kv
