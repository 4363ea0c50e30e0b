// Header records and writers of the video stream above the macroblock
// layer: sequence header (with the MPEG-2 sequence extension), group of
// pictures, picture header (with the picture coding extension and user
// data) and slice header.
#pragma once
#include <cstdint>

struct UserDataRecord {
    int32_t length;
    uint8_t data[72];
};

struct SeqExtensionRecord {
    int32_t extension_start_code_identifier;
    int32_t profile_and_level_indication;
    int32_t progressive_sequence;
    int32_t chroma_format;
    int32_t low_delay;
    int32_t frame_rate_extension_n;
    int32_t frame_rate_extension_d;
};

struct SeqHeaderRecord {
    int32_t horizontal_size;
    int32_t vertical_size;
    int32_t aspect_ratio_code;
    int32_t frame_rate_code;
    int32_t bit_rate;          // bit/s: upper_bitrate at variable rate, else bitrate
    int32_t vbv_buffer_size;   // bits
    int32_t constrained_parameters_flag;
    uint8_t load_intra_quantiser_matrix;
    uint8_t load_non_intra_quantiser_matrix;
    uint8_t intra_quantiser_matrix[64];      // raster order
    uint8_t non_intra_quantiser_matrix[64];  // raster order
    SeqExtensionRecord* extension;  // null for MPEG-1
    UserDataRecord* user_data;      // may be null
};

struct GopHeaderRecord {
    int32_t hours;
    int32_t minutes;
    int32_t seconds;
    int32_t pictures;
    int32_t closed_gop;
    int32_t broken_link;
    int32_t drop_frame_flag;
};

struct PicCodingExtRecord {
    int32_t extension_start_code_identifier;
    int32_t f_code[2][2];
    int32_t intra_dc_precision;
    int32_t picture_structure;
    int32_t top_field_first;
    int32_t frame_pred_frame_dct;
    int32_t concealment_motion_vectors;
    int32_t q_scale_type;
    int32_t intra_vlc_format;
    int32_t alternate_scan;
    int32_t repeat_first_field;
    int32_t chroma_420_type;
    int32_t progressive_frame;
    int32_t composite_display_flag;
};

struct PicHeaderRecord {
    int32_t temporal_reference;
    int32_t picture_coding_type;  // 1 I, 2 P, 3 B
    int32_t vbv_delay;
    int32_t forward_f_code;
    int32_t backward_f_code;
    int32_t full_pel_forward_vector;
    int32_t full_pel_backward_vector;
    int32_t scaninfo;
    int32_t closed_caption;
    PicCodingExtRecord* extension;  // null for MPEG-1
    UserDataRecord* user_data;      // null when neither switch is on
};

// The values of the latest picture header that the macroblock layer codes
// its vectors and modes with.
struct PictureCodingValues {
    int32_t mpeg2;
    int32_t full_pel_forward_vector;
    int32_t full_pel_backward_vector;
    int32_t forward_f_code;
    int32_t backward_f_code;
    int32_t f_code[2][2];
    int32_t picture_structure;
    int32_t frame_pred_frame_dct;
};
const PictureCodingValues& pictureCodingValues();

// Each writer returns 0, or -11 when the stream page overflowed.
int putSequenceHeader(const SeqHeaderRecord& header);
int putGopHeader(const GopHeaderRecord& header);
int putPictureHeader(const PicHeaderRecord& header);
// Byte-aligns, writes the slice header of slice_vertical_position v and
// resets the macroblock-layer predictors for a slice starting at row v - 1.
int putSliceHeader(int v, int quantiserScaleCode, int macroblocksPerRow);

// What header bits are charged to: the VBV fullness and, at variable bit
// rate, the delivered totals of the rate-control record.
struct HeaderBitAccount {
    double* vbv_fullness;
    int32_t variable_rate;  // upper_bitrate of the run, 0 for constant rate
    double* total_bits;     // variable rate only
    double* total_time;     // variable rate only
    double delivery_rate;   // bit/s delivered for the current picture
    int32_t* gop_counts;    // I, P and B pictures of the current GOP (3 entries)
};
void chargeHeaderBits(HeaderBitAccount* account, uint32_t bits, double rate);

// The GOP step of the picture loop: stores the counts, writes the header of
// `gop` with the given closed flag (then clears it again), charges the bits
// and logs the GOP line. 0 or -11.
int putGopHeaderLogged(GopHeaderRecord* gop, int iCount, int pCount, int bCount, int closed,
                       int dropFrameFlag, HeaderBitAccount* account);

// Advances the GOP time code by one coded picture at pictureRate pictures
// per second (the rate rounded to an integer): pictures wrap at pictureRate,
// seconds and minutes at 60, hours at 24; drop-frame skips pictures 0 and 1
// at each minute that is not a multiple of 10.
void advanceGopTimecode(GopHeaderRecord* gop, int pictureRate);

// Pel aspect ratio of an MPEG-1 aspect_ratio_code: -1.0 for 0, 0.0 for 15.
double pelAspectRatioValue(int code);
