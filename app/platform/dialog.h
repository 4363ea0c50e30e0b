// The dialog layer: a dialog with numbered controls laid out in dialog units,
// a message map of control notifications, modal and modeless runs, data
// exchange, timers, messages posted from worker threads and a focus tracker.
#pragma once
#include "platform/winapi.h"

#include <QDialog>
#include <QPointer>
#include <QString>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <vector>

class QAbstractButton;
class QCheckBox;
class QGroupBox;
class QLabel;
class QLineEdit;
class QPushButton;
class QRadioButton;
class QSocketNotifier;

namespace kv {

class CDialog;
class CComboBox;
class CListBox;

// One data exchange pass: save (controls to members) or load.
class CDataExchange {
public:
    CDataExchange(CDialog* dialog, bool save) : dialog_(dialog), save_(save) {}
    CDialog* dialog() const { return dialog_; }
    bool saving() const { return save_; }
    bool failed() const { return failed_; }
    // Marks the pass as failed and puts the focus on the control, its text
    // selected.
    void Fail(int id);

private:
    CDialog* dialog_;
    bool save_;
    bool failed_ = false;
};

// Check box: 0 off, 1 on (2 for a third state).
void DDX_Check(CDataExchange& dx, int id, int32_t& value);
// Radio group that starts at firstId: index of the checked button, -1 none.
void DDX_Radio(CDataExchange& dx, int firstId, int32_t& value);
void DDX_Text(CDataExchange& dx, int id, QString& value);
// Signed and unsigned numbers as decimal text; text that is not a number
// fails the pass.
void DDX_Text(CDataExchange& dx, int id, int32_t& value);
void DDX_Text(CDataExchange& dx, int id, uint32_t& value);
// Combo box selection index, -1 none.
void DDX_CBIndex(CDataExchange& dx, int id, int32_t& value);

class CDialog : public QDialog {
    Q_OBJECT
public:
    explicit CDialog(int templateId, QWidget* parent = nullptr);
    ~CDialog() override;

    int TemplateId() const { return templateId_; }

    // --- Template: size and controls in dialog units ---
    // A fixed client size; no resizing, no maximise.
    void SetClientSizeDu(int width, int height);
    void SetCaption(const QString& caption) { setWindowTitle(caption); }
    // Adds a minimise box to the caption.
    void AllowMinimize(bool allow);
    QRect DuToPixels(int x, int y, int w, int h) const;
    int BaseUnitX() const { return baseX_; }
    int BaseUnitY() const { return baseY_; }

    // Registers w as control id (0 or -1: an unnumbered static) at the given
    // place; the dialog owns it.
    QWidget* AddControl(int id, QWidget* w, int x, int y, int width, int height);
    template <class T, class... Args>
    T* Add(int id, int x, int y, int width, int height, Args&&... args) {
        T* w = new T(std::forward<Args>(args)..., this);
        AddControl(id, w, x, y, width, height);
        return w;
    }
    QPushButton* AddButton(int id, const QString& text, int x, int y, int w, int h, bool isDefault = false);
    QCheckBox* AddCheck(int id, const QString& text, int x, int y, int w, int h);
    // groupStart begins a new radio group; later radios join it until the
    // next group start.
    QRadioButton* AddRadio(int id, const QString& text, int x, int y, int w, int h, bool groupStart);
    QLabel* AddStatic(int id, const QString& text, int x, int y, int w, int h);
    QGroupBox* AddGroup(int id, const QString& text, int x, int y, int w, int h);
    QLineEdit* AddEdit(int id, int x, int y, int w, int h, bool readOnly = false);
    CComboBox* AddCombo(int id, int x, int y, int w, int h, bool editable = false);
    CListBox* AddList(int id, int x, int y, int w, int h, bool multiSelect = false);

    // --- Controls by id ---
    QWidget* GetDlgItem(int id) const;
    template <class T>
    T* Item(int id) const { return qobject_cast<T*>(GetDlgItem(id)); }
    // The id of the control that w is or lies in; 0 when it is none of this
    // dialog's controls.
    int GetDlgCtrlID(const QWidget* w) const;
    std::vector<int> ControlIds() const;

    QString GetDlgItemText(int id) const;
    void SetDlgItemText(int id, const QString& text);
    int IsDlgButtonChecked(int id) const;
    void CheckDlgButton(int id, int check);
    // Checks checkId and clears every other radio of first..last.
    void CheckRadioButton(int firstId, int lastId, int checkId);
    void EnableItem(int id, bool enable);
    // Enables or disables every control whose id lies in first..last.
    void EnableRange(int firstId, int lastId, bool enable);
    void ShowItem(int id, bool show);
    bool IsItemEnabled(int id) const;
    void GotoDlgCtrl(int id);
    // Focus on the control, all of its text selected and the caret in view.
    void FocusAndSelectAll(int id);

