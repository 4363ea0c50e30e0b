#include "video/video_coder.h"

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>
#include <vector>

#include "frame/config.h"
#include "frame/log.h"
#include "frame/picture_rate.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "platform/workers.h"
#include "video/bitwriter.h"
#include "video/coder_binding.h"
#include "video/headers.h"
#include "video/macroblock.h"
#include "video/mbstat.h"
#include "video/mbstate.h"
#include "video/picture_coders.h"
#include "video/qmatrix.h"
#include "VelaMpeg.h"

namespace {

struct PictureSlot {
    Image y, u, v;
    Vector* vectors[4];  // forward, backward, joint forward, joint backward
    bool attached;
};

// The stage's view of the rings and of the pictures it holds.
struct StageState {
    PictureSlot* pictures = nullptr;
    int pictureSlots = 0;
    Image* activity = nullptr;
    bool* activityAttached = nullptr;
    int activitySlots = 0;
    Image** window = nullptr;
    // The classes of each activity page held in the pairs the bit
    // prediction reads (see takePairs), by slot as `activity`: the
    // prediction reads a page for every picture it stays in the window. And
    // the window's, by record.
    std::vector<std::vector<uint16_t>> activityPairs;
    std::vector<const uint16_t*> windowPairs;
    const FciRecord** windowRecords = nullptr;
    int windowSize = 0;
    int base = 0;
    int picturesHeld = 0;
    int activityHeld = 0;
    VideoStreamPage* page = nullptr;
    int imageParty = 0;
    int vectorParty = 0;
};

// The encoder's sequence-level state.
struct EncoderState {
    SeqHeaderRecord seq;
    SeqExtensionRecord seqExt;
    GopHeaderRecord gop;
    PicHeaderRecord pic;
    PicCodingExtRecord picExt;
    UserDataRecord user;
    int width = 0, height = 0, across = 0, down = 0, macroblocks = 0;
    int sliceLength = 0;
    int pictureRate = 25;
    PredictionInfo* predictionInfo = nullptr;
    Image* bufferY[3] = {};
    Image* bufferU[3] = {};
    Image* bufferV[3] = {};
    int newest = 1;  // buffer set of the newest reference
    int older = 0;
    int trBase = 0;
    uint8_t* dummyBody = nullptr;  // owned by the macroblock arrays
    int32_t dummyLength = 0;
    int32_t dummyLastSlice = 0;  // byte offset of the last slice in the body
    // The picture whose macroblock pass may start while the current one is
    // written (set for each picture by the loop), and the coding index of a
    // pass started ahead (-1: none).
    struct {
        PictureSlot* slot;  // null: none
        Image* activity;
        int type;
        bool forward, backward;
    } next{};
    int index = 0;  // coding index of the current picture
    int aheadIndex = -1;
    bool ready = false;
};

StageState g_stage;
EncoderState g_enc;
uint32_t g_lastSliceBits = 0;  // where buildDummyBBody began its last slice
uint32_t lastSliceBits() { return g_lastSliceBits; }

// ---- rings ----

int attachOne(int ring, int party, uint8_t** page) {
    void* p = shmemAttach(ring, party);
    if (shmemAborted(p)) return VELA_FINISHED;
    if (p == nullptr) return VELA_IPC;
    *page = static_cast<uint8_t*>(p);
    return VELA_OK;
}

int initData(int previewRange) {
    const EngineConfig& c = *liveConfig();
    g_stage = StageState{};
    g_stage.pictureSlots = std::max(1, static_cast<int>(c.gop_m)) + 1;
    g_stage.windowSize = std::max(1, previewRange);
    g_stage.activitySlots = g_stage.windowSize + std::max(1, getMaxGopLength()) + g_stage.pictureSlots + 1;
    // Room for the next picture's inputs, attached while the current one is
    // coded (see attachNextInputs).
    g_stage.pictures =
        static_cast<PictureSlot*>(std::calloc(2 * static_cast<size_t>(g_stage.pictureSlots), sizeof(PictureSlot)));
    g_stage.activity = static_cast<Image*>(std::calloc(static_cast<size_t>(g_stage.activitySlots), sizeof(Image)));
    g_stage.activityAttached = static_cast<bool*>(std::calloc(static_cast<size_t>(g_stage.activitySlots), sizeof(bool)));
    g_stage.window = static_cast<Image**>(std::calloc(static_cast<size_t>(g_stage.windowSize), sizeof(Image*)));
    g_stage.windowRecords =
        static_cast<const FciRecord**>(std::calloc(static_cast<size_t>(g_stage.windowSize), sizeof(FciRecord*)));
    if (!g_stage.pictures || !g_stage.activity || !g_stage.activityAttached || !g_stage.window ||
        !g_stage.windowRecords) {
        errorMessage("initData", "Could not allocate memory for data arrays.");
        return VELA_NO_MEMORY;
    }
    try {
        g_stage.activityPairs.resize(static_cast<size_t>(g_stage.activitySlots));
        g_stage.windowPairs.resize(static_cast<size_t>(g_stage.windowSize));
    } catch (const std::bad_alloc&) {
        errorMessage("initData", "Could not allocate memory for data arrays.");
        return VELA_NO_MEMORY;
    }
    const ShmemHeader* si = shmemReadHeader(runIds()->sif_image_ring);
    const ShmemHeader* sv = shmemReadHeader(runIds()->sif_vector_ring);
    if (si == nullptr || sv == nullptr) return VELA_IPC;
    g_stage.imageParty = si->party_count - 1;
    g_stage.vectorParty = sv->party_count - 1;
    return VELA_OK;
}

void freeData() {
    std::free(g_stage.pictures);
    std::free(g_stage.activity);
    std::free(g_stage.activityAttached);
    std::free(g_stage.window);
    std::free(g_stage.windowRecords);
    g_stage = StageState{};
}

int attachEncoderInputs(PictureSlot* slot) {
    const EngineConfig& c = *liveConfig();
    const RunIds& ids = *runIds();
    uint8_t *img = nullptr, *vec = nullptr;
    int rc;
    if ((rc = attachOne(ids.sif_image_ring, g_stage.imageParty, &img)) != VELA_OK) return rc;
    if ((rc = attachOne(ids.sif_vector_ring, g_stage.vectorParty, &vec)) != VELA_OK) return rc;
    PictureHeader h;
    std::memcpy(&h, img, sizeof h);
    const uint8_t type = static_cast<uint8_t>(h.data_storage_type);
    uint8_t* y = img + sizeof h;
    uint8_t* u = y + static_cast<int64_t>(h.y_width) * h.y_height * type;
    uint8_t* v = u + static_cast<int64_t>(h.chroma_width) * h.chroma_height * type;
    slot->y = Image{type, h.y_width, h.y_height, y};
    slot->u = Image{type, h.chroma_width, h.chroma_height, u};
    slot->v = Image{type, h.chroma_width, h.chroma_height, v};
    const int n = (c.picture_width / 16) * (c.picture_height / 16);
    const int elements = n * (c.progressive_sequence ? 1 : 5) + 1;
    Vector* f = reinterpret_cast<Vector*>(vec);
    const bool present[4] = {c.gop_n >= 2, c.gop_n >= 2, c.gop_m >= 2, c.gop_m >= 2};
    int at = 0;
    for (int i = 0; i < 4; ++i) {
        slot->vectors[i] = present[i] ? f + static_cast<int64_t>(at++) * elements : nullptr;
    }
    slot->attached = true;
    return VELA_OK;
}

int attachActivityMask(Image* view) {
    uint8_t* page = nullptr;
    int rc = attachOne(runIds()->activity_mask_ring, 1, &page);
    if (rc != VELA_OK) return rc;
    int32_t head[6];
    std::memcpy(head, page, sizeof head);
    const int w = head[1], h4 = head[2];
    const int h = h4 / 4;
    const int32_t* words = reinterpret_cast<const int32_t*>(page + sizeof head);
    const int n = w * h;
    int height = h4;
    if (words[n] == kActivityEndMarker) height = h;
    else if (words[2 * n] == kActivityEndMarker) height = 2 * h;
    *view = Image{4, w, height, page + sizeof head};
    return VELA_OK;
}

// The classes of an activity page's words (the n words of each of its
// tables, the intra, forward, backward and bidirectional ones) in the pairs
// the bit prediction reads, a pair being the first class times 64 plus the
// second: for every macroblock m those of its intra and forward words, then
// those of its intra and backward words, then those of its forward and
// bidirectional words (0 for a table the page lacks).
int takePairs(const Image& page, std::vector<uint16_t>* pairs) {
    const int n = std::max(g_enc.macroblocks, 0);
    const size_t words = static_cast<size_t>(std::max(page.width, 0)) * static_cast<size_t>(std::max(page.height, 0));
    const int tables = g_enc.down > 0 ? std::min(page.height / g_enc.down, 4) : 0;
    try {
        pairs->assign(3 * static_cast<size_t>(n), 0);
    } catch (const std::bad_alloc&) {
        errorMessage("videoEncoderExec", "Could not allocate memory for the activity classes.");
        return VELA_NO_MEMORY;
    }
    if (tables < 1 || static_cast<size_t>(n) * static_cast<size_t>(tables) > words) return VELA_OK;
    const uint32_t* w = static_cast<const uint32_t*>(page.data);
    uint16_t* p = pairs->data();
    auto cls = [w](size_t i) { return static_cast<uint16_t>(activityWordClass(w[i])); };
    for (int m = 0; m < n; ++m) p[m] = static_cast<uint16_t>(cls(m) << 6 | (tables >= 2 ? cls(n + m) : 0));
    if (tables >= 4) {
        for (int m = 0; m < n; ++m) {
            p[n + m] = static_cast<uint16_t>(cls(m) << 6 | cls(2 * static_cast<size_t>(n) + m));
            p[2 * n + m] = static_cast<uint16_t>(cls(n + m) << 6 | cls(3 * static_cast<size_t>(n) + m));
        }
    }
    return VELA_OK;
}

int releaseEncoderInputs() {
    const RunIds& ids = *runIds();
    int rc;
    if ((rc = shmemDetach(ids.sif_image_ring, g_stage.imageParty)) != 0) return rc;
    if ((rc = shmemDetach(ids.sif_vector_ring, g_stage.vectorParty)) != 0) return rc;
    return shmemDetach(ids.activity_mask_ring, 1);
}

int attachVideoStream() {
    uint8_t* page = nullptr;
    int rc = attachOne(runIds()->video_stream_ring, 0, &page);
    if (rc != VELA_OK) return rc;
    const ShmemHeader* h = shmemReadHeader(runIds()->video_stream_ring);
    if (h == nullptr) return VELA_IPC;
    g_stage.page = reinterpret_cast<VideoStreamPage*>(page);
    return initBitstream(g_stage.page, h->slot_bytes);
}

int detachVideoStream() {
    g_stage.page = nullptr;
    return shmemDetach(runIds()->video_stream_ring, 0);
}

int closeStreamPage() {
    if (g_stage.page == nullptr) return VELA_OK;
    int rc = closeBitstream();
    const int d = detachVideoStream();
    return rc != 0 ? rc : d;
}

// ---- bit prediction ----

int cell(const BitTable& t, int cls, int c) { return t.entry[bitTableCell(cls, c + 1)]; }

// One column of a bit table by the class of an activity word, taken once a
// picture instead of once a macroblock. The word's class field has six
// bits; the classes run to kBitTableClasses - 1.
struct BitColumn {
    int16_t byClass[64];
    BitColumn() = default;
    BitColumn(const BitTable& t, int c) {
        for (int k = 0; k < 64; ++k) byClass[k] = static_cast<int16_t>(cell(t, std::min(k, kBitTableClasses - 1), c));
    }
    int operator()(uint8_t cls) const { return byClass[cls]; }
};

// The smaller of two columns' entries for every pair of classes, by the
// pair (see takePairs): a macroblock's estimate from two of its words.
struct PairColumn {
    int16_t byPair[64 * 64];
    void fill(const BitColumn& first, const BitColumn& second) {
        for (int a = 0; a < 64; ++a)
            for (int b = 0; b < 64; ++b) byPair[64 * a + b] = std::min(first.byClass[a], second.byClass[b]);
    }
    int operator()(uint16_t pair) const { return byPair[pair]; }
};

// The columns the prediction of a window reads, taken once for the window.
struct PredictionColumns {
    BitColumn intra;      // I pictures: the intra table at code 1
    PairColumn forward;   // P pictures: the intra and the P table at code 2 (3 interlaced)
    PairColumn forward3;  // B pictures: the intra and the P table at code 4
    PairColumn bidir3;    // B pictures: the P and the B table at code 4
};
PredictionColumns g_columns;

void takeColumns(const EncoderStatus* s) {
    const int p = liveConfig()->progressive_sequence ? 1 : 2;
    PredictionColumns& k = g_columns;
    k.intra = BitColumn(s->tableI, 0);
    k.forward.fill(BitColumn(s->tableI, p), BitColumn(s->tableP, p));
    const BitColumn i3(s->tableI, 3), p3(s->tableP, 3), b3(s->tableB, 3);
    k.forward3.fill(i3, p3);
    k.bidir3.fill(p3, b3);
}

int32_t clampBits(int64_t v) { return static_cast<int32_t>(std::min<int64_t>(v, 2147483647)); }

// pairs: those of the picture's activity page (see takePairs).
void predictOne(const FciRecord& r, const Image* act, const uint16_t* pairs, const EncoderStatus* s,
                PredictionInfo* info, bool dummyB) {
    const EngineConfig& c = *liveConfig();
    const int n = g_enc.macroblocks;
    const uint16_t flags = fciFlags(r);
    if (flags & kFciB) {
        info->type = kPictureB;
        if (dummyB) {
            const int bits = static_cast<int>(n * (c.mpeg_standard == 2 ? 1.75 : 0.73));
            info->floorBits = bits;
            info->estimatedBits = bits;
            return;
        }
    }
    const PredictionColumns& k = g_columns;
    int64_t sum = 0;
    if (flags & kFciI) {
        info->type = kPictureI;
        info->floorBits = clampBits(static_cast<int64_t>(n) * cell(s->tableI, 0, 30));
        for (int m = 0; m < n; ++m) sum += k.intra(static_cast<uint8_t>(pairs[m] >> 6));
    } else if (flags & kFciP) {
        info->type = kPictureP;
        info->floorBits = clampBits(static_cast<int64_t>(n) * cell(s->tableP, 0, 30));
        for (int m = 0; m < n; ++m) sum += k.forward(pairs[m]);
    } else if (fciForwardDistance(r) != 0 && fciBackwardDistance(r) != 0 && act->height >= 4 * g_enc.down) {
        info->floorBits = clampBits(static_cast<int64_t>(n) * cell(s->tableB, 0, 30));
        for (int m = 0; m < n; ++m) sum += std::min(k.forward3(pairs[n + m]), k.bidir3(pairs[2 * n + m]));
    } else {
        info->floorBits = clampBits(static_cast<int64_t>(n) * cell(s->tableP, 0, 30));
        for (int m = 0; m < n; ++m) sum += k.forward3(pairs[m]);
    }
    info->estimatedBits = clampBits(std::max<int64_t>(info->floorBits, sum));
}

// ---- dummy B ----

void dummyHeader(PicHeaderRecord* ph, PicCodingExtRecord* ext, int mpeg2, int temporalReference) {
    *ph = PicHeaderRecord{};
    ph->temporal_reference = temporalReference;
    ph->picture_coding_type = kPictureB;
    ph->vbv_delay = 0xFFFF;
    if (mpeg2) {
        *ext = g_enc.picExt;
        ph->forward_f_code = 7;
        ph->backward_f_code = 7;
        ph->full_pel_forward_vector = 0;
        ph->full_pel_backward_vector = 0;
        ext->f_code[0][0] = ext->f_code[0][1] = 1;
        ext->f_code[1][0] = ext->f_code[1][1] = 15;
        ph->extension = ext;
    } else {
        ph->forward_f_code = 1;
        ph->backward_f_code = 1;
        ph->full_pel_forward_vector = 1;
        ph->full_pel_backward_vector = 1;
        ph->extension = nullptr;
    }
    ph->user_data = nullptr;
}

int init_dummyB_picture(int mpeg2, int down, int across) {
    // The macroblock layer codes vectors with the values of the latest
    // picture header: write the dummy picture's own header first, then the
    // body, and keep only the body's bytes.
    PicHeaderRecord ph;
    PicCodingExtRecord ext;
    dummyHeader(&ph, &ext, mpeg2, 0);
    const uint32_t start = bitstreamBits();
    int rc = putPictureHeader(ph);
    if (rc != 0) return rc;
    alignBitstream();
    const uint32_t headerBytes = (bitstreamBits() - start) / 8;
    const uint32_t bodyStart = bitstreamBits();
    rc = buildDummyBBody(mpeg2, down, across, g_enc.picExt.frame_pred_frame_dct);
    if (rc != 0) return rc;
    g_enc.dummyLastSlice = static_cast<int32_t>((lastSliceBits() - bodyStart) / 8);
    int32_t length = 0;
    uint8_t* bytes = takeBitstreamBytes(&length);
    if (bytes == nullptr) return VELA_NO_MEMORY;
    const int32_t bodyLength = length - static_cast<int32_t>(start / 8 + headerBytes);
    uint8_t* body = static_cast<uint8_t*>(std::malloc(static_cast<size_t>(std::max(bodyLength, 1))));
    if (body == nullptr) {
        std::free(bytes);
        return VELA_NO_MEMORY;
    }
    std::memcpy(body, bytes + start / 8 + headerBytes, static_cast<size_t>(bodyLength));
    // What the page held before the body goes back in place.
    for (uint32_t i = 0; i < start / 8; ++i) putbits(bytes[i], 8);
    std::free(bytes);
    setIPBCodingBody(body);
    g_enc.dummyBody = body;
    g_enc.dummyLength = bodyLength;
    return VELA_OK;
}

int pictureBitTargetAllocDummyB(int temporalReference, PredictionInfo* info, EncoderStatus* status) {
    double factor = 1.0;
    int target;
    if (status->variableRate != 0) {
        target = pictureTargetVbr(info, 1, status, &factor);
        if (target < 0) {
            errorMessage("pictureBitTargetAlloc", "Wrong Target Bits = %d", target);
            return VELA_INVALID_ARGUMENT;
        }
    } else {
        target = pictureTargetCbr(info, 1, status, &factor);
    }
    status->targetBits = target;
    return put_dummyB_picture(temporalReference, g_enc.dummyBody, g_enc.dummyLength, status);
}

// ---- the picture loop ----

// Points the state at one picture: its source, vectors, references (the
// buffer sets as the picture loop has them for it) and reconstruction.
int initPicture(int type, Image* srcY, Image* srcU, Image* srcV, Vector* const* vectors, bool forward, bool backward,
                Image* activity, EncoderStatus* status, int older, int newest, int rec, const MacroblockArrays& a,
                MacroblockCodingState* st) {
    if (type == kPictureI) {
        return init_I_coding(srcY, srcU, srcV, activity, status, g_enc.bufferY[rec], g_enc.bufferU[rec],
                             g_enc.bufferV[rec], st);
    }
    if (type == kPictureP) {
        return init_P_coding(srcY, srcU, srcV, vectors[0], a.mblockFMV, g_enc.bufferY[older], g_enc.bufferU[older],
                             g_enc.bufferV[older], activity, status, g_enc.bufferY[rec], g_enc.bufferU[rec],
                             g_enc.bufferV[rec], st);
    }
    return init_B_coding(srcY, srcU, srcV, forward ? vectors[0] : nullptr, forward ? vectors[2] : nullptr,
                         a.mblockFMV, g_enc.bufferY[older], g_enc.bufferU[older], g_enc.bufferV[older],
                         backward ? vectors[1] : nullptr, backward ? vectors[3] : nullptr, a.mblockBMV,
                         g_enc.bufferY[newest], g_enc.bufferU[newest], g_enc.bufferV[newest], activity, status,
                         g_enc.bufferY[rec], g_enc.bufferU[rec], g_enc.bufferV[rec], st);
}

// Starts the macroblock pass of picture `index` of the plan in the spare
// arrays with the buffer sets given, for the driver to take as a pass that
// ran ahead; a state that cannot be set up starts nothing (the driver's own
// set-up reports it).
void startPassAhead(int type, PictureSlot* slot, bool forward, bool backward, Image* activity, EncoderStatus* status,
                    int older, int newest, int rec, int index) {
    MacroblockCodingState ahead = spareCodingState();
    if (initPicture(type, &slot->y, &slot->u, &slot->v, slot->vectors, forward, backward, activity, status, older,
                    newest, rec, spareMacroblockArrays(), &ahead) != 0)
        return;
    startMacroblocksAhead(ahead);
    g_enc.aheadIndex = index;
}

// Starts the macroblock pass of the next picture, with the buffer sets it
// will have: a B picture those of the current B picture, an I or P picture
// the older set as its reconstruction and the newest as its reference
// (MPEG_encoder turns them over before it).
void startNextPass(EncoderStatus* status) {
    const auto& n = g_enc.next;
    if (n.slot == nullptr) return;
    const bool reference = n.type != kPictureB;
    const int older = reference ? g_enc.newest : g_enc.older;
    const int newest = reference ? 1 - g_enc.newest : g_enc.newest;
    startPassAhead(n.type, n.slot, n.forward, n.backward, n.activity, status, older, newest, reference ? newest : 2,
                   g_enc.index + 1);
}

// Starts the macroblock pass of the picture about to be coded, when none
// ran ahead for it, so that it runs on the helper threads beside the bit
// prediction (the pass reads neither the prediction nor what the rate
// control changes). The reference picture before is decoded first: the
// pass reads it.
void startPassBeside(int type, PictureSlot* slot, bool forward, bool backward, Image* activity, EncoderStatus* status,
                     int rec) {
    finishReconstruction();
    if (g_enc.aheadIndex == g_enc.index || vplat::workerCount() <= 1) return;
    if (g_enc.aheadIndex >= 0) dropMacroblocksAhead();
    g_enc.aheadIndex = -1;
    startPassAhead(type, slot, forward, backward, activity, status, g_enc.older, g_enc.newest, rec, g_enc.index);
}

int pictureDriver(int type, int temporalReference, Image* srcY, Image* srcU, Image* srcV, Vector* const* vectors,
                  bool forward, bool backward, Image* activity, int length, EncoderStatus* status, int rec) {
    const EngineConfig& c = *liveConfig();
    const bool fast = (c.low_quality & VELA_LQ_FAST_QUANT) != 0;
    MacroblockCodingState* st = getMacroblockCodingState();
    const MacroblockArrays& a = macroblockArrays();
    auto* qntDesired = static_cast<uint8_t*>(a.mblockQntDesired->data);
    int rc;
    // The reference picture before is decoded before this picture's pass
    // reads it, or its arrays and the writer's blocks change.
    finishReconstruction();
    if (g_enc.aheadIndex == g_enc.index) {
        // The pass ran while the picture before was written.
        g_enc.aheadIndex = -1;
        swapCodingSets();
        st->sourceY = srcY;
        st->sourceU = srcU;
        st->sourceV = srcV;
        st->activity = activity;
        rc = takeMacroblocksAhead(qntDesired, st);
    } else {
        if (g_enc.aheadIndex >= 0) dropMacroblocksAhead();
        g_enc.aheadIndex = -1;
        rc = initPicture(type, srcY, srcU, srcV, vectors, forward, backward, activity, status, g_enc.older,
                         g_enc.newest, rec, a, st);
        if (rc == 0) rc = code_macroblocks(qntDesired, st);
    }
    if (rc != 0) return rc;
    startNextPass(status);
    auto* plan = static_cast<int32_t*>(a.mblockBitPlan->data);
    auto* desired = static_cast<int32_t*>(a.mblockBitDesired->data);
    auto* used = static_cast<int32_t*>(a.mblockBitUsed->data);
    auto* qntAdjust = static_cast<uint8_t*>(a.mblockQntAdjust->data);
    rc = adaptVBVcontentCBR(type, qntDesired, static_cast<uint32_t*>(activity->data), mblockTypes(st), status, plan,
                            desired, g_enc.predictionInfo, length);
    if (rc != 0) return rc;
    const int sl = g_enc.sliceLength;
    if (type == kPictureI) rc = (fast ? put_I_picture_fast : put_I_picture)(temporalReference, sl, status, plan, qntAdjust, used, st);
    else if (type == kPictureP) rc = (fast ? put_P_picture_fast : put_P_picture)(temporalReference, sl, status, plan, qntAdjust, used, st);
    else rc = (fast ? put_B_picture_fast : put_B_picture)(temporalReference, sl, status, plan, qntAdjust, used, st);
    if (rc != 0) return rc;
    return startReconstruction(qntAdjust, used, st);
}

const char* tableHeader(bool dummyB, bool variable) {
    if (dummyB) {
        return variable ? "    number type      bits  stuffing   bitrate\n\n" : "    number type      bits  stuffing\n\n";
    }
    return variable ? "   number type intra   forw  bidir  backw   skip   avgQ      bits  stuffing  bitrate\n\n"
                    : "   number type intra   forw  bidir  backw   skip   avgQ      bits  stuffing\n\n";
}

int MPEG_encoder(const FciRecord& r, const FciRecord* next, int length, int goal, PictureSlot* slot,
                 Image* const* window, const uint16_t* const* pairs, const FciRecord* const* records, bool dummyB) {
    const EngineConfig& c = *liveConfig();
    EncoderStatus* status = getEncoderStatus();
    status->vbvGoal = goal;
    const uint16_t flags = fciFlags(r);
    const int display = fciDisplayNumber(r);
    const char* name = nullptr;
    if (flags & kFciQmatrixName) name = getQmatrixNames() + fciQmatrixNameOffset(r);
    int rc;
    if (flags & kFciGopStart) setBitstreamVbvStart(static_cast<int32_t>(status->vbvFullness));
    if (flags & (kFciEntryPoint | kFciSequenceHeader)) {
        // The reconstruction still running dequantises with the matrices.
        finishReconstruction();
        HeaderBitAccount account = headerBitAccount(status);
        if ((rc = loadQMatrix((c.low_quality & VELA_LQ_FAST_QUANT) ? 1 : 0, &account, name)) != 0) return rc;
    }
    if (flags & kFciGopStart) {
        g_enc.trBase = next != nullptr ? std::min(display, fciDisplayNumber(*next)) : display;
        HeaderBitAccount account = headerBitAccount(status);
        rc = putGopHeaderLogged(&g_enc.gop, fciGopICount(r), fciGopPCount(r), fciGopBCount(r),
                                (flags & kFciClosedGop) ? 1 : 0, g_enc.gop.drop_frame_flag, &account);
        if (rc != 0) return rc;
        if (logActive()) printLogText(tableHeader(dummyB, c.upper_bitrate != 0));
    }
    const int tr = display - g_enc.trBase;
    const int fd = fciForwardDistance(r), bd = fciBackwardDistance(r);
    if (flags & (kFciI | kFciP)) {
        const bool intra = (flags & kFciI) != 0;
        if (!intra && fd == 0 && !dummyB) {
            errorMessage("MPEG_encoder", "P-Frame has no past reference!");
            return VELA_INVALID_ARGUMENT;
        }
        g_enc.older = g_enc.newest;
        g_enc.newest = 1 - g_enc.newest;
        if (logActive()) printLogfile(intra ? "%10d  I" : "%10d  P", display);
        startPassBeside(intra ? kPictureI : kPictureP, slot, true, false, window[0], status, g_enc.newest);
        if (dummyB) predictPictureBitsDummyB(records, length, status, window, pairs, g_enc.predictionInfo);
        else predictPictureBits(records, length, status, window, pairs, g_enc.predictionInfo);
        rc = pictureDriver(intra ? kPictureI : kPictureP, tr, &slot->y, &slot->u, &slot->v, slot->vectors, true,
                           false, window[0], length, status, g_enc.newest);
        if (rc != 0) return rc;
        if (logActive()) printLogText("\n");
    } else {
        if (!dummyB && fd == 0 && bd == 0) {
            errorMessage("MPEG_encoder", "B-Frame has neither past- nor future-ref.");
            return VELA_INVALID_ARGUMENT;
        }
        if (logActive()) printLogfile("%10d  B", display);
        if (dummyB) {
            predictPictureBitsDummyB(records, 1, status, window, pairs, g_enc.predictionInfo);
            rc = pictureBitTargetAllocDummyB(tr, g_enc.predictionInfo, status);
        } else {
            startPassBeside(kPictureB, slot, fd != 0, bd != 0, window[0], status, 2);
            predictPictureBits(records, length, status, window, pairs, g_enc.predictionInfo);
            rc = pictureDriver(kPictureB, tr, &slot->y, &slot->u, &slot->v, slot->vectors, fd != 0, bd != 0,
                               window[0], length, status, 2);
        }
        if (logActive()) printLogText("\n");
        if (rc != 0) return rc;
    }
    setBitstreamVbvEnd(static_cast<int32_t>(status->vbvFullness));
    commitEncoderStatus();
    return VELA_OK;
}

// Whether display number d is a B picture, searched among the records from index on.
bool isBPicture(const FciRecord* plan, int from, int count, int d) {
    for (int i = from; i < count; ++i) {
        if (fciDisplayNumber(plan[i]) == d) return (fciFlags(plan[i]) & kFciB) != 0;
    }
    return false;
}

int videoSetup(void*) { return videoEncoderInit(); }
int videoStep(void*) { return videoEncoderExec(); }
void videoCleanup(void*) {
    exit_MPEG_encoder();
    // A status file that could not be written fails the run: the next run
    // would refuse what is left of it.
    if (int rc = saveEncoderStatus(liveConfig()); rc != 0) messageSend(kProcessVideoCoder, failureCode(rc));
    videoEncoderFree();
}

}  // namespace

