// The program's entry: the application object's start-up (the splash for
// three seconds, then the main dialog, modeless), the class library's message
// loop, the end.
#include "core/encoder_app.h"
#include "core/settings.h"
#include "platform/appstyle.h"
#include "windows/aboutdlg.h"
#include "windows/encoderdlg.h"

#include <QApplication>

int main(int argc, char** argv) {
    QApplication app(argc, argv);
    kv::ApplyProgramStyle(app);
    kv::CEncoderApp& encoderApp = kv::theApp();
    encoderApp.SetMainDialogFactory([]() -> QWidget* {
        {
            kv::CSplashDlg splash;
            splash.DoModal();
        }
        return kv::CreateMainDialog();
    });
    if (!encoderApp.InitInstance(app)) return encoderApp.ExitInstance(0);
    const int code = app.exec();
    return encoderApp.ExitInstance(code);
}
