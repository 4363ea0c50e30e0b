// Whole multiplexed runs through the exports: pictures of real footage and
// one-second PCM blocks of real sound pushed with VelaMpegSetVideoData and
// VelaMpegSetAudioData; the system, Video CD and program streams the runs
// write are read by the real decoders, parsed, replayed through the STD
// buffer checker and, for Video CD, built into an image; the program
// streams' maps, stamps and picture structure are checked too.
#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "VelaMpeg.h"
#include "mux/mux_support.h"
#include "support/exports_run.h"
#include "support/testutil.h"

using namespace muxtest;

namespace {

struct MuxRun {
    const char* name;
    int standard;  // 1 system stream, 2 program stream
    int width, height, frameRateCode;
    int pictures;
    int videoBitrate;
    int samplingIndex, bitrateIndex, modeIndex;  // 0 44.1 / 1 48 / 2 32 kHz; 11 224, 8 128 ...; 0 stereo, 3 mono
    int vcd, nullByte;
    int vbvBits = 0;  // 0: the default buffer
    int interlaced = 0;  // MPEG-2: interlaced sequence and frames
};

int samplingHz(int index) { return index == 0 ? 44100 : index == 1 ? 48000 : 32000; }
int channelsOf(int mode) { return mode == 3 ? 1 : 2; }

// What a run writes beside its system stream.
struct Beside {
    bool elementary = true;  // the video and audio files as the coders wrote them
    std::string intraList, vbvList;
};

// Runs the engine over pushed pictures and sound; the run's result.
int runMuxed(const MuxRun& k, const std::vector<std::string>& pictures, const std::string& pcm,
             const kvtest::TempDir& dir, const std::string& out, EngineConfig* used, const Beside& beside = Beside{}) {
    EngineConfig& c = *used;
    if (VelaMpegGetDefaultConfig(&c, k.standard) != 0) return 997;
    c.interface_module = 7;
    c.mpeg_standard = k.standard;
    if (k.standard == 2) {
        c.aspect_ratio_code = 2;
        c.vbv_buffer_size = 1835008;
        c.vbv_buffer_low = c.vbv_buffer_size - 1;
        c.vbv_buffer_target = c.vbv_buffer_size - 1;
    }
    if (k.vbvBits > 0) {
        c.vbv_buffer_size = k.vbvBits;
        c.vbv_buffer_low = c.vbv_buffer_size - 1;
        c.vbv_buffer_target = c.vbv_buffer_size - 1;
    }
    // The run starts with the fullness it is asked to end with.
    c.vbv_buffer_start = c.vbv_buffer_target;
    c.picture_width = k.width;
    c.picture_height = k.height;
    c.frame_rate_code = k.frameRateCode;
    c.total_pictures = k.pictures;
    c.bitrate = k.videoBitrate;
    c.audio_sampling_index = k.samplingIndex;
    c.audio_bitrate_index = k.bitrateIndex;
    c.audio_mode_index = k.modeIndex;
    if (k.interlaced) {
        c.progressive_sequence = 0;
        c.progressive_frame = 0;
    }
    // The elementary streams as the coders wrote them, beside the system stream.
    if (beside.elementary) {
        kvrun::setName(c.video_output_file, dir.file("run.m1v"));
        kvrun::setName(c.audio_output_file, dir.file("run.mp2"));
    }
    kvrun::setName(c.intra_file, beside.intraList);
    kvrun::setName(c.vbv_list_file, beside.vbvList);
    kvrun::setName(c.system_output_file, out);
    kvrun::setName(c.log_file, dir.file("run.log"));
    if (VelaMpegSetConfig(&c) != 0) return 999;
    if (VelaMpegSetVCDflag(k.vcd) != 0) return 996;
    if (VelaMpegSetAudioNullByte(k.nullByte) != 0) return 995;
    kvrun::Feed feed;
    feed.pictures = &pictures;
    feed.pcm = pcm.data();
    feed.pcmBytes = pcm.size();
    feed.blockBytes = static_cast<size_t>(samplingHz(k.samplingIndex)) * channelsOf(k.modeIndex) * 2;
    const int result = kvrun::runPushed(kvrun::Exports{}, feed, 600);
    VelaMpegSetVCDflag(0);
    VelaMpegSetAudioNullByte(0);
    return result;
}

class ExportsMuxThreaded : public ::testing::TestWithParam<MuxRun> {};

TEST_P(ExportsMuxThreaded, PushedRunWritesAStreamTheDecodersAndBufferModelAccept) {
    const MuxRun& k = GetParam();
    kvtest::TempDir dir;
    const double seconds = k.pictures / kvrun::pictureRate(k.frameRateCode);
    const int wholeSeconds = static_cast<int>(seconds) + 1;
    std::vector<std::string> pictures =
        kvrun::loadBitmaps("tree.avi", k.width, k.height, k.pictures, dir.path(), "25");
    ASSERT_EQ(static_cast<int>(pictures.size()), k.pictures);
    const std::string pcm =
        kvrun::loadPcm("loop_amen_full.flac", samplingHz(k.samplingIndex), channelsOf(k.modeIndex), wholeSeconds, dir.path());
    ASSERT_FALSE(pcm.empty());
    const std::string out = dir.file(k.vcd ? "avseq.mpg" : "sys.mpg");
    EngineConfig used{};
    ASSERT_EQ(runMuxed(k, pictures, pcm, dir, out, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const int audioFrames = static_cast<int>(samplingHz(k.samplingIndex) * seconds / 1152);

    std::string log;
    // Both decoders read the whole stream.
    EXPECT_EQ(ffmpegDecode(out, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(out, &log), 0) << log;
    // Every pushed picture is in the stream.
    std::string counted;
    ASSERT_EQ(kvtest::runCommand("ffprobe -v error -select_streams v:0 -count_frames -show_entries "
                                 "stream=nb_read_frames -of csv=p=0 '" + out + "'", &counted), 0) << counted;
    EXPECT_EQ(std::atoi(counted.c_str()), k.pictures) << counted;

    // The audio taken out again is what the run's coder wrote: the planned
    // frames and nothing after them, clean to both decoders.
    const std::string coded = kvtest::readWholeFile(dir.file("run.mp2"));
    const std::string mp2 = dir.file("a.mp2");
    ASSERT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -y -i '" + out + "' -map 0:a -c copy -f mp2 '" + mp2 + "'",
                                 &log), 0) << log;
    const std::string audio = kvtest::readWholeFile(mp2);
    EXPECT_TRUE(audio == coded) << audio.size() << " bytes taken out, " << coded.size() << " coded";
    const AudioFrames walked = walkAudioFrames(audio);
    EXPECT_EQ(walked.frames, audioFrames);
    EXPECT_EQ(walked.bytes, audio.size());
    EXPECT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -xerror -err_detect crccheck+explode -i '" + mp2 +
                                 "' -f null - 2>&1", &log), 0) << log;
    EXPECT_EQ(log, "");
    EXPECT_EQ(kvtest::runCommand("mpg123 -q -t --resync-limit 0 '" + mp2 + "' 2>&1", &log), 0) << log;

