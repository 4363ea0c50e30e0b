/*
 * Checks sound reading against ffmpeg: each test makes or takes a sound file, has ffmpeg decode it
 * to raw samples, and compares those with what the reader delivers. A reader is driven in one
 * order throughout: OpenAudio with the output format and a caller's buffer, StartAudio, then
 * ReadAudio, which refills that same buffer. The parameterised test keeps the material's own
 * format, so bytes can be compared directly. The later tests change channels or rate and work out
 * the expected samples themselves, or check sizes and error returns.
 */
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <algorithm>
#include <string>
#include <vector>

#include "core/material_reader.h"
#include "core/material_source.h"
#include "material_fixtures.h"
#include "support/testutil.h"

namespace {

struct AudioCase {
    const char* name;
    const char* file;
    const char* codec;   // ffmpeg arguments of the sound made from the drum loop
    int rate;
    int channels;
    bool exactSamples;   // the probe's sample count is exact (PCM and ADPCM)
};

// GoogleTest finds this overload by argument type and prints the case name in failure messages
// instead of a dump of the struct's bytes.
void PrintTo(const AudioCase& c, std::ostream* os) { *os << c.name; }

std::string makeSound(const AudioCase& c, const kvtest::TempDir& dir) {
    std::string path = dir.file(c.file);
    // The container follows from the ending of the file name, the codec from the case. The result
    // is not looked at here because mfx::ffmpeg itself records a failure when the command fails.
    mfx::ffmpeg("-i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t 2.5 " + c.codec + " -ar " +
                std::to_string(c.rate) + " -ac " + std::to_string(c.channels) + " '" + path + "'");
    return path;
}

// Every block of a reader opened on the sound, concatenated; checks the block sizes and the end flag.
std::string readAllBlocks(CMaterialReader& r, uint32_t second, std::vector<uint8_t>& buffer) {
    std::string all;
    // The bound keeps a reader that never reports its end from hanging the test.
    for (int i = 0; i < 100; ++i) {
        uint32_t n = 0;
        int end = 0;
        EXPECT_EQ(r.ReadAudio(&n, &end), 0);
        all.append(reinterpret_cast<const char*>(buffer.data()), n);
        // A short block marks the end. With 176400 bytes a second, 2.5 s arrive as 176400, 176400
        // and 88200 bytes, and only the last carries the flag; a sound of whole seconds would need
        // one more, empty block.
        EXPECT_EQ(end, n < second ? 1 : 0);
        if (end) break;
        EXPECT_EQ(n, second);
    }
    return all;
}

}  // namespace

class MaterialSound : public ::testing::TestWithParam<AudioCase> {
protected:
    // GoogleTest builds a new fixture object for each parameter, so no case shares this object
    // with another.
    kvtest::TempDir dir;
};

