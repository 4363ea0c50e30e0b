// Subband analysis, scale factors with SCFSI, the three bit allocators and
// quantisation of MPEG-1 Layer II.
#include <algorithm>
#include <cmath>
#include <cstring>
#include <mutex>
#include "audio/audio_coder.h"
#include "frame/log.h"

namespace {

// The folded cosine matrix of the analysis: S[k] = sum_t cos((2k+1) t pi / 64) u[t]
// for t = 0..31, u being the 64 partial sums folded by the symmetries of
// cos((2k+1)(i-16) pi / 64).
struct FilterbankTables {
    double cosineT[32][32];       // [n][k]
    double reversedWindow[512];   // C[511 - n]
};

struct SubbandModule {
    std::once_flag built;
    FilterbankTables fb;
};

SubbandModule& subbandModule() {
    static SubbandModule m;
    std::call_once(m.built, [] {
        for (int k = 0; k < 32; ++k)
            for (int t = 0; t < 32; ++t) m.fb.cosineT[t][k] = std::cos((2 * k + 1) * t * M_PI / 64.0);
        for (int n = 0; n < 512; ++n) m.fb.reversedWindow[n] = kAnalysisWindowC1[511 - n];
    });
    return m;
}

int sampleBits(const AllocationTable& table, int sb, int alloc) {
    if (alloc <= 0) return 0;
    const QuantClass& q = kQuantClasses[table.klass[sb][alloc]];
    return q.group == 3 ? 12 * q.bits : 36 * q.bits;
}

int lastAllocation(const AllocationTable& table, int sb) { return (1 << table.fieldBits[sb]) - 1; }

double snrOf(const AllocationTable& table, int sb, int alloc) { return kQuantClasses[table.klass[sb][alloc]].snr; }

int scfBits(const SubbandFrame& f, int ch, int sb) { return 2 + sfsize(f.scfsi[ch][sb]); }

// The running bit count of an allocation.
struct BitCount {
    int fixed;      // allocation fields
    int scf;        // SCFSI and scale factors
    int samples;
    int available;
    int remaining() const { return available - fixed - scf - samples - 2; }
};

}  // namespace

void analysisFilterbank(double (*buffers)[kChannelBufferSize], int firstChannel, int lastChannel,
                        const AudioFrameHeader& header, SubbandFrame& frame) {
    const FilterbankTables& fb = subbandModule().fb;
    int keep = header.upsample == 1 ? 16 : header.upsample == 2 ? 8 : 32;
    for (int ch = firstChannel; ch <= lastChannel; ++ch) {
        double* buf = buffers[ch];
        for (int t = 0; t < 36; ++t) {
            // X[i] = buf[lo + 511 - i] (X[0] the newest sample); with the
            // window reversed the products run forwards through memory.
            const double* x = buf + 32 * (t + 1);
            double z[512];
            for (int n = 0; n < 512; ++n) z[n] = fb.reversedWindow[n] * x[n];
            // y[i] = sum over j of z[511 - i - 64j], j rising; z read backwards.
            double zr[512];
            for (int n = 0; n < 512; ++n) zr[n] = z[511 - n];
            double y[64] = {};
            for (int j = 0; j < 8; ++j)
                for (int i = 0; i < 64; ++i) y[i] += zr[i + 64 * j];
            double u[32];
            u[0] = y[16];
            for (int n = 1; n <= 16; ++n) u[n] = y[16 + n] + y[16 - n];
            for (int n = 17; n < 32; ++n) u[n] = y[16 + n] - y[80 - n];
            // S[k] = sum over n of cos((2k+1) n pi / 64) u[n], n rising; the
            // 32 sums run side by side.
            double out[32] = {};
            for (int n = 0; n < 32; ++n)
                for (int k = 0; k < 32; ++k) out[k] += fb.cosineT[n][k] * u[n];
            double* dst = frame.sample[ch][t / 12][t % 12];
            for (int k = 0; k < 32; ++k) dst[k] = k < keep ? out[k] : 0.0;
        }
        std::memmove(buf, buf + kAudioSamplesPerFrame, 512 * sizeof(double));
    }
}

