#include "core/encoder_app.h"

#include "core/encoding_dlg.h"
#include "core/engine_loader.h"
#include "core/stringtable.h"

#include <QApplication>
#include <QKeyEvent>
#include <QProcess>
#include <QWidget>
#include <mutex>

namespace kv {

namespace {

// The program's product version.
constexpr unsigned kProductVersion[4] = {2, 5, 1, 0};

struct ShutdownState {
    std::mutex lock;
    ShutdownService service;
};

ShutdownState& shutdownState() {
    static ShutdownState s;
    return s;
}

}  // namespace

QString FormatAppVersion(unsigned major, unsigned minor, unsigned build, unsigned) {
    return FormatText(QStringLiteral("Version %u.%u%u"), {major, minor, build});
}

QString GetAppVersionString() {
    return FormatAppVersion(kProductVersion[0], kProductVersion[1], kProductVersion[2], kProductVersion[3]);
}

void SetShutdownService(ShutdownService service) {
    std::lock_guard<std::mutex> g(shutdownState().lock);
    shutdownState().service = std::move(service);
}

bool RequestShutdown() {
    ShutdownService service;
    {
        std::lock_guard<std::mutex> g(shutdownState().lock);
        service = shutdownState().service;
    }
    if (service) return service();
    // The session's power-off service.
    return QProcess::startDetached(QStringLiteral("systemctl"), {QStringLiteral("poweroff")});
}

CEncoderApp& theApp() {
    static CEncoderApp app;
    return app;
}

QString CEncoderApp::GetEngineVersionString() const {
    return QString::fromStdString(kv::GetEngineVersionString(settings_.mmx));
}

void CEncoderApp::LoadProgramSettings() {
    settings_.mmx = IsMmxProcessor();
    SetProgramMmxFlag(settings_.mmx);
    settings_.appVersion = GetAppVersionString();
    settings_.engineVersion = GetEngineVersionString();
    LoadSettings(settings_);
}

bool CEncoderApp::InitInstance(QApplication& app) {
    // The shutdown privilege, control hosting and COM have no counterpart
    // here; the power-off service is asked when a batch wants it.
    shutdownAfterBatch_ = 0;
    // The program ends when the main dialog goes, not when the last window
    // closes (player windows must not keep it alive).
    app.setQuitOnLastWindowClosed(false);
    app.installEventFilter(this);
    if (!factory_) return false;
    QWidget* main = factory_();
    if (main == nullptr) return false;
    mainWnd_ = main;
    QObject::connect(main, &QObject::destroyed, &app, [] { QCoreApplication::quit(); });
    return true;
}

int CEncoderApp::ExitInstance(int baseExitCode) {
    settings_.forcedIntra.clear();
    return baseExitCode;
}

bool CEncoderApp::eventFilter(QObject* watched, QEvent* event) {
    // Escape never reaches the main dialog while it is the active window;
    // dialogs above it keep their own Escape.
    if ((event->type() == QEvent::KeyPress || event->type() == QEvent::ShortcutOverride) &&
        static_cast<QKeyEvent*>(event)->key() == Qt::Key_Escape && mainWnd_ &&
        QApplication::activeWindow() == mainWnd_.data())
        return true;
    return QObject::eventFilter(watched, event);
}

}  // namespace kv
