#include "platform/dialog.h"

#include "core/stringtable.h"
#include "platform/controls.h"
#include "platform/msgbox.h"

#include <QApplication>
#include <QCheckBox>
#include <QFontMetrics>
#include <QGroupBox>
#include <QLabel>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QPushButton>
#include <algorithm>
#include <tuple>
#include <QRadioButton>
#include <QSocketNotifier>
#include <QTimerEvent>

#include <cerrno>
#include <sys/eventfd.h>
#include <unistd.h>

namespace kv {

// ---------------------------------------------------------------- exchange

void CDataExchange::Fail(int id) {
    failed_ = true;
    dialog_->FocusAndSelectAll(id);
}

void DDX_Check(CDataExchange& dx, int id, int32_t& value) {
    auto* box = qobject_cast<QAbstractButton*>(dx.dialog()->GetDlgItem(id));
    if (!box) return;
    auto* check = qobject_cast<QCheckBox*>(box);
    if (dx.saving()) {
        if (check && check->checkState() == Qt::PartiallyChecked) value = 2;
        else value = box->isChecked() ? 1 : 0;
    } else if (check && value == 2 && check->isTristate()) {
        check->setCheckState(Qt::PartiallyChecked);
    } else {
        box->setChecked(value == 1);
    }
}

void DDX_Radio(CDataExchange& dx, int firstId, int32_t& value) {
    const std::vector<QRadioButton*> group = dx.dialog()->radioGroup(firstId);
    if (dx.saving()) {
        value = -1;
        for (size_t k = 0; k < group.size(); ++k)
            if (group[k]->isChecked()) value = static_cast<int32_t>(k);
    } else {
        for (size_t k = 0; k < group.size(); ++k) group[k]->setChecked(static_cast<int32_t>(k) == value);
    }
}

namespace {

QString widgetText(const QWidget* w) {
    if (auto* e = qobject_cast<const QLineEdit*>(w)) return e->text();
    if (auto* t = qobject_cast<const QPlainTextEdit*>(w)) return t->toPlainText();
    if (auto* c = qobject_cast<const QComboBox*>(w)) return c->currentText();
    if (auto* b = qobject_cast<const QAbstractButton*>(w)) return b->text();
    if (auto* l = qobject_cast<const QLabel*>(w)) return l->text();
    if (auto* g = qobject_cast<const QGroupBox*>(w)) return g->title();
    return w ? w->windowTitle() : QString();
}

void setWidgetText(QWidget* w, const QString& text) {
    if (auto* e = qobject_cast<QLineEdit*>(w)) e->setText(text);
    else if (auto* t = qobject_cast<QPlainTextEdit*>(w)) t->setPlainText(text);
    else if (auto* c = qobject_cast<CComboBox*>(w)) c->SetWindowText(text);
    else if (auto* b = qobject_cast<QAbstractButton*>(w)) b->setText(text);
    else if (auto* l = qobject_cast<QLabel*>(w)) l->setText(text);
    else if (auto* g = qobject_cast<QGroupBox*>(w)) g->setTitle(text);
}

}  // namespace

void DDX_Text(CDataExchange& dx, int id, QString& value) {
    QWidget* w = dx.dialog()->GetDlgItem(id);
    if (!w) return;
    if (dx.saving()) value = widgetText(w);
    else setWidgetText(w, value);
}

void DDX_Text(CDataExchange& dx, int id, int32_t& value) {
    QWidget* w = dx.dialog()->GetDlgItem(id);
    if (!w) return;
    if (dx.saving()) {
        bool ok = false;
        const int v = widgetText(w).trimmed().toInt(&ok);
        if (ok) value = v;
        else dx.Fail(id);
    } else {
        setWidgetText(w, QString::number(value));
    }
}

void DDX_Text(CDataExchange& dx, int id, uint32_t& value) {
    QWidget* w = dx.dialog()->GetDlgItem(id);
    if (!w) return;
    if (dx.saving()) {
        bool ok = false;
        const uint v = widgetText(w).trimmed().toUInt(&ok);
        if (ok) value = v;
        else dx.Fail(id);
    } else {
        setWidgetText(w, QString::number(value));
    }
}

void DDX_CBIndex(CDataExchange& dx, int id, int32_t& value) {
    auto* combo = qobject_cast<QComboBox*>(dx.dialog()->GetDlgItem(id));
    if (!combo) return;
    if (dx.saving()) value = combo->currentIndex();
    else combo->setCurrentIndex(value >= 0 && value < combo->count() ? value : -1);
}

// ---------------------------------------------------------------- dialog

CDialog::CDialog(int templateId, QWidget* parent) : QDialog(parent), templateId_(templateId) {
    setWindowFlags(Qt::Dialog | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowSystemMenuHint |
                   Qt::WindowCloseButtonHint);
    setSizeGripEnabled(false);
    const QFontMetrics fm(font());
    const int avg = fm.horizontalAdvance(QStringLiteral("ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz"));
    baseX_ = std::max(1, (avg / 26 + 1) / 2);
    baseY_ = std::max(1, fm.height());
    connect(qApp, &QApplication::focusChanged, this, &CDialog::onFocusChanged);
    wakeFd_ = eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd_ >= 0) {
        wakeNotifier_ = new QSocketNotifier(wakeFd_, QSocketNotifier::Read, this);
        connect(wakeNotifier_, &QSocketNotifier::activated, this, [this] { drainPosted(); });
    }
}

