#include "video/headers.h"

#include <cmath>

#include "frame/log.h"
#include "video/bitwriter.h"
#include "video/macroblock.h"
#include "video/scan.h"

namespace {

constexpr uint32_t kSequenceHeaderCode = 0x000001B3;
constexpr uint32_t kExtensionStartCode = 0x000001B5;
constexpr uint32_t kUserDataStartCode = 0x000001B2;
constexpr uint32_t kGroupStartCode = 0x000001B8;
constexpr uint32_t kPictureStartCode = 0x00000100;

struct HeaderState {
    PictureCodingValues latest{};
};
HeaderState g_headers;

// ceil(R / 400) of the header's bit rate.
uint32_t bitRateUnits(int32_t bitRate) {
    if (bitRate <= 0) return 0;
    return (static_cast<uint32_t>(bitRate) + 399u) / 400u;
}

void putUserData(const UserDataRecord* data) {
    putbits(kUserDataStartCode, 32);
    for (int32_t i = 0; i < data->length && i < 72; ++i) putbits(data->data[i], 8);
}

}  // namespace

const PictureCodingValues& pictureCodingValues() { return g_headers.latest; }

int putSequenceHeader(const SeqHeaderRecord& h) {
    const uint32_t rate = bitRateUnits(h.bit_rate);
    const uint32_t vbv = static_cast<uint32_t>(h.vbv_buffer_size) / 16384u;
    putbits(kSequenceHeaderCode, 32);
    putbits((static_cast<uint32_t>(h.horizontal_size) & 0xFFF) << 12 |
                (static_cast<uint32_t>(h.vertical_size) & 0xFFF),
            24);
    putbits((static_cast<uint32_t>(h.aspect_ratio_code) & 0xF) << 4 |
                (static_cast<uint32_t>(h.frame_rate_code) & 0xF),
            8);
    putbits((rate & 0x3FFFF) << 1 | 1u, 19);
    // MPEG-2 streams always carry 0 here.
    const bool constrained = h.extension == nullptr && h.constrained_parameters_flag != 0;
    putbits((vbv & 0x3FF) << 1 | (constrained ? 1u : 0u), 11);
    const int* zigzag = getScanTable(0);
    putbits(h.load_intra_quantiser_matrix ? 1 : 0, 1);
    if (h.load_intra_quantiser_matrix) {
        for (int i = 0; i < 64; ++i) putbits(h.intra_quantiser_matrix[zigzag[i]], 8);
    }
    putbits(h.load_non_intra_quantiser_matrix ? 1 : 0, 1);
    if (h.load_non_intra_quantiser_matrix) {
        for (int i = 0; i < 64; ++i) putbits(h.non_intra_quantiser_matrix[zigzag[i]], 8);
    }
    alignBitstream();
    if (const SeqExtensionRecord* e = h.extension) {
        putbits(kExtensionStartCode, 32);
        const uint32_t width = static_cast<uint32_t>(h.horizontal_size);
        const uint32_t height = static_cast<uint32_t>(h.vertical_size);
        putbits((static_cast<uint32_t>(e->extension_start_code_identifier) & 0xF) << 28 |
                    (static_cast<uint32_t>(e->profile_and_level_indication) & 0xFF) << 20 |
                    (e->progressive_sequence ? 1u : 0u) << 19 |
                    (static_cast<uint32_t>(e->chroma_format) & 3) << 17 | ((width >> 12) & 3) << 15 |
                    ((height >> 12) & 3) << 13 | ((rate >> 18) & 0xFFF) << 1 | 1u,
                32);
        putbits(((static_cast<uint32_t>(h.vbv_buffer_size) >> 24) & 0xFF) << 8 |
                    (e->low_delay ? 1u : 0u) << 7 |
                    (static_cast<uint32_t>(e->frame_rate_extension_n) & 3) << 5 |
                    (static_cast<uint32_t>(e->frame_rate_extension_d) & 0x1F),
                16);
    }
    if (h.user_data != nullptr && h.user_data->length > 0) putUserData(h.user_data);
    return bitstreamStatus();
}

int putGopHeader(const GopHeaderRecord& g) {
    putbits(kGroupStartCode, 32);
    putbits((g.drop_frame_flag ? 1u : 0u) << 31 | (static_cast<uint32_t>(g.hours) & 0x1F) << 26 |
                (static_cast<uint32_t>(g.minutes) & 0x3F) << 20 | 1u << 19 |
                (static_cast<uint32_t>(g.seconds) & 0x3F) << 13 |
                (static_cast<uint32_t>(g.pictures) & 0x3F) << 7 | (g.closed_gop ? 1u : 0u) << 6 |
                (g.broken_link ? 1u : 0u) << 5,
            32);
    return bitstreamStatus();
}

