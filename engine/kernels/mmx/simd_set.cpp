// The SIMD kernel set: the plain set with every kernel that has a SIMD form
// replaced. Shared with the plain set: the quartet reorderings, the reduced
// transform pair and fitImage (whose copies and fills are memcpy/memset).
#include "kernels/mmx/simd_kernels.h"
#include "kernels/plain/plain_kernels.h"

// Builds the SIMD kernel table once and hands out a pointer to it. The lambda starts from a copy
// of the plain table and overwrites entries one by one, so an entry not reassigned here still runs
// the plain kernel. Callers share one const table that they do not own and must not free.
const KernelSet* simdKernelSet() {
    // Initialisation of a function-local static runs on the first call only, and concurrent first
    // callers wait for it to finish.
    static const KernelSet set = [] {
        // The copy must come before the assignments, which it would otherwise overwrite; the plain
        // table itself stays unchanged.
        KernelSet s = *plainKernelSet();
        s.name = "SIMD";
        s.loadBlock = simd::loadBlock;
        s.diffBlock = simd::diffBlock;
        s.storeBlock = simd::storeBlock;
        s.storeBlockClip = simd::storeBlockClip;
        s.addBlockClip = simd::addBlockClip;
        s.clearBlock = simd::clearBlock;
        s.storeMacroblock = simd::storeMacroblock;
        s.clearMacroblock = simd::clearMacroblock;
        s.splitMacroblock = simd::splitMacroblock;
        s.gatherMacroblock = simd::gatherMacroblock;
        s.diffMacroblock = simd::diffMacroblock;
        s.bidirMacroblock = simd::bidirMacroblock;
        s.averageBlockPred = simd::averageBlockPred;
        s.levelMask = simd::levelMask;
        s.levelMaskReach = simd::levelMaskReach;
        simd::fillPrediction(&s);
        // The guard picks the arithmetic per block: 16-bit passes if admitted, else 32-bit lanes,
        // else the plain transform.
        s.idctMacroblocks = simd::idctMacroblocks;
        // The 32-bit fallback stops at +-255 because a block of 256s would give row results of
        // 8192, and four of those sum to 32768, one past int16_t.
        s.fdctMacroblocks = simd::fdctMacroblocks;
        // Skips the 16-bit passes and leaves empty blocks untouched. A lone DC of 20 fills its
        // block with (20 + 4) >> 3 = 3.
        s.idctMacroblocksInteger = simd::idctMacroblocksInteger;
        s.sadMacroblock = simd::sadMacroblock;
        s.sadField = simd::sadField;
        s.sadSparse4 = simd::sadSparse4;
        s.sadSparse8 = simd::sadSparse8;
        s.sadChecker = simd::sadChecker;
        s.sadCheckerField = simd::sadCheckerField;
        s.sadBidirSparse = simd::sadBidirSparse;
        s.sadTwoPhase = simd::sadTwoPhase;
        s.sadCheckerMany = simd::sadCheckerMany;
        s.sadCheckerFieldMany = simd::sadCheckerFieldMany;
        s.sadSparse4Many = simd::sadSparse4Many;
        s.sadSparse8Many = simd::sadSparse8Many;
        s.sadBidirSparseMany = simd::sadBidirSparseMany;
        s.sadSparse4Window = simd::sadSparse4Window;
        s.sadTwoPhaseWindow = simd::sadTwoPhaseWindow;
        s.fieldLineEnergyShort = simd::fieldLineEnergyShort;
        s.frameLineEnergyShort = simd::frameLineEnergyShort;
        s.fieldLineEnergy = simd::fieldLineEnergy;
        s.frameLineEnergy = simd::frameLineEnergy;
        s.macroblockVariance = simd::macroblockVariance;
        s.convertRgb24ToYuv422 = simd::convertRgb24ToYuv422;
        s.convertRgb24ToYuv422Mode1 = simd::convertRgb24ToYuv422Mode1;
        s.decimate121Horizontal = simd::decimate121Horizontal;
        s.decimate121Vertical = simd::decimate121Vertical;
        s.decimate1771Vertical = simd::decimate1771Vertical;
        s.maskAverageVertical = simd::maskAverageVertical;
        s.maskAverageHorizontal = simd::maskAverageHorizontal;
        s.smoothRow = simd::smoothRow;
        s.smoothRun = simd::smoothRun;
        s.smoothRunLine = simd::smoothRunLine;
        s.smoothRunPair = simd::smoothRunPair;
        s.smoothRunQuad = simd::smoothRunQuad;
        s.halfbandVertical = simd::halfbandVertical;
        s.halfbandHorizontal = simd::halfbandHorizontal;
        return s;
    }();
    return &set;
}