// Each picture of the window is estimated on its own (it reads the bit
// tables and its activity page, and writes only its entry): the pictures go
// to the helper threads.
namespace {

void predictWindow(const FciRecord* const* records, int length, const EncoderStatus* status, Image* const* window,
                   const uint16_t* const* pairs, PredictionInfo* info, bool dummyB) {
    takeColumns(status);
    vplat::parallelFor(length, length, [&](int first, int last) {
        for (int i = first; i < last; ++i) predictOne(*records[i], window[i], pairs[i], status, &info[i], dummyB);
    });
}

}  // namespace

void predictPictureBits(const FciRecord* const* records, int length, const EncoderStatus* status,
                        Image* const* window, const uint16_t* const* pairs, PredictionInfo* info) {
    predictWindow(records, length, status, window, pairs, info, false);
}

void predictPictureBitsDummyB(const FciRecord* const* records, int length, const EncoderStatus* status,
                              Image* const* window, const uint16_t* const* pairs, PredictionInfo* info) {
    predictWindow(records, length, status, window, pairs, info, true);
}

int buildDummyBBody(int mpeg2, int down, int across, int framePredFrameDct) {
    MacroblockMotion zero{};
    int rc;
    for (int row = 0; row < down; ++row) {
        alignBitstream();
        g_lastSliceBits = bitstreamBits();
        if ((rc = putSliceHeader(row + 1, 1, across)) != 0) return rc;
        const int first = row * across, last = first + across - 1;
        for (int a : {first, last}) {
            if (a == last && last == first) break;
            if (mpeg2) {
                rc = putMacroblockBVecMpeg2(a, kMbForward, framePredFrameDct ? kMotionFrame : kMotionFrame, 0, 1, 0,
                                            1, &zero, nullptr, 0, nullptr);
            } else {
                rc = putMacroblockBVecMpeg1(a, kMbForward, 1, &zero, nullptr, 0, nullptr);
            }
            if (rc != 0) return rc;
        }
    }
    return alignBitstream();
}

