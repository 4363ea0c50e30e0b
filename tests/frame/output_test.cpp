// The output stage: elementary streams from the coders' pages, the sequence
// end code, the intra list and the VBV list, checked against the tools that
// made the fixture pages and against real decoders.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <sstream>
#include <thread>

#include "capture.h"
#include "frame/config.h"
#include "frame/output.h"
#include "frame/run.h"
#include "frame/timecode.h"
#include "platform/posix_file.h"
#include "run_helpers.h"
#include "run_standins.h"
#include "support/testutil.h"

namespace {

using runtest::caller;

// The value must be shorter than VELA_NAME_SIZE: nothing checks its length, and the closing zero
// comes from the memset. Clearing the whole field also removes the rest of a longer name set
// before.
void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

// Byte offsets of the intra pictures' start codes, found independently.
std::vector<long> intraOffsets(const std::string& s) {
    // A picture start code is 00 00 01 00, and the picture type sits in bits 5..3 of the byte at p
    // + 5; 1 is an intra picture. For example 0x08 >> 3 gives 1. The limit p + 6 keeps that byte
    // inside the string.
    std::vector<long> out;
    for (size_t p = 0; p + 6 <= s.size(); ++p) {
        if (s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 && s[p + 3] == 0 &&
            ((static_cast<unsigned char>(s[p + 5]) >> 3) & 7) == 1)
            out.push_back(static_cast<long>(p));
    }
    return out;
}

// getline removes only the "\n", so the "\r" of the list files is taken off here and the tests can
// compare plain text.
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> out;
    std::istringstream in(text);
    std::string line;
    while (std::getline(in, line)) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        out.push_back(line);
    }
    return out;
}

// Picks the lines of one kind and returns their numbers: "I 62" with kind 'I' gives 62. The size
// check makes sure that something follows the space, as stol throws on empty text.
std::vector<long> listed(const std::string& text, char kind) {
    std::vector<long> out;
    for (const std::string& l : lines(text)) {
        if (l.size() > 2 && l[0] == kind && l[1] == ' ') out.push_back(std::stol(l.substr(2)));
    }
    return out;
}

// Runs the real output stage inside a whole engine run, with the other work done by the stages in
// standin::table(). The tests put ready-made GOPs and audio frames into standin::record() before
// the start, and the files that come out can then be compared with that input byte by byte.
class OutputThreaded : public ::testing::Test {
protected:
    // The record is shared by the whole process, so it is cleared first; otherwise GOPs and
    // counters of an earlier test would enter this run.
    void SetUp() override {
        standin::record().reset();
        setStageTable(&standin::table());
        runtest::installCaller();
    }
    // Undoes the set-up in reverse order, so tests outside this fixture do not run with its stage
    // table or callbacks.
    void TearDown() override {
        runtest::removeCaller();
        setStageTable(nullptr);
    }
    kvtest::TempDir dir_;
};

