#include "platform/media_decode.h"

#include <algorithm>
#include <cstring>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/channel_layout.h>
#include <libavutil/opt.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

namespace {

// How many unreadable packets in a row end a stream (damaged material must
// end a read, never spin).
constexpr int kMaxBadPackets = 4096;

bool quietLibraries() {
    av_log_set_level(AV_LOG_QUIET);
    return true;
}
const bool g_quiet = quietLibraries();

}  // namespace

bool MediaHasAudioDecoder(uint16_t formatTag) {
    (void)g_quiet;
    // The wave format tags the media libraries know, through their own table.
    static const struct { uint16_t tag; AVCodecID id; } kTags[] = {
        {0x0001, AV_CODEC_ID_PCM_S16LE}, {0x0002, AV_CODEC_ID_ADPCM_MS},
        {0x0003, AV_CODEC_ID_PCM_F32LE}, {0x0006, AV_CODEC_ID_PCM_ALAW},
        {0x0007, AV_CODEC_ID_PCM_MULAW}, {0x0011, AV_CODEC_ID_ADPCM_IMA_WAV},
        {0x0031, AV_CODEC_ID_GSM_MS},    {0x0050, AV_CODEC_ID_MP2},
        {0x0055, AV_CODEC_ID_MP3},       {0x00FF, AV_CODEC_ID_AAC},
        {0x0160, AV_CODEC_ID_WMAV1},     {0x0161, AV_CODEC_ID_WMAV2},
        {0x2000, AV_CODEC_ID_AC3},       {0x1610, AV_CODEC_ID_AAC},
        {0x0045, AV_CODEC_ID_ADPCM_G726}, {0x0022, AV_CODEC_ID_TRUESPEECH},
    };
    for (const auto& t : kTags)
        if (t.tag == formatTag) return avcodec_find_decoder(t.id) != nullptr;
    return false;
}

MediaStreamBase::~MediaStreamBase() { close(); }

void MediaStreamBase::close() {
    if (codec_) avcodec_free_context(&codec_);
    if (fmt_) avformat_close_input(&fmt_);
    if (packet_) av_packet_free(&packet_);
    if (frame_) av_frame_free(&frame_);
    stream_ = -1;
    draining_ = false;
    ended_ = false;
}

MediaResult MediaStreamBase::openStream(const std::string& path, const char* format, bool video,
                                        int ordinal) {
    close();
    path_ = path;
    format_ = format ? format : "";
    video_ = video;
    ordinal_ = ordinal;
    const AVInputFormat* want = nullptr;
    if (format && !(want = av_find_input_format(format))) return kMediaErrOpen;
    if (avformat_open_input(&fmt_, path.c_str(), want, nullptr) < 0) {
        fmt_ = nullptr;
        return kMediaErrOpen;
    }
    if (avformat_find_stream_info(fmt_, nullptr) < 0) {
        close();
        return kMediaErrOpen;
    }
    AVMediaType type = video ? AVMEDIA_TYPE_VIDEO : AVMEDIA_TYPE_AUDIO;
    int seen = 0;
    for (unsigned i = 0; i < fmt_->nb_streams; ++i) {
        if (fmt_->streams[i]->codecpar->codec_type != type) continue;
        if (video && (fmt_->streams[i]->disposition & AV_DISPOSITION_ATTACHED_PIC)) continue;
        if (seen++ == ordinal) {
            stream_ = static_cast<int>(i);
            break;
        }
    }
    if (stream_ < 0) {
        close();
        return kMediaErrNoStream;
    }
    AVStream* st = fmt_->streams[stream_];
    for (unsigned i = 0; i < fmt_->nb_streams; ++i)
        if (static_cast<int>(i) != stream_) fmt_->streams[i]->discard = AVDISCARD_ALL;
    const AVCodec* dec = avcodec_find_decoder(st->codecpar->codec_id);
    if (!dec) {
        close();
        return kMediaErrNoDecoder;
    }
    codec_ = avcodec_alloc_context3(dec);
    packet_ = av_packet_alloc();
    frame_ = av_frame_alloc();
    if (!codec_ || !packet_ || !frame_) {
        close();
        return kMediaErrMemory;
    }
    codec_->thread_count = 1;
    if (avcodec_parameters_to_context(codec_, st->codecpar) < 0 ||
        avcodec_open2(codec_, dec, nullptr) < 0) {
        close();
        return kMediaErrNoDecoder;
    }
    codec_->pkt_timebase = st->time_base;
    return kMediaOk;
}

