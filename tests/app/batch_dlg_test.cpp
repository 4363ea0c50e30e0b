// The Batch Processing dialog: batch files, the log, the checks before and
// during the run, merged batches and the countdown, with the encodes of the
// projects recorded by a stand-in encoder.
#include "apptest.h"
#include "batch_fixtures.h"
#include "platform/filedialog.h"
#include "platform/msgbox.h"
#include "windows/batchdlg.h"
#include "windows/projectlistbox.h"
#include "windows/questiondlg.h"

#include <QApplication>
#include <QCheckBox>
#include <QDir>
#include <QLineEdit>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <gtest/gtest.h>
#include <map>

#if __has_include("core/encoder_app.h")
#include "core/encoder_app.h"
#define KV_TEST_APP_OBJECT 1
#endif

namespace {

using batchtest::makeProject;
using batchtest::writeProject;

void later(std::function<void()> fn, int ms = 0) { QTimer::singleShot(ms, qApp, std::move(fn)); }

// ---------------------------------------------------------------- batch file

TEST(BatchFile, ReadsEntriesEndedByNul) {
    kvtest::TempDir dir;
    const std::string long300(300, 'x');
    struct Case {
        const char* name;
        std::string bytes;
        std::vector<std::string> expected;
    } cases[] = {
        {"two paths", std::string("/a/one.prj\0/b/two.prj\0", 22), {"/a/one.prj", "/b/two.prj"}},
        {"last without NUL", std::string("/a/one.prj\0/b/two.prj", 21), {"/a/one.prj"}},
        {"two NULs give an empty entry", std::string("/a.prj\0\0/b.prj\0", 15), {"/a.prj", "", "/b.prj"}},
        {"empty file", std::string(), {}},
        {"no NUL at all", std::string("/a.prj"), {}},
        {"long entry cut to 259", long300 + std::string("\0/b.prj\0", 8), {std::string(259, 'x'), "/b.prj"}},
    };
    for (const Case& c : cases) {
        const std::string path = dir.file("in.pbt");
        kvtest::writeWholeFile(path, c.bytes);
        std::vector<QString> got{QStringLiteral("stale")};
        ASSERT_TRUE(kv::ReadBatchFile(path, got)) << c.name;
        std::vector<std::string> texts;
        for (const QString& q : got) texts.push_back(q.toStdString());
        EXPECT_EQ(texts, c.expected) << c.name;
    }
    std::vector<QString> got;
    EXPECT_FALSE(kv::ReadBatchFile(dir.file("missing.pbt"), got));
}

TEST(BatchFile, WriteThenReadGivesTheSameList) {
    kvtest::TempDir dir;
    const std::vector<QString> list{QStringLiteral("/p/b.prj"), QStringLiteral("/p/a.prj"), QStringLiteral("/p/c d.prj"),
                                    QStringLiteral("/p/b.prj")};
    const std::string path = dir.file("out.pbt");
    ASSERT_TRUE(kv::WriteBatchFile(path, list));
    EXPECT_EQ(kvtest::readWholeFile(path), std::string("/p/b.prj\0/p/a.prj\0/p/c d.prj\0/p/b.prj\0", 38));
    std::vector<QString> back;
    ASSERT_TRUE(kv::ReadBatchFile(path, back));
    EXPECT_EQ(back, list);
    // Writing truncates an older, longer file.
    ASSERT_TRUE(kv::WriteBatchFile(path, {QStringLiteral("/x.prj")}));
    EXPECT_EQ(kvtest::readWholeFile(path), std::string("/x.prj\0", 7));
    EXPECT_FALSE(kv::WriteBatchFile(dir.file("no/such/folder/out.pbt"), list));
}

// ---------------------------------------------------------------- log texts

TEST(BatchLog, ResultTextPerCode) {
    struct Case {
        int code;
        const char* text;
    } cases[] = {
        {500, "Completed."}, {501, "Aborted."}, {100, "Output file not selected."},
        {101, "Input Video file not selected."}, {102, "Input Audio file not selected."},
        {103, "Input Video file is invalid."}, {104, "Input Audio file is invalid."},
        {105, "Failed to open Input Video file."}, {106, "Failed to open Input Audio file."},
        {107, "Failed to open Project file."}, {108, "Project file format is invalid."},
        {110, "Encoding aborted. (Material file name = Output file name)"},
        {602, "Can not create directory in destination."}, {603, "Path name to destination is incorrect."},
        {604, "Too many files opened."}, {605, "Can not access Destination directory."},
        {606, "Destination device is write-protected."}, {607, "Destination device is write-protected."},
        {608, "Disk full at Destination directory."}, {609, "Device is not ready."}, {611, "Disk full."},
        {612, "Fatal error occurred."}, {502, "Fatal Error. (while encoding)"},
        {503, "Failed to open Input file. (while encoding)"}, {504, "No disk space. (while encoding)"},
        {505, "No memory space. (while encoding)"},
        {506, "VBV Buffer Size or Data Rate is too small. (while encoding)"},
        {507, "ActiveX Controls not installed. (while encoding)"}, {508, "ActiveX Controls not installed. (while encoding)"},
        {509, "Failed to initialize AVI Libraries. (while encoding)"}, {510, "Libraries not installed. (while encoding)"},
        {511, "Codecs(driver) not installed. (while encoding)"},
        {512, "Can not get a frame data from a material file. (while encoding)"}, {1001, "No memory space."},
        {1002, "ActiveX Controls not installed."}, {1003, "ActiveX Controls not installed."},
        {1004, "AVI Libraries not installed."}, {1005, "Codecs(driver) not installed."},
        {600, "Fatal Error."}, {601, "Fatal Error."}, {610, "Fatal Error."}, {9000, "Fatal Error."}, {0, "Fatal Error."},
    };
    for (const Case& c : cases) EXPECT_EQ(kv::BatchLogResultText(c.code).toStdString(), c.text) << c.code;
    EXPECT_EQ(kv::BatchLogLine(QStringLiteral("/p/a.prj"), 500).toStdString(), "/p/a.prj : Completed.\r\n");
}

// ---------------------------------------------------------------- the run

// Material for the projects: a 25 fps clip and a second of sound.
struct Material {
    kvtest::TempDir dir;
    std::string video, audio;
    Material() {
        video = dir.file("clip.avi");
        audio = dir.file("tone.wav");
        mfx::ffmpeg(mfx::pattern(64, 48, "25", 20) + " -c:v rawvideo -pix_fmt bgr24 '" + video + "'");
        mfx::ffmpeg("-f lavfi -i sine=frequency=440:sample_rate=44100 -t 1 -ac 2 '" + audio + "'");
    }
};

Material& material() {
    static Material* m = new Material;
    return *m;
}

// Records each project's encode and answers with scripted codes.
struct FakeEncoder : kv::BatchEncoder {
    struct Run {
        uint32_t total, index;
        std::string project;
        int32_t merge;
        uint32_t mergedFrames;
        ProjectRecord record;
        MaterialVideoInfo video;
    };
    std::vector<Run>* runs;
    std::map<uint32_t, int>* codes;
    int* endRuns;
    int* released;
    int Encode(kv::CBatchDlg&, const kv::BatchProjectRun& r) override {
        runs->push_back({r.total, r.index, r.projectPath.toStdString(), r.merge, r.mergedFrameTotal, r.entry->record,
                         r.entry->video});
        auto it = codes->find(r.index);
        return it == codes->end() ? 500 : it->second;
    }
    void EndMergedRun(kv::CBatchDlg&, const kv::BatchProjectRun&) override { ++*endRuns; }
    void ReleaseCarry() override { ++*released; }
};

struct Box {
    std::string text;
    unsigned type;
};

// One batch run in a dialog, with every box and question recorded.
struct BatchHarness {
    kvtest::TempDir dir;
    std::vector<QString> projects;
    int32_t log = 0, merge = 0, shutdown = 0;
    QString logPath;
    std::vector<FakeEncoder::Run> runs;
    std::map<uint32_t, int> codes;
    int endRuns = 0, released = 0;
    std::vector<Box> boxes;
    std::vector<std::string> questions;
    std::vector<int> questionAnswers;   // in order; then 7
    int abortAnswer = kv::IDNO;
    int logFailAnswer = kv::IDOK;
    int countdownAnswer = kv::IDCANCEL;
    int countdowns = 0;
    int dialogResult = -1;
    int32_t shutdownAfter = -1, logAfter = -1;
    bool accepted = false;
    std::vector<QString> storedAfter;