TEST_F(OutputThreaded, ElementaryStreamsAreTheCodersPagesAndDecodeCleanly) {
    // 30 pictures at 25 per second in GOPs of 15 give two GOPs and 1.2 s of video. The 3 s of
    // audio are more than the run can use.
    const std::string video = standin::makeMpeg1Video(dir_.path(), 176, 144, 25, 30, 15);
    const std::string audio = standin::makeLayer2Audio(dir_.path(), 44100, 3, 192);
    ASSERT_FALSE(video.empty());
    ASSERT_FALSE(audio.empty());
    standin::record().gops = standin::cutGops(video);
    standin::record().audioFrames = standin::cutLayer2Frames(audio);
    ASSERT_EQ(standin::record().gops.size(), 2u);  // 15 pictures each, as the plan has them
    ASSERT_GE(standin::record().audioFrames.size(), 45u);

    EngineConfig c = runtest::pushedConfig(dir_, true, true, 30);
    setName(c.intra_file, dir_.file("out.intra"));
    setName(c.vbv_list_file, dir_.file("out.vbv"));
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    // The pictures and the sound are pushed from threads of their own, so this thread is free to
    // start the run and wait for its end. The silence is 2 s of 176400 bytes each, more than the
    // 1.2 s of video.
    std::thread feeder([] { runtest::feedPictures(runtest::bitmap(176, 144, 10, 20, 30)); });
    std::thread pcm([] { runtest::feedAudio(std::string(2 * 176400, '\0'), 176400); });
    ASSERT_EQ(VelaMpegStartEncode(), 0);
    ASSERT_TRUE(caller().waitEnd(60));
    // The end callback and the end of the running state are two separate events. Both are awaited
    // before the feeders are joined and the files are read.
    ASSERT_TRUE(runtest::waitNotRunning(10));
    feeder.join();
    pcm.join();
    ASSERT_EQ(caller().endResults, std::vector<int>{0});
    ASSERT_EQ(standin::record().gopsWritten.load(), 2);

    // The video file is the GOP pages in order, then the sequence end code.
    const std::string written = kvtest::readWholeFile(dir_.file("out.m1v"));
    // The length 4 is given because the literal begins with a zero byte, and a string built
    // without it would be empty.
    const std::string ended = video + std::string("\x00\x00\x01\xB7", 4);
    EXPECT_EQ(written.size(), ended.size());
    // Compares by the position of the first difference, so a failure prints an offset and not two
    // binary streams. Equal streams give the full size.
    EXPECT_EQ(std::mismatch(written.begin(), written.end(), ended.begin(), ended.end()).first - written.begin(),
              static_cast<long>(written.size()));
    std::string frames;
    // 1.2 s at 44100 Hz are 52920 samples, and a frame holds 1152, so 45 whole frames fit and the
    // remaining fixture frames must not appear.
    for (int i = 0; i < 45; ++i) frames += standin::record().audioFrames[static_cast<size_t>(i)];
    EXPECT_TRUE(kvtest::readWholeFile(dir_.file("out.mp2")) == frames);

    const std::string intra = kvtest::readWholeFile(dir_.file("out.intra"));
    // The engine's offsets are compared with a separate scan of the finished file, so an error in
    // the engine's own search cannot hide itself.
    EXPECT_EQ(listed(intra, 'I'), intraOffsets(written)) << intra;
    EXPECT_EQ(listed(intra, 'I').size(), 2u);
    // A run without events has one entry point: the sequence header at 0.
    EXPECT_EQ(listed(intra, 'E'), std::vector<long>{0}) << intra;

    const std::vector<std::string> vbv = lines(kvtest::readWholeFile(dir_.file("out.vbv")));
    // The time codes are those of pictures 0, 15 and 30. At 25 pictures per second, picture 30 is
    // 1 s and 5 pictures, written 00:00:01:05. The last entry is thus the end of the second GOP.
    const std::vector<std::string> expected{"00:00:00:00       311295", "00:00:00:15         1000",
                                            "00:00:01:05         2000"};
    EXPECT_EQ(vbv, expected);

    // ffmpeg's strict checks take any sequence end code for a broken slice
    // (the streams of other encoders too), so the strict decode reads the
    // stream up to the end code; the whole file goes through mpeg2dec and
    // ffmpeg's ordinary checks.
    kvtest::writeWholeFile(dir_.file("body.m1v"), written.substr(0, written.size() - 4));
    std::string out;
    EXPECT_EQ(kvtest::runCommand("ffmpeg -v error -xerror -err_detect +bitstream+buffer+explode -i '" +
                                     dir_.file("body.m1v") + "' -f null - 2>&1",
                                 &out),
              0)
        << out;
    // The exit status alone is not enough: ffmpeg may print an error and still return 0, so its
    // output has to be empty as well.
    EXPECT_EQ(out, "");
    EXPECT_EQ(kvtest::runCommand("ffmpeg -v error -xerror -i '" + dir_.file("out.m1v") + "' -f null - 2>&1", &out), 0)
        << out;
    EXPECT_EQ(kvtest::runCommand("mpeg2dec -o null '" + dir_.file("out.m1v") + "' 2>&1", &out), 0) << out;
    // mpeg2dec is a second, independent decoder, and its count shows that no picture was lost at
    // the GOP boundary or at the end.
    EXPECT_NE(out.find("30 frames decoded"), std::string::npos) << out;
    EXPECT_EQ(kvtest::runCommand("ffmpeg -v error -xerror -err_detect crccheck -i '" + dir_.file("out.mp2") +
                                     "' -f null - 2>&1",
                                 &out),
              0)
        << out;
    EXPECT_EQ(out, "");
}

