// The program's look: one widget style and one font family on every machine,
// so that windows lay out and draw the same everywhere.
#pragma once
#include <QFont>
#include <QString>

class QApplication;

namespace kv {

// The family that stands in for every face name the windows ask for
// (fonts-dejavu-extra).
QString ProgramFontFamily();

// A font of the given face at a size in tenths of a point, measured at 96
// dots per inch whatever the screen says (80 gives an 11-pixel font).
QFont CreatePointFont(const QString& face, int tenthsOfPoint);

// Fusion style, its standard palette, the font substitutions and the dialog
// font ("MS Sans Serif", 8 points).
void ApplyProgramStyle(QApplication& app);

}  // namespace kv
