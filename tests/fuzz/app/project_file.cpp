// The program's project file reader, with and without the forced intra list.
#include "core/project_file.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(project_file) {
    const std::string name = kvfuzz::writeScratch("project.kvp", data, size);
    for (int listFlag : {0, 1}) {
        ProjectRecord record;
        ReadProjectFile(name, record, listFlag);
        ProjectRecord v1;
        ReadProjectFileV1(data, size, v1, listFlag);
    }
    return 0;
}
