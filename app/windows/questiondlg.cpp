#include "windows/questiondlg.h"

#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/appstyle.h"

#include <QApplication>
#include <QFontMetrics>
#include <QLabel>
#include <QPushButton>
#include <QStyle>
#include <algorithm>

namespace kv {

namespace {

// The table's line breaks as the label shows them.
QString DisplayText(const QString& text) {
    QString t = text;
    t.replace(QStringLiteral("\r\n"), QStringLiteral("\n"));
    t.replace(QLatin1Char('\r'), QLatin1Char('\n'));
    return t;
}

QWidget* OwnerOrActive(QWidget* owner) { return owner ? owner : QApplication::activeWindow(); }

}  // namespace

// ---------------------------------------------------------------- question box

CQuestionDlg::CQuestionDlg(QWidget* owner) : CDialog(IDD_QUESTION, OwnerOrActive(owner)) {}

CQuestionDlg::~CQuestionDlg() = default;

void CQuestionDlg::BuildTemplate() {
    SetCaption(LoadString(503));
    SetClientSizeDu(171, 63);
    auto* icon = AddStatic(IDC_QUESTION_ICON, QString(), 7, 7, 21, 23);
    icon->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    auto* text = AddStatic(IDC_QUESTION_TEXT, QStringLiteral("Message"), 32, 7, 132, 23);
    text->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    text->setWordWrap(true);
    AddButton(IDALLYES, QStringLiteral("All Yes"), 7, 41, 50, 14);
    AddButton(IDQYES, QStringLiteral("Yes"), 61, 41, 50, 14);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 115, 41, 50, 14);
    MapCommand(IDALLYES, BN_CLICKED, [this] { EndDialog(IDALLYES); });
    MapCommand(IDQYES, BN_CLICKED, [this] { EndDialog(IDQYES); });
}

int CQuestionDlg::Ask(const QString& message, const QString& caption, uint32_t style) {
    m_strMessage = message;
    m_strCaption = caption;
    m_nStyle = style;
    return DoModal();
}

bool CQuestionDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    SetCaption(m_strCaption);
    auto* text = Item<QLabel>(IDC_QUESTION_TEXT);
    auto* icon = Item<QLabel>(IDC_QUESTION_ICON);
    const QString shown = DisplayText(m_strMessage);
    text->setText(shown);

    // The icon by the style's icon bits.
    QStyle::StandardPixmap which = QStyle::SP_DesktopIcon;
    if (m_nStyle & 0x30) which = QStyle::SP_MessageBoxWarning;
    else if (m_nStyle & 0x40) which = QStyle::SP_MessageBoxInformation;
    QIcon ic = style()->standardIcon(which, nullptr, this);
    if (which == QStyle::SP_DesktopIcon && !QApplication::windowIcon().isNull()) ic = QApplication::windowIcon();
    icon->setPixmap(ic.pixmap(32, 32));

    // Default button: Cancel with the second-default bit, else Yes.
    const int def = (m_nStyle & 0x100) ? IDCANCEL : IDQYES;
    for (int id : {IDALLYES, IDQYES, IDCANCEL}) {
        auto* b = Item<QPushButton>(id);
        b->setAutoDefault(false);
        b->setDefault(id == def);
    }
    GotoDlgCtrl(def);

    // Measure the text: the widest line, then the whole text wrapped at
    // that width.
    QFont font = CreatePointFont(LoadString(4000), Atoi32(LoadString(4001)) * 10);
    text->setFont(font);
    QFontMetrics fm(font);
    int widest = 0;
    for (const QString& line : shown.split(QLatin1Char('\n')))
        if (!line.isEmpty()) widest = std::max(widest, fm.horizontalAdvance(line));
    const QRect all = fm.boundingRect(QRect(0, 0, std::max(widest, 1), 0), Qt::TextWordWrap | Qt::AlignLeft, shown);
    const QSize iconSize = icon->size();
    const int textW = all.width() + iconSize.width();
    const int textH = std::max(all.height(), iconSize.height());
    const int dw = std::max(0, textW - text->width());
    const int dh = std::max(0, textH - iconSize.height());

    text->resize(textW, textH);
    icon->move(icon->x(), icon->y() + dh / 2);
    for (int id : {IDALLYES, IDQYES, IDCANCEL}) {
        QWidget* b = GetDlgItem(id);
        b->move(b->x() + dw / 2, b->y() + dh);
    }
    const QSize size(width() + dw, height() + dh);
    setFixedSize(size);
    if (QWidget* p = parentWidget()) {
        const QRect pr = p->window()->frameGeometry();
        move(pr.left() + (pr.width() - size.width()) / 2, pr.top() + (pr.height() - size.height()) / 2);
    }
    return false;   // the default button has the focus
}

// ---------------------------------------------------------------- countdown

CShutdownDlg::CShutdownDlg(QWidget* owner) : CDialog(IDD_SHUTDOWN, owner) {}

CShutdownDlg::~CShutdownDlg() {
    if (m_nTimerId) KillTimer(m_nTimerId);
}

void CShutdownDlg::BuildTemplate() {
    SetCaption(LoadString(503));
    SetClientSizeDu(202, 75);
    AddStatic(IDC_SHUTDOWN_ICON, QString(), 7, 7, 20, 20)->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    AddStatic(IDC_SHUTDOWN_TEXT, QStringLiteral("%u sec remaining to shutdown your PC."), 34, 7, 160, 8);
    auto* hint = AddStatic(-1,
                           QStringLiteral("To shutdown immediately, Press \"OK\".\n"
                                          "To abort shutdow process, Press \"Cancel\"."),
                           34, 24, 160, 19);
    hint->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    AddButton(IDOK, QStringLiteral("OK"), 48, 53, 50, 14);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 102, 53, 50, 14, true);
}

bool CShutdownDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    Item<QLabel>(IDC_SHUTDOWN_ICON)
        ->setPixmap(style()->standardIcon(QStyle::SP_MessageBoxQuestion, nullptr, this).pixmap(32, 32));
    m_strTemplate = GetDlgItemText(IDC_SHUTDOWN_TEXT);
    m_nSecondsLeft = 30;
    ShowCount();
    m_nTimerId = SetTimer(kTimerId, 1000);
    return true;
}

void CShutdownDlg::ShowCount() {
    SetDlgItemText(IDC_SHUTDOWN_TEXT, FormatText(m_strTemplate, {m_nSecondsLeft}));
}

void CShutdownDlg::OnTimer(unsigned id) {
    if (id != kTimerId || m_nSecondsLeft == 0) return;
    --m_nSecondsLeft;
    if (m_nSecondsLeft == 0) {
        OnOK();
        return;
    }
    ShowCount();
}

void CShutdownDlg::done(int result) {
    if (m_nTimerId) {
        KillTimer(m_nTimerId);
        m_nTimerId = 0;
    }
    CDialog::done(result);
}

}  // namespace kv
