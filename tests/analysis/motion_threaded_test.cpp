// One picture's motion work (searches, joint pair, statistics) by macroblock
// rows on the helper threads gives the same vectors and activity words as
// on the calling thread alone: real frames, progressive and interlaced,
// both downsamplings, both kernel sets.
#include <gtest/gtest.h>

#include "analysis/blockmatch.h"
#include "analysis/halfpel.h"
#include "analysis/hme.h"
#include "analysis/motion_stage.h"
#include "analysis_util.h"
#include "platform/workers.h"
#include "video/mbstat.h"

using namespace atest;

namespace {

// The size is that of the coded picture. The input picture is ds times as large each way, so
// 176x144 with ds 2 starts from a 352x288 input, the same input size as the cases with ds 1.
struct Case {
    int w, h, ds, progressive, mpeg;
};

// Everything one picture's work writes, as bytes.
struct Result {
    // All outputs go into one byte string in a fixed order, so two runs are equal only if each
    // field, plane and activity word is.
    std::vector<uint8_t> bytes;
    void add(const void* p, size_t n) {
        const uint8_t* b = static_cast<const uint8_t*>(p);
        bytes.insert(bytes.end(), b, b + n);
    }
};

// Pictures 0..3 of a clip: picture 2 as a B picture between 0 and 3
// (distances 2 and 1), picture 3 as a P picture at distance 3, picture 0 as
// an I picture.
Result runPictures(const Case& s, const std::vector<ImagePtr>& coded, Vector* const* pages) {
    // There are v vectors per macroblock, 1 for progressive and 5 for interlaced. At 352x288, nx
    // is 22, ny is 18 and n is 396.
    const int nx = s.w / 16, ny = s.h / 16, n = nx * ny, v = s.progressive ? 1 : 5;
    ImagePtr pastPlanes = plane(s.w, (s.progressive ? 3 : 5) * s.h);
    ImagePtr futurePlanes = plane(s.w, (s.progressive ? 3 : 5) * s.h);
    makeHalfPelPlanes(imageBytes(coded[0].get()), imageBytes(pastPlanes.get()), s.w, s.h, s.progressive);
    makeHalfPelPlanes(imageBytes(coded[3].get()), imageBytes(futurePlanes.get()), s.w, s.h, s.progressive);
    Result out;
    out.add(imageBytes(pastPlanes.get()), static_cast<size_t>(pastPlanes->width) * pastPlanes->height);
    out.add(imageBytes(futurePlanes.get()), static_cast<size_t>(futurePlanes->width) * futurePlanes->height);
    // Both workspaces serve all four pictures and are freed only after the loop, so later searches
    // run with what earlier ones left in them, as much as with fresh ones.
    MatchWorkspace wf, wb;
    // Each row is a picture index with its forward and backward distances; 0 marks a direction
    // without a reference. The last row adds picture 1 as a second B picture, with the distances
    // the other way round.
    struct Picture {
        int index, fd, bd;
    } pictures[] = {{2, 2, 1}, {3, 3, 0}, {0, 0, 0}, {1, 1, 2}};
    for (const Picture& p : pictures) {
        FieldPtr fwd(createvector(nx, ny, v)), bwd(createvector(nx, ny, v));
        FieldPtr jf(createvector(nx, ny, v)), jb(createvector(nx, ny, v));
        // The fill gives words that the search leaves alone the same value in both runs, so they
        // cannot cause a chance difference. One word more than the 4 * ny rows of nx is allocated
        // and compared too.
        std::vector<uint32_t> words(4 * static_cast<size_t>(n) + 1, 0xA5A5A5A5u);
        Image activity{4, nx, 4 * ny, words.data()};
        const PictureMotion job{coded[0].get(),   pastPlanes.get(), coded[p.index].get(), coded[3].get(),
                                futurePlanes.get(), pages + p.index, fwd.get(),          bwd.get(),
                                jf.get(),          jb.get(),         p.fd,                 p.bd,
                                true,              s.mpeg == 2,      &activity};
        {
            Output quiet;  // vectors that point outside warn
            EXPECT_EQ(searchPicture(job, &wf, &wb), 0);
        }
        // A field holds one Vector ahead of the macroblocks' own, hence the 1. Interlaced 352x288
        // gives 1 + 396 * 5 = 1981 vectors.
        const size_t bytes = (1 + static_cast<size_t>(n) * v) * sizeof(Vector);
        out.add(fwd.get(), bytes);
        out.add(bwd.get(), bytes);
        out.add(jf.get(), bytes);
        out.add(jb.get(), bytes);
        out.add(words.data(), words.size() * sizeof(uint32_t));
        // The call gets the activity image by pointer, so its height is compared as well as its
        // words.
        out.add(&activity.height, sizeof activity.height);
    }
    freeMatchWorkspace(&wf);
    freeMatchWorkspace(&wb);
    return out;
}

}  // namespace

