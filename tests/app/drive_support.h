// Helpers of the encode tests: a material source of fixed frames and PCM, a
// folder holding the stand-in engine under the engine's file names, and jobs
// of each output type.
#pragma once
#include "apptest.h"
#include "core/encoding_dlg.h"
#include "core/engine_loader.h"
#include "core/output_check.h"

#include <QStringList>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

namespace kvtest {

// The bytes of a project's PCM, by project and byte offset.
inline uint8_t pcmByte(int project, uint64_t k) { return static_cast<uint8_t>(1 + (project * 37 + k * 7) % 251); }

// Frames tagged with their number (first 4 pixel bytes, project in the top
// byte) and PCM blocks of one second cut from a sound of a given byte length.
class FakeSource : public kv::EncodeSource {
public:
    struct Config {
        int project = 0;
        int openResult = 0;
        int startResult = 0;
        int lastFrame = 9;              // output frames 0..lastFrame
        int width = 32, height = 16;
        uint32_t blockBytes = 0;        // B; 0: no audio
        uint64_t soundBytes = 0;        // the material's sound
        int paddedBlocks = 0;           // silent blocks after the sound
        int failFrameAt = -1;           // ReadNextFrame fails with failError here
        int failError = 9;
        int frameStep = 1;
    };
    explicit FakeSource(Config c) : c_(c) {}

    void SetFiles(const std::string& v, const std::string& a) override { video_ = v; audio_ = a; }
    void SetSettings(const kv::EncodeSourceSettings& s) override { settings = s; }
    int Open(QWidget*) override {
        if (c_.openResult) return c_.openResult;
        frame_.assign(40 + static_cast<size_t>(c_.width) * c_.height * 3, 0);
        BitmapInfoHeader h{40, c_.width, c_.height, 1, 24, 0, 0, 0, 0, 0, 0};
        std::memcpy(frame_.data(), &h, sizeof h);
        // Room for the engine's one second whatever block size the test uses.
        buffer_.assign(std::max<uint32_t>(c_.blockBytes, 48000 * 2 * 2), 0);
        return 0;
    }
    int GetStartFrame() override { return 0; }
    int GetEndFrame() override { return c_.lastFrame; }
    int GetFrameCount() override { return c_.lastFrame + 1; }
    int GetFrameStep() override { return c_.frameStep; }
    uint8_t* GetVideoBuffer() override { return frame_.data(); }
    uint8_t* GetAudioBuffer() override { return buffer_.data(); }
    uint32_t GetAudioBlockSize() override { return c_.blockBytes; }
    uint32_t AudioBytesForFrames(uint32_t n) override { return bytesForFrames ? bytesForFrames(n) : 0; }
    int Start() override { return c_.startResult; }
    int ReadNextFrame() override {
        error_ = 0;
        if (next_ > c_.lastFrame) return 0;
        if (next_ == c_.failFrameAt) {
            error_ = c_.failError;
            ++next_;
            return 0;
        }
        const uint32_t tag = static_cast<uint32_t>(next_) | static_cast<uint32_t>(c_.project) << 24;
        std::memcpy(frame_.data() + 40, &tag, 4);
        ++next_;
        return 1;
    }
    int ReadAudio(uint32_t* b, int* last, int* pad) override {
        error_ = 0;
        *b = 0;
        *last = *pad = 0;
        const uint64_t B = c_.blockBytes;
        const uint64_t realBlocks = (c_.soundBytes + B - 1) / B;
        const uint64_t total = realBlocks + static_cast<uint64_t>(c_.paddedBlocks);
        if (block_ >= total) return 0;
        std::fill(buffer_.begin(), buffer_.end(), 0);
        if (block_ < realBlocks) {
            const uint64_t from = block_ * B;
            const uint64_t n = std::min<uint64_t>(B, c_.soundBytes - from);
            for (uint64_t k = 0; k < n; ++k) buffer_[k] = pcmByte(c_.project, from + k);
            *b = static_cast<uint32_t>(n);
        } else {
            *b = static_cast<uint32_t>(B);
            *pad = 1;
        }
        ++block_;
        *last = block_ == total ? 1 : 0;
        return 1;
    }
    void Stop() override { ++stops; }
    void Close() override { ++closes; }
    int LastError() override { return error_; }
    void ClearError() override { error_ = 0; }

