#include "windows/specialprocessingdlg.h"

#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/msgbox.h"
#include "windows/checkplayer.h"

#include <QApplication>
#include <QLabel>
#include <QLocale>
#include <QPainter>
#include <QPaintEvent>
#include <algorithm>

namespace kv {

namespace {

bool isCut(int index) { return index >= kSpCutTop && index <= kSpCutRight; }

int SpinId(int index) { return isCut(index) ? 50010 + (index - kSpCutTop) : 50024 + (index - kSpAddTop); }

int atoiString(int id) { return Atoi32(LoadString(id)); }

}  // namespace

PreviewLayout LoadPreviewLayout(bool japanese) {
    PreviewLayout l;
    l.sampleWidth = atoiString(57347);
    l.sampleHeight = atoiString(57348);
    l.input = QRect(atoiString(japanese ? 57364 : 57350), atoiString(japanese ? 57363 : 57349), atoiString(57351),
                    atoiString(57352));
    l.cropped = QRect(atoiString(japanese ? 57366 : 57354), atoiString(japanese ? 57365 : 57353), atoiString(57355),
                      atoiString(57356));
    l.output = QRect(atoiString(japanese ? 57368 : 57359), atoiString(japanese ? 57367 : 57358), atoiString(57360),
                     atoiString(57361));
    l.margin = atoiString(57357);
    return l;
}

QImage CSpecialProcessingDlg::SamplePicture() {
    // A small landscape: sky, sun, hills and a field.
    QImage img(160, 100, QImage::Format_RGB32);
    QPainter p(&img);
    QLinearGradient sky(0, 0, 0, 60);
    sky.setColorAt(0, QColor(70, 130, 210));
    sky.setColorAt(1, QColor(190, 220, 250));
    p.fillRect(0, 0, 160, 60, sky);
    p.setPen(Qt::NoPen);
    p.setBrush(QColor(255, 220, 90));
    p.drawEllipse(QPoint(120, 22), 11, 11);
    p.setBrush(QColor(70, 140, 70));
    p.drawEllipse(QRect(-40, 40, 130, 60));
    p.setBrush(QColor(50, 115, 60));
    p.drawEllipse(QRect(60, 45, 150, 55));
    p.fillRect(0, 72, 160, 28, QColor(120, 170, 70));
    p.setBrush(QColor(160, 60, 50));
    p.drawRect(28, 58, 22, 16);
    p.setBrush(QColor(110, 40, 40));
    p.drawPolygon(QPolygon({QPoint(25, 58), QPoint(39, 48), QPoint(53, 58)}));
    return img;
}

QImage CSpecialProcessingDlg::NoMaterialPicture() {
    // Colour bars: no material is set.
    QImage img(160, 100, QImage::Format_RGB32);
    QPainter p(&img);
    const QColor bars[] = {Qt::white, Qt::yellow, Qt::cyan, Qt::green, Qt::magenta, Qt::red, Qt::blue};
    for (int k = 0; k < 7; ++k) p.fillRect(k * 160 / 7, 0, (k + 1) * 160 / 7 - k * 160 / 7, 100, bars[k]);
    return img;
}

CSpecialProcessingDlg::CSpecialProcessingDlg(QWidget* parent) : CDialog(IDD_SPECIAL, parent) {}

int CSpecialProcessingDlg::EditId(int index) {
    return isCut(index) ? IDC_SP_CUT_TOP + (index - kSpCutTop) : IDC_SP_ADD_TOP + (index - kSpAddTop);
}

void CSpecialProcessingDlg::BuildTemplate() {
    SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Special Processing"));
    SetClientSizeDu(402, 270);
    AddCheck(IDC_SP_CROPPING, QStringLiteral("Enable Cropping"), 7, 7, 90, 10);
    AddCheck(IDC_SP_CUT, QStringLiteral("Cut Image :"), 14, 22, 70, 10);
    const char* edges[] = {"Top", "Bottom", "Left", "Right"};
    for (int k = 0; k < 4; ++k) {
        const int y = 35 + 15 * k;
        AddStatic(50001 + k, QString::fromLatin1(edges[k]), 26, y + 2, 26, 8);
        Add<CNumEdit>(IDC_SP_CUT_TOP + k, 54, y, 44, 12);
        Add<CSpinButtonCtrl>(50010 + k, 88, y, 10, 12);
    }
    AddCheck(IDC_SP_ADD, QStringLiteral("Add Black :"), 14, 98, 70, 10);
    for (int k = 0; k < 4; ++k) {
        const int y = 111 + 15 * k;
        AddStatic(50015 + k, QString::fromLatin1(edges[k]), 26, y + 2, 26, 8);
        Add<CNumEdit>(IDC_SP_ADD_TOP + k, 54, y, 44, 12);
        Add<CSpinButtonCtrl>(50024 + k, 88, y, 10, 12);
    }
    AddCheck(IDC_SP_AUTO, QStringLiteral("Add Automatically"), 26, 172, 90, 10);
    AddButton(IDC_SP_RESET, QStringLiteral("Reset"), 54, 186, 50, 14);

    AddStatic(IDC_SP_NOTE,
              QStringLiteral("Displayed image may not be true.\nConfirm by \"Check Encode\"."), 128, 8, 200, 18);
    AddStatic(50034, QStringLiteral("Input : "), 128, 36, 30, 8);
    AddStatic(IDC_SP_INPUT_SIZE, QString(), 160, 36, 70, 8);
    AddStatic(50030, QStringLiteral("Output : "), 275, 36, 32, 8);
    AddStatic(IDC_SP_OUTPUT_SIZE, QString(), 308, 36, 70, 8);
    AddStatic(IDC_SP_CROPPED_LABEL, QStringLiteral("Cropped : "), 128, 137, 36, 8);
    AddStatic(IDC_SP_CROPPED_SIZE, QString(), 166, 137, 70, 8);

    AddGroup(25100, QStringLiteral("Interlace"), 262, 146, 133, 46);
    AddRadio(IDC_SP_INTERLACE, QStringLiteral("None "), 270, 157, 110, 10, true);
    AddRadio(IDC_SP_ODD, QStringLiteral("Use Odd Fields "), 270, 167, 110, 10, false);
    AddRadio(IDC_SP_EVEN, QStringLiteral("Use Even Fields "), 270, 177, 110, 10, false);
    AddGroup(25110, QStringLiteral("Resize"), 262, 196, 133, 36);
    AddRadio(IDC_SP_RESIZE_HQ, QStringLiteral("High-Quality(Interpolation) "), 270, 207, 122, 10, true);
    AddRadio(IDC_SP_RESIZE_FAST, QStringLiteral("High-Speed(No Interpolation) "), 270, 218, 122, 10, false);

    AddButton(IDC_SP_CHECK_ENCODE, QStringLiteral("Check Encode"), 7, 250, 70, 14);
    AddButton(IDOK, QStringLiteral("OK"), 235, 250, 50, 14, true);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 290, 250, 50, 14);
    AddButton(ID_HELP, QStringLiteral("Help"), 345, 250, 50, 14);

