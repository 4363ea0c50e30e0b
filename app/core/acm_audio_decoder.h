// Turns the audio stream of a material file into 16-bit PCM at the output's
// sample rate and channel count, one second per read.
#pragma once
#include <cstdint>
#include <vector>

#include "platform/media_decode.h"

class CAcmAudioDecoder {
public:
    CAcmAudioDecoder();
    virtual ~CAcmAudioDecoder();
    CAcmAudioDecoder(const CAcmAudioDecoder&) = delete;
    CAcmAudioDecoder& operator=(const CAcmAudioDecoder&) = delete;

    // 1 when a wave format block (WAVEFORMATEX, size bytes) can be decoded to
    // 16-bit PCM: PCM itself, or a format the decoders know.
    static int FindDriver(const uint8_t* format, uint32_t size);

    // stream: the opened audio stream (not owned). out: one second of output.
    // 1 ready; 0 when the stream's format does not fit.
    int Open(MediaAudioDecoder* stream, uint32_t outSize, uint8_t* outBuffer, int outChannels, int outRate);
    // 0 when the conversion is ready; -1.
    int Start();
    // Positions the next read at sample n of the stream's own rate. 0; -1.
    int Seek(int64_t n);
    // Fills the output buffer with the next second: 0 (byte count and end
    // flag set: end when less than a second was delivered); -1 on failure.
    int Read(uint32_t* byteCount, int* endFlag);
    void Stop();
    void Release();

    int streamRate() const { return inRate_; }

private:
    // Decodes the next piece of the stream into pending_ in the output's
    // channels and rate; false at the end or on failure (failed_ tells).
    bool pull();
    void toOutputChannels(const std::vector<int16_t>& in, const std::vector<uint8_t>& bytes8);

    MediaAudioDecoder* stream_ = nullptr;
    uint32_t outSize_ = 0;
    uint8_t* out_ = nullptr;
    int outChannels_ = 0;
    int outRate_ = 0;
    int inRate_ = 0;
    int inChannels_ = 0;
    bool eightBit_ = false;
    bool started_ = false;
    bool ended_ = false;
    bool failed_ = false;
    PcmResampler resampler_;
    bool resampling_ = false;
    std::vector<int16_t> decoded_;
    std::vector<uint8_t> bytes8_;
    std::vector<int16_t> mixed_;
    std::vector<int16_t> pending_;   // converted samples not yet delivered
    size_t pendingAt_ = 0;
};
