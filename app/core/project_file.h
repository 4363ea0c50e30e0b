// Project files (.prj): everything the main dialog needs to repeat an encode.
// Version 5 is written; versions 1 to 5 are read and turned into version 5.
#pragma once
#include <array>
#include <cstdint>
#include <string>
#include <vector>

using PathSlot = std::array<char, 260>;

// A named colour-control setting, 76 bytes in a project file.
struct ColorPreset {
    char name[64];
    int32_t red;
    int32_t green;
    int32_t blue;
};

struct ProjectGeneral {
    uint32_t use_identical_files;
    uint32_t preview_choice;
    uint32_t output_type;
    uint32_t start_frame;
    uint32_t end_frame;
    uint32_t video_kbps;
    uint32_t frame_rate_index;
    uint32_t output_width;
    uint32_t output_height;
    uint32_t sample_rate_index;
    uint32_t channel_index;
    uint32_t audio_bitrate_index;
};

// The cropping block: cut and add-black edges.
struct SpecialProcessing {
    uint32_t cropping_on;
    uint32_t cut_on;
    uint32_t cut_top;
    uint32_t cut_bottom;
    uint32_t cut_left;
    uint32_t cut_right;
    uint32_t black_on;
    uint32_t black_top;
    uint32_t black_bottom;
    uint32_t black_left;
    uint32_t black_right;
    uint32_t black_auto;
};

struct ProjectAdvanced {
    uint32_t qmatrix;
    uint32_t gop_preset;
    uint32_t gop_size;
    uint32_t gop_n;
    uint32_t gop_m;
    uint32_t vbv_manual;
    uint32_t vbv_size_kb;
    uint32_t vbv_size2_kb;
    uint32_t motion_accuracy;
    uint32_t pel_aspect;
    uint32_t add_intra_frame;
    uint32_t noise_reduction;
    uint32_t filter_type;
    uint32_t filter_level;
    uint32_t color_tone;
    uint32_t rate_sync;
};

struct ProjectRecord {
    uint32_t version_tag = 0;  // the file's first four bytes, little-endian; all ones: unreadable
    ProjectGeneral general{};
    char video_path[260] = {};
    char audio_path[260] = {};
    char output_path[260] = {};
    uint32_t make_unistream = 0;
    uint32_t file_name_choice = 0;
    uint32_t sort_choice = 0;
    std::vector<PathSlot> video_list;
    std::vector<PathSlot> audio_list;
    uint32_t legacy_crop[5] = {};  // mode, top, bottom, left, right
    SpecialProcessing special{};
    uint32_t legacy_head_noise = 0;
    uint32_t legacy_head_noise_lines = 0;
    uint32_t interlace_mode = 0;
    uint32_t resize_mode = 0;
    ProjectAdvanced advanced{};
    uint32_t color_control = 0;
    uint32_t preset_index = 0;
    ColorPreset preset{};
    uint32_t quality = 0;
    uint32_t audio_padding = 0;
    uint32_t forced_intra_count = 0;
    std::vector<uint32_t> forced_intra;  // filled only when read with the list flag
};

constexpr uint32_t kProjectTagV5 = 0x52565835;  // "5XVR"
constexpr uint32_t kProjectTagV4 = 0x52565834;  // "4XVR"
constexpr uint32_t kProjectTagBad = 0xFFFFFFFFu;

// Non-zero when the file was written whole. The file is replaced only then.
int WriteProjectFile(const std::string& path, const ProjectRecord& record);
// 1 read, 0 failed (not a project file, truncated, unreadable).
int ReadProjectFile(const std::string& path, ProjectRecord& record, int listFlag);
// A version-1 file's bytes (its 8-byte magic first): 1 read, 0 not a version-1 file.
int ReadProjectFileV1(const uint8_t* bytes, size_t size, ProjectRecord& record, int listFlag);