    MapCommand(IDC_SP_CROPPING, BN_CLICKED, [this] { OnEnableCropping(); });
    MapCommand(IDC_SP_CUT, BN_CLICKED, [this] { OnCutImage(); });
    MapCommand(IDC_SP_ADD, BN_CLICKED, [this] { OnAddBlack(); });
    MapCommand(IDC_SP_AUTO, BN_CLICKED, [this] { OnAddAutomatically(); });
    MapCommand(IDC_SP_RESET, BN_CLICKED, [this] { OnReset(); });
    MapCommand(IDC_SP_CHECK_ENCODE, BN_CLICKED, [this] { OnCheckEncode(); });
    MapCommand(IDC_SP_ODD, BN_CLICKED, [] {});
    MapCommand(IDC_SP_EVEN, BN_CLICKED, [] {});
    for (int index : {kSpCutTop, kSpCutBottom, kSpCutLeft, kSpCutRight, kSpAddTop, kSpAddBottom, kSpAddLeft,
                      kSpAddRight}) {
        MapCommand(EditId(index), EN_CHANGE, [this, index] { OnChangeValue(index); });
        MapCommand(EditId(index), EN_KILLFOCUS, [this, index] { OnKillFocusValue(index); });
    }
}

void CSpecialProcessingDlg::DoDataExchange(CDataExchange& dx) {
    DDX_Radio(dx, IDC_SP_INTERLACE, m_nInterlace);
    DDX_Radio(dx, IDC_SP_RESIZE_HQ, m_nResize);
    if (dx.saving()) {
        int32_t v = static_cast<int32_t>(V(kSpCropping));
        DDX_Check(dx, IDC_SP_CROPPING, v);
        V(kSpCropping) = static_cast<uint32_t>(v);
        v = static_cast<int32_t>(V(kSpAuto));
        DDX_Check(dx, IDC_SP_AUTO, v);
        V(kSpAuto) = static_cast<uint32_t>(v);
    }
}

