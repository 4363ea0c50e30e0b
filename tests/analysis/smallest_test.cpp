// Every analysis step chained as the stages call them, on real frames at the
// smallest picture sizes the configuration allows and an interlaced one (run
// under AddressSanitizer in CI, where a read outside a plane fails).
#include <gtest/gtest.h>

#include "analysis/blockmatch.h"
#include "analysis/convert.h"
#include "analysis/filtermask.h"
#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "analysis/noise.h"
#include "analysis_util.h"

using namespace atest;

TEST(AnalysisChain, SmallestSizesAndInterlaced) {
    // The first four sizes all give a 64x64 input, directly or through ds 2. The last has a width
    // of 80, whose quarter, 20, is not a multiple of 16.
    struct Size {
        int w, h, ds, progressive, mpeg;
    } sizes[] = {{64, 64, 1, 1, 1}, {32, 32, 2, 1, 1}, {64, 64, 1, 0, 2}, {32, 32, 2, 0, 2}, {80, 64, 1, 1, 2}};
    for (const Size& s : sizes) {
        const int iw = s.ds * s.w, ih = s.ds * s.h;
        std::vector<ImagePtr> in = decodeGray("tree.avi", 20, 4, iw, ih);
        ASSERT_EQ(in.size(), 4u);
        EngineConfig& c = configure(s.w, s.h, s.ds, s.progressive, s.mpeg);
        // The level is put into the configuration before initNoiseReduction runs.
        c.noise_reduction = 2;
        ASSERT_EQ(hierimages(), 0);
        ASSERT_EQ(initHME(iw, ih), 0);
        ASSERT_EQ(startAdaptSerial(), 0);
        ASSERT_EQ(initNoiseReduction(), 0);
        setVectorStride(s.progressive ? 1 : 5);
        setPreviousCostSum(0);
        const int nf = iw / 16, mf = ih / 16;
        std::vector<FieldPtr> ccir;
        std::vector<ImagePtr> coded;
        ImagePtr prevQ, prevH;
        // The mask has one sample for each 4x4 input pels. Unlike the quarter size plane it is not
        // cut to blocks of 16: a width of 80 gives 20 here and 16 there.
        ImagePtr mask = plane(iw / 4, ih / 4);
        for (int i = 0; i < 4; ++i) {
            // The pyramid planes are rounded down to whole blocks of 16 so that the search works
            // on complete blocks.
            ImagePtr q = plane(iw / 4 / 16 * 16, ih / 4 / 16 * 16), hf = plane(iw / 2 / 16 * 16, ih / 2 / 16 * 16);
            ASSERT_EQ(buildPyramidHalfband(in[i].get(), q.get(), hf.get(), 1), 0);
            ccir.push_back(FieldPtr(createvector(nf, mf, 1)));
            if (i > 0) {
                ASSERT_EQ(hiervectors_sub(q.get(), hf.get(), in[i].get(), prevQ.get(), prevH.get(), in[i - 1].get(),
                                          ccir[i].get()),
                          0);
            }
            FciRecord r{};
            r.flags = kFciP | kFciAdaptiveFilter;
            r.filter_offset = 1;
            // The mask is built from the vectors found just above, so the search has to come
            // first. Picture 0 has none and passes null.
            ASSERT_EQ(filtermask(in[i].get(), i > 0 ? ccir[i].get() : nullptr, mask.get(), &r), 0);
            // The input chroma has half the width but the full height; the converted chroma is
            // halved both ways, at the coded size.
            ImagePtr u = plane(iw / 2, ih, 128), v = plane(iw / 2, ih, 128);
            ImagePtr oy = plane(s.w, s.h), ou = plane(s.w / 2, s.h / 2), ov = plane(s.w / 2, s.h / 2);
            // The flag is read from the record after filtermask, which received it by pointer, and
            // decides whether the conversion gets the mask.
            const bool adaptive = fciFlags(r) & kFciAdaptiveFilter;
            ASSERT_EQ(convertPicture(in[i].get(), u.get(), v.get(), oy.get(), ou.get(), ov.get(),
                                     adaptive ? mask.get() : nullptr, 2),
                      0);
            // The first mask byte doubles as the scene cut mark and resets the noise history, so
            // this call must follow filtermask.
            noiseReducePicture(oy.get(), ou.get(), ov.get(), 2, imageBytes(mask.get())[0] == kMaskSceneCut);
            // The luma is stored after noise reduction, so the motion searches below run on
            // filtered pictures.
            coded.push_back(std::move(oy));
            prevQ = std::move(q);
            prevH = std::move(hf);
        }
        // Picture 2 as a B picture between 0 and 3 (distances 2 and 1), and
        // picture 3 as a P picture at distance 3.
        const int v = s.progressive ? 1 : 5;
        // Progressive pictures take three planes of the picture's height, interlaced ones five,
        // stacked in one image.
        ImagePtr pastPlanes = plane(s.w, (s.progressive ? 3 : 5) * s.h), futurePlanes = plane(s.w, (s.progressive ? 3 : 5) * s.h);
        makeHalfPelPlanes(imageBytes(coded[0].get()), imageBytes(pastPlanes.get()), s.w, s.h, s.progressive);
        makeHalfPelPlanes(imageBytes(coded[3].get()), imageBytes(futurePlanes.get()), s.w, s.h, s.progressive);
        Vector* pages[4] = {ccir[0].get(), ccir[1].get(), ccir[2].get(), ccir[3].get()};
        // Picture 0 was never searched, so its vectors are cleared before the pages are used.
        clearVectorElements(pages[0]);
        FieldPtr fwd(createvector(s.w / 16, s.h / 16, v)), bwd(createvector(s.w / 16, s.h / 16, v));
        ASSERT_EQ(solomatch(coded[0].get(), pastPlanes.get(), coded[2].get(), coded[3].get(), futurePlanes.get(),
                            pages + 2, bwd.get(), fwd.get(), 2, 1),
                  0);
        // A P picture has no future reference: the future picture is null and the backward
        // distance 0. This call also goes without half-pel planes for the past.
        ASSERT_EQ(solomatch(coded[0].get(), nullptr, coded[3].get(), nullptr, nullptr, pages + 3, bwd.get(), fwd.get(),
                            3, 0),
                  0);
        {
            // The capture lasts for this block only and keeps the joint search's messages out of
            // the test log. Its result is not compared; the step has to complete.
            Output quiet;
            jointmatch(imageBytes(coded[0].get()), imageBytes(pastPlanes.get()), imageBytes(coded[3].get()),
                       imageBytes(futurePlanes.get()), imageBytes(coded[2].get()), fwd.get(), bwd.get(), s.w, s.h,
                       s.mpeg == 2);
        }
        // Everything is released before the next size, because the buffers were set up for this
        // one.
        freeNoiseReduction();
        freeAdaptSerial();
        freeFilterMask();
        freeHME();
        freeHierImages();
    }
    setVectorStride(1);
}
