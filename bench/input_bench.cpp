// Cost of the file inputs per picture: reading a PPM picture file (with its
// RGB to YUV conversion) and one 5-to-4 conversion group at 720 x 480.
#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstdlib>
#include <string>
#include <unistd.h>
#include <vector>

#include "frame/cinema.h"
#include "frame/diskinput.h"

namespace {

void BM_ReadPpmPicture(benchmark::State& state) {
    const int w = 720, h = 480;
    char name[] = "/tmp/kvbench-XXXXXX";
    const int fd = mkstemp(name);
    std::string data = "P6\n720 480\n255\n";
    for (int i = 0; i < w * h * 3; ++i) data += static_cast<char>((i * 37) & 0xff);
    if (fd < 0 || write(fd, data.data(), data.size()) != static_cast<ssize_t>(data.size())) {
        state.SkipWithError("cannot write the picture file");
        return;
    }
    close(fd);
    for (auto _ : state) {
        Image *y = nullptr, *u = nullptr, *v = nullptr;
        benchmark::DoNotOptimize(readYUV(name, &y, &u, &v));
        sfreeimage(y);
        sfreeimage(u);
        sfreeimage(v);
    }
    unlink(name);
    state.SetItemsProcessed(state.iterations());
}
BENCHMARK(BM_ReadPpmPicture)->Unit(benchmark::kMillisecond);

// One group of six pictures, two of them combed, as telecined material gives.
void BM_CinemaConversion(benchmark::State& state) {
    const int w = 720, h = 480;
    std::vector<std::vector<uint8_t>> store;
    std::vector<Image> planes;
    planes.reserve(18);
    for (int k = 0; k < 6; ++k) {
        for (int p = 0; p < 3; ++p) {
            const int pw = p == 0 ? w : w / 2;
            store.emplace_back(static_cast<size_t>(pw) * h);
            std::vector<uint8_t>& b = store.back();
            for (int r = 0; r < h; ++r) {
                const int film = (k == 2 || k == 3) && r % 2 == 1 ? k + 1 : k;
                for (int x = 0; x < pw; ++x) b[static_cast<size_t>(r) * pw + x] = static_cast<uint8_t>(x * 3 + film * 20);
            }
            planes.push_back(Image{1, pw, h, b.data()});
        }
    }
    Image* y[6];
    Image* u[6];
    Image* v[6];
    for (int k = 0; k < 6; ++k) {
        y[k] = &planes[static_cast<size_t>(3 * k)];
        u[k] = &planes[static_cast<size_t>(3 * k + 1)];
        v[k] = &planes[static_cast<size_t>(3 * k + 2)];
    }
    CinemaConvState st;
    resetCinemaConv(&st);
    int selected[5], count = 0;
    for (auto _ : state) benchmark::DoNotOptimize(Conv5to4(&st, y, u, v, 6, selected, &count, nullptr));
    state.SetItemsProcessed(state.iterations() * 4);  // pictures handed out
}
BENCHMARK(BM_CinemaConversion)->Unit(benchmark::kMillisecond);

}  // namespace
