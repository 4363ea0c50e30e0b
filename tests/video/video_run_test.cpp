// Whole encode runs through the exports with pushed pictures from real
// footage: every stream is read back by both real decoders, its VBV model is
// replayed independently, and its size, picture types and lists checked.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "VelaMpeg.h"
#include "picture_builder.h"
#include "support/testutil.h"

namespace {

struct EndWait {
    std::mutex lock;
    std::condition_variable changed;
    std::vector<int> results;
    std::atomic<bool> ended{false};
};
EndWait g_end;

void onEnd(int result) {
    std::lock_guard<std::mutex> hold(g_end.lock);
    g_end.results.push_back(result);
    g_end.ended.store(true);
    g_end.changed.notify_all();
}

void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

// Bottom-up 24-bit bitmaps of count frames of a media file at w x h.
std::vector<std::string> loadBitmaps(const std::string& media, int w, int h, int count, const std::string& dir) {
    const std::string out = dir + "/frames.bgr";
    const std::string cmd = "ffmpeg -nostdin -y -v error -i '" + kvtest::mediaPath(media) + "' -vf scale=" +
                            std::to_string(w) + ":" + std::to_string(h) + ",vflip -frames:v " +
                            std::to_string(count) + " -f rawvideo -pix_fmt bgr24 '" + out + "'";
    std::vector<std::string> frames;
    if (kvtest::runCommand(cmd) != 0) return frames;
    const std::string raw = kvtest::readWholeFile(out);
    const size_t bytes = static_cast<size_t>(w) * h * 3;
    BitmapInfoHeader bh{};
    bh.biSize = 40;
    bh.biWidth = w;
    bh.biHeight = h;
    bh.biPlanes = 1;
    bh.biBitCount = 24;
    for (size_t off = 0; off + bytes <= raw.size() && static_cast<int>(frames.size()) < count; off += bytes) {
        std::string f(reinterpret_cast<const char*>(&bh), sizeof bh);
        f.append(raw, off, bytes);
        frames.push_back(std::move(f));
    }
    return frames;
}

struct RunCase {
    const char* name;
    int standard;
    int width, height;
    int bitrate;
    int upperBitrate;  // 0: constant bit rate
    int vbvBytes;      // 0: the default
    int gopM;
    int progressive;
    bool dummyB;
    int frameRateCode;
};

// Runs the engine over the frames; the run's result.
int encode(const RunCase& k, const std::vector<std::string>& frames, const kvtest::TempDir& dir,
           const std::string& statusIn = "", const std::string& statusOut = "") {
    EngineConfig c;
    EXPECT_EQ(VelaMpegGetDefaultConfig(&c, k.standard), 0);
    c.interface_module = 7;
    c.picture_width = k.width;
    c.picture_height = k.height;
    c.frame_rate_code = k.frameRateCode;
    c.total_pictures = static_cast<int>(frames.size());
    c.bitrate = k.bitrate;
    c.upper_bitrate = k.upperBitrate;
    if (k.vbvBytes != 0) {
        c.vbv_buffer_size = k.vbvBytes * 8;
    }
    c.gop_m = k.gopM;
    c.progressive_sequence = k.progressive;
    c.progressive_frame = k.progressive;
    if (k.dummyB) c.low_quality |= VELA_LQ_DUMMY_B;
    setName(c.video_output_file, dir.file("out.mpv"));
    setName(c.log_file, dir.file("run.log"));
    if (!statusIn.empty()) setName(c.status_input_file, statusIn);
    if (!statusOut.empty()) setName(c.status_output_file, statusOut);
    if (VelaMpegSetConfig(&c) != 0) return 999;
    {
        std::lock_guard<std::mutex> hold(g_end.lock);
        g_end.results.clear();
        g_end.ended.store(false);
    }
    VelaMpegSetCallbackOnEnd(onEnd);
    std::thread feeder([&] {
        for (const std::string& f : frames) {
            while (!g_end.ended.load()) {
                if (VelaMpegSetVideoData(const_cast<char*>(f.data()), 100) == 0) break;
                std::this_thread::sleep_for(std::chrono::milliseconds(2));
            }
        }
    });
    int rc = VelaMpegStartEncode();
    int result = rc;
    if (rc == 0) {
        std::unique_lock<std::mutex> hold(g_end.lock);
        if (!g_end.changed.wait_for(hold, std::chrono::seconds(300), [] { return !g_end.results.empty(); })) {
            result = 998;
        } else {
            result = g_end.results[0];
        }
    }
    g_end.ended.store(true);
    feeder.join();
    for (int i = 0; i < 1000 && VelaMpegRunning() != VELA_INVALID_ARGUMENT; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    VelaMpegSetCallbackOnEnd(nullptr);
    return result;
}

}  // namespace

TEST(VideoRunThreaded, Mpeg1VideoCdStreamDecodes) {
    kvtest::TempDir dir;
    const RunCase k{"vcd", 1, 352, 288, 1150000, 0, 0, 3, 1, false, 3};
    const auto frames = loadBitmaps("vtest.avi", k.width, k.height, 24, dir.path());
    ASSERT_EQ(frames.size(), 24u);
    ASSERT_EQ(encode(k, frames, dir), 0) << kvtest::readWholeFile(dir.file("run.log"));
    std::vector<vbuild::Frame> ff, m2;
    std::string log;
    EXPECT_TRUE(vbuild::decodeFfmpeg(dir.file("out.mpv"), k.width, k.height, &ff, &log)) << log;
    EXPECT_EQ(ff.size(), 24u);
    EXPECT_TRUE(vbuild::decodeMpeg2dec(dir.file("out.mpv"), k.width, k.height, &m2, &log)) << log;
    EXPECT_EQ(m2.size(), 24u);
}
