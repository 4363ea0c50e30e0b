#include <gtest/gtest.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <sys/stat.h>
#include <vector>

#include "core/output_check.h"
#include "platform/msgbox.h"
#include "support/testutil.h"

namespace fs = std::filesystem;

namespace {

// A seam whose probe answers a chosen cause and whose drive is a chosen kind.
struct FakeOs {
    static inline FileErrorCause cause = FileErrorCause::None;
    static inline DriveKind drive = DriveKind::Fixed;
    static inline bool answer = true;
    static inline int questions = 0;
    static inline bool haveSpace = true;
    static inline uint64_t space = 0;
    static FileErrorCause probe(const std::string& p) {
        return cause == FileErrorCause::None ? defaultOutputCheckSeam().probeWrite(p) : cause;
    }
    static DriveKind kind(const std::string&) { return drive; }
    static bool ask(QWidget*, const std::string&) {
        ++questions;
        return answer;
    }
    static bool free(const std::string&, uint64_t& bytes) {
        bytes = space;
        return haveSpace;
    }
    static inline const OutputCheckSeam seam = {&probe, &kind, &ask, &free};
};

class OutputCheck : public ::testing::Test {
protected:
    void SetUp() override {
        FakeOs::cause = FileErrorCause::None;
        FakeOs::drive = DriveKind::Fixed;
        FakeOs::answer = true;
        FakeOs::questions = 0;
        FakeOs::haveSpace = true;
        SetOutputCheckSeam(&FakeOs::seam);
    }
    void TearDown() override { SetOutputCheckSeam(nullptr); }
    kvtest::TempDir dir;
};

}  // namespace

TEST_F(OutputCheck, ExistingFileAndOverwriteRules) {
    std::string path = dir.file("out.mpg");
    kvtest::writeWholeFile(path, "previous stream");
    EXPECT_EQ(CheckOutputFile(path, 0, nullptr, 0, 1), kOutputExists);
    EXPECT_EQ(kvtest::readWholeFile(path), "previous stream");
    EXPECT_EQ(CheckOutputFile(path, 1, nullptr, 0, 0), kOutputOk);
    EXPECT_EQ(kvtest::readWholeFile(path), "previous stream");
    EXPECT_EQ(CheckOutputFile(path, 1, nullptr, 0, 1), kOutputOk);
    EXPECT_FALSE(fs::exists(path));
    // A new file is probed and removed again.
    EXPECT_EQ(CheckOutputFile(path, 0, nullptr, 0, 0), kOutputOk);
    EXPECT_FALSE(fs::exists(path));
}

TEST_F(OutputCheck, MissingFoldersAreCreatedAfterOneQuestion) {
    std::string path = dir.file("A/B/out.mpg");
    EXPECT_EQ(CheckOutputFile(path, 0, nullptr, 0, 1), kOutputOk);
    EXPECT_EQ(FakeOs::questions, 1);
    EXPECT_TRUE(fs::is_directory(dir.file("A/B")));
    EXPECT_FALSE(fs::exists(path));  // the folder, not the file

    FakeOs::answer = false;
    EXPECT_EQ(CheckOutputFile(dir.file("C/D/out.mpg"), 0, nullptr, 0, 1), kOutputFolderMissing);
    EXPECT_FALSE(fs::exists(dir.file("C")));
    EXPECT_EQ(CheckOutputFile(dir.file("C/D/out.mpg"), 0, nullptr, 1, 1), kOutputOk);
    EXPECT_EQ(FakeOs::questions, 2);  // create without asking
}

TEST_F(OutputCheck, FolderRefusals) {
    kvtest::writeWholeFile(dir.file("plain.txt"), "x");
    struct Case {
        std::string path;
        int code;
    } cases[] = {
        {"/kv-no-such-top/out.mpg", kOutputBadPath},      // one level below the root
        {"kv-no-such-dir/out.mpg", kOutputBadPath},       // no folder named at all
        {dir.file("plain.txt/sub/out.mpg"), kOutputFolderNotCreated},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path);
        EXPECT_EQ(CheckOutputFile(c.path, 0, nullptr, 1, 1), c.code);
    }
    EXPECT_EQ(CreateOutputFolder("out.mpg", nullptr, 1), kOutputBadPath);
}