TEST(MotionSearchThreaded, RowsOnHelperThreadsEqualOneThread) {
    const Case cases[] = {{352, 288, 1, 1, 1}, {352, 288, 1, 0, 2}, {176, 144, 2, 1, 1}, {176, 144, 2, 0, 2}};
    for (const Case& s : cases) {
        const int iw = s.ds * s.w, ih = s.ds * s.h;
        std::vector<ImagePtr> in = decodeGray("vtest.avi", 120, 4, iw, ih);
        std::vector<ImagePtr> coded = decodeGray("vtest.avi", 120, 4, s.w, s.h);
        ASSERT_EQ(in.size(), 4u);
        ASSERT_EQ(coded.size(), 4u);
        EngineConfig& c = configure(s.w, s.h, s.ds, s.progressive, s.mpeg);
        const int v = s.progressive ? 1 : 5;
        // The stride has to equal the v that runPictures passes to createvector, or the search
        // would step through the fields wrongly. It is global state, put back to 1 at the end of
        // the test.
        setVectorStride(v);
        setActivityFrameOnly(c.progressive_sequence);
        setStatMode(c.mpeg_standard, s.progressive ? 0 : 1);
        setStatVectorStride(v);
        setStatLowQuality(0);
        // The hierarchical vectors of each picture against the one before,
        // at input resolution.
        ASSERT_EQ(hierimages(), 0);
        ASSERT_EQ(initHME(iw, ih), 0);
        std::vector<FieldPtr> ccir;
        ImagePtr prevQ, prevH;
        // Picture 0 has no picture before it, so its field is created but not searched. It still
        // takes its place in ccir, which keeps the index equal to the picture number.
        for (int i = 0; i < 4; ++i) {
            // The quarter and half size planes are cut down to whole blocks of 16: a width of 352
            // gives 88, cut to 80, and 176, which stays.
            ImagePtr q = plane(iw / 4 / 16 * 16, ih / 4 / 16 * 16), hf = plane(iw / 2 / 16 * 16, ih / 2 / 16 * 16);
            ASSERT_EQ(buildPyramidHalfband(in[i].get(), q.get(), hf.get(), 1), 0);
            ccir.push_back(FieldPtr(createvector(iw / 16, ih / 16, 1)));
            if (i > 0) {
                ASSERT_EQ(hiervectors_sub(q.get(), hf.get(), in[i].get(), prevQ.get(), prevH.get(), in[i - 1].get(),
                                          ccir[i].get()),
                          0);
            }
            prevQ = std::move(q);
            prevH = std::move(hf);
        }
        freeHME();
        freeHierImages();
        // These are borrowed pointers. ccir owns the fields and must outlive both runs below.
        Vector* pages[4] = {ccir[0].get(), ccir[1].get(), ccir[2].get(), ccir[3].get()};
        for (const KernelSet* set : {plainKernelSet(), simdKernelSet()}) {
            bindKernels(set);
            vplat::setWorkerThreads(0);
            const Result alone = runPictures(s, coded, pages);
            vplat::setWorkerThreads(3);
            const Result shared = runPictures(s, coded, pages);
            // Comparing inside EXPECT_TRUE keeps a failure from printing the byte vectors; the
            // message names the case and the kernel set instead.
            EXPECT_TRUE(alone.bytes == shared.bytes) << s.w << "x" << s.h << " ds " << s.ds << " progressive "
                                                     << s.progressive << " " << set->name;
        }
        vplat::setWorkerThreads(-1);
        bindKernels(plainKernelSet());
    }
    setVectorStride(1);
}
