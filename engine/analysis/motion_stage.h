// Stage 'P': coding-time motion vectors (forward, backward and the joint
// pair of B pictures) at coding resolution and the macroblock statistics
// of every picture, over a window of the past reference, the B pictures
// and the future reference.
#pragma once

void postThread(void* argument);
int postInit();
// Creates the two half-pel plane images and the slot arrays; 0 or -7.
int postExec(int slots, int width, int planeHeight);
// The whole plan; 1 when done or a ring was aborted, else a negative code.
int postRun();
void postFree();
