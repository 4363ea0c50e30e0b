/*
 * Saves the learnt rate-control state to a fixed-size big-endian file and loads it back. Writing
 * builds the whole image in memory and then stores it with one write. Reading collects the bytes,
 * checks length, magic, rings and tables, and only then decodes into the caller's record, so
 * decoding itself checks nothing. Encoder, checker and decoder share the offsets below, so a
 * layout change must reach all three.
 */
#include "video/status_file.h"

#include <cmath>
#include <cstring>
#include <initializer_list>

#include "frame/file.h"
#include "frame/log.h"
#include "video/rate_control.h"

namespace {

// Byte offsets of the fields.
constexpr int kOffMagic = 0;
// A ring takes 12 bytes of counters plus four arrays of 32-bit entries. The spacing fixes the
// capacity: 364 - 32 = 332 = 12 + 16 * 20, so 20 entries here, and likewise 80 for P and 200 for
// B.
constexpr int kOffRingI = 32;
constexpr int kOffRingP = 364;
constexpr int kOffRingB = 1656;
constexpr int kOffBaseTargets = 4868;
constexpr int kOffTypeFactors = 4892;
constexpr int kOffDeviations = 4960;
constexpr int kOffFullness = 5024;
// Tables lie 3100 bytes apart, room for 1550 two-byte cells. The last one ends at 14372, four
// bytes before the end of the image.
constexpr int kOffTableI = 5072;
constexpr int kOffTableP = 8172;
constexpr int kOffTableB = 11272;

// Shifting an unsigned copy makes the bytes independent of the host's byte order; -2 is stored as
// FF FF FF FE.
void put32(uint8_t* p, int32_t v) {
    uint32_t u = static_cast<uint32_t>(v);
    p[0] = static_cast<uint8_t>(u >> 24);
    p[1] = static_cast<uint8_t>(u >> 16);
    p[2] = static_cast<uint8_t>(u >> 8);
    p[3] = static_cast<uint8_t>(u);
}

int32_t get32(const uint8_t* p) {
    return static_cast<int32_t>((uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) |
                                uint32_t{p[3]});
}

void put16(uint8_t* p, int16_t v) {
    uint16_t u = static_cast<uint16_t>(v);
    p[0] = static_cast<uint8_t>(u >> 8);
    p[1] = static_cast<uint8_t>(u);
}

// The cast to int16_t restores the sign: bytes FF FE give -2, not 65534.
int16_t get16(const uint8_t* p) { return static_cast<int16_t>((uint16_t{p[0]} << 8) | uint16_t{p[1]}); }

// Saturates, because casting a double outside the int32_t range is undefined behaviour; NaN fails
// every comparison, so it is caught first and becomes 0.
int32_t toInt32(double v) {
    if (v != v) return 0;
    if (v >= 2147483647.0) return 2147483647;
    if (v <= -2147483648.0) return INT32_MIN;
    return static_cast<int32_t>(v);
}

// A type factor in thousandths, truncated; a product that misses a whole
// number only by the rounding of the division on reading counts as that
// number, so that a read-back factor is written as it was read.
int32_t factorMillis(double f) {
    double x = f * 1000.0;
    double r = std::nearbyint(x);
    // A stored 1005 is read as 1.005; should the product land just under 1005, plain truncation
    // would write 1004 and the factor would shrink with each save. A true fraction such as 1234.5
    // still truncates to 1234.
    if (std::fabs(x - r) < 1e-6) return toInt32(r);
    return toInt32(x);
}

// Stores all N entries of each array, whatever the count, so the size stays fixed. With N = 20,
// the first entry of the second array lies at 12 + 4 * 20 = 92. decodeRing must keep the same
// array order.
template <int N>
void encodeRing(uint8_t* p, const PictureHistory<N>& h) {
    put32(p, h.index);
    put32(p + 4, h.count);
    put32(p + 8, h.skipFirst);
    const int32_t* arrays[4] = {h.estimates, h.history2, h.history3, h.history4};
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < N; ++i) put32(p + 12 + 4 * (a * N + i), arrays[a][i]);
    }
}

template <int N>
void decodeRing(const uint8_t* p, PictureHistory<N>* h) {
    h->index = get32(p);
    h->count = get32(p + 4);
    h->skipFirst = get32(p + 8);
    int32_t* arrays[4] = {h->estimates, h->history2, h->history3, h->history4};
    for (int a = 0; a < 4; ++a) {
        for (int i = 0; i < N; ++i) arrays[a][i] = get32(p + 12 + 4 * (a * N + i));
    }
}

void encodeTable(uint8_t* p, const BitTable& t) {
    for (int i = 0; i < kBitTableCells; ++i) put16(p + 2 * i, t.entry[i]);
}

void decodeTable(const uint8_t* p, BitTable* t) {
    for (int i = 0; i < kBitTableCells; ++i) t->entry[i] = get16(p + 2 * i);
}

// With capacity 60, index 59 passes and 60 fails, while count may be 60 itself. An empty ring
// (count 0) is refused.
bool ringValid(const uint8_t* p, int capacity) {
    int32_t index = get32(p), count = get32(p + 4), skip = get32(p + 8);
    return index >= 0 && index < capacity && count >= 1 && count <= capacity && (skip == 0 || skip == 1);
}

}  // namespace

