// The Layer II coder's set-up figures, refusals, padding, tables, scale
// factors, SCFSI, quantiser, allocators and psychoacoustic model, each
// against the rule it follows or a real decoder.
#include <gtest/gtest.h>

#include <cmath>
#include <complex>
#include <cstring>
#include <random>
#include "audio/audio_coder.h"
#include "audio/checkers.h"
#include "audio/mp2_driver.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

// Reads MSB-first bit fields.
struct BitReader {
    const uint8_t* data;
    long pos = 0;
    unsigned get(int n) {
        unsigned v = 0;
        for (int i = 0; i < n; ++i, ++pos) v = (v << 1) | ((data[pos >> 3] >> (7 - (pos & 7))) & 1u);
        return v;
    }
};

// The allocation fields of one frame (joint subbands copied to channel 1).
struct FrameAllocation {
    int alloc[2][32] = {};
};
FrameAllocation readAllocation(const std::string& stream, const ParsedFrame& f, const AllocationTable& t, int channels) {
    BitReader r{reinterpret_cast<const uint8_t*>(stream.data() + f.offset)};
    r.pos = f.protection == 0 ? 48 : 32;
    int bound = f.mode == 1 ? 4 * f.modeExtension + 4 : t.sblimit;
    FrameAllocation a;
    for (int sb = 0; sb < t.sblimit; ++sb)
        if (sb < bound) {
            for (int ch = 0; ch < channels; ++ch) a.alloc[ch][sb] = static_cast<int>(r.get(t.fieldBits[sb]));
        } else {
            a.alloc[0][sb] = a.alloc[1][sb] = static_cast<int>(r.get(t.fieldBits[sb]));
        }
    return a;
}

std::string captureEncodeInit(int bi, int prot, int mode, int si, int* rc) {
    testing::internal::CaptureStdout();
    *rc = encode_init(bi, prot, mode, si);
    return testing::internal::GetCapturedStdout();
}

TEST(Layer2Setup, RunFiguresFollowRateAndMode) {
    struct Case {
        int si, bi, mode, prot;
        int frameBytes, availableBits;
        const char* table;
        int sblimit, fieldBits;
    };
    const Case cases[] = {
        {1, 8, 0, 1, 384, 3040, "B.2a", 27, 176},   // 128 kbit/s stereo at 48 kHz
        {0, 8, 0, 1, 417, 3304, "B.2a", 27, 176},   // 128 kbit/s stereo at 44.1 kHz
        {0, 10, 0, 0, 626, 4960, "B.2b", 30, 188},  // 192 kbit/s stereo with CRC
        {0, 4, 0, 1, 208, 1632, "B.2c", 8, 52},     // 64 kbit/s stereo
        {1, 6, 2, 1, 288, 2272, "B.2c", 8, 52},     // 96 kbit/s dual channel at 48 kHz
        {2, 4, 1, 1, 288, 2272, "B.2d", 12, 76},    // 64 kbit/s joint stereo at 32 kHz
        {2, 4, 3, 0, 288, 2256, "B.2a", 27, 88},    // 64 kbit/s mono at 32 kHz with CRC
        {0, 10, 3, 1, 626, 4976, "B.2b", 30, 94},   // 192 kbit/s mono
        {1, 10, 3, 1, 576, 4576, "B.2a", 27, 88},   // 192 kbit/s mono at 48 kHz
        {2, 14, 0, 1, 1728, 13792, "B.2b", 30, 188},// 384 kbit/s stereo at 32 kHz
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << "si " << c.si << " bi " << c.bi << " mode " << c.mode);
        ASSERT_EQ(encode_init(c.bi, c.prot, c.mode, c.si), 0);
        EXPECT_EQ(audioAvailableBits(), c.availableBits);
        EXPECT_EQ(audioAvailableBits() + 32 + (c.prot == 0 ? 16 : 0), 8 * c.frameBytes);
        EXPECT_STREQ(audioAllocationTable()->name, c.table);
        EXPECT_EQ(audioAllocationTable()->sblimit, c.sblimit);
        EXPECT_EQ(audioAllocationFieldBits(), c.fieldBits);
    }
}

TEST(Layer2Setup, RefusesWhatLayerTwoForbids) {
    struct Case {
        int bi, mode, si;
        const char* text;
    };
    const Case cases[] = {
        {0, 0, 0, "Incorrect audio bitrate\n"},
        {15, 3, 0, "Incorrect audio bitrate\n"},
        {1, 0, 0, "For audio bitrate = 32 kbps, mode must be MONO\n"},
        {2, 1, 1, "For audio bitrate = 48 kbps, mode must be MONO\n"},
        {3, 2, 2, "For audio bitrate = 56 kbps, mode must be MONO\n"},
        {5, 0, 0, "For audio bitrate = 80 kbps, mode must be MONO\n"},
        {11, 3, 0, "For audio bitrate = 224 kbps, mode must not be MONO\n"},
        {12, 3, 1, "For audio bitrate = 256 kbps, mode must not be MONO\n"},
        {13, 3, 2, "For audio bitrate = 320 kbps, mode must not be MONO\n"},
        {14, 3, 0, "For audio bitrate = 384 kbps, mode must not be MONO\n"},
        {8, 0, 3, "Incorrect audio sampling frequency\n"},
    };
    for (const Case& c : cases) {
        int rc;
        std::string said = captureEncodeInit(c.bi, 1, c.mode, c.si, &rc);
        EXPECT_EQ(rc, VELA_INVALID_VALUE) << c.text;
        EXPECT_EQ(said.rfind(std::string("ERROR in encode_init: ") + c.text, 0), 0u) << said;
    }
    for (int mode = 0; mode < 4; ++mode) {
        int rc;
        std::string said = captureEncodeInit(4, 1, mode, 0, &rc);
        EXPECT_EQ(rc, 0) << "64 kbit/s in mode " << mode << ": " << said;
    }
}