int scaleFactorIndex(double m) {
    int j = 0;
    double d = m;
    while (d <= 1.0 && j < 20) {
        d *= 2.0;
        ++j;
    }
    int k;
    if (d > 1.5874010519681994)        // 2^(2/3)
        k = 0;
    else if (d > 1.2599210498948732)   // 2^(1/3)
        k = 1;
    else
        k = 2;
    return std::min(3 * j + k, 62);
}

void computeScaleFactors(SubbandFrame& frame, int channel, int sblimit) {
    for (int sb = 0; sb < kSubbands; ++sb) {
        if (sb >= sblimit) {
            for (int p = 0; p < 3; ++p) frame.scalefactor[channel][p][sb] = 62;
            frame.sfMax[channel][sb] = kScaleFactorB1[62];
            continue;
        }
        int smallest = 62;
        for (int p = 0; p < 3; ++p) {
            double m = 0.0;
            for (int j = 0; j < 12; ++j) m = std::max(m, std::fabs(frame.sample[channel][p][j][sb]));
            int index = scaleFactorIndex(m / 32768.0);
            frame.scalefactor[channel][p][sb] = index;
            smallest = std::min(smallest, index);
        }
        frame.sfMax[channel][sb] = kScaleFactorB1[smallest];
    }
}

int scfsiOf(int* s) {
    static const int kPattern[5][5] = {
        {0, 3, 3, 3, 0}, {1, 2, 2, 2, 1}, {2, 2, 2, 2, 1}, {2, 2, 2, 2, 0}, {0, 3, 3, 3, 0}};
    auto klass = [](double d) {
        if (d <= -3.0) return 0;
        if (d < 0.0) return 1;
        if (d == 0.0) return 2;
        if (d < 3.0) return 3;
        return 4;
    };
    double d1 = 2.006866638 * (s[0] - s[1]);
    double d2 = 2.006866638 * (s[1] - s[2]);
    int scfsi = kPattern[klass(d1)][klass(d2)];
    switch (scfsi) {
        case 1:
            s[1] = s[0];
            break;
        case 2: {
            int m = std::min({s[0], s[1], s[2]});
            s[0] = s[1] = s[2] = m;
            break;
        }
        case 3:
            if (d2 > 0.0)
                s[1] = s[2];
            else
                s[2] = s[1];
            break;
        default:
            break;
    }
    return scfsi;
}

void chooseScfsi(SubbandFrame& frame, int channel, int sblimit) {
    for (int sb = 0; sb < sblimit; ++sb) {
        int s[3] = {frame.scalefactor[channel][0][sb], frame.scalefactor[channel][1][sb],
                    frame.scalefactor[channel][2][sb]};
        frame.scfsi[channel][sb] = scfsiOf(s);
        for (int p = 0; p < 3; ++p) frame.scalefactor[channel][p][sb] = s[p];
    }
    for (int sb = sblimit; sb < kSubbands; ++sb) frame.scfsi[channel][sb] = 0;
}

int sfsize(int scfsi) {
    switch (scfsi) {
        case 0: return 18;
        case 1: return 12;
        case 2: return 6;
        case 3: return 12;
        default:
            errorMessage("sfsize", "Error in determining SCFSI\n");
            return 0;
    }
}

