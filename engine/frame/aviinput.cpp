#include "frame/aviinput.h"

#include <cstdlib>
#include <cstring>
#include <new>
#include <vector>

#include "frame/config.h"
#include "frame/diskinput.h"
#include "frame/file.h"
#include "frame/log.h"
#include "frame/pipeline.h"
#include "frame/shmem.h"
#include "VelaMpeg.h"
#include "kernels/kernels.h"

namespace {

constexpr int32_t kMaxDimension = 16384;
// A well-formed file nests "hdrl", "strl" and at most a vendor list or two;
// anything deeper is no AVI file and would only grow the stack.
constexpr int kMaxListDepth = 8;
constexpr int kBitmapHeaderBytes = 40;

struct FrameChunk {
    int64_t data;   // offset of the chunk's data
    uint32_t size;  // its size
};

// Everything belongs to the 'I' thread.
struct AviInputState {
    int file = kInvalidFile;
    AviMainHeader main{};
    bool haveMain = false;
    AviStreamHeader videoStream{};
    AviStreamHeader audioStream{};
    AviBitmapInfo videoFormat{};
    AviWaveFormat audioFormat{};
    bool haveVideoFormat = false;
    int streams = 0;           // "strl" lists seen
    int listDepth = 0;         // "LIST" chunks being read inside each other
    int videoStreamNumber = -1;
    int64_t moviEnd = 0;       // end of the "movi" list's contents
    int period = 0;            // frames of one pass through the file
    // Reading buffers.
    uint8_t* chunk = nullptr;  // one frame chunk
    size_t chunkBytes = 0;
    size_t stride = 0;         // bytes of one row in the chunk
    int width = 0;
    int height = 0;            // rows (positive)
    bool topDown = false;
    int bytesPerPixel = 0;
    uint8_t* rgb = nullptr;    // bitmap header and 24-bit rows
    Image* y = nullptr;
    Image* u = nullptr;
    Image* v = nullptr;
    std::vector<FrameChunk> frames;
};

AviInputState g_avi;

bool isId(const char* id, const char* want) { return std::memcmp(id, want, 4) == 0; }

uint32_t le32(const uint8_t* p) {
    return static_cast<uint32_t>(p[0]) | (static_cast<uint32_t>(p[1]) << 8) | (static_cast<uint32_t>(p[2]) << 16) |
           (static_cast<uint32_t>(p[3]) << 24);
}

int64_t readFully(int file, void* buffer, int64_t count) {
    int64_t done = 0;
    while (done < count) {
        int64_t n = readFile(file, static_cast<uint8_t*>(buffer) + done, count - done);
        if (n < 0) return -1;
        if (n == 0) break;
        done += n;
    }
    return done;
}

bool readFour(int file, char* id) { return readFully(file, id, 4) == 4; }

// A chunk header: id and size.
bool readChunkHeader(int file, char* id, uint32_t* size) {
    uint8_t h[8];
    if (readFully(file, h, 8) != 8) return false;
    std::memcpy(id, h, 4);
    *size = le32(h + 4);
    return true;
}

int64_t position(int file) { return seekFile(file, 0, 1); }

// Passes over rest bytes of a chunk's data and, for a chunk of odd size, the
// pad byte that keeps chunks on even offsets.
bool skipRest(int file, uint32_t rest, uint32_t chunkSize) {
    const int64_t skip = static_cast<int64_t>(rest) + (chunkSize & 1);
    const int64_t here = position(file);
    return here >= 0 && seekFile(file, here + skip, 0) == here + skip;
}

bool skipData(int file, uint32_t bytes) { return skipRest(file, bytes, bytes); }

// Reads at most `record` bytes of a chunk of `size` bytes into out (the rest
// zero) and passes over the remainder; false on a short read.
bool readRecord(int file, uint32_t size, void* out, size_t record) {
    std::memset(out, 0, record);
    const size_t take = size < record ? size : record;
    if (readFully(file, out, static_cast<int64_t>(take)) != static_cast<int64_t>(take)) return false;
    return skipRest(file, size - static_cast<uint32_t>(take), size);
}

// Whether the id names a frame chunk of the video stream: "NNdb", or "NNdc",
// which writers also use for uncompressed frames.
bool isFrameChunk(const char* id) {
    const int n = g_avi.videoStreamNumber;
    if (n < 0 || n > 99) return false;
    return id[0] == '0' + n / 10 && id[1] == '0' + n % 10 && id[2] == 'd' && (id[3] == 'b' || id[3] == 'c');
}

// The frame chunk headers of a "movi" (or "rec ") list: walks from the file's
// position to end, passing over other chunks and entering "rec " lists.
// Positions the file at the next frame chunk's header: 0; 1 when the list
// holds none; with tolerateEnd, 2 when the file ends first; < 0 on a read
// failure.
int findFrameChunk(int file, int64_t end, bool tolerateEnd) {
    while (position(file) + 8 <= end) {
        const int64_t start = position(file);
        char id[4];
        uint32_t size = 0;
        if (!readChunkHeader(file, id, &size)) {
            if (tolerateEnd) return 2;
            errorMessage("readListChunk", "read (movi header) failed.");
            return VELA_INPUT_FILE;
        }
        if (isFrameChunk(id)) {
            if (seekFile(file, start, 0) != start) {
                errorMessage("readListChunk", "fileSeek () failed.");
                return VELA_INPUT_FILE;
            }
            return 0;
        }
        if (isId(id, "LIST")) {
            char type[4];
            if (!readFour(file, type)) {
                if (tolerateEnd) return 2;
                errorMessage("readListChunk", "read (rec header) failed.");
                return VELA_INVALID_ARGUMENT;
            }
            if (isId(type, "rec ")) continue;  // its chunks follow
            if (size < 4 || !skipData(file, size - 4)) {
                errorMessage("readListChunk", "fileSeek () failed.");
                return VELA_INPUT_FILE;
            }
            continue;
        }
        if (!skipData(file, size)) {
            errorMessage("readListChunk", "fileSeek () failed.");
            return VELA_INPUT_FILE;
        }
    }
    return 1;
}

// Walks the rest of a list whose required first chunks were read: other
// chunks ("JUNK", "vprp", "strn", ...) are passed over.
int skipToEnd(int file, int64_t end) {
    const int64_t here = position(file);
    if (here < 0 || here > end || seekFile(file, end, 0) != end) {
        errorMessage("readListChunk", "fileSeek () failed.");
        return VELA_INPUT_FILE;
    }
    return 0;
}

int readStreamList(int file, int64_t end) {
    char id[4];
    uint32_t size = 0;
    if (!readChunkHeader(file, id, &size)) {
        errorMessage("readListChunk", "read (strl header) failed.");
        return VELA_INPUT_FILE;
    }
    if (!isId(id, "strh")) {
        errorMessage("readListChunk", "missing \"strh\" in \"strl\" LIST.");
        return VELA_INVALID_ARGUMENT;
    }
    const int number = g_avi.streams++;
    char type[4];
    if (!readFour(file, type)) {
        errorMessage("readListChunk", "read (stream type) failed.");
        return VELA_INPUT_FILE;
    }
    // The type is the header's first field: read the header from its start.
    if (seekFile(file, position(file) - 4, 0) < 0) {
        errorMessage("readListChunk", "fileSeek () failed.");
        return VELA_INPUT_FILE;
    }
    const bool video = isId(type, "vids") && g_avi.videoStreamNumber < 0;
    const bool audio = isId(type, "auds");
    if (!video && !audio) return skipToEnd(file, end);
    int rc = video ? getVideoStreamHeader(file, size) : getAudioStreamHeader(file, size);
    if (rc != 0) return rc;
    uint8_t strf[8];
    const int64_t got = readFully(file, strf, 8);
    std::memcpy(id, strf, 4);
    size = le32(strf + 4);
    if (got != 8) {
        if (video) {
            errorMessage("readListChunk", "read (video strf header) failed %ld.", static_cast<long>(got));
        } else {
            errorMessage("readListChunk", "read (audio strf header) failed.");
        }
        return VELA_INPUT_FILE;
    }
    if (!isId(id, "strf")) {
        errorMessage("readListChunk", video ? "missing video \"strf\" in \"strl\" LIST."
                                            : "missing audio \"strf\" in \"strl\" LIST.");
        return VELA_INPUT_FILE;
    }
    if (video) {
        g_avi.videoStreamNumber = number;
        rc = getVideoStreamFormat(file, size);
    } else {
        rc = getAudioStreamFormat(file, size);
    }
    if (rc != 0) return rc;
    return skipToEnd(file, end);
}

int readHeaderList(int file, int64_t end) {
    char id[4];
    uint32_t size = 0;
    if (!readChunkHeader(file, id, &size)) {
        errorMessage("readListChunk", "read (hdrl header) failed.");
        return VELA_INPUT_FILE;
    }
    if (!isId(id, "avih")) {
        errorMessage("readListChunk", "missing header avih.");
        return VELA_INPUT_FILE;
    }
    int rc = getAviHeader(file, size);
    if (rc != 0) return rc;
    // The stream lists follow inside "hdrl".
    while (position(file) + 8 <= end) {
        if (!readChunkHeader(file, id, &size)) {
            errorMessage("readListChunk", "read (chunk header) failed.");
            return VELA_INPUT_FILE;
        }
        if (isId(id, "LIST") && size >= 4) {
            char type[4];
            if (!readFour(file, type)) {
                errorMessage("readListChunk", "read (chunk header) failed.");
                return VELA_INPUT_FILE;
            }
            rc = readListChunk(file, type, size - 4);
            if (rc != 0) return rc;
        } else if (!skipData(file, size)) {
            errorMessage("readListChunk", "fileSeek () failed.");
            return VELA_INPUT_FILE;
        }
    }
    return skipToEnd(file, end);
}

int64_t pixelRowBytes(int64_t width, int bitCount) {
    // Rows of a bitmap are padded to whole 32-bit words.
    return (width * bitCount + 31) / 32 * 4;
}

}  // namespace

