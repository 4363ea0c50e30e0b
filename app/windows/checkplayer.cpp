#include "windows/checkplayer.h"

#include "platform/filedialog.h"
#include "platform/msgbox.h"
#include "windows/checkencode.h"

#include <QAbstractButton>
#include <QCloseEvent>
#include <QDateTime>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QPainter>
#include <QPolygon>
#include <QScreen>
#include <QSlider>
#include <QStyle>
#include <QTimer>

#include <cerrno>
#include <cstdio>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libswresample/swresample.h>
#include <libswscale/swscale.h>
}

#ifdef KV_HAVE_QT_MULTIMEDIA
#include <QAudioDevice>
#include <QAudioFormat>
#include <QAudioSink>
#include <QMediaDevices>
#endif

namespace kv {

// ---------------------------------------------------------------- media

// Reads a media file with FFmpeg: the number of pictures and the length, and
// the picture at a frame number (decoded forward from the start or from the
// last picture shown).
class PlayerMedia {
public:
    ~PlayerMedia() { Close(); }

    bool Open(const QString& path, bool timeOnly) {
        path_ = path.toStdString();
        timeOnly_ = timeOnly;
        if (!Reopen()) return false;
        if (timeOnly_) {
            // Sound: the length from the container, else from the stream.
            int64_t ms = fmt_->duration != AV_NOPTS_VALUE ? fmt_->duration / 1000 : 0;
            if (ms <= 0 && stream_ >= 0) {
                AVStream* s = fmt_->streams[stream_];
                if (s->duration != AV_NOPTS_VALUE) ms = av_rescale_q(s->duration, s->time_base, AVRational{1, 1000});
            }
            endMs_ = static_cast<int32_t>(std::clamp<int64_t>(ms, 0, INT32_MAX));
            return stream_ >= 0;
        }
        // Pictures: count them by decoding every one (test files are short).
        int32_t count = 0;
        while (DecodeNext(false)) ++count;
        frames_ = count;
        AVStream* s = fmt_->streams[stream_];
        AVRational rate = s->avg_frame_rate.num > 0 ? s->avg_frame_rate : s->r_frame_rate;
        if (rate.num <= 0 || rate.den <= 0) rate = AVRational{25, 1};
        endMs_ = static_cast<int32_t>(std::clamp<int64_t>(int64_t(count) * 1000 * rate.den / rate.num, 0, INT32_MAX));
        return Reopen() && count > 0;
    }

    int32_t Frames() const { return frames_; }
    int32_t LengthMs() const { return endMs_; }
    QSize Size() const { return codec_ ? QSize(codec_->width, codec_->height) : QSize(); }

    // The picture of frame n (from 0); a null image when it can't be read.
    QImage FrameAt(int32_t n) {
        if (timeOnly_ || n < 0) return QImage();
        if (n < current_ || current_ < 0) {
            if (!Reopen()) return QImage();
        }
        while (current_ < n)
            if (!DecodeNext(current_ + 1 == n)) return last_;
        return last_;
    }

    void Close() {
        sws_freeContext(sws_);
        sws_ = nullptr;
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (fmt_) avformat_close_input(&fmt_);
    }

private:
    bool Reopen() {
        Close();
        current_ = -1;
        eof_ = false;
        if (avformat_open_input(&fmt_, path_.c_str(), nullptr, nullptr) < 0) return false;
        if (avformat_find_stream_info(fmt_, nullptr) < 0) return false;
        stream_ = av_find_best_stream(fmt_, timeOnly_ ? AVMEDIA_TYPE_AUDIO : AVMEDIA_TYPE_VIDEO, -1, -1, nullptr, 0);
        if (stream_ < 0) return false;
        if (timeOnly_) return true;
        const AVCodec* dec = avcodec_find_decoder(fmt_->streams[stream_]->codecpar->codec_id);
        if (!dec) return false;
        codec_ = avcodec_alloc_context3(dec);
        if (!codec_ || avcodec_parameters_to_context(codec_, fmt_->streams[stream_]->codecpar) < 0) return false;
        if (avcodec_open2(codec_, dec, nullptr) < 0) return false;
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        return frame_ && packet_;
    }

