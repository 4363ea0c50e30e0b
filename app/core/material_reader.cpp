#include "core/material_reader.h"

#include <atomic>
#include <cstring>
#include <new>

#include "VelaMpeg.h"

namespace {

// The reader's last-error code, shared by every reader of the process.
struct ReaderState {
    std::atomic<int> lastError{0};
};
ReaderState g_reader;

bool isVideoStream(const AviStreamFacts& s) {
    if (s.type == FourCc('v', 'i', 'd', 's')) return true;
    if (s.type == FourCc('i', 'a', 'v', 's')) {
        return s.handler == FourCc('d', 'v', 's', 'd') || s.handler == FourCc('d', 'v', 'h', 'd') ||
               s.handler == FourCc('d', 'v', 's', 'l');
    }
    return false;
}

bool isDvHandler(uint32_t h) {
    return h == FourCc('d', 'v', 's', 'd') || h == FourCc('d', 'v', 'h', 'd') || h == FourCc('d', 'v', 's', 'l');
}

// Opens the file's headers; a failure sets the code the way the file
// interface's errors map onto it.
bool openFacts(const std::string& path, AviFileFacts& facts) {
    switch (ReadAviFacts(path, facts)) {
    case kAviOk: return true;
    case kAviErrFileOpen:
    case kAviErrFileRead: g_reader.lastError = kMaterialErrFile; return false;
    case kAviErrBadFormat: g_reader.lastError = kMaterialErrFormat; return false;
    }
    return false;
}

const char* demuxerOf(const AviFileFacts& facts) { return facts.wave ? "wav" : "avi"; }

// Tests that the media libraries decode the nth video stream of the file.
bool testFrameDecoder(const std::string& path, int ordinal) {
    MediaVideoDecoder dec;
    MediaResult r = dec.open(path, "avi", ordinal);
    if (r == kMediaErrMemory) g_reader.lastError = kMaterialErrMemory;
    return r == kMediaOk;
}

int dibStride(int width) { return (3 * width + 3) & ~3; }

}  // namespace

CMaterialReader::CMaterialReader() { g_reader.lastError = 0; }
CMaterialReader::~CMaterialReader() {
    CloseVideo();
    CloseAudio();
}

int CMaterialReader::GetLastError() { return g_reader.lastError; }
void CMaterialReader::SetLastError(int code) { g_reader.lastError = code; }

int CMaterialReader::GetAviVideoInfo(const std::string& path, MaterialVideoInfo* info) {
    AviFileFacts facts;
    if (!openFacts(path, facts)) return 0;
    bool found = false;
    bool undecodable = false;
    int ordinal = 0;
    for (const AviStreamFacts& s : facts.streams) {
        if (!isVideoStream(s)) continue;
        int mine = ordinal++;
        if (s.scale == 0 || s.rate == 0) {
            undecodable = true;
            continue;
        }
        if (!testFrameDecoder(path, mine)) {
            undecodable = true;
            continue;
        }
        if (info) {
            info->frameCount = s.length;
            info->width = facts.width;
            info->height = facts.height;
            uint64_t rate = static_cast<uint64_t>(s.rate) * 10000u / s.scale;
            info->frameRate = static_cast<uint32_t>(rate > UINT32_MAX ? UINT32_MAX : rate);
        }
        found = true;
    }
    if (!found) {
        g_reader.lastError = undecodable ? kMaterialErrFormat : kMaterialErrFile;
        return 0;
    }
    return 1;
}

int CMaterialReader::GetAviAudioInfo(const std::string& path, MaterialAudioInfo* info) {
    AviFileFacts facts;
    if (!openFacts(path, facts)) return 0;
    bool found = false;
    for (const AviStreamFacts& s : facts.streams) {
        if (s.type != FourCc('a', 'u', 'd', 's') || s.format.size() < 14 || s.rate == 0) continue;
        if (!CAcmAudioDecoder::FindDriver(s.format.data(), static_cast<uint32_t>(s.format.size()))) continue;
        uint32_t sampleRate = ReadLe32(s.format.data() + 4);
        if (info) {
            uint64_t duration = static_cast<uint64_t>(s.length) * s.scale * 10000u / s.rate;
            uint64_t samples = static_cast<uint64_t>(s.length) * s.scale * sampleRate / s.rate;
            info->duration = static_cast<uint32_t>(duration > UINT32_MAX ? UINT32_MAX : duration);
            info->sampleRate = sampleRate;
            info->channels = ReadLe16(s.format.data() + 2);
            info->samples = static_cast<uint32_t>(samples > UINT32_MAX ? UINT32_MAX : samples);
        }
        found = true;
    }
    if (!found) {
        g_reader.lastError = kMaterialErrFile;
        return 0;
    }
    return 1;
}

