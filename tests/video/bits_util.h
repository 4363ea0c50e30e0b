// Test helpers: a writer page in memory and its contents as a bit string.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "video/bitwriter.h"

namespace vbits {

// A page attached to the writer for the life of the object.
class Page {
public:
    explicit Page(int32_t slotBytes = 4096) : words_((static_cast<size_t>(slotBytes) + 3) / 4, 0xA5A5A5A5u) {
        rc_ = initBitstream(page(), slotBytes);
    }
    ~Page() {
        if (bitstreamAttached()) closeBitstream();
    }
    Page(const Page&) = delete;
    Page& operator=(const Page&) = delete;
    VideoStreamPage* page() { return reinterpret_cast<VideoStreamPage*>(words_.data()); }
    int initResult() const { return rc_; }
    const uint8_t* data() { return videoPageData(page()); }
    // The first `bits` written bits (the writer's partial word is flushed
    // by aligning a copy of the state: callers align first or read whole
    // bytes after close).
    std::string bitString(uint32_t from, uint32_t count) {
        std::string s;
        for (uint32_t i = from; i < from + count; ++i) s += ((data()[i / 8] >> (7 - i % 8)) & 1) ? '1' : '0';
        return s;
    }

private:
    std::vector<uint32_t> words_;
    int rc_;
};

// Writes with f, closes the page and returns the written bits.
template <class F>
std::string bitsOf(F f) {
    Page p;
    f();
    uint32_t n = bitstreamBits();
    closeBitstream();
    return p.bitString(0, n);
}

}  // namespace vbits
