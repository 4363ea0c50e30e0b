// Psychoacoustic model 1, Layer II form: signal-to-mask ratios per subband
// from a 1024-point spectrum, tonal and non-tonal maskers and the threshold
// in quiet.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <new>
#include "audio/audio_coder.h"
#include "frame/log.h"

namespace {

// Computes, for each channel, a signal-to-mask ratio for the subbands below sblimit. xform_init
// chooses the threshold table and builds the lookup tables, and must succeed before
// psychoacousticModel runs. The model then windows 1024 samples, takes their spectrum, picks tonal
// peaks, sums the remaining power per band, thins out the maskers, spreads them over the table
// entries and sets each subband's signal level against its lowest threshold. All state, including
// samples carried from frame to frame, sits in one static PsychoModule, so the frames of two runs
// must not be interleaved.
constexpr int kFftSize = 1024;
constexpr int kLines = 512;
// Floor applied before taking logarithms, so that digital silence gives a finite level: 1e-20 is
// -200 dB.
constexpr double kMinPower = 1e-20;

// A masker: line is a spectral line from 0 to 511, level is in dB with the 90.309 dB offset
// included.
struct Component {
    int line;
    double level;
};

struct PsychoModule {
    const ThresholdTable* table = nullptr;
    int* entryOfLine = nullptr;      // [512]: threshold-table entry of each line
    int* nonTonalLine = nullptr;     // [bands]: where a band's non-tonal component sits
    double* window = nullptr;        // [1024], built on the first frame
    double* cosTable = nullptr;      // [512] twiddles
    double* sinTable = nullptr;
    double level[kLines];
    double power[kLines];            // 10^(level / 10)
    int8_t type[kLines];
    // Cleared when power is refilled; until psychoLevels runs again, level is stale.
    int levelsValid = 0;
    // The second dimension bounds the table: a ThresholdTable may have at most 160 entries, here
    // and in the model's global array.
    double quietPower[2][160];       // threshold in quiet as power, as tabled and 12 dB lower
    int subbandFirst[kSubbands + 1]; // table entries of subband n: subbandFirst[n] .. subbandFirst[n + 1] - 1
    // The last 192 samples of each channel's previous frame, divided by 32768 but not yet
    // windowed.
    double carry[2][192];
    int windowBuilt = 0;
};

PsychoModule& psycho() {
    static PsychoModule m;
    return m;
}

constexpr double kLn10Over10 = 0.23025850929940458;   // ln(10) / 10

// dB to power and back.
double toPower(double db) { return std::exp(db * kLn10Over10); }
double toDb(double power) { return 10.0 * std::log10(power); }

// Iterative radix-2 FFT of 512 complex values in place; cosT/sinT hold
// cos/sin(2 pi k / 1024), so the twiddle of step k at length len is 2k x 512 / len.
void fft512(double* re, double* im, const double* cosT, const double* sinT) {
    constexpr int n = kFftSize / 2;
    // Bit-reversal reordering: j counts in reversed bit order beside i, so i = 1 pairs with j =
    // 256. Swapping only when i < j exchanges each pair once; otherwise the second visit would
    // undo the first.
    for (int i = 1, j = 0; i < n; ++i) {
        int bit = n >> 1;
        for (; j & bit; bit >>= 1) j ^= bit;
        j ^= bit;
        if (i < j) {
            std::swap(re[i], re[j]);
            std::swap(im[i], im[j]);
        }
    }
    // Each pass joins transforms of len / 2 points into transforms of len points. The tables cover
    // 1024 steps per turn, hence the stride: at len = 8 it is 128, and k = 0..3 reads entries 0,
    // 128, 256 and 384, so an index never reaches 512.
    for (int len = 2; len <= n; len <<= 1) {
        int half = len >> 1, stride = kFftSize / len;
        for (int start = 0; start < n; start += len)
            for (int k = 0; k < half; ++k) {
                double wr = cosT[k * stride], wi = -sinT[k * stride];
                int a = start + k, b = a + half;
                double tr = re[b] * wr - im[b] * wi;
                double ti = re[b] * wi + im[b] * wr;
                re[b] = re[a] - tr;
                im[b] = im[a] - ti;
                re[a] += tr;
                im[a] += ti;
            }
    }
}

// Power of lines 0..511 of the 1024-point spectrum of the real block x: the
// even and odd samples form one 512-point complex transform, split afterwards.
void realSpectrum(const double* x, double* power, const double* cosT, const double* sinT) {
    double re[kFftSize / 2], im[kFftSize / 2];
    for (int i = 0; i < kFftSize / 2; ++i) {
        re[i] = x[2 * i];
        im[i] = x[2 * i + 1];
    }
    fft512(re, im, cosT, sinT);
    for (int k = 0; k < kLines; ++k) {
        int j = (kLines - k) & (kLines - 1);
        double er = 0.5 * (re[k] + re[j]), ei = 0.5 * (im[k] - im[j]);
        double orr = 0.5 * (im[k] + im[j]), oi = -0.5 * (re[k] - re[j]);
        double c = cosT[k], s = sinT[k];
        double xr = er + c * orr + s * oi;
        // The odd samples lie one step later, so their spectrum is rotated by -2 pi k / 1024
        // before being added.
        double xi = ei + c * oi - s * orr;
        power[k] = xr * xr + xi * xi;
    }
}

}  // namespace

