// The Layer II audio coder: per-run set-up, the frame header, one frame from
// one page of PCM to one page of coded stream, and the parts it is built of
// (filterbank, scale factors, bit allocation, quantisation, psychoacoustic
// model). Internal to the engine.
#pragma once
#include <cstdint>
#include "VelaMpeg.h"
#include "audio/audio_tables.h"

constexpr int kAudioSamplesPerFrame = 1152;
constexpr int kSubbands = 32;
constexpr int kSubbandParts = 3;          // three parts of 12 samples, one scale factor each
constexpr int kSubbandPartSamples = 12;
constexpr int kAllocEntries = 60;         // 30 subbands x 2 channels
constexpr int kChannelBufferSize = 1664;  // 512 samples of history + 1152 new ones
constexpr int kMaxAudioFrameBytes = 1729; // 384 kbit/s at 32 kHz (1728 bytes) is the largest Layer II frame

// The frame header, refilled from the configuration before every frame.
struct AudioFrameHeader {
    int id;
    int layer;
    int protection_bit;
    int bitrate_index;
    int sampling_frequency;
    int padding_bit;
    int private_bit;
    int mode;
    int mode_extension;
    int copyright;
    int original;
    int emphasis;
    int channels;
    int sblimit;
    int fast;        // energy-based allocation
    int upsample;
};

// The subband data of one frame for both channels.
struct SubbandFrame {
    double sample[2][kSubbandParts][kSubbandPartSamples][kSubbands];
    int scalefactor[2][kSubbandParts][kSubbands];
    int scfsi[2][kSubbands];
    double sfMax[2][kSubbands];          // largest scale factor value of the subband
    int16_t allocation[2][kSubbands];    // index into the subband's allocation row
    uint16_t quantised[2][kSubbandParts][kSubbandPartSamples][kSubbands];
};

// What the allocators need to know about the frame.
struct AllocationFrame {
    const AllocationTable* table;
    int channels;
    int sblimit;
    int usable;                // subbands below this may receive bits (sblimit, lowered by upsampling)
    int availableBits;
    int allocationFieldBits;   // all allocation fields of a frame with two full channels (or one)
};

// ---- stage and frames (audio_coder.cpp) ----
int encode_init(int bitrateIndex, int protectionBit, int mode, int samplingIndex);
// Per-run set-up over a configuration block that stays alive for the run:
// clears the buffers, encode_init, xform_init.
int audioCoderSetup(const EngineConfig* config);
void setAudioFrameHeader();
// One frame: pcm holds 1152 x channels interleaved samples; page receives the
// AudioStreamPage (int32 byte count, then the frame); pageBytes is its size.
int encodeAudioFrame(const int16_t* pcm, uint8_t* page, int pageBytes);
void audioEncoderFree();
// The number of bytes of the next frame (with its padding slot) and the state
// of the run, for tests.
const AudioFrameHeader& audioFrameHeader();
int audioAvailableBits();
int audioAllocationFieldBits();
const AllocationTable* audioAllocationTable();
int audioFrameChannels(const EngineConfig* config);
// Writes one frame: header, CRC, allocation, SCFSI, scale factors, samples,
// then remaining + 2 fill bits (the allocators' result) and the padding slot.
void writeAudioFrame(const AudioFrameHeader& header, const SubbandFrame& frame, const AllocationTable& table,
                     unsigned crc, int remaining, uint8_t* out, int* bytes);
unsigned audioCrc16(const AudioFrameHeader& header, const SubbandFrame& frame, const AllocationTable& table, int bound);

// ---- filterbank, scale factors, allocation, quantisation (audio_subband.cpp) ----
void analysisFilterbank(double (*buffers)[kChannelBufferSize], int firstChannel, int lastChannel,
                        const AudioFrameHeader& header, SubbandFrame& frame);
void computeScaleFactors(SubbandFrame& frame, int channel, int sblimit);
void chooseScfsi(SubbandFrame& frame, int channel, int sblimit);
int sfsize(int scfsi);
int16_t allocateBitsFast(SubbandFrame& frame, const AllocationFrame& af, AudioFrameHeader& header);
int16_t allocateBits(SubbandFrame& frame, const double (*smr)[kSubbands], const AllocationFrame& af);
int16_t allocateBitsJointStereo(SubbandFrame& frame, const double (*smr)[kSubbands], const AllocationFrame& af,
                                AudioFrameHeader& header);
void normaliseSubbands(SubbandFrame& frame, int channels, int sblimit);
void combineJointStereo(SubbandFrame& frame, int bound, int sblimit);
void quantiseSubbands(SubbandFrame& frame, const AllocationTable& table, int channels, int bound, int sblimit);
// The scale factor index of a largest magnitude m (already divided by 32768).
int scaleFactorIndex(double m);
// The SCFSI of three indices, adjusting them to the pattern it sends.
int scfsiOf(int* s);

// ---- psychoacoustic model 1 (audio_psycho.cpp) ----
int xform_init(int samplingIndex);
void psychoacousticModel(double (*buffers)[kChannelBufferSize], const SubbandFrame& frame, double (*smr)[kSubbands],
                         const AudioFrameHeader& header);
void psychoFree();
// Spectral lines of the last analysed channel, for tests: levels in dB and types.
enum SpectralType : int8_t { kLineNone = 0, kLineTonal = 1, kLineNonTonal = 2 };
const double* psychoLevels();
const int8_t* psychoTypes();
