#include "frame/output.h"
#include "audio/audio_rates.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <vector>

#include "frame/config.h"
#include "frame/file.h"
#include "frame/hooks.h"
#include "frame/interface_state.h"
#include "frame/log.h"
#include "frame/mux_interface.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "mux/mux.h"

namespace {

struct OutputState {
    int video = kInvalidFile;
    int audio = kInvalidFile;
    int system = kInvalidFile;
    int intraList = kInvalidFile;
    int vbvList = kInvalidFile;
    int64_t intraOffset = 0;  // byte position of the next GOP in the video stream
    std::atomic<const Multiplexers*> mux{nullptr};
};

OutputState g_out;

int mpeg1Step(const MuxStep& m) {
    return mpeg1Encoder(m.video, m.videoBytes, m.audio, m.audioBytes, m.lastGop, m.lastAudio, m.systemFile,
                        m.nextVideo, m.vcd, m.audioNullByte);
}

int mpeg2Step(const MuxStep& m) {
    return ps_enc(m.video, m.videoBytes, m.audio, m.audioBytes, m.lastGop, m.lastAudio, m.systemFile, m.nextVideo);
}

const Multiplexers kBuiltMultiplexers{resetMultiplexers, mpeg1Step, mpeg2Step};

int openOne(int* handle, const char* name, const char* opener, int failure) {
    *handle = openFile(name, kFileWrite);
    if (*handle == kInvalidFile) {
        errorMessage(opener, "Could not open output file \"%s\".", name);
        return failure;
    }
    return VELA_OK;
}

int writeStream(int handle, const void* data, int64_t bytes, const char* who) {
    if (handle == kInvalidFile) {
        errorMessage(who, "There is no opened output file.");
        return VELA_OUTPUT_STREAM;
    }
    const int64_t written = writeFile(handle, data, bytes);
    if (written != bytes) {
        errorMessage(who, "Could not write to output file (%d of %d bytes written).",
                     static_cast<int>(written < 0 ? 0 : written), static_cast<int>(bytes));
        return VELA_FILE_IO;
    }
    return VELA_OK;
}

// The next page of a stream ring as its reader: the page, or null with rc
// 1 (ring aborted, the stage ends as finished) or -6.
const uint8_t* attachStream(int ring, int* rc) {
    void* page = shmemAttach(ring, 1);
    if (shmemAborted(page)) {
        *rc = VELA_FINISHED;
        return nullptr;
    }
    if (page == nullptr) {
        *rc = VELA_IPC;
        return nullptr;
    }
    *rc = VELA_OK;
    return static_cast<const uint8_t*>(page);
}

int detachStream(int ring) {
    int rc = shmemDetach(ring, 1);
    return rc == 1 ? VELA_FINISHED : rc;
}

struct Durations {
    double picture = 0.0;  // seconds per picture
    double frame = 0.0;    // seconds per audio frame
    int wholeRate = 0;
};

Durations durations(const EngineConfig& c) {
    Durations d;
    const double rate = getFrameRate(c.frame_rate_code);
    if (rate > 0.0) {
        d.picture = 1.0 / rate;
        d.wholeRate = static_cast<int>(std::lround(rate));
    }
    const int freq = audioSamplingFrequency(c.audio_sampling_index);
    if (freq > 0) d.frame = static_cast<double>(audioSamplesPerFrame(c.audio_layer)) / freq;
    return d;
}

// Walks the plan GOP by GOP.
struct PlanCursor {
    const FciRecord* at;
    const FciRecord* end;
    int gopPictures() const { return at < end ? fciGopPictures(*at) : 0; }
    // The first picture after the GOP in display order.
    int nextDisplayFrame() const {
        int first = fciDisplayNumber(*at);
        if (at + 1 < end && gopPictures() > 1) first = std::min(first, fciDisplayNumber(at[1]));
        return first + gopPictures();
    }
    void advance() { at += std::max(1, gopPictures()); }
};

PlanCursor planStart() {
    const FciRecord* fci = getFciList();
    return PlanCursor{fci, fci == nullptr ? nullptr : fci + getFciCount()};
}

// The VBV and intra list lines of one GOP page, then the GOP into the video file.
int listGop(const VideoStreamPage& page, const uint8_t* bytes, const PlanCursor& plan, bool toVideoFile) {
    int rc = VELA_OK;
    if (g_out.vbvList != kInvalidFile && plan.at < plan.end) {
        rc = writeVbvList(plan.nextDisplayFrame(), page.vbv_end);
        if (rc != VELA_OK) return rc;
    }
    if (g_out.intraList != kInvalidFile) {
        if ((rc = writeIntraList(bytes, page.bytes, plan.at)) != VELA_OK) return rc;
    }
    if (toVideoFile) rc = writeVideoStream(bytes, page.bytes);
    return rc;
}

VideoStreamPage videoHead(const uint8_t* page) {
    VideoStreamPage h;
    std::memcpy(&h, page, sizeof h);
    if (h.bytes < 0) h.bytes = 0;
    return h;
}

int32_t audioHead(const uint8_t* page) {
    int32_t n;
    std::memcpy(&n, page, sizeof n);
    return n < 0 ? 0 : n;
}

int outputSetup(void*) { return openOutputStreams(); }

int outputStep(void*) {
    return nameIsSet(liveConfig()->system_output_file) ? systemExecMux() : systemExecAV();
}

void outputCleanup(void*) {
    if (nameIsSet(liveConfig()->video_output_file) && g_out.video != kInvalidFile) {
        static const uint8_t kSequenceEnd[4] = {0x00, 0x00, 0x01, 0xB7};
        writeVideoStream(kSequenceEnd, sizeof kSequenceEnd);
    }
    closeOutputStreams();
}

}  // namespace

