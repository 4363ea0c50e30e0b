#include "windows/projectlistbox.h"

#include "core/material_source.h"
#include "core/project_file.h"
#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/appstyle.h"
#include "windows/summary.h"

#include <QApplication>
#include <QFontMetrics>
#include <QMouseEvent>
#include <QPainter>
#include <QPointer>
#include <QScreen>
#include <QAbstractTextDocumentLayout>
#include <QToolTip>
#include <algorithm>

namespace kv {

namespace {

// Entry base + index of a list of count texts; an index outside the list
// gives an empty text rather than a neighbouring entry.
QString listText(int base, int count, uint32_t index) {
    return index < static_cast<uint32_t>(count) ? LoadString(base + static_cast<int>(index)) : QString();
}

bool videoType(uint32_t t) { return t == 0 || (t >= 2 && t <= 4); }
bool audioType(uint32_t t) { return t >= 1 && t <= 4; }

QString pathText(const char* p) { return QString::fromLocal8Bit(p, static_cast<int>(strnlen(p, 260))); }

QString materialSection(const ProjectRecord& r) {
    const uint32_t t = r.general.output_type;
    QString s = LoadString(4052);
    if (videoType(t)) s += FormatString(4053, {pathText(r.video_path)});
    if (audioType(t)) s += FormatString(4054, {pathText(r.audio_path)});
    return s;
}

QString generalSection(const ProjectRecord& r) {
    const ProjectGeneral& g = r.general;
    const uint32_t t = g.output_type;
    const int32_t type = static_cast<int32_t>(t);
    const uint32_t videoRate = t == 1 ? 0 : g.video_kbps;
    const int32_t audioRate = GetAudioBitrate(type, static_cast<int32_t>(g.audio_bitrate_index)) / 1000;
    static const uint32_t rates[] = {32000, 44100, 48000};
    const uint32_t sampleRate = audioType(t) && g.sample_rate_index < 3 ? rates[g.sample_rate_index] : 0;
    const uint32_t channels = audioType(t) && g.channel_index < 2 ? g.channel_index + 1 : 0;

    QString s = LoadString(4056);
    s += FormatString(4055, {pathText(r.output_path)});
    s += FormatString(4057, {listText(4058, 5, t)});
    if (t == 1) s += LoadString(4501);
    else s += FormatString(4500, {g.start_frame, g.end_frame});
    s += FormatString(4502, {static_cast<uint32_t>(audioRate) + videoRate});
    if (videoType(t)) {
        s += LoadString(4066);
        s += FormatString(4067, {videoRate});
        s += FormatString(4069, {g.output_width, g.output_height});
        s += FormatString(4068, {FrameRateText(static_cast<int32_t>(g.frame_rate_index), type)});
    }
    if (audioType(t)) {
        s += LoadString(4070);
        s += FormatString(4071, {audioRate});
        s += FormatString(4072, {sampleRate});
        s += FormatString(4503, {FormatText(QStringLiteral("%u"), {channels})});
    }
    return s;
}

QString specialSection(const ProjectRecord& r) {
    if (!videoType(r.general.output_type)) return QString();
    const SpecialProcessing& p = r.special;
    QString s = LoadString(4134) + LoadString(4135);
    QString options;
    if (!p.cropping_on) options = LoadString(4137);
    else if (p.black_on && p.cut_on) options = LoadString(4138) + LoadString(4160) + LoadString(4139);
    else if (p.black_on) options = LoadString(4138);
    else if (p.cut_on) options = LoadString(4139);
    s += FormatString(4504, {options});
    if (p.cropping_on && p.black_on)
        s += FormatString(4161, {p.black_top, p.black_bottom, p.black_left, p.black_right});
    if (p.cropping_on && p.cut_on) s += FormatString(4162, {p.cut_top, p.cut_bottom, p.cut_left, p.cut_right});
    s += LoadString(4142);
    s += FormatString(4505, {listText(4144, 3, r.interlace_mode)});
    s += LoadString(4147);
    s += FormatString(4506, {listText(4149, 2, r.resize_mode)});
    return s;
}

QString advancedSection(const ProjectRecord& r) {
    const uint32_t t = r.general.output_type;
    if (!videoType(t)) return QString();
    const ProjectAdvanced& a = r.advanced;
    QString s = LoadString(4074) + LoadString(4075);
    s += FormatString(4507, {listText(4077, 3, a.qmatrix)});
    QString gop;
    if (a.gop_preset == 9)
        gop = FormatString(4090, {MakeGopPattern(static_cast<int32_t>(a.gop_size), static_cast<int32_t>(a.gop_n),
                                                 static_cast<int32_t>(a.gop_m))});
    else gop = listText(4081, 9, a.gop_preset);
    s += FormatString(4508, {gop, a.gop_size, a.gop_n, a.gop_m});
    s += FormatString(4509, {FormatString(a.vbv_manual ? 4093 : 4092, {a.vbv_size_kb})});
    s += FormatString(4094, {listText(4095, 2, a.motion_accuracy)});
    s += FormatString(4097, {listText(4098, 5, a.pel_aspect)});
    s += FormatString(4155, {LoadString(r.audio_padding ? 4156 : 4157)});
    s += FormatString(4510, {LoadString(a.add_intra_frame && r.forced_intra_count > 0 ? 4104 : 4105)});
    s += LoadString(4106);
    s += FormatString(4511, {listText(4108, 4, a.noise_reduction)});
    QString filter = listText(4113, 3, a.filter_type);
    filter += a.filter_type == 0 ? LoadString(4116) : listText(4117, 5, a.filter_level);
    s += FormatString(4112, {filter});
    s += FormatString(4122, {listText(4123, 2, a.color_tone)});
    s += LoadString(4158);
    if (r.color_control)
        s += FormatString(4159, {r.preset.red - 100, r.preset.green - 100, r.preset.blue - 100});
    else s += FormatString(4159, {0, 0, 0});
    if (t == 0) {
        const int32_t outputRate = FrameRateIndexToValue(static_cast<int32_t>(r.general.frame_rate_index), 0);
        MaterialVideoInfo info{};
        const std::string video(r.video_path, strnlen(r.video_path, 260));
        const bool probed = ProbeVideoFile(video, &info) != 0;
        if (!probed || static_cast<int32_t>(info.frameRate) != outputRate) {
            s += LoadString(4125);
            s += FormatString(4126, {listText(4127, 2, a.rate_sync)});
        }
    }
    return s;
}

CSummaryPopupDlg* g_currentPopup = nullptr;

}  // namespace

QString BuildProjectSummary(const QString& projectPath) {
    ProjectRecord record;
    const std::string path = projectPath.toLocal8Bit().toStdString();
    if (!ReadProjectFile(path, record, 0))
        return FormatString(record.version_tag == kProjectTagBad ? 3116 : 3112, {projectPath});
    return materialSection(record) + generalSection(record) + specialSection(record) + advancedSection(record);
}

QPoint ClampPopupPosition(int x, int y, const QSize& popup, const QSize& screen) {
    int nx = x + popup.width() > screen.width() ? screen.width() - popup.width() : x;
    int ny = y + popup.height() > screen.height() ? screen.height() - popup.height() : y;
    return QPoint(std::max(nx, 0), std::max(ny, 0));
}

// ---------------------------------------------------------------- list box

CProjectListBox::CProjectListBox(QWidget* parent) : CListBox(parent) {}

CProjectListBox::~CProjectListBox() = default;

void CProjectListBox::mousePressEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) {
        OnRButtonDown(event->position().toPoint());
        event->accept();   // the click neither selects nor changes the list
        return;
    }
    CListBox::mousePressEvent(event);
}

