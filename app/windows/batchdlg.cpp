/*
 * Runs a list of saved encoder projects one after another, each to its own output or, when merged,
 * all into the output of the first project. The list box is the working copy of the project paths
 * and goes back to m_projects on OK. OnStartBatch drives the run: it asks about output names,
 * checks the materials and counts the frames of a merged batch, creates the log, then loads,
 * checks and encodes one project at a time through m_encoder. Result codes tie these steps
 * together: 0 from loading or checking means go on, 500 and 501 from the encoder mean completed
 * and aborted, and the same code picks the log text. Project files are read again at each stage,
 * so the stages share paths, not records.
 */
#include "windows/batchdlg.h"

#include "core/material_source.h"
#include "core/output_check.h"
#include "core/stringtable.h"
#include "core/valuetables.h"
#include "platform/filedialog.h"
#include "platform/msgbox.h"
#include "windows/projectlistbox.h"
#include "windows/questiondlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <unistd.h>

#include "core/encoder_app.h"
#include "windows/helpfile.h"

namespace kv {

namespace {

struct BatchHooks {
    QuestionBoxHook question;
    CountdownHook countdown;
};
// The function-local static is built on first use, so a hook can be set without depending on the
// initialisation order of other globals.
BatchHooks& hooks() {
    static BatchHooks h;
    return h;
}

std::string local(const QString& s) { return s.toLocal8Bit().toStdString(); }
// A path slot is a 260-byte array that may be filled to the last byte with no closing NUL, so each
// read of it is bounded by strnlen.
QString fromSlot(const char* p) { return QString::fromLocal8Bit(p, static_cast<int>(strnlen(p, 260))); }
bool slotEmpty(const char* p) { return p[0] == 0; }
// The comparison stops at the first NUL, so leftover bytes behind it don't count. It compares
// bytes, not files: two spellings of one path are different here.
bool slotsEqual(const char* a, const char* b) { return std::strncmp(a, b, 260) == 0; }

// Type 0 needs video only, type 1 audio only, and types 2 to 4 need both. For a larger value both
// tests are false, and neither material is looked at.
bool videoType(uint32_t t) { return t == 0 || (t >= 2 && t <= 4); }
bool audioType(uint32_t t) { return t >= 1 && t <= 4; }

// Writes all of data, retrying interrupted and short writes.
bool writeAll(int fd, const char* data, size_t size) {
    // A short write moves data forward and shrinks size, so the next turn sends only the rest.
    while (size > 0) {
        ssize_t w = ::write(fd, data, size);
        if (w < 0 && errno == EINTR) continue;
        // A write of 0 bytes counts as a failure; otherwise the loop could spin without getting
        // any further.
        if (w <= 0) return false;
        data += w;
        size -= static_cast<size_t>(w);
    }
    return true;
}

// Reads a project the way the batch does: 1 read, else the reason
// (foreign format or not).
int readProject(const QString& path, ProjectRecord& record) {
    // Start from a fresh record so that nothing of an earlier read can show through after a
    // failure.
    record = ProjectRecord{};
    if (ReadProjectFile(local(path), record, 0)) return 0;
    // The version tag left in the record tells the reasons apart: a bad tag means the file is of
    // another format, and anything else is reported as a failed open.
    return record.version_tag == kProjectTagBad ? kCheckProjectFormat : kCheckProjectOpenFailed;
}

// Frames per second x 10000 of the record's index in its type's list.
int32_t outputRate(const ProjectRecord& r) {
    return FrameRateIndexToValue(static_cast<int32_t>(r.general.frame_rate_index),
                                 static_cast<int32_t>(r.general.output_type));
}

}  // namespace

// ---------------------------------------------------------------- messages

QuestionBoxHook SetQuestionBoxHook(QuestionBoxHook hook) {
    // The previous hook is handed back so that the caller can restore it later. Passing an empty
    // hook brings the real dialog back.
    QuestionBoxHook old = std::move(hooks().question);
    hooks().question = std::move(hook);
    return old;
}

CountdownHook SetCountdownHook(CountdownHook hook) {
    CountdownHook old = std::move(hooks().countdown);
    hooks().countdown = std::move(hook);
    return old;
}

// Returns the ID of the button pressed. An unknown code shows nothing and returns IDCANCEL, so a
// caller that asks a question takes it as a refusal.
int ShowBatchMessage(QWidget* owner, int code, const QString& a, const QString& b) {
    const QString caption = LoadString(503);
    auto box = [&](int id, std::initializer_list<FmtArg> args, unsigned type) {
        return ShowMessageBox(owner, FormatString(id, args), caption, type);
    };
    switch (code) {
    case kBatchMsgOpenFailed: return box(3112, {a}, MB_OK | MB_ICONINFORMATION);
    case kBatchMsgNotProject: return box(3116, {a}, MB_OKCANCEL | MB_ICONINFORMATION);
    case kBatchMsgSameOutput:
    case kBatchMsgOutputExists: {
        // Both output questions share one path: a is the output and b the project or projects that
        // write it. The hook gets the same text, caption and style as the dialog, and its answer
        // is used in the same way, IDALLYES included.
        const QString text = FormatString(code == kBatchMsgSameOutput ? 3500 : 3502, {a, b});
        const uint32_t style = 0x230;
        if (hooks().question) return hooks().question(text, caption, style);
        CQuestionDlg dlg(nullptr);
        return dlg.Ask(text, caption, style);
    }
    case kBatchMsgLogFailed: return box(3503, {a}, MB_OKCANCEL | MB_ICONINFORMATION);
    case kBatchMsgAbort: return box(3504, {}, MB_YESNO | MB_ICONQUESTION | MB_DEFBUTTON2);
    case kBatchMsgCompleted: return box(3350, {}, MB_OK | MB_ICONINFORMATION);
    case kBatchMsgAborted: return box(3351, {}, MB_OK | MB_ICONINFORMATION);
    case kBatchMsgErrors: return box(3352, {}, MB_OK | MB_ICONINFORMATION);
    case kBatchMsgTooManyFiles: return box(3900, {}, MB_OK | MB_ICONINFORMATION);
    default: return IDCANCEL;
    }
}

// ---------------------------------------------------------------- batch file

bool ReadBatchFile(const std::string& path, std::vector<QString>& entries) {
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return false;
    // Cleared only after the open succeeded, so a failed open leaves the caller's list as it was.
    entries.clear();
    std::string current;
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(fd, buf, sizeof buf);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) break;
        for (ssize_t i = 0; i < got; ++i) {
            // A NUL ends an entry. The file has no header or count, and a path may be split over
            // two reads, so current lives outside the read loop.
            if (buf[i] == 0) {
                entries.push_back(QString::fromLocal8Bit(current.data(), static_cast<int>(current.size())));
                current.clear();
            } else if (current.size() < static_cast<size_t>(kBatchPathMax)) {
                // Bytes over the limit are dropped up to the next NUL. A path that is too long is
                // cut, but the entry after it still starts at the right place.
                current.push_back(buf[i]);
            }
        }
    }
    ::close(fd);
    return true;
}

