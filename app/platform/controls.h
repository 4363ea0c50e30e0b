// Standard controls with the operations the dialogs use: combo box, list box
// and an up-down control that drives a buddy edit.
#pragma once
#include <QComboBox>
#include <QElapsedTimer>
#include <QLineEdit>
#include <QListWidget>
#include <QPointer>
#include <QTimer>
#include <QWidget>
#include <cstdint>
#include <vector>

class QLineEdit;
class QToolButton;

namespace kv {

// A combo box whose items carry a 32-bit data word. activated() is the
// user's choice; dropDown() fires when the list opens.
class CComboBox : public QComboBox {
    Q_OBJECT
public:
    explicit CComboBox(QWidget* parent = nullptr);
    int AddString(const QString& text);            // index of the new item
    int InsertString(int index, const QString& text);
    void DeleteString(int index);
    void ResetContent();
    int GetCount() const { return count(); }
    int GetCurSel() const { return currentIndex(); }
    // -1 (or any index outside the list) selects nothing.
    void SetCurSel(int index);
    int32_t GetItemData(int index) const;
    void SetItemData(int index, int32_t data);
    QString GetLBText(int index) const { return itemText(index); }
    QString GetWindowText() const { return currentText(); }
    void SetWindowText(const QString& text);

    void showPopup() override;

signals:
    void dropDown();
};

// A list box whose items carry a 32-bit data word.
class CListBox : public QListWidget {
    Q_OBJECT
public:
    explicit CListBox(QWidget* parent = nullptr);
    int AddString(const QString& text);
    int InsertString(int index, const QString& text);   // -1 appends
    void DeleteString(int index);
    void ResetContent() {
        Quiet q(this);
        clear();
    }
    int GetCount() const { return count(); }
    QString GetText(int index) const;
    int32_t GetItemData(int index) const;
    void SetItemData(int index, int32_t data);
    int GetCurSel() const;
    void SetCurSel(int index);
    void SetSel(int index, bool select);
    std::vector<int> GetSelItems() const;          // ascending
    // The item at a point of the viewport, -1 when none.
    int ItemFromPoint(const QPoint& point) const;

signals:
    // The selection changed through the user (not through these functions).
    void userSelectionChanged();

private:
    int quiet_ = 0;   // inside a change made in code
    struct Quiet {
        CListBox* box;
        explicit Quiet(CListBox* b) : box(b) { ++box->quiet_; }
        ~Quiet() { --box->quiet_; }
    };
};

// An up-down control bound to an edit: its arrows (and the edit's arrow keys
// when asked) step the edit's integer text within a 16-bit range, faster the
// longer an arrow is held, and give the edit the focus.
class CSpinButtonCtrl : public QWidget {
    Q_OBJECT
public:
    struct Accel {
        unsigned seconds;    // held at least this long...
        int increment;       // ...steps by this much
    };
    explicit CSpinButtonCtrl(QWidget* parent = nullptr);

    // Binds the edit; alignRight puts the control at the edit's right edge,
    // taking its width from the edit.
    void SetBuddy(QLineEdit* buddy, bool alignRight = true, bool arrowKeys = false);
    QLineEdit* GetBuddy() const { return buddy(); }
    // Clamped into -32768..32767; a lower bound above the upper bound makes
    // the up arrow count down.
    void SetRange(int lower, int upper);
    void GetRange(int& lower, int& upper) const { lower = lower_; upper = upper_; }
    void SetPos(int pos);          // also writes the buddy's text
    int GetPos() const;            // the buddy's number, clamped into the range
    void SetAccel(const std::vector<Accel>& table);
    // The step for an arrow held for the given time.
    int IncrementFor(qint64 heldMilliseconds) const;
    // One step up (+1) or down (-1) after holding for the given time, as an
    // arrow press does.
    void Step(int direction, qint64 heldMilliseconds = 0);

    QToolButton* upButton() const { return up_; }
    QToolButton* downButton() const { return down_; }

signals:
    void positionChanged(int pos);

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;

private:
    void press(int direction);
    void release();
    void repeat();

    // Held as an object: the buddy may be destroyed before this control.
    QLineEdit* buddy() const { return qobject_cast<QLineEdit*>(buddy_.data()); }
    QPointer<QObject> buddy_;
    QToolButton* up_;
    QToolButton* down_;
    int lower_ = 0;
    int upper_ = 100;
    int pos_ = 0;
    std::vector<Accel> accel_;
    QTimer repeatTimer_;
    QElapsedTimer held_;
    int direction_ = 0;
};

}  // namespace kv
