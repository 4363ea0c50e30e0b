// The complete plain kernel set.
#include "kernels/plain/plain_kernels.h"

// Hands out one constant table of the plain kernels, shared by all callers. The table is a local
// static, so every call returns the same address, which stays valid for the rest of the program
// and must not be freed.
const KernelSet* plainKernelSet() {
    using namespace plain;
    // The entries are matched to the members of KernelSet by position, so a new member needs its
    // function at the same place here. Many neighbours have identical types and a swap would
    // compile without a warning. idctMacroblocks is listed twice on purpose: it fills two slots,
    // and its 64-bit arithmetic copes with extreme coefficients in both.
    static const KernelSet set = {
        "plain",
        loadBlock, diffBlock, storeBlock, storeBlockClip, addBlockClip, clearBlock,
        storeMacroblock, clearMacroblock, splitMacroblock, gatherMacroblock, diffMacroblock,
        bidirMacroblock, averageBlockPred, fieldToFrameBlocks, frameToFieldBlocks, levelMask,
        levelMaskReach,
        predBlockCopy, predBlockH, predBlockV, predBlockHV,
        predMacroblockCopy, predMacroblockH, predMacroblockV, predMacroblockHV,
        predFieldBlockTopCopy, predFieldBlockTopH, predFieldBlockTopV, predFieldBlockTopHV,
        predFieldBlockBottomCopy, predFieldBlockBottomH, predFieldBlockBottomV,
        predFieldBlockBottomHV,
        predFieldMacroblockTopCopy, predFieldMacroblockTopH, predFieldMacroblockTopV,
        predFieldMacroblockTopHV,
        predFieldMacroblockBottomCopy, predFieldMacroblockBottomH, predFieldMacroblockBottomV,
        predFieldMacroblockBottomHV,
        idctMacroblocks, fdctMacroblocks, idctMacroblocksReduced, fdctMacroblocksReduced,
        idctMacroblocks,
        sadMacroblock, sadField, sadSparse4, sadSparse8, sadChecker, sadCheckerField,
        sadBidirSparse, sadTwoPhase,
        sadCheckerMany, sadCheckerFieldMany, sadSparse4Many, sadSparse8Many, sadBidirSparseMany,
        sadSparse4Window, sadTwoPhaseWindow,
        fieldLineEnergyShort, frameLineEnergyShort, fieldLineEnergy, frameLineEnergy,
        macroblockVariance,
        convertRgb24ToYuv422, convertRgb24ToYuv422Mode1, decimate121Horizontal,
        decimate121Vertical, decimate1771Vertical, fitImage, maskAverageVertical, maskAverageHorizontal, smoothRow,
        smoothRun, smoothRunLine, smoothRunPair, smoothRunQuad, halfbandVertical, halfbandHorizontal,
    };
    return &set;
}
