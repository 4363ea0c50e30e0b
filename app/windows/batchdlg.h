// The Batch Processing dialog: a list of project files, kept as a batch file
// (.pbt) when asked, run one after another through the Now Encoding dialog
// (or merged into one engine run and one output file), with a log line per
// project, a summary message at the end or the countdown to a shutdown.
#pragma once
#include "core/material_types.h"
#include "core/project_file.h"
#include "platform/dialog.h"

#include <QString>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace kv {

class CProjectListBox;
class CBatchDlg;

enum : int {
    IDD_BATCH = 30000,
    IDC_BATCH_LIST = 30100,
    IDC_BATCH_ADD = 30101,
    IDC_BATCH_DELETE = 30102,
    IDC_BATCH_DELETE_ALL = 30103,
    IDC_BATCH_LOG = 30104,
    IDC_BATCH_LOG_PATH = 30105,
    IDC_BATCH_SELECT_LOG = 30106,
    IDC_BATCH_OPEN = 30107,
    IDC_BATCH_SAVE = 30108,
    IDC_BATCH_START = 30109,
    IDC_BATCH_SHUTDOWN = 30110,
    IDC_BATCH_MERGE = 30111,
};

// Why a listed project did not run.
enum ProjectCheckCode : int {
    kCheckNoOutput = 100,
    kCheckNoVideo = 101,
    kCheckNoAudio = 102,
    kCheckBadVideo = 103,
    kCheckBadAudio = 104,
    kCheckVideoOpenFailed = 105,
    kCheckAudioOpenFailed = 106,
    kCheckProjectOpenFailed = 107,
    kCheckProjectFormat = 108,
    kCheckMaterialIsOutput = 110,
};

// The batch's messages.
enum BatchMessageCode : int {
    kBatchMsgOpenFailed = 19,
    kBatchMsgNotProject = 23,
    kBatchMsgSameOutput = 80,
    kBatchMsgOutputExists = 81,
    kBatchMsgLogFailed = 82,
    kBatchMsgAbort = 83,
    kBatchMsgCompleted = 550,
    kBatchMsgAborted = 551,
    kBatchMsgErrors = 552,
    kBatchMsgTooManyFiles = 1000,
};

// A Now Encoding dialog that could not be made.
constexpr int kBatchNoEncodingDialog = 9000;

// The longest project path a list entry holds.
constexpr int kBatchPathMax = 259;

// Formats and shows one batch message; the button pressed. Codes 80 and 81
// ask through the question box (6 "All Yes", 7 "Yes", 2 "Cancel").
int ShowBatchMessage(QWidget* owner, int code, const QString& a = QString(), const QString& b = QString());

// Replaces the question box (tests answer it). Returns the previous hook.
using QuestionBoxHook = std::function<int(const QString& text, const QString& caption, uint32_t style)>;
QuestionBoxHook SetQuestionBoxHook(QuestionBoxHook hook);
// Replaces the shutdown countdown (tests answer it: 1 OK, 2 Cancel).
using CountdownHook = std::function<int()>;
CountdownHook SetCountdownHook(CountdownHook hook);

// The batch file: each path followed by one NUL. False when the file can't
// be opened (read) or created (write). Reading drops the bytes after the last
// NUL and cuts an entry longer than 259 bytes to its first 259.
bool ReadBatchFile(const std::string& path, std::vector<QString>& entries);
bool WriteBatchFile(const std::string& path, const std::vector<QString>& entries);

// The log's result text of a project's code.
QString BatchLogResultText(int code);
// One log line: path, " : ", the result text, "\r\n".
QString BatchLogLine(const QString& projectPath, int code);

// One project of a running batch: its material facts and its record.
struct BatchEntry {
    MaterialVideoInfo video{};
    MaterialAudioInfo audio{};
    ProjectRecord record;
};

// What the batch hands the encode of one project.
struct BatchProjectRun {
    uint32_t total = 0;          // listed projects
    uint32_t index = 0;          // this project's place, from 1
    QString projectPath;
    const BatchEntry* entry = nullptr;
    int32_t merge = 0;
    uint32_t mergedFrameTotal = 0;
};

// How the batch runs one project's encode. The program's runs one Now
// Encoding dialog per project and keeps the merge carry between them.
class BatchEncoder {
public:
    virtual ~BatchEncoder() = default;
    // The project's EncodeResultCode; 9000 when no Now Encoding dialog could
    // be made.
    virtual int Encode(CBatchDlg& owner, const BatchProjectRun& run) = 0;
    // After a merged batch: ends an engine run that an earlier project
    // started and that no later project finished (nothing when none is live).
    virtual void EndMergedRun(CBatchDlg& owner, const BatchProjectRun& last) = 0;
    // Frees the merge carry.
    virtual void ReleaseCarry() = 0;
};
std::unique_ptr<BatchEncoder> MakeNowEncodingBatchEncoder();

class CBatchDlg : public CDialog {
    Q_OBJECT
public:
    explicit CBatchDlg(QWidget* owner = nullptr);
    ~CBatchDlg() override;

    // Replaces how the projects are encoded (before DoModal).
    void UseEncoder(std::unique_ptr<BatchEncoder> encoder);

    // The stored list and the options, set by the main dialog before DoModal
    // and taken back after OK.
    std::vector<QString> m_projects;
    int32_t m_bLogEnabled = 0;
    QString m_strLogPath;
    int32_t m_bMerge = 0;
    int32_t m_bShutdown = 0;
    // The program's and the engine's version texts.
    QString m_strAppVersion;
    QString m_strEngineVersion;
    // Set when the countdown ran out or OK was pressed in it (the
    // application's shutdown-after-batch flag is set too).
    bool m_bShutdownAccepted = false;

    // The pieces of the run (public for the tests).
    int LoadProjectEntry(const QString& path, BatchEntry& entry);
    int CheckProjectEntry(const BatchEntry& entry);
    int CheckOutputNames(int n);
    int CheckMergeMaterials(int n);
    uint32_t SumMergedFrames(int n);
    void OnStartBatch();

    CProjectListBox* List() const;
    int ListCount() const;
    QString ListText(int index) const;

    // The merged frame total of the last merged batch.
    uint32_t MergedFrameTotal() const { return m_nMergedFrames; }

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void OnOK() override;

private:
    void FillList();
    void UpdateButtons();
    void StoreList();
    void OnAdd();
    void OnDelete();
    void OnDeleteAll();
    void OnOpenBatchFile();
    void OnSaveBatchFile();
    void OnLogFile();
    void OnMerge();
    void OnSelectLogFile();
    bool CreateLogFile();
    void AppendLogLine(const QString& projectPath, int code);
    void ApplyTopProject(const BatchEntry& top, BatchEntry& entry);
    void ShowLogPath();

    uint32_t m_nMergedFrames = 0;
    CProjectListBox* m_list = nullptr;
    std::unique_ptr<BatchEncoder> m_encoder;
};

}  // namespace kv