bool CSpecialProcessingDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    const uint32_t H = m_nMatHeight, W = m_nMatWidth;
    auto top = [](uint32_t v) { return v > 0 ? v - 1 : 0; };
    Edit(kSpCutTop)->SetRange(0, top(H));
    Edit(kSpCutBottom)->SetRange(0, top(H));
    Edit(kSpCutLeft)->SetRange(0, top(W));
    Edit(kSpCutRight)->SetRange(0, top(W));
    Edit(kSpAddTop)->SetRange(0, top(2 * H));
    Edit(kSpAddBottom)->SetRange(0, top(2 * H));
    Edit(kSpAddLeft)->SetRange(0, top(2 * W));
    Edit(kSpAddRight)->SetRange(0, top(2 * W));
    if (V(kSpAuto))
        for (int k = 0; k < 4; ++k) V(kSpAddTop + k) = V(kSpCutTop + k);
    for (int index = kSpCutTop; index <= kSpAddRight; ++index) {
        if (index == kSpAddOn) continue;
        auto* spin = Item<CSpinButtonCtrl>(SpinId(index));
        if (spin->GetBuddy() != Edit(index)) spin->SetBuddy(Edit(index), false, true);
        spin->SetAccel({{0, 1}, {2, 4}, {4, 10}});
    }
    SetSpinRanges();
    CheckDlgButton(IDC_SP_CROPPING, V(kSpCropping) ? 1 : 0);
    CheckDlgButton(IDC_SP_CUT, V(kSpCutOn) ? 1 : 0);
    CheckDlgButton(IDC_SP_ADD, V(kSpAddOn) ? 1 : 0);
    CheckDlgButton(IDC_SP_AUTO, V(kSpAuto) ? 1 : 0);
    for (int index = kSpCutTop; index <= kSpAddRight; ++index)
        if (index != kSpAddOn) SetValueText(index, V(index));
    LayoutPreview();
    EnableStates();
    return true;
}

void CSpecialProcessingDlg::SetValueText(int index, uint32_t value) {
    Edit(index)->setText(QString::number(value));
}

void CSpecialProcessingDlg::SetSpinRanges() {
    const int64_t H = m_nMatHeight, W = m_nMatWidth;
    auto set = [this](int index, int64_t upper) {
        Item<CSpinButtonCtrl>(SpinId(index))->SetRange(0, static_cast<int>(std::clamp<int64_t>(upper, 0, 32767)));
    };
    set(kSpCutTop, H - V(kSpCutBottom));
    set(kSpCutBottom, H - V(kSpCutTop));
    set(kSpCutLeft, W - V(kSpCutRight));
    set(kSpCutRight, W - V(kSpCutLeft));
    set(kSpAddTop, H - V(kSpAddBottom) + V(kSpCutTop) + V(kSpCutBottom));
    set(kSpAddBottom, H - V(kSpAddTop) + V(kSpCutTop) + V(kSpCutBottom));
    set(kSpAddLeft, W - V(kSpAddRight) + V(kSpCutLeft) + V(kSpCutRight));
    set(kSpAddRight, W - V(kSpAddLeft) + V(kSpCutLeft) + V(kSpCutRight));
}

