// The dialogs' own controls: an unsigned number edit with a range, a signed
// number edit, a combo box that fills itself from string-table ranges and a
// push button that tells its dialog when it loses the focus.
#pragma once
#include "platform/controls.h"

#include <QLineEdit>
#include <QPushButton>
#include <cstdint>
#include <vector>

namespace kv {

// Accepts only the digits (typed or pasted); shows and reads one unsigned
// value within its range.
class CNumEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CNumEdit(QWidget* parent = nullptr);
    void SetRange(uint32_t minimum, uint32_t maximum);
    void GetRange(uint32_t* minimum, uint32_t* maximum) const;
    // Shows the value ("%lu") when it lies in the range and is not
    // 4294967295; otherwise empties the text.
    void SetValue(uint32_t value);
    // The text read like a 32-bit atol (saturating at 2147483647); the
    // minimum when the text is empty.
    uint32_t GetValue() const;

private:
    uint32_t min_ = 0;
    uint32_t max_ = 0;
};

// Accepts the digits and "-"; the owner reads and checks the text.
class CSignedNumEdit : public QLineEdit {
    Q_OBJECT
public:
    explicit CSignedNumEdit(QWidget* parent = nullptr);
};

// A combo box filled from string-table ranges: each string reads
// "label,value"; the label is the item text, the number after the first
// comma the item data.
class CTableComboBox : public CComboBox {
    Q_OBJECT
public:
    struct Entry {
        int32_t key;
        int32_t firstId;
        int32_t lastId;
    };
    explicit CTableComboBox(QWidget* parent = nullptr);
    void SetTable(const std::vector<Entry>& entries);
    // Remembers the key; when the table has it, refills the list from its
    // strings and selects index (clamped to the last item; -1 selects
    // nothing). An unknown key leaves the list as it was.
    void Fill(int32_t key, int32_t index);
    int32_t Key() const { return key_; }
    int32_t EntryCount() const { return static_cast<int32_t>(table_.size()); }

private:
    std::vector<Entry> table_;
    int32_t key_ = -1;
};

// After losing the focus, notifies its dialog with NM_KILLFOCUS.
class CNotifyButton : public QPushButton {
    Q_OBJECT
public:
    explicit CNotifyButton(QWidget* parent = nullptr);
    explicit CNotifyButton(const QString& text, QWidget* parent = nullptr);
    // Gives any button (a check box, say) the same notification.
    static void Attach(QAbstractButton* button);

protected:
    void focusOutEvent(QFocusEvent* event) override;
};


}  // namespace kv
