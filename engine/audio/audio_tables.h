// Tables of MPEG-1 Layer II (ISO/IEC 11172-3): the analysis window, the scale
// factors, the bit allocation tables, the quantisation classes and the Layer II
// threshold tables of psychoacoustic model 1. Each carries the standard's table name.
#pragma once
#include <cstdint>

// Table C.1: the analysis window C[0..511].
extern const double kAnalysisWindowC1[512];

// Table B.1: scale factor index 0..62 -> 2^(1 - index/3).
extern const double kScaleFactorB1[63];

// One Layer II quantisation class (annex C, tables of quantisation classes and
// their signal-to-noise ratios). Class 0 means "no bits".
struct QuantClass {
    int steps;       // number of quantisation steps (0 for class 0)
    int group;       // 3: three samples share one code, 1: one code per sample
    int bits;        // bits per code (grouped) or per sample
    double snr;      // signal-to-noise ratio in dB
    double a;        // quantisation coefficient A
    double b;        // quantisation coefficient B
};
constexpr int kQuantClassCount = 18;
extern const QuantClass kQuantClasses[kQuantClassCount];

// One bit allocation table (tables B.2a to B.2d): per subband the width of its
// allocation field and the quantisation class of every allocation value.
// A row holds 2^width entries; entry 0 is always class 0.
struct AllocationTable {
    const char* name;
    int sblimit;
    int fieldBits[32];
    int8_t klass[32][16];
};
extern const AllocationTable kAllocationB2a;
extern const AllocationTable kAllocationB2b;
extern const AllocationTable kAllocationB2c;
extern const AllocationTable kAllocationB2d;

// One entry of a Layer II threshold table of psychoacoustic model 1: the
// frequency line (of 512), the critical-band rate in Bark and the threshold
// in quiet in dB.
struct ThresholdEntry {
    int line;
    double bark;
    double quiet;
};
struct ThresholdTable {
    const char* name;
    int entries;
    const ThresholdEntry* entry;
    int bands;                 // critical bands
    const int* bandStart;      // bands + 1 values: first line of each band, then the line after the last
};
// Layer II tables D.1d/D.2d (32 kHz), D.1e/D.2e (44.1 kHz), D.1f/D.2f (48 kHz).
extern const ThresholdTable kThreshold32k;
extern const ThresholdTable kThreshold44k;
extern const ThresholdTable kThreshold48k;
