#include "mux/mux_support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <sstream>

#include "frame/file.h"
#include "mux/mux.h"
#include "support/exports_run.h"

namespace muxtest {

Bytes readBytes(const std::string& path) {
    std::string s = kvtest::readWholeFile(path);
    return Bytes(s.begin(), s.end());
}

void writeBytes(const std::string& path, const Bytes& b) {
    kvtest::writeWholeFile(path, std::string(b.begin(), b.end()));
}

namespace {

std::string sh(const std::string& s) { return "'" + s + "'"; }

bool startAt(const Bytes& b, size_t i) { return i + 3 < b.size() && b[i] == 0 && b[i + 1] == 0 && b[i + 2] == 1; }

struct BitPut {
    Bytes out;
    uint32_t acc = 0;
    int n = 0;
    void put(uint32_t v, int bits) {
        for (int i = bits - 1; i >= 0; --i) {
            acc = (acc << 1) | ((v >> i) & 1);
            if (++n == 8) {
                out.push_back(static_cast<uint8_t>(acc));
                acc = 0;
                n = 0;
            }
        }
    }
};

const int kL2Rates[15] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384};
const int kFreq[3] = {44100, 48000, 32000};

// Layer II frame length of the header at p (the test's own reading).
int frameLength(const uint8_t* p) {
    if (p[0] != 0xFF || (p[1] & 0xFE) != 0xFC) return 0;
    int idx = p[2] >> 4, f = (p[2] >> 2) & 3, pad = (p[2] >> 1) & 1;
    if (idx < 1 || idx > 14 || f > 2) return 0;
    return 144 * kL2Rates[idx] * 1000 / kFreq[f] + pad;
}

int frequencyOf(const uint8_t* p) { return kFreq[(p[2] >> 2) & 3]; }

}  // namespace

Bytes makeVideo(const kvtest::TempDir& dir, const VideoSpec& v) {
    std::string out = dir.file(v.codec == "mpeg2video" ? "v.m2v" : "v.m1v");
    std::ostringstream c;
    c << "ffmpeg -v error -y -stream_loop 3 -i " << sh(kvtest::mediaPath("vtest.avi")) << " -t " << v.seconds
      << " -an -vf scale=" << v.width << ":" << v.height << ",fps=" << v.rate << " -pix_fmt yuv420p -c:v " << v.codec
      << " -b:v " << v.kbps << (v.constantRate ? "k -minrate " + std::to_string(v.kbps) : std::string("")) << "k -maxrate " << v.kbps << "k -bufsize " << v.vbvBytes * 8
      << " -g 15 -bf 2";
    if (v.interlaced) c << " -flags +ilme+ildct -top 1";
    c << " " << sh(out);
    std::string log;
    if (kvtest::runCommand(c.str(), &log) != 0) return {};
    Bytes es = readBytes(out);
    if (es.size() >= 4 && es[es.size() - 4] == 0 && es[es.size() - 3] == 0 && es[es.size() - 2] == 1 &&
        es.back() == 0xB7) {
        es.resize(es.size() - 4);
    }
    return es;
}

Bytes makeAudio(const kvtest::TempDir& dir, int kbps, int frequency, bool mono, double seconds) {
    std::string wav = dir.file("a.wav"), mp2 = dir.file("a.mp2");
    std::ostringstream c;
    c << "ffmpeg -v error -y -stream_loop 3 -i " << sh(kvtest::mediaPath("loop_amen_full.flac")) << " -t " << seconds
      << " -ar " << frequency << " -ac " << (mono ? 1 : 2) << " -c:a pcm_s16le " << sh(wav) << " && twolame --quiet -b "
      << kbps << (mono ? " -m m" : " -m s") << " " << sh(wav) << " " << sh(mp2);
    std::string log;
    if (kvtest::runCommand(c.str(), &log) != 0) return {};
    return readBytes(mp2);
}

