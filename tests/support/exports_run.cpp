#include "support/exports_run.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <mutex>
#include <thread>

#include "support/testutil.h"

namespace kvrun {
namespace {

// The end callback's results, and whether the run has ended (the feeders
// stop offering then).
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

}  // namespace

void setName(char* field, const std::string& value) {
    std::memset(field, 0, VELA_NAME_SIZE);
    std::memcpy(field, value.data(), value.size());
}

double pictureRate(int code) {
    static const double r[] = {0, 24000.0 / 1001, 24, 25, 30000.0 / 1001, 30, 50, 60000.0 / 1001, 60};
    return r[code];
}

const char* pictureRateText(int code) {
    static const char* const r[] = {"", "24000/1001", "24/1", "25/1", "30000/1001", "30/1", "50/1", "60000/1001", "60/1"};
    return r[code];
}

std::string bitmapHeader(int w, int h) {
    BitmapInfoHeader bh{};
    bh.biSize = 40;
    bh.biWidth = w;
    bh.biHeight = h;
    bh.biPlanes = 1;
    bh.biBitCount = 24;
    return std::string(reinterpret_cast<const char*>(&bh), sizeof bh);
}

std::vector<std::string> loadBitmaps(const std::string& media, int w, int h, int count, const std::string& dir,
                                     const std::string& rate, bool loop) {
    const std::string out = dir + "/frames.bgr";
    const std::string cmd = std::string("ffmpeg -nostdin -y -v error ") + (loop ? "-stream_loop -1 " : "") + "-i '" +
                            kvtest::mediaPath(media) + "' -vf scale=" +
                            std::to_string(w) + ":" + std::to_string(h) + ",vflip " +
                            (rate.empty() ? "" : "-r " + rate + " ") + "-frames:v " + std::to_string(count) +
                            " -f rawvideo -pix_fmt bgr24 '" + out + "'";
    std::vector<std::string> frames;
    if (kvtest::runCommand(cmd) != 0) return frames;
    const std::string raw = kvtest::readWholeFile(out);
    const size_t bytes = static_cast<size_t>(w) * h * 3;
    const std::string header = bitmapHeader(w, h);
    for (size_t off = 0; off + bytes <= raw.size() && static_cast<int>(frames.size()) < count; off += bytes) {
        std::string f = header;
        f.append(raw, off, bytes);
        frames.push_back(std::move(f));
    }
    return frames;
}

std::string loadPcm(const std::string& media, int fs, int channels, int seconds, const std::string& dir) {
    const std::string out = dir + "/sound.pcm";
    const std::string cmd = "ffmpeg -nostdin -y -v error -i '" + kvtest::mediaPath(media) + "' -t " +
                            std::to_string(seconds) + " -ar " + std::to_string(fs) + " -ac " +
                            std::to_string(channels) + " -f s16le -c:a pcm_s16le '" + out + "'";
    if (kvtest::runCommand(cmd) != 0) return std::string();
    std::string pcm = kvtest::readWholeFile(out);
    pcm.resize(static_cast<size_t>(fs) * channels * 2 * seconds, '\0');
    return pcm;
}

Exports exportsOf(void* lib) {
    Exports x;
    x.setCallbackOnEnd = bindExport<PFN_VelaMpegSetCallbackOnEnd>(lib, "VelaMpegSetCallbackOnEnd");
    x.startEncode = bindExport<PFN_VelaMpegStartEncode>(lib, "VelaMpegStartEncode");
    x.running = bindExport<PFN_VelaMpegRunning>(lib, "VelaMpegRunning");
    x.setVideoData = bindExport<PFN_VelaMpegSetVideoData>(lib, "VelaMpegSetVideoData");
    x.setAudioData = bindExport<PFN_VelaMpegSetAudioData>(lib, "VelaMpegSetAudioData");
    return x;
}

int runPushed(const Exports& e, const Feed& feed, int waitSeconds) {
    {
        std::lock_guard<std::mutex> hold(g_end.lock);
        g_end.results.clear();
        g_end.ended.store(false);
    }
    e.setCallbackOnEnd(onEnd);
    std::thread videoFeeder;
    if (feed.pictures != nullptr) {
        videoFeeder = std::thread([&] {
            const std::vector<std::string>& list = *feed.pictures;
            const int count = feed.pictureCount > 0 ? feed.pictureCount : static_cast<int>(list.size());
            if (feed.onPictures) feed.onPictures(0);
            for (int i = 0; i < count && !list.empty(); ++i) {
                const std::string& f = list[static_cast<size_t>(i) % list.size()];
                bool taken = false;
                while (!g_end.ended.load()) {
                    if (e.setVideoData(const_cast<char*>(f.data()), 100) == 0) {
                        taken = true;
                        break;
                    }
                    if (feed.picturePauseMs > 0)
                        std::this_thread::sleep_for(std::chrono::milliseconds(feed.picturePauseMs));
                }
                if (!taken) break;
                if (feed.onPictures) feed.onPictures(i + 1);
            }
        });
    }
    std::thread audioFeeder;
    if (feed.pcm != nullptr && feed.blockBytes > 0) {
        audioFeeder = std::thread([&] {
            for (size_t at = 0; at + feed.blockBytes <= feed.pcmBytes; at += feed.blockBytes) {
                while (!g_end.ended.load()) {
                    if (e.setAudioData(const_cast<char*>(feed.pcm + at), 100) == 0) break;
                }
            }
        });
    }
    int result = e.startEncode();
    if (result == 0) {
        std::unique_lock<std::mutex> hold(g_end.lock);
        if (!g_end.changed.wait_for(hold, std::chrono::seconds(waitSeconds), [] { return !g_end.results.empty(); })) {
            result = 998;
        } else {
            result = g_end.results[0];
        }
    }
    g_end.ended.store(true);
    if (videoFeeder.joinable()) videoFeeder.join();
    if (audioFeeder.joinable()) audioFeeder.join();
    for (int i = 0; i < 1000 && e.running() != VELA_INVALID_ARGUMENT; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    e.setCallbackOnEnd(nullptr);
    return result;
}

}  // namespace kvrun
