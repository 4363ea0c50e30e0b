// Helpers of the multiplexer tests: elementary streams made with ffmpeg and
// twolame or written by hand, cut into GOP and frame pages, a driver that
// calls a multiplexer in the output stage's order, a system / program stream
// parser and an STD buffer checker of its own.
#pragma once
#include <cstdint>
#include <string>
#include <vector>

#include "support/testutil.h"

namespace muxtest {

using Bytes = std::vector<uint8_t>;

Bytes readBytes(const std::string& path);
void writeBytes(const std::string& path, const Bytes& b);

// ---- fixtures from real material ----
struct VideoSpec {
    std::string codec = "mpeg1video";  // or mpeg2video
    int width = 352, height = 240;
    std::string rate = "30000/1001";
    int kbps = 1150;
    int vbvBytes = 40960;
    double seconds = 3.0;
    bool interlaced = false;  // mpeg2video only
    bool constantRate = true;  // CBR with real vbv_delay values
};
// Codes a few seconds of the street footage; the elementary stream without a
// trailing sequence end code (the multiplexer appends its own).
Bytes makeVideo(const kvtest::TempDir& dir, const VideoSpec& spec);
// Layer II frames from a drum loop: kbps, sampling frequency, mono or stereo.
Bytes makeAudio(const kvtest::TempDir& dir, int kbps, int frequency, bool mono, double seconds);

// ---- hand-written streams (the multiplexer reads only headers) ----
struct SynthPicture {
    int tref, type, bytes;  // bytes of the whole picture with its header
};
// Sequence header, then per GOP a group header and its pictures in coding
// order; filler bytes never form a start code.
Bytes synthVideo(int bitRate, int vbvBytes, int rateCode, const std::vector<std::vector<SynthPicture>>& gops,
                 int vbvDelay = 16384);
// Layer II frames with valid headers (padding slots as a real coder places them).
Bytes synthAudio(int kbps, int frequency, int frames);

// ---- pages ----
std::vector<Bytes> cutGops(const Bytes& es);
std::vector<Bytes> cutFrames(const Bytes& es);
Bytes join(const std::vector<Bytes>& pages);

// Calls the multiplexer in the output stage's order; its result code.
// standard 1 (mpeg1Encoder) or 2 (ps_enc).
int multiplex(int standard, const std::vector<Bytes>& gops, const std::vector<Bytes>& frames,
              const std::string& path, int vcd = 0, int nullByte = 0);

// The same on an open file handle (kInvalidFile tries writes that fail).
int multiplexToFile(int standard, const std::vector<Bytes>& gops, const std::vector<Bytes>& frames, int fd,
                    int vcd = 0, int nullByte = 0);

// ---- parser ----
struct Packet {
    size_t packIndex = 0;
    size_t offset = 0;         // of the packet start code in the file
    size_t payloadOffset = 0;  // in the file
    int payloadBytes = 0;
    int streamId = 0;
    int packetLength = 0;
    bool hasPts = false, hasDts = false;
    uint64_t pts = 0, dts = 0;
    int stdScale = -1, stdSize = 0;  // MPEG-1 STD field, -1 when absent
};
struct Pack {
    size_t offset = 0, bytes = 0;
    uint64_t scr = 0;      // 90 kHz base
    int scrExt = 0;        // MPEG-2
    int muxRate = 0;       // units of 50 bytes/s
    bool mpeg2 = false;
};
struct SystemStream {
    std::vector<Pack> packs;
    std::vector<Packet> packets;
    int endCodes = 0;
    bool endCodeLast = false;  // the file's last 4 bytes are 00 00 01 B9
    int systemHeaders = 0, maps = 0;
    std::vector<Bytes> systemHeaderBytes;
    Bytes mapBytes;
    int videoBoundBytes = 0, audioBoundBytes = 0;  // from the system header
    std::string error;
};
SystemStream parseSystemStream(const Bytes& file);
// Payload bytes of one stream id, in order.
Bytes extractStream(const Bytes& file, const SystemStream& s, int streamId);

// ---- STD buffer checker ----
struct StdReport {
    int lateUnits = 0, overflows = 0;
    int videoUnits = 0, audioUnits = 0;
    double maxVideo = 0, maxAudio = 0;  // peak occupancy, bytes
    std::string firstProblem;
};
StdReport checkStd(const Bytes& file, const SystemStream& s);

// Layer II frames at the start of a stream, walked by their headers up to
// the first byte that starts no frame; the count and the bytes they take,
// frames -1 when a frame runs past the end.
struct AudioFrames {
    int frames = 0;
    size_t bytes = 0;
};
AudioFrames walkAudioFrames(const std::string& s);

// ---- tools ----
int ffmpegDecode(const std::string& path, std::string* out = nullptr);
int mpeg2decRead(const std::string& path, std::string* out = nullptr);
std::string mpeg2decMd5(const std::string& path, bool system);
struct ProbePacket {
    int stream = 0;  // 0 video, 1 audio (ffprobe's index by codec type)
    std::string type;
    long long pts = -1, dts = -1;
    int size = 0;
};
std::vector<ProbePacket> probePackets(const std::string& path);
// Empty when the stamps a demultiplexer reads rise in each stream (video
// DTS, audio PTS) and the audio starts within a fifth of a second of the
// first picture shown; else what is wrong.
std::string stampsProblem(const std::vector<ProbePacket>& packets);

// ffprobe's packets (-fflags +nofillin+noparse) against the parsed ones:
// stream, payload size and PTS of each, and every packet that another of
// its stream follows carries a full payload (2294 video bytes, 2299 - H
// audio bytes). The first difference, "" when there is none.
std::string probeMismatch(const std::string& path, const SystemStream& s, int audioShortening);

// The Video CD tools' round trip of the stream at path (vcdxgen, vcdxbuild,
// vcdxrip in a folder beside it): "" when the ripped file is the stream with
// its short sectors filled up to 2324 bytes by zero bytes, else the failure.
std::string vcdRoundTrip(const std::string& path);

uint32_t crc32Mpeg(const uint8_t* data, size_t n);

}  // namespace muxtest