    // Decodes the next picture; converts it when asked. False at the end.
    bool DecodeNext(bool convert) {
        if (!codec_) return false;
        for (;;) {
            const int r = avcodec_receive_frame(codec_, frame_);
            if (r == 0) {
                ++current_;
                if (convert) Convert();
                av_frame_unref(frame_);
                return true;
            }
            if (r != AVERROR(EAGAIN)) return false;
            if (eof_) return false;
            if (av_read_frame(fmt_, packet_) < 0) {
                eof_ = true;
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
        }
    }

    void Convert() {
        const int w = frame_->width, h = frame_->height;
        if (w <= 0 || h <= 0) return;
        sws_ = sws_getCachedContext(sws_, w, h, static_cast<AVPixelFormat>(frame_->format), w, h, AV_PIX_FMT_RGB32,
                                    SWS_BILINEAR, nullptr, nullptr, nullptr);
        if (!sws_) return;
        QImage img(w, h, QImage::Format_RGB32);
        uint8_t* dst[4] = {img.bits(), nullptr, nullptr, nullptr};
        int stride[4] = {static_cast<int>(img.bytesPerLine()), 0, 0, 0};
        sws_scale(sws_, frame_->data, frame_->linesize, 0, h, dst, stride);
        last_ = img;
    }

    std::string path_;
    bool timeOnly_ = false;
    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwsContext* sws_ = nullptr;
    int stream_ = -1;
    bool eof_ = false;
    int32_t current_ = -1;
    int32_t frames_ = 0;
    int32_t endMs_ = 0;
    QImage last_;
};

// ---------------------------------------------------------------- sound

// Plays the sound of a file from a position through the default audio
// output, when there is one; its clock is the sound played so far.
class PlayerSound {
public:
    ~PlayerSound() { Stop(); }

    // False when there is no output device (or no sound): the caller keeps
    // its silent clock.
    bool Start(const std::string& path, int64_t fromMs) {
        Stop();
#ifdef KV_HAVE_QT_MULTIMEDIA
        const QAudioDevice device = QMediaDevices::defaultAudioOutput();
        if (device.isNull()) return false;
        if (avformat_open_input(&fmt_, path.c_str(), nullptr, nullptr) < 0) return Fail();
        if (avformat_find_stream_info(fmt_, nullptr) < 0) return Fail();
        stream_ = av_find_best_stream(fmt_, AVMEDIA_TYPE_AUDIO, -1, -1, nullptr, 0);
        if (stream_ < 0) return Fail();
        const AVCodec* dec = avcodec_find_decoder(fmt_->streams[stream_]->codecpar->codec_id);
        codec_ = dec ? avcodec_alloc_context3(dec) : nullptr;
        if (!codec_ || avcodec_parameters_to_context(codec_, fmt_->streams[stream_]->codecpar) < 0 ||
            avcodec_open2(codec_, dec, nullptr) < 0)
            return Fail();
        rate_ = codec_->sample_rate > 0 ? codec_->sample_rate : 44100;
        channels_ = codec_->ch_layout.nb_channels >= 2 ? 2 : 1;
        AVChannelLayout out;
        av_channel_layout_default(&out, channels_);
        if (swr_alloc_set_opts2(&swr_, &out, AV_SAMPLE_FMT_S16, rate_, &codec_->ch_layout, codec_->sample_fmt, rate_, 0,
                                nullptr) < 0 ||
            swr_init(swr_) < 0)
            return Fail();
        frame_ = av_frame_alloc();
        packet_ = av_packet_alloc();
        if (!frame_ || !packet_) return Fail();
        if (fromMs > 0) {
            av_seek_frame(fmt_, -1, fromMs * (AV_TIME_BASE / 1000), AVSEEK_FLAG_BACKWARD);
            avcodec_flush_buffers(codec_);
        }
        skipSamples_ = -1;
        targetMs_ = fromMs;
        QAudioFormat format;
        format.setSampleRate(rate_);
        format.setChannelCount(channels_);
        format.setSampleFormat(QAudioFormat::Int16);
        if (!device.isFormatSupported(format)) return Fail();
        sink_ = std::make_unique<QAudioSink>(device, format);
        io_ = sink_->start();
        if (!io_) return Fail();
        Feed();
        return true;
#else
        (void)path;
        (void)fromMs;
        return false;
#endif
    }

