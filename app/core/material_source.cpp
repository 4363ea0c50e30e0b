#include "core/material_source.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <cstring>
#include <new>

#include "VelaMpeg.h"

namespace {

// The source's last-error code, one for the process.
struct SourceState {
    std::atomic<int> lastError{0};
};
SourceState g_source;

void setError(int code) { g_source.lastError = code; }
int takeReaderError() {
    int c = CMaterialReader::GetLastError();
    setError(c);
    return c;
}

int strideOf(int width) { return (3 * width + 3) & ~3; }

int64_t ceilDiv(int64_t a, int64_t b) { return a >= 0 ? (a + b - 1) / b : -((-a) / b); }

int clampInt(double v) {
    if (!(v > -2147483647.0)) return -2147483647;
    if (v > 2147483647.0) return 2147483647;
    return static_cast<int>(v);
}

void putLe32(uint8_t* p, uint32_t v) {
    for (int i = 0; i < 4; ++i) p[i] = static_cast<uint8_t>(v >> (8 * i));
}

}  // namespace

int GetMaterialSourceError() { return g_source.lastError; }
void MaterialSourceSetError(int code) { setError(code); }

int ProbeVideoFile(const std::string& path, MaterialVideoInfo* info) {
    MaterialVideoInfo facts{};
    if (CMaterialReader::GetAviVideoInfo(path, &facts)) {
        setError(0);
        if (info) *info = facts;
        return 1;
    }
    takeReaderError();
    uint32_t dvRate = 0;
    bool dv = CMaterialReader::ProbeDvAvi(path, nullptr, nullptr, &dvRate) != 0;
    if (!CMaterialSource::GetStreamVideoInfo(path, &facts)) return 0;
    if (dv && dvRate) facts.frameRate = dvRate;
    setError(0);
    if (info) *info = facts;
    return 1;
}

int ProbeAudioFile(const std::string& path, MaterialAudioInfo* info) {
    MaterialAudioInfo facts{};
    if (CMaterialReader::GetAviAudioInfo(path, &facts)) {
        setError(0);
        if (info) *info = facts;
        return 1;
    }
    takeReaderError();
    if (!CMaterialSource::GetStreamAudioInfo(path, &facts)) return 0;
    setError(0);
    if (info) *info = facts;
    return 1;
}

CMaterialSource::CMaterialSource() { setError(0); }

CMaterialSource::~CMaterialSource() { Close(); }

void CMaterialSource::SetFiles(const std::string& videoPath, const std::string& audioPath) {
    videoPath_ = videoPath;
    audioPath_ = audioPath;
}

void CMaterialSource::SetSettings(const MaterialSourceSettings* settings) {
    if (settings) settings_ = *settings;
}

int CMaterialSource::Open(QWidget* parent) {
    setError(0);
    if (!parent) {
        setError(kMaterialErrPlatform);
        return kSourceNoWindow;
    }
    Close();
    parent_ = parent;
    if (settings_.videoWanted && !ProbeVideoFile(videoPath_, &videoInfo_)) return kSourceProbeFailed;
    if (settings_.audioWanted && !ProbeAudioFile(audioPath_, &audioInfo_)) return kSourceProbeFailed;
    if (settings_.videoWanted && videoInfo_.frameRate == 0) {
        setError(kMaterialErrFormat);
        return kSourceProbeFailed;
    }
    ComputeFrameRange();
    if (settings_.videoWanted) {
        if (AllocVideoBuffer() != 0) return kSourceNoMemory;
        if (!canvas_.empty() && CreateImageControl() != 0) return kSourceNoImageControl;
        if (CMaterialReader::IsAviVideo(videoPath_)) {
            if (OpenAviVideo() != 0) return kSourceAviReaderFailed;
        } else if (OpenStreamVideo() != 0) {
            return kSourceStreamRoadFailed;
        }
    }
    if (settings_.audioWanted) {
        if (AllocAudioBuffer() != 0) return kSourceNoMemory;
        if (CMaterialReader::IsAviAudio(audioPath_)) {
            if (OpenAviAudio() != 0) return kSourceAviReaderFailed;
        } else if (OpenStreamAudio() != 0) {
            return kSourceStreamRoadFailed;
        }
    }
    setError(0);
    return kSourceReady;
}

