// Coding-time block matching: picture-to-picture vectors of the hierarchical
// search turned into full-pel (and, with reference planes, half-pel)
// vectors of one picture against a reference d pictures away.
#pragma once
#include <cstddef>
#include <cstdint>

#include "frame/image.h"

// One direction's search.
struct MatchJob {
    const Image* current;
    const Image* reference;
    const Image* planes;       // half-pel planes of the reference; null in full-pel mode
    Vector* const* ccir;       // the picture's entry among the CCIR vector page pointers
    Vector* out;               // result field (block-major, v vectors a block)
    int distance;
    int first;
    int blocks;
    int status;
};

// Forward search (forward d != 0), then backward (backward d != 0); the
// first non-zero status.
int solomatch(const Image* past, const Image* pastPlanes, const Image* current, const Image* future,
              const Image* futurePlanes, Vector* const* ccir, Vector* backwardOut, Vector* forwardOut,
              int forwardDistance, int backwardDistance);
void solomatch_forward(MatchJob* job);
void solomatch_backward(MatchJob* job);

// The scratch fields of one direction's search, kept from picture to
// picture by a caller that searches many (free with freeMatchWorkspace).
struct MatchWorkspace {
    Vector* combined = nullptr;  // candidates over the distance, input resolution
    size_t combinedCapacity = 0;
    Vector* coded = nullptr;  // candidates at coding resolution (downsampling 2)
    size_t codedCapacity = 0;
    Vector* lists = nullptr;  // per macroblock row: the sorting list of ccir2sifVector
    size_t listsCapacity = 0;
    Vector* selected = nullptr;
    size_t selectedCapacity = 0;
    Vector* full = nullptr;  // full-pel results before the half-pel search
    size_t fullCapacity = 0;
    Image* radii = nullptr;
    // Set by prepareMatch for the job.
    const Vector* source = nullptr;   // the single page searched, or null: combined
    Vector* const* fields = nullptr;  // the pages combined
    int factor = 0;
    int listLength = 0;
    int rMin = 0, rMax = 0;
    bool backward = false;
    bool downsampled = false;
};
// Checks a job and sizes the workspace for it; 0, -7 or -11 (also in
// job->status), each failure reported once.
int prepareMatch(MatchJob* job, bool backward, MatchWorkspace* ws);
// The prepared job's search of blocks [first, first + blocks): whole
// macroblock rows, independent of every other row.
void runMatchBlocks(const MatchJob& job, MatchWorkspace* ws, int first, int blocks);
// Job a (and b, when given, over the same blocks) by macroblock rows on the
// helper threads; the result does not depend on how the rows are shared.
void runMatchRows(const MatchJob& a, MatchWorkspace* wa, const MatchJob* b, MatchWorkspace* wb);
// How many ranges a picture of `rows` macroblock rows is cut into.
int matchParts(int rows);
void freeMatchWorkspace(MatchWorkspace* ws);

// Candidate field over a distance: one candidate per field, scaled by factor.
// *out receives a new field (free with safeFree); 0 or -7.
int combine_vectors(Vector* const* fields, int factor, int count, Vector** out, int first, int blocks);
void scaleVectorField(const Vector* in, int factor, Vector* out, int first, int blocks);
void appendVectorCandidates(const Vector* a, const Vector* b, Vector* out, int first, int blocks);
// Input-resolution candidates to coding resolution (downsampling 2); 0, -7, -11.
int ccir2sifVector(const Vector* in, Vector** out, const Image* current, const Image* reference, int candidates,
                   int first, int blocks);
// At most two distinct candidates per block; 0, -7, -11.
int selectVector(const Vector* in, Vector** out, int first, int blocks);
// Search radius per block into radii (one byte a block); may merge a block's
// candidates into their centre.
void searchAreaMask(Vector* candidates, Image* radii, int rMin, int rMax, int lengthMin, int lengthMax, int first,
                    int blocks);
// Full-pel search around the candidates; 0 or -11.
int bm_searchmask(const Image* current, const Image* reference, const Vector* candidates, Vector* out,
                  const Image* radii, int first, int blocks);
