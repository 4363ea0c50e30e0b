// The RIFF reading of the program's media road (AVI and WAVE facts) and the
// material reader's probes over it.
#include "core/material_reader.h"
#include "fuzz_target.h"
#include "platform/media_riff.h"

KV_FUZZ_TARGET(riff_reader) {
    const std::string name = kvfuzz::writeScratch("material.avi", data, size);
    AviFileFacts facts;
    ReadAviFacts(name, facts);
    uint32_t width = 0, height = 0, rate = 0;
    CMaterialReader::ProbeDvAvi(name, &width, &height, &rate);
    MaterialVideoInfo video{};
    CMaterialReader::GetAviVideoInfo(name, &video);
    MaterialAudioInfo audio{};
    CMaterialReader::GetAviAudioInfo(name, &audio);
    return 0;
}
