#include "platform/controls.h"

#include <QEvent>
#include <QKeyEvent>
#include <QLineEdit>
#include <QToolButton>
#include <algorithm>

namespace kv {

// ---------------------------------------------------------------- combo

CComboBox::CComboBox(QWidget* parent) : QComboBox(parent) {
    setInsertPolicy(QComboBox::NoInsert);
    setSizeAdjustPolicy(QComboBox::AdjustToMinimumContentsLengthWithIcon);
}

int CComboBox::AddString(const QString& text) {
    addItem(text, QVariant(static_cast<int>(0)));
    return count() - 1;
}

int CComboBox::InsertString(int index, const QString& text) {
    if (index < 0 || index > count()) index = count();
    insertItem(index, text, QVariant(static_cast<int>(0)));
    return index;
}

void CComboBox::DeleteString(int index) {
    if (index >= 0 && index < count()) removeItem(index);
}

void CComboBox::ResetContent() {
    // Empties the list and, for an editable combo, its edit as well.
    clear();
    if (isEditable()) setEditText(QString());
}

void CComboBox::SetCurSel(int index) {
    setCurrentIndex(index >= 0 && index < count() ? index : -1);
}

int32_t CComboBox::GetItemData(int index) const {
    return index >= 0 && index < count() ? itemData(index).toInt() : -1;
}

void CComboBox::SetItemData(int index, int32_t data) {
    if (index >= 0 && index < count()) setItemData(index, QVariant(static_cast<int>(data)));
}

void CComboBox::SetWindowText(const QString& text) {
    if (isEditable()) setEditText(text);
    else SetCurSel(findText(text, Qt::MatchFixedString));
}

void CComboBox::showPopup() {
    emit dropDown();
    QComboBox::showPopup();
}

// ---------------------------------------------------------------- list

CListBox::CListBox(QWidget* parent) : QListWidget(parent) {
    setSelectionMode(QAbstractItemView::SingleSelection);
    connect(this, &QListWidget::itemSelectionChanged, this, [this] {
        if (quiet_ == 0) emit userSelectionChanged();
    });
}

int CListBox::AddString(const QString& text) {
    Quiet q(this);
    addItem(text);
    return count() - 1;
}

int CListBox::InsertString(int index, const QString& text) {
    Quiet q(this);
    if (index < 0 || index > count()) index = count();
    insertItem(index, text);
    return index;
}

void CListBox::DeleteString(int index) {
    Quiet q(this);
    if (index >= 0 && index < count()) delete takeItem(index);
}

QString CListBox::GetText(int index) const {
    const QListWidgetItem* it = item(index);
    return it ? it->text() : QString();
}

int32_t CListBox::GetItemData(int index) const {
    const QListWidgetItem* it = item(index);
    return it ? it->data(Qt::UserRole).toInt() : -1;
}

void CListBox::SetItemData(int index, int32_t data) {
    if (QListWidgetItem* it = item(index)) it->setData(Qt::UserRole, QVariant(static_cast<int>(data)));
}

int CListBox::GetCurSel() const { return currentRow(); }

void CListBox::SetCurSel(int index) {
    Quiet q(this);
    if (index < 0 || index >= count()) {
        clearSelection();
        setCurrentRow(-1);
    } else {
        setCurrentRow(index);
    }
}

void CListBox::SetSel(int index, bool select) {
    Quiet q(this);
    if (QListWidgetItem* it = item(index)) it->setSelected(select);
}

std::vector<int> CListBox::GetSelItems() const {
    std::vector<int> rows;
    for (int k = 0; k < count(); ++k)
        if (item(k)->isSelected()) rows.push_back(k);
    return rows;
}

int CListBox::ItemFromPoint(const QPoint& point) const {
    const QListWidgetItem* it = itemAt(point);
    return it ? row(it) : -1;
}

// ---------------------------------------------------------------- up-down

CSpinButtonCtrl::CSpinButtonCtrl(QWidget* parent) : QWidget(parent) {
    up_ = new QToolButton(this);
    down_ = new QToolButton(this);
    up_->setArrowType(Qt::UpArrow);
    down_->setArrowType(Qt::DownArrow);
    for (QToolButton* b : {up_, down_}) {
        b->setFocusPolicy(Qt::NoFocus);
        b->setAutoRaise(false);
    }
    setFocusPolicy(Qt::NoFocus);
    connect(up_, &QToolButton::pressed, this, [this] { press(+1); });
    connect(down_, &QToolButton::pressed, this, [this] { press(-1); });
    connect(up_, &QToolButton::released, this, [this] { release(); });
    connect(down_, &QToolButton::released, this, [this] { release(); });
    connect(&repeatTimer_, &QTimer::timeout, this, [this] { repeat(); });
    accel_ = {{0, 1}};
}

void CSpinButtonCtrl::SetBuddy(QLineEdit* buddy, bool alignRight, bool arrowKeys) {
    if (buddy_) buddy_->removeEventFilter(this);
    buddy_ = buddy;
    if (!buddy) return;
    if (arrowKeys) buddy->installEventFilter(this);
    if (alignRight && buddy->parentWidget() == parentWidget()) {
        const QRect r = buddy->geometry();
        const int w = std::max(10, r.height() * 3 / 4);
        buddy->setGeometry(r.x(), r.y(), std::max(1, r.width() - w), r.height());
        setGeometry(r.x() + r.width() - w, r.y(), w, r.height());
    }
}

void CSpinButtonCtrl::SetRange(int lower, int upper) {
    lower_ = std::clamp(lower, -32768, 32767);
    upper_ = std::clamp(upper, -32768, 32767);
}

void CSpinButtonCtrl::SetPos(int pos) {
    const int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    pos_ = std::clamp(pos, lo, hi);
    if (QLineEdit* b = buddy()) b->setText(QString::number(pos_));
}

int CSpinButtonCtrl::GetPos() const {
    const int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    if (QLineEdit* b = buddy()) {
        bool ok = false;
        const qlonglong v = b->text().trimmed().toLongLong(&ok);
        if (ok) return static_cast<int>(std::clamp<qlonglong>(v, lo, hi));
    }
    return std::clamp(pos_, lo, hi);
}

void CSpinButtonCtrl::SetAccel(const std::vector<Accel>& table) {
    accel_ = table;
    std::sort(accel_.begin(), accel_.end(), [](const Accel& a, const Accel& b) { return a.seconds < b.seconds; });
    if (accel_.empty()) accel_ = {{0, 1}};
}

int CSpinButtonCtrl::IncrementFor(qint64 heldMilliseconds) const {
    int inc = accel_.front().increment;
    for (const Accel& a : accel_)
        if (heldMilliseconds >= static_cast<qint64>(a.seconds) * 1000) inc = a.increment;
    return inc;
}

void CSpinButtonCtrl::Step(int direction, qint64 heldMilliseconds) {
    if (QLineEdit* b = buddy()) b->setFocus(Qt::MouseFocusReason);
    const int inc = IncrementFor(heldMilliseconds);
    const int sign = lower_ <= upper_ ? direction : -direction;
    const int lo = std::min(lower_, upper_), hi = std::max(lower_, upper_);
    const int before = GetPos();
    const int after = static_cast<int>(std::clamp<qlonglong>(static_cast<qlonglong>(before) + qlonglong(sign) * inc, lo, hi));
    pos_ = after;
    if (QLineEdit* b = buddy()) {
        const QString text = QString::number(after);
        if (b->text() != text) {
            b->setText(text);
            // The buddy's owner hears of the change as of a typed one.
            emit b->textEdited(text);
        }
    }
    if (after != before) emit positionChanged(after);
}

void CSpinButtonCtrl::press(int direction) {
    direction_ = direction;
    held_.start();
    Step(direction, 0);
    repeatTimer_.start(400);
}

void CSpinButtonCtrl::repeat() {
    if (direction_ == 0) return;
    repeatTimer_.setInterval(80);
    Step(direction_, held_.elapsed());
}

void CSpinButtonCtrl::release() {
    direction_ = 0;
    repeatTimer_.stop();
}

bool CSpinButtonCtrl::eventFilter(QObject* watched, QEvent* event) {
    if (watched == buddy_.data() && event->type() == QEvent::KeyPress) {
        auto* key = static_cast<QKeyEvent*>(event);
        if (key->key() == Qt::Key_Up || key->key() == Qt::Key_Down) {
            Step(key->key() == Qt::Key_Up ? +1 : -1, 0);
            return true;
        }
    }
    return QWidget::eventFilter(watched, event);
}

void CSpinButtonCtrl::resizeEvent(QResizeEvent*) {
    const int h = height() / 2;
    up_->setGeometry(0, 0, width(), h);
    down_->setGeometry(0, h, width(), height() - h);
}

}  // namespace kv
