// Filter mask and scene-cut detection: scene cuts from the matching costs of
// the picture-to-picture search (the next reference becomes an intra
// picture), and for adaptively filtered pictures one strength class per 4x4
// block of input luma from how fast each region moves, smoothed over time by
// following the moving regions from picture to picture.
#pragma once
#include <cstdint>

#include "frame/image.h"
#include "frame/timecode.h"

// First-byte markers of the filter mask.
constexpr uint8_t kMaskSceneCut = 255;
constexpr uint8_t kMaskNotAdaptive = 254;

struct PictureBorders {
    int left, right, top, bottom;  // uniform border widths in pixels
};

// field: the picture's CCIR vectors, null for the first picture; record: the
// picture's plan record (inside the attached plan). 0, -7 or -11.
int filtermask(const Image* inputY, const Vector* field, Image* mask, FciRecord* record);
int detectSceneCut(const Vector* field);
// Rewrites the attached plan at a cut in the picture of record.
void adjustGopAtSceneCut(FciRecord* record);
// The same on a plan in plain memory: record index of the cut picture.
void adjustPlanAtSceneCut(FciRecord* plan, int count, int index);
void resetMaskTracking();
int cluster(const Vector* field, Vector* clustered);
int buildVectorHistogram(Vector* list, int n);
void assignClusters(Vector* clustered, int n, const Vector* clusters, int k);
// Merges regions of fewer than 6 blocks into their most similar neighbour.
// 0, or -7 when its lists cannot be made.
int mv_spatial(Vector* clustered);
double vectorDistance(const Vector& a, const Vector& b);
Image* vector2mask(const Vector* clustered, int offset);
void detectPictureBorders(const Image* inputY, PictureBorders* borders);
void fillMaskBorders(Image* classImage, const PictureBorders& borders);
void upsampleMask(const Image* classImage, Image* mask);
void freeFilterMask();
// The scene-cut sum of the last picture tested (kept for the library's life).
int32_t previousCostSum();
void setPreviousCostSum(int32_t sum);