TEST(Layer2Frame, RefusesWithoutSetUpOrRoomInThePage) {
    std::vector<int16_t> pcm(2 * kAudioSamplesPerFrame, 0);
    std::vector<uint8_t> page(kMaxAudioFrameBytes + 8);
    audioEncoderFree();
    testing::internal::CaptureStdout();
    int rc = encodeAudioFrame(pcm.data(), page.data(), static_cast<int>(page.size()));
    std::string said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, VELA_INVALID_ARGUMENT);
    EXPECT_NE(said.find("ERROR in encodeAudioFrame: "), std::string::npos) << said;
    // 128 kbit/s at 48 kHz: 384 bytes behind the 4-byte count.
    EngineConfig cfg = audioConfig({1, 8, 0, 1, 0});
    ASSERT_EQ(audioCoderSetup(&cfg), 0);
    testing::internal::CaptureStdout();
    rc = encodeAudioFrame(pcm.data(), page.data(), 387);
    said = testing::internal::GetCapturedStdout();
    EXPECT_EQ(rc, VELA_INVALID_ARGUMENT);
    EXPECT_NE(said.find("does not fit a page of 387 bytes"), std::string::npos) << said;
    ASSERT_EQ(encodeAudioFrame(pcm.data(), page.data(), 388), 0);
    int32_t bytes;
    std::memcpy(&bytes, page.data(), 4);
    EXPECT_EQ(bytes, 384);
    audioEncoderFree();
}

// At 44.1 kHz, n of every 49 frames carry the padding slot.
TEST(Layer2Padding, SlotsOver49FramesMatchTheRate) {
    struct Case {
        int bi, mode, padded, base;
    };
    const Case cases[] = {{4, 3, 48, 208}, {6, 0, 23, 313}, {8, 0, 47, 417}, {10, 1, 46, 626},
                          {11, 2, 21, 731}, {14, 0, 43, 1253}};
    kvtest::TempDir tmp;
    for (const Case& c : cases) {
        AudioCase ac{0, c.bi, c.mode, 1, 0};
        int channels = channelsOf(c.mode);
        std::vector<int16_t> pcm = sine(440.0, 44100, channels, 49.0 * 1152 / 44100);
        pcm.resize(49 * 1152 * channels);
        EncodeResult r = encodePcm(audioConfig(ac), pcm, tmp.file("p.mp2"));
        ASSERT_EQ(r.rc, 0);
        ASSERT_EQ(r.frameBytes.size(), 49u);
        int padded = 0;
        for (int bytes : r.frameBytes) {
            ASSERT_TRUE(bytes == c.base || bytes == c.base + 1) << bytes;
            padded += bytes - c.base;
        }
        EXPECT_EQ(padded, c.padded) << "bit rate index " << c.bi;
    }
}

// Rows of B.2c and B.2d end at class 16 or 8; rows of B.2a and B.2b at 17;
// classes rise along a row, and nothing lies beyond a row's 2^width entries.
TEST(Layer2Tables, AllocationRowsEndAtTheirLastClass) {
    const AllocationTable* tables[] = {&kAllocationB2a, &kAllocationB2b, &kAllocationB2c, &kAllocationB2d};
    for (const AllocationTable* t : tables)
        for (int sb = 0; sb < 32; ++sb) {
            SCOPED_TRACE(testing::Message() << t->name << " subband " << sb);
            if (sb >= t->sblimit) {
                EXPECT_EQ(t->fieldBits[sb], 0);
                continue;
            }
            int entries = 1 << t->fieldBits[sb];
            EXPECT_EQ(t->klass[sb][0], 0);
            for (int a = 1; a < entries; ++a) EXPECT_GT(t->klass[sb][a], t->klass[sb][a - 1]);
            for (int a = entries; a < 16; ++a) EXPECT_EQ(t->klass[sb][a], 0);
            int last = t->klass[sb][entries - 1];
            bool lowRate = t == &kAllocationB2c || t == &kAllocationB2d;
            EXPECT_EQ(last, lowRate ? (t->fieldBits[sb] == 4 ? 16 : 8) : 17);
        }
}

