/*
 * Runs the motion search of the encoder as a pipeline stage: it walks the picture plan in coding
 * order, attaches shared memory pages to a window of slots, and writes vectors and macroblock
 * statistics into them. The window lives in g_me, where slot 0 holds the past reference, the
 * highest slot in use the newest reference, and the slots between them the pictures displayed in
 * between. For each picture postRun fills a job and searchPicture carries it out in bands of
 * macroblock rows. postInit must come before postRun, and postFree releases the stage's own
 * memory.
 */
#include "analysis/motion_stage.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <utility>

#include "analysis/blockmatch.h"
#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "platform/workers.h"
#include "frame/config.h"
#include "frame/image.h"
#include "frame/log.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "frame/timecode.h"
#include "video/mbstat.h"
#include "VelaMpeg.h"

namespace {

// The slot arrays are indexed by display number minus base. Their entries point into attached
// pages, so they are valid while those pages are held.
struct MotionState {
    Image* pastPlanes = nullptr;
    Image* futurePlanes = nullptr;
    int slotCount = 0;
    Image* lumaViews = nullptr;
    Image* activityViews = nullptr;
    Vector** ccir = nullptr;
    Vector** forward = nullptr;
    Vector** backward = nullptr;
    Vector** jointForward = nullptr;
    Vector** jointBackward = nullptr;
    // Display number of the picture in slot 0. It moves forward each time a new reference opens
    // the next window.
    int base = 0;
    int slotsInUse = 0;
    // Page sets attached and not yet detached. This can be smaller than slotsInUse, because the
    // dummy B mode attaches none for the B pictures.
    int held = 0;
    // Page layout, fixed at the first attach.
    int nx = 0, ny = 0, v = 0;
    // Length of one vector field including its header: 45 by 36 blocks with 5 vectors each take
    // 8101 elements.
    int fieldElements = 0;
    MatchWorkspace forwardWork;
    MatchWorkspace backwardWork;
};

MotionState g_me;

// An aborted ring is reported as VELA_FINISHED, so the stage ends normally, while a null page is
// an error. The page pointer is set on success only.
int attachOne(int ring, int party, uint8_t** page) {
    void* p = shmemAttach(ring, party);
    if (shmemAborted(p)) return VELA_FINISHED;
    if (p == nullptr) return VELA_IPC;
    *page = static_cast<uint8_t*>(p);
    return VELA_OK;
}

// Attaches the next page of each of the four rings and points the slot at them. The rings read
// here use party 1, the rings filled here party 0. postDetach must name the same pairs.
int postAttach(int slot) {
    const EngineConfig& c = *liveConfig();
    const RunIds& ids = *runIds();
    uint8_t *sif = nullptr, *ccir = nullptr, *vec = nullptr, *act = nullptr;
    int rc;
    if ((rc = attachOne(ids.sif_image_ring, 1, &sif)) != VELA_OK) return rc;
    if ((rc = attachOne(ids.ccir_vector_ring, 1, &ccir)) != VELA_OK) return rc;
    if ((rc = attachOne(ids.sif_vector_ring, 0, &vec)) != VELA_OK) return rc;
    if ((rc = attachOne(ids.activity_mask_ring, 0, &act)) != VELA_OK) return rc;
    ++g_me.held;
    if (g_me.nx == 0) {
        g_me.nx = c.picture_width / 16;
        g_me.ny = c.picture_height / 16;
        g_me.v = c.progressive_sequence ? 1 : 5;
        g_me.fieldElements = g_me.nx * g_me.ny * g_me.v + 1;
    }
    PictureHeader h;
    std::memcpy(&h, sif, sizeof h);
    // The view refers to the pixels behind the page's header; nothing is copied.
    g_me.lumaViews[slot] = Image{static_cast<uint8_t>(h.data_storage_type), h.y_width, h.y_height,
                                 sif + sizeof(PictureHeader)};
    g_me.ccir[slot] = reinterpret_cast<Vector*>(ccir);
    Vector* fields = reinterpret_cast<Vector*>(vec);
    VectorFieldHeader vh;
    vh.blocks_across = static_cast<int16_t>(g_me.nx);
    vh.blocks_down = static_cast<int16_t>(g_me.ny);
    vh.count_and_per_block = (static_cast<uint32_t>(g_me.nx * g_me.ny) << 16) | static_cast<uint32_t>(g_me.v);
    Vector** lists[4] = {g_me.forward, g_me.backward, g_me.jointForward, g_me.jointBackward};
    // Fields that the picture structure cannot use are left out of the page, and those present are
    // packed without gaps. With gop_n at least 2 and gop_m 1, forward is field 0, backward field
    // 1, and both joint pointers are null.
    const bool present[4] = {c.gop_n >= 2, c.gop_n >= 2, c.gop_m >= 2, c.gop_m >= 2};
    int at = 0;
    for (int f = 0; f < 4; ++f) {
        if (!present[f]) {
            lists[f][slot] = nullptr;
            continue;
        }
        Vector* field = fields + static_cast<int64_t>(at) * g_me.fieldElements;
        // The header has to be in place first, because clearVectorElements takes the length from
        // it.
        std::memcpy(field, &vh, sizeof vh);
        // A direction that is not searched for this picture keeps zero vectors.
        clearVectorElements(field);
        lists[f][slot] = field;
        ++at;
    }
    // The activity page starts with these 24 bytes; the data that the view points to follows
    // directly behind them.
    const int32_t head[6] = {0, g_me.nx, 4 * g_me.ny, 0, 0, 4};
    std::memcpy(act, head, sizeof head);
    g_me.activityViews[slot] = Image{4, g_me.nx, 4 * g_me.ny, act + sizeof head};
    return VELA_OK;
}

// The calls name a ring and a party but no page. postRun counts on the most recently attached set
// being the one that stays when held has come down to 1.
int postDetach() {
    const RunIds& ids = *runIds();
    int rc;
    if ((rc = shmemDetach(ids.ccir_vector_ring, 1)) != 0) return rc;
    if ((rc = shmemDetach(ids.sif_image_ring, 1)) != 0) return rc;
    if ((rc = shmemDetach(ids.sif_vector_ring, 0)) != 0) return rc;
    if ((rc = shmemDetach(ids.activity_mask_ring, 0)) != 0) return rc;
    --g_me.held;
    return VELA_OK;
}

int postSetup(void*) { return postInit(); }
int postStep(void*) { return postRun(); }
void postCleanup(void*) { postFree(); }

}  // namespace

