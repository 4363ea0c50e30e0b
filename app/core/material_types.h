// What a material source is asked for, and what a probe of material finds.
#pragma once
#include <cstdint>

// Filled by the encode dialog and the batch, copied whole into the source.
struct MaterialSourceSettings {
    uint32_t videoWanted;
    uint32_t audioWanted;
    uint32_t startFrame;          // first material frame, from 1
    uint32_t endFrame;            // last material frame, from 1
    uint32_t outputWidth;         // multiple of 16
    uint32_t outputHeight;        // multiple of 16
    uint32_t outputFrameRate;     // fps * 10000
    uint32_t synchronisation;     // 0 "Time", 1 "Frame"
    uint32_t legacyCropMode;
    uint32_t legacyCropTop;
    uint32_t legacyCropBottom;
    uint32_t legacyCropLeft;
    uint32_t legacyCropRight;
    uint32_t legacyLineCount;
    uint32_t croppingEnabled;
    uint32_t cutEnabled;
    uint32_t cutTop;
    uint32_t cutBottom;
    uint32_t cutLeft;
    uint32_t cutRight;
    uint32_t addBlackEnabled;
    uint32_t addTop;
    uint32_t addBottom;
    uint32_t addLeft;
    uint32_t addRight;
    uint32_t addAutomatically;
    uint32_t interlaceMode;       // 0 none, 1 odd fields, 2 even fields
    uint32_t resizeMode;          // 0 interpolation, 1 no interpolation
    uint32_t sampleRate;          // 32000, 44100 or 48000
    uint32_t channelCode;         // 0 mono, 4 stereo
};
static_assert(sizeof(MaterialSourceSettings) == 30 * 4, "30 words");

struct MaterialVideoInfo {
    uint32_t frameCount;
    uint32_t width;
    uint32_t height;
    uint32_t frameRate;           // fps * 10000
};

struct MaterialAudioInfo {
    uint32_t duration;            // 1/10000 s
    uint32_t sampleRate;
    uint32_t channels;
    uint32_t samples;             // at the material's own rate
};

// The last-error codes of the material source and its readers.
enum MaterialErrorCode {
    kMaterialOk = 0,
    kMaterialErrFile = 1,
    kMaterialErrObject = 2,
    kMaterialErrControl = 3,
    kMaterialErrMemory = 4,
    kMaterialErrFormat = 8,
    kMaterialErrRead = 9,
    kMaterialErrConvert = 10,
    kMaterialErrPlatform = 11,
};
