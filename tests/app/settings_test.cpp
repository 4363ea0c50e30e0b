// Saved settings: defaults of a first start, the read rules, the migration of
// older versions' crop values, and the store's location.
#include "apptest.h"
#include "core/settings.h"
#include "core/stringtable.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSettings>
#include <gtest/gtest.h>

#include <memory>

namespace {

class SettingsTest : public ::testing::Test {
protected:
    kvtest::SettingsSandbox sandbox;
    std::unique_ptr<QSettings> store{kv::OpenSettingsStore()};

    void put(const char* key, const QVariant& value) {
        store->setValue(kv::SettingsSection() + QLatin1Char('/') + QLatin1String(key), value);
    }
    QVariant get(const char* key) {
        return store->value(kv::SettingsSection() + QLatin1Char('/') + QLatin1String(key));
    }
    kv::SettingsMirror load() {
        store->sync();
        kv::SettingsMirror m;
        kv::ReadSettings(*store, m);
        return m;
    }
};

TEST_F(SettingsTest, StoreLocationUsesTheProgramNames) {
    EXPECT_EQ(store->organizationName().toStdString(), "Quillmark Mirthcraftwork");
    EXPECT_EQ(store->applicationName().toStdString(), "DOVIZIZ1");
    EXPECT_EQ(kv::SettingsSection().toStdString(), "MPEG1 Encoder/Version 2.5");
    // The store lies in the sandbox, never in the user's own settings.
    EXPECT_TRUE(store->fileName().startsWith(QString::fromStdString(sandbox.dir().path())))
        << store->fileName().toStdString();
}

TEST_F(SettingsTest, FirstStartGivesTheDefaults) {
    const kv::SettingsMirror m = load();
    const std::pair<int32_t, int32_t> values[] = {
        {m.identicalFiles, 1}, {m.makeUnistream, 1}, {m.fileNameSelection, 0}, {m.sortSelection, 0},
        {m.outputType, 2}, {m.startFrame, 1}, {m.endFrame, 18000}, {m.videoKbps, 1600}, {m.frameRateIndex, 6},
        {m.width, 320}, {m.height, 240}, {m.sampleRateIndex, 1}, {m.channelIndex, 1}, {m.audioBitrateIndex, 3},
        {m.quantMatrix, 0}, {m.gopPreset, 0}, {m.gopSize, 15}, {m.gopN, 15}, {m.gopM, 3}, {m.vbvManual, 0},
        {m.vbvSizeKB, 40}, {m.secondVbvKB, 2}, {m.motionAccuracy, 0}, {m.pelAspect, 0}, {m.addIntra, 0},
        {m.noiseReduction, 0}, {m.filterType, 0}, {m.filterLevel, 0}, {m.colourTone, 0},
        {m.rateConversionSync, 0}, {m.colourControl, 0}, {m.presetIndex, 0}, {m.quality, 0},
        {m.audioPadding, 0}, {m.legacyCropMode, 0}, {m.legacyTop, 0}, {m.legacyBottom, 0}, {m.legacyLeft, 0},
        {m.legacyRight, 0}, {m.legacyHeadNoise, 0}, {m.legacyHeadNoiseLines, 0}, {m.cropping, 0}, {m.cutOn, 0},
        {m.cutTop, 0}, {m.cutBottom, 0}, {m.cutLeft, 0}, {m.cutRight, 0}, {m.addBlackOn, 0}, {m.addTop, 0},
        {m.addBottom, 0}, {m.addLeft, 0}, {m.addRight, 0}, {m.addAutomatically, 0}, {m.interlace, 0},
        {m.resize, 0}, {m.batchLog, 0}, {m.shutdownAfterBatch, 0}, {m.mergeBatch, 0}};
    for (size_t k = 0; k < std::size(values); ++k) EXPECT_EQ(values[k].first, values[k].second) << "value " << k;
    EXPECT_TRUE(m.forcedIntra.empty());
    EXPECT_EQ(m.batchLogPath.toStdString(), "kstenc.log");
    EXPECT_TRUE(m.workingDirectory.isEmpty());
    for (int k = 0; k < kv::kColorPresetCount; ++k) {
        EXPECT_EQ(kv::PresetName(m.presets[k]).toStdString(), "User Setting" + std::to_string(k + 1));
        EXPECT_EQ(m.presets[k].red, 100);
        EXPECT_EQ(m.presets[k].green, 100);
        EXPECT_EQ(m.presets[k].blue, 100);
    }
}

TEST_F(SettingsTest, EveryValueRoundTripsUnderItsKey) {
    kv::SettingsMirror m = load();
    m.outputType = 4;
    m.endFrame = 1234;
    m.forcedIntra = {5, 20, 35};
    m.presetIndex = 9;
    kv::SetPresetName(m.presets[9], QStringLiteral("Warm"));
    m.presets[9].red = 120;
    m.presets[0].blue = 80;
    m.addAutomatically = 1;
    m.batchLogPath = QStringLiteral("/tmp/a, b.log");
    m.interlace = 2;
    m.filterType = 2;
    m.filterLevel = 4;
    kv::WriteSettings(*store, m);
    EXPECT_EQ(get("P02").toInt(), 4);
    EXPECT_EQ(get("P04").toInt(), 1234);
    EXPECT_EQ(get("P27").toString().toStdString(), "5,20,35");
    EXPECT_EQ(get("P200").toString().toStdString(), "Warm");
    EXPECT_EQ(get("P201").toInt(), 120);
    EXPECT_EQ(get("P113").toInt(), 80);
    EXPECT_EQ(get("P110").toString().toStdString(), "User Setting1");
    EXPECT_EQ(get("300").toInt(), 1);
    EXPECT_EQ(get("P38").toInt(), 2);
    EXPECT_EQ(get("P33").toInt(), 2);

    const kv::SettingsMirror back = load();
    EXPECT_EQ(back.outputType, 4);
    EXPECT_EQ(back.endFrame, 1234);
    EXPECT_EQ(back.forcedIntra, (std::vector<uint32_t>{5, 20, 35}));
    EXPECT_EQ(back.presetIndex, 9);
    EXPECT_EQ(kv::PresetName(back.presets[9]).toStdString(), "Warm");
    EXPECT_EQ(back.presets[9].red, 120);
    EXPECT_EQ(back.presets[0].blue, 80);
    EXPECT_EQ(back.addAutomatically, 1);
    EXPECT_EQ(back.batchLogPath.toStdString(), "/tmp/a, b.log");
    EXPECT_EQ(back.filterLevel, 4);
}

TEST_F(SettingsTest, ColourToneAndRateSyncSurviveARestart) {
    // Both are set in the Advanced Settings dialog; a saved "TV" tone and
    // "Frame" sync come back at the next start, and "PC" / "Time" too.
    for (int32_t v : {1, 0}) {
        kv::SettingsMirror m;
        kv::LoadSettings(m);
        m.colourTone = v;
        m.rateConversionSync = v;
        kv::SaveSettings(m);
        store.reset(kv::OpenSettingsStore());
        EXPECT_EQ(get("P25").toInt(), v);
        EXPECT_EQ(get("P26").toInt(), v);
        kv::SettingsMirror back;
        back.colourTone = back.rateConversionSync = -1;
        kv::LoadSettings(back);
        EXPECT_EQ(back.colourTone, v);
        EXPECT_EQ(back.rateConversionSync, v);
    }
}

TEST_F(SettingsTest, SecondVbvSizeIsWrittenButAlwaysReadAsTwo) {
    for (int stored : {2, 0, 7, -1, 4000}) {
        put("P38", stored);
        EXPECT_EQ(load().secondVbvKB, 2) << stored;
    }
    kv::SettingsMirror m = load();
    m.secondVbvKB = 9;
    kv::WriteSettings(*store, m);
    EXPECT_EQ(get("P38").toInt(), 9);
    EXPECT_EQ(load().secondVbvKB, 2);
}

TEST_F(SettingsTest, NegativeFilterLevelBecomesZeroOnlyWithAFilter) {
    const struct {
        int type, level, expected;
    } cases[] = {{1, -1, 0}, {2, -5, 0}, {0, -1, -1}, {1, 3, 3}, {-1, -1, -1}};
    for (const auto& c : cases) {
        put("P23", c.type);
        put("P24", c.level);
        EXPECT_EQ(load().filterLevel, c.expected) << c.type << " " << c.level;
    }
}

TEST_F(SettingsTest, LegacyCutIsMigratedAndWrittenBackAsZero) {
    put("P28", 2);
    put("P29", 8);
    put("P30", 8);
    put("P31", 0);
    put("P32", 0);
    kv::SettingsMirror m = load();
    EXPECT_EQ(m.cropping, 1);
    EXPECT_EQ(m.cutOn, 1);
    EXPECT_EQ(m.addBlackOn, 0);
    EXPECT_EQ(m.cutTop, 8);
    EXPECT_EQ(m.cutBottom, 8);
    EXPECT_EQ(m.cutLeft, 0);
    EXPECT_EQ(m.cutRight, 0);
    EXPECT_EQ(m.legacyCropMode, 0);
    EXPECT_EQ(m.legacyTop, 0);
    kv::WriteSettings(*store, m);
    for (const char* key : {"P28", "P29", "P30", "P31", "P32", "P44", "P43"}) EXPECT_EQ(get(key).toInt(), 0) << key;
    EXPECT_EQ(get("P51").toInt(), 8);
    EXPECT_EQ(get("P60").toInt(), 1);
}

TEST_F(SettingsTest, LegacyAddBlackIsMigratedWithoutAddAutomatically) {
    put("P28", 1);
    put("P29", 4);
    put("P30", 6);
    put("P31", 8);
    put("P32", 10);
    put("300", 1);
    const kv::SettingsMirror m = load();
    EXPECT_EQ(m.cropping, 1);
    EXPECT_EQ(m.addBlackOn, 1);
    EXPECT_EQ(m.addAutomatically, 0);
    EXPECT_EQ(m.cutOn, 0);
    EXPECT_EQ(m.addTop, 4);
    EXPECT_EQ(m.addBottom, 6);
    EXPECT_EQ(m.addLeft, 8);
    EXPECT_EQ(m.addRight, 10);
}

TEST_F(SettingsTest, LegacyHeadNoiseGrowsTheCutBottom) {
    put("P44", 1);
    put("P43", 6);
    kv::SettingsMirror m = load();
    EXPECT_EQ(m.cropping, 1);
    EXPECT_EQ(m.cutOn, 1);
    EXPECT_EQ(m.cutBottom, 6);
    EXPECT_EQ(m.cutTop, 0);
    EXPECT_EQ(m.legacyHeadNoise, 0);
    EXPECT_EQ(m.legacyHeadNoiseLines, 0);
    // Both legacy values together: the cut takes the legacy sizes, then the
    // head-noise lines are added to its bottom.
    put("P28", 2);
    put("P30", 10);
    put("P52", 3);
    m = load();
    EXPECT_EQ(m.cutBottom, 16);
}

TEST_F(SettingsTest, UnreadableValuesKeepTheirDefaults) {
    put("P05", QStringLiteral("fast"));
    put("P07", QStringLiteral("99999999999"));
    put("P08", QStringLiteral(" 288 "));
    const kv::SettingsMirror m = load();
    EXPECT_EQ(m.videoKbps, 1600);
    EXPECT_EQ(m.width, 320);
    EXPECT_EQ(m.height, 288);
}

TEST_F(SettingsTest, LongPresetNamesAreCutInsideTheirField) {
    const QString longName = QString(100, QLatin1Char('x'));
    put("P110", longName);
    // A multi-byte character across the 63-byte limit is dropped whole.
    put("P120", QString(62, QLatin1Char('a')) + QString::fromUtf8("\xc3\xa9"));
    const kv::SettingsMirror m = load();
    EXPECT_EQ(kv::PresetName(m.presets[0]), QString(63, QLatin1Char('x')));
    EXPECT_EQ(kv::PresetName(m.presets[1]), QString(62, QLatin1Char('a')));
    EXPECT_EQ(m.presets[0].name[63], '\0');
}

TEST_F(SettingsTest, ForcedIntraTextWrittenByHandIsRead) {
    // An unquoted list in the store file reads back as several texts.
    store.reset();
    const QString file = QString::fromStdString(sandbox.dir().path()) + QStringLiteral("/Quillmark Mirthcraftwork/DOVIZIZ1.conf");
    QDir().mkpath(QFileInfo(file).absolutePath());
    QFile f(file);
    ASSERT_TRUE(f.open(QIODevice::WriteOnly));
    f.write("[MPEG1%20Encoder]\nVersion%202.5\\P27=7,9,\n");
    f.close();
    store.reset(kv::OpenSettingsStore());
    EXPECT_EQ(load().forcedIntra, (std::vector<uint32_t>{7, 9, 0}));
}

TEST_F(SettingsTest, SaveTakesAndLoadRestoresTheWorkingDirectory) {
    const QString before = QDir::currentPath();
    kvtest::TempDir work;
    const QString workPath = QDir(QString::fromStdString(work.path())).canonicalPath();
    ASSERT_TRUE(QDir::setCurrent(workPath));
    kv::SettingsMirror m;
    kv::LoadSettings(m);
    kv::SaveSettings(m);
    EXPECT_EQ(m.workingDirectory, workPath);
    QDir::setCurrent(before);
    kv::SettingsMirror again;
    kv::LoadSettings(again);
    EXPECT_EQ(QDir::currentPath(), workPath);
    QDir::setCurrent(before);
}

}  // namespace