int put_dummyB_picture(int temporalReference, const uint8_t* body, int32_t bodyLength, EncoderStatus* status) {
    const EngineConfig& c = *liveConfig();
    PicHeaderRecord ph;
    PicCodingExtRecord ext;
    dummyHeader(&ph, &ext, c.mpeg_standard == 2, temporalReference);
    if (status->variableRate == 0) {
        const double delay = (status->vbvFullness - 32.0) * 90000.0 / static_cast<double>(c.bitrate);
        if (!(delay >= 0.0 && delay <= 65535.0)) {
            errorMessage("prepare_dummyB_pictureHeader", "vbv_delay_code out of range");
            return VELA_INVALID_ARGUMENT;
        }
        ph.vbv_delay = static_cast<int>(delay);
    }
    const uint32_t startBits = bitstreamBits();
    int rc = putPictureHeader(ph);
    if (rc != 0) return rc;
    alignBitstream();
    // Stuffing that keeps the buffer under its overflow border goes in as
    // zero bytes before the last slice rather than behind the picture, so
    // that no decoder finds unexplained bits after the last macroblock row.
    int64_t stuffBytes = 0;
    if (status->variableRate == 0) {
        const double bits = static_cast<double>(bitstreamBits() - startBits) + 8.0 * bodyLength;
        const double over = std::ceil(status->vbvFullness - bits + status->bitsPerPicture) - c.vbv_buffer_low;
        if (over > 0) stuffBytes = static_cast<int64_t>((over + 7) / 8);
    }
    const int32_t split = std::min(std::max(g_enc.dummyLastSlice, 0), bodyLength);
    for (int32_t i = 0; i < split; ++i) putbits(body[i], 8);
    for (int64_t i = 0; i < stuffBytes; ++i) putbits(0, 8);
    for (int32_t i = split; i < bodyLength; ++i) putbits(body[i], 8);
    if ((rc = bitstreamStatus()) != 0) return rc;
    if (logActive()) printLogText("        ");
    alignBitstream();
    // The stuffing inside the picture counts as its coded bits: the log's
    // stuffing column stays the stuffing behind the picture.
    status->codedBits = static_cast<int32_t>(bitstreamBits() - startBits);
    return updateStatusParam(kPictureB, startBits, status);
}

