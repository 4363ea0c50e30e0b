#include "windows/batchencode.h"

#include "core/valuetables.h"

#include <cstring>

namespace kv {

namespace {

std::string slotText(const char* p) { return std::string(p, strnlen(p, 260)); }

class NowEncodingBatchEncoder : public BatchEncoder {
public:
    int Encode(CBatchDlg& owner, const BatchProjectRun& run) override {
        auto dlg = std::make_unique<CEncodingDlg>(&owner);
        FillJobFromProject(*dlg, run.total, run.index, run.projectPath, *run.entry, run.merge, run.mergedFrameTotal);
        EncodeJob& job = dlg->Job();
        job.carryBlock = carry_;
        job.carryBytes = carryBytes_;
        const int code = dlg->DoModal();
        carry_ = job.carryBlock;
        carryBytes_ = job.carryBytes;
        return code;
    }

    void EndMergedRun(CBatchDlg& owner, const BatchProjectRun& last) override {
        if (!EngineLoadedForRun()) return;
        // A merged job whose source can't open (it names no material) ends
        // before its driver runs, and so closes the engine run that an
        // earlier project started: the engine stops, is waited for and freed.
        CEncodingDlg dlg(&owner);
        EncodeJob& job = dlg.Job();
        job.outputType = kTypeMpeg1Audio;
        job.sampleRateIndex = 0;
        job.channelIndex = 0;
        job.audioBitrateIndex = 0;
        job.batchMode = 1;
        job.merge = 1;
        job.batchTotal = last.total;
        job.batchIndex = last.total;
        job.projectName = last.projectPath.toLocal8Bit().toStdString();
        dlg.DoModal();
    }

    void ReleaseCarry() override {
        carry_.reset();
        carryBytes_ = 0;
    }

private:
    std::shared_ptr<std::vector<uint8_t>> carry_;
    uint32_t carryBytes_ = 0;
};

}  // namespace

void FillJobFromProject(CEncodingDlg& dlg, uint32_t total, uint32_t index, const QString& projectPath,
                        const BatchEntry& entry, int32_t merge, uint32_t mergedFrameTotal) {
    EncodeJob& j = dlg.Job();
    const ProjectRecord& r = entry.record;
    const ProjectGeneral& g = r.general;
    const int32_t type = static_cast<int32_t>(g.output_type);
    j.outputPath = slotText(r.output_path);
    j.outputType = type;
    j.startFrame = g.start_frame;
    j.endFrame = g.end_frame;
    j.videoCd = type == kTypeVcdNtsc || type == kTypeVcdPal ? 1 : 0;
    j.videoPath = slotText(r.video_path);
    j.width = g.output_width;
    j.height = g.output_height;
    j.legacyCropMode = 0;
    j.legacyLeft = j.legacyTop = j.legacyRight = j.legacyBottom = 0;
    j.legacyHeadNoiseLines = 0;
    j.interlace = static_cast<int32_t>(r.interlace_mode);
    j.resize = static_cast<int32_t>(r.resize_mode);
    const SpecialProcessing& p = r.special;
    const uint32_t special[12] = {p.cropping_on, p.cut_on,    p.cut_top,      p.cut_bottom,
                                  p.cut_left,    p.cut_right, p.black_on,     p.black_top,
                                  p.black_bottom, p.black_left, p.black_right, p.black_auto};
    std::memcpy(j.special, special, sizeof special);
    j.videoKbps = g.video_kbps;
    const int32_t rate = FrameRateIndexToValue(static_cast<int32_t>(g.frame_rate_index), type);
    j.frameRateIndex = FrameRateValueToIndex(rate);
    const ProjectAdvanced& a = r.advanced;
    j.quantMatrix = static_cast<int32_t>(a.qmatrix);
    j.gopSize = a.gop_size;
    j.gopN = a.gop_n;
    j.gopM = a.gop_m;
    j.vbvKB = a.vbv_size_kb;
    j.secondVbvKB = a.vbv_size2_kb;
    j.motionAccuracy = static_cast<int32_t>(a.motion_accuracy);
    j.noiseReduction = static_cast<int32_t>(a.noise_reduction);
    j.filterType = static_cast<int32_t>(a.filter_type);
    j.filterLevel = static_cast<int32_t>(a.filter_level);
    j.colourTone = static_cast<int32_t>(a.color_tone);
    j.pelAspect = static_cast<int32_t>(a.pel_aspect);
    const bool systemType = type >= kTypeMpeg1System && type <= kTypeVcdPal;
    j.rateConversionSync =
        systemType || static_cast<int32_t>(entry.video.frameRate) == rate ? 0 : static_cast<int32_t>(a.rate_sync);
    j.forcedIntra.clear();
    if (a.add_intra_frame) j.forcedIntra = r.forced_intra;
    j.colourControl = static_cast<int32_t>(r.color_control);
    static_assert(sizeof(j.preset) == sizeof(r.preset), "the same 76-byte preset");
    std::memcpy(&j.preset, &r.preset, sizeof j.preset);
    j.audioPadding = static_cast<int32_t>(r.audio_padding);
    j.audioPath = slotText(r.audio_path);
    j.sampleRateIndex = static_cast<int32_t>(g.sample_rate_index);
    j.channelIndex = static_cast<int32_t>(g.channel_index);
    j.audioBitrateIndex = static_cast<int32_t>(g.audio_bitrate_index) + (j.videoCd ? 2 : 0);
    j.batchMode = 1;
    j.projectName = projectPath.toLocal8Bit().toStdString();
    j.batchTotal = total;
    j.batchIndex = index;
    j.merge = merge;
    j.mergedFrameTotal = mergedFrameTotal;
}

std::unique_ptr<BatchEncoder> MakeNowEncodingBatchEncoder() { return std::make_unique<NowEncodingBatchEncoder>(); }

}  // namespace kv