// Writes the format ReadBatchFile expects: each path in the local 8-bit encoding followed by one
// NUL. An existing file is emptied by the open itself, before the first path is written.
bool WriteBatchFile(const std::string& path, const std::vector<QString>& entries) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    bool ok = true;
    for (const QString& e : entries) {
        // The limit is applied after the conversion, so it counts bytes, as the reader does.
        QByteArray bytes = e.toLocal8Bit().left(kBatchPathMax);
        bytes.append('\0');
        // After the first failure ok stays false and the && skips further writes, while the loop
        // still runs on to the close.
        ok = ok && writeAll(fd, bytes.constData(), static_cast<size_t>(bytes.size()));
    }
    // A close can report a write error that was held back until then, so it counts towards the
    // result.
    if (::close(fd) != 0) ok = false;
    return ok;
}

// ---------------------------------------------------------------- log texts

QString BatchLogResultText(int code) {
    // The log texts are fixed English and don't come from the string table. Code 0 has no text of
    // its own and would read "Fatal Error."; the run never logs it, because a 0 from the checks is
    // replaced by the encoder's result first.
    const char* t;
    switch (code) {
    case 500: t = "Completed."; break;
    case 501: t = "Aborted."; break;
    case 100: t = "Output file not selected."; break;
    case 101: t = "Input Video file not selected."; break;
    case 102: t = "Input Audio file not selected."; break;
    case 103: t = "Input Video file is invalid."; break;
    case 104: t = "Input Audio file is invalid."; break;
    case 105: t = "Failed to open Input Video file."; break;
    case 106: t = "Failed to open Input Audio file."; break;
    case 107: t = "Failed to open Project file."; break;
    case 108: t = "Project file format is invalid."; break;
    case 110: t = "Encoding aborted. (Material file name = Output file name)"; break;
    case 602: t = "Can not create directory in destination."; break;
    case 603: t = "Path name to destination is incorrect."; break;
    case 604: t = "Too many files opened."; break;
    case 605: t = "Can not access Destination directory."; break;
    case 606:
    case 607: t = "Destination device is write-protected."; break;
    case 608: t = "Disk full at Destination directory."; break;
    case 609: t = "Device is not ready."; break;
    case 611: t = "Disk full."; break;
    case 612: t = "Fatal error occurred."; break;
    case 502: t = "Fatal Error. (while encoding)"; break;
    case 503: t = "Failed to open Input file. (while encoding)"; break;
    case 504: t = "No disk space. (while encoding)"; break;
    case 505: t = "No memory space. (while encoding)"; break;
    case 506: t = "VBV Buffer Size or Data Rate is too small. (while encoding)"; break;
    case 507:
    case 508: t = "ActiveX Controls not installed. (while encoding)"; break;
    case 509: t = "Failed to initialize AVI Libraries. (while encoding)"; break;
    case 510: t = "Libraries not installed. (while encoding)"; break;
    case 511: t = "Codecs(driver) not installed. (while encoding)"; break;
    case 512: t = "Can not get a frame data from a material file. (while encoding)"; break;
    case 1001: t = "No memory space."; break;
    case 1002:
    case 1003: t = "ActiveX Controls not installed."; break;
    case 1004: t = "AVI Libraries not installed."; break;
    case 1005: t = "Codecs(driver) not installed."; break;
    default: t = "Fatal Error."; break;
    }
    return QString::fromLatin1(t);
}