int MediaStreamBase::decodeFrame() {
    if (!codec_) return -1;
    int bad = 0;
    for (;;) {
        int r = avcodec_receive_frame(codec_, frame_);
        if (r == 0) return 0;
        if (r == AVERROR_EOF) {
            ended_ = true;
            return 1;
        }
        if (r != AVERROR(EAGAIN)) {
            // A picture or frame that could not be decoded: try the next one.
            if (++bad > kMaxBadPackets) {
                ended_ = true;
                return 1;
            }
            continue;
        }
        if (draining_) {
            ended_ = true;
            return 1;
        }
        // The decoder wants more input.
        for (;;) {
            int rr = av_read_frame(fmt_, packet_);
            if (rr < 0) {
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
                break;
            }
            if (packet_->stream_index != stream_) {
                av_packet_unref(packet_);
                continue;
            }
            int s = avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
            if (s == 0 || s == AVERROR(EAGAIN)) break;
            if (s == AVERROR_EOF) {
                draining_ = true;
                break;
            }
            if (++bad > kMaxBadPackets) {
                draining_ = true;
                avcodec_send_packet(codec_, nullptr);
                break;
            }
        }
    }
}

bool MediaStreamBase::rewindToStart() {
    if (!fmt_) return false;
    AVStream* st = fmt_->streams[stream_];
    int64_t ts = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    bool ok = av_seek_frame(fmt_, stream_, ts, AVSEEK_FLAG_BACKWARD) >= 0 ||
              av_seek_frame(fmt_, -1, 0, AVSEEK_FLAG_BYTE) >= 0;
    if (!ok) {
        // Open the file afresh: the sure way back to its first packet.
        std::string path = path_, format = format_;
        return openStream(path, format.empty() ? nullptr : format.c_str(), video_, ordinal_) == kMediaOk;
    }
    avcodec_flush_buffers(codec_);
    draining_ = false;
    ended_ = false;
    return true;
}

int64_t MediaStreamBase::statedFrames() const {
    if (!fmt_) return 0;
    return std::max<int64_t>(0, fmt_->streams[stream_]->nb_frames);
}

int64_t MediaStreamBase::durationIn100ns() const {
    if (!fmt_) return -1;
    AVStream* st = fmt_->streams[stream_];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av_rescale_q(st->duration, st->time_base, AVRational{1, 10000000});
    if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
        return av_rescale(fmt_->duration, 10, 1);  // microseconds to 100 ns
    return -1;
}

bool MediaStreamBase::frameRate(int64_t& num, int64_t& den) const {
    if (!fmt_) return false;
    AVStream* st = fmt_->streams[stream_];
    // The rate the pictures are timed in (for material with gaps or a
    // variable rate, not the average over the stream); the average, then the
    // base rate, when it can't be told.
    AVRational r = av_guess_frame_rate(fmt_, st, nullptr);
    if (r.num <= 0 || r.den <= 0) r = st->avg_frame_rate;
    if (r.num <= 0 || r.den <= 0) r = st->r_frame_rate;
    if (r.num <= 0 || r.den <= 0) return false;
    num = r.num;
    den = r.den;
    return true;
}

// --- video -----------------------------------------------------------------

MediaVideoDecoder::~MediaVideoDecoder() { close(); }

void MediaVideoDecoder::close() {
    if (cur_) av_frame_free(&cur_);
    if (pend_) av_frame_free(&pend_);
    if (sws_) sws_freeContext(sws_);
    sws_ = nullptr;
    swsMatrix_ = -1;
    swsFullRange_ = false;
    haveCur_ = havePend_ = false;
    curIndex_ = pendIndex_ = lastIndex_ = -1;
    pendTime_ = lastTime_ = 0;
    MediaStreamBase::close();
}

MediaResult MediaVideoDecoder::open(const std::string& path, const char* format, int ordinal) {
    close();
    MediaResult r = openStream(path, format, true, ordinal);
    if (r != kMediaOk) return r;
    cur_ = av_frame_alloc();
    pend_ = av_frame_alloc();
    if (!cur_ || !pend_) {
        close();
        return kMediaErrMemory;
    }
    if (width() <= 0 || height() <= 0) {
        close();
        return kMediaErrFormat;
    }
    untouched_ = true;
    return kMediaOk;
}