CDialog::~CDialog() {
    // The controls go after this object: their focus changes must not reach
    // a dialog that is half destroyed.
    disconnect(qApp, nullptr, this, nullptr);
    running_ = false;
    for (auto& [id, qtId] : timers_) killTimer(qtId);
    delete wakeNotifier_;
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void CDialog::SetClientSizeDu(int width, int height) {
    const QRect r = DuToPixels(0, 0, width, height);
    setFixedSize(r.width(), r.height());
}

void CDialog::AllowMinimize(bool allow) {
    setWindowFlag(Qt::WindowMinimizeButtonHint, allow);
}

QRect CDialog::DuToPixels(int x, int y, int w, int h) const {
    auto mx = [this](int v) { return (v * baseX_ + 2) / 4; };
    auto my = [this](int v) { return (v * baseY_ + 4) / 8; };
    return QRect(mx(x), my(y), mx(w), my(h));
}

QWidget* CDialog::AddControl(int id, QWidget* w, int x, int y, int width, int height) {
    w->setParent(this);
    // A drop-down's height in a template includes its list; the closed box
    // is one line high.
    if (qobject_cast<QComboBox*>(w)) height = std::min(height, 14);
    w->setGeometry(DuToPixels(x, y, width, height));
    if (id > 0) {
        controls_[id] = w;
        order_.push_back(id);
        wireControl(id, w);
    }
    return w;
}

QPushButton* CDialog::AddButton(int id, const QString& text, int x, int y, int w, int h, bool isDefault) {
    auto* b = new QPushButton(text);
    b->setAutoDefault(false);
    b->setDefault(isDefault);
    AddControl(id, b, x, y, w, h);
    return b;
}

QCheckBox* CDialog::AddCheck(int id, const QString& text, int x, int y, int w, int h) {
    auto* c = new QCheckBox(text);
    AddControl(id, c, x, y, w, h);
    return c;
}

QRadioButton* CDialog::AddRadio(int id, const QString& text, int x, int y, int w, int h, bool groupStart) {
    auto* r = new QRadioButton(text);
    r->setAutoExclusive(false);
    if (groupStart || lastRadioGroup_ == 0) lastRadioGroup_ = id;
    radioGroupHead_[id] = lastRadioGroup_;
    AddControl(id, r, x, y, w, h);
    connect(r, &QAbstractButton::clicked, this, [this, r] { radioClicked(r); });
    return r;
}

QLabel* CDialog::AddStatic(int id, const QString& text, int x, int y, int w, int h) {
    auto* l = new QLabel(text);
    l->setTextFormat(Qt::PlainText);
    l->setAlignment(Qt::AlignLeft | Qt::AlignTop);
    AddControl(id, l, x, y, w, h);
    return l;
}

QGroupBox* CDialog::AddGroup(int id, const QString& text, int x, int y, int w, int h) {
    auto* g = new QGroupBox(text);
    g->setFocusPolicy(Qt::NoFocus);
    AddControl(id, g, x, y, w, h);
    g->lower();
    return g;
}

QLineEdit* CDialog::AddEdit(int id, int x, int y, int w, int h, bool readOnly) {
    auto* e = new QLineEdit;
    e->setReadOnly(readOnly);
    AddControl(id, e, x, y, w, h);
    return e;
}

CComboBox* CDialog::AddCombo(int id, int x, int y, int w, int h, bool editable) {
    auto* c = new CComboBox;
    c->setEditable(editable);
    AddControl(id, c, x, y, w, h);
    return c;
}

CListBox* CDialog::AddList(int id, int x, int y, int w, int h, bool multiSelect) {
    auto* l = new CListBox;
    if (multiSelect) l->setSelectionMode(QAbstractItemView::ExtendedSelection);
    AddControl(id, l, x, y, w, h);
    return l;
}

void CDialog::wireControl(int id, QWidget* w) {
    // Every signal used here fires on the user's action only.
    if (auto* combo = qobject_cast<QComboBox*>(w)) {
        connect(combo, &QComboBox::activated, this, [this, id](int) { dispatch(id, Notify::SelChange); });
        if (auto* c = qobject_cast<CComboBox*>(w))
            connect(c, &CComboBox::dropDown, this, [this, id] { dispatch(id, Notify::DropDown); });
        if (QLineEdit* le = combo->lineEdit())
            connect(le, &QLineEdit::textEdited, this, [this, id] { dispatch(id, Notify::Change); });
    } else if (auto* button = qobject_cast<QAbstractButton*>(w)) {
        connect(button, &QAbstractButton::clicked, this, [this, id] { dispatch(id, Notify::Clicked); });
    } else if (auto* edit = qobject_cast<QLineEdit*>(w)) {
        connect(edit, &QLineEdit::textEdited, this, [this, id] { dispatch(id, Notify::Change); });
    } else if (auto* list = qobject_cast<QListWidget*>(w)) {
        connect(list, &QListWidget::itemDoubleClicked, this, [this, id] { dispatch(id, Notify::DblClk); });
        if (auto* box = qobject_cast<CListBox*>(w))
            connect(box, &CListBox::userSelectionChanged, this, [this, id] { dispatch(id, Notify::SelChange); });
    }
}

QWidget* CDialog::GetDlgItem(int id) const {
    auto it = controls_.find(id);
    return it == controls_.end() ? nullptr : it->second.data();
}

int CDialog::GetDlgCtrlID(const QWidget* w) const {
    for (const QWidget* p = w; p && p != this; p = p->parentWidget()) {
        for (const auto& [id, ctrl] : controls_)
            if (ctrl == p) return id;
    }
    return 0;
}

std::vector<int> CDialog::ControlIds() const { return order_; }

QString CDialog::GetDlgItemText(int id) const { return widgetText(GetDlgItem(id)); }

void CDialog::SetDlgItemText(int id, const QString& text) {
    if (QWidget* w = GetDlgItem(id)) setWidgetText(w, text);
}

int CDialog::IsDlgButtonChecked(int id) const {
    auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    if (!b) return 0;
    if (auto* c = qobject_cast<QCheckBox*>(b); c && c->checkState() == Qt::PartiallyChecked) return 2;
    return b->isChecked() ? 1 : 0;
}

void CDialog::CheckDlgButton(int id, int check) {
    auto* b = qobject_cast<QAbstractButton*>(GetDlgItem(id));
    if (!b) return;
    if (auto* c = qobject_cast<QCheckBox*>(b); c && check == 2) {
        c->setTristate(true);
        c->setCheckState(Qt::PartiallyChecked);
        return;
    }
    b->setChecked(check == 1);
}

void CDialog::CheckRadioButton(int firstId, int lastId, int checkId) {
    for (int id : order_)
        if (id >= firstId && id <= lastId)
            if (auto* r = qobject_cast<QRadioButton*>(GetDlgItem(id))) r->setChecked(id == checkId);
}

void CDialog::EnableItem(int id, bool enable) {
    if (QWidget* w = GetDlgItem(id)) w->setEnabled(enable);
}

void CDialog::EnableRange(int firstId, int lastId, bool enable) {
    for (const auto& [id, w] : controls_)
        if (id >= firstId && id <= lastId && w) w->setEnabled(enable);
}

void CDialog::ShowItem(int id, bool show) {
    if (QWidget* w = GetDlgItem(id)) w->setVisible(show);
}

bool CDialog::IsItemEnabled(int id) const {
    QWidget* w = GetDlgItem(id);
    return w && w->isEnabled();
}

void CDialog::GotoDlgCtrl(int id) {
    if (QWidget* w = GetDlgItem(id)) w->setFocus(Qt::OtherFocusReason);
}

void CDialog::FocusAndSelectAll(int id) {
    QWidget* w = GetDlgItem(id);
    if (!w) return;
    w->setFocus(Qt::OtherFocusReason);
    QLineEdit* edit = qobject_cast<QLineEdit*>(w);
    if (!edit)
        if (auto* combo = qobject_cast<QComboBox*>(w)) edit = combo->lineEdit();
    if (edit) {
        edit->selectAll();
        edit->setCursorPosition(edit->text().size());
        edit->selectAll();
    }
}

void CDialog::MapCommand(int id, Notify code, Handler handler) {
    commands_[{id, static_cast<int>(code)}] = std::move(handler);
}

void CDialog::MapMessage(unsigned message, MessageHandler handler) { messages_[message] = std::move(handler); }

void CDialog::SendNotify(int id, Notify code) {
    if (code != Notify::NmKillFocus && code != Notify::KillFocus) {
        dispatch(id, code);
        return;
    }
    // While the focus moves, the application already names the widget that
    // takes it.
    QPointer<QWidget> saved = focusGainer_;
    focusGainer_ = QApplication::focusWidget();
    dispatch(id, code);
    focusGainer_ = saved;
}

void CDialog::dispatch(int id, Notify code) {
    auto it = commands_.find({id, static_cast<int>(code)});
    if (it != commands_.end()) {
        Handler h = it->second;   // the handler may remap itself
        h();
        return;
    }
    if (code == Notify::Clicked && id == IDOK) OnOK();
    else if (code == Notify::Clicked && id == IDCANCEL) OnCancel();
}

void CDialog::radioClicked(QRadioButton* radio) {
    const int id = GetDlgCtrlID(radio);
    auto head = radioGroupHead_.find(id);
    if (head == radioGroupHead_.end()) return;
    for (QRadioButton* r : radioGroup(head->second)) r->setChecked(r == radio);
}

std::vector<QRadioButton*> CDialog::radioGroup(int firstId) const {
    std::vector<QRadioButton*> group;
    auto head = radioGroupHead_.find(firstId);
    if (head == radioGroupHead_.end()) return group;
    for (int id : order_) {
        auto it = radioGroupHead_.find(id);
        if (it != radioGroupHead_.end() && it->second == head->second)
            if (auto* r = qobject_cast<QRadioButton*>(GetDlgItem(id))) group.push_back(r);
    }
    return group;
}

void CDialog::onFocusChanged(QWidget* old, QWidget* now) {
    if (!old || !running_) return;
    const int lostId = GetDlgCtrlID(old);
    if (lostId == 0) return;
    QWidget* lost = GetDlgItem(lostId);
    // The list of a combo box is a popup window of its own: opening it does
    // not take the focus from the combo.
    for (QWidget* p = now; p; p = p->parentWidget())
        if (p == lost) return;
    if (GetDlgCtrlID(now) == lostId) return;
    QPointer<QWidget> saved = focusGainer_;
    focusGainer_ = now;
    dispatch(lostId, Notify::KillFocus);
    focusGainer_ = saved;
    if (now) {
        const int gainedId = GetDlgCtrlID(now);
        if (gainedId != 0) dispatch(gainedId, Notify::SetFocus);
    }
}

int CDialog::FocusGainerId() const { return focusGainer_ ? GetDlgCtrlID(focusGainer_) : 0; }

bool CDialog::FocusMovedToOwnControl() const { return FocusGainerId() != 0; }

int CDialog::MessageBox(const QString& text, const QString& caption, unsigned type) {
    return ShowMessageBox(this, text, caption.isNull() ? LoadString(503) : caption, type);
}

void CDialog::ensureBuilt() {
    if (built_) return;
    built_ = true;
    BuildTemplate();
}

void CDialog::fitButtons() {
    // A push button whose text would touch its edges in this font grows,
    // with every button of its column (same parent, left edge and width),
    // about the column's centre, into the free room beside the column: up
    // to the nearest control on either side, or near the parent's edge.
    constexpr int kPadding = 6, kGap = 4;
    std::map<std::tuple<QWidget*, int, int>, std::vector<QPushButton*>> columns;
    for (QPushButton* b : findChildren<QPushButton*>())
        if (b->window() == this && b->parentWidget())
            columns[{b->parentWidget(), b->x(), b->width()}].push_back(b);
    for (auto& [key, buttons] : columns) {
        const auto& [parent, left, width] = key;
        int needed = width;
        int top = INT32_MAX, bottom = INT32_MIN;
        for (QPushButton* b : buttons) {
            needed = std::max(needed, b->fontMetrics().horizontalAdvance(b->text()) + 2 * kPadding);
            top = std::min(top, b->y());
            bottom = std::max(bottom, b->geometry().bottom());
        }
        if (needed <= width) continue;
        int low = kGap, high = parent->width() - kGap;
        for (QWidget* other : parent->findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly)) {
            if (other->isWindow() || std::find(buttons.begin(), buttons.end(), other) != buttons.end()) continue;
            const QRect g = other->geometry();
            if (g.bottom() < top || g.top() > bottom) continue;
            if (g.right() < left) low = std::max(low, g.right() + 1 + kGap);
            else if (g.left() >= left + width) high = std::min(high, g.left() - kGap);
        }
        low = std::min(low, left);
        high = std::max(high, left + width);
        const int grown = std::min(needed, high - low);
        if (grown <= width) continue;
        const int x = std::clamp(left - (grown - width) / 2, low, high - grown);
        for (QPushButton* b : buttons) b->setGeometry(x, b->y(), grown, b->height());
    }
}