Bytes synthVideo(int bitRate, int vbvBytes, int rateCode, const std::vector<std::vector<SynthPicture>>& gops,
                 int vbvDelay) {
    BitPut b;
    for (uint32_t v : {0u, 0u, 1u, 0xB3u}) b.put(v, 8);
    b.put(352, 12);
    b.put(240, 12);
    b.put(1, 4);
    b.put(static_cast<uint32_t>(rateCode), 4);
    b.put(static_cast<uint32_t>(bitRate / 400), 18);
    b.put(1, 1);
    b.put(static_cast<uint32_t>(vbvBytes / 2048), 10);
    b.put(0, 3);  // constrained, no matrices, then byte aligned
    Bytes out = b.out;
    for (const auto& gop : gops) {
        for (uint8_t x : {0, 0, 1, 0xB8, 0x00, 0x08, 0x00, 0x40}) out.push_back(x);
        for (const SynthPicture& p : gop) {
            BitPut h;
            for (uint32_t v : {0u, 0u, 1u, 0u}) h.put(v, 8);
            h.put(static_cast<uint32_t>(p.tref), 10);
            h.put(static_cast<uint32_t>(p.type), 3);
            h.put(static_cast<uint32_t>(vbvDelay), 16);
            h.put(0, 3);
            out.insert(out.end(), h.out.begin(), h.out.end());
            out.insert(out.end(), static_cast<size_t>(p.bytes - 8), 0x55);
        }
    }
    return out;
}

Bytes synthAudio(int kbps, int frequency, int frames) {
    int idx = static_cast<int>(std::find(kL2Rates, kL2Rates + 15, kbps) - kL2Rates);
    int f = frequency == 44100 ? 0 : frequency == 48000 ? 1 : 2;
    int64_t per = 144LL * kbps * 1000;
    Bytes out;
    for (int i = 0; i < frames; ++i) {
        int size = static_cast<int>(per * (i + 1) / frequency - per * i / frequency);
        int pad = size - static_cast<int>(per / frequency);
        size_t at = out.size();
        out.insert(out.end(), static_cast<size_t>(size), 0x55);
        out[at] = 0xFF;
        out[at + 1] = 0xFD;
        out[at + 2] = static_cast<uint8_t>((idx << 4) | (f << 2) | (pad << 1));
        out[at + 3] = 0x04;
    }
    return out;
}

std::vector<Bytes> cutGops(const Bytes& es) {
    std::vector<size_t> cuts;
    long candidate = -1;
    for (size_t i = 0; i + 3 < es.size(); ++i) {
        if (!startAt(es, i)) continue;
        uint8_t code = es[i + 3];
        if (code == 0xB3) {
            if (candidate < 0) candidate = static_cast<long>(i);
        } else if (code == 0xB8) {
            if (candidate < 0) candidate = static_cast<long>(i);
            cuts.push_back(static_cast<size_t>(candidate));
            candidate = -1;
        } else if (code == 0x00) {
            candidate = -1;
        }
        i += 2;
    }
    std::vector<Bytes> pages;
    if (cuts.empty() || cuts[0] != 0) cuts.insert(cuts.begin(), 0);
    for (size_t k = 0; k < cuts.size(); ++k) {
        size_t end = k + 1 < cuts.size() ? cuts[k + 1] : es.size();
        pages.emplace_back(es.begin() + static_cast<long>(cuts[k]), es.begin() + static_cast<long>(end));
    }
    return pages;
}

std::vector<Bytes> cutFrames(const Bytes& es) {
    std::vector<Bytes> frames;
    size_t p = 0;
    while (p + 4 <= es.size()) {
        int n = frameLength(&es[p]);
        if (n <= 0 || p + static_cast<size_t>(n) > es.size()) break;
        frames.emplace_back(es.begin() + static_cast<long>(p), es.begin() + static_cast<long>(p + n));
        p += static_cast<size_t>(n);
    }
    return frames;
}

Bytes join(const std::vector<Bytes>& pages) {
    Bytes out;
    for (const Bytes& p : pages) out.insert(out.end(), p.begin(), p.end());
    return out;
}

int multiplex(int standard, const std::vector<Bytes>& gops, const std::vector<Bytes>& frames, const std::string& path,
              int vcd, int nullByte) {
    int fd = openFile(path.c_str(), kFileWrite);
    if (fd == kInvalidFile) return -100;
    int result = multiplexToFile(standard, gops, frames, fd, vcd, nullByte);
    closeFile(fd);
    return result;
}

