#include "core/project_file.h"

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <initializer_list>
#include <unistd.h>

#include "core/file_util.h"

namespace {

// Appends little-endian fields and raw bytes to a growing buffer.
class Writer {
public:
    void putU32(uint32_t v) {
        for (int i = 0; i < 4; ++i) bytes_.push_back(static_cast<uint8_t>(v >> (8 * i)));
    }
    void putU32s(std::initializer_list<const uint32_t*> fields) {
        for (const uint32_t* f : fields) putU32(*f);
    }
    void putBytes(const void* src, size_t n) {
        const uint8_t* p = static_cast<const uint8_t*>(src);
        bytes_.insert(bytes_.end(), p, p + n);
    }
    void putPath(const char* path) {
        size_t n = strnlen(path, 259);
        putBytes(path, n);
        bytes_.push_back(0);
    }
    const std::vector<uint8_t>& bytes() const { return bytes_; }

private:
    std::vector<uint8_t> bytes_;
};

// Reads fields from the file's bytes; every read checks what is left, and
// the first failure makes every later read fail too.
class Reader {
public:
    Reader(const uint8_t* p, size_t n) : p_(p), left_(n) {}
    bool ok() const { return ok_; }
    size_t left() const { return left_; }
    bool getU32(uint32_t& v) {
        if (!take(4)) return false;
        v = static_cast<uint32_t>(p_[-4]) | static_cast<uint32_t>(p_[-3]) << 8 |
            static_cast<uint32_t>(p_[-2]) << 16 | static_cast<uint32_t>(p_[-1]) << 24;
        return true;
    }
    bool getU32s(std::initializer_list<uint32_t*> fields) {
        for (uint32_t* f : fields) getU32(*f);
        return ok_;
    }
    bool getI32(int32_t& v) {
        uint32_t u = 0;
        getU32(u);
        v = static_cast<int32_t>(u);
        return ok_;
    }
    bool getBytes(void* dst, size_t n) {
        if (!take(n)) return false;
        std::memcpy(dst, p_ - n, n);
        return true;
    }
    bool skip(uint64_t n) {
        if (n > left_) return fail();
        return take(static_cast<size_t>(n));
    }
    // A NUL-terminated path that must fit a 260-byte field.
    bool getPath(char* dst) {
        if (!ok_) return false;
        const void* nul = std::memchr(p_, 0, left_ < 260 ? left_ : 260);
        if (nul == nullptr) return fail();
        size_t n = static_cast<size_t>(static_cast<const uint8_t*>(nul) - p_);
        std::memcpy(dst, p_, n + 1);
        return take(n + 1);
    }
    // A count of elements of the given size that the rest of the file can hold.
    bool getCount(uint32_t& count, uint64_t elementSize) {
        if (!getU32(count)) return false;
        if (static_cast<uint64_t>(count) * elementSize > left_) return fail();
        return true;
    }

private:
    bool take(size_t n) {
        if (!ok_ || n > left_) return fail();
        p_ += n;
        left_ -= n;
        return true;
    }
    bool fail() {
        ok_ = false;
        return false;
    }
    const uint8_t* p_;
    size_t left_;
    bool ok_ = true;
};

void putAdvanced(Writer& w, const ProjectAdvanced& a) {
    w.putU32s({&a.qmatrix, &a.gop_preset, &a.gop_size, &a.gop_n, &a.gop_m, &a.vbv_manual,
               &a.vbv_size_kb, &a.vbv_size2_kb, &a.motion_accuracy, &a.pel_aspect,
               &a.add_intra_frame, &a.noise_reduction, &a.filter_type, &a.filter_level,
               &a.color_tone, &a.rate_sync});
}

void putSpecial(Writer& w, const SpecialProcessing& s) {
    w.putU32s({&s.cropping_on, &s.cut_on, &s.cut_top, &s.cut_bottom, &s.cut_left, &s.cut_right,
               &s.black_on, &s.black_top, &s.black_bottom, &s.black_left, &s.black_right,
               &s.black_auto});
}

void putGeneral(Writer& w, const ProjectGeneral& g) {
    w.putU32s({&g.use_identical_files, &g.preview_choice, &g.output_type, &g.start_frame,
               &g.end_frame, &g.video_kbps, &g.frame_rate_index, &g.output_width,
               &g.output_height, &g.sample_rate_index, &g.channel_index,
               &g.audio_bitrate_index});
}

void putPreset(Writer& w, const ColorPreset& p) {
    char name[64] = {};
    std::memcpy(name, p.name, sizeof name);
    name[63] = '\0';
    w.putBytes(name, sizeof name);
    w.putU32(static_cast<uint32_t>(p.red));
    w.putU32(static_cast<uint32_t>(p.green));
    w.putU32(static_cast<uint32_t>(p.blue));
}

bool getPreset(Reader& r, ColorPreset& p) {
    r.getBytes(p.name, sizeof p.name);
    p.name[63] = '\0';
    r.getI32(p.red);
    r.getI32(p.green);
    r.getI32(p.blue);
    return r.ok();
}

void putList(Writer& w, const std::vector<PathSlot>& list) {
    w.putU32(static_cast<uint32_t>(list.size()));
    for (const PathSlot& s : list) {
        PathSlot slot = s;
        slot[259] = '\0';
        w.putBytes(slot.data(), slot.size());
    }
}

bool getList(Reader& r, std::vector<PathSlot>& list) {
    uint32_t count = 0;
    if (!r.getCount(count, 260)) return false;
    list.assign(count, PathSlot{});
    for (PathSlot& s : list) {
        r.getBytes(s.data(), s.size());
        s[259] = '\0';
    }
    return r.ok();
}

bool getForcedIntra(Reader& r, ProjectRecord& rec, int listFlag) {
    if (!r.getCount(rec.forced_intra_count, 4)) return false;
    if (listFlag) {
        rec.forced_intra.assign(rec.forced_intra_count, 0);
        for (uint32_t& f : rec.forced_intra) r.getU32(f);
        return r.ok();
    }
    rec.forced_intra.clear();
    return r.skip(static_cast<uint64_t>(rec.forced_intra_count) * 4);
}

void setParamPreset(ProjectRecord& rec) {
    rec.color_control = 0;
    rec.preset_index = 0;
    rec.preset = ColorPreset{};
    std::snprintf(rec.preset.name, sizeof rec.preset.name, "%s1", "param");
    rec.quality = 0;
    rec.audio_padding = 0;
}

// Older crop and head-noise settings become the cut and add-black block.
void migrateLegacyCrop(ProjectRecord& rec) {
    SpecialProcessing& s = rec.special;
    uint32_t* lc = rec.legacy_crop;
    if (lc[0] > 0) {
        s.cropping_on = 1;
        if (lc[0] == 1) {
            s.black_on = 1;
            s.black_top = lc[1];
            s.black_bottom = lc[2];
            s.black_left = lc[3];
            s.black_right = lc[4];
        } else {
            s.cut_on = 1;
            s.cut_top = lc[1];
            s.cut_bottom = lc[2];
            s.cut_left = lc[3];
            s.cut_right = lc[4];
        }
    }
    for (int i = 0; i < 5; ++i) lc[i] = 0;
    if (rec.legacy_head_noise) {
        s.cut_on = 1;
        s.cut_bottom += rec.legacy_head_noise_lines;
    }
    rec.legacy_head_noise = 0;
    rec.legacy_head_noise_lines = 0;
}

bool readVersion2to5(Reader& r, ProjectRecord& rec, int version, int listFlag) {
    ProjectAdvanced& a = rec.advanced;
    r.getU32s({&a.qmatrix, &a.gop_preset, &a.gop_size, &a.gop_n, &a.gop_m, &a.vbv_manual,
               &a.vbv_size_kb});
    if (version >= 3) r.getU32(a.vbv_size2_kb);
    else a.vbv_size2_kb = 2;
    r.getU32s({&a.motion_accuracy, &a.pel_aspect, &a.add_intra_frame, &a.noise_reduction,
               &a.filter_type, &a.filter_level, &a.color_tone, &a.rate_sync});
    if (!getForcedIntra(r, rec, listFlag)) return false;
    if (version == 5) {
        r.getU32(rec.color_control);
        r.getU32(rec.preset_index);
        getPreset(r, rec.preset);
        r.getU32(rec.quality);
        r.getU32(rec.audio_padding);
    } else {
        setParamPreset(rec);
    }
    for (uint32_t& v : rec.legacy_crop) r.getU32(v);
    if (version >= 4) {
        r.getU32(rec.legacy_head_noise);
        r.getU32(rec.legacy_head_noise_lines);
    }
    if (version == 5) {
        SpecialProcessing& s = rec.special;
        r.getU32s({&s.cropping_on, &s.cut_on, &s.cut_top, &s.cut_bottom, &s.cut_left,
                   &s.cut_right, &s.black_on, &s.black_top, &s.black_bottom, &s.black_left,
                   &s.black_right, &s.black_auto});
    }
    if (!r.ok()) return false;
    migrateLegacyCrop(rec);
    r.getU32(rec.interlace_mode);
    r.getU32(rec.resize_mode);
    if (version >= 3) {
        r.getU32s({&rec.make_unistream, &rec.file_name_choice, &rec.sort_choice});
    } else {
        rec.make_unistream = 1;
        rec.file_name_choice = 0;
        rec.sort_choice = 0;
    }
    ProjectGeneral& g = rec.general;
    r.getU32s({&g.use_identical_files, &g.preview_choice, &g.output_type, &g.start_frame,
               &g.end_frame, &g.video_kbps, &g.frame_rate_index, &g.output_width,
               &g.output_height, &g.sample_rate_index, &g.channel_index,
               &g.audio_bitrate_index});
    if (!r.ok()) return false;
    // Video CD offers fewer audio rates than the older lists did.
    if ((g.output_type == 3 || g.output_type == 4) && g.audio_bitrate_index > 2) {
        g.audio_bitrate_index -= 2;
        if (g.audio_bitrate_index > 2) g.audio_bitrate_index = 2;
    }
    r.getPath(rec.video_path);
    r.getPath(rec.audio_path);
    r.getPath(rec.output_path);
    if (!r.ok()) return false;
    return getList(r, rec.video_list) && getList(r, rec.audio_list);
}

uint32_t tagOf(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 |
           static_cast<uint32_t>(p[2]) << 16 | static_cast<uint32_t>(p[3]) << 24;
}

}  // namespace

