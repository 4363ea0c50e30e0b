// Shared pieces of the rate-control tests: a configuration with the
// engine's defaults, log capture and a counting bit writer.
#pragma once
#include <cstdint>
#include <cstring>
#include <string>

#include "VelaMpeg.h"
#include "frame/log.h"
#include "support/testutil.h"
#include "support/log_capture.h"
#include "video/rate_control.h"

namespace ratetest {

// The defaults of the configuration block, filled field by field.
inline EngineConfig defaultConfig() {
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    c.interface_module = 7;
    c.mpeg_standard = 1;
    c.picture_width = 640;
    c.picture_height = 480;
    c.downsampling = 1;
    c.filter_mode = 2;
    c.bitrate = 1150000;
    c.frame_rate_code = 5;
    c.grab_mode = 1;
    c.gop_size = 15;
    c.gop_n = 15;
    c.gop_m = 3;
    c.aspect_ratio_code = 12;
    c.vbv_buffer_size = 327680;
    c.vbv_buffer_low = 327679;
    c.vbv_buffer_high = 16384;
    c.vbv_buffer_target = 327679;
    c.vbv_buffer_start = 311295;
    c.preview_range = 45;
    c.intra_dc_precision = 8;
    c.progressive_sequence = 1;
    c.progressive_frame = 1;
    c.default_qmatrix = 1;
    c.color_gain_red = c.color_gain_green = c.color_gain_blue = 100;
    c.audio_layer = 2;
    c.audio_error_protection = 1;
    c.audio_bitrate_index = 11;
    c.audio_padding = 1;
    c.audio_copyright = 1;
    c.audio_original = 1;
    return c;
}

using kvtest::LogCapture;

// A bit writer that only counts: bits, stuffing bits and time code steps.
struct CountingWriter {
    static inline uint32_t total = 0;
    static inline uint64_t zeroBits = 0;
    static inline int nonZeroPuts = 0;
    static inline int timecodeSteps = 0;
    static uint32_t totalBits() { return total; }
    static void alignBits() { total = (total + 7) & ~7u; }
    static void putbits(uint32_t value, int n) {
        total += static_cast<uint32_t>(n);
        if (value == 0) zeroBits += static_cast<uint64_t>(n);
        else ++nonZeroPuts;
    }
    static void advanceTimecode() { ++timecodeSteps; }
    static const RateBitWriter* bind() {
        static const RateBitWriter w{&totalBits, &alignBits, &putbits, &advanceTimecode};
        total = 0;
        zeroBits = 0;
        nonZeroPuts = 0;
        timecodeSteps = 0;
        setRateBitWriter(&w);
        return &w;
    }
};

}  // namespace ratetest
