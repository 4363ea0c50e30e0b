// The seams between the picture coders, the header writers and the rate
// control: the rate control's bit writer bound to the stream page writer,
// and the header bit account drawn from the working encoder status.
#pragma once

#include "video/headers.h"
#include "video/rate_control.h"

// Binds the rate control to the page writer of bitwriter.h; each picture's
// end advances the time code of gop at pictureRate pictures a second (gop
// may be null: no time code).
void bindVideoRateBitWriter(GopHeaderRecord* gop, int pictureRate);
// The writer record that bindVideoRateBitWriter installs.
const RateBitWriter* videoRateBitWriter();

// What a sequence or GOP header is charged to, as the status stands now
// (take a fresh one for every header: the delivery rate changes per picture
// at variable bit rate).
HeaderBitAccount headerBitAccount(EncoderStatus* status);
