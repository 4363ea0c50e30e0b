// Runs a file input stage against real page rings and a real coding plan,
// without the rest of the pipeline: the test reads the 4:2:2 pages (and the
// PCM picture pages) as the next party would.
#pragma once
#include <gtest/gtest.h>

#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "frame/config.h"
#include "frame/image.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "support/testutil.h"

namespace inputtest {

// A small configuration that the file inputs accept.
inline EngineConfig smallConfig(int width = 64, int height = 48) {
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.picture_width = width;
    c.picture_height = height;
    c.gop_size = 12;
    c.gop_n = 12;
    c.gop_m = 3;
    c.frame_rate_code = 5;
    std::strcpy(c.video_output_file, "out.m1v");
    return c;
}

// One picture page as the reader saw it.
struct Page {
    PictureHeader header;
    std::vector<uint8_t> y, u, v;
};

struct Planes {
    std::vector<uint8_t> y, u, v;
};

class InputHarness {
public:
    // Makes cfg the live block, plans `pictures` pictures and creates the
    // 4:2:2 ring (when video is produced) and the PCM picture ring (when
    // audio is).
    // With events, the plan is theirs (through the caller's list).
    InputHarness(const EngineConfig& cfg, int pictures, const std::vector<TimecodeEvent>& events = {}) {
        saved_ = *liveConfig();
        savedIds_ = *runIds();
        *liveConfig() = cfg;
        EngineConfig* c = liveConfig();
        c->total_pictures = pictures;
        if (events.empty()) {
            tc_ = setDefaultTimecode(pictures, *c);
        } else {
            EXPECT_EQ(storeEventList(events.data(), static_cast<int>(events.size())), 0);
            tc_ = setTimecode(c);
        }
        EXPECT_GE(tc_, 0);
        runIds()->timecode_buffer_id = tc_;
        RingSpec t[kRunRingCount];
        EXPECT_EQ(runRingTable(c, RingInputs{getFrameRate(c->frame_rate_code), getMaxGopLength()}, t), 0);
        if (t[kRingCcirImage].present) {
            runIds()->ccir_image_ring = shmemCreate(t[kRingCcirImage].name, t[kRingCcirImage].page_bytes,
                                                    t[kRingCcirImage].slots, 2);
        }
        if (t[kRingPcmPicture].present) {
            runIds()->pcm_picture_ring = shmemCreate(t[kRingPcmPicture].name, t[kRingPcmPicture].page_bytes,
                                                     t[kRingPcmPicture].slots, 2);
            runIds()->pcm_frame_ring = shmemCreate(t[kRingPcmFrame].name, t[kRingPcmFrame].page_bytes,
                                                   t[kRingPcmFrame].slots, 2);
        }
    }
    ~InputHarness() {
        join();
        for (int id : {runIds()->ccir_image_ring, runIds()->pcm_picture_ring, runIds()->pcm_frame_ring}) {
            shmemDelete(id);
        }
        clearShmemLookup();
        deleteTimecodeBuffer();
        *liveConfig() = saved_;
        *runIds() = savedIds_;
    }

    // Starts the stage (set-up, the step until it is done, clean-up) on its
    // own thread; result() waits for it.
    void start(int (*setup)(void*), int (*step)(void*), void (*cleanup)(void*)) {
        thread_ = std::thread([=, this] {
            int rc = setup != nullptr ? setup(nullptr) : 0;
            while (rc == 0) rc = step(nullptr);
            if (cleanup != nullptr) cleanup(nullptr);
            rc_ = rc;
        });
    }
    int result() {
        join();
        return rc_;
    }
    // Aborts every ring, so that a stage waiting for a page ends.
    void abortRings() {
        for (int id : {runIds()->ccir_image_ring, runIds()->pcm_picture_ring, runIds()->pcm_frame_ring}) {
            shmemAbort(id);
        }
    }

    // The next picture page (false when the ring was aborted).
    bool readPage(Page* out) {
        const int ring = runIds()->ccir_image_ring;
        void* page = shmemAttach(ring, 1);
        if (page == nullptr || shmemAborted(page)) return false;
        std::memcpy(&out->header, page, sizeof out->header);
        const uint8_t* p = static_cast<const uint8_t*>(page) + sizeof(PictureHeader);
        const size_t ys = static_cast<size_t>(out->header.y_width) * out->header.y_height;
        const size_t cs = static_cast<size_t>(out->header.chroma_width) * out->header.chroma_height;
        out->y.assign(p, p + ys);
        out->u.assign(p + ys, p + ys + cs);
        out->v.assign(p + ys + cs, p + ys + 2 * cs);
        return shmemDetach(ring, 1) == 0;
    }
    // The next PCM picture page's samples (false when aborted).
    bool readPcmPage(std::string* samples) {
        const int ring = runIds()->pcm_picture_ring;
        void* page = shmemAttach(ring, 1);
        if (page == nullptr || shmemAborted(page)) return false;
        int32_t count = 0;
        std::memcpy(&count, page, 4);
        samples->assign(static_cast<const char*>(page) + 4, static_cast<size_t>(count));
        return shmemDetach(ring, 1) == 0;
    }

private:
    void join() {
        if (thread_.joinable()) thread_.join();
    }
    EngineConfig saved_;
    RunIds savedIds_;
    int tc_ = -1;
    std::thread thread_;
    int rc_ = 0;
};

// The planes the input stages make of a picture of 24-bit pixels given top
// row first in red, green, blue order, through the same conversion kernel.
Planes convertRgbPicture(const std::vector<uint8_t>& rgb, int width, int height);
// PSNR of two equal-sized byte planes (99 when equal).
double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b);
// Raw RGB frames of a clip decoded by ffmpeg with the given filters.
std::vector<std::vector<uint8_t>> decodeRgbFrames(const std::string& input, const std::string& filters, int frames,
                                                  int width, int height, const std::string& inputOptions = "");

}  // namespace inputtest