    const Bytes file = readBytes(out);
    SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    // The video taken out again is what the run's coder wrote, with the
    // sequence end code both multiplexers append; the end rule may leave
    // zero bytes after it.
    Bytes codedVideo = readBytes(dir.file("run.m1v"));
    ASSERT_GT(codedVideo.size(), 4u);
    Bytes video = extractStream(file, s, 0xE0);
    ASSERT_GE(video.size(), codedVideo.size());
    EXPECT_EQ(std::count(video.begin() + static_cast<long>(codedVideo.size()), video.end(), 0),
              static_cast<long>(video.size() - codedVideo.size()));
    video.resize(codedVideo.size());
    EXPECT_TRUE(video == codedVideo) << video.size() << " bytes";
    {
        // Every picture decoded from the system or program stream as from
        // the coder's file, the last ones included.
        const std::string md5 = mpeg2decMd5(dir.file("run.m1v"), false);
        EXPECT_NE(md5, "");
        EXPECT_EQ(mpeg2decMd5(out, true), md5);
    }
    if (k.standard == 1) {
        int shortPacks = 0, audioPacks = 0;
        for (size_t p = 0; p < s.packs.size(); ++p) {
            if (s.packs[p].bytes == 2304) {
                ++shortPacks;
            } else {
                EXPECT_EQ(s.packs[p].bytes, 2324u) << "pack " << p;
            }
        }
        for (const Packet& p : s.packets) audioPacks += p.streamId == 0xC0;
        // Video CD audio packs without the null byte are 20 bytes short.
        EXPECT_EQ(shortPacks, k.vcd && !k.nullByte ? audioPacks + 1 : 0);
        EXPECT_EQ(file.size(), 2324u * (s.packs.size() - shortPacks) + 2304u * shortPacks);
        // ffprobe reads the packets as they were written.
        EXPECT_EQ(probeMismatch(out, s, k.vcd ? 20 : 0), "");
        // The declared rate carries each pack within its SCR step; outside
        // Video CD it is the least rate (in 50 bytes/s) that does.
        int slowPacks = 0, rateAbove = 0;
        for (size_t p = 0; p + 1 < s.packs.size(); ++p) {
            const uint64_t step = s.packs[p + 1].scr - s.packs[p].scr;
            const uint64_t carried = step * static_cast<uint64_t>(s.packs[p].muxRate) * 50;  // bytes x 90000
            if (carried < s.packs[p].bytes * 90000) {
                ++slowPacks;
            } else if (!k.vcd && carried - 2324u * 90000 >= step * 50) {
                ++rateAbove;
            }
        }
        EXPECT_EQ(slowPacks, 0) << "of " << s.packs.size() << " packs at mux rate " << s.packs[0].muxRate;
        EXPECT_EQ(rateAbove, 0) << "of " << s.packs.size() << " packs at mux rate " << s.packs[0].muxRate;
        // The system header's video bound covers the buffer every video
        // packet announces.
        int largest = 0;
        for (const Packet& p : s.packets) {
            if (p.streamId == 0xE0 && p.stdScale >= 0) largest = std::max(largest, p.stdSize * (p.stdScale ? 1024 : 128));
        }
        EXPECT_GE(s.videoBoundBytes, largest);
        if (k.vcd) {
            // The Video CD clock: 75 packs a second from 36000, the first
            // picture decoded at 62400 and the first audio frame one picture
            // period later.
            ASSERT_GT(s.packs.size(), 2u);
            EXPECT_EQ(s.packs[0].scr, 36000u);
            EXPECT_EQ(s.packs[1].scr - s.packs[0].scr, 1200u);
            EXPECT_EQ(s.packs[0].muxRate, 3528);
            const Packet* firstVideo = nullptr;
            const Packet* firstAudio = nullptr;
            for (const Packet& p : s.packets) {
                if (!firstVideo && p.streamId == 0xE0) firstVideo = &p;
                if (!firstAudio && p.streamId == 0xC0) firstAudio = &p;
            }
            ASSERT_TRUE(firstVideo && firstAudio);
            EXPECT_EQ(firstVideo->packIndex, 2u);
            ASSERT_TRUE(firstVideo->hasDts);
            EXPECT_EQ(firstVideo->dts, 62400u);
            EXPECT_EQ(firstAudio->packIndex, 20u);
            EXPECT_EQ(firstAudio->pts, k.frameRateCode == 3 ? 66000u : 65403u);
        }
    } else {
        EXPECT_EQ(s.endCodes, 1);
        EXPECT_TRUE(s.endCodeLast);
        EXPECT_EQ(s.systemHeaders, 1);
        ASSERT_EQ(s.maps, 1);
        EXPECT_EQ(crc32Mpeg(s.mapBytes.data(), s.mapBytes.size()), 0u);  // over the map and its CRC
        for (size_t p = 0; p + 1 < s.packs.size(); ++p) EXPECT_EQ(s.packs[p].bytes, 6972u) << "pack " << p;
        for (const Packet& p : s.packets) {
            if (p.streamId == 0xC0) {
                EXPECT_TRUE(p.hasPts) << "audio packet at " << p.offset;
            }
        }
        // progressive_sequence of the sequence extension
        const size_t ext = std::string(codedVideo.begin(), codedVideo.end()).find(std::string("\0\0\1\xB5", 4));
        ASSERT_NE(ext, std::string::npos);
        EXPECT_EQ((codedVideo[ext + 4] >> 4), 1);
        EXPECT_EQ((codedVideo[ext + 5] >> 3) & 1, k.interlaced ? 0 : 1);
        // Stamps as a demultiplexer reads them: rising, audio starting within
        // a fifth of a second of the first picture shown.
        EXPECT_EQ(stampsProblem(probePackets(out)), "");
    }

