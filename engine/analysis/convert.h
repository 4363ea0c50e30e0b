// Picture format conversion: input pictures (4:2:2 at input resolution) to
// coding pictures (4:2:0 at coding resolution) through separable integer
// decimators and smoothers of six strength classes, unfiltered, at one fixed
// strength, or adaptively with a class per sample from the filter mask.
#pragma once
#include <cstdint>

#include "frame/image.h"

// One plane's conversion.
struct ConversionJob {
    const Image* source;
    const Image* mask;  // adaptive path only
    Image* temporary1;
    Image* temporary2;
    Image* temporary3;  // null for luma
    Image* destination;
    int32_t ratio;      // downsampling
    int32_t grab_mode;
    int32_t strength;   // class of the fixed path
    int32_t status;     // 0, -2 or -11 after the call
};

// Tap sets: set 1 when low_quality is 0, set 2 when any low_quality bit is set.
constexpr int kFilterClasses = 6;

// The conversion temporaries of the live configuration's picture size; 0 or -7.
int startAdaptSerial();
void freeAdaptSerial();

// Converts the three planes; mask null unless adaptive; strength as in the job.
// 0 or -11.
int convertPicture(const Image* yIn, const Image* uIn, const Image* vIn, Image* yOut, Image* uOut, Image* vOut,
                   const Image* mask, int strength);

void startNoFilterLuma(ConversionJob* job);
void convertChromaNoFilter(ConversionJob* job);
void convertLumaFixed(ConversionJob* job);
void convertChromaFixed(ConversionJob* job);
void convertLumaAdaptive(ConversionJob* job);
void convertChromaAdaptive(ConversionJob* job);

// Fixed kernels (class 0..5, above 5 is 5). Decimators halve the direction
// they work in; smoothers keep the size. Loops follow the destination's size.
void decimateH9(const Image* src, Image* dst, int cls);
void decimateV9(const Image* src, Image* dst, int cls);
void smoothH7(const Image* src, Image* dst, int cls);
void smoothV7(const Image* src, Image* dst, int cls);
void decimateH7(const Image* src, Image* dst, int cls);
void decimateV7(const Image* src, Image* dst, int cls);
void smoothH5(const Image* src, Image* dst, int cls);
void smoothV5(const Image* src, Image* dst, int cls);
// Vertical 4:2:2 to 4:2:0 chroma filter (destination rows = source rows / 2).
void decimateChroma420(const Image* src, Image* dst);

// Adaptive decimators: output counts follow the mask's geometry.
void adaptiveDecimateH9Chroma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateV9Chroma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateH7Chroma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateV7Chroma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateH9Luma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateH7Luma(const Image* src, Image* dst, const Image* mask);
void adaptiveDecimateV7Luma(const Image* src, Image* dst, const Image* mask);
// Adaptive smoothers (same size); 0, or -11 when the plane is no whole
// multiple of the mask or the class plane cannot be made. The vertical
// direction filters only for progressive sequences and copies otherwise.
int adaptiveSmooth7(const Image* src, Image* dst, const Image* mask, int horizontal);
int adaptiveSmooth5(const Image* src, Image* dst, const Image* mask, int horizontal);

// Field extraction (destination row y = source row 2y or 2y + 1) and
// horizontal subsampling (destination (x, y) = source (2x, y)).
void extractTopField(const Image* src, Image* dst);
void extractBottomField(const Image* src, Image* dst);
void subsample2Horizontal(const Image* src, Image* dst);
