#include "video/coder_binding.h"

#include "video/bitwriter.h"

namespace {

struct BindingState {
    GopHeaderRecord* gop = nullptr;
    int pictureRate = 0;
};
BindingState g_binding;

uint32_t pageBits() { return bitstreamBits(); }
void pageAlign() { alignBitstream(); }
void pagePut(uint32_t value, int n) { putbits(value, n); }
void pageTimecode() {
    if (g_binding.gop != nullptr && g_binding.pictureRate > 0) advanceGopTimecode(g_binding.gop, g_binding.pictureRate);
}

const RateBitWriter kPageWriter{&pageBits, &pageAlign, &pagePut, &pageTimecode};

}  // namespace

void bindVideoRateBitWriter(GopHeaderRecord* gop, int pictureRate) {
    g_binding.gop = gop;
    g_binding.pictureRate = pictureRate;
    setRateBitWriter(&kPageWriter);
}

const RateBitWriter* videoRateBitWriter() { return &kPageWriter; }

HeaderBitAccount headerBitAccount(EncoderStatus* s) {
    HeaderBitAccount a{};
    a.vbv_fullness = &s->vbvFullness;
    a.variable_rate = s->variableRate;
    a.total_bits = &s->totalBits;
    a.total_time = &s->totalTime;
    a.delivery_rate = s->deliveryRate;
    a.gop_counts = s->gopCount;
    return a;
}