// One log line, ended with CR LF. For "/p/a.prj" and code 500 it is "/p/a.prj : Completed.".
QString BatchLogLine(const QString& projectPath, int code) {
    return projectPath + QStringLiteral(" : ") + BatchLogResultText(code) + QStringLiteral("\r\n");
}

// ---------------------------------------------------------------- dialog

CBatchDlg::CBatchDlg(QWidget* owner) : CDialog(IDD_BATCH, owner), m_encoder(MakeNowEncodingBatchEncoder()) {}

CBatchDlg::~CBatchDlg() = default;

// Takes ownership and replaces the encoder made by the constructor. A null encoder is allowed:
// Encode is then skipped and the project gets kBatchNoEncodingDialog.
void CBatchDlg::UseEncoder(std::unique_ptr<BatchEncoder> encoder) { m_encoder = std::move(encoder); }

CProjectListBox* CBatchDlg::List() const { return m_list; }
// Before BuildTemplate has made the list box there are no rows, so the count is 0 and ListText
// returns an empty string.
int CBatchDlg::ListCount() const { return m_list ? m_list->GetCount() : 0; }
QString CBatchDlg::ListText(int index) const { return m_list ? m_list->GetText(index) : QString(); }

void CBatchDlg::BuildTemplate() {
    SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Batch Processing"));
    SetClientSizeDu(318, 196);
    AddStatic(-1, QStringLiteral("Project Files : "), 7, 7, 60, 8);
    m_list = Add<CProjectListBox>(IDC_BATCH_LIST, 7, 18, 240, 110);
    // Several rows can be selected at once, which OnDelete relies on.
    m_list->setSelectionMode(QAbstractItemView::ExtendedSelection);
    m_list->setHorizontalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    m_list->setVerticalScrollBarPolicy(Qt::ScrollBarAsNeeded);
    AddButton(IDC_BATCH_ADD, QStringLiteral("Add..."), 254, 18, 57, 14);
    AddButton(IDC_BATCH_DELETE, QStringLiteral("Delete"), 254, 36, 57, 14);
    AddButton(IDC_BATCH_DELETE_ALL, QStringLiteral("Delete All"), 254, 54, 57, 14);
    AddButton(IDC_BATCH_OPEN, QStringLiteral("Open Batch File..."), 254, 80, 57, 14);
    AddButton(IDC_BATCH_SAVE, QStringLiteral("Save Batch File..."), 254, 98, 57, 14);
    AddCheck(IDC_BATCH_LOG, QStringLiteral("Log File "), 7, 136, 44, 10);
    AddEdit(IDC_BATCH_LOG_PATH, 53, 135, 194, 12, true);
    AddButton(IDC_BATCH_SELECT_LOG, QStringLiteral("Select..."), 254, 134, 57, 14);
    AddCheck(IDC_BATCH_MERGE, QStringLiteral("Merge to one file"), 7, 152, 100, 10);
    AddCheck(IDC_BATCH_SHUTDOWN, QStringLiteral("Shutdown after Encoding "), 110, 152, 110, 10);
    AddButton(IDC_BATCH_START, QStringLiteral("Start Batch Encoding..."), 7, 172, 100, 16, true);
    AddButton(IDOK, QStringLiteral("OK"), 140, 173, 50, 14);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 196, 173, 50, 14);
    AddButton(ID_HELP, QStringLiteral("Help"), 254, 173, 57, 14);

    MapCommand(IDC_BATCH_ADD, BN_CLICKED, [this] { OnAdd(); });
    // A double click on a row opens the Add dialog, just as the button does.
    MapCommand(IDC_BATCH_LIST, LBN_DBLCLK, [this] { OnAdd(); });
    MapCommand(IDC_BATCH_DELETE, BN_CLICKED, [this] { OnDelete(); });
    MapCommand(IDC_BATCH_DELETE_ALL, BN_CLICKED, [this] { OnDeleteAll(); });
    MapCommand(IDC_BATCH_LOG, BN_CLICKED, [this] { OnLogFile(); });
    MapCommand(IDC_BATCH_SELECT_LOG, BN_CLICKED, [this] { OnSelectLogFile(); });
    MapCommand(IDC_BATCH_OPEN, BN_CLICKED, [this] { OnOpenBatchFile(); });
    MapCommand(IDC_BATCH_SAVE, BN_CLICKED, [this] { OnSaveBatchFile(); });
    MapCommand(IDC_BATCH_START, BN_CLICKED, [this] { OnStartBatch(); });
    MapCommand(IDC_BATCH_MERGE, BN_CLICKED, [this] { OnMerge(); });
    MapCommand(ID_HELP, BN_CLICKED, [this] { ShowHelp(this); });
}