int MediaVideoDecoder::width() const { return fmt_ ? fmt_->streams[stream_]->codecpar->width : 0; }
int MediaVideoDecoder::height() const { return fmt_ ? fmt_->streams[stream_]->codecpar->height : 0; }
int MediaVideoDecoder::pictureWidth() const { return haveCur_ ? cur_->width : 0; }
int MediaVideoDecoder::pictureHeight() const { return haveCur_ ? cur_->height : 0; }

int64_t MediaVideoDecoder::frameIndexOf(const AVFrame* f) {
    AVStream* st = fmt_->streams[stream_];
    int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) return lastIndex_ + 1;
    int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    return ts - start;
}

int MediaVideoDecoder::nextPicture() {
    if (!codec_) return -1;
    untouched_ = false;
    if (havePend_) {
        std::swap(cur_, pend_);
        curIndex_ = pendIndex_;
        haveCur_ = true;
        havePend_ = false;
        return 0;
    }
    int r = decodeFrame();
    if (r != 0) return r;
    av_frame_unref(cur_);
    av_frame_move_ref(cur_, frame_);
    curIndex_ = lastIndex_ = frameIndexOf(cur_);
    haveCur_ = true;
    return 0;
}

int MediaVideoDecoder::seekPicture(int64_t n) {
    if (!codec_) return -1;
    if (haveCur_ && curIndex_ == n) return 0;
    AVStream* st = fmt_->streams[stream_];
    // A file just opened gives its first picture before any seek: some
    // demuxers hand over set-up data (a palette) with their first packet only.
    if (untouched_ && nextPicture() != 0) return -1;
    if (haveCur_ && curIndex_ == n) return 0;
    bool needSeek = !haveCur_ || n < curIndex_;
    if (!needSeek) {
        // A key frame after the current picture and at or before n: start there.
        int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        int e = av_index_search_timestamp(st, n + start, AVSEEK_FLAG_BACKWARD);
        const AVIndexEntry* entry = e >= 0 ? avformat_index_get_entry(st, e) : nullptr;
        if (entry && entry->timestamp - start > curIndex_ + 1) needSeek = true;
    }
    if (needSeek) {
        int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
        if (av_seek_frame(fmt_, stream_, n + start, AVSEEK_FLAG_BACKWARD) >= 0) {
            avcodec_flush_buffers(codec_);
            draining_ = ended_ = false;
        } else if (!rewindToStart()) {
            return -1;
        }
        haveCur_ = havePend_ = false;
        curIndex_ = pendIndex_ = lastIndex_ = -1;
    }
    for (;;) {
        if (havePend_) {
            if (pendIndex_ > n) break;
            std::swap(cur_, pend_);
            curIndex_ = pendIndex_;
            haveCur_ = true;
            havePend_ = false;
            if (curIndex_ == n) break;
        }
        int r = decodeFrame();
        if (r != 0) break;
        av_frame_unref(pend_);
        av_frame_move_ref(pend_, frame_);
        pendIndex_ = lastIndex_ = frameIndexOf(pend_);
        havePend_ = true;
    }
    return haveCur_ && curIndex_ <= n ? 0 : -1;
}

namespace {

// The "j" formats are the full-range forms of the plain ones.
AVPixelFormat withoutFullRangeAlias(AVPixelFormat f, bool& fullRange) {
    switch (f) {
    case AV_PIX_FMT_YUVJ420P: fullRange = true; return AV_PIX_FMT_YUV420P;
    case AV_PIX_FMT_YUVJ422P: fullRange = true; return AV_PIX_FMT_YUV422P;
    case AV_PIX_FMT_YUVJ444P: fullRange = true; return AV_PIX_FMT_YUV444P;
    case AV_PIX_FMT_YUVJ440P: fullRange = true; return AV_PIX_FMT_YUV440P;
    case AV_PIX_FMT_YUVJ411P: fullRange = true; return AV_PIX_FMT_YUV411P;
    default: return f;
    }
}

}  // namespace