void CMaterialSource::ComputeFrameRange() {
    int64_t S = settings_.startFrame, E = settings_.endFrame;
    int64_t C = std::max<int64_t>(0, E - S + 1);
    double Fm = videoInfo_.frameRate, Fo = settings_.outputFrameRate;
    int64_t D = audioInfo_.duration;
    mapOn_ = false;
    mapFm_ = videoInfo_.frameRate;
    mapFo_ = settings_.outputFrameRate;
    firstFrame_ = 0;
    lastFrame_ = last2997_ = -1;
    lastAudioBlock_ = lastMaterialBlock_ = -1;
    if (settings_.videoWanted && settings_.audioWanted && videoInfo_.frameRate) {
        lastAudioBlock_ = static_cast<int>(ceilDiv(C * 10000, videoInfo_.frameRate) - 1);
        lastMaterialBlock_ = static_cast<int>(ceilDiv(D, 10000) - 1);
    }
    if (settings_.videoWanted && videoInfo_.frameRate && settings_.outputFrameRate) {
        if (!tenOrFifteen()) {
            if (Fo == Fm || settings_.synchronisation == 1) {
                lastFrame_ = static_cast<int>(C - 1);
            } else {
                lastFrame_ = clampInt(std::trunc(C * (Fo / 10000.0) / (Fm / 10000.0))) - 1;
                mapOn_ = true;
            }
        } else {
            double k = settings_.outputFrameRate == 100000 ? 0.33366700033366703 : 0.5005005005005005;
            double base = (Fo != Fm && settings_.synchronisation == 1) ? Fo : Fm;
            int64_t N = clampInt(std::trunc(C * 29.97 / (base / 10000.0)));
            last2997_ = static_cast<int>(N - 1);
            lastFrame_ = clampInt(std::trunc(N * k + 0.5)) - 1;
            mapOn_ = !(Fo != Fm && settings_.synchronisation == 1);
        }
    } else if (!settings_.videoWanted && settings_.audioWanted) {
        int64_t F = (D / 10000) * 30;
        if (D % 10000) F += static_cast<int64_t>(std::trunc((D % 10000) * 0.003 + 0.5));
        lastFrame_ = static_cast<int>(F - 1);
        lastAudioBlock_ = lastMaterialBlock_ = static_cast<int>(ceilDiv(F, 30) - 1);
    }
}

int CMaterialSource::GetEndFrame() const { return tenOrFifteen() && settings_.videoWanted ? last2997_ : lastFrame_; }

int CMaterialSource::GetFrameStep() const {
    if (settings_.outputFrameRate == 100000) return 3;
    if (settings_.outputFrameRate == 150000) return 2;
    return 1;
}

uint32_t CMaterialSource::GetAudioBlockSize() const {
    return settings_.sampleRate * static_cast<uint32_t>(outputChannels()) * 2u;
}

uint32_t CMaterialSource::AudioBytesForFrames(uint32_t n) const {
    uint64_t F = settings_.videoWanted ? videoInfo_.frameRate : 299700;
    if (F == 0) return 0;
    uint64_t H = settings_.sampleRate;
    uint64_t R = (static_cast<uint64_t>(n) * 10000u % F) / 10000u;
    return static_cast<uint32_t>(outputChannels() * 2u * (H * R * 10000u / F));
}

