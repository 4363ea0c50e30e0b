// The batch's two small modal dialogs: the question box with "All Yes",
// "Yes" and "Cancel" that grows to fit its text, and the 30-second countdown
// before the PC is shut down.
#pragma once
#include "platform/dialog.h"

#include <QString>
#include <cstdint>

namespace kv {

enum : int {
    IDD_QUESTION = 32560,
    IDC_QUESTION_ICON = 32561,
    IDC_QUESTION_TEXT = 32562,
    IDD_SHUTDOWN = 9800,
    IDC_SHUTDOWN_ICON = 9801,
    IDC_SHUTDOWN_TEXT = 9802,
};

// Answers of the question box.
constexpr int IDALLYES = 6;   // "All Yes"
constexpr int IDQYES = 7;     // "Yes"

class CQuestionDlg : public CDialog {
    Q_OBJECT
public:
    // Without an owner the active window owns the box.
    explicit CQuestionDlg(QWidget* owner = nullptr);
    ~CQuestionDlg() override;

    // Runs the box: 6 "All Yes", 7 "Yes", 2 "Cancel" (also Escape and the
    // close box).
    int Ask(const QString& message, const QString& caption, uint32_t style);

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange&) override {}

private:
    QString m_strCaption;
    QString m_strMessage;
    uint32_t m_nStyle = 0;
};

class CShutdownDlg : public CDialog {
    Q_OBJECT
public:
    explicit CShutdownDlg(QWidget* owner = nullptr);
    ~CShutdownDlg() override;

    // 1 for OK (also when the countdown runs out), 2 for Cancel.
    int DoModal() { return CDialog::DoModal(); }
    uint32_t SecondsLeft() const { return m_nSecondsLeft; }

    static constexpr unsigned kTimerId = 2;

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange&) override {}
    void OnTimer(unsigned id) override;
    void done(int result) override;

private:
    void ShowCount();

    uint32_t m_nSecondsLeft = 0;
    uint32_t m_nTimerId = 0;
    QString m_strTemplate;
};

}  // namespace kv