int multiplexToFile(int standard, const std::vector<Bytes>& gops, const std::vector<Bytes>& frames, int fd, int vcd,
                    int nullByte) {
    resetMultiplexers();
    int needVideo = 1;
    size_t g = 0, a = 0;
    int result = 0;
    for (long calls = 0;; ++calls) {
        bool lastV = g + 1 >= gops.size(), lastA = a + 1 >= frames.size();
        const Bytes& v = gops[g];
        const Bytes& au = frames[a];
        result = systemMultiplex(standard, v.data(), static_cast<int32_t>(v.size()), au.data(),
                                 static_cast<int32_t>(au.size()), lastV, lastA, fd, &needVideo, vcd, nullByte);
        if (result != 0 || (lastV && lastA)) break;
        if (needVideo == 1) {
            if (lastV) { result = -101; break; }
            ++g;
        } else {
            if (lastA) { result = -102; break; }
            ++a;
        }
        if (calls > 10000000) { result = -103; break; }
    }
    return result;
}

SystemStream parseSystemStream(const Bytes& f) {
    SystemStream s;
    size_t i = 0;
    auto fail = [&](const std::string& e) {
        if (s.error.empty()) s.error = e + " at " + std::to_string(i);
    };
    s.endCodeLast = f.size() >= 4 && f[f.size() - 4] == 0 && f[f.size() - 3] == 0 && f[f.size() - 2] == 1 &&
                    f.back() == 0xB9;
    while (i + 4 <= f.size()) {
        if (!startAt(f, i)) { fail("no start code"); break; }
        uint8_t id = f[i + 3];
        if (id == 0xBA) {
            Pack p;
            p.offset = i;
            if (i + 12 > f.size()) { fail("short pack header"); break; }
            const uint8_t* h = &f[i + 4];
            size_t hl;
            if ((h[0] >> 6) == 1) {
                p.mpeg2 = true;
                if (i + 14 > f.size()) { fail("short pack header"); break; }
                p.scr = (static_cast<uint64_t>((h[0] >> 3) & 7) << 30) | (static_cast<uint64_t>(h[0] & 3) << 28) |
                        (static_cast<uint64_t>(h[1]) << 20) | (static_cast<uint64_t>(h[2] >> 3) << 15) |
                        (static_cast<uint64_t>(h[2] & 3) << 13) | (static_cast<uint64_t>(h[3]) << 5) | (h[4] >> 3);
                p.scrExt = ((h[4] & 3) << 7) | (h[5] >> 1);
                p.muxRate = (h[6] << 14) | (h[7] << 6) | (h[8] >> 2);
                hl = 14 + (h[9] & 7);
            } else {
                p.scr = (static_cast<uint64_t>((h[0] >> 1) & 7) << 30) | (static_cast<uint64_t>(h[1]) << 22) |
                        (static_cast<uint64_t>(h[2] >> 1) << 15) | (static_cast<uint64_t>(h[3]) << 7) | (h[4] >> 1);
                p.muxRate = ((h[5] & 0x7F) << 15) | (h[6] << 7) | (h[7] >> 1);
                hl = 12;
            }
            if (!s.packs.empty()) s.packs.back().bytes = i - s.packs.back().offset;
            s.packs.push_back(p);
            i += hl;
            continue;
        }
        if (id == 0xB9) {
            ++s.endCodes;
            i += 4;
            while (i < f.size() && f[i] == 0 && !startAt(f, i)) ++i;
            continue;
        }
        if (id < 0xBB) { fail("unexpected start code"); break; }
        if (i + 6 > f.size()) { fail("short packet"); break; }
        int len = (f[i + 4] << 8) | f[i + 5];
        size_t end = i + 6 + static_cast<size_t>(len);
        if (end > f.size()) { fail("packet past the end"); break; }
        if (id == 0xBB) {
            ++s.systemHeaders;
            s.systemHeaderBytes.emplace_back(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(end));
            for (size_t k = i + 12; k + 2 < end; k += 3) {
                int bytes = (((f[k + 1] & 0x1F) << 8) | f[k + 2]) * ((f[k + 1] & 0x20) ? 1024 : 128);
                if (f[k] == 0xE0) s.videoBoundBytes = bytes;
                if (f[k] == 0xC0) s.audioBoundBytes = bytes;
            }
        } else if (id == 0xBC) {
            ++s.maps;
            s.mapBytes.assign(f.begin() + static_cast<long>(i), f.begin() + static_cast<long>(end));
        } else if (id != 0xBE && id != 0xBF) {
            Packet pk;
            pk.packIndex = s.packs.empty() ? 0 : s.packs.size() - 1;
            pk.offset = i;
            pk.streamId = id;
            pk.packetLength = len;
            size_t k = i + 6;
            auto stamp = [&](size_t at) {
                return (static_cast<uint64_t>((f[at] >> 1) & 7) << 30) | (static_cast<uint64_t>(f[at + 1]) << 22) |
                       (static_cast<uint64_t>(f[at + 2] >> 1) << 15) | (static_cast<uint64_t>(f[at + 3]) << 7) |
                       (f[at + 4] >> 1);
            };
            if (!s.packs.empty() && s.packs.back().mpeg2) {
                int flags = f[k + 1] >> 6;
                int hdl = f[k + 2];
                if (flags & 2) { pk.hasPts = true; pk.pts = stamp(k + 3); }
                if (flags == 3) { pk.hasDts = true; pk.dts = stamp(k + 8); }
                k += 3 + static_cast<size_t>(hdl);
            } else {
                while (k < end && f[k] == 0xFF) ++k;
                if (k - (i + 6) > 16) {
                    fail("more than 16 stuffing bytes");
                    break;
                }
                if (k < end && (f[k] >> 6) == 1) {
                    pk.stdScale = (f[k] >> 5) & 1;
                    pk.stdSize = ((f[k] & 0x1F) << 8) | f[k + 1];
                    k += 2;
                }
                if ((f[k] >> 4) == 2) {
                    pk.hasPts = true;
                    pk.pts = stamp(k);
                    k += 5;
                } else if ((f[k] >> 4) == 3) {
                    pk.hasPts = pk.hasDts = true;
                    pk.pts = stamp(k);
                    pk.dts = stamp(k + 5);
                    k += 10;
                } else if (f[k] == 0x0F) {
                    k += 1;
                } else {
                    fail("bad packet header");
                    break;
                }
            }
            pk.payloadOffset = k;
            pk.payloadBytes = static_cast<int>(end - k);
            s.packets.push_back(pk);
        }
        i = end;
        // zero bytes that follow a packet inside a pack (Video CD audio sectors)
        while (i < f.size() && f[i] == 0 && !startAt(f, i)) ++i;
    }
    if (!s.packs.empty()) s.packs.back().bytes = f.size() - s.packs.back().offset;
    return s;
}

