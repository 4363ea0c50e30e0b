// The batch's encode of one project through the Now Encoding dialog: the job
// filled from the project's record, the merge carry handed from one project
// to the next.
#pragma once
#include "windows/batchdlg.h"

#include "core/encoding_dlg.h"

namespace kv {

// Fills the job of a Now Encoding dialog from a project's entry, with the
// rules of the main dialog's fill for a single encode.
void FillJobFromProject(CEncodingDlg& dlg, uint32_t total, uint32_t index, const QString& projectPath,
                        const BatchEntry& entry, int32_t merge, uint32_t mergedFrameTotal);

}  // namespace kv
