/*
 * Paints the program's pictures in code and shows them in two dialogs. LoadBitmapResource draws a
 * new image for each request by id, and the palette, the logos and the splash all come through it.
 * The About box takes the rectangles of hidden placeholder controls and paints its logos there,
 * while a child window scrolls the credits on its own timer. The splash puts its picture in a
 * label, sizes itself to it and ends when its single timer fires. Both dialogs need the controls
 * from BuildTemplate to exist when OnInitDialog runs.
 */
#include "windows/aboutdlg.h"

#include "core/stringtable.h"
#include "platform/appstyle.h"

#include <QApplication>
#include <QBitmap>
#include <QLabel>
#include <QLinearGradient>
#include <QPainter>
#include <QPainterPath>
#include <QPixmap>
#include <QPushButton>
#include <QScreen>
#include <QTimerEvent>

namespace kv {

// ---------------------------------------------------------------- pictures

namespace {

const QColor kInk(0x1d, 0x3a, 0x6e);
const QColor kAccent(0xd9, 0x6a, 0x1b);

// The program's mark: a stylised film frame with a forward arrow.
void drawMark(QPainter& p, const QRectF& r, const QColor& frame, const QColor& arrow) {
    // The pen, brush and render hints changed below are restored at the end, so callers can go on
    // drawing with their own settings.
    p.save();
    p.setRenderHint(QPainter::Antialiasing);
    p.setPen(Qt::NoPen);
    p.setBrush(frame);
    p.drawRoundedRect(r, r.height() * 0.18, r.height() * 0.18);
    // Sizes scale with the mark: at a height of 60 a hole is 7.2 wide. Both rows keep 0.6 of a
    // hole to the edge, the lower one because it starts 1.6 holes above the bottom.
    const qreal hole = r.height() * 0.12;
    p.setBrush(Qt::white);
    for (int k = 0; k < 4; ++k) {
        const qreal x = r.left() + r.width() * (0.14 + 0.22 * k);
        p.drawRect(QRectF(x, r.top() + hole * 0.6, hole, hole));
        p.drawRect(QRectF(x, r.bottom() - hole * 1.6, hole, hole));
    }
    QPainterPath tri;
    tri.moveTo(r.left() + r.width() * 0.36, r.top() + r.height() * 0.3);
    tri.lineTo(r.left() + r.width() * 0.70, r.center().y());
    tri.lineTo(r.left() + r.width() * 0.36, r.bottom() - r.height() * 0.3);
    tri.closeSubpath();
    p.setBrush(arrow);
    p.drawPath(tri);
    p.restore();
}

// Dithering is avoided so that flat areas keep one colour. DrawTransparent drops exact matches of
// the mask colour, and a dithered white background would leave specks.
QImage toIndexed(const QImage& rgb) {
    return rgb.convertToFormat(QImage::Format_Indexed8, Qt::ThresholdDither | Qt::AvoidDither);
}

QImage drawLogo(int width, int height, bool large) {
    QImage img(width, height, QImage::Format_RGB32);
    img.fill(Qt::white);
    QPainter p(&img);
    p.setRenderHint(QPainter::TextAntialiasing);
    // The mark is 1.4 times as wide as the logo is high, less a one-pixel margin. At height 15 it
    // measures 19 x 13 and the text starts at 25.
    drawMark(p, QRectF(1, 1, height * 1.4 - 2, height - 2), kInk, kAccent);
    QFont f(ProgramFontFamily());
    f.setPixelSize(large ? height * 6 / 10 : height - 3);
    f.setBold(true);
    f.setLetterSpacing(QFont::PercentageSpacing, 108);
    p.setFont(f);
    p.setPen(kInk);
    const int textLeft = static_cast<int>(height * 1.4) + 4;
    // At height 40 the name gets 24-pixel letters in the upper 28 rows, and the 10-pixel line
    // below it starts at row 26, overlapping by two rows to close the gap.
    if (large) {
        p.drawText(QRect(textLeft, 0, width - textLeft, height * 7 / 10), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("KESTOVA"));
        QFont s(ProgramFontFamily());
        s.setPixelSize(height / 4);
        p.setFont(s);
        p.setPen(kAccent);
        p.drawText(QRect(textLeft + 1, height * 7 / 10 - 2, width - textLeft, height * 3 / 10), Qt::AlignLeft | Qt::AlignTop,
                   QStringLiteral("MPEG1 Video, Audio and Video CD Encoder"));
    } else {
        p.drawText(QRect(textLeft, 0, width - textLeft, height), Qt::AlignLeft | Qt::AlignVCenter,
                   QStringLiteral("Quillmark"));
    }
    // The painter has to let go of the image before it is converted.
    p.end();
    return toIndexed(img);
}

QImage drawSplash() {
    QImage img(400, 300, QImage::Format_RGB32);
    QPainter p(&img);
    p.setRenderHint(QPainter::Antialiasing);
    QLinearGradient g(0, 0, 0, 300);
    g.setColorAt(0, QColor(0x16, 0x2c, 0x55));
    g.setColorAt(1, QColor(0x0b, 0x4f, 0x6c));
    p.fillRect(img.rect(), g);
    // A band of frames drifting across the picture.
    p.setPen(Qt::NoPen);
    // Each frame lies 64 pixels further right and 6 higher than the last, with alpha rising from
    // 18 to 54. The first starts at -30 and the last ends at 408, so both are cut by the picture's
    // edges.
    for (int k = 0; k < 7; ++k) {
        QColor c(255, 255, 255, 18 + 6 * k);
        p.setBrush(c);
        p.drawRoundedRect(QRectF(-30 + k * 64, 168 - k * 6, 54, 40), 5, 5);
    }
    drawMark(p, QRectF(40, 52, 84, 60), QColor(0xf4, 0xf1, 0xea), kAccent);
    QFont title(ProgramFontFamily());
    title.setPixelSize(46);
    title.setBold(true);
    title.setLetterSpacing(QFont::PercentageSpacing, 110);
    p.setFont(title);
    p.setPen(QColor(0xf4, 0xf1, 0xea));
    p.drawText(QRect(138, 48, 250, 50), Qt::AlignLeft | Qt::AlignVCenter, QStringLiteral("KESTOVA"));
    QFont sub(ProgramFontFamily());
    sub.setPixelSize(15);
    p.setFont(sub);
    p.setPen(QColor(0xf0, 0xb0, 0x7a));
    p.drawText(QRect(140, 96, 250, 22), Qt::AlignLeft | Qt::AlignVCenter, LoadString(503));
    QFont small(ProgramFontFamily());
    small.setPixelSize(11);
    p.setFont(small);
    p.setPen(QColor(0xc8, 0xd4, 0xe4));
    p.drawText(QRect(20, 250, 360, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Version ") + LoadString(502));
    p.drawText(QRect(20, 266, 360, 16), Qt::AlignLeft | Qt::AlignVCenter,
               QStringLiteral("Quillmark Mirthcraftwork"));
    // This rectangle spans the height of the two lines at the left, which centres the word beside
    // them.
    p.drawText(QRect(20, 250, 360, 32), Qt::AlignRight | Qt::AlignVCenter, QStringLiteral("Starting..."));
    p.end();
    return img;
}

}  // namespace

// Nothing is cached, so each call paints again; callers test for a null image before using the
// result.
QImage LoadBitmapResource(int id) {
    switch (id) {
    case IDB_SPLASH: return drawSplash();
    case IDB_LOGO_SMALL: return drawLogo(90, 15, false);
    case IDB_LOGO_LARGE: return drawLogo(300, 40, true);
    default: return QImage();
    }
}

QIcon ProgramIcon() {
    QIcon icon;
    for (int size : {16, 32, 48}) {
        QPixmap pm(size, size);
        // A new pixmap has undefined content, and the mark covers only the middle 70 percent of
        // the height, so the rest must be cleared first.
        pm.fill(Qt::transparent);
        QPainter p(&pm);
        drawMark(p, QRectF(0, size * 0.15, size, size * 0.7), kInk, kAccent);
        p.end();
        icon.addPixmap(pm);
    }
    return icon;
}

QVector<QColor> CreatePaletteFromDIB(int bitmapId) {
    const QImage img = LoadBitmapResource(bitmapId);
    QVector<QColor> palette;
    if (img.isNull()) return palette;
    const QVector<QRgb> table = img.colorTable();
    // The indexed logos yield their table. The 32-bit splash has none and gives an empty palette;
    // the second loop bound also keeps a count derived from the depth from reading past an empty
    // table.
    const int count = table.isEmpty() ? (img.depth() >= 24 ? 0 : 1 << img.depth()) : static_cast<int>(table.size());
    for (int k = 0; k < count && k < table.size(); ++k) palette.push_back(QColor(table[k]));
    return palette;
}

bool IsPaletteDevice(const QPainter&) { return false; }

void CDibBitmap::DrawTransparent(QPainter& painter, int x, int y, bool yIsTop, bool xIsLeft, int bitmapId,
                                 const QVector<QColor>& /*palette: true-colour devices need none*/, QColor mask) {
    const QImage img = LoadBitmapResource(bitmapId);
    if (img.isNull()) return;
    QPixmap pm = QPixmap::fromImage(img.convertToFormat(QImage::Format_RGB32));
    // Only exact matches become transparent. Pure white inside the film frame's holes drops out
    // along with the background, while blended edge pixels stay visible.
    pm.setMask(pm.createMaskFromColor(mask, Qt::MaskInColor));
    // With a flag cleared the coordinate is the far edge: x = 100 with a 90-pixel picture starts
    // at 10.
    const int left = xIsLeft ? x : x - pm.width();
    const int top = yIsTop ? y : y - pm.height();
    painter.drawPixmap(left, top, pm);
}

// ---------------------------------------------------------------- credits

CCreditsWnd::CCreditsWnd(QWidget* parent) : QWidget(parent) {
    m_strText = CreditsText();
    m_font = CreatePointFont(QStringLiteral("MS Sans Serif"), 80);
    // paintEvent fills the whole window itself, so Qt need not erase it before each scroll step,
    // which would flicker.
    setAttribute(Qt::WA_OpaquePaintEvent);
}

CCreditsWnd::~CCreditsWnd() { Stop(); }

QString CCreditsWnd::CreditsText() {
    return QStringLiteral(
        "Kestova\n"
        "MPEG1 Video, Audio, System and Video CD Encoder\n\n"
        "- Encoding Engine -\n"
        "Hierarchical motion search\n"
        "Model-based rate control\n"
        "Layer II audio coder\n"
        "System and Video CD multiplexer\n\n"
        "- Program -\n"
        "Main window and settings\n"
        "Batch processing\n"
        "Material readers\n\n"
        "- Pictures -\n"
        "Logos and splash drawn by the program\n\n"
        "Quillmark Mirthcraftwork\n\n"
        "Thank you for using this software.");
}

// An earlier timer is stopped first, otherwise two would drive the scroll at once. The offset is
// kept, so a restart goes on from the current position after the wait.
void CCreditsWnd::Start(unsigned initialWaitMs, unsigned intervalMs) {
    m_nInitialWait = initialWaitMs;
    m_nInterval = intervalMs;
    m_nWaitLeft = static_cast<int>(initialWaitMs);
    Stop();
    m_timerId = startTimer(static_cast<int>(intervalMs));
}

// A zero id means that no timer runs, which lets Start and the destructor call this at any time.
void CCreditsWnd::Stop() {
    if (m_timerId) killTimer(m_timerId);
    m_timerId = 0;
}

// Measures with the same width, font and flags that paintEvent draws with, so the wrap point
// matches the visible text. The result changes with the window's width, hence no stored value.
int CCreditsWnd::TextHeight() const {
    const QFontMetrics fm(m_font);
    return fm.boundingRect(QRect(0, 0, width(), 100000), Qt::AlignHCenter | Qt::TextWordWrap, m_strText).height();
}

// The wait counts down in timer intervals and scrolling begins once it is below zero. With 3000
// and 150 ms, twenty ticks bring it to 0 and the twenty-first moves the text by one pixel.
void CCreditsWnd::Tick() {
    m_nWaitLeft -= static_cast<int>(m_nInterval);
    if (m_nWaitLeft >= 0) return;
    ++m_nOffset;
    // The last line has now passed the top edge. The text returns to its first position and rests
    // there for the initial wait again.
    if (m_nOffset > TextHeight()) {
        m_nOffset = 0;
        m_nWaitLeft = static_cast<int>(m_nInitialWait);
    }
    update();
}

void CCreditsWnd::timerEvent(QTimerEvent* event) {
    if (event->timerId() == m_timerId) Tick();
    else QWidget::timerEvent(event);
}

void CCreditsWnd::paintEvent(QPaintEvent*) {
    QPainter p(this);
    p.fillRect(rect(), palette().color(QPalette::Button));
    p.setFont(m_font);
    p.setPen(palette().color(QPalette::ButtonText));
    p.drawText(QRect(0, -m_nOffset, width(), TextHeight()), Qt::AlignHCenter | Qt::TextWordWrap, m_strText);
}

// ---------------------------------------------------------------- About

CAboutDlg::CAboutDlg(QWidget* parent) : CDialog(32000, parent) {}
CAboutDlg::~CAboutDlg() = default;

void CAboutDlg::BuildTemplate() {
    SetCaption(LoadString(503) + QStringLiteral(" - About"));
    SetClientSizeDu(287, 263);
    // The empty statics 32001, 32002 and 32007 only reserve places for the two logos and the
    // credits; OnInitDialog looks them up by these ids.
    AddStatic(32001, QString(), 7, 7, 171, 27);
    AddStatic(32002, QString(), 12, 40, 66, 18);
    AddStatic(32009, QStringLiteral("VersionNo"), 200, 12, 80, 8);
    AddStatic(32008, QStringLiteral("MMX detected. "), 200, 26, 80, 8);
    AddStatic(-1, QStringLiteral("Copyright Quillmark Mirthcraftwork"), 7, 62, 273, 8);
    AddStatic(32007, QString(), 7, 76, 273, 152);
    AddButton(IDOK, QStringLiteral("OK"), 118, 241, 50, 14, true);
}

void CAboutDlg::DoDataExchange(CDataExchange& dx) { DDX_Text(dx, 32009, m_strVersion); }

bool CAboutDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // Yields a placeholder's rectangle in pixels and hides the control, so that just the content
    // put in its place is seen. A missing control gives an empty rectangle.
    auto take = [this](int id) {
        QWidget* w = GetDlgItem(id);
        const QRect r = w ? w->geometry() : QRect();
        if (w) w->hide();
        return r;
    };
    m_rectLogo1 = take(32002);
    m_palette = CreatePaletteFromDIB(IDB_LOGO_SMALL);
    m_rectLogo2 = take(32001);
    const QRect credits = take(32007);
    // The dialog is the parent and deletes the scroller with itself.
    m_credits = new CCreditsWnd(this);
    m_credits->setObjectName(QStringLiteral("credits9500"));
    m_credits->setGeometry(credits);
    m_credits->setAutoFillBackground(false);
    m_credits->show();
    m_credits->Start(3000, 150);
    if (!m_bMmx) EnableItem(32008, false);
    return true;
}

void CAboutDlg::paintEvent(QPaintEvent* event) {
    // The base class paints first, because the logos must lie on top of its background. White is
    // the colour the logos were filled with, so it serves as the mask.
    CDialog::paintEvent(event);
    QPainter p(this);
    CDibBitmap bitmap;
    bitmap.DrawTransparent(p, m_rectLogo1.left(), m_rectLogo1.top(), true, true, IDB_LOGO_SMALL, m_palette, Qt::white);
    bitmap.DrawTransparent(p, m_rectLogo2.left(), m_rectLogo2.top(), true, true, IDB_LOGO_LARGE, m_palette, Qt::white);
}

// ---------------------------------------------------------------- splash

CSplashDlg::CSplashDlg(QWidget* parent) : CDialog(9000, parent) {
    setWindowFlags(Qt::SplashScreen | Qt::FramelessWindowHint);
}

CSplashDlg::~CSplashDlg() {
    // Still set only if the dialog goes away before the timer has fired; OnTimer clears it.
    if (m_timer) KillTimer(m_timer);
}

void CSplashDlg::BuildTemplate() {
    SetClientSizeDu(267, 218);
    QLabel* picture = AddStatic(9001, QString(), 0, 0, 267, 218);
    picture->setObjectName(QStringLiteral("splashPicture"));
}

bool CSplashDlg::OnInitDialog() {
    const QImage img = LoadBitmapResource(IDB_SPLASH);
    auto* picture = Item<QLabel>(9001);
    picture->setPixmap(QPixmap::fromImage(img));
    // Dialog units turn into pixels by the font's size, so the window may miss the picture's 400 x
    // 300. Window and label are then set to the picture's size.
    if (size() != img.size()) {
        setFixedSize(img.size());
        picture->setGeometry(0, 0, img.width(), img.height());
    }
    // Runs after the resize, since the offset to the window's centre depends on its final size.
    if (QScreen* screen = QApplication::primaryScreen()) move(screen->geometry().center() - rect().center());
    m_timer = SetTimer(100, kShowMs);
    return true;
}

void CSplashDlg::OnTimer(unsigned id) {
    if (id != 100) return;
    // The timer would repeat, so it is stopped before the dialog ends. With OnOK and OnCancel
    // empty, this is the way the splash closes itself.
    KillTimer(100);
    m_timer = 0;
    EndDialog(1);
}

}  // namespace kv