    bool Active() const {
#ifdef KV_HAVE_QT_MULTIMEDIA
        return io_ != nullptr;
#else
        return false;
#endif
    }

    // Milliseconds of sound played since Start.
    int64_t PlayedMs() const {
#ifdef KV_HAVE_QT_MULTIMEDIA
        return sink_ ? sink_->processedUSecs() / 1000 : 0;
#else
        return 0;
#endif
    }

    // Decodes and hands over as much sound as the output has room for.
    void Feed() {
#ifdef KV_HAVE_QT_MULTIMEDIA
        if (!io_) return;
        while (qint64(pending_.size()) < sink_->bytesFree()) {
            if (!DecodeMore()) break;
        }
        const qint64 n = std::min<qint64>(sink_->bytesFree(), qint64(pending_.size()));
        if (n > 0) {
            const qint64 written = io_->write(pending_.constData(), n);
            if (written > 0) pending_.remove(0, written);
        }
#endif
    }

    // Every sample decoded, handed over and played.
    bool Drained() const {
#ifdef KV_HAVE_QT_MULTIMEDIA
        return io_ && eof_ && pending_.isEmpty() && sink_->state() == QAudio::IdleState;
#else
        return false;
#endif
    }

    void Stop() {
        eof_ = false;
#ifdef KV_HAVE_QT_MULTIMEDIA
        if (sink_) sink_->stop();
        sink_.reset();
        io_ = nullptr;
#endif
        pending_.clear();
        swr_free(&swr_);
        av_frame_free(&frame_);
        av_packet_free(&packet_);
        avcodec_free_context(&codec_);
        if (fmt_) avformat_close_input(&fmt_);
    }

private:
    bool Fail() {
        Stop();
        return false;
    }

    bool DecodeMore() {
        for (;;) {
            const int r = avcodec_receive_frame(codec_, frame_);
            if (r == 0) {
                Append();
                av_frame_unref(frame_);
                return true;
            }
            if (r != AVERROR(EAGAIN) || eof_) return false;
            if (av_read_frame(fmt_, packet_) < 0) {
                eof_ = true;
                avcodec_send_packet(codec_, nullptr);
                continue;
            }
            if (packet_->stream_index == stream_) avcodec_send_packet(codec_, packet_);
            av_packet_unref(packet_);
        }
    }

    void Append() {
        const int count = frame_->nb_samples;
        QByteArray out(count * channels_ * 2, Qt::Uninitialized);
        uint8_t* dst[1] = {reinterpret_cast<uint8_t*>(out.data())};
        const int got = swr_convert(swr_, dst, count, const_cast<const uint8_t**>(frame_->extended_data), count);
        if (got <= 0) return;
        out.truncate(got * channels_ * 2);
        // After a seek, drop the samples before the wanted position.
        if (skipSamples_ < 0) {
            const AVStream* s = fmt_->streams[stream_];
            const int64_t pts = frame_->best_effort_timestamp != AV_NOPTS_VALUE
                                    ? av_rescale_q(frame_->best_effort_timestamp, s->time_base, AVRational{1, 1000})
                                    : targetMs_;
            skipSamples_ = std::max<int64_t>(0, (targetMs_ - pts) * rate_ / 1000);
        }
        const int64_t drop = std::min<int64_t>(skipSamples_, got);
        skipSamples_ -= drop;
        pending_.append(out.constData() + drop * channels_ * 2, out.size() - drop * channels_ * 2);
    }

