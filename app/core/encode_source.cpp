#include "core/encode_source.h"

#include "core/material_source.h"

#include <cstring>

namespace kv {

namespace {

// The material source behind the encode's interface.
class MaterialEncodeSource final : public EncodeSource {
public:
    void SetFiles(const std::string& v, const std::string& a) override { source_.SetFiles(v, a); }
    void SetSettings(const EncodeSourceSettings& s) override {
        MaterialSourceSettings m;
        static_assert(sizeof m == sizeof s.words, "30 words");
        std::memcpy(&m, s.words, sizeof m);
        source_.SetSettings(&m);
    }
    int Open(QWidget* parent) override { return source_.Open(parent); }
    int GetStartFrame() override { return source_.GetStartFrame(); }
    int GetEndFrame() override { return source_.GetEndFrame(); }
    int GetFrameCount() override { return source_.GetFrameCount(); }
    int GetFrameStep() override { return source_.GetFrameStep(); }
    uint8_t* GetVideoBuffer() override { return source_.GetVideoBuffer(); }
    uint8_t* GetAudioBuffer() override { return source_.GetAudioBuffer(); }
    uint32_t GetAudioBlockSize() override { return source_.GetAudioBlockSize(); }
    uint32_t AudioBytesForFrames(uint32_t n) override { return source_.AudioBytesForFrames(n); }
    int Start() override { return source_.Start(); }
    int ReadNextFrame() override { return source_.ReadNextFrame(); }
    int ReadAudio(uint32_t* b, int* last, int* pad) override { return source_.ReadAudio(b, last, pad); }
    void Stop() override { source_.Stop(); }
    void Close() override { source_.Close(); }
    int LastError() override { return GetMaterialSourceError(); }
    void ClearError() override { MaterialSourceSetError(0); }

private:
    CMaterialSource source_;
};

}  // namespace

std::unique_ptr<EncodeSource> MakeMaterialSource() { return std::make_unique<MaterialEncodeSource>(); }

}  // namespace kv