// A distance of 0 means that direction is not searched. Both directions are prepared before any
// block runs, so a failed preparation returns with no vectors or statistics written by the bands.
int searchPicture(const PictureMotion& job, MatchWorkspace* forwardWork, MatchWorkspace* backwardWork) {
    const Image* cur = job.current;
    const int W = cur->width, H = cur->height;
    const int nx = W / 16, ny = H / 16, n = nx * ny;
    const int fd = job.forwardDistance, bd = job.backwardDistance;
    MatchJob forward{cur, job.past, job.pastPlanes, job.ccir, job.forward, fd, 0, n, 0};
    MatchJob backward{cur, job.future, job.futurePlanes, job.ccir, job.backward, bd, 0, n, 0};
    int rc;
    if (fd != 0 && (rc = prepareMatch(&forward, false, forwardWork)) != 0) return rc;
    if (bd != 0 && (rc = prepareMatch(&backward, true, backwardWork)) != 0) return rc;
    const bool both = fd != 0 && bd != 0;
    const bool joint = both && job.jointForward != nullptr && job.jointBackward != nullptr;
    const int perBlock = job.forward != nullptr ? fieldPerBlock(job.forward) : 1;
    // Handles macroblock rows r0 to r1 - 1. The order inside a band matters: the joint vectors
    // start as copies of the finished single-direction vectors, and the statistics read all of
    // them.
    auto rows = [&](int r0, int r1) {
        const int first = r0 * nx, blocks = (r1 - r0) * nx;
        if (fd != 0) runMatchBlocks(forward, forwardWork, first, blocks);
        if (bd != 0) runMatchBlocks(backward, backwardWork, first, blocks);
        if (joint) {
            // Element 0 is the header, and every block has perBlock vectors. For row 1 of a
            // 45-block picture with 5 vectors a block, first is 45 and the copy starts at element
            // 226.
            const size_t from = 1 + static_cast<size_t>(first) * perBlock;
            const size_t bytes = static_cast<size_t>(blocks) * perBlock * sizeof(Vector);
            std::memcpy(job.jointForward + from, job.forward + from, bytes);
            std::memcpy(job.jointBackward + from, job.backward + from, bytes);
            // Without half-pel planes or with refinement turned off, the joint pair stays equal to
            // the separately found vectors.
            if (job.refineJoint && job.pastPlanes != nullptr && job.futurePlanes != nullptr)
                jointmatchBlocks(imageBytes(job.past), imageBytes(job.pastPlanes), imageBytes(job.future),
                                 imageBytes(job.futurePlanes), imageBytes(cur), job.jointForward,
                                 job.jointBackward, W, H, job.mpeg2, first, blocks);
        }
        computeMbStatisticsBlocks(cur, job.past, job.future, job.pastPlanes, job.futurePlanes,
                                  fd != 0 ? job.forward : nullptr, bd != 0 ? job.backward : nullptr,
                                  both ? job.jointForward : nullptr, both ? job.jointBackward : nullptr, job.activity,
                                  first, blocks);
    };
    vplat::parallelFor(ny, matchParts(ny), rows);
    // Works on the whole picture, so it has to wait until all bands are done.
    finishMbStatistics(cur, fd != 0 ? job.forward : nullptr, bd != 0 ? job.backward : nullptr, job.activity);
    return 0;
}

