// The batch's windows render with their controls in place; with
// KV_SCREENSHOT_DIR set they are also saved there as PNGs.
#include "apptest.h"
#include "batch_fixtures.h"
#include "core/stringtable.h"
#include "windows/batchdlg.h"
#include "windows/projectlistbox.h"
#include "windows/questiondlg.h"

#include <QApplication>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <gtest/gtest.h>

namespace {

void save(QWidget& w, const char* name) {
    const QImage image = w.grab().toImage();
    EXPECT_FALSE(image.isNull()) << name;
    EXPECT_GT(image.width(), 50) << name;
    const QByteArray dir = qgetenv("KV_SCREENSHOT_DIR");
    if (!dir.isEmpty()) {
        EXPECT_TRUE(image.save(QString::fromLocal8Bit(dir) + QLatin1Char('/') + QLatin1String(name)));
    }
}

TEST(BatchScreens, DialogsRender) {
    kvtest::TempDir dir;
    const std::string a = batchtest::writeProject(
        dir, "holiday.prj", batchtest::makeProject(2, "/home/user/video/holiday.avi", "/home/user/video/holiday.wav",
                                                   "/home/user/mpeg/holiday.mpg"));
    const std::string b = batchtest::writeProject(
        dir, "voice.prj", batchtest::makeProject(1, "", "/home/user/audio/voice.wav", "/home/user/mpeg/voice.mp2"));

    kv::CBatchDlg batch;
    batch.m_projects = {QString::fromStdString(a), QString::fromStdString(b)};
    batch.m_bLogEnabled = 1;
    batch.m_strLogPath = QStringLiteral("/home/user/mpeg/batch.log");
    batch.m_bShutdown = 1;
    QTimer::singleShot(0, qApp, [&] {
        batch.List()->SetSel(1, true);
        QApplication::processEvents();
        save(batch, "batch_dialog.png");

        // The summary popup of the first project.
        auto* popup = new kv::CSummaryPopupDlg(nullptr);
        popup->ShowAt(40, 40, kv::BuildProjectSummary(QString::fromStdString(a)));
        QApplication::processEvents();
        save(*popup, "batch_summary_popup.png");
        popup->releaseMouse();
        popup->DestroyWindow();

        kv::CQuestionDlg question(&batch);
        QTimer::singleShot(0, qApp, [&] {
            save(question, "batch_question.png");
            question.EndDialog(kv::IDCANCEL);
        });
        question.Ask(kv::FormatString(3500, {QStringLiteral("/home/user/mpeg/holiday.mpg"),
                                              QString::fromStdString(a) + kv::FormatString(3501, {QString::fromStdString(b)})}),
                     kv::LoadString(503), 0x230);

        kv::CShutdownDlg countdown(nullptr);
        QTimer::singleShot(0, qApp, [&] {
            save(countdown, "batch_countdown.png");
            countdown.EndDialog(kv::IDCANCEL);
        });
        countdown.DoModal();
        batch.EndDialog(kv::IDCANCEL);
    });
    batch.DoModal();
}

}  // namespace