// What every Layer II threshold table must show, printed or computed: entry i
// sits on line i of the Layer II grid (every line to 48, every 2nd to 96, every
// 4th to 192, then every 8th); its Bark value is 13 atan(0.76 f) + 3.5 atan((f /
// 7.5)^2) (f in kHz) to the printed precision, rising entry by entry; its
// threshold in quiet falls to one minimum and rises from there, and equals
// 3.64 f^-0.8 - 6.5 exp(-0.6 (f - 3.3)^2) + 0.001 f^4 to the printed precision up
// to the first entry at or above 16 kHz, whose value it holds to the end (the
// printed 44.1 kHz table from line 376; the 32 kHz table ends at 15 kHz).
// The critical bands run from line 1 to the line after the last entry; at most
// two lie below 1 Bark, and from there band k starts within 0.4 Bark of Bark k.
TEST(Layer2Tables, ThresholdTablesFollowTheGridAndTheFormulas) {
    struct Case {
        const ThresholdTable* table;
        double fs;
        int entries, holdLine, bands;   // holdLine 0: the table never holds
    };
    const Case cases[] = {{&kThreshold32k, 32000.0, 132, 0, 24},
                          {&kThreshold44k, 44100.0, 130, 376, 25},
                          {&kThreshold48k, 48000.0, 126, 344, 26}};
    auto bark = [](double f) { return 13.0 * std::atan(0.76 * f) + 3.5 * std::atan(f * f / 56.25); };
    auto quiet = [](double f) {
        return 3.64 * std::pow(f, -0.8) - 6.5 * std::exp(-0.6 * (f - 3.3) * (f - 3.3)) + 0.001 * std::pow(f, 4.0);
    };
    for (const Case& c : cases) {
        const ThresholdTable& t = *c.table;
        SCOPED_TRACE(t.name);
        ASSERT_EQ(t.entries, c.entries);
        ASSERT_EQ(t.bands, c.bands);
        int line = 0, minimum = 0;
        for (int i = 0; i < t.entries; ++i) {
            line += line < 48 ? 1 : line < 96 ? 2 : line < 192 ? 4 : 8;
            const ThresholdEntry& e = t.entry[i];
            ASSERT_EQ(e.line, line) << "entry " << i + 1;
            double f = line * c.fs / 1024.0 / 1000.0;
            EXPECT_NEAR(e.bark, bark(f), 0.0015) << "entry " << i + 1;
            if (i > 0) {
                EXPECT_GT(e.bark, t.entry[i - 1].bark) << "entry " << i + 1;
            }
            bool held = c.holdLine != 0 && line > c.holdLine;
            if (held) {
                EXPECT_EQ(e.quiet, t.entry[i - 1].quiet) << "entry " << i + 1;
            } else {
                EXPECT_NEAR(e.quiet, quiet(f), 0.05) << "entry " << i + 1;
            }
            if (e.quiet < t.entry[minimum].quiet) minimum = i;
        }
        if (c.holdLine != 0) {
            int first = 0;
            while (t.entry[first].line * c.fs / 1024.0 < 16000.0) ++first;
            EXPECT_EQ(t.entry[first].line, c.holdLine);
        } else {
            EXPECT_LT(t.entry[t.entries - 1].line * c.fs / 1024.0, 16000.0);
        }
        for (int i = 1; i < t.entries; ++i) {
            if (i <= minimum) {
                EXPECT_LT(t.entry[i].quiet, t.entry[i - 1].quiet) << "entry " << i + 1;
            } else if (c.holdLine == 0 || t.entry[i].line <= c.holdLine) {
                EXPECT_GT(t.entry[i].quiet, t.entry[i - 1].quiet) << "entry " << i + 1;
            }
        }
        EXPECT_EQ(t.bandStart[0], 1);
        EXPECT_EQ(t.bandStart[t.bands], t.entry[t.entries - 1].line + 1);
        int below = 0;
        for (int b = 0; b < t.bands; ++b) {
            ASSERT_GT(t.bandStart[b + 1], t.bandStart[b]) << "band " << b;
            int at = 0;
            while (t.entry[at].line < t.bandStart[b]) ++at;
            double z = t.entry[at].bark;
            if (z < 1.0) {
                ++below;
                continue;
            }
            EXPECT_NEAR(z, b - below + 1, 0.4) << "band " << b;
        }
        EXPECT_GE(below, 1);
        EXPECT_LE(below, 2);
    }
}

TEST(Layer2ScaleFactors, IndexIsTheSmallestEntryNotBelow) {
    std::mt19937 rng(3);
    std::vector<double> values = {0.0, 1e-9, 1.1e-6, 1.3e-6, 0.5, 1.0, 1.0000001, 1.999, 2.0};
    std::uniform_real_distribution<double> exponent(-22.0, 1.0);
    for (int i = 0; i < 2000; ++i) values.push_back(std::pow(2.0, exponent(rng)));
    for (double m : values) {
        int expected = 62;
        for (int i = 0; i < 63; ++i)
            if (kScaleFactorB1[i] >= m) expected = i;
        EXPECT_EQ(scaleFactorIndex(m), expected) << m;
    }
    EXPECT_EQ(scaleFactorIndex(3.0), 0);
}

