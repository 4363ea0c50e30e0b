/*
 * Builds the help page's path from string 506 and hands it to the hook, if one is set, or else to
 * the desktop's viewer. A missing page or a failed desktop open ends in a message.
 */
#include "windows/helpfile.h"

#include "core/stringtable.h"
#include "platform/msgbox.h"

#include <QCoreApplication>
#include <QDesktopServices>
#include <QDir>
#include <QFileInfo>
#include <QUrl>

namespace kv {

namespace {
HelpOpenHook& openHook() {
    static HelpOpenHook hook;
    return hook;
}
}  // namespace

QString HelpPagePath() {
    // Only the last suffix is replaced: "a.b.hlp" would give "a.b.html".
    const QString name = QFileInfo(LoadString(506)).completeBaseName() + QStringLiteral(".html");
    return QDir(QCoreApplication::applicationDirPath()).filePath(name);
}

bool ShowHelp(QWidget* owner) {
    const QString page = HelpPagePath();
    if (QFileInfo(page).isFile()) {
        // A set hook's answer is final, so its false shows no message.
        if (openHook()) return openHook()(page);
        if (QDesktopServices::openUrl(QUrl::fromLocalFile(page))) return true;
    }
    ShowMessageBox(owner, FormatString(507, {page}), LoadString(503), MB_ICONINFORMATION);
    return false;
}

HelpOpenHook SetHelpOpenHook(HelpOpenHook hook) {
    HelpOpenHook old = std::move(openHook());
    openHook() = std::move(hook);
    return old;
}

}  // namespace kv
