// The settings summary: the record of every setting of the next encode and
// the read-only text box that shows it as text.
#pragma once
#include "core/settings.h"

#include <QFont>
#include <QPlainTextEdit>
#include <QString>
#include <QTextDocument>
#include <cstdint>

namespace kv {

struct SummaryInfo {
    QString outputPath;
    int32_t outputType = 0;
    int32_t startFrame = 0;
    int32_t endFrame = 0;
    int32_t videoKbps = 0;
    QString frameRateText;
    int32_t width = 0;
    int32_t height = 0;
    int32_t sampleRateHz = 0;
    QString channelText;
    int32_t audioKbps = 0;
    int32_t quantMatrix = 0;
    int32_t gopPreset = 0;
    int32_t gopSize = 0;
    int32_t gopN = 0;
    int32_t gopM = 0;
    int32_t vbvManual = 0;
    int32_t vbvSizeKB = 0;
    int32_t motionAccuracy = 0;
    int32_t pelAspect = 0;
    int32_t addIntra = 0;
    int32_t noiseReduction = 0;
    int32_t filterType = 0;
    int32_t filterLevel = -1;
    int32_t colourTone = 0;
    int32_t rateConversionShown = 0;
    int32_t rateConversionSync = 0;
    int32_t forcedIntraPresent = 0;
    int32_t colourControl = 0;
    ColorPreset preset{};
    int32_t quality = 0;
    int32_t audioPadding = 0;
    int32_t materialWidth = 0;
    int32_t materialHeight = 0;
    int32_t legacyCropMode = 0;
    int32_t legacyTop = 0;
    int32_t legacyBottom = 0;
    int32_t legacyLeft = 0;
    int32_t legacyRight = 0;
    int32_t legacyHeadNoise = 0;
    int32_t legacyHeadNoiseLines = 0;
    int32_t cropping = 0;
    int32_t cutOn = 0;
    int32_t cutTop = 0;
    int32_t cutBottom = 0;
    int32_t cutLeft = 0;
    int32_t cutRight = 0;
    int32_t addBlackOn = 0;
    int32_t addTop = 0;
    int32_t addBottom = 0;
    int32_t addLeft = 0;
    int32_t addRight = 0;
    int32_t addAutomatically = 0;
    int32_t interlace = 0;
    int32_t resize = 0;
};

// The audio bit rate in bit/s of an audio bit-rate index as the list of the
// output type shows it: types 1 and 2 the full list, types 3 and 4 the Video
// CD list (128, 192, 224 kbit/s); anything else 0.
int32_t GetAudioBitrate(int32_t outputType, int32_t index);
// The frame rate of an index of the type's list as the summary prints it
// ("%g" of frames per second: "29.97").
QString FrameRateText(int32_t index, int32_t outputType);

// The summary's frame-rate conversion fields from the material's and the
// output's frames per second x 10000 and the chosen synchronisation: shown
// when the rates differ (never for the system and Video CD types); the sync
// is 0 for those types, and 0 at 10 or 15 fps output when nothing is shown.
void SetSummaryRateConversion(SummaryInfo& info, int32_t materialRate, int32_t outputRate, int32_t sync);

// The whole summary: general, advanced and special sections.
QString FormatSummary(const SummaryInfo& info);

// Puts a summary text ("\r\n" lines of "label<tabs> : value", headings and
// "<tabs>value" continuation lines) into doc in font so that every colon
// stands in one column and every value starts in the next, whatever the
// font: the strings' tab runs line up only in the font they were written for.
// Labels, colons and values keep their own texts.
void LayOutSummary(QTextDocument& doc, const QString& text, const QFont& font);

// The summary box: a read-only multi-line edit with a vertical scroll bar in
// the font of strings 4050 and 4051.
class CSummaryEdit : public QPlainTextEdit {
    Q_OBJECT
public:
    explicit CSummaryEdit(QWidget* parent = nullptr);
    void SetSummary(const SummaryInfo& info);
    // The text as built ("\r\n" line ends).
    const QString& SummaryText() const { return text_; }
    const SummaryInfo& LastSummary() const { return info_; }

private:
    QString text_;
    QFont font_;
    SummaryInfo info_;
};

}  // namespace kv