TEST(Layer2Scfsi, ClassesOfTheTwoDifferences) {
    struct Case {
        int in[3];
        int scfsi;
        int out[3];
    };
    const Case cases[] = {
        {{10, 11, 12}, 2, {10, 10, 10}}, {{10, 10, 10}, 2, {10, 10, 10}}, {{0, 10, 20}, 0, {0, 10, 20}},
        {{20, 10, 0}, 0, {20, 10, 0}},   {{10, 11, 20}, 1, {10, 10, 20}}, {{20, 11, 10}, 3, {20, 10, 10}},
        {{10, 10, 9}, 2, {9, 9, 9}},     {{5, 10, 10}, 3, {5, 10, 10}},   {{5, 10, 11}, 3, {5, 10, 10}},
        {{12, 11, 20}, 2, {11, 11, 11}}, {{11, 12, 20}, 1, {11, 11, 20}},
    };
    for (const Case& c : cases) {
        int s[3] = {c.in[0], c.in[1], c.in[2]};
        EXPECT_EQ(scfsiOf(s), c.scfsi) << c.in[0] << " " << c.in[1] << " " << c.in[2];
        EXPECT_EQ(s[0], c.out[0]);
        EXPECT_EQ(s[1], c.out[1]);
        EXPECT_EQ(s[2], c.out[2]);
    }
}

// Every class: a sample at its scale factor gives n - 1, never the all-ones
// code; -1 gives 0; 0 gives the middle code.
TEST(Layer2Quantiser, NeverEmitsTheAllOnesCode) {
    const AllocationTable* tables[] = {&kAllocationB2a, &kAllocationB2c};
    const int subbands[] = {0, 3};
    bool seen[kQuantClassCount] = {};
    for (const AllocationTable* t : tables)
        for (int sb : subbands)
            for (int a = 1; a < (1 << t->fieldBits[sb]); ++a) {
                static SubbandFrame f;
                std::memset(&f, 0, sizeof f);
                f.allocation[0][sb] = static_cast<int16_t>(a);
                for (int p = 0; p < 3; ++p) {
                    f.sample[0][p][0][sb] = 1.0;
                    f.sample[0][p][1][sb] = -1.0;
                    f.sample[0][p][2][sb] = 0.0;
                }
                quantiseSubbands(f, *t, 1, 32, 32);
                const QuantClass& q = kQuantClasses[t->klass[sb][a]];
                seen[t->klass[sb][a]] = true;
                EXPECT_EQ(f.quantised[0][1][0][sb], q.steps - 1) << "steps " << q.steps;
                EXPECT_EQ(f.quantised[0][1][1][sb], 0) << "steps " << q.steps;
                EXPECT_EQ(f.quantised[0][1][2][sb], (q.steps - 1) / 2) << "steps " << q.steps;
            }
    for (int k = 1; k < kQuantClassCount; ++k) EXPECT_TRUE(seen[k]) << "class " << k;
}

// The checkers are real: a flipped bit under the CRC and a frame one byte
// short are both caught.
TEST(Layer2Checkers, CatchCorruptedStreams) {
    kvtest::TempDir tmp;
    AudioCase c{1, 8, 0, 0, 0};
    std::vector<int16_t> pcm = twoTones(48000, 2, 1.0);
    EncodeResult r = encodePcm(audioConfig(c), pcm, tmp.file("good.mp2"));
    ASSERT_EQ(r.rc, 0);
    std::string good = kvtest::readWholeFile(tmp.file("good.mp2"));
    ASSERT_EQ(ffmpegProblems(tmp.file("good.mp2")), "");
    ASSERT_EQ(mpg123Problems(tmp.file("good.mp2")), "");
    std::string flipped = good;
    flipped[384 * 10 + 6] ^= 0x10;   // an allocation field of frame 10
    kvtest::writeWholeFile(tmp.file("flipped.mp2"), flipped);
    EXPECT_NE(ffmpegProblems(tmp.file("flipped.mp2")), "");
    std::string cut = good.substr(0, 384 * 10 + 100) + good.substr(384 * 10 + 101);
    kvtest::writeWholeFile(tmp.file("cut.mp2"), cut);
    EXPECT_NE(ffmpegProblems(tmp.file("cut.mp2")), "");
    EXPECT_NE(mpg123Problems(tmp.file("cut.mp2")), "");
}

// The fill after the samples is r + 2 bits: "10" when r is 0, else zeros.
TEST(Layer2Frame, FillBitsAfterTheSamples) {
    static SubbandFrame f;
    std::memset(&f, 0, sizeof f);
    AudioFrameHeader h{};
    h.id = 1;
    h.layer = 2;
    h.protection_bit = 1;
    h.bitrate_index = 8;
    h.sampling_frequency = 1;
    h.mode = 0;
    h.channels = 2;
    h.sblimit = kAllocationB2a.sblimit;
    const long dataBits = 32 + 176;   // header and the allocation fields of an empty frame
    struct Case {
        int remaining;
        const char* fill;
    };
    const Case cases[] = {{0, "10"}, {1, "000"}, {10, "000000000000"}, {17, "0000000000000000000"}};
    for (const Case& c : cases) {
        std::vector<uint8_t> out(kMaxAudioFrameBytes, 0xFF);
        int bytes = 0;
        writeAudioFrame(h, f, kAllocationB2a, 0, c.remaining, out.data(), &bytes);
        long total = dataBits + c.remaining + 2;
        EXPECT_EQ(bytes, (total + 7) / 8) << c.remaining;
        BitReader r{out.data()};
        EXPECT_EQ(r.get(12), 0xFFFu);
        r.pos = dataBits;
        std::string fill;
        for (long i = dataBits; i < total; ++i) fill += r.get(1) ? '1' : '0';
        EXPECT_EQ(fill, c.fill) << c.remaining;
    }
}