// Only the options go through the data exchange. The project list is moved by FillList and
// StoreList.
void CBatchDlg::DoDataExchange(CDataExchange& dx) {
    DDX_Check(dx, IDC_BATCH_LOG, m_bLogEnabled);
    DDX_Text(dx, IDC_BATCH_LOG_PATH, m_strLogPath);
    DDX_Check(dx, IDC_BATCH_MERGE, m_bMerge);
    DDX_Check(dx, IDC_BATCH_SHUTDOWN, m_bShutdown);
}

bool CBatchDlg::OnInitDialog() {
    CDialog::OnInitDialog();
    // The list must be filled before UpdateButtons, which enables the buttons by the row count.
    FillList();
    UpdateButtons();
    // A log name without a folder is tied to the folder current at this moment, so a later change
    // of folder can't move the log. With "/work" current, "batch.log" becomes "/work/batch.log".
    // If the folder is unknown or longer than 260 bytes, the name stays as it is.
    if (!m_strLogPath.contains(QLatin1Char('/'))) {
        QString dir = QDir::currentPath();
        if (!dir.isEmpty() && dir.toLocal8Bit().size() <= 260) {
            if (!dir.endsWith(QLatin1Char('/'))) dir += QLatin1Char('/');
            m_strLogPath = dir + m_strLogPath;
        }
    }
    ShowLogPath();
    EnableItem(IDC_BATCH_SELECT_LOG, m_bLogEnabled != 0);
    return true;
}

void CBatchDlg::ShowLogPath() {
    SetDlgItemText(IDC_BATCH_LOG_PATH, m_strLogPath);
    // Moves the cursor to the end without selecting, so that a long path shows its file name
    // rather than its first folders.
    if (auto* e = Item<QLineEdit>(IDC_BATCH_LOG_PATH)) e->end(false);
}

void CBatchDlg::FillList() {
    for (const QString& p : m_projects) m_list->AddString(p.left(kBatchPathMax));
}

// Must be called after every change of the list. Start isn't covered here; on an empty list it
// stops in CheckOutputNames.
void CBatchDlg::UpdateButtons() {
    const bool any = ListCount() > 0;
    EnableItem(IDC_BATCH_DELETE, any);
    EnableItem(IDC_BATCH_DELETE_ALL, any);
    EnableItem(IDC_BATCH_SAVE, any);
}

// The only place here that writes m_projects. Until OK calls it, added and deleted rows exist in
// the list box alone.
void CBatchDlg::StoreList() {
    m_projects.clear();
    for (int i = 0; i < ListCount(); ++i) m_projects.push_back(ListText(i));
}

void CBatchDlg::OnOK() {
    StoreList();
    CDialog::OnOK();
}

