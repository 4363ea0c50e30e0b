// MPEG-2 program stream multiplexer.
#include "mux/mux.h"

void resetPsEncoder() {}

int ps_enc(const uint8_t*, int32_t, const uint8_t*, int32_t, int, int, int, int*) { return -11; }