    kv::EncodeSourceSettings settings{};
    std::function<uint32_t(uint32_t)> bytesForFrames;
    int stops = 0, closes = 0;

private:
    Config c_;
    std::string video_, audio_;
    std::vector<uint8_t> frame_, buffer_;
    int next_ = 0;
    uint64_t block_ = 0;
    int error_ = 0;
};

// A folder with the stand-in engine under both engine file names; the
// program loads its engine from there while the object lives.
class FakeEngineFolder {
public:
    explicit FakeEngineFolder(const std::string& behaviour = std::string(), bool complete = true) {
        const std::string lib = outPath(complete ? "libfake_velacore_full.so" : "libfake_velacore_missing.so");
        for (const char* name : {kv::kEngineFileMmx, kv::kEngineFilePlain})
            std::filesystem::copy_file(lib, dir_.file(name));
        writeWholeFile(dir_.file("behaviour.txt"), behaviour);
        kv::SetEngineFolder(dir_.path());
        kv::SetProgramMmxFlag(1);
    }
    ~FakeEngineFolder() { kv::SetEngineFolder(std::string()); }

    // The recorded calls; runs of Running polls count as one line.
    std::vector<std::string> calls() const {
        std::vector<std::string> out;
        std::istringstream in(readWholeFile(dir_.file("calls.log")));
        std::string line;
        while (std::getline(in, line)) {
            if (!out.empty() && out.back() == line && line.rfind("Running", 0) == 0) continue;
            out.push_back(line);
        }
        return out;
    }
    std::string audio() const { return readWholeFile(dir_.file("audio.bin")); }
    std::string file(const std::string& name) const { return dir_.file(name); }

private:
    TempDir dir_;
};

// The disk check sees a terabyte free while the object lives. The dialog's
// estimate for a run of millions of pictures is tens of gigabytes, and with
// less free than that it asks (a box nobody answers in a test) instead of
// starting; the runs that such tests abort write next to nothing.
class PlentyOfDisk {
public:
    PlentyOfDisk() {
        seam_.freeSpace = [](const std::string&, uint64_t& bytes) {
            bytes = uint64_t{1} << 40;
            return true;
        };
        ::SetOutputCheckSeam(&seam_);
    }
    ~PlentyOfDisk() { ::SetOutputCheckSeam(nullptr); }
    PlentyOfDisk(const PlentyOfDisk&) = delete;
    PlentyOfDisk& operator=(const PlentyOfDisk&) = delete;

private:
    ::OutputCheckSeam seam_ = ::defaultOutputCheckSeam();
};

// Calls whose name starts with prefix.
inline std::vector<std::string> callsNamed(const std::vector<std::string>& calls, const std::string& prefix) {
    std::vector<std::string> out;
    for (const auto& c : calls)
        if (c.rfind(prefix, 0) == 0) out.push_back(c);
    return out;
}

// Seconds of sound a system stream carries, counted by its Layer II frames
// of 1152 samples at the given sample rate.
inline double layerTwoSeconds(const std::string& stream, int sampleRate) {
    std::string packets;
    if (runCommand("ffprobe -v error -select_streams a -count_packets -show_entries stream=nb_read_packets -of csv=p=0 '" +
                   stream + "'", &packets) != 0)
        return 0;
    return std::atof(packets.c_str()) * 1152.0 / sampleRate;
}

// A job with the program's default settings for an output type.
inline void fillJob(kv::EncodeJob& j, int type, const std::string& out) {
    j.outputPath = out;
    j.outputType = type;
    j.startFrame = 1;
    j.endFrame = 10;
    j.videoCd = type >= 3;
    j.videoPath = "video.avi";
    j.audioPath = "audio.wav";
    j.width = type == 4 ? 352 : 320;
    j.height = type == 4 ? 288 : 240;
    j.legacyCropMode = 0;
    j.interlace = 0;
    j.resize = 0;
    j.videoKbps = 1150;
    j.frameRateIndex = type == 4 ? 4 : 5;
    j.quantMatrix = 0;
    j.gopSize = 15;
    j.gopN = 15;
    j.gopM = 3;
    j.vbvKB = 40;
    j.secondVbvKB = 2;
    j.motionAccuracy = 0;
    j.noiseReduction = 1;
    j.filterType = 2;
    j.filterLevel = 2;
    j.colourTone = 1;
    j.pelAspect = 1;
    j.rateConversionSync = 0;
    j.colourControl = 0;
    j.preset.red = 90;
    j.preset.green = 110;
    j.preset.blue = 95;
    j.audioPadding = 1;
    j.sampleRateIndex = 1;
    j.channelIndex = 1;
    j.audioBitrateIndex = 3;
}

}  // namespace kvtest
