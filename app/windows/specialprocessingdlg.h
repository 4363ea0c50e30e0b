// The Special Processing dialog: cropping (cut image and add black borders),
// the interlace and resize options, a schematic preview of their effect with
// the resulting sizes, and a check encode of a few seconds of material.
#pragma once
#include "platform/dialog.h"
#include "windows/checkencode.h"
#include "windows/customcontrols.h"

#include <QImage>
#include <QRect>
#include <QString>
#include <cstdint>

namespace kv {

enum : int {
    IDD_SPECIAL = 25000,
    IDC_SP_CROPPING = 1260,
    IDC_SP_RESET = 1283,
    IDC_SP_CHECK_ENCODE = 1285,
    IDC_SP_CUT = 50000,
    IDC_SP_CUT_TOP = 50006, IDC_SP_CUT_BOTTOM = 50007, IDC_SP_CUT_LEFT = 50008, IDC_SP_CUT_RIGHT = 50009,
    IDC_SP_CUT_TOP_SPIN = 50010,
    IDC_SP_ADD = 50014,
    IDC_SP_ADD_TOP = 50020, IDC_SP_ADD_BOTTOM = 50021, IDC_SP_ADD_LEFT = 50022, IDC_SP_ADD_RIGHT = 50023,
    IDC_SP_ADD_TOP_SPIN = 50024,
    IDC_SP_AUTO = 50028,
    IDC_SP_CROPPED_SIZE = 50029, IDC_SP_OUTPUT_SIZE = 50031, IDC_SP_CROPPED_LABEL = 50032,
    IDC_SP_INPUT_SIZE = 50035, IDC_SP_NOTE = 50036,
    IDC_SP_INTERLACE = 25200, IDC_SP_ODD = 25201, IDC_SP_EVEN = 25202,
    IDC_SP_RESIZE_HQ = 25300, IDC_SP_RESIZE_FAST = 25301,
};

// Index of each value in the cropping block.
enum SpecialIndex : int {
    kSpCropping = 0, kSpCutOn, kSpCutTop, kSpCutBottom, kSpCutLeft, kSpCutRight,
    kSpAddOn, kSpAddTop, kSpAddBottom, kSpAddLeft, kSpAddRight, kSpAuto,
};

// Where the preview's three boxes lie (client pixels).
struct PreviewLayout {
    int sampleWidth = 160, sampleHeight = 100;
    QRect input, cropped, output;
    int margin = 25;
};
// The layout read from the string table; japanese picks the other places.
PreviewLayout LoadPreviewLayout(bool japanese);

class CSpecialProcessingDlg : public CDialog {
    Q_OBJECT
public:
    explicit CSpecialProcessingDlg(QWidget* parent = nullptr);

    // --- Given by the main dialog, only read ---
    uint32_t m_nMatWidth = 352, m_nMatHeight = 240;
    uint32_t m_nOutWidth = 352, m_nOutHeight = 240;
    int32_t m_bHasVideo = 0;
    QString m_strVideoPath;
    uint32_t m_nVideoRate = 0;       // frames per second x 10000
    uint32_t m_nVideoFrames = 0;     // number of the material's last frame
    uint32_t m_nStartFrame = 1;
    int32_t m_nVideoKbps = 1150;
    int32_t m_nFrameRateIndex = 5;   // in the output type's list
    int32_t m_nType = 0;
    CheckEncodeAdvanced m_advanced;
    int32_t m_bAudioPadding = 0;
    int32_t m_nLegacyCropMode = 0;
    int32_t m_legacyCrop[4] = {};
    int32_t m_nLegacyHeadNoise = 0;

    // --- Edited ---
    uint32_t m_special[12] = {};
    int32_t m_nInterlace = 0;
    int32_t m_nResize = 0;

    // --- Handlers ---
    void OnEnableCropping();
    void OnCutImage();
    void OnAddBlack();
    void OnAddAutomatically();
    void OnReset();
    void OnCheckEncode();
    // A value typed into one of the eight edits (index kSpCutTop...kSpAddRight).
    void OnChangeValue(int index);
    void OnKillFocusValue(int index);
    void UpdateSizes();

    const PreviewLayout& Layout() const { return m_layout; }
    // The three boxes as last drawn.
    const QImage& InputBox() const { return m_input; }
    const QImage& CroppedBox() const { return m_cropped; }
    const QImage& OutputBox() const { return m_output; }
    // The sample pictures of the preview (with a material, without one).
    static QImage SamplePicture();
    static QImage NoMaterialPicture();

    QString m_strTestFile;
    QString m_strSuggestedName;
#ifdef KV_HAVE_ENCODING_DLG
    void FillCheckJob(EncodeJob& job) const;
#endif

protected:
    void BuildTemplate() override;
    bool OnInitDialog() override;
    void DoDataExchange(CDataExchange& dx) override;
    void paintEvent(QPaintEvent* event) override;

private:
    void EnableStates();
    void SetSpinRanges();
    void LayoutPreview();
    void DrawPreview();
    void TakeCutValue(int index);
    void TakeAddValue(int index);
    void SetValueText(int index, uint32_t value);
    static int EditId(int index);
    CNumEdit* Edit(int index) const { return Item<CNumEdit>(EditId(index)); }
    uint32_t& V(int index) { return m_special[index]; }

    PreviewLayout m_layout;
    QImage m_input, m_cropped, m_output;
};

}  // namespace kv