int CMaterialSource::AllocVideoBuffer() {
    int W = static_cast<int>(videoInfo_.width), H = static_cast<int>(videoInfo_.height);
    int x0 = 0, y0 = 0;
    const MaterialSourceSettings& s = settings_;
    if (s.croppingEnabled) {
        if (s.addBlackEnabled) {
            x0 = static_cast<int>(s.addLeft);
            y0 = static_cast<int>(s.addTop);
            W += static_cast<int>(s.addLeft + s.addRight);
            H += static_cast<int>(s.addTop + s.addBottom);
        }
        if (s.cutEnabled) {
            x0 -= static_cast<int>(s.cutLeft);
            y0 -= static_cast<int>(s.cutTop);
            W -= static_cast<int>(s.cutLeft + s.cutRight);
            H -= static_cast<int>(s.cutTop + s.cutBottom);
        }
    }
    canvasRect_ = {x0, y0, x0 + W, y0 + H};
    int Wo = static_cast<int>(s.outputWidth), Ho = static_cast<int>(s.outputHeight);
    // Sizes that leave no picture (or absurd ones from damaged settings) are refused.
    if (Wo <= 0 || Ho <= 0 || Wo > 4096 || Ho > 4096 || W <= 0 || H <= 0 || W > 16384 || H > 16384 ||
        static_cast<int64_t>(W) * H > 4096 * 4096) {
        setError(kMaterialErrFormat);
        return -1;
    }
    try {
        frame_.assign(sizeof(BitmapInfoHeader) + static_cast<size_t>(Wo) * Ho * 3, 0);
    } catch (const std::bad_alloc&) {
        setError(kMaterialErrMemory);
        return -1;
    }
    BitmapInfoHeader bih{};
    bih.biSize = 40;
    bih.biWidth = Wo;
    bih.biHeight = Ho;
    bih.biPlanes = 1;
    bih.biBitCount = 24;
    std::memcpy(frame_.data(), &bih, sizeof bih);
    framePixels_ = frame_.data() + sizeof bih;
    framePixelBytes_ = static_cast<size_t>(Wo) * Ho * 3;
    canvasWidth_ = W;
    canvasRows_ = H;
    if (W == Wo && H == Ho && s.interlaceMode == 0) {
        canvasInfo_ = frame_.data();
        canvasPixels_ = framePixels_;
        canvasPixelBytes_ = framePixelBytes_;
        return 0;
    }
    size_t total = 54 + static_cast<size_t>(H) * strideOf(W);
    try {
        canvas_.assign(total, 0);
    } catch (const std::bad_alloc&) {
        frame_.clear();
        setError(kMaterialErrMemory);
        return -1;
    }
    canvas_[0] = 'B';
    canvas_[1] = 'M';
    putLe32(&canvas_[2], static_cast<uint32_t>(total));
    putLe32(&canvas_[10], 54);
    canvasInfo_ = canvas_.data() + 14;
    bih.biWidth = W;
    bih.biHeight = H;
    std::memcpy(canvasInfo_, &bih, sizeof bih);
    canvasPixels_ = canvas_.data() + 54;
    canvasPixelBytes_ = static_cast<size_t>(H) * strideOf(W);
    return 0;
}

int CMaterialSource::AllocAudioBuffer() {
    uint32_t size = GetAudioBlockSize();
    if (size == 0 || settings_.sampleRate > 192000) {
        setError(kMaterialErrFormat);
        return -1;
    }
    try {
        audio_.assign(size, 0);
    } catch (const std::bad_alloc&) {
        setError(kMaterialErrMemory);
        return -1;
    }
    return 0;
}

int CMaterialSource::CreateImageControl() {
    try {
        lead_ = std::make_unique<CLead>();
    } catch (const std::bad_alloc&) {
        setError(kMaterialErrControl);
        return -1;
    }
    if (!lead_->Create(parent_)) {
        lead_.reset();
        setError(kMaterialErrControl);
        return -1;
    }
    return 0;
}

int CMaterialSource::OpenAviVideo() {
    videoReader_ = std::make_unique<CMaterialReader>();
    if (!videoReader_->OpenVideo(videoPath_, parent_)) {
        takeReaderError();
        videoReader_.reset();
        return -1;
    }
    videoAvi_ = true;
    return 0;
}

int CMaterialSource::OpenAviAudio() {
    audioReader_ = std::make_unique<CMaterialReader>();
    if (!audioReader_->OpenAudio(audioPath_, static_cast<uint32_t>(audio_.size()), audio_.data(), outputChannels(),
                                 static_cast<int>(settings_.sampleRate))) {
        takeReaderError();
        audioReader_.reset();
        return -1;
    }
    audioAvi_ = true;
    return 0;
}