TEST_P(MaterialSound, ProbeAndBlocksEqualDecoder) {
    const AudioCase& c = GetParam();
    std::string path = makeSound(c, dir);
    MaterialAudioInfo info{};
    ASSERT_EQ(ProbeAudioFile(path, &info), 1) << GetMaterialSourceError();
    EXPECT_EQ(info.sampleRate, static_cast<uint32_t>(c.rate));
    EXPECT_EQ(info.channels, static_cast<uint32_t>(c.channels));
    // No output format is given, so ffmpeg keeps the file's own rate and channel count.
    std::string want = mfx::pcm16(path, dir.path());
    // The decoder's own length (ffprobe estimates AVI sound durations from bit rates); compressed
    // streams end on whole blocks of the codec.
    double seconds = static_cast<double>(want.size()) / (2.0 * c.channels * c.rate);
    // Durations count 1/10000 s: 2.5 s is 25000. The PCM cases may be off by 0.1 ms, the ADPCM and
    // MP3 cases by 50 ms.
    EXPECT_NEAR(info.duration, seconds * 10000, c.exactSamples ? 1.0 : 500.0);
    if (c.exactSamples) {
        // Samples are counted per channel: 2.5 s at 44100 Hz is 110250, which in 16-bit stereo
        // makes 441000 bytes.
        EXPECT_EQ(info.samples * 2u * c.channels, want.size());
    } else {
        EXPECT_NEAR(info.samples, seconds * c.rate, 0.05 * c.rate);
    }
    EXPECT_EQ(CMaterialReader::IsAviAudio(path), 1);
    // Output at the material's own rate and channels: the decoder's samples byte for byte.
    uint32_t second = static_cast<uint32_t>(c.rate * c.channels * 2);
    // One second of output. The reader gets this pointer once, in OpenAudio, so the vector must
    // keep its size and place while reading goes on.
    std::vector<uint8_t> buffer(second);
    CMaterialReader r;
    // OpenAudio answers 1 for success, while StartAudio, SeekAudio and ReadAudio answer 0.
    ASSERT_EQ(r.OpenAudio(path, second, buffer.data(), c.channels, c.rate), 1);
    ASSERT_EQ(r.StartAudio(), 0);
    std::string all = readAllBlocks(r, second, buffer);
    EXPECT_TRUE(all == want) << all.size() << " bytes against " << want.size();
    // Sample-exact seeking, within a block and across block boundaries.
    for (int64_t at : {0, 1, 4410, 30001, c.rate + 7}) {
        // The first seek comes after the sound was read to its end, so it also shows that reading
        // can resume from there.
        ASSERT_EQ(r.SeekAudio(at), 0);
        uint32_t n = 0;
        int end = 0;
        ASSERT_EQ(r.ReadAudio(&n, &end), 0);
        // Seek positions count samples per channel, so in stereo 4410 lies at byte 17640.
        size_t off = static_cast<size_t>(at) * 2 * c.channels;
        ASSERT_LE(off + n, want.size());
        EXPECT_EQ(std::memcmp(buffer.data(), want.data() + off, n), 0) << "seek to " << at;
        EXPECT_EQ(n, std::min<size_t>(second, want.size() - off));
    }
    r.StopAudio();
    r.CloseAudio();
}

// The lambda turns the case name into the test's suffix, so names must be unique and hold only
// letters, digits or underscores.
INSTANTIATE_TEST_SUITE_P(
    Sounds, MaterialSound,
    ::testing::Values(AudioCase{"wav16stereo", "s16.wav", "-c:a pcm_s16le", 44100, 2, true},
                      AudioCase{"wav16mono", "m16.wav", "-c:a pcm_s16le", 32000, 1, true},
                      AudioCase{"wav8stereo", "s8.wav", "-c:a pcm_u8", 44100, 2, true},
                      AudioCase{"wav8mono", "m8.wav", "-c:a pcm_u8", 22050, 1, true},
                      AudioCase{"avipcm", "pcm.avi", "-c:a pcm_s16le", 48000, 2, true},
                      AudioCase{"aviadpcm", "adpcm.avi", "-c:a adpcm_ms", 44100, 2, false},
                      AudioCase{"avimp3", "mp3.avi", "-c:a libmp3lame -b:a 128k", 44100, 2, false}),
    [](const ::testing::TestParamInfo<AudioCase>& i) { return std::string(i.param.name); });

