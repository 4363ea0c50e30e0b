/*
 * Checks the project file reader and writer against byte images built by hand with Bytes.
 * sampleRecord() and expectedV5Image() describe the same project, once as a record and once as
 * bytes, so a change to one needs the matching change in the other. The writer is compared with
 * that image, the reader with what the writer saved, and hand-made files of older versions go
 * through the reader's migration. Other tests feed it cut or damaged files and make saves fail.
 */
#include <gtest/gtest.h>

#include <csignal>
#include <cstring>
#include <filesystem>
#include <sys/resource.h>

#include "core/project_file.h"
#include "support/testutil.h"

namespace {

// Little-endian image of a file, assembled here from the layout table,
// independently of the writer.
struct Bytes {
    std::string s;
    // Shifting by 0, 8, 16 and 24 puts the low byte first whatever the host's byte order: 1000
    // (0x3E8) becomes E8 03 00 00.
    Bytes& u32(uint32_t v) {
        for (int i = 0; i < 4; ++i) s.push_back(static_cast<char>(v >> (8 * i)));
        return *this;
    }
    Bytes& raw(const std::string& t) {
        s += t;
        return *this;
    }
    // Paths are stored at their own length plus one NUL, so the offset of all that follows them
    // depends on the text.
    Bytes& cstr(const std::string& t) {
        s += t;
        s.push_back('\0');
        return *this;
    }
    Bytes& zeros(size_t n) {
        s.append(n, '\0');
        return *this;
    }
    // A list path fills 260 bytes, zero-padded. The text must fit in them: replace() with a longer
    // one would make the slot grow and shift the fields behind it.
    Bytes& slot(const std::string& t) {
        std::string b(260, '\0');
        b.replace(0, t.size(), t);
        s += b;
        return *this;
    }
    Bytes& u32run(uint32_t first, int count) {  // first, first+1, ...
        for (int i = 0; i < count; ++i) u32(first + static_cast<uint32_t>(i));
        return *this;
    }
};

// s starts zeroed and strncpy leaves its last byte alone, so the text stays terminated even when
// cut. The zero tail matters too, as whole slots are compared.
PathSlot slotOf(const char* t) {
    PathSlot s{};
    std::strncpy(s.data(), t, s.size() - 1);
    return s;
}

// A record whose every field has a distinct value.
ProjectRecord sampleRecord() {
    ProjectRecord r;
    // Fills the block through a pointer to its first field, which needs qmatrix to be followed
    // directly by fifteen more uint32_t fields. The values then pin the order of the fields in the
    // file.
    uint32_t* adv = &r.advanced.qmatrix;
    for (int i = 0; i < 16; ++i) adv[i] = 100 + static_cast<uint32_t>(i);
    r.forced_intra = {5, 77, 1000};
    r.forced_intra_count = 3;
    r.color_control = 1;
    r.preset_index = 4;
    std::strcpy(r.preset.name, "Warm");
    r.preset.red = 110;
    r.preset.green = 95;
    r.preset.blue = 81;
    r.quality = 2;
    r.audio_padding = 1;
    uint32_t* sp = &r.special.cropping_on;
    for (int i = 0; i < 12; ++i) sp[i] = 200 + static_cast<uint32_t>(i);
    r.interlace_mode = 2;
    r.resize_mode = 1;
    r.make_unistream = 1;
    r.file_name_choice = 2;
    r.sort_choice = 1;
    uint32_t* g = &r.general.use_identical_files;
    for (int i = 0; i < 12; ++i) g[i] = 300 + static_cast<uint32_t>(i);
    std::strcpy(r.video_path, "/media/clip.avi");
    std::strcpy(r.audio_path, "/media/clip.wav");
    std::strcpy(r.output_path, "/out/clip.mpg");
    r.video_list = {slotOf("/m/a1.avi"), slotOf("/m/a2.avi")};
    r.audio_list = {slotOf("/m/b1.wav")};
    return r;
}

// The tag takes 4 bytes and the advanced block 64, so the intra count sits at offset 68 and its
// entries at 72. The preset name is a 64-byte field, here 4 letters and 60 zeros. The paths begin
// at 320; after them come two lists, each a count and its slots, then an 8-byte trailer.
Bytes expectedV5Image() {
    Bytes b;
    b.raw("5XVR").u32run(100, 16).u32(3).u32(5).u32(77).u32(1000);
    b.u32(1).u32(4).raw("Warm").zeros(60).u32(110).u32(95).u32(81).u32(2).u32(1);
    b.zeros(20).zeros(8).u32run(200, 12).u32(2).u32(1).u32(1).u32(2).u32(1).u32run(300, 12);
    b.cstr("/media/clip.avi").cstr("/media/clip.wav").cstr("/out/clip.mpg");
    b.u32(2).slot("/m/a1.avi").slot("/m/a2.avi").u32(1).slot("/m/b1.wav").zeros(8);
    return b;
}

// The three blocks are compared as raw bytes, so a failure there does not name the field that
// differs. version_tag is left out; the round-trip test checks it on its own.
void expectSameRecord(const ProjectRecord& a, const ProjectRecord& b) {
    EXPECT_EQ(0, std::memcmp(&a.general, &b.general, sizeof a.general));
    EXPECT_EQ(0, std::memcmp(&a.advanced, &b.advanced, sizeof a.advanced));
    EXPECT_EQ(0, std::memcmp(&a.special, &b.special, sizeof a.special));
    EXPECT_STREQ(a.video_path, b.video_path);
    EXPECT_STREQ(a.audio_path, b.audio_path);
    EXPECT_STREQ(a.output_path, b.output_path);
    EXPECT_EQ(a.video_list, b.video_list);
    EXPECT_EQ(a.audio_list, b.audio_list);
    EXPECT_EQ(a.forced_intra, b.forced_intra);
    EXPECT_EQ(a.forced_intra_count, b.forced_intra_count);
    EXPECT_STREQ(a.preset.name, b.preset.name);
    EXPECT_EQ(a.preset.red, b.preset.red);
    EXPECT_EQ(a.preset.green, b.preset.green);
    EXPECT_EQ(a.preset.blue, b.preset.blue);
    EXPECT_EQ(a.color_control, b.color_control);
    EXPECT_EQ(a.preset_index, b.preset_index);
    EXPECT_EQ(a.quality, b.quality);
    EXPECT_EQ(a.audio_padding, b.audio_padding);
    EXPECT_EQ(a.interlace_mode, b.interlace_mode);
    EXPECT_EQ(a.resize_mode, b.resize_mode);
    EXPECT_EQ(a.make_unistream, b.make_unistream);
    EXPECT_EQ(a.file_name_choice, b.file_name_choice);
    EXPECT_EQ(a.sort_choice, b.sort_choice);
}

}  // namespace