// No picture is pushed, so the run cannot finish by itself and the stop finds it active. The file
// then holds nothing but the 4 bytes of the end code.
TEST_F(OutputThreaded, AbortedRunStillEndsTheVideoFileWithTheEndCode) {
    // The cast binds the temporary configuration to a reference so that its address can be taken.
    // It lives until the end of this statement, which covers the call.
    ASSERT_EQ(VelaMpegSetConfig(&static_cast<const EngineConfig&>(runtest::pushedConfig(dir_, true, false, 30))), 0);
    ASSERT_EQ(VelaMpegStartEncode(), 0);
    EXPECT_EQ(VelaMpegStopEncode(), 0);
    ASSERT_TRUE(caller().waitEnd(60));
    ASSERT_TRUE(runtest::waitNotRunning(10));
    EXPECT_EQ(kvtest::readWholeFile(dir_.file("out.m1v")), std::string("\x00\x00\x01\xB7", 4));
}

TEST_F(OutputThreaded, SystemStreamsOfBothStandardsReadCleanly) {
    const std::string video = standin::makeMpeg1Video(dir_.path(), 176, 144, 25, 30, 15);
    const std::string audio = standin::makeLayer2Audio(dir_.path(), 44100, 3, 192);
    standin::record().gops = standin::cutGops(video);
    standin::record().audioFrames = standin::cutLayer2Frames(audio);
    ASSERT_EQ(standin::record().gops.size(), 2u);
    for (int standard : {1, 2}) {
        SCOPED_TRACE(standard);
        // The callback record and the GOP counter carry over from the first standard, so both are
        // cleared. Otherwise waitEnd could see the old end, and endResults would hold two entries.
        caller().reset();
        standin::record().gopsWritten.store(0);
        const std::string name = dir_.file("out" + std::to_string(standard) + ".mpg");
        // Both elementary streams are switched off, so the system stream is the run's only stream
        // file.
        EngineConfig c = runtest::pushedConfig(dir_, false, false, 30);
        setName(c.system_output_file, name);
        c.mpeg_standard = standard;
        c.audio_bitrate_index = 10;  // 192 kbit/s, as the fixture
        if (standard == 2) c.aspect_ratio_code = 2;
        ASSERT_EQ(VelaMpegSetConfig(&c), 0);
        ASSERT_EQ(VelaMpegSetVCDflag(0), 0);
        std::thread feeder([] { runtest::feedPictures(runtest::bitmap(176, 144, 10, 20, 30)); });
        std::thread pcm([] { runtest::feedAudio(std::string(2 * 176400, '\0'), 176400); });
        ASSERT_EQ(VelaMpegStartEncode(), 0);
        ASSERT_TRUE(caller().waitEnd(60));
        ASSERT_TRUE(runtest::waitNotRunning(10));
        feeder.join();
        pcm.join();
        ASSERT_EQ(caller().endResults, std::vector<int>{0});
        EXPECT_EQ(VelaMpegGetCurrentSystemGOP(), 2);
        std::string out;
        // (ffmpeg's strict slice checks refuse any sequence end code, see above.)
        EXPECT_EQ(kvtest::runCommand("ffmpeg -v error -xerror -i '" + name + "' -f null - 2>&1",
                                     &out),
                  0)
            << out;
        EXPECT_EQ(kvtest::runCommand("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + name + "'",
                                     &out),
                  0);
        // The pages are MPEG-1 video even when they are packed for standard 2, so that case
        // accepts any codec name containing "mpeg".
        EXPECT_NE(out.find(standard == 1 ? "mpeg1video" : "mpeg"), std::string::npos) << out;
        EXPECT_NE(out.find("mp2"), std::string::npos) << out;
    }
}