TEST_F(OutputCheck, EveryCauseHasItsCode) {
    struct Case {
        FileErrorCause cause;
        DriveKind drive;
        int code;
    } cases[] = {
        {FileErrorCause::TooManyOpenFiles, DriveKind::Fixed, kOutputTooManyFiles},
        {FileErrorCause::AccessDenied, DriveKind::Fixed, kOutputAccessDenied},
        {FileErrorCause::AccessDenied, DriveKind::CdRom, kOutputReadOnlyDevice},
        {FileErrorCause::AccessDenied, DriveKind::Removable, kOutputWriteProtected},
        {FileErrorCause::DirectoryFull, DriveKind::Fixed, kOutputDirectoryFull},
        {FileErrorCause::HardwareIo, DriveKind::Fixed, kOutputIoError},
        {FileErrorCause::SharingViolation, DriveKind::Fixed, kOutputInUse},
        {FileErrorCause::DiskFull, DriveKind::Fixed, kOutputDiskFull},
        {FileErrorCause::Other, DriveKind::Fixed, kOutputFatal},
    };
    for (const Case& c : cases) {
        FakeOs::cause = c.cause;
        FakeOs::drive = c.drive;
        EXPECT_EQ(CheckOutputFile(dir.file("out.mpg"), 0, nullptr, 1, 1), c.code) << c.code;
    }
}

TEST(OutputCheckErrno, MapsToCauses) {
    struct Case {
        int err;
        FileErrorCause cause;
    } cases[] = {
        {ENOENT, FileErrorCause::BadPath},          {ENOTDIR, FileErrorCause::BadPath},
        {ENAMETOOLONG, FileErrorCause::BadPath},    {EMFILE, FileErrorCause::TooManyOpenFiles},
        {ENFILE, FileErrorCause::TooManyOpenFiles}, {EACCES, FileErrorCause::AccessDenied},
        {EROFS, FileErrorCause::AccessDenied},      {EPERM, FileErrorCause::AccessDenied},
        {EMLINK, FileErrorCause::DirectoryFull},    {EIO, FileErrorCause::HardwareIo},
        {ETXTBSY, FileErrorCause::SharingViolation}, {EBUSY, FileErrorCause::SharingViolation},
        {ENOSPC, FileErrorCause::DiskFull},         {EDQUOT, FileErrorCause::DiskFull},
        {EINVAL, FileErrorCause::Other},
    };
    for (const Case& c : cases) EXPECT_EQ(FileErrorCauseFromErrno(c.err), c.cause) << c.err;
}

TEST_F(OutputCheck, DiskSpace) {
    uint64_t got = 0;
    FakeOs::space = 1000;
    EXPECT_EQ(CheckDiskSpace(dir.file("o.mpg"), 1000, &got), 1);
    EXPECT_EQ(got, 1000u);
    EXPECT_EQ(CheckDiskSpace(dir.file("o.mpg"), 1001, &got), 0);
    FakeOs::haveSpace = false;  // the question can't be asked: go on
    EXPECT_EQ(CheckDiskSpace(dir.file("o.mpg"), ~0ull, &got), 1);
    SetOutputCheckSeam(nullptr);
    EXPECT_EQ(CheckDiskSpace(dir.file("o.mpg"), 1, &got), 1);
    EXPECT_GT(got, 0u);
}

TEST_F(OutputCheck, PathsTheEngineCannotTakeAreBadPaths) {
    // 259 bytes and its terminating zero fill the engine's name field.
    const std::string folder = dir.file("");
    for (size_t length : {size_t{259}, size_t{260}, size_t{300}}) {
        SCOPED_TRACE(length);
        ASSERT_LT(folder.size() + 10, length);
        const std::string path = folder + std::string(length - folder.size() - 4, 'n') + ".mpg";
        ASSERT_EQ(path.size(), length);
        EXPECT_EQ(CheckOutputFile(path, 0, nullptr, 1, 1), length < 260 ? kOutputOk : kOutputBadPath);
        std::error_code ec;
        EXPECT_FALSE(fs::exists(path, ec));
    }
    EXPECT_EQ(FakeOs::questions, 0);
}

TEST(OutputCheckQuestion, MissingFolderIsAskedWithoutAnIcon) {
    // The program's own question: its string, its caption, OK and Cancel and
    // nothing else in the box's style.
    for (int answer : {kv::IDOK, kv::IDCANCEL}) {
        std::vector<kv::MessageBoxRequest> asked;
        kv::MessageBoxHook before = kv::SetMessageBoxHook([&](const kv::MessageBoxRequest& r) {
            asked.push_back(r);
            return answer;
        });
        const bool create = defaultOutputCheckSeam().askCreateFolder(nullptr, "/video/new");
        kv::SetMessageBoxHook(before);
        EXPECT_EQ(create, answer == kv::IDOK);
        ASSERT_EQ(asked.size(), 1u);
        EXPECT_EQ(asked[0].text.toStdString(), "/video/new not exists. \r\n Create anyway?");
        EXPECT_EQ(asked[0].caption.toStdString(), "Quillmark MPEG1 Encoder");
        EXPECT_EQ(asked[0].type, kv::MB_OKCANCEL);
    }
}

