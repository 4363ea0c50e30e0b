// Sound of the disk input: samples per PCM picture page, the looping PCM
// reader and the audio framer.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture.h"
#include "frame/config.h"
#include "frame/diskinput.h"
#include "frame/shmem.h"
#include "input_harness.h"
#include "support/testutil.h"

namespace {

const int kRates[9][2] = {{0, 1}, {24000, 1001}, {24, 1}, {25, 1}, {30000, 1001}, {30, 1}, {50, 1}, {60000, 1001},
                          {60, 1}};

// A PCM file of `frames` stereo sample frames counting up: sample k holds k.
std::string countingPcm(int samples) {
    std::string s;
    for (int k = 0; k < samples; ++k) {
        s += static_cast<char>((k >> 8) & 0xff);
        s += static_cast<char>(k & 0xff);
    }
    return s;
}

struct LiveAudio {
    EngineConfig saved = *liveConfig();
    explicit LiveAudio(const std::string& file, int frameRateCode = 3) {
        EngineConfig& c = *liveConfig();
        c.audio_sampling_index = 0;
        c.audio_mode_index = 0;
        c.frame_rate_code = frameRateCode;
        std::strcpy(c.audio_input_file, file.c_str());
    }
    ~LiveAudio() {
        diskCleanup(nullptr);
        *liveConfig() = saved;
    }
};

// Fills page n of a page buffer; the samples, or the log on failure.
int transfer(std::vector<uint8_t>& page, int n, std::string* samples, std::string* log = nullptr) {
    StdoutCapture cap;
    int rc = diskTransferAudio(page.data(), static_cast<int64_t>(page.size()), n);
    if (log != nullptr) *log = cap.text();
    int32_t count = 0;
    std::memcpy(&count, page.data(), 4);
    if (rc == 0) samples->assign(reinterpret_cast<const char*>(page.data()) + 4, static_cast<size_t>(count));
    return rc;
}

}  // namespace

TEST(DiskInputAudio, PagesCarryExactlyTheSoundOfThePictures) {
    for (int code = 1; code <= 8; ++code) {
        for (int64_t freq : {32000, 44100, 48000}) {
            const int64_t num = kRates[code][0], den = kRates[code][1];
            const int64_t maxSamples = pcmPictureMaxSamples(freq, code);
            EXPECT_EQ(maxSamples, (freq * den + num - 1) / num);
            // Two hours of pictures: every page's share, and the sum exact.
            const int64_t pictures = 2 * 3600 * num / den;
            int64_t total = 0;
            for (int64_t n = 0; n < pictures; ++n) {
                const int64_t s = pcmPictureSamples(n, freq, code);
                ASSERT_LE(s, maxSamples);
                ASSERT_GE(s, maxSamples - 1);
                total += s;
                // The run's frame count: the whole frames of these samples.
                ASSERT_EQ(pcmRunFrames(n + 1, freq, code, 1152), total / 1152) << code << " " << freq << " " << n;
            }
            EXPECT_EQ(total, pictures * freq * den / num) << code << " " << freq;

            // The ring's pages hold the largest share.
            EngineConfig c = inputtest::smallConfig();
            c.frame_rate_code = code;
            std::strcpy(c.audio_output_file, "out.mp2");
            c.audio_sampling_index = freq == 44100 ? 0 : (freq == 48000 ? 1 : 2);
            RingSpec t[kRunRingCount];
            ASSERT_EQ(runRingTable(&c, RingInputs{getFrameRate(code), 12}, t), 0);
            EXPECT_GE(t[kRingPcmPicture].page_bytes, maxSamples * 4 + 4) << code << " " << freq;
        }
    }
}

TEST(DiskInputAudio, RunFrameCountIsNotRoundedDown) {
    // 576 pictures at 23.976 per second are exactly 1001 frames at 48 kHz
    // (a floating-point quotient lands just below and truncates to 1000).
    EXPECT_EQ(pcmRunFrames(576, 48000, 1, 1152), 1001);
    EXPECT_EQ(pcmRunFrames(864, 32000, 1, 1152), 1001);
    EXPECT_EQ(pcmRunFrames(30720, 44100, 1, 1152), 49049);
    EXPECT_EQ(pcmRunFrames(25, 44100, 3, 1152), 38);
    EXPECT_EQ(pcmRunFrames(0, 44100, 3, 1152), 0);
    EXPECT_EQ(pcmRunFrames(25, 44100, 9, 1152), 0);
}

