#include "core/output_check.h"

#include <atomic>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <fstream>
#include <sstream>
#include <sys/stat.h>
#include <sys/statfs.h>
#include <sys/statvfs.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <vector>

#include <QString>

#include "VelaMpeg.h"
#include "core/stringtable.h"
#include "platform/msgbox.h"

namespace {

FileErrorCause realProbeWrite(const std::string& path) {
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0644);
    if (fd < 0) return FileErrorCauseFromErrno(errno);
    ::close(fd);
    return FileErrorCause::None;
}

// The nearest part of path that exists, for statfs and stat.
std::string existingAncestor(std::string p) {
    struct stat st;
    while (!p.empty() && ::stat(p.c_str(), &st) != 0) {
        size_t slash = p.find_last_of('/');
        if (slash == std::string::npos) return ".";
        p = slash == 0 ? "/" : p.substr(0, slash);
    }
    return p.empty() ? "." : p;
}

bool blockDeviceRemovable(dev_t dev) {
    // A partition's own folder has no "removable": its disk's has.
    std::string base = "/sys/dev/block/" + std::to_string(major(dev)) + ":" + std::to_string(minor(dev));
    for (const char* rel : {"/removable", "/../removable"}) {
        std::ifstream in(base + rel);
        int v = 0;
        if (in >> v) return v == 1;
    }
    return false;
}

DriveKind realDriveKind(const std::string& path) {
    std::string p = existingAncestor(path);
    struct statfs fs;
    if (::statfs(p.c_str(), &fs) == 0) {
        const unsigned long type = static_cast<unsigned long>(fs.f_type);
        if (type == 0x9660UL /* ISO 9660 */ || type == 0x15013346UL /* UDF */) return DriveKind::CdRom;
    }
    struct stat st;
    if (::stat(p.c_str(), &st) == 0 && blockDeviceRemovable(st.st_dev)) return DriveKind::Removable;
    return DriveKind::Fixed;
}

bool realAskCreateFolder(QWidget* owner, const std::string& folder) {
    const QString text = kv::FormatString(3413, {QString::fromStdString(folder)});
    return kv::ShowMessageBox(owner, text, kv::LoadString(503), kv::MB_OKCANCEL) == kv::IDOK;
}

bool realFreeSpace(const std::string& folder, uint64_t& freeBytes) {
    struct statvfs vs;
    if (::statvfs(folder.empty() ? "." : folder.c_str(), &vs) != 0) return false;
    freeBytes = static_cast<uint64_t>(vs.f_bavail) * static_cast<uint64_t>(vs.f_frsize);
    return true;
}

const OutputCheckSeam kDefaultSeam = {&realProbeWrite, &realDriveKind, &realAskCreateFolder, &realFreeSpace};
std::atomic<const OutputCheckSeam*> g_seam{&kDefaultSeam};

const OutputCheckSeam& seam() { return *g_seam.load(); }

bool exists(const std::string& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0;
}

}  // namespace

const OutputCheckSeam& defaultOutputCheckSeam() { return kDefaultSeam; }
void SetOutputCheckSeam(const OutputCheckSeam* s) { g_seam.store(s != nullptr ? s : &kDefaultSeam); }

FileErrorCause FileErrorCauseFromErrno(int err) {
    switch (err) {
    case 0: return FileErrorCause::None;
    case ENOENT: case ENOTDIR: case ENAMETOOLONG: case ELOOP: return FileErrorCause::BadPath;
    case EMFILE: case ENFILE: return FileErrorCause::TooManyOpenFiles;
    case EACCES: case EPERM: case EROFS: return FileErrorCause::AccessDenied;
    case EMLINK: return FileErrorCause::DirectoryFull;
    case EIO: case ENXIO: case ENODEV: return FileErrorCause::HardwareIo;
    case ETXTBSY: case EBUSY: return FileErrorCause::SharingViolation;
    case ENOSPC: case EDQUOT: return FileErrorCause::DiskFull;
    default: return FileErrorCause::Other;
    }
}

std::string GetDirectoryPart(const std::string& path) {
    size_t slash = path.find_last_of('/');
    return slash == std::string::npos ? std::string() : path.substr(0, slash + 1);
}

