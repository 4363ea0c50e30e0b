// The audio coder stage 'E' of the pipeline.
#pragma once
#include <cstdint>

// The stage thread: set-up, step, clean-up with the pipeline's messages.
void audioEncoderThread(void* argument);
// Set-up over the live configuration: buffers, encode_init, xform_init.
int audioEncoderInit();
// Encodes every audio frame of the run; 1 when done or a ring was aborted, -6
// when a page cannot be attached, or a detach failure.
int audioEncoderExec();
// The next PCM frame page and the next stream page: 0, 1 (a ring was
// aborted) or -6.
int audioEncoderAttach(int16_t** pcm, uint8_t** page);
// Hands on the PCM page, then the stream page.
int audioEncoderDetach();