void videoEncoderThread(void*) {
    // The coder writes one picture at a time, and every stage before it
    // runs ahead by the look-ahead window: its passes go to the helpers
    // first.
    vplat::setJobsFirst(true);
    const StageFunctions f{videoSetup, videoStep, videoCleanup};
    runStage(kProcessVideoCoder, f, nullptr);
    vplat::setJobsFirst(false);
}

int videoEncoderInit() {
    const EngineConfig& c = *liveConfig();
    int rc = initEncoderStatus(&c);
    if (rc != 0) return rc;
    if ((rc = initData(c.preview_range)) != 0) return rc;
    return init_MPEG_encoder();
}

int init_MPEG_encoder() {
    const EngineConfig& c = *liveConfig();
    const bool mpeg2 = c.mpeg_standard == 2;
    EncoderState& e = g_enc;
    e.seq = SeqHeaderRecord{};
    e.seqExt = SeqExtensionRecord{};
    e.gop = GopHeaderRecord{};
    e.pic = PicHeaderRecord{};
    e.picExt = PicCodingExtRecord{};
    e.user = UserDataRecord{};
    e.width = c.picture_width;
    e.height = c.picture_height;
    e.across = e.width / 16;
    e.down = e.height / 16;
    e.macroblocks = e.across * e.down;
    e.newest = 1;
    e.older = 0;
    e.trBase = 0;
    e.dummyBody = nullptr;
    e.dummyLength = 0;
    const double rate = getFrameRate(c.frame_rate_code);
    e.pictureRate = static_cast<int>(rate + 0.5);
    e.gop.drop_frame_flag = c.drop_frame_flag;
    if (c.frame_rate_code != 1 && c.frame_rate_code != 2) {
        const SequenceEntry* seqs = getSequenceList();
        const int start = (seqs != nullptr && getSequenceCount() > 0) ? seqs[0].start_frame : 0;
        frameToTimecode(start, e.pictureRate, c.drop_frame_flag, &e.gop.hours, &e.gop.minutes, &e.gop.seconds,
                        &e.gop.pictures);
    }
    e.seq.horizontal_size = c.picture_width;
    e.seq.vertical_size = c.picture_height;
    e.seq.aspect_ratio_code = c.aspect_ratio_code;
    e.seq.frame_rate_code = c.frame_rate_code;
    e.seq.bit_rate = c.upper_bitrate != 0 ? c.upper_bitrate : c.bitrate;
    e.seq.vbv_buffer_size = c.vbv_buffer_size;
    e.seq.constrained_parameters_flag =
        mpeg2 ? 0
              : checkConstrainedParameters(c.picture_width, c.picture_height, c.frame_rate_code, e.seq.bit_rate,
                                           c.vbv_buffer_size, e.macroblocks);
    e.seq.user_data = nullptr;
    if (mpeg2) {
        e.seqExt.extension_start_code_identifier = 1;
        e.seqExt.profile_and_level_indication = c.frame_rate_code < 6 ? 0x48 : 0x46;
        e.seqExt.progressive_sequence = c.progressive_sequence;
        e.seqExt.chroma_format = 1;
        e.seq.extension = &e.seqExt;
        e.picExt.extension_start_code_identifier = 8;
        e.picExt.intra_dc_precision = c.intra_dc_precision & 3;
        e.picExt.picture_structure = 3;
        e.picExt.frame_pred_frame_dct = c.progressive_sequence ? 1 : 0;
        e.picExt.alternate_scan = c.progressive_sequence ? 0 : 1;
        // A progressive sequence carries only progressive frames, and the
        // 4:2:0 chroma flag follows the frame flag.
        e.picExt.progressive_frame = c.progressive_sequence ? 1 : 0;
        e.picExt.chroma_420_type = e.picExt.progressive_frame;
        e.pic.extension = &e.picExt;
    } else {
        e.seq.extension = nullptr;
        e.pic.extension = nullptr;
    }
    e.sliceLength = mpeg2 ? e.across : e.macroblocks;
    e.pic.scaninfo = c.scaninfo;
    e.pic.closed_caption = c.closed_caption & 1;
    e.pic.user_data = (c.scaninfo != 0 || (c.closed_caption & 1) != 0) ? &e.user : nullptr;

    EncoderStatus* status = getEncoderStatus();
    status->sequenceHeader = &e.seq;
    status->gopHeader = &e.gop;
    status->pictureHeader = &e.pic;
    initRateGlobals(&c);
    initBitTableRows(status);
    bindVideoRateBitWriter(&e.gop, e.pictureRate);
    bindQMatrixSequence(&c, &e.seq);

    const int preview = std::max(1, static_cast<int>(c.preview_range));
    e.predictionInfo = static_cast<PredictionInfo*>(std::calloc(static_cast<size_t>(preview), sizeof(PredictionInfo)));
    if (e.predictionInfo == nullptr) {
        errorMessage("init_MPEG_encoder", "can not allocate predictionInfo");
        return VELA_NO_MEMORY;
    }
    Image** sets[3] = {e.bufferY, e.bufferU, e.bufferV};
    const char* names[3] = {"can not create bufferY[0..2]", "can not create bufferU[0..2]",
                            "can not create bufferV[0..2]"};
    for (int p = 0; p < 3; ++p) {
        for (int i = 0; i < 3; ++i) {
            sets[p][i] = p == 0 ? screateimage(e.height, e.width, 1) : screateimage(e.height / 2, e.width / 2, 1);
            if (sets[p][i] == nullptr) {
                errorMessage("init_MPEG_encoder", "%s", names[p]);
                return VELA_NO_MEMORY;
            }
            std::memset(sets[p][i]->data, p == 0 ? 16 : 128,
                        static_cast<size_t>(sets[p][i]->width) * static_cast<size_t>(sets[p][i]->height));
        }
    }
    int rc = initRateControl(&c);
    if (rc == 0) rc = init_mblockCoordinates(e.across, e.down);
    if (rc == 0) rc = updateTables();
    if (rc == 0) {
        rc = init_IPB_Coding(mpeg2, c.progressive_sequence, c.intra_dc_precision & 3, e.across, e.down,
                             static_cast<uint32_t>(c.low_quality));
    }
    if (rc == 0) e.ready = true;
    return rc;
}

