#include "run_standins.h"

#include <cstring>
#include <thread>

#include "frame/config.h"
#include "frame/image.h"
#include "frame/output.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "support/testutil.h"

namespace standin {
namespace {

Record g_record;

void noteStart(char letter) {
    std::lock_guard<std::mutex> hold(g_record.lock);
    g_record.started.push_back(letter);
}

int injectedFailure(char letter) {
    return g_record.failLetter.load() == letter ? g_record.failCode.load() : VELA_OK;
}

// 1 for an aborted ring, -6 for a failed attach, else 0 with the page.
int attach(int ring, int party, uint8_t** page) {
    void* p = shmemAttach(ring, party);
    if (shmemAborted(p)) return VELA_FINISHED;
    if (p == nullptr) return VELA_IPC;
    *page = static_cast<uint8_t*>(p);
    return VELA_OK;
}

int detach(int ring, int party) {
    int rc = shmemDetach(ring, party);
    return rc == 1 ? VELA_FINISHED : rc;
}

// Input pictures of the plan (dummy B records take none).
int inputPictures() {
    const EngineConfig& c = *liveConfig();
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    int n = 0;
    for (int i = 0; i < getFciCount() && i < c.total_pictures; ++i) {
        if (!(dummyB && (fciFlags(getFciList()[i]) & kFciB))) ++n;
    }
    return n;
}

int preprocessing(void*) {
    if (int rc = injectedFailure('A')) return rc;
    const RunIds& ids = *runIds();
    const int n = inputPictures();
    for (int i = 0; i < n; ++i) {
        uint8_t* page = nullptr;
        if (int rc = attach(ids.ccir_image_ring, 1, &page)) return rc;
        if (i == 0) {
            PictureHeader h;
            std::memcpy(&h, page, sizeof h);
            const char* y = reinterpret_cast<const char*>(page + sizeof h);
            const size_t ys = static_cast<size_t>(h.y_width) * h.y_height;
            const size_t cs = static_cast<size_t>(h.chroma_width) * h.chroma_height;
            std::lock_guard<std::mutex> hold(g_record.lock);
            g_record.firstPicture = {std::string(y, ys), std::string(y + ys, cs), std::string(y + ys + cs, cs)};
        }
        g_record.inputPictures.fetch_add(1);
        while (g_record.holdA.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
        if (int rc = detach(ids.ccir_image_ring, 1)) return rc;
        uint8_t* sif = nullptr;
        if (int rc = attach(ids.sif_image_ring, 0, &sif)) return rc;
        if (int rc = detach(ids.sif_image_ring, 0)) return rc;
    }
    return VELA_FINISHED;
}

int motionEstimation(void*) {
    if (int rc = injectedFailure('P')) return rc;
    const int ring = runIds()->sif_image_ring;
    const int n = inputPictures();
    for (int i = 0; i < n; ++i) {
        uint8_t* page = nullptr;
        if (int rc = attach(ring, 1, &page)) return rc;
        if (int rc = detach(ring, 1)) return rc;
    }
    return VELA_FINISHED;
}

int videoCoder(void*) {
    if (int rc = injectedFailure('0')) return rc;
    const RunIds& ids = *runIds();
    const EngineConfig& c = *liveConfig();
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    const FciRecord* fci = getFciList();
    const int records = std::min(getFciCount(), c.total_pictures);
    int gop = 0;
    for (int i = 0; i < records;) {
        const int len = std::max<int>(1, fciGopPictures(fci[i]));
        for (int k = i; k < i + len && k < records; ++k) {
            if (dummyB && (fciFlags(fci[k]) & kFciB)) continue;
            uint8_t* page = nullptr;
            if (int rc = attach(ids.sif_image_ring, 2, &page)) return rc;
            if (int rc = detach(ids.sif_image_ring, 2)) return rc;
        }
        uint8_t* page = nullptr;
        if (int rc = attach(ids.video_stream_ring, 0, &page)) return rc;
        const std::string& bytes = g_record.gops.at(static_cast<size_t>(gop));
        const VideoStreamPage head{static_cast<int32_t>(bytes.size()), 0, 1000 * (gop + 1)};
        std::memcpy(page, &head, sizeof head);
        std::memcpy(page + sizeof head, bytes.data(), bytes.size());
        if (int rc = detach(ids.video_stream_ring, 0)) return rc;
        g_record.gopsWritten.fetch_add(1);
        ++gop;
        i += len;
    }
    return VELA_FINISHED;
}

int audioCoder(void*) {
    if (int rc = injectedFailure('E')) return rc;
    const RunIds& ids = *runIds();
    const EngineConfig& c = *liveConfig();
    const size_t frameBytes = static_cast<size_t>(audioChannels(c.audio_mode_index)) * 1152 * 2;
    for (int f = 0; f < c.audio_frame_count; ++f) {
        uint8_t* pcm = nullptr;
        if (int rc = attach(ids.pcm_frame_ring, 1, &pcm)) return rc;
        {
            std::lock_guard<std::mutex> hold(g_record.lock);
            g_record.pcm.append(reinterpret_cast<const char*>(pcm), frameBytes);
        }
        if (int rc = detach(ids.pcm_frame_ring, 1)) return rc;
        uint8_t* page = nullptr;
        if (int rc = attach(ids.audio_stream_ring, 0, &page)) return rc;
        const std::string& bytes = g_record.audioFrames.at(static_cast<size_t>(f) % g_record.audioFrames.size());
        const int32_t n = static_cast<int32_t>(bytes.size());
        std::memcpy(page, &n, sizeof n);
        std::memcpy(page + sizeof n, bytes.data(), bytes.size());
        if (int rc = detach(ids.audio_stream_ring, 0)) return rc;
        g_record.framesWritten.fetch_add(1);
    }
    return VELA_FINISHED;
}

template <char Letter, int (*Step)(void*)>
void standInThread(void*) {
    noteStart(Letter);
    const StageFunctions f{nullptr, Step, nullptr};
    runStage(Letter, f, nullptr);
}

template <char Letter, StageRole Role>
void recordedThread(void* argument) {
    noteStart(Letter);
    defaultStageTable().thread[Role](argument);
}

const StageTable kTable = [] {
    StageTable t{};
    t.thread[kRolePushedVideoInput] = recordedThread<'I', kRolePushedVideoInput>;
    t.thread[kRolePushedAudioInput] = recordedThread<'R', kRolePushedAudioInput>;
    t.thread[kRoleOutput] = recordedThread<'S', kRoleOutput>;
    t.thread[kRolePreprocessing] = standInThread<'A', preprocessing>;
    t.thread[kRoleMotionEstimation] = standInThread<'P', motionEstimation>;
    t.thread[kRoleVideoCoder] = standInThread<'0', videoCoder>;
    t.thread[kRoleAudioCoder] = standInThread<'E', audioCoder>;
    return t;
}();

bool startCodeAt(const std::string& s, size_t p, unsigned char code) {
    return p + 4 <= s.size() && s[p] == 0 && s[p + 1] == 0 && s[p + 2] == 1 &&
           static_cast<unsigned char>(s[p + 3]) == code;
}

}  // namespace

void Record::reset() {
    std::lock_guard<std::mutex> hold(lock);
    started.clear();
    firstPicture.clear();
    pcm.clear();
    inputPictures.store(0);
    gopsWritten.store(0);
    framesWritten.store(0);
    holdA.store(false);
    failLetter.store(0);
    failCode.store(0);
}

Record& record() { return g_record; }

const StageTable& table() { return kTable; }

std::vector<std::string> cutGops(const std::string& s) {
    std::string stream = s;
    if (stream.size() >= 4 && startCodeAt(stream, stream.size() - 4, 0xB7)) stream.resize(stream.size() - 4);
    std::vector<size_t> cuts{0};
    bool headerSincePicture = true;  // the stream starts with its sequence header
    for (size_t p = 1; p + 4 <= stream.size(); ++p) {
        if (startCodeAt(stream, p, 0x00)) headerSincePicture = false;
        if (startCodeAt(stream, p, 0xB3)) {
            cuts.push_back(p);
            headerSincePicture = true;
        } else if (startCodeAt(stream, p, 0xB8) && !headerSincePicture) {
            cuts.push_back(p);
        }
    }
    cuts.push_back(stream.size());
    std::vector<std::string> gops;
    for (size_t i = 0; i + 1 < cuts.size(); ++i) {
        if (cuts[i + 1] > cuts[i]) gops.push_back(stream.substr(cuts[i], cuts[i + 1] - cuts[i]));
    }
    return gops;
}

std::vector<std::string> cutLayer2Frames(const std::string& s) {
    static constexpr int kKbps[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
    static constexpr int kHz[3] = {44100, 48000, 32000};
    std::vector<std::string> frames;
    size_t p = 0;
    while (p + 4 <= s.size()) {
        const auto b = [&](size_t k) { return static_cast<unsigned char>(s[p + k]); };
        if (b(0) != 0xFF || (b(1) & 0xF0) != 0xF0) break;
        const int rate = b(2) >> 4, hz = (b(2) >> 2) & 3, padding = (b(2) >> 1) & 1;
        if (rate == 0 || rate == 15 || hz == 3) break;
        const size_t len = static_cast<size_t>(144000 * kKbps[rate] / kHz[hz] + padding);
        if (p + len > s.size()) break;
        frames.push_back(s.substr(p, len));
        p += len;
    }
    return frames;
}

std::string makeMpeg1Video(const std::string& dir, int width, int height, int rate, int frames, int gop) {
    const std::string out = dir + "/fixture.m1v";
    const std::string cmd = "ffmpeg -v error -y -f lavfi -i testsrc=size=" + std::to_string(width) + "x" +
                            std::to_string(height) + ":rate=" + std::to_string(rate) + " -frames:v " +
                            std::to_string(frames) + " -c:v mpeg1video -b:v 1150k -g " + std::to_string(gop) +
                            " -bf 0 -f mpeg1video '" + out + "'";
    if (kvtest::runCommand(cmd) != 0) return "";
    return kvtest::readWholeFile(out);
}

std::string makeLayer2Audio(const std::string& dir, int hz, int seconds, int kbps) {
    const std::string wav = dir + "/fixture.wav", mp2 = dir + "/fixture.mp2";
    if (kvtest::runCommand("ffmpeg -v error -y -f lavfi -i sine=frequency=440:sample_rate=" + std::to_string(hz) +
                           " -ac 2 -t " + std::to_string(seconds) + " -c:a pcm_s16le '" + wav + "'") != 0)
        return "";
    if (kvtest::runCommand("twolame --quiet -b " + std::to_string(kbps) + " '" + wav + "' '" + mp2 + "'") != 0)
        return "";
    return kvtest::readWholeFile(mp2);
}

}  // namespace standin