// The bits an allocation uses, counted from the frame layout.
int usedBits(const SubbandFrame& f, const AllocationTable& t, int channels, int bound) {
    int bits = 0;
    for (int sb = 0; sb < t.sblimit; ++sb) {
        bits += t.fieldBits[sb] * (sb < bound ? channels : 1);
        for (int ch = 0; ch < channels; ++ch) {
            int a = f.allocation[sb < bound ? ch : 0][sb];
            if (a == 0) continue;
            bits += 2 + sfsize(f.scfsi[ch][sb]);
            if (sb >= bound && ch == 1) continue;
            const QuantClass& q = kQuantClasses[t.klass[sb][a]];
            bits += q.group == 3 ? 12 * q.bits : 36 * q.bits;
        }
    }
    return bits;
}

// More than 35 bits left: every entry is at its row's end or its next step
// costs more than is left.
void expectNoStepFits(const SubbandFrame& f, const AllocationTable& t, int channels, int bound, int r) {
    for (int ch = 0; ch < channels; ++ch)
        for (int sb = 0; sb < t.sblimit; ++sb) {
            if (ch == 1 && sb >= bound) continue;
            int a = f.allocation[ch][sb];
            if (a + 1 >= (1 << t.fieldBits[sb])) continue;
            const QuantClass& q0 = kQuantClasses[t.klass[sb][a]];
            const QuantClass& q1 = kQuantClasses[t.klass[sb][a + 1]];
            int step = (q1.group == 3 ? 12 * q1.bits : 36 * q1.bits) -
                       (a == 0 ? 0 : (q0.group == 3 ? 12 * q0.bits : 36 * q0.bits));
            if (a == 0) step += 2 + sfsize(f.scfsi[ch][sb]) + (sb >= bound ? 2 + sfsize(f.scfsi[1][sb]) : 0);
            EXPECT_GT(step, r) << "ch " << ch << " sb " << sb;
        }
}

// The allocators' result is exactly the frame's unused bits minus 2, never
// negative, at most 35 unless no entry can take another step, and no entry
// passes its row's last entry.
TEST(Layer2Allocation, ReturnedBitsMatchTheFrameLayout) {
    struct Case {
        int bi, si, mode, prot;
    };
    const Case cases[] = {{4, 0, 0, 1}, {4, 2, 0, 0}, {6, 1, 2, 1}, {8, 0, 0, 1}, {10, 0, 3, 0}, {14, 2, 0, 1},
                          {4, 0, 1, 1}, {6, 2, 1, 0}, {8, 1, 1, 1}, {10, 0, 1, 1}, {14, 0, 1, 0}, {4, 1, 3, 1}};
    std::mt19937 rng(11);
    static SubbandFrame f;
    for (const Case& c : cases)
        for (int trial = 0; trial < 40; ++trial)
            for (int method = 0; method < 2; ++method) {
                SCOPED_TRACE(testing::Message() << "bi " << c.bi << " si " << c.si << " mode " << c.mode << " trial "
                                                << trial << " method " << method);
                ASSERT_EQ(encode_init(c.bi, c.prot, c.mode, c.si), 0);
                const AllocationTable& t = *audioAllocationTable();
                int channels = c.mode == 3 ? 1 : 2;
                AllocationFrame af{&t, channels, t.sblimit, t.sblimit, audioAvailableBits(), audioAllocationFieldBits()};
                std::memset(&f, 0, sizeof f);
                double smr[2][kSubbands];
                std::uniform_real_distribution<double> level(-30.0, trial < 20 ? 40.0 : 110.0);
                std::uniform_int_distribution<int> scfsi(0, 3);
                std::normal_distribution<double> sample(0.0, 3000.0);
                for (int ch = 0; ch < 2; ++ch)
                    for (int sb = 0; sb < kSubbands; ++sb) {
                        smr[ch][sb] = level(rng);
                        f.scfsi[ch][sb] = scfsi(rng);
                        double scale = trial % 5 == 0 ? 0.0 : std::exp(-sb / 6.0);
                        for (int p = 0; p < 3; ++p)
                            for (int j = 0; j < 12; ++j) f.sample[ch][p][j][sb] = sample(rng) * scale;
                    }
                AudioFrameHeader h{};
                h.mode = c.mode;
                h.mode_extension = trial % 4;
                h.channels = channels;
                h.sblimit = t.sblimit;
                int r;
                if (method == 0)
                    r = allocateBitsFast(f, af, h);
                else
                    r = c.mode == 1 ? allocateBitsJointStereo(f, smr, af, h) : allocateBits(f, smr, af);
                int bound = h.mode == 1 ? std::min(4 * h.mode_extension + 4, t.sblimit) : t.sblimit;
                ASSERT_GE(r, 0);
                EXPECT_EQ(r, af.availableBits - 2 - usedBits(f, t, channels, bound));
                for (int ch = 0; ch < channels; ++ch)
                    for (int sb = 0; sb < t.sblimit; ++sb) {
                        ASSERT_LT(f.allocation[ch][sb], 1 << t.fieldBits[sb]);
                        if (sb >= bound) {
                            ASSERT_EQ(f.allocation[1][sb], f.allocation[0][sb]);
                        }
                    }
                if (r > 35 && method == 1) expectNoStepFits(f, t, channels, bound, r);
            }
}

