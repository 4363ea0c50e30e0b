// The processor test that chooses the engine build, loading an engine library
// by file name from the program's own folder, and binding its entry points.
#pragma once
#include "VelaMpeg.h"

#include <cstdint>
#include <string>

namespace kv {

// The words of CPUID that the processor test reads.
struct CpuidWords {
    bool hasCpuid;    // the ID flag of the flags register can be toggled
    uint32_t eax1;    // EAX of leaf 1: family in bits 8-11, model in bits 4-7
    uint32_t edx1;    // EDX of leaf 1: feature flags, MMX in bit 23
};

// 1 when the words describe a processor with MMX: feature bit 23, or family 5
// model 4, or family 6 with any model but 1.
int IsMmxFromCpuid(const CpuidWords& words);
// The test of this machine's processor.
int IsMmxProcessor();

// File names of the two builds.
constexpr const char* kEngineFileMmx = "libVelacore2.so";
constexpr const char* kEngineFilePlain = "libVelacore1.so";

// The folder the engine libraries are loaded from: the program's own folder
// unless set otherwise (tests point it at a folder of their own). An empty
// folder restores the program's folder.
void SetEngineFolder(const std::string& folder);
std::string EngineFolder();

// dlopen of the build that the MMX flag names; null when it can't be loaded.
void* LoadEngine(int mmx);
void FreeEngine(void* module);

// The 35 entry points the encode binds, in binding order.
struct EngineEntryPoints {
    PFN_VelaMpegSetSystemFileName SetSystemFileName;
    PFN_VelaMpegSetVCDflag SetVCDflag;
    PFN_VelaMpegSetVideoFileName SetVideoFileName;
    PFN_VelaMpegSetPictureSize SetPictureSize;
    PFN_VelaMpegSetFrameRateCode SetFrameRateCode;
    PFN_VelaMpegSetBitrate SetBitrate;
    PFN_VelaMpegSetQmatrix SetQmatrix;
    PFN_VelaMpegSetGOP SetGOP;
    PFN_VelaMpegSetVBV SetVBV;
    PFN_VelaMpegSetNoiseReduction SetNoiseReduction;
    PFN_VelaMpegSetFilterType SetFilterType;
    PFN_VelaMpegSetColorMode SetColorMode;
    PFN_VelaMpegSetAspectRatioCode SetAspectRatioCode;
    PFN_VelaMpegSetMotionVectorAccuracy SetMotionVectorAccuracy;
    PFN_VelaMpegSetColorControl SetColorControl;
    PFN_VelaMpegSetQuality SetQuality;
    PFN_VelaMpegSetAudioNullByte SetAudioNullByte;
    PFN_VelaMpegSetAudioFileName SetAudioFileName;
    PFN_VelaMpegSetAudio SetAudio;
    PFN_VelaMpegSetTimecode SetTimecode;
    PFN_VelaMpegSetCallbackOnEnd SetCallbackOnEnd;
    PFN_VelaMpegSetCallbackOnDiskfull SetCallbackOnDiskfull;
    PFN_VelaMpegSetResult SetResult;
    PFN_VelaMpegStartEncode StartEncode;
    PFN_VelaMpegSetAbortFlag SetAbortFlag;
    PFN_VelaMpegSetVideoData SetVideoData;
    PFN_VelaMpegGetCurrentVideoGOP GetCurrentVideoGOP;
    PFN_VelaMpegSetAudioData SetAudioData;
    PFN_VelaMpegGetCurrentAudioFrame GetCurrentAudioFrame;
    PFN_VelaMpegGetCurrentSystemGOP GetCurrentSystemGOP;
    PFN_VelaMpegGetVersion GetVersion;
    PFN_VelaMpegInitParam InitParam;
    PFN_VelaMpegSetParamStruct SetParamStruct;
    PFN_VelaMpegGetParamStruct GetParamStruct;
    PFN_VelaMpegRunning Running;
};
constexpr int kEngineEntryPointCount = 35;
static_assert(sizeof(EngineEntryPoints) == kEngineEntryPointCount * sizeof(void*),
              "one pointer per bound export");
// The export names in binding order.
extern const char* const kEngineExportNames[kEngineEntryPointCount];

// Looks the 35 names up in order; false at the first one missing (the ones
// found before it stay stored, the rest stay null).
bool BindEngine(void* module, EngineEntryPoints& table);

// "Version 2.50" from the engine's version text, "Unknown" (string 504) when
// the library or its export is missing.
std::string GetEngineVersionString(int mmx);
// The version text as shown: a text of fewer than 4 characters gets a "0",
// then "Version " goes in front.
std::string FormatEngineVersion(const char* text);

}  // namespace kv