int readListChunk(int file, const char* listType, uint32_t bytes) {
    const int64_t start = position(file);
    if (start < 0) {
        errorMessage("readListChunk", "fileSeek () failed.");
        return VELA_INPUT_FILE;
    }
    const int64_t end = start + bytes + (bytes & 1);
    struct DepthGuard {
        DepthGuard() { ++g_avi.listDepth; }
        ~DepthGuard() { --g_avi.listDepth; }
    } depth;
    if (g_avi.listDepth > kMaxListDepth) {
        errorMessage("readListChunk", "LIST chunks nested deeper than %d levels.", kMaxListDepth);
        return VELA_INPUT_FILE;
    }
    if (isId(listType, "hdrl")) return readHeaderList(file, end);
    if (isId(listType, "strl")) return readStreamList(file, end);
    // Any other list ("INFO", "odml", ...) is passed over whole.
    if (!skipData(file, bytes)) {
        errorMessage("readListChunk", "fileSeek () failed.");
        return VELA_INPUT_FILE;
    }
    return 0;
}

int searchFirstAviFrame(int file) {
    char id[4];
    uint32_t size = 0;
    if (!readChunkHeader(file, id, &size)) {
        errorMessage("searchFirstAviFrame", "read (chunk header) failed.");
        return VELA_INPUT_FILE;
    }
    if (!isId(id, "RIFF")) {
        errorMessage("searchFirstAviFrame", "not a RIFF file.");
        return VELA_INPUT_FILE;
    }
    char type[4];
    if (!readFour(file, type)) {
        errorMessage("searchFirstAviFrame", "read (RIFF type) failed.");
        return VELA_INPUT_FILE;
    }
    if (!isId(type, "AVI ")) {
        errorMessage("searchFirstAviFrame", "not an AVI file.");
        return VELA_INPUT_FILE;
    }
    if (!readChunkHeader(file, id, &size)) {
        errorMessage("searchFirstAviFrame", "read (next chunk) failed.");
        return VELA_INPUT_FILE;
    }
    for (;;) {
        if (isId(id, "LIST")) {
            if (!readFour(file, type) || size < 4) {
                errorMessage("searchFirstAviFrame", "read (LIST type) failed.");
                return VELA_INPUT_FILE;
            }
            if (isId(type, "movi")) {
                if (!g_avi.haveMain || !g_avi.haveVideoFormat) {
                    errorMessage("searchFirstAviFrame", "no video stream header before the \"movi\" LIST.");
                    return VELA_INPUT_FILE;
                }
                const int64_t end = position(file) + (size - 4);
                const int rc = findFrameChunk(file, end, false);
                if (rc <= 0) {
                    g_avi.moviEnd = end;
                    return rc;
                }
                break;
            }
            const int rc = readListChunk(file, type, size - 4);
            if (rc != 0) return rc;
        } else if (isId(id, "JUNK") || isId(id, "idx1")) {
            if (!skipData(file, size)) {
                errorMessage("searchFirstAviFrame", "fileSeek () failed.");
                return VELA_INPUT_FILE;
            }
        } else {
            errorMessage("searchFirstAviFrame", "invalid LIST id.");
            return VELA_INPUT_FILE;
        }
        if (!readChunkHeader(file, id, &size)) break;
    }
    errorMessage("searchFirstAviFrame", "AVI file does not contain any \"00db\" or \"00wb\" chunks.");
    return VELA_INPUT_FILE;
}