int CMaterialReader::IsAviVideo(const std::string& path) { return GetAviVideoInfo(path, nullptr); }
int CMaterialReader::IsAviAudio(const std::string& path) { return GetAviAudioInfo(path, nullptr); }

int CMaterialReader::ProbeDvAvi(const std::string& path, uint32_t* width, uint32_t* height, uint32_t* rate) {
    RiffReader rr;
    if (!rr.open(path)) return 0;
    RiffChunk riff, hdrl, avih;
    if (!rr.descend(riff, nullptr, FourCc('R', 'I', 'F', 'F'), FourCc('A', 'V', 'I', ' '))) return 0;
    if (!rr.descend(hdrl, &riff, FourCc('L', 'I', 'S', 'T'), FourCc('h', 'd', 'r', 'l'))) return 0;
    if (!rr.descend(avih, &hdrl, FourCc('a', 'v', 'i', 'h'))) return 0;
    uint8_t mh[56] = {};
    if (rr.readChunk(avih, mh, 56) != 56) return 0;
    rr.ascend(avih);
    RiffChunk strl, strh;
    while (rr.descend(strl, &hdrl, FourCc('L', 'I', 'S', 'T'), FourCc('s', 't', 'r', 'l'))) {
        if (!rr.descend(strh, &strl, FourCc('s', 't', 'r', 'h'))) return 0;
        uint8_t sh[64] = {};
        if (rr.readChunk(strh, sh, 64) < 28) return 0;
        uint32_t type = ReadLe32(sh);
        uint32_t handler = ReadLe32(sh + 4);
        if ((type == FourCc('i', 'a', 'v', 's') || type == FourCc('v', 'i', 'd', 's')) && isDvHandler(handler)) {
            uint32_t scale = ReadLe32(sh + 20), r = ReadLe32(sh + 24);
            if (width) *width = ReadLe32(mh + 32);
            if (height) *height = ReadLe32(mh + 36);
            if (rate) {
                double v = scale ? r * 10000.0 / scale : 0.0;
                *rate = v >= 0.0 && v < 4294967295.0 ? static_cast<uint32_t>(v) : 0;
            }
            return 1;
        }
        rr.ascend(strl);
    }
    return 0;
}

int CMaterialReader::OpenVideo(const std::string& path, QWidget* parent) {
    g_reader.lastError = 0;
    CloseVideo();
    if (!parent) {
        g_reader.lastError = kMaterialErrPlatform;
        return 0;
    }
    parent_ = parent;
    AviFileFacts facts;
    if (!openFacts(path, facts)) return 0;
    width_ = facts.width;
    height_ = facts.height;
    int ordinal = 0, last = -1;
    for (const AviStreamFacts& s : facts.streams)
        if (isVideoStream(s)) last = ordinal++;
    if (last < 0) {
        g_reader.lastError = kMaterialErrFile;
        return 0;
    }
    try {
        video_ = std::make_unique<MediaVideoDecoder>();
    } catch (const std::bad_alloc&) {
        g_reader.lastError = kMaterialErrMemory;
        return 0;
    }
    MediaResult r = video_->open(path, "avi", last);
    if (r != kMediaOk) {
        video_.reset();
        g_reader.lastError = r == kMediaErrMemory ? kMaterialErrMemory : kMaterialErrFormat;
        return 0;
    }
    // The frame image takes frame 0's size.
    if (video_->seekPicture(0) != 0) {
        video_.reset();
        g_reader.lastError = kMaterialErrFile;
        return 0;
    }
    frameWidth_ = video_->pictureWidth();
    frameHeight_ = video_->pictureHeight();
    try {
        frame_.assign(sizeof(BitmapInfoHeader) + static_cast<size_t>(dibStride(frameWidth_)) * frameHeight_, 0);
    } catch (const std::bad_alloc&) {
        video_.reset();
        g_reader.lastError = kMaterialErrMemory;
        return 0;
    }
    BitmapInfoHeader bih{};
    bih.biSize = 40;
    bih.biWidth = frameWidth_;
    bih.biHeight = frameHeight_;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    bih.biSizeImage = static_cast<uint32_t>(dibStride(frameWidth_)) * frameHeight_;
    std::memcpy(frame_.data(), &bih, sizeof bih);
    haveFrame_ = false;
    position_ = 0;
    return 1;
}

