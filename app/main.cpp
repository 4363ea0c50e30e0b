// The program's entry: the application object's start-up, the class
// library's message loop, the end.
//
// The main dialog is not part of the program yet: until it is, start-up shows
// a bare stand-in window (template 10000) with only an Exit button, so that
// the start-up, the settings load and the end can run.
#include "core/encoder_app.h"
#include "core/settings.h"
#include "core/stringtable.h"
#include "platform/appstyle.h"
#include "platform/dialog.h"

#include <QApplication>

namespace {

class StandInMainDialog : public kv::CDialog {
public:
    StandInMainDialog() : kv::CDialog(10000) {}

protected:
    void BuildTemplate() override {
        SetCaption(kv::LoadString(503));
        SetClientSizeDu(200, 60);
        AddStatic(-1, kv::theApp().Settings().appVersion + QStringLiteral(" / engine ") +
                          kv::theApp().Settings().engineVersion, 7, 7, 186, 9);
        AddButton(kv::IDOK, QStringLiteral("Exit"), 72, 36, 56, 14, true);
    }
    void OnOK() override { Exit(); }
    void OnCancel() override {}

private:
    void Exit() {
        kv::SaveSettings(kv::theApp().Settings());
        DestroyWindow();
        deleteLater();
    }
};

}  // namespace

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kv::ApplyProgramStyle(app);
    kv::CEncoderApp& encoderApp = kv::theApp();
    encoderApp.SetMainDialogFactory([]() -> QWidget* {
        kv::theApp().LoadProgramSettings();
        auto* dlg = new StandInMainDialog;
        dlg->Create();
        return dlg;
    });
    if (!encoderApp.InitInstance(app)) return encoderApp.ExitInstance(0);
    const int code = app.exec();
    return encoderApp.ExitInstance(code);
}