TEST(DiskInputAudio, ShortFileRepeatsFromItsStart) {
    kvtest::TempDir dir;
    // 25 pictures per second at 44100 Hz stereo: 1764 sample frames a page.
    const std::string pcm = countingPcm(2 * 100);  // 100 sample frames
    kvtest::writeWholeFile(dir.file("a.pcm"), pcm);
    LiveAudio live(dir.file("a.pcm"));
    std::vector<uint8_t> page(1764 * 4 + 4 + 8, 0xee);
    std::string all;
    for (int n = 0; n < 3; ++n) {
        std::string samples;
        ASSERT_EQ(transfer(page, n, &samples), 0);
        ASSERT_EQ(samples.size(), 1764u * 4);
        all += samples;
    }
    std::string want;
    while (want.size() < all.size()) want += pcm;
    EXPECT_EQ(all, want.substr(0, all.size()));
}

TEST(DiskInputAudio, PartialSampleAtTheEndKeepsTheChannelsInStep) {
    kvtest::TempDir dir;
    // 2.5 stereo sample frames: the half frame is dropped at every repeat.
    const std::string pcm = countingPcm(5);
    kvtest::writeWholeFile(dir.file("odd.pcm"), pcm);
    LiveAudio live(dir.file("odd.pcm"));
    std::vector<uint8_t> page(1764 * 4 + 4);
    std::string samples;
    ASSERT_EQ(transfer(page, 0, &samples), 0);
    const std::string whole = pcm.substr(0, 8);
    for (size_t i = 0; i < samples.size(); i += 8) ASSERT_EQ(samples.substr(i, 8), whole) << i;
}

TEST(DiskInputAudio, FilesWithoutASampleEndTheInput) {
    kvtest::TempDir dir;
    for (const std::string& data : {std::string(), std::string("\x01\x02\x03", 3)}) {
        kvtest::writeWholeFile(dir.file("empty.pcm"), data);
        LiveAudio live(dir.file("empty.pcm"));
        std::vector<uint8_t> page(1764 * 4 + 4);
        std::string samples, log;
        EXPECT_EQ(transfer(page, 0, &samples, &log), -3);
        EXPECT_EQ(log, "ERROR in diskTransferAudio: Input file \"" + dir.file("empty.pcm") +
                           "\" holds no PCM audio data.\n");
    }
    LiveAudio live(dir.file("missing.pcm"));
    std::vector<uint8_t> page(1764 * 4 + 4);
    std::string samples, log;
    EXPECT_EQ(transfer(page, 0, &samples, &log), -3);
    EXPECT_EQ(log, "ERROR in diskTransferAudio: Could not open input file \"" + dir.file("missing.pcm") + "\".\n");
}