void CProjectListBox::OnRButtonDown(const QPoint& point) {
    const int index = ItemFromPoint(point);
    if (index < 0) return;
    const QString text = BuildSummary(GetText(index));
    const QPoint screen = viewport()->mapToGlobal(point);
    auto* popup = new CSummaryPopupDlg(nullptr);
    popup->ShowAt(screen.x(), screen.y(), text);
}

// ---------------------------------------------------------------- popup

CSummaryPopupDlg::CSummaryPopupDlg(QWidget* owner) : CDialog(IDD_SUMMARY_POPUP, owner) {
    setWindowFlags(Qt::ToolTip | Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint);
    setAttribute(Qt::WA_ShowWithoutActivating);
    if (g_currentPopup) g_currentPopup->OnRButtonUp();
    g_currentPopup = this;
    Create();
    hide();
}

CSummaryPopupDlg::~CSummaryPopupDlg() {
    if (g_currentPopup == this) g_currentPopup = nullptr;
}

CSummaryPopupDlg* CSummaryPopupDlg::Current() { return g_currentPopup; }

void CSummaryPopupDlg::BuildTemplate() {
    setStyleSheet(QString());
    setContentsMargins(0, 0, 0, 0);
}

bool CSummaryPopupDlg::OnInitDialog() {
    m_font = CreatePointFont(LoadString(4050), Atoi32(LoadString(4051)) * 10);
    return true;
}

void CSummaryPopupDlg::ShowAt(int screenX, int screenY, const QString& text) {
    grabMouse();
    m_strText = text;
    m_doc.setDocumentMargin(0);
    LayOutSummary(m_doc, text, m_font);
    const QSize measured = m_doc.size().toSize();
    const int w = measured.width();
    const int h = measured.height();
    m_rcText = QRect(2, 2, w, h);
    const QSize size(w + 8, h + 8);
    QSize screen(800, 600);
    if (QScreen* s = QGuiApplication::primaryScreen()) screen = s->geometry().size();
    const QPoint at = ClampPopupPosition(screenX, screenY, size, screen);
    setFixedSize(size);
    move(at);
    show();
    raise();
}

void CSummaryPopupDlg::paintEvent(QPaintEvent*) {
    QPainter p(this);
    const QPalette pal = QToolTip::palette();
    p.fillRect(rect(), pal.color(QPalette::ToolTipBase));
    p.setPen(pal.color(QPalette::ToolTipText).darker(150));
    p.drawRect(rect().adjusted(0, 0, -1, -1));
    QAbstractTextDocumentLayout::PaintContext context;
    context.palette.setColor(QPalette::Text, pal.color(QPalette::ToolTipText));
    context.clip = QRectF(0, 0, m_rcText.width(), m_rcText.height());
    p.translate(m_rcText.topLeft());
    m_doc.documentLayout()->draw(&p, context);
}

void CSummaryPopupDlg::mouseReleaseEvent(QMouseEvent* event) {
    if (event->button() == Qt::RightButton) OnRButtonUp();
}

void CSummaryPopupDlg::OnRButtonUp() {
    releaseMouse();
    if (g_currentPopup == this) g_currentPopup = nullptr;
    DestroyWindow();
}

void CSummaryPopupDlg::PostNcDestroy() { deleteLater(); }

}  // namespace kv
