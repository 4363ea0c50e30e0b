// The quantiser matrix file.
#include <cstdint>

#include "fuzz_target.h"
#include "video/qmatrix.h"

KV_FUZZ_TARGET(qmatrix_file) {
    const std::string name = kvfuzz::writeScratch("matrix.txt", data, size);
    uint8_t intra[64], nonIntra[64], loadIntra = 0, loadNonIntra = 0;
    readQMatrixFile(name.c_str(), intra, &loadIntra, nonIntra, &loadNonIntra);
    return 0;
}