TEST(MaterialSoundConversion, ChannelsHalvingAndRate) {
    kvtest::TempDir dir;
    std::string s16 = dir.file("s16.wav"), u8 = dir.file("u8.wav"), m16 = dir.file("m16.wav"), low = dir.file("low.wav");
    std::string src = "-i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t 1.5 ";
    ASSERT_TRUE(mfx::ffmpeg(src + "-c:a pcm_s16le -ar 44100 -ac 2 '" + s16 + "'"));
    ASSERT_TRUE(mfx::ffmpeg(src + "-c:a pcm_u8 -ar 44100 -ac 2 '" + u8 + "'"));
    ASSERT_TRUE(mfx::ffmpeg(src + "-c:a pcm_s16le -ar 44100 -ac 1 '" + m16 + "'"));
    ASSERT_TRUE(mfx::ffmpeg(src + "-c:a pcm_u8 -ar 22050 -ac 1 '" + low + "'"));
    // EXPECT is used because ASSERT returns without a value and cannot stand in a lambda that
    // returns a string.
    auto readAll = [](const std::string& path, int ch, int rate) {
        uint32_t second = static_cast<uint32_t>(ch * rate * 2);
        std::vector<uint8_t> buffer(second);
        CMaterialReader r;
        EXPECT_EQ(r.OpenAudio(path, second, buffer.data(), ch, rate), 1);
        EXPECT_EQ(r.StartAudio(), 0);
        return readAllBlocks(r, second, buffer);
    };
    auto samples = [](const std::string& b) {
        // Copying into int16_t avoids reading a char buffer through a misaligned pointer; an odd
        // last byte would be dropped.
        std::vector<int16_t> v(b.size() / 2);
        std::memcpy(v.data(), b.data(), v.size() * 2);
        return v;
    };
    // Stereo 16-bit to mono: both samples halved (arithmetic shift), then added.
    std::vector<int16_t> st = samples(mfx::pcm16(s16, dir.path()));
    std::vector<int16_t> mono = samples(readAll(s16, 1, 44100));
    // Must hold before the loop, which indexes two source samples for each mono one.
    ASSERT_EQ(mono.size() * 2, st.size());
    size_t bad = 0;
    // Shifting before adding rounds each side down: 3 and -3 give 1 + -2 = -1, not 0. The halves
    // also always fit 16 bits when summed. Mismatches are counted so that a bad run gives one
    // failure, not thousands.
    for (size_t i = 0; i < mono.size(); ++i) bad += mono[i] != static_cast<int16_t>((st[2 * i] >> 1) + (st[2 * i + 1] >> 1));
    EXPECT_EQ(bad, 0u);
    // Stereo 8-bit to mono: halved around 128 before widening.
    std::string bytes = kvtest::readWholeFile(dir.path() + "/u8.raw");
    mfx::ffmpeg("-i '" + u8 + "' -f u8 '" + dir.path() + "/u8.raw'");
    bytes = kvtest::readWholeFile(dir.path() + "/u8.raw");
    std::vector<int16_t> mono8 = samples(readAll(u8, 1, 44100));
    ASSERT_EQ(mono8.size() * 2, bytes.size());
    bad = 0;
    for (size_t i = 0; i < mono8.size(); ++i) {
        // Division truncates toward zero, unlike the shift used for 16-bit sound: bytes 131 and
        // 124 become 1 and -2, and the sum -1 widens to -256.
        int a = (static_cast<uint8_t>(bytes[2 * i]) - 128) / 2, b = (static_cast<uint8_t>(bytes[2 * i + 1]) - 128) / 2;
        bad += mono8[i] != static_cast<int16_t>((a + b) * 256);
    }
    EXPECT_EQ(bad, 0u);
    // Mono to stereo: each sample twice.
    std::vector<int16_t> m = samples(mfx::pcm16(m16, dir.path()));
    std::vector<int16_t> both = samples(readAll(m16, 2, 44100));
    ASSERT_EQ(both.size(), 2 * m.size());
    bad = 0;
    for (size_t i = 0; i < m.size(); ++i) bad += both[2 * i] != m[i] || both[2 * i + 1] != m[i];
    EXPECT_EQ(bad, 0u);
    // 22050 Hz mono 8-bit to 44100 Hz stereo: full one-second blocks, then the rest with the end flag.
    std::vector<uint8_t> buffer(176400);
    CMaterialReader r;
    ASSERT_EQ(r.OpenAudio(low, 176400, buffer.data(), 2, 44100), 1);
    ASSERT_EQ(r.StartAudio(), 0);
    uint32_t n = 0;
    int end = 0;
    ASSERT_EQ(r.ReadAudio(&n, &end), 0);
    EXPECT_EQ(n, 176400u);
    EXPECT_EQ(end, 0);
    ASSERT_EQ(r.ReadAudio(&n, &end), 0);
    EXPECT_EQ(end, 1);
    // Four bytes make one stereo sample pair, so about 22050 pairs remain after the first second;
    // the 64 leaves room for the rate converter's edges.
    EXPECT_NEAR(n / 4.0, 0.5 * 44100, 64);  // 1.5 s in all
    // Reading past the end is no error: it keeps answering 0 bytes with the end flag set.
    ASSERT_EQ(r.ReadAudio(&n, &end), 0);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(end, 1);
}

