// Turns the user's material files into what the engine is fed: one 24-bit RGB
// picture per output frame at the output size, and one second of 16-bit PCM
// per audio block at the output rate and channel count.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/acm_audio_decoder.h"
#include "core/material_reader.h"
#include "core/material_types.h"
#include "platform/media_decode.h"
#include "platform/media_image.h"

class QWidget;

int ProbeVideoFile(const std::string& path, MaterialVideoInfo* info);
int ProbeAudioFile(const std::string& path, MaterialAudioInfo* info);
int GetMaterialSourceError();
void MaterialSourceSetError(int code);  // the source's roads report through it

// Results of Open and Start.
enum MaterialSourceResult {
    kSourceReady = 0,
    kSourceProbeFailed = 19,
    kSourceNoMemory = 1001,
    kSourceStreamRoadFailed = 1002,
    kSourceNoImageControl = 1003,
    kSourceAviReaderFailed = 1004,
    kSourceAudioDecoderFailed = 1005,
    kSourceNoWindow = 1006,
};

// Frames of a stream whose duration is known only in 100-ns units, at a rate
// of fps * 10000.
int64_t StreamFramesFromDuration(int64_t duration100ns, uint32_t rate);

class CMaterialSource {
public:
    CMaterialSource();
    ~CMaterialSource();
    CMaterialSource(const CMaterialSource&) = delete;
    CMaterialSource& operator=(const CMaterialSource&) = delete;

    void SetFiles(const std::string& videoPath, const std::string& audioPath);
    void SetSettings(const MaterialSourceSettings* settings);
    int Open(QWidget* parent);
    int GetStartFrame() const { return firstFrame_; }
    int GetEndFrame() const;
    int GetFrameCount() const { return lastFrame_ - firstFrame_ + 1; }
    int GetFrameStep() const;
    uint8_t* GetVideoBuffer() { return frame_.empty() ? nullptr : frame_.data(); }
    uint8_t* GetAudioBuffer() { return audio_.empty() ? nullptr : audio_.data(); }
    uint32_t GetAudioBlockSize() const;
    uint32_t AudioBytesForFrames(uint32_t n) const;
    int Start();
    int ReadNextFrame();
    int ReadAudio(uint32_t* byteCount, int* lastFlag, int* paddingFlag);
    void Stop();
    void Close();

    const MaterialVideoInfo& videoInfo() const { return videoInfo_; }
    const MaterialAudioInfo& audioInfo() const { return audioInfo_; }
    bool videoOnAviRoad() const { return videoAvi_; }
    bool audioOnAviRoad() const { return audioAvi_; }
    bool hasCanvasArray() const { return !canvas_.empty(); }
    bool hasImageControl() const { return lead_ != nullptr; }
    int lastAudioBlock() const { return lastAudioBlock_; }
    int lastMaterialAudioBlock() const { return lastMaterialBlock_; }

    // Road of everything the AVI reader declines (kept public for the probes).
    static int GetStreamVideoInfo(const std::string& path, MaterialVideoInfo* info);
    static int GetStreamAudioInfo(const std::string& path, MaterialAudioInfo* info);

private:
    int outputChannels() const { return settings_.channelCode == 4 ? 2 : 1; }
    bool tenOrFifteen() const {
        return settings_.outputFrameRate == 100000 || settings_.outputFrameRate == 150000;
    }
    void ComputeFrameRange();
    int AllocVideoBuffer();
    int AllocAudioBuffer();
    int CreateImageControl();
    int OpenAviVideo();
    int OpenAviAudio();
    int OpenStreamVideo();
    int OpenStreamAudio();
    int SeekVideoToStart();
    int SeekAudioToStart();
    int FetchMaterialFrame(int n);
    int UpdateVideoSample(int step);
    int ReadAudioSample(uint32_t* byteCount);
    void ClearFrame();
    int CopyMaterialToCanvas();
    int ExtractField(int height);
    int ConvertToOutput(int height);
    int canvasHeaderHeight() const;
    void setCanvasHeaderHeight(int h);

    QWidget* parent_ = nullptr;
    std::string videoPath_;
    std::string audioPath_;
    MaterialSourceSettings settings_{};
    MaterialVideoInfo videoInfo_{};
    MaterialAudioInfo audioInfo_{};
    struct { int left, top, right, bottom; } canvasRect_{0, 0, 0, 0};
    std::unique_ptr<CLead> lead_;
    // The output frame: a 40-byte bitmap header and width * height * 3 bytes.
    std::vector<uint8_t> frame_;
    uint8_t* framePixels_ = nullptr;
    size_t framePixelBytes_ = 0;
    // The canvas: a BMP file image, or none when the picture goes straight
    // into the output frame.
    std::vector<uint8_t> canvas_;
    uint8_t* canvasInfo_ = nullptr;
    uint8_t* canvasPixels_ = nullptr;
    size_t canvasPixelBytes_ = 0;
    int canvasWidth_ = 0;
    int canvasRows_ = 0;
    std::vector<uint8_t> audio_;
    bool videoAvi_ = false;
    bool audioAvi_ = false;
    std::unique_ptr<CMaterialReader> videoReader_;
    std::unique_ptr<CMaterialReader> audioReader_;
    // The other road: its video decoder and surface, its audio stream and decoder.
    std::unique_ptr<MediaVideoDecoder> streamVideo_;
    std::vector<uint8_t> surface_;
    int surfaceWidth_ = 0;
    int surfaceHeight_ = 0;
    int64_t streamFrame_ = -1;   // the material frame the surface shows, from 0
    std::unique_ptr<MediaAudioDecoder> streamAudio_;
    std::unique_ptr<CAcmAudioDecoder> streamAudioDecoder_;
    int firstFrame_ = 0;
    int lastFrame_ = -1;
    int last2997_ = -1;
    int lastAudioBlock_ = -1;
    int lastMaterialBlock_ = -1;
    bool mapOn_ = false;
    uint32_t mapFm_ = 0;
    uint32_t mapFo_ = 0;
    int frameCounter_ = 0;
    int audioCounter_ = 0;
    bool audioEnded_ = false;
};