TEST(OutputCheckPaths, DirectoryAndDriveParts) {
    EXPECT_EQ(GetDirectoryPart("/video/new/out.mpg"), "/video/new/");
    EXPECT_EQ(GetDirectoryPart("out.mpg"), "");
    EXPECT_EQ(GetDirectoryPart("/out.mpg"), "/");
    EXPECT_EQ(GetDrivePart("/"), "/");
    std::string d = GetDrivePart("/proc/self/status");
    EXPECT_EQ(d, "/proc");
}

namespace {

// Streams made by a peer muxer, cut and repaired.
class StreamRepair : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        dir_ = new kvtest::TempDir;
        std::string src = kvtest::mediaPath("tree.avi");
        std::string common = "ffmpeg -v error -y -i " + src + " -f lavfi -i sine=f=440:d=3 -t 3 ";
        ASSERT_EQ(0, kvtest::runCommand(common + "-target ntsc-vcd " + dir_->file("vcd.mpg")));
        ASSERT_EQ(0, kvtest::runCommand(common + "-r 25 -c:v mpeg1video -b:v 1000k -c:a mp2 -f mpeg " +
                                        dir_->file("sys.mpg")));
    }
    static void TearDownTestSuite() {
        delete dir_;
        dir_ = nullptr;
    }
    static std::vector<size_t> packStarts(const std::string& b) {
        std::vector<size_t> v;
        for (size_t i = 0; i + 4 <= b.size(); ++i) {
            if (b.compare(i, 4, std::string("\0\0\1\xba", 4)) == 0) v.push_back(i);
        }
        return v;
    }
    static unsigned be16(const std::string& b, size_t at) {
        return static_cast<unsigned char>(b[at]) << 8 | static_cast<unsigned char>(b[at + 1]);
    }
    static unsigned char streamId(const std::string& b, size_t pack) { return static_cast<unsigned char>(b[pack + 15]); }
    // The closing pack: the last pack's clock and rate, a sequence end, padding, end code.
    static std::string closingPack(const std::string& b, size_t lastPack) {
        std::string p(2324, '\xff');
        p.replace(0, 4, std::string("\0\0\1\xba", 4));
        p.replace(4, 8, b.substr(lastPack + 4, 8));
        p.replace(12, 18, std::string("\0\0\1\xe0\0\5\x0f\0\0\1\xb7\0\0\1\xbe\x08\xf3\x0f", 18));
        p.replace(2320, 4, std::string("\0\0\1\xb9", 4));
        return p;
    }
    static int decodeClean(const std::string& f) {
        // The picture that was being sent when the encode stopped is always
        // incomplete: the decoder may conceal it, but must read to the end.
        return kvtest::runCommand("ffmpeg -v error -xerror -i " + f + " -f null -");
    }
    static int demuxClean(const std::string& f) {
        std::string out;
        int rc = kvtest::runCommand("ffmpeg -v error -xerror -i " + f + " -map 0 -c copy -f null -", &out);
        return rc == 0 && out.empty() ? 0 : 1;
    }
    static inline kvtest::TempDir* dir_ = nullptr;
};

}  // namespace