int audioSamplesPerFrame(int layer) { return layer == 1 ? 384 : 1152; }

int audioBitrate(int layer, int index) {
    if (layer < 1 || layer > 3 || index < 0 || index > 14) return 0;
    return kAudioBitrateKbps[layer - 1][index] * 1000;
}

int audioSamplingFrequency(int index) {
    return index >= 0 && index <= 2 ? kAudioSamplingHz[index] : 0;
}

int audioChannels(int modeIndex) { return modeIndex == 3 ? 1 : 2; }

const Multiplexers& multiplexers() {
    const Multiplexers* m = g_out.mux.load();
    return m != nullptr ? *m : kBuiltMultiplexers;
}

void setMultiplexers(const Multiplexers* table) { g_out.mux.store(table); }

int openOutputStreams() {
    const EngineConfig& c = *liveConfig();
    if (multiplexers().reset != nullptr) multiplexers().reset();
    g_out.intraOffset = 0;
    int rc;
    if (nameIsSet(c.video_output_file) &&
        (rc = openOne(&g_out.video, c.video_output_file, "openVideoStream", VELA_OUTPUT_STREAM)) != VELA_OK)
        return rc;
    // The lists describe the video stream, whether it is written as its own
    // file or inside the system stream: their offsets count the bytes of the
    // video elementary stream either way.
    if (nameIsSet(c.video_output_file) || nameIsSet(c.system_output_file)) {
        if (nameIsSet(c.intra_file) &&
            (rc = openOne(&g_out.intraList, c.intra_file, "openIntraList", VELA_FILE_IO)) != VELA_OK)
            return rc;
        if (nameIsSet(c.vbv_list_file)) {
            if ((rc = openOne(&g_out.vbvList, c.vbv_list_file, "openVbvList", VELA_FILE_IO)) != VELA_OK) return rc;
            if ((rc = writeVbvList(0, c.vbv_buffer_start)) != VELA_OK) return rc;
        }
    }
    if (nameIsSet(c.audio_output_file) &&
        (rc = openOne(&g_out.audio, c.audio_output_file, "openAudioStream", VELA_OUTPUT_STREAM)) != VELA_OK)
        return rc;
    if (nameIsSet(c.system_output_file) &&
        (rc = openOne(&g_out.system, c.system_output_file, "openSystemStream", VELA_OUTPUT_STREAM)) != VELA_OK)
        return rc;
    return VELA_OK;
}