// Joint stereo where only channel 1's lowest subbands ask for bits and
// overspend the frame: removal reaches channel 1 (nothing else holds bits).
TEST(Layer2Allocation, JointStereoRemovesFromChannelOneWhenOnlyItOverspends) {
    for (int ext = 0; ext < 4; ++ext) {
        ASSERT_EQ(encode_init(4, 1, 1, 1), 0);   // 64 kbit/s joint stereo at 48 kHz: B.2c
        const AllocationTable& t = *audioAllocationTable();
        AllocationFrame af{&t, 2, t.sblimit, t.sblimit, audioAvailableBits(), audioAllocationFieldBits()};
        static SubbandFrame f;
        std::memset(&f, 0, sizeof f);
        double smr[2][kSubbands];
        for (int ch = 0; ch < 2; ++ch)
            for (int sb = 0; sb < kSubbands; ++sb) smr[ch][sb] = ch == 1 && sb < 3 ? 110.0 : -50.0;
        AudioFrameHeader h{};
        h.mode = 1;
        h.mode_extension = ext;
        h.channels = 2;
        h.sblimit = t.sblimit;
        int r = allocateBitsJointStereo(f, smr, af, h);
        int bound = h.mode == 1 ? std::min(4 * h.mode_extension + 4, t.sblimit) : t.sblimit;
        ASSERT_GE(r, 0) << "ext " << ext;
        if (r > 35) expectNoStepFits(f, t, 2, bound, r);
        EXPECT_EQ(r, af.availableBits - 2 - usedBits(f, t, 2, bound)) << "ext " << ext;
        EXPECT_GT(f.allocation[1][0], 0);
    }
}

// A silent frame with the energy allocation: every entry has energy 100, so
// the steps go out in index order.
TEST(Layer2Allocation, SilentFrameFastAllocationGoesInIndexOrder) {
    ASSERT_EQ(encode_init(8, 1, 0, 1), 0);
    const AllocationTable& t = *audioAllocationTable();
    static SubbandFrame f;
    std::memset(&f, 0, sizeof f);
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < kSubbands; ++sb) f.scfsi[ch][sb] = 2;
    AllocationFrame af{&t, 2, t.sblimit, t.sblimit, audioAvailableBits(), audioAllocationFieldBits()};
    AudioFrameHeader h{};
    h.channels = 2;
    h.sblimit = t.sblimit;
    int r = allocateBitsFast(f, af, h);
    EXPECT_GE(r, 0);
    std::vector<int> order;
    for (int ch = 0; ch < 2; ++ch)
        for (int sb = 0; sb < t.sblimit; ++sb) order.push_back(f.allocation[ch][sb]);
    EXPECT_GE(order.front(), 1);
    for (size_t i = 1; i < order.size(); ++i) EXPECT_LE(order[i], order[i - 1]) << i;
    EXPECT_GT(order.front(), order.back());
}

std::vector<ParsedFrame> encodeAndParse(const EngineConfig& cfg, const std::vector<int16_t>& pcm, const std::string& path,
                                        std::string* stream) {
    EncodeResult r = encodePcm(cfg, pcm, path);
    EXPECT_EQ(r.rc, 0);
    *stream = kvtest::readWholeFile(path);
    std::string error;
    std::vector<ParsedFrame> frames = parseFrames(*stream, &error);
    EXPECT_EQ(error, "");
    EXPECT_EQ(ffmpegProblems(path), "");
    EXPECT_EQ(mpg123Problems(path), "");
    return frames;
}

TEST(Layer2JointStereo, FitsAsStereoOrJoinsDownToTheLowestBound) {
    kvtest::TempDir tmp;
    std::string stream;
    // A quiet tone fits at 384 kbit/s: every frame goes out as stereo.
    EngineConfig cfg = audioConfig({0, 14, 1, 1, 0});
    for (const ParsedFrame& f : encodeAndParse(cfg, sine(997.0, 44100, 2, 1.0, 3000.0), tmp.file("a.mp2"), &stream))
        EXPECT_EQ(f.mode, 0);
    // Two unrelated noises at 64 kbit/s need every bound: mode extension 0.
    cfg = audioConfig({0, 4, 1, 1, 0});
    std::vector<int16_t> pcm = noise(44100, 2, 1.0, 5u);
    std::vector<ParsedFrame> frames = encodeAndParse(cfg, pcm, tmp.file("b.mp2"), &stream);
    ASSERT_FALSE(frames.empty());
    for (size_t i = 1; i + 1 < frames.size(); ++i) {
        EXPECT_EQ(frames[i].mode, 1) << i;
        EXPECT_EQ(frames[i].modeExtension, 0) << i;
    }
}

