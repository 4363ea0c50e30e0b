#include "platform/media_riff.h"

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

RiffReader::~RiffReader() { close(); }

bool RiffReader::open(const std::string& path) {
    close();
    int fd;
    do {
        fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    } while (fd < 0 && errno == EINTR);
    if (fd < 0) return false;
    struct stat st {};
    if (fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        ::close(fd);
        return false;
    }
    fd_ = fd;
    size_ = st.st_size;
    pos_ = 0;
    return true;
}

void RiffReader::close() {
    if (fd_ >= 0) ::close(fd_);
    fd_ = -1;
    size_ = 0;
    pos_ = 0;
}

bool RiffReader::readAt(int64_t offset, void* dst, int64_t n) const {
    if (fd_ < 0 || offset < 0 || n < 0 || offset + n > size_) return false;
    uint8_t* p = static_cast<uint8_t*>(dst);
    while (n > 0) {
        ssize_t got = pread(fd_, p, static_cast<size_t>(n), offset);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return false;
        p += got;
        offset += got;
        n -= got;
    }
    return true;
}

bool RiffReader::descend(RiffChunk& chunk, const RiffChunk* parent, uint32_t id, uint32_t form) {
    int64_t limit = parent ? parent->end : size_;
    int64_t at = std::max(pos_, parent ? parent->start : int64_t{0});
    while (at + 8 <= limit) {
        uint8_t head[12];
        if (!readAt(at, head, 8)) return false;
        RiffChunk c;
        c.id = ReadLe32(head);
        c.size = ReadLe32(head + 4);
        c.start = at + 8;
        int64_t end = c.start + static_cast<int64_t>(c.size) + (c.size & 1);
        c.end = std::min(end, limit);
        bool isList = c.id == FourCc('R', 'I', 'F', 'F') || c.id == FourCc('L', 'I', 'S', 'T');
        if (isList) {
            if (c.start + 4 > c.end || !readAt(c.start, head + 8, 4)) return false;
            c.form = ReadLe32(head + 8);
            c.start += 4;
        }
        if ((id == 0 || c.id == id) && (!isList || form == 0 || c.form == form)) {
            chunk = c;
            pos_ = c.start;
            return true;
        }
        at = end;  // an end beyond the limit ends the walk
    }
    return false;
}

bool RiffReader::ascend(const RiffChunk& chunk) {
    if (fd_ < 0) return false;
    pos_ = chunk.end;
    return true;
}

int64_t RiffReader::readChunk(const RiffChunk& chunk, void* dst, int64_t n) {
    int64_t avail = std::max<int64_t>(0, std::min<int64_t>(chunk.start + chunk.size, size_) - chunk.start);
    if (chunk.id == FourCc('R', 'I', 'F', 'F') || chunk.id == FourCc('L', 'I', 'S', 'T'))
        avail = std::max<int64_t>(0, avail - 4);
    n = std::min(n, avail);
    if (n <= 0) return 0;
    return readAt(chunk.start, dst, n) ? n : -1;
}

namespace {

AviOpenResult readAvi(RiffReader& rr, const RiffChunk& riff, AviFileFacts& facts) {
    RiffChunk hdrl, avih;
    if (!rr.descend(hdrl, &riff, FourCc('L', 'I', 'S', 'T'), FourCc('h', 'd', 'r', 'l')))
        return kAviErrFileRead;
    if (!rr.descend(avih, &hdrl, FourCc('a', 'v', 'i', 'h'))) return kAviErrFileRead;
    uint8_t mh[56] = {};
    if (rr.readChunk(avih, mh, 56) < 40) return kAviErrFileRead;
    facts.totalFrames = ReadLe32(mh + 16);
    facts.width = ReadLe32(mh + 32);
    facts.height = ReadLe32(mh + 36);
    rr.ascend(avih);
    RiffChunk strl;
    while (rr.descend(strl, &hdrl, FourCc('L', 'I', 'S', 'T'), FourCc('s', 't', 'r', 'l'))) {
        RiffChunk strh, strf;
        AviStreamFacts s;
        if (!rr.descend(strh, &strl, FourCc('s', 't', 'r', 'h'))) return kAviErrFileRead;
        uint8_t sh[64] = {};
        if (rr.readChunk(strh, sh, 64) < 48) return kAviErrFileRead;
        s.type = ReadLe32(sh);
        s.handler = ReadLe32(sh + 4);
        s.scale = ReadLe32(sh + 20);
        s.rate = ReadLe32(sh + 24);
        s.start = ReadLe32(sh + 28);
        s.length = ReadLe32(sh + 32);
        s.sampleSize = ReadLe32(sh + 44);
        rr.ascend(strh);
        if (rr.descend(strf, &strl, FourCc('s', 't', 'r', 'f'))) {
            uint32_t n = std::min<uint32_t>(strf.size, 1u << 16);
            s.format.resize(n);
            int64_t got = rr.readChunk(strf, s.format.data(), n);
            if (got < 0) return kAviErrFileRead;
            s.format.resize(static_cast<size_t>(got));
        }
        facts.streams.push_back(std::move(s));
        rr.ascend(strl);
    }
    return kAviOk;
}

AviOpenResult readWave(RiffReader& rr, const RiffChunk& riff, AviFileFacts& facts) {
    RiffChunk fmt, data;
    if (!rr.descend(fmt, &riff, FourCc('f', 'm', 't', ' '))) return kAviErrFileRead;
    AviStreamFacts s;
    uint32_t n = std::min<uint32_t>(fmt.size, 1u << 16);
    s.format.resize(n);
    int64_t got = rr.readChunk(fmt, s.format.data(), n);
    if (got < 16) return kAviErrFileRead;
    s.format.resize(static_cast<size_t>(got));
    rr.ascend(fmt);
    if (!rr.descend(data, &riff, FourCc('d', 'a', 't', 'a'))) return kAviErrFileRead;
    uint16_t blockAlign = ReadLe16(s.format.data() + 12);
    uint32_t bytesPerSecond = ReadLe32(s.format.data() + 8);
    if (blockAlign == 0 || bytesPerSecond == 0) return kAviErrBadFormat;
    int64_t dataBytes = std::min<int64_t>(data.size, rr.fileSize() - data.start);
    s.type = FourCc('a', 'u', 'd', 's');
    s.scale = blockAlign;
    s.rate = bytesPerSecond;
    s.sampleSize = blockAlign;
    s.length = static_cast<uint32_t>(std::max<int64_t>(0, dataBytes) / blockAlign);
    facts.wave = true;
    facts.streams.push_back(std::move(s));
    return kAviOk;
}

}  // namespace

AviOpenResult ReadAviFacts(const std::string& path, AviFileFacts& facts) {
    facts = AviFileFacts{};
    RiffReader rr;
    if (!rr.open(path)) return kAviErrFileOpen;
    RiffChunk riff;
    if (!rr.descend(riff, nullptr, 0)) return rr.fileSize() < 12 ? kAviErrFileRead : kAviErrBadFormat;
    if (riff.id != FourCc('R', 'I', 'F', 'F')) return kAviErrBadFormat;
    if (riff.form == FourCc('A', 'V', 'I', ' ')) return readAvi(rr, riff, facts);
    if (riff.form == FourCc('W', 'A', 'V', 'E')) return readWave(rr, riff, facts);
    return kAviErrBadFormat;
}
