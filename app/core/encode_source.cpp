#include "core/encode_source.h"

#if __has_include("core/material_source.h")
#include "core/material_source.h"
#define KV_HAVE_MATERIAL_SOURCE 1
#endif

#include <cstring>

namespace kv {

namespace {

#ifdef KV_HAVE_MATERIAL_SOURCE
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
#else
// Until the material source is part of the program: every open fails as a
// material that cannot be probed.
class MissingEncodeSource final : public EncodeSource {
public:
    void SetFiles(const std::string&, const std::string&) override {}
    void SetSettings(const EncodeSourceSettings&) override {}
    int Open(QWidget*) override { error_ = 1; return 19; }
    int GetStartFrame() override { return 0; }
    int GetEndFrame() override { return -1; }
    int GetFrameCount() override { return 0; }
    int GetFrameStep() override { return 1; }
    uint8_t* GetVideoBuffer() override { return nullptr; }
    uint8_t* GetAudioBuffer() override { return nullptr; }
    uint32_t GetAudioBlockSize() override { return 0; }
    uint32_t AudioBytesForFrames(uint32_t) override { return 0; }
    int Start() override { return 1002; }
    int ReadNextFrame() override { return 0; }
    int ReadAudio(uint32_t* b, int* last, int* pad) override { *b = 0; *last = 0; *pad = 0; return 0; }
    void Stop() override {}
    void Close() override {}
    int LastError() override { return error_; }
    void ClearError() override { error_ = 0; }

private:
    int error_ = 0;
};
#endif

}  // namespace

std::unique_ptr<EncodeSource> MakeMaterialSource() {
#ifdef KV_HAVE_MATERIAL_SOURCE
    return std::make_unique<MaterialEncodeSource>();
#else
    return std::make_unique<MissingEncodeSource>();
#endif
}

}  // namespace kv
