// The timecode buffer: one shared segment with the sequence list, the coding
// plan and the quantiser-matrix names of a run, and the run's plan builders.
#include <algorithm>
#include <cstring>

#include "frame/ipc.h"
#include "frame/log.h"
#include "frame/timecode.h"

namespace {

struct TimecodeBufferState {
    TimecodeBufferHeader* header = nullptr;
    int id = -1;
};
TimecodeBufferState g_tc;

constexpr int kCreateNew = IPC_CREAT | IPC_EXCL | 0644;

int64_t roundUp8(int64_t v) { return (v + 7) & ~int64_t{7}; }

uint8_t* regionBytes() { return reinterpret_cast<uint8_t*>(g_tc.header); }

// Builds the region, its sequence list and its plan from checked events.
int planRegion(TimecodeEvent* events, int n, const EventSummary& summary, const EngineConfig& cfg) {
    const int pictures = planPictureCount(events, n, cfg);
    if (pictures < 0) return pictures;
    if (pictures == 0) {
        errorMessage("checkEventList", "No complete sequence (START with its END) in the timecode list.");
        return VELA_INVALID_VALUE;
    }
    int id = createTimecodeBuffer(summary.sequences, pictures, summary.qmatrices);
    if (id < 0) return id;
    fillSequenceList(events, n);
    int r = buildFciList(events, n, cfg);
    if (r != VELA_OK) {
        deleteTimecodeBuffer();
        return r;
    }
    return id;
}

}  // namespace

TimecodeLayout timecodeLayout(int sequences, int pictures, int qmatrices) {
    TimecodeLayout l{};
    TimecodeBufferHeader& h = l.header;
    const int64_t seqSize = int64_t{sequences} * sizeof(SequenceEntry);
    const int64_t fciSize = roundUp8(int64_t{pictures} * sizeof(FciRecord));
    const int64_t slots = int64_t{qmatrices} + 1;
    const int64_t nameSize = roundUp8(slots * kNameSlotSize);
    h.sequence_count = sequences;
    h.sequence_list_size = static_cast<int32_t>(seqSize);
    h.sequence_list_offset = static_cast<int32_t>(sizeof(TimecodeBufferHeader));
    h.fci_count = pictures;
    h.fci_list_size = static_cast<int32_t>(fciSize);
    h.fci_list_offset = static_cast<int32_t>(h.sequence_list_offset + seqSize);
    h.name_slot_count = static_cast<int32_t>(slots);
    h.name_area_size = static_cast<int32_t>(nameSize);
    h.name_area_offset = static_cast<int32_t>(h.fci_list_offset + fciSize);
    l.total_size = h.name_area_offset + nameSize;
    return l;
}

int createTimecodeBuffer(int sequences, int pictures, int qmatrices) {
    const char* me = "createTimecodeBuffer";
    if (g_tc.header != nullptr) {
        errorMessage(me, "Buffer for timecode information already exists.");
        return VELA_IPC;
    }
    // Counts beyond what the header's 32-bit offsets hold cannot be made.
    const bool fits = sequences >= 0 && pictures >= 0 && qmatrices >= 0 && sequences < (1 << 24) &&
                      pictures < (1 << 26) && qmatrices < (1 << 20);
    TimecodeLayout l = timecodeLayout(fits ? sequences : 0, fits ? pictures : 0, fits ? qmatrices : 0);
    int id = fits ? shmget(IPC_PRIVATE, static_cast<size_t>(l.total_size), kCreateNew) : -1;
    if (id < 0) {
        if (fits) ipcPerror("createTimecodeBuffer: shmget");
        errorMessage(me, "Could not create shared memory buffer for timecode information.");
        return VELA_IPC;
    }
    void* mem = shmat(id, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1) || mem == nullptr) {
        ipcPerror("createTimecodeBuffer: shmat");
        errorMessage(me, "Could not attach shared memory buffer for timecode information.");
        if (shmctl(id, IPC_RMID, nullptr) < 0) ipcPerror("createTimecodeBuffer: shmctl (IPC_RMID)");
        return VELA_IPC;
    }
    std::memset(mem, 0, static_cast<size_t>(l.total_size));
    l.header.region_id = id;
    std::memcpy(mem, &l.header, sizeof l.header);
    g_tc.header = static_cast<TimecodeBufferHeader*>(mem);
    g_tc.id = id;
    return id;
}