void CSpecialProcessingDlg::EnableStates() {
    const bool crop = V(kSpCropping) != 0;
    EnableItem(IDC_SP_CUT, crop);
    EnableItem(IDC_SP_ADD, crop);
    if (!V(kSpCutOn)) {
        V(kSpAuto) = 0;
        CheckDlgButton(IDC_SP_AUTO, 0);
    }
    EnableRange(50001, 50013, crop && V(kSpCutOn));
    EnableItem(IDC_SP_AUTO, crop && V(kSpCutOn) && V(kSpAddOn));
    EnableRange(50015, 50027, crop && V(kSpAddOn) && !V(kSpAuto));
    EnableItem(IDC_SP_CROPPED_LABEL, crop);
    EnableItem(IDC_SP_CROPPED_SIZE, crop);
    UpdateSizes();
}

void CSpecialProcessingDlg::OnEnableCropping() {
    V(kSpCropping) = static_cast<uint32_t>(IsDlgButtonChecked(IDC_SP_CROPPING));
    EnableStates();
}

void CSpecialProcessingDlg::OnCutImage() {
    V(kSpCutOn) = static_cast<uint32_t>(IsDlgButtonChecked(IDC_SP_CUT));
    EnableStates();
}

void CSpecialProcessingDlg::OnAddBlack() {
    V(kSpAddOn) = static_cast<uint32_t>(IsDlgButtonChecked(IDC_SP_ADD));
    EnableStates();
}

void CSpecialProcessingDlg::OnAddAutomatically() {
    if (!IsDlgButtonChecked(IDC_SP_AUTO)) {
        V(kSpAuto) = 0;
    } else {
        V(kSpAuto) = 1;
        for (int k = 0; k < 4; ++k) {
            V(kSpAddTop + k) = V(kSpCutTop + k);
            SetValueText(kSpAddTop + k, V(kSpAddTop + k));
        }
        SetSpinRanges();
    }
    EnableStates();
}

void CSpecialProcessingDlg::OnReset() {
    for (int index = kSpCutTop; index <= kSpAddRight; ++index) {
        if (index == kSpAddOn) continue;
        V(index) = 0;
        SetValueText(index, 0);
    }
    SetSpinRanges();
    UpdateSizes();
}

void CSpecialProcessingDlg::OnChangeValue(int index) {
    // Only what the user types is checked, not the values set here.
    QWidget* edit = Edit(index);
    if (!edit || !edit->hasFocus()) return;
    if (isCut(index)) TakeCutValue(index);
    else TakeAddValue(index);
}

void CSpecialProcessingDlg::OnKillFocusValue(int index) {
    if (Edit(index)->text().isEmpty()) Edit(index)->setText(QStringLiteral("0"));
}

void CSpecialProcessingDlg::TakeCutValue(int index) {
    const uint32_t H = m_nMatHeight, W = m_nMatWidth;
    const uint32_t v = Edit(index)->GetValue();
    // The opposite edge of the same axis and its limit.
    const int other = index ^ 1;   // top <-> bottom, left <-> right
    const bool vertical = index == kSpCutTop || index == kSpCutBottom;
    const uint32_t size = vertical ? H : W;
    const uint64_t sum = uint64_t(v) + V(other);
    if (sum + 1 <= size) {
        V(index) = v;
    } else {
        static const int kStrings[] = {3640, 3641, 3642, 3643};
        const uint32_t o = V(other);
        const int32_t rest = int32_t(size) - int32_t(o);
        MessageBox(FormatString(kStrings[index - kSpCutTop], {int32_t(size), int32_t(o), rest}), QString(), MB_OK);
        V(index) = rest > 0 ? uint32_t(rest - 1) : 0;
        SetValueText(index, V(index));
        FocusAndSelectAll(EditId(index));
    }
    if (V(kSpAuto)) {
        const int add = index - kSpCutTop + kSpAddTop;
        V(add) = V(index);
        SetValueText(add, V(add));
    }
    SetSpinRanges();
    UpdateSizes();
}

