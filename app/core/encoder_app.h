// The program's application object: start-up, the values that belong to the
// program rather than to a window (MMX flag, version texts, the settings
// mirror, the shutdown-after-batch flag), Escape handling, and the end.
#pragma once
#include "core/settings.h"

#include <QObject>
#include <QPointer>
#include <QString>
#include <functional>

class QApplication;
class QWidget;

namespace kv {

// The program's version text, "Version 2.51" for product version 2.5.1.0.
QString GetAppVersionString();
// "Version %u.%u%u" of a product version's four parts.
QString FormatAppVersion(unsigned major, unsigned minor, unsigned build, unsigned revision);

// Powering the machine off after a batch, behind a seam: tests install a
// recorder and nothing is ever powered off by them.
using ShutdownService = std::function<bool()>;
void SetShutdownService(ShutdownService service);   // empty: the session's service
bool RequestShutdown();

class CEncoderApp : public QObject {
    Q_OBJECT
public:
    CEncoderApp() = default;

    // Start-up; true keeps the program running. The main dialog is made by
    // the factory (it creates and shows the window).
    using MainDialogFactory = std::function<QWidget*()>;
    void SetMainDialogFactory(MainDialogFactory factory) { factory_ = std::move(factory); }
    bool InitInstance(QApplication& app);
    int ExitInstance(int baseExitCode);

    void SetShutdownAfterBatch() { shutdownAfterBatch_ = 1; }
    bool GetShutdownAfterBatch() const { return shutdownAfterBatch_ != 0; }
    void ClearShutdownAfterBatch() { shutdownAfterBatch_ = 0; }

    // Loads the settings into the mirror with the MMX flag and both version
    // texts (what the main dialog's constructor does).
    void LoadProgramSettings();
    SettingsMirror& Settings() { return settings_; }
    int MmxFlag() const { return settings_.mmx; }
    QString GetEngineVersionString() const;

    QWidget* MainWindow() const { return mainWnd_; }

protected:
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    int32_t shutdownAfterBatch_ = 0;
    SettingsMirror settings_{};
    MainDialogFactory factory_;
    QPointer<QWidget> mainWnd_;
};

// The one application object.
CEncoderApp& theApp();

}  // namespace kv
