/*
 * Drives a video encoder picture by picture for tests and supplies the raw pictures, motion
 * vectors and quality measure that go with it. Footage is decoded to planar 4:2:0 and matched
 * against a reference to give a vector table, which the coder takes with each predicted picture. A
 * coder must be set up once, then fed pictures in coding order, references before the B pictures
 * that use them, and finished last. Much of the encoder's state is reached through global
 * accessors, and the stuffing recorder here is global too, so only one coder can be live at a
 * time.
 */
#include "picture_harness.h"

#include <algorithm>
#include <climits>
#include <cmath>
#include <cstdlib>
#include <cstring>

#include "frame/log.h"
#include "kernels/kernels.h"
#include "support/testutil.h"
#include "video/bittable.h"
#include "video/coder_binding.h"
#include "video/bitwriter.h"
#include "video/macroblock.h"
#include "video/mbstat.h"
#include "video/mbstate.h"
#include "video/picture_coders.h"
#include "video/qmatrix.h"

namespace pictest {

// Decodes from the start of the media and drops the first pictures while reading back, so a larger
// first costs decoding time. A failed command gives an empty result, and media that is too short
// gives fewer than count pictures, so callers should check the size. Width and height must be
// even, because each chroma plane is taken as a quarter of the luma size.
std::vector<Yuv> loadFootage(const std::string& media, int w, int h, int first, int count, const std::string& dir) {
    const std::string out = dir + "/footage_" + std::to_string(w) + "x" + std::to_string(h) + ".yuv";
    const std::string cmd = "ffmpeg -nostdin -y -v error -i '" + kvtest::mediaPath(media) + "' -vf scale=" +
                            std::to_string(w) + ":" + std::to_string(h) + " -frames:v " +
                            std::to_string(first + count) + " -f rawvideo -pix_fmt yuv420p '" + out + "'";
    std::vector<Yuv> frames;
    if (kvtest::runCommand(cmd) != 0) return frames;
    const std::string raw = kvtest::readWholeFile(out);
    const size_t ys = static_cast<size_t>(w) * h, cs = ys / 4;
    for (int i = first; i < first + count; ++i) {
        // Pictures lie back to back as Y, U, V. At 352x288, ys is 101376 and cs is 25344, so a
        // picture takes 152064 bytes and picture 2 starts at byte 304128.
        const size_t off = static_cast<size_t>(i) * (ys + 2 * cs);
        if (off + ys + 2 * cs > raw.size()) break;
        Yuv f(w, h);
        std::memcpy(f.y.data(), raw.data() + off, ys);
        std::memcpy(f.u.data(), raw.data() + off + ys, cs);
        std::memcpy(f.v.data(), raw.data() + off + ys + cs, cs);
        frames.push_back(std::move(f));
    }
    return frames;
}

// Weaves two pictures of equal size into one frame: even rows stay from a as the top field, odd
// rows come from b as the bottom field.
Yuv interlace(const Yuv& a, const Yuv& b) {
    Yuv f = a;
    for (int r = 1; r < a.h; r += 2)
        std::memcpy(&f.y[static_cast<size_t>(r) * a.w], &b.y[static_cast<size_t>(r) * a.w], static_cast<size_t>(a.w));
    // Chroma rows alternate between the fields as well, so each field keeps its own colour.
    for (int r = 1; r < a.h / 2; r += 2) {
        const size_t o = static_cast<size_t>(r) * (a.w / 2);
        std::memcpy(&f.u[o], &b.u[o], static_cast<size_t>(a.w / 2));
        std::memcpy(&f.v[o], &b.v[o], static_cast<size_t>(a.w / 2));
    }
    return f;
}

namespace {

// Sum of absolute differences of one macroblock (field < 0) or one of its
// fields (0 top, 1 bottom) against the prediction of vector (vx, vy) from
// reference field sel (frame prediction when field < 0).
int64_t matchCost(const Yuv& cur, const Yuv& ref, int x, int y, int field, int sel, int vx, int vy) {
    const int w = cur.w;
    auto r = [&](int xx, int yy) { return static_cast<int>(ref.y[static_cast<size_t>(yy) * w + xx]); };
    int64_t sum = 0;
    // Vectors count half samples. The low bit is the half step and the arithmetic shift rounds
    // down, which also holds for negatives: -3 gives whole part -2 plus a half, that is -1.5.
    const int hx = vx & 1, hy = vy & 1;
    const int rows = field < 0 ? 16 : 8;
    for (int k = 0; k < rows; ++k) {
        const int cy = field < 0 ? y + k : y + field + 2 * k;
        // A field vector counts lines of one field, so its whole part is doubled to get frame
        // rows. With y 16, sel 0 and vy 4, row k = 0 reads reference row 16 + 2 * 2 = 20, and
        // later rows step by 2 to stay in that field.
        const int ry = field < 0 ? y + (vy >> 1) + k : y + 2 * (vy >> 1) + sel + 2 * k;
        const int step = field < 0 ? 1 : 2;
        for (int c = 0; c < 16; ++c) {
            const int rx = x + (vx >> 1) + c;
            // Half positions average two or four neighbours with halves rounded up: 10 and 11 give
            // (21 + 1) >> 1 = 11. The vertical neighbour is step rows away, so a field prediction
            // never mixes lines of the other field.
            int p;
            if (!hx && !hy) p = r(rx, ry);
            else if (hx && !hy) p = (r(rx, ry) + r(rx + 1, ry) + 1) >> 1;
            else if (!hx) p = (r(rx, ry) + r(rx, ry + step) + 1) >> 1;
            else p = (r(rx, ry) + r(rx + 1, ry) + r(rx, ry + step) + r(rx + 1, ry + step) + 2) >> 2;
            sum += std::abs(static_cast<int>(cur.y[static_cast<size_t>(cy) * w + x + c]) - p);
        }
    }
    return sum;
}

// Tries every whole-sample vector within range, then the half-sample neighbours of the winner.
// Only a strictly lower cost replaces the best, so ties keep the earlier candidate, and a flat
// area stays at the zero vector.
Vector search(const Yuv& cur, const Yuv& ref, int x, int y, int field, int sel, int range) {
    // Vector bounds that keep every sample read inside the picture.
    const int loX = -2 * x, hiX = 2 * (cur.w - 16 - x);
    // In field mode a block at row y is y / 2 field lines down, which is y half samples. With
    // height 288 and y 16 the limits are -16 and 256; the upper one reaches row 16 + 256 + 14 +
    // sel, at most 287. The upper limits are even, so an odd vector stops one short of them and
    // its extra neighbour still lies inside.
    const int loY = field < 0 ? -2 * y : -y;
    const int hiY = field < 0 ? 2 * (cur.h - 16 - y) : cur.h - 16 - y;
    int bx = 0, by = 0;
    int64_t best = matchCost(cur, ref, x, y, field, sel, 0, 0);
    for (int dy = -range; dy <= range; ++dy)
        for (int dx = -range; dx <= range; ++dx) {
            // One field line spans two frame lines, so dy is halved to cover the same height in
            // field mode. The division makes some candidates repeat, but an equal cost cannot
            // replace the best.
            const int vx = 2 * dx, vy = 2 * (field < 0 ? dy : dy / 2);
            if (vx < loX || vx > hiX || vy < loY || vy > hiY) continue;
            const int64_t c = matchCost(cur, ref, x, y, field, sel, vx, vy);
            if (c < best) {
                best = c;
                bx = vx;
                by = vy;
            }
        }
    // The centre is fixed before refining, because bx and by change inside the loop and would
    // otherwise drag the neighbourhood along.
    const int cx = bx, cy = by;
    for (int dy = -1; dy <= 1; ++dy)
        for (int dx = -1; dx <= 1; ++dx) {
            const int vx = cx + dx, vy = cy + dy;
            if (vx < loX || vx > hiX || vy < loY || vy > hiY) continue;
            const int64_t c = matchCost(cur, ref, x, y, field, sel, vx, vy);
            if (c < best) {
                best = c;
                bx = vx;
                by = vy;
            }
        }
    Vector v;
    v.x = static_cast<int16_t>(bx);
    v.y = static_cast<int16_t>(by);
    // The largest cost is 256 samples times 255, or 65280, so the narrowing loses nothing.
    v.cost = static_cast<int32_t>(best);
    return v;
}

// Allocates the vector table with its header laid over element 0, so block entries start at index
// 1. Interlaced tables hold five vectors per macroblock, others one: 22x18 interlaced needs 1 +
// 396 * 5 = 1981 elements.
std::vector<Vector> emptyField(int across, int down, bool interlaced) {
    const int per = interlaced ? 5 : 1;
    std::vector<Vector> f(1 + static_cast<size_t>(across) * down * per);
    auto* h = reinterpret_cast<VectorFieldHeader*>(&f[0]);
    h->blocks_across = static_cast<int16_t>(across);
    h->blocks_down = static_cast<int16_t>(down);
    // The block count sits in the upper 16 bits and must stay below 65536. For 396 blocks of five
    // vectors the word is 0x018C0005.
    h->count_and_per_block = (static_cast<uint32_t>(across * down) << 16) | static_cast<uint32_t>(per);
    return f;
}

}  // namespace

// Searches each whole macroblock in raster order; a partial one at the right or bottom edge is
// left out. Entry 0 is the frame vector. Interlaced entries 1 and 2 predict the top field from the
// reference's top and bottom field, and 3 and 4 do the same for the bottom field.
std::vector<Vector> searchVectors(const Yuv& cur, const Yuv& ref, bool interlaced, int range) {
    const int across = cur.w / 16, down = cur.h / 16, per = interlaced ? 5 : 1;
    std::vector<Vector> f = emptyField(across, down, interlaced);
    for (int n = 0; n < across * down; ++n) {
        const int x = 16 * (n % across), y = 16 * (n / across);
        Vector* e = &f[1 + static_cast<size_t>(n) * per];
        e[0] = search(cur, ref, x, y, -1, 0, range);
        if (interlaced) {
            e[1] = search(cur, ref, x, y, 0, 0, range);
            e[2] = search(cur, ref, x, y, 0, 1, range);
            e[3] = search(cur, ref, x, y, 1, 0, range);
            e[4] = search(cur, ref, x, y, 1, 1, range);
        }
    }
    return f;
}

// Gives every entry the same half-sample vector at cost 0. Nothing is clipped to the picture here,
// so blocks at the border may point outside it.
std::vector<Vector> constantVectors(int across, int down, bool interlaced, int vx, int vy) {
    std::vector<Vector> f = emptyField(across, down, interlaced);
    for (size_t i = 1; i < f.size(); ++i) {
        f[i].x = static_cast<int16_t>(vx);
        f[i].y = static_cast<int16_t>(vy);
        f[i].cost = 0;
    }
    return f;
}

// Pools the squared error of all three planes before taking the logarithm, so luma weighs most.
// Samples present in only one picture count as the full error of 255 squared. If each sample is
// off by one the result is about 48.13 dB; no error at all returns 1000 instead of infinity.
double psnr(const Yuv& a, const Yuv& b) {
    double se = 0;
    size_t n = 0;
    auto add = [&](const std::vector<uint8_t>& p, const std::vector<uint8_t>& q) {
        const size_t m = std::min(p.size(), q.size());
        for (size_t i = 0; i < m; ++i) {
            const double d = static_cast<double>(p[i]) - q[i];
            se += d * d;
        }
        n += std::max(p.size(), q.size());
        if (p.size() != q.size()) se += 65025.0 * static_cast<double>(std::max(p.size(), q.size()) - m);
    };
    add(a.y, b.y);
    add(a.u, b.u);
    add(a.v, b.v);
    if (se == 0) return 1000.0;
    return 10.0 * std::log10(65025.0 * static_cast<double>(n) / se);
}

namespace {
// The engine's page writer for the rate control, with the starts of the
// stuffing behind each picture noted on the way.
std::vector<uint32_t>* g_stuffing = nullptr;
// True from the first stuffing write until the time code advances, so a run of many writes records
// just one start.
bool g_inStuffing = false;
uint32_t rbTotal() { return videoRateBitWriter()->totalBits(); }
void rbAlign() { videoRateBitWriter()->alignBits(); }
void rbPut(uint32_t v, int n) {
    // The position has to be taken before putbits moves it. It is kept as a byte offset, which is
    // how withoutStuffing() indexes the stream.
    if (!g_inStuffing && g_stuffing != nullptr) g_stuffing->push_back(bitstreamBits() / 8);
    g_inStuffing = true;
    videoRateBitWriter()->putbits(v, n);
}
void rbTimecode() {
    g_inStuffing = false;
    videoRateBitWriter()->advanceTimecode();
}
const RateBitWriter kWriter{&rbTotal, &rbAlign, &rbPut, &rbTimecode};

// Wraps a plane without copying. The image borrows the vector's memory, so the vector must outlive
// it and must not be resized meanwhile.
Image view(std::vector<uint8_t>& plane, int w, int h) {
    Image im;
    im.data_storage_type = 1;
    im.width = w;
    im.height = h;
    im.data = plane.data();
    return im;
}

// Copies whole planes in one go, which relies on rows being packed with no padding and on chroma
// having half the luma size each way.
Yuv copyOut(Image* y, Image* u, Image* v) {
    Yuv f(y->width, y->height);
    std::memcpy(f.y.data(), y->data, f.y.size());
    std::memcpy(f.u.data(), u->data, f.u.size());
    std::memcpy(f.v.data(), v->data, f.v.size());
    return f;
}
}  // namespace

// Only fills in the configuration and the output page; the encoder itself is touched first in
// setUp(). Fields not set here stay zero from the memset.
Coder::Coder(int standard, int width, int height, bool interlaced, uint32_t lowQuality, int bitrate) {
    std::memset(&cfg_, 0, sizeof cfg_);
    cfg_.mpeg_standard = standard;
    cfg_.picture_width = width;
    cfg_.picture_height = height;
    cfg_.bitrate = bitrate;
    cfg_.frame_rate_code = 3;  // 25 pictures a second
    cfg_.aspect_ratio_code = standard == 2 ? 2 : 8;
    cfg_.vbv_buffer_size = standard == 2 ? 655360 : 327680;
    cfg_.vbv_buffer_low = cfg_.vbv_buffer_size - 1;
    cfg_.vbv_buffer_high = 16384;
    cfg_.vbv_buffer_target = cfg_.vbv_buffer_size - 1;
    cfg_.vbv_buffer_start = cfg_.vbv_buffer_size / 2;
    cfg_.preview_range = 1;
    cfg_.intra_dc_precision = 8;
    cfg_.progressive_sequence = interlaced ? 0 : 1;
    cfg_.progressive_frame = interlaced ? 0 : 1;
    cfg_.low_quality = static_cast<int32_t>(lowQuality);
    cfg_.default_qmatrix = 1;
    cfg_.total_pictures = 64;
    cfg_.gop_size = 15;
    // These describe the picture pattern to the encoder, but code() takes each picture's type from
    // its caller and does not check it against them.
    cfg_.gop_n = 15;
    cfg_.gop_m = 3;
    across_ = width / 16;
    down_ = height / 16;
    // That is 4194304 words, and setUp() passes the size on as 16777216 bytes.
    page_.assign(1u << 22, 0);
}

// Undoes the global bindings as well as the allocations. The recorder pointer must be cleared
// because it refers to a member of this object. The stream is closed here only if it is still
// attached.
Coder::~Coder() {
    if (bitstreamAttached()) closeBitstream();
    bindVideoRateBitWriter(nullptr, 0);
    setRateBitWriter(nullptr);
    g_stuffing = nullptr;
    freeIPBCoding();
    free_mblockCoordinates();
    freeBitTableArrays();
    freeDequantizerSteps();
    for (int i = 0; i < 3; ++i) {
        sfreeimage(bufY_[i]);
        sfreeimage(bufU_[i]);
        sfreeimage(bufV_[i]);
    }
    sfreeimage(activity_);
}

// Returns the first nonzero code and stops there, so code() may be called only after a zero
// result. The encoder status is given pointers to this object's header members, so the object must
// stay at the same address while in use.
int Coder::setUp() {
    const bool mpeg2 = cfg_.mpeg_standard == 2;
    const uint32_t lq = static_cast<uint32_t>(cfg_.low_quality);
    int rc = initEncoderStatus(&cfg_);
    if (rc != 0) return rc;
    EncoderStatus* status = getEncoderStatus();
    seq_.horizontal_size = cfg_.picture_width;
    seq_.vertical_size = cfg_.picture_height;
    seq_.aspect_ratio_code = cfg_.aspect_ratio_code;
    seq_.frame_rate_code = cfg_.frame_rate_code;
    seq_.bit_rate = cfg_.bitrate;
    seq_.vbv_buffer_size = cfg_.vbv_buffer_size;
    seq_.constrained_parameters_flag = 0;
    seqExt_.extension_start_code_identifier = 1;
    seqExt_.profile_and_level_indication = 0x48;
    seqExt_.progressive_sequence = cfg_.progressive_sequence;
    seqExt_.chroma_format = 1;
    seq_.extension = mpeg2 ? &seqExt_ : nullptr;
    picExt_.extension_start_code_identifier = 8;
    // The configured 8 masks to 0, which is the MPEG-2 code for 8-bit DC precision.
    picExt_.intra_dc_precision = cfg_.intra_dc_precision & 3;
    picExt_.picture_structure = 3;
    // Progressive material is limited to frame prediction and frame DCT with the zigzag scan.
    // Interlaced material is still coded as frame pictures, but may choose field modes and uses
    // the alternate scan.
    picExt_.frame_pred_frame_dct = cfg_.progressive_sequence;
    picExt_.alternate_scan = cfg_.progressive_sequence ? 0 : 1;
    picExt_.chroma_420_type = 1;
    picExt_.progressive_frame = cfg_.progressive_sequence ? 1 : 0;
    pic_.extension = mpeg2 ? &picExt_ : nullptr;
    pic_.user_data = nullptr;
    gop_.closed_gop = 0;
    status->sequenceHeader = &seq_;
    status->gopHeader = &gop_;
    status->pictureHeader = &pic_;
    initRateGlobals(&cfg_);
    initBitTableRows(status);
    rc = initRateControl(&cfg_);
    if (rc == 0) rc = init_mblockCoordinates(across_, down_);
    if (rc == 0) rc = updateTables();
    if (rc == 0)
        rc = init_IPB_Coding(mpeg2, cfg_.progressive_sequence, cfg_.intra_dc_precision & 3, across_, down_, lq);
    if (rc != 0) return rc;
    // Buffers 0 and 1 take turns as references, and buffer 2 receives B pictures so that they
    // never overwrite one.
    for (int i = 0; i < 3; ++i) {
        bufY_[i] = screateimage(cfg_.picture_height, cfg_.picture_width, 1);
        bufU_[i] = screateimage(cfg_.picture_height / 2, cfg_.picture_width / 2, 1);
        bufV_[i] = screateimage(cfg_.picture_height / 2, cfg_.picture_width / 2, 1);
    }
    activity_ = screateimage(1, across_ * down_, 4);
    setActivityFrameOnly(cfg_.progressive_sequence ? 1 : 0);
    // The engine's binding (time code of this GOP record), then this
    // harness's wrapper of its writer over it.
    bindVideoRateBitWriter(&gop_, 25);
    g_stuffing = &stuffing_;
    g_inStuffing = false;
    setRateBitWriter(&kWriter);
    rc = initBitstream(reinterpret_cast<VideoStreamPage*>(page_.data()), static_cast<int32_t>(page_.size() * 4));
    if (rc != 0) return rc;
    bindQMatrixSequence(&cfg_, &seq_);
    HeaderBitAccount account = headerBitAccount(status);
    rc = loadQMatrix((lq & VELA_LQ_FAST_QUANT) ? 1 : 0, &account, "*");
    if (rc != 0) return rc;
    return putGopHeaderLogged(&gop_, 1, 0, 0, 1, 0, &account);
}

// Codes one picture and appends its result; any nonzero code returns early without one. Types are
// 1 for I, 2 for P and 3 for B. A P picture needs forward vectors and one earlier reference, while
// a B picture needs two references and may have either vector table null.
int Coder::code(int type, int displayIndex, const Yuv& srcIn, const std::vector<Vector>* forward,
                const std::vector<Vector>* backward) {
    const bool fast = (cfg_.low_quality & VELA_LQ_FAST_QUANT) != 0;
    EncoderStatus* status = getEncoderStatus();
    MacroblockCodingState* st = getMacroblockCodingState();
    const MacroblockArrays& a = macroblockArrays();
    // The image views need writable memory, so they point into this local copy, which lives until
    // the picture is finished.
    Yuv src = srcIn;
    Image sy = view(src.y, src.w, src.h), su = view(src.u, src.w / 2, src.h / 2), sv = view(src.v, src.w / 2, src.h / 2);
    computeIntraActivity(&sy, static_cast<uint32_t*>(activity_->data));
    int rc;
    int rec;
    if (type != 3) {
        const int older = newest_;
        // The new reference overwrites the older of the two. I, P, P go to buffers 0, 1, 0, and
        // the second P predicts from buffer 1.
        newest_ = references_ == 0 ? 0 : 1 - newest_;
        rec = newest_;
        if (type == 1) {
            rc = init_I_coding(&sy, &su, &sv, activity_, status, bufY_[rec], bufU_[rec], bufV_[rec], st);
        } else {
            rc = init_P_coding(&sy, &su, &sv, forward->data(), a.mblockFMV, bufY_[older], bufU_[older],
                               bufV_[older], activity_, status, bufY_[rec], bufU_[rec], bufV_[rec], st);
        }
        references_++;
    } else {
        rec = 2;
        // By now both references are coded: the older one serves forward prediction and the newest
        // one backward prediction.
        const int older = 1 - newest_;
        rc = init_B_coding(&sy, &su, &sv, forward ? forward->data() : nullptr, nullptr, a.mblockFMV, bufY_[older],
                           bufU_[older], bufV_[older], backward ? backward->data() : nullptr, nullptr, a.mblockBMV,
                           bufY_[newest_], bufU_[newest_], bufV_[newest_], activity_, status, bufY_[rec],
                           bufU_[rec], bufV_[rec], st);
    }
    if (rc != 0) return rc;
    auto* qntDesired = static_cast<uint8_t*>(a.mblockQntDesired->data);
    auto* plan = static_cast<int32_t*>(a.mblockBitPlan->data);
    auto* desired = static_cast<int32_t*>(a.mblockBitDesired->data);
    auto* used = static_cast<int32_t*>(a.mblockBitUsed->data);
    auto* qntAdjust = static_cast<uint8_t*>(a.mblockQntAdjust->data);
    if (logActive()) printLogfile("%10d  %c", displayIndex, type == 1 ? 'I' : (type == 2 ? 'P' : 'B'));
    // The stages share st and the macroblock arrays, so their order matters: macroblock coding,
    // rate control, writing the picture, then reconstruction.
    rc = code_macroblocks(qntDesired, st);
    if (rc != 0) return rc;
    const int n = across_ * down_;
    // Rate control sees a window of just this picture. Its floor grows with the macroblock count,
    // and its estimate falls back to 100000 when the status holds no positive figure.
    PredictionInfo window[1];
    window[0].type = type;
    window[0].floorBits = n * (type == 1 ? kFloorBitsI : (type == 2 ? kFloorBitsP : kFloorBitsB));
    window[0].estimatedBits = static_cast<int32_t>(status->bitsPerPicture > 0 ? status->bitsPerPicture : 100000);
    rc = adaptVBVcontentCBR(type, qntDesired, static_cast<uint32_t*>(activity_->data), mblockTypes(st), status, plan,
                            desired, window, 1);
    if (rc != 0) return rc;
    const int tr = displayIndex;
    // MPEG-2 slices may not run past a macroblock row, so each row gets its own; MPEG-1 uses one
    // slice for the picture. At 352x288 that is 22 against 396 macroblocks.
    const int sliceLength = cfg_.mpeg_standard == 2 ? across_ : n;
    if (type == 1) rc = (fast ? put_I_picture_fast : put_I_picture)(tr, sliceLength, status, plan, qntAdjust, used, st);
    else if (type == 2) rc = (fast ? put_P_picture_fast : put_P_picture)(tr, sliceLength, status, plan, qntAdjust, used, st);
    else rc = (fast ? put_B_picture_fast : put_B_picture)(tr, sliceLength, status, plan, qntAdjust, used, st);
    if (rc != 0) return rc;
    PictureResult r;
    r.type = type;
    r.displayIndex = displayIndex;
    r.mbTypes.assign(mblockTypes(st), mblockTypes(st) + n);
    r.quantisers.assign(qntAdjust, qntAdjust + n);
    r.fieldMotion.assign(static_cast<size_t>(n), 0);
    for (int i = 0; i < n && st->motionTypes != nullptr; ++i)
        r.fieldMotion[static_cast<size_t>(i)] = (r.mbTypes[static_cast<size_t>(i)] & 0x0C) && st->motionTypes[i].motion_type == 1;
    const PictureCounts& c = lastPictureCounts();
    r.counts[0] = c.intra;
    r.counts[1] = c.forward;
    r.counts[2] = c.backward;
    r.counts[3] = c.bidirectional;
    r.counts[4] = c.skipped;
    if (logActive()) printLogfile("\n");
    rc = reconstructPicture(qntAdjust, used, st);
    if (rc != 0) return rc;
    // Only reference pictures return a reconstruction; for B pictures recon is left as
    // constructed.
    if (type != 3) r.recon = copyOut(bufY_[rec], bufU_[rec], bufV_[rec]);
    results_.push_back(std::move(r));
    commitEncoderStatus();
    return 0;
}

// Closes the stream and copies it out of the page, so no picture can be coded afterwards. An empty
// result means closing failed.
std::vector<uint8_t> Coder::finish() {
    auto* vp = reinterpret_cast<VideoStreamPage*>(page_.data());
    if (closeBitstream() != 0) return {};
    const uint8_t* data = videoPageData(vp);
    std::vector<uint8_t> out(data, data + vp->byte_count);
    // The MPEG sequence end code is added to the copy only, not to the page.
    const uint8_t end[4] = {0, 0, 1, 0xB7};
    out.insert(out.end(), end, end + 4);
    return out;
}

}  // namespace pictest

namespace pictest {
// Expects the stream from finish(), since the recorded offsets count from its first byte. It
// copies everything except the zero bytes that begin at each recorded start.
std::vector<uint8_t> Coder::withoutStuffing(const std::vector<uint8_t>& stream) const {
    std::vector<uint8_t> out;
    size_t pos = 0;
    for (uint32_t start : stuffing_) {
        // Starts inside a part already passed, or beyond the end, are ignored, so the copied
        // ranges never overlap or run backwards.
        if (start < pos || start >= stream.size()) continue;
        out.insert(out.end(), stream.begin() + static_cast<long>(pos), stream.begin() + static_cast<long>(start));
        size_t k = start;
        while (k < stream.size() && stream[k] == 0) ++k;
        // Keep the two zero bytes of the start code prefix.
        pos = k >= start + 2 ? k - 2 : start;
    }
    out.insert(out.end(), stream.begin() + static_cast<long>(pos), stream.end());
    return out;
}
}  // namespace pictest
