#include "platform/filedialog.h"

#include <QFileDialog>
#include <QDir>
#include <QFileInfo>
#include <algorithm>
#include <utility>

namespace kv {

namespace {

struct HookState {
    FileDialogHook hook;
};

HookState& hookState() {
    static HookState state;
    return state;
}

}  // namespace

FileDialogHook SetFileDialogHook(FileDialogHook hook) {
    return std::exchange(hookState().hook, std::move(hook));
}

QStringList ConvertFileFilter(const QString& filter) {
    QStringList parts = filter.split(QLatin1Char('|'));
    QStringList out;
    for (int k = 0; k + 1 < parts.size(); k += 2) {
        const QString description = parts[k].trimmed();
        if (description.isEmpty()) break;   // the "||" that ends the list
        QStringList patterns;
        for (const QString& p : parts[k + 1].split(QLatin1Char(';')))
            if (!p.trimmed().isEmpty()) patterns << p.trimmed();
        if (patterns.isEmpty()) patterns << QStringLiteral("*");
        out << description + QStringLiteral(" (") + patterns.join(QLatin1Char(' ')) + QLatin1Char(')');
    }
    return out;
}

CFileDialog::CFileDialog(bool openDialog, const QString& defaultExtension, const QString& fileName, unsigned flags,
                         const QString& filter, QWidget* parent)
    : open_(openDialog), defExt_(defaultExtension), fileName_(fileName), flags_(flags), filter_(filter),
      parent_(parent) {}

QString CFileDialog::GetFileName() const { return QFileInfo(GetPathName()).fileName(); }

int CFileDialog::DoModal() {
    paths_.clear();
    if (hookState().hook) return hookState().hook(*this);

    QFileDialog dialog(parent_, title);
    dialog.setOption(QFileDialog::DontUseNativeDialog, true);
    dialog.setOption(QFileDialog::HideNameFilterDetails, true);
    dialog.setOption(QFileDialog::DontConfirmOverwrite, !(flags_ & OFN_OVERWRITEPROMPT));
    dialog.setAcceptMode(open_ ? QFileDialog::AcceptOpen : QFileDialog::AcceptSave);
    if (open_)
        dialog.setFileMode((flags_ & OFN_ALLOWMULTISELECT) ? QFileDialog::ExistingFiles : QFileDialog::ExistingFile);
    else
        dialog.setFileMode(QFileDialog::AnyFile);
    QString ext = defExt_;
    if (ext.startsWith(QLatin1Char('.'))) ext.remove(0, 1);
    if (!ext.isEmpty()) dialog.setDefaultSuffix(ext);
    const QStringList filters = ConvertFileFilter(filter_);
    if (!filters.isEmpty()) {
        dialog.setNameFilters(filters);
        const int index = std::clamp(filterIndex, 1, static_cast<int>(filters.size()));
        dialog.selectNameFilter(filters[index - 1]);
    }
    const QFileInfo start(fileName_);
    if (!initialDirectory.isEmpty()) dialog.setDirectory(initialDirectory);
    else if (!fileName_.isEmpty() && start.dir().exists()) dialog.setDirectory(start.absolutePath());
    if (!fileName_.isEmpty()) dialog.selectFile(start.fileName());
    if (dialog.exec() != QDialog::Accepted) return IDCANCEL;
    paths_ = dialog.selectedFiles();
    // With the details hidden the dialog names a filter by its description.
    const QString chosen = dialog.selectedNameFilter();
    for (int k = 0; k < filters.size(); ++k)
        if (filters[k] == chosen || filters[k].startsWith(chosen + QStringLiteral(" ("))) {
            filterIndex = k + 1;
            break;
        }
    return paths_.isEmpty() ? IDCANCEL : IDOK;
}

}  // namespace kv
