// The Intra Frame Setting dialog: the frame numbers at which an encode starts
// a new intra picture, kept sorted and without duplicates.
#pragma once
#include "platform/dialog.h"
#include "windows/customcontrols.h"

#include <cstdint>
#include <vector>

namespace kv {

enum : int {
    IDD_INTRA_FRAME = 31500,
    IDC_INTRA_NUMBER = 31600,
    IDC_INTRA_LIST = 31601,
    IDC_INTRA_SET = 31602,
    IDC_INTRA_REMOVE = 31603,
    IDC_INTRA_REMOVE_ALL = 31604,
};

class CIntraFrameDlg : public CDialog {
    Q_OBJECT
public:
    explicit CIntraFrameDlg(QWidget* parent = nullptr);

    // Filled by the caller before DoModal; only the frame rate is used here.
    int32_t m_nFrameRate = 0;        // frames per second x 10000
    uint32_t m_nStartFrame = 0;
    uint32_t m_nEndFrame = 0;
    uint32_t m_nReserved = 0;
    uint32_t m_nMaterialFrames = 0;
    // The list: given before DoModal, handed back (ascending) after OK.
    std::vector<uint32_t> m_list;
    uint32_t m_nValue = 1;

    // Handlers.
    void OnSet();
    void OnRemove();
    void OnRemoveAll();
    // 1 when n may be listed at the frame rate; else the message, 0.
    int CheckFrameNumber(uint32_t n);

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void OnOK() override;

private:
    void FillList();
    void ReadList();
    void ShowError(int code);
    CListBox* List() const { return Item<CListBox>(IDC_INTRA_LIST); }
    CNumEdit* Edit() const { return Item<CNumEdit>(IDC_INTRA_NUMBER); }
};

}  // namespace kv
