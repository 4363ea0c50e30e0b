// The Layer II audio coder: per-run set-up, frame header, pre-emphasis, the
// CRC, padding and the bit layout of one frame.
#include <cmath>
#include <cstring>
#include "audio/audio_coder.h"
#include "audio/audio_rates.h"
#include "frame/log.h"

namespace {

// n / 49: the fraction of a padding slot a 44.1 kHz frame needs, by bit rate index.
constexpr int kPaddingNumerator[15] = {0, 24, 36, 42, 48, 11, 23, 35, 47, 22, 46, 21, 45, 44, 43};

// Computes y[n] = g + a * g[n-1] + b * y[n-1] with g = gain * x[n], so the a term applies to the
// input after gain.
struct EmphasisFilter {
    double gain, a, b;
};
// Pre-emphasis filters by sampling index: 50/15 us, then CCITT J.17.
constexpr EmphasisFilter kEmphasis[3][2] = {
    {{2.32888506, -0.63031423, -0.13904434}, {3.06391001, -0.93427247, -0.54500094}},
    {{2.37704918, -0.655172413, -0.180327868}, {3.113275653, -0.939451155, -0.574097077}},
    {{2.14285714, -0.523809523, 0.020408163}, {2.856277708, -0.910531043, -0.422622325}},
};

// Carries everything that lasts from one frame to the next. A null config or table marks the coder
// as not set up.
struct AudioCoderModule {
    const EngineConfig* config = nullptr;
    AudioFrameHeader header{};
    int bitrate = 0;                       // bit/s
    const AllocationTable* table = nullptr;
    int allocationFieldBits = 0;
    // Bits of an unpadded frame that remain after the 32-bit header and, when present, the 16-bit
    // CRC.
    int availableBits = 0;
    double paddingFraction = 0.0;
    // Running balance of the padding decision; the update in encodeAudioFrame keeps it above -1
    // and at most 0, apart from rounding.
    double slotLag = 0.0;
    double buffers[2][kChannelBufferSize];
    // Pre-emphasis state per channel (G * x[n-1], y[n-1]); kept across runs.
    double emphasisX[2] = {0.0, 0.0};
    double emphasisY[2] = {0.0, 0.0};
    SubbandFrame frame;
    double smr[2][kSubbands];
};

// All functions here share this one instance without a lock, so frames must be coded one at a
// time.
AudioCoderModule& coder() {
    static AudioCoderModule m;
    return m;
}

// MSB-first bit writer over a byte buffer.
struct BitWriter {
    uint8_t* data;
    long bits = 0;
    uint64_t acc = 0;     // pending bits, right-aligned
    int pending = 0;
    // Fewer than 8 bits are left pending after each call. count must stay below 32, because the
    // mask is built by shifting a 32-bit one.
    void put(unsigned value, int count) {
        if (count <= 0) return;
        // Bits already sent stay in the upper part of acc and are dropped by the cast to a byte.
        // The 12 sync bits send 0xFF and leave 1111 pending; id 1, layer code 10 and protection 1
        // then complete 0xFD.
        acc = (acc << count) | (value & ((1u << count) - 1u));
        pending += count;
        bits += count;
        while (pending >= 8) {
            pending -= 8;
            *data++ = static_cast<uint8_t>(acc >> pending);
        }
    }
    // Fills the last partial byte with zeros on the right. The filler is not added to bits, so the
    // caller rounds up to whole bytes.
    void flush() {
        if (pending > 0) *data++ = static_cast<uint8_t>(acc << (8 - pending));
        pending = 0;
    }
};

// Takes bits from the most significant end, with polynomial 0x8005 and start value 0xFFFF. From
// the start value a 1 bit gives 0xFFFE, while a 0 bit gives 0xFFFE ^ 0x8005 = 0x7FFB.
struct Crc16 {
    unsigned crc = 0xFFFF;
    void put(unsigned value, int count) {
        for (int i = count - 1; i >= 0; --i) {
            unsigned bit = (value >> i) & 1u;
            unsigned top = (crc >> 15) & 1u;
            crc = (crc << 1) & 0xFFFF;
            if (top ^ bit) crc ^= 0x8005;
        }
    }
};

// Leaves the pre-emphasis state alone, so that filter continues across a new set-up.
void clearAudioBuffers() {
    AudioCoderModule& m = coder();
    std::memset(m.buffers, 0, sizeof m.buffers);
    std::memset(&m.frame, 0, sizeof m.frame);
}

// Separates interleaved PCM into one buffer per channel, starting at index 512; the places below
// that are not written here. Samples stay in double and are not clipped, although pre-emphasis can
// raise them above the 16-bit range.
void readPcmFrame(const int16_t* pcm, double (*buffers)[kChannelBufferSize], const AudioFrameHeader& header) {
    AudioCoderModule& m = coder();
    int channels = header.channels;
    bool emphasis = header.emphasis == 1 || header.emphasis == 3;
    // A sampling index outside 0 to 2 falls back to the first row, which keeps the table access in
    // range.
    int fs = header.sampling_frequency >= 0 && header.sampling_frequency < 3 ? header.sampling_frequency : 0;
    const EmphasisFilter& f = kEmphasis[fs][header.emphasis == 3 ? 1 : 0];
    for (int ch = 0; ch < channels; ++ch) {
        double* out = buffers[ch] + 512;
        for (int n = 0; n < kAudioSamplesPerFrame; ++n) {
            double x = pcm[n * channels + ch];
            if (emphasis) {
                double gx = f.gain * x;
                double y = gx + f.a * m.emphasisX[ch] + f.b * m.emphasisY[ch];
                // Stores the input after gain, as the filter's a term expects, not the raw sample.
                m.emphasisX[ch] = gx;
                m.emphasisY[ch] = y;
                x = y;
            }
            out[n] = x;
        }
    }
}

// First subband whose samples both channels share. In joint stereo a mode_extension of 1 gives 8,
// limited to sblimit; in the other modes it is sblimit, so nothing is shared.
int jointBound(const AudioFrameHeader& h) { return h.mode == 1 ? std::min(4 * h.mode_extension + 4, h.sblimit) : h.sblimit; }

}  // namespace