void CDialog::fitCaption() {
    if (windowFlags() & Qt::FramelessWindowHint) return;
    if (minimumWidth() != maximumWidth()) return;   // a window that can grow sizes itself
    // The window manager draws the caption in a bold face, beside its icon
    // and buttons; a window narrower than that cuts its caption.
    QFont bold = font();
    bold.setBold(true);
    if (bold.pixelSize() > 0) bold.setPixelSize(bold.pixelSize() * 5 / 4 + 1);
    else bold.setPointSizeF(bold.pointSizeF() * 1.25);
    const int needed = QFontMetrics(bold).horizontalAdvance(windowTitle()) + kCaptionFrameAllowance;
    const int extra = needed - width();
    if (extra <= 0) return;
    // The controls keep their places, centred in the wider window.
    for (QWidget* child : findChildren<QWidget*>(QString(), Qt::FindDirectChildrenOnly))
        if (!child->isWindow()) child->move(child->x() + extra / 2, child->y());
    setFixedWidth(needed);
}

int CDialog::DoModal() {
    ensureBuilt();
    running_ = true;
    ended_ = false;
    setResult(0);
    if (OnInitDialog()) {
        // The first control that takes the focus gets it, as in a template.
        for (int id : order_) {
            QWidget* w = GetDlgItem(id);
            if (w && w->isEnabled() && w->focusPolicy() != Qt::NoFocus && !w->isHidden()) {
                w->setFocus(Qt::OtherFocusReason);
                break;
            }
        }
    }
    int r = result();
    // Modal to the window that opened it, as a dialog box disables only its
    // owner: windows of their own (the check-encode players) stay usable
    // while it is open. A dialog without an owner blocks the whole program.
    if (!ended_) {
        fitButtons();
        fitCaption();
        setWindowModality(parentWidget() ? Qt::WindowModal : Qt::ApplicationModal);
        r = exec();
    }
    running_ = false;
    return r;
}