// Energy-based allocation: the entry with the most energy gets the next step.
// In joint stereo the subbands from the bound on carry one allocation for both
// channels, so channel 1's entries there take no bits of their own.
int16_t allocateBitsFast(SubbandFrame& f, const AllocationFrame& af, AudioFrameHeader& header) {
    const AllocationTable& table = *af.table;
    int bound = af.sblimit;
    BitCount bits{af.allocationFieldBits, 0, 0, af.availableBits};
    if (header.mode == 1 && af.channels == 2) {
        bound = std::min(4 * header.mode_extension + 4, af.sblimit);
        for (int sb = bound; sb < af.sblimit; ++sb) bits.fixed -= table.fieldBits[sb];
    }
    double energy[kAllocEntries];
    bool anyEnergy = false;
    for (int e = 0; e < kAllocEntries; ++e) {
        int ch = e / 30, sb = e % 30;
        energy[e] = -1.0;
        if (ch >= af.channels || sb >= af.usable || (ch == 1 && sb >= bound)) continue;
        double s = 0.0;
        for (int p = 0; p < 3; ++p)
            for (int j = 0; j < 12; ++j) s += f.sample[ch][p][j][sb] * f.sample[ch][p][j][sb];
        if (ch == 0 && sb >= bound) {
            double r = 0.0;
            for (int p = 0; p < 3; ++p)
                for (int j = 0; j < 12; ++j) r += f.sample[1][p][j][sb] * f.sample[1][p][j][sb];
            s = std::max(s, r);
        }
        energy[e] = s / 36.0;
        if (energy[e] > 0.0) anyEnergy = true;
    }
    if (!anyEnergy)
        for (int e = 0; e < kAllocEntries; ++e)
            if (energy[e] == 0.0) energy[e] = 100.0;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb) f.allocation[ch][sb] = 0;

    auto finish = [&]() {
        for (int sb = bound; sb < af.sblimit; ++sb) f.allocation[1][sb] = f.allocation[0][sb];
        return static_cast<int16_t>(bits.remaining());
    };
    int last = -1;
    BitCount before = bits;
    for (int step = 0; step < 200; ++step) {
        int r = bits.remaining();
        if (r >= 0 && r <= 35) return finish();
        if (r < 0) {
            f.allocation[last / 30][last % 30] -= 1;
            bits = before;
            energy[last] = -1.0;
            last = -1;
            continue;
        }
        int best = -1;
        for (;;) {
            best = -1;
            for (int e = 0; e < kAllocEntries; ++e)
                if (energy[e] >= 0.0 && (best < 0 || energy[e] > energy[best])) best = e;
            if (best < 0) break;
            if (f.allocation[best / 30][best % 30] >= lastAllocation(table, best % 30)) {
                energy[best] = -1.0;
                continue;
            }
            break;
        }
        if (best < 0) return finish();
        int ch = best / 30, sb = best % 30;
        before = bits;
        int alloc = f.allocation[ch][sb];
        if (alloc == 0) {
            bits.scf += scfBits(f, ch, sb);
            if (ch == 0 && sb >= bound) bits.scf += scfBits(f, 1, sb);
        }
        bits.samples += sampleBits(table, sb, alloc + 1) - sampleBits(table, sb, alloc);
        f.allocation[ch][sb] = static_cast<int16_t>(alloc + 1);
        energy[best] /= 6.0;
        last = best;
    }
    if (bits.remaining() < 0 && last >= 0) {
        f.allocation[last / 30][last % 30] -= 1;
        bits = before;
    }
    return finish();
}

namespace {

// The state shared by the two psychoacoustic allocators.
struct PsyAllocation {
    SubbandFrame& f;
    const AllocationTable& table;
    const AllocationFrame& af;
    double smr[kAllocEntries];
    double mnr[kAllocEntries];
    bool usable[kAllocEntries];
    int bound;             // subbands from the bound on share channel 0's allocation
    BitCount bits;

