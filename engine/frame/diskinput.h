// The engine's own file input (interface module 1): numbered picture files in
// the engine's YUV format or binary PPM, one raw big-endian PCM file read
// again from its start whenever it ends, the audio framer that cuts PCM
// picture pages into 1152-sample frame pages (also behind the AVI input), and
// the cinema 5-to-4 conversion of telecined pictures (grab_mode 5).
#pragma once
#include <cstddef>
#include <cstdint>

#include "VelaMpeg.h"
#include "frame/image.h"

// ---- picture files ----

// A picture name pattern holds exactly one integer conversion (flags and a
// width allowed: "%d", "%03d", "%-5i", "%x") and any number of "%%". Anything
// else could make the name formatting read arguments that do not exist.
bool picturePatternValid(const char* pattern);
// The name of picture n: pattern formatted with n. 0, or -3 for a pattern
// that is not valid or a name that does not fit 260 bytes (reported under
// reporter).
int formatPictureName(const char* pattern, int n, char* name, const char* reporter);
// True when name reaches one of the picture files 0..count-1 of pattern (the
// same file, or the same absolute path where neither exists).
bool isPictureFile(const char* pattern, int count, const char* name);

// Reads one picture file into three new images (engine YUV format: plane
// sizes from the header; PPM: Y width x height, U and V width / 2 x height,
// converted from RGB with the run's colour mode and gains). 0; -3 for sizes
// that cannot be a picture; -5 file problems; -7 memory. On failure nothing
// is left allocated.
int readYUV(const char* name, Image** y, Image** u, Image** v);

// Reads picture n of the pattern `video_input_file` (n modulo
// `input_file_number`) and fits its planes into the given page planes (fill
// 16 for Y, 128 for U and V).
int diskReadPicture(Image* y, Image* u, Image* v, int n);

// ---- PCM ----

// Samples per channel that PCM picture page n carries: the samples of the
// pictures before n + 1 minus those before n, at the exact picture rate, so
// that the pages of a run hold exactly the sound of its pictures' duration.
int64_t pcmPictureSamples(int64_t n, int64_t freq, int frameRateCode);
// Whole audio frames of samplesPerFrame in the sound of the first `pictures`
// pictures (truncated), in exact integer arithmetic: a product that is a
// whole number of frames is never rounded down to one frame fewer.
int64_t pcmRunFrames(int64_t pictures, int64_t freq, int frameRateCode, int samplesPerFrame);
// The most samples per channel any page carries (the ring's page must hold
// them): ceil(freq / rate).
int64_t pcmPictureMaxSamples(int64_t freq, int frameRateCode);

// Fills PCM picture page n (int32 byte count, then the samples as they are
// in the file) from `audio_input_file`; pageBytes is the ring's slot size.
int diskTransferAudio(void* page, int64_t pageBytes, int64_t n);

// ---- stages ----

// Stage 'I' of interface module 1 and its three parts.
void diskThread(void* argument);
int diskInit(void* context);
int diskExec(void* context);
void diskCleanup(void* context);

// Stage 'R' of interface modules 1 and 6: PCM picture pages to frame pages.
void audioFrameThread(void* argument);
int audioFrameExec(void* context);

// Hands out the next picture of the cinema conversion into the page planes.
int diskCinema(Image* y, Image* u, Image* v);

// ---- shared by the file inputs ----

// Picture pages of a run: one per plan record (the plan has four records for
// every five input pictures in cinema mode).
int inputPictureCount();
// Whether the plan record at coding position i takes a source picture (B
// records take none in dummy-B mode).
bool inputTakesPicture(int i);
// Display number of the plan record at coding position i.
int inputDisplayNumber(int i);
// Attaches the next 4:2:2 page as its writer, writes its header for Y planes
// of width x height and returns the three plane views. 0; 1 when the ring
// was aborted; -6 when the attach failed.
int attachInputPage(int width, int height, Image* y, Image* u, Image* v);
// The RGB to YUV conversion of the run's colour mode on a bitmap whose rows
// are exactly Y width x 3 bytes (height > 0 in its header: bottom-up).
void convertInputBitmap(const void* bitmap, Image* y, Image* u, Image* v);
