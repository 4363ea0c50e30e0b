// The program's help: the help file that string 506 names, shown as an HTML
// page of the same name beside the program.
#pragma once
#include <QString>
#include <functional>

class QWidget;

namespace kv {

// The HTML page that stands for the help file: "Orrindel.html" in the
// program's folder.
QString HelpPagePath();
// Opens the help page when it is installed; otherwise says that no help is
// installed (string 507). True when the page was handed to the viewer.
bool ShowHelp(QWidget* owner);
// Replaces the opening of the page (tests). Returns the previous hook.
using HelpOpenHook = std::function<bool(const QString& path)>;
HelpOpenHook SetHelpOpenHook(HelpOpenHook hook);

}  // namespace kv