int CMaterialReader::GetVideoFrame(int step, int64_t limit) {
    if (!video_ || limit <= 0) return -1;
    int64_t at;
    if (step >= 1) {
        position_ += step - 1;
        if (position_ >= limit) position_ = limit - 1;
        at = position_;
    } else {
        at = position_ - 1;  // the frame read last
        if (at >= limit) at = limit - 1;
        if (at < 0) at = 0;
    }
    if (video_->seekPicture(at) != 0) return -1;
    if (step >= 1) ++position_;
    // Convert into the frame image, bottom row first.
    int stride = dibStride(frameWidth_);
    uint8_t* pixels = frame_.data() + sizeof(BitmapInfoHeader);
    std::vector<uint8_t> rows;
    try {
        rows.resize(static_cast<size_t>(stride) * frameHeight_);
    } catch (const std::bad_alloc&) {
        g_reader.lastError = kMaterialErrMemory;
        return -1;
    }
    if (!video_->convertPicture(rows.data(), stride, frameWidth_, frameHeight_)) {
        g_reader.lastError = kMaterialErrConvert;
        return -1;
    }
    for (int y = 0; y < frameHeight_; ++y)
        std::memcpy(pixels + static_cast<size_t>(frameHeight_ - 1 - y) * stride, rows.data() + static_cast<size_t>(y) * stride,
                    static_cast<size_t>(stride));
    haveFrame_ = true;
    return 0;
}

int CMaterialReader::GetDibGeometry(const uint8_t** topRow, int* stride, int* width, int* height) const {
    if (!haveFrame_) {
        g_reader.lastError = kMaterialErrPlatform;
        return -1;
    }
    BitmapInfoHeader bih;
    std::memcpy(&bih, frame_.data(), sizeof bih);
    int w = bih.biWidth;
    int h = bih.biHeight < 0 ? -bih.biHeight : bih.biHeight;
    int s = dibStride(w);
    const uint8_t* pixels = frame_.data() + sizeof(BitmapInfoHeader);
    if (bih.biHeight >= 1) {
        pixels += static_cast<size_t>(h - 1) * s;
        s = -s;
    }
    if (topRow) *topRow = pixels;
    if (stride) *stride = s;
    if (width) *width = w;
    if (height) *height = h;
    return 0;
}

int CMaterialReader::SetPosition(int64_t frame) {
    position_ = frame < 0 ? 0 : frame;
    return 0;
}

int CMaterialReader::Rewind() { return SetPosition(0); }

void CMaterialReader::CloseVideo() {
    position_ = 0;
    video_.reset();
    frame_.clear();
    frame_.shrink_to_fit();
    haveFrame_ = false;
    frameWidth_ = frameHeight_ = 0;
}

int CMaterialReader::OpenAudio(const std::string& path, uint32_t outSize, uint8_t* outBuffer, int outChannels,
                               int outRate) {
    g_reader.lastError = 0;
    CloseAudio();
    AviFileFacts facts;
    if (!openFacts(path, facts)) return 0;
    int ordinal = 0;
    for (const AviStreamFacts& s : facts.streams) {
        if (s.type != FourCc('a', 'u', 'd', 's')) continue;
        int mine = ordinal++;
        auto stream = std::make_unique<MediaAudioDecoder>();
        if (stream->open(path, demuxerOf(facts), mine) != kMediaOk) continue;
        auto decoder = std::make_unique<CAcmAudioDecoder>();
        if (!decoder->Open(stream.get(), outSize, outBuffer, outChannels, outRate)) continue;
        decoder_.reset();
        audio_ = std::move(stream);
        decoder_ = std::move(decoder);
    }
    if (!decoder_) {
        g_reader.lastError = kMaterialErrFile;
        return 0;
    }
    return 1;
}

int CMaterialReader::StartAudio() { return decoder_ ? decoder_->Start() : -1; }

int CMaterialReader::StopAudio() {
    if (!decoder_) return -1;
    decoder_->Stop();
    return 0;
}

int CMaterialReader::SeekAudio(int64_t sample) { return decoder_ ? decoder_->Seek(sample) : -1; }

int CMaterialReader::ReadAudio(uint32_t* byteCount, int* endFlag) {
    if (!decoder_) {
        if (byteCount) *byteCount = 0;
        return -1;
    }
    return decoder_->Read(byteCount, endFlag);
}

void CMaterialReader::CloseAudio() {
    if (decoder_) decoder_->Release();
    decoder_.reset();
    audio_.reset();
}
