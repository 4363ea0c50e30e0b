/*
 * Walks the plan in display order and turns each input page into a coding picture page and a
 * vector page. preprocRun builds a luma pyramid and searches it against the previous picture's
 * where the configuration needs vectors, derives the filter mask, then hands the conversion to a
 * helper thread. While that conversion runs, the loop already searches the next picture; publish
 * waits for the helper before any output page changes hands. Pictures alternate between two slots
 * of g_pre, so the previous page and pyramid stay readable. preprocInit must succeed before
 * preprocRun.
 */
#include "analysis/preproc_stage.h"

#include <algorithm>
#include <cstring>

#include "analysis/convert.h"
#include "analysis/filtermask.h"
#include "analysis/hme.h"
#include "analysis/noise.h"
#include "frame/config.h"
#include "frame/log.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "platform/workers.h"
#include "VelaMpeg.h"

namespace {

// The images own no samples: their data pointers lead into a ring page, so a view is usable only
// while that page is attached.
struct PlaneViews {
    Image y, u, v;
};

struct PreprocState {
    PlaneViews input[2];  // current and previous input page, by parity
    PlaneViews output;
    Vector* vectorPage = nullptr;
    Vector* vectors = nullptr;  // the search's field, until the page is attached
    Image* quarter[2] = {};
    Image* half[2] = {};
    Image* mask = nullptr;
    // Flipped at the start of each picture: from the initial 0, the first picture lands in slot 1
    // and the second in slot 0.
    int parity = 0;
};

PreprocState g_pre;

// Views of the three planes of a picture page.
PlaneViews pageViews(uint8_t* page) {
    PictureHeader h;
    std::memcpy(&h, page, sizeof h);
    const uint8_t type = static_cast<uint8_t>(h.data_storage_type);
    PlaneViews p;
    uint8_t* y = page + sizeof(PictureHeader);
    // The storage type doubles as bytes per sample. In a 720 by 576 page of type 1, U starts
    // 414720 bytes after Y, and V another 207360 bytes on when chroma is 360 by 576.
    uint8_t* u = y + static_cast<int64_t>(h.y_width) * h.y_height * type;
    uint8_t* v = u + static_cast<int64_t>(h.chroma_width) * h.chroma_height * type;
    p.y = Image{type, h.y_width, h.y_height, y};
    p.u = Image{type, h.chroma_width, h.chroma_height, u};
    p.v = Image{type, h.chroma_width, h.chroma_height, v};
    return p;
}

// 0 with *page set, 1 for an aborted ring, -6 for a failed attach.
int attachOne(int ring, int party, uint8_t** page) {
    void* p = shmemAttach(ring, party);
    if (shmemAborted(p)) return VELA_FINISHED;
    if (p == nullptr) return VELA_IPC;
    *page = static_cast<uint8_t*>(p);
    return VELA_OK;
}

int attachInput(PlaneViews* input) {
    uint8_t* in = nullptr;
    const int rc = attachOne(runIds()->ccir_image_ring, 1, &in);
    if (rc == VELA_OK) *input = pageViews(in);
    return rc;
}

// The converted picture's page and the vector page, with their headers.
int attachOutputs() {
    const EngineConfig& c = *liveConfig();
    const RunIds& ids = *runIds();
    uint8_t* out = nullptr;
    uint8_t* vec = nullptr;
    int rc;
    if ((rc = attachOne(ids.sif_image_ring, 0, &out)) != VELA_OK) return rc;
    const PictureHeader h{kPictureMagic, c.picture_width, c.picture_height, c.picture_width / 2,
                          c.picture_height / 2, 1};
    // The header has to be in the page before pageViews runs, which reads the plane sizes and
    // offsets back from it.
    std::memcpy(out, &h, sizeof h);
    g_pre.output = pageViews(out);
    if ((rc = attachOne(ids.ccir_vector_ring, 0, &vec)) != VELA_OK) return rc;
    // Taking the header from the private field gives the page the same dimensions, so the elements
    // can later be copied across in one block.
    const VectorFieldHeader vh = fieldHeader(g_pre.vectors);
    std::memcpy(vec, &vh, sizeof vh);
    g_pre.vectorPage = reinterpret_cast<Vector*>(vec);
    return VELA_OK;
}

// Releases the pages in the reverse order of attachOutputs. If the first detach fails, its code is
// returned and the second is not tried.
int preprocDetachOutputs() {
    const RunIds& ids = *runIds();
    int rc = shmemDetach(ids.ccir_vector_ring, 0);
    if (rc != 0) return rc;
    return shmemDetach(ids.sif_image_ring, 0);
}

int detachCcirImageReader() { return shmemDetach(runIds()->ccir_image_ring, 1); }

// Bit 0x2 is tested first, so a low_quality with both bits set takes the unfiltered pyramid.
int buildPyramid(const EngineConfig& c, const Image* y, Image* quarter, Image* half) {
    if (c.low_quality & 0x2) return hierimagesNoFilter(y, quarter, half, c.grab_mode);
    if (c.low_quality & 0x1) return buildPyramidBinomial(y, quarter, half, c.grab_mode);
    return buildPyramidHalfband(y, quarter, half, c.grab_mode);
}

int preprocStep(void*) { return preprocRun(); }
int preprocSetup(void*) { return preprocInit(); }
// Undoes preprocInit from its last step to its first; the noise buffers are released only when the
// configuration enabled them.
void preprocCleanup(void*) {
    const bool noise = liveConfig()->noise_reduction != 0;
    preprocFree();
    freeFilterMask();
    if (noise) freeNoiseReduction();
    freeAdaptSerial();
    freeHME();
    freeHierImages();
}

}  // namespace

