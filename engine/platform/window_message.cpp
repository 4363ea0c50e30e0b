#include "platform/window_message.h"

#include <atomic>

namespace vplat {
namespace {
std::atomic<const WindowMessageSeam*> g_seam{nullptr};
}

void setWindowMessageSeam(const WindowMessageSeam* seam) { g_seam.store(seam); }

bool windowMessagesDelivered() {
    const WindowMessageSeam* s = g_seam.load();
    return s != nullptr && s->post != nullptr && s->send != nullptr;
}

void postWindowMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    const WindowMessageSeam* s = g_seam.load();
    if (s != nullptr && s->post != nullptr) s->post(window, message, wParam, lParam);
}

intptr_t sendWindowMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam) {
    const WindowMessageSeam* s = g_seam.load();
    if (s != nullptr && s->send != nullptr) return s->send(window, message, wParam, lParam);
    return 1;
}

}  // namespace vplat
