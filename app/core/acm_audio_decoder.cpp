#include "core/acm_audio_decoder.h"

#include <algorithm>
#include <cstring>

#include "platform/media_riff.h"

namespace {
constexpr uint16_t kWaveFormatPcm = 1;
constexpr uint16_t kWaveFormatExtensible = 0xFFFE;
}  // namespace

CAcmAudioDecoder::CAcmAudioDecoder() = default;
CAcmAudioDecoder::~CAcmAudioDecoder() { Release(); }

int CAcmAudioDecoder::FindDriver(const uint8_t* format, uint32_t size) {
    if (!format || size < 14) return 0;
    uint16_t tag = ReadLe16(format);
    uint16_t channels = ReadLe16(format + 2);
    uint32_t rate = ReadLe32(format + 4);
    if (channels == 0 || rate == 0) return 0;
    if (tag == kWaveFormatExtensible && size >= 26) tag = ReadLe16(format + 24);  // the sub-format's tag
    if (tag == kWaveFormatPcm) {
        uint16_t bits = size >= 16 ? ReadLe16(format + 14) : 8;
        return bits == 8 || bits == 16 || bits == 24 || bits == 32 ? 1 : 0;
    }
    return MediaHasAudioDecoder(tag) ? 1 : 0;
}

int CAcmAudioDecoder::Open(MediaAudioDecoder* stream, uint32_t outSize, uint8_t* outBuffer, int outChannels,
                           int outRate) {
    Release();
    if (!stream || !stream->isOpen() || !outBuffer || (outChannels != 1 && outChannels != 2) || outRate <= 0)
        return 0;
    if (outSize < static_cast<uint32_t>(outChannels) * 2u * static_cast<uint32_t>(outRate)) return 0;
    stream_ = stream;
    outSize_ = outSize;
    out_ = outBuffer;
    outChannels_ = outChannels;
    outRate_ = outRate;
    inRate_ = stream->sampleRate();
    inChannels_ = stream->channels();
    eightBit_ = stream->eightBit();
    if (inRate_ <= 0 || inChannels_ < 1 || inChannels_ > 2) {
        Release();
        return 0;
    }
    return 1;
}

int CAcmAudioDecoder::Start() {
    if (!stream_) return -1;
    resampling_ = inRate_ != outRate_;
    if (resampling_ && !resampler_.init(outChannels_, inRate_, outRate_)) return -1;
    pending_.clear();
    pendingAt_ = 0;
    ended_ = failed_ = false;
    started_ = true;
    return 0;
}

void CAcmAudioDecoder::Stop() {
    resampler_.close();
    resampling_ = false;
    started_ = false;
}

void CAcmAudioDecoder::Release() {
    Stop();
    stream_ = nullptr;
    out_ = nullptr;
    outSize_ = 0;
    outChannels_ = outRate_ = inRate_ = inChannels_ = 0;
    eightBit_ = ended_ = failed_ = false;
    decoded_.clear();
    bytes8_.clear();
    mixed_.clear();
    pending_.clear();
    pendingAt_ = 0;
}

// Stereo to mono halves both samples and adds them (8-bit samples are halved
// around their midpoint 128 before they are widened); mono to stereo doubles
// each sample.
void CAcmAudioDecoder::toOutputChannels(const std::vector<int16_t>& in, const std::vector<uint8_t>& bytes8) {
    mixed_.clear();
    if (inChannels_ == outChannels_) {
        mixed_ = in;
        return;
    }
    size_t frames = in.size() / inChannels_;
    mixed_.resize(frames * outChannels_);
    if (inChannels_ == 2) {
        bool useBytes = eightBit_ && bytes8.size() == in.size();
        for (size_t i = 0; i < frames; ++i) {
            int a, b;
            if (useBytes) {
                a = ((bytes8[2 * i] - 128) / 2) * 256;
                b = ((bytes8[2 * i + 1] - 128) / 2) * 256;
            } else {
                a = in[2 * i] >> 1;
                b = in[2 * i + 1] >> 1;
            }
            mixed_[i] = static_cast<int16_t>(a + b);
        }
    } else {
        for (size_t i = 0; i < frames; ++i) mixed_[2 * i] = mixed_[2 * i + 1] = in[i];
    }
}

bool CAcmAudioDecoder::pull() {
    if (ended_ || failed_) return false;
    if (pendingAt_ > 0) {
        pending_.erase(pending_.begin(), pending_.begin() + static_cast<std::ptrdiff_t>(pendingAt_));
        pendingAt_ = 0;
    }
    int r = stream_->decode(decoded_, eightBit_ ? &bytes8_ : nullptr);
    if (r < 0) {
        failed_ = true;
        return false;
    }
    if (r == 1) {
        ended_ = true;
        if (resampling_ && !resampler_.flush(pending_)) failed_ = true;
        return false;
    }
    toOutputChannels(decoded_, bytes8_);
    if (resampling_) {
        if (!resampler_.convert(mixed_.data(), static_cast<int>(mixed_.size() / outChannels_), pending_)) {
            failed_ = true;
            return false;
        }
    } else {
        pending_.insert(pending_.end(), mixed_.begin(), mixed_.end());
    }
    return true;
}

int CAcmAudioDecoder::Seek(int64_t n) {
    if (!stream_ || !started_ || n < 0) return -1;
    if (!stream_->rewind()) return -1;
    if (resampling_ && !resampler_.init(outChannels_, inRate_, outRate_)) return -1;
    pending_.clear();
    pendingAt_ = 0;
    ended_ = failed_ = false;
    // Decode from the first sample and drop everything before sample n, so
    // that the position is exact whatever the stream's block structure.
    int64_t skip = n;
    while (skip > 0) {
        int r = stream_->decode(decoded_, eightBit_ ? &bytes8_ : nullptr);
        if (r < 0) return -1;
        if (r == 1) {
            ended_ = true;
            return 0;
        }
        int64_t frames = static_cast<int64_t>(decoded_.size() / inChannels_);
        if (frames <= skip) {
            skip -= frames;
            continue;
        }
        std::vector<int16_t> rest(decoded_.begin() + skip * inChannels_, decoded_.end());
        std::vector<uint8_t> rest8;
        if (eightBit_ && bytes8_.size() == decoded_.size())
            rest8.assign(bytes8_.begin() + skip * inChannels_, bytes8_.end());
        toOutputChannels(rest, rest8);
        if (resampling_) {
            if (!resampler_.convert(mixed_.data(), static_cast<int>(mixed_.size() / outChannels_), pending_))
                return -1;
        } else {
            pending_.insert(pending_.end(), mixed_.begin(), mixed_.end());
        }
        skip = 0;
    }
    return 0;
}

int CAcmAudioDecoder::Read(uint32_t* byteCount, int* endFlag) {
    if (byteCount) *byteCount = 0;
    if (endFlag) *endFlag = 0;
    if (!stream_ || !started_ || !out_) return -1;
    size_t second = static_cast<size_t>(outRate_) * outChannels_;
    std::memset(out_, 0, std::min<size_t>(outSize_, second * 2));
    while (pending_.size() - pendingAt_ < second && pull()) {
    }
    if (failed_) return -1;
    size_t n = std::min(second, pending_.size() - pendingAt_);
    if (n > 0) std::memcpy(out_, pending_.data() + pendingAt_, n * 2);
    pendingAt_ += n;
    if (byteCount) *byteCount = static_cast<uint32_t>(n * 2);
    if (endFlag) *endFlag = n < second ? 1 : 0;
    return 0;
}
