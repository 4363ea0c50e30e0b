// Project files and material for the batch tests, made at test time.
#pragma once
#include "core/project_file.h"
#include "material_fixtures.h"

#include <cstring>
#include <string>

namespace batchtest {

inline void setPath(char (&slot)[260], const std::string& path) {
    std::memset(slot, 0, sizeof slot);
    std::strncpy(slot, path.c_str(), sizeof slot - 1);
}

// A plausible project of the given output type (settings as the main
// dialog's defaults would leave them).
inline ProjectRecord makeProject(uint32_t type, const std::string& video, const std::string& audio,
                                 const std::string& output) {
    ProjectRecord r;
    r.version_tag = kProjectTagV5;
    r.general.output_type = type;
    r.general.start_frame = 1;
    r.general.end_frame = 25;
    r.general.video_kbps = 1150;
    r.general.frame_rate_index = type == 4 ? 1 : (type == 3 ? 3 : 4);   // 25 fps (29.97 for NTSC)
    r.general.output_width = type == 3 || type == 4 ? 352 : 160;
    r.general.output_height = type == 4 ? 288 : (type == 3 ? 240 : 128);
    r.general.sample_rate_index = 1;
    r.general.channel_index = 1;
    r.general.audio_bitrate_index = type >= 3 ? 1 : 3;   // 192 kbit/s
    setPath(r.video_path, video);
    setPath(r.audio_path, audio);
    setPath(r.output_path, output);
    r.advanced.qmatrix = 0;
    r.advanced.gop_preset = 0;
    r.advanced.gop_size = 15;
    r.advanced.gop_n = 15;
    r.advanced.gop_m = 3;
    r.advanced.vbv_manual = 0;
    r.advanced.vbv_size_kb = 40;
    r.advanced.vbv_size2_kb = 2;
    r.advanced.pel_aspect = 3;
    r.advanced.filter_level = 2;
    r.advanced.color_tone = 1;
    std::strcpy(r.preset.name, "User Setting");
    r.preset.red = r.preset.green = r.preset.blue = 100;
    return r;
}

inline std::string writeProject(const kvtest::TempDir& dir, const std::string& name, const ProjectRecord& r) {
    const std::string path = dir.file(name);
    if (!WriteProjectFile(path, r)) ADD_FAILURE() << "project not written: " << path;
    return path;
}

}  // namespace batchtest