void closeOutputStreams() {
    for (int* h : {&g_out.video, &g_out.audio, &g_out.system, &g_out.intraList, &g_out.vbvList}) {
        closeFile(*h);
        *h = kInvalidFile;
    }
}

int writeVideoStream(const void* data, int64_t bytes) {
    return writeStream(g_out.video, data, bytes, "writeVideoStream");
}

int writeAudioStream(const void* data, int64_t bytes) {
    return writeStream(g_out.audio, data, bytes, "writeAudioStream");
}

int writeIntraList(const uint8_t* data, int64_t bytes, const FciRecord* plan) {
    if (g_out.intraList == kInvalidFile) return VELA_OK;
    const FciRecord* end = getFciList() == nullptr ? plan : getFciList() + getFciCount();
    const FciRecord* current = plan;
    char line[64];
    auto put = [&](char kind, int64_t at) {
        std::snprintf(line, sizeof line, "%c %ld\n", kind, static_cast<long>(g_out.intraOffset + at));
        if (writeText(g_out.intraList, line) < textLength(line)) {
            errorMessage("writeIntraList", "Could not write to output file.");
            return VELA_FILE_IO;
        }
        return VELA_OK;
    };
    for (int64_t p = 0; p + 4 <= bytes; ++p) {
        if (data[p] != 0 || data[p + 1] != 0 || data[p + 2] != 1) continue;
        int rc = VELA_OK;
        if (data[p + 3] == 0x00) {
            const int type = p + 5 < bytes ? (data[p + 5] >> 3) & 7 : 0;
            if (type == 1) rc = put('I', p);
            if (rc == VELA_OK && current != nullptr && current < end && (fciFlags(*current) & kFciPause) != 0)
                rc = put('P', p);
            if (current != nullptr && current < end) ++current;
        } else if (data[p + 3] == 0xB3) {
            if (current != nullptr && current < end && (fciFlags(*current) & kFciEntryPoint) != 0) rc = put('E', p);
        }
        if (rc != VELA_OK) return rc;
    }
    if (bytes > 0) g_out.intraOffset += bytes;
    return VELA_OK;
}

int writeVbvList(int frame, int32_t fullness) {
    if (g_out.vbvList == kInvalidFile) return VELA_OK;
    const EngineConfig& c = *liveConfig();
    const double rate = getFrameRate(c.frame_rate_code);
    const int wholeRate = rate > 0.0 ? static_cast<int>(std::lround(rate)) : 30;
    int h = 0, m = 0, s = 0, f = 0;
    frameToTimecode(frame, wholeRate, c.drop_frame_flag, &h, &m, &s, &f);
    char line[64];
    std::snprintf(line, sizeof line, "%02d:%02d:%02d:%02d %12d\n", h, m, s, f, fullness);
    if (writeText(g_out.vbvList, line) < textLength(line)) {
        errorMessage("writeVbvList", "Could not write to output file.");
        return VELA_FILE_IO;
    }
    return VELA_OK;
}

void resetProgress(double totalSeconds) {
    InterfaceState& st = interfaceState();
    st.secondsDone.store(0.0);
    st.secondsTotal.store(totalSeconds);
}

void setProgress(double seconds) {
    if (seconds < 0.0) {
        warningMessage("setProgress", "Ignoring negative value %f.", seconds);
        return;
    }
    InterfaceState& st = interfaceState();
    if (seconds > st.secondsDone.load()) st.secondsDone.store(seconds);
    if (VelaProgressCallback cb = callerHooks().onProgress.load()) cb(st.secondsDone.load());
}