Bytes extractStream(const Bytes& f, const SystemStream& s, int streamId) {
    Bytes out;
    for (const Packet& p : s.packets) {
        if (p.streamId != streamId) continue;
        out.insert(out.end(), f.begin() + static_cast<long>(p.payloadOffset),
                   f.begin() + static_cast<long>(p.payloadOffset) + p.payloadBytes);
    }
    return out;
}

namespace {

struct Unit {
    size_t start = 0, end = 0;  // in the elementary stream
    double decode = 0;          // ticks
};

// Arrival time (ticks) of elementary stream byte x of the stream.
struct Arrivals {
    std::vector<size_t> esStart;     // per packet of the stream
    std::vector<double> tStart, perByte;
    double at(size_t x) const {
        size_t k = static_cast<size_t>(std::upper_bound(esStart.begin(), esStart.end(), x) - esStart.begin()) - 1;
        return tStart[k] + static_cast<double>(x - esStart[k]) * perByte[k];
    }
    // bytes of the stream arrived by time t
    double arrivedBy(double t, size_t total) const {
        double n = 0;
        for (size_t k = 0; k < esStart.size(); ++k) {
            size_t len = (k + 1 < esStart.size() ? esStart[k + 1] : total) - esStart[k];
            if (t < tStart[k]) break;
            double got = (t - tStart[k]) / perByte[k] + 1;
            n += std::min(static_cast<double>(len), got);
        }
        return n;
    }
};

void checkStream(const Bytes& f, const SystemStream& s, int id, const std::vector<Unit>& units, double bufferBytes,
                 int& late, int& over, double& peak, std::string& problem, const char* name) {
    Bytes es = extractStream(f, s, id);
    Arrivals arr;
    size_t pos = 0;
    for (const Packet& p : s.packets) {
        if (p.streamId != id) continue;
        const Pack& pk = s.packs[p.packIndex];
        double rate = pk.muxRate * 50.0;  // bytes/s
        size_t scrByte = pk.offset + 8;  // the byte that ends the SCR base, in both packs
        double base = static_cast<double>(pk.scr) + pk.scrExt / 300.0;
        arr.esStart.push_back(pos);
        arr.tStart.push_back(base + (static_cast<double>(p.payloadOffset) - static_cast<double>(scrByte)) * 90000.0 / rate);
        arr.perByte.push_back(90000.0 / rate);
        pos += static_cast<size_t>(p.payloadBytes);
    }
    if (arr.esStart.empty()) return;
    // lateness: a unit's last byte must be in before its decode time
    for (const Unit& u : units) {
        double done = arr.at(u.end - 1);
        if (done > u.decode + 1e-6) {
            ++late;
            if (problem.empty()) {
                char b[200];
                std::snprintf(b, sizeof b, "%s unit at %zu late: in at %.1f, decoded at %.1f", name, u.start, done,
                              u.decode);
                problem = b;
            }
        }
    }
    // occupancy just before each removal and at each packet's end
    std::vector<double> times;
    for (const Unit& u : units) times.push_back(u.decode);
    for (size_t k = 0; k < arr.esStart.size(); ++k) {
        size_t len = (k + 1 < arr.esStart.size() ? arr.esStart[k + 1] : es.size()) - arr.esStart[k];
        times.push_back(arr.tStart[k] + static_cast<double>(len - 1) * arr.perByte[k]);
    }
    std::sort(times.begin(), times.end());
    size_t removedUnits = 0;
    double removedBytes = 0;
    for (double t : times) {
        while (removedUnits < units.size() && units[removedUnits].decode < t) {
            removedBytes += static_cast<double>(units[removedUnits].end - units[removedUnits].start);
            ++removedUnits;
        }
        double level = arr.arrivedBy(t, es.size()) - removedBytes;
        peak = std::max(peak, level);
        if (level > bufferBytes + 0.5) {
            ++over;
            if (problem.empty()) {
                char b[200];
                std::snprintf(b, sizeof b, "%s buffer %.0f of %.0f bytes at %.1f", name, level, bufferBytes, t);
                problem = b;
            }
        }
    }
}

}  // namespace

