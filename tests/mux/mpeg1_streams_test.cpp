// MPEG-1 system and Video CD streams of real footage and sound: decoders,
// extraction, the STD buffer checker, the packet list ffprobe sees, and the
// Video CD authoring tools.
#include <gtest/gtest.h>

#include "mux/mux_support.h"

using namespace muxtest;

namespace {

struct RatePair {
    const char* name;
    int width, height;
    const char* rate;
    int videoKbps, vbvBytes;
    int audioKbps, frequency;
    bool mono;
    int vcd, nullByte;
};

// Strips zero bytes past n (a last packet may fill its payload with zeros).
Bytes cutZerosAfter(Bytes b, size_t n) {
    while (b.size() > n && b.back() == 0) b.pop_back();
    return b;
}

class Mpeg1Streams : public ::testing::TestWithParam<RatePair> {};

TEST_P(Mpeg1Streams, DecodeExtractAndMeetTheBufferModel) {
    const RatePair& c = GetParam();
    kvtest::TempDir dir;
    VideoSpec vs;
    vs.width = c.width;
    vs.height = c.height;
    vs.rate = c.rate;
    vs.kbps = c.videoKbps;
    vs.vbvBytes = c.vbvBytes;
    vs.seconds = 3.0;
    Bytes video = makeVideo(dir, vs);
    Bytes audio = makeAudio(dir, c.audioKbps, c.frequency, c.mono, 3.2);
    ASSERT_GT(video.size(), 10000u);
    ASSERT_GT(audio.size(), 10000u);
    std::vector<Bytes> gops = cutGops(video), frames = cutFrames(audio);
    ASSERT_GT(gops.size(), 3u);
    ASSERT_EQ(join(frames), audio);
    std::string out = dir.file(c.vcd ? "avseq.mpg" : "sys.mpg");
    ASSERT_EQ(multiplex(1, gops, frames, out, c.vcd, c.nullByte), 0);
    Bytes file = readBytes(out);

    Bytes videoEnd = video;
    for (uint8_t b : {0, 0, 1, 0xB7}) videoEnd.push_back(b);
    // decoders read it cleanly
    std::string log;
    EXPECT_EQ(ffmpegDecode(out, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(out, &log), 0) << log;
    writeBytes(dir.file("in.m1v"), videoEnd);
    std::string md5In = mpeg2decMd5(dir.file("in.m1v"), false);
    EXPECT_FALSE(md5In.empty());
    EXPECT_EQ(mpeg2decMd5(out, true), md5In);

    // packs, packets and extracted streams
    SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    int shortPacks = 0;
    for (size_t k = 0; k < s.packs.size(); ++k) {
        if (s.packs[k].bytes == 2304) {
            ++shortPacks;
        } else {
            EXPECT_EQ(s.packs[k].bytes, 2324u) << "pack " << k;
        }
    }
    int audioPacks = 0;
    for (const Packet& p : s.packets) audioPacks += p.streamId == 0xC0;
    EXPECT_EQ(shortPacks, c.vcd && !c.nullByte ? audioPacks + 1 : 0);
    EXPECT_EQ(s.systemHeaders, 2);
    EXPECT_EQ(s.endCodes, 1);  // it closes the stream that ends last
    if (!(c.vcd && c.nullByte)) {
        EXPECT_TRUE(s.endCodeLast);  // the null bytes of Video CD audio packs may follow it
    }
    EXPECT_EQ(cutZerosAfter(extractStream(file, s, 0xE0), videoEnd.size()), videoEnd);
    EXPECT_EQ(extractStream(file, s, 0xC0), audio);  // nothing after the last frame
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0:a -c copy -f mp2 '" +
                                 dir.file("a2.mp2") + "'", &log), 0) << log;
    EXPECT_EQ(readBytes(dir.file("a2.mp2")), audio);

    // payload sizes and stamps as ffprobe reads them
    EXPECT_EQ(probeMismatch(out, s, c.vcd ? 20 : 0), "");

    // the STD buffers: no late unit, no overflow
    StdReport std = checkStd(file, s);
    EXPECT_GT(std.videoUnits, 60);
    EXPECT_EQ(std.audioUnits, static_cast<int>(frames.size()));
    EXPECT_EQ(std.lateUnits, 0) << std.firstProblem;
    EXPECT_EQ(std.overflows, 0) << std.firstProblem;

    if (c.vcd) {
        std::string cmd = "cd '" + dir.path() + "' && vcdimager -t vcd2 -c img.cue -b img.bin avseq.mpg";
        int rc = kvtest::runCommand(cmd, &log);
        EXPECT_EQ(rc, 0) << log;
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
        if (c.nullByte) {
            EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        }
        // the tools pad short audio sectors with zero bytes; with the null
        // byte the file comes back as it is
        EXPECT_EQ(vcdRoundTrip(out), "");
        if (c.nullByte) {
            for (const Pack& p : s.packs) EXPECT_EQ(p.bytes, 2324u);
        }
    }
}

INSTANTIATE_TEST_SUITE_P(
    RatePairs, Mpeg1Streams,
    ::testing::Values(RatePair{"v1150_a224_44k_stereo", 352, 240, "30000/1001", 1150, 40960, 224, 44100, false, 0, 0},
                      RatePair{"v400_a224_44k_stereo", 352, 240, "30000/1001", 400, 40960, 224, 44100, false, 0, 0},
                      RatePair{"v3000_a128_48k_mono", 352, 288, "25", 3000, 229376, 128, 48000, true, 0, 0},
                      RatePair{"v3000_a128_48k_stereo", 352, 288, "25", 3000, 229376, 128, 48000, false, 0, 0},
                      RatePair{"vcd_ntsc", 352, 240, "30000/1001", 1150, 40960, 224, 44100, false, 1, 0},
                      RatePair{"vcd_ntsc_null_byte", 352, 240, "30000/1001", 1150, 40960, 224, 44100, false, 1, 1},
                      RatePair{"vcd_pal", 352, 288, "25", 1150, 40960, 224, 44100, false, 1, 0},
                      RatePair{"vcd_pal_null_byte", 352, 288, "25", 1150, 40960, 224, 44100, false, 1, 1}),
    [](const ::testing::TestParamInfo<RatePair>& i) { return std::string(i.param.name); });

}  // namespace
