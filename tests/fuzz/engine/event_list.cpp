// The timecode event file: read, checked, and planned when the plan is
// small enough to build in a moment (the size bound itself is the check's).
// The input's length picks the picture rate and drop-frame counting, a
// first byte above 127 the cinema conversion.
#include "VelaMpeg.h"
#include "frame/config.h"
#include "frame/timecode.h"
#include "fuzz_target.h"

KV_FUZZ_TARGET(event_list) {
    kvfuzz::enterScratchDir();  // QMATRIX lines name files there
    static const bool matrix = [] {
        const std::string text = "INTRA_DEFAULT NONINTRA_DEFAULT\n";
        kvfuzz::writeScratch("matrix.txt", reinterpret_cast<const uint8_t*>(text.data()), text.size());
        return true;
    }();
    (void)matrix;
    EngineConfig c;
    setDefaultConfig(&c, 1);
    c.frame_rate_code = 1 + static_cast<int>(size % 8);
    c.drop_frame_flag = static_cast<int>((size / 8) & 1);
    if (size > 0 && data[0] >= 0x80) c.grab_mode = 5;
    const std::string name = kvfuzz::writeScratch("events.txt", data, size);
    EventList list;
    if (readEventList(name.c_str(), c, &list) != VELA_OK) return 0;
    EventSummary summary;
    const int checked = checkEventList(list.events, list.count, c, &summary);
    freeEventList(&list);
    if (checked == VELA_OK && summary.pictures <= 20000) {
        if (readTimecodeFile(name.c_str(), c) >= 0) deleteTimecodeBuffer();
    }
    return 0;
}