int WriteProjectFile(const std::string& path, const ProjectRecord& rec) {
    Writer w;
    w.putU32(kProjectTagV5);
    putAdvanced(w, rec.advanced);
    // The count written is the count of frame numbers that really follow.
    uint32_t n = static_cast<uint32_t>(rec.forced_intra.size());
    w.putU32(n);
    for (uint32_t f : rec.forced_intra) w.putU32(f);
    w.putU32(rec.color_control);
    w.putU32(rec.preset_index);
    putPreset(w, rec.preset);
    w.putU32(rec.quality);
    w.putU32(rec.audio_padding);
    for (uint32_t v : rec.legacy_crop) w.putU32(v);
    w.putU32(rec.legacy_head_noise);
    w.putU32(rec.legacy_head_noise_lines);
    putSpecial(w, rec.special);
    w.putU32(rec.interlace_mode);
    w.putU32(rec.resize_mode);
    w.putU32s({&rec.make_unistream, &rec.file_name_choice, &rec.sort_choice});
    putGeneral(w, rec.general);
    w.putPath(rec.video_path);
    w.putPath(rec.audio_path);
    w.putPath(rec.output_path);
    putList(w, rec.video_list);
    putList(w, rec.audio_list);
    static const uint8_t trailer[8] = {};
    w.putBytes(trailer, sizeof trailer);
    return ReplaceFileContents(path, w.bytes().data(), w.bytes().size()) ? 1 : 0;
}

