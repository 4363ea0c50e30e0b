// Speed of the video bit writer, the quantisers and the macroblock writer.
#include <benchmark/benchmark.h>

#include <vector>

#include "video/bitwriter.h"
#include "video/headers.h"
#include "video/macroblock.h"
#include "video/qmatrix.h"
#include "video/quant.h"
#include "video/scan.h"

namespace {

struct PageBuffer {
    std::vector<uint32_t> words = std::vector<uint32_t>(1 << 20);
    VideoStreamPage* page() { return reinterpret_cast<VideoStreamPage*>(words.data()); }
};

MacroblockBlocks sampleBlocks(uint32_t seed) {
    MacroblockBlocks mb{};
    for (auto& b : mb.b)
        for (int i = 0; i < 64; ++i) {
            seed = seed * 1664525u + 1013904223u;
            const int spread = i < 10 ? 400 : 60;
            b.v[i] = static_cast<int16_t>(static_cast<int>((seed >> 9) % (2 * spread)) - spread);
        }
    for (auto& b : mb.b) b.v[0] = static_cast<int16_t>(1000 + (b.v[1] & 255));
    return mb;
}

void BM_Putbits(benchmark::State& state) {
    PageBuffer buf;
    for (auto _ : state) {
        initBitstream(buf.page(), static_cast<int32_t>(buf.words.size() * 4));
        for (int i = 0; i < 100000; ++i) putbits(static_cast<uint32_t>(i) & 0x1F, 1 + i % 13);
        closeBitstream();
    }
    state.SetItemsProcessed(state.iterations() * 100000);
}
BENCHMARK(BM_Putbits);

void BM_QuantIntraMpeg1(benchmark::State& state) {
    initIntraMatrixProducts(get_intra_quantizer(0));
    initIntraReciprocals(get_intra_quantizer(0));
    const MacroblockBlocks source = sampleBlocks(1);
    RunLevelBlock out[6];
    for (auto _ : state) {
        MacroblockBlocks mb = source;
        initForwardQuantizer(getScanTable(0), 0, 64);
        quantIntraMpeg1(&mb, 6, out);
        benchmark::DoNotOptimize(out);
    }
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantIntraMpeg1);

void BM_QuantNonIntra(benchmark::State& state) {
    const bool fast = state.range(0) != 0;
    initNonIntraReciprocals(get_non_intra_quantizer(0));
    initInterQuantizerSteps_mpeg1_fast();
    const MacroblockBlocks source = sampleBlocks(2);
    RunLevelBlock out[6];
    MacroblockBlocks rec{};
    for (auto _ : state) {
        MacroblockBlocks mb = source;
        initForwardQuantizer(getScanTable(0), 0, fast ? 16 : 64);
        const int cbp = fast ? quantNonIntraFast(&mb, 6, 12, out) : quantNonIntraMpeg1(&mb, 6, out);
        if (fast) dequantNonIntraFast(out, 6, &rec);
        else dequantNonIntraMpeg1(out, 6, &rec);
        benchmark::DoNotOptimize(cbp);
        benchmark::DoNotOptimize(rec);
    }
    freeDequantizerSteps();
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_QuantNonIntra)->Arg(0)->Arg(1);

void BM_IntraMacroblockWriter(benchmark::State& state) {
    initIntraMatrixProducts(get_intra_quantizer(0));
    initIntraReciprocals(get_intra_quantizer(0));
    MacroblockBlocks source = sampleBlocks(3);
    RunLevelBlock blocks[6];
    initForwardQuantizer(getScanTable(0), 0, 64);
    quantIntraMpeg1(&source, 4, blocks);
    PageBuffer buf;
    PicHeaderRecord h{};
    h.picture_coding_type = 1;
    for (auto _ : state) {
        initBitstream(buf.page(), static_cast<int32_t>(buf.words.size() * 4));
        putPictureHeader(h);
        putSliceHeader(1, 4, 1000);
        for (int n = 0; n < 1000; ++n) putMacroblockIntraMpeg1(n, kMbIntra, 4, blocks);
        closeBitstream();
    }
    state.SetItemsProcessed(state.iterations() * 1000);
}
BENCHMARK(BM_IntraMacroblockWriter);

}  // namespace
