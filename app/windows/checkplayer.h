// The check-encode player: small top-level windows that play the test files
// of the check encodes (and preview material), at most four at a time, with
// play/stop, go-to-start and go-to-end buttons, a trackbar and a read-out of
// the current and total time and frame. A test file is offered for keeping
// when its window closes and deleted otherwise.
#pragma once
#include <QImage>
#include <QString>
#include <QWidget>
#include <cstdint>
#include <memory>

class QSlider;
class QTimer;

namespace kv {

constexpr int kMaxCheckPlayers = 4;

// Opens a player window for file; nothing when four are open. timeOnly: no
// frame positioning (sound); testFile: offer the file for keeping when the
// window closes, under the suggested name (may be null), else delete it.
void OpenCheckPlayer(QWidget* owner, const QString& file, int timeOnly, int testFile, const QString* suggested);
// The main dialog's preview: a player of a material file.
void OpenPreviewPlayer(QWidget* owner, const QString& file, bool audioMode);
int GetCheckPlayerCount();
// At program exit: every window closed, test files offered and deleted.
void CloseCheckPlayers();

// Milliseconds as "hh:mm:ss:mmm".
QString FormatPlayerTime(int32_t ms);

// Asks whether to keep the test file and under which name; 1 when it was
// kept (under the chosen name), 0 when it was deleted.
int SaveEncodedFile(const QString& suggestedName, const QString& testFile, QWidget* owner);
// Moves a file over another, the target replaced only once the new one is in
// place (a copy across file systems). True on success.
bool MoveFileReplacing(const QString& from, const QString& to);

class PlayerMedia;
class PlayerSound;
class PlayerButton;

// One player window ("TestMCI").
class CheckPlayer : public QWidget {
    Q_OBJECT
public:
    CheckPlayer(const QString& file, int timeOnly);
    ~CheckPlayer() override;

    bool Failed() const { return failed_; }
    int TimeOnly() const { return timeOnly_; }
    int32_t StartFrame() const { return startFrame_; }
    int32_t EndFrame() const { return endFrame_; }
    int32_t StartMs() const { return startMs_; }
    int32_t EndMs() const { return endMs_; }
    int32_t CurrentFrame() const { return curFrame_; }
    int32_t CurrentMs() const { return curMs_; }
    bool Playing() const;
    // True while the sound goes to an audio output (not the silent clock).
    bool Sounding() const;
    QRect ReadoutRect() const { return layout_[0]; }
    QSize PictureSize() const { return picture_; }
    // The picture now shown (null for sound).
    const QImage& Picture() const { return image_; }

    // The buttons' actions (ids 1000 play/stop, 1001 go to start, 1002 go to end).
    void ButtonAction(int id);
    void SeekTo(int32_t position);   // the trackbar's action when stopped
    // Advances playback by the clock (a playing window calls it on its timer).
    void Tick();
    // Stops and closes the media (before the file is saved or deleted).
    void CloseMedia();

protected:
    void paintEvent(QPaintEvent* event) override;
    void closeEvent(QCloseEvent* event) override;

private:
    void Build();
    void TakePosition(int32_t p);
    void ShowFrame(int32_t frame);
    void Play();
    void Stop();

    QString file_;
    int timeOnly_;
    bool failed_ = false;
    std::unique_ptr<PlayerMedia> media_;
    std::unique_ptr<PlayerSound> sound_;
    int32_t startFrame_ = 0, startMs_ = 0, endFrame_ = 0, endMs_ = 0, curFrame_ = 0, curMs_ = 0;
    double msPerFrame_ = 0.0;
    QRect layout_[5];   // read-out, play/stop, trackbar, go to start, go to end
    QSize picture_;
    QRect pictureRect_;
    QImage image_;
    PlayerButton* buttons_[3] = {};
    QSlider* trackbar_ = nullptr;
    QTimer* timer_ = nullptr;
    int64_t playStartMs_ = 0;       // position when playback started
    int64_t clockStart_ = 0;        // monotonic ms at that moment
    bool notifying_ = false;
    friend class PlayerButton;
};

// The window of a slot (tests look at open players); null when free.
CheckPlayer* CheckPlayerAt(int slot);

}  // namespace kv