void deleteTimecodeBuffer() {
    if (g_tc.header == nullptr) return;
    const int id = g_tc.id;
    g_tc.header = nullptr;
    g_tc.id = -1;
    if (shmctl(id, IPC_RMID, nullptr) < 0) ipcPerror("deleteTimecodeBuffer: shmctl (IPC_RMID)");
}

int setTimecodeBuffer(int id) {
    const char* me = "setTimecodeBuffer";
    if (id == -1) return VELA_OK;
    if (g_tc.header != nullptr) {
        errorMessage(me, "Buffer for timecode information already exists.");
        return VELA_IPC;
    }
    void* mem = shmat(id, nullptr, 0);
    if (mem == reinterpret_cast<void*>(-1) || mem == nullptr) {
        ipcPerror("setTimecodeBuffer: shmat");
        errorMessage(me, "Could not attach shared memory buffer for timecode information.");
        return VELA_IPC;
    }
    int32_t magic;
    std::memcpy(&magic, mem, sizeof magic);
    if (magic != id) {
        errorMessage(me, "Invalid magic number.");
        return VELA_INVALID_ARGUMENT;
    }
    g_tc.header = static_cast<TimecodeBufferHeader*>(mem);
    g_tc.id = id;
    return VELA_OK;
}

SequenceEntry* getSequenceList() {
    if (g_tc.header == nullptr) return nullptr;
    return reinterpret_cast<SequenceEntry*>(regionBytes() + g_tc.header->sequence_list_offset);
}

int getSequenceCount() { return g_tc.header == nullptr ? 0 : g_tc.header->sequence_count; }

FciRecord* getFciList() {
    if (g_tc.header == nullptr) return nullptr;
    return reinterpret_cast<FciRecord*>(regionBytes() + g_tc.header->fci_list_offset);
}

int getFciCount() { return g_tc.header == nullptr ? 0 : g_tc.header->fci_count; }

char* getQmatrixNames() {
    if (g_tc.header == nullptr) return nullptr;
    return reinterpret_cast<char*>(regionBytes() + g_tc.header->name_area_offset);
}

int countGops() { return g_tc.header == nullptr ? 0 : countGopsIn(getFciList(), getFciCount()); }

int getMaxGopLength() { return g_tc.header == nullptr ? 0 : maxGopLengthIn(getFciList(), getFciCount()); }

int codedPictureCount(const EngineConfig& cfg) { return std::min(cfg.total_pictures, getFciCount()); }

int fillSequenceList(const TimecodeEvent* events, int n) {
    if (g_tc.header == nullptr) return VELA_IPC;
    fillSequenceList(events, n, getSequenceList(), getSequenceCount());
    return VELA_OK;
}

int buildFciList(const TimecodeEvent* events, int n, const EngineConfig& cfg) {
    if (g_tc.header == nullptr) return VELA_IPC;
    PlanTarget target{getFciList(), getFciCount(), getQmatrixNames(), g_tc.header->name_slot_count};
    return buildPlan(events, n, cfg, target);
}

int setTimecode(EngineConfig* cfg) {
    EventList list = takeStoredEventList();
    if (list.count == 0) {
        errorMessage("setTimecode", "No timecode information is available.");
        return VELA_INVALID_VALUE;
    }
    EventSummary summary;
    int r = checkEventList(list.events, list.count, *cfg, &summary);
    if (r == VELA_OK) r = planRegion(list.events, list.count, summary, *cfg);
    if (r >= 0) cfg->total_pictures = summary.pictures;
    freeEventList(&list);
    return r;
}

int readTimecodeFile(const char* name, const EngineConfig& cfg) {
    EventList list;
    int r = readEventList(name, cfg, &list);
    EventSummary summary;
    if (r == VELA_OK) r = checkEventList(list.events, list.count, cfg, &summary);
    if (r == VELA_OK) r = planRegion(list.events, list.count, summary, cfg);
    freeEventList(&list);
    return r;
}

int setDefaultTimecode(int n, const EngineConfig& cfg) {
    TimecodeEvent events[2]{};
    events[0].frame = 0;
    events[0].type = VELA_EVENT_START;
    events[0].sequence_length = n;
    events[1].frame = n;
    events[1].type = VELA_EVENT_END;
    // The run's own list: its END is where the pictures end, not an event
    // of the caller's, so the spacing the caller's events keep does not
    // apply to it. A run shorter than a GOP phase ends with the pictures it
    // has (its first picture is its I picture).
    EngineConfig own = cfg;
    own.gop_m = 0;
    EventSummary summary;
    int r = checkEventList(events, 2, own, &summary);
    if (r == VELA_OK) r = planRegion(events, 2, summary, cfg);
    return r;
}