    PsyAllocation(SubbandFrame& frame, const double (*smrIn)[kSubbands], const AllocationFrame& a)
        : f(frame), table(*a.table), af(a), bound(a.sblimit), bits{a.allocationFieldBits, 0, 0, a.availableBits} {
        for (int e = 0; e < kAllocEntries; ++e) {
            int ch = e / 30, sb = e % 30;
            usable[e] = ch < af.channels && sb < af.usable;
            smr[e] = usable[e] ? smrIn[ch][sb] : 0.0;
            mnr[e] = 0.0;
        }
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < kSubbands; ++sb) f.allocation[ch][sb] = 0;
    }
    bool joint(int sb) const { return sb >= bound; }
    int get(int e) const { return f.allocation[e / 30][e % 30]; }
    void set(int e, int a) { f.allocation[e / 30][e % 30] = static_cast<int16_t>(a); }
    // Scale factor bits an entry carries while its allocation is non-zero.
    int entryScf(int e) const {
        int ch = e / 30, sb = e % 30;
        int b = scfBits(f, ch, sb);
        if (ch == 0 && joint(sb) && af.channels == 2) b += scfBits(f, 1, sb);
        return b;
    }
    void start() {
        for (int e = 0; e < kAllocEntries; ++e) {
            if (!usable[e]) continue;
            int sb = e % 30;
            int last = lastAllocation(table, sb);
            int a = 0;
            while (a < last && snrOf(table, sb, a) < smr[e]) ++a;
            set(e, a);
            if (a > 0) bits.scf += entryScf(e);
            bits.samples += sampleBits(table, sb, a);
            mnr[e] = snrOf(table, sb, a) - smr[e];
        }
    }
    // One step down for the entry with the largest MNR among the first limit
    // entries; false when none has bits left.
    bool removeStep(int limit) {
        int best = -1;
        for (int e = 0; e < limit; ++e) {
            if (!usable[e] || get(e) == 0) continue;
            if (best < 0 || mnr[e] > mnr[best]) best = e;
        }
        if (best < 0) return false;
        int sb = best % 30, a = get(best);
        bits.samples -= sampleBits(table, sb, a) - sampleBits(table, sb, a - 1);
        set(best, a - 1);
        if (a - 1 == 0) bits.scf -= entryScf(best);
        mnr[best] = snrOf(table, sb, a - 1) - smr[best];
        return true;
    }
    // Adds steps while more than 35 bits are left and some entry can take one.
    void fill(int limit) {
        bool excluded[kAllocEntries];
        for (int e = 0; e < kAllocEntries; ++e) excluded[e] = !usable[e] || e >= limit;
        while (bits.remaining() > 35) {
            int best = -1;
            for (int e = 0; e < kAllocEntries; ++e) {
                if (excluded[e]) continue;
                if (best < 0 || mnr[e] < mnr[best]) best = e;
            }
            if (best < 0) return;
            int sb = best % 30, a = get(best);
            if (a >= lastAllocation(table, sb)) {
                excluded[best] = true;
                continue;
            }
            int step = sampleBits(table, sb, a + 1) - sampleBits(table, sb, a);
            if (a == 0) step += entryScf(best);
            if (step > bits.remaining()) {
                excluded[best] = true;
                continue;
            }
            bits.samples += sampleBits(table, sb, a + 1) - sampleBits(table, sb, a);
            if (a == 0) bits.scf += entryScf(best);
            set(best, a + 1);
            mnr[best] = snrOf(table, sb, a + 1) - smr[best];
        }
    }
    // Joins subband sb of the two channels: one allocation field, the smaller
    // of the two non-zero allocations, both channels' scale factors.
    void join(int sb) {
        if (sb >= af.sblimit) return;
        int e0 = sb, e1 = 30 + sb;
        int a0 = get(e0), a1 = get(e1);
        bits.fixed -= table.fieldBits[sb];
        if (a0 > 0) bits.scf -= scfBits(f, 0, sb);
        if (a1 > 0) bits.scf -= scfBits(f, 1, sb);
        bits.samples -= sampleBits(table, sb, a0) + sampleBits(table, sb, a1);
        int shared = (a0 > 0 && a1 > 0) ? std::min(a0, a1) : std::max(a0, a1);
        set(e0, shared);
        set(e1, 0);
        usable[e1] = false;
        if (shared > 0) bits.scf += scfBits(f, 0, sb) + scfBits(f, 1, sb);
        bits.samples += sampleBits(table, sb, shared);
        mnr[e0] = snrOf(table, sb, shared) - smr[e0];
    }
};

}  // namespace

int16_t allocateBits(SubbandFrame& f, const double (*smr)[kSubbands], const AllocationFrame& af) {
    PsyAllocation pa(f, smr, af);
    pa.start();
    while (pa.bits.remaining() < 0)
        if (!pa.removeStep(kAllocEntries)) break;
    pa.fill(kAllocEntries);
    return static_cast<int16_t>(pa.bits.remaining());
}

