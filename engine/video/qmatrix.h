// Quantiser matrices of a sequence, the per-quantiser tables the
// quantisers work from, and the sequence header call.
#pragma once
#include <cstdint>

#include "VelaMpeg.h"
#include "video/headers.h"

// Built-in sets 0..3 (raster order); null with an error for other sets.
const uint8_t* get_intra_quantizer(int set);
const uint8_t* get_non_intra_quantizer(int set);

// The settings and the sequence header record that loadQMatrix works on.
void bindQMatrixSequence(const EngineConfig* config, SeqHeaderRecord* header);

// Chooses the matrices of a new sequence (fast pair, kept, built-in set
// default_qmatrix for a name beginning with "*", or a matrix file),
// rebuilds the tables, writes the sequence header, charges its bits and
// logs the sequence. 0, -5 (matrix file), -7 (fast tables), -11.
int loadQMatrix(int fast, HeaderBitAccount* account, const char* name);

// Reads a quantiser matrix file into the two matrices and load flags.
// 0 or -5 (reported under "loadQMatrix").
int readQMatrixFile(const char* name, uint8_t intra[64], uint8_t* loadIntra, uint8_t nonIntra[64],
                    uint8_t* loadNonIntra);

// Table builders (quantiser_scale_code 1..31, qs = 2 x code).
void initIntraMatrixProducts(const uint8_t* matrix);
void initNonIntraMatrixProducts(const uint8_t* matrix);
void initIntraReciprocals(const uint8_t* matrix);
void initNonIntraReciprocals(const uint8_t* matrix);
void initMpeg1FastMatrices(const uint8_t* intra, const uint8_t* nonIntra);
int initInterQuantizerSteps_mpeg2_fast();
int initInterQuantizerSteps_mpeg1_fast();
void freeDequantizerSteps();

// Table getters by quantiser_scale_code (1..31).
const int16_t* getIntraMatrixProducts(int code);     // W x qs
const int16_t* getNonIntraMatrixProducts(int code);  // W x qs
const int32_t* getIntraReciprocals(int code);        // (W qs / 2 + 2^24) / (W qs)
const int32_t* getNonIntraReciprocals(int code);     // 2^24 / (W qs)
// Per coefficient, the smallest magnitude a whose level (a r) >> 20 is not 0.
// Capped at 65535, above every magnitude.
const uint16_t* getIntraThresholds(int code);
const uint16_t* getNonIntraThresholds(int code);
const int32_t* getScaledIntraMatrix();               // 16 x W (MPEG-1)
const int32_t* getScaledNonIntraMatrix();            // 16 x W (MPEG-1)
// 2 c x the scaled matrix, capped at 65535, for c = 1 .. 3; null otherwise.
const uint16_t* getScaledIntraBounds(int c);
const uint16_t* getScaledNonIntraBounds(int c);
// The intra bounds with 65535 at the DC, which is no AC level.
const uint16_t* getScaledIntraAcBounds(int c);
// Fast quantiser: level table (2048 entries, |coefficient| -> level) and
// the reconstruction magnitudes ((2 l + 1) qs) / 2 of the non-intra levels,
// entries 0..level table[2047].
const int16_t* getFastLevelTable(int code);
const int16_t* getDequantizerSteps(int code);
// 1 when the fast tables were built for MPEG-2, 0 for MPEG-1.
int fastTablesMpeg2();