int getAviHeader(int file, uint32_t size) {
    if (!readRecord(file, size, &g_avi.main, sizeof g_avi.main)) {
        errorMessage("getAviHeader", "Function read (avih) failed.");
        return VELA_INPUT_FILE;
    }
    if (g_avi.main.total_frames == 0 || g_avi.main.total_frames > INT32_MAX) {
        // The frame count is the loop period of the input.
        errorMessage("getAviHeader", "Invalid total frame count %u in header avih.", g_avi.main.total_frames);
        return VELA_INPUT_FILE;
    }
    g_avi.haveMain = true;
    return 0;
}

int getVideoStreamHeader(int file, uint32_t size) {
    if (!readRecord(file, size, &g_avi.videoStream, sizeof g_avi.videoStream)) {
        errorMessage("getVideoStreamHeader", "Function read (vids) failed.");
        return VELA_INVALID_ARGUMENT;
    }
    return 0;
}

int getAudioStreamHeader(int file, uint32_t size) {
    if (!readRecord(file, size, &g_avi.audioStream, sizeof g_avi.audioStream)) {
        errorMessage("getAudioStreamHeader", "Function read (auds) failed.");
        return VELA_INVALID_ARGUMENT;
    }
    return 0;
}

int getAudioStreamFormat(int file, uint32_t size) {
    if (!readRecord(file, size, &g_avi.audioFormat, sizeof g_avi.audioFormat)) {
        errorMessage("getAudioStreamFormat", "Function read (audio strf) failed.");
        return VELA_INPUT_FILE;
    }
    return 0;
}