    void run() {
        auto oldBox = kv::SetMessageBoxHook([this](const kv::MessageBoxRequest& r) {
            boxes.push_back({r.text.toStdString(), r.type});
            if (r.text.startsWith(QStringLiteral("Abort encoding?"))) return abortAnswer;
            if (r.text.startsWith(QStringLiteral("Failed to create Log File"))) return logFailAnswer;
            return kv::IDOK;
        });
        auto oldQ = kv::SetQuestionBoxHook([this](const QString& text, const QString& caption, uint32_t style) {
            EXPECT_EQ(style, 0x230u);
            EXPECT_EQ(caption, QStringLiteral("Quillmark MPEG1 Encoder"));
            questions.push_back(text.toStdString());
            const size_t i = questions.size() - 1;
            return i < questionAnswers.size() ? questionAnswers[i] : 7;
        });
        auto oldC = kv::SetCountdownHook([this] {
            ++countdowns;
            return countdownAnswer;
        });
        {
            kv::CBatchDlg dlg;
            auto enc = std::make_unique<FakeEncoder>();
            enc->runs = &runs;
            enc->codes = &codes;
            enc->endRuns = &endRuns;
            enc->released = &released;
            dlg.UseEncoder(std::move(enc));
            dlg.m_projects = projects;
            dlg.m_bLogEnabled = log;
            dlg.m_strLogPath = logPath;
            dlg.m_bMerge = merge;
            dlg.m_bShutdown = shutdown;
            later([&] {
                dlg.Item<QPushButton>(kv::IDC_BATCH_START)->click();
                if (dlg.isVisible()) {
                    shutdownAfter = dlg.IsDlgButtonChecked(kv::IDC_BATCH_SHUTDOWN);
                    logAfter = dlg.IsDlgButtonChecked(kv::IDC_BATCH_LOG);
                    dlg.EndDialog(kv::IDCANCEL);
                }
            });
            dialogResult = dlg.DoModal();
            accepted = dlg.m_bShutdownAccepted;
            storedAfter = dlg.m_projects;
        }
        kv::SetMessageBoxHook(oldBox);
        kv::SetQuestionBoxHook(oldQ);
        kv::SetCountdownHook(oldC);
    }