// Writes the fields in bitstream order: header, optional CRC, allocation, scfsi, scale factors,
// samples, fill and padding. Allocation, scfsi and scale factors must be final, since the decoder
// derives from them which later fields are present.
void writeAudioFrame(const AudioFrameHeader& h, const SubbandFrame& f, const AllocationTable& table, unsigned crc,
                     int remaining, uint8_t* out, int* bytes) {
    BitWriter w{out};
    int bound = jointBound(h);
    w.put(0xFFF, 12);
    w.put(static_cast<unsigned>(h.id), 1);
    // The layer is coded backwards: layer 2 is written as binary 10.
    w.put(static_cast<unsigned>(4 - h.layer), 2);
    w.put(static_cast<unsigned>(h.protection_bit), 1);
    w.put(static_cast<unsigned>(h.bitrate_index), 4);
    w.put(static_cast<unsigned>(h.sampling_frequency), 2);
    w.put(static_cast<unsigned>(h.padding_bit), 1);
    w.put(static_cast<unsigned>(h.private_bit), 1);
    w.put(static_cast<unsigned>(h.mode), 2);
    w.put(static_cast<unsigned>(h.mode_extension), 2);
    w.put(static_cast<unsigned>(h.copyright), 1);
    w.put(static_cast<unsigned>(h.original), 1);
    w.put(static_cast<unsigned>(h.emphasis), 2);
    // The protection bit works inverted: 0 means that a CRC follows the header.
    if (h.protection_bit == 0) w.put(crc, 16);
    int channels = h.channels;
    // From the bound upwards one allocation serves both channels, so only channel 0's entry is
    // written.
    for (int sb = 0; sb < h.sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch)
            w.put(static_cast<unsigned>(f.allocation[ch][sb]), table.fieldBits[sb]);
    // Above the bound each channel still has its own scfsi and scale factors, although the
    // allocation that decides whether they exist is channel 0's.
    for (int sb = 0; sb < h.sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch)
            if (f.allocation[sb < bound ? ch : 0][sb] != 0) w.put(static_cast<unsigned>(f.scfsi[ch][sb]), 2);
    for (int sb = 0; sb < h.sblimit; ++sb)
        for (int ch = 0; ch < channels; ++ch) {
            if (f.allocation[sb < bound ? ch : 0][sb] == 0) continue;
            const int* s = f.scalefactor[ch][0] + sb;
            int s0 = s[0], s1 = f.scalefactor[ch][1][sb], s2 = f.scalefactor[ch][2][sb];
            // Chooses how many of the three scale factors are sent: all for 0, the first and third
            // for 1 and 3, the first alone for 2. In the shortened cases the parts that share a
            // factor must already hold equal values.
            switch (f.scfsi[ch][sb]) {
                case 0:
                    w.put(static_cast<unsigned>(s0), 6);
                    w.put(static_cast<unsigned>(s1), 6);
                    w.put(static_cast<unsigned>(s2), 6);
                    break;
                case 1:
                case 3:
                    w.put(static_cast<unsigned>(s0), 6);
                    w.put(static_cast<unsigned>(s2), 6);
                    break;
                default:
                    w.put(static_cast<unsigned>(s0), 6);
                    break;
            }
        }
    // Each of the 12 granules holds three consecutive samples per subband. Granule 7 lies in part
    // 1 and starts at j0 = 9, so it covers samples 9 to 11.
    for (int gr = 0; gr < 12; ++gr) {
        int part = gr / 4, j0 = 3 * (gr % 4);
        for (int sb = 0; sb < h.sblimit; ++sb)
            for (int ch = 0; ch < (sb < bound ? channels : 1); ++ch) {
                int alloc = f.allocation[ch][sb];
                if (alloc == 0) continue;
                const QuantClass& q = kQuantClasses[table.klass[sb][alloc]];
                const uint16_t* v0 = &f.quantised[ch][part][j0][sb];
                unsigned a = static_cast<unsigned>(v0[0]);
                unsigned b = static_cast<unsigned>(f.quantised[ch][part][j0 + 1][sb]);
                unsigned c = static_cast<unsigned>(f.quantised[ch][part][j0 + 2][sb]);
                // Grouped classes pack three samples into one codeword as digits in base steps.
                // With 3 steps, the samples 2, 1, 0 become 2 + 3 * (1 + 3 * 0) = 5.
                if (q.group == 3) {
                    unsigned n = static_cast<unsigned>(q.steps);
                    w.put(a + n * (b + n * c), q.bits);
                } else {
                    w.put(a, q.bits);
                    w.put(b, q.bits);
                    w.put(c, q.bits);
                }
            }
    }
    // Fill: r + 2 bits, all zero except "10" when exactly two bits are left.
    if (remaining > 0) {
        w.put(0, 1);
        // Splits the zeros into calls of at most 8 bits, within what put can take. For 20
        // remaining bits that is 1 + 2 * 8 + 4 here and one more below, 22 in all; the last piece
        // is 1 to 8 bits long.
        int zeroBytes = (remaining - 1) / 8;
        for (int i = 0; i < zeroBytes; ++i) w.put(0, 8);
        w.put(0, remaining - 8 * zeroBytes);
    } else {
        w.put(1, 1);
    }
    w.put(0, 1);
    // The padding slot is one extra zero byte at the end, outside the bits given to allocation.
    if (h.padding_bit) w.put(0, 8);
    w.flush();
    *bytes = static_cast<int>((w.bits + 7) / 8);
}

