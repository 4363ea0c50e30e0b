// Test-only assembly of complete video streams (sequence header, GOP,
// pictures, sequence end) from chosen quantised blocks, macroblock types and
// vectors, written through the engine's header and macroblock writers; and
// the decoders' view of them.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "video/mbtypes.h"

namespace vbuild {

struct Sequence {
    bool mpeg2 = false;
    int width = 64;
    int height = 48;
    int aspectRatioCode = 1;
    int frameRateCode = 5;
    int bitRate = 1150000;
    int vbvBufferSize = 327680;
    bool progressive = true;
    int intraDcPrecision = 0;  // MPEG-2 code 0..3
    bool alternateScan = false;
    bool framePredFrameDct = true;
    bool loadIntra = false;
    bool loadNonIntra = false;
    uint8_t intraMatrix[64] = {};
    uint8_t nonIntraMatrix[64] = {};
    bool scaninfo = false;
    bool closedCaption = false;
    int timecode[4] = {0, 0, 0, 0};
    bool closedGop = true;
};

// One macroblock. flags 0 means skipped. For intra macroblocks level[0] of
// each block is the absolute DC level: the builder turns it into the
// difference from the decoder's predictor.
struct Macroblock {
    int flags = kMbIntra;
    int q = 8;  // written when flags has kMbQuant
    MacroblockMotion forward{};
    MacroblockMotion backward{};
    int motionType = kMotionFrame;
    int vectorFormat = 0;
    int vectorCount = 1;
    int dctType = 0;
    int skipDirections = 0;  // B skips: the directions the skip repeats
    RunLevelBlock blocks[6] = {};
};

struct Picture {
    int type = 1;  // 1 I, 2 P, 3 B
    int temporalReference = 0;
    int forwardFCode = 1;   // MPEG-1
    int backwardFCode = 1;  // MPEG-1
    int fullPelForward = 0;
    int fullPelBackward = 0;
    int fCode[2][2] = {{15, 15}, {15, 15}};  // MPEG-2
    int sliceQuantiser = 8;
    std::vector<Macroblock> macroblocks;  // raster order, all of the picture
};

// A block holding only the DC level (intra) or nothing.
RunLevelBlock dcBlock(int level);
// A block of (run, level) pairs, intra DC first when intra.
RunLevelBlock pairsBlock(std::initializer_list<std::pair<int, int>> pairs);
Macroblock intraDc(int y, int cb, int cr);
int patternOf(const Macroblock& mb);

// The complete stream, ended by a sequence end code; empty on a writer error.
std::vector<uint8_t> buildStream(const Sequence& seq, const std::vector<Picture>& pictures);

struct Frame {
    std::vector<uint8_t> y, u, v;
};
// Runs ffmpeg with its strictest error detection; false when it reports
// anything. Frames in display order.
bool decodeFfmpeg(const std::string& path, int width, int height, std::vector<Frame>* frames,
                  std::string* log = nullptr);
// Runs libmpeg2's decoder; false when it fails. Frames in display order.
bool decodeMpeg2dec(const std::string& path, int width, int height, std::vector<Frame>* frames,
                    std::string* log = nullptr);
// ffmpeg's trace of the header fields.
std::string traceHeaders(const std::string& path);

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes);

}  // namespace vbuild
