// What an encode needs from its material: the operations of the material
// source in the order the Now Encoding dialog calls them. The real source
// stands behind MakeMaterialSource; tests give the dialog sources of their own.
#pragma once
#include <cstdint>
#include <memory>
#include <string>

class QWidget;

namespace kv {

// The 30 words the source is asked for (see the material source).
struct EncodeSourceSettings {
    uint32_t words[30];
};

class EncodeSource {
public:
    virtual ~EncodeSource() = default;
    virtual void SetFiles(const std::string& videoPath, const std::string& audioPath) = 0;
    virtual void SetSettings(const EncodeSourceSettings& settings) = 0;
    // 0 ready, else the source's result code (19, 1001 ... 1006).
    virtual int Open(QWidget* parent) = 0;
    virtual int GetStartFrame() = 0;
    virtual int GetEndFrame() = 0;
    virtual int GetFrameCount() = 0;
    virtual int GetFrameStep() = 0;
    // The output frame (40-byte bitmap header and pixels) and the audio
    // buffer; both stay at one place for the whole encode.
    virtual uint8_t* GetVideoBuffer() = 0;
    virtual uint8_t* GetAudioBuffer() = 0;
    virtual uint32_t GetAudioBlockSize() = 0;
    virtual uint32_t AudioBytesForFrames(uint32_t frames) = 0;
    virtual int Start() = 0;
    virtual int ReadNextFrame() = 0;
    virtual int ReadAudio(uint32_t* byteCount, int* lastFlag, int* paddingFlag) = 0;
    virtual void Stop() = 0;
    virtual void Close() = 0;
    // The source's last-error code (9: a frame or block could not be read).
    virtual int LastError() = 0;
    virtual void ClearError() = 0;
};

// The material source of the program (AVI, WAV and every other container).
std::unique_ptr<EncodeSource> MakeMaterialSource();

}  // namespace kv