TEST(ProjectFile, WritesVersion5ByteForByte) {
    kvtest::TempDir dir;
    std::string path = dir.file("p.prj");
    ASSERT_NE(0, WriteProjectFile(path, sampleRecord()));
    std::string got = kvtest::readWholeFile(path);
    std::string want = expectedV5Image().s;
    // 327 is 308 bytes of fixed fields, 3 path terminators, two 4-byte list counts and the 8-byte
    // trailer. With the path letters, three slots and three intra entries the file has 1162 bytes.
    EXPECT_EQ(got.size(), 327u + 15 + 15 + 13 + 3 * 260 + 4 * 3);
    EXPECT_EQ(got, want);
}

TEST(ProjectFile, RoundTripKeepsTheRecord) {
    kvtest::TempDir dir;
    std::string path = dir.file("p.prj");
    ProjectRecord in = sampleRecord();
    ASSERT_NE(0, WriteProjectFile(path, in));
    ProjectRecord out;
    ASSERT_EQ(1, ReadProjectFile(path, out, 1));
    EXPECT_EQ(out.version_tag, kProjectTagV5);
    expectSameRecord(in, out);

    // With 0 as the last argument the reader still reports the count but leaves the vector empty,
    // so forced_intra_count cannot be taken as the vector's size.
    ProjectRecord noList;
    ASSERT_EQ(1, ReadProjectFile(path, noList, 0));
    EXPECT_EQ(noList.forced_intra_count, 3u);
    EXPECT_TRUE(noList.forced_intra.empty());
}