int getVideoStreamFormat(int file, uint32_t size) {
    AviBitmapInfo& f = g_avi.videoFormat;
    if (!readRecord(file, size, &f, sizeof f)) {
        errorMessage("getVideoStreamFormat", "Function read (video strf) failed.");
        return VELA_INPUT_FILE;
    }
    if (!g_avi.haveMain) {
        errorMessage("readListChunk", "missing header avih.");
        return VELA_INPUT_FILE;
    }
    // A negative height marks rows stored from the top down.
    const int64_t rows = f.height < 0 ? -static_cast<int64_t>(f.height) : f.height;
    // The image sizes only of dimensions that can be a picture (any others
    // are refused below); bit_count is 16 bits wide.
    const bool pictureSized = f.width >= 0 && f.width <= kMaxDimension && rows <= kMaxDimension;
    const int64_t exact = pictureSized ? static_cast<int64_t>(f.bit_count / 8) * f.width * rows : -1;
    const int64_t padded = pictureSized ? pixelRowBytes(f.width, f.bit_count) * rows : -1;
    if (f.width != static_cast<int64_t>(g_avi.main.width) || rows != static_cast<int64_t>(g_avi.main.height) ||
        (pictureSized && f.size_image != 0 && f.size_image != exact && f.size_image != padded)) {
        errorMessage("getVideoStreamFormat", "Unstable picture size.");
        return VELA_INVALID_ARGUMENT;
    }
    if (f.compression != 0 || (f.bit_count != 24 && f.bit_count != 32)) {
        errorMessage("getVideoStreamFormat",
                     "Unsupported video format (compression %u, %u bits per pixel): uncompressed 24 or 32 bits "
                     "only.", f.compression, f.bit_count);
        return VELA_INPUT_FILE;
    }
    if (f.width < 2 || f.width > kMaxDimension || rows < 1 || rows > kMaxDimension || (f.width & 1) != 0) {
        errorMessage("getVideoStreamFormat", "Invalid picture size %d x %lld (an even width and a height of 1 to %d).",
                     f.width, static_cast<long long>(rows), kMaxDimension);
        return VELA_INPUT_FILE;
    }
    g_avi.haveVideoFormat = true;
    g_avi.topDown = f.height < 0;
    return initReadAviVideo(f.width, static_cast<int>(rows), f.bit_count);
}