    AVFormatContext* fmt_ = nullptr;
    AVCodecContext* codec_ = nullptr;
    AVFrame* frame_ = nullptr;
    AVPacket* packet_ = nullptr;
    SwrContext* swr_ = nullptr;
    int stream_ = -1;
    int rate_ = 44100;
    int channels_ = 2;
    bool eof_ = false;
    int64_t skipSamples_ = 0;
    int64_t targetMs_ = 0;
    QByteArray pending_;
#ifdef KV_HAVE_QT_MULTIMEDIA
    std::unique_ptr<QAudioSink> sink_;
    QIODevice* io_ = nullptr;
#endif
};

// ---------------------------------------------------------------- buttons

class PlayerButton : public QAbstractButton {
public:
    PlayerButton(int id, CheckPlayer* owner) : QAbstractButton(owner), id_(id) {
        setObjectName(QString::number(id));
        setFocusPolicy(Qt::NoFocus);
        connect(this, &QAbstractButton::clicked, owner, [this, owner] { owner->ButtonAction(id_); });
    }
    int id() const { return id_; }
    int state = 0;   // play/stop: 1 while playing

protected:
    void paintEvent(QPaintEvent*) override {
        QPainter p(this);
        const QPalette& pal = palette();
        const QColor face = pal.color(QPalette::Button), light = pal.color(QPalette::Light),
                     shadow = pal.color(QPalette::Dark), dark = pal.color(QPalette::Shadow);
        p.fillRect(rect(), face);
        const bool sunken = isDown();
        const QRect r = rect().adjusted(0, 0, -1, -1);
        p.setPen(sunken ? dark : light);
        p.drawLine(r.topLeft(), r.topRight());
        p.drawLine(r.topLeft(), r.bottomLeft());
        p.setPen(sunken ? light : dark);
        p.drawLine(r.bottomLeft(), r.bottomRight());
        p.drawLine(r.topRight(), r.bottomRight());
        if (!sunken) {
            p.setPen(shadow);
            p.drawLine(r.left() + 1, r.bottom() - 1, r.right() - 1, r.bottom() - 1);
            p.drawLine(r.right() - 1, r.top() + 1, r.right() - 1, r.bottom() - 1);
        }
        p.setPen(Qt::NoPen);
        auto tri = [&p](std::initializer_list<QPoint> pts) {
            p.setBrush(Qt::black);
            p.drawPolygon(QPolygon(QList<QPoint>(pts)));
        };
        auto fill = [&p](int l, int t, int rr, int b, const QColor& c) { p.fillRect(QRect(QPoint(l, t), QPoint(rr - 1, b - 1)), c); };
        if (id_ == 1000) {
            fill(7, 7, 17, 17, face);
            if (state == 0) {
                tri({{8, 7}, {16, 11}, {8, 15}});
            } else {
                fill(7, 7, 11, 17, dark);
                fill(13, 7, 17, 17, dark);
            }
        } else if (id_ == 1001) {
            fill(5, 5, 19, 19, face);
            fill(5, 7, 6, 18, dark);
            tri({{9, 12}, {12, 9}, {12, 15}});
            tri({{14, 12}, {17, 9}, {17, 15}});
        } else {
            fill(5, 5, 19, 19, face);
            fill(18, 7, 19, 18, dark);
            tri({{10, 12}, {7, 9}, {7, 15}});
            tri({{15, 12}, {12, 9}, {12, 15}});
        }
    }

private:
    int id_;
};

// ---------------------------------------------------------------- table

namespace {

struct PlayerSlot {
    CheckPlayer* window = nullptr;
    QString file;
    int testFile = 0;
    QString suggested;
};

struct PlayerTable {
    PlayerSlot entries[kMaxCheckPlayers];
    int count = 0;
};

PlayerTable& table() {
    static PlayerTable t;
    return t;
}

int64_t monotonicMs() {
    static QElapsedTimer clock;
    if (!clock.isValid()) clock.start();
    return clock.elapsed();
}

const char* kSaveCaption = "Quillmark MPEG1 Encoder";

}  // namespace

QString FormatPlayerTime(int32_t ms) {
    uint32_t v = ms < 0 ? 0u : static_cast<uint32_t>(ms);
    const uint32_t divisors[] = {36000000, 3600000, 600000, 60000, 10000, 1000, 100, 10};
    uint32_t digits[9];
    for (int k = 0; k < 8; ++k) {
        digits[k] = v / divisors[k];
        v %= divisors[k];
    }
    digits[8] = v;
    char text[40];
    std::snprintf(text, sizeof text, "%u%u:%u%u:%u%u:%u%u%u", digits[0], digits[1], digits[2], digits[3], digits[4],
                  digits[5], digits[6], digits[7], digits[8]);
    return QString::fromLatin1(text);
}

int GetCheckPlayerCount() { return table().count; }

CheckPlayer* CheckPlayerAt(int slot) {
    return slot >= 0 && slot < kMaxCheckPlayers ? table().entries[slot].window : nullptr;
}

void OpenCheckPlayer(QWidget*, const QString& file, int timeOnly, int testFile, const QString* suggested) {
    PlayerTable& t = table();
    if (t.count >= kMaxCheckPlayers) return;
    int free = -1;
    for (int k = 0; k < kMaxCheckPlayers; ++k)
        if (!t.entries[k].window) {
            free = k;
            break;
        }
    if (free < 0) return;
    auto* player = new CheckPlayer(file, timeOnly);
    PlayerSlot& s = t.entries[free];
    s.window = player;
    s.file = file;
    s.testFile = testFile;
    s.suggested = suggested ? *suggested : QString();
    ++t.count;
    // Top left of the screen, frame included, where the window manager
    // would otherwise put it anywhere (even partly below the screen).
    if (QScreen* screen = QGuiApplication::primaryScreen()) player->move(screen->availableGeometry().topLeft());
    else player->move(0, 0);
    player->show();
}

void OpenPreviewPlayer(QWidget* owner, const QString& file, bool audioMode) {
    OpenCheckPlayer(owner, file, audioMode ? 1 : 0, 0, nullptr);
}

void CloseCheckPlayers() {
    for (int k = 0; k < kMaxCheckPlayers; ++k)
        if (CheckPlayer* w = table().entries[k].window) w->close();
}

// ---------------------------------------------------------------- saving

bool MoveFileReplacing(const QString& from, const QString& to) {
    const QByteArray a = QFile::encodeName(from), b = QFile::encodeName(to);
    if (std::rename(a.constData(), b.constData()) == 0) return true;
    if (errno != EXDEV) return false;
    // Another file system: copy beside the target, then rename over it.
    const QString temp = to + QStringLiteral(".part");
    QFile::remove(temp);
    if (!QFile::copy(from, temp)) {
        QFile::remove(temp);
        return false;
    }
    if (std::rename(QFile::encodeName(temp).constData(), b.constData()) != 0) {
        QFile::remove(temp);
        return false;
    }
    QFile::remove(from);
    return true;
}

int SaveEncodedFile(const QString& suggestedName, const QString& testFile, QWidget* owner) {
    const int answer = ShowMessageBox(nullptr, QStringLiteral("Save an encoded file?"), QString::fromLatin1(kSaveCaption),
                                      MB_YESNO | MB_ICONQUESTION | MB_SYSTEMMODAL);
    if (answer != IDYES) {
        QFile::remove(testFile);
        return 0;
    }
    QString suggestion = suggestedName;
    for (;;) {
        CFileDialog dlg(false, QStringLiteral("m1v"), QFileInfo(suggestion).completeBaseName(),
                        OFN_OVERWRITEPROMPT | OFN_HIDEREADONLY | OFN_LONGNAMES, QStringLiteral("*.m1v|*.m1v||"), owner);
        dlg.initialDirectory = DirectoryOf(suggestion);
        if (dlg.DoModal() != IDOK) {
            QFile::remove(testFile);
            return 0;
        }
        const QString chosen = dlg.GetPathName();
        // The test file's own name: it is kept where it is.
        if (QFileInfo(chosen).absoluteFilePath() == QFileInfo(testFile).absoluteFilePath()) return 1;
        if (MoveFileReplacing(testFile, chosen)) return 1;
        ShowMessageBox(owner, QStringLiteral("Failed to overwrite. Confirm a file name, then try again."),
                       QString::fromLatin1(kSaveCaption), MB_OK | MB_ICONEXCLAMATION);
        suggestion = chosen;
    }
}

// ---------------------------------------------------------------- window

CheckPlayer::CheckPlayer(const QString& file, int timeOnly) : QWidget(nullptr), file_(file), timeOnly_(timeOnly) {
    setObjectName(QStringLiteral("TestMCI"));
    setWindowTitle(file);
    setAttribute(Qt::WA_DeleteOnClose);
    setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowSystemMenuHint | Qt::WindowCloseButtonHint);
    timer_ = new QTimer(this);
    connect(timer_, &QTimer::timeout, this, [this] { Tick(); });
    Build();
}

CheckPlayer::~CheckPlayer() = default;

bool CheckPlayer::Playing() const { return buttons_[0] && buttons_[0]->state == 1; }

bool CheckPlayer::Sounding() const { return sound_ && sound_->Active(); }

void CheckPlayer::Build() {
    media_ = std::make_unique<PlayerMedia>();
    const bool opened = media_->Open(file_, timeOnly_ != 0);
    failed_ = !opened;
    int h = 0;
    int width = 320;
    if (!timeOnly_ && opened) {
        picture_ = media_->Size();
        h = picture_.height();
        width = std::max(320, picture_.width());
        const int x = picture_.width() < 320 ? (320 - picture_.width()) / 2 : 0;
        pictureRect_ = QRect(x, 0, picture_.width(), h);
    }
    const int client = timeOnly_ ? 72 : h + 92;
    layout_[1] = QRect(0, h, 32, 32);
    layout_[3] = QRect(32, h, 32, 32);
    layout_[4] = QRect(64, h, 32, 32);
    layout_[2] = QRect(QPoint(96, h), QPoint(width - 1, h + 31));
    layout_[0] = timeOnly_ ? QRect(0, 32, 320, 40) : QRect(0, h + 32, width, 60);
    setFixedSize(width, client);

    startFrame_ = 0;
    startMs_ = 0;
    endMs_ = opened ? media_->LengthMs() : 0;
    endFrame_ = opened && !timeOnly_ ? media_->Frames() : 0;
    // An empty or unreadable file has no frames: no rate to divide by.
    msPerFrame_ = endFrame_ > 0 ? double(endMs_) / endFrame_ : 0.0;

    buttons_[0] = new PlayerButton(1000, this);
    buttons_[0]->setGeometry(layout_[1].adjusted(4, 4, -4, -4));
    buttons_[1] = new PlayerButton(1001, this);
    buttons_[1]->setGeometry(QRect(QPoint(layout_[3].left() + 8, layout_[3].top() + 4), QPoint(layout_[3].right(), layout_[3].bottom() - 4)));
    buttons_[2] = new PlayerButton(1002, this);
    buttons_[2]->setGeometry(QRect(QPoint(layout_[4].left(), layout_[4].top() + 4), QPoint(layout_[4].right() - 8, layout_[4].bottom() - 4)));
    trackbar_ = new QSlider(Qt::Horizontal, this);
    trackbar_->setObjectName(QStringLiteral("trackbar"));
    trackbar_->setGeometry(layout_[2].adjusted(4, 4, -4, -4));
    trackbar_->setRange(timeOnly_ ? startMs_ : startFrame_, timeOnly_ ? endMs_ : endFrame_);
    trackbar_->setValue(trackbar_->minimum());
    connect(trackbar_, &QSlider::valueChanged, this, [this](int v) {
        if (notifying_) return;
        if (Playing()) {
            QSignalBlocker block(trackbar_);
            trackbar_->setValue(timeOnly_ ? curMs_ : curFrame_);
        } else {
            SeekTo(v);
        }
    });
    for (QWidget* w : {static_cast<QWidget*>(buttons_[0]), static_cast<QWidget*>(buttons_[1]),
                       static_cast<QWidget*>(buttons_[2]), static_cast<QWidget*>(trackbar_)})
        w->setEnabled(opened);
    TakePosition(timeOnly_ ? startMs_ : startFrame_);
}

void CheckPlayer::ShowFrame(int32_t frame) {
    if (timeOnly_ || failed_) return;
    // The picture shown at position p is frame p (the last one at the end).
    const int32_t n = std::clamp(frame, 0, std::max(0, endFrame_ - 1));
    image_ = media_->FrameAt(n);
    update(pictureRect_);
}

void CheckPlayer::TakePosition(int32_t p) {
    if (timeOnly_) {
        curMs_ = p;
    } else {
        curFrame_ = p;
        curMs_ = static_cast<int32_t>(p * msPerFrame_);
        ShowFrame(p);
    }
    {
        notifying_ = true;
        trackbar_->setValue(p);
        notifying_ = false;
    }
    const bool atEnd = timeOnly_ ? curMs_ >= endMs_ : curFrame_ >= endFrame_;
    if (atEnd && Playing()) {
        buttons_[0]->state = 0;
        buttons_[0]->update();
        Stop();
    }
    update(layout_[0]);
}

void CheckPlayer::Play() {
    if (failed_) return;
    int32_t pos = timeOnly_ ? curMs_ : curFrame_;
    const int32_t end = timeOnly_ ? endMs_ : endFrame_;
    if (pos >= end) pos = timeOnly_ ? startMs_ : startFrame_;   // a play at the end starts over
    playStartMs_ = timeOnly_ ? pos : static_cast<int64_t>(pos * msPerFrame_);
    clockStart_ = monotonicMs();
    if (timeOnly_) {
        if (!sound_) sound_ = std::make_unique<PlayerSound>();
        sound_->Start(file_.toStdString(), playStartMs_);
    }
    TakePosition(pos);
    timer_->start(timeOnly_ || msPerFrame_ <= 0 ? 40 : std::max(10, int(msPerFrame_)));
}

void CheckPlayer::Stop() {
    timer_->stop();
    if (sound_) sound_->Stop();
}

void CheckPlayer::Tick() {
    if (!Playing() || failed_) return;
    // The sound's own clock while it plays, the silent clock otherwise.
    const bool sounding = sound_ && sound_->Active();
    if (sounding) sound_->Feed();
    int64_t ms = playStartMs_ + (sounding ? sound_->PlayedMs() : monotonicMs() - clockStart_);
    if (sounding && sound_->Drained()) ms = endMs_;
    if (timeOnly_) {
        TakePosition(static_cast<int32_t>(std::min<int64_t>(ms, endMs_)));
    } else {
        const int64_t frame = msPerFrame_ > 0 ? static_cast<int64_t>(ms / msPerFrame_) : endFrame_;
        TakePosition(static_cast<int32_t>(std::min<int64_t>(frame, endFrame_)));
    }
}

void CheckPlayer::ButtonAction(int id) {
    if (failed_) return;
    PlayerButton* play = buttons_[0];
    if (id == 1000) {
        play->state ^= 1;
        play->update();
        if (play->state) Play();
        else Stop();
    } else if (id == 1001) {
        TakePosition(timeOnly_ ? startMs_ : startFrame_);
        if (play->state) Play();
    } else if (id == 1002) {
        Stop();
        TakePosition(timeOnly_ ? endMs_ : endFrame_);
        if (play->state) {
            play->state = 0;
            play->update();
        }
    }
}

void CheckPlayer::SeekTo(int32_t position) {
    if (failed_ || Playing()) return;
    const int32_t lo = timeOnly_ ? startMs_ : startFrame_, hi = timeOnly_ ? endMs_ : endFrame_;
    TakePosition(std::clamp(position, lo, hi));
}

void CheckPlayer::CloseMedia() {
    if (timer_) timer_->stop();
    sound_.reset();
    if (media_) media_->Close();
}

void CheckPlayer::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Window));
    if (!image_.isNull()) p.drawImage(pictureRect_, image_);
    const QRect r = layout_[0];
    const int y0 = r.top();
    p.fillRect(r, Qt::black);
    p.setClipRect(QRect(0, 0, width(), height()));
    p.setPen(Qt::white);
    QFont f = font();
    p.setFont(f);
    const int asc = QFontMetrics(f).ascent();
    auto text = [&](int x, int y, const QString& s) { p.drawText(x, y + asc, s); };
    if (failed_) {
        text(4, y0 + 2, QStringLiteral("The file cannot be played."));
        return;
    }
    text(60, y0, QStringLiteral("Current:"));
    text(200, y0, QStringLiteral("Total:"));
    text(0, y0 + 20, QStringLiteral("Time:"));
    text(0, y0 + 40, QStringLiteral("Frame:"));
    text(60, y0 + 20, FormatPlayerTime(curMs_));
    text(200, y0 + 20, FormatPlayerTime(endMs_));
    if (!timeOnly_) {
        text(60, y0 + 40, QString::number(curFrame_));
        text(200, y0 + 40, QString::number(endFrame_));
    }
}

void CheckPlayer::closeEvent(QCloseEvent* event) {
    PlayerTable& t = table();
    int slot = -1;
    for (int k = 0; k < kMaxCheckPlayers; ++k)
        if (t.entries[k].window == this) slot = k;
    CloseMedia();
    if (slot >= 0) {
        const PlayerSlot s = t.entries[slot];
        t.entries[slot] = PlayerSlot{};
        --t.count;
        if (s.testFile) SaveEncodedFile(s.suggested, s.file, this);
    }
    event->accept();
}

}  // namespace kv