void exit_MPEG_encoder() {
    EncoderState& e = g_enc;
    dropMacroblocksAhead();
    e.aheadIndex = -1;
    std::free(e.predictionInfo);
    e.predictionInfo = nullptr;
    for (int i = 0; i < 3; ++i) {
        if (e.bufferY[i]) sfreeimage(e.bufferY[i]);
        if (e.bufferU[i]) sfreeimage(e.bufferU[i]);
        if (e.bufferV[i]) sfreeimage(e.bufferV[i]);
        e.bufferY[i] = e.bufferU[i] = e.bufferV[i] = nullptr;
    }
    if (e.ready) {
        freeDequantizerSteps();
        freeIPBCoding();
        freeBitTableArrays();
        free_mblockCoordinates();
    }
    e.dummyBody = nullptr;
    e.ready = false;
    bindVideoRateBitWriter(nullptr, 0);
    setRateBitWriter(nullptr);
}

namespace {

// The picture after a B picture has its references rebuilt already (a B
// picture the same ones, a P picture the newer as its forward reference):
// its macroblock pass may run while the B picture is written. Its activity
// page is in the look-ahead window then, and with it the motion stage has
// produced its vectors and pictures, so that attaching its inputs a picture
// early never waits. Attaches them when they are not held yet and the loop
// would hold them next anyway (the coding window's limit as it stands).
// *ready: the pass can start early. *released: the pictures the loop lets
// go after the current one, which were held before. VELA_OK or the
// attach's failure.
int attachNextInputs(const FciRecord& r, const FciRecord& next, bool* ready, int* released) {
    *ready = false;
    const uint16_t both = kFciI | kFciP;
    if ((fciFlags(r) & both) != 0) return VELA_OK;
    const uint16_t flags = fciFlags(next);
    const int fd = fciForwardDistance(next), bd = fciBackwardDistance(next);
    if ((flags & kFciI) == 0 && ((flags & kFciP) ? fd == 0 : fd == 0 && bd == 0)) return VELA_OK;
    const int display = fciDisplayNumber(next);
    const int at = display - g_stage.base;
    if (at < 0 || at >= g_stage.activityHeld || !g_stage.activityAttached[at]) return VELA_OK;
    if (at >= g_stage.picturesHeld) {
        const int held = g_stage.picturesHeld;
        if (display <= fciDisplayNumber(r) || at - held >= g_stage.pictureSlots) return VELA_OK;
        *released = held;
        for (int d = g_stage.base + held; d <= display; ++d) {
            PictureSlot* slot = &g_stage.pictures[d - g_stage.base];
            *slot = PictureSlot{};
            if (int rc = attachEncoderInputs(slot); rc != VELA_OK) return rc;
            ++g_stage.picturesHeld;
        }
    }
    *ready = g_stage.pictures[at].attached;
    return VELA_OK;
}

int codePictures() {
    const EngineConfig& c = *liveConfig();
    const FciRecord* plan = getFciList();
    const int count = plan == nullptr ? 0 : std::min(c.total_pictures, getFciCount());
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    const bool mpeg2 = c.mpeg_standard == 2;
    const int preview = g_stage.windowSize;
    int goal = 0;
    int rc;
    for (int idx = 0; idx < count; ++idx) {
        const FciRecord& r = plan[idx];
        const uint16_t flags = fciFlags(r);
        const int display = fciDisplayNumber(r);
        const int k = count - idx;
        if (flags & kFciGopStart) {
            if ((rc = closeStreamPage()) != VELA_OK) return rc;
            if ((rc = attachVideoStream()) != VELA_OK) return rc;
            if (dummyB && idx == 0 && (rc = init_dummyB_picture(mpeg2, g_enc.down, g_enc.across)) != 0) return rc;
        }
        if (display - g_stage.base >= g_stage.pictureSlots || display < g_stage.base) {
            errorMessage("videoEncoderExec", "Picture %d lies outside the coding window.", display);
            return VELA_INVALID_ARGUMENT;
        }
        for (int d = g_stage.base + g_stage.picturesHeld; d <= display; ++d) {
            PictureSlot* slot = &g_stage.pictures[d - g_stage.base];
            *slot = PictureSlot{};
            if (!(dummyB && isBPicture(plan, idx, count, d))) {
                if ((rc = attachEncoderInputs(slot)) != VELA_OK) return rc;
            }
            ++g_stage.picturesHeld;
        }
        int length = preview;
        if (k < preview) {
            length = k;
            goal = c.vbv_buffer_target;
        }
        int maxDisplay = display;
        for (int i = 0; i < length; ++i) maxDisplay = std::max(maxDisplay, fciDisplayNumber(plan[idx + i]));
        if (maxDisplay - g_stage.base >= g_stage.activitySlots) {
            errorMessage("videoEncoderExec", "Picture %d lies outside the look-ahead window.", maxDisplay);
            return VELA_INVALID_ARGUMENT;
        }
        for (int d = g_stage.base + g_stage.activityHeld; d <= maxDisplay; ++d) {
            const int a = d - g_stage.base;
            g_stage.activity[a] = Image{};
            g_stage.activityAttached[a] = false;
            g_stage.activityPairs[a].clear();
            if (!(dummyB && isBPicture(plan, idx, count, d))) {
                if ((rc = attachActivityMask(&g_stage.activity[a])) != VELA_OK) return rc;
                g_stage.activityAttached[a] = true;
                if ((rc = takePairs(g_stage.activity[a], &g_stage.activityPairs[a])) != VELA_OK) return rc;
            }
            ++g_stage.activityHeld;
        }
        for (int i = 0; i < length; ++i) {
            g_stage.windowRecords[i] = &plan[idx + i];
            const int a = fciDisplayNumber(plan[idx + i]) - g_stage.base;
            g_stage.window[i] = &g_stage.activity[a];
            g_stage.windowPairs[i] = g_stage.activityPairs[a].data();
        }
        const FciRecord* next = idx + 1 < count ? &plan[idx + 1] : nullptr;
        g_enc.index = idx;
        g_enc.next = {};
        int released = g_stage.picturesHeld;
        bool ready = false;
        if (next != nullptr && !dummyB && vplat::workerCount() > 1 &&
            (rc = attachNextInputs(r, *next, &ready, &released)) != VELA_OK)
            return rc;
        if (ready) {
            const int at = fciDisplayNumber(*next) - g_stage.base;
            const uint16_t nf = fciFlags(*next);
            g_enc.next = {&g_stage.pictures[at], &g_stage.activity[at],
                          (nf & kFciI) ? kPictureI : ((nf & kFciP) ? kPictureP : kPictureB),
                          fciForwardDistance(*next) != 0, fciBackwardDistance(*next) != 0};
        }
        rc = MPEG_encoder(r, next, length, goal, &g_stage.pictures[display - g_stage.base], g_stage.window,
                          g_stage.windowPairs.data(), g_stage.windowRecords, dummyB);
        if (rc != 0) return rc;
        if (next != nullptr && fciDisplayNumber(*next) > display) {
            const int n = std::min(fciDisplayNumber(*next) - g_stage.base, released);
            for (int i = 0; i < n; ++i) {
                if (g_stage.pictures[i].attached && (rc = releaseEncoderInputs()) != 0) return rc;
            }
            for (int i = n; i < g_stage.picturesHeld; ++i) g_stage.pictures[i - n] = g_stage.pictures[i];
            for (int i = n; i < g_stage.activityHeld; ++i) {
                g_stage.activity[i - n] = g_stage.activity[i];
                g_stage.activityAttached[i - n] = g_stage.activityAttached[i];
                std::swap(g_stage.activityPairs[i - n], g_stage.activityPairs[i]);
            }
            g_stage.base += n;
            g_stage.picturesHeld -= n;
            g_stage.activityHeld -= n;
        }
    }
    if ((rc = closeStreamPage()) != VELA_OK) return rc;
    for (int i = 0; i < g_stage.picturesHeld; ++i) {
        if (g_stage.pictures[i].attached && (rc = releaseEncoderInputs()) != 0) return rc;
    }
    // Activity pages of pictures past the last one held.
    for (int i = g_stage.picturesHeld; i < g_stage.activityHeld; ++i) {
        if (g_stage.activityAttached[i] && (rc = shmemDetach(runIds()->activity_mask_ring, 1)) != 0) return rc;
    }
    g_stage.picturesHeld = 0;
    g_stage.activityHeld = 0;
    return VELA_FINISHED;
}

}  // namespace

int videoEncoderExec() {
    const int rc = codePictures();
    // A pass started ahead ends before the pictures it reads are let go, and
    // a reconstruction before its planes are.
    dropMacroblocksAhead();
    finishReconstruction();
    g_enc.aheadIndex = -1;
    return rc;
}

void videoEncoderFree() {
    if (g_stage.page != nullptr) closeStreamPage();
    freeData();
}