int audioFrameChannels(const EngineConfig* config) { return config->audio_mode_index == 3 ? 1 : 2; }

// Checks all arguments before it changes the module, so a refused call leaves the earlier values
// in place.
int encode_init(int bitrateIndex, int protectionBit, int mode, int samplingIndex) {
    AudioCoderModule& m = coder();
    if (bitrateIndex < 1 || bitrateIndex > 14) {
        errorMessage("encode_init", "Incorrect audio bitrate\n");
        return VELA_INVALID_VALUE;
    }
    int kbps = kAudioBitrateKbps[1][bitrateIndex];
    // Layer II allows these low rates only in mono, and the rates from index 11 up only with two
    // channels.
    bool needsMono = bitrateIndex == 1 || bitrateIndex == 2 || bitrateIndex == 3 || bitrateIndex == 5;
    if (needsMono && mode != 3) {
        errorMessage("encode_init", "For audio bitrate = %d kbps, mode must be MONO\n", kbps);
        return VELA_INVALID_VALUE;
    }
    if (bitrateIndex >= 11 && mode == 3) {
        errorMessage("encode_init", "For audio bitrate = %d kbps, mode must not be MONO\n", kbps);
        return VELA_INVALID_VALUE;
    }
    if (samplingIndex < 0 || samplingIndex > 2) {
        errorMessage("encode_init", "Incorrect audio sampling frequency\n");
        return VELA_INVALID_VALUE;
    }
    int channels = mode == 3 ? 1 : 2;
    // The allocation table depends on the rate per channel. A stereo stream of 192 kbit/s counts
    // as 96, which selects kAllocationB2b, except at sampling index 1, where kAllocationB2a is
    // used.
    int perChannel = mode == 3 ? kbps : kbps / 2;
    const AllocationTable* table;
    if (perChannel <= 48)
        table = samplingIndex == 2 ? &kAllocationB2d : &kAllocationB2c;
    else if (perChannel <= 80 || samplingIndex == 1)
        table = &kAllocationB2a;
    else
        table = &kAllocationB2b;
    int fieldBits = 0;
    for (int sb = 0; sb < table->sblimit; ++sb) fieldBits += table->fieldBits[sb];
    m.bitrate = kbps * 1000;
    m.table = table;
    m.allocationFieldBits = fieldBits * channels;
    int fs = kAudioSamplingHz[samplingIndex];
    // The division drops the fraction before the slots are turned into bits, so the result covers
    // whole bytes. At 192 kbit/s and 48 kHz a frame has 576 bytes, or 4608 bits; 4576 remain after
    // the header and 4560 with a CRC.
    m.availableBits = static_cast<int>((static_cast<long>(m.bitrate) * 1152 / (8L * fs)) * 8 - 32);
    if (protectionBit == 0) m.availableBits -= 16;
    // At 48 and 32 kHz the Layer II rates give whole bytes per frame, so only 44.1 kHz needs
    // padding.
    m.paddingFraction = samplingIndex == 0 ? kPaddingNumerator[bitrateIndex] / 49.0 : 0.0;
    m.slotLag = -m.paddingFraction;
    m.header.channels = channels;
    m.header.sblimit = table->sblimit;
    return VELA_OK;
}