void preprocThread(void*) {
    const StageFunctions f{preprocSetup, preprocStep, preprocCleanup};
    runStage(kProcessPreprocessing, f, nullptr);
}

int preprocInit() {
    const EngineConfig& c = *liveConfig();
    // The search works at input size: a downsampling of 2 and a coding size of 352 by 288 give 704
    // by 576.
    const int w = c.downsampling * c.picture_width, h = c.downsampling * c.picture_height;
    int rc;
    if ((rc = hierimages()) != 0) return rc;
    if ((rc = initHME(w, h)) != 0) return rc;
    if ((rc = startAdaptSerial()) != 0) return rc;
    if (c.noise_reduction != 0 && (rc = initNoiseReduction()) != 0) return rc;
    return preprocExec(w, h);
}

// Overwrites the state without freeing what it held, so buffers of an earlier run must go through
// preprocFree first. On failure, whatever was already created stays in g_pre for preprocFree.
int preprocExec(int width, int height) {
    g_pre = PreprocState{};
    for (int i = 0; i < 2; ++i) {
        // Sizes are cut down to multiples of 16, and screateimage takes the height first. An input
        // of 720 by 576 gives a quarter image of 176 by 144 (180 is cut) and a half image of 352
        // by 288.
        g_pre.quarter[i] = screateimage((height / 4) / 16 * 16, (width / 4) / 16 * 16, 1);
        g_pre.half[i] = screateimage((height / 2) / 16 * 16, (width / 2) / 16 * 16, 1);
        if (g_pre.quarter[i] == nullptr || g_pre.half[i] == nullptr) {
            errorMessage("preprocExec", "Could not allocate memory for hierarchical image buffers.");
            return VELA_NO_MEMORY;
        }
        std::memset(g_pre.quarter[i]->data, 0,
                    static_cast<size_t>(g_pre.quarter[i]->width) * static_cast<size_t>(g_pre.quarter[i]->height));
    }
    g_pre.vectors = createvector(width / 16, height / 16, 1);
    if (g_pre.vectors == nullptr) {
        errorMessage("preprocExec", "Could not allocate memory for the vector field.");
        return VELA_NO_MEMORY;
    }
    g_pre.mask = screateimage(height / 4, width / 4, 1);
    if (g_pre.mask == nullptr) {
        errorMessage("preprocExec", "Could not allocate memory for filter mask buffer.");
        return VELA_NO_MEMORY;
    }
    return VELA_OK;
}

