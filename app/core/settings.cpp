#include "core/settings.h"

#include "core/stringtable.h"
#include "core/valuetables.h"

#include <QDir>
#include <QSettings>
#include <QStringList>
#include <cstring>
#include <memory>

namespace kv {

void SetPresetName(ColorPreset& preset, const QString& name) {
    std::memset(preset.name, 0, sizeof preset.name);
    QByteArray bytes = name.toUtf8();
    int len = std::min<int>(bytes.size(), sizeof preset.name - 1);
    // Never end inside a multi-byte character.
    while (len > 0 && len < bytes.size() && (static_cast<unsigned char>(bytes[len]) & 0xC0) == 0x80) --len;
    std::memcpy(preset.name, bytes.constData(), len);
}

QString PresetName(const ColorPreset& preset) {
    return QString::fromUtf8(preset.name, static_cast<int>(strnlen(preset.name, sizeof preset.name)));
}

void SetDefaultSettings(SettingsMirror& m) {
    const int32_t mmx = m.mmx;
    const QString appVersion = m.appVersion, engineVersion = m.engineVersion;
    m = SettingsMirror{};
    m.mmx = mmx;
    m.appVersion = appVersion;
    m.engineVersion = engineVersion;
    m.identicalFiles = 1;
    m.makeUnistream = 1;
    m.outputType = 2;
    m.startFrame = 1;
    m.endFrame = 18000;
    m.videoKbps = 1600;
    m.frameRateIndex = 6;
    m.width = 320;
    m.height = 240;
    m.sampleRateIndex = 1;
    m.channelIndex = 1;
    m.audioBitrateIndex = 3;
    m.gopSize = 15;
    m.gopN = 15;
    m.gopM = 3;
    m.vbvSizeKB = 40;
    m.secondVbvKB = 2;
    for (int k = 0; k < kColorPresetCount; ++k) {
        SetPresetName(m.presets[k], FormatText(QStringLiteral("%s%d"), {LoadString(57346), k + 1}));
        m.presets[k].red = m.presets[k].green = m.presets[k].blue = 100;
    }
    m.batchLogPath = QStringLiteral("kstenc.log");
}

QSettings* OpenSettingsStore() {
    return new QSettings(LoadString(500), LoadString(57344));
}

QString SettingsSection() {
    return LoadString(501) + QStringLiteral("/Version ") + LoadString(502);
}

namespace {

QString presetKey(int k, int part) { return QStringLiteral("P%1").arg(100 + 10 * (k + 1) + part); }

// Walks every value in the order of the store, calling the visitor for each;
// the hooks mark where loading applies its rules.
template <class V>
void visitSettings(V& v, SettingsMirror& m) {
    v.i("P01", m.identicalFiles);
    v.i("P39", m.makeUnistream);
    v.i("P40", m.fileNameSelection);
    v.i("P41", m.sortSelection);
    v.i("P02", m.outputType);
    v.i("P03", m.startFrame);
    v.i("P04", m.endFrame);
    v.i("P05", m.videoKbps);
    v.i("P06", m.frameRateIndex);
    v.i("P07", m.width);
    v.i("P08", m.height);
    v.i("P09", m.sampleRateIndex);
    v.i("P10", m.channelIndex);
    v.i("P11", m.audioBitrateIndex);
    v.i("P12", m.quantMatrix);
    v.i("P13", m.gopPreset);
    v.i("P14", m.gopSize);
    v.i("P15", m.gopN);
    v.i("P16", m.gopM);
    v.i("P17", m.vbvManual);
    v.i("P18", m.vbvSizeKB);
    v.secondVbv("P38", m.secondVbvKB);
    v.i("P19", m.motionAccuracy);
    v.i("P20", m.pelAspect);
    v.i("P21", m.addIntra);
    v.i("P22", m.noiseReduction);
    v.i("P23", m.filterType);
    v.i("P24", m.filterLevel);
    v.afterFilterLevel(m);
    v.i("P25", m.colourTone);
    v.i("P26", m.rateConversionSync);
    v.list("P27", m.forcedIntra);
    v.i("P100", m.colourControl);
    v.i("P101", m.presetIndex);
    for (int k = 0; k < kColorPresetCount; ++k) {
        v.name(presetKey(k, 0), m.presets[k]);
        v.i(presetKey(k, 1), m.presets[k].red);
        v.i(presetKey(k, 2), m.presets[k].green);
        v.i(presetKey(k, 3), m.presets[k].blue);
    }
    v.i("P70", m.quality);
    v.i("P71", m.audioPadding);
    v.i("P28", m.legacyCropMode);
    v.i("P29", m.legacyTop);
    v.i("P30", m.legacyBottom);
    v.i("P31", m.legacyLeft);
    v.i("P32", m.legacyRight);
    v.i("P44", m.legacyHeadNoise);
    v.i("P43", m.legacyHeadNoiseLines);
    v.i("P60", m.cropping);
    v.i("P50", m.cutOn);
    v.i("P51", m.cutTop);
    v.i("P52", m.cutBottom);
    v.i("P53", m.cutLeft);
    v.i("P54", m.cutRight);
    v.i("P55", m.addBlackOn);
    v.i("P56", m.addTop);
    v.i("P57", m.addBottom);
    v.i("P58", m.addLeft);
    v.i("P59", m.addRight);
    v.i("300", m.addAutomatically);
    v.afterLegacy(m);
    v.i("P33", m.interlace);
    v.i("P34", m.resize);
    v.i("P35", m.batchLog);
    v.text("P36", m.batchLogPath);
    v.i("P42", m.shutdownAfterBatch);
    v.i("P80", m.mergeBatch);
    v.text("P37", m.workingDirectory);
}

// A stored value as text; a list (an unquoted text with commas in the file)
// is joined again.
QString storedText(const QVariant& value) {
    if (value.metaType().id() == QMetaType::QStringList) return value.toStringList().join(QLatin1Char(','));
    return value.toString();
}

struct Reader {
    QSettings& store;
    void i(const QString& key, int32_t& value) {
        const QVariant stored = store.value(key);
        if (!stored.isValid()) return;
        bool ok = false;
        // A 32-bit word: values written as unsigned (above 2147483647) read
        // back as the same word.
        const qlonglong v = storedText(stored).trimmed().toLongLong(&ok);
        if (ok && v >= -2147483648LL && v <= 4294967295LL) value = static_cast<int32_t>(static_cast<uint32_t>(v));
    }
    void text(const QString& key, QString& value) {
        const QVariant stored = store.value(key);
        if (stored.isValid()) value = storedText(stored);
    }
    void secondVbv(const QString&, int32_t& value) { value = 2; }
    void afterFilterLevel(SettingsMirror& m) {
        if (m.filterType >= 1 && m.filterLevel < 0) m.filterLevel = 0;
    }
    void list(const QString& key, std::vector<uint32_t>& numbers) {
        QString t;
        text(key, t);
        numbers = ParseNumberList(t);
    }
    void name(const QString& key, ColorPreset& preset) {
        QString t = PresetName(preset);
        text(key, t);
        SetPresetName(preset, t);
    }
    void afterLegacy(SettingsMirror& m) {
        if (m.legacyCropMode > 0) {
            m.cropping = 1;
            if (m.legacyCropMode == 1) {
                m.addTop = m.legacyTop;
                m.addBottom = m.legacyBottom;
                m.addLeft = m.legacyLeft;
                m.addRight = m.legacyRight;
                m.addBlackOn = 1;
                m.addAutomatically = 0;
            } else {
                m.cutTop = m.legacyTop;
                m.cutBottom = m.legacyBottom;
                m.cutLeft = m.legacyLeft;
                m.cutRight = m.legacyRight;
                m.cutOn = 1;
            }
        }
        if (m.legacyHeadNoise) {
            m.cropping = 1;
            m.cutOn = 1;
            m.cutBottom = static_cast<int32_t>(static_cast<uint32_t>(m.cutBottom) + static_cast<uint32_t>(m.legacyHeadNoiseLines));
        }
        m.legacyCropMode = m.legacyTop = m.legacyBottom = m.legacyLeft = m.legacyRight = 0;
        m.legacyHeadNoise = m.legacyHeadNoiseLines = 0;
    }
};

struct Writer {
    QSettings& store;
    void i(const QString& key, int32_t& value) { store.setValue(key, value); }
    void text(const QString& key, QString& value) { store.setValue(key, value); }
    void secondVbv(const QString& key, int32_t& value) { i(key, value); }
    void afterFilterLevel(SettingsMirror&) {}
    void list(const QString& key, std::vector<uint32_t>& numbers) { store.setValue(key, FormatNumberList(numbers)); }
    void name(const QString& key, ColorPreset& preset) { store.setValue(key, PresetName(preset)); }
    void afterLegacy(SettingsMirror&) {}
};

}  // namespace

void ReadSettings(QSettings& store, SettingsMirror& m) {
    SetDefaultSettings(m);
    store.beginGroup(SettingsSection());
    Reader reader{store};
    visitSettings(reader, m);
    store.endGroup();
}

void WriteSettings(QSettings& store, const SettingsMirror& m) {
    SettingsMirror copy = m;
    store.beginGroup(SettingsSection());
    Writer writer{store};
    visitSettings(writer, copy);
    store.endGroup();
    store.sync();
}

void LoadSettings(SettingsMirror& m) {
    std::unique_ptr<QSettings> store(OpenSettingsStore());
    ReadSettings(*store, m);
    if (!m.workingDirectory.isEmpty()) QDir::setCurrent(m.workingDirectory);
}

void SaveSettings(SettingsMirror& m) {
    m.workingDirectory = QDir::currentPath();
    std::unique_ptr<QSettings> store(OpenSettingsStore());
    WriteSettings(*store, m);
}

}  // namespace kv
