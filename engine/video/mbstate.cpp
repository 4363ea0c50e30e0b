#include "video/mbstate.h"

#include <cstdlib>
#include <cstring>
#include <utility>

#include "frame/log.h"

namespace {

struct IpbState {
    MacroblockCodingState state{};
    MacroblockArrays arrays{};
    MacroblockArrays spare{};  // only the arrays a picture writes
    uint8_t* body = nullptr;
};
IpbState g_ipb;

void fillTypes(MacroblockCodingState* s, uint8_t value) {
    if (s->mblockType == nullptr) return;
    std::memset(s->mblockType->data, value,
                static_cast<size_t>(s->mblockType->width) * static_cast<size_t>(s->mblockType->height));
}

void setPictureCommon(MacroblockCodingState* s, Image* srcY, Image* srcU, Image* srcV, Image* activity,
                      EncoderStatus* status, Image* recY, Image* recU, Image* recV) {
    s->sourceY = srcY;
    s->sourceU = srcU;
    s->sourceV = srcV;
    s->activity = activity;
    s->status = status;
    s->reconY = recY;
    s->reconU = recU;
    s->reconV = recV;
    s->firstRefY = s->firstRefU = s->firstRefV = nullptr;
    s->secondRefY = s->secondRefU = s->secondRefV = nullptr;
    s->firstVectors = s->secondVectors = nullptr;
    s->jointForwardVectors = s->jointBackwardVectors = nullptr;
    s->forwardMotion = s->backwardMotion = nullptr;
}

// The arrays a picture's pass and writer change: 0 or the name of the
// first that could not be made.
const char* createPictureArrays(MacroblockArrays* a, int across, int down, bool mpeg2) {
    const int n = across * down;
    if ((a->coding = screateimage(n, 384, 2)) == nullptr) return "coding";
    if ((a->mblockType = screateimage(down, across, 1)) == nullptr) return "mblockType";
    a->mblockFMV = static_cast<MacroblockMotion*>(std::calloc(static_cast<size_t>(n), sizeof(MacroblockMotion)));
    if (a->mblockFMV != nullptr && mpeg2) {
        a->motionTypes = static_cast<MotionTypeRecord*>(std::calloc(static_cast<size_t>(n), sizeof(MotionTypeRecord)));
    }
    if (a->mblockFMV == nullptr || (mpeg2 && a->motionTypes == nullptr)) return "mblockFMV";
    a->mblockBMV = static_cast<MacroblockMotion*>(std::calloc(static_cast<size_t>(n), sizeof(MacroblockMotion)));
    if (a->mblockBMV == nullptr) return "mblockBMV";
    return nullptr;
}

void freePictureArrays(MacroblockArrays* a) {
    sfreeimage(a->coding);
    sfreeimage(a->mblockType);
    std::free(a->mblockFMV);
    std::free(a->mblockBMV);
    std::free(a->motionTypes);
    a->coding = a->mblockType = nullptr;
    a->mblockFMV = a->mblockBMV = nullptr;
    a->motionTypes = nullptr;
}

const Vector* elements(const Vector* field) { return field != nullptr ? field + 1 : nullptr; }

}  // namespace

MacroblockCodingState* getMacroblockCodingState() { return &g_ipb.state; }
const MacroblockArrays& macroblockArrays() { return g_ipb.arrays; }
const MacroblockArrays& spareMacroblockArrays() { return g_ipb.spare; }

MacroblockCodingState spareCodingState() {
    MacroblockCodingState s = g_ipb.state;
    s.coding = g_ipb.spare.coding;
    s.mblockType = g_ipb.spare.mblockType;
    s.motionTypes = g_ipb.spare.motionTypes;
    return s;
}

void swapCodingSets() {
    MacroblockArrays& a = g_ipb.arrays;
    MacroblockArrays& b = g_ipb.spare;
    std::swap(a.coding, b.coding);
    std::swap(a.mblockType, b.mblockType);
    std::swap(a.motionTypes, b.motionTypes);
    std::swap(a.mblockFMV, b.mblockFMV);
    std::swap(a.mblockBMV, b.mblockBMV);
    g_ipb.state.coding = a.coding;
    g_ipb.state.mblockType = a.mblockType;
    g_ipb.state.motionTypes = a.motionTypes;
}

