// Bit rates and sampling frequencies of MPEG-1 audio (ISO/IEC 11172-3), shared by
// the audio coder and the ring sizing of a run.
#pragma once

// Bit rate in kbit/s by layer (row 0, 1, 2 for Layers I, II, III) and
// bitrate_index 1..14; index 0 (free format) is 0.
inline constexpr int kAudioBitrateKbps[3][15] = {
    {0, 32, 64, 96, 128, 160, 192, 224, 256, 288, 320, 352, 384, 416, 448},
    {0, 32, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320, 384},
    {0, 32, 40, 48, 56, 64, 80, 96, 112, 128, 160, 192, 224, 256, 320},
};

// Sampling frequency in Hz by sampling_frequency index 0..2.
inline constexpr int kAudioSamplingHz[3] = {44100, 48000, 32000};