int16_t allocateBitsJointStereo(SubbandFrame& f, const double (*smr)[kSubbands], const AllocationFrame& af,
                                AudioFrameHeader& header) {
    PsyAllocation pa(f, smr, af);
    header.mode = 0;
    pa.start();
    int limit = kAllocEntries;
    if (pa.bits.remaining() < 0 && af.channels == 2) {
        int highest = -1;
        for (int sb = 0; sb < af.sblimit; ++sb)
            if (f.allocation[0][sb] != 0 || f.allocation[1][sb] != 0) highest = sb;
        header.mode = 1;
        int counter;
        if (highest >= 16)
            counter = 4;
        else if (highest >= 12)
            counter = 3;
        else if (highest >= 8)
            counter = 2;
        else if (highest >= 4)
            counter = 1;
        else
            counter = std::clamp(header.mode_extension, 0, 3);
        // Subbands from the counter's bound on hold no bits yet: they are
        // joined at no cost, so the fixed bits match the fields the frame carries.
        auto boundOf = [&](int c) { return c >= 4 ? af.sblimit : std::min(4 * c + 4, af.sblimit); };
        for (int sb = boundOf(counter); sb < af.sblimit; ++sb) pa.join(sb);
        pa.bound = boundOf(counter);
        limit = counter >= 4 ? kAllocEntries : 30 + 4 * counter + 4;
        while (pa.bits.remaining() < 0) {
            if (counter == 0) {
                if (!pa.removeStep(limit) && !pa.removeStep(kAllocEntries)) break;
                continue;
            }
            int top = boundOf(counter);
            for (int sb = top - 1; sb >= 4 * counter; --sb) pa.join(sb);
            counter -= 1;
            pa.bound = boundOf(counter);
            limit = 4 * counter + 34;
        }
        header.mode_extension = counter >= 4 ? 3 : counter;
        if (counter >= 4) {
            // Nothing was joined after all; the frame goes out as stereo.
            header.mode = 0;
        }
    }
    pa.fill(limit);
    int bound = pa.bound;
    for (int sb = bound; sb < af.sblimit; ++sb) f.allocation[1][sb] = f.allocation[0][sb];
    return static_cast<int16_t>(pa.bits.remaining());
}

void normaliseSubbands(SubbandFrame& f, int channels, int sblimit) {
    for (int ch = 0; ch < channels; ++ch)
        for (int p = 0; p < 3; ++p)
            for (int sb = 0; sb < sblimit; ++sb) {
                double scale = 1.0 / (32768.0 * kScaleFactorB1[f.scalefactor[ch][p][sb]]);
                for (int j = 0; j < 12; ++j) f.sample[ch][p][j][sb] *= scale;
            }
}

void combineJointStereo(SubbandFrame& f, int bound, int sblimit) {
    for (int p = 0; p < 3; ++p)
        for (int j = 0; j < 12; ++j)
            for (int sb = bound; sb < sblimit; ++sb) {
                double m = (f.sample[0][p][j][sb] + f.sample[1][p][j][sb]) * 0.5;
                f.sample[0][p][j][sb] = m;
                f.sample[1][p][j][sb] = m;
            }
}

void quantiseSubbands(SubbandFrame& f, const AllocationTable& table, int channels, int bound, int sblimit) {
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < sblimit; ++sb) {
            if (ch == 1 && sb >= bound) continue;
            int alloc = f.allocation[ch][sb];
            if (alloc == 0) continue;
            const QuantClass& q = kQuantClasses[table.klass[sb][alloc]];
            int levelBits = q.group == 3 ? (q.steps == 3 ? 2 : q.steps == 5 ? 3 : 4) : q.bits;
            double scale = std::ldexp(1.0, levelBits - 1);
            for (int p = 0; p < 3; ++p)
                for (int j = 0; j < 12; ++j) {
                    double v = (q.a * f.sample[ch][p][j][sb] + q.b + 1.0) * scale;
                    // Never the all-ones code: a sample at its scale factor maps to n - 1.
                    int code = v <= 0.0 ? 0 : v >= q.steps - 1 ? q.steps - 1 : static_cast<int>(v);
                    f.quantised[ch][p][j][sb] = static_cast<uint16_t>(code);
                }
        }
}
