// Whole encode runs through the exports with pushed pictures from real
// footage: every stream is read back by both real decoders, its VBV model is
// replayed independently, and its size, picture types and lists checked.
#include <gtest/gtest.h>

#include <dlfcn.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <ostream>
#include <thread>
#include <map>

#include "VelaMpeg.h"
#include "picture_builder.h"
#include "support/exports_run.h"
#include "support/testutil.h"
#include "support/vbv_replay.h"

namespace {

struct RunCase {
    const char* name;
    int standard;
    int width, height;
    int bitrate;
    int upperBitrate;  // 0: constant bit rate
    int vbvBits;       // 0: the default
    int gopM;
    int progressive;
    bool dummyB;
    int frameRateCode;
    int pictures;
    const char* media = "vtest.avi";
};

template <class Fn>
Fn bindName(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

// One library loaded as a caller loads it.
struct Engine {
    void* lib = nullptr;
    PFN_VelaMpegGetDefaultConfig getDefaultConfig = nullptr;
    PFN_VelaMpegSetConfig setConfig = nullptr;
    PFN_VelaMpegSetCallbackOnEnd setCallbackOnEnd = nullptr;
    PFN_VelaMpegStartEncode startEncode = nullptr;
    PFN_VelaMpegRunning running = nullptr;
    PFN_VelaMpegSetVideoData setVideoData = nullptr;
    explicit Engine(const char* name) {
        lib = dlopen(kvtest::outPath(name).c_str(), RTLD_NOW | RTLD_LOCAL);
        if (lib == nullptr) return;
        getDefaultConfig = bindName<PFN_VelaMpegGetDefaultConfig>(lib, "VelaMpegGetDefaultConfig");
        setConfig = bindName<PFN_VelaMpegSetConfig>(lib, "VelaMpegSetConfig");
        setCallbackOnEnd = bindName<PFN_VelaMpegSetCallbackOnEnd>(lib, "VelaMpegSetCallbackOnEnd");
        startEncode = bindName<PFN_VelaMpegStartEncode>(lib, "VelaMpegStartEncode");
        running = bindName<PFN_VelaMpegRunning>(lib, "VelaMpegRunning");
        setVideoData = bindName<PFN_VelaMpegSetVideoData>(lib, "VelaMpegSetVideoData");
    }
    ~Engine() {
        if (lib != nullptr) dlclose(lib);
    }
    kvrun::Exports exports() const {
        kvrun::Exports x;
        x.setCallbackOnEnd = setCallbackOnEnd;
        x.startEncode = startEncode;
        x.running = running;
        x.setVideoData = setVideoData;
        return x;
    }
    Engine(const Engine&) = delete;
    Engine& operator=(const Engine&) = delete;
};

struct Paths {
    std::string stream, intra, vbv, statusIn, statusOut;
};

// Runs the engine over the frames; the run's result.
int encodeAnnounced(Engine& e, const RunCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
                    const Paths& p, EngineConfig* used, int announced);
int encode(Engine& e, const RunCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
           const Paths& p, EngineConfig* used) {
    return encodeAnnounced(e, k, frames, dir, p, used, static_cast<int>(frames.size()));
}
// The same run announcing a picture count of its own.
int encodeAnnounced(Engine& e, const RunCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
                    const Paths& p, EngineConfig* used, int announced) {
    EngineConfig& c = *used;
    if (e.getDefaultConfig(&c, k.standard) != 0) return 997;
    c.interface_module = 7;
    c.mpeg_standard = k.standard;
    if (k.standard == 2) {
        c.aspect_ratio_code = 2;
        c.vbv_buffer_size = 1835008;
        c.vbv_buffer_low = c.vbv_buffer_size - 1;
        c.vbv_buffer_target = c.vbv_buffer_size - 1;
    }
    // The run starts with the fullness it is asked to end with, so that the
    // stream carries exactly the bits delivered over its duration.
    c.vbv_buffer_start = c.vbv_buffer_target;
    c.picture_width = k.width;
    c.picture_height = k.height;
    c.frame_rate_code = k.frameRateCode;
    c.total_pictures = announced;
    c.bitrate = k.bitrate;
    c.upper_bitrate = k.upperBitrate;
    if (k.vbvBits != 0) c.vbv_buffer_size = k.vbvBits;
    c.gop_m = k.gopM;
    if (k.gopM == 2) c.gop_size = c.gop_n = 30;  // the 15 pictures a second preset
    c.progressive_sequence = k.progressive;
    c.progressive_frame = k.progressive;
    if (k.dummyB) c.low_quality |= VELA_LQ_DUMMY_B;
    kvrun::setName(c.video_output_file, p.stream);
    kvrun::setName(c.log_file, dir.file("run.log"));
    kvrun::setName(c.intra_file, p.intra);
    kvrun::setName(c.vbv_list_file, p.vbv);
    kvrun::setName(c.status_input_file, p.statusIn);
    kvrun::setName(c.status_output_file, p.statusOut);
    if (e.setConfig(&c) != 0) return 999;
    kvrun::Feed feed;
    feed.pictures = &frames;
    feed.picturePauseMs = 2;
    return kvrun::runPushed(e.exports(), feed, 600);
}

// What a start-code scan of the stream finds.
struct StreamPicture {
    size_t offset;  // of its picture start code
    int type;       // 1 I, 2 P, 3 B
    int temporalReference;
    int vbvDelay;
    int display;    // display number from the GOP and temporal reference
};
struct StreamScan {
    std::vector<StreamPicture> pictures;
    std::vector<size_t> sequenceHeaders;
    size_t end = 0;  // bytes before a final sequence end code
};

StreamScan scanStream(const std::string& s) {
    StreamScan r;
    r.end = s.size();
    if (r.end >= 4 && s.compare(r.end - 4, 4, std::string("\x00\x00\x01\xB7", 4)) == 0) r.end -= 4;
    int gopBase = 0, count = 0;
    for (size_t i = 0; i + 8 <= r.end; ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const auto b = [&](size_t k) { return static_cast<uint8_t>(s[i + k]); };
        if (b(3) == 0xB3) r.sequenceHeaders.push_back(i);
        if (b(3) == 0xB8) gopBase = count;
        if (b(3) != 0x00) continue;
        StreamPicture p;
        p.offset = i;
        p.temporalReference = (b(4) << 2) | (b(5) >> 6);
        p.type = (b(5) >> 3) & 7;
        p.vbvDelay = ((b(5) & 7) << 13) | (b(6) << 5) | (b(7) >> 3);
        p.display = gopBase + p.temporalReference;
        r.pictures.push_back(p);
        ++count;
    }
    return r;
}

// The stuffing bits of every picture in coding order, from the run's log
// (the last column of each picture line at constant rate).
std::vector<int64_t> stuffingFromLog(const std::string& log) {
    std::vector<int64_t> v;
    size_t pos = 0;
    while (pos < log.size()) {
        size_t eol = log.find('\n', pos);
        if (eol == std::string::npos) eol = log.size();
        const std::string line = log.substr(pos, eol - pos);
        pos = eol + 1;
        int number = 0;
        char type = 0;
        int used = 0;
        if (std::sscanf(line.c_str(), "%d %c%n", &number, &type, &used) != 2) continue;
        if (type != 'I' && type != 'P' && type != 'B') continue;
        if (line.size() > static_cast<size_t>(used) && line[static_cast<size_t>(used)] != ' ') continue;
        const size_t last = line.find_last_of(' ');
        v.push_back(std::atoll(line.c_str() + last + 1));
    }
    return v;
}

// The stream without the zero stuffing that the log reports behind each
// picture; empty when the stuffing is not where the log says.
std::string withoutZeroStuffing(const std::string& s, const std::vector<int64_t>& stuffing) {
    std::vector<std::pair<size_t, size_t>> cuts;  // [from, to) to drop
    size_t picture = 0;
    bool inSlices = false;
    for (size_t i = 0; i + 4 <= s.size(); ++i) {
        if (s[i] != 0 || s[i + 1] != 0 || s[i + 2] != 1) continue;
        const int code = static_cast<uint8_t>(s[i + 3]);
        const bool slice = code >= 0x01 && code <= 0xAF;
        if (slice) {
            inSlices = true;
            continue;
        }
        if (inSlices) {
            if (picture >= stuffing.size()) return "";
            const size_t bytes = static_cast<size_t>(stuffing[picture] / 8);
            if (bytes > i) return "";
            for (size_t k = i - bytes; k < i; ++k)
                if (s[k] != 0) return "";
            cuts.emplace_back(i - bytes, i);
            ++picture;
            inSlices = false;
        }
    }
    std::string out;
    size_t at = 0;
    for (const auto& c : cuts) {
        out.append(s, at, c.first - at);
        at = c.second;
    }
    out.append(s, at, std::string::npos);
    return out;
}

struct LibraryCase {
    const char* library;
    RunCase run;
};

std::string caseName(const ::testing::TestParamInfo<LibraryCase>& info) {
    return std::string(info.param.run.name) + (std::string(info.param.library) == "libVelacore1.so" ? "_plain" : "_simd");
}

void PrintTo(const LibraryCase& c, std::ostream* os) { *os << c.run.name << " " << c.library; }

class VideoRunThreaded : public ::testing::TestWithParam<LibraryCase> {};

const RunCase kRuns[] = {
    // name, standard, size, bit rate, upper, VBV bits, M, progressive, dummy B, rate code, pictures
    {"Mpeg1Cif", 1, 352, 288, 1150000, 0, 327680, 3, 1, false, 3, 30},
    {"Mpeg1Sif240", 1, 352, 240, 1150000, 0, 327680, 3, 1, false, 4, 30},
    {"Mpeg1CifM1", 1, 352, 288, 1150000, 0, 327680, 1, 1, false, 3, 24},
    {"Mpeg1DummyB", 1, 352, 240, 500000, 0, 327680, 3, 1, true, 4, 30},
    {"Mpeg1DummyBVcd", 1, 352, 288, 1150000, 0, 327680, 3, 1, true, 3, 30},
    {"Mpeg1DummyBM2Tree", 1, 352, 240, 1150000, 0, 327680, 2, 1, true, 4, 45, "tree.avi"},
    {"Mpeg2Progressive", 2, 720, 576, 5000000, 0, 0, 3, 1, false, 3, 24},
    {"Mpeg2Interlaced", 2, 720, 576, 5000000, 0, 0, 3, 0, false, 3, 24},
    {"Mpeg2InterlacedVbr", 2, 720, 576, 4000000, 8000000, 0, 3, 0, false, 3, 24},
    {"Mpeg2ProgressiveM1", 2, 720, 576, 5000000, 0, 0, 1, 1, false, 3, 20},
    {"Mpeg2DummyB", 2, 720, 576, 3000000, 0, 0, 3, 1, true, 3, 24},
    // Runs of gop_m pictures or fewer: one GOP that ends with the pictures it has.
    {"Mpeg1OnePicture", 1, 352, 288, 1150000, 0, 327680, 3, 1, false, 3, 1},
    {"Mpeg1TwoPictures", 1, 352, 288, 1150000, 0, 327680, 3, 1, false, 3, 2},
    {"Mpeg1GopMPictures", 1, 352, 288, 1150000, 0, 327680, 3, 1, false, 3, 3},
    {"Mpeg2OnePicture", 2, 720, 576, 5000000, 0, 0, 3, 1, false, 3, 1},
};

std::vector<LibraryCase> allCases() {
    std::vector<LibraryCase> v;
    for (const char* lib : {"libVelacore1.so", "libVelacore2.so"})
        for (const RunCase& r : kRuns) v.push_back({lib, r});
    return v;
}

}  // namespace

TEST_P(VideoRunThreaded, StreamDecodesAndKeepsItsRateAndBuffer) {
    const LibraryCase& lc = GetParam();
    const RunCase& k = lc.run;
    kvtest::TempDir dir;
    const auto frames = kvrun::loadBitmaps(k.media, k.width, k.height, k.pictures, dir.path());
    ASSERT_EQ(static_cast<int>(frames.size()), k.pictures);
    Engine e(lc.library);
    ASSERT_NE(e.lib, nullptr) << dlerror();
    Paths p{dir.file("out.mpv"), dir.file("intra.txt"), dir.file("vbv.txt"), "", dir.file("status.bin")};
    EngineConfig used;
    ASSERT_EQ(encode(e, k, frames, dir, p, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const std::string stream = kvtest::readWholeFile(p.stream);
    const StreamScan scan = scanStream(stream);

    // Both decoders, every picture, in display order.
    // ffmpeg's strict mode takes more than 8 bits behind the last slice of a
    // picture for an error, and zero stuffing before a start code is such
    // bits: it reads the stream with the stuffing taken out, and the whole
    // stream with its buffer checks.
    std::vector<vbuild::Frame> ff, m2;
    std::string log;
    const std::string runLog = kvtest::readWholeFile(dir.file("run.log"));
    const std::string bare = k.upperBitrate != 0 ? stream : withoutZeroStuffing(stream, stuffingFromLog(runLog));
    ASSERT_FALSE(bare.empty());
    kvtest::writeWholeFile(dir.file("nostuff.mpv"), bare);
    std::string whole;
    EXPECT_EQ(kvtest::runCommand("ffmpeg -nostdin -v error -xerror -err_detect +buffer+explode -f mpegvideo -i '" +
                                     p.stream + "' -f null -",
                                 &whole),
              0);
    EXPECT_EQ(whole, "");
    EXPECT_TRUE(vbuild::decodeFfmpeg(dir.file("nostuff.mpv"), k.width, k.height, &ff, &log))
        << log << kvtest::readWholeFile(dir.file("run.log"));
    EXPECT_EQ(static_cast<int>(ff.size()), k.pictures);
    EXPECT_TRUE(vbuild::decodeMpeg2dec(p.stream, k.width, k.height, &m2, &log)) << log;
    EXPECT_EQ(static_cast<int>(m2.size()), k.pictures);
    std::string probe;
    kvtest::runCommand("ffprobe -v error -f mpegvideo -select_streams v:0 -show_entries stream=width,height,r_frame_rate "
                       "-of csv=p=0 '" + p.stream + "'",
                       &probe);
    const std::string shape =
        std::to_string(k.width) + "," + std::to_string(k.height) + "," + kvrun::pictureRateText(k.frameRateCode);
    EXPECT_EQ(probe.substr(0, shape.size() + 1).substr(0, shape.size()), shape) << probe;
    EXPECT_TRUE(probe.size() > shape.size() && (probe[shape.size()] == ',' || probe[shape.size()] == '\n')) << probe;

    // Picture types: an I picture first, B pictures exactly when M > 1, and
    // every display number once.
    ASSERT_EQ(static_cast<int>(scan.pictures.size()), k.pictures);
    EXPECT_EQ(scan.pictures[0].type, 1);
    int bCount = 0;
    std::vector<int> seen(static_cast<size_t>(k.pictures), 0);
    std::vector<int> typeOf(static_cast<size_t>(k.pictures), 0);
    for (const StreamPicture& sp : scan.pictures) {
        bCount += sp.type == 3;
        ASSERT_GE(sp.display, 0);
        ASSERT_LT(sp.display, k.pictures);
        seen[static_cast<size_t>(sp.display)]++;
        typeOf[static_cast<size_t>(sp.display)] = sp.type;
    }
    for (int s : seen) EXPECT_EQ(s, 1);
    // (A run of one or two pictures has no room for a B picture.)
    if (k.gopM == 1 || k.pictures <= 2) EXPECT_EQ(bCount, 0);
    else EXPECT_GT(bCount, 0);

    // The VBV model of the stream itself.
    const bool variable = k.upperBitrate != 0;
    const double vbv = used.vbv_buffer_size;
    const kvvbv::Replay rep = variable ? kvvbv::replayVariableRate(stream, k.upperBitrate, vbv, kvrun::pictureRate(k.frameRateCode))
                                       : kvvbv::replayConstantRate(stream, k.bitrate, vbv, kvrun::pictureRate(k.frameRateCode));
    EXPECT_EQ(rep.pictures, k.pictures);
    EXPECT_EQ(rep.underflows, 0) << rep.first;
    if (!variable) {
        EXPECT_EQ(rep.overflows, 0) << rep.first;
    }
    // A run of one picture has no later picture to even out its deviation:
    // the buffer model above is its rate check.
    if (!variable && k.pictures > 1) {
        const double expected = k.bitrate * k.pictures / kvrun::pictureRate(k.frameRateCode) / 8.0;
        EXPECT_NEAR(static_cast<double>(stream.size()), expected, 0.02 * expected);
    }
    for (const StreamPicture& sp : scan.pictures) EXPECT_EQ(sp.vbvDelay == 0xFFFF, variable) << sp.display;

    // Dummy B: every B picture shows its forward anchor unchanged.
    if (k.dummyB && ff.size() == seen.size()) {
        int anchor = -1;
        for (int d = 0; d < k.pictures; ++d) {
            if (typeOf[static_cast<size_t>(d)] != 3) {
                anchor = d;
                continue;
            }
            ASSERT_GE(anchor, 0);
            EXPECT_TRUE(ff[static_cast<size_t>(d)].y == ff[static_cast<size_t>(anchor)].y) << d;
            EXPECT_TRUE(ff[static_cast<size_t>(d)].u == ff[static_cast<size_t>(anchor)].u) << d;
            EXPECT_TRUE(m2[static_cast<size_t>(d)].y == m2[static_cast<size_t>(anchor)].y) << d;
        }
    }

    // The intra list names every I picture at its start code.
    std::string expectedIntra;
    for (const StreamPicture& sp : scan.pictures)
        if (sp.type == 1) expectedIntra += "I " + std::to_string(sp.offset) + "\n";
    std::string intraLines;
    for (const std::string& line : [&] {
             std::vector<std::string> v;
             std::string text = kvtest::readWholeFile(p.intra), cur;
             for (char ch : text) {
                 if (ch != '\r') cur += ch;
                 if (ch == '\n') {
                     v.push_back(cur);
                     cur.clear();
                 }
             }
             return v;
         }()) {
        if (line[0] == 'I') intraLines += line;
    }
    EXPECT_EQ(intraLines, expectedIntra);
    EXPECT_FALSE(kvtest::readWholeFile(p.vbv).empty());
    EXPECT_FALSE(kvtest::readWholeFile(p.statusOut).empty());
}

INSTANTIATE_TEST_SUITE_P(Runs, VideoRunThreaded, ::testing::ValuesIn(allCases()), caseName);

TEST(VideoRunStatusThreaded, StatusFileOfOneRunIsReadByTheNext) {
    kvtest::TempDir dir;
    const RunCase k{"status", 1, 352, 288, 1150000, 0, 327680, 3, 1, false, 3, 18};
    const auto frames = kvrun::loadBitmaps("vtest.avi", k.width, k.height, k.pictures, dir.path());
    ASSERT_EQ(static_cast<int>(frames.size()), k.pictures);
    Engine e("libVelacore2.so");
    ASSERT_NE(e.lib, nullptr) << dlerror();
    EngineConfig used;
    Paths first{dir.file("a.mpv"), dir.file("a.int"), dir.file("a.vbv"), "", dir.file("a.sta")};
    ASSERT_EQ(encode(e, k, frames, dir, first, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));
    const std::string status = kvtest::readWholeFile(first.statusOut);
    ASSERT_FALSE(status.empty());
    // The same pictures again, starting from what the first run learnt: the
    // bit tables differ, so the stream does too, and it still decodes.
    Paths second{dir.file("b.mpv"), dir.file("b.int"), dir.file("b.vbv"), first.statusOut, dir.file("b.sta")};
    ASSERT_EQ(encode(e, k, frames, dir, second, &used), 0) << kvtest::readWholeFile(dir.file("run.log"));
    EXPECT_NE(kvtest::readWholeFile(second.stream), kvtest::readWholeFile(first.stream));
    EXPECT_NE(kvtest::readWholeFile(second.statusOut), status);
    std::string log;
    EXPECT_TRUE(vbuild::decodeMpeg2dec(second.stream, k.width, k.height, nullptr, &log)) << log;
    // A status file that is not one fails the run at its start.
    kvtest::writeWholeFile(dir.file("bad.sta"), "not a status file");
    Paths bad{dir.file("c.mpv"), dir.file("c.int"), dir.file("c.vbv"), dir.file("bad.sta"), ""};
    EXPECT_LT(encode(e, k, frames, dir, bad, &used), 0);
    EXPECT_NE(kvtest::readWholeFile(dir.file("run.log")).find("encoder status file"), std::string::npos);
}

TEST(VideoRunAbortThreaded, AbortWhileTheStagesWaitForPicturesEndsTheRun) {
    // Ten of thirty pictures pushed: every video stage waits in an attach
    // when the abort comes, and each ends through its aborted ring.
    kvtest::TempDir dir;
    Engine e("libVelacore2.so");
    ASSERT_NE(e.lib, nullptr) << dlerror();
    auto abortRun = bindName<PFN_VelaMpegSetAbortFlag>(e.lib, "VelaMpegSetAbortFlag");
    ASSERT_NE(abortRun, nullptr);
    const RunCase k{"abort", 2, 352, 288, 3000000, 0, 0, 3, 0, false, 3, 30};
    auto frames = kvrun::loadBitmaps("vtest.avi", k.width, k.height, 10, dir.path());
    ASSERT_EQ(frames.size(), 10u);
    EngineConfig used;
    Paths p{dir.file("out.mpv"), "", "", "", ""};
    std::thread aborter([&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(6500));
        abortRun();
    });
    const int rc = encodeAnnounced(e, k, frames, dir, p, &used, 30);
    aborter.join();
    EXPECT_EQ(rc, VELA_ABORTED) << kvtest::readWholeFile(dir.file("run.log"));
}
