#include "platform/appstyle.h"

#include "platform/guithread.h"

#include <QApplication>
#include <QPalette>
#include <QStyle>
#include <QStyleFactory>
#include <cmath>

namespace kv {

QString ProgramFontFamily() { return QStringLiteral("DejaVu Sans Condensed"); }

QFont CreatePointFont(const QString& face, int tenthsOfPoint) {
    QFont font(face);
    font.setStyleHint(QFont::SansSerif);
    const int pixels = std::max(1, static_cast<int>(std::lround(tenthsOfPoint * 96.0 / 720.0)));
    font.setPixelSize(pixels);
    font.setHintingPreference(QFont::PreferFullHinting);
    return font;
}

void ApplyProgramStyle(QApplication& app) {
    const QString family = ProgramFontFamily();
    for (const char* face : {"MS Sans Serif", "MS Shell Dlg", "Arial", "Tahoma"})
        QFont::insertSubstitution(QString::fromLatin1(face), family);
    if (QStyle* fusion = QStyleFactory::create(QStringLiteral("Fusion"))) {
        app.setStyle(fusion);
        app.setPalette(fusion->standardPalette());
    }
    app.setFont(CreatePointFont(QStringLiteral("MS Sans Serif"), 80));
    InitGuiThreadMailbox();
}

}  // namespace kv
