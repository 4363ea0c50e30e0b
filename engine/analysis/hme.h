// Hierarchical motion estimation between consecutive input pictures: the
// image pyramid (quarter and half resolution) and the three-level search
// that gives one vector per 16x16 block of the input luma.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/image.h"

constexpr uint32_t kNoCost = 0xFFFFFFFFu;

// Pyramid temporaries of the live configuration's input size; 0 or -7.
int hierimages();
void freeHierImages();
int buildPyramidHalfband(const Image* inputY, Image* quarter, Image* half, int grabMode);
int buildPyramidBinomial(const Image* inputY, Image* quarter, Image* half, int grabMode);
// Field pick and subsampling; -2 for the frame grab modes 1, 4, 5.
int hierimagesNoFilter(const Image* inputY, Image* quarter, Image* half, int grabMode);
// 2:1 half-band decimation of src into dst's size, along rows (horizontal)
// or columns.
void decimateHalfband(const Image* src, Image* dst, int horizontal);

// Search grids for an input of w by h; 0 or -7.
int initHME(int w, int h);
void freeHME();
void setHmeBounds(int width, int height);
// One picture's search against its predecessor into out (w/16 by h/16
// vectors in raster order); 0 or -11.
int hiervectors_sub(const Image* curQuarter, const Image* curHalf, const Image* curY, const Image* prevQuarter,
                    const Image* prevHalf, const Image* prevY, Vector* out);

void hmeCoarseSearch(const Image* current, const Image* previous, int x, int y, Vector* out);
uint32_t hmeCandidateSearchHalf(const Image* current, const Image* previous, int height, int width, int x, int y,
                                const Vector* inherited, Vector* out, int blocksAcross, int blocksDown, int bx,
                                int by, int level);
uint32_t hmeRefineHalf(const Image* current, const Image* previous, int height, int width, int x, int y,
                       const Vector* centre, Vector* out, int radius, int level);
uint32_t hmeCandidateSearchFull(const Image* current, const Image* previous, int height, int width, int x, int y,
                                const Vector* inherited, Vector* out, int blocksAcross, int blocksDown, int bx,
                                int by, int level);

// Vector fields: element 0 the header, vectors from element 1.
VectorFieldHeader fieldHeader(const Vector* field);
inline int fieldAcross(const Vector* f) { return fieldHeader(f).blocks_across; }
inline int fieldDown(const Vector* f) { return fieldHeader(f).blocks_down; }
inline int fieldPerBlock(const Vector* f) { return static_cast<int>(fieldHeader(f).count_and_per_block & 0xFFFF); }
// The vectors a field holds after its header: blocks times vectors per block.
size_t vectorElements(const Vector* field);
// Sets every vector behind the header to zero with cost 0 (a page for which
// no search ran).
void clearVectorElements(Vector* field);