StdReport checkStd(const Bytes& f, const SystemStream& s) {
    StdReport r;
    // stamps by elementary stream offset of the packet payload
    std::map<size_t, const Packet*> videoStamp, audioStamp;
    size_t vpos = 0, apos = 0;
    int videoBuffer = s.videoBoundBytes, audioBuffer = s.audioBoundBytes;
    for (const Packet& p : s.packets) {
        if (p.streamId == 0xE0) {
            videoStamp[vpos] = &p;
            vpos += static_cast<size_t>(p.payloadBytes);
            if (p.stdScale >= 0) videoBuffer = p.stdSize * (p.stdScale ? 1024 : 128);
        } else if (p.streamId == 0xC0) {
            audioStamp[apos] = &p;
            apos += static_cast<size_t>(p.payloadBytes);
            if (p.stdScale >= 0) audioBuffer = p.stdSize * (p.stdScale ? 1024 : 128);
        }
    }
    auto stampFor = [](const std::map<size_t, const Packet*>& m, size_t x) -> const Packet* {
        auto it = m.upper_bound(x);
        --it;
        return it->second;
    };
    // video units: pictures, with the headers in front of them
    Bytes v = extractStream(f, s, 0xE0);
    std::vector<Unit> vu;
    double period = 3003.003;
    long headerStart = -1;
    const Packet* lastStamped = nullptr;
    for (size_t i = 0; i + 3 < v.size(); ++i) {
        if (!startAt(v, i)) continue;
        uint8_t c = v[i + 3];
        if (c == 0xB3 && i + 8 < v.size()) {
            int code = v[i + 7] & 15;
            if (code >= 1 && code <= 8) period = 90000.0 / kvrun::pictureRate(code);
        }
        if (c == 0xB3 || c == 0xB8 || c == 0xB7) {
            if (headerStart < 0) headerStart = static_cast<long>(i);
        } else if (c == 0x00) {
            Unit u;
            u.start = headerStart >= 0 ? static_cast<size_t>(headerStart) : i;
            headerStart = -1;
            const Packet* p = stampFor(videoStamp, i);
            // the packet's stamps belong to the first picture that begins in it
            bool first = p != lastStamped && p->hasPts;
            if (first) {
                u.decode = static_cast<double>(p->hasDts ? p->dts : p->pts);
                lastStamped = p;
            } else {
                u.decode = vu.empty() ? 0 : vu.back().decode + period;
            }
            if (!vu.empty()) vu.back().end = u.start;
            vu.push_back(u);
        }
        i += 2;
    }
    if (!vu.empty()) vu.back().end = v.size();
    // audio units: frames by their headers
    Bytes a = extractStream(f, s, 0xC0);
    std::vector<Unit> au;
    lastStamped = nullptr;
    for (size_t p = 0; p + 4 <= a.size();) {
        int n = frameLength(&a[p]);
        if (n <= 0) break;
        Unit u;
        u.start = p;
        u.end = std::min(a.size(), p + static_cast<size_t>(n));
        const Packet* pk = stampFor(audioStamp, p);
        if (pk != lastStamped && pk->hasPts) {
            u.decode = static_cast<double>(pk->pts);
            lastStamped = pk;
        } else {
            u.decode = au.empty() ? 0 : au.back().decode + 1152.0 * 90000.0 / frequencyOf(&a[p]);
        }
        au.push_back(u);
        p += static_cast<size_t>(n);
    }
    r.videoUnits = static_cast<int>(vu.size());
    r.audioUnits = static_cast<int>(au.size());
    checkStream(f, s, 0xE0, vu, videoBuffer, r.lateUnits, r.overflows, r.maxVideo, r.firstProblem, "video");
    checkStream(f, s, 0xC0, au, audioBuffer, r.lateUnits, r.overflows, r.maxAudio, r.firstProblem, "audio");
    return r;
}