int CMaterialSource::Start() {
    setError(0);
    if (videoReader_ || streamVideo_) {
        if (videoReader_) videoReader_->Rewind();
        if (SeekVideoToStart() < 0) return kSourceStreamRoadFailed;
    }
    if (audioReader_) {
        if (audioReader_->StartAudio() != 0) {
            if (!takeReaderError()) setError(kMaterialErrPlatform);
            return kSourceAudioDecoderFailed;
        }
        if (SeekAudioToStart() < 0) return kSourceStreamRoadFailed;
    } else if (streamAudioDecoder_) {
        if (streamAudioDecoder_->Start() != 0) {
            setError(kMaterialErrPlatform);
            return kSourceAudioDecoderFailed;
        }
        if (SeekAudioToStart() < 0) return kSourceStreamRoadFailed;
    }
    return kSourceReady;
}

int CMaterialSource::SeekVideoToStart() {
    frameCounter_ = 0;
    // The stream road goes by time: its first fetch finds the picture of
    // the start frame, so nothing is decoded here.
    streamFrame_ = static_cast<int64_t>(std::max<uint32_t>(settings_.startFrame, 1)) - 2;
    if (settings_.startFrame <= 1) return 0;
    if (videoReader_) return videoReader_->SetPosition(settings_.startFrame - 1);
    return 0;
}

int CMaterialSource::SeekAudioToStart() {
    audioCounter_ = 0;
    audioEnded_ = false;
    if (settings_.startFrame <= 1) return 0;
    uint64_t F = settings_.videoWanted ? videoInfo_.frameRate : 299700;
    if (F == 0) return 0;
    uint64_t s1 = settings_.startFrame - 1;
    uint64_t W = s1 * 10000u / F;
    uint64_t R = (s1 * 10000u % F) / 10000u;
    uint64_t H = audioInfo_.sampleRate;  // the material's own rate
    int64_t sample = static_cast<int64_t>(H * R * 10000u / F + H * W);
    int r = audioReader_ ? audioReader_->SeekAudio(sample) : streamAudioDecoder_->Seek(sample);
    if (r < 0) {
        setError(kMaterialErrRead);
        return -1;
    }
    return 0;
}

int CMaterialSource::FetchMaterialFrame(int n) {
    setError(0);
    int step = 1;
    if (mapOn_ && mapFo_) {
        uint64_t m = static_cast<uint64_t>(n) * mapFm_ / mapFo_;
        if (n > 0) step = static_cast<int>(m - static_cast<uint64_t>(n - 1) * mapFm_ / mapFo_);
        if (m >= videoInfo_.frameCount) step = 0;
    }
    bool failed;
    if (videoReader_) {
        failed = videoReader_->GetVideoFrame(step, videoInfo_.frameCount) < 0;
    } else {
        failed = step > 0 && UpdateVideoSample(step) != 0;
    }
    if (failed) {
        setError(kMaterialErrRead);
        return -1;
    }
    return 0;
}

int CMaterialSource::ReadNextFrame() {
    if (frame_.empty()) {
        setError(kMaterialErrRead);
        return 0;
    }
    int n = frameCounter_;
    if (tenOrFifteen() && n == lastFrame_ + 1) {
        ++frameCounter_;
        return 1;
    }
    if (n > lastFrame_) {
        ClearFrame();
        return 0;
    }
    if (FetchMaterialFrame(n) == 0) {
        ClearFrame();
        if (CopyMaterialToCanvas() != 0) return 0;
        int h = ExtractField(canvasHeaderHeight());
        if (ConvertToOutput(h) != 0) return 0;
    } else if (GetMaterialSourceError() == kMaterialErrRead) {
        setError(0);  // the previous picture stands in for the unreadable one
    } else {
        return 0;
    }
    ++frameCounter_;
    return 1;
}

void CMaterialSource::ClearFrame() {
    if (framePixels_) std::memset(framePixels_, 0, framePixelBytes_);
    if (canvasPixels_) std::memset(canvasPixels_, 0, canvasPixelBytes_);
}

int CMaterialSource::canvasHeaderHeight() const {
    BitmapInfoHeader bih;
    std::memcpy(&bih, canvasInfo_, sizeof bih);
    return bih.biHeight;
}

