#include "video/bitwriter.h"

#include <cstdlib>
#include <cstring>

#include "frame/log.h"

namespace bitwriter_detail {
BitWriter g_writer;
}  // namespace bitwriter_detail

namespace {

using bitwriter_detail::BitWriter;
using bitwriter_detail::g_writer;

// Stores one word big-endian at the cursor; refuses beyond the page.
bool storeWord(uint32_t word) {
    BitWriter& w = g_writer;
    if (w.cursor >= w.capacityWords) {
        if (!w.failed) {
            errorMessage("putbits", "The video stream page is full (%u bytes); the group of pictures does not fit.",
                         w.capacityWords * 4u);
        }
        w.failed = 1;
        w.live = false;
        return false;
    }
    uint8_t* p = w.data + static_cast<size_t>(w.cursor) * 4;
    p[0] = static_cast<uint8_t>(word >> 24);
    p[1] = static_cast<uint8_t>(word >> 16);
    p[2] = static_cast<uint8_t>(word >> 8);
    p[3] = static_cast<uint8_t>(word);
    return true;
}

}  // namespace

int initBitstream(VideoStreamPage* page, int32_t slotBytes) {
    BitWriter& w = g_writer;
    if (w.page != nullptr) {
        errorMessage("initBitstream", "There is already a bitstream buffer attached.");
        return -11;
    }
    if (page == nullptr || slotBytes < kVideoPageHead) {
        errorMessage("initBitstream", "Buffer for MPEG video stream too small.");
        return -11;
    }
    uint32_t capacity = static_cast<uint32_t>(slotBytes - kVideoPageHead);
    page->byte_count = 0;
    page->vbv_start = 0;
    page->vbv_end = 0;
    w = BitWriter{};
    w.page = page;
    w.data = videoPageData(page);
    w.capacityWords = capacity / 4;
    w.live = true;
    std::memset(w.data, 0, capacity);
    return 0;
}

int bitwriter_detail::putbitsStoring(uint32_t value, int n) {
    BitWriter& w = g_writer;
    if (w.failed || w.page == nullptr) return -11;
    if (n < 32) value &= (1u << n) - 1u;
    if (n < w.freeBits) {
        w.accumulator |= value << (w.freeBits - n);
        w.freeBits -= n;
    } else if (n == w.freeBits) {
        if (!storeWord(w.accumulator | value)) return -11;
        w.cursor++;
        w.accumulator = 0;
        w.freeBits = 32;
    } else {
        int spill = n - w.freeBits;
        if (!storeWord(w.accumulator | (value >> spill))) return -11;
        w.cursor++;
        w.accumulator = value << (32 - spill);
        w.freeBits = 32 - spill;
    }
    w.total += static_cast<uint32_t>(n);
    return 0;
}

int alignBitstream() {
    BitWriter& w = g_writer;
    if (w.failed || w.page == nullptr) return -11;
    // The partial word goes through to memory first, so the bytes are
    // complete up to the last written bit.
    if (w.freeBits < 32 && !storeWord(w.accumulator)) return -11;
    int pad = w.freeBits % 8;
    w.freeBits -= pad;
    w.total += static_cast<uint32_t>(pad);
    if (w.freeBits == 0) {
        w.cursor++;
        w.accumulator = 0;
        w.freeBits = 32;
    }
    return 0;
}

int closeBitstream() {
    BitWriter& w = g_writer;
    if (w.page == nullptr) {
        errorMessage("closeBitstream", "There is currently no buffer attached.");
        return -11;
    }
    int rc = alignBitstream();
    w.page->byte_count = static_cast<int32_t>(w.total / 8);
    w = BitWriter{};
    return rc == 0 ? 0 : -11;
}

void setBitstreamVbvStart(int32_t bits) {
    if (g_writer.page != nullptr) g_writer.page->vbv_start = bits;
}

void setBitstreamVbvEnd(int32_t bits) {
    if (g_writer.page != nullptr) g_writer.page->vbv_end = bits;
}

uint8_t* takeBitstreamBytes(int32_t* length) {
    BitWriter& w = g_writer;
    uint32_t bytes = (w.total + 7) / 8;
    if (length != nullptr) *length = static_cast<int32_t>(bytes);
    if (w.page == nullptr) return nullptr;
    uint8_t* copy = static_cast<uint8_t*>(std::calloc(bytes == 0 ? 1 : bytes, 1));
    if (copy == nullptr) return nullptr;
    std::memcpy(copy, w.data, bytes);
    std::memset(w.data, 0, bytes);
    w.cursor = 0;
    w.accumulator = 0;
    w.freeBits = 32;
    w.total = 0;
    return copy;
}

uint32_t bitstreamBits() { return g_writer.total; }

BitstreamMark markBitstream() {
    const BitWriter& w = g_writer;
    return BitstreamMark{w.cursor, w.accumulator, w.freeBits, w.total};
}

void rewindBitstream(const BitstreamMark& m) {
    BitWriter& w = g_writer;
    if (w.page == nullptr || m.total > w.total) return;
    // The words stored since the mark go back to zero, as the page was.
    const uint32_t end = w.cursor < w.capacityWords ? w.cursor + 1 : w.capacityWords;
    if (m.cursor < end) std::memset(w.data + static_cast<size_t>(m.cursor) * 4, 0, static_cast<size_t>(end - m.cursor) * 4);
    w.cursor = m.cursor;
    w.accumulator = m.accumulator;
    w.freeBits = m.freeBits;
    w.total = m.total;
    // Bits of the mark's partial word that were already stored stay in place.
    if (w.freeBits < 32 && w.cursor < w.capacityWords) storeWord(w.accumulator);
}
int bitstreamStatus() { return g_writer.failed ? -11 : 0; }
int bitstreamAttached() { return g_writer.page != nullptr; }
