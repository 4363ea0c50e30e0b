// Open and save file dialogs with classic filter strings and flags.
#pragma once
#include "platform/winapi.h"

#include <QString>
#include <QStringList>
#include <functional>

class QWidget;

namespace kv {

// "Text (*.a;*.b)|*.a;*.b|All Files (*.*)|*.*||" to one Qt name filter per
// pair: the description, then the patterns in parentheses.
QStringList ConvertFileFilter(const QString& filter);

class CFileDialog {
public:
    CFileDialog(bool openDialog, const QString& defaultExtension, const QString& fileName, unsigned flags,
                const QString& filter, QWidget* parent = nullptr);

    // IDOK or IDCANCEL.
    int DoModal();

    QString GetPathName() const { return paths_.isEmpty() ? QString() : paths_.front(); }
    QStringList GetPathNames() const { return paths_; }
    QString GetFileName() const;

    // Settings before DoModal.
    QString title;
    QString initialDirectory;
    int filterIndex = 1;   // 1-based

    bool isOpen() const { return open_; }
    const QString& defaultExtension() const { return defExt_; }
    const QString& fileName() const { return fileName_; }
    unsigned flags() const { return flags_; }
    const QString& filter() const { return filter_; }
    // The hook (or the real dialog) sets the chosen paths.
    void setResult(const QStringList& paths) { paths_ = paths; }

private:
    bool open_;
    QString defExt_;
    QString fileName_;
    unsigned flags_;
    QString filter_;
    QWidget* parent_;
    QStringList paths_;
};

// Replaces the real dialogs: the hook sets the result and returns IDOK or
// IDCANCEL. Returns the previous hook.
using FileDialogHook = std::function<int(CFileDialog&)>;
FileDialogHook SetFileDialogHook(FileDialogHook hook);

}  // namespace kv