// Clears config and table first and sets config only at the end, so after a failure
// encodeAudioFrame refuses to run.
int audioCoderSetup(const EngineConfig* config) {
    AudioCoderModule& m = coder();
    m.config = nullptr;
    m.table = nullptr;
    clearAudioBuffers();
    int rc = encode_init(config->audio_bitrate_index, config->audio_error_protection, config->audio_mode_index,
                         config->audio_sampling_index);
    if (rc == 0) rc = xform_init(config->audio_sampling_index);
    if (rc != 0) {
        m.table = nullptr;
        return rc;
    }
    // Only the pointer is kept and every frame reads through it, so the configuration must outlive
    // the coder's use.
    m.config = config;
    return VELA_OK;
}

// Refreshes the header from the configuration for each frame. channels and sblimit are left as
// encode_init set them, so a change of mode or bit rate needs a new set-up.
void setAudioFrameHeader() {
    AudioCoderModule& m = coder();
    const EngineConfig& c = *m.config;
    AudioFrameHeader& h = m.header;
    h.id = 1;
    h.layer = c.audio_layer;
    h.protection_bit = c.audio_error_protection;
    h.bitrate_index = c.audio_bitrate_index;
    h.sampling_frequency = c.audio_sampling_index;
    h.private_bit = 0;
    h.mode = c.audio_mode_index;
    h.mode_extension = c.audio_mode_extension;
    h.copyright = c.audio_copyright;
    h.original = c.audio_original;
    h.emphasis = c.audio_emphasis_index;
    h.upsample = c.audio_upsample;
    // Selects the allocation that works without the psychoacoustic model. Joint stereo follows the
    // quality setting, mono uses it for bit rate indices 1 and 2, and the other modes below index
    // 7.
    switch (h.mode) {
        case 1: h.fast = c.audio_quality; break;
        case 3: h.fast = h.bitrate_index < 3; break;
        default: h.fast = h.bitrate_index < 7; break;
    }
}

// Covers the header from the bit rate index on, then allocation and scfsi, but no scale factors or
// samples. Its order and conditions must match those of writeAudioFrame, or a decoder will compute
// a different value.
unsigned audioCrc16(const AudioFrameHeader& h, const SubbandFrame& f, const AllocationTable& table, int bound) {
    Crc16 crc;
    crc.put(static_cast<unsigned>(h.bitrate_index), 4);
    crc.put(static_cast<unsigned>(h.sampling_frequency), 2);
    crc.put(static_cast<unsigned>(h.padding_bit), 1);
    crc.put(static_cast<unsigned>(h.private_bit), 1);
    crc.put(static_cast<unsigned>(h.mode), 2);
    crc.put(static_cast<unsigned>(h.mode_extension), 2);
    crc.put(static_cast<unsigned>(h.copyright), 1);
    crc.put(static_cast<unsigned>(h.original), 1);
    crc.put(static_cast<unsigned>(h.emphasis), 2);
    for (int sb = 0; sb < h.sblimit; ++sb)
        for (int ch = 0; ch < (sb < bound ? h.channels : 1); ++ch)
            crc.put(static_cast<unsigned>(f.allocation[ch][sb]), table.fieldBits[sb]);
    for (int sb = 0; sb < h.sblimit; ++sb)
        for (int ch = 0; ch < h.channels; ++ch)
            if (f.allocation[sb < bound ? ch : 0][sb] != 0) crc.put(static_cast<unsigned>(f.scfsi[ch][sb]), 2);
    return crc.crc;
}

