#include "frame/pushed_input.h"

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "frame/config.h"
#include "frame/interface_state.h"
#include "frame/log.h"
#include "frame/output.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "kernels/kernels.h"
#include "platform/workers.h"

namespace {

// One direction of the hand-over. The caller writes the buffer only after
// taking "slot free", the input thread reads it only after taking "ready".
// The lock keeps the buffer alive while a caller copies into it: the input
// thread's clean-up takes it before freeing, and a caller that took the
// slot of a set that is gone meanwhile gets -6.
struct HandOver {
    std::mutex lock;
    uint8_t* block = nullptr;   // the allocation: `front` spare bytes, then the buffer
    uint8_t* buffer = nullptr;  // guarded by lock
    int64_t capacity = 0;       // guarded by lock
    int64_t front = 0;
    std::atomic<int> semId{-1};
    std::atomic<const uint8_t*> ready{nullptr};
    std::atomic<int64_t> readyBytes{0};
};

struct PushedInputState {
    HandOver video;
    HandOver audio;
};

PushedInputState g_input;

constexpr int kBitmapHeaderBytes = 40;

// A picture converts in up to this many bands of rows, each through a
// bitmap header of its own in the spare bytes before the hand-over buffer.
constexpr int kConvertBands = 4;

// `front` spare bytes come before the buffer of `bytes`.
int handOverInit(HandOver& h, int64_t bytes, int64_t front, const char* reporter) {
    uint8_t* block =
        bytes > 0 ? static_cast<uint8_t*>(std::calloc(static_cast<size_t>(front + bytes), 1)) : nullptr;
    if (block == nullptr) {
        errorMessage(reporter, "Could not allocate memory for data arrays.");
        return VELA_NO_MEMORY;
    }
    int id = semCreate(2);
    if (id < 0) {
        std::free(block);
        return id;
    }
    if (int rc = semSet(id, kHandOverFree, 1); rc != VELA_OK) {
        semRemove(id);
        std::free(block);
        return rc;
    }
    std::lock_guard<std::mutex> hold(h.lock);
    h.block = block;
    h.buffer = block + front;
    h.front = front;
    h.capacity = bytes;
    h.ready.store(nullptr);
    h.readyBytes.store(0);
    h.semId.store(id);
    return VELA_OK;
}

void handOverExit(HandOver& h) {
    std::lock_guard<std::mutex> hold(h.lock);
    const int id = h.semId.exchange(-1);
    semRemove(id);
    std::free(h.block);
    h.block = nullptr;
    h.buffer = nullptr;
    h.capacity = 0;
    h.front = 0;
    h.ready.store(nullptr);
    h.readyBytes.store(0);
}

// Waits for the slot, copies bytes of data into it and signals "ready".
int handOverPut(HandOver& h, const void* data, int64_t bytes, int milliseconds) {
    const int id = h.semId.load();
    if (id < 0) return VELA_IPC;
    int rc = semTryWait(id, kHandOverFree, 1, milliseconds);
    if (rc != VELA_OK) return rc == 1 ? 1 : VELA_IPC;
    {
        std::lock_guard<std::mutex> hold(h.lock);
        if (h.semId.load() != id || h.buffer == nullptr) return VELA_IPC;
        if (bytes < 0) bytes = h.capacity;  // a picture fills the whole slot
        if (bytes > h.capacity) {
            semUnlock(id, kHandOverFree, 1);
            return VELA_INVALID_ARGUMENT;
        }
        std::memcpy(h.buffer, data, static_cast<size_t>(bytes));
        h.readyBytes.store(bytes);
        h.ready.store(h.buffer);
    }
    return semUnlock(id, kHandOverReady, 1) == VELA_OK ? VELA_OK : VELA_IPC;
}

// Waits for data; false (stage ends) after the scheduler's wake-up at an abort.
int handOverTake(HandOver& h, const uint8_t** data, int64_t* bytes) {
    if (semWait(h.semId.load(), kHandOverReady, 1) != VELA_OK) return VELA_IPC;
    const uint8_t* p = h.ready.load();
    if (p == nullptr) return VELA_FINISHED;
    *data = p;
    *bytes = h.readyBytes.load();
    return VELA_OK;
}

int handOverRelease(HandOver& h) {
    h.ready.store(nullptr);
    return semUnlock(h.semId.load(), kHandOverFree, 1) == VELA_OK ? VELA_OK : VELA_IPC;
}

// Attaches the writer's next page of a ring: the page, or the stage result
// (1 aborted, -6 failed) in rc.
uint8_t* attachPage(int ring, int* rc) {
    void* page = shmemAttach(ring, 0);
    if (shmemAborted(page)) {
        *rc = VELA_FINISHED;
        return nullptr;
    }
    if (page == nullptr) {
        *rc = VELA_IPC;
        return nullptr;
    }
    *rc = VELA_OK;
    return static_cast<uint8_t*>(page);
}

int detachPage(int ring) {
    int rc = shmemDetach(ring, 0);
    return rc == 1 ? VELA_FINISHED : rc;
}

// ---- video ------------------------------------------------------------------

int inputVideoInit(void*) {
    const EngineConfig& c = *liveConfig();
    const int64_t bytes = static_cast<int64_t>(c.picture_width) * c.picture_height * 3 + kBitmapHeaderBytes;
    return handOverInit(g_input.video, bytes, kConvertBands * kBitmapHeaderBytes, "inputVideoInitData");
}

// The pushed picture must be what the configuration announced.
int checkBitmap(const BitmapInfoHeader& b, const EngineConfig& c) {
    const int64_t height = b.biHeight < 0 ? -static_cast<int64_t>(b.biHeight) : b.biHeight;
    if (b.biSize == kBitmapHeaderBytes && b.biWidth == c.picture_width && height == c.picture_height &&
        b.biBitCount == 24) {
        return VELA_OK;
    }
    errorMessage("inputVideoExec",
                 "Pushed picture does not match the configuration: header size %u, %d x %lld, %u bits "
                 "(expected 40, %d x %d, 24 bits).",
                 b.biSize, b.biWidth, static_cast<long long>(height), static_cast<unsigned>(b.biBitCount),
                 c.picture_width, c.picture_height);
    return VELA_INPUT_FILE;
}

int inputVideoExec(void*) {
    const EngineConfig& c = *liveConfig();
    if (c.grab_mode == 5) {
        errorMessage("inputVideoExec", "This module does not support cinema conversion.");
        return VELA_INVALID_VALUE;
    }
    const int ring = runIds()->ccir_image_ring;
    const FciRecord* plan = getFciList();
    const int records = plan == nullptr ? 0 : std::min(c.total_pictures, getFciCount());
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    const int32_t yw = c.picture_width * c.downsampling, yh = c.picture_height * c.downsampling;
    for (int i = 0; i < records; ++i) {
        if (dummyB && (fciFlags(plan[i]) & kFciB) != 0) continue;
        int rc;
        uint8_t* page = attachPage(ring, &rc);
        if (page == nullptr) return rc;
        const PictureHeader header{kPictureMagic, yw, yh, yw / 2, yh, 1};
        std::memcpy(page, &header, sizeof header);
        const uint8_t* data = nullptr;
        int64_t bytes = 0;
        if ((rc = handOverTake(g_input.video, &data, &bytes)) != VELA_OK) return rc;
        BitmapInfoHeader bitmap;
        std::memcpy(&bitmap, data, sizeof bitmap);
        if ((rc = checkBitmap(bitmap, c)) != VELA_OK) return rc;
        uint8_t* planes = page + sizeof(PictureHeader);
        Image y{1, yw, yh, planes};
        Image u{1, yw / 2, yh, planes + static_cast<int64_t>(yw) * yh};
        Image v{1, yw / 2, yh, planes + static_cast<int64_t>(yw) * yh + static_cast<int64_t>(yw / 2) * yh};
        convertRgbPictureInBands(data, g_input.video.block, static_cast<int>(g_input.video.front), &y, &u, &v);
        if ((rc = handOverRelease(g_input.video)) != VELA_OK) return rc;
        if ((rc = detachPage(ring)) != VELA_OK) return rc;
    }
    return VELA_FINISHED;
}

void inputVideoExit(void*) { handOverExit(g_input.video); }

// ---- audio ------------------------------------------------------------------

int audioBlockBytes(const EngineConfig& c) {
    return audioChannels(c.audio_mode_index) * audioSamplingFrequency(c.audio_sampling_index) * 2;
}

int inputAudioInit(void*) {
    return handOverInit(g_input.audio, audioBlockBytes(*liveConfig()), 0, "inputAudioInitData");
}

int inputAudioExec(void*) {
    const EngineConfig& c = *liveConfig();
    const int ring = runIds()->pcm_frame_ring;
    const int64_t frameBytes = static_cast<int64_t>(audioChannels(c.audio_mode_index)) *
                               audioSamplesPerFrame(c.audio_layer) * 2;
    const uint8_t* block = nullptr;  // next unread byte of the waiting block
    int64_t left = 0;                // its bytes not yet used
    for (int f = 0; f < c.audio_frame_count; ++f) {
        int rc;
        uint8_t* page = attachPage(ring, &rc);
        if (page == nullptr) return rc;
        int64_t filled = 0;
        while (filled < frameBytes) {
            if (left == 0) {
                if ((rc = handOverTake(g_input.audio, &block, &left)) != VELA_OK) return rc;
                if (left == 0) {  // an empty block carries nothing
                    if ((rc = handOverRelease(g_input.audio)) != VELA_OK) return rc;
                    continue;
                }
            }
            const int64_t n = std::min(left, frameBytes - filled);
            std::memcpy(page + filled, block, static_cast<size_t>(n));
            block += n;
            left -= n;
            filled += n;
            if (left == 0 && (rc = handOverRelease(g_input.audio)) != VELA_OK) return rc;
        }
        if ((rc = detachPage(ring)) != VELA_OK) return rc;
    }
    return VELA_FINISHED;
}

void inputAudioExit(void*) { handOverExit(g_input.audio); }

}  // namespace