TEST(ProjectFile, OlderVersionsMigrate) {
    kvtest::TempDir dir;
    struct Case {
        const char* name;
        Bytes file;
        void (*check)(const ProjectRecord&);
    };
    // Version 2: no second VBV size, no colour preset, no head noise, no
    // special block, no multiple-file settings.
    Bytes v2;
    // Seven values, then eight from 20: the advanced block of version 2 lacks the eighth of the
    // sixteen fields. vbv_size2_kb is then expected to be 2, the value in second position, while
    // 20 and 27 must still land on motion_accuracy and rate_sync.
    v2.raw("2XVR").u32run(1, 7).u32run(20, 8).u32(1).u32(42);
    v2.u32(4).u32(3).u32(2).u32(1).u32(1);                        // legacy crop: mode 4 cuts
    v2.u32(1).u32(0);                                             // interlace, resize
    v2.u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(3).u32(0).u32(0).u32(0).u32(0).u32(5);
    v2.cstr("v").cstr("a").cstr("o").u32(0).u32(0).zeros(8);
    // Version 4 with legacy cut mode 2 and head noise of 6 lines; a Video CD
    // output with the old audio index 4.
    Bytes v4;
    v4.raw("4XVR").u32run(1, 8).u32run(20, 8).u32(0);
    v4.u32(2).u32(10).u32(12).u32(14).u32(16).u32(1).u32(6);      // legacy crop, head noise
    v4.u32(0).u32(0).u32(0).u32(1).u32(0);                        // interlace, resize, multi
    v4.u32(1).u32(0).u32(3).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(0).u32(4);
    v4.cstr("v").cstr("a").cstr("o").u32(0).u32(0).zeros(8);
    // Version 4 with legacy mode 1: add black borders.
    Bytes v4b;
    v4b.raw("4XVR").u32run(1, 8).u32run(20, 8).u32(0).u32(1).u32(8).u32(8).u32(0).u32(0).u32(0).u32(0);
    v4b.u32(0).u32(0).u32(1).u32(0).u32(0).zeros(48).cstr("").cstr("").cstr("").u32(0).u32(0).zeros(8);
    Case cases[] = {
        {"v2", v2,
         [](const ProjectRecord& r) {
             EXPECT_EQ(r.advanced.vbv_size2_kb, 2u);
             EXPECT_EQ(r.advanced.motion_accuracy, 20u);
             EXPECT_EQ(r.advanced.rate_sync, 27u);
             EXPECT_EQ(r.forced_intra, std::vector<uint32_t>{42});
             EXPECT_EQ(r.make_unistream, 1u);
             EXPECT_EQ(r.file_name_choice, 0u);
             EXPECT_EQ(r.sort_choice, 0u);
             EXPECT_STREQ(r.preset.name, "param1");
             EXPECT_EQ(r.special.cropping_on, 1u);  // legacy mode 4: cut
             EXPECT_EQ(r.special.cut_on, 1u);
             EXPECT_EQ(r.special.cut_top, 3u);
             EXPECT_EQ(r.special.cut_bottom, 2u);
             EXPECT_EQ(r.legacy_crop[0], 0u);
             EXPECT_EQ(r.interlace_mode, 1u);
             EXPECT_EQ(r.general.output_type, 0u);
             EXPECT_EQ(r.general.frame_rate_index, 3u);
             EXPECT_EQ(r.general.audio_bitrate_index, 5u);  // not a Video CD: kept
         }},
        {"v4", v4,
         [](const ProjectRecord& r) {
             EXPECT_EQ(r.advanced.vbv_size2_kb, 8u);
             EXPECT_EQ(r.special.cropping_on, 1u);
             EXPECT_EQ(r.special.cut_on, 1u);
             EXPECT_EQ(r.special.cut_top, 10u);
             // The head noise lines are added to the bottom cut, 12 + 6 = 18, and the legacy field
             // is cleared, so that they count once.
             EXPECT_EQ(r.special.cut_bottom, 12u + 6u);
             EXPECT_EQ(r.special.cut_left, 14u);
             EXPECT_EQ(r.special.cut_right, 16u);
             EXPECT_EQ(r.legacy_head_noise, 0u);
             EXPECT_EQ(r.general.output_type, 3u);
             // For this Video CD output the old index 4 becomes 2, while the version 2 case, with
             // output type 0, keeps its 5.
             EXPECT_EQ(r.general.audio_bitrate_index, 2u);
             EXPECT_EQ(r.make_unistream, 0u);
             EXPECT_EQ(r.file_name_choice, 1u);
         }},
        {"v4 add black", v4b,
         [](const ProjectRecord& r) {
             EXPECT_EQ(r.special.cropping_on, 1u);
             EXPECT_EQ(r.special.black_on, 1u);
             EXPECT_EQ(r.special.cut_on, 0u);
             EXPECT_EQ(r.special.black_top, 8u);
             EXPECT_EQ(r.special.black_bottom, 8u);
             EXPECT_EQ(r.legacy_crop[1], 0u);
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string path = dir.file("old.prj");
        kvtest::writeWholeFile(path, c.file.s);
        ProjectRecord r;
        ASSERT_EQ(1, ReadProjectFile(path, r, 1));
        EXPECT_EQ(r.version_tag, kProjectTagV5);
        c.check(r);
    }
}

TEST(ProjectFile, Version1Migrates) {
    kvtest::TempDir dir;
    Bytes v1;
    // A version 1 file opens with an 8-byte tag and holds one input path, which the reader is
    // expected to put in both video_path and audio_path.
    v1.raw("1GEPMTSK").cstr("/m/movie.avi").cstr("/o/movie.mpg");
    v1.u32(3).u32(1).u32(900).u32(4).u32(352).u32(240).u32(1).u32(1).u32(1).u32(1150).u32(6);
    v1.u32(2).u32(3).u32(4);                                      // noise, filter 3, level 4
    v1.u32(1).u32(7).u32(18).u32(6).u32(3).u32(1).u32(40).u32(2).u32(3).u32(1);
    v1.u32(2).u32(10).u32(20);
    std::string path = dir.file("v1.prj");
    kvtest::writeWholeFile(path, v1.s);
    ProjectRecord r;
    ASSERT_EQ(1, ReadProjectFile(path, r, 1));
    EXPECT_EQ(r.version_tag, kProjectTagV4);
    EXPECT_STREQ(r.video_path, "/m/movie.avi");
    EXPECT_STREQ(r.audio_path, "/m/movie.avi");
    EXPECT_STREQ(r.output_path, "/o/movie.mpg");
    EXPECT_EQ(r.general.output_type, 3u);
    // Some values are converted, not copied: no 5 or 9 occurs in the file, and filter 3 becomes 2.
    EXPECT_EQ(r.general.frame_rate_index, 5u);
    EXPECT_EQ(r.general.video_kbps, 1150u);
    EXPECT_EQ(r.advanced.rate_sync, 1u);
    EXPECT_EQ(r.advanced.noise_reduction, 2u);
    EXPECT_EQ(r.advanced.filter_type, 2u);
    EXPECT_EQ(r.advanced.filter_level, 4u);
    EXPECT_EQ(r.advanced.gop_preset, 9u);
    EXPECT_EQ(r.advanced.add_intra_frame, 1u);
    EXPECT_EQ(r.advanced.color_tone, 3u);
    EXPECT_EQ(r.general.use_identical_files, 1u);
    EXPECT_STREQ(r.preset.name, "param1");
    EXPECT_EQ(r.forced_intra, (std::vector<uint32_t>{10, 20}));
}

TEST(ProjectFile, EveryTruncatedPrefixIsRefused) {
    kvtest::TempDir dir;
    std::string path = dir.file("p.prj");
    ASSERT_NE(0, WriteProjectFile(path, sampleRecord()));
    std::string whole = kvtest::readWholeFile(path);
    // Everything up to the audio list's last slot is needed; the 8-byte
    // trailer is not read.
    for (size_t n = 0; n + 8 < whole.size(); ++n) {
        // The whole image is held in memory, as each round overwrites the file it was read from. n
        // = 0 covers the empty file.
        kvtest::writeWholeFile(path, whole.substr(0, n));
        ProjectRecord r;
        ASSERT_EQ(0, ReadProjectFile(path, r, 1)) << "prefix " << n;
    }
}

TEST(ProjectFile, CorruptFilesAreRefused) {
    kvtest::TempDir dir;
    std::string path = dir.file("p.prj");
    ASSERT_NE(0, WriteProjectFile(path, sampleRecord()));
    std::string whole = kvtest::readWholeFile(path);
    // tag 0 means that only the return value is checked. The intra count at offset 68 is
    // overwritten with 0x7FFFFFFF. The path case keeps 308 bytes, so its x's first fill the last
    // 12 bytes of the general block, and the other 388 run through the first path with no NUL
    // before the file ends.
    struct Case {
        const char* name;
        std::string bytes;
        uint32_t tag;
    } cases[] = {
        {"not a project", "hello world, not a project", kProjectTagBad},
        {"empty", "", kProjectTagBad},
        {"huge intra count", whole.substr(0, 68) + std::string("\xff\xff\xff\x7f", 4) + whole.substr(72), 0},
        {"unterminated path", whole.substr(0, 308) + std::string(400, 'x'), 0},
        {"huge list count", whole.substr(0, whole.size() - 8 - 264 - 524 - 4) + std::string("\xff\xff\xff\xff", 4), 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        kvtest::writeWholeFile(path, c.bytes);
        ProjectRecord r;
        EXPECT_EQ(0, ReadProjectFile(path, r, 1));
        if (c.tag == kProjectTagBad) {
            EXPECT_EQ(r.version_tag, kProjectTagBad);
        }
    }
    ProjectRecord r;
    EXPECT_EQ(0, ReadProjectFile(dir.file("missing.prj"), r, 1));
}

TEST(ProjectFile, FailedSaveKeepsTheOldFile) {
    kvtest::TempDir dir;
    std::string path = dir.file("p.prj");
    kvtest::writeWholeFile(path, "old contents");
    ProjectRecord r = sampleRecord();
    EXPECT_EQ(0, WriteProjectFile(dir.file("nosuchdir/p.prj"), r));

    // A file-size limit makes the write come up short, as a full disk would.
    struct sigaction ignore {}, old {};
    // Going over the limit raises SIGXFSZ, whose default action ends the process; once it is
    // ignored, the write fails with an error instead.
    ignore.sa_handler = SIG_IGN;
    sigaction(SIGXFSZ, &ignore, &old);
    struct rlimit saved {};
    getrlimit(RLIMIT_FSIZE, &saved);
    struct rlimit small = saved;
    // Only the soft limit drops, so the process may raise it again without privileges. 100 bytes
    // is well short of the 1162 that the image needs.
    small.rlim_cur = 100;
    ASSERT_EQ(0, setrlimit(RLIMIT_FSIZE, &small));
    int written = WriteProjectFile(path, r);
    // Limit and handler go back before the result is checked, since a failing EXPECT may itself
    // write to a file and later tests can share the process.
    setrlimit(RLIMIT_FSIZE, &saved);
    sigaction(SIGXFSZ, &old, nullptr);
    EXPECT_EQ(0, written);
    EXPECT_EQ(kvtest::readWholeFile(path), "old contents");
    int leftovers = 0;
    // Adds 1 for each entry not named p.prj, which would catch both an unfinished temporary file
    // and a nosuchdir made by the first save.
    for (const auto& e : std::filesystem::directory_iterator(dir.path())) leftovers += e.path().filename() != "p.prj";
    EXPECT_EQ(leftovers, 0);

    ASSERT_NE(0, WriteProjectFile(path, r));
    EXPECT_EQ(kvtest::readWholeFile(path), expectedV5Image().s);
}
