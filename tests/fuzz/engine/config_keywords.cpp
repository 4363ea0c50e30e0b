// The keyword configuration file.
#include "VelaMpeg.h"
#include "frame/config.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(config_keywords) {
    const std::string name = kvfuzz::writeScratch("config.txt", data, size);
    EngineConfig c;
    readConfig(&c, name.c_str());
    return 0;
}