bool MediaVideoDecoder::convertPicture(uint8_t* dst, int stride, int w, int h) {
    if (!haveCur_ || w <= 0 || h <= 0 || stride < 3 * w) return false;
    if (cur_->width <= 0 || cur_->height <= 0 || cur_->format < 0) return false;
    bool fullRange = cur_->color_range == AVCOL_RANGE_JPEG;
    const AVPixelFormat format = withoutFullRangeAlias(static_cast<AVPixelFormat>(cur_->format), fullRange);
    SwsContext* before = sws_;
    sws_ = sws_getCachedContext(sws_, cur_->width, cur_->height, format, w, h, AV_PIX_FMT_BGR24, SWS_BICUBIC,
                                nullptr, nullptr, nullptr);
    if (!sws_) return false;
    // The picture's own matrix (BT.601 when it names none) and range.
    const int matrix = cur_->colorspace;
    if (sws_ != before || matrix != swsMatrix_ || fullRange != swsFullRange_) {
        int* inverse = nullptr;
        int* table = nullptr;
        int srcRange = 0, dstRange = 0, brightness = 0, contrast = 0, saturation = 0;
        if (sws_getColorspaceDetails(sws_, &inverse, &srcRange, &table, &dstRange, &brightness, &contrast,
                                     &saturation) >= 0) {
            // Formats without a matrix (RGB, palettes, grey) refuse this and keep their own.
            sws_setColorspaceDetails(sws_, sws_getCoefficients(matrix), fullRange ? 1 : 0, table, dstRange,
                                     brightness, contrast, saturation);
        }
        swsMatrix_ = matrix;
        swsFullRange_ = fullRange;
    }
    uint8_t* planes[4] = {dst, nullptr, nullptr, nullptr};
    int strides[4] = {stride, 0, 0, 0};
    return sws_scale(sws_, cur_->data, cur_->linesize, 0, cur_->height, planes, strides) == h;
}

int64_t MediaVideoDecoder::countPackets(int64_t* span100ns) {
    if (span100ns) *span100ns = -1;
    if (!fmt_) return -1;
    AVStream* st = fmt_->streams[stream_];
    int64_t n = 0, timed = 0, first = AV_NOPTS_VALUE, end = AV_NOPTS_VALUE;
    AVPacket* p = av_packet_alloc();
    if (!p) return -1;
    while (av_read_frame(fmt_, p) >= 0) {
        if (p->stream_index == stream_) {
            ++n;
            if (p->pts != AV_NOPTS_VALUE) {
                ++timed;
                if (first == AV_NOPTS_VALUE || p->pts < first) first = p->pts;
                const int64_t e = p->pts + std::max<int64_t>(p->duration, 0);
                if (end == AV_NOPTS_VALUE || e > end) end = e;
            }
        }
        av_packet_unref(p);
    }
    av_packet_free(&p);
    rewindToStart();
    // The span only when every packet was timed.
    if (span100ns && timed == n && first != AV_NOPTS_VALUE && end > first) {
        const int64_t start = st->start_time != AV_NOPTS_VALUE ? std::min(st->start_time, first) : first;
        *span100ns = av_rescale_q(end - start, st->time_base, AVRational{1, 10000000});
    }
    return n;
}

double MediaVideoDecoder::timeOf(const AVFrame* f) {
    AVStream* st = fmt_->streams[stream_];
    const int64_t ts = f->best_effort_timestamp;
    if (ts == AV_NOPTS_VALUE) {
        // Untimed pictures follow the last one at the stream's rate.
        int64_t num = 25, den = 1;
        frameRate(num, den);
        return lastTime_ + static_cast<double>(den) / static_cast<double>(num);
    }
    const int64_t start = st->start_time != AV_NOPTS_VALUE ? st->start_time : 0;
    return static_cast<double>(ts - start) * av_q2d(st->time_base);
}

int MediaVideoDecoder::pictureAtTime(double seconds) {
    if (!codec_) return -1;
    untouched_ = false;
    for (;;) {
        if (!havePend_) {
            if (decodeFrame() != 0) break;   // the end: the current picture stays
            av_frame_unref(pend_);
            av_frame_move_ref(pend_, frame_);
            pendTime_ = lastTime_ = timeOf(pend_);
            pendIndex_ = -1;
            havePend_ = true;
        }
        if (haveCur_ && pendTime_ > seconds) break;
        std::swap(cur_, pend_);
        curIndex_ = pendIndex_;
        haveCur_ = true;
        havePend_ = false;
    }
    return haveCur_ ? 0 : 1;
}

