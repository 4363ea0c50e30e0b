// Writes small uncompressed AVI files for the AVI input's tests: bottom-up
// 24- or 32-bit frames, optional INFO list, audio stream and interleaved
// audio chunks, and the faults the reader must refuse.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

namespace avitest {

inline std::string le32(uint32_t v) {
    std::string s(4, '\0');
    for (int i = 0; i < 4; ++i) s[i] = static_cast<char>(v >> (8 * i));
    return s;
}
inline std::string le16(uint16_t v) { return std::string{static_cast<char>(v), static_cast<char>(v >> 8)}; }

inline std::string chunk(const std::string& id, const std::string& data) {
    std::string s = id + le32(static_cast<uint32_t>(data.size())) + data;
    if (data.size() % 2 != 0) s += '\0';
    return s;
}
inline std::string list(const std::string& type, const std::string& content) {
    return "LIST" + le32(static_cast<uint32_t>(content.size() + 4)) + type + content;
}

// Frame k of a test clip: every pixel's red, green and blue from its
// position and k, so that order, orientation and colour all show.
inline std::vector<uint8_t> testFrame(int k, int width, int height) {
    std::vector<uint8_t> rgb(static_cast<size_t>(width) * height * 3);
    for (int y = 0; y < height; ++y) {
        for (int x = 0; x < width; ++x) {
            uint8_t* p = &rgb[(static_cast<size_t>(y) * width + x) * 3];
            p[0] = static_cast<uint8_t>(x * 7 + k * 40);
            p[1] = static_cast<uint8_t>(y * 11 + k * 3);
            p[2] = static_cast<uint8_t>(x + y * 5 + k * 17);
        }
    }
    return rgb;
}

struct AviFixture {
    int width = 32;
    int height = 16;
    int bits = 24;
    int frameCount = 10;
    bool infoList = true;
    bool audio = false;                 // an audio stream and "01wb" chunks between frames
    int64_t headerFrames = -1;          // avih total frame count; -1: frameCount
    int formatHeight = 0;               // strf height; 0: height
    uint32_t compression = 0;
    int oversizeFrame = -1;             // this frame's chunk is 4 bytes too long
    std::string riff = "RIFF";
    std::string form = "AVI ";
    std::string firstInHdrl = "avih";
    std::string firstInStrl = "strh";
    std::string beforeMovi;             // extra top-level bytes before "movi"
    bool frames = true;                 // the "movi" list holds frame chunks

    int stride() const { return (width * bits + 31) / 32 * 4; }
    std::string frameData(int k) const {
        const std::vector<uint8_t> rgb = testFrame(k, width, height);
        std::string out(static_cast<size_t>(stride()) * height, '\0');
        const int bpp = bits / 8;
        for (int r = 0; r < height; ++r) {
            // Bottom-up: the file's first row is the picture's last.
            char* row = &out[static_cast<size_t>(height - 1 - r) * stride()];
            for (int x = 0; x < width; ++x) {
                const uint8_t* p = &rgb[(static_cast<size_t>(r) * width + x) * 3];
                row[x * bpp] = static_cast<char>(p[2]);
                row[x * bpp + 1] = static_cast<char>(p[1]);
                row[x * bpp + 2] = static_cast<char>(p[0]);
                if (bpp == 4) row[x * bpp + 3] = static_cast<char>(0x5a);
            }
        }
        return out;
    }
    std::string build() const {
        const uint32_t total = headerFrames < 0 ? static_cast<uint32_t>(frameCount) : static_cast<uint32_t>(headerFrames);
        const uint32_t imageBytes = static_cast<uint32_t>(stride() * height);
        std::string avih = le32(40000) + le32(imageBytes * 25) + le32(0) + le32(0x10) + le32(total) + le32(0) +
                           le32(audio ? 2 : 1) + le32(imageBytes) + le32(static_cast<uint32_t>(width)) +
                           le32(static_cast<uint32_t>(height)) + std::string(16, '\0');
        std::string vstrh = std::string("vids") + "DIB " + le32(0) + le16(0) + le16(0) + le32(0) + le32(1) +
                            le32(25) + le32(0) + le32(static_cast<uint32_t>(frameCount)) + le32(imageBytes) +
                            le32(0xffffffff) + le32(0) + le16(0) + le16(0) + le16(static_cast<uint16_t>(width)) +
                            le16(static_cast<uint16_t>(height));
        const int fh = formatHeight == 0 ? height : formatHeight;
        std::string vstrf = le32(40) + le32(static_cast<uint32_t>(width)) + le32(static_cast<uint32_t>(fh)) +
                            le16(1) + le16(static_cast<uint16_t>(bits)) + le32(compression) + le32(imageBytes) +
                            le32(0) + le32(0) + le32(0) + le32(0);
        std::string strl = list("strl", chunk(firstInStrl, vstrh) + chunk("strf", vstrf) +
                                            chunk("strn", "video\0") + chunk("JUNK", std::string(30, '\0')));
        std::string hdrl = chunk(firstInHdrl, avih) + strl;
        if (audio) {
            std::string astrh = std::string("auds") + std::string(4, '\0') + le32(0) + le16(0) + le16(0) + le32(0) +
                                le32(1) + le32(44100) + le32(0) + le32(0) + le32(0) + le32(0) + le32(4) +
                                std::string(8, '\0');
            std::string astrf = le16(1) + le16(2) + le32(44100) + le32(176400) + le16(4) + le16(16);
            hdrl += list("strl", chunk("strh", astrh) + chunk("strf", astrf));
        }
        std::string body = list("hdrl", hdrl + chunk("JUNK", std::string(11, 'j')));
        if (infoList) body += list("INFO", chunk("ISFT", "kvtest\0") + chunk("INAM", "clip"));
        body += chunk("JUNK", std::string(20, '\0')) + beforeMovi;
        std::string movi;
        std::string index;
        for (int k = 0; frames && k < frameCount; ++k) {
            if (audio) movi += chunk("01wb", std::string(1765, 'a'));
            std::string data = frameData(k);
            if (k == oversizeFrame) data += std::string(4, '\0');
            index += "00db" + le32(0x10) + le32(static_cast<uint32_t>(movi.size() + 4)) +
                     le32(static_cast<uint32_t>(data.size()));
            movi += chunk("00db", data);
        }
        if (!frames) movi += chunk("01wb", std::string(100, 'a'));
        body += list("movi", movi) + chunk("idx1", index);
        return riff + le32(static_cast<uint32_t>(body.size() + 4)) + form + body;
    }
};

// A file whose "hdrl" list holds another "hdrl" list after its "avih",
// depth times: no frame, no stream, only nesting (a few MB at 100000).
inline std::string nestedHeaderLists(int depth) {
    const std::string whole = AviFixture{}.build();
    const std::string avih = whole.substr(whole.find("avih"), 8 + 56);
    std::string out = "RIFF" + le32(0x7ffffff0) + "AVI ";
    out.reserve(out.size() + static_cast<size_t>(depth) * (12 + avih.size()));
    for (int i = 0; i < depth; ++i) out += "LIST" + le32(0x7fff0000) + "hdrl" + avih;
    return out;
}

// The 24-bit fixture with the sizes of avih and strf replaced by width and
// height (as the file holds them: a negative height is top-down).
inline std::string withHeaderSizes(std::string file, uint32_t width, uint32_t height) {
    const size_t avih = file.find("avih") + 8;
    file.replace(avih + 32, 8, le32(width) + le32(height));
    const size_t strf = file.find("strf") + 8;
    file.replace(strf + 4, 8, le32(width) + le32(height));
    return file;
}

}  // namespace avitest