std::string GetDrivePart(const std::string& path) {
    // The longest mount point that is a prefix of the path's existing part.
    std::string p = existingAncestor(path);
    char resolved[PATH_MAX];
    if (::realpath(p.c_str(), resolved) != nullptr) p = resolved;
    std::ifstream mounts("/proc/self/mounts");
    std::string line, best = "/";
    while (std::getline(mounts, line)) {
        std::istringstream fields(line);
        std::string dev, mnt;
        if (!(fields >> dev >> mnt)) continue;
        bool prefix = p == mnt || (p.compare(0, mnt.size(), mnt) == 0 &&
                                   (mnt == "/" || (p.size() > mnt.size() && p[mnt.size()] == '/')));
        if (prefix && mnt.size() > best.size()) best = mnt;
    }
    return best;
}

int CreateOutputFolder(const std::string& path, QWidget* owner, int createWithoutAsking) {
    size_t last = path.find_last_of('/');
    if (last == std::string::npos) return kOutputBadPath;
    std::string folder = path.substr(0, last);
    // Creating directly below the root is refused: at least two levels.
    size_t first = folder.find('/');
    if (first == std::string::npos || folder.find('/', first + 1) == std::string::npos) {
        return kOutputBadPath;
    }
    if (!createWithoutAsking && !seam().askCreateFolder(owner, folder)) return kOutputFolderMissing;
    size_t pos = folder.find('/', first + 1);
    for (;;) {
        std::string level = pos == std::string::npos ? folder : folder.substr(0, pos);
        if (!level.empty() && !exists(level) && ::mkdir(level.c_str(), 0777) != 0) {
            return kOutputFolderNotCreated;
        }
        if (pos == std::string::npos) break;
        pos = folder.find('/', pos + 1);
    }
    return kOutputOk;
}

int CheckOutputFile(const std::string& path, int overwriteAllowed, QWidget* owner,
                    int createWithoutAsking, int removeExisting) {
    // The engine takes the output path in a field of VELA_NAME_SIZE bytes
    // with its terminating zero: a longer path is not one it can write.
    if (path.size() >= VELA_NAME_SIZE) return kOutputBadPath;
    bool existed = false;
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd >= 0) {
        ::close(fd);
        if (!overwriteAllowed) return kOutputExists;
        existed = true;
    }
    FileErrorCause cause = seam().probeWrite(path);
    switch (cause) {
    case FileErrorCause::None:
        if (!existed || removeExisting) ::unlink(path.c_str());
        return kOutputOk;
    case FileErrorCause::BadPath: return CreateOutputFolder(path, owner, createWithoutAsking);
    case FileErrorCause::TooManyOpenFiles: return kOutputTooManyFiles;
    case FileErrorCause::AccessDenied:
        switch (seam().driveKind(path)) {
        case DriveKind::Removable: return kOutputWriteProtected;
        case DriveKind::CdRom: return kOutputReadOnlyDevice;
        default: return kOutputAccessDenied;
        }
    case FileErrorCause::DirectoryFull: return kOutputDirectoryFull;
    case FileErrorCause::HardwareIo: return kOutputIoError;
    case FileErrorCause::SharingViolation: return kOutputInUse;
    case FileErrorCause::DiskFull: return kOutputDiskFull;
    default: return kOutputFatal;
    }
}

int CheckDiskSpace(const std::string& path, uint64_t needed, uint64_t* freeBytes) {
    uint64_t avail = 0;
    if (!seam().freeSpace(GetDirectoryPart(path), avail)) return 1;  // can't ask: go on
    if (freeBytes != nullptr) *freeBytes = avail;
    return avail >= needed ? 1 : 0;
}

namespace {

bool readAt(int fd, int64_t off, void* dst, size_t n) {
    return ::pread(fd, dst, n, static_cast<off_t>(off)) == static_cast<ssize_t>(n);
}

bool writeAll(int fd, int64_t off, const void* src, size_t n) {
    const char* p = static_cast<const char*>(src);
    while (n > 0) {
        ssize_t w = ::pwrite(fd, p, n, static_cast<off_t>(off));
        if (w < 0 && errno == EINTR) continue;
        if (w <= 0) return false;
        p += w;
        off += w;
        n -= static_cast<size_t>(w);
    }
    return true;
}

unsigned be16(const uint8_t* p) { return static_cast<unsigned>(p[0]) << 8 | p[1]; }

}  // namespace