// Codes one PCM frame into the page: filterbank, scale factors, bit allocation, quantisation,
// padding, CRC, then the bits. The order matters because each step reads what earlier ones left in
// m.frame or the header.
int encodeAudioFrame(const int16_t* pcm, uint8_t* page, int pageBytes) {
    AudioCoderModule& m = coder();
    if (m.config == nullptr || m.table == nullptr) {
        errorMessage("encodeAudioFrame", "The audio coder is not set up.");
        return VELA_INVALID_ARGUMENT;
    }
    if (pcm == nullptr || page == nullptr) {
        errorMessage("encodeAudioFrame", "No PCM frame or no stream page.");
        return VELA_INVALID_ARGUMENT;
    }
    setAudioFrameHeader();
    AudioFrameHeader& h = m.header;
    SubbandFrame& f = m.frame;
    readPcmFrame(pcm, m.buffers, h);
    analysisFilterbank(m.buffers, 0, h.channels - 1, h, f);
    for (int ch = 0; ch < h.channels; ++ch) {
        computeScaleFactors(f, ch, h.sblimit);
        chooseScfsi(f, ch, h.sblimit);
    }
    AllocationFrame af{m.table, h.channels, h.sblimit, h.sblimit, m.availableBits, m.allocationFieldBits};
    // Upsampled input limits the subbands that may receive bits to 16 or 8. sblimit is unchanged,
    // so the allocation fields of the higher subbands are still written.
    if (h.upsample == 1) af.usable = std::min(af.usable, 16);
    if (h.upsample == 2) af.usable = std::min(af.usable, 8);
    int remaining;
    if (h.fast) {
        remaining = allocateBitsFast(f, af, h);
    } else {
        psychoacousticModel(m.buffers, f, m.smr, h);
        remaining = h.mode == 1 ? allocateBitsJointStereo(f, m.smr, af, h) : allocateBits(f, m.smr, af);
    }
    normaliseSubbands(f, h.channels, h.sblimit);
    // The quantiser and the CRC get this bound, and writeAudioFrame derives the same one from the
    // header.
    int bound = jointBound(h);
    if (h.mode == 1 && h.channels == 2) combineJointStereo(f, bound, h.sblimit);
    quantiseSubbands(f, *m.table, h.channels, bound, h.sblimit);
    // Spreads padding so that the average frame length meets the bit rate. With a fraction of
    // 24/49 the balance starts at about -0.490; the first frame goes without padding (-0.980), the
    // second is padded (-0.469), and about 24 of 49 frames get the extra byte.
    if (m.paddingFraction > 0.0) {
        if (m.paddingFraction - 1.0 < m.slotLag) {
            h.padding_bit = 0;
            m.slotLag -= m.paddingFraction;
        } else {
            h.padding_bit = 1;
            m.slotLag += 1.0 - m.paddingFraction;
        }
    } else {
        h.padding_bit = 0;
    }
    // Has to follow the padding decision, since the CRC covers the padding bit.
    unsigned crc = h.protection_bit == 0 ? audioCrc16(h, f, *m.table, bound) : 0;
    // Adds back what encode_init subtracted: 4560 + 32 + 16 bits make 576 bytes, or 577 with
    // padding.
    int frameBytes = (m.availableBits + 32 + (h.protection_bit == 0 ? 16 : 0)) / 8 + h.padding_bit;
    // The extra 4 bytes hold the length that precedes the frame in the page.
    if (pageBytes < frameBytes + 4) {
        errorMessage("encodeAudioFrame", "Audio frame of %d bytes does not fit a page of %d bytes.", frameBytes,
                     pageBytes);
        return VELA_INVALID_ARGUMENT;
    }
    int bytes = 0;
    writeAudioFrame(h, f, *m.table, crc, remaining, page + 4, &bytes);
    int32_t count = bytes;
    // The length is stored in the machine's own byte order, and the copy works for a page of any
    // alignment.
    std::memcpy(page, &count, sizeof count);
    return VELA_OK;
}

// After this encodeAudioFrame returns an error until audioCoderSetup succeeds again.
void audioEncoderFree() {
    AudioCoderModule& m = coder();
    psychoFree();
    m.config = nullptr;
    m.table = nullptr;
}

// Refers to the live header, which the next frame or set-up changes.
const AudioFrameHeader& audioFrameHeader() { return coder().header; }
int audioAvailableBits() { return coder().availableBits; }
int audioAllocationFieldBits() { return coder().allocationFieldBits; }
// Null before a successful set-up and after audioEncoderFree.
const AllocationTable* audioAllocationTable() { return coder().table; }
