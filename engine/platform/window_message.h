// Window messages in place of PostMessage/SendMessage. A window handle is an
// opaque pointer; the program (or a test) installs the seam that delivers
// them. Without a seam a post does nothing and a send answers 1 ("do not
// retry"), so nothing can wait for ever.
#pragma once
#include <cstdint>

namespace vplat {

struct WindowMessageSeam {
    void (*post)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
    intptr_t (*send)(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
};

void setWindowMessageSeam(const WindowMessageSeam* seam);  // nullptr removes it
// Whether a seam that both posts and sends is installed: only then can a
// registered window receive anything.
bool windowMessagesDelivered();
void postWindowMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);
intptr_t sendWindowMessage(void* window, unsigned message, uintptr_t wParam, intptr_t lParam);

}  // namespace vplat
