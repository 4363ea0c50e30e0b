#include "kernels/ieee1180.h"

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>

namespace ieee1180 {
namespace {

// The standard's generator: a 32-bit linear congruence, seeded with 1 at
// the start of every run.
struct Generator {
    uint32_t x = 1;
    int next(int low, int high) {
        x = x * 1103515245u + 12345u;
        const double unit = static_cast<double>(x & 0x7ffffffe) / static_cast<double>(0x7fffffff);
        return static_cast<int>(unit * (low + high + 1)) - low;
    }
};

struct Cosines {
    double c[8][8];  // c[k][n] = C(k)/2 cos((2n + 1) k pi / 16)
    Cosines() {
        for (int k = 0; k < 8; ++k)
            for (int n = 0; n < 8; ++n)
                c[k][n] = (k == 0 ? std::sqrt(0.125) : 0.5) * std::cos((2 * n + 1) * k * M_PI / 16.0);
    }
};
const Cosines kCos;

void forward(const double in[64], double out[64]) {
    double t[64];
    for (int y = 0; y < 8; ++y)
        for (int u = 0; u < 8; ++u) {
            double s = 0;
            for (int x = 0; x < 8; ++x) s += kCos.c[u][x] * in[8 * y + x];
            t[8 * y + u] = s;
        }
    for (int u = 0; u < 8; ++u)
        for (int v = 0; v < 8; ++v) {
            double s = 0;
            for (int y = 0; y < 8; ++y) s += kCos.c[v][y] * t[8 * y + u];
            out[8 * v + u] = s;
        }
}

void inverse(const double in[64], double out[64]) {
    double t[64];
    for (int v = 0; v < 8; ++v)
        for (int x = 0; x < 8; ++x) {
            double s = 0;
            for (int u = 0; u < 8; ++u) s += kCos.c[u][x] * in[8 * v + u];
            t[8 * v + x] = s;
        }
    for (int x = 0; x < 8; ++x)
        for (int y = 0; y < 8; ++y) {
            double s = 0;
            for (int v = 0; v < 8; ++v) s += kCos.c[v][y] * t[8 * v + x];
            out[8 * y + x] = s;
        }
}

int clip(double v, int low, int high) {
    const double r = std::floor(v + 0.5);
    return r < low ? low : (r > high ? high : static_cast<int>(r));
}

}  // namespace

bool Run::pass() const {
    return peakError <= 1 && worstPixelMse <= 0.06 && overallMse <= 0.02 && worstPixelMean <= 0.015 &&
           overallMean <= 0.0015;
}

bool Report::pass() const {
    for (const Run& r : runs)
        if (!r.pass()) return false;
    return zeroGivesZero;
}

std::string Report::text() const {
    std::string s;
    char line[200];
    for (const Run& r : runs) {
        std::snprintf(line, sizeof line,
                      "L=%d H=%d sign=%+d: peak %d, pixel mse %.4f, overall mse %.4f, pixel mean %.4f, "
                      "overall mean %.5f %s\n",
                      r.low, r.high, r.sign, r.peakError, r.worstPixelMse, r.overallMse, r.worstPixelMean,
                      r.overallMean, r.pass() ? "pass" : "FAIL");
        s += line;
    }
    s += zeroGivesZero ? "zero in, zero out\n" : "zero in gives non-zero out: FAIL\n";
    return s;
}

Report measure(void (*idct)(DctBlock*), int blocksPerRun) {
    static const int kRanges[3][2] = {{256, 255}, {5, 5}, {300, 300}};
    Report report{};
    for (int i = 0; i < 6; ++i) {
        Run& run = report.runs[i];
        run.low = kRanges[i / 2][0];
        run.high = kRanges[i / 2][1];
        run.sign = i % 2 ? -1 : 1;
        Generator gen;
        long long sum[64] = {}, sq[64] = {};
        for (int b = 0; b < blocksPerRun; ++b) {
            double pixels[64], coef[64], ref[64];
            for (double& p : pixels) p = run.sign * gen.next(run.low, run.high);
            forward(pixels, coef);
            DctBlock block;
            for (int k = 0; k < 64; ++k) {
                block.v[k] = static_cast<int16_t>(clip(coef[k], -2048, 2047));
                coef[k] = block.v[k];
            }
            inverse(coef, ref);
            idct(&block);
            for (int k = 0; k < 64; ++k) {
                const int test = block.v[k] < -256 ? -256 : (block.v[k] > 255 ? 255 : block.v[k]);
                const int e = test - clip(ref[k], -256, 255);
                sum[k] += e;
                sq[k] += e * e;
                if (std::abs(e) > run.peakError) run.peakError = std::abs(e);
            }
        }
        long long totalSum = 0, totalSq = 0;
        for (int k = 0; k < 64; ++k) {
            const double mse = static_cast<double>(sq[k]) / blocksPerRun;
            const double me = std::fabs(static_cast<double>(sum[k]) / blocksPerRun);
            if (mse > run.worstPixelMse) run.worstPixelMse = mse;
            if (me > run.worstPixelMean) run.worstPixelMean = me;
            totalSum += sum[k];
            totalSq += sq[k];
        }
        run.overallMse = static_cast<double>(totalSq) / (64.0 * blocksPerRun);
        run.overallMean = std::fabs(static_cast<double>(totalSum) / (64.0 * blocksPerRun));
    }
    DctBlock zero;
    std::memset(&zero, 0, sizeof zero);
    idct(&zero);
    report.zeroGivesZero = true;
    for (int16_t v : zero.v) report.zeroGivesZero &= v == 0;
    return report;
}

}  // namespace ieee1180
