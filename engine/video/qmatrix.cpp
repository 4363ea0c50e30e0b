/*
 * Chooses the intra and non-intra quantiser matrices of a sequence, derives the quantiser's lookup
 * tables from them and writes the sequence header that carries them. The tables live in one
 * file-wide state that also borrows the bound configuration and header, so a sequence has to be
 * bound before loadQMatrix is called. That call takes matrices from a built-in set, a text file or
 * the fixed fast pair, fills the tables for that path, then writes, charges and logs the header.
 * The getters return pointers into the shared state, so a later load changes what they show.
 */
#include "video/qmatrix.h"

#include <algorithm>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

#include "frame/file.h"
#include "frame/log.h"
#include "frame/picture_rate.h"
#include "video/bitwriter.h"

namespace {

// ISO/IEC 11172-2 default intra quantiser matrix (raster order).
const uint8_t kDefaultIntra[64] = {
    8,  16, 19, 22, 26, 27, 29, 34, 16, 16, 22, 24, 27, 29, 34, 37,
    19, 22, 26, 27, 29, 34, 34, 38, 22, 22, 26, 27, 29, 34, 37, 40,
    22, 26, 27, 29, 32, 35, 40, 48, 26, 27, 29, 32, 35, 40, 48, 58,
    26, 27, 29, 34, 38, 46, 56, 69, 27, 29, 35, 38, 46, 56, 69, 83};

const uint8_t kSet1NonIntra[64] = {
    16, 18, 20, 22, 24, 26, 28, 30, 18, 20, 22, 24, 27, 29, 31, 33,
    20, 22, 25, 27, 30, 32, 35, 37, 22, 24, 27, 30, 33, 35, 38, 41,
    24, 27, 30, 33, 36, 39, 42, 45, 26, 29, 32, 35, 39, 42, 45, 48,
    28, 31, 35, 38, 42, 45, 49, 52, 30, 33, 37, 41, 45, 48, 52, 56};

// Set 3 by diagonal: the index is row plus column, 0 to 14. Row 2, column 3 takes element 5, which
// is 34 for intra and 31 for non-intra. The first intra value has to stay 8, the weight of the DC.
constexpr uint8_t kI3[15] = {8, 16, 19, 23, 28, 34, 41, 49, 58, 68, 79, 91, 104, 118, 133};
constexpr uint8_t kN3[15] = {16, 18, 20, 22, 26, 31, 37, 44, 52, 61, 71, 82, 94, 107, 121};

struct BuiltInSets {
    uint8_t flat16[64];
    uint8_t flatIntra[64];  // 8 at DC, 16 elsewhere
    uint8_t set3Intra[64];
    uint8_t set3NonIntra[64];
    constexpr BuiltInSets() : flat16{}, flatIntra{}, set3Intra{}, set3NonIntra{} {
        for (int j = 0; j < 64; ++j) {
            flat16[j] = 16;
            flatIntra[j] = j == 0 ? 8 : 16;
            set3Intra[j] = kI3[j / 8 + j % 8];
            set3NonIntra[j] = kN3[j / 8 + j % 8];
        }
    }
};
constexpr BuiltInSets kSets{};

// Whether each built-in set is sent in the sequence header, indexed by set number. A 0 is right
// only where the matrix equals the standard's default, because the decoder then fills in that
// default itself.
const uint8_t kSetLoadIntra[4] = {0, 0, 1, 1};
const uint8_t kSetLoadNonIntra[4] = {0, 1, 1, 1};

// Largest number of bytes read from a matrix file; a file that fills it is refused, so the longest
// accepted one has 1022 bytes.
constexpr int kFileBuffer = 1023;

// In the tables indexed by quantiser code, row 0 is never filled and codes run from 1 to 31.
struct QuantTables {
    // Borrowed pointers: both objects have to outlive their use here.
    const EngineConfig* config = nullptr;
    SeqHeaderRecord* header = nullptr;
    int16_t intraProducts[32][64]{};
    int16_t nonIntraProducts[32][64]{};
    int32_t intraReciprocals[32][64]{};
    int32_t nonIntraReciprocals[32][64]{};
    // The smallest magnitude each reciprocal quantises to a level of 1 or
    // more: (a r) >> 20 >= 1 exactly when a >= ceil(2^20 / r).
    uint16_t intraThresholds[32][64]{};
    uint16_t nonIntraThresholds[32][64]{};
    int32_t scaledIntra[64]{};
    int32_t scaledNonIntra[64]{};
    // 2 c x the scaled matrices for c = 1 .. 3 (row 0 unused), capped at
    // 65535: the magnitudes that need a quantiser above c.
    uint16_t scaledIntraBounds[4][64]{};
    uint16_t scaledNonIntraBounds[4][64]{};
    uint16_t scaledIntraAcBounds[4][64]{};  // the DC at 65535
    // Level by quantiser code and coefficient magnitude 0 to 2047, for the flat matrices of the
    // fast path.
    int16_t fastLevels[32][2048]{};
    // Heap rows owned by this state, indexed by level. Their length differs by code, because a
    // coarser quantiser produces fewer levels.
    int16_t* steps[32]{};
    int fastBuilt = 0;
    int fastMpeg2 = 0;
};
QuantTables g_q;

// Refills everything that depends on the header's matrices, so it has to follow each change of
// them outside the fast path. The fast level and step tables assume flat matrices and are not
// touched.
void rebuildTables(bool mpeg1) {
    const SeqHeaderRecord& h = *g_q.header;
    initIntraMatrixProducts(h.intra_quantiser_matrix);
    initNonIntraMatrixProducts(h.non_intra_quantiser_matrix);
    initIntraReciprocals(h.intra_quantiser_matrix);
    initNonIntraReciprocals(h.non_intra_quantiser_matrix);
    if (mpeg1) initMpeg1FastMatrices(h.intra_quantiser_matrix, h.non_intra_quantiser_matrix);
}

const char* profileName(int p) {
    switch (p) {
        case 1: return "High";
        case 2: return "Spatially Scalable";
        case 3: return "SNR Scalable";
        case 4: return "Main";
        case 5: return "Simple";
        default: return "(reserved)";
    }
}

const char* levelName(int l) {
    switch (l) {
        case 4: return "High";
        case 6: return "High 1440";
        case 8: return "Main";
        case 10: return "Low";
        default: return "(reserved)";
    }
}

// The entries are printed only if the matrix is sent and a name was given with this call. A matrix
// kept from an earlier load, or set by the fast path without a name, is reported as continued.
void logMatrix(const char* label, int loaded, bool named, const uint8_t* m) {
    if (!loaded) {
        printLogfile("%sdefault\n", label);
        return;
    }
    if (!named) {
        printLogfile("%snon-default (continued)\n", label);
        return;
    }
    printLogfile("%snon-default\n", label);
    for (int r = 0; r < 8; ++r) {
        std::string line;
        char cell[8];
        for (int c = 0; c < 8; ++c) {
            std::snprintf(cell, sizeof cell, "%4d", m[r * 8 + c]);
            line += cell;
        }
        printLogfile("%s\n", line.c_str());
    }
}

void logSequence(uint32_t bits, double vbvStart, bool named) {
    const EngineConfig& c = *g_q.config;
    const SeqHeaderRecord& h = *g_q.header;
    // The extension pointer, not the configuration, decides which layout is logged.
    const bool mpeg2 = h.extension != nullptr;
    printLogfile("\n==================== Sequence Header (%d bits) ====================\n\n", static_cast<int>(bits));
    printLogfile("Picture size:           %d columns x %d lines\n", h.horizontal_size, h.vertical_size);
    if (mpeg2) {
        switch (h.aspect_ratio_code) {
            case 1: printLogfile("Sample aspect ratio:    1.0 (Square Sample)\n"); break;
            case 2: printLogfile("Display aspect ratio:   4 : 3\n"); break;
            case 3: printLogfile("Display aspect ratio:   16 : 9\n"); break;
            case 4: printLogfile("Display aspect ratio:   2.21 : 1\n"); break;
            default: printLogfile("Display aspect ratio:   Reserved"); break;
        }
    } else {
        printLogfile("Pel aspect ratio:       %.4f\n", pelAspectRatioValue(h.aspect_ratio_code));
        switch (h.aspect_ratio_code) {
            case 1: printLogfile("                        (VGA, etc)\n"); break;
            case 3: printLogfile("                        (16:9, 625 lines)\n"); break;
            case 6: printLogfile("                        (16:9, 525 lines)\n"); break;
            case 8: printLogfile("                        (CCIR 601, 625 lines)\n"); break;
            case 12: printLogfile("                        (CCIR 601, 525 lines)\n"); break;
            default: break;
        }
    }
    printLogfile("Picture rate:           %.3f pic/s\n", exactPictureRate(h.frame_rate_code));
    // With an upper bit rate configured, the header's rate is printed as that upper rate and the
    // configured rate as the mean.
    if (mpeg2 && c.upper_bitrate != 0) {
        printLogfile("upperBitrate:           %8d bps\n", h.bit_rate);
        printLogfile("meanBitrate:            %8d bps\n", c.bitrate);
    } else {
        printLogfile("Bitrate:                %8d bps\n", h.bit_rate);
    }
    printLogfile("VBV size:               %8d bits\n", h.vbv_buffer_size);
    printLogfile("VBV start:              %8.0f bits\n", vbvStart);
    printLogfile("VBV low border:         %8d bits\n", c.vbv_buffer_low);
    printLogfile("VBV high border:        %8d bits\n\n", c.vbv_buffer_high);
    if (mpeg2) {
        const int pl = h.extension->profile_and_level_indication;
        // The profile is in bits 4 to 6 and the level in bits 0 to 3: 0x48 gives profile 4 and
        // level 8, printed as Main Profile @ Main Level.
        printLogfile("Profile @ Level:        %s Profile @ %s Level\n", profileName((pl >> 4) & 7), levelName(pl & 15));
        printLogfile("Progressive flag:       %d\n", h.extension->progressive_sequence);
        printLogfile("Chroma format:          %d\n\n", h.extension->chroma_format);
    }
    logMatrix("Intra QMatrix:          ", h.load_intra_quantiser_matrix, named, h.intra_quantiser_matrix);
    logMatrix("Non_Intra QMatrix:      ", h.load_non_intra_quantiser_matrix, named, h.non_intra_quantiser_matrix);
}

bool isSeparator(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// A matrix entry read as atoi reads it (a sign, digits up to the first other
// character, none give 0), held to a range that shows a value too large
// rather than wrapping.
long long matrixValue(const std::string& token) {
    size_t i = 0;
    const bool negative = i < token.size() && token[i] == '-';
    if (i < token.size() && (token[i] == '-' || token[i] == '+')) ++i;
    long long v = 0;
    for (; i < token.size() && token[i] >= '0' && token[i] <= '9'; ++i) {
        v = v * 10 + (token[i] - '0');
        if (v > 99999) v = 99999;
    }
    return negative ? -v : v;
}

}  // namespace

// The result points to static storage that the caller must not free. An invalid set logs an error
// and gives null, so callers with a set from outside have to check.
const uint8_t* get_intra_quantizer(int set) {
    switch (set) {
        case 0:
        case 1: return kDefaultIntra;
        case 2: return kSets.flatIntra;
        case 3: return kSets.set3Intra;
        default: errorMessage("get_intra_quantizer", "Invalid intra qmatrix selection"); return nullptr;
    }
}

const uint8_t* get_non_intra_quantizer(int set) {
    switch (set) {
        case 0:
        case 2: return kSets.flat16;
        case 1: return kSet1NonIntra;
        case 3: return kSets.set3NonIntra;
        default: errorMessage("get_non_intra_quantizer", "Invalid non-intra qmatrix selection"); return nullptr;
    }
}

// Stores the pointers without copying, so later changes to either object are seen by the next
// load.
void bindQMatrixSequence(const EngineConfig* config, SeqHeaderRecord* header) {
    g_q.config = config;
    g_q.header = header;
}

// Parses into local arrays and writes the outputs only after every check has passed, so a refused
// file leaves the caller's matrices and flags as they were. Both matrices have to be defined, in
// either order.
int readQMatrixFile(const char* name, uint8_t intra[64], uint8_t* loadIntra, uint8_t nonIntra[64],
                    uint8_t* loadNonIntra) {
    int handle = openFile(name, kFileRead);
    if (handle == kInvalidFile) {
        errorMessage("loadQMatrix", "Could not open quantizer matrix file \"%s\".", name);
        return -5;
    }
    std::vector<char> text(kFileBuffer + 1, 0);
    int64_t got = 0;
    // A read may deliver less than was asked for, so it repeats until nothing more comes or the
    // buffer is full.
    while (got < kFileBuffer) {
        int64_t n = readFile(handle, text.data() + got, kFileBuffer - got);
        if (n <= 0) break;
        got += n;
    }
    closeFile(handle);
    if (got <= 0) {
        errorMessage("loadQMatrix", "Could not read quantizer matrix file \"%s\".", name);
        return -5;
    }
    // A full buffer cannot tell a file that ends exactly there from a longer one, so both are
    // refused.
    if (got >= kFileBuffer) {
        errorMessage("loadQMatrix", "Could not read complete quantizer matrix file \"%s\" (local buffer too small).",
                     name);
        return -5;
    }
    std::vector<std::string> tokens;
    for (int64_t i = 0; i < got;) {
        while (i < got && isSeparator(text[static_cast<size_t>(i)])) ++i;
        int64_t start = i;
        while (i < got && !isSeparator(text[static_cast<size_t>(i)])) ++i;
        // The length check drops the empty token that separators at the end of the file would
        // produce.
        if (i > start) tokens.emplace_back(text.data() + start, static_cast<size_t>(i - start));
    }
    bool haveIntra = false;
    bool haveNonIntra = false;
    uint8_t newIntra[64];
    uint8_t newNon[64];
    uint8_t flagIntra = 0;
    uint8_t flagNon = 0;
    for (size_t t = 0; t < tokens.size(); ++t) {
        const std::string& w = tokens[t];
        const bool isIntra = w == "INTRA" || w == "INTRA_DEFAULT";
        const bool isNon = w == "NONINTRA" || w == "NONINTRA_DEFAULT";
        // Other words between the definitions are skipped, so a file may carry remarks there.
        // Keywords have to match exactly, including case.
        if (!isIntra && !isNon) continue;
        // The plain and the _DEFAULT keyword define the same matrix, so having both in one file is
        // a duplicate as well.
        if ((isIntra && haveIntra) || (isNon && haveNonIntra)) {
            errorMessage("loadQMatrix", "Duplicate definition of %s quantizer matrix in file \"%s\".",
                         isIntra ? "INTRA" : "NONINTRA", name);
            return -5;
        }
        uint8_t* m = isIntra ? newIntra : newNon;
        if (w == "INTRA_DEFAULT" || w == "NONINTRA_DEFAULT") {
            std::memcpy(m, isIntra ? get_intra_quantizer(0) : get_non_intra_quantizer(0), 64);
            (isIntra ? flagIntra : flagNon) = 0;
        } else {
            // The values occupy tokens t + 1 to t + 64, so t + 64 has to be a valid index: a
            // keyword at token 0 needs at least 65 tokens.
            if (t + 64 >= tokens.size()) {
                errorMessage("loadQMatrix", "Unexpected EOF in the quantizer matrix file \"%s\" while reading %s matrix.",
                             name, isIntra ? "INTRA" : "NONINTRA");
                return -5;
            }
            for (int j = 0; j < 64; ++j) {
                // A word in place of a number reads as 0 and is refused by the range check, so a
                // list that is too short cannot swallow the next keyword.
                const long long value = matrixValue(tokens[t + 1 + static_cast<size_t>(j)]);
                // The tables divide by every entry, and an entry is one byte.
                if (value < 1 || value > 255) {
                    errorMessage("loadQMatrix",
                                 "Value %d of the %s matrix in the quantizer matrix file \"%s\" is %lld (entries must lie in 1..255).",
                                 j + 1, isIntra ? "INTRA" : "NONINTRA", name, value);
                    return -5;
                }
                m[j] = static_cast<uint8_t>(value);
            }
            if (isIntra && m[0] != 8) {
                errorMessage("loadQMatrix",
                             "The first value of the INTRA matrix in the quantizer matrix file \"%s\" is %d; the intra DC weight must be 8.",
                             name, m[0]);
                return -5;
            }
            (isIntra ? flagIntra : flagNon) = 1;
            // Moves to the last value; the loop's own increment then reaches the token after the
            // matrix.
            t += 64;
        }
        (isIntra ? haveIntra : haveNonIntra) = true;
    }
    if (!haveIntra) {
        errorMessage("loadQMatrix", "Missing definition of INTRA quantizer matrix in file \"%s\".", name);
        return -5;
    }
    if (!haveNonIntra) {
        errorMessage("loadQMatrix", "Missing definition of NONINTRA quantizer matrix in file \"%s\".", name);
        return -5;
    }
    std::memcpy(intra, newIntra, 64);
    std::memcpy(nonIntra, newNon, 64);
    *loadIntra = flagIntra;
    *loadNonIntra = flagNon;
    return 0;
}

// The fast flag takes precedence over the name. With neither, the header keeps its matrices, no
// table is rebuilt and the sequence header is simply written again. Returns 0 on success, -11
// without a bound sequence or with an invalid set, or the code of the step that failed; nothing is
// written if loading fails.
int loadQMatrix(int fast, HeaderBitAccount* account, const char* name) {
    if (g_q.config == nullptr || g_q.header == nullptr) {
        errorMessage("loadQMatrix", "No sequence is bound to the quantizer matrices.");
        return -11;
    }
    SeqHeaderRecord& h = *g_q.header;
    const bool mpeg1 = g_q.config->mpeg_standard != 2;
    const bool named = name != nullptr && name[0] != '\0';
    if (fast) {
        // Intra is 8 at DC and 16 elsewhere, which differs from the default and has to be sent.
        // Flat 16 is the non-intra default, so its flag stays 0.
        std::memcpy(h.intra_quantiser_matrix, kSets.flatIntra, 64);
        std::memcpy(h.non_intra_quantiser_matrix, kSets.flat16, 64);
        h.load_intra_quantiser_matrix = 1;
        h.load_non_intra_quantiser_matrix = 0;
        // The fast path fills the level and step tables but neither the products nor the
        // reciprocals, which keep their earlier contents.
        int rc = mpeg1 ? initInterQuantizerSteps_mpeg1_fast() : initInterQuantizerSteps_mpeg2_fast();
        if (rc != 0) return rc;
        if (mpeg1) initMpeg1FastMatrices(h.intra_quantiser_matrix, h.non_intra_quantiser_matrix);
    } else if (named) {
        // Only the first character counts: any name starting with an asterisk selects the
        // configured built-in set.
        if (name[0] == '*') {
            const int set = g_q.config->default_qmatrix;
            const uint8_t* intra = get_intra_quantizer(set);
            const uint8_t* non = get_non_intra_quantizer(set);
            // Also guards the flag tables below, which have entries for sets 0 to 3 only.
            if (intra == nullptr || non == nullptr) return -11;
            std::memcpy(h.intra_quantiser_matrix, intra, 64);
            std::memcpy(h.non_intra_quantiser_matrix, non, 64);
            h.load_intra_quantiser_matrix = kSetLoadIntra[set];
            h.load_non_intra_quantiser_matrix = kSetLoadNonIntra[set];
        } else {
            int rc = readQMatrixFile(name, h.intra_quantiser_matrix, &h.load_intra_quantiser_matrix,
                                     h.non_intra_quantiser_matrix, &h.load_non_intra_quantiser_matrix);
            if (rc != 0) return rc;
        }
        rebuildTables(mpeg1);
    }
    // Read before the header is charged, so the log shows the fullness ahead of it.
    const double vbvStart = (account != nullptr && account->vbv_fullness != nullptr) ? *account->vbv_fullness : 0.0;
    const uint32_t before = bitstreamBits();
    int rc = putSequenceHeader(h);
    const uint32_t bits = bitstreamBits() - before;
    chargeHeaderBits(account, bits, g_q.config->upper_bitrate);
    if (logActive()) logSequence(bits, vbvStart, named);
    return rc;
}

// Entry times twice the quantiser code: entry 16 at code 4 gives 128. The largest product, 255 * 2
// * 31 = 15810, fits the 16-bit table.
void initIntraMatrixProducts(const uint8_t* m) {
    for (int q = 1; q < 32; ++q)
        for (int j = 0; j < 64; ++j) g_q.intraProducts[q][j] = static_cast<int16_t>(m[j] * 2 * q);
}

void initNonIntraMatrixProducts(const uint8_t* m) {
    for (int q = 1; q < 32; ++q)
        for (int j = 0; j < 64; ++j) g_q.nonIntraProducts[q][j] = static_cast<int16_t>(m[j] * 2 * q);
}

namespace {
// Capped at 65535: no coefficient magnitude reaches it.
uint16_t levelThreshold(int32_t r) {
    if (r <= 0) return 65535;
    const int64_t t = ((int64_t{1} << 20) + r - 1) / r;
    return static_cast<uint16_t>(t < 65535 ? t : 65535);
}
}  // namespace

void initIntraReciprocals(const uint8_t* m) {
    for (int q = 1; q < 32; ++q)
        for (int j = 0; j < 64; ++j) {
            const int32_t p = m[j] * 2 * q;
            // 2^24 over the product, rounded to nearest; a zero entry gives 0 instead of a
            // division by zero. Entry 19 at code 1 has product 38 and reciprocal 441506, so
            // magnitude 19 gives (19 * 441506) >> 20 = 8, the exact quotient.
            g_q.intraReciprocals[q][j] = p == 0 ? 0 : (p / 2 + (1 << 24)) / p;
            g_q.intraThresholds[q][j] = levelThreshold(g_q.intraReciprocals[q][j]);
        }
}

void initNonIntraReciprocals(const uint8_t* m) {
    for (int q = 1; q < 32; ++q)
        for (int j = 0; j < 64; ++j) {
            const int32_t p = m[j] * 2 * q;
            // Rounded down, unlike the intra case, so a magnitude on a level boundary can fall to
            // the level below: product 38 gives 441505, and magnitude 19 gets level 7 where the
            // intra reciprocal gives 8.
            g_q.nonIntraReciprocals[q][j] = p == 0 ? 0 : (1 << 24) / p;
            g_q.nonIntraThresholds[q][j] = levelThreshold(g_q.nonIntraReciprocals[q][j]);
        }
}

// Entry 16 scales to 256 with bounds 512, 1024 and 1536 for c = 1 to 3. Byte entries reach at most
// 24480, so the first AC bound is the only one at 65535; it keeps the DC from ever asking for a
// coarser quantiser.
void initMpeg1FastMatrices(const uint8_t* intra, const uint8_t* nonIntra) {
    for (int j = 0; j < 64; ++j) {
        g_q.scaledIntra[j] = 16 * intra[j];
        g_q.scaledNonIntra[j] = 16 * nonIntra[j];
        for (int c = 1; c < 4; ++c) {
            g_q.scaledIntraBounds[c][j] = static_cast<uint16_t>(std::min(65535, g_q.scaledIntra[j] * 2 * c));
            g_q.scaledNonIntraBounds[c][j] = static_cast<uint16_t>(std::min(65535, g_q.scaledNonIntra[j] * 2 * c));
            g_q.scaledIntraAcBounds[c][j] = j == 0 ? 65535 : g_q.scaledIntraBounds[c][j];
        }
    }
}

namespace {
// Builds the tables once; later calls return at once, whichever standard they ask for. To change
// between MPEG-1 and MPEG-2, freeDequantizerSteps has to be called first.
int buildFastTables(bool mpeg2, const char* who) {
    if (g_q.fastBuilt) return 0;
    for (int q = 1; q < 32; ++q) {
        const int qs = 2 * q;
        for (int a = 0; a < 2048; ++a) {
            int l = a / qs;
            // The cap matters for codes 1 to 3 only: magnitude 2047 gives 1023 at code 1 and 341
            // at code 3, but 255 at code 4.
            if (!mpeg2 && l > 255) l = 255;
            g_q.fastLevels[q][a] = static_cast<int16_t>(l);
        }
        // Levels never fall as the magnitude grows, so the last entry is the largest and sets the
        // row length.
        const int top = g_q.fastLevels[q][2047];
        g_q.steps[q] = static_cast<int16_t*>(std::malloc(sizeof(int16_t) * static_cast<size_t>(top + 1)));
        if (g_q.steps[q] == nullptr) {
            errorMessage(who, "Could not allocate dequantizer steps for qscale_code = %d", q);
            // Releases the rows already built and leaves the state marked unbuilt, so a later call
            // can start again.
            freeDequantizerSteps();
            return -7;
        }
        // The exact magnitudes; the dequantiser saturates after the sign
        // (and, for MPEG-1, after the oddification) as a decoder does.
        g_q.steps[q][0] = 0;
        // Reduces to (2 * level + 1) * code: level 3 at code 4 gives 28. Code 31 reaches 2077 at
        // level 33, beyond the coefficient range but well within 16 bits.
        for (int l = 1; l <= top; ++l) g_q.steps[q][l] = static_cast<int16_t>(((2 * l + 1) * qs) / 2);
    }
    g_q.fastBuilt = 1;
    g_q.fastMpeg2 = mpeg2 ? 1 : 0;
    return 0;
}
}  // namespace

int initInterQuantizerSteps_mpeg2_fast() { return buildFastTables(true, "initInterQuantizerSteps_mpeg2_fast"); }
int initInterQuantizerSteps_mpeg1_fast() { return buildFastTables(false, "initInterQuantizerSteps_mpeg1_fast"); }

// Can be called with some or no rows allocated, since freeing null does nothing. Pointers obtained
// from getDequantizerSteps are invalid afterwards, and the cleared flag lets the next init
// rebuild.
void freeDequantizerSteps() {
    for (int q = 0; q < 32; ++q) {
        std::free(g_q.steps[q]);
        g_q.steps[q] = nullptr;
    }
    g_q.fastBuilt = 0;
}

namespace {
// Keeps every lookup inside the tables and off the unfilled row 0: code 0 reads row 1, code 40
// reads row 31.
int clampCode(int code) { return code < 1 ? 1 : (code > 31 ? 31 : code); }
}  // namespace

const int16_t* getIntraMatrixProducts(int code) { return g_q.intraProducts[clampCode(code)]; }
const int16_t* getNonIntraMatrixProducts(int code) { return g_q.nonIntraProducts[clampCode(code)]; }
const int32_t* getIntraReciprocals(int code) { return g_q.intraReciprocals[clampCode(code)]; }
const int32_t* getNonIntraReciprocals(int code) { return g_q.nonIntraReciprocals[clampCode(code)]; }
const uint16_t* getIntraThresholds(int code) { return g_q.intraThresholds[clampCode(code)]; }
const uint16_t* getNonIntraThresholds(int code) { return g_q.nonIntraThresholds[clampCode(code)]; }
const int32_t* getScaledIntraMatrix() { return g_q.scaledIntra; }
const int32_t* getScaledNonIntraMatrix() { return g_q.scaledNonIntra; }
// The bounds getters do not clamp: c outside 1 to 3 gives null, which the caller has to handle.
const uint16_t* getScaledIntraBounds(int c) { return c >= 1 && c < 4 ? g_q.scaledIntraBounds[c] : nullptr; }
const uint16_t* getScaledNonIntraBounds(int c) { return c >= 1 && c < 4 ? g_q.scaledNonIntraBounds[c] : nullptr; }
const uint16_t* getScaledIntraAcBounds(int c) { return c >= 1 && c < 4 ? g_q.scaledIntraAcBounds[c] : nullptr; }
const int16_t* getFastLevelTable(int code) { return g_q.fastLevels[clampCode(code)]; }
// Null until the fast tables are built. The row ends at the largest level of its code, so index it
// only with levels from getFastLevelTable for the same code.
const int16_t* getDequantizerSteps(int code) { return g_q.steps[clampCode(code)]; }
int fastTablesMpeg2() { return g_q.fastMpeg2; }
