#include "windows/summary.h"

#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/appstyle.h"

#include <QFontMetrics>
#include <QRegularExpression>
#include <QTextBlockFormat>
#include <QTextCursor>
#include <QTextOption>

namespace kv {

namespace {

// Entry base + index of a list of count texts; an index outside the list
// gives an empty text rather than a neighbouring entry.
QString listText(int base, int count, int32_t index) {
    return index >= 0 && index < count ? LoadString(base + index) : QString();
}

bool hasVideo(int32_t type) { return type == kTypeMpeg1Video || (type >= kTypeMpeg1System && type <= kTypeVcdPal); }
bool hasAudio(int32_t type) { return type >= kTypeMpeg1Audio && type <= kTypeVcdPal; }

QString generalSection(const SummaryInfo& s) {
    QString t = LoadString(4056);
    t += FormatString(4055, {s.outputPath});
    t += FormatString(4057, {listText(4058, 5, s.outputType)});
    if (s.outputType == kTypeMpeg1Audio) t += LoadString(4064);
    else t += FormatString(4063, {s.startFrame, s.endFrame});
    int32_t total;
    if (s.outputType == kTypeMpeg1Video) total = s.videoKbps;
    else if (s.outputType == kTypeMpeg1Audio) total = s.audioKbps;
    else total = static_cast<int32_t>(static_cast<uint32_t>(s.videoKbps) + static_cast<uint32_t>(s.audioKbps));
    t += FormatString(4065, {total});
    if (hasVideo(s.outputType)) {
        t += LoadString(4066);
        t += FormatString(4067, {s.videoKbps});
        t += FormatString(4069, {s.width, s.height});
        t += FormatString(4068, {s.frameRateText});
    }
    if (hasAudio(s.outputType)) {
        t += LoadString(4070);
        t += FormatString(4071, {s.audioKbps});
        t += FormatString(4072, {s.sampleRateHz});
        t += FormatString(4073, {s.channelText});
    }
    return t;
}

QString advancedSection(const SummaryInfo& s) {
    if (!hasVideo(s.outputType)) return QString();
    QString t = LoadString(4074) + LoadString(4075);
    t += FormatString(4076, {listText(4077, 3, s.quantMatrix)});
    QString gopName;
    if (s.gopPreset == 9) gopName = FormatString(4090, {MakeGopPattern(s.gopSize, s.gopN, s.gopM)});
    else gopName = listText(4081, 9, s.gopPreset);
    t += FormatString(4080, {gopName, s.gopSize, s.gopN, s.gopM});
    t += FormatString(4091, {FormatString(s.vbvManual ? 4093 : 4092, {s.vbvSizeKB})});
    t += FormatString(4094, {listText(4095, 2, s.motionAccuracy)});
    t += FormatString(4097, {listText(4098, 5, s.pelAspect)});
    t += FormatString(4155, {LoadString(s.audioPadding ? 4156 : 4157)});
    t += FormatString(4103, {LoadString(s.addIntra && s.forcedIntraPresent ? 4104 : 4105)});
    t += LoadString(4106);
    t += FormatString(4107, {listText(4108, 4, s.noiseReduction)});
    const QString level = s.filterType == 0 ? LoadString(4116) : listText(4117, 5, s.filterLevel);
    t += FormatString(4112, {listText(4113, 3, s.filterType) + level});
    t += FormatString(4122, {listText(4123, 2, s.colourTone)});
    t += LoadString(4158);
    if (s.colourControl)
        t += FormatString(4159, {s.preset.red - 100, s.preset.green - 100, s.preset.blue - 100});
    else
        t += FormatString(4159, {0, 0, 0});
    if (s.rateConversionShown) {
        t += LoadString(4125);
        t += FormatString(4126, {listText(4127, 2, s.rateConversionSync)});
    }
    return t;
}

QString specialSection(const SummaryInfo& s) {
    if (!hasVideo(s.outputType)) return QString();
    QString t = LoadString(4134) + LoadString(4135);
    if (!s.cropping) {
        t += FormatString(4136, {LoadString(4137)});
    } else {
        QString options;
        if (s.addBlackOn) options = LoadString(4138);
        if (s.cutOn) {
            if (!options.isEmpty()) options += LoadString(4160);
            options += LoadString(4139);
        }
        t += FormatString(4136, {options});
        if (s.addBlackOn) t += FormatString(4161, {s.addTop, s.addBottom, s.addLeft, s.addRight});
        if (s.cutOn) t += FormatString(4162, {s.cutTop, s.cutBottom, s.cutLeft, s.cutRight});
    }
    t += LoadString(4142);
    t += FormatString(4143, {listText(4144, 3, s.interlace)});
    t += LoadString(4147);
    t += FormatString(4148, {listText(4149, 2, s.resize)});
    return t;
}

}  // namespace

int32_t GetAudioBitrate(int32_t outputType, int32_t index) {
    static const int32_t full[] = {64000, 96000, 128000, 192000, 224000, 384000};
    static const int32_t vcd[] = {128000, 192000, 224000};
    if (outputType == kTypeMpeg1Audio || outputType == kTypeMpeg1System)
        return index >= 0 && index < 6 ? full[index] : 0;
    if (outputType == kTypeVcdNtsc || outputType == kTypeVcdPal) return index >= 0 && index < 3 ? vcd[index] : 0;
    return 0;
}

QString FrameRateText(int32_t index, int32_t outputType) {
    return FormatText(QStringLiteral("%g"), {FrameRateIndexToValue(index, outputType) * 0.0001});
}

void SetSummaryRateConversion(SummaryInfo& info, int32_t materialRate, int32_t outputRate, int32_t sync) {
    const bool systemType = info.outputType >= kTypeMpeg1System;
    info.rateConversionShown = !systemType && materialRate != outputRate ? 1 : 0;
    if (systemType || (!info.rateConversionShown && (outputRate == 100000 || outputRate == 150000))) sync = 0;
    info.rateConversionSync = sync;
}

QString FormatSummary(const SummaryInfo& info) {
    return generalSection(info) + advancedSection(info) + specialSection(info);
}

void LayOutSummary(QTextDocument& doc, const QString& text, const QFont& font) {
    // A label ends where a run of white space with a tab, or of two spaces or
    // more, leads to the colon; a continuation line is white space, then
    // the value.
    static const QRegularExpression item(QStringLiteral("^(.*?\\S)(?:[ ]*\\t[\\t ]*|[ ]{2,}):[ ]*(.*)$"));
    static const QRegularExpression continuation(QStringLiteral("^\\t[\\t ]*(\\S.*)$"));
    QStringList lines = text.split(QStringLiteral("\r\n"));
    if (!lines.isEmpty() && lines.back().isEmpty()) lines.removeLast();
    const QFontMetricsF fm(font);
    qreal labels = 0;
    for (QString& line : lines) {
        if (const auto m = item.match(line); m.hasMatch()) {
            labels = std::max(labels, fm.horizontalAdvance(m.captured(1)));
            line = m.captured(1) + QStringLiteral("\t:\t") + m.captured(2);
        } else if (const auto c = continuation.match(line); c.hasMatch()) {
            line = QStringLiteral("\t\t") + c.captured(1);
        }
    }
    const qreal colon = std::ceil(labels + fm.horizontalAdvance(QStringLiteral("  ")));
    const qreal value = colon + std::ceil(fm.horizontalAdvance(QStringLiteral(": ")));
    const QList<QTextOption::Tab> tabs = {QTextOption::Tab(colon, QTextOption::LeftTab),
                                          QTextOption::Tab(value, QTextOption::LeftTab)};
    QTextOption option = doc.defaultTextOption();
    option.setWrapMode(QTextOption::NoWrap);
    option.setTabs(tabs);   // a plain-text box lays out by the document's option
    doc.setDefaultFont(font);
    doc.setDefaultTextOption(option);
    doc.setPlainText(lines.join(QLatin1Char('\n')));
    // A rich-text layout takes the stops from each paragraph's format.
    QTextCursor all(&doc);
    all.select(QTextCursor::Document);
    QTextBlockFormat format;
    format.setTabPositions(tabs);
    all.mergeBlockFormat(format);
}

CSummaryEdit::CSummaryEdit(QWidget* parent) : QPlainTextEdit(parent) {
    setReadOnly(true);
    setLineWrapMode(QPlainTextEdit::NoWrap);
    setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    font_ = CreatePointFont(LoadString(4050), Atoi32(LoadString(4051)) * 10);
}

void CSummaryEdit::SetSummary(const SummaryInfo& info) {
    info_ = info;
    text_ = FormatSummary(info);
    setFont(font_);
    LayOutSummary(*document(), text_, font_);
}

}  // namespace kv