void CBatchDlg::OnAdd() {
    CFileDialog dlg(true, QStringLiteral(".prj"), QString(),
                    OFN_ALLOWMULTISELECT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER,
                    QStringLiteral("Project File (*.prj)|*.prj|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2504);
    if (dlg.DoModal() != IDOK) return;
    const QStringList paths = dlg.GetPathNames();
    // The names as one list would hold them: the folder, then each name,
    // NUL-separated, with a closing NUL; more than the 10240-byte buffer
    // fails the dialog.
    size_t bytes = 1;
    // For "/p/a.prj" and "/p/b.prj" the sum is 1 for the closing NUL, 3 for the folder and 6 for
    // each name, 16 in all.
    if (!paths.isEmpty()) bytes += QFileInfo(paths.front()).absolutePath().toLocal8Bit().size() + 1;
    for (const QString& p : paths) bytes += QFileInfo(p).fileName().toLocal8Bit().size() + 1;
    // Over the limit the whole selection is refused and no row is added.
    if (bytes > 10240) {
        ShowBatchMessage(this, kBatchMsgTooManyFiles);
        return;
    }
    for (const QString& p : paths) {
        ProjectRecord record;
        // The project is read only to prove that it can be; the record is thrown away and the run
        // reads the file again.
        const int r = readProject(p, record);
        if (r == 0 && p.toLocal8Bit().size() <= kBatchPathMax) {
            m_list->AddString(p);
        } else {
            // A readable project whose path is too long for a batch entry also lands here and is
            // reported as a failed open. The files after it are still tried.
            ShowBatchMessage(this, r == kCheckProjectFormat ? kBatchMsgNotProject : kBatchMsgOpenFailed, p);
        }
    }
    if (ListCount() > 0) m_list->SetSel(ListCount() - 1, true);
    UpdateButtons();
}

void CBatchDlg::OnDelete() {
    std::vector<int> sel = m_list->GetSelItems();
    // Deletes from the last selected row to the first, because each deletion moves the rows below
    // it up. With rows 1 and 3 selected, deleting 1 first would turn row 3 into row 2. This needs
    // GetSelItems to return the indexes in ascending order.
    for (auto it = sel.rbegin(); it != sel.rend(); ++it) m_list->DeleteString(*it);
    UpdateButtons();
}

void CBatchDlg::OnDeleteAll() {
    m_list->ResetContent();
    UpdateButtons();
}

void CBatchDlg::OnOpenBatchFile() {
    CFileDialog dlg(true, QStringLiteral(".pbt"), QString(), OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER,
                    QStringLiteral("Batch File (*.pbt)|*.pbt|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2506);
    if (dlg.DoModal() != IDOK) return;
    const QString path = dlg.GetPathName();
    std::vector<QString> entries;
    // The file is read before the list is cleared, so a failed read keeps the current rows.
    if (!ReadBatchFile(local(path), entries)) {
        ShowBatchMessage(this, kBatchMsgOpenFailed, path);
        return;
    }
    m_list->ResetContent();
    // The entries replace the list and, unlike those in OnAdd, aren't read as projects here. An
    // unreadable one shows up when the batch is started.
    for (const QString& e : entries) m_list->AddString(e);
    UpdateButtons();
}

void CBatchDlg::OnSaveBatchFile() {
    CFileDialog dlg(false, QStringLiteral(".pbt"), QString(),
                    OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER,
                    QStringLiteral("Batch File (*.pbt)|*.pbt|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2507);
    if (dlg.DoModal() != IDOK) return;
    const QString path = dlg.GetPathName();
    std::vector<QString> entries;
    // Saves the rows as shown, including changes not yet confirmed with OK.
    for (int i = 0; i < ListCount(); ++i) entries.push_back(ListText(i));
    if (!WriteBatchFile(local(path), entries)) ShowBatchMessage(this, kBatchMsgOpenFailed, path);
}

void CBatchDlg::OnLogFile() {
    // Taken from the check box at once, so the member is current before the next data exchange,
    // and the Select button can follow it.
    m_bLogEnabled = IsDlgButtonChecked(IDC_BATCH_LOG) ? 1 : 0;
    EnableItem(IDC_BATCH_SELECT_LOG, m_bLogEnabled != 0);
}

void CBatchDlg::OnMerge() { m_bMerge = IsDlgButtonChecked(IDC_BATCH_MERGE) ? 1 : 0; }

void CBatchDlg::OnSelectLogFile() {
    CFileDialog dlg(false, QStringLiteral(".log"), m_strLogPath,
                    OFN_OVERWRITEPROMPT | OFN_PATHMUSTEXIST | OFN_HIDEREADONLY | OFN_EXPLORER,
                    QStringLiteral("Log File (*.log)|*.log|All Files (*.*)|*.*||"), this);
    dlg.title = LoadString(2508);
    if (dlg.DoModal() != IDOK) return;
    // Only the name is stored. The file itself is created or emptied when a batch starts.
    m_strLogPath = dlg.GetPathName();
    ShowLogPath();
}

// ---------------------------------------------------------------- log

bool CBatchDlg::CreateLogFile() {
    // Empties the log of an earlier run and proves that the path can be written before any
    // encoding begins. AppendLogLine opens the file anew for each line, so no descriptor is kept.
    int fd = ::open(local(m_strLogPath).c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) return false;
    ::close(fd);
    return true;
}

void CBatchDlg::AppendLogLine(const QString& projectPath, int code) {
    // No O_TRUNC here, or each line would wipe out the ones before it. If the file can't be
    // opened, the line is dropped and the batch goes on.
    int fd = ::open(local(m_strLogPath).c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0666);
    if (fd < 0) return;
    if (::lseek(fd, 0, SEEK_END) >= 0) {
        const QByteArray line = BatchLogLine(projectPath, code).toLocal8Bit();
        writeAll(fd, line.constData(), static_cast<size_t>(line.size()));
    }
    ::close(fd);
}

// ---------------------------------------------------------------- one project

int CBatchDlg::LoadProjectEntry(const QString& path, BatchEntry& entry) {
    // Returns 0 or the first reason the project can't run. On a failure the entry may be partly
    // filled and must not be used.
    const int r = readProject(path, entry.record);
    if (r != 0) return r;
    const uint32_t type = entry.record.general.output_type;
    // Reset even when the type has no video, so an entry used before doesn't keep old probe
    // results.
    entry.video = MaterialVideoInfo{};
    if (videoType(type)) {
        if (slotEmpty(entry.record.video_path)) return kCheckNoVideo;
        if (!ProbeVideoFile(std::string(entry.record.video_path, strnlen(entry.record.video_path, 260)), &entry.video))
            return kCheckVideoOpenFailed;
    }
    entry.audio = MaterialAudioInfo{};
    if (audioType(type)) {
        if (slotEmpty(entry.record.audio_path)) return kCheckNoAudio;
        if (!ProbeAudioFile(std::string(entry.record.audio_path, strnlen(entry.record.audio_path, 260)), &entry.audio))
            return kCheckAudioOpenFailed;
    }
    return 0;
}

int CBatchDlg::CheckProjectEntry(const BatchEntry& entry) {
    const ProjectRecord& r = entry.record;
    const uint32_t type = r.general.output_type;
    // The checks go from cheap to costly: empty slots, then materials equal to the output, and
    // last the output file itself.
    if (slotEmpty(r.output_path)) return kCheckNoOutput;
    if (type == 0 && slotEmpty(r.video_path)) return kCheckNoVideo;
    if (type == 1 && slotEmpty(r.audio_path)) return kCheckNoAudio;
    // LoadProjectEntry has tested these slots too, but in a merged batch ApplyTopProject may have
    // changed the type since then. A video-only project under a top project of type 2 now needs an
    // audio file as well.
    if (type >= 2 && type <= 4) {
        if (slotEmpty(r.audio_path)) return kCheckNoAudio;
        if (slotEmpty(r.video_path)) return kCheckNoVideo;
    }
    // Only materials the type uses are compared, so an unused video path in an audio-only project
    // may equal the output.
    if (videoType(type) && slotsEqual(r.video_path, r.output_path)) return kCheckMaterialIsOutput;
    if (audioType(type) && slotsEqual(r.audio_path, r.output_path)) return kCheckMaterialIsOutput;
    // Merged entries carry the output path of the top project and have no output of their own to
    // check.
    if (!m_bMerge) {
        const int c = CheckOutputFile(std::string(r.output_path, strnlen(r.output_path, 260)), 1, this, 1, 0);
        if (c != 0) return c;
    }
    return 0;
}

void CBatchDlg::ApplyTopProject(const BatchEntry& top, BatchEntry& entry) {
    // The project's own data is moved aside first, because the next line overwrites the whole
    // entry.
    BatchEntry own = std::move(entry);
    entry = top;
    // Only the frame range and the two material paths come back from the project. All else, the
    // output path, the type and the probed material info included, is now that of the top project.
    entry.record.general.start_frame = own.record.general.start_frame;
    entry.record.general.end_frame = own.record.general.end_frame;
    std::memcpy(entry.record.video_path, own.record.video_path, sizeof entry.record.video_path);
    std::memcpy(entry.record.audio_path, own.record.audio_path, sizeof entry.record.audio_path);
}

// ---------------------------------------------------------------- before the run

int CBatchDlg::CheckOutputNames(int n) {
    // Returns 1 to start the batch and 0 to leave it. An empty list is refused here.
    if (n <= 0) return 0;
    struct Row {
        char output[260];
        // -1 marks the first project of an output; otherwise this is the index of that first
        // project.
        int head;
        bool readable;
    };
    std::vector<Row> rows(static_cast<size_t>(n));
    std::vector<QString> projects(static_cast<size_t>(n));
    for (int i = 0; i < n; ++i) {
        Row& row = rows[static_cast<size_t>(i)];
        std::memset(row.output, 0, sizeof row.output);
        row.head = -1;
        projects[static_cast<size_t>(i)] = ListText(i);
        ProjectRecord rec;
        // An unreadable project keeps its row, so that row numbers match the list, but the loops
        // below pass over it. The run deals with it later.
        row.readable = readProject(projects[static_cast<size_t>(i)], rec) == 0;
        if (row.readable) std::memcpy(row.output, rec.output_path, sizeof row.output);
    }
    // Group equal outputs under their first project (an empty output is
    // reported by the project's own check, not here).
    for (int i = 0; i < n; ++i) {
        Row& row = rows[static_cast<size_t>(i)];
        if (!row.readable || slotEmpty(row.output)) continue;
        for (int j = 0; j < i; ++j) {
            const Row& earlier = rows[static_cast<size_t>(j)];
            // Only first projects are compared, so the groups stay flat. Outputs A, B, A, A give
            // the heads -1, -1, 0, 0, and the last row points to row 0, not to row 2.
            if (earlier.readable && earlier.head == -1 && slotsEqual(earlier.output, row.output)) {
                row.head = j;
                break;
            }
        }
    }
    for (int i = 0; i < n; ++i) {
        const Row& head = rows[static_cast<size_t>(i)];
        if (!head.readable || head.head != -1) continue;
        QString members = projects[static_cast<size_t>(i)];
        bool shared = false;
        for (int j = i + 1; j < n; ++j) {
            if (rows[static_cast<size_t>(j)].head == i) {
                // The question lists the first project and then each other member of the group,
                // formatted by string 3501.
                members += FormatString(3501, {projects[static_cast<size_t>(j)]});
                shared = true;
            }
        }
        if (!shared) continue;
        const int answer = ShowBatchMessage(this, kBatchMsgSameOutput, fromSlot(head.output), members);
        if (answer == IDCANCEL) return 0;
        // "Yes to all" ends only the questions about shared outputs; existing files are still
        // asked about below.
        if (answer == IDALLYES) break;
    }
    for (int i = 0; i < n; ++i) {
        const Row& row = rows[static_cast<size_t>(i)];
        // Asking only for the first project of a group means one question per output file, however
        // many projects share it.
        if (!row.readable || row.head != -1 || slotEmpty(row.output)) continue;
        const int c = CheckOutputFile(std::string(row.output, strnlen(row.output, 260)), 0, this, 1, 0);
        // Only an existing file leads to a question here. Any other result doesn't hold up the
        // start.
        if (c != kOutputExists) continue;
        const int answer = ShowBatchMessage(this, kBatchMsgOutputExists, fromSlot(row.output), projects[static_cast<size_t>(i)]);
        if (answer == IDCANCEL) return 0;
        if (answer == IDALLYES) return 1;
    }
    return 1;
}

// A merged batch writes to the output of the top project while the later projects are still to be
// read, so no project may use that file as its material. A project that can't be read also stops
// the merge before it starts.
int CBatchDlg::CheckMergeMaterials(int n) {
    ProjectRecord top;
    if (n <= 0 || readProject(ListText(0), top) != 0) {
        ShowMessageBox(this, LoadString(3999), LoadString(503), MB_OK | MB_ICONEXCLAMATION);
        return 0;
    }
    for (int i = 0; i < n; ++i) {
        ProjectRecord rec;
        if (readProject(ListText(i), rec) != 0) {
            ShowMessageBox(this, LoadString(3999), LoadString(503), MB_OK | MB_ICONEXCLAMATION);
            return 0;
        }
        // Without the test for an empty output, an empty material slot would equal it and the
        // wrong message would appear. Both slots are compared whatever the output type is.
        const bool same = slotEmpty(top.output_path) ? false
                                                     : (slotsEqual(rec.video_path, top.output_path) ||
                                                        slotsEqual(rec.audio_path, top.output_path));
        if (same) {
            ShowMessageBox(this, FormatString(3506, {ListText(i)}), LoadString(503), MB_OK | MB_ICONINFORMATION);
            return 0;
        }
    }
    return 1;
}

// Opens the materials of each project with the merged settings and adds up their frame counts. The
// result is one less than the sum: projects of 300 and 200 frames give 499. It is 0 when nothing
// could be counted.
uint32_t CBatchDlg::SumMergedFrames(int n) {
    static const uint32_t rates[] = {32000, 44100, 48000};
    uint64_t sum = 0;
    BatchEntry top;
    for (int i = 0; i < n; ++i) {
        BatchEntry entry;
        if (LoadProjectEntry(ListText(i), entry) != 0) {
            if (i == 0) break;   // no top project: the batch will not run
            continue;
        }
        // Cleared before the entry is kept as top, as in OnStartBatch; otherwise ApplyTopProject
        // would copy the top project's list into every other entry.
        entry.record.forced_intra_count = 0;
        entry.record.forced_intra.clear();
        if (i == 0) top = entry;
        else ApplyTopProject(top, entry);
        const ProjectRecord& r = entry.record;
        const uint32_t type = r.general.output_type;
        MaterialSourceSettings s{};
        s.videoWanted = type != 1;
        s.audioWanted = type != 0;
        s.startFrame = r.general.start_frame;
        s.endFrame = r.general.end_frame;
        if (s.videoWanted) {
            s.outputWidth = r.general.output_width;
            s.outputHeight = r.general.output_height;
            s.outputFrameRate = static_cast<uint32_t>(outputRate(r));
            const bool sameRate = static_cast<int32_t>(entry.video.frameRate) == outputRate(r);
            // The project's own setting counts only for a video-only output whose rate differs
            // from the material's. With sound, or at equal rates, it is 0. Both rates are in
            // frames per second x 10000, so 25 fps is 250000.
            s.synchronisation = (type >= 2 && type <= 4) || sameRate ? 0 : r.advanced.rate_sync;
            s.interlaceMode = r.interlace_mode;
            s.resizeMode = r.resize_mode;
        }
        if (s.audioWanted) {
            // Indexes 0 to 2 pick a rate from the table; a larger index gives 0 instead of reading
            // past its end.
            s.sampleRate = r.general.sample_rate_index < 3 ? rates[r.general.sample_rate_index] : 0;
            s.channelCode = r.general.channel_index == 1 ? 4 : 0;
        }
        CMaterialSource source;
        source.SetFiles(std::string(r.video_path, strnlen(r.video_path, 260)),
                        std::string(r.audio_path, strnlen(r.audio_path, 260)));
        source.SetSettings(&s);
        // A material that can't be opened adds nothing, and a negative count is taken as 0 so it
        // can't lower the sum.
        if (source.Open(this) == 0) sum += static_cast<uint64_t>(std::max(source.GetFrameCount(), 0));
        source.Close();
    }
    if (sum == 0) return 0;
    // The sum is kept in 64 bits and capped, so a very long batch gives the largest 32-bit value
    // instead of wrapping to a small one.
    return static_cast<uint32_t>(std::min<uint64_t>(sum - 1, 0xFFFFFFFFu));
}

// ---------------------------------------------------------------- the run

void CBatchDlg::OnStartBatch() {
    // Brings the check boxes and the log path into the members before they are used below.
    UpdateData(true);
    const int n = ListCount();
    const bool merge = m_bMerge != 0;
    if (merge) ShowMessageBox(this, LoadString(3505), LoadString(503), MB_OK);
    // A merged batch writes only the first project's output, so only that row is checked.
    if (!CheckOutputNames(merge ? 1 : n)) return;
    m_nMergedFrames = 0;
    if (merge) {
        if (!CheckMergeMaterials(n)) return;
        m_nMergedFrames = SumMergedFrames(n);
    }
    bool logging = m_bLogEnabled != 0;
    // The log is emptied only after the questions above, so cancelling one of them leaves the old
    // log intact. If it can't be created, the user may go on without one.
    if (logging && !CreateLogFile()) {
        if (ShowBatchMessage(this, kBatchMsgLogFailed, m_strLogPath) != IDOK) return;
        logging = false;
        m_bLogEnabled = 0;
        CheckDlgButton(IDC_BATCH_LOG, 0);
        EnableItem(IDC_BATCH_SELECT_LOG, false);
    }

    bool error = false;
    bool aborted = false;
    BatchEntry top;
    bool haveTop = false;
    bool runLive = false;   // a merged engine run was started and may still be open
    BatchProjectRun last;
    for (int i = 0; i < n; ++i) {
        const QString path = ListText(i);
        BatchEntry entry;
        // The project is read and its materials are probed anew, since files may have changed
        // while earlier projects were encoding.
        int code = LoadProjectEntry(path, entry);
        if (code == 0 && merge) {
            entry.record.forced_intra_count = 0;
            entry.record.forced_intra.clear();
            if (i == 0) {
                top = entry;
                haveTop = true;
            } else if (haveTop) {
                ApplyTopProject(top, entry);
            }
        }
        bool ran = false;
        // Comes after ApplyTopProject, so a merged entry is checked with the type and output it
        // will really run with.
        if (code == 0) code = CheckProjectEntry(entry);
        if (code != 0 && merge && i == 0) {
            // The top project can't run: the merged run would have neither
            // its settings nor its start.
            if (logging) AppendLogLine(path, code);
            error = true;
            break;
        }
        if (code == 0) {
            BatchProjectRun run;
            // The total counts every row, also those that fail to load, and the index starts at 1.
            // In a list of three with a bad second project, the third is still 3 of 3.
            run.total = static_cast<uint32_t>(n);
            run.index = static_cast<uint32_t>(i + 1);
            run.projectPath = path;
            run.entry = &entry;
            run.merge = merge ? 1 : 0;
            run.mergedFrameTotal = m_nMergedFrames;
            code = m_encoder ? m_encoder->Encode(*this, run) : kBatchNoEncodingDialog;
            ran = true;
            last = run;
            // last outlives this turn of the loop but entry doesn't, so the pointer is cleared
            // before it can dangle.
            last.entry = nullptr;
            runLive = merge;
            if (code != 500 && code != 501) error = true;
        }
        // Each project gets one line, whether it failed to load, failed a check or was encoded.
        if (logging) AppendLogLine(path, code);
        if (merge && (error || code == 501)) {
            // The engine run of a merged batch ends with an aborted or failed
            // project; nothing may feed it afterwards.
            if (code == 501) {
                aborted = true;
                // An aborted batch must not shut the machine down, so the option is dropped in the
                // member and in the check box.
                m_bShutdown = 0;
                CheckDlgButton(IDC_BATCH_SHUTDOWN, 0);
            }
            break;
        }
        if (ran && code == 501) {
            // In a batch that isn't merged, an abort ends only the current project. IDYES ends the
            // whole batch; after any other answer the next project starts.
            if (ShowBatchMessage(this, kBatchMsgAbort) == IDYES) {
                aborted = true;
                m_bShutdown = 0;
                CheckDlgButton(IDC_BATCH_SHUTDOWN, 0);
                break;
            }
        }
    }
    if (merge && runLive && m_encoder) {
        // The last project that ran may not have been the batch's last one
        // (later ones failed to load or check): end the run for it.
        m_encoder->EndMergedRun(*this, last);
    }
    // Done after every batch, merged or not, and only once EndMergedRun has had its turn.
    if (m_encoder) m_encoder->ReleaseCarry();

    if (QWidget* main = parentWidget() ? parentWidget()->window() : nullptr) {
        if (main->isMinimized()) {
            // Set before the window is restored, so that it comes back without taking the focus
            // from the program the user is working in.
            main->setAttribute(Qt::WA_ShowWithoutActivating);
            main->showNormal();
        }
    }
    // Projects that failed don't clear the option; only an abort does.
    if (m_bShutdown) {
        int answer;
        if (hooks().countdown) {
            answer = hooks().countdown();
        } else {
            CShutdownDlg countdown(nullptr);
            answer = countdown.DoModal();
        }
        if (answer == IDOK) {
            // Closing through OnOK stores the list first. The result message is skipped, so that
            // no box waits for an answer during the shutdown.
            m_bShutdownAccepted = true;
            theApp().SetShutdownAfterBatch();
            OnOK();
            return;
        }
        // The countdown was declined: the option is turned off, so the next batch doesn't shut
        // down unless it is ticked again.
        m_bShutdown = 0;
        CheckDlgButton(IDC_BATCH_SHUTDOWN, 0);
    }
    // An abort takes precedence over errors, so a batch with both is reported as aborted.
    ShowBatchMessage(this, aborted ? kBatchMsgAborted : (error ? kBatchMsgErrors : kBatchMsgCompleted));
}

}  // namespace kv