    QString project(const std::string& name, const ProjectRecord& r) {
        const QString p = QString::fromStdString(writeProject(dir, name, r));
        projects.push_back(p);
        return p;
    }
    std::string out(const std::string& name) const { return dir.file(name); }
    std::string lastBox() const { return boxes.empty() ? std::string() : boxes.back().text; }
};

TEST(BatchRun, LogLinePerProjectAndErrorSummary) {
    Material& m = material();
    BatchHarness h;
    h.log = 1;
    h.logPath = QString::fromStdString(h.out("batch.log"));
    kvtest::writeWholeFile(h.out("batch.log"), "old contents that the batch truncates\r\n");
    const QString ok = h.project("ok.prj", makeProject(2, m.video, m.audio, h.out("ok.mpg")));
    const QString noVideo = h.project("novideo.prj", makeProject(0, "", "", h.out("nv.m1v")));
    const QString badVideo = h.project("badvideo.prj", makeProject(0, h.out("missing.avi"), "", h.out("bv.m1v")));
    const QString noAudio = h.project("noaudio.prj", makeProject(1, "", "", h.out("na.mp2")));
    const QString same = h.project("same.prj", makeProject(1, "", m.audio, m.audio));
    const QString noOutput = h.project("noout.prj", makeProject(0, m.video, "", ""));
    const std::string foreign = h.out("foreign.prj");
    kvtest::writeWholeFile(foreign, "not a project, only words in a file");
    h.projects.push_back(QString::fromStdString(foreign));
    const QString missing = QString::fromStdString(h.out("missing.prj"));
    h.projects.push_back(missing);
    const QString fails = h.project("fails.prj", makeProject(0, m.video, "", h.out("f.m1v")));
    h.codes[9] = 506;
    h.run();

    const std::string expected = ok.toStdString() + " : Completed.\r\n" + noVideo.toStdString() +
                                 " : Input Video file not selected.\r\n" + badVideo.toStdString() +
                                 " : Failed to open Input Video file.\r\n" + noAudio.toStdString() +
                                 " : Input Audio file not selected.\r\n" + same.toStdString() +
                                 " : Encoding aborted. (Material file name = Output file name)\r\n" +
                                 noOutput.toStdString() + " : Output file not selected.\r\n" + foreign +
                                 " : Project file format is invalid.\r\n" + missing.toStdString() +
                                 " : Failed to open Project file.\r\n" + fails.toStdString() +
                                 " : VBV Buffer Size or Data Rate is too small. (while encoding)\r\n";
    EXPECT_EQ(kvtest::readWholeFile(h.out("batch.log")), expected);
    ASSERT_EQ(h.runs.size(), 2u);
    EXPECT_EQ(h.runs[0].index, 1u);
    EXPECT_EQ(h.runs[1].index, 9u);
    EXPECT_EQ(h.runs[1].total, 9u);
    EXPECT_EQ(h.runs[0].merge, 0);
    EXPECT_EQ(h.lastBox(), "Several error occurred while batch file encoding. \r\n Check your log file if created.");
    EXPECT_EQ(h.countdowns, 0);
    EXPECT_EQ(h.released, 1);
}

TEST(BatchRun, AbortAnsweredNoGoesOnYesStops) {
    Material& m = material();
    for (int answer : {kv::IDNO, kv::IDYES}) {
        BatchHarness h;
        h.shutdown = 1;
        h.countdownAnswer = kv::IDCANCEL;
        for (const char* name : {"a.prj", "b.prj", "c.prj"})
            h.project(name, makeProject(0, m.video, "", h.out(std::string(name) + ".m1v")));
        h.codes[1] = 501;
        h.abortAnswer = answer;
        h.run();
        const bool no = answer == kv::IDNO;
        EXPECT_EQ(h.runs.size(), no ? 3u : 1u);
        auto asked = std::count_if(h.boxes.begin(), h.boxes.end(), [](const Box& b) { return b.text == "Abort encoding?"; });
        EXPECT_EQ(asked, 1);
        const Box& abortBox = *std::find_if(h.boxes.begin(), h.boxes.end(), [](const Box& b) { return b.text == "Abort encoding?"; });
        EXPECT_EQ(abortBox.type, kv::MB_YESNO | kv::MB_ICONQUESTION | kv::MB_DEFBUTTON2);
        EXPECT_EQ(h.lastBox(), no ? "Batch file encoding completed." : "Batch file encoding aborted.");
        // "Yes" clears the shutdown option: no countdown.
        EXPECT_EQ(h.countdowns, no ? 1 : 0);
        EXPECT_EQ(h.shutdownAfter, 0);
    }
}

TEST(BatchRun, EmptyListDoesNothingUnlessMerging) {
    {
        BatchHarness h;
        h.log = 1;
        h.logPath = QString::fromStdString(h.out("e.log"));
        h.shutdown = 1;
        h.run();
        EXPECT_TRUE(h.boxes.empty());
        EXPECT_TRUE(h.questions.empty());
        EXPECT_EQ(h.countdowns, 0);
        EXPECT_FALSE(QFile::exists(h.logPath));
    }
    {
        BatchHarness h;
        h.merge = 1;
        h.log = 1;
        h.logPath = QString::fromStdString(h.out("e.log"));
        h.run();
        ASSERT_EQ(h.boxes.size(), 2u);
        EXPECT_EQ(h.boxes[0].text,
                  "\"Merge to one file\" selected. \r\nAll of the settings in Top project file apply for all projects. "
                  "\r\n\"Forced Intra Frame\" ignored.");
        EXPECT_EQ(h.boxes[0].type, kv::MB_OK);
        EXPECT_EQ(h.boxes[1].text, "Fatal error occurred.");
        EXPECT_EQ(h.boxes[1].type, kv::MB_OK | kv::MB_ICONEXCLAMATION);
        EXPECT_TRUE(h.runs.empty());
        EXPECT_FALSE(QFile::exists(h.logPath));
    }
}

TEST(BatchRun, SharedOutputAsksOnceWithEveryProject) {
    Material& m = material();
    for (int answer : {kv::IDCANCEL, kv::IDQYES}) {
        BatchHarness h;
        const std::string shared = h.out("shared.m1v");
        const QString a = h.project("a.prj", makeProject(0, m.video, "", shared));
        h.project("alone.prj", makeProject(0, m.video, "", h.out("alone.m1v")));
        const QString c = h.project("c.prj", makeProject(0, m.video, "", shared));
        const QString d = h.project("d.prj", makeProject(0, m.video, "", shared));
        h.questionAnswers = {answer};
        h.run();
        ASSERT_GE(h.questions.size(), 1u);
        EXPECT_EQ(h.questions[0], "This output file name is used in other project file. \r\n Continue anyway? \r\nOutput File: " +
                                      shared + " \r\n Project File: " + a.toStdString() + "\r\n     " + c.toStdString() +
                                      "\r\n     " + d.toStdString());
        EXPECT_EQ(h.questions.size(), 1u);
        EXPECT_EQ(h.runs.size(), answer == kv::IDCANCEL ? 0u : 4u);
        if (answer == kv::IDCANCEL) {
            EXPECT_TRUE(h.boxes.empty());
        }
    }
}

TEST(BatchRun, ExistingOutputsAskedOnceEachUntilAllYes) {
    Material& m = material();
    struct Case {
        std::vector<int> answers;
        size_t questions;
        size_t runs;
    } cases[] = {{{7, 7, 7}, 3, 3}, {{6}, 1, 3}, {{7, 2}, 2, 0}};
    for (const Case& c : cases) {
        BatchHarness h;
        std::vector<QString> prj;
        for (int i = 0; i < 3; ++i) {
            const std::string o = h.out("o" + std::to_string(i) + ".m1v");
            kvtest::writeWholeFile(o, "existing");
            prj.push_back(h.project("p" + std::to_string(i) + ".prj", makeProject(0, m.video, "", o)));
        }
        h.questionAnswers = c.answers;
        h.run();
        ASSERT_EQ(h.questions.size(), c.questions);
        EXPECT_EQ(h.questions[0], h.out("o0.m1v") + " in Project " + prj[0].toStdString() + " already exist. \r\n Overwrite anyway?");
        EXPECT_EQ(h.runs.size(), c.runs);
        // The check leaves the existing files as they were.
        EXPECT_EQ(kvtest::readWholeFile(h.out("o2.m1v")), "existing");
    }
}

TEST(BatchRun, LogFileThatCannotBeCreated) {
    Material& m = material();
    for (int answer : {kv::IDOK, kv::IDCANCEL}) {
        BatchHarness h;
        h.log = 1;
        h.logPath = QString::fromStdString(h.out("no/such/dir/x.log"));
        h.project("a.prj", makeProject(0, m.video, "", h.out("a.m1v")));
        h.logFailAnswer = answer;
        h.run();
        ASSERT_FALSE(h.boxes.empty());
        EXPECT_EQ(h.boxes[0].text, "Failed to create Log File " + h.logPath.toStdString() +
                                       ". \r\n Continue encoding without creating Log File.");
        EXPECT_EQ(h.runs.size(), answer == kv::IDOK ? 1u : 0u);
        if (answer == kv::IDOK) {
            EXPECT_EQ(h.logAfter, 0);   // logging off in the dialog too
            EXPECT_EQ(h.lastBox(), "Batch file encoding completed.");
        }
    }
}

TEST(BatchRun, CountdownOkEndsTheDialogCancelClearsTheOption) {
    Material& m = material();
#ifdef KV_TEST_APP_OBJECT
    // The batch only sets the flag; the main dialog shuts down later.
    int poweredOff = 0;
    kv::SetShutdownService([&] {
        ++poweredOff;
        return true;
    });
#endif
    for (int answer : {kv::IDCANCEL, kv::IDOK}) {
        BatchHarness h;
        h.shutdown = 1;
        h.project("a.prj", makeProject(0, m.video, "", h.out("a.m1v")));
        h.countdownAnswer = answer;
        h.run();
#ifdef KV_TEST_APP_OBJECT
        EXPECT_EQ(kv::theApp().GetShutdownAfterBatch(), answer == kv::IDOK);
        EXPECT_EQ(poweredOff, 0);
        kv::theApp().ClearShutdownAfterBatch();  // the main dialog would take it
#endif
        EXPECT_EQ(h.countdowns, 1);
        if (answer == kv::IDOK) {
            EXPECT_EQ(h.dialogResult, kv::IDOK);
            EXPECT_TRUE(h.accepted);
            EXPECT_TRUE(h.boxes.empty());   // no summary
            EXPECT_EQ(h.storedAfter, h.projects);
        } else {
            EXPECT_FALSE(h.accepted);
            EXPECT_EQ(h.shutdownAfter, 0);
            EXPECT_EQ(h.lastBox(), "Batch file encoding completed.");
        }
    }
#ifdef KV_TEST_APP_OBJECT
    kv::SetShutdownService({});
#endif
}

// ---------------------------------------------------------------- merged batches

TEST(BatchMerge, TopSettingsOwnMaterialsAndRangesFramesSummed) {
    Material& m = material();
    BatchHarness h;
    h.merge = 1;
    h.log = 1;
    h.logPath = QString::fromStdString(h.out("m.log"));
    ProjectRecord top = makeProject(2, m.video, m.audio, h.out("merged.mpg"));
    top.general.start_frame = 1, top.general.end_frame = 10;
    top.general.video_kbps = 900;
    top.advanced.add_intra_frame = 1;
    top.forced_intra_count = 1;
    top.forced_intra = {3};
    ProjectRecord second = makeProject(2, m.video, m.audio, h.out("second.mpg"));
    second.general.start_frame = 5, second.general.end_frame = 12;
    second.general.video_kbps = 2000;
    second.forced_intra_count = 2;
    second.forced_intra = {6, 7};
    const std::string otherAudio = h.out("other.wav");
    mfx::ffmpeg("-f lavfi -i sine=frequency=880:sample_rate=44100 -t 1 -ac 2 '" + otherAudio + "'");
    batchtest::setPath(second.audio_path, otherAudio);
    // The second project's output exists: only the top project's output is
    // tested, so no question.
    kvtest::writeWholeFile(h.out("second.mpg"), "x");
    h.project("top.prj", top);
    h.project("second.prj", second);
    h.run();
    EXPECT_TRUE(h.questions.empty());
    ASSERT_EQ(h.runs.size(), 2u);
    for (const auto& r : h.runs) {
        EXPECT_EQ(r.merge, 1);
        EXPECT_EQ(r.total, 2u);
        EXPECT_EQ(r.record.general.video_kbps, 900u);
        EXPECT_EQ(std::string(r.record.output_path), h.out("merged.mpg"));
        EXPECT_EQ(r.record.forced_intra_count, 0u);
        EXPECT_TRUE(r.record.forced_intra.empty());
        EXPECT_EQ(r.mergedFrames, 10u + 8u - 1u);
    }
    EXPECT_EQ(h.runs[1].record.general.start_frame, 5u);
    EXPECT_EQ(h.runs[1].record.general.end_frame, 12u);
    EXPECT_EQ(std::string(h.runs[1].record.audio_path), otherAudio);
    EXPECT_EQ(std::string(h.runs[0].record.audio_path), m.audio);
    EXPECT_EQ(h.endRuns, 1);   // offered; the real encoder ends nothing when the run is over
    EXPECT_EQ(h.lastBox(), "Batch file encoding completed.");
}

TEST(BatchMerge, FailedOrAbortedRunEndsTheBatch) {
    Material& m = material();
    struct Case {
        int code;
        size_t runs;
        const char* summary;
    } cases[] = {{502, 1, "Several error occurred while batch file encoding. \r\n Check your log file if created."},
                 {501, 1, "Batch file encoding aborted."}};
    for (const Case& c : cases) {
        BatchHarness h;
        h.merge = 1;
        for (const char* name : {"a.prj", "b.prj", "c.prj"})
            h.project(name, makeProject(0, m.video, "", h.out("merged.m1v")));
        h.codes[1] = c.code;
        h.run();
        EXPECT_EQ(h.runs.size(), c.runs) << c.code;
        EXPECT_EQ(h.lastBox(), c.summary);
        // No "Abort encoding?" in a merge: nothing may feed the ended run.
        for (const Box& b : h.boxes) EXPECT_NE(b.text, "Abort encoding?");
    }
}

TEST(BatchMerge, LastProjectFailingToLoadStillEndsTheRun) {
    Material& m = material();
    BatchHarness h;
    h.merge = 1;
    h.log = 1;
    h.logPath = QString::fromStdString(h.out("m.log"));
    const QString a = h.project("a.prj", makeProject(0, m.video, "", h.out("merged.m1v")));
    const QString b = h.project("b.prj", makeProject(0, h.out("gone.avi"), "", h.out("merged.m1v")));
    h.run();
    ASSERT_EQ(h.runs.size(), 1u);
    EXPECT_EQ(h.endRuns, 1);
    EXPECT_EQ(kvtest::readWholeFile(h.out("m.log")),
              a.toStdString() + " : Completed.\r\n" + b.toStdString() + " : Failed to open Input Video file.\r\n");
}

TEST(BatchMerge, TopProjectThatCannotRunStopsTheBatch) {
    Material& m = material();
    BatchHarness h;
    h.merge = 1;
    h.project("a.prj", makeProject(0, h.out("gone.avi"), "", h.out("merged.m1v")));
    h.project("b.prj", makeProject(0, m.video, "", h.out("merged.m1v")));
    h.run();
    EXPECT_TRUE(h.runs.empty());
    EXPECT_EQ(h.endRuns, 0);
    EXPECT_EQ(h.lastBox(), "Several error occurred while batch file encoding. \r\n Check your log file if created.");
}

TEST(BatchMerge, MaterialNamedAsTheOutputStops) {
    Material& m = material();
    BatchHarness h;
    h.merge = 1;
    h.project("a.prj", makeProject(0, m.video, "", h.out("merged.m1v")));
    const QString b = h.project("b.prj", makeProject(0, h.out("merged.m1v"), "", h.out("x.m1v")));
    h.run();
    EXPECT_TRUE(h.runs.empty());
    EXPECT_EQ(h.lastBox(), "Can not use the same file name for a material file and an output file.\r\n Project File: " +
                               b.toStdString());
}

// ---------------------------------------------------------------- the list

TEST(BatchDialog, ListButtonsAddDeleteOpenSaveAndOk) {
    kvtest::TempDir dir;
    const std::string good1 = writeProject(dir, "one.prj", makeProject(0, "/v.avi", "", "/o.m1v"));
    const std::string good2 = writeProject(dir, "two.prj", makeProject(1, "", "/a.wav", "/o.mp2"));
    const std::string foreign = dir.file("foreign.prj");
    kvtest::writeWholeFile(foreign, "words words words words");
    const std::string pbt = dir.file("list.pbt");
    std::vector<Box> boxes;
    auto oldBox = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        boxes.push_back({r.text.toStdString(), r.type});
        return kv::IDOK;
    });
    QStringList next;
    std::vector<QString> titles;
    auto oldFile = kv::SetFileDialogHook([&](kv::CFileDialog& d) {
        titles.push_back(d.title);
        d.setResult(next);
        return kv::IDOK;
    });
    kv::CBatchDlg dlg;
    dlg.m_projects = {QString::fromStdString(good1)};
    dlg.m_strLogPath = QStringLiteral("batch.log");
    std::vector<QString> afterOpen;
    later([&] {
        EXPECT_EQ(dlg.GetDlgItemText(kv::IDC_BATCH_LOG_PATH), QDir::currentPath() + QStringLiteral("/batch.log"));
        EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_BATCH_SELECT_LOG));
        EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_BATCH_DELETE));
        next = {QString::fromStdString(good2), QString::fromStdString(foreign), QString::fromStdString(dir.file("none.prj"))};
        dlg.Item<QPushButton>(kv::IDC_BATCH_ADD)->click();
        EXPECT_EQ(dlg.ListCount(), 2);
        EXPECT_EQ(dlg.List()->GetSelItems(), std::vector<int>{1});
        next = {QString::fromStdString(pbt)};
        dlg.Item<QPushButton>(kv::IDC_BATCH_SAVE)->click();
        dlg.Item<QPushButton>(kv::IDC_BATCH_DELETE)->click();   // deletes the selected second item
        EXPECT_EQ(dlg.ListCount(), 1);
        dlg.Item<QPushButton>(kv::IDC_BATCH_DELETE_ALL)->click();
        EXPECT_EQ(dlg.ListCount(), 0);
        EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_BATCH_DELETE));
        EXPECT_FALSE(dlg.IsItemEnabled(kv::IDC_BATCH_SAVE));
        EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_BATCH_START));
        dlg.Item<QPushButton>(kv::IDC_BATCH_OPEN)->click();
        for (int i = 0; i < dlg.ListCount(); ++i) afterOpen.push_back(dlg.ListText(i));
        next = {QString::fromStdString(dir.file("missing.pbt"))};
        dlg.Item<QPushButton>(kv::IDC_BATCH_OPEN)->click();
        EXPECT_EQ(dlg.ListCount(), 2);   // a failed open leaves the list alone
        dlg.Item<QCheckBox>(kv::IDC_BATCH_LOG)->click();
        EXPECT_TRUE(dlg.IsItemEnabled(kv::IDC_BATCH_SELECT_LOG));
        dlg.Item<QPushButton>(kv::IDOK)->click();
    });
    EXPECT_EQ(dlg.DoModal(), kv::IDOK);
    kv::SetMessageBoxHook(oldBox);
    kv::SetFileDialogHook(oldFile);
    EXPECT_EQ(afterOpen, (std::vector<QString>{QString::fromStdString(good1), QString::fromStdString(good2)}));
    EXPECT_EQ(dlg.m_projects, afterOpen);
    EXPECT_EQ(dlg.m_bLogEnabled, 1);
    ASSERT_EQ(boxes.size(), 3u);
    EXPECT_EQ(boxes[0].text, foreign + " is not a project file of this software.");
    EXPECT_EQ(boxes[0].type, kv::MB_OKCANCEL | kv::MB_ICONINFORMATION);
    EXPECT_EQ(boxes[1].text, "Opening " + dir.file("none.prj") + " failed.");
    EXPECT_EQ(boxes[2].text, "Opening " + dir.file("missing.pbt") + " failed.");
    EXPECT_EQ(titles[0], QStringLiteral("Open Project file"));
    EXPECT_EQ(titles[1], QStringLiteral("Save Batch file"));
    EXPECT_EQ(titles[2], QStringLiteral("Open Batch file"));
}

