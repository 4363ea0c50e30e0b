// What the check encodes of the settings dialogs share: the test file name,
// the frame range of a few seconds of material, and the run of the encode.
#pragma once
#include <QString>
#include <cstdint>
#include <functional>

class QWidget;

namespace kv {

// The first of folder + prefix + "(1).m1v", "(2)", ... that does not exist,
// in the temporary folder.
QString MakeUniqueTempName(const QString& prefix);
// The same in a given folder (ending in "/").
QString MakeUniqueTempNameIn(const QString& folder, const QString& prefix);

// The drive and folder of a path (up to and including its last "/").
QString DirectoryOf(const QString& path);

struct CheckRange {
    uint32_t first;
    uint32_t last;
};
// Five seconds of material from the start frame, at most to the material's
// last frame; a span under one second starts one second before the last
// frame instead, never before frame 1. rate: frames per second x 10000.
CheckRange MakeCheckRange(uint32_t startFrame, uint32_t materialFrames, uint32_t rate);

// Result of a check encode run.
struct CheckRunResult {
    bool ran = false;       // the Now Encoding dialog ran
    bool aborted = false;   // the user aborted it
    int code = 0;           // its result code
};

}  // namespace kv

#include "core/encoding_dlg.h"
#ifndef KV_HAVE_ENCODING_DLG
#define KV_HAVE_ENCODING_DLG 1
#endif
namespace kv {
// Runs the Now Encoding dialog on a filled job; replaceable by tests.
using CheckEncodeRunner = std::function<CheckRunResult(CEncodingDlg& dlg)>;
void SetCheckEncodeRunner(CheckEncodeRunner runner);   // empty: the real run
CheckRunResult RunCheckEncode(CEncodingDlg& dlg);

class CDialog;
// A settings dialog's check encode of a filled job: runs it; an aborted run
// says so and removes the test file, a run that ended opens the check player
// on it with the name the save question suggests.
void RunCheckEncodeAndPlay(CDialog* owner, CEncodingDlg& dlg, const QString& testFile,
                           const QString* suggestedName);
}  // namespace kv

namespace kv {
// The main dialog's advanced settings that a check encode of the Special
// Processing dialog takes over unchanged.
struct CheckEncodeAdvanced {
    int32_t quantMatrix = 0;
    int32_t gopSize = 15, gopN = 15, gopM = 3;
    int32_t vbvKB = 40, secondVbvKB = 2;
    int32_t motionAccuracy = 0, pelAspect = 0;
    int32_t noiseReduction = 0, filterType = 0, filterLevel = -1, colourTone = 0;
    int32_t rateConversionSync = 0;
};
}  // namespace kv