void CMaterialSource::setCanvasHeaderHeight(int h) {
    BitmapInfoHeader bih;
    std::memcpy(&bih, canvasInfo_, sizeof bih);
    bih.biHeight = h;
    std::memcpy(canvasInfo_, &bih, sizeof bih);
}

int CMaterialSource::CopyMaterialToCanvas() {
    const uint8_t* src;
    int srcStride, w, h;
    bool topDown;
    if (videoReader_) {
        if (videoReader_->GetDibGeometry(&src, &srcStride, &w, &h) != 0) {
            setError(kMaterialErrPlatform);
            return -1;
        }
        topDown = false;
    } else {
        if (surface_.empty()) {
            setError(kMaterialErrPlatform);
            return -1;
        }
        src = surface_.data();
        srcStride = 3 * surfaceWidth_;
        w = surfaceWidth_;
        h = surfaceHeight_;
        topDown = true;
    }
    const MaterialSourceSettings& s = settings_;
    int64_t rowBytes = 3 * static_cast<int64_t>(w), rows = h;
    int64_t dx = 0, dy = 0;
    if (s.croppingEnabled && s.cutEnabled) {
        rowBytes -= 3 * (static_cast<int64_t>(s.cutLeft) + s.cutRight);
        rows -= static_cast<int64_t>(s.cutTop) + s.cutBottom;
        if (rowBytes > 0 && rows > 0)
            src += 3 * static_cast<int64_t>(s.cutLeft) + static_cast<int64_t>(s.cutTop) * srcStride;
    }
    if (s.croppingEnabled && s.addBlackEnabled) {
        dx = s.addLeft;
        dy = s.addTop;
    }
    // Never write outside the canvas, whatever size the decoded picture has.
    rowBytes = std::min<int64_t>(rowBytes, 3 * (canvasWidth_ - dx));
    rows = std::min<int64_t>(rows, canvasRows_ - dy);
    int dstStride = strideOf(canvasWidth_);
    if (rowBytes > 0 && rows > 0) {
        for (int64_t y = 0; y < rows; ++y) {
            int64_t dstRow = srcStride < 0 ? canvasRows_ - 1 - dy - y : dy + y;
            std::memcpy(canvasPixels_ + dstRow * dstStride + 3 * dx, src + y * srcStride, static_cast<size_t>(rowBytes));
        }
    }
    setCanvasHeaderHeight(topDown ? -canvasRows_ : canvasRows_);
    return 0;
}

int CMaterialSource::ExtractField(int height) {
    int mode = static_cast<int>(settings_.interlaceMode);
    if (mode == 0 || (mode != 1 && mode != 2)) return height;
    if (settings_.legacyCropMode && (canvasRect_.top & 1)) mode = 3 - mode;
    int rows = height < 0 ? -height : height;
    bool topDown = height < 0;
    if (rows <= 0) return height;
    // Display rows of the result, top first.
    std::vector<int> keep;
    for (int r = mode == 1 ? 0 : 1; r < rows; r += 2) keep.push_back(r);
    if ((rows & 1) && mode == 2) keep.push_back(topDown || keep.empty() ? rows - 1 : keep.back());
    int m = static_cast<int>(keep.size());
    int stride = strideOf(canvasWidth_);
    std::vector<uint8_t> out(static_cast<size_t>(m) * stride);
    auto memRowOfDisplay = [&](int r) { return topDown ? r : rows - 1 - r; };
    for (int j = 0; j < m; ++j) {
        int dstMem = topDown ? j : m - 1 - j;
        std::memcpy(&out[static_cast<size_t>(dstMem) * stride],
                    canvasPixels_ + static_cast<size_t>(memRowOfDisplay(keep[j])) * stride, static_cast<size_t>(stride));
    }
    std::memcpy(canvasPixels_, out.data(), out.size());
    return topDown ? -m : m;
}

