#include "platform/media_image.h"

#include <cmath>
#include <cstring>
#include <new>

#include "platform/media_riff.h"

extern "C" {
#include <libswscale/swscale.h>
#include <libavutil/pixfmt.h>
}

namespace {
constexpr int16_t kFailure = -1;
int bmpStride(int width) { return (3 * width + 3) & ~3; }
}  // namespace

CLead::~CLead() { Destroy(); }

bool CLead::Create(QWidget*) {
    created_ = true;
    return true;
}

void CLead::Destroy() {
    created_ = false;
    loading_ = false;
    pixels_.clear();
    pixels_.shrink_to_fit();
    width_ = height_ = 0;
}

int16_t CLead::BeginLoad(int16_t bits, int16_t, int16_t) {
    if (!created_ || bits != 24) return kFailure;
    loading_ = true;
    return 0;
}

int16_t CLead::LoadArray(const uint8_t* bytes, int32_t size) {
    if (!created_ || !bytes || size < 54) return kFailure;
    if (bytes[0] != 'B' || bytes[1] != 'M') return kFailure;
    uint32_t offset = ReadLe32(bytes + 10);
    const uint8_t* ih = bytes + 14;
    if (ReadLe32(ih) < 40) return kFailure;
    int32_t w = static_cast<int32_t>(ReadLe32(ih + 4));
    int32_t h = static_cast<int32_t>(ReadLe32(ih + 8));
    if (ReadLe16(ih + 14) != 24 || ReadLe32(ih + 16) != 0) return kFailure;
    if (w <= 0 || h == 0 || h == INT32_MIN || w > 65535) return kFailure;
    int rows = h < 0 ? -h : h;
    if (rows > 65535) return kFailure;
    int stride = bmpStride(w);
    if (offset < 54 || static_cast<int64_t>(offset) + static_cast<int64_t>(stride) * rows > size) return kFailure;
    try {
        pixels_.assign(static_cast<size_t>(3) * w * rows, 0);
    } catch (const std::bad_alloc&) {
        return kFailure;
    }
    bottomUp_ = h > 0;
    for (int y = 0; y < rows; ++y) {
        int srcRow = bottomUp_ ? rows - 1 - y : y;
        std::memcpy(&pixels_[static_cast<size_t>(y) * 3 * w], bytes + offset + static_cast<size_t>(srcRow) * stride,
                    static_cast<size_t>(3) * w);
    }
    width_ = w;
    height_ = rows;
    return 0;
}

int16_t CLead::EndLoad() {
    if (!created_ || !loading_) return kFailure;
    loading_ = false;
    return 0;
}

int16_t CLead::Size(float width, float height, int16_t interpolate) {
    if (!created_ || pixels_.empty()) return kFailure;
    if (!(width >= 1.0f && height >= 1.0f && width <= 65535.0f && height <= 65535.0f)) return kFailure;
    int w = static_cast<int>(std::lround(width));
    int h = static_cast<int>(std::lround(height));
    if (w == width_ && h == height_) return 0;
    std::vector<uint8_t> out;
    try {
        out.assign(static_cast<size_t>(3) * w * h, 0);
    } catch (const std::bad_alloc&) {
        return kFailure;
    }
    SwsContext* sws = sws_getContext(width_, height_, AV_PIX_FMT_BGR24, w, h, AV_PIX_FMT_BGR24,
                                     interpolate ? SWS_BICUBIC : SWS_POINT, nullptr, nullptr, nullptr);
    if (!sws) return kFailure;
    const uint8_t* src[4] = {pixels_.data(), nullptr, nullptr, nullptr};
    int srcStride[4] = {3 * width_, 0, 0, 0};
    uint8_t* dst[4] = {out.data(), nullptr, nullptr, nullptr};
    int dstStride[4] = {3 * w, 0, 0, 0};
    int got = sws_scale(sws, src, srcStride, 0, height_, dst, dstStride);
    sws_freeContext(sws);
    if (got != h) return kFailure;
    pixels_.swap(out);
    width_ = w;
    height_ = h;
    return 0;
}

int16_t CLead::SaveArray(std::vector<uint8_t>& out, int16_t, int16_t bits, int16_t) {
    if (!created_ || pixels_.empty() || bits != 24) return kFailure;
    int stride = bmpStride(width_);
    size_t total = 54 + static_cast<size_t>(stride) * height_;
    try {
        out.assign(total, 0);
    } catch (const std::bad_alloc&) {
        return kFailure;
    }
    auto put32 = [&](size_t at, uint32_t v) {
        for (int i = 0; i < 4; ++i) out[at + i] = static_cast<uint8_t>(v >> (8 * i));
    };
    out[0] = 'B';
    out[1] = 'M';
    put32(2, static_cast<uint32_t>(total));
    put32(10, 54);
    put32(14, 40);
    put32(18, static_cast<uint32_t>(width_));
    put32(22, static_cast<uint32_t>(bottomUp_ ? height_ : -height_));
    out[26] = 1;
    out[28] = 24;
    for (int y = 0; y < height_; ++y) {
        int dstRow = bottomUp_ ? height_ - 1 - y : y;
        std::memcpy(&out[54 + static_cast<size_t>(dstRow) * stride], &pixels_[static_cast<size_t>(y) * 3 * width_],
                    static_cast<size_t>(3) * width_);
    }
    return 0;
}