// --- audio -----------------------------------------------------------------

MediaAudioDecoder::~MediaAudioDecoder() { close(); }

void MediaAudioDecoder::close() {
    if (swr_) swr_free(&swr_);
    av_channel_layout_uninit(&swrLayout_);
    outChannels_ = 0;
    u8_ = false;
    MediaStreamBase::close();
}

MediaResult MediaAudioDecoder::open(const std::string& path, const char* format, int ordinal) {
    close();
    MediaResult r = openStream(path, format, false, ordinal);
    if (r != kMediaOk) return r;
    if (codec_->sample_rate <= 0 || codec_->ch_layout.nb_channels <= 0) {
        close();
        return kMediaErrFormat;
    }
    outChannels_ = std::min(2, codec_->ch_layout.nb_channels);
    u8_ = codec_->sample_fmt == AV_SAMPLE_FMT_U8 || codec_->sample_fmt == AV_SAMPLE_FMT_U8P;
    return kMediaOk;
}

int MediaAudioDecoder::sampleRate() const { return codec_ ? codec_->sample_rate : 0; }
int MediaAudioDecoder::channels() const { return outChannels_; }
int MediaAudioDecoder::streamChannels() const { return codec_ ? codec_->ch_layout.nb_channels : 0; }
bool MediaAudioDecoder::eightBit() const { return u8_; }

int MediaAudioDecoder::decode(std::vector<int16_t>& samples, std::vector<uint8_t>* bytes8) {
    samples.clear();
    if (bytes8) bytes8->clear();
    for (;;) {
        int r = decodeFrame();
        if (r != 0) return r;
        AVFrame* f = frame_;
        int n = f->nb_samples;
        if (n <= 0) continue;
        int inCh = f->ch_layout.nb_channels;
        if (inCh <= 0 || f->sample_rate <= 0) continue;
        AVSampleFormat sf = static_cast<AVSampleFormat>(f->format);
        if (u8_ && sf == AV_SAMPLE_FMT_U8 && inCh == outChannels_) {
            if (bytes8) bytes8->assign(f->data[0], f->data[0] + static_cast<size_t>(n) * inCh);
            samples.resize(static_cast<size_t>(n) * inCh);
            for (size_t i = 0; i < samples.size(); ++i)
                samples[i] = static_cast<int16_t>((f->data[0][i] - 128) * 256);
            return 0;
        }
        if (sf == AV_SAMPLE_FMT_S16 && inCh == outChannels_) {
            const int16_t* s = reinterpret_cast<const int16_t*>(f->data[0]);
            samples.assign(s, s + static_cast<size_t>(n) * inCh);
            return 0;
        }
        // Any other sample format or channel count: the conversion library,
        // set up afresh whenever the frames change their layout.
        if (swr_ && (swrFormat_ != f->format || swrRate_ != f->sample_rate ||
                     av_channel_layout_compare(&swrLayout_, &f->ch_layout) != 0)) {
            swr_free(&swr_);
        }
        if (!swr_) {
            AVChannelLayout outLayout;
            av_channel_layout_default(&outLayout, outChannels_);
            if (swr_alloc_set_opts2(&swr_, &outLayout, AV_SAMPLE_FMT_S16, f->sample_rate, &f->ch_layout, sf,
                                    f->sample_rate, 0, nullptr) < 0 ||
                swr_init(swr_) < 0) {
                av_channel_layout_uninit(&outLayout);
                if (swr_) swr_free(&swr_);
                return -1;
            }
            av_channel_layout_uninit(&outLayout);
            av_channel_layout_uninit(&swrLayout_);
            if (av_channel_layout_copy(&swrLayout_, &f->ch_layout) < 0) {
                swr_free(&swr_);
                return -1;
            }
            swrFormat_ = f->format;
            swrRate_ = f->sample_rate;
        }
        int cap = swr_get_out_samples(swr_, n);
        if (cap <= 0) continue;
        samples.resize(static_cast<size_t>(cap) * outChannels_);
        uint8_t* out[1] = {reinterpret_cast<uint8_t*>(samples.data())};
        int got = swr_convert(swr_, out, cap, const_cast<const uint8_t**>(f->extended_data), n);
        if (got < 0) return -1;
        samples.resize(static_cast<size_t>(got) * outChannels_);
        if (got > 0) return 0;
    }
}

