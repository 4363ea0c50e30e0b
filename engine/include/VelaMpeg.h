/* VelaMpeg.h - the one header for callers of the Velacore engine libraries.
 *
 * Both builds (libVelacore2.so with SIMD pixel kernels, libVelacore1.so with
 * plain integer kernels) export the same 50 functions with C linkage.
 * Results: 0 success, -11 invalid argument or state, other negative codes as
 * listed below.
 */
#ifndef VELAMPEG_H
#define VELAMPEG_H

#include <stddef.h>
#include <stdint.h>

#ifdef __cplusplus
extern "C" {
#endif

#if defined(VELAMPEG_BUILDING_ENGINE)
#define VELAMPEG_API __attribute__((visibility("default")))
#else
#define VELAMPEG_API
#endif

/* Result codes. */
enum {
    VELA_OK = 0,
    VELA_FINISHED = 1,        /* a pipeline step has finished its stream */
    VELA_ABORTED = -1,
    VELA_INVALID_VALUE = -2,  /* also an aborted page ring */
    VELA_INPUT_FILE = -3,
    VELA_OUTPUT_STREAM = -4,
    VELA_FILE_IO = -5,
    VELA_IPC = -6,            /* message queue, shared memory or semaphore */
    VELA_NO_MEMORY = -7,
    VELA_DISK_FULL = -9,
    VELA_VBV = -10,
    VELA_INVALID_ARGUMENT = -11
};

#define VELA_NAME_SIZE 260

/* The public configuration block: 60 fields, 3056 bytes, no padding. */
typedef struct EngineConfig {
    int32_t interface_module;
    int32_t input_file_number;
    int32_t total_pictures;
    int32_t audio_frame_count;
    char video_input_file[VELA_NAME_SIZE];
    char audio_input_file[VELA_NAME_SIZE];
    char timecode_file[VELA_NAME_SIZE];
    char status_input_file[VELA_NAME_SIZE];
    char video_output_file[VELA_NAME_SIZE];
    char audio_output_file[VELA_NAME_SIZE];
    char system_output_file[VELA_NAME_SIZE];
    char log_file[VELA_NAME_SIZE];
    char status_output_file[VELA_NAME_SIZE];
    char intra_file[VELA_NAME_SIZE];
    char vbv_list_file[VELA_NAME_SIZE];
    int32_t mpeg_standard;
    int32_t picture_width;
    int32_t picture_height;
    int32_t downsampling;
    int32_t filter_mode;
    int32_t filter_offset;
    int32_t bitrate;
    int32_t upper_bitrate;
    int32_t frame_rate_code;
    int32_t drop_frame_flag;
    int32_t grab_mode;
    int32_t noise_reduction;
    int32_t gop_size;
    int32_t gop_n;
    int32_t gop_m;
    int32_t aspect_ratio_code;
    int32_t scaninfo;
    int32_t closed_caption;
    int32_t vbv_buffer_size;
    int32_t vbv_buffer_low;
    int32_t vbv_buffer_high;
    int32_t vbv_buffer_target;
    int32_t vbv_buffer_start;
    int32_t preview_range;
    int32_t seq_portion;
    int32_t intra_dc_precision;
    int32_t progressive_sequence;
    int32_t progressive_frame;
    int32_t low_quality;
    int32_t default_qmatrix;
    int32_t color_gain_red;
    int32_t color_gain_green;
    int32_t color_gain_blue;
    int32_t audio_layer;
    int32_t audio_error_protection;
    int32_t audio_bitrate_index;
    int32_t audio_sampling_index;
    int32_t audio_padding;
    int32_t audio_mode_index;
    int32_t audio_mode_extension;
    int32_t audio_copyright;
    int32_t audio_original;
    int32_t audio_emphasis_index;
    int32_t audio_quality;
    int32_t audio_upsample;
} EngineConfig;

/* Bits of low_quality. */
enum {
    VELA_LQ_PYRAMID_FILTER_1 = 0x1,
    VELA_LQ_PYRAMID_FILTER_2 = 0x2,
    VELA_LQ_SMALL_SEARCH = 0x8,
    VELA_LQ_FULL_PEL = 0x10,
    VELA_LQ_NO_JOINT_REFINE = 0x20,
    VELA_LQ_SEARCH_STATISTICS = 0x40,
    VELA_LQ_REDUCED_DCT = 0x80,
    VELA_LQ_FAST_QUANT = 0x100,
    VELA_LQ_DUMMY_B = 0x200,
    VELA_LQ_SHORT_SCAN = 0x400
};

/* Event kinds of a TimecodeEvent. */
enum {
    VELA_EVENT_START = 1,
    VELA_EVENT_END = 2,
    VELA_EVENT_ENTRY = 3,
    VELA_EVENT_QMATRIX = 4,
    VELA_EVENT_INTRA = 5,
    VELA_EVENT_PAUSE = 6,
    VELA_EVENT_FILTER = 7
};

/* One event of the event list. Holds a pointer: never hard-code its size. */
typedef struct TimecodeEvent {
    int32_t frame;
    int32_t type;
    int32_t filter_adaptive;
    int32_t filter_offset;
    int32_t sequence_length;
    char *qmatrix_name;
} TimecodeEvent;

/* The 40-byte bitmap information header in front of every pushed picture.
 * A positive height means bottom row first, a negative one top row first. */
typedef struct BitmapInfoHeader {
    uint32_t biSize;
    int32_t biWidth;
    int32_t biHeight;
    uint16_t biPlanes;
    uint16_t biBitCount;
    uint32_t biCompression;
    uint32_t biSizeImage;
    int32_t biXPelsPerMeter;
    int32_t biYPelsPerMeter;
    uint32_t biClrUsed;
    uint32_t biClrImportant;
} BitmapInfoHeader;

typedef void (*VelaEndCallback)(int result);
typedef void (*VelaProgressCallback)(double secondsDone);
typedef int (*VelaDiskFullCallback)(void);

/* Whole-block exports. */
VELAMPEG_API int VelaMpegInitParam(void);
VELAMPEG_API int VelaMpegGetDefaultConfig(EngineConfig *config, int mpegStandard);
VELAMPEG_API int VelaMpegGetConfig(EngineConfig *config);
VELAMPEG_API int VelaMpegGetParamStruct(EngineConfig *config);
VELAMPEG_API int VelaMpegSetConfig(const EngineConfig *config);
VELAMPEG_API int VelaMpegSetParamStruct(const EngineConfig *config);
VELAMPEG_API int VelaMpegCheckConfig(const EngineConfig *config);
VELAMPEG_API int VelaMpegReadConfig(EngineConfig *config, const char *filename);
VELAMPEG_API int VelaMpegSelectQuality(int quality);
VELAMPEG_API int VelaMpegSetQuality(int quality);
VELAMPEG_API int VelaMpegSelectVideoMode(int mode);

/* One-field setters. */
VELAMPEG_API int VelaMpegSetTotalPictures(int pictures);
VELAMPEG_API int VelaMpegSetLogFile(void);
VELAMPEG_API int VelaMpegSetFilterType(int mode, int offset);
VELAMPEG_API int VelaMpegSetAspectRatioCode(int code);
VELAMPEG_API int VelaMpegSetAudio(int bitrateIndex, int samplingIndex, int modeIndex, int upsample);
VELAMPEG_API int VelaMpegSetAudioFileName(const char *name);
VELAMPEG_API int VelaMpegSetBitrate(int bitsPerSecond);
VELAMPEG_API int VelaMpegSetColorControl(int red, int green, int blue);
VELAMPEG_API int VelaMpegSetFrameRateCode(int code);
VELAMPEG_API int VelaMpegSetGOP(int size, int n, int m);
VELAMPEG_API int VelaMpegSetMotionVectorAccuracy(int accuracy);
VELAMPEG_API int VelaMpegSetNoiseReduction(int level);
VELAMPEG_API int VelaMpegSetPictureSize(int width, int height);
VELAMPEG_API int VelaMpegSetQmatrix(int qmatrix);
VELAMPEG_API int VelaMpegSetSystemFileName(const char *name);
VELAMPEG_API int VelaMpegSetVBV(int size, int low, int high, int target, int start);
VELAMPEG_API int VelaMpegSetVideoFileName(const char *name);

/* Switches and callbacks. */
VELAMPEG_API int VelaMpegSetColorMode(int mode);
VELAMPEG_API int VelaMpegSetVCDflag(int flag);
VELAMPEG_API int VelaMpegSetAudioNullByte(int flag);
VELAMPEG_API int VelaMpegSetResult(void *window, unsigned int message);
VELAMPEG_API int VelaMpegSetCallbackOnEnd(VelaEndCallback callback);
VELAMPEG_API int VelaMpegSetCallbackOnProgress(VelaProgressCallback callback);
VELAMPEG_API int VelaMpegSetCallbackOnDiskfull(VelaDiskFullCallback callback);
VELAMPEG_API int VelaMpegSetTimecode(const TimecodeEvent *events, int count);

/* Queries. */
VELAMPEG_API const char *VelaMpegGetVersion(void);
VELAMPEG_API int VelaMpegGetProgress(double *seconds);
VELAMPEG_API int VelaMpegGetReturnCode(int *result);
VELAMPEG_API int VelaMpegRunning(void);
VELAMPEG_API int VelaMpegGetCurrentVideoGOP(void);
VELAMPEG_API int VelaMpegGetCurrentAudioFrame(void);
VELAMPEG_API int VelaMpegGetCurrentSystemGOP(void);

/* Run control. */
VELAMPEG_API int VelaMpegStartEncode(void);
VELAMPEG_API int VelaMpegStopEncode(void);
VELAMPEG_API int VelaMpegSetAbortFlag(void);

/* Data hand-over (interface module 7). */
VELAMPEG_API int VelaMpegPutVideoData(void **rgbImage, int timeoutMs);
VELAMPEG_API int VelaMpegPutAudioData(void **audioData, int bytes, int timeoutMs);
VELAMPEG_API int VelaMpegSetVideoData(void *rgbImage, int timeoutMs);
VELAMPEG_API int VelaMpegSetAudioData(void *audioData, int timeoutMs);

/* Function-pointer types for callers that bind the exports by name. */
typedef int (*PFN_VelaMpegInitParam)(void);
typedef int (*PFN_VelaMpegGetDefaultConfig)(EngineConfig *, int);
typedef int (*PFN_VelaMpegGetConfig)(EngineConfig *);
typedef int (*PFN_VelaMpegGetParamStruct)(EngineConfig *);
typedef int (*PFN_VelaMpegSetConfig)(const EngineConfig *);
typedef int (*PFN_VelaMpegSetParamStruct)(const EngineConfig *);
typedef int (*PFN_VelaMpegCheckConfig)(const EngineConfig *);
typedef int (*PFN_VelaMpegReadConfig)(EngineConfig *, const char *);
typedef int (*PFN_VelaMpegSelectQuality)(int);
typedef int (*PFN_VelaMpegSetQuality)(int);
typedef int (*PFN_VelaMpegSelectVideoMode)(int);
typedef int (*PFN_VelaMpegSetTotalPictures)(int);
typedef int (*PFN_VelaMpegSetLogFile)(void);
typedef int (*PFN_VelaMpegSetFilterType)(int, int);
typedef int (*PFN_VelaMpegSetAspectRatioCode)(int);
typedef int (*PFN_VelaMpegSetAudio)(int, int, int, int);
typedef int (*PFN_VelaMpegSetAudioFileName)(const char *);
typedef int (*PFN_VelaMpegSetBitrate)(int);
typedef int (*PFN_VelaMpegSetColorControl)(int, int, int);
typedef int (*PFN_VelaMpegSetFrameRateCode)(int);
typedef int (*PFN_VelaMpegSetGOP)(int, int, int);
typedef int (*PFN_VelaMpegSetMotionVectorAccuracy)(int);
typedef int (*PFN_VelaMpegSetNoiseReduction)(int);
typedef int (*PFN_VelaMpegSetPictureSize)(int, int);
typedef int (*PFN_VelaMpegSetQmatrix)(int);
typedef int (*PFN_VelaMpegSetSystemFileName)(const char *);
typedef int (*PFN_VelaMpegSetVBV)(int, int, int, int, int);
typedef int (*PFN_VelaMpegSetVideoFileName)(const char *);
typedef int (*PFN_VelaMpegSetColorMode)(int);
typedef int (*PFN_VelaMpegSetVCDflag)(int);
typedef int (*PFN_VelaMpegSetAudioNullByte)(int);
typedef int (*PFN_VelaMpegSetResult)(void *, unsigned int);
typedef int (*PFN_VelaMpegSetCallbackOnEnd)(VelaEndCallback);
typedef int (*PFN_VelaMpegSetCallbackOnProgress)(VelaProgressCallback);
typedef int (*PFN_VelaMpegSetCallbackOnDiskfull)(VelaDiskFullCallback);
typedef int (*PFN_VelaMpegSetTimecode)(const TimecodeEvent *, int);
typedef const char *(*PFN_VelaMpegGetVersion)(void);
typedef int (*PFN_VelaMpegGetProgress)(double *);
typedef int (*PFN_VelaMpegGetReturnCode)(int *);
typedef int (*PFN_VelaMpegRunning)(void);
typedef int (*PFN_VelaMpegGetCurrentVideoGOP)(void);
typedef int (*PFN_VelaMpegGetCurrentAudioFrame)(void);
typedef int (*PFN_VelaMpegGetCurrentSystemGOP)(void);
typedef int (*PFN_VelaMpegStartEncode)(void);
typedef int (*PFN_VelaMpegStopEncode)(void);
typedef int (*PFN_VelaMpegSetAbortFlag)(void);
typedef int (*PFN_VelaMpegPutVideoData)(void **, int);
typedef int (*PFN_VelaMpegPutAudioData)(void **, int, int);
typedef int (*PFN_VelaMpegSetVideoData)(void *, int);
typedef int (*PFN_VelaMpegSetAudioData)(void *, int);

#ifdef __cplusplus
}
#endif

#ifdef __cplusplus
static_assert(sizeof(EngineConfig) == 3056, "EngineConfig is 3056 bytes");
static_assert(sizeof(BitmapInfoHeader) == 40, "the bitmap header is 40 bytes");
#endif

#endif /* VELAMPEG_H */