void encodeStatusImage(const EncoderStatus* s, uint8_t* image) {
    // Clears the gaps between fields and the tail, which no later line writes, so equal states
    // give identical images.
    std::memset(image, 0, kStatusFileSize);
    put32(image + kOffMagic, s->magic);
    encodeRing(image + kOffRingI, s->historyI);
    encodeRing(image + kOffRingP, s->historyP);
    encodeRing(image + kOffRingB, s->historyB);
    for (int t = 0; t < 3; ++t) {
        put32(image + kOffBaseTargets + 4 * t, s->baseTarget[t]);
        put32(image + kOffTypeFactors + 4 * t, factorMillis(s->typeFactor[t]));
        put32(image + kOffDeviations + 4 * t, s->deviation[t]);
    }
    put32(image + kOffFullness, toInt32(s->vbvFullness));
    encodeTable(image + kOffTableI, s->tableI);
    encodeTable(image + kOffTableP, s->tableP);
    encodeTable(image + kOffTableB, s->tableB);
}

// The order matters: a wrong magic is reported before any field is interpreted. readStatus
// compares the returned texts, so renaming one means changing it there too.
const char* checkStatusImage(const uint8_t* image, int mpeg2, int frameRateCode) {
    if (get32(image + kOffMagic) != kStatusMagicBase + (mpeg2 ? 2 : 1)) return "magic";
    const bool film = frameRateCode < 3;
    // Frame rate codes below 3 use only the first 60 P and 160 B entries, so an index of 70 in the
    // P ring is valid at other rates but refused here.
    if (!ringValid(image + kOffRingI, kRingEntriesI) || !ringValid(image + kOffRingP, film ? 60 : kRingEntriesP) ||
        !ringValid(image + kOffRingB, film ? 160 : kRingEntriesB)) {
        return "ring";
    }
    for (int off : {kOffTableI, kOffTableP, kOffTableB}) {
        for (int i = 0; i < kBitTableCells; ++i) {
            // Entries must be positive; being signed, a stored 8000 hex or above reads as negative
            // and fails as well.
            if (get16(image + off + 2 * i) < 1) return "table";
        }
    }
    return nullptr;
}

// Expects an image that checkStatusImage accepted. The saved fullness is not loaded, so
// vbvFullness keeps the value the caller had.
void decodeStatusImage(const uint8_t* image, EncoderStatus* s) {
    s->magic = get32(image + kOffMagic);
    decodeRing(image + kOffRingI, &s->historyI);
    decodeRing(image + kOffRingP, &s->historyP);
    decodeRing(image + kOffRingB, &s->historyB);
    for (int t = 0; t < 3; ++t) {
        s->baseTarget[t] = get32(image + kOffBaseTargets + 4 * t);
        s->typeFactor[t] = get32(image + kOffTypeFactors + 4 * t) / 1000.0;
        s->deviation[t] = get32(image + kOffDeviations + 4 * t);
    }
    decodeTable(image + kOffTableI, &s->tableI);
    decodeTable(image + kOffTableP, &s->tableP);
    decodeTable(image + kOffTableB, &s->tableB);
}

int readStatus(const char* name, int mpeg2, int frameRateCode, EncoderStatus* status) {
    int fd = openFile(name, kFileRead);
    if (fd == kInvalidFile) {
        errorMessage("readStatus", "Could not open encoder status file \"%s\".", name);
        return -5;
    }
    static_assert(kStatusFileSize % 8 == 0);
    uint8_t image[kStatusFileSize + 1];
    int64_t got = 0;
    // One byte more than the image shows a file that is too long.
    while (got < kStatusFileSize + 1) {
        // A read may return fewer bytes than asked, so the loop goes on until the buffer is full
        // or a read gives nothing or fails.
        int64_t n = readFile(fd, image + got, kStatusFileSize + 1 - got);
        if (n <= 0) break;
        got += n;
    }
    // Closed before the checks, so none of the error returns below has to release the descriptor.
    closeFile(fd);
    if (got < kStatusFileSize) {
        // The rc shown is the number of bytes obtained, not an error code.
        errorMessage("readStatus", "Could not read encoder status file \"%s\" (rc = %d).", name, static_cast<int>(got));
        return -5;
    }
    if (got > kStatusFileSize) {
        errorMessage("readStatus", "Encoder status file \"%s\" is longer than %d bytes.", name, kStatusFileSize);
        return -5;
    }
    const char* fault = checkStatusImage(image, mpeg2, frameRateCode);
    if (fault != nullptr && std::strcmp(fault, "magic") == 0) {
        errorMessage("readStatus", "Invalid magic number in encoder status file \"%s\".", name);
        return -5;
    }
    if (fault != nullptr) {
        errorMessage("readStatus", "Corrupted encoder status file \"%s\" (%s out of range).", name,
                     std::strcmp(fault, "ring") == 0 ? "history ring" : "bit table");
        return -5;
    }
    // First touch of the caller's record; every refusal has returned by now.
    decodeStatusImage(image, status);
    return 0;
}

int writeStatus(const char* name, const EncoderStatus* status) {
    uint8_t image[kStatusFileSize];
    encodeStatusImage(status, image);
    int fd = openFile(name, kFileWrite);
    if (fd == kInvalidFile) {
        errorMessage("writeStatus", "Could not create encoder status file \"%s\".", name);
        return -5;
    }
    int64_t n = writeFile(fd, image, kStatusFileSize);
    closeFile(fd);
    // A short write counts as failure, and a file left shorter than the image is refused by
    // readStatus for its length.
    if (n != kStatusFileSize) {
        errorMessage("writeStatus", "Could not write encoder status file \"%s\" (rc = %d).", name, static_cast<int>(n));
        return -5;
    }
    return 0;
}