// The framer's output over a whole run is the file's samples in order
// (repeated from the start when the file is shorter than the run) for
// exactly the pictures' duration, then zeros only. The rates are chosen so
// that the picture pages alternate between two sizes (29.97 and 23.976 fps
// at 44.1 kHz, 29.97 fps at 48 kHz) or are all equal (25 fps at 48 kHz).
TEST(DiskAudioThreaded, FramesHoldThePcmThenSilence) {
    struct Case {
        const char* what;
        int rateCode;
        int samplingIndex;
        int modeIndex;       // 3: one channel
        int pictures;        // more than the ring's 100 pages in the first case
        const char* seconds; // of real sound
        int extraFrames;     // frames past the last sample; -1: the run's own count
    };
    const Case kCases[] = {
        {"29.97 fps, 44.1 kHz, sound shorter than the run", 4, 0, 0, 150, "0.7", 3},
        {"23.976 fps, 44.1 kHz, sound longer than the run", 1, 0, 0, 60, "3", 2},
        {"25 fps, 48 kHz, one channel, sound shorter than the run", 3, 1, 3, 60, "0.9", 2},
        {"29.97 fps, 48 kHz, the run's frame count", 4, 1, 0, 45, "2", -1},
    };
    static const int kHz[3] = {44100, 48000, 32000};
    for (const Case& k : kCases) {
        SCOPED_TRACE(k.what);
        kvtest::TempDir dir;
        const int freq = kHz[k.samplingIndex];
        const int channels = k.modeIndex == 3 ? 1 : 2;
        std::string log;
        ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -i '" + kvtest::mediaPath("loop_amen_full.flac") + "' -t " +
                                         k.seconds + " -ac " + std::to_string(channels) + " -ar " +
                                         std::to_string(freq) + " -f s16be '" + dir.file("s.pcm") + "' 2>&1",
                                     &log),
                  0)
            << log;
        const std::string pcm = kvtest::readWholeFile(dir.file("s.pcm"));
        ASSERT_GT(pcm.size(), 0u);
        ASSERT_EQ(pcm.size() % (2 * channels), 0u);
        int64_t num = 0, den = 0;
        ASSERT_TRUE(pictureRateFraction(k.rateCode, &num, &den));
        const int64_t totalSamples = static_cast<int64_t>(k.pictures) * freq * den / num;
        const bool repeats = static_cast<int64_t>(pcm.size()) < totalSamples * 2 * channels;
        ASSERT_EQ(repeats, std::string(k.what).find("shorter") != std::string::npos);

        EngineConfig c = inputtest::smallConfig();
        c.interface_module = 1;
        c.frame_rate_code = k.rateCode;
        c.audio_sampling_index = k.samplingIndex;
        c.audio_mode_index = k.modeIndex;
        c.video_output_file[0] = '\0';
        std::strcpy(c.audio_output_file, "out.mp2");
        std::strcpy(c.audio_input_file, dir.file("s.pcm").c_str());
        const int frames = static_cast<int>(totalSamples / 1152) + (k.extraFrames < 0 ? 0 : 1 + k.extraFrames);
        c.audio_frame_count = frames;
        inputtest::InputHarness h(c, k.pictures);
        h.start(diskInit, diskExec, diskCleanup);
        int framerRc = 0;
        std::thread framer([&] { framerRc = audioFrameExec(nullptr); });
        std::vector<int16_t> got;
        const int ring = runIds()->pcm_frame_ring;
        bool complete = true;
        for (int f = 0; f < frames && complete; ++f) {
            void* page = shmemAttach(ring, 1);
            complete = page != nullptr && !shmemAborted(page);
            if (!complete) break;
            const int16_t* s = static_cast<const int16_t*>(page);
            got.insert(got.end(), s, s + 1152 * channels);
            complete = shmemDetach(ring, 1) == 0;
        }
        if (!complete) h.abortRings();
        framer.join();
        ASSERT_TRUE(complete);
        EXPECT_EQ(framerRc, 1);
        EXPECT_EQ(h.result(), 1);
        // The PCM in the machine's order, repeated for the pictures'
        // duration, then zeros (none with the run's own frame count).
        std::vector<int16_t> want;
        for (int64_t i = 0; i < channels * totalSamples && want.size() < got.size(); ++i) {
            const size_t at = static_cast<size_t>(2 * i) % pcm.size();
            want.push_back(
                static_cast<int16_t>((static_cast<uint8_t>(pcm[at]) << 8) | static_cast<uint8_t>(pcm[at + 1])));
        }
        if (k.extraFrames >= 0) {
            ASSERT_EQ(want.size(), static_cast<size_t>(channels * totalSamples));
        }
        want.resize(got.size(), 0);
        ASSERT_EQ(got.size(), static_cast<size_t>(frames) * 1152 * channels);
        EXPECT_TRUE(got == want) << "first difference at sample "
                                 << (std::mismatch(got.begin(), got.end(), want.begin()).first - got.begin())
                                 << " of " << got.size() << " (" << channels * totalSamples << " from the file)";
    }
}

TEST(DiskAudioThreaded, PagesNoFrameNeedsAreStillTaken) {
    kvtest::TempDir dir;
    kvtest::writeWholeFile(dir.file("s.pcm"), countingPcm(1000));
    EngineConfig c = inputtest::smallConfig();
    c.interface_module = 1;
    c.video_output_file[0] = '\0';
    std::strcpy(c.audio_output_file, "out.mp2");
    std::strcpy(c.audio_input_file, dir.file("s.pcm").c_str());
    for (int frames : {0, 5}) {
        c.audio_frame_count = frames;
        inputtest::InputHarness h(c, 230);
        h.start(diskInit, diskExec, diskCleanup);
        int framerRc = 0;
        std::thread framer([&] { framerRc = audioFrameExec(nullptr); });
        const int ring = runIds()->pcm_frame_ring;
        for (int f = 0; f < frames; ++f) {
            ASSERT_NE(shmemAttach(ring, 1), nullptr);
            ASSERT_EQ(shmemDetach(ring, 1), 0);
        }
        framer.join();
        EXPECT_EQ(framerRc, 1);
        EXPECT_EQ(h.result(), 1);
    }
}