TEST(BatchDialog, CancelKeepsTheStoredList) {
    kv::CBatchDlg dlg;
    dlg.m_projects = {QStringLiteral("/a.prj"), QStringLiteral("/b.prj")};
    later([&] {
        dlg.Item<QPushButton>(kv::IDC_BATCH_DELETE_ALL)->click();
        dlg.Item<QPushButton>(kv::IDCANCEL)->click();
    });
    EXPECT_EQ(dlg.DoModal(), kv::IDCANCEL);
    EXPECT_EQ(dlg.m_projects.size(), 2u);
}

TEST(BatchDialog, TooManyFilesForTheNameBuffer) {
    kvtest::TempDir dir;
    QStringList many;
    for (int i = 0; i < 400; ++i) many << QString::fromStdString(dir.file("a-rather-long-project-name-" + std::to_string(i) + ".prj"));
    std::vector<std::string> boxes;
    auto oldBox = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
        boxes.push_back(r.text.toStdString());
        return kv::IDOK;
    });
    auto oldFile = kv::SetFileDialogHook([&](kv::CFileDialog& d) {
        d.setResult(many);
        return kv::IDOK;
    });
    kv::CBatchDlg dlg;
    later([&] {
        dlg.Item<QPushButton>(kv::IDC_BATCH_ADD)->click();
        dlg.EndDialog(kv::IDCANCEL);
    });
    dlg.DoModal();
    kv::SetMessageBoxHook(oldBox);
    kv::SetFileDialogHook(oldFile);
    EXPECT_EQ(boxes, std::vector<std::string>{"Too many files selected. \r\n Reduce selected files."});
}

}  // namespace
