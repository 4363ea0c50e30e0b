// Audio-only runs through the exports: one-second PCM blocks of real music
// pushed with VelaMpegSetAudioData, the Layer II stream the run writes read
// back by both real decoders, frame by frame.
#include <gtest/gtest.h>

#include <cmath>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "audio/checkers.h"
#include "audio/mp2_driver.h"
#include "support/exports_run.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

struct PushedAudioCase {
    const char* name;
    const char* media;
    AudioCase audio;
    int pictures;  // at 25 a second: the run's length
};

// Runs an audio-only pushed encode; the run's result.
int runAudioOnly(const PushedAudioCase& k, const std::vector<int16_t>& pcm, const kvtest::TempDir& dir,
                 const std::string& out, EngineConfig* used) {
    EngineConfig& c = *used;
    if (VelaMpegGetDefaultConfig(&c, 1) != 0) return 997;
    c.interface_module = 7;
    c.frame_rate_code = 3;
    c.picture_width = 352;
    c.picture_height = 288;
    c.total_pictures = k.pictures;
    c.audio_sampling_index = k.audio.samplingIndex;
    c.audio_bitrate_index = k.audio.bitrateIndex;
    c.audio_mode_index = k.audio.mode;
    c.audio_error_protection = k.audio.protection;
    c.audio_quality = k.audio.quality;
    kvrun::setName(c.video_output_file, "");
    kvrun::setName(c.system_output_file, "");
    kvrun::setName(c.audio_output_file, out);
    kvrun::setName(c.log_file, dir.file("run.log"));
    if (VelaMpegSetConfig(&c) != 0) return 999;
    kvrun::Feed feed;
    feed.pcm = reinterpret_cast<const char*>(pcm.data());
    feed.pcmBytes = pcm.size() * sizeof(int16_t);
    feed.blockBytes = static_cast<size_t>(samplingHz(k.audio.samplingIndex)) * channelsOf(k.audio.mode) * sizeof(int16_t);
    return kvrun::runPushed(kvrun::Exports{}, feed, 300);
}

class ExportsAudioThreaded : public ::testing::TestWithParam<PushedAudioCase> {};

TEST_P(ExportsAudioThreaded, PushedSecondsBecomeACleanStreamOfThePlannedFrames) {
    const PushedAudioCase& k = GetParam();
    kvtest::TempDir dir;
    const int fs = samplingHz(k.audio.samplingIndex);
    const int channels = channelsOf(k.audio.mode);
    const double seconds = k.pictures / 25.0;
    const int wholeSeconds = (k.pictures + 24) / 25;
    std::vector<int16_t> pcm = decodeMedia(kvtest::mediaPath(k.media), fs, channels, wholeSeconds, dir.path());
    ASSERT_FALSE(pcm.empty());
    pcm.resize(static_cast<size_t>(fs) * channels * wholeSeconds, 0);
    const std::string out = dir.file("out.mp2");
    EngineConfig used{};
    ASSERT_EQ(runAudioOnly(k, pcm, dir, out, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));

    const int expectedFrames = static_cast<int>(fs * seconds / 1152);
    const std::string stream = kvtest::readWholeFile(out);
    std::string error;
    std::vector<ParsedFrame> frames = parseFrames(stream, &error);
    ASSERT_EQ(error, "");
    EXPECT_EQ(static_cast<int>(frames.size()), expectedFrames);
    // Every frame has one of the two sizes the rates give, headers as asked.
    const int kbps = bitrateKbps(k.audio.bitrateIndex);
    const int unpadded = 144 * kbps * 1000 / fs;
    long total = 0;
    for (const ParsedFrame& f : frames) {
        EXPECT_EQ(f.bytes, unpadded + f.padding) << f.offset;
        EXPECT_EQ(f.bitrateIndex, k.audio.bitrateIndex);
        EXPECT_EQ(f.samplingIndex, k.audio.samplingIndex);
        EXPECT_EQ(f.mode, k.audio.mode);
        EXPECT_EQ(f.protection, k.audio.protection);
        total += f.bytes;
    }
    EXPECT_EQ(total, static_cast<long>(stream.size()));
    // Padding keeps the stream on its bit rate: within a slot of the exact
    // byte count of the frames' duration.
    const double exact = static_cast<double>(frames.size()) * 1152.0 * kbps * 1000.0 / (8.0 * fs);
    EXPECT_LT(std::fabs(static_cast<double>(total) - exact), 1.0) << total << " bytes, " << exact << " exact";
    EXPECT_EQ(ffmpegProblems(out), "");
    EXPECT_EQ(mpg123Problems(out), "");
}

INSTANTIATE_TEST_SUITE_P(
    Settings, ExportsAudioThreaded,
    ::testing::Values(PushedAudioCase{"fs44k_224_stereo_crc", "ambi_piano.flac", {0, 11, 0, 0, 0}, 50},
                      PushedAudioCase{"fs48k_128_joint", "loop_amen_full.flac", {1, 8, 1, 1, 1}, 50},
                      PushedAudioCase{"fs32k_64_mono_crc", "guit_harmonics.flac", {2, 4, 3, 0, 0}, 75}),
    [](const ::testing::TestParamInfo<PushedAudioCase>& i) { return std::string(i.param.name); });

}  // namespace