int initReadAviVideo(int width, int height, int bitCount) {
    freeReadAviVideo();
    g_avi.width = width;
    g_avi.height = height;
    g_avi.bytesPerPixel = bitCount / 8;
    g_avi.stride = static_cast<size_t>(pixelRowBytes(width, bitCount));
    g_avi.chunkBytes = g_avi.stride * static_cast<size_t>(height);
    g_avi.chunk = static_cast<uint8_t*>(std::malloc(g_avi.chunkBytes));
    if (g_avi.chunk == nullptr) {
        errorMessage("initReadAviVideo", "Could not allocate videoBuffer.");
        return VELA_NO_MEMORY;
    }
    g_avi.rgb = static_cast<uint8_t*>(
        std::calloc(static_cast<size_t>(width) * static_cast<size_t>(height) * 3 + kBitmapHeaderBytes, 1));
    if (g_avi.rgb == nullptr) {
        errorMessage("initReadAviVideo", "Function calloc () failed.");
        return VELA_NO_MEMORY;
    }
    // The conversion's bitmap header: its size, the width and the height,
    // positive for rows stored from the bottom up.
    const int32_t header[3] = {kBitmapHeaderBytes, width, g_avi.topDown ? -height : height};
    std::memcpy(g_avi.rgb, header, sizeof header);
    g_avi.y = screateimage(height, width, 1);
    if (g_avi.y == nullptr) {
        errorMessage("initReadVideo", "Function screateimage (Y) failed.");
        return VELA_NO_MEMORY;
    }
    g_avi.u = screateimage(height, width / 2, 1);
    if (g_avi.u == nullptr) {
        errorMessage("initReadVideo", "Function screateimage (U) failed.");
        return VELA_NO_MEMORY;
    }
    g_avi.v = screateimage(height, width / 2, 1);
    if (g_avi.v == nullptr) {
        errorMessage("initReadVideo", "Function screateimage (V) failed.");
        return VELA_NO_MEMORY;
    }
    return 0;
}

