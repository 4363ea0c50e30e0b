// The road of every material that the AVI reader declines: any container the
// media libraries read, pictures as top-down 24-bit rows of the material's
// size, sound as one-second blocks at the output rate and channel count.
#include <algorithm>
#include <cstdint>
#include <cstring>
#include <new>

#include "core/material_source.h"

namespace {

int codeOf(MediaResult r) {
    switch (r) {
    case kMediaOk: return kMaterialOk;
    case kMediaErrOpen:
    case kMediaErrNoStream: return kMaterialErrFile;
    case kMediaErrNoDecoder: return kMaterialErrFormat;
    case kMediaErrMemory: return kMaterialErrMemory;
    case kMediaErrFormat: return kMaterialErrFormat;
    }
    return kMaterialErrPlatform;
}

}  // namespace

int64_t StreamFramesFromDuration(int64_t duration100ns, uint32_t rate) {
    if (duration100ns <= 0) return 0;
    // duration * rate / 10^11 without overflow for any real duration.
    __int128 v = static_cast<__int128>(duration100ns) * rate / static_cast<__int128>(100000000000LL);
    return v > INT32_MAX ? INT32_MAX : static_cast<int64_t>(v);
}

int CMaterialSource::GetStreamVideoInfo(const std::string& path, MaterialVideoInfo* info) {
    MediaVideoFacts facts;
    MediaResult r = ProbeMediaVideo(path, facts);
    if (r != kMediaOk) {
        MaterialSourceSetError(r == kMediaErrFormat ? kMaterialErrPlatform : codeOf(r));
        return 0;
    }
    if (facts.width <= 0 || facts.height <= 0) {
        MaterialSourceSetError(kMaterialErrFormat);
        return 0;
    }
    int64_t rate = facts.rateNum * 10000 / facts.rateDen;
    if (rate <= 0 || rate > INT32_MAX) {
        MaterialSourceSetError(kMaterialErrPlatform);
        return 0;
    }
    int64_t frames = facts.frames;
    if (frames < 0) {
        if (facts.duration100ns < 0) {
            MaterialSourceSetError(kMaterialErrPlatform);
            return 0;
        }
        frames = StreamFramesFromDuration(facts.duration100ns, static_cast<uint32_t>(rate));
    }
    if (info) {
        info->frameCount = static_cast<uint32_t>(std::min<int64_t>(frames, UINT32_MAX));
        info->width = static_cast<uint32_t>(facts.width);
        info->height = static_cast<uint32_t>(facts.height);
        info->frameRate = static_cast<uint32_t>(rate);
    }
    MaterialSourceSetError(0);
    return 1;
}

int CMaterialSource::GetStreamAudioInfo(const std::string& path, MaterialAudioInfo* info) {
    MediaAudioFacts facts;
    MediaResult r = ProbeMediaAudio(path, facts);
    if (r != kMediaOk) {
        MaterialSourceSetError(codeOf(r));
        return 0;
    }
    if (facts.duration100ns < 0) {
        MaterialSourceSetError(kMaterialErrPlatform);
        return 0;
    }
    if (facts.sampleRate <= 0 || facts.channels <= 0) {
        MaterialSourceSetError(kMaterialErrFormat);
        return 0;
    }
    int64_t samples = facts.samples >= 0 ? facts.samples : facts.duration100ns * facts.sampleRate / 10000000;
    if (info) {
        info->duration = static_cast<uint32_t>(std::min<int64_t>(facts.duration100ns / 1000, UINT32_MAX));
        info->sampleRate = static_cast<uint32_t>(facts.sampleRate);
        info->channels = static_cast<uint32_t>(facts.channels);
        info->samples = static_cast<uint32_t>(std::min<int64_t>(samples, UINT32_MAX));
    }
    MaterialSourceSetError(0);
    return 1;
}

int CMaterialSource::OpenStreamVideo() {
    try {
        streamVideo_ = std::make_unique<MediaVideoDecoder>();
        surfaceWidth_ = static_cast<int>(videoInfo_.width);
        surfaceHeight_ = static_cast<int>(videoInfo_.height);
        surface_.assign(static_cast<size_t>(surfaceWidth_) * surfaceHeight_ * 3, 0);
    } catch (const std::bad_alloc&) {
        streamVideo_.reset();
        MaterialSourceSetError(kMaterialErrObject);
        return -1;
    }
    MediaResult r = streamVideo_->open(videoPath_, nullptr, 0);
    if (r != kMediaOk) {
        streamVideo_.reset();
        MaterialSourceSetError(codeOf(r));
        return -1;
    }
    return 0;
}

int CMaterialSource::OpenStreamAudio() {
    try {
        streamAudio_ = std::make_unique<MediaAudioDecoder>();
        streamAudioDecoder_ = std::make_unique<CAcmAudioDecoder>();
    } catch (const std::bad_alloc&) {
        streamAudio_.reset();
        MaterialSourceSetError(kMaterialErrObject);
        return -1;
    }
    MediaResult r = streamAudio_->open(audioPath_, nullptr, 0);
    if (r != kMediaOk) {
        streamAudioDecoder_.reset();
        streamAudio_.reset();
        MaterialSourceSetError(codeOf(r));
        return -1;
    }
    if (!streamAudioDecoder_->Open(streamAudio_.get(), static_cast<uint32_t>(audio_.size()), audio_.data(),
                                   outputChannels(), static_cast<int>(settings_.sampleRate))) {
        streamAudioDecoder_.reset();
        streamAudio_.reset();
        MaterialSourceSetError(kMaterialErrPlatform);
        return -1;
    }
    return 0;
}

// Steps of the video: the picture shown at the time of the material frame
// that many frames on (the nearest at or before it, by the pictures' own time
// stamps, so that gaps and variable rates keep their timing), converted into
// the surface. 0; non-zero when the stream holds no picture or on failure.
int CMaterialSource::UpdateVideoSample(int step) {
    if (!streamVideo_ || videoInfo_.frameRate == 0) return -1;
    streamFrame_ += step;
    const double seconds = (static_cast<double>(streamFrame_) + 0.5) * 10000.0 / videoInfo_.frameRate;
    const int r = streamVideo_->pictureAtTime(seconds);
    if (r != 0) return r;
    return streamVideo_->convertPicture(surface_.data(), 3 * surfaceWidth_, surfaceWidth_, surfaceHeight_) ? 0 : -1;
}

int CMaterialSource::ReadAudioSample(uint32_t* byteCount) {
    int end = 0;
    if (streamAudioDecoder_->Read(byteCount, &end) < 0) return -1;
    if (end && settings_.videoWanted) audioEnded_ = true;
    return 0;
}