TEST_F(StreamRepair, CutStreamsAreClosedOnAWholePack) {
    std::string vcd = kvtest::readWholeFile(dir_->file("vcd.mpg"));
    std::string sys = kvtest::readWholeFile(dir_->file("sys.mpg"));
    ASSERT_GT(vcd.size(), 100000u);
    ASSERT_GT(sys.size(), 100000u);
    std::vector<size_t> vp = packStarts(vcd), sp = packStarts(sys);

    // Find the packs to cut in, from the end (where the video has been sent
    // whole): an audio pack whose packet fills it, a video pack whose packet
    // fills it, and a pack with a second (padding) packet.
    auto find = [&](const std::string& b, const std::vector<size_t>& packs, unsigned char id, bool second) {
        for (size_t k = packs.size() - 2; k > 0; --k) {
            size_t p = packs[k];
            size_t q = p + 18 + be16(b, p + 16);
            bool two = q + 6 < packs[k + 1] && b.compare(q, 3, std::string("\0\0\1", 3)) == 0;
            if (streamId(b, p) == id && two == second) return p;
        }
        return size_t{0};
    };
    struct Case {
        std::string name;
        const std::string* stream;
        int type;
        size_t cut;
        bool decodes;  // a cut inside a picture leaves that picture damaged
        size_t kept;   // bytes of the cut stream that stay (0: all of them)
    };
    size_t vVideo = find(vcd, vp, 0xe0, false),
           vTwo = find(vcd, vp, 0xe0, true), sAudio = find(sys, sp, 0xc0, false), sTwo = find(sys, sp, 0xe0, true);
    ASSERT_TRUE(vVideo && vTwo && sAudio && sTwo);
    std::vector<Case> cases = {
        {"vcd, inside a video packet", &vcd, 4, vVideo + 18 + 1200, false, 0},
        {"vcd, inside the second packet", &vcd, 3, vTwo + 18 + be16(vcd, vTwo + 16) + 6 + 20, true, 0},
        {"system, inside an audio packet", &sys, 2, sAudio + 18 + 500, true, 0},
    };
    // Cuts at the end of the first packet and behind every byte of the second
    // packet's start code and length: that header's bytes go, the rest stays.
    // With the whole header present the packet is repaired as any cut packet.
    const size_t vSecond = vTwo + 18 + be16(vcd, vTwo + 16), sSecond = sTwo + 18 + be16(sys, sTwo + 16);
    for (size_t k = 0; k <= 6; ++k) {
        const std::string what = std::to_string(k) + " bytes of the second header";
        cases.push_back({"vcd, " + what, &vcd, 3, vSecond + k, true, k < 6 ? vSecond : 0});
        cases.push_back({"system, " + what, &sys, 2, sSecond + k, true, k < 6 ? sSecond : 0});
    }
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = dir_->file("cut.mpg");
        std::string cut = c.stream->substr(0, c.cut);
        const size_t kept = c.kept ? c.kept : cut.size();
        kvtest::writeWholeFile(f, cut);
        ASSERT_EQ(1, FinishSystemStream(f, c.type));
        std::string fixed = kvtest::readWholeFile(f);
        size_t last = packStarts(cut).back();
        ASSERT_GE(fixed.size(), kept + 2324);
        EXPECT_TRUE(fixed.substr(fixed.size() - 2324) == closingPack(cut, last));
        if (c.type == 3 || c.type == 4) {
            EXPECT_EQ(fixed.size() % 2324, 0u);
            EXPECT_TRUE(fixed.compare(0, kept, cut, 0, kept) == 0);  // filled up, nothing before rewritten
        } else {
            // The packet's length was shortened, or the header's bytes dropped.
            EXPECT_EQ(fixed.size(), kept + 2324);
            if (c.kept) {
                EXPECT_TRUE(fixed.compare(0, kept, cut, 0, kept) == 0);
            }
        }
        EXPECT_EQ(0, demuxClean(f));
        if (c.decodes) {
            EXPECT_EQ(0, decodeClean(f));
        }
        EXPECT_EQ(0, kvtest::runCommand("mpeg2dec -s -o null " + f + " >/dev/null"));
        if (c.type == 3 || c.type == 4) {
            kvtest::TempDir img;
            EXPECT_EQ(0, kvtest::runCommand("cd " + img.path() + " && vcdimager -t vcd2 " + f + " >/dev/null"));
        }
    }
}

TEST_F(StreamRepair, UninterpretableFilesAreLeftAlone) {
    std::string vcd = kvtest::readWholeFile(dir_->file("vcd.mpg"));
    std::vector<size_t> vp = packStarts(vcd);
    size_t p = vp[vp.size() / 2];
    struct Case {
        const char* name;
        std::string bytes;
        int result;
    } cases[] = {
        {"only pack at offset 0", vcd.substr(0, 2000), -2},
        {"no pack at all", std::string(5000, '\x55'), -2},
        {"shorter than a pack header", std::string("\0\0\1", 3), -2},
        {"under 14 bytes after the last pack", vcd.substr(0, p + 4 + 13), -5},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        std::string f = dir_->file("bad.mpg");
        kvtest::writeWholeFile(f, c.bytes);
        EXPECT_EQ(FinishSystemStream(f, 3), c.result);
        EXPECT_EQ(kvtest::readWholeFile(f), c.bytes);
    }
    EXPECT_EQ(FinishSystemStream(dir_->file("missing.mpg"), 2), -1);
}
