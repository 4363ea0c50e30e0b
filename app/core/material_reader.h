// Reads AVI and WAV material: measures video and sound, decodes video frames
// into bottom-up 24-bit DIBs and reads the sound as 16-bit PCM.
#pragma once
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "core/acm_audio_decoder.h"
#include "core/material_types.h"
#include "platform/media_decode.h"
#include "platform/media_riff.h"

class QWidget;

class CMaterialReader {
public:
    CMaterialReader();
    virtual ~CMaterialReader();
    CMaterialReader(const CMaterialReader&) = delete;
    CMaterialReader& operator=(const CMaterialReader&) = delete;

    static int GetAviVideoInfo(const std::string& path, MaterialVideoInfo* info);
    static int GetAviAudioInfo(const std::string& path, MaterialAudioInfo* info);
    static int ProbeDvAvi(const std::string& path, uint32_t* width, uint32_t* height, uint32_t* rate);
    static int IsAviVideo(const std::string& path);
    static int IsAviAudio(const std::string& path);
    static int GetLastError();
    static void SetLastError(int code);

    int OpenVideo(const std::string& path, QWidget* parent);
    int GetVideoFrame(int step, int64_t limit);
    int GetDibGeometry(const uint8_t** topRow, int* stride, int* width, int* height) const;
    int SetPosition(int64_t frame);
    int Rewind();
    void CloseVideo();

    int OpenAudio(const std::string& path, uint32_t outSize, uint8_t* outBuffer, int outChannels, int outRate);
    int StartAudio();
    int StopAudio();
    int SeekAudio(int64_t sample);
    int ReadAudio(uint32_t* byteCount, int* endFlag);
    void CloseAudio();

    int64_t position() const { return position_; }
    // The current frame: a 40-byte BITMAPINFOHEADER and bottom-up rows.
    const uint8_t* currentFrame() const { return haveFrame_ ? frame_.data() : nullptr; }

private:
    QWidget* parent_ = nullptr;
    int64_t position_ = 0;
    std::vector<uint8_t> frame_;       // header and pixels of the current frame
    bool haveFrame_ = false;
    int frameWidth_ = 0;
    int frameHeight_ = 0;
    std::unique_ptr<MediaVideoDecoder> video_;
    std::unique_ptr<MediaAudioDecoder> audio_;
    std::unique_ptr<CAcmAudioDecoder> decoder_;
    uint32_t width_ = 0;
    uint32_t height_ = 0;
};
