// Half-pel refinement of coding-time vectors and the joint refinement of
// the forward/backward pair of B-picture macroblocks.
#pragma once
#include <cstdint>

#include "frame/image.h"

// Interpolation planes of a reference (W by H): plane 0 horizontal, 1
// vertical, 2 diagonal, and for interlaced material 3 vertical and 4
// diagonal within the field, plane p at byte offset p * W * H.
void makeHalfPelPlanes(const uint8_t* ref, uint8_t* planes, int width, int height, int progressive);
void halfPelAverageH(const uint8_t* src, uint8_t* dst, int count);
void halfPelAverageV(const uint8_t* src, uint8_t* dst, int stride, int count);
void halfPelAverageHV(const uint8_t* src, uint8_t* dst, int stride, int count);

// Half-pel search around the full-pel results in (block-major, v vectors a
// block: frame, then the four field vectors) into out; 0 or -11.
int bm_searchrange(const Image* current, const Image* reference, const Image* planes, const Vector* in, Vector* out,
                   int first, int blocks);
// bm_searchrange's checks (each failure reported) and its per-block work.
bool halfPelSearchFits(const Image* current, const Image* reference, const Image* planes, const Vector* in,
                       const Vector* out, int first, int blocks);
void halfPelSearchBlocks(const Image* current, const Image* reference, const Image* planes, const Vector* in,
                         Vector* out, int first, int blocks);
// One macroblock at pixel (x, y): frame vector around centre (half-pels).
uint32_t halfPelSearchFrame(const Image* current, const Image* reference, const Image* planes, int x, int y,
                            Vector centre, Vector* out);
// One field vector: current field parity, reference field parity.
uint32_t halfPelSearchField(const Image* current, const Image* reference, const Image* planes, int x, int y,
                            int currentParity, int referenceParity, Vector centre, Vector* out);

// Element stride from one macroblock's frame vector to the next (1 or 5).
void setVectorStride(int stride);
// Joint refinement of every macroblock's frame-vector pair in place. The
// fields include their header element.
void jointmatch(const uint8_t* pastY, const uint8_t* pastPlanes, const uint8_t* futureY, const uint8_t* futurePlanes,
                const uint8_t* currentY, Vector* jointForward, Vector* jointBackward, int width, int height,
                int isMpeg2);
// The same for blocks [first, first + blocks); blocks are independent.
void jointmatchBlocks(const uint8_t* pastY, const uint8_t* pastPlanes, const uint8_t* futureY,
                      const uint8_t* futurePlanes, const uint8_t* currentY, Vector* jointForward,
                      Vector* jointBackward, int width, int height, int isMpeg2Stream, int first, int blocks);
