#include "input_harness.h"

#include <cmath>
#include <cstdio>

#include "frame/diskinput.h"

namespace inputtest {

Planes convertRgbPicture(const std::vector<uint8_t>& rgb, int width, int height) {
    // A bottom-up bitmap of blue, green, red, as a caller would push it.
    std::vector<uint8_t> bitmap(40 + rgb.size(), 0);
    const int32_t head[3] = {40, width, height};
    std::memcpy(bitmap.data(), head, sizeof head);
    for (int r = 0; r < height; ++r) {
        const uint8_t* in = rgb.data() + static_cast<size_t>(r) * width * 3;
        uint8_t* out = bitmap.data() + 40 + static_cast<size_t>(height - 1 - r) * width * 3;
        for (int x = 0; x < width; ++x) {
            out[3 * x] = in[3 * x + 2];
            out[3 * x + 1] = in[3 * x + 1];
            out[3 * x + 2] = in[3 * x];
        }
    }
    Planes p;
    p.y.resize(static_cast<size_t>(width) * height);
    p.u.resize(static_cast<size_t>(width / 2) * height);
    p.v.resize(p.u.size());
    Image y{1, width, height, p.y.data()};
    Image u{1, width / 2, height, p.u.data()};
    Image v{1, width / 2, height, p.v.data()};
    convertInputBitmap(bitmap.data(), &y, &u, &v);
    return p;
}

double psnr(const std::vector<uint8_t>& a, const std::vector<uint8_t>& b) {
    if (a.size() != b.size() || a.empty()) return 0.0;
    double sum = 0.0;
    for (size_t i = 0; i < a.size(); ++i) {
        const double d = static_cast<double>(a[i]) - b[i];
        sum += d * d;
    }
    if (sum == 0.0) return 99.0;
    return 10.0 * std::log10(255.0 * 255.0 * static_cast<double>(a.size()) / sum);
}

std::vector<std::vector<uint8_t>> decodeRgbFrames(const std::string& input, const std::string& filters, int frames,
                                                  int width, int height, const std::string& inputOptions) {
    kvtest::TempDir dir;
    const std::string raw = dir.file("frames.rgb");
    const std::string cmd = "ffmpeg -v error -y " + inputOptions + " -i '" + input + "' -vf '" + filters +
                            "' -frames:v " + std::to_string(frames) + " -f rawvideo -pix_fmt rgb24 '" + raw + "'";
    std::string out;
    EXPECT_EQ(kvtest::runCommand(cmd, &out), 0) << cmd << "\n" << out;
    const std::string data = kvtest::readWholeFile(raw);
    const size_t frameBytes = static_cast<size_t>(width) * height * 3;
    std::vector<std::vector<uint8_t>> result;
    for (size_t off = 0; off + frameBytes <= data.size(); off += frameBytes) {
        result.emplace_back(data.begin() + static_cast<std::ptrdiff_t>(off),
                            data.begin() + static_cast<std::ptrdiff_t>(off + frameBytes));
    }
    return result;
}

}  // namespace inputtest
