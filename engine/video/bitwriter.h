// The video bit writer: fills one page of coded video (one GOP) a 32-bit
// word at a time, most significant bit first.
#pragma once
#include <cstddef>
#include <cstdint>
#include <cstring>

// One page of the video stream ring; the coded bytes follow the 12-byte head.
struct VideoStreamPage {
    int32_t byte_count;  // coded bytes, set when the page is closed
    int32_t vbv_start;   // VBV fullness (bits) at the start of the GOP
    int32_t vbv_end;     // VBV fullness (bits) after the latest picture
};
static_assert(sizeof(VideoStreamPage) == 12);
constexpr int32_t kVideoPageHead = 12;

inline uint8_t* videoPageData(VideoStreamPage* page) {
    return reinterpret_cast<uint8_t*>(page) + kVideoPageHead;
}

// Attaches a page of slotBytes bytes (head included): a ring slot or any
// plain buffer of that size, 4-byte aligned. 0, or -11.
int initBitstream(VideoStreamPage* page, int32_t slotBytes);
// Flushes, byte-aligns, stores the byte count and detaches. 0, or -11
// (nothing attached, or the page overflowed while it was written).
int closeBitstream();
void setBitstreamVbvStart(int32_t bits);
void setBitstreamVbvEnd(int32_t bits);
// Moves everything written so far out of the page into a zero-initialised
// heap block (free() it); the writer restarts at the page start. Null when
// the block cannot be allocated (length is set anyway) or nothing attached.
uint8_t* takeBitstreamBytes(int32_t* length);

namespace bitwriter_detail {
struct BitWriter {
    VideoStreamPage* page = nullptr;
    uint8_t* data = nullptr;
    uint32_t capacityWords = 0;  // whole 32-bit words that fit the data area
    uint32_t cursor = 0;         // index of the current word
    uint32_t accumulator = 0;
    int freeBits = 32;
    uint32_t total = 0;
    int failed = 0;
    bool live = false;  // attached and not failed: bits may go into the accumulator
};
extern BitWriter g_writer;
int putbitsStoring(uint32_t value, int n);
}  // namespace bitwriter_detail

// Appends the n low bits of value (1 <= n <= 32). 0, or -11 when the page is
// full; from then on nothing more is stored. Bits that leave the current
// word unfilled stay in the accumulator without a call.
inline int putbits(uint32_t value, int n) {
    bitwriter_detail::BitWriter& w = bitwriter_detail::g_writer;
    if (n < w.freeBits && w.live) {
        w.accumulator |= (value & ((1u << n) - 1u)) << (w.freeBits - n);
        w.freeBits -= n;
        w.total += static_cast<uint32_t>(n);
        return 0;
    }
    return bitwriter_detail::putbitsStoring(value, n);
}
// A run of codes written from registers: take() moves the writer's state
// into the sink when the page has room for `bits` more bits (false, and
// nothing taken, otherwise: write through putbits then); put() stores each
// word as it fills, with no page check; finish() gives the state back. The
// page holds the same bytes as after the same putbits calls. A value must
// have nothing above its n low bits.
class RegisterBits {
public:
    bool take(uint32_t bits) {
        const bitwriter_detail::BitWriter& w = bitwriter_detail::g_writer;
        if (!w.live) return false;
        const uint32_t filled = static_cast<uint32_t>(32 - w.freeBits);
        if ((filled + bits) / 32 > w.capacityWords - w.cursor) return false;
        data_ = w.data;
        cursor_ = startCursor_ = w.cursor;
        free_ = 64 - static_cast<int>(filled);
        startFree_ = free_;
        acc_ = static_cast<uint64_t>(w.accumulator) << 32;
        return true;
    }
    int put(uint32_t value, int n) {  // 1 <= n <= 32; always 0
        free_ -= n;
        acc_ |= static_cast<uint64_t>(value) << free_;
        if (free_ <= 32) {
            storeBigEndian(data_ + static_cast<size_t>(cursor_) * 4, static_cast<uint32_t>(acc_ >> 32));
            ++cursor_;
            acc_ <<= 32;
            free_ += 32;
        }
        return 0;
    }
    // The bits written follow from the word and bit positions, counted
    // once here rather than at each put.
    void finish() {
        bitwriter_detail::BitWriter& w = bitwriter_detail::g_writer;
        w.cursor = cursor_;
        w.accumulator = static_cast<uint32_t>(acc_ >> 32);
        w.freeBits = free_ - 32;
        w.total += (cursor_ - startCursor_) * 32u + static_cast<uint32_t>(startFree_ - free_);
    }

private:
    // Most significant byte first: one swapped store on a little-endian
    // processor.
    static void storeBigEndian(uint8_t* p, uint32_t word) {
#if __BYTE_ORDER__ == __ORDER_LITTLE_ENDIAN__
        word = __builtin_bswap32(word);
        std::memcpy(p, &word, 4);
#else
        p[0] = static_cast<uint8_t>(word >> 24);
        p[1] = static_cast<uint8_t>(word >> 16);
        p[2] = static_cast<uint8_t>(word >> 8);
        p[3] = static_cast<uint8_t>(word);
#endif
    }
    uint8_t* data_ = nullptr;
    uint32_t cursor_ = 0;
    uint32_t startCursor_ = 0;
    int free_ = 64;  // bits of acc_ not yet in use, from the bottom (33 .. 64)
    int startFree_ = 64;
    uint64_t acc_ = 0;
};
// The same calls straight through putbits.
struct PageBits {
    int put(uint32_t value, int n) { return putbits(value, n); }
};
// Pads with zero bits to the next byte boundary (counted as written bits).
int alignBitstream();
// Bits written into the attached page.
uint32_t bitstreamBits();
// A place in the attached page to come back to: rewindBitstream drops
// everything written after it, so that a picture can be written again.
struct BitstreamMark {
    uint32_t cursor;
    uint32_t accumulator;
    int freeBits;
    uint32_t total;
};
BitstreamMark markBitstream();
void rewindBitstream(const BitstreamMark& mark);
// 0 while every store fitted, -11 once the page has overflowed.
int bitstreamStatus();
int bitstreamAttached();