int ReadProjectFileV1(const uint8_t* bytes, size_t size, ProjectRecord& rec, int listFlag) {
    static const char kMagic[8] = {'1', 'G', 'E', 'P', 'M', 'T', 'S', 'K'};
    if (size < 8 || std::memcmp(bytes, kMagic, 8) != 0) return 0;
    Reader r(bytes + 8, size - 8);
    ProjectGeneral& g = rec.general;
    ProjectAdvanced& a = rec.advanced;
    r.getPath(rec.video_path);
    std::memcpy(rec.audio_path, rec.video_path, sizeof rec.audio_path);
    r.getPath(rec.output_path);
    r.getU32s({&g.output_type, &g.start_frame, &g.end_frame, &g.frame_rate_index});
    if (g.frame_rate_index >= 3) g.frame_rate_index += 1;  // the old list lacked 24 fps
    r.getU32s({&g.output_width, &g.output_height, &g.sample_rate_index, &g.channel_index,
               &a.rate_sync, &g.video_kbps, &g.audio_bitrate_index});
    uint32_t filter = 0, level = 0;
    r.getU32(a.noise_reduction);
    r.getU32(filter);
    r.getU32(level);
    switch (filter) {
    case 0: a.filter_type = 0; a.filter_level = 0; break;
    case 1: a.filter_type = 1; a.filter_level = 0; break;
    case 2: a.filter_type = 1; a.filter_level = level; break;
    case 3: a.filter_type = 2; a.filter_level = level; break;
    default: a.filter_type = filter; a.filter_level = level; break;
    }
    r.getU32s({&a.qmatrix, &a.gop_preset, &a.gop_size, &a.gop_n, &a.gop_m, &a.vbv_manual,
               &a.vbv_size_kb, &a.pel_aspect, &a.color_tone, &a.add_intra_frame});
    if (a.gop_preset == 7) a.gop_preset = 9;  // "Custom" moved
    if (!r.ok() || !getForcedIntra(r, rec, listFlag)) return 0;
    rec.version_tag = kProjectTagV4;
    a.motion_accuracy = 0;
    g.use_identical_files = 1;
    g.preview_choice = 0;
    for (uint32_t& v : rec.legacy_crop) v = 0;
    rec.interlace_mode = 0;
    rec.resize_mode = 0;
    setParamPreset(rec);
    rec.special = SpecialProcessing{};
    return 1;
}

int ReadProjectFile(const std::string& path, ProjectRecord& rec, int listFlag) {
    std::vector<uint8_t> bytes;
    if (!ReadWholeFile(path, bytes)) return 0;
    rec = ProjectRecord{};
    if (bytes.size() >= 4) {
        uint32_t tag = tagOf(bytes.data());
        int version = 0;
        for (int v = 2; v <= 5; ++v) {
            if (tag == (0x52565830u | static_cast<uint32_t>(v))) version = v;
        }
        if (version != 0) {
            Reader r(bytes.data() + 4, bytes.size() - 4);
            ProjectRecord fresh;
            fresh.version_tag = tag;
            if (!readVersion2to5(r, fresh, version, listFlag)) return 0;
            fresh.version_tag = kProjectTagV5;
            rec = std::move(fresh);
            return 1;
        }
    }
    ProjectRecord fresh;
    if (ReadProjectFileV1(bytes.data(), bytes.size(), fresh, listFlag)) {
        rec = std::move(fresh);
        return 1;
    }
    rec.version_tag = kProjectTagBad;
    return 0;
}
