// The configuration check refuses input pictures too small for the motion
// search's pyramid, with its own message.
#include <gtest/gtest.h>

#include <cstring>

#include "analysis_util.h"
#include "frame/config.h"

using namespace atest;

TEST(PictureSize, InputsUnder64PelsAreRefused) {
    kvtest::TempDir dir;
    const char* text =
        "ERROR in checkConfig: Picture too small: picture_width and picture_height times downsampling must be at "
        "least 64 pels.";
    // The limit applies to the size after multiplying by ds: 32x32 with ds 2 is 64x64 and passes,
    // while 16x64 with ds 2 is only 32 wide and is refused.
    struct Case {
        int w, h, ds;
        bool refused;
    } cases[] = {{48, 64, 1, true}, {64, 48, 1, true}, {64, 64, 1, false}, {32, 32, 2, false},
                 {16, 64, 2, true}, {32, 16, 2, true}, {352, 288, 1, false}};
    for (const Case& c : cases) {
        EngineConfig cfg;
        setDefaultConfig(&cfg, 1);
        const std::string out = dir.file("out.mpg");
        std::strcpy(cfg.system_output_file, out.c_str());
        cfg.picture_width = c.w;
        cfg.picture_height = c.h;
        cfg.downsampling = c.ds;
        Output capture;
        const int r = checkConfig(&cfg);
        const std::string msgs = capture.text();
        // An accepted size only has to be free of this message. Its return value is not checked; a
        // refused one must return -2.
        EXPECT_EQ(msgs.find(text) != std::string::npos, c.refused) << c.w << "x" << c.h << " " << msgs;
        if (c.refused) {
            EXPECT_EQ(r, -2);
        }
    }
}
