// Rate control: the rate-control record, picture targets from a look-ahead
// window at constant or variable bit rate, the macroblock bit plan, the VBV
// model with stuffing, and the quantiser lookups in the bit tables.
#pragma once
#include <cstdint>

#include "VelaMpeg.h"
#include "video/bittable.h"

constexpr int32_t kStatusMagicBase = 0x53746140;  // + mpeg_standard: "StaA", "StaB"
constexpr int kRingEntriesI = 20;
constexpr int kRingEntriesP = 80;
constexpr int kRingEntriesB = 200;

// Picture types.
enum { kPictureI = 1, kPictureP = 2, kPictureB = 3 };

// The history ring of one picture type.
template <int N>
struct PictureHistory {
    int32_t index;
    int32_t count;
    int32_t skipFirst;
    int32_t estimates[N];
    int32_t history2[N];
    int32_t history3[N];
    int32_t history4[N];
};

// One picture of the look-ahead window; entry 0 is the picture to code.
struct PredictionInfo {
    int32_t type;  // 1 I, 2 P, 3 B
    int32_t floorBits;
    int32_t estimatedBits;
};

// The rate-control record. Arrays by type are indexed type - 1 (I, P, B).
// The header pointers point at the video coder's header records.
struct EncoderStatus {
    int32_t magic;
    void* sequenceHeader;
    void* gopHeader;
    void* pictureHeader;
    int32_t plannedBits;
    PictureHistory<kRingEntriesI> historyI;
    PictureHistory<kRingEntriesP> historyP;
    PictureHistory<kRingEntriesB> historyB;
    int32_t baseTarget[3];
    double typeFactor[3];
    int32_t pictureBits;  // latest picture including stuffing
    int32_t targetBits;
    int32_t gopCount[3];  // I, P, B pictures of the current GOP
    double bitsPerPicture;
    int32_t deviation[3];
    int32_t underBudgetFactor[3];
    int32_t overBudgetFactor[3];
    int32_t codedBits;  // latest picture before stuffing
    int32_t macroblockCount;
    double averageQuantiser;
    double vbvFullness;
    int32_t vbvBufferLow;   // overflow border
    int32_t vbvBufferHigh;  // underflow border
    int32_t vbvBufferStart;
    int32_t vbvGoal;        // 0 = none
    int32_t variableRate;   // upper_bitrate; 0 = constant bit rate
    int32_t bitrate;
    double deliveryRate;
    double totalBits;
    double totalTime;
    BitTable tableI;
    BitTable tableP;
    BitTable tableB;
};

// The bit writer as rate control needs it (stuffing, alignment, bit count)
// and the GOP time code step; bound by the video coder before the first
// picture.
struct RateBitWriter {
    uint32_t (*totalBits)();              // bits written into the page so far
    void (*alignBits)();                  // flush and pad to a byte boundary
    void (*putbits)(uint32_t value, int n);
    void (*advanceTimecode)();            // the GOP time code one picture on
};
void setRateBitWriter(const RateBitWriter* writer);

// The records.
EncoderStatus* getEncoderStatus();
const EncoderStatus* getSavedEncoderStatus();
void commitEncoderStatus();
// Builds both copies from status_input_file or from defaults.
int initEncoderStatus(const EngineConfig* cfg);
// The defaults of a run's settings into status (the learnt fields only).
void setDefaultEncoderStatus(EncoderStatus* status, const EngineConfig* cfg);
// Writes the saved copy to status_output_file when that is set.
int saveEncoderStatus(const EngineConfig* cfg);

// Per-run VBV and rate fields of the working copy.
void initRateGlobals(const EngineConfig* cfg);
// Per-run picture-level state; -11 for an unusable frame_rate_code.
int initRateControl(const EngineConfig* cfg);

// Charges header bits (sequence or GOP header) to the VBV model.
void chargeHeaderBits(EncoderStatus* status, int bits);

// The picture target and the macroblock plan of a picture of
// status->macroblockCount macroblocks; 0, -10 or -11.
int adaptVBVcontentCBR(int type, const uint8_t* mblockQntDesired, const uint32_t* statistics,
                       const uint8_t* mblockType, EncoderStatus* status, int32_t* mblockBitPlan,
                       int32_t* mblockBitDesired, PredictionInfo* window, int windowLength);
// Targets of entry 0 of a window; factor receives the VBV factor k.
int pictureTargetCbr(PredictionInfo* window, int length, EncoderStatus* status, double* factor);
int pictureTargetVbr(PredictionInfo* window, int length, EncoderStatus* status, double* factor);
int getVbvDelay();
// The most bits the picture about to be coded may take before its stuffing:
// the fullness less what the 90 kHz vbv_delay and the byte alignment can
// lose, so that the picture is whole in the buffer at its decoding time.
int64_t pictureBitLimit(const EncoderStatus* status);

// What a constant rate can keep, from the macroblock floors the picture
// plan is made of (kFloorBits*), the headers and the 90 kHz rounding of
// vbv_delay: the least vbv_buffer_low that one picture period's bits fit
// below, the least that holds one I picture with vbv_buffer_high kept, and
// the least bit rate that brings a GOP's floors within the GOP's time.
int64_t leastBufferLowForPeriod(double bitrate, double frameRate);
int64_t leastBufferLowForIntra(int width, int height, int vbvHigh, double bitrate);
int64_t leastConstantBitrate(int width, int height, double frameRate, int gopSize, int gopN, int gopM);

// After a picture that began at startBits: VBV update, stuffing, time code,
// history ring; 0 or -10 (-11 without a bound bit writer).
int updateStatusParam(int type, uint32_t startBits, EncoderStatus* status);

// The window simulation and the choice of the VBV factor.
struct VbvWindowResult {
    double kU;  // worst underflow factor, its index, range and fullness
    int iU;
    double rangeU;
    double fullU;
    double kO;  // worst overflow factor
    int iO;
    double rangeO;
    double fullO;
    double kG;  // end-goal factor
    double rangeG;
    double fullEnd;
    int length;
};
VbvWindowResult simulateVbvWindow(const PredictionInfo* window, int length, double fullness,
                                  double high, double low, double deliveredPerPicture, double goal);
double combineVbvFactors(const VbvWindowResult& r, double high, double low, double goal);
// The last window simulation of pictureTargetCbr / pictureTargetVbr.
const VbvWindowResult& lastVbvWindow();

// Reference quantisers of a picture's macroblocks; returns the fill value of
// the picture type.
int initMacroblockQuantizers(const uint8_t* mblockType, int type, uint8_t* mblockQntDesired,
                             int macroblocks);
// The smallest q in 1..31 whose entry is at most bits, else 31.
int qscaleFromTableI(int cls, int bits);
int qscaleFromTableP(int cls, int bits);
int qscaleFromTableB(int cls, int bits);
void initBitTableRows(EncoderStatus* status);

// 1 when the stream meets the MPEG-1 constrained parameters, else 0.
int checkConstrainedParameters(int horizontalSize, int verticalSize, int frameRateCode,
                               int bitRate, int vbvBufferSize, int macroblocks);
