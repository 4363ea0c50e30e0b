// The exported functions of the engine library.
#include "VelaMpeg.h"

extern "C" {

VELAMPEG_API const char* VelaMpegGetVersion(void) { return "2.5"; }

}  // extern "C"
