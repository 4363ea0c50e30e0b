// The user's last settings, kept between runs of the program through
// QSettings, and the mirror that holds them while the program runs.
#pragma once
#include <QString>
#include <cstdint>
#include <vector>

class QSettings;

namespace kv {

// One named colour preset: red, green and blue in percent (100 = unchanged).
// The layout is the one the project file stores.
struct ColorPreset {
    char name[64];
    int32_t red;
    int32_t green;
    int32_t blue;
};
static_assert(sizeof(ColorPreset) == 76, "ColorPreset is stored as 76 bytes");

// Copies text into a preset's name field: at most 63 bytes of UTF-8, cut at a
// character boundary, always NUL-terminated.
void SetPresetName(ColorPreset& preset, const QString& name);
QString PresetName(const ColorPreset& preset);

constexpr int kColorPresetCount = 10;

// Every value the settings keep, in the order they are read and written.
struct SettingsMirror {
    int32_t identicalFiles;        // P01
    int32_t makeUnistream;         // P39
    int32_t fileNameSelection;     // P40
    int32_t sortSelection;         // P41
    int32_t outputType;            // P02
    int32_t startFrame;            // P03
    int32_t endFrame;              // P04
    int32_t videoKbps;             // P05
    int32_t frameRateIndex;        // P06
    int32_t width;                 // P07
    int32_t height;                // P08
    int32_t sampleRateIndex;       // P09
    int32_t channelIndex;          // P10
    int32_t audioBitrateIndex;     // P11
    int32_t quantMatrix;           // P12
    int32_t gopPreset;             // P13
    int32_t gopSize;               // P14
    int32_t gopN;                  // P15
    int32_t gopM;                  // P16
    int32_t vbvManual;             // P17
    int32_t vbvSizeKB;             // P18
    int32_t secondVbvKB;           // P38 (written only)
    int32_t motionAccuracy;        // P19
    int32_t pelAspect;             // P20
    int32_t addIntra;              // P21
    int32_t noiseReduction;        // P22
    int32_t filterType;            // P23
    int32_t filterLevel;           // P24
    int32_t colourTone;            // P25
    int32_t rateConversionSync;    // P26
    std::vector<uint32_t> forcedIntra;   // P27
    int32_t colourControl;         // P100
    int32_t presetIndex;           // P101
    ColorPreset presets[kColorPresetCount];   // P110..P203
    int32_t quality;               // P70
    int32_t audioPadding;          // P71
    int32_t legacyCropMode;        // P28
    int32_t legacyTop;             // P29
    int32_t legacyBottom;          // P30
    int32_t legacyLeft;            // P31
    int32_t legacyRight;           // P32
    int32_t legacyHeadNoise;       // P44
    int32_t legacyHeadNoiseLines;  // P43
    int32_t cropping;              // P60
    int32_t cutOn;                 // P50
    int32_t cutTop;                // P51
    int32_t cutBottom;             // P52
    int32_t cutLeft;               // P53
    int32_t cutRight;              // P54
    int32_t addBlackOn;            // P55
    int32_t addTop;                // P56
    int32_t addBottom;             // P57
    int32_t addLeft;               // P58
    int32_t addRight;              // P59
    int32_t addAutomatically;      // "300"
    int32_t interlace;             // P33
    int32_t resize;                // P34
    int32_t batchLog;              // P35
    QString batchLogPath;          // P36
    int32_t shutdownAfterBatch;    // P42
    int32_t mergeBatch;            // P80
    QString workingDirectory;      // P37

    // Not kept in the settings: taken when they are loaded.
    int32_t mmx = 0;
    QString appVersion;
    QString engineVersion;
};

// Puts the defaults into the mirror.
void SetDefaultSettings(SettingsMirror& m);

// The settings store of the program: organisation string 500, application
// string 57344.
QSettings* OpenSettingsStore();
// The section every value lives in: string 501 + "/Version " + string 502.
QString SettingsSection();

// Defaults, then every value of the section (missing ones keep their
// defaults), the filter-level rule, the migration of the legacy crop and
// head-noise values. Does not touch the current directory.
void ReadSettings(QSettings& store, SettingsMirror& m);
// Writes every value, "P38" included.
void WriteSettings(QSettings& store, const SettingsMirror& m);

// The program's load: ReadSettings from the program's store, then a
// non-empty working directory becomes the current directory.
void LoadSettings(SettingsMirror& m);
// The program's save: the current directory becomes the working directory,
// then WriteSettings to the program's store.
void SaveSettings(SettingsMirror& m);

}  // namespace kv