void freeReadAviVideo() {
    std::free(g_avi.chunk);
    std::free(g_avi.rgb);
    sfreeimage(g_avi.y);
    sfreeimage(g_avi.u);
    sfreeimage(g_avi.v);
    g_avi.chunk = g_avi.rgb = nullptr;
    g_avi.y = g_avi.u = g_avi.v = nullptr;
    g_avi.chunkBytes = g_avi.stride = 0;
}

int readAviVideo(int file, uint32_t size, Image** y, Image** u, Image** v) {
    if (g_avi.chunk == nullptr || g_avi.y == nullptr) {
        errorMessage("readAviVideo", "Video format is not known.");
        return VELA_INVALID_ARGUMENT;
    }
    if (size != g_avi.chunkBytes) {
        // Larger would overrun the buffer; smaller would leave part of the
        // last frame in the picture.
        errorMessage("readAviVideo", "Video chunk of %u bytes does not hold one frame of %zu bytes.", size,
                     g_avi.chunkBytes);
        return VELA_INPUT_FILE;
    }
    if (readFully(file, g_avi.chunk, size) != static_cast<int64_t>(size)) {
        errorMessage("readAviVideo", "read (video chunk) failed.");
        return VELA_INPUT_FILE;
    }
    // Rows of exactly width x 3 bytes for the conversion, the first three
    // bytes (blue, green, red) of every pixel, in the file's row order.
    uint8_t* out = g_avi.rgb + kBitmapHeaderBytes;
    const size_t rowPixels = static_cast<size_t>(g_avi.width);
    for (int r = 0; r < g_avi.height; ++r) {
        const uint8_t* in = g_avi.chunk + static_cast<size_t>(r) * g_avi.stride;
        if (g_avi.bytesPerPixel == 3) {
            std::memcpy(out, in, rowPixels * 3);
            out += rowPixels * 3;
        } else {
            for (size_t x = 0; x < rowPixels; ++x, in += 4, out += 3) {
                out[0] = in[0];
                out[1] = in[1];
                out[2] = in[2];
            }
        }
    }
    convertInputBitmap(g_avi.rgb, g_avi.y, g_avi.u, g_avi.v);
    *y = g_avi.y;
    *u = g_avi.u;
    *v = g_avi.v;
    return 0;
}

int getAviFrameCount() { return static_cast<int>(g_avi.main.total_frames); }
int getAviFramesFound() { return static_cast<int>(g_avi.frames.size()); }
int getAviLoopPeriod() { return g_avi.period; }

int indexAviFrames(int file) {
    g_avi.frames.clear();
    const int period = getAviFrameCount();
    g_avi.period = period;
    try {
        g_avi.frames.reserve(static_cast<size_t>(period < 65536 ? period : 65536));
        while (static_cast<int>(g_avi.frames.size()) < period) {
            const int rc = findFrameChunk(file, g_avi.moviEnd, true);
            if (rc < 0) return rc;
            if (rc == 1) {
                // The list ends before the count of the main header (which
                // some writers fill wrongly): the frames found are the loop.
                g_avi.period = static_cast<int>(g_avi.frames.size());
                break;
            }
            if (rc == 2) break;  // the file is cut short: missing frames fail when needed
            char id[4];
            uint32_t size = 0;
            if (!readChunkHeader(file, id, &size)) break;
            const int64_t data = position(file);
            if (size == 0) {
                // An empty frame chunk repeats the frame before it.
                if (g_avi.frames.empty()) {
                    errorMessage("indexAviFrames", "The first video chunk is empty.");
                    return VELA_INPUT_FILE;
                }
                g_avi.frames.push_back(g_avi.frames.back());
            } else {
                g_avi.frames.push_back(FrameChunk{data, size});
            }
            if (!skipData(file, size)) break;
        }
    } catch (const std::bad_alloc&) {
        errorMessage("indexAviFrames", "Could not allocate memory for the frame index.");
        return VELA_NO_MEMORY;
    }
    return 0;
}