bool CDialog::Create() {
    ensureBuilt();
    running_ = true;
    ended_ = false;
    setModal(false);
    OnInitDialog();
    if (!ended_) {
        fitButtons();
        fitCaption();
        show();
    }
    return true;
}

void CDialog::EndDialog(int result) {
    ended_ = true;
    done(result);
}

void CDialog::DestroyWindow() {
    if (destroyed_) return;
    destroyed_ = true;
    for (auto& [id, qtId] : timers_) killTimer(qtId);
    timers_.clear();
    running_ = false;
    hide();
    PostNcDestroy();
}

bool CDialog::UpdateData(bool save) {
    CDataExchange dx(this, save);
    DoDataExchange(dx);
    return !dx.failed();
}

bool CDialog::OnInitDialog() {
    UpdateData(false);
    return true;
}

void CDialog::DoDataExchange(CDataExchange&) {}

void CDialog::OnOK() {
    if (UpdateData(true)) EndDialog(IDOK);
}

void CDialog::OnCancel() { EndDialog(IDCANCEL); }

void CDialog::OnTimer(unsigned) {}

void CDialog::OnMessage(unsigned, uintptr_t, intptr_t) {}

void CDialog::accept() { OnOK(); }

void CDialog::reject() { OnCancel(); }

unsigned CDialog::SetTimer(unsigned id, unsigned milliseconds) {
    if (id == 0) return 0;
    KillTimer(id);
    const int qtId = startTimer(static_cast<int>(std::min<unsigned>(milliseconds, 0x7fffffff)));
    if (qtId == 0) return 0;
    timers_[id] = qtId;
    return id;
}

