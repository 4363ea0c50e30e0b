// A single-picture harness over the picture coders: real pictures coded as
// I, P and B pictures with given vectors through the macroblock pass, the
// rate control's plan, the picture writers and the reconstruction, written
// into one stream that the real decoders read back.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "VelaMpeg.h"
#include "frame/image.h"
#include "video/headers.h"
#include "video/rate_control.h"

namespace pictest {

struct Yuv {
    int w = 0, h = 0;
    std::vector<uint8_t> y, u, v;
    Yuv() = default;
    Yuv(int width, int height, uint8_t fill = 0)
        : w(width), h(height), y(static_cast<size_t>(width) * height, fill),
          u(static_cast<size_t>(width) * height / 4, fill), v(static_cast<size_t>(width) * height / 4, fill) {}
};

// count frames of a media file, scaled to w x h, from frame `first` on
// (decoded into dir).
std::vector<Yuv> loadFootage(const std::string& media, int w, int h, int first, int count, const std::string& dir);
// A frame whose even rows come from a and odd rows from b (luma and chroma).
Yuv interlace(const Yuv& a, const Yuv& b);

// Vectors of a picture against a reference, found by a small search with the
// decoder's half-pel rules: one frame vector per macroblock (progressive) or
// frame vector plus the four field vectors (interlaced). The result is a
// vector field with its header element.
std::vector<Vector> searchVectors(const Yuv& cur, const Yuv& ref, bool interlaced, int range);
// A field of the same layout with every vector set to (vx, vy).
std::vector<Vector> constantVectors(int across, int down, bool interlaced, int vx, int vy);

struct PictureResult {
    int type = 0;
    int displayIndex = 0;
    std::vector<uint8_t> mbTypes;  // final macroblock types of the writer
    std::vector<uint8_t> fieldMotion;  // 1 where a macroblock is field-predicted
    std::vector<uint8_t> quantisers;   // quantiser_scale_code per macroblock
    int counts[5] = {};            // intra, forward, backward, bidirectional, skipped
    Yuv recon;                     // I and P only
};

class Coder {
public:
    // standard 1 or 2; low_quality bits of the run.
    Coder(int standard, int width, int height, bool interlaced, uint32_t lowQuality, int bitrate = 800000);
    ~Coder();
    Coder(const Coder&) = delete;
    Coder& operator=(const Coder&) = delete;

    int setUp();  // sequence and GOP header; 0 or the failing call's code
    // Codes one picture; forward/backward: vector fields (null: direction absent).
    int code(int type, int displayIndex, const Yuv& src, const std::vector<Vector>* forward,
             const std::vector<Vector>* backward);
    // The stream with its sequence end code.
    std::vector<uint8_t> finish();
    // The stream without the zero stuffing behind pictures (ffmpeg's strict
    // mode takes more than 8 bits behind a slice for an error).
    std::vector<uint8_t> withoutStuffing(const std::vector<uint8_t>& stream) const;
    const std::vector<PictureResult>& pictures() const { return results_; }
    EngineConfig& config() { return cfg_; }

private:
    EngineConfig cfg_{};
    SeqHeaderRecord seq_{};
    SeqExtensionRecord seqExt_{};
    GopHeaderRecord gop_{};
    PicHeaderRecord pic_{};
    PicCodingExtRecord picExt_{};
    std::vector<uint32_t> page_;
    Image* bufY_[3] = {};
    Image* bufU_[3] = {};
    Image* bufV_[3] = {};
    Image* activity_ = nullptr;
    int newest_ = 0;  // set holding the newest reference
    int references_ = 0;
    std::vector<PictureResult> results_;
    std::vector<uint32_t> stuffing_;  // byte offsets where stuffing begins
    int across_ = 0, down_ = 0;
};

double psnr(const Yuv& a, const Yuv& b);  // all three planes; 1000 for identical

}  // namespace pictest