int systemExecAV() {
    const EngineConfig& c = *liveConfig();
    const RunIds& ids = *runIds();
    const bool video = nameIsSet(c.video_output_file), audio = nameIsSet(c.audio_output_file);
    const ShmemHeader* videoRing = nullptr;
    if (video && (videoRing = shmemReadHeader(ids.video_stream_ring)) == nullptr) return VELA_IPC;
    // The plan may hold fewer pictures than the input (cinema conversion).
    const int coded = codedPictureCount(c);
    int picturesLeft = video ? coded : 0;
    int framesLeft = audio ? c.audio_frame_count : 0;
    const Durations d = durations(c);
    InterfaceState& st = interfaceState();
    st.videoGops.store(0);
    st.audioFrames.store(0);
    resetProgress(d.picture * coded);
    PlanCursor plan = planStart();
    double videoTime = 0.0, audioTime = 0.0;
    while (picturesLeft >= 1 || framesLeft >= 1) {
        const bool inHand = picturesLeft >= 1 && (framesLeft < 1 || shmemLoad(videoRing->taken) >
                                                                         shmemLoad(videoRing->released));
        if (inHand) {
            int rc;
            const uint8_t* page = attachStream(ids.video_stream_ring, &rc);
            if (page == nullptr) return rc;
            const VideoStreamPage head = videoHead(page);
            if ((rc = listGop(head, page + sizeof head, plan, true)) != VELA_OK) return rc;
            if ((rc = detachStream(ids.video_stream_ring)) != VELA_OK) return rc;
            const int gop = std::max(1, plan.gopPictures());
            videoTime += gop * d.picture;
            setProgress(videoTime);
            picturesLeft -= gop;
            plan.advance();
            st.videoGops.fetch_add(1);
        }
        if (framesLeft >= 1) {
            int rc;
            const uint8_t* page = attachStream(ids.audio_stream_ring, &rc);
            if (page == nullptr) return rc;
            if ((rc = writeAudioStream(page + sizeof(AudioStreamPage), audioHead(page))) != VELA_OK) return rc;
            if ((rc = detachStream(ids.audio_stream_ring)) != VELA_OK) return rc;
            audioTime += d.frame;
            setProgress(audioTime);
            framesLeft -= 1;
            st.audioFrames.fetch_add(1);
        }
    }
    return VELA_FINISHED;
}