// With the energy allocation a joint-stereo frame keeps the configured bound
// and still fills its slot exactly.
TEST(Layer2JointStereo, FastAllocationKeepsTheConfiguredBound) {
    kvtest::TempDir tmp;
    std::vector<int16_t> pcm = noise(48000, 2, 1.0, 9u);
    for (int ext = 0; ext < 4; ++ext)
        for (int bi : {4, 8, 14}) {
            EngineConfig cfg = audioConfig({1, bi, 1, ext % 2, 1});
            cfg.audio_mode_extension = ext;
            std::string stream;
            std::vector<ParsedFrame> frames = encodeAndParse(cfg, pcm, tmp.file("j.mp2"), &stream);
            ASSERT_FALSE(frames.empty());
            for (const ParsedFrame& f : frames) {
                EXPECT_EQ(f.mode, 1);
                EXPECT_EQ(f.modeExtension, ext);
            }
        }
}

TEST(Layer2Upsample, OnlyTheKeptSubbandsReceiveBits) {
    kvtest::TempDir tmp;
    std::vector<int16_t> pcm = noise(44100, 2, 1.0, 13u);
    const int keep[] = {32, 16, 8};
    for (int upsample = 0; upsample <= 2; ++upsample) {
        EngineConfig cfg = audioConfig({0, 10, 0, 1, 0});
        cfg.audio_upsample = upsample;
        cfg.audio_emphasis_index = upsample == 1 ? 1 : 0;
        std::string stream;
        std::vector<ParsedFrame> frames = encodeAndParse(cfg, pcm, tmp.file("u.mp2"), &stream);
        ASSERT_EQ(encode_init(10, 1, 0, 0), 0);
        const AllocationTable& t = *audioAllocationTable();
        int highest = 0;
        for (const ParsedFrame& f : frames) {
            EXPECT_EQ(static_cast<uint8_t>(stream[f.offset + 3]) & 3, cfg.audio_emphasis_index);
            FrameAllocation a = readAllocation(stream, f, t, 2);
            for (int ch = 0; ch < 2; ++ch)
                for (int sb = 0; sb < t.sblimit; ++sb)
                    if (a.alloc[ch][sb] != 0) highest = std::max(highest, sb);
        }
        EXPECT_LT(highest, keep[upsample]) << "upsample " << upsample;
        if (upsample == 0) {
            EXPECT_GE(highest, 16);
        }
    }
}

// Pre-emphasis seen in the coded sound: five tones through the coder at each
// sampling rate with emphasis none, 50/15 us and CCITT J.17, decoded by mpg123
// (which does not de-emphasise). Each tone comes out with the gain of the
// filter y[n] = G x[n] + a G x[n-1] + b y[n-1] at its frequency, |G (1 + a z^-1) /
// (1 - b z^-1)|, and without emphasis unchanged; below 3 kHz the 50/15 us rise
// over the 200 Hz tone follows the analogue response (1 + j f 50us) / (1 + j f
// 15us). A filter applied to the wrong rate, with a sign lost, its state dropped
// at every frame or not applied at all moves some tone by far more than 0.25 dB.
TEST(Layer2Emphasis, CodedToneGainsFollowTheFilter) {
    struct Filter {
        double g, a, b;
    };
    // By sampling index: 50/15 us, then CCITT J.17.
    const Filter filters[3][2] = {
        {{2.32888506, -0.63031423, -0.13904434}, {3.06391001, -0.93427247, -0.54500094}},
        {{2.37704918, -0.655172413, -0.180327868}, {3.113275653, -0.939451155, -0.574097077}},
        {{2.14285714, -0.523809523, 0.020408163}, {2.856277708, -0.910531043, -0.422622325}},
    };
    const double tones[] = {200.0, 1000.0, 3000.0, 8000.0, 14000.0};
    constexpr double kAmplitude = 1500.0;
    kvtest::TempDir tmp;
    for (int si = 0; si < 3; ++si)
        for (int emphasis : {0, 1, 3}) {
            SCOPED_TRACE("sampling index " + std::to_string(si) + " emphasis " + std::to_string(emphasis));
            int fs = samplingHz(si);
            std::vector<int16_t> pcm(static_cast<size_t>(fs * 3 / 2));
            for (size_t n = 0; n < pcm.size(); ++n) {
                double v = 0.0;
                for (double f : tones) v += kAmplitude * std::sin(2.0 * M_PI * f * static_cast<double>(n) / fs);
                pcm[n] = static_cast<int16_t>(std::lround(v));
            }
            EngineConfig cfg = audioConfig({si, 10, 3, 1, 0});
            cfg.audio_emphasis_index = emphasis;
            std::string stream;
            std::vector<ParsedFrame> frames = encodeAndParse(cfg, pcm, tmp.file("e.mp2"), &stream);
            ASSERT_FALSE(frames.empty());
            EXPECT_EQ(static_cast<uint8_t>(stream[frames[0].offset + 3]) & 3, emphasis);
            std::vector<int16_t> out = decodeStream(tmp.file("e.mp2"), 1, tmp.path());
            ASSERT_GT(out.size(), pcm.size() / 2);
            long from = 4096, to = static_cast<long>(std::min(out.size(), pcm.size())) - 4096;
            double gainDb[5];
            for (int k = 0; k < 5; ++k) {
                double w = 2.0 * M_PI * tones[k] / fs, c = 0.0, s = 0.0;
                for (long n = from; n < to; ++n) {
                    c += out[n] * std::cos(w * static_cast<double>(n));
                    s += out[n] * std::sin(w * static_cast<double>(n));
                }
                double amplitude = 2.0 * std::hypot(c, s) / static_cast<double>(to - from);
                gainDb[k] = 20.0 * std::log10(amplitude / kAmplitude);
                double expected = 0.0;
                if (emphasis != 0) {
                    const Filter& h = filters[si][emphasis == 3 ? 1 : 0];
                    std::complex<double> z1 = std::polar(1.0, -w);
                    expected = 20.0 * std::log10(std::abs(h.g * (1.0 + h.a * z1) / (1.0 - h.b * z1)));
                }
                EXPECT_NEAR(gainDb[k], expected, 0.25) << tones[k] << " Hz";
            }
            if (emphasis == 1)
                for (int k = 1; k < 3; ++k) {
                    auto analogue = [](double f) {
                        return 20.0 * std::log10(std::abs(std::complex<double>(1.0, 2.0 * M_PI * f * 50e-6) /
                                                          std::complex<double>(1.0, 2.0 * M_PI * f * 15e-6)));
                    };
                    EXPECT_NEAR(gainDb[k] - gainDb[0], analogue(tones[k]) - analogue(tones[0]), 0.5) << tones[k] << " Hz";
                }
        }
}