AudioFrames walkAudioFrames(const std::string& s) {
    static const int kbps[] = {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384, 0};
    static const int hz[] = {44100, 48000, 32000};
    AudioFrames r;
    while (r.bytes + 4 <= s.size()) {
        const auto b = [&](size_t i) { return static_cast<uint8_t>(s[r.bytes + i]); };
        if (b(0) != 0xFF || (b(1) & 0xFE) != 0xFC || (b(2) >> 4) == 0 || (b(2) >> 4) == 15 || ((b(2) >> 2) & 3) == 3)
            break;
        const size_t size =
            static_cast<size_t>(144 * kbps[b(2) >> 4] * 1000 / hz[(b(2) >> 2) & 3] + ((b(2) >> 1) & 1));
        if (r.bytes + size > s.size()) {
            r.frames = -1;
            return r;
        }
        r.bytes += size;
        ++r.frames;
    }
    return r;
}

int ffmpegDecode(const std::string& path, std::string* out) {
    std::string log;
    int rc = kvtest::runCommand("ffmpeg -nostdin -v error -xerror -err_detect +crccheck+buffer+explode -i " + sh(path) +
                                    " -f null -",
                                &log);
    if (out) *out = log;
    return rc == 0 && log.empty() ? 0 : (rc != 0 ? rc : 1);
}

int mpeg2decRead(const std::string& path, std::string* out) {
    return kvtest::runCommand("mpeg2dec -s -o null " + sh(path), out);
}

std::string mpeg2decMd5(const std::string& path, bool system) {
    std::string out;
    kvtest::runCommand(std::string("mpeg2dec ") + (system ? "-s " : "") + "-o md5 " + sh(path) + " 2>/dev/null", &out);
    // keep the checksum lines only (the banner carries timings)
    std::istringstream in(out);
    std::string line, sums;
    while (std::getline(in, line)) {
        if (line.find(".pgm") != std::string::npos) sums += line + "\n";
    }
    return sums;
}

std::vector<ProbePacket> probePackets(const std::string& path) {
    std::string out;
    kvtest::runCommand("ffprobe -v error -fflags +nofillin+noparse -show_entries packet=codec_type,pts,dts,size "
                       "-of compact=p=0 " + sh(path) + " 2>/dev/null",
                       &out);
    std::vector<ProbePacket> list;
    std::istringstream in(out);
    std::string line;
    while (std::getline(in, line)) {
        ProbePacket p;
        std::istringstream fields(line);
        std::string kv;
        while (std::getline(fields, kv, '|')) {
            size_t eq = kv.find('=');
            if (eq == std::string::npos) continue;
            std::string k = kv.substr(0, eq), val = kv.substr(eq + 1);
            if (k == "codec_type") p.type = val;
            else if (k == "pts") p.pts = val == "N/A" ? -1 : std::stoll(val);
            else if (k == "dts") p.dts = val == "N/A" ? -1 : std::stoll(val);
            else if (k == "size") p.size = std::stoi(val);
        }
        p.stream = p.type == "video" ? 0 : 1;
        if (!p.type.empty()) list.push_back(p);
    }
    return list;
}