    StdReport std = checkStd(file, s);
    EXPECT_GE(std.videoUnits, k.pictures - 1);
    EXPECT_EQ(std.audioUnits, audioFrames);
    EXPECT_EQ(std.lateUnits, 0) << std.firstProblem;
    EXPECT_EQ(std.overflows, 0) << std.firstProblem;
    if (k.standard == 1) {
        EXPECT_GE(s.videoBoundBytes, std.maxVideo);
    }
    RecordProperty("std_peak_video", static_cast<int>(std.maxVideo));
    RecordProperty("std_peak_audio", static_cast<int>(std.maxAudio));

    if (k.vcd) {
        const std::string cmd = "cd '" + dir.path() + "' && vcdimager -t vcd2 -c img.cue -b img.bin avseq.mpg 2>&1";
        EXPECT_EQ(kvtest::runCommand(cmd, &log), 0) << log;
        EXPECT_EQ(log.find("error"), std::string::npos) << log;
        if (k.nullByte) {
            EXPECT_EQ(log.find("warning"), std::string::npos) << log;
        }
        EXPECT_EQ(vcdRoundTrip(out), "");
    }
}

INSTANTIATE_TEST_SUITE_P(
    Runs, ExportsMuxThreaded,
    ::testing::Values(MuxRun{"system_1150_224_44k", 1, 352, 240, 4, 75, 1150000, 0, 11, 0, 0, 0},
                      MuxRun{"system_500_224_44k", 1, 352, 240, 4, 75, 500000, 0, 11, 0, 0, 0},
                      MuxRun{"system_3000_128_48k_mono", 1, 352, 288, 3, 63, 3000000, 1, 8, 3, 0, 0, 1835008},
                      // a buffer beyond the fixed bounds of the system header
                      MuxRun{"system_4000_224_44k_large_vbv", 1, 352, 288, 3, 50, 4000000, 0, 11, 0, 0, 0, 2621440},
                      MuxRun{"vcd_ntsc", 1, 352, 240, 4, 75, 1150000, 0, 11, 0, 1, 0},
                      MuxRun{"vcd_ntsc_null_byte", 1, 352, 240, 4, 75, 1150000, 0, 11, 0, 1, 1},
                      MuxRun{"vcd_pal", 1, 352, 288, 3, 63, 1150000, 0, 11, 0, 1, 0},
                      MuxRun{"vcd_pal_null_byte", 1, 352, 288, 3, 63, 1150000, 0, 11, 0, 1, 1},
                      MuxRun{"program_3000_192_48k", 2, 352, 288, 3, 40, 3000000, 1, 10, 0, 0, 0},
                      // 720x576 at 25 Hz, one second each: the rate pairs just
                      // below a multiple of 500 kbit/s (with the largest buffer
                      // a vbv_delay spans at the lower two), both picture
                      // structures, the three audio rates at 44.1 and 48 kHz
                      MuxRun{"program_720i_1856_128_44k", 2, 720, 576, 3, 25, 1856000, 0, 8, 0, 0, 0, 1343488, 1},
                      MuxRun{"program_720p_2300_192_44k", 2, 720, 576, 3, 25, 2300000, 0, 10, 0, 0, 0, 1671168, 0},
                      MuxRun{"program_720i_4736_224_48k", 2, 720, 576, 3, 25, 4736000, 1, 11, 0, 0, 0, 0, 1},
                      MuxRun{"program_720p_4736_224_44k", 2, 720, 576, 3, 25, 4736000, 0, 11, 0, 0, 0, 0, 0},
                      MuxRun{"program_720p_3000_128_48k", 2, 720, 576, 3, 25, 3000000, 1, 8, 0, 0, 0, 0, 0}),
    [](const ::testing::TestParamInfo<MuxRun>& i) { return std::string(i.param.name); });

