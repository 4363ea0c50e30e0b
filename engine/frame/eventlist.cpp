// The timecode event list: the event file reader, the caller's stored list
// and the check that every plan starts from.
#include <climits>
#include <cstdlib>
#include <cstring>

#include "frame/file.h"
#include "frame/log.h"
#include "frame/timecode.h"

namespace {

const char* const kEventNames[8] = {"UNKNOWN", "START", "END", "ENTRY", "QMATRIX", "INTRA", "PAUSE", "FILTER"};

const char* eventName(int type) { return (type >= 0 && type <= 7) ? kEventNames[type] : kEventNames[0]; }

// The plan holds every picture of the run in memory before the first is
// coded: 24 hours at 60 pictures per second, far beyond any film, keeps it
// to a few hundred megabytes.
constexpr int64_t kMaxPlanPictures = int64_t{24} * 3600 * 60;

bool isDelimiter(char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n'; }

// The next token of a line: skips delimiters, cuts the token with a NUL and
// returns it (null when none); *rest points behind the delimiter that ended it.
char* nextToken(char* p, char** rest) {
    while (*p != '\0' && isDelimiter(*p)) ++p;
    if (*p == '\0') {
        *rest = p;
        return nullptr;
    }
    char* token = p;
    while (*p != '\0' && !isDelimiter(*p)) ++p;
    if (*p != '\0') *p++ = '\0';
    *rest = p;
    return token;
}

int keywordType(const char* word) {
    static const char* const words[7] = {"start", "end", "entry", "qmatrix", "intra", "pause", "filter"};
    char lower[16];
    size_t n = std::strlen(word);
    if (n >= sizeof lower) return 0;
    for (size_t i = 0; i <= n; ++i) {
        char c = word[i];
        lower[i] = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
    }
    for (int t = 0; t < 7; ++t) {
        if (std::strcmp(lower, words[t]) == 0) return t + 1;
    }
    return 0;
}

// The caller's list between VelaMpegSetTimecode and the run that plans it.
struct StoredEvents {
    EventList list;
};
StoredEvents g_stored;

}  // namespace

void freeEventList(EventList* list) {
    if (list == nullptr) return;
    for (int i = 0; i < list->count; ++i) std::free(list->events[i].qmatrix_name);
    std::free(list->events);
    list->events = nullptr;
    list->count = 0;
    list->capacity = 0;
}

int appendEvent(EventList* list, const TimecodeEvent& event) {
    if (list->count == list->capacity) {
        int grown = list->capacity + 10;
        void* p = std::realloc(list->events, sizeof(TimecodeEvent) * static_cast<size_t>(grown));
        if (p == nullptr) {
            errorMessage("reallocEventList", "Could not allocate memory for %d timecode events.", grown);
            return VELA_INVALID_ARGUMENT;
        }
        list->events = static_cast<TimecodeEvent*>(p);
        list->capacity = grown;
    }
    TimecodeEvent copy = event;
    if (event.qmatrix_name != nullptr) {
        copy.qmatrix_name = strdup(event.qmatrix_name);
        if (copy.qmatrix_name == nullptr) {
            errorMessage("readEventList", "Could not duplicate buffer for quantizer matrix filename.");
            return VELA_INVALID_ARGUMENT;
        }
    }
    list->events[list->count++] = copy;
    return VELA_OK;
}

int readEventList(const char* name, const EngineConfig& cfg, EventList* list) {
    freeEventList(list);
    const char* me = "readEventList";
    int fh = openFile(name, kFileRead);
    if (fh == kInvalidFile) {
        errorMessage(me, "Could not open timecode file \"%s\".", name);
        return VELA_FILE_IO;
    }
    int result = VELA_OK;
    char line[272];
    for (int lineNo = 1; result == VELA_OK; ++lineNo) {
        int got = readLine(fh, line);
        if (got == 0) break;
        if (got < 0) {
            errorMessage(me, "Could not read timecode file \"%s\".", name);
            result = VELA_FILE_IO;
            break;
        }
        char* rest = nullptr;
        char* code = nextToken(line, &rest);
        if (code == nullptr || code[0] == '#') continue;
        char* word = nextToken(rest, &rest);
        // The parameter: the rest of the line up to a tab, CR or LF, its
        // leading blanks left out.
        while (*rest == ' ') ++rest;
        char* param = rest;
        param[std::strcspn(param, "\t\r\n")] = '\0';

        TimecodeEvent ev{};
        ev.frame = tc_num(code, cfg.frame_rate_code, cfg.drop_frame_flag);
        if (ev.frame < 0) {
            errorMessage(me, "Invalid timecode \"%s\" in line %d of timecode file \"%s\".", code, lineNo, name);
            result = VELA_INVALID_VALUE;
            break;
        }
        if (word == nullptr) {
            errorMessage(me, "Missing keyword in line %d of timecode file \"%s\".", lineNo, name);
            result = VELA_INVALID_VALUE;
            break;
        }
        ev.type = keywordType(word);
        if (ev.type == 0) {
            errorMessage(me, "Invalid keyword \"%s\" in line %d of timecode file \"%s\".", word, lineNo, name);
            result = VELA_INVALID_VALUE;
            break;
        }
        if ((ev.type == VELA_EVENT_QMATRIX || ev.type == VELA_EVENT_FILTER) && param[0] == '\0') {
            errorMessage(me, "Missing parameter in line %d of timecode file \"%s\".", lineNo, name);
            result = VELA_INVALID_VALUE;
            break;
        }
        if (ev.type == VELA_EVENT_QMATRIX) {
            int qh = openFile(param, kFileRead);
            if (qh == kInvalidFile) {
                errorMessage(me, "Could not open quantizer matrix file \"%s\" in line %d of timecode file \"%s\".",
                             param, lineNo, name);
                result = VELA_INVALID_VALUE;
                break;
            }
            closeFile(qh);
            ev.qmatrix_name = param;
        } else if (ev.type == VELA_EVENT_FILTER) {
            char mode = param[0];
            if (mode == 'A' || mode == 'a') {
                ev.filter_adaptive = 1;
            } else if (mode == 'F' || mode == 'f') {
                ev.filter_adaptive = 0;
            } else {
                errorMessage(me, "Invalid filter mode \"%c\" in line %d of timecode file \"%s\".", mode, lineNo,
                             name);
                result = VELA_INVALID_VALUE;
                break;
            }
            char offset = param[1];
            if (offset < '0' || offset > '5') {
                // A missing offset shows as a blank, not as an end of the text.
                errorMessage(me, "Invalid filter offset \"%c\" in line %d of timecode file \"%s\".",
                             offset == '\0' ? ' ' : offset, lineNo, name);
                result = VELA_INVALID_VALUE;
                break;
            }
            ev.filter_offset = offset - '0';
        }
        result = appendEvent(list, ev);
    }
    closeFile(fh);
    if (result != VELA_OK) freeEventList(list);
    return result;
}

int checkEventList(TimecodeEvent* events, int n, const EngineConfig& cfg, EventSummary* summary) {
    const char* me = "checkEventList";
    const int M = cfg.gop_m;
    EventSummary s;
    bool active = false;
    int startIndex = -1;
    int64_t mark = INT_MIN;
    char tc[12];
    auto timecode = [&](int frame) {
        formatTimecode(frame, tc, cfg.frame_rate_code, cfg.drop_frame_flag);
        return tc;
    };
    for (int i = 0; i < n; ++i) {
        TimecodeEvent& ev = events[i];
        const int64_t f = ev.frame;
        if (ev.type == VELA_EVENT_START) {
            if (active) {
                errorMessage(me, "Invalid START at timecode %s inside active sequence.", timecode(ev.frame));
                return VELA_INVALID_VALUE;
            }
            active = true;
            startIndex = i;
            ev.sequence_length = 0;
            mark = f;
            continue;
        }
        if (f < mark) {
            errorMessage(me, "Timecodes not in acending order.");
            return VELA_INVALID_VALUE;
        }
        if (ev.type < VELA_EVENT_START || ev.type > VELA_EVENT_FILTER) {
            errorMessage(me, "Invalid %s at timecode %s.", eventName(ev.type), timecode(ev.frame));
            return VELA_INVALID_VALUE;
        }
        if (!active) {
            errorMessage(me, "Invalid %s at timecode %s outside active sequence.", eventName(ev.type),
                         timecode(ev.frame));
            return VELA_INVALID_VALUE;
        }
        switch (ev.type) {
        case VELA_EVENT_END: {
            if (f < mark + M + 1) {
                errorMessage(me, "Invalid END at timecode %s too near after previous START, ENTRY or QMATRIX.",
                             timecode(ev.frame));
                return VELA_INVALID_VALUE;
            }
            TimecodeEvent& start = events[startIndex];
            int64_t length = f - start.frame;
            if (static_cast<int64_t>(s.pictures) + length > kMaxPlanPictures) {
                errorMessage(me,
                             "Too many pictures in the timecode list: more than %d (24 hours at 60 pictures per "
                             "second).",
                             static_cast<int>(kMaxPlanPictures));
                return VELA_INVALID_VALUE;
            }
            start.sequence_length = static_cast<int32_t>(length);
            s.sequences += 1;
            s.pictures += static_cast<int>(length);
            active = false;
            break;
        }
        case VELA_EVENT_ENTRY:
        case VELA_EVENT_QMATRIX:
            if (f != mark && f < mark + M) {
                errorMessage(me, "Invalid %s at timecode %s too near after previous START, ENTRY or QMATRIX.",
                             eventName(ev.type), timecode(ev.frame));
                return VELA_INVALID_VALUE;
            }
            mark = f;
            if (ev.type == VELA_EVENT_QMATRIX) s.qmatrices += 1;
            break;
        default:
            break;
        }
    }
    if (s.pictures <= 0) {
        errorMessage(me, "No complete sequence (START with its END) in the timecode list.");
        return VELA_INVALID_VALUE;
    }
    if (summary != nullptr) *summary = s;
    return VELA_OK;
}

int storeEventList(const TimecodeEvent* events, int n) {
    if (events == nullptr || n <= 0) return VELA_INVALID_ARGUMENT;
    EventList fresh;
    for (int i = 0; i < n; ++i) {
        TimecodeEvent ev = events[i];
        if (ev.type != VELA_EVENT_QMATRIX) ev.qmatrix_name = nullptr;
        int r = appendEvent(&fresh, ev);
        if (r != VELA_OK) {
            freeEventList(&fresh);
            return r;
        }
    }
    freeEventList(&g_stored.list);
    g_stored.list = fresh;
    return VELA_OK;
}

// The stored list passes to the caller, which then owns it.
EventList takeStoredEventList() {
    EventList l = g_stored.list;
    g_stored.list = EventList{};
    return l;
}