void postThread(void*) {
    const StageFunctions f{postSetup, postStep, postCleanup};
    runStage(kProcessMotionEstimation, f, nullptr);
}

// The same vector count, 1 or 5, goes to the joint refinement and the statistics as postAttach
// uses for the page layout. If they differed, those steps would read the wrong block's vectors.
int postInit() {
    const EngineConfig& c = *liveConfig();
    const int v = c.progressive_sequence ? 1 : 5;
    setVectorStride(v);
    setActivityFrameOnly(c.progressive_sequence);
    setStatMode(c.mpeg_standard, c.progressive_sequence == 0 ? 1 : 0);
    setStatVectorStride(v);
    setStatLowQuality(static_cast<uint32_t>(c.low_quality));
    // The window needs both references and the B pictures between them: gop_m = 3 gives 4 slots.
    // The planes of one reference are stacked in a single image, hence 3 or 5 picture heights.
    return postExec(c.gop_m + 1, c.picture_width, (c.progressive_sequence ? 3 : 5) * c.picture_height);
}

// Overwrites the state without releasing it, so postFree must have run if the stage was set up
// before.
int postExec(int slots, int width, int planeHeight) {
    g_me = MotionState{};
    g_me.slotCount = slots;
    g_me.pastPlanes = screateimage(planeHeight, width, 1);
    g_me.futurePlanes = screateimage(planeHeight, width, 1);
    g_me.lumaViews = static_cast<Image*>(std::calloc(static_cast<size_t>(slots), sizeof(Image)));
    g_me.activityViews = static_cast<Image*>(std::calloc(static_cast<size_t>(slots), sizeof(Image)));
    Vector*** lists[5] = {&g_me.ccir, &g_me.forward, &g_me.backward, &g_me.jointForward, &g_me.jointBackward};
    bool ok = g_me.pastPlanes && g_me.futurePlanes && g_me.lumaViews && g_me.activityViews;
    for (auto* l : lists) {
        *l = static_cast<Vector**>(std::calloc(static_cast<size_t>(slots), sizeof(Vector*)));
        ok = ok && *l != nullptr;
    }
    if (!ok) {
        postFree();
        errorMessage("postExec", "Could not allocate memory for data arrays.");
        return VELA_NO_MEMORY;
    }
    // The first reference has no predecessor, so its past planes are defined as zeros.
    const size_t bytes = static_cast<size_t>(width) * static_cast<size_t>(planeHeight);
    std::memset(g_me.pastPlanes->data, 0, bytes);
    std::memset(g_me.futurePlanes->data, 0, bytes);
    return VELA_OK;
}

