// MPEG-2 program streams of real footage and sound: decoders, extraction,
// stamps, the end code, the program stream map and the STD buffers.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include "mux/mux_support.h"

using namespace muxtest;

namespace {

struct PsCase {
    const char* name;
    bool interlaced;
    int videoKbps;
    int audioKbps, frequency;
};

class PsStreams : public ::testing::TestWithParam<PsCase> {};

TEST_P(PsStreams, DecodeExtractStampsAndEnd) {
    const PsCase& c = GetParam();
    kvtest::TempDir dir;
    VideoSpec vs;
    vs.codec = "mpeg2video";
    vs.width = 720;
    vs.height = 576;
    vs.rate = "25";
    vs.kbps = c.videoKbps;
    vs.vbvBytes = 229376;
    vs.seconds = 2.0;
    vs.interlaced = c.interlaced;
    Bytes video = makeVideo(dir, vs);
    Bytes audio = makeAudio(dir, c.audioKbps, c.frequency, false, 2.2);
    ASSERT_GT(video.size(), 10000u);
    ASSERT_GT(audio.size(), 10000u);
    std::vector<Bytes> gops = cutGops(video), frames = cutFrames(audio);
    ASSERT_EQ(join(frames), audio);
    std::string out = dir.file("ps.mpg");
    ASSERT_EQ(multiplex(2, gops, frames, out), 0);
    Bytes file = readBytes(out);
    ASSERT_LT(file.size(), 4 * (video.size() + audio.size()));  // the run ended, padding did not run away

    std::string log;
    EXPECT_EQ(ffmpegDecode(out, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(out, &log), 0) << log;
    Bytes videoEnd = video;
    for (uint8_t b : {0, 0, 1, 0xB7}) videoEnd.push_back(b);
    writeBytes(dir.file("in.m2v"), videoEnd);
    std::string md5In = mpeg2decMd5(dir.file("in.m2v"), false);
    EXPECT_FALSE(md5In.empty());
    // the multiplexer ends the video with the sequence end code: every picture is shown
    std::string md5Out = mpeg2decMd5(out, true);
    EXPECT_EQ(md5Out, md5In);

    SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(s.endCodes, 1);
    EXPECT_TRUE(s.endCodeLast);
    EXPECT_EQ(s.systemHeaders, 1);
    ASSERT_EQ(s.maps, 1);
    ASSERT_EQ(s.mapBytes.size(), 24u);
    EXPECT_EQ(crc32Mpeg(s.mapBytes.data(), 24), 0u);  // the CRC over the map and its CRC field is 0
    for (size_t k = 0; k + 1 < s.packs.size(); ++k) EXPECT_EQ(s.packs[k].bytes, 6972u) << k;
    EXPECT_EQ(extractStream(file, s, 0xE0), videoEnd);
    EXPECT_EQ(extractStream(file, s, 0xC0), audio);
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0:a -c copy -f mp2 '" +
                                 dir.file("a2.mp2") + "'", &log), 0) << log;
    EXPECT_EQ(readBytes(dir.file("a2.mp2")), audio);

    // every audio packet in which a frame begins carries a PTS
    std::vector<size_t> starts;
    for (size_t k = 0, at = 0; k < frames.size(); at += frames[k++].size()) starts.push_back(at);
    size_t pos = 0;
    int withFrame = 0;
    for (const Packet& p : s.packets) {
        if (p.streamId != 0xC0) continue;
        size_t end = pos + static_cast<size_t>(p.payloadBytes);
        auto it = std::lower_bound(starts.begin(), starts.end(), pos);
        if (it != starts.end() && *it < end) {
            ++withFrame;
            EXPECT_TRUE(p.hasPts) << "audio packet at " << p.offset;
        }
        pos = end;
    }
    EXPECT_GT(withFrame, 10);
    // the last one too: it begins the last frame rather than holding a tail
    for (const Packet& p : s.packets) {
        if (p.streamId == 0xC0) {
            EXPECT_TRUE(p.hasPts) << "audio packet at " << p.offset;
        }
    }

    // ffprobe: stamps rise, audio starts close to video
    EXPECT_EQ(stampsProblem(probePackets(out)), "");

    // the decoder buffers of the system header neither overflow nor run dry
    StdReport std = checkStd(file, s);
    EXPECT_EQ(std.audioUnits, static_cast<int>(frames.size()));
    EXPECT_EQ(std.lateUnits, 0) << std.firstProblem;
    EXPECT_EQ(std.overflows, 0) << std.firstProblem;
    EXPECT_EQ(s.videoBoundBytes, 229376);
    EXPECT_EQ(s.audioBoundBytes, 4096);
    RecordProperty("std_peak_video", static_cast<int>(std.maxVideo));
    RecordProperty("std_peak_audio", static_cast<int>(std.maxAudio));
}

INSTANTIATE_TEST_SUITE_P(Programs, PsStreams,
                         ::testing::Values(PsCase{"interlaced_a128_44k", true, 4000, 128, 44100},
                                           PsCase{"progressive_a192_48k", false, 4000, 192, 48000},
                                           PsCase{"interlaced_a224_48k", true, 4000, 224, 48000},
                                           PsCase{"progressive_a224_44k", false, 4000, 224, 44100},
                                           PsCase{"v1856_a128_44k", false, 1856, 128, 44100},
                                           PsCase{"v2300_a192_44k", true, 2300, 192, 44100},
                                           PsCase{"v4736_a224_48k", false, 4736, 224, 48000}),
                         [](const ::testing::TestParamInfo<PsCase>& i) { return std::string(i.param.name); });

}  // namespace