// The intra list of one GOP whose plan marks a pause and an entry point.
TEST(OutputLists, IntraListMarksIntraPausedAndEntryPictures) {
    kvtest::TempDir dir;
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.frame_rate_code = 3;
    setName(c.video_output_file, dir.file("v.m1v"));
    setName(c.intra_file, dir.file("v.intra"));
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    // The plan is made from the live configuration, so VelaMpegSetConfig has to come first.
    ASSERT_GE(setDefaultTimecode(15, *liveConfig()), 0);
    FciRecord* plan = getFciList();
    // The flags are added to those already in the record, so what the default plan set stays in
    // force.
    setFciFlags(plan[0], fciFlags(plan[0]) | kFciEntryPoint);
    setFciFlags(plan[2], fciFlags(plan[2]) | kFciPause);
    ASSERT_EQ(openOutputStreams(), 0);
    // Sequence header, GOP header, then I, P, B pictures (type in bits 5..3 of byte 5).
    std::string gop("\x00\x00\x01\xB3" "abcd" "\x00\x00\x01\xB8" "gop!", 16);
    // Each picture below is 10 bytes: 4 of start code, 2 of header and 4 of filler. After the 16
    // header bytes they start at 16, 26 and 36, and the whole GOP is 46 bytes.
    const size_t at[3] = {gop.size(), gop.size() + 10, gop.size() + 20};
    const unsigned char types[3] = {1, 2, 3};
    for (int i = 0; i < 3; ++i) {
        gop += std::string("\x00\x00\x01\x00", 4) + '\x00' + static_cast<char>(types[i] << 3) + "    ";
    }
    ASSERT_EQ(writeIntraList(reinterpret_cast<const uint8_t*>(gop.data()), static_cast<int64_t>(gop.size()), plan), 0);
    // The next GOP's offsets continue in the whole stream.
    ASSERT_EQ(writeIntraList(reinterpret_cast<const uint8_t*>(gop.data()), static_cast<int64_t>(gop.size()),
                             plan + 3),
              0);
    closeOutputStreams();
    deleteTimecodeBuffer();
    const std::string text = kvtest::readWholeFile(dir.file("v.intra"));
    const long n = static_cast<long>(gop.size());
    // The entry point is the sequence header at 0 and not its first picture at 16.
    EXPECT_EQ(listed(text, 'E'), std::vector<long>{0});
    // The second GOP's intra picture is listed at 46 + 16 = 62, so the offset counts on from one
    // call to the next.
    EXPECT_EQ(listed(text, 'I'), (std::vector<long>{static_cast<long>(at[0]), n + static_cast<long>(at[0])}));
    // 'P' marks a pause and not a P picture: the flag is on the third record, so the B picture at
    // 36 is listed and the P picture at 26 is not.
    EXPECT_EQ(listed(text, 'P'), std::vector<long>{static_cast<long>(at[2])});
    EXPECT_EQ(text.find('\n') != std::string::npos && text.find("\r\n") != std::string::npos, true);
}

TEST(OutputLists, IntraListOffsetsPassTwoGibibytes) {
    kvtest::TempDir dir;
    EngineConfig c;
    setDefaultConfig(&c, 1);
    setName(c.video_output_file, dir.file("v.m1v"));
    setName(c.intra_file, dir.file("v.intra"));
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    ASSERT_GE(setDefaultTimecode(15, *liveConfig()), 0);
    ASSERT_EQ(openOutputStreams(), 0);
    // Offsets only grow by the bytes scanned: a zero-filled GOP of 1 GiB
    // twice moves the next intra picture beyond 2^31.
    std::vector<uint8_t> zeros(size_t{1} << 30);
    // The buffer holds no 01 byte and so no start code; nothing is listed, but the position moves
    // on by 2^30 with each call.
    ASSERT_EQ(writeIntraList(zeros.data(), static_cast<int64_t>(zeros.size()), getFciList()), 0);
    ASSERT_EQ(writeIntraList(zeros.data(), static_cast<int64_t>(zeros.size()), getFciList()), 0);
    // Byte 5 is 1 << 3, an intra picture. It starts at 2 * 2^30 = 2147483648, one more than a
    // signed 32-bit number can hold, so a narrow counter or print format would show a negative
    // offset.
    const uint8_t picture[8] = {0, 0, 1, 0, 0, 1 << 3, 0, 0};
    ASSERT_EQ(writeIntraList(picture, 8, getFciList()), 0);
    closeOutputStreams();
    deleteTimecodeBuffer();
    EXPECT_EQ(listed(kvtest::readWholeFile(dir.file("v.intra")), 'I'), std::vector<long>{2147483648L});
}

