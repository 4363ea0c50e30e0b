// Stage 'A': input pictures (4:2:2 at input resolution) to coding pictures
// (4:2:0 at coding resolution) with the picture-to-picture vectors, the
// filter mask, scene cuts and the temporal noise filter on the way.
#pragma once
#include <cstdint>

#include "frame/image.h"

void preprocThread(void* argument);
int preprocInit();
// Creates the pyramid images and the filter mask for an input of width by height; 0 or -7.
int preprocExec(int width, int height);
// The whole run; 1 when done or a ring was aborted, else a negative code.
int preprocRun();
void preprocFree();