int FinishSystemStream(const std::string& path, int outputType) {
    int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
    if (fd < 0) return -1;
    struct Closer {
        int fd;
        ~Closer() { ::close(fd); }
    } closer{fd};
    struct stat st;
    if (::fstat(fd, &st) != 0) return -1;
    const int64_t size = st.st_size;
    if (size < 4) return -2;

    // The last pack start code, searched backwards in one read of the tail
    // at a time.
    int64_t p = -1;
    {
        const int64_t chunk = 1 << 16;
        std::vector<uint8_t> buf;
        int64_t end = size;
        while (end >= 4 && p < 0) {
            int64_t start = end - chunk < 0 ? 0 : end - chunk;
            buf.resize(static_cast<size_t>(end - start));
            if (!readAt(fd, start, buf.data(), buf.size())) return -2;
            for (int64_t i = end - 4; i >= start; --i) {
                const uint8_t* b = buf.data() + (i - start);
                if (b[0] == 0 && b[1] == 0 && b[2] == 1 && b[3] == 0xBA) {
                    p = i;
                    break;
                }
            }
            if (start == 0) break;
            end = start + 3;  // codes that straddle two reads
        }
    }
    if (p <= 0) return -2;
    if (size - p - 4 < 14) return -5;

    uint8_t head[12];
    if (!readAt(fd, p, head, sizeof head)) return -2;

    // The first packet of the pack, then at most the second one.
    int64_t q = p + 16;
    uint8_t len[2];
    if (!readAt(fd, q, len, 2)) return -5;
    int64_t L = be16(len);
    int64_t R = size - q - 2;
    const bool vcd = outputType == 3 || outputType == 4;
    int64_t end = size;
    if (L <= R && R - L < 6) {
        // Cut after the first packet, at or inside the next packet's start
        // code and length: what is there of that header is dropped. A Video
        // CD pack is filled up to its 2324 bytes with a padding packet, so
        // that the packs keep their grid.
        end = q + 2 + L;
        const int64_t room = p + 2324 - end;
        if (vcd && room >= 6) {
            std::vector<uint8_t> padding(static_cast<size_t>(room), 0xFF);
            const uint8_t header[6] = {0x00, 0x00, 0x01, 0xBE, static_cast<uint8_t>((room - 6) >> 8),
                                       static_cast<uint8_t>(room - 6)};
            std::memcpy(padding.data(), header, sizeof header);
            if (!writeAll(fd, end, padding.data(), padding.size())) return -1;
            end += room;
        }
        if (end < size && ::ftruncate(fd, static_cast<off_t>(end)) != 0) return -1;
    } else if (L < R) {
        int64_t next = q + L + 6;
        uint8_t code[6];
        if (!readAt(fd, next - 4, code, 6)) return -5;
        if (code[0] != 0 || code[1] != 0 || code[2] != 1) return -2;
        q = next;
        L = be16(code + 4);
        R = size - q - 2;
    }
    if (L > R) {
        if (vcd) {
            // Video CD keeps its pack grid: fill the packet up with zeros.
            std::vector<uint8_t> zeros(static_cast<size_t>(L - R), 0);
            if (!writeAll(fd, end, zeros.data(), zeros.size())) return -1;
            end += L - R;
        } else {
            uint8_t shortened[2] = {static_cast<uint8_t>(R >> 8), static_cast<uint8_t>(R)};
            if (!writeAll(fd, q, shortened, 2)) return -1;
        }
    }

    uint8_t pack[2324];
    std::memset(pack, 0xFF, sizeof pack);
    static const uint8_t kVideoEnd[] = {0x00, 0x00, 0x01, 0xE0, 0x00, 0x05, 0x0F,
                                        0x00, 0x00, 0x01, 0xB7,
                                        0x00, 0x00, 0x01, 0xBE, 0x08, 0xF3, 0x0F};
    pack[0] = 0x00; pack[1] = 0x00; pack[2] = 0x01; pack[3] = 0xBA;
    std::memcpy(pack + 4, head + 4, 5);  // system clock reference of the last pack
    std::memcpy(pack + 9, head + 9, 3);  // its mux rate
    std::memcpy(pack + 12, kVideoEnd, sizeof kVideoEnd);
    static const uint8_t kEndCode[] = {0x00, 0x00, 0x01, 0xB9};
    std::memcpy(pack + 2320, kEndCode, 4);
    if (!writeAll(fd, end, pack, sizeof pack)) return -1;
    return 1;
}
