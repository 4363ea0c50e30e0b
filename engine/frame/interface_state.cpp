#include "frame/interface_state.h"

InterfaceState& interfaceState() {
    static InterfaceState state;
    return state;
}
