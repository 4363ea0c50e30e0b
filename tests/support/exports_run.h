// Whole runs through the exports with pushed input, as a caller drives them:
// name fields, pictures of real footage as bottom-up bitmaps and PCM of real
// sound (both made with ffmpeg), the picture rates of frame_rate_code, and a
// run that pushes pictures and sound while it waits for the end callback.
#pragma once
#include <dlfcn.h>

#include <cstddef>
#include <functional>
#include <string>
#include <vector>

#include "VelaMpeg.h"

namespace kvrun {

// Fills a VELA_NAME_SIZE name field of the configuration with value.
void setName(char* field, const std::string& value);

// Pictures per second of frame_rate_code 1..8, and the rate as ffprobe
// prints it ("24000/1001", "25/1", ...).
double pictureRate(int code);
const char* pictureRateText(int code);

// The 40-byte BitmapInfoHeader of a 24-bit bitmap of w x h, bottom-up (a
// negative h: top-down).
std::string bitmapHeader(int w, int h);

// Bottom-up 24-bit bitmaps (BitmapInfoHeader, then the pixels) of up to
// count frames of a media file scaled to w x h, made in dir; rate, when not
// empty, is the output picture rate ffmpeg is asked for (-r); loop plays the
// media again from its start until count frames are made.
std::vector<std::string> loadBitmaps(const std::string& media, int w, int h, int count, const std::string& dir,
                                     const std::string& rate = "", bool loop = false);
// Whole seconds of a media file's sound as 16-bit interleaved PCM, padded
// with silence to exactly that many seconds; empty when ffmpeg fails.
std::string loadPcm(const std::string& media, int fs, int channels, int seconds, const std::string& dir);

// The exports a run goes through: those of the engine linked into the test,
// or those of a library the test loaded itself.
struct Exports {
    PFN_VelaMpegSetCallbackOnEnd setCallbackOnEnd = VelaMpegSetCallbackOnEnd;
    PFN_VelaMpegStartEncode startEncode = VelaMpegStartEncode;
    PFN_VelaMpegRunning running = VelaMpegRunning;
    PFN_VelaMpegSetVideoData setVideoData = VelaMpegSetVideoData;
    PFN_VelaMpegSetAudioData setAudioData = VelaMpegSetAudioData;
};

// An export of a library the test loaded (dlopen), null when it lacks it.
template <class Fn>
Fn bindExport(void* lib, const char* name) {
    return reinterpret_cast<Fn>(dlsym(lib, name));
}

// The run exports of a loaded library.
Exports exportsOf(void* lib);

// What a run is fed: each picture is offered until it is taken (pausing
// picturePauseMs after a refusal), the PCM in blocks of blockBytes (one
// second), until the run has ended.
struct Feed {
    const std::vector<std::string>* pictures = nullptr;
    int picturePauseMs = 0;
    // Pictures to offer, going round the list again (0: each one once).
    int pictureCount = 0;
    // Called on the picture feeder's thread with the number of pictures
    // taken so far: once before the first is offered, then after each.
    std::function<void(int)> onPictures;
    const char* pcm = nullptr;
    size_t pcmBytes = 0;
    size_t blockBytes = 0;
};

// Starts the configured run, feeds it and waits for its end callback (998
// when none comes within waitSeconds), then for the engine's end; the
// run's result. The end callback is removed again.
int runPushed(const Exports& e, const Feed& feed, int waitSeconds);

}  // namespace kvrun