// A silent channel: every line at 1e-20, no masker, so each subband's
// threshold is its lowest threshold in quiet, 12 dB lower from 96 kbit/s per
// channel on, and the SMR comes from the scale factor term.
TEST(Layer2Psycho, SilentChannelHasNoComponents) {
    ASSERT_EQ(xform_init(0), 0);
    static double buffers[2][kChannelBufferSize];
    std::memset(buffers, 0, sizeof buffers);
    static SubbandFrame f;
    std::memset(&f, 0, sizeof f);
    for (int sb = 0; sb < kSubbands; ++sb) f.sfMax[0][sb] = kScaleFactorB1[62];
    struct Case {
        int channels, bitrateIndex;
        double offset;
    };
    const Case cases[] = {{1, 4, 0.0}, {1, 6, -12.0}, {2, 8, 0.0}, {2, 10, -12.0}};
    for (const Case& c : cases) {
        AudioFrameHeader h{};
        h.channels = c.channels;
        h.sblimit = 27;
        h.bitrate_index = c.bitrateIndex;
        double smr[2][kSubbands];
        psychoacousticModel(buffers, f, smr, h);
        for (int k = 0; k < 512; ++k) {
            ASSERT_NEAR(psychoLevels()[k], -109.691, 1e-9) << k;
            ASSERT_NE(psychoTypes()[k], kLineTonal) << k;
        }
        double scfLevel = 20.0 * std::log10(kScaleFactorB1[62] * 32768.0) - 10.0;
        for (int sb = 0; sb < 27; ++sb) {
            double quiet = 1e9;
            for (int i = 0; i < kThreshold44k.entries; ++i)
                if (kThreshold44k.entry[i].line / 16 == sb) quiet = std::min(quiet, kThreshold44k.entry[i].quiet);
            EXPECT_NEAR(smr[0][sb], scfLevel - (quiet + c.offset), 1e-9) << sb << " bit rate index " << c.bitrateIndex;
        }
    }
    psychoFree();
}

TEST(Layer2Psycho, PureToneIsOneTonalComponent) {
    const int line = 40;
    ASSERT_EQ(xform_init(1), 0);
    static double buffers[2][kChannelBufferSize];
    std::memset(buffers, 0, sizeof buffers);
    static SubbandFrame f;
    std::memset(&f, 0, sizeof f);
    for (int sb = 0; sb < kSubbands; ++sb) f.sfMax[0][sb] = kScaleFactorB1[62];
    AudioFrameHeader h{};
    h.channels = 1;
    h.sblimit = 27;
    h.bitrate_index = 8;
    double smr[2][kSubbands];
    // Two frames, so that the model's carried samples hold the tone too.
    for (int frame = 0; frame < 2; ++frame) {
        for (int n = 0; n < kAudioSamplesPerFrame; ++n) {
            long i = static_cast<long>(frame) * kAudioSamplesPerFrame + n - 192;
            buffers[0][512 + n] = 20000.0 * std::cos(2.0 * M_PI * line * i / 1024.0);
        }
        psychoacousticModel(buffers, f, smr, h);
    }
    int tonal = 0;
    for (int k = 0; k < 512; ++k)
        if (psychoTypes()[k] == kLineTonal) {
            ++tonal;
            EXPECT_EQ(k, line);
        }
    EXPECT_EQ(tonal, 1);
    for (int k = line - 2; k <= line + 2; ++k)
        if (k != line) {
            EXPECT_EQ(psychoTypes()[k], kLineNone) << k;
        }
    EXPECT_GT(smr[0][line / 16], 0.0);
    psychoFree();
}

}  // namespace