int putPictureHeader(const PicHeaderRecord& p) {
    PictureCodingValues& v = g_headers.latest;
    v.mpeg2 = p.extension != nullptr;
    v.full_pel_forward_vector = p.full_pel_forward_vector;
    v.full_pel_backward_vector = p.full_pel_backward_vector;
    v.forward_f_code = p.forward_f_code;
    v.backward_f_code = p.backward_f_code;

    putbits(kPictureStartCode, 32);
    putbits((static_cast<uint32_t>(p.temporal_reference) & 0x3FF) << 19 |
                (static_cast<uint32_t>(p.picture_coding_type) & 7) << 16 |
                (static_cast<uint32_t>(p.vbv_delay) & 0xFFFF),
            29);
    if (p.picture_coding_type == 2 || p.picture_coding_type == 3) {
        putbits((p.full_pel_forward_vector ? 8u : 0u) | (static_cast<uint32_t>(p.forward_f_code) & 7), 4);
    }
    if (p.picture_coding_type == 3) {
        putbits((p.full_pel_backward_vector ? 8u : 0u) | (static_cast<uint32_t>(p.backward_f_code) & 7), 4);
    }
    putbits(0, 1);  // extra_bit_picture
    alignBitstream();
    if (const PicCodingExtRecord* e = p.extension) {
        for (int s = 0; s < 2; ++s)
            for (int t = 0; t < 2; ++t) v.f_code[s][t] = e->f_code[s][t];
        v.picture_structure = e->picture_structure;
        v.frame_pred_frame_dct = e->frame_pred_frame_dct;
        putbits(kExtensionStartCode, 32);
        putbits((static_cast<uint32_t>(e->extension_start_code_identifier) & 0xF) << 28 |
                    (static_cast<uint32_t>(e->f_code[0][0]) & 0xF) << 24 |
                    (static_cast<uint32_t>(e->f_code[0][1]) & 0xF) << 20 |
                    (static_cast<uint32_t>(e->f_code[1][0]) & 0xF) << 16 |
                    (static_cast<uint32_t>(e->f_code[1][1]) & 0xF) << 12 |
                    (static_cast<uint32_t>(e->intra_dc_precision) & 3) << 10 |
                    (static_cast<uint32_t>(e->picture_structure) & 3) << 8 |
                    (e->top_field_first ? 1u : 0u) << 7 | (e->frame_pred_frame_dct ? 1u : 0u) << 6 |
                    (e->concealment_motion_vectors ? 1u : 0u) << 5 | (e->q_scale_type ? 1u : 0u) << 4 |
                    (e->intra_vlc_format ? 1u : 0u) << 3 | (e->alternate_scan ? 1u : 0u) << 2 |
                    (e->repeat_first_field ? 1u : 0u) << 1 | (e->chroma_420_type ? 1u : 0u),
                32);
        putbits((e->progressive_frame ? 2u : 0u) | (e->composite_display_flag ? 1u : 0u), 2);
        alignBitstream();
    } else {
        v.f_code[0][0] = v.f_code[0][1] = p.forward_f_code;
        v.f_code[1][0] = v.f_code[1][1] = p.backward_f_code;
        v.picture_structure = 3;
        v.frame_pred_frame_dct = 1;
    }
    if (p.user_data != nullptr && p.user_data->length > 0) {
        putbits(0, 16);
        putUserData(p.user_data);
    }
    return bitstreamStatus();
}

int putSliceHeader(int v, int q, int macroblocksPerRow) {
    alignBitstream();
    putbits(kPictureStartCode + static_cast<uint32_t>(v), 32);
    putbits((static_cast<uint32_t>(q) & 0x1F) << 1, 6);  // quantiser_scale_code, extra_bit_slice 0
    resetMacroblockPredictors(macroblocksPerRow * (v - 1) - 1);
    return bitstreamStatus();
}

void chargeHeaderBits(HeaderBitAccount* a, uint32_t bits, double rate) {
    if (a == nullptr) return;
    if (a->vbv_fullness != nullptr) *a->vbv_fullness -= bits;
    if (a->variable_rate != 0) {
        if (a->total_bits != nullptr) *a->total_bits += bits;
        if (a->total_time != nullptr && rate > 0.0) *a->total_time += bits / rate;
    }
}

int putGopHeaderLogged(GopHeaderRecord* gop, int iCount, int pCount, int bCount, int closed,
                       int dropFrameFlag, HeaderBitAccount* account) {
    if (account != nullptr && account->gop_counts != nullptr) {
        account->gop_counts[0] = iCount;
        account->gop_counts[1] = pCount;
        account->gop_counts[2] = bCount;
    }
    gop->closed_gop = closed ? 1 : 0;
    gop->drop_frame_flag = dropFrameFlag;
    gop->broken_link = 0;
    const uint32_t before = bitstreamBits();
    int rc = putGopHeader(*gop);
    gop->closed_gop = 0;
    const uint32_t bits = bitstreamBits() - before;
    chargeHeaderBits(account, bits, account != nullptr ? account->delivery_rate : 0.0);
    if (logActive()) {
        printLogfile("\n%s GOP (%d bits) ---------------- %02d:%02d:%02d:%02d ---------\n\n",
                     closed ? "--------- closed" : "----------- open", static_cast<int>(bits), gop->hours,
                     gop->minutes, gop->seconds, gop->pictures);
    }
    return rc;
}

void advanceGopTimecode(GopHeaderRecord* g, int pictureRate) {
    const int oldPictures = g->pictures;
    g->pictures = oldPictures + 1;
    if (oldPictures < pictureRate - 1) return;
    g->pictures = 0;
    const int oldSeconds = g->seconds;
    g->seconds = oldSeconds + 1;
    if (oldSeconds <= 58) return;
    g->seconds = 0;
    if (g->drop_frame_flag && (g->minutes + 1) % 10 != 0 && g->pictures < 2) g->pictures += 2;
    g->minutes++;
    if (g->minutes > 59) {
        g->minutes = 0;
        g->hours++;
        if (g->hours > 23) g->hours = 0;
    }
}

double pelAspectRatioValue(int code) {
    static const double kValues[16] = {-1.0,   1.0,    0.6735, 0.7031, 0.7615, 0.8055, 0.8437, 0.8935,
                                       0.9157, 0.9815, 1.0255, 1.0695, 1.0950, 1.1575, 1.2015, 0.0};
    if (code < 0 || code > 15) return 0.0;
    return kValues[code];
}

