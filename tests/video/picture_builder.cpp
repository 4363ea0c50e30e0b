#include "picture_builder.h"

#include <cstdio>
#include <cstring>

#include "support/testutil.h"
#include "video/bitwriter.h"
#include "video/headers.h"
#include "video/macroblock.h"

namespace vbuild {

RunLevelBlock dcBlock(int level) {
    RunLevelBlock b{};
    b.count = 1;
    b.level[0] = level;
    return b;
}

RunLevelBlock pairsBlock(std::initializer_list<std::pair<int, int>> pairs) {
    RunLevelBlock b{};
    for (const auto& p : pairs) {
        b.run[b.count] = p.first;
        b.level[b.count] = p.second;
        b.count++;
    }
    return b;
}

Macroblock intraDc(int y, int cb, int cr) {
    Macroblock mb;
    mb.flags = kMbIntra;
    for (int i = 0; i < 4; ++i) mb.blocks[i] = dcBlock(y);
    mb.blocks[4] = dcBlock(cb);
    mb.blocks[5] = dcBlock(cr);
    return mb;
}

int patternOf(const Macroblock& mb) {
    int cbp = 0;
    for (int i = 0; i < 6; ++i)
        if (mb.blocks[i].count > 0) cbp |= 1 << (5 - i);
    return cbp;
}

namespace {

int writePicture(const Sequence& s, const Picture& p) {
    PicCodingExtRecord ext{};
    ext.extension_start_code_identifier = 8;
    for (int i = 0; i < 2; ++i)
        for (int j = 0; j < 2; ++j) ext.f_code[i][j] = p.fCode[i][j];
    ext.intra_dc_precision = s.intraDcPrecision;
    ext.picture_structure = 3;
    ext.frame_pred_frame_dct = s.framePredFrameDct ? 1 : 0;
    ext.alternate_scan = s.alternateScan ? 1 : 0;
    ext.chroma_420_type = 1;
    ext.progressive_frame = s.progressive ? 1 : 0;
    UserDataRecord user{};
    if (p.type == 1 && s.scaninfo) {
        const uint8_t info[14] = {0x10, 0x0E, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80, 0x00, 0x80, 0x80};
        std::memcpy(user.data, info, 14);
        user.length = 14;
    }
    if (s.closedCaption) {
        const uint8_t cc[4] = {0x11, 0x04, 0x80, 0x80};
        std::memcpy(user.data + user.length, cc, 4);
        user.length += 4;
    }
    PicHeaderRecord h{};
    h.temporal_reference = p.temporalReference;
    h.picture_coding_type = p.type;
    h.vbv_delay = 0xFFFF;
    h.forward_f_code = s.mpeg2 ? 7 : p.forwardFCode;
    h.backward_f_code = s.mpeg2 ? 7 : p.backwardFCode;
    h.full_pel_forward_vector = s.mpeg2 ? 0 : p.fullPelForward;
    h.full_pel_backward_vector = s.mpeg2 ? 0 : p.fullPelBackward;
    h.extension = s.mpeg2 ? &ext : nullptr;
    h.user_data = (s.scaninfo || s.closedCaption) ? &user : nullptr;
    int rc = putPictureHeader(h);
    if (rc != 0) return rc;

    const int across = s.width / 16;
    const int total = across * (s.height / 16);
    const int dcReset = 128 << (s.mpeg2 ? s.intraDcPrecision : 0);
    int dcPred[3] = {dcReset, dcReset, dcReset};
    for (int n = 0; n < total; ++n) {
        const bool sliceStart = s.mpeg2 ? (n % across == 0) : (n == 0);
        if (sliceStart) {
            rc = putSliceHeader(n / across + 1, p.sliceQuantiser, across);
            if (rc != 0) return rc;
            dcPred[0] = dcPred[1] = dcPred[2] = dcReset;
        }
        Macroblock mb = p.macroblocks[static_cast<size_t>(n)];
        if (mb.flags == 0) {
            int flags = p.type == 2 ? kMbForward : mb.flags;
            int skip = 0;
            if (p.type == 2) {
                MacroblockMotion zero{};
                skip = s.mpeg2 ? canSkipMacroblockPMpeg2(&flags, kMotionFrame, &zero) : canSkipMacroblockP(&flags, &zero);
            } else if (p.type == 3) {
                // A skipped B macroblock repeats the previous one's directions
                // and vectors; the test states them.
                flags = mb.skipDirections;
                skip = s.mpeg2 ? canSkipMacroblockBMpeg2(flags, kMotionFrame, &mb.forward, &mb.backward)
                               : canSkipMacroblockB(flags, &mb.forward, &mb.backward);
            }
            if (!skip) {
                std::fprintf(stderr, "builder: macroblock %d cannot be skipped\n", n);
                return -11;
            }
            dcPred[0] = dcPred[1] = dcPred[2] = dcReset;
            continue;
        }
        if (mb.flags & kMbIntra) {
            for (int b = 0; b < 6; ++b) {
                int c = b < 4 ? 0 : b - 3;
                int level = mb.blocks[b].level[0];
                mb.blocks[b].level[0] = level - dcPred[c];
                dcPred[c] = level;
            }
            if (!s.mpeg2) {
                rc = p.type == 1   ? putMacroblockIntraMpeg1(n, mb.flags, mb.q, mb.blocks)
                     : p.type == 2 ? putMacroblockIntraPMpeg1(n, mb.flags, mb.q, mb.blocks)
                                   : putMacroblockIntraBMpeg1(n, mb.flags, mb.q, mb.blocks);
            } else {
                rc = p.type == 1   ? putMacroblockIntraMpeg2(n, mb.flags, mb.dctType, mb.q, mb.blocks)
                     : p.type == 2 ? putMacroblockIntraPMpeg2(n, mb.flags, mb.dctType, mb.q, mb.blocks)
                                   : putMacroblockIntraBMpeg2(n, mb.flags, mb.dctType, mb.q, mb.blocks);
            }
        } else {
            const int cbp = patternOf(mb);
            if (!s.mpeg2) {
                rc = p.type == 2 ? putMacroblockPVecMpeg1(n, mb.flags, mb.q, &mb.forward, cbp, mb.blocks)
                                 : putMacroblockBVecMpeg1(n, mb.flags, mb.q, &mb.forward, &mb.backward, cbp,
                                                          mb.blocks);
            } else {
                rc = p.type == 2 ? putMacroblockPVecMpeg2(n, mb.flags, mb.motionType, mb.vectorFormat,
                                                          mb.vectorCount, mb.dctType, mb.q, &mb.forward, cbp,
                                                          mb.blocks)
                                 : putMacroblockBVecMpeg2(n, mb.flags, mb.motionType, mb.vectorFormat,
                                                          mb.vectorCount, mb.dctType, mb.q, &mb.forward,
                                                          &mb.backward, cbp, mb.blocks);
            }
            dcPred[0] = dcPred[1] = dcPred[2] = dcReset;
        }
        if (rc != 0) return rc;
    }
    return alignBitstream();
}

}  // namespace

std::vector<uint8_t> buildStream(const Sequence& s, const std::vector<Picture>& pictures) {
    std::vector<uint32_t> page(1 << 18);
    auto* vp = reinterpret_cast<VideoStreamPage*>(page.data());
    if (initBitstream(vp, static_cast<int32_t>(page.size() * 4)) != 0) return {};

    SeqExtensionRecord se{};
    se.extension_start_code_identifier = 1;
    se.profile_and_level_indication = s.frameRateCode < 6 ? 0x48 : 0x46;
    se.progressive_sequence = s.progressive ? 1 : 0;
    se.chroma_format = 1;
    SeqHeaderRecord sh{};
    sh.horizontal_size = s.width;
    sh.vertical_size = s.height;
    sh.aspect_ratio_code = s.aspectRatioCode;
    sh.frame_rate_code = s.frameRateCode;
    sh.bit_rate = s.bitRate;
    sh.vbv_buffer_size = s.vbvBufferSize;
    sh.load_intra_quantiser_matrix = s.loadIntra;
    sh.load_non_intra_quantiser_matrix = s.loadNonIntra;
    std::memcpy(sh.intra_quantiser_matrix, s.intraMatrix, 64);
    std::memcpy(sh.non_intra_quantiser_matrix, s.nonIntraMatrix, 64);
    sh.extension = s.mpeg2 ? &se : nullptr;
    int rc = putSequenceHeader(sh);
    GopHeaderRecord g{};
    g.hours = s.timecode[0];
    g.minutes = s.timecode[1];
    g.seconds = s.timecode[2];
    g.pictures = s.timecode[3];
    g.closed_gop = s.closedGop ? 1 : 0;
    if (rc == 0) rc = putGopHeader(g);
    for (const Picture& p : pictures) {
        if (rc == 0) rc = writePicture(s, p);
    }
    int closeRc = closeBitstream();
    if (rc != 0 || closeRc != 0) return {};
    const uint8_t* data = videoPageData(vp);
    std::vector<uint8_t> out(data, data + vp->byte_count);
    const uint8_t end[4] = {0, 0, 1, 0xB7};
    out.insert(out.end(), end, end + 4);
    return out;
}

void writeFile(const std::string& path, const std::vector<uint8_t>& bytes) {
    kvtest::writeWholeFile(path, std::string(bytes.begin(), bytes.end()));
}

namespace {
void splitFrames(const std::string& raw, int w, int h, std::vector<Frame>* frames) {
    const size_t ys = static_cast<size_t>(w) * h;
    const size_t cs = ys / 4;
    for (size_t off = 0; off + ys + 2 * cs <= raw.size(); off += ys + 2 * cs) {
        Frame f;
        f.y.assign(raw.begin() + static_cast<long>(off), raw.begin() + static_cast<long>(off + ys));
        f.u.assign(raw.begin() + static_cast<long>(off + ys), raw.begin() + static_cast<long>(off + ys + cs));
        f.v.assign(raw.begin() + static_cast<long>(off + ys + cs), raw.begin() + static_cast<long>(off + ys + 2 * cs));
        frames->push_back(std::move(f));
    }
}
}  // namespace

bool decodeFfmpeg(const std::string& path, int w, int h, std::vector<Frame>* frames, std::string* log) {
    // ffmpeg hands a sequence end code to the last slice and its strict mode
    // then reports the 32 bits "left" (it happens to its own streams too), so
    // it reads the stream without that final code; mpeg2dec reads it whole.
    std::string data = kvtest::readWholeFile(path);
    const std::string endCode("\x00\x00\x01\xB7", 4);
    if (data.size() >= 4 && data.compare(data.size() - 4, 4, endCode) == 0) data.resize(data.size() - 4);
    const std::string in = path + ".noend";
    kvtest::writeWholeFile(in, data);
    const std::string out = path + ".yuv";
    std::string text;
    int rc = kvtest::runCommand("ffmpeg -nostdin -y -v error -xerror -err_detect +bitstream+buffer+explode -r 30 -f mpegvideo -i '" +
                                    in + "' -fps_mode passthrough -f rawvideo -pix_fmt yuv420p '" + out + "'",
                                &text);
    if (log != nullptr) *log = text;
    if (frames != nullptr) splitFrames(kvtest::readWholeFile(out), w, h, frames);
    return rc == 0 && text.empty();
}

bool decodeMpeg2dec(const std::string& path, int w, int h, std::vector<Frame>* frames, std::string* log) {
    const std::string out = path + ".pgm";
    std::string text;
    int rc = kvtest::runCommand("sh -c \"mpeg2dec -c -o pgmpipe '" + path + "' > '" + out + "'\"", &text);
    if (log != nullptr) *log = text;
    // Each frame: "P5\n<w> <h*3/2>\n255\n", the Y rows, then each chroma row
    // as U and V side by side.
    const std::string raw = kvtest::readWholeFile(out);
    size_t pos = 0;
    const int cw = w / 2;
    const int ch = h / 2;
    while (frames != nullptr && pos < raw.size()) {
        int fw = 0;
        int fh = 0;
        int used = 0;
        if (std::sscanf(raw.c_str() + pos, "P5 %d %d 255%n", &fw, &fh, &used) != 2 || fw != w) return false;
        pos += static_cast<size_t>(used) + 1;
        if (pos + static_cast<size_t>(fw) * fh > raw.size()) return false;
        Frame f;
        const auto* p = reinterpret_cast<const uint8_t*>(raw.data() + pos);
        f.y.assign(p, p + static_cast<size_t>(w) * h);
        for (int r = 0; r < ch; ++r) {
            const uint8_t* row = p + static_cast<size_t>(w) * h + static_cast<size_t>(r) * w;
            f.u.insert(f.u.end(), row, row + cw);
            f.v.insert(f.v.end(), row + cw, row + w);
        }
        frames->push_back(std::move(f));
        pos += static_cast<size_t>(fw) * fh;
    }
    return rc == 0;
}

std::string traceHeaders(const std::string& path) {
    std::string text;
    kvtest::runCommand("ffmpeg -nostdin -v error -c:v mpeg2video -i '" + path +
                           "' -c:v copy -bsf:v trace_headers -f null - -loglevel trace 2>&1 | grep trace_headers",
                       &text);
    return text;
}

}  // namespace vbuild