int xform_init(int samplingIndex) {
    PsychoModule& m = psycho();
    // Releases the tables of an earlier run first, so repeated set-up does not leak. The failure
    // paths below call it too and leave null pointers behind.
    psychoFree();
    switch (samplingIndex) {
        case 0: m.table = &kThreshold44k; break;
        case 1: m.table = &kThreshold48k; break;
        case 2: m.table = &kThreshold32k; break;
        default:
            errorMessage("xform_init", "Incorrect audio sampling frequency\n");
            return VELA_INVALID_ARGUMENT;
    }
    m.cosTable = new (std::nothrow) double[kLines];
    m.sinTable = new (std::nothrow) double[kLines];
    if (m.cosTable == nullptr || m.sinTable == nullptr) {
        psychoFree();
        errorMessage("xform_init", "Cannot allocate memory for power");
        return VELA_NO_MEMORY;
    }
    m.entryOfLine = new (std::nothrow) int[kLines];
    m.nonTonalLine = new (std::nothrow) int[m.table->bands];
    if (m.entryOfLine == nullptr || m.nonTonalLine == nullptr) {
        psychoFree();
        errorMessage("xform_init", "Cannot allocate memory for pos");
        return VELA_INVALID_ARGUMENT;
    }
    m.window = new (std::nothrow) double[kFftSize];
    if (m.window == nullptr) {
        psychoFree();
        errorMessage("xform_init", "Cannot allocate memory for window");
        return VELA_INVALID_ARGUMENT;
    }
    m.windowBuilt = 0;
    for (int k = 0; k < kLines; ++k) {
        m.cosTable[k] = std::cos(2.0 * M_PI * k / kFftSize);
        m.sinTable[k] = std::sin(2.0 * M_PI * k / kFftSize);
    }
    // Each line maps to the entry whose range (from its line up to the next
    // entry's line) holds it; lines past the last entry map to the last one.
    const ThresholdTable& t = *m.table;
    // e only moves forward, which relies on the table's lines being in ascending order.
    int e = 0;
    for (int k = 0; k < kLines; ++k) {
        while (e + 1 < t.entries && t.entry[e + 1].line <= k) ++e;
        m.entryOfLine[k] = e;
    }
    for (int b = 0; b < t.bands; ++b) {
        double lo = t.bandStart[b], hi = t.bandStart[b + 1];
        double c = std::sqrt(lo * hi);
        int pos = static_cast<int>(std::floor(c));
        if (c - pos > 0.5) ++pos;
        m.nonTonalLine[b] = std::min(pos, kLines - 1);
    }
    for (int i = 0; i < t.entries; ++i) {
        m.quietPower[0][i] = toPower(t.entry[i].quiet);
        m.quietPower[1][i] = toPower(t.entry[i].quiet - 12.0);
    }
    int i = 0;
    for (int sb = 0; sb <= kSubbands; ++sb) {
        while (i < t.entries && t.entry[i].line / 16 < sb) ++i;
        m.subbandFirst[sb] = i;
    }
    // The first frame is analysed as if silence came before it.
    std::memset(m.carry, 0, sizeof m.carry);
    return VELA_OK;
}

void psychoFree() {
    PsychoModule& m = psycho();
    delete[] m.entryOfLine;
    delete[] m.nonTonalLine;
    delete[] m.window;
    delete[] m.cosTable;
    delete[] m.sinTable;
    m.entryOfLine = m.nonTonalLine = nullptr;
    m.window = m.cosTable = m.sinTable = nullptr;
    m.windowBuilt = 0;
}

const double* psychoLevels() {
    PsychoModule& m = psycho();
    // The model works on powers, so the 512 logarithms are taken only when someone asks, and once
    // per analysed channel.
    if (!m.levelsValid) {
        for (int k = 0; k < kLines; ++k) m.level[k] = toDb(m.power[k] / toPower(90.309)) + 90.309;
        m.levelsValid = 1;
    }
    return m.level;
}
const int8_t* psychoTypes() { return psycho().type; }