bool CDialog::KillTimer(unsigned id) {
    auto it = timers_.find(id);
    if (it == timers_.end()) return false;
    killTimer(it->second);
    timers_.erase(it);
    return true;
}

void CDialog::timerEvent(QTimerEvent* event) {
    for (const auto& [id, qtId] : timers_)
        if (qtId == event->timerId()) {
            OnTimer(id);
            return;
        }
    QDialog::timerEvent(event);
}

void CDialog::PostMessage(unsigned message, uintptr_t wParam, intptr_t lParam) {
    if (wakeFd_ < 0) {
        QMetaObject::invokeMethod(
            this, [this, message, wParam, lParam] { deliver(message, wParam, lParam); }, Qt::QueuedConnection);
        return;
    }
    {
        std::lock_guard<std::mutex> lock(postLock_);
        posted_.push_back(Posted{message, wParam, lParam});
    }
    const uint64_t one = 1;
    while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
    }
}

void CDialog::drainPosted() {
    uint64_t count = 0;
    while (::read(wakeFd_, &count, sizeof count) < 0 && errno == EINTR) {
    }
    for (;;) {
        Posted p;
        {
            std::lock_guard<std::mutex> lock(postLock_);
            if (posted_.empty()) return;
            p = posted_.front();
            posted_.pop_front();
        }
        deliver(p.message, p.wParam, p.lParam);
    }
}

void CDialog::deliver(unsigned message, uintptr_t wParam, intptr_t lParam) {
    auto it = messages_.find(message);
    if (it != messages_.end()) {
        MessageHandler h = it->second;
        h(wParam, lParam);
    } else {
        OnMessage(message, wParam, lParam);
    }
}

}  // namespace kv