int CMaterialSource::ConvertToOutput(int height) {
    int Ho = static_cast<int>(settings_.outputHeight);
    if (canvas_.empty()) {
        BitmapInfoHeader bih;
        std::memcpy(&bih, frame_.data(), sizeof bih);
        bih.biHeight = height < 0 ? -Ho : Ho;
        std::memcpy(frame_.data(), &bih, sizeof bih);
        return 0;
    }
    int old = canvasHeaderHeight();
    setCanvasHeaderHeight(height);
    std::vector<uint8_t> saved;
    bool ok = lead_ && lead_->BeginLoad(24, 0, 1) == 0 &&
              lead_->LoadArray(canvas_.data(), static_cast<int32_t>(canvas_.size())) == 0 && lead_->EndLoad() == 0 &&
              lead_->Size(static_cast<float>(settings_.outputWidth), static_cast<float>(settings_.outputHeight),
                          settings_.resizeMode == 0 ? 1 : 0) == 0 &&
              lead_->SaveArray(saved, 6, 24, -1) == 0;
    setCanvasHeaderHeight(old);
    if (!ok) {
        setError(kMaterialErrConvert);
        return -1;
    }
    if (saved.size() < 54 + framePixelBytes_) {
        setError(kMaterialErrMemory);
        return -1;
    }
    std::memcpy(framePixels_, saved.data() + 54, framePixelBytes_);
    BitmapInfoHeader bih;
    std::memcpy(&bih, frame_.data(), sizeof bih);
    bih.biHeight = height < 0 ? -Ho : Ho;
    std::memcpy(frame_.data(), &bih, sizeof bih);
    setError(0);
    return 0;
}

int CMaterialSource::ReadAudio(uint32_t* byteCount, int* lastFlag, int* paddingFlag) {
    setError(0);
    if (byteCount) *byteCount = 0;
    if (lastFlag) *lastFlag = 0;
    if (paddingFlag) *paddingFlag = 0;
    if (audio_.empty()) return 0;
    std::memset(audio_.data(), 0, audio_.size());
    int k = audioCounter_;
    if (k > lastAudioBlock_) return 0;
    if (k > lastMaterialBlock_ || audioEnded_) {
        // The material's sound is used up (by its stated length, or because
        // its stream ended sooner): a silent block. The counter moves on, so
        // that the padding ends at the last block the frames need.
        if (byteCount) *byteCount = GetAudioBlockSize();
        if (paddingFlag) *paddingFlag = 1;
        if (lastFlag) *lastFlag = k >= lastAudioBlock_ ? 1 : 0;
        ++audioCounter_;
        return 1;
    }
    uint32_t got = 0;
    int end = 0;
    int r;
    if (audioReader_) {
        r = audioReader_->ReadAudio(&got, &end);
    } else if (streamAudioDecoder_) {
        r = ReadAudioSample(&got);
    } else {
        r = -1;
    }
    if (r < 0) {
        setError(kMaterialErrRead);
        return 0;
    }
    if (byteCount) *byteCount = got;
    if (lastFlag) *lastFlag = k >= lastAudioBlock_ ? 1 : 0;
    ++audioCounter_;
    return 1;
}

void CMaterialSource::Stop() {
    if (audioReader_) audioReader_->StopAudio();
    if (streamAudioDecoder_) streamAudioDecoder_->Stop();
}

void CMaterialSource::Close() {
    canvas_.clear();
    canvas_.shrink_to_fit();
    frame_.clear();
    frame_.shrink_to_fit();
    audio_.clear();
    audio_.shrink_to_fit();
    if (lead_) lead_->Destroy();
    lead_.reset();
    if (videoReader_) videoReader_->CloseVideo();
    if (audioReader_) audioReader_->CloseAudio();
    streamAudioDecoder_.reset();
    streamAudio_.reset();
    streamVideo_.reset();
    surface_.clear();
    surface_.shrink_to_fit();
    videoReader_.reset();
    audioReader_.reset();
    framePixels_ = canvasPixels_ = canvasInfo_ = nullptr;
    framePixelBytes_ = canvasPixelBytes_ = 0;
    canvasWidth_ = canvasRows_ = 0;
    surfaceWidth_ = surfaceHeight_ = 0;
    videoAvi_ = audioAvi_ = false;
    mapOn_ = false;
    frameCounter_ = audioCounter_ = 0;
    audioEnded_ = false;
}