// The footage and sound of a run of k's length, made in dir.
struct Material {
    std::vector<std::string> pictures;
    std::string pcm;
};
Material material(const MuxRun& k, const kvtest::TempDir& dir) {
    Material m;
    const int seconds = static_cast<int>(k.pictures / kvrun::pictureRate(k.frameRateCode)) + 1;
    m.pictures = kvrun::loadBitmaps("tree.avi", k.width, k.height, k.pictures, dir.path(), "25");
    m.pcm = kvrun::loadPcm("loop_amen_full.flac", samplingHz(k.samplingIndex), channelsOf(k.modeIndex), seconds,
                           dir.path());
    return m;
}

// The lines of a list file (written as text, with CR LF line ends).
std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> v;
    std::string cur;
    for (char ch : text) {
        if (ch == '\n') {
            v.push_back(cur);
            cur.clear();
        } else if (ch != '\r') {
            cur += ch;
        }
    }
    return v;
}

// Start codes of a video elementary stream: offsets of the pictures by
// coding type, of the sequence headers and the GOP count.
struct VideoCodes {
    std::vector<size_t> intra, sequenceHeaders;
    int pictures = 0, gops = 0;
};
VideoCodes videoCodes(const Bytes& v) {
    VideoCodes c;
    for (size_t i = 0; i + 5 < v.size(); ++i) {
        if (v[i] != 0 || v[i + 1] != 0 || v[i + 2] != 1) continue;
        if (v[i + 3] == 0x00) {
            ++c.pictures;
            if (((v[i + 5] >> 3) & 7) == 1) c.intra.push_back(i);
        }
        if (v[i + 3] == 0xB3) c.sequenceHeaders.push_back(i);
        if (v[i + 3] == 0xB8) ++c.gops;
    }
    return c;
}

