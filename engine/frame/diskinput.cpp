#include "frame/diskinput.h"
#include "audio/audio_rates.h"

#include <cctype>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/cinema.h"
#include "frame/config.h"
#include "frame/file.h"
#include "frame/interface_state.h"
#include "frame/log.h"
#include "frame/picture_rate.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "kernels/kernels.h"
#include "platform/posix_file.h"

namespace {

constexpr uint32_t kYuvFileMagic = 0x1234abcd;
constexpr int kYuvHeaderBytes = 28;
constexpr int32_t kMaxDimension = 16384;  // larger planes are no picture
constexpr int kBitmapHeaderBytes = 40;
constexpr int kCinemaSets = 6;
constexpr int kPatternWidthDigits = 3;  // a name is at most 259 characters

// ---- module state: everything belongs to the 'I' thread ----

struct CinemaState {
    bool ready = false;
    Image* y[kCinemaSets] = {};
    Image* u[kCinemaSets] = {};
    Image* v[kCinemaSets] = {};
    int sequence = 0;        // next entry of the sequence list
    int picturesLeft = 0;    // input pictures of the current sequence not yet read
    int outputsLeft = 0;     // plan pictures of the current sequence not yet handed out
    int inputIndex = 0;      // run-wide number of the next input picture
    bool kept = false;       // set 5 starts the next group
    int selected[5] = {};
    int selectedCount = 0;
    int nextSelected = 0;
    int lastSet = -1;        // set of the picture handed out last
    int handedOut = 0;       // pictures handed out in the run
    CinemaConvState conv{};
};

struct DiskInputState {
    int pcmFile = kInvalidFile;
    int64_t pcmPassBytes = 0;  // bytes read since the PCM file was last rewound
    uint8_t* rgb = nullptr;    // PPM pixels behind a bitmap header
    size_t rgbBytes = 0;
    CinemaState cinema;
};

DiskInputState g_disk;

// ---- small helpers ----

uint32_t be32(const uint8_t* p) {
    return (static_cast<uint32_t>(p[0]) << 24) | (static_cast<uint32_t>(p[1]) << 16) |
           (static_cast<uint32_t>(p[2]) << 8) | p[3];
}

void put32le(uint8_t* p, uint32_t v) {
    p[0] = static_cast<uint8_t>(v);
    p[1] = static_cast<uint8_t>(v >> 8);
    p[2] = static_cast<uint8_t>(v >> 16);
    p[3] = static_cast<uint8_t>(v >> 24);
}

// Reads until count bytes or the end of the file; the bytes read, -1 on error.
int64_t readFully(int handle, void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        int64_t n = readFile(handle, static_cast<uint8_t*>(buffer) + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

// Bytes from the current position to the end of the file; -1 on error.
int64_t bytesLeft(int handle) {
    const int64_t here = seekFile(handle, 0, 1);
    const int64_t end = seekFile(handle, 0, 2);
    if (here < 0 || end < 0 || seekFile(handle, here, 0) != here) return -1;
    return end - here;
}

bool producesVideo(const EngineConfig& c) {
    return nameIsSet(c.video_output_file) || nameIsSet(c.system_output_file);
}
bool producesAudio(const EngineConfig& c) {
    return nameIsSet(c.audio_output_file) || nameIsSet(c.system_output_file);
}
int samplingFrequency(const EngineConfig& c) {
    return c.audio_sampling_index >= 0 && c.audio_sampling_index <= 2 ? kAudioSamplingHz[c.audio_sampling_index] : 0;
}
int channelCount(const EngineConfig& c) { return c.audio_mode_index == 3 ? 1 : 2; }

Image view(int32_t width, int32_t height, uint8_t* data) {
    Image im;
    im.data_storage_type = 1;
    im.width = width;
    im.height = height;
    im.data = data;
    return im;
}

void freeImages(Image** y, Image** u, Image** v) {
    sfreeimage(*y);
    sfreeimage(*u);
    sfreeimage(*v);
    *y = *u = *v = nullptr;
}

void fitPlanes(const Image* sy, const Image* su, const Image* sv, Image* y, Image* u, Image* v) {
    const KernelSet& k = kernels();
    const int grab = liveConfig() != nullptr ? liveConfig()->grab_mode : 1;
    k.fitImage(sy, y, 16, grab);
    k.fitImage(su, u, 128, grab);
    k.fitImage(sv, v, 128, grab);
}

// ---- the engine's YUV format ----

int readEngineYuv(int handle, const uint8_t* head, const char* name, Image** y, Image** u, Image** v) {
    int32_t size[6];
    for (int i = 0; i < 6; ++i) size[i] = static_cast<int32_t>(be32(head + 4 + 4 * i));
    for (int i = 0; i < 6; ++i) {
        if (size[i] < 1 || size[i] > kMaxDimension) {
            errorMessage("readYUV", "Invalid picture size (Y %d x %d, U %d x %d, V %d x %d) in input file \"%s\".",
                         size[0], size[1], size[2], size[3], size[4], size[5], name);
            return VELA_INPUT_FILE;
        }
    }
    int64_t left = bytesLeft(handle);
    static const char kPlane[3] = {'Y', 'U', 'V'};
    Image** planes[3] = {y, u, v};
    for (int p = 0; p < 3; ++p) {
        const size_t bytes = static_cast<size_t>(size[2 * p]) * static_cast<size_t>(size[2 * p + 1]);
        // A plane the file cannot hold is a short read; nothing is allocated for it.
        if (left < 0 || bytes > static_cast<uint64_t>(left)) {
            errorMessage("readYUV", "Could not read %c image from input file \"%s\".", kPlane[p], name);
            return VELA_FILE_IO;
        }
        *planes[p] = screateimage(size[2 * p + 1], size[2 * p], 1);
        if (*planes[p] == nullptr) {
            errorMessage("readYUV", "Could not allocate memory for %c image.", kPlane[p]);
            return VELA_NO_MEMORY;
        }
        if (readFully(handle, (*planes[p])->data, static_cast<int64_t>(bytes)) != static_cast<int64_t>(bytes)) {
            errorMessage("readYUV", "Could not read %c image from input file \"%s\".", kPlane[p], name);
            return VELA_FILE_IO;
        }
        left -= static_cast<int64_t>(bytes);
    }
    return VELA_OK;
}

// ---- binary PPM ----

// A decimal number 1..max filling the whole text (surrounding blanks aside).
bool parseCount(const char* text, const char** end, int32_t max, int32_t* out) {
    while (*text == ' ' || *text == '\t') ++text;
    if (!std::isdigit(static_cast<unsigned char>(*text))) return false;
    errno = 0;
    char* e = nullptr;
    long value = std::strtol(text, &e, 10);
    if (errno != 0 || value < 1 || value > max) return false;
    *out = static_cast<int32_t>(value);
    *end = e;
    return true;
}

bool onlyBlanks(const char* s) {
    while (*s == ' ' || *s == '\t') ++s;
    return *s == '\0';
}

int readPpm(int handle, const char* name, Image** y, Image** u, Image** v) {
    if (seekFile(handle, 0, 0) != 0) {
        errorMessage("readYUV", "Could not rewind input file \"%s\".", name);
        return VELA_FILE_IO;
    }
    char line[3][260];
    for (int i = 0; i < 3; ++i) {
        if (readLine(handle, line[i]) <= 0) {
            errorMessage("readYUV", "Could not read image dimensions from input file \"%s\".", name);
            return VELA_FILE_IO;
        }
    }
    int32_t width = 0, height = 0, maxValue = 0;
    const char* rest = nullptr;
    const bool sizeRead = parseCount(line[1], &rest, INT32_MAX, &width) &&
                          (*rest == ' ' || *rest == '\t') && parseCount(rest, &rest, INT32_MAX, &height) &&
                          onlyBlanks(rest);
    if (!sizeRead || width > kMaxDimension || height > kMaxDimension || (width & 1) != 0) {
        errorMessage("readYUV", "Invalid picture size \"%s\" in input file \"%s\" (an even width and a height of "
                     "1 to %d).", line[1], name, kMaxDimension);
        return VELA_INPUT_FILE;
    }
    // Two-byte samples (a maximum above 255) are not this format.
    if (!parseCount(line[2], &rest, 255, &maxValue) || !onlyBlanks(rest)) {
        errorMessage("readYUV", "Invalid maximum value \"%s\" in input file \"%s\" (1 to 255).", line[2], name);
        return VELA_INPUT_FILE;
    }
    const size_t pixelBytes = static_cast<size_t>(width) * static_cast<size_t>(height) * 3;
    const int64_t left = bytesLeft(handle);
    if (left < 0 || pixelBytes > static_cast<uint64_t>(left)) {
        errorMessage("readYUV", "Could not read RGB image from input file \"%s\".", name);
        return VELA_FILE_IO;
    }
    const size_t need = pixelBytes + kBitmapHeaderBytes;
    if (need > g_disk.rgbBytes) {
        void* grown = std::realloc(g_disk.rgb, need);
        if (grown == nullptr) {
            errorMessage("readYUV", "Could not allocate memory for RGB image.");
            return VELA_NO_MEMORY;
        }
        g_disk.rgb = static_cast<uint8_t*>(grown);
        g_disk.rgbBytes = need;
    }
    uint8_t* pixels = g_disk.rgb + kBitmapHeaderBytes;
    if (readFully(handle, pixels, static_cast<int64_t>(pixelBytes)) != static_cast<int64_t>(pixelBytes)) {
        errorMessage("readYUV", "Could not read RGB image from input file \"%s\".", name);
        return VELA_FILE_IO;
    }
    // The conversion takes blue, green, red: swap red and blue in place, and
    // describe the rows as top-down (negative height).
    for (size_t i = 0; i < pixelBytes; i += 3) {
        const uint8_t r = pixels[i];
        pixels[i] = pixels[i + 2];
        pixels[i + 2] = r;
    }
    std::memset(g_disk.rgb, 0, kBitmapHeaderBytes);
    put32le(g_disk.rgb, kBitmapHeaderBytes);
    put32le(g_disk.rgb + 4, static_cast<uint32_t>(width));
    put32le(g_disk.rgb + 8, static_cast<uint32_t>(-height));
    *y = screateimage(height, width, 1);
    if (*y == nullptr) {
        errorMessage("readYUV", "Could not allocate memory for Y image.");
        return VELA_NO_MEMORY;
    }
    *u = screateimage(height, width / 2, 1);
    if (*u == nullptr) {
        errorMessage("readYUV", "Could not allocate memory for U image.");
        return VELA_NO_MEMORY;
    }
    *v = screateimage(height, width / 2, 1);
    if (*v == nullptr) {
        errorMessage("readYUV", "Could not allocate memory for V image.");
        return VELA_NO_MEMORY;
    }
    convertInputBitmap(g_disk.rgb, *y, *u, *v);
    return VELA_OK;
}

// ---- cinema ----

void freeCinema() {
    CinemaState& s = g_disk.cinema;
    for (int i = 0; i < kCinemaSets; ++i) freeImages(&s.y[i], &s.u[i], &s.v[i]);
    s = CinemaState{};
}

int initCinema(int width, int height) {
    freeCinema();
    CinemaState& s = g_disk.cinema;
    for (int i = 0; i < kCinemaSets; ++i) {
        s.y[i] = screateimage(height, width, 1);
        s.u[i] = screateimage(height, width / 2, 1);
        s.v[i] = screateimage(height, width / 2, 1);
        if (s.y[i] == nullptr || s.u[i] == nullptr || s.v[i] == nullptr) {
            freeCinema();
            return VELA_NO_MEMORY;
        }
    }
    resetCinemaConv(&s.conv);
    s.ready = true;
    return VELA_OK;
}

void swapSets(int a, int b) {
    CinemaState& s = g_disk.cinema;
    std::swap(s.y[a], s.y[b]);
    std::swap(s.u[a], s.u[b]);
    std::swap(s.v[a], s.v[b]);
}

void copyPlane(const Image* from, Image* to) {
    std::memcpy(to->data, from->data, static_cast<size_t>(to->width) * static_cast<size_t>(to->height));
}

// Reads the next input picture of the sequence into set i.
int readCinemaPicture(int i) {
    CinemaState& s = g_disk.cinema;
    int rc = diskReadPicture(s.y[i], s.u[i], s.v[i], s.inputIndex);
    ++s.inputIndex;
    --s.picturesLeft;
    return rc;
}

// Makes the next output picture of the run current (s.lastSet).
int cinemaAdvance() {
    CinemaState& s = g_disk.cinema;
    if (s.outputsLeft <= 0) {
        // The current sequence has handed out its plan pictures: skip what
        // is left of its input and start the next sequence.
        const SequenceEntry* list = getSequenceList();
        if (list == nullptr || s.sequence >= getSequenceCount()) {
            errorMessage("diskCinema", "Cannot continue after end of last sequence.");
            return VELA_INVALID_ARGUMENT;
        }
        const SequenceEntry& e = list[s.sequence++];
        s.inputIndex += s.picturesLeft;
        s.picturesLeft = e.length > 0 ? e.length : 0;
        s.outputsLeft = cinemaFrame(e.start_frame + s.picturesLeft) - cinemaFrame(e.start_frame);
        s.kept = false;
        s.selectedCount = s.nextSelected = 0;
        s.lastSet = -1;
        if (s.outputsLeft <= 0) return cinemaAdvance();
    }
    if (s.nextSelected == s.selectedCount && (s.kept || s.picturesLeft > 0)) {
        int inHand = 0;
        if (s.kept) {
            swapSets(0, kCinemaSets - 1);
        } else {
            int rc = readCinemaPicture(0);
            if (rc < 0) return rc;
        }
        inHand = 1;
        while (inHand < kCinemaSets && s.picturesLeft > 0) {
            int rc = readCinemaPicture(inHand);
            if (rc < 0) return rc;
            ++inHand;
        }
        s.kept = inHand == kCinemaSets;
        s.nextSelected = 0;
        if (inHand < 3) {
            for (int j = 0; j < inHand; ++j) s.selected[j] = j;
            s.selectedCount = inHand;
        } else {
            int rc = Conv5to4(&s.conv, s.y, s.u, s.v, inHand, s.selected, &s.selectedCount, nullptr);
            if (rc < 0) return rc;
        }
    }
    // The sequence's input gave fewer pictures than its share of the plan
    // (a rounding of one): the last picture is handed out again.
    if (s.nextSelected < s.selectedCount) s.lastSet = s.selected[s.nextSelected++];
    if (s.lastSet < 0) {
        errorMessage("diskCinema", "Cannot continue after end of last sequence.");
        return VELA_INVALID_ARGUMENT;
    }
    --s.outputsLeft;
    ++s.handedOut;
    return VELA_OK;
}

}  // namespace

// ---- picture names ----

bool picturePatternValid(const char* pattern) {
    if (pattern == nullptr) return false;
    int conversions = 0;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%') continue;
        ++p;
        if (*p == '%') continue;
        while (*p != '\0' && std::strchr("-+ #0", *p) != nullptr) ++p;
        int digits = 0;
        while (std::isdigit(static_cast<unsigned char>(*p))) {
            ++p;
            if (++digits > kPatternWidthDigits) return false;
        }
        if (*p == '\0' || std::strchr("diouxX", *p) == nullptr) return false;
        ++conversions;
    }
    return conversions == 1;
}

int formatPictureName(const char* pattern, int n, char* name, const char* reporter) {
    if (!picturePatternValid(pattern)) {
        errorMessage(reporter, "Invalid picture file name pattern \"%s\".", pattern == nullptr ? "" : pattern);
        return VELA_INPUT_FILE;
    }
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
    const int length = std::snprintf(name, VELA_NAME_SIZE, pattern, n);
#pragma GCC diagnostic pop
    if (length < 0 || length >= VELA_NAME_SIZE) {
        errorMessage(reporter, "Name of picture %d does not fit %d characters.", n, VELA_NAME_SIZE - 1);
        return VELA_INPUT_FILE;
    }
    return VELA_OK;
}

namespace {

// The literal text before and after the one conversion of a valid pattern
// ("%%" read as "%"), and the conversion's letter.
struct PatternParts {
    std::string before, after;
    char conversion = 'd';
};

PatternParts splitPattern(const char* pattern) {
    PatternParts parts;
    std::string* text = &parts.before;
    for (const char* p = pattern; *p != '\0'; ++p) {
        if (*p != '%') {
            text->push_back(*p);
            continue;
        }
        ++p;
        if (*p == '%') {
            text->push_back('%');
            continue;
        }
        while (std::strchr("-+ #0123456789", *p) != nullptr) ++p;
        parts.conversion = *p;
        text = &parts.after;
    }
    return parts;
}

// The number that the conversion wrote as text (flags, padding and a "0x"
// allowed), or -1 when text is no such number.
int64_t conversionValue(const std::string& text, char conversion) {
    const int base = conversion == 'o' ? 8 : (conversion == 'x' || conversion == 'X') ? 16 : 10;
    size_t i = 0;
    while (i < text.size() && (text[i] == ' ' || text[i] == '+')) ++i;
    if (base == 16 && i + 1 < text.size() && text[i] == '0' && (text[i + 1] == 'x' || text[i + 1] == 'X')) i += 2;
    if (i == text.size()) return -1;
    int64_t value = 0;
    for (; i < text.size(); ++i) {
        const char ch = static_cast<char>(std::tolower(static_cast<unsigned char>(text[i])));
        const int digit = ch >= '0' && ch <= '9' ? ch - '0' : ch >= 'a' && ch <= 'f' ? ch - 'a' + 10 : 99;
        if (digit >= base) return -1;
        value = value * base + digit;
        if (value > INT32_MAX) return -1;
    }
    return value;
}

}  // namespace

bool isPictureFile(const char* pattern, int count, const char* name) {
    if (!picturePatternValid(pattern) || name == nullptr || count < 1) return false;
    const PatternParts parts = splitPattern(pattern);
    // The pattern as given and with its folder made absolute, against the name
    // as given and made absolute: a number read from the place of the
    // conversion names the one picture file to compare with.
    std::vector<std::string> befores{parts.before};
    const size_t slash = parts.before.rfind('/');
    const std::string given = slash == std::string::npos ? "." : parts.before.substr(0, slash + 1);
    std::string folder = vplat::absoluteName(given.c_str());
    if (folder.empty() || folder.back() != '/') folder.push_back('/');
    befores.push_back(folder + (slash == std::string::npos ? parts.before : parts.before.substr(slash + 1)));
    for (const std::string& candidate : {std::string(name), vplat::absoluteName(name)}) {
        for (const std::string& before : befores) {
            const std::string& after = parts.after;
            if (candidate.size() <= before.size() + after.size() || candidate.compare(0, before.size(), before) != 0 ||
                candidate.compare(candidate.size() - after.size(), after.size(), after) != 0) {
                continue;
            }
            std::string middle = candidate.substr(before.size(), candidate.size() - before.size() - after.size());
            // Trailing blanks of a left-aligned field.
            while (!middle.empty() && middle.back() == ' ') middle.pop_back();
            const int64_t n = conversionValue(middle, parts.conversion);
            if (n < 0 || n >= count) continue;
            char picture[VELA_NAME_SIZE];
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-nonliteral"
            const int length = std::snprintf(picture, sizeof picture, pattern, static_cast<int>(n));
#pragma GCC diagnostic pop
            if (length > 0 && length < VELA_NAME_SIZE && vplat::sameFile(name, picture)) return true;
        }
    }
    return false;
}

// ---- picture files ----

int readYUV(const char* name, Image** y, Image** u, Image** v) {
    *y = *u = *v = nullptr;
    const int handle = openFile(name, kFileRead);
    if (handle == kInvalidFile) {
        errorMessage("readYUV", "Could not open input file \"%s\".", name);
        return VELA_FILE_IO;
    }
    uint8_t head[kYuvHeaderBytes];
    const int64_t got = readFully(handle, head, kYuvHeaderBytes);
    int rc;
    if (got >= 3 && head[0] == 'P' && head[1] == '6' && head[2] == '\n') {
        rc = readPpm(handle, name, y, u, v);
    } else if (got < kYuvHeaderBytes) {
        errorMessage("readYUV", "Could not read image dimensions from input file \"%s\".", name);
        rc = VELA_FILE_IO;
    } else if (be32(head) == kYuvFileMagic) {
        rc = readEngineYuv(handle, head, name, y, u, v);
    } else {
        errorMessage("readYUV", "Invalid magic number.");
        rc = VELA_FILE_IO;
    }
    closeFile(handle);
    if (rc != VELA_OK) freeImages(y, u, v);
    return rc;
}

int diskReadPicture(Image* y, Image* u, Image* v, int n) {
    const EngineConfig* c = liveConfig();
    if (c == nullptr || y == nullptr || u == nullptr || v == nullptr || c->input_file_number < 1 || n < 0) {
        errorMessage("diskReadPicture", "Invalid parameter.");
        return VELA_INVALID_ARGUMENT;
    }
    char name[VELA_NAME_SIZE];
    int rc = formatPictureName(c->video_input_file, n % c->input_file_number, name, "diskReadPicture");
    if (rc != VELA_OK) return rc;
    Image *py = nullptr, *pu = nullptr, *pv = nullptr;
    rc = readYUV(name, &py, &pu, &pv);
    if (rc != VELA_OK) return rc;
    fitPlanes(py, pu, pv, y, u, v);
    freeImages(&py, &pu, &pv);
    return VELA_OK;
}

// ---- PCM ----

int64_t pcmPictureSamples(int64_t n, int64_t freq, int frameRateCode) {
    int64_t num = 0, den = 0;
    if (n < 0 || freq <= 0 || !pictureRateFraction(frameRateCode, &num, &den)) return 0;
    // Samples before picture k: floor(k x freq / rate). The remainder of
    // each picture carries over, so over the run no sample is lost or added.
    const int64_t before = n * freq * den / num;
    const int64_t after = (n + 1) * freq * den / num;
    return after - before;
}

int64_t pcmRunFrames(int64_t pictures, int64_t freq, int frameRateCode, int samplesPerFrame) {
    int64_t num = 0, den = 0;
    if (pictures <= 0 || freq <= 0 || samplesPerFrame <= 0 || !pictureRateFraction(frameRateCode, &num, &den)) return 0;
    return pictures * freq * den / (num * samplesPerFrame);
}

int64_t pcmPictureMaxSamples(int64_t freq, int frameRateCode) {
    int64_t num = 0, den = 0;
    if (freq <= 0 || !pictureRateFraction(frameRateCode, &num, &den)) return 0;
    return (freq * den + num - 1) / num;
}

int diskTransferAudio(void* page, int64_t pageBytes, int64_t n) {
    const EngineConfig* c = liveConfig();
    if (c == nullptr || page == nullptr) {
        errorMessage("diskTransferAudio", "Invalid parameter.");
        return VELA_INVALID_ARGUMENT;
    }
    const int64_t sampleFrame = 2 * channelCount(*c);
    const int64_t bytes = pcmPictureSamples(n, samplingFrequency(*c), c->frame_rate_code) * sampleFrame;
    if (bytes + 4 > pageBytes || bytes > INT32_MAX) {
        errorMessage("diskTransferAudio", "PCM picture page of %lld bytes cannot hold %lld bytes of samples.",
                     static_cast<long long>(pageBytes), static_cast<long long>(bytes));
        return VELA_INVALID_VALUE;
    }
    const char* name = c->audio_input_file;
    if (g_disk.pcmFile == kInvalidFile) {
        g_disk.pcmFile = openFile(name, kFileRead);
        g_disk.pcmPassBytes = 0;
        if (g_disk.pcmFile == kInvalidFile) {
            errorMessage("diskTransferAudio", "Could not open input file \"%s\".", name);
            return VELA_INPUT_FILE;
        }
    }
    uint8_t* samples = static_cast<uint8_t*>(page) + 4;
    int64_t filled = 0;
    while (filled < bytes) {
        const int64_t got = readFully(g_disk.pcmFile, samples + filled, bytes - filled);
        if (got < 0) {
            errorMessage("diskTransferAudio", "Could not read PCM audio data from input file \"%s\".", name);
            return VELA_INPUT_FILE;
        }
        filled += got;
        g_disk.pcmPassBytes += got;
        if (filled == bytes) break;
        // The end of the file: the sound repeats from its start. A partial
        // sample at the end is dropped so that the channels stay in step.
        if (g_disk.pcmPassBytes < sampleFrame) {
            errorMessage("diskTransferAudio", "Input file \"%s\" holds no PCM audio data.", name);
            return VELA_INPUT_FILE;
        }
        filled -= g_disk.pcmPassBytes % sampleFrame;
        if (seekFile(g_disk.pcmFile, 0, 0) != 0) {
            errorMessage("diskTransferAudio", "Could not rewind input file \"%s\".", name);
            return VELA_INPUT_FILE;
        }
        g_disk.pcmPassBytes = 0;
    }
    const int32_t count = static_cast<int32_t>(bytes);
    std::memcpy(page, &count, 4);
    return VELA_OK;
}

// ---- shared by the file inputs ----

int inputPictureCount() { return getFciCount(); }

bool inputTakesPicture(int i) {
    const EngineConfig* c = liveConfig();
    const FciRecord* fci = getFciList();
    if (c == nullptr || fci == nullptr) return true;
    return !((c->low_quality & VELA_LQ_DUMMY_B) != 0 && (fciFlags(fci[i]) & kFciB) != 0);
}

int inputDisplayNumber(int i) {
    const FciRecord* fci = getFciList();
    return fci == nullptr ? i : fciDisplayNumber(fci[i]);
}

int attachInputPage(int width, int height, Image* y, Image* u, Image* v) {
    const int ring = runIds()->ccir_image_ring;
    const ShmemHeader* h = shmemLookup(ring);
    if (h == nullptr) return VELA_IPC;
    const int64_t planeBytes = static_cast<int64_t>(width) * height;
    if (static_cast<int64_t>(sizeof(PictureHeader)) + 2 * planeBytes > h->slot_bytes) {
        errorMessage("attachInputPage", "Page of %d bytes cannot hold a picture of %d x %d.", h->slot_bytes, width,
                     height);
        return VELA_IPC;
    }
    void* page = shmemAttach(ring, 0);
    if (page == nullptr) return VELA_IPC;
    if (shmemAborted(page)) return VELA_FINISHED;
    PictureHeader* ph = static_cast<PictureHeader*>(page);
    *ph = PictureHeader{kPictureMagic, width, height, width / 2, height, 1};
    uint8_t* base = static_cast<uint8_t*>(page) + sizeof(PictureHeader);
    *y = view(width, height, base);
    *u = view(width / 2, height, base + planeBytes);
    *v = view(width / 2, height, base + planeBytes + planeBytes / 2);
    return VELA_OK;
}

void convertInputBitmap(const void* bitmap, Image* y, Image* u, Image* v) {
    const KernelSet& k = kernels();
    ConvertRgbFn convert = interfaceState().colorMode.load() != 0 ? k.convertRgb24ToYuv422Mode1
                                                                 : k.convertRgb24ToYuv422;
    const EngineConfig* c = liveConfig();
    EngineConfig defaults;
    if (c == nullptr) {
        // No live block (the library could not make it): neutral gains.
        setDefaultConfig(&defaults, 1);
        c = &defaults;
    }
    convert(bitmap, y, u, v, c);
}

// ---- cinema ----

int diskCinema(Image* y, Image* u, Image* v) {
    if (y == nullptr || u == nullptr || v == nullptr) {
        errorMessage("diskCinema", "Invalid parameter.");
        return VELA_INVALID_ARGUMENT;
    }
    CinemaState& s = g_disk.cinema;
    if (!s.ready) {
        errorMessage("diskCinema", "Cannot run without initiaslization.");
        return VELA_INVALID_ARGUMENT;
    }
    int rc = cinemaAdvance();
    if (rc != VELA_OK) return rc;
    copyPlane(s.y[s.lastSet], y);
    copyPlane(s.u[s.lastSet], u);
    copyPlane(s.v[s.lastSet], v);
    return VELA_OK;
}

// ---- stage 'I' ----

int diskInit(void*) {
    const EngineConfig* c = liveConfig();
    if (c == nullptr) return VELA_INVALID_ARGUMENT;
    g_disk.pcmFile = kInvalidFile;
    g_disk.pcmPassBytes = 0;
    if (c->grab_mode == 5 && producesVideo(*c)) {
        const int width = c->picture_width * c->downsampling;
        const int height = c->picture_height * c->downsampling;
        if (initCinema(width, height) != VELA_OK) {
            errorMessage("diskInit", "Could not allocate memory for cinema conversion.");
            return VELA_NO_MEMORY;
        }
    }
    return VELA_OK;
}

int diskExec(void*) {
    const EngineConfig& c = *liveConfig();
    const bool video = producesVideo(c);
    const bool audio = producesAudio(c);
    const bool cinema = c.grab_mode == 5;
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    const int width = c.picture_width * c.downsampling;
    const int height = c.picture_height * c.downsampling;
    const int pcmRing = runIds()->pcm_picture_ring;
    int64_t pcmPageBytes = 0;
    if (audio) {
        const ShmemHeader* h = shmemLookup(pcmRing);
        if (h == nullptr) return VELA_IPC;
        pcmPageBytes = h->slot_bytes;
    }
    const int count = inputPictureCount();
    for (int n = 0; n < count; ++n) {
        if (audio) {
            void* page = shmemAttach(pcmRing, 0);
            if (page == nullptr) return VELA_IPC;
            if (shmemAborted(page)) return VELA_FINISHED;
            int rc = diskTransferAudio(page, pcmPageBytes, n);
            if (rc != VELA_OK) return rc;
            rc = shmemDetach(pcmRing, 0);
            if (rc != VELA_OK) return rc;
        }
        if (video && inputTakesPicture(n)) {
            Image y, u, v;
            int rc = attachInputPage(width, height, &y, &u, &v);
            if (rc != VELA_OK) return rc;
            const int picture = dummyB ? inputDisplayNumber(n) : n;
            if (cinema) {
                // Pictures of B records skipped in dummy-B mode are passed over.
                while (rc == VELA_OK && g_disk.cinema.handedOut < picture) rc = cinemaAdvance();
                if (rc == VELA_OK) rc = diskCinema(&y, &u, &v);
            } else {
                rc = diskReadPicture(&y, &u, &v, picture);
            }
            if (rc != VELA_OK) return rc;
            rc = shmemDetach(runIds()->ccir_image_ring, 0);
            if (rc != VELA_OK) return rc;
        }
    }
    return VELA_FINISHED;
}

void diskCleanup(void*) {
    freeCinema();
    std::free(g_disk.rgb);
    g_disk.rgb = nullptr;
    g_disk.rgbBytes = 0;
    closeFile(g_disk.pcmFile);
    g_disk.pcmFile = kInvalidFile;
}

void diskThread(void*) {
    static const StageFunctions kDisk{diskInit, diskExec, diskCleanup};
    runStage(kProcessInput, kDisk, nullptr);
}

// ---- stage 'R' ----

namespace {

// Picture pages that no frame needs still go back to the writer, which would
// otherwise wait for a free page once the ring is full.
int drainPicturePages(int ring, int pages) {
    for (int i = 0; i < pages; ++i) {
        void* pp = shmemAttach(ring, 1);
        if (pp == nullptr) return VELA_IPC;
        if (shmemAborted(pp)) return VELA_FINISHED;
        int rc = shmemDetach(ring, 1);
        if (rc != VELA_OK) return rc;
    }
    return VELA_FINISHED;
}

}  // namespace

int audioFrameExec(void*) {
    const EngineConfig& c = *liveConfig();
    const int frames = c.audio_frame_count;
    const int channels = channelCount(c);
    const int64_t frameSamples = static_cast<int64_t>(c.audio_layer == 1 ? 384 : 1152) * channels;
    const int frameRing = runIds()->pcm_frame_ring;
    const int pictureRing = runIds()->pcm_picture_ring;
    const ShmemHeader* fh = shmemLookup(frameRing);
    const ShmemHeader* ph = shmemLookup(pictureRing);
    if (fh == nullptr || ph == nullptr) return VELA_IPC;
    if (frameSamples * 2 > fh->slot_bytes) {
        errorMessage("audioFrameExec", "PCM frame page of %d bytes cannot hold a frame.", fh->slot_bytes);
        return VELA_IPC;
    }
    const int64_t pictureCapacity = ph->slot_bytes - 4;
    const int pictures = inputPictureCount();
    if (frames < 1) return drainPicturePages(pictureRing, pictures);
    int used = 0;                    // picture pages used up
    const uint8_t* source = nullptr; // the attached picture page's next sample
    int64_t sourceLeft = 0;          // its bytes not yet taken
    for (int f = 0; f < frames; ++f) {
        void* page = shmemAttach(frameRing, 0);
        if (page == nullptr) return VELA_IPC;
        if (shmemAborted(page)) return VELA_FINISHED;
        int16_t* out = static_cast<int16_t*>(page);
        int64_t filled = 0;
        while (filled < frameSamples) {
            if (source == nullptr && used < pictures) {
                void* pp = shmemAttach(pictureRing, 1);
                if (pp == nullptr) return VELA_IPC;
                if (shmemAborted(pp)) return VELA_FINISHED;
                int32_t count = 0;
                std::memcpy(&count, pp, 4);
                sourceLeft = count < 0 ? 0 : (count > pictureCapacity ? pictureCapacity : count);
                sourceLeft &= ~int64_t{1};
                source = static_cast<const uint8_t*>(pp) + 4;
            }
            if (source == nullptr) {
                // Every picture page is used: the rest of the run is silence.
                std::memset(out + filled, 0, static_cast<size_t>(frameSamples - filled) * 2);
                filled = frameSamples;
                break;
            }
            while (filled < frameSamples && sourceLeft >= 2) {
                out[filled++] = static_cast<int16_t>((source[0] << 8) | source[1]);
                source += 2;
                sourceLeft -= 2;
            }
            if (sourceLeft < 2) {
                source = nullptr;
                ++used;
                int rc = shmemDetach(pictureRing, 1);
                if (rc != VELA_OK) return rc;
            }
        }
        int rc = shmemDetach(frameRing, 0);
        if (rc != VELA_OK) return rc;
    }
    if (source != nullptr) {
        ++used;
        int rc = shmemDetach(pictureRing, 1);
        if (rc != VELA_OK) return rc;
    }
    return drainPicturePages(pictureRing, pictures - used);
}

void audioFrameThread(void*) {
    static const StageFunctions kFramer{nullptr, audioFrameExec, nullptr};
    runStage(kProcessAudioInput, kFramer, nullptr);
}