void convertRgbPicture(const void* bitmap, Image* y, Image* u, Image* v) {
    const KernelSet& k = kernels();
    const ConvertRgbFn convert = interfaceState().colorMode.load() == 0 ? k.convertRgb24ToYuv422
                                                                         : k.convertRgb24ToYuv422Mode1;
    convert(bitmap, y, u, v, liveConfig());
}

// Band b goes through a copy of the picture's header in spare slot b, whose
// height is the band's and whose header size reaches the band's first row in
// memory: to the kernel a bitmap of its own. Rows convert independently, so
// the planes are those of one whole conversion.
void convertRgbPictureInBands(const uint8_t* bitmap, uint8_t* spare, int spareBytes, Image* y, Image* u, Image* v) {
    BitmapInfoHeader b;
    std::memcpy(&b, bitmap, sizeof b);
    const int height = y->height, width = y->width;
    const int64_t bitmapHeight = b.biHeight < 0 ? -static_cast<int64_t>(b.biHeight) : b.biHeight;
    const int room = std::min(kConvertBands, spareBytes / kBitmapHeaderBytes);
    const int bands = room < 1 ? 1 : std::clamp(height / 96, 1, room);
    if (bands <= 1 || spare == nullptr || b.biWidth != width || bitmapHeight != height || (width & 1) != 0) {
        convertRgbPicture(bitmap, y, u, v);
        return;
    }
    const KernelSet& k = kernels();
    const ConvertRgbFn convert = interfaceState().colorMode.load() == 0 ? k.convertRgb24ToYuv422
                                                                         : k.convertRgb24ToYuv422Mode1;
    const EngineConfig* config = liveConfig();
    const bool bottomUp = b.biHeight > 0;
    const uint8_t* pixels = bitmap + b.biSize;
    const ptrdiff_t rowBytes = static_cast<ptrdiff_t>(width) * 3;
    vplat::parallelFor(bands, bands, [&](int first, int last) {
        for (int band = first; band < last; ++band) {
            const int j0 = band * height / bands, j1 = (band + 1) * height / bands;
            const int rows = j1 - j0;
            if (rows <= 0) continue;
            // Picture rows [j0, j1) of a bottom-up bitmap are its memory rows
            // [height - j1, height - j0).
            const uint8_t* start = pixels + (bottomUp ? height - j1 : j0) * rowBytes;
            uint8_t* slot = spare + band * kBitmapHeaderBytes;
            BitmapInfoHeader h = b;
            h.biSize = static_cast<uint32_t>(start - slot);
            h.biHeight = bottomUp ? rows : -rows;
            std::memcpy(slot, &h, sizeof h);
            Image by{1, width, rows, imageBytes(y) + static_cast<ptrdiff_t>(j0) * y->width};
            Image bu{1, u->width, rows, imageBytes(u) + static_cast<ptrdiff_t>(j0) * u->width};
            Image bv{1, v->width, rows, imageBytes(v) + static_cast<ptrdiff_t>(j0) * v->width};
            convert(slot, &by, &bu, &bv, config);
        }
    });
}

void setColorMode(int mode) { interfaceState().colorMode.store(mode); }

int putVideoData(void* const* picture, int milliseconds) {
    return handOverPut(g_input.video, *picture, -1, milliseconds);
}

int putAudioData(void* const* block, int bytes, int milliseconds) {
    if (bytes < 0) return VELA_INVALID_ARGUMENT;
    if (bytes == 0) return VELA_OK;
    return handOverPut(g_input.audio, *block, bytes, milliseconds);
}

int inputVideoSemId() { return g_input.video.semId.load(); }
int inputAudioSemId() { return g_input.audio.semId.load(); }

void inputVideoThread(void*) {
    const StageFunctions f{inputVideoInit, inputVideoExec, inputVideoExit};
    runStage(kProcessInput, f, nullptr);
}

void inputAudioThread(void*) {
    const StageFunctions f{inputAudioInit, inputAudioExec, inputAudioExit};
    runStage(kProcessAudioInput, f, nullptr);
}