int init_IPB_Coding(int mpeg2, int progressiveSequence, int intraDcPrecision, int across, int down,
                    uint32_t lowQuality) {
    freeIPBCoding();
    MacroblockArrays& a = g_ipb.arrays;
    const int n = across * down;
    const char* failed = nullptr;
    if (across < 1 || down < 1) {
        failed = "coding";
    }
    if (failed == nullptr) failed = createPictureArrays(&a, across, down, mpeg2 != 0);
    if (failed == nullptr && (a.mblockQntDesired = screateimage(down, across, 1)) == nullptr)
        failed = "mblockQntDesired";
    if (failed == nullptr && (a.mblockBitPlan = screateimage(down, across, 4)) == nullptr) failed = "mblockBitPlan";
    if (failed == nullptr && (a.mblockBitDesired = screateimage(down, across, 4)) == nullptr)
        failed = "mblockBitDesired";
    if (failed == nullptr && (a.mblockBitUsed = screateimage(down, across, 4)) == nullptr) failed = "mblockBitUsed";
    if (failed == nullptr && (a.mblockQntAdjust = screateimage(down, across, 1)) == nullptr)
        failed = "mblockQntAdjust";
    if (failed == nullptr) failed = createPictureArrays(&g_ipb.spare, across, down, mpeg2 != 0);
    if (failed != nullptr) {
        errorMessage("init_IPB_Coding", "Was not able to create %s", failed);
        freeIPBCoding();
        return -7;
    }
    a.across = across;
    a.down = down;
    a.intraDcPrecision = intraDcPrecision;
    MacroblockCodingState& s = g_ipb.state;
    s = MacroblockCodingState{};
    s.mpeg2 = mpeg2 ? 1 : 0;
    s.interlaced = progressiveSequence ? 0 : 1;
    s.lowQuality = lowQuality;
    s.firstMacroblock = 0;
    s.endMacroblock = n;
    s.coding = a.coding;
    s.mblockType = a.mblockType;
    s.motionTypes = a.motionTypes;
    return 0;
}

void freeIPBCoding() {
    MacroblockArrays& a = g_ipb.arrays;
    freePictureArrays(&a);
    sfreeimage(a.mblockQntDesired);
    sfreeimage(a.mblockBitPlan);
    sfreeimage(a.mblockBitDesired);
    sfreeimage(a.mblockBitUsed);
    sfreeimage(a.mblockQntAdjust);
    a = MacroblockArrays{};
    freePictureArrays(&g_ipb.spare);
    std::free(g_ipb.body);
    g_ipb.body = nullptr;
    g_ipb.state = MacroblockCodingState{};
}

void setIPBCodingBody(uint8_t* body) {
    std::free(g_ipb.body);
    g_ipb.body = body;
}

int init_I_coding(Image* srcY, Image* srcU, Image* srcV, Image* activity, EncoderStatus* status, Image* recY,
                  Image* recU, Image* recV, MacroblockCodingState* s) {
    setPictureCommon(s, srcY, srcU, srcV, activity, status, recY, recU, recV);
    fillTypes(s, kMbIntra);
    s->pictureType = 1;
    s->directions = 0;
    return 0;
}

int init_P_coding(Image* srcY, Image* srcU, Image* srcV, const Vector* forwardField, MacroblockMotion* fmv,
                  Image* refY, Image* refU, Image* refV, Image* activity, EncoderStatus* status, Image* recY,
                  Image* recU, Image* recV, MacroblockCodingState* s) {
    setPictureCommon(s, srcY, srcU, srcV, activity, status, recY, recU, recV);
    fillTypes(s, kMbForward);
    s->firstRefY = refY;
    s->firstRefU = refU;
    s->firstRefV = refV;
    s->firstVectors = elements(forwardField);
    s->forwardMotion = fmv;
    s->pictureType = 2;
    s->directions = kMbForward;
    return 0;
}

int init_B_coding(Image* srcY, Image* srcU, Image* srcV, const Vector* forwardField, const Vector* jointForwardField,
                  MacroblockMotion* fmv, Image* fwdY, Image* fwdU, Image* fwdV, const Vector* backwardField,
                  const Vector* jointBackwardField, MacroblockMotion* bmv, Image* bwdY, Image* bwdU, Image* bwdV,
                  Image* activity, EncoderStatus* status, Image* recY, Image* recU, Image* recV,
                  MacroblockCodingState* s) {
    if (forwardField == nullptr && backwardField == nullptr) {
        errorMessage("init_B_coding", "Missing B vectors");
        return -11;
    }
    setPictureCommon(s, srcY, srcU, srcV, activity, status, recY, recU, recV);
    if (forwardField != nullptr && backwardField != nullptr) {
        s->directions = kMbForward | kMbBackward;
        s->firstRefY = fwdY;
        s->firstRefU = fwdU;
        s->firstRefV = fwdV;
        s->firstVectors = elements(forwardField);
        s->forwardMotion = fmv;
        s->secondRefY = bwdY;
        s->secondRefU = bwdU;
        s->secondRefV = bwdV;
        s->secondVectors = elements(backwardField);
        s->backwardMotion = bmv;
        if (jointForwardField != nullptr && jointBackwardField != nullptr) {
            s->jointForwardVectors = elements(jointForwardField);
            s->jointBackwardVectors = elements(jointBackwardField);
        } else {
            s->jointForwardVectors = s->firstVectors;
            s->jointBackwardVectors = s->secondVectors;
        }
    } else if (forwardField != nullptr) {
        s->directions = kMbForward;
        s->firstRefY = fwdY;
        s->firstRefU = fwdU;
        s->firstRefV = fwdV;
        s->firstVectors = elements(forwardField);
        s->forwardMotion = fmv;
    } else {
        s->directions = kMbBackward;
        s->firstRefY = bwdY;
        s->firstRefU = bwdU;
        s->firstRefV = bwdV;
        s->firstVectors = elements(backwardField);
        s->backwardMotion = bmv;
    }
    fillTypes(s, static_cast<uint8_t>(s->directions));
    s->pictureType = 3;
    return 0;
}
