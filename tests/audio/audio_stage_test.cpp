// The audio coder stage 'E' on real rings: PCM frame pages in, one coded
// frame per stream page out, as many as the run plans; an aborted ring ends
// the stage as finished; a refused configuration ends it with 'X' - 2.
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>
#include "audio/audio_coder.h"
#include "audio/audio_stage.h"
#include "audio/checkers.h"
#include "audio/mp2_driver.h"
#include "frame/config.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "support/testutil.h"

using namespace audiotest;

namespace {

// One run's worth of audio rings and the configuration around them; undone
// on destruction.
class AudioRun {
public:
    AudioRun(const EngineConfig& audio, int frames, int slots) {
        // The shared block is created only when there is none yet, and its content is saved before
        // anything is changed so that the destructor can put it back.
        if (liveBlock() == nullptr) createConfigBuffer();
        saved_ = *liveBlock();
        EngineConfig* c = liveConfig();
        *c = audio;
        c->audio_frame_count = frames;
        int channels = channelsOf(audio.audio_mode_index);
        int bitrate = bitrateKbps(audio.audio_bitrate_index) * 1000;
        int fs = samplingHz(audio.audio_sampling_index);
        // A stream page holds a 4-byte length and one coded frame, rounded up to a multiple of 8.
        // At 128 kbit/s and 48000 Hz a frame is 3072 bits or 384 bytes; with the length that is
        // 388, so the page is 392 bytes.
        int streamPage = ((bitrate * 1152 / fs + 7) / 8 + 11) / 8 * 8;
        pcmRing = shmemCreate("PCM audio frame buffer", 2 * 1152 * channels, slots, 2);
        streamRing = shmemCreate("MPEG audio stream buffer", streamPage, slots, 2);
        // The stage is started without arguments and finds its rings through these ids, so an
        // AudioRun must exist before the thread is started.
        runIds()->pcm_frame_ring = pcmRing;
        runIds()->audio_stream_ring = streamRing;
        messageInit();
    }
    ~AudioRun() {
        // Threads are joined first because the stage may use the rings and the message queue until
        // it returns.
        joinThreads();
        messageExit();
        shmemDelete(pcmRing);
        shmemDelete(streamRing);
        clearShmemLookup();
        *liveBlock() = saved_;
    }
    int pcmRing = -1, streamRing = -1;

private:
    LiveConfig saved_{};
};

// Messages until the audio coder's 'Y', as code and sender pairs.
std::string messagesUntilFinished() {
    std::string all;
    for (;;) {
        PipelineProcessId sender = 0;
        char code = 0;
        // A failed receive ends the text with "!", so the caller's comparison fails instead of
        // this loop running on.
        if (messageReceive(&sender, &code) != 0) return all + "!";
        all += code;
        all += sender;
        if (code == kMessageFinished && sender == kProcessAudioCoder) return all;
    }
}

// Plays the writer, side 0 of the PCM ring; the reader is side 1. It stops quietly when the ring
// is aborted.
void feedFrames(int ring, const std::vector<int16_t>& pcm, int channels, int frames) {
    size_t perFrame = static_cast<size_t>(kAudioSamplesPerFrame) * channels;
    for (int n = 0; n < frames; ++n) {
        void* page = shmemAttach(ring, 0);
        if (page == nullptr || shmemAborted(page)) return;
        // The frame starts as silence, so a last frame that the samples do not fill is padded with
        // zeros.
        std::vector<int16_t> frame(perFrame, 0);
        for (size_t i = 0; i < perFrame && n * perFrame + i < pcm.size(); ++i) frame[i] = pcm[n * perFrame + i];
        std::memcpy(page, frame.data(), perFrame * 2);
        if (shmemDetach(ring, 0) != 0) return;
    }
}

TEST(AudioStageThreaded, EncodesEveryPlannedFrameLikeTheDriver) {
    kvtest::TempDir tmp;
    const AudioCase cases[] = {{1, 8, 0, 0, 0}, {0, 10, 1, 1, 0}, {2, 4, 3, 0, 0}};
    for (const AudioCase& c : cases) {
        SCOPED_TRACE(testing::Message() << "si " << c.samplingIndex << " bi " << c.bitrateIndex << " mode " << c.mode);
        int channels = channelsOf(c.mode);
        std::vector<int16_t> pcm =
            decodeMedia(kvtest::mediaPath("ambi_piano.flac"), samplingHz(c.samplingIndex), channels, 1.0, tmp.path());
        ASSERT_FALSE(pcm.empty());
        // Rounds up to whole frames: 48000 samples per channel give 42 frames, the last holding
        // 768 samples and padding.
        int frames = static_cast<int>((pcm.size() / channels + 1151) / 1152);
        EngineConfig cfg = audioConfig(c);
        // What the driver makes of the same PCM, without rings.
        EncodeResult expected = encodePcm(cfg, pcm, tmp.file("driver.mp2"));
        ASSERT_EQ(expected.rc, 0);
        std::string stream;
        std::string messages;
        {
            AudioRun run(cfg, frames, 3);
            ASSERT_GE(run.pcmRing, 0);
            ASSERT_GE(run.streamRing, 0);
            ASSERT_EQ(startThread(nullptr, audioEncoderThread, nullptr), 0);
            // The ring has only three slots, so feeding and reading must run side by side; filling
            // every PCM page first would stall.
            std::thread writer(feedFrames, run.pcmRing, std::cref(pcm), channels, frames);
            for (int n = 0; n < frames; ++n) {
                void* page = shmemAttach(run.streamRing, 1);
                ASSERT_TRUE(page != nullptr && !shmemAborted(page));
                // Each page starts with the number of coded bytes as a 32-bit integer. Only that
                // many bytes are taken, since the page is larger than the frame.
                int32_t bytes;
                std::memcpy(&bytes, page, 4);
                stream.append(static_cast<const char*>(page) + 4, static_cast<size_t>(bytes));
                ASSERT_EQ(shmemDetach(run.streamRing, 1), 0);
            }
            messages = messagesUntilFinished();
            writer.join();
        }
        EXPECT_EQ(messages, "YE");
        EXPECT_EQ(stream, kvtest::readWholeFile(tmp.file("driver.mp2")));
        kvtest::writeWholeFile(tmp.file("stage.mp2"), stream);
        EXPECT_EQ(ffmpegProblems(tmp.file("stage.mp2")), "");
        EXPECT_EQ(mpg123Problems(tmp.file("stage.mp2")), "");
    }
}

TEST(AudioStageThreaded, AbortedRingEndsTheStageAsFinished) {
    EngineConfig cfg = audioConfig({0, 8, 0, 1, 0});
    std::vector<int16_t> pcm = sine(440.0, 44100, 2, 0.2);
    std::string messages;
    {
        // Far more frames are planned than are fed, so only the abort can end the run. Four slots
        // let three frames pass without a writer thread or a reader.
        AudioRun run(cfg, 1000, 4);
        ASSERT_EQ(startThread(nullptr, audioEncoderThread, nullptr), 0);
        feedFrames(run.pcmRing, pcm, 2, 3);   // three frames, then the stage waits for the fourth
        // The stage fills three stream pages; nobody reads them.
        while (shmemLoad(shmemReadHeader(run.streamRing)->taken) < 3) std::this_thread::yield();
        ASSERT_EQ(shmemAbort(run.pcmRing), 0);
        // Both rings are aborted, so the stage is released whichever of them it is waiting on.
        ASSERT_EQ(shmemAbort(run.streamRing), 0);
        messages = messagesUntilFinished();
    }
    EXPECT_EQ(messages, "YE");
}

TEST(AudioStageThreaded, RefusedSetUpEndsWithItsCode) {
    EngineConfig cfg = audioConfig({0, 5, 0, 1, 0});   // 80 kbit/s stereo
    std::string messages;
    {
        AudioRun run(cfg, 10, 2);
        testing::internal::CaptureStdout();
        ASSERT_EQ(startThread(nullptr, audioEncoderThread, nullptr), 0);
        messages = messagesUntilFinished();
        // Joining before the capture ends makes sure the stage has printed all it will print.
        joinThreads();
        std::string said = testing::internal::GetCapturedStdout();
        EXPECT_NE(said.find("For audio bitrate = 80 kbps, mode must be MONO"), std::string::npos) << said;
        // Side 1 is the reader's: the refused stage must not remain attached to the PCM ring.
        EXPECT_EQ(shmemLoad(shmemReadHeader(run.pcmRing)->attached[1]), 0);
    }
    // The failure code comes first and the usual finish message still follows, so whoever waits
    // for 'Y' is released after a failure too.
    EXPECT_EQ(messages, std::string(1, failureCode(VELA_INVALID_VALUE)) + "EYE");
}

TEST(AudioStageThreaded, RunWithoutAudioFramesFinishesAtOnce) {
    EngineConfig cfg = audioConfig({1, 8, 0, 1, 0});
    std::string messages;
    {
        // Nothing feeds or reads the rings here, so the stage must finish without waiting for a
        // page.
        AudioRun run(cfg, 0, 2);
        ASSERT_EQ(startThread(nullptr, audioEncoderThread, nullptr), 0);
        messages = messagesUntilFinished();
    }
    EXPECT_EQ(messages, "YE");
}

}  // namespace