class ExportsMuxListsThreaded : public ::testing::TestWithParam<MuxRun> {};

// With only the system stream named, the intra and VBV lists describe the
// video inside it: every offset is one of the video elementary stream taken
// out of the system stream.
TEST_P(ExportsMuxListsThreaded, ListsBesideTheSystemStreamPointIntoItsVideo) {
    const MuxRun& k = GetParam();
    kvtest::TempDir dir;
    const Material m = material(k, dir);
    ASSERT_EQ(static_cast<int>(m.pictures.size()), k.pictures);
    ASSERT_FALSE(m.pcm.empty());
    Beside beside;
    beside.elementary = false;
    beside.intraList = dir.file("run.intra");
    beside.vbvList = dir.file("run.vbv");
    const std::string out = dir.file("sys.mpg");
    EngineConfig used{};
    ASSERT_EQ(runMuxed(k, m.pictures, m.pcm, dir, out, &used, beside), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const Bytes file = readBytes(out);
    const SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    const Bytes video = extractStream(file, s, 0xE0);
    const VideoCodes codes = videoCodes(video);
    ASSERT_EQ(codes.pictures, k.pictures);

    // The intra list: every I picture, at its start code, and an entry
    // point at the first sequence header.
    std::vector<size_t> listedIntra;
    int entries = 0;
    for (const std::string& line : lines(kvtest::readWholeFile(beside.intraList))) {
        ASSERT_GE(line.size(), 3u) << line;
        const size_t at = std::stoul(line.substr(2));
        ASSERT_LT(at + 4, video.size()) << line;
        if (line[0] == 'I') {
            listedIntra.push_back(at);
        } else if (line[0] == 'E') {
            ++entries;
            EXPECT_TRUE(video[at] == 0 && video[at + 1] == 0 && video[at + 2] == 1 && video[at + 3] == 0xB3) << line;
        } else {
            ADD_FAILURE() << line;
        }
    }
    EXPECT_EQ(listedIntra, codes.intra);
    EXPECT_EQ(entries, 1);
    ASSERT_FALSE(codes.sequenceHeaders.empty());

    // The VBV list: the start, then one line for the first picture after each GOP.
    const std::vector<std::string> vbv = lines(kvtest::readWholeFile(beside.vbvList));
    ASSERT_EQ(static_cast<int>(vbv.size()), codes.gops + 1);
    char first[40];
    std::snprintf(first, sizeof first, "00:00:00:00 %12d", used.vbv_buffer_start);
    EXPECT_EQ(vbv[0], first);
    const int whole = static_cast<int>(kvrun::pictureRate(k.frameRateCode) + 0.5);
    char last[40];
    std::snprintf(last, sizeof last, "00:00:%02d:%02d", k.pictures / whole, k.pictures % whole);
    EXPECT_EQ(vbv.back().substr(0, 11), last);
}

INSTANTIATE_TEST_SUITE_P(Runs, ExportsMuxListsThreaded,
                         ::testing::Values(MuxRun{"system", 1, 352, 288, 3, 45, 1150000, 0, 11, 0, 0, 0},
                                           MuxRun{"program", 2, 352, 288, 3, 45, 3000000, 1, 10, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<MuxRun>& i) { return std::string(i.param.name); });

// The counters of GOPs and audio frames written follow a multiplexed run
// while it writes: they restart with the run and end at what it wrote. The
// first run is the longer one, so that no count left from it can pass for
// one of the second run.
TEST(ExportsMuxCountersThreaded, CurrentCountsFollowAMultiplexedRun) {
    struct Sample {
        int videoGops, audioFrames;
    };
    std::vector<Sample> samples;
    for (const int pictures : {45, 30}) {
        SCOPED_TRACE(pictures);
        const MuxRun k{"counted", 1, 176, 144, 3, pictures, 500000, 0, 11, 0, 0, 0};
        kvtest::TempDir dir;
        const Material m = material(k, dir);
        ASSERT_EQ(static_cast<int>(m.pictures.size()), k.pictures);
        samples.clear();
        std::atomic<bool> stop{false};
        std::thread sampler([&] {
            while (!stop.load()) {
                if (VelaMpegRunning() == 0) {
                    samples.push_back({VelaMpegGetCurrentVideoGOP(), VelaMpegGetCurrentAudioFrame()});
                }
                std::this_thread::sleep_for(std::chrono::milliseconds(1));
            }
        });
        EngineConfig used{};
        const int result = runMuxed(k, m.pictures, m.pcm, dir, dir.file("sys.mpg"), &used);
        stop.store(true);
        sampler.join();
        ASSERT_EQ(result, 0) << kvtest::readWholeFile(dir.file("run.log"));
        const int gops = videoCodes(readBytes(dir.file("run.m1v"))).gops;
        const int frames = walkAudioFrames(kvtest::readWholeFile(dir.file("run.mp2"))).frames;
        ASSERT_GT(gops, 1);
        ASSERT_GT(frames, 1);
        EXPECT_EQ(VelaMpegGetCurrentVideoGOP(), gops);
        EXPECT_EQ(VelaMpegGetCurrentAudioFrame(), frames);
        EXPECT_EQ(VelaMpegGetCurrentSystemGOP(), gops);
        // Counts between none and all were seen while the run was writing.
        bool videoBetween = false, audioBetween = false;
        for (const Sample& x : samples) {
            videoBetween |= x.videoGops > 0 && x.videoGops < gops;
            audioBetween |= x.audioFrames > 0 && x.audioFrames < frames;
        }
        EXPECT_TRUE(videoBetween);
        EXPECT_TRUE(audioBetween);
    }
}

class ExportsMuxShortThreaded : public ::testing::TestWithParam<MuxRun> {};

// A one-picture run into a system or program stream, at a picture rate at
// which one picture lasts less than one audio frame: the stream carries the
// picture and one audio frame, and both decoders read it.
TEST_P(ExportsMuxShortThreaded, OnePictureStreamCarriesOneAudioFrame) {
    const MuxRun& k = GetParam();
    kvtest::TempDir dir;
    const Material m = material(k, dir);
    ASSERT_EQ(static_cast<int>(m.pictures.size()), 1);
    const std::string out = dir.file("sys.mpg");
    EngineConfig used{};
    ASSERT_EQ(runMuxed(k, m.pictures, m.pcm, dir, out, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));
    std::string log;
    EXPECT_EQ(ffmpegDecode(out, &log), 0) << log;
    EXPECT_EQ(mpeg2decRead(out, &log), 0) << log;
    const Bytes file = readBytes(out);
    const SystemStream s = parseSystemStream(file);
    ASSERT_EQ(s.error, "");
    EXPECT_EQ(videoCodes(extractStream(file, s, 0xE0)).pictures, 1);
    std::string audio;
    for (uint8_t b : extractStream(file, s, 0xC0)) audio += static_cast<char>(b);
    const AudioFrames walked = walkAudioFrames(audio);
    EXPECT_EQ(walked.frames, 1);
    EXPECT_EQ(walked.bytes, audio.size());
}

INSTANTIATE_TEST_SUITE_P(Runs, ExportsMuxShortThreaded,
                         ::testing::Values(MuxRun{"system_60hz_32k", 1, 352, 240, 8, 1, 1150000, 2, 11, 0, 0, 0},
                                           MuxRun{"program_60hz_32k", 2, 352, 240, 8, 1, 3000000, 2, 10, 0, 0, 0}),
                         [](const ::testing::TestParamInfo<MuxRun>& i) { return std::string(i.param.name); });

}  // namespace