std::string probeMismatch(const std::string& path, const SystemStream& s, int audioShortening) {
    const std::vector<ProbePacket> probe = probePackets(path);
    if (probe.size() != s.packets.size()) {
        return "ffprobe lists " + std::to_string(probe.size()) + " packets, the stream has " +
               std::to_string(s.packets.size());
    }
    for (size_t k = 0; k < probe.size(); ++k) {
        const Packet& mine = s.packets[k];
        const std::string at = " of packet " + std::to_string(k) + " at " + std::to_string(mine.offset);
        if (probe[k].stream != (mine.streamId == 0xE0 ? 0 : 1)) return "stream" + at;
        if (probe[k].size != mine.payloadBytes) {
            return "size " + std::to_string(probe[k].size) + " != " + std::to_string(mine.payloadBytes) + at;
        }
        if (probe[k].pts != (mine.hasPts ? static_cast<long long>(mine.pts) : -1)) {
            return "pts " + std::to_string(probe[k].pts) + at;
        }
        const int full = mine.streamId == 0xE0 ? 2294 : 2299 - audioShortening;
        bool followed = false;
        for (size_t j = k + 1; j < s.packets.size() && !followed; ++j) followed = s.packets[j].streamId == mine.streamId;
        if (followed && mine.payloadBytes != full) return "short payload" + at;
    }
    return "";
}

std::string vcdRoundTrip(const std::string& path) {
    const size_t slash = path.rfind('/');
    const std::string folder = slash == std::string::npos ? "." : path.substr(0, slash);
    const std::string name = path.substr(slash + 1);
    const std::string work = folder + "/vcdx";
    std::string log;
    const std::string cmd = "mkdir -p " + sh(work) + " && cd " + sh(work) + " && vcdxgen -o vcd.xml " +
                            sh("../" + name) + " && vcdxbuild -c x.cue -b x.bin vcd.xml && vcdxrip -b x.bin 2>&1";
    if (kvtest::runCommand(cmd, &log) != 0) return "the Video CD tools failed: " + log;
    const Bytes file = readBytes(path);
    const SystemStream s = parseSystemStream(file);
    if (!s.error.empty()) return s.error;
    Bytes sectors;
    for (const Pack& p : s.packs) {
        sectors.insert(sectors.end(), file.begin() + static_cast<long>(p.offset),
                       file.begin() + static_cast<long>(p.offset + p.bytes));
        if (p.bytes < 2324) sectors.resize(sectors.size() + (2324 - p.bytes), 0);
    }
    const Bytes ripped = readBytes(work + "/avseq01.mpg");
    if (ripped != sectors) {
        return "the ripped file differs (" + std::to_string(ripped.size()) + " bytes, " +
               std::to_string(sectors.size()) + " expected)";
    }
    return "";
}

uint32_t crc32Mpeg(const uint8_t* data, size_t n) {
    uint32_t crc = 0xFFFFFFFFu;
    for (size_t i = 0; i < n; ++i) {
        crc ^= static_cast<uint32_t>(data[i]) << 24;
        for (int b = 0; b < 8; ++b) crc = (crc & 0x80000000u) ? (crc << 1) ^ 0x04C11DB7u : crc << 1;
    }
    return crc;
}


std::string stampsProblem(const std::vector<ProbePacket>& packets) {
    long long lastV = -1, lastA = -1, firstV = -1, firstA = -1;
    for (size_t i = 0; i < packets.size(); ++i) {
        const ProbePacket& p = packets[i];
        if (p.stream == 0 && p.dts >= 0) {
            if (p.dts <= lastV) return "video DTS " + std::to_string(p.dts) + " at packet " + std::to_string(i) + " does not rise";
            lastV = p.dts;
            if (firstV < 0) firstV = p.pts;
        }
        if (p.stream == 1 && p.pts >= 0) {
            if (p.pts <= lastA) return "audio PTS " + std::to_string(p.pts) + " at packet " + std::to_string(i) + " does not rise";
            lastA = p.pts;
            if (firstA < 0) firstA = p.pts;
        }
    }
    if (firstV < 0) return "no video stamp";
    if (firstA < 0) return "no audio stamp";
    if (std::llabs(firstA - firstV) >= 90000 / 5)
        return "audio starts " + std::to_string(firstA - firstV) + " ticks from the first picture";
    return "";
}

}  // namespace muxtest
