// The numbers the windows of the program speak in: dialog answers, message
// box styles and answers, file dialog flags, notification codes.
#pragma once
#include <cstdint>

namespace kv {

// Dialog and message box answers.
constexpr int IDOK = 1;
constexpr int IDCANCEL = 2;
constexpr int IDABORT = 3;
constexpr int IDRETRY = 4;
constexpr int IDIGNORE = 5;
constexpr int IDYES = 6;
constexpr int IDNO = 7;

// Message box styles: buttons (low nibble), icon, default button, modality.
constexpr unsigned MB_OK = 0x0;
constexpr unsigned MB_OKCANCEL = 0x1;
constexpr unsigned MB_ABORTRETRYIGNORE = 0x2;
constexpr unsigned MB_YESNOCANCEL = 0x3;
constexpr unsigned MB_YESNO = 0x4;
constexpr unsigned MB_RETRYCANCEL = 0x5;
constexpr unsigned MB_ICONHAND = 0x10;
constexpr unsigned MB_ICONERROR = 0x10;
constexpr unsigned MB_ICONQUESTION = 0x20;
constexpr unsigned MB_ICONEXCLAMATION = 0x30;
constexpr unsigned MB_ICONWARNING = 0x30;
constexpr unsigned MB_ICONASTERISK = 0x40;
constexpr unsigned MB_ICONINFORMATION = 0x40;
constexpr unsigned MB_DEFBUTTON1 = 0x0;
constexpr unsigned MB_DEFBUTTON2 = 0x100;
constexpr unsigned MB_DEFBUTTON3 = 0x200;
constexpr unsigned MB_APPLMODAL = 0x0;
constexpr unsigned MB_SYSTEMMODAL = 0x1000;
constexpr unsigned MB_TASKMODAL = 0x2000;

// File dialog flags.
constexpr unsigned OFN_READONLY = 0x1;
constexpr unsigned OFN_OVERWRITEPROMPT = 0x2;
constexpr unsigned OFN_HIDEREADONLY = 0x4;
constexpr unsigned OFN_ALLOWMULTISELECT = 0x200;
constexpr unsigned OFN_PATHMUSTEXIST = 0x800;
constexpr unsigned OFN_FILEMUSTEXIST = 0x1000;
constexpr unsigned OFN_EXPLORER = 0x80000;
constexpr unsigned OFN_LONGNAMES = 0x200000;

// Control notifications a dialog's message map can name. Each fires on the
// user's action only (a selection made in code does not notify).
enum class Notify {
    Clicked,      // BN_CLICKED
    Change,       // EN_CHANGE: text edited by the user (or by a buddy up-down)
    SetFocus,     // EN_SETFOCUS, CBN_SETFOCUS, BN_SETFOCUS
    KillFocus,    // EN_KILLFOCUS, CBN_KILLFOCUS, LBN_KILLFOCUS
    SelChange,    // CBN_SELCHANGE (the user picked an item), LBN_SELCHANGE
    DropDown,     // CBN_DROPDOWN
    DblClk,       // LBN_DBLCLK
    NmKillFocus,  // WM_NOTIFY with NM_KILLFOCUS (a CNotifyButton lost the focus)
};
constexpr Notify BN_CLICKED = Notify::Clicked;
constexpr Notify EN_CHANGE = Notify::Change;
constexpr Notify EN_SETFOCUS = Notify::SetFocus;
constexpr Notify EN_KILLFOCUS = Notify::KillFocus;
constexpr Notify CBN_KILLFOCUS = Notify::KillFocus;
constexpr Notify CBN_SELCHANGE = Notify::SelChange;
constexpr Notify CBN_DROPDOWN = Notify::DropDown;
constexpr Notify LBN_SELCHANGE = Notify::SelChange;
constexpr Notify LBN_DBLCLK = Notify::DblClk;
constexpr Notify NM_KILLFOCUS = Notify::NmKillFocus;
constexpr int NM_KILLFOCUS_CODE = -8;

// The application's help command.
constexpr int ID_HELP = 57670;

// First number of the program's own posted messages.
constexpr unsigned WM_USER = 0x0400;

}  // namespace kv
