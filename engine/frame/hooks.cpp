#include "frame/hooks.h"

CallerHooks& callerHooks() {
    static CallerHooks hooks;
    return hooks;
}