void psychoacousticModel(double (*buffers)[kChannelBufferSize], const SubbandFrame& frame, double (*smr)[kSubbands],
                         const AudioFrameHeader& header) {
    PsychoModule& m = psycho();
    const ThresholdTable& t = *m.table;
    if (!m.windowBuilt) {
        // A Hann window scaled by 1 / 1024. Its mean square is 3/8, which the factor sqrt(8/3)
        // brings back to one.
        for (int i = 0; i < kFftSize; ++i) m.window[i] = std::sqrt(8.0 / 3.0) * (1.0 - std::cos(2.0 * M_PI * i / kFftSize)) / 2048.0;
        m.windowBuilt = 1;
    }
    // The threshold in quiet drops by 12 dB from 96 kbit/s per channel on.
    bool lowered = header.channels == 2 ? header.bitrate_index >= 10 : header.bitrate_index >= 6;
    // In the Layer II row, index 10 is 192 kbit/s, or 96 for each of two channels, and index 6 is
    // 96 kbit/s for a single one. This choice affects only the global threshold; decimation
    // compares with the tabled value.
    const double* quietPower = m.quietPower[lowered ? 1 : 0];
    for (int ch = 0; ch < header.channels; ++ch) {
        const double* cur = buffers[ch] + 512;
        double block[kFftSize];
        // The block starts 192 samples before the new ones and ends after 832 of them. The carry
        // must be used before the loop below overwrites it with the end of this frame.
        for (int i = 0; i < 192; ++i) block[i] = m.carry[ch][i] * m.window[i];
        for (int i = 0; i < 832; ++i) block[192 + i] = cur[i] / 32768.0 * m.window[192 + i];
        for (int i = 0; i < 192; ++i) m.carry[ch][i] = cur[kAudioSamplesPerFrame - 192 + i] / 32768.0;
        double* P = m.power;
        realSpectrum(block, P, m.cosTable, m.sinTable);
        // Lines as powers scaled by the +90.309 dB offset; levels in dB are
        // taken only where a level is needed.
        const double offset = toPower(90.309);
        for (int k = 0; k < kLines; ++k) {
            P[k] = std::max(P[k], kMinPower) * offset;
            m.type[k] = kLineNone;
        }
        m.levelsValid = 0;
        double spectralMax[kSubbands];
        for (int sb = 0; sb < kSubbands; ++sb) {
            // Powers order the same way as levels, so one logarithm per subband is enough.
            double v = P[16 * sb];
            for (int k = 1; k < 16; ++k) v = std::max(v, P[16 * sb + k]);
            spectralMax[sb] = toDb(v);
        }
        // Tonal components.
        bool removed[kLines] = {};
        Component tonal[kLines];
        int tonalCount = 0;
        for (int k = 2; k < 500; ++k) {
            if (removed[k]) continue;
            if (!(P[k] > P[k - 1] && P[k] > P[k + 1])) continue;
            int w = k < 3 ? 0 : k < 63 ? 2 : k < 127 ? 3 : k < 255 ? 6 : 12;
            bool isTonal = true;
            // 7 dB above each line of the neighbourhood.
            double limit = P[k] * 0.19952623149688797;   // 10^(-0.7)
            for (int j = 2; j <= w && isTonal; ++j)
                if (P[k - j] > limit || P[k + j] > limit) isTonal = false;
            if (!isTonal) continue;
            double lvl = toDb(P[k - 1] + P[k] + P[k + 1]);
            tonal[tonalCount++] = {k, lvl};
            m.type[k] = kLineTonal;
            // The neighbours belong to this tone: they can't become later peaks and are left out
            // of the non-tonal sums. At k = 2, where w is 0, one line on each side is still taken.
            for (int j = 1; j <= std::max(w, 1); ++j) {
                removed[k - j] = true;
                if (k + j < kLines) removed[k + j] = true;
            }
        }
        // Non-tonal components: one per critical band.
        Component nonTonal[32];
        int nonTonalCount = 0;
        for (int b = 0; b < t.bands; ++b) {
            // Starting from the floor keeps the logarithm finite when tones have claimed the whole
            // band.
            double sum = kMinPower;
            for (int k = t.bandStart[b]; k < t.bandStart[b + 1] && k < kLines; ++k)
                if (m.type[k] != kLineTonal && !removed[k]) sum += P[k];
            int pos = m.nonTonalLine[b];
            // A line holds one component type, so a band whose centre line is already tonal gets
            // no non-tonal component.
            if (m.type[pos] == kLineTonal) continue;
            nonTonal[nonTonalCount++] = {pos, toDb(sum)};
            m.type[pos] = kLineNonTonal;
        }
        // Decimation: below the threshold in quiet, then tonal neighbours
        // closer than 0.5 Bark.
        auto audible = [&](const Component& c) { return c.level >= t.entry[m.entryOfLine[c.line]].quiet; };
        // Survivors are packed in place; n never passes i, so no unread component is overwritten.
        int n = 0;
        for (int i = 0; i < tonalCount; ++i)
            if (audible(tonal[i])) tonal[n++] = tonal[i];
            else m.type[tonal[i].line] = kLineNone;
        tonalCount = n;
        n = 0;
        for (int i = 0; i < nonTonalCount; ++i)
            if (audible(nonTonal[i])) nonTonal[n++] = nonTonal[i];
            else m.type[nonTonal[i].line] = kLineNone;
        nonTonalCount = n;
        n = 0;
        for (int i = 0; i < tonalCount; ++i) {
            if (n > 0) {
                // The list is in ascending line order, so comparing with the last survivor is
                // enough. With tones at 5.0, 5.3 and 5.7 Bark and levels 60, 65 and 50 dB, the
                // second replaces the first and the third is dropped against the second. On a tie
                // the lower line stays.
                Component& prev = tonal[n - 1];
                double dz = t.entry[m.entryOfLine[tonal[i].line]].bark - t.entry[m.entryOfLine[prev.line]].bark;
                if (dz < 0.5) {
                    if (tonal[i].level > prev.level) {
                        m.type[prev.line] = kLineNone;
                        prev = tonal[i];
                    } else {
                        m.type[tonal[i].line] = kLineNone;
                    }
                    continue;
                }
            }
            tonal[n++] = tonal[i];
        }
        tonalCount = n;
        // Individual and global masking thresholds at every table entry: each
        // masker reaches the entries from 3 Bark below it to 8 Bark above.
        double global[160];
        for (int i = 0; i < t.entries; ++i) global[i] = quietPower[i];
        for (int pass = 0; pass < 2; ++pass) {
            const Component* list = pass == 0 ? tonal : nonTonal;
            int count = pass == 0 ? tonalCount : nonTonalCount;
            for (int c = 0; c < count; ++c) {
                int ej = m.entryOfLine[list[c].line];
                double zj = t.entry[ej].bark;
                double x = list[c].level;
                // A tone masks less than noise of equal level: at 70 dB and 10 Bark the base is
                // 61.225 dB for a tonal masker and 66.225 dB for a non-tonal one.
                double base = x + (pass == 0 ? -6.025 - 0.275 * zj : -2.025 - 0.175 * zj);
                int i = ej;
                while (i > 0 && t.entry[i - 1].bark - zj >= -3.0) --i;
                for (; i < t.entries; ++i) {
                    double dz = t.entry[i].bark - zj;
                    if (dz >= 8.0) break;
                    // The slope is steep below the masker and flattens above it as the level
                    // rises. For x = 70, dz = -2 gives -51 dB, dz = 0.5 gives -8.5 dB and dz = 2
                    // gives -23.5 dB.
                    double vf;
                    if (dz < -1.0)
                        vf = 17.0 * (dz + 1.0) - (0.4 * x + 6.0);
                    else if (dz < 0.0)
                        vf = (0.4 * x + 6.0) * dz;
                    else if (dz < 1.0)
                        vf = -17.0 * dz;
                    else
                        vf = -(dz - 1.0) * (17.0 - 0.15 * x) - 17.0;
                    // Thresholds add as powers, on top of the threshold in quiet that global
                    // started with.
                    global[i] += toPower(base + vf);
                }
            }
        }
        for (int i = 0; i < t.entries; ++i) global[i] = toDb(global[i]);
        for (int sb = 0; sb < header.sblimit; ++sb) {
            double minimum = 1e9;
            for (int i = m.subbandFirst[sb]; i < m.subbandFirst[sb + 1]; ++i) minimum = std::min(minimum, global[i]);
            // The start value survives only if the subband has no table entry; the entry covering
            // its first line then stands in.
            if (minimum > 1e8) minimum = global[m.entryOfLine[16 * sb]];
            // The caller must have filled frame.sfMax. A value of 1.0 gives 90.309 - 10 = 80.309
            // dB, and the larger of this and the spectral peak counts as the signal.
            double scfLevel = 20.0 * std::log10(frame.sfMax[ch][sb] * 32768.0) - 10.0;
            smr[ch][sb] = std::max(spectralMax[sb], scfLevel) - minimum;
        }
    }
}
