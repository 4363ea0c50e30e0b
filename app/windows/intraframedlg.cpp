/*
 * Edits a list of frame numbers in a list box whose item data holds the values. FillList copies
 * m_list into the box at the start, Set and the Remove buttons change only the box, and OnOK
 * copies it back, so Cancel leaves m_list as it was given. New numbers are checked against
 * m_nFrameRate, which must be set before Set is used.
 */
#include "windows/intraframedlg.h"

#include "core/stringtable.h"
#include "platform/msgbox.h"

#include <QPushButton>

namespace kv {

namespace {
constexpr uint32_t kIntraMin = 1;
// The largest int32_t, so the casts to and from the list's item data lose nothing.
constexpr uint32_t kIntraMax = 2147483647u;

QString itemText(uint32_t n) { return FormatText(QStringLiteral(" %lu "), {n}); }
}  // namespace

CIntraFrameDlg::CIntraFrameDlg(QWidget* parent) : CDialog(IDD_INTRA_FRAME, parent) {}

void CIntraFrameDlg::BuildTemplate() {
    SetCaption(QStringLiteral("Quillmark MPEG1 Encoder - Intra Frame Setting"));
    SetClientSizeDu(186, 142);
    AddStatic(-1, QStringLiteral("Frame No. : "), 7, 9, 44, 8);
    Add<CNumEdit>(IDC_INTRA_NUMBER, 54, 7, 70, 12);
    AddButton(IDC_INTRA_SET, QStringLiteral("Set"), 129, 6, 50, 14, true);
    AddStatic(-1, QStringLiteral("Intra Frame : "), 7, 27, 60, 8);
    AddList(IDC_INTRA_LIST, 7, 37, 117, 98, true);
    AddButton(IDC_INTRA_REMOVE, QStringLiteral("Remove"), 129, 37, 50, 14);
    AddButton(IDC_INTRA_REMOVE_ALL, QStringLiteral("Remove All"), 129, 55, 50, 14);
    AddButton(IDOK, QStringLiteral("OK"), 129, 85, 50, 14);
    AddButton(IDCANCEL, QStringLiteral("Cancel"), 129, 103, 50, 14);
    AddButton(ID_HELP, QStringLiteral("Help"), 129, 121, 50, 14);
    List()->setVerticalScrollBarPolicy(Qt::ScrollBarAlwaysOn);
    MapCommand(IDC_INTRA_SET, BN_CLICKED, [this] { OnSet(); });
    MapCommand(IDC_INTRA_REMOVE, BN_CLICKED, [this] { OnRemove(); });
    MapCommand(IDC_INTRA_REMOVE_ALL, BN_CLICKED, [this] { OnRemoveAll(); });
}

void CIntraFrameDlg::DoDataExchange(CDataExchange& dx) {
    if (!dx.saving()) Edit()->SetValue(m_nValue);
}

bool CIntraFrameDlg::OnInitDialog() {
    Edit()->SetRange(kIntraMin, kIntraMax);
    CDialog::OnInitDialog();
    FillList();
    return true;
}

void CIntraFrameDlg::OnOK() {
    ReadList();
    EndDialog(IDOK);
}

// Rows keep the order of m_list and are not checked against the frame rate. OnSet's search needs
// them ascending.
void CIntraFrameDlg::FillList() {
    CListBox* list = List();
    for (uint32_t n : m_list) list->SetItemData(list->AddString(itemText(n)), static_cast<int32_t>(n));
    if (list->GetCount() > 0) list->SetCurSel(0);
}

void CIntraFrameDlg::ShowError(int code) {
    QString text;
    switch (code) {
    case 200: text = FormatString(3200, {kIntraMin, kIntraMax}); break;
    case 201: text = LoadString(3201); break;
    case 202: text = LoadString(3202); break;
    default: return;
    }
    MessageBox(text, QString(), MB_OK | MB_ICONEXCLAMATION);
}

int CIntraFrameDlg::CheckFrameNumber(uint32_t n) {
    int code = 0;
    // At 100000 (10 fps) 5, 8, 11 and so on pass; 2 also leaves remainder 2 but is below 5. At
    // 150000 (15 fps) odd numbers from 3 pass. Other rates have only the range check.
    if (n < kIntraMin || n > kIntraMax) code = 200;
    else if (m_nFrameRate == 100000 && !(n >= 5 && n % 3 == 2)) code = 201;
    else if (m_nFrameRate == 150000 && !(n >= 3 && n % 2 == 1)) code = 202;
    if (code == 0) return 1;
    ShowError(code);
    FocusAndSelectAll(IDC_INTRA_NUMBER);
    return 0;
}

void CIntraFrameDlg::OnSet() {
    const uint32_t n = Edit()->GetValue();
    if (!CheckFrameNumber(n)) return;
    CListBox* list = List();
    // The default position is the end, for a number above every row. With 5 and 11 listed, 8 stops
    // at row 1 and goes in before 11; a second 8 is found and not added.
    int at = list->GetCount();
    bool present = false;
    for (int k = 0; k < list->GetCount(); ++k) {
        const uint32_t v = static_cast<uint32_t>(list->GetItemData(k));
        if (v == n) {
            present = true;
            break;
        }
        if (v > n) {
            at = k;
            break;
        }
    }
    if (!present) list->SetItemData(list->InsertString(at, itemText(n)), static_cast<int32_t>(n));
    FocusAndSelectAll(IDC_INTRA_NUMBER);
}

void CIntraFrameDlg::OnRemove() {
    CListBox* list = List();
    const std::vector<int> rows = list->GetSelItems();
    // Deletes from the last selected row back, since deleting row 1 first would move row 3 to 2
    // and make its stored index wrong.
    for (auto it = rows.rbegin(); it != rows.rend(); ++it) list->DeleteString(*it);
}

void CIntraFrameDlg::OnRemoveAll() { List()->ResetContent(); }

void CIntraFrameDlg::ReadList() {
    CListBox* list = List();
    m_list.clear();
    for (int k = 0; k < list->GetCount(); ++k) m_list.push_back(static_cast<uint32_t>(list->GetItemData(k)));
}

}  // namespace kv