int readAviPicture(int file, int frame, Image* y, Image* u, Image* v) {
    if (frame < 0 || frame >= static_cast<int>(g_avi.frames.size())) {
        // The file ended before this frame's chunk.
        errorMessage("inputAviExec", "unexpected EOF while reading header.");
        return VELA_INPUT_FILE;
    }
    const FrameChunk& c = g_avi.frames[static_cast<size_t>(frame)];
    if (seekFile(file, c.data, 0) != c.data) {
        errorMessage("readAviPicture", "fileSeek () failed.");
        return VELA_INPUT_FILE;
    }
    Image *fy = nullptr, *fu = nullptr, *fv = nullptr;
    int rc = readAviVideo(file, c.size, &fy, &fu, &fv);
    if (rc != 0) return rc;
    const KernelSet& k = kernels();
    const int grab = liveConfig()->grab_mode;
    k.fitImage(fy, y, 16, grab);
    k.fitImage(fu, u, 128, grab);
    k.fitImage(fv, v, 128, grab);
    return 0;
}

void closeAviInput() {
    closeFile(g_avi.file);
    freeReadAviVideo();
    g_avi = AviInputState{};
}

int inputAviInit(void*) {
    closeAviInput();
    const EngineConfig* c = liveConfig();
    if (c == nullptr) return VELA_INVALID_ARGUMENT;
    g_avi.file = openFile(c->video_input_file, kFileRead);
    if (g_avi.file == kInvalidFile) {
        errorMessage("inputAviOpen", "Could not open input AVI file \"%s\".", c->video_input_file);
        return VELA_INPUT_FILE;
    }
    return 0;
}

int inputAviExec(void*) {
    const EngineConfig& c = *liveConfig();
    if (c.grab_mode == 5) {
        errorMessage("inputAviExec", "This module does not support cinema conversion.");
        return VELA_INVALID_VALUE;
    }
    const bool video = nameIsSet(c.video_output_file) || nameIsSet(c.system_output_file);
    const bool audio = nameIsSet(c.audio_output_file) || nameIsSet(c.system_output_file);
    const bool dummyB = (c.low_quality & VELA_LQ_DUMMY_B) != 0;
    int rc = searchFirstAviFrame(g_avi.file);
    if (rc != 0) return rc;
    rc = indexAviFrames(g_avi.file);
    if (rc != 0) return rc;
    const int period = getAviLoopPeriod();
    if (period < 1) {
        errorMessage("inputAviExec", "AVI file does not contain any \"00db\" or \"00wb\" chunks.");
        return VELA_INPUT_FILE;
    }
    // Pages of the input size, as the disk input writes them; preprocessing
    // brings them to the coding size.
    const int width = c.picture_width * c.downsampling;
    const int height = c.picture_height * c.downsampling;
    const int pcmRing = runIds()->pcm_picture_ring;
    const int count = inputPictureCount();
    for (int n = 0; n < count; ++n) {
        if (audio) {
            // This input has no sound: the framer makes silence.
            void* page = shmemAttach(pcmRing, 0);
            if (page == nullptr) return VELA_IPC;
            if (shmemAborted(page)) return VELA_FINISHED;
            const int32_t none = 0;
            std::memcpy(page, &none, 4);
            rc = shmemDetach(pcmRing, 0);
            if (rc != 0) return rc;
        }
        if (video && inputTakesPicture(n)) {
            Image y, u, v;
            rc = attachInputPage(width, height, &y, &u, &v);
            if (rc != 0) return rc;
            const int picture = dummyB ? inputDisplayNumber(n) : n;
            rc = readAviPicture(g_avi.file, picture % period, &y, &u, &v);
            if (rc != 0) return rc;
            rc = shmemDetach(runIds()->ccir_image_ring, 0);
            if (rc != 0) return rc;
        }
    }
    return VELA_FINISHED;
}

void inputAviCleanup(void*) { closeAviInput(); }

void inputAviThread(void*) {
    static const StageFunctions kAvi{inputAviInit, inputAviExec, inputAviCleanup};
    runStage(kProcessInput, kAvi, nullptr);
}