void CSpecialProcessingDlg::TakeAddValue(int index) {
    const int64_t H = m_nMatHeight, W = m_nMatWidth;
    const int64_t c = V(kSpCutOn) ? 1 : 0;
    const uint32_t v = Edit(index)->GetValue();
    const int other = kSpAddTop + ((index - kSpAddTop) ^ 1);
    const bool vertical = index == kSpAddTop || index == kSpAddBottom;
    const int64_t cuts = vertical ? int64_t(V(kSpCutTop)) + V(kSpCutBottom) : int64_t(V(kSpCutLeft)) + V(kSpCutRight);
    const int64_t size = vertical ? H : W;
    if (int64_t(v) + V(other) <= c * cuts + size - 1) {
        V(index) = v;
    } else {
        const int64_t limit = c * cuts - int64_t(V(other)) + size;
        MessageBox(FormatString(3644, {int32_t(limit)}), QString(), MB_OK);
        V(index) = limit > 0 ? uint32_t(limit - 1) : 0;
        SetValueText(index, V(index));
        FocusAndSelectAll(EditId(index));
    }
    SetSpinRanges();
    UpdateSizes();
}

void CSpecialProcessingDlg::UpdateSizes() {
    int64_t w = m_nMatWidth, h = m_nMatHeight;
    if (V(kSpCropping) && V(kSpCutOn)) {
        w -= int64_t(V(kSpCutLeft)) + V(kSpCutRight);
        h -= int64_t(V(kSpCutTop)) + V(kSpCutBottom);
    }
    if (V(kSpCropping) && V(kSpAddOn)) {
        w += int64_t(V(kSpAddLeft)) + V(kSpAddRight);
        h += int64_t(V(kSpAddTop)) + V(kSpAddBottom);
    }
    auto sizeText = [](int64_t a, int64_t b) {
        return FormatText(QStringLiteral("%lu X %lu"), {uint32_t(a), uint32_t(b)});
    };
    if (m_bHasVideo) {
        SetDlgItemText(IDC_SP_INPUT_SIZE, sizeText(m_nMatWidth, m_nMatHeight));
        SetDlgItemText(IDC_SP_CROPPED_SIZE, sizeText(w, h));
    } else {
        SetDlgItemText(IDC_SP_INPUT_SIZE, LoadString(57362));
        SetDlgItemText(IDC_SP_CROPPED_SIZE, LoadString(57362));
    }
    SetDlgItemText(IDC_SP_OUTPUT_SIZE, sizeText(m_nOutWidth, m_nOutHeight));
    DrawPreview();
}

// ---------------------------------------------------------------- preview

void CSpecialProcessingDlg::LayoutPreview() {
    m_layout = LoadPreviewLayout(QLocale::system().language() == QLocale::Japanese);
    if (!m_bHasVideo) return;
    const int W = int(m_nMatWidth), H = int(m_nMatHeight);
    if (W > 0 && H > 0) {
        for (QRect* box : {&m_layout.input, &m_layout.cropped}) {
            if (W <= H) {
                const int bw = box->height() * W / H;
                box->moveLeft(box->left() + (box->width() - bw) / 2);
                box->setWidth(bw);
            } else {
                const int bh = box->width() * H / W;
                box->moveTop(box->top() + (box->height() - bh) / 2);
                box->setHeight(bh);
            }
        }
    }
    const int ow = int(m_nOutWidth), oh = int(m_nOutHeight);
    if (ow > 0 && oh > 0) {
        QRect& box = m_layout.output;
        if (double(ow) / oh <= 1.6) {
            const int bw = box.height() * ow / oh;
            box.moveLeft(box.left() + (box.width() - bw) / 2);
            box.setWidth(bw);
        } else {
            const int bh = box.width() * oh / ow;
            box.moveTop(box.top() + (box.height() - bh) / 2);
            box.setHeight(bh);
        }
    }
}