int preprocRun() {
    const EngineConfig& c = *liveConfig();
    FciRecord* plan = getFciList();
    const int count = plan == nullptr ? 0 : std::min(c.total_pictures, getFciCount());
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    // Without a filter and with gop_n equal to gop_m, pyramid and search are both skipped and the
    // pages carry zero vectors.
    const bool search = c.filter_mode != 0 || c.gop_n != c.gop_m;
    int lastReference = -1;
    int processed = 0;
    int rc;
    // A picture's conversion (and noise reduction) runs on the helpers
    // while the pyramid and the vector search of the next one run here;
    // its pages go out when it is done, before the next picture's pages
    // are attached.
    int converted = VELA_OK;
    bool converting = false;
    vplat::RangeTask conversion;
    // Waits for the running conversion, then releases its output pages, but only if it succeeded.
    // With nothing running it does nothing, so it can be called for the first picture too.
    auto publish = [&]() -> int {
        if (!converting) return VELA_OK;
        conversion.finish();
        converting = false;
        return converted != VELA_OK ? converted : preprocDetachOutputs();
    };
    for (int j = 0; j < count; ++j) {
        FciRecord* r;
        const uint16_t flags = fciFlags(plan[j]);
        if (dummyB) {
            // B entries are passed over before anything is attached, so they consume no input
            // page.
            if (flags & kFciB) continue;
            r = &plan[j];
        } else {
            // The plan is in coding order while j counts display positions. With I0 P3 B1 B2 as
            // entries 0 to 3, j = 1 notes P3 as the latest reference but takes entry 2 (B1), j = 2
            // takes entry 3 (B2), and j = 3 returns to entry 1, whose display number is 3.
            if (flags & (kFciI | kFciP)) lastReference = j;
            if (lastReference >= 0 && fciDisplayNumber(plan[lastReference]) == j) {
                r = &plan[lastReference];
            } else if (j + 1 < count) {
                r = &plan[j + 1];
            } else {
                r = &plan[j];
            }
        }
        g_pre.parity ^= 1;
        PlaneViews& cur = g_pre.input[g_pre.parity];
        const PlaneViews& prev = g_pre.input[g_pre.parity ^ 1];
        if ((rc = attachInput(&cur)) != VELA_OK) {
            const int done = publish();  // the picture before still goes out
            // A negative result from the earlier picture takes precedence over the reason this
            // attach stopped.
            return done < 0 ? done : rc;
        }
        Image* quarter = g_pre.quarter[g_pre.parity];
        Image* half = g_pre.half[g_pre.parity];
        if (search && (rc = buildPyramid(c, &cur.y, quarter, half)) != 0) return rc;
        bool searched = false;
        if (processed > 0 && search) {
            // Needs the full-resolution luma of both pictures, so both input pages are still
            // attached here. The result goes to the private field because the output page is not
            // attached yet.
            rc = hiervectors_sub(quarter, half, &cur.y, g_pre.quarter[g_pre.parity ^ 1], g_pre.half[g_pre.parity ^ 1],
                                 &prev.y, g_pre.vectors);
            if (rc != 0) return rc;
            searched = true;
        }
        // The conversion of the previous picture still reads its input page and the shared mask,
        // so it must end before that page is detached and before filtermask rewrites the mask.
        if ((rc = publish()) != VELA_OK) return rc;
        // The previous page was held for its full-resolution luma.
        if (processed > 0 && (rc = detachCcirImageReader()) != 0) return rc;
        if ((rc = attachOutputs()) != VELA_OK) return rc;
        // A page without a search carries zero vectors, which the motion
        // search reads as candidates.
        if (searched)
            std::memcpy(g_pre.vectorPage + 1, g_pre.vectors + 1, vectorElements(g_pre.vectors) * sizeof(Vector));
        else
            clearVectorElements(g_pre.vectorPage);
        if (c.filter_mode != 0) {
            rc = filtermask(&cur.y, processed > 0 ? g_pre.vectorPage : nullptr, g_pre.mask, r);
            if (rc != 0) return rc;
        }
        const uint16_t rflags = fciFlags(*r);
        const int offset = fciFilterOffset(*r);
        const Image* mask = (rflags & kFciAdaptiveFilter) ? g_pre.mask : nullptr;
        // An offset of 0 means strength 0 and an offset of 2 means 3, so strength 1 never occurs.
        const int strength = offset != 0 ? offset + 1 : 0;
        const bool noise = c.filter_mode != 0 && c.noise_reduction != 0;
        // A scene cut is marked in the first byte of the mask; it is read now and passed on as a
        // plain value.
        const int reset = noise && imageBytes(g_pre.mask)[0] == kMaskSceneCut ? 1 : 0;
        const int level = c.noise_reduction;
        // The views are copied into the task, but the result is written to the local through a
        // reference, so it may be read only after finish. Noise reduction follows conversion
        // because it works in place on the converted planes.
        auto convert = [&converted, in = cur, out = g_pre.output, mask, strength, noise, reset,
                        level](int, int) mutable {
            converted = convertPicture(&in.y, &in.u, &in.v, &out.y, &out.u, &out.v, mask, strength);
            if (converted == VELA_OK && noise) noiseReducePicture(&out.y, &out.u, &out.v, level, reset);
        };
        conversion.start(1, 1, convert);
        converting = true;
        ++processed;
    }
    // The last picture has no successor to publish it, and its input page may go only once its
    // conversion has ended.
    if ((rc = publish()) != VELA_OK) return rc;
    if (processed > 0 && (rc = detachCcirImageReader()) != 0) return rc;
    return VELA_FINISHED;
}

// Only private buffers are freed; vectorPage and the plane views point into ring pages.
void preprocFree() {
    for (int i = 0; i < 2; ++i) {
        if (g_pre.quarter[i] != nullptr) sfreeimage(g_pre.quarter[i]);
        if (g_pre.half[i] != nullptr) sfreeimage(g_pre.half[i]);
        g_pre.quarter[i] = nullptr;
        g_pre.half[i] = nullptr;
    }
    if (g_pre.mask != nullptr) sfreeimage(g_pre.mask);
    g_pre.mask = nullptr;
    safeFree(g_pre.vectors);
    g_pre.vectors = nullptr;
}