// The multiplexer takes both streams page by page. Each call gets the GOP
// and the audio frame held; when it asks for video the GOP is released and
// the next one attached with the same audio frame still held, otherwise the
// audio frame is released and the next one attached (after the last, the
// last is offered again). The first call with both last flags set finishes
// the stream. When a ring is aborted the stream ends at what the
// multiplexer has been handed: each stream it asks for next gets an empty
// last page, so that it writes out what it holds (whole GOPs and audio
// frames) in whole packets with the end codes.
int systemExecMux() {
    const EngineConfig& c = *liveConfig();
    const RunIds& ids = *runIds();
    const Multiplexers& mux = multiplexers();
    auto multiplex = c.mpeg_standard == 2 ? mux.mpeg2 : mux.mpeg1;
    if (multiplex == nullptr) {
        errorMessage("systemExecMux", "No multiplexer for MPEG standard %d in this build.", c.mpeg_standard);
        return VELA_INVALID_ARGUMENT;
    }
    int picturesLeft = codedPictureCount(c);
    int framesLeft = c.audio_frame_count;
    const Durations d = durations(c);
    InterfaceState& st = interfaceState();
    st.videoGops.store(0);
    st.audioFrames.store(0);
    st.systemGops.store(0);
    resetProgress(d.picture * picturesLeft);
    PlanCursor plan = planStart();
    double videoTime = 0.0, audioTime = 0.0;
    int nextVideo = 1;
    bool held = false;               // an audio page is attached
    std::vector<uint8_t> audioFrame;  // its bytes (the last frame once none is held)
    const bool audioFile = nameIsSet(c.audio_output_file);
    const bool videoFile = nameIsSet(c.video_output_file);
    int rc;
    bool started = false;   // the multiplexer has been called
    bool finished = false;  // it has been called with both last flags
    // A result of 1 from a ring is its abort: the stream ends there.
    auto ended = [&](int result) -> int {
        if (result != VELA_FINISHED || !started || finished) return result;
        bool videoEnded = false, audioEnded = false;
        for (int call = 0; call < 3 && !(videoEnded && audioEnded); ++call) {
            const bool video = nextVideo != 0;
            (video ? videoEnded : audioEnded) = true;
            const bool withAudio = video && !audioFrame.empty();
            MuxStep step{nullptr,
                         0,
                         withAudio ? audioFrame.data() : nullptr,
                         withAudio ? static_cast<int32_t>(audioFrame.size()) : 0,
                         1,
                         1,
                         g_out.system,
                         &nextVideo,
                         st.vcdFlag.load(),
                         st.audioNullByte.load()};
            if (int r = multiplex(step); r != VELA_OK) return r;
        }
        return VELA_FINISHED;
    };
    auto nextAudio = [&]() -> int {
        const uint8_t* page = attachStream(ids.audio_stream_ring, &rc);
        if (page == nullptr) return rc;
        framesLeft -= 1;
        held = true;
        const int32_t n = audioHead(page);
        audioFrame.assign(page + sizeof(AudioStreamPage), page + sizeof(AudioStreamPage) + n);
        if (audioFile && (rc = writeAudioStream(audioFrame.data(), n)) != VELA_OK) return rc;
        st.audioFrames.fetch_add(1);
        return VELA_OK;
    };
    if (framesLeft >= 1 && (rc = nextAudio()) != VELA_OK) return rc;
    while (picturesLeft >= 1 && !finished) {
        const uint8_t* page = attachStream(ids.video_stream_ring, &rc);
        if (page == nullptr) return ended(rc);
        const VideoStreamPage head = videoHead(page);
        const uint8_t* gopBytes = page + sizeof head;
        if ((rc = listGop(head, gopBytes, plan, videoFile)) != VELA_OK) return rc;
        const int gop = std::max(1, plan.gopPictures());
        picturesLeft -= gop;
        plan.advance();
        videoTime += gop * d.picture;
        for (;;) {
            const int lastGop = picturesLeft < 1, lastAudio = framesLeft < 1;
            MuxStep step{gopBytes,
                         head.bytes,
                         audioFrame.empty() ? nullptr : audioFrame.data(),
                         static_cast<int32_t>(audioFrame.size()),
                         lastGop,
                         lastAudio,
                         g_out.system,
                         &nextVideo,
                         st.vcdFlag.load(),
                         st.audioNullByte.load()};
            started = true;
            if ((rc = multiplex(step)) != VELA_OK) return rc;
            if (lastGop && lastAudio) {
                finished = true;
                break;
            }
            // Past the last GOP only audio is left to hand over.
            if (nextVideo && !lastGop) break;
            if (held) {
                if ((rc = detachStream(ids.audio_stream_ring)) != VELA_OK) return ended(rc);
                held = false;
                audioTime += d.frame;
                setProgress(audioTime);
            }
            if (framesLeft >= 1 && (rc = nextAudio()) != VELA_OK) return ended(rc);
        }
        if ((rc = detachStream(ids.video_stream_ring)) != VELA_OK) return ended(rc);
        setProgress(videoTime);
        st.videoGops.fetch_add(1);
        st.systemGops.fetch_add(1);
    }
    if (held && (rc = detachStream(ids.audio_stream_ring)) != VELA_OK) return ended(rc);
    st.vcdFlag.store(0);
    st.audioNullByte.store(0);
    return VELA_FINISHED;
}

void systemThread(void*) {
    const StageFunctions f{outputSetup, outputStep, outputCleanup};
    runStage(kProcessOutput, f, nullptr);
}