void CSpecialProcessingDlg::DrawPreview() {
    const QImage sample = SamplePicture();
    const int64_t W = std::max<uint32_t>(1, m_nMatWidth), H = std::max<uint32_t>(1, m_nMatHeight);
    const bool cut = V(kSpCropping) && V(kSpCutOn), add = V(kSpCropping) && V(kSpAddOn);
    const int64_t cl = cut ? V(kSpCutLeft) : 0, cr = cut ? V(kSpCutRight) : 0, ct = cut ? V(kSpCutTop) : 0,
                  cb = cut ? V(kSpCutBottom) : 0;
    const int64_t al = add ? V(kSpAddLeft) : 0, ar = add ? V(kSpAddRight) : 0, at = add ? V(kSpAddTop) : 0,
                  ab = add ? V(kSpAddBottom) : 0;

    // 1. The input box with the kept region framed and the cut strips hatched.
    {
        const int bw = m_layout.input.width(), bh = m_layout.input.height();
        m_input = QImage(std::max(1, bw), std::max(1, bh), QImage::Format_RGB32);
        QPainter p(&m_input);
        p.drawImage(QRect(0, 0, bw, bh), sample);
        const int l = int(bw * cl / W), t = int(bh * ct / H), r = int(bw * (W - cr) / W), b = int(bh * (H - cb) / H);
        if (cut) {
            const QBrush hatch(Qt::black, Qt::BDiagPattern);
            p.fillRect(QRect(QPoint(0, 0), QPoint(bw - 1, t - 1)), hatch);
            p.fillRect(QRect(QPoint(0, std::max(1, b + 1)), QPoint(bw - 1, bh - 1)), hatch);
            p.fillRect(QRect(QPoint(0, t), QPoint(l - 1, b)), hatch);
            p.fillRect(QRect(QPoint(r + 1, t), QPoint(bw - 1, b)), hatch);
        }
        p.setPen(Qt::black);
        p.setBrush(Qt::NoBrush);
        p.drawRect(QRect(QPoint(l, t), QPoint(std::max(l, r - 1), std::max(t, b - 1))));
    }
    // 2. The cropped box: the black canvas, the kept part of the sample in its place.
    {
        const int bw = m_layout.cropped.width(), bh = m_layout.cropped.height(), m = m_layout.margin;
        m_cropped = QImage(std::max(1, bw + 2 * m), std::max(1, bh + 2 * m), QImage::Format_RGB32);
        m_cropped.fill(palette().color(QPalette::Button));
        QPainter p(&m_cropped);
        p.fillRect(QRect(QPoint(int((cl - al) * bw / W + m), int((ct - at) * bh / H + m)),
                         QPoint(int((W - cr + ar) * bw / W + m) - 1, int((H - cb + ab) * bh / H + m) - 1)),
                   Qt::black);
        const QRect src(int(160 * cl / W), int(100 * ct / H), int(160 * (W - cl - cr) / W), int(100 * (H - ct - cb) / H));
        const QRect dst(int(bw * cl / W + m), int(bh * ct / H + m), int(bw * (W - cl - cr) / W),
                        int(bh * (H - ct - cb) / H));
        if (src.width() > 0 && src.height() > 0 && dst.width() > 0 && dst.height() > 0) p.drawImage(dst, sample, src);
        p.setPen(Qt::black);
        p.setBrush(Qt::NoBrush);
        p.drawRect(dst.adjusted(-1, -1, 0, 0));
    }
    // 3. The output box: the kept part with black bars for the added borders.
    {
        const int bw = m_layout.output.width(), bh = m_layout.output.height();
        m_output = QImage(std::max(1, bw), std::max(1, bh), QImage::Format_RGB32);
        m_output.fill(Qt::black);
        QPainter p(&m_output);
        if (m_bHasVideo) {
            const int64_t TW = std::max<int64_t>(1, W - cl - cr + al + ar), TH = std::max<int64_t>(1, H - ct - cb + at + ab);
            const QRect dst(int(bw * al / TW), int(bh * at / TH), int(bw - bw * (al + ar) / TW), int(bh - bh * (at + ab) / TH));
            const QRect src(int(160 * cl / W), int(100 * ct / H), int(160 * (W - cl - cr) / W), int(100 * (H - ct - cb) / H));
            if (src.width() > 0 && src.height() > 0 && dst.width() > 0 && dst.height() > 0) p.drawImage(dst, sample, src);
        } else {
            p.drawImage(QRect(0, 0, bw, bh), NoMaterialPicture());
        }
    }
    update();
}

