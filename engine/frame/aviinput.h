// The AVI input (interface module 6): walks the RIFF structure of one
// uncompressed AVI file up to its first frame chunk, learns the frame size and
// pixel depth from the stream headers and turns frame chunks into YUV 4:2:2
// pages, starting again at the first frame when the file has fewer frames
// than the run needs.
#pragma once
#include <cstdint>

#include "frame/image.h"

// The records of the headers, as the file holds them (little-endian).
struct AviMainHeader {
    uint32_t micro_sec_per_frame;
    uint32_t max_bytes_per_sec;
    uint32_t padding_granularity;
    uint32_t flags;
    uint32_t total_frames;
    uint32_t initial_frames;
    uint32_t streams;
    uint32_t suggested_buffer_size;
    uint32_t width;
    uint32_t height;
    uint32_t reserved[4];
};
static_assert(sizeof(AviMainHeader) == 56);

struct AviStreamHeader {
    char type[4];
    char handler[4];
    uint32_t flags;
    uint16_t priority;
    uint16_t language;
    uint32_t initial_frames;
    uint32_t scale;
    uint32_t rate;
    uint32_t start;
    uint32_t length;
    uint32_t suggested_buffer_size;
    uint32_t quality;
    uint32_t sample_size;
    int16_t frame[4];
};
static_assert(sizeof(AviStreamHeader) == 56);

struct AviBitmapInfo {
    uint32_t size;
    int32_t width;
    int32_t height;
    uint16_t planes;
    uint16_t bit_count;
    uint32_t compression;
    uint32_t size_image;
    int32_t x_pels_per_meter;
    int32_t y_pels_per_meter;
    uint32_t colors_used;
    uint32_t colors_important;
};
static_assert(sizeof(AviBitmapInfo) == 40);

struct AviWaveFormat {
    uint16_t format_tag;
    uint16_t channels;
    uint32_t samples_per_sec;
    uint32_t avg_bytes_per_sec;
    uint16_t block_align;
    uint16_t bits_per_sample;
};
static_assert(sizeof(AviWaveFormat) == 12 + 4);

// Positions the file at the first frame chunk's header; 0 or -3 (-11 for
// the stream-list and record-list faults).
int searchFirstAviFrame(int file);
// Reads the contents of one LIST of the given type, bytes long after its type.
int readListChunk(int file, const char* listType, uint32_t bytes);

int getAviHeader(int file, uint32_t size);
int getVideoStreamHeader(int file, uint32_t size);
int getAudioStreamHeader(int file, uint32_t size);
int getVideoStreamFormat(int file, uint32_t size);
int getAudioStreamFormat(int file, uint32_t size);

int initReadAviVideo(int width, int height, int bitCount);
void freeReadAviVideo();
// Reads a frame chunk's size bytes from the file's position and converts it
// into the reader's own Y, U, V images (returned through y, u, v).
int readAviVideo(int file, uint32_t size, Image** y, Image** u, Image** v);
// The main header's total frame count (the loop period).
int getAviFrameCount();
// Frame chunks the walk found (at most the main header's count).
int getAviFramesFound();
// Frames of one pass: the main header's count, or the frames found when the
// "movi" list ends before that count.
int getAviLoopPeriod();
// Reads frame `frame` (counted from the first frame chunk) and fits it into
// the page planes.
int readAviPicture(int file, int frame, Image* y, Image* u, Image* v);

// Finds every frame chunk of the "movi" list from the current position (the
// first frame chunk's header), up to the loop period.
int indexAviFrames(int file);

// Stage 'I' of interface module 6 and its parts.
void inputAviThread(void* argument);
int inputAviInit(void* context);
int inputAviExec(void* context);
void inputAviCleanup(void* context);
// Closes the file and forgets the headers (the stage's clean-up).
void closeAviInput();
