// Reading material through the media libraries: containers, video pictures
// as 24-bit BGR rows, sound as interleaved 16-bit samples, and the facts a
// probe reports. The material readers of the program build on these.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

struct AVFormatContext;
struct AVCodecContext;
struct AVFrame;
struct AVPacket;
struct SwsContext;
struct SwrContext;
extern "C" {
#include <libavutil/channel_layout.h>
}

enum MediaResult {
    kMediaOk = 0,
    kMediaErrOpen = 1,       // the file cannot be opened or read
    kMediaErrNoStream = 2,   // no stream of the wanted kind
    kMediaErrNoDecoder = 3,  // no decoder for the stream's format
    kMediaErrMemory = 4,
    kMediaErrFormat = 5,     // the stream lacks the facts it needs (size, rate)
};

// True when the media libraries hold a decoder for the audio format tag of a
// wave format block, or (video) for the stream's compression code.
bool MediaHasAudioDecoder(uint16_t formatTag);

// One opened container with one chosen stream and its decoder.
class MediaStreamBase {
public:
    MediaStreamBase() = default;
    virtual ~MediaStreamBase();
    MediaStreamBase(const MediaStreamBase&) = delete;
    MediaStreamBase& operator=(const MediaStreamBase&) = delete;
    void close();
    bool isOpen() const { return codec_ != nullptr; }
    // The stream's facts as the container states them.
    int64_t statedFrames() const;          // 0 when not stated
    int64_t durationIn100ns() const;       // -1 when unknown
    bool frameRate(int64_t& num, int64_t& den) const;

protected:
    // format: a demuxer name that must be the file's ("avi", "wav"), or null for any.
    MediaResult openStream(const std::string& path, const char* format, bool video, int ordinal);
    // Reads and decodes until a frame comes out: 0 a frame in frame_, 1 end, -1 failure.
    int decodeFrame();
    bool rewindToStart();
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVPacket* packet_ = nullptr;
    AVFrame* frame_ = nullptr;
    int stream_ = -1;
    bool draining_ = false;
    bool ended_ = false;
    std::string path_;
    std::string format_;
    bool video_ = false;
    int ordinal_ = 0;
};

// Video pictures of one stream.
class MediaVideoDecoder : public MediaStreamBase {
public:
    ~MediaVideoDecoder() override;
    // The ordinal counts the file's video streams from 0.
    MediaResult open(const std::string& path, const char* format, int ordinal);
    void close();
    int width() const;
    int height() const;
    // Makes current the picture shown at frame index n (counted from the
    // stream's first frame): the last decoded picture whose time is at or
    // before n, decoding forward from the key frame at or before n when
    // needed. 0 ok; -1 no picture at or before n.
    int seekPicture(int64_t n);
    // Makes the next decoded picture current: 0 ok, 1 end of stream, -1 failure.
    int nextPicture();
    // Makes current the last picture whose time (seconds from the stream's
    // start) is at or before the given time, decoding forward only; the
    // first picture stands for earlier times, the last one for later.
    // 0 ok; 1 the stream holds no picture; -1 failure.
    int pictureAtTime(double seconds);
    bool hasPicture() const { return haveCur_; }
    int pictureWidth() const;
    int pictureHeight() const;
    // Converts the current picture to w x h 24-bit BGR, rows top first, into
    // dst with the given row stride (>= 3 * w).
    bool convertPicture(uint8_t* dst, int stride, int w, int h);
    // Frames counted by reading the stream's packets (the file's own position
    // is kept), and the time from the first packet to the end of the last.
    int64_t countPackets(int64_t* span100ns = nullptr);

private:
    int64_t frameIndexOf(const AVFrame* f);
    double timeOf(const AVFrame* f);
    AVFrame* cur_ = nullptr;
    AVFrame* pend_ = nullptr;
    bool haveCur_ = false;
    bool havePend_ = false;
    bool untouched_ = false;  // nothing read since the file was opened
    int64_t curIndex_ = -1;
    int64_t pendIndex_ = -1;
    int64_t lastIndex_ = -1;
    double pendTime_ = 0;          // seconds from the stream's start
    double lastTime_ = 0;
    SwsContext* sws_ = nullptr;
    int swsMatrix_ = -1;          // the colour matrix and range sws_ was given
    bool swsFullRange_ = false;
};

// Sound of one stream as interleaved 16-bit samples at the stream's own rate,
// with at most two channels (more are mixed down to two).
class MediaAudioDecoder : public MediaStreamBase {
public:
    ~MediaAudioDecoder() override;
    MediaResult open(const std::string& path, const char* format, int ordinal);
    void close();
    int sampleRate() const;
    int channels() const;          // of the delivered samples (1 or 2)
    int streamChannels() const;    // of the stream itself
    bool eightBit() const;         // the stream holds unsigned 8-bit samples
    int64_t durationInSamples() const;  // -1 when unknown
    // The next decoded piece: samples (interleaved, channels() per frame) and,
    // for 8-bit material, the original bytes. 0 ok, 1 end, -1 failure.
    int decode(std::vector<int16_t>& samples, std::vector<uint8_t>* bytes8);
    // Back to the stream's first sample.
    bool rewind();

private:
    SwrContext* swr_ = nullptr;
    AVChannelLayout swrLayout_{};  // what swr_ was set up for
    int swrFormat_ = -1;
    int swrRate_ = 0;
    int outChannels_ = 0;
    bool u8_ = false;
};

// Rate conversion of interleaved 16-bit samples.
class PcmResampler {
public:
    PcmResampler() = default;
    ~PcmResampler();
    PcmResampler(const PcmResampler&) = delete;
    PcmResampler& operator=(const PcmResampler&) = delete;
    bool init(int channels, int inRate, int outRate);
    void close();
    // Appends the converted samples to out; flush appends what the filter still holds.
    bool convert(const int16_t* in, int frames, std::vector<int16_t>& out);
    bool flush(std::vector<int16_t>& out);

private:
    SwrContext* swr_ = nullptr;
    int channels_ = 0;
    int inRate_ = 0;
    int outRate_ = 0;
};

// Facts of the first video or audio stream of any file the libraries read.
struct MediaVideoFacts {
    int width = 0;
    int height = 0;
    int64_t rateNum = 0;
    int64_t rateDen = 0;
    int64_t frames = -1;          // stated or counted; -1 unknown
    int64_t duration100ns = -1;
};
struct MediaAudioFacts {
    int sampleRate = 0;
    int channels = 0;
    int64_t duration100ns = -1;
    int64_t samples = -1;         // -1 unknown
};
MediaResult ProbeMediaVideo(const std::string& path, MediaVideoFacts& facts);
MediaResult ProbeMediaAudio(const std::string& path, MediaAudioFacts& facts);