// Each case spoils one of the five names and leaves the other four usable, so the message and the
// code can come only from that file. The two lists return VELA_FILE_IO, the three streams
// VELA_OUTPUT_STREAM.
TEST(OutputLists, FirstFileThatCannotBeOpenedEndsTheSetUp) {
    kvtest::TempDir dir;
    const std::string bad = dir.file("missing/x");
    const struct {
        size_t field;
        const char* opener;
        int code;
    } cases[] = {{offsetof(EngineConfig, video_output_file), "openVideoStream", VELA_OUTPUT_STREAM},
                 {offsetof(EngineConfig, intra_file), "openIntraList", VELA_FILE_IO},
                 {offsetof(EngineConfig, vbv_list_file), "openVbvList", VELA_FILE_IO},
                 {offsetof(EngineConfig, audio_output_file), "openAudioStream", VELA_OUTPUT_STREAM},
                 {offsetof(EngineConfig, system_output_file), "openSystemStream", VELA_OUTPUT_STREAM}};
    for (const auto& k : cases) {
        SCOPED_TRACE(k.opener);
        EngineConfig c;
        setDefaultConfig(&c, 1);
        setName(c.video_output_file, dir.file("v.m1v"));
        setName(c.intra_file, dir.file("v.intra"));
        setName(c.vbv_list_file, dir.file("v.vbv"));
        setName(c.audio_output_file, dir.file("a.mp2"));
        setName(c.system_output_file, dir.file("s.mpg"));
        // The field is reached through its byte offset, which lets one loop serve all five names.
        // It runs after the good names are set and replaces one of them.
        setName(reinterpret_cast<char*>(&c) + k.field, bad);
        ASSERT_EQ(VelaMpegSetConfig(&c), 0);
        StdoutCapture out;
        EXPECT_EQ(openOutputStreams(), k.code);
        // Files opened before the failing one are still open, so closing is needed after a failed
        // set-up too. It must add no message, as the next check allows exactly one.
        closeOutputStreams();
        EXPECT_EQ(out.text(), std::string("ERROR in ") + k.opener + ": Could not open output file \"" + bad + "\".\n");
    }
}

// Writes nothing and claims at most 2 bytes, like a disk that is nearly full.
ssize_t shortWrite(int, const void*, size_t count) { return count > 2 ? 2 : 0; }
// The answer of the disk-full callback; with 1 the write gives up and reports its error.
int noRetry() { return 1; }

TEST(OutputLists, ShortWriteAndMissingFileAreReported) {
    kvtest::TempDir dir;
    EngineConfig c;
    setDefaultConfig(&c, 1);
    setName(c.audio_output_file, dir.file("a.mp2"));
    ASSERT_EQ(VelaMpegSetConfig(&c), 0);
    StdoutCapture out;
    // Called before anything is opened, so it must return the error and not write to a stale file
    // handle.
    EXPECT_EQ(writeVideoStream("abcd", 4), VELA_OUTPUT_STREAM);
    ASSERT_EQ(openOutputStreams(), 0);
    VelaMpegSetCallbackOnDiskfull(noRetry);
    vplat::WriteFn old = vplat::setWriteSeam(shortWrite);
    // The first call takes 2 of the 8 bytes, and that count appears in the message.
    EXPECT_EQ(writeAudioStream("abcdefgh", 8), VELA_FILE_IO);
    // Real writes return before the stream is closed, and the callback is removed so that it
    // cannot answer for a later test.
    vplat::setWriteSeam(old);
    VelaMpegSetCallbackOnDiskfull(nullptr);
    closeOutputStreams();
    EXPECT_EQ(out.text(),
              "ERROR in writeVideoStream: There is no opened output file.\n"
              "ERROR in writeAudioStream: Could not write to output file (2 of 8 bytes written).\n");
}

// Bit rates depend on both layer and index: index 10 in layer 2 is 192000, the rate the system
// stream test sets. Index 0 has no fixed rate and gives 0. Of the channel modes, 3 is mono and 1
// still has two channels.
TEST(OutputLists, AudioLookups) {
    EXPECT_EQ(audioSamplesPerFrame(1), 384);
    EXPECT_EQ(audioSamplesPerFrame(2), 1152);
    EXPECT_EQ(audioBitrate(2, 10), 192000);
    EXPECT_EQ(audioBitrate(2, 11), 224000);
    EXPECT_EQ(audioBitrate(1, 14), 448000);
    EXPECT_EQ(audioBitrate(3, 0), 0);
    EXPECT_EQ(audioSamplingFrequency(0), 44100);
    EXPECT_EQ(audioSamplingFrequency(2), 32000);
    EXPECT_EQ(audioChannels(3), 1);
    EXPECT_EQ(audioChannels(1), 2);
}

TEST(OutputLists, ProgressNeverGoesBackAndIgnoresNegativeValues) {
    // Needed because the value only rises: progress left by an earlier run would otherwise hide
    // the 2.5 set next.
    resetProgress(10.0);
    setProgress(2.5);
    setProgress(1.0);
    setProgress(-1.0);
    double s = 0;
    ASSERT_EQ(VelaMpegGetProgress(&s), 0);
    EXPECT_DOUBLE_EQ(s, 2.5);
}

}  // namespace