// With coding order I0 P3 B1 B2 P6, I0 takes slot 0 and P3 slot 3 after slots 1 to 3 are attached.
// B1 and B2 then search between slots 0 and 3. At P6, slot 3 moves to slot 0, base becomes 3, and
// P6 again gets slot 3.
int postRun() {
    const EngineConfig& c = *liveConfig();
    const FciRecord* plan = getFciList();
    const int count = plan == nullptr ? 0 : std::min(c.total_pictures, getFciCount());
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    const bool fullPel = (c.low_quality & VELA_LQ_FULL_PEL) != 0;
    const bool halfPel = !fullPel && c.gop_n > 1;
    const int W = c.picture_width, H = c.picture_height;
    int rc;
    for (int i = 0; i < count; ++i) {
        const FciRecord& r = plan[i];
        const uint16_t flags = fciFlags(r);
        const bool reference = (flags & (kFciI | kFciP)) != 0;
        int fd, bd;
        // In this mode B pictures are skipped altogether, so a P picture is given distance 1 to
        // its reference whatever the plan says.
        if (dummyB) {
            if (flags & kFciB) continue;
            fd = (flags & kFciP) ? 1 : 0;
            bd = 0;
        } else {
            fd = (flags & kFciI) ? 0 : fciForwardDistance(r);
            bd = (flags & kFciB) ? fciBackwardDistance(r) : 0;
        }
        const int display = fciDisplayNumber(r);
        if (reference) {
            // Closes the old window before the new reference is attached. One page set stays held
            // because the newest reference becomes the past reference of the next window.
            if (g_me.slotsInUse > 1) {
                while (g_me.held > 1) {
                    if ((rc = postDetach()) != 0) return rc;
                }
                const int last = g_me.slotsInUse - 1;
                std::swap(g_me.lumaViews[0], g_me.lumaViews[last]);
                g_me.ccir[0] = g_me.ccir[last];
                g_me.base += g_me.slotsInUse - 1;
                g_me.slotsInUse = 1;
            }
            const int target = display - g_me.base;
            if (target < 0 || target >= g_me.slotCount) {
                errorMessage("postRun", "Picture %d lies outside the search window.", display);
                return VELA_INVALID_ARGUMENT;
            }
            // The page sets taken from the rings here are for references, so one is attached and
            // the slots before the target are left as they are. Otherwise the pictures in between
            // need their pages too.
            if (dummyB) {
                if ((rc = postAttach(target)) != VELA_OK) return rc;
            } else {
                for (int s = g_me.slotsInUse; s <= target; ++s) {
                    if ((rc = postAttach(s)) != VELA_OK) return rc;
                }
            }
            g_me.slotsInUse = target + 1;
        }
        const int s = display - g_me.base;
        // A B picture must fall between references that are already attached, which holds if the
        // plan lists both of them before it.
        if (s < 0 || s >= g_me.slotsInUse) {
            errorMessage("postRun", "Picture %d lies outside the search window.", display);
            return VELA_INVALID_ARGUMENT;
        }
        const int last = g_me.slotsInUse - 1;
        // The swap comes first: it saves the previous reference's planes as the past ones, and the
        // new planes overwrite the older set. B pictures do not swap, so they see the planes of
        // both their references.
        if (reference && halfPel) {
            std::swap(g_me.pastPlanes, g_me.futurePlanes);
            makeHalfPelPlanes(imageBytes(&g_me.lumaViews[s]), imageBytes(g_me.futurePlanes), W, H,
                              c.progressive_sequence);
        }
        const Image* pastPlanes = halfPel ? g_me.pastPlanes : nullptr;
        const Image* futurePlanes = halfPel ? g_me.futurePlanes : nullptr;
        const bool both = fd != 0 && bd != 0;
        PictureMotion job{&g_me.lumaViews[0],
                          pastPlanes,
                          &g_me.lumaViews[s],
                          &g_me.lumaViews[last],
                          futurePlanes,
                          &g_me.ccir[s],
                          g_me.forward[s],
                          g_me.backward[s],
                          both ? g_me.jointForward[s] : nullptr,
                          both ? g_me.jointBackward[s] : nullptr,
                          fd,
                          bd,
                          (c.low_quality & (VELA_LQ_FULL_PEL | VELA_LQ_NO_JOINT_REFINE)) == 0,
                          c.mpeg_standard == 2,
                          &g_me.activityViews[s]};
        if ((rc = searchPicture(job, &g_me.forwardWork, &g_me.backwardWork)) != 0) return rc;
    }
    // Returns the sets still held for the last window, so that no page stays attached once the
    // plan is finished.
    while (g_me.held > 0) {
        if ((rc = postDetach()) != 0) return rc;
    }
    return VELA_FINISHED;
}

// Also cleans up after a postExec that failed halfway, where some pointers are still null. The
// pages themselves are not released here, only the arrays that point to them.
void postFree() {
    freeMatchWorkspace(&g_me.forwardWork);
    freeMatchWorkspace(&g_me.backwardWork);
    if (g_me.pastPlanes) sfreeimage(g_me.pastPlanes);
    if (g_me.futurePlanes) sfreeimage(g_me.futurePlanes);
    g_me.pastPlanes = g_me.futurePlanes = nullptr;
    std::free(g_me.lumaViews);
    std::free(g_me.activityViews);
    g_me.lumaViews = g_me.activityViews = nullptr;
    Vector*** lists[5] = {&g_me.ccir, &g_me.forward, &g_me.backward, &g_me.jointForward, &g_me.jointBackward};
    for (auto* l : lists) {
        std::free(*l);
        *l = nullptr;
    }
}