TEST(MaterialSoundConversion, DecoderNeedsStartAndFitsFormats) {
    const uint8_t pcm[16] = {1, 0, 2, 0, 0x44, 0xAC, 0, 0, 0x10, 0xB1, 2, 0, 4, 0, 16, 0};
    uint8_t mp3[18] = {0x55, 0, 2, 0, 0x44, 0xAC, 0, 0, 0, 0x7D, 0, 0, 1, 0, 0, 0, 0, 0};
    // Differs from the array above in its first two bytes alone, so those decide the different
    // answers below.
    uint8_t unknown[18] = {0x34, 0x12, 2, 0, 0x44, 0xAC, 0, 0, 0, 0x7D, 0, 0, 1, 0, 0, 0, 0, 0};
    EXPECT_EQ(CAcmAudioDecoder::FindDriver(pcm, sizeof pcm), 1);
    EXPECT_EQ(CAcmAudioDecoder::FindDriver(mp3, sizeof mp3), 1);
    EXPECT_EQ(CAcmAudioDecoder::FindDriver(unknown, sizeof unknown), 0);
    // The same bytes that were accepted above are turned down when the stated size is too short.
    EXPECT_EQ(CAcmAudioDecoder::FindDriver(pcm, 10), 0);
    CAcmAudioDecoder d;
    // Preset to 5 to show that a failing Read still clears both outputs.
    uint32_t n = 5;
    int end = 5;
    EXPECT_EQ(d.Read(&n, &end), -1);
    EXPECT_EQ(n, 0u);
    EXPECT_EQ(end, 0);
    EXPECT_EQ(d.Start(), -1);
    EXPECT_EQ(d.Seek(0), -1);
    // Open reports failure as 0, whereas Read, Start and Seek on an unopened decoder report -1.
    EXPECT_EQ(d.Open(nullptr, 0, nullptr, 2, 44100), 0);
}

TEST(MaterialSoundConversion, OtherContainersGoTheStreamRoad) {
    kvtest::TempDir dir;
    std::string flac = kvtest::mediaPath("guit_harmonics.flac");
    MaterialAudioInfo info{};
    EXPECT_EQ(CMaterialReader::IsAviAudio(flac), 0);
    ASSERT_EQ(ProbeAudioFile(flac, &info), 1);
    EXPECT_EQ(info.sampleRate, 44100u);
    EXPECT_EQ(info.channels, 1u);
    std::string want = mfx::pcm16(flac, dir.path());
    // The sound is mono, so two bytes per sample need no channel factor.
    EXPECT_EQ(info.samples * 2u, want.size());
    double seconds = std::stod(mfx::ffprobeValue(flac, "-select_streams a:0 -show_entries stream=duration"));
    EXPECT_NEAR(info.duration, seconds * 10000, 1.0);
    EXPECT_EQ(ProbeAudioFile(dir.file("none.flac"), &info), 0);
    // The missing file leaves its reason in the error value, read right after the failed probe.
    EXPECT_EQ(GetMaterialSourceError(), 1);
}

TEST(MaterialSoundConversion, SurroundIsMixedToStereo) {
    kvtest::TempDir dir;
    std::string wav = dir.file("six.wav");
    ASSERT_TRUE(mfx::ffmpeg("-f lavfi -i sine=f=300:d=1.25 -af \"pan=5.1|c0=c0|c1=c0|c2=c0|c3=c0|c4=c0|c5=c0\" -ar 48000 -c:a pcm_s16le '" +
                            wav + "'"));
    MaterialAudioInfo info{};
    ASSERT_EQ(ProbeAudioFile(wav, &info), 1);
    // The probe reports the file's own channels, not the two asked of the reader below.
    EXPECT_EQ(info.channels, 6u);
    std::vector<uint8_t> buffer(192000);
    CMaterialReader r;
    ASSERT_EQ(r.OpenAudio(wav, 192000, buffer.data(), 2, 48000), 1);
    ASSERT_EQ(r.StartAudio(), 0);
    uint32_t n = 0;
    int end = 0;
    ASSERT_EQ(r.ReadAudio(&n, &end), 0);
    EXPECT_EQ(n, 192000u);
    int peak = 0;
    // Takes the loudest sample of both interleaved channels; the check below rules out a silent
    // mix but does not tell left from right.
    for (size_t i = 0; i < n / 2; ++i) peak = std::max(peak, std::abs(static_cast<int>(reinterpret_cast<int16_t*>(buffer.data())[i])));
    EXPECT_GT(peak, 1000);
    ASSERT_EQ(r.ReadAudio(&n, &end), 0);
    // 1.25 s at 192000 bytes a second is 240000 bytes, which leaves 48000 for the second block.
    EXPECT_EQ(n, 48000u);
    EXPECT_EQ(end, 1);
}
