#include "windows/checkencode.h"

#include "core/stringtable.h"
#include "platform/dialog.h"
#include "windows/checkplayer.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

namespace kv {

QString DirectoryOf(const QString& path) {
    const int slash = path.lastIndexOf(QLatin1Char('/'));
    return slash < 0 ? QString() : path.left(slash + 1);
}

QString MakeUniqueTempNameIn(const QString& folder, const QString& prefix) {
    // Each candidate is taken by creating it (empty): two check encodes at
    // the same time, from two instances of the program, never get one name.
    // A name that cannot be created for another reason than being taken
    // stays, and the run reports it.
    QString name = folder + prefix + QStringLiteral("(1).m1v");
    for (uint32_t k = 2;; ++k) {
        QFile file(name);
        if (file.open(QIODevice::WriteOnly | QIODevice::NewOnly) || !QFileInfo::exists(name)) break;
        if (k == 4294967295u) break;   // every number taken: the previous name stays
        name = folder + prefix + QStringLiteral("(%1).m1v").arg(k);
    }
    return name;
}

QString MakeUniqueTempName(const QString& prefix) {
    QString folder = QDir::tempPath();
    if (!folder.endsWith(QLatin1Char('/'))) folder += QLatin1Char('/');
    return MakeUniqueTempNameIn(folder, prefix);
}

CheckRange MakeCheckRange(uint32_t startFrame, uint32_t materialFrames, uint32_t rate) {
    CheckRange r{startFrame, startFrame + rate / 2000};
    if (r.last > materialFrames) r.last = materialFrames;
    if (rate != 0 && static_cast<uint64_t>(r.last > r.first ? r.last - r.first : 0) * 10000 / rate < 1) {
        const uint32_t second = rate / 10000;
        r.first = r.last > second ? r.last - second : 1;
    }
    if (r.first < 1) r.first = 1;
    if (r.last < r.first) r.last = r.first;
    return r;
}

}  // namespace kv

#ifdef KV_HAVE_ENCODING_DLG
namespace kv {
namespace {
CheckEncodeRunner& runnerSlot() {
    static CheckEncodeRunner runner;
    return runner;
}
}  // namespace

void SetCheckEncodeRunner(CheckEncodeRunner runner) { runnerSlot() = std::move(runner); }

CheckRunResult RunCheckEncode(CEncodingDlg& dlg) {
    if (runnerSlot()) return runnerSlot()(dlg);
    CheckRunResult r;
    r.code = dlg.DoModal();
    r.ran = r.code >= 0;
    r.aborted = dlg.Job().abort.load() != 0;
    return r;
}

void RunCheckEncodeAndPlay(CDialog* owner, CEncodingDlg& dlg, const QString& testFile,
                           const QString* suggestedName) {
    const CheckRunResult r = RunCheckEncode(dlg);
    if (r.aborted) {
        owner->MessageBox(LoadString(3301), QString(), MB_OK);
        QFile::remove(testFile);
        return;
    }
    if (r.ran) OpenCheckPlayer(owner, testFile, 0, 1, suggestedName);
}
}  // namespace kv
#endif
