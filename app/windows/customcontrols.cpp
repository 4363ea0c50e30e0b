#include "windows/customcontrols.h"

#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/dialog.h"

#include <QFocusEvent>
#include <QRegularExpression>
#include <QRegularExpressionValidator>

namespace kv {

namespace {

// The dialog a control belongs to: its nearest CDialog ancestor.
CDialog* owningDialog(QWidget* w) {
    for (QWidget* p = w ? w->parentWidget() : nullptr; p; p = p->parentWidget())
        if (auto* d = qobject_cast<CDialog*>(p)) return d;
    return nullptr;
}

// Lets through only texts made of the allowed characters, so that every
// character typed or pasted is checked on its own.
class CharacterFilter : public QValidator {
public:
    CharacterFilter(QString allowed, QObject* parent) : QValidator(parent), allowed_(std::move(allowed)) {}
    State validate(QString& input, int&) const override {
        for (QChar c : input)
            if (!allowed_.contains(c)) return Invalid;
        return Acceptable;
    }

private:
    QString allowed_;
};

void notifyKillFocus(QWidget* w) {
    if (CDialog* d = owningDialog(w))
        if (const int id = d->GetDlgCtrlID(w)) d->SendNotify(id, Notify::NmKillFocus);
}

class NotifyFilter : public QObject {
public:
    using QObject::QObject;
    bool eventFilter(QObject* watched, QEvent* event) override {
        if (event->type() == QEvent::FocusOut) {
            notifyKillFocus(static_cast<QWidget*>(watched));
        }
        return false;
    }
};

}  // namespace

// ---------------------------------------------------------------- CNumEdit

CNumEdit::CNumEdit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new CharacterFilter(QStringLiteral("0123456789"), this));
}

void CNumEdit::SetRange(uint32_t minimum, uint32_t maximum) {
    min_ = minimum;
    max_ = maximum;
}

void CNumEdit::GetRange(uint32_t* minimum, uint32_t* maximum) const {
    if (minimum) *minimum = min_;
    if (maximum) *maximum = max_;
}

void CNumEdit::SetValue(uint32_t value) {
    if (value >= min_ && value <= max_ && value != 4294967295u) setText(QString::number(value));
    else setText(QString());
}

uint32_t CNumEdit::GetValue() const {
    if (text().isEmpty()) return min_;
    return static_cast<uint32_t>(Atol32(text()));
}

// ---------------------------------------------------------------- CSignedNumEdit

CSignedNumEdit::CSignedNumEdit(QWidget* parent) : QLineEdit(parent) {
    setValidator(new CharacterFilter(QStringLiteral("0123456789-"), this));
}

// ---------------------------------------------------------------- CTableComboBox

CTableComboBox::CTableComboBox(QWidget* parent) : CComboBox(parent) {}

void CTableComboBox::SetTable(const std::vector<Entry>& entries) { table_ = entries; }

void CTableComboBox::Fill(int32_t key, int32_t index) {
    key_ = key;
    const Entry* entry = nullptr;
    for (const Entry& e : table_)
        if (e.key == key) {
            entry = &e;
            break;
        }
    if (!entry) return;
    ResetContent();
    if (entry->lastId >= entry->firstId && index > entry->lastId - entry->firstId) index = entry->lastId - entry->firstId;
    for (int32_t id = entry->firstId; id <= entry->lastId; ++id) {
        const QString text = LoadString(id);
        const int comma = text.indexOf(QLatin1Char(','));
        const QString label = comma < 0 ? text : text.left(comma);
        const int32_t value = comma < 0 ? 0 : Atol32(text.mid(comma + 1));
        SetItemData(AddString(label), value);
    }
    SetCurSel(index);
}

// ---------------------------------------------------------------- CNotifyButton

CNotifyButton::CNotifyButton(QWidget* parent) : CNotifyButton(QString(), parent) {}

CNotifyButton::CNotifyButton(const QString& text, QWidget* parent) : QPushButton(text, parent) {
    setAutoDefault(false);
}

void CNotifyButton::focusOutEvent(QFocusEvent* event) {
    QPushButton::focusOutEvent(event);
    notifyKillFocus(this);
}

void CNotifyButton::Attach(QAbstractButton* button) {
    if (button) button->installEventFilter(new NotifyFilter(button));
}

}  // namespace kv
