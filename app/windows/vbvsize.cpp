#include "windows/vbvsize.h"

namespace kv {

int32_t GetAutoVbvSize(int32_t r) {
    if (r < 1857) return 40;
    if (r < 3000) return 100;
    if (r < 4000) return 150;
    if (r < 5000) return 200;
    if (r < 6000) return 250;
    if (r < 7000) return 300;
    if (r < 8000) return 350;
    if (r < 9000) return 400;
    if (r <= 9999) return 450;
    if (r < 11000) return 500;
    if (r < 12000) return 550;
    if (r < 13000) return 600;
    if (r <= 13999) return 650;
    return 700;
}

void GetVbvRange(int32_t r, int32_t* low, int32_t* high) {
    *low = 40;
    if (r < 1857) {
        *high = 40;
        return;
    }
    const int64_t bits = static_cast<int64_t>(r) * 65534 / 90;
    *high = static_cast<int32_t>((bits / 16384 * 16384) / 8192);
}

}  // namespace kv
