// Names, page counts and page sizes of the rings of a run.
#include <algorithm>
#include <cmath>
#include <cstring>

#include "audio/audio_rates.h"
#include "frame/diskinput.h"
#include "frame/log.h"
#include "frame/shmem.h"

namespace {

bool nameSet(const char* name) { return name[0] != '\0' && std::strcmp(name, "-") != 0; }

int refuse(const char* what) {
    errorMessage("runRingTable", "Invalid value for the ring sizes: %s.", what);
    return VELA_INVALID_VALUE;
}

}  // namespace

// Copies the fixed rows first, then fills in slots and page sizes for the groups in use; rings of
// an unused group keep zeros. A refusal can leave the table partly filled, so it is usable only
// after VELA_OK.
int runRingTable(const EngineConfig* c, const RingInputs& in, RingSpec* t) {
    if (c == nullptr || t == nullptr) {
        errorMessage("runRingTable", "Parameter config must not be NULL.");
        return VELA_INVALID_ARGUMENT;
    }
    // A system stream carries both kinds, so naming it switches on the video and the audio rings
    // even without elementary stream files.
    const bool system = nameSet(c->system_output_file);
    const bool video = system || nameSet(c->video_output_file);
    const bool audio = system || nameSet(c->audio_output_file);
    // The row order must match the kRing indices used below.
    const RingSpec names[kRunRingCount] = {
        {"YUV 4:2:2 (CCIR) image buffer", 0, 0, 2, video},
        {"CCIR vector buffer", 0, 0, 2, video},
        {"YUV 4:2:0 (SIF) image buffer", 0, 0, 3, video},
        {"SIF vector buffer", 0, 0, 2, video},
        {"Activity mask buffer", 0, 0, 2, video},
        {"MPEG video stream buffer", 0, 0, 2, video},
        {"PCM audio picture buffer", 0, 0, 2, audio},
        {"PCM audio frame buffer", 0, 0, 2, audio},
        {"MPEG audio stream buffer", 0, 0, 2, audio},
    };
    for (int i = 0; i < kRunRingCount; ++i) t[i] = names[i];

    const double rate = in.picture_rate;
    // The negated form refuses NaN as well; the rate is a divisor further down.
    if (!(rate > 0.0 && rate < 1000.0)) return refuse("picture rate");
    const int64_t R = c->preview_range;
    const int64_t M = c->gop_m;

    if (video) {
        // 64-bit operands matter: at 16384 x 16384 with d = 2, Hi * Wi * 2 is 2^31, too large for
        // a 32-bit int.
        const int64_t W = c->picture_width, H = c->picture_height, d = c->downsampling;
        if (W <= 0 || H <= 0 || W > 16384 || H > 16384 || d < 1 || d > 2) return refuse("picture size");
        // With these limits the largest slot count, R + 2 * M + 10, is 12010, so the narrowing
        // casts lose nothing.
        if (M < 1 || c->gop_n < 1 || R < 0 || R > 10000 || M > 1000) return refuse("GOP structure");
        if (in.longest_gop < 1) return refuse("longest GOP");
        const int64_t Wi = W * d, Hi = H * d;
        t[kRingCcirImage].slots = 5;
        // 4:2:2 takes two bytes a pixel: 720 x 576 with d = 1 gives 829440 + 32 bytes.
        t[kRingCcirImage].page_bytes = Hi * Wi * 2 + 32;
        t[kRingCcirVector].slots = static_cast<int32_t>(M + 7);
        t[kRingCcirVector].page_bytes = (Hi / 16) * (Wi / 16) * 8 + 8;
        t[kRingSifImage].slots = static_cast<int32_t>(R + 2 * M + 10);
        t[kRingSifImage].page_bytes = W * H * 3 / 2 + 32;
        // One set of vectors, 8 bytes an entry: 720 x 576 has 1620 macroblocks, so 12960 bytes if
        // progressive, else 64800.
        const int64_t v = (c->progressive_sequence ? 1 : 5) * (H / 16) * (W / 16) * 8;
        t[kRingSifVector].slots = static_cast<int32_t>(R + 2 * M + 5);
        // Four sets a page when B pictures are possible, two when M is 1, and none for a GOP of a
        // single intra picture.
        if (M >= 2) {
            t[kRingSifVector].page_bytes = 4 * (v + 8);
        } else {
            t[kRingSifVector].page_bytes = c->gop_n == 1 ? 32 : 2 * v + 32;
        }
        t[kRingActivityMask].slots = static_cast<int32_t>(R + 2 * M + 5);
        t[kRingActivityMask].page_bytes = ((H / 16) * (W / 16) + 2) * 16;
        const int64_t bitrate = (c->mpeg_standard == 2 && c->upper_bitrate != 0) ? c->upper_bitrate : c->bitrate;
        if (bitrate <= 0 || c->vbv_buffer_size < 0) return refuse("bit rate");
        // Bits of the longest GOP plus 5 percent: 15 pictures at 25 a second and 4000000 bit/s
        // give 2520000. The VBV size is added in bits before the division by 8.
        const double gopBits = std::ceil(static_cast<double>(in.longest_gop) * static_cast<double>(bitrate) * 1.05 / rate);
        // Checked before the cast, because converting a double beyond the int64_t range is
        // undefined.
        if (!(gopBits < 1e12)) return refuse("bit rate");
        t[kRingVideoStream].slots = 2;
        t[kRingVideoStream].page_bytes = (static_cast<int64_t>(gopBits) + c->vbv_buffer_size) / 8;
    }
    if (audio) {
        const int layer = c->audio_layer;
        // This check and the next two also keep the table lookups below in bounds.
        if (layer < 1 || layer > 3) return refuse("audio layer");
        if (c->audio_sampling_index < 0 || c->audio_sampling_index > 2) return refuse("audio sampling frequency");
        if (c->audio_bitrate_index < 1 || c->audio_bitrate_index > 14) return refuse("audio bit rate");
        const int64_t freq = kAudioSamplingHz[c->audio_sampling_index];
        const int64_t channels = c->audio_mode_index == 3 ? 1 : 2;
        const int64_t samples = layer == 1 ? 384 : 1152;
        const int64_t audioBitrate = static_cast<int64_t>(kAudioBitrateKbps[layer - 1][c->audio_bitrate_index]) * 1000;
        const int64_t wholeRate = std::lround(rate);
        t[kRingPcmPicture].slots = 100;
        // A page carries the samples of one picture at the exact rate; at
        // 23.976 and 29.97 Hz that can be one sample more than the
        // whole-number rate leaves room for.
        const int64_t pictureSamples =
            std::max(freq / wholeRate + 1, pcmPictureMaxSamples(freq, c->frame_rate_code));
        // Two bytes a sample and channel, plus 4: 1921 stereo samples need 7688 bytes.
        t[kRingPcmPicture].page_bytes = pictureSamples * channels * 2 + 4;
        t[kRingPcmFrame].slots = 100;
        // The same product as frameBytes in inputAudioExec, which fills a page completely.
        t[kRingPcmFrame].page_bytes = channels * samples * 2;
        int64_t streamSlots = 100;
        if (system) {
            if (R < 0 || R > 10000 || c->gop_size < 0 || c->gop_size > 1000) return refuse("GOP structure");
            // Audio frames lasting as long as R + 6 * gop_size pictures: 105 pictures at 25 a
            // second, 48000 Hz and 1152 samples add 175 slots.
            const double extra = static_cast<double>(freq * (R + 6 * c->gop_size)) / (rate * static_cast<double>(samples));
            streamSlots += static_cast<int64_t>(extra);
        }
        t[kRingAudioStream].slots = static_cast<int32_t>(streamSlots);
        // Rounds the frame's bits up to bytes, then adds 4, the size of AudioStreamPage, and
        // rounds up to a multiple of 8. 128 kbit/s at 44100 Hz in layer 2: 3343 bits, 418 bytes,
        // 424 a page.
        t[kRingAudioStream].page_bytes = ((audioBitrate * samples / freq + 7) / 8 + 11) / 8 * 8;
    }
    return VELA_OK;
}