int64_t MediaAudioDecoder::durationInSamples() const {
    if (!fmt_ || !codec_) return -1;
    AVStream* st = fmt_->streams[stream_];
    if (st->duration != AV_NOPTS_VALUE && st->duration > 0)
        return av_rescale_q(st->duration, st->time_base, AVRational{1, codec_->sample_rate});
    if (fmt_->duration != AV_NOPTS_VALUE && fmt_->duration > 0)
        return av_rescale_q(fmt_->duration, AVRational{1, AV_TIME_BASE}, AVRational{1, codec_->sample_rate});
    return -1;
}

bool MediaAudioDecoder::rewind() {
    if (swr_) swr_free(&swr_);
    return rewindToStart();
}

// --- resampling --------------------------------------------------------------

PcmResampler::~PcmResampler() { close(); }

void PcmResampler::close() {
    if (swr_) swr_free(&swr_);
    channels_ = inRate_ = outRate_ = 0;
}

bool PcmResampler::init(int channels, int inRate, int outRate) {
    close();
    if (channels < 1 || channels > 2 || inRate <= 0 || outRate <= 0) return false;
    AVChannelLayout layout;
    av_channel_layout_default(&layout, channels);
    int r = swr_alloc_set_opts2(&swr_, &layout, AV_SAMPLE_FMT_S16, outRate, &layout, AV_SAMPLE_FMT_S16, inRate,
                                0, nullptr);
    av_channel_layout_uninit(&layout);
    if (r < 0 || swr_init(swr_) < 0) {
        close();
        return false;
    }
    channels_ = channels;
    inRate_ = inRate;
    outRate_ = outRate;
    return true;
}

bool PcmResampler::convert(const int16_t* in, int frames, std::vector<int16_t>& out) {
    if (!swr_) return false;
    int cap = swr_get_out_samples(swr_, frames);
    if (cap < 0) return false;
    size_t old = out.size();
    out.resize(old + static_cast<size_t>(cap) * channels_);
    uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data() + old)};
    const uint8_t* src[1] = {reinterpret_cast<const uint8_t*>(in)};
    int got = swr_convert(swr_, dst, cap, in ? src : nullptr, in ? frames : 0);
    if (got < 0) {
        out.resize(old);
        return false;
    }
    out.resize(old + static_cast<size_t>(got) * channels_);
    return true;
}

bool PcmResampler::flush(std::vector<int16_t>& out) { return convert(nullptr, 0, out); }

// --- probes ----------------------------------------------------------------

MediaResult ProbeMediaVideo(const std::string& path, MediaVideoFacts& facts) {
    facts = MediaVideoFacts{};
    MediaVideoDecoder dec;
    MediaResult r = dec.open(path, nullptr, 0);
    if (r != kMediaOk) return r;
    facts.width = dec.width();
    facts.height = dec.height();
    if (!dec.frameRate(facts.rateNum, facts.rateDen)) return kMediaErrFormat;
    facts.duration100ns = dec.durationIn100ns();
    const int64_t stated = dec.statedFrames();
    int64_t span = facts.duration100ns;
    facts.frames = stated > 0 ? stated : dec.countPackets(&span);
    // Pictures that span more time than their number at the rate (a gap, a
    // variable rate) are counted by that time, as they are read by their
    // times. A shorter span is a stream whose times can't be trusted.
    if (span > 0 && facts.frames >= 0 && facts.rateNum > 0 && facts.rateDen > 0) {
        const int64_t byTime = av_rescale(span, facts.rateNum, facts.rateDen * 10000000);
        if (byTime > facts.frames + 1 + facts.frames / 100) facts.frames = byTime;
    }
    return kMediaOk;
}

MediaResult ProbeMediaAudio(const std::string& path, MediaAudioFacts& facts) {
    facts = MediaAudioFacts{};
    MediaAudioDecoder dec;
    MediaResult r = dec.open(path, nullptr, 0);
    if (r != kMediaOk) return r;
    facts.sampleRate = dec.sampleRate();
    facts.channels = dec.streamChannels();
    facts.duration100ns = dec.durationIn100ns();
    facts.samples = dec.durationInSamples();
    return kMediaOk;
}
