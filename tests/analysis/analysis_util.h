// Helpers of the analysis tests: the live configuration, planes, real
// frames decoded with ffmpeg, and the two kernel sets.
#pragma once
#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "frame/config.h"
#include "frame/image.h"
#include "kernels/kernels.h"
#include "support/testutil.h"

namespace atest {

// The live configuration with the defaults and the given picture format.
inline EngineConfig& configure(int width, int height, int ds = 1, int progressive = 1, int mpeg = 1) {
    if (liveConfig() == nullptr) createConfigBuffer();
    EngineConfig& c = *liveConfig();
    setDefaultConfig(&c, 1);
    c.picture_width = width;
    c.picture_height = height;
    c.downsampling = ds;
    c.progressive_sequence = progressive;
    c.mpeg_standard = mpeg;
    c.grab_mode = 1;
    c.filter_mode = 1;
    c.low_quality = 0;
    return c;
}

struct ImageDeleter {
    void operator()(Image* im) const { sfreeimage(im); }
};
using ImagePtr = std::unique_ptr<Image, ImageDeleter>;
struct FieldDeleter {
    void operator()(Vector* v) const { safeFree(v); }
};
using FieldPtr = std::unique_ptr<Vector, FieldDeleter>;

inline ImagePtr plane(int width, int height, uint8_t fill = 0) {
    ImagePtr im(screateimage(height, width, 1));
    std::memset(im->data, fill, static_cast<size_t>(width) * height);
    return im;
}
inline uint8_t& px(Image* im, int x, int y) { return imageBytes(im)[static_cast<ptrdiff_t>(y) * im->width + x]; }
inline uint8_t px(const Image* im, int x, int y) {
    return imageBytes(im)[static_cast<ptrdiff_t>(y) * im->width + x];
}
inline std::vector<uint8_t> bytesOf(const Image* im) {
    const uint8_t* p = imageBytes(im);
    return std::vector<uint8_t>(p, p + static_cast<size_t>(im->width) * im->height);
}

// Frames first .. first + count - 1 of a test clip (tests/media) as gray
// planes of width by height (scaled by ffmpeg).
inline std::vector<ImagePtr> decodeGray(const std::string& clip, int first, int count, int width, int height) {
    kvtest::TempDir dir;
    const std::string out = dir.file("frames.gray");
    const std::string cmd = "ffmpeg -v error -nostdin -i '" + kvtest::mediaPath(clip) +
                            "' -vf \"select='between(n\\," + std::to_string(first) + "\\," +
                            std::to_string(first + count - 1) + ")',scale=" + std::to_string(width) + ":" +
                            std::to_string(height) + ":flags=bicubic\" -vsync 0 -frames:v " + std::to_string(count) +
                            " -pix_fmt gray -f rawvideo -y '" + out + "'";
    std::vector<ImagePtr> frames;
    if (kvtest::runCommand(cmd) != 0) {
        ADD_FAILURE() << "ffmpeg failed: " << cmd;
        return frames;
    }
    const std::string data = kvtest::readWholeFile(out);
    const size_t size = static_cast<size_t>(width) * height;
    for (size_t off = 0; off + size <= data.size() && frames.size() < static_cast<size_t>(count); off += size) {
        ImagePtr im = plane(width, height);
        std::memcpy(im->data, data.data() + off, size);
        frames.push_back(std::move(im));
    }
    if (frames.size() != static_cast<size_t>(count)) ADD_FAILURE() << "decoded " << frames.size() << " frames";
    return frames;
}

// The width by height window of src at (x, y).
inline ImagePtr crop(const Image* src, int x, int y, int width, int height) {
    ImagePtr im = plane(width, height);
    for (int r = 0; r < height; ++r)
        std::memcpy(imageBytes(im.get()) + static_cast<ptrdiff_t>(r) * width,
                    imageBytes(src) + static_cast<ptrdiff_t>(y + r) * src->width + x, static_cast<size_t>(width));
    return im;
}

// Binds one kernel set for the life of the object, then the plain set.
class KernelBinding {
public:
    explicit KernelBinding(const KernelSet* set) { bindKernels(set); }
    ~KernelBinding() { bindKernels(plainKernelSet()); }
};

inline const KernelSet* kernelSets(int i) { return i == 0 ? plainKernelSet() : simdKernelSet(); }

// A field of across by down blocks, one vector a block, every vector v.
inline FieldPtr uniformField(int across, int down, Vector v, int perBlock = 1) {
    FieldPtr f(createvector(across, down, perBlock));
    for (int b = 0; b < across * down * perBlock; ++b) f.get()[1 + b] = v;
    return f;
}

// Captures what the engine prints to standard output.
class Output {
public:
    Output() { testing::internal::CaptureStdout(); }
    std::string text() {
        if (!done_) {
            done_ = true;
            text_ = testing::internal::GetCapturedStdout();
        }
        return text_;
    }
    ~Output() { text(); }

private:
    bool done_ = false;
    std::string text_;
};

}  // namespace atest
