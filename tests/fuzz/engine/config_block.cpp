// A caller's whole configuration block, as raw bytes, through
// VelaMpegSetConfig and VelaMpegCheckConfig. The check opens inputs and
// test-creates outputs: every name is kept inside the scratch folder (a
// leading "/" and every ".." are blanked), a name without its NUL stays so.
#include <cstring>

#include "VelaMpeg.h"
#include "frame/config.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(config_block) {
    kvfuzz::enterScratchDir();
    EngineConfig c;
    std::memset(&c, 0, sizeof c);
    std::memcpy(&c, data, size < sizeof c ? size : sizeof c);
    for (int i = 0; i < kConfigFieldCount; ++i) {
        const ConfigField& f = configFields()[i];
        if (!f.isName) continue;
        char* name = reinterpret_cast<char*>(&c) + f.offset;
        if (name[0] == '/') name[0] = '_';
        for (int j = 0; j + 1 < VELA_NAME_SIZE; ++j) {
            if (name[j] == '.' && name[j + 1] == '.') name[j] = name[j + 1] = '_';
        }
    }
    VelaMpegSetConfig(&c);
    VelaMpegCheckConfig(&c);
    return 0;
}