void CSpecialProcessingDlg::paintEvent(QPaintEvent* event) {
    CDialog::paintEvent(event);
    QPainter p(this);
    p.drawImage(m_layout.input.topLeft(), m_input);
    p.drawImage(m_layout.cropped.topLeft() - QPoint(m_layout.margin, m_layout.margin), m_cropped);
    p.drawImage(m_layout.output.topLeft(), m_output);
    p.setPen(Qt::black);
    p.setBrush(Qt::NoBrush);
    p.drawRect(m_layout.output.adjusted(-1, -1, 0, 0));
}

// ---------------------------------------------------------------- check encode

#ifdef KV_HAVE_ENCODING_DLG
void CSpecialProcessingDlg::FillCheckJob(EncodeJob& job) const {
    job.batchMode = 0;
    job.projectName.clear();
    job.batchTotal = job.batchIndex = 0;
    job.merge = 0;
    job.outputPath = m_strTestFile.toStdString();
    job.outputType = kTypeMpeg1Video;
    job.videoCd = 0;
    const CheckRange range = MakeCheckRange(m_nStartFrame, m_nVideoFrames, m_nVideoRate);
    job.startFrame = range.first;
    job.endFrame = range.last;
    job.videoPath = m_strVideoPath.toStdString();
    job.width = m_nOutWidth;
    job.height = m_nOutHeight;
    job.legacyCropMode = 0;
    job.legacyLeft = job.legacyTop = job.legacyRight = job.legacyBottom = 0;
    job.legacyHeadNoiseLines = 0;
    for (int k = 0; k < 12; ++k) job.special[k] = m_special[k];
    job.interlace = m_nInterlace;
    job.resize = m_nResize;
    job.videoKbps = static_cast<uint32_t>(m_nVideoKbps);
    const int32_t rate = FrameRateIndexToValue(m_nFrameRateIndex, m_nType);
    job.frameRateIndex = FrameRateValueToIndex(rate);
    const CheckEncodeAdvanced& a = m_advanced;
    job.quantMatrix = a.quantMatrix;
    job.gopSize = uint32_t(a.gopSize);
    job.gopN = uint32_t(a.gopN);
    job.gopM = uint32_t(a.gopM);
    job.vbvKB = uint32_t(a.vbvKB);
    job.secondVbvKB = uint32_t(a.secondVbvKB);
    job.motionAccuracy = a.motionAccuracy;
    job.pelAspect = a.pelAspect;
    job.noiseReduction = a.noiseReduction;
    job.filterType = a.filterType;
    job.filterLevel = a.filterLevel;
    job.colourTone = a.colourTone;
    job.rateConversionSync = int32_t(m_nVideoRate) == rate ? 0 : a.rateConversionSync;
    job.forcedIntra.clear();
    job.colourControl = 0;
    job.preset = ColorPreset{};
    job.preset.red = job.preset.green = job.preset.blue = 100;
    job.audioPadding = m_bAudioPadding;
    job.audioPath.clear();
    job.sampleRateIndex = job.channelIndex = job.audioBitrateIndex = 0;
}
#endif

void CSpecialProcessingDlg::OnCheckEncode() {
    if (GetCheckPlayerCount() >= kMaxCheckPlayers) {
        MessageBox(FormatString(57345, {int32_t(kMaxCheckPlayers)}), QString(), MB_OK);
        return;
    }
    UpdateData(true);
    if (!m_bHasVideo || m_strVideoPath.isEmpty()) {
        MessageBox(LoadString(3122), QString(), MB_OK | MB_ICONEXCLAMATION);
        return;
    }
    m_strTestFile = MakeUniqueTempName(QStringLiteral("Crop"));
    m_strSuggestedName = DirectoryOf(m_strVideoPath) + QStringLiteral("CropCheck.m1v");
#ifdef KV_HAVE_ENCODING_DLG
    CEncodingDlg dlg(nullptr);
    FillCheckJob(dlg.Job());
    RunCheckEncodeAndPlay(this, dlg, m_strTestFile, &m_strSuggestedName);
#endif
}

}  // namespace kv
