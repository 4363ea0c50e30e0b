// The header chunks of RIFF files (AVI and WAVE), read the way the
// multimedia I/O functions do: descend into a list or chunk, read, ascend.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

constexpr uint32_t FourCc(char a, char b, char c, char d) {
    return static_cast<uint32_t>(static_cast<uint8_t>(a)) |
           (static_cast<uint32_t>(static_cast<uint8_t>(b)) << 8) |
           (static_cast<uint32_t>(static_cast<uint8_t>(c)) << 16) |
           (static_cast<uint32_t>(static_cast<uint8_t>(d)) << 24);
}

struct RiffChunk {
    uint32_t id = 0;      // "RIFF", "LIST" or the chunk's own id
    uint32_t form = 0;    // the form or list type of "RIFF" and "LIST" chunks
    uint32_t size = 0;    // bytes behind the 8-byte chunk header
    int64_t start = 0;    // offset of the chunk's data (behind the form for lists)
    int64_t end = 0;      // offset behind the chunk (padded to even), clipped to the file
};

// A read-only RIFF file. Every operation checks the offsets against the file's
// size, so damaged or truncated headers make descents fail, never read wild.
class RiffReader {
public:
    RiffReader() = default;
    ~RiffReader();
    RiffReader(const RiffReader&) = delete;
    RiffReader& operator=(const RiffReader&) = delete;

    bool open(const std::string& path);
    void close();
    bool isOpen() const { return fd_ >= 0; }
    // Finds, from the current position up to the end of parent (the whole file
    // without one), the next chunk with the id (0: any); for "RIFF" and "LIST"
    // the form must match too (0: any). The position moves into the chunk.
    bool descend(RiffChunk& chunk, const RiffChunk* parent, uint32_t id, uint32_t form = 0);
    // Moves behind the chunk.
    bool ascend(const RiffChunk& chunk);
    // Reads up to n bytes of the chunk from its start; the count read.
    int64_t readChunk(const RiffChunk& chunk, void* dst, int64_t n);
    int64_t fileSize() const { return size_; }

private:
    bool readAt(int64_t offset, void* dst, int64_t n) const;
    int fd_ = -1;
    int64_t size_ = 0;
    int64_t pos_ = 0;
};

// What the AVI file interface reports of a file: the main header's size and
// one record per stream header, or, for a WAVE file, its single audio stream.
struct AviStreamFacts {
    uint32_t type = 0;        // "vids", "auds", "iavs", ...
    uint32_t handler = 0;
    uint32_t scale = 0;
    uint32_t rate = 0;
    uint32_t start = 0;
    uint32_t length = 0;
    uint32_t sampleSize = 0;
    std::vector<uint8_t> format;  // the stream format chunk ("strf", or "fmt ")
};

struct AviFileFacts {
    bool wave = false;
    uint32_t width = 0;
    uint32_t height = 0;
    uint32_t totalFrames = 0;
    std::vector<AviStreamFacts> streams;
};

// Result codes of ReadAviFacts, in the file interface's terms.
enum AviOpenResult {
    kAviOk = 0,
    kAviErrFileOpen = 1,     // cannot be opened
    kAviErrFileRead = 2,     // truncated or unreadable headers
    kAviErrBadFormat = 3,    // not a RIFF AVI or WAVE file
};
AviOpenResult ReadAviFacts(const std::string& path, AviFileFacts& facts);

inline uint32_t ReadLe32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) |
           (static_cast<uint32_t>(p[2]) << 16) | (static_cast<uint32_t>(p[3]) << 24);
}
inline uint16_t ReadLe16(const uint8_t* p) {
    return static_cast<uint16_t>(p[0] | (p[1] << 8));
}
