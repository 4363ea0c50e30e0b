// Stage 'P': coding-time motion vectors (forward, backward and the joint
// pair of B pictures) at coding resolution and the macroblock statistics
// of every picture, over a window of the past reference, the B pictures
// and the future reference.
#pragma once
#include "analysis/blockmatch.h"
#include "frame/image.h"

void postThread(void* argument);
int postInit();
// Creates the two half-pel plane images and the slot arrays; 0 or -7.
int postExec(int slots, int width, int planeHeight);
// The whole plan; 1 when done or a ring was aborted, else a negative code.
int postRun();
void postFree();

// One picture's work: the searches of the distances that are not 0, the
// joint pair (when both are searched and joint fields are given: copied,
// then refined when refineJoint), the statistics into activity. Macroblock
// rows run on the helper threads; the workspaces are kept between pictures.
struct PictureMotion {
    const Image* past;
    const Image* pastPlanes;  // half-pel planes, or null: full-pel vectors
    const Image* current;
    const Image* future;
    const Image* futurePlanes;
    Vector* const* ccir;  // the picture's entry among the CCIR vector pages
    Vector* forward;
    Vector* backward;
    Vector* jointForward;
    Vector* jointBackward;
    int forwardDistance;
    int backwardDistance;
    bool refineJoint;
    bool mpeg2;
    Image* activity;
};
int searchPicture(const PictureMotion& job, MatchWorkspace* forwardWork, MatchWorkspace* backwardWork);
