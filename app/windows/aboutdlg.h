// The decorative windows: the start-up splash, the About box with its two
// logos and its credits scroller, and the pictures they show.
#pragma once
#include "platform/dialog.h"

#include <QColor>
#include <QFont>
#include <QIcon>
#include <QImage>
#include <QRect>
#include <QString>
#include <QVector>
#include <QWidget>
#include <cstdint>

class QPainter;

namespace kv {

// Bitmap resources of the program, drawn by the program itself.
enum : int {
    IDB_SPLASH = 150,      // 400 x 300
    IDB_LOGO_SMALL = 222,  // 90 x 15, 8 bits per pixel
    IDB_LOGO_LARGE = 200,  // 300 x 40, 8 bits per pixel
    IDI_PROGRAM = 100,
};
// The picture of a bitmap resource; a null image for an unknown id.
QImage LoadBitmapResource(int id);
// Icon resource 100.
QIcon ProgramIcon();

// The colour table of a bitmap resource (used colours, or 2 to the power of
// its bits per pixel); empty when the bitmap cannot be loaded.
QVector<QColor> CreatePaletteFromDIB(int bitmapId);
// True when the device draws through a palette; never on this platform's
// true-colour displays.
bool IsPaletteDevice(const QPainter& painter);

class CDibBitmap {
public:
    virtual ~CDibBitmap() = default;
    // Draws the bitmap resource with every pixel of the mask colour left
    // transparent; x and y are the left and top edges when the flags are set,
    // else the right and bottom edges.
    virtual void DrawTransparent(QPainter& painter, int x, int y, bool yIsTop, bool xIsLeft, int bitmapId,
                                 const QVector<QColor>& palette, QColor mask);
};

// A child window that scrolls a text upwards: it waits, then rises one pixel
// per interval until the text has left the window, and starts again.
class CCreditsWnd : public QWidget {
    Q_OBJECT
public:
    explicit CCreditsWnd(QWidget* parent = nullptr);
    ~CCreditsWnd() override;
    void Start(unsigned initialWaitMs, unsigned intervalMs);
    void Stop();
    int ScrollOffset() const { return m_nOffset; }
    int WaitLeft() const { return m_nWaitLeft; }
    int TextHeight() const;
    // One timer tick (tests drive it directly).
    void Tick();
    static QString CreditsText();

protected:
    void paintEvent(QPaintEvent* event) override;
    void timerEvent(QTimerEvent* event) override;

private:
    int m_nOffset = 0;
    int m_timerId = 0;
    unsigned m_nInterval = 0;
    int m_nWaitLeft = 0;
    unsigned m_nInitialWait = 0;
    QFont m_font;
    QString m_strText;
};

class CAboutDlg : public CDialog {
    Q_OBJECT
public:
    explicit CAboutDlg(QWidget* parent = nullptr);
    ~CAboutDlg() override;

    int32_t m_bMmx = 0;
    QString m_strVersion;
    QRect m_rectLogo1;
    QRect m_rectLogo2;
    QVector<QColor> m_palette;
    CCreditsWnd* m_credits = nullptr;

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void paintEvent(QPaintEvent* event) override;
};

class CSplashDlg : public CDialog {
    Q_OBJECT
public:
    explicit CSplashDlg(QWidget* parent = nullptr);
    ~CSplashDlg() override;
    // Milliseconds the splash stays (3000).
    static constexpr unsigned kShowMs = 3000;

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void OnOK() override {}
    void OnCancel() override {}
    void OnTimer(unsigned id) override;

private:
    unsigned m_timer = 0;
};

}  // namespace kv
