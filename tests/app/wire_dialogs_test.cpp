// The main dialog's joins to the other windows, driven by control id: the two
// settings dialogs work on copies that only OK brings back, Batch Processing
// gets the version texts, and the program's start-up installs the check
// player as the preview, which Exit closes.
#include "setdlg_support.h"
#include "core/encoder_app.h"
#include "core/settings.h"
#include "core/valuetables.h"
#include "windows/advancedsettingsdlg.h"
#include "windows/batchdlg.h"
#include "windows/checkplayer.h"
#include "windows/intraframedlg.h"
#include "windows/encoderdlg.h"
#include "windows/specialprocessingdlg.h"

#include <QCheckBox>
#include <QElapsedTimer>
#include <QPointer>
#include <QPushButton>
#include <QTimer>
#include <functional>
#include <memory>

namespace {

using kv::CEncoderDlg;

// Runs fn with the modal window of the given class as soon as it is shown;
// false in *seen when it never came.
void whenModal(const char* className, std::function<void(QWidget*)> fn, bool* seen) {
    *seen = false;
    // Call this before the click that opens the window. That click does not return until the modal
    // window closes, so the window can only be driven from a timer that fires inside its event
    // loop.
    auto* timer = new QTimer(qApp);
    auto clock = std::make_shared<QElapsedTimer>();
    clock->start();
    QObject::connect(timer, &QTimer::timeout, [timer, clock, className, fn, seen] {
        QWidget* w = QApplication::activeModalWidget();
        const bool found = w && w->inherits(className) && w->isVisible();
        // After 20 seconds the polling gives up without calling fn, and *seen keeps the false it
        // was given at the start.
        if (found || clock->elapsed() > 20000) {
            // The timer stops before fn runs, because fn may open a further modal window whose
            // event loop would let the timer fire again. It is deleted later since this code runs
            // inside its own signal.
            timer->stop();
            timer->deleteLater();
            if (found) {
                *seen = true;
                fn(w);
            }
        }
    });
    timer->start(10);
}

// Gives each test a cleared settings store holding known values: MPEG-1 video, GOP preset 0 with
// 15, 15, 3, and no cropping or interlace. They are written before the test builds its main
// dialog, which is expected to open with them.
class Wire : public ::testing::Test {
protected:
    void SetUp() override {
        std::unique_ptr<QSettings> s(kv::OpenSettingsStore());
        s->clear();
        kv::SettingsMirror m;
        kv::SetDefaultSettings(m);
        m.outputType = kv::kTypeMpeg1Video;
        m.gopPreset = 0;
        m.gopSize = 15;
        m.gopN = 15;
        m.gopM = 3;
        m.cropping = 0;
        m.interlace = 0;
        kv::WriteSettings(*s, m);
    }
    static QString summary(CEncoderDlg& dlg) { return dlg.GetDlgItemText(kv::IDC_SUMMARY); }
    setdlgtest::BoxRecorder boxes;
    setdlgtest::InTempFolder folder;   // the Advanced dialog's trace file
};

// Presses a dialog's button the way a user does: the focus moves to it first.
void press(kv::CDialog& d, int id) {
    auto* b = d.Item<QPushButton>(id);
    // A failed assertion here leaves only this helper; the calling test goes on.
    ASSERT_NE(b, nullptr) << id;
    b->setFocus(Qt::MouseFocusReason);
    b->click();
}

TEST_F(Wire, AdvancedSettingsOpenWithTheMainSettingsAndOnlyOkBringsThemBack) {
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    const QString before = summary(dlg);
    const kv::GopPreset& two = kv::GopPresetAt(2);
    struct Case {
        int button;
        bool changes;
    };
    // Cancel has to come first. OK moves the main settings to preset 2, after which the check that
    // the dialog opens on preset 0 would fail.
    for (const Case c : {Case{kv::IDCANCEL, false}, Case{kv::IDOK, true}}) {
        SCOPED_TRACE(c.button);
        bool seen = false;
        whenModal("kv::CAdvancedSettingsDlg", [&](QWidget* w) {
            auto* adv = static_cast<kv::CAdvancedSettingsDlg*>(w);
            auto* combo = adv->Item<kv::CComboBox>(kv::IDC_ADV_GOP);
            EXPECT_EQ(combo->GetCurSel(), 0);   // the main dialog's preset came in
            EXPECT_EQ(adv->m_nType, kv::kTypeMpeg1Video);
            combo->setFocus();
            combo->SetCurSel(2);
            // The selection was set from code, so the change notification is sent by hand. The
            // size field is read straight after it and must already show the preset's size.
            adv->SendNotify(kv::IDC_ADV_GOP, kv::CBN_SELCHANGE);
            EXPECT_EQ(adv->GetDlgItemText(kv::IDC_ADV_SIZE).toInt(), two.size);
            press(*adv, c.button);
        }, &seen);
        // Returns only after the callback has pressed a button and the dialog has closed, so the
        // results can be checked on the next lines.
        dlg.Item<QPushButton>(kv::IDC_ADVANCED)->click();
        ASSERT_TRUE(seen);
        const kv::SettingsMirror& s = dlg.Settings();
        if (c.changes) {
            EXPECT_EQ(s.gopPreset, 2);
            EXPECT_EQ(s.gopSize, two.size);
            EXPECT_EQ(s.gopN, two.n);
            EXPECT_EQ(s.gopM, two.m);
            // The summary must have been rebuilt from the new settings, not just the stored values
            // changed; it has to contain the preset's own text.
            EXPECT_NE(summary(dlg), before);
            EXPECT_TRUE(summary(dlg).contains(QString::fromLatin1(two.text))) << summary(dlg).toStdString();
        } else {
            EXPECT_EQ(s.gopPreset, 0);
            EXPECT_EQ(s.gopSize, 15);
            EXPECT_EQ(s.gopN, 15);
            EXPECT_EQ(s.gopM, 3);
            EXPECT_EQ(summary(dlg), before);
        }
    }
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.lastText().toStdString();
    dlg.DestroyWindow();
}

TEST_F(Wire, ForcedIntraListSetInTheIntraDialogComesBackEvenWhenAdvancedSettingsIsCancelled) {
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    ASSERT_TRUE(dlg.Settings().forcedIntra.empty());
    bool seen = false, intraSeen = false;
    whenModal("kv::CAdvancedSettingsDlg", [&](QWidget* w) {
        auto* adv = static_cast<kv::CAdvancedSettingsDlg*>(w);
        // The inner watcher is set up before the button that opens the intra dialog is pressed,
        // because that press blocks until the inner dialog is closed. The two callbacks therefore
        // nest: intra OK first, then Advanced Settings Cancel.
        whenModal("kv::CIntraFrameDlg", [&](QWidget* i) {
            auto* intra = static_cast<kv::CIntraFrameDlg*>(i);
            setdlgtest::typeInto(intra->Item<QLineEdit>(kv::IDC_INTRA_NUMBER), QStringLiteral("100"));
            press(*intra, kv::IDC_INTRA_SET);
            press(*intra, kv::IDOK);
        }, &intraSeen);
        press(*adv, kv::IDC_ADV_INTRA_SETTING);
        // The list is already in the Advanced dialog once the intra dialog's OK returns, before
        // Cancel is pressed.
        EXPECT_EQ(adv->m_forcedIntra, std::vector<uint32_t>{100});
        press(*adv, kv::IDCANCEL);
    }, &seen);
    dlg.Item<QPushButton>(kv::IDC_ADVANCED)->click();
    ASSERT_TRUE(seen);
    ASSERT_TRUE(intraSeen);
    // The forced-intra list is the exception to the rule that Cancel drops changes: the 100 set in
    // the inner dialog reaches the main settings all the same.
    EXPECT_EQ(dlg.Settings().forcedIntra, std::vector<uint32_t>{100});
    EXPECT_EQ(dlg.Settings().addIntra, 0);   // the rest stays as it was
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.lastText().toStdString();
    dlg.DestroyWindow();
}

TEST_F(Wire, SpecialProcessingOpensWithTheMainSettingsAndOnlyOkBringsThemBack) {
    CEncoderDlg dlg;
    ASSERT_TRUE(kvtest::activate(dlg));
    const QString before = summary(dlg);
    // Cancel runs first here too, since each pass expects cropping to be off when the dialog
    // opens, and OK turns it on.
    for (const int button : {kv::IDCANCEL, kv::IDOK}) {
        SCOPED_TRACE(button);
        bool seen = false;
        whenModal("kv::CSpecialProcessingDlg", [&](QWidget* w) {
            auto* sp = static_cast<kv::CSpecialProcessingDlg*>(w);
            EXPECT_EQ(sp->m_special[kv::kSpCropping], 0u);
            EXPECT_EQ(sp->m_nOutWidth, uint32_t(dlg.Settings().width));
            EXPECT_EQ(sp->m_nMatWidth, 352u);   // no material probed
            sp->Item<QCheckBox>(kv::IDC_SP_CROPPING)->click();
            // Choosing the even button is what must come back as interlace 2 after OK. After
            // Cancel the main value has to stay 0.
            sp->CheckRadioButton(kv::IDC_SP_INTERLACE, kv::IDC_SP_EVEN, kv::IDC_SP_EVEN);
            press(*sp, button);
        }, &seen);
        dlg.Item<QPushButton>(kv::IDC_SPECIAL)->click();
        ASSERT_TRUE(seen);
        const kv::SettingsMirror& s = dlg.Settings();
        if (button == kv::IDOK) {
            EXPECT_EQ(s.cropping, 1);
            EXPECT_EQ(s.interlace, 2);
            EXPECT_NE(summary(dlg), before);
        } else {
            EXPECT_EQ(s.cropping, 0);
            EXPECT_EQ(s.interlace, 0);
            EXPECT_EQ(summary(dlg), before);
        }
    }
    dlg.DestroyWindow();
}

TEST_F(Wire, BatchProcessingGetsBothVersionTexts) {
    kv::ProgramFacts facts;
    facts.appVersion = QStringLiteral("Version 2.51");
    facts.engineVersion = QStringLiteral("Version 2.10");
    CEncoderDlg dlg(facts);
    bool seen = false;
    QString app, engine;
    whenModal("kv::CBatchDlg", [&](QWidget* w) {
        // The texts are copied into locals while the dialog is open, because the comparison
        // happens after EndDialog has closed it.
        auto* batch = static_cast<kv::CBatchDlg*>(w);
        app = batch->m_strAppVersion;
        engine = batch->m_strEngineVersion;
        batch->EndDialog(kv::IDCANCEL);
    }, &seen);
    dlg.Item<QPushButton>(kv::IDC_BATCH)->click();
    ASSERT_TRUE(seen);
    EXPECT_EQ(app, facts.appVersion);
    EXPECT_EQ(engine, facts.engineVersion);
    dlg.DestroyWindow();
}

TEST_F(Wire, StartUpInstallsThePlayersAndPreviewOpensOneThatExitCloses) {
    const kvtest::TempDir& dir = folder.dir();
    const std::string clip = dir.file("clip.m1v");
    // Makes a clip of exactly 12 pictures, the count that the probed frame total and the player's
    // end frame are checked against. It needs ffmpeg on the path.
    ASSERT_EQ(kvtest::runCommand("ffmpeg -v error -y -f lavfi -i testsrc=size=176x144:rate=25 -frames:v 12 "
                                 "-c:v mpeg1video -f mpeg1video '" + clip + "'"),
              0);
    // A guarded pointer is used because the main dialog deletes itself after Exit; it turns null
    // then, which is how the deletion is checked below.
    QPointer<CEncoderDlg> dlg = kv::CreateMainDialog();
    ASSERT_TRUE(dlg);
    // The player list is shared by the whole program, so one left open by an earlier test would
    // spoil the counts that follow.
    ASSERT_EQ(kv::GetCheckPlayerCount(), 0);
    dlg->SetVideoFile(QString::fromStdString(clip), false);
    ASSERT_EQ(dlg->VideoInfo().frames, 12u);
    ASSERT_TRUE(dlg->IsItemEnabled(kv::IDC_PREVIEW));
    dlg->Item<QPushButton>(kv::IDC_PREVIEW)->click();
    ASSERT_EQ(kv::GetCheckPlayerCount(), 1);
    kv::CheckPlayer* player = kv::CheckPlayerAt(0);
    ASSERT_NE(player, nullptr);
    EXPECT_FALSE(player->Failed());
    EXPECT_EQ(player->TimeOnly(), 0);   // a picture, not sound
    EXPECT_EQ(player->StartFrame(), 0);
    // The end is the frame count, not the index of the last frame, which would be 11.
    EXPECT_EQ(player->EndFrame(), 12);
    QPointer<kv::CheckPlayer> watch(player);
    // Exit: the settings are saved, every player is closed, the main dialog goes.
    dlg->Item<QPushButton>(kv::IDOK)->click();
    EXPECT_EQ(kv::GetCheckPlayerCount(), 0);
    // The player may be deleted at once or only hidden until a later deletion; both count as
    // closed.
    EXPECT_TRUE(!watch || !watch->isVisible());
    QTest::qWait(50);   // the main window deletes itself later
    EXPECT_FALSE(dlg);
    // The store is opened afresh, so the check covers what Exit wrote and not values held by the
    // dialog.
    std::unique_ptr<QSettings> s(kv::OpenSettingsStore());
    kv::SettingsMirror stored;
    kv::ReadSettings(*s, stored);
    EXPECT_EQ(stored.outputType, kv::kTypeMpeg1Video);
    // The hooks installed at start-up outlive the dialog, so they are removed here to keep them
    // from reaching later tests.
    kv::SetPlayerHooks(nullptr);
    EXPECT_TRUE(boxes.boxes.empty()) << boxes.lastText().toStdString();
}

}  // namespace