    // --- Message map ---
    using Handler = std::function<void()>;
    // Calls handler when control id sends code. Buttons IDOK and IDCANCEL go
    // to OnOK and OnCancel unless mapped otherwise.
    void MapCommand(int id, Notify code, Handler handler);
    using MessageHandler = std::function<void(uintptr_t wParam, intptr_t lParam)>;
    void MapMessage(unsigned message, MessageHandler handler);
    // Delivers a notification of control id as if the control had sent it.
    void SendNotify(int id, Notify code);

    // --- Running ---
    // Builds the dialog, runs OnInitDialog and waits for EndDialog; the
    // result is EndDialog's value (IDCANCEL for Escape and the close box).
    int DoModal();
    // Builds the dialog modeless, runs OnInitDialog and shows it.
    bool Create();
    void EndDialog(int result);
    // Hides a modeless dialog for good and calls PostNcDestroy.
    void DestroyWindow();
    bool IsRunning() const { return running_; }

    // Controls to members (save) or members to controls; false when the
    // exchange failed.
    bool UpdateData(bool save = true);

    // --- Timers ---
    unsigned SetTimer(unsigned id, unsigned milliseconds);
    bool KillTimer(unsigned id);

    // --- Messages from any thread ---
    // Queues message for this dialog's thread; safe from worker threads while
    // the dialog exists.
    void PostMessage(unsigned message, uintptr_t wParam = 0, intptr_t lParam = 0);

    // --- Focus tracker ---
    // While a kill-focus handler runs: the widget that is taking the focus
    // (null when none of this application's widgets takes it).
    QWidget* FocusGainer() const { return focusGainer_; }
    // Its control id, 0 when it is no control of this dialog.
    int FocusGainerId() const;
    // True when the focus moved to another control of this dialog (not to
    // nothing, not to the dialog itself, not to another window).
    bool FocusMovedToOwnControl() const;

    // Message box owned by this dialog, caption string 503 unless given.
    int MessageBox(const QString& text, const QString& caption = QString(), unsigned type = MB_OK);

protected:
    // Creates the controls; runs once, before the first OnInitDialog.
    virtual void BuildTemplate() {}
    // Base: loads the controls from the members (UpdateData(false)).
    virtual bool OnInitDialog();
    virtual void DoDataExchange(CDataExchange& dx);
    // Base: UpdateData(true), then EndDialog(IDOK).
    virtual void OnOK();
    // Base: EndDialog(IDCANCEL).
    virtual void OnCancel();
    virtual void OnTimer(unsigned id);
    // Posted messages that have no mapped handler.
    virtual void OnMessage(unsigned message, uintptr_t wParam, intptr_t lParam);
    virtual void PostNcDestroy() {}

    void accept() override;
    void reject() override;
    void timerEvent(QTimerEvent* event) override;

private:
    // Room the window manager takes beside a caption: its icon and buttons.
    static constexpr int kCaptionFrameAllowance = 140;
    void ensureBuilt();
    // Widens a fixed-size dialog whose caption would be cut.
    void fitCaption();
    // Widens push buttons whose texts would not fit them.
    void fitButtons();
    void wireControl(int id, QWidget* w);
    void dispatch(int id, Notify code);
    void onFocusChanged(QWidget* old, QWidget* now);
    void radioClicked(QRadioButton* radio);
    std::vector<QRadioButton*> radioGroup(int firstId) const;
    void deliver(unsigned message, uintptr_t wParam, intptr_t lParam);
    void drainPosted();
    friend void DDX_Radio(CDataExchange&, int, int32_t&);

    int templateId_;
    int baseX_ = 6;
    int baseY_ = 13;
    bool built_ = false;
    bool running_ = false;
    bool ended_ = false;
    bool destroyed_ = false;
    std::map<int, QPointer<QWidget>> controls_;
    std::vector<int> order_;                  // creation order of the ids
    std::map<int, int> radioGroupHead_;       // radio id -> first id of its group
    int lastRadioGroup_ = 0;
    std::map<std::pair<int, int>, Handler> commands_;
    std::map<unsigned, MessageHandler> messages_;
    std::map<unsigned, int> timers_;          // our id -> Qt timer id
    QPointer<QWidget> focusGainer_;

    // Messages posted from any thread wait here; a counter file descriptor
    // wakes the dialog's thread, which empties the queue.
    struct Posted {
        unsigned message;
        uintptr_t wParam;
        intptr_t lParam;
    };
    std::mutex postLock_;
    std::deque<Posted> posted_;
    int wakeFd_ = -1;
    QSocketNotifier* wakeNotifier_ = nullptr;
};

}  // namespace kv
