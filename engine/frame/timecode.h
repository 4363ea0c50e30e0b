// Timecodes, the timecode event list and the coding plan.
//
// The plan is one FciRecord per picture in coding order. It lives with the
// sequence list and the quantiser-matrix names in the timecode buffer, a
// shared segment made by the run set-up and read by every stage.
#pragma once
#include <atomic>
#include <cstdint>

#include "VelaMpeg.h"
#include "frame/picture_rate.h"

// ---- records of the timecode buffer ----

struct TimecodeBufferHeader {
    int32_t region_id;  // also the magic: equals the id the region was attached by
    int32_t sequence_count;
    int32_t sequence_list_size;
    int32_t sequence_list_offset;
    int32_t fci_count;
    int32_t fci_list_size;
    int32_t fci_list_offset;
    int32_t name_slot_count;
    int32_t name_area_size;
    int32_t name_area_offset;
};
static_assert(sizeof(TimecodeBufferHeader) == 40);

struct SequenceEntry {
    int32_t start_frame;
    int32_t length;
};
static_assert(sizeof(SequenceEntry) == 8);

struct FciRecord {
    int32_t display_number;
    int32_t qmatrix_name_offset;  // valid with kFciQmatrixName
    uint16_t flags;
    uint8_t gop_pictures;
    uint8_t gop_b_count;
    uint8_t gop_p_count;
    uint8_t gop_i_count;
    uint8_t forward_distance;
    uint8_t backward_distance;
    uint8_t filter_offset;
    uint8_t reserved[3];
};
static_assert(sizeof(FciRecord) == 20);
static_assert(alignof(FciRecord) == 4);

enum FciFlag : uint16_t {
    kFciB = 0x1,
    kFciP = 0x2,
    kFciI = 0x4,
    kFciGopStart = 0x8,
    kFciEntryPoint = 0x10,
    kFciQmatrixName = 0x20,
    kFciForcedIntra = 0x40,
    kFciClosedGop = 0x80,
    kFciPause = 0x100,
    kFciNewSequence = 0x200,
    kFciSequenceHeader = 0x400,
    kFciAdaptiveFilter = 0x1000,
};

constexpr int kNameSlotSize = 260;
constexpr const char* kDefaultMatrixName = "* PEL default";

// ---- atomic access to plan records ----
// The scene-cut rule of preprocessing rewrites flags, forward distance and
// GOP counts while other stages read the plan; every access to a field that
// can change goes through these.

namespace fcidetail {
template <class T>
T load(const T& field) {
    return std::atomic_ref<T>(const_cast<T&>(field)).load(std::memory_order_relaxed);
}
template <class T>
void store(T& field, T value) {
    std::atomic_ref<T>(field).store(value, std::memory_order_relaxed);
}
}  // namespace fcidetail

inline int32_t fciDisplayNumber(const FciRecord& r) { return fcidetail::load(r.display_number); }
inline int32_t fciQmatrixNameOffset(const FciRecord& r) { return fcidetail::load(r.qmatrix_name_offset); }
inline uint16_t fciFlags(const FciRecord& r) { return fcidetail::load(r.flags); }
inline uint8_t fciGopPictures(const FciRecord& r) { return fcidetail::load(r.gop_pictures); }
inline uint8_t fciGopBCount(const FciRecord& r) { return fcidetail::load(r.gop_b_count); }
inline uint8_t fciGopPCount(const FciRecord& r) { return fcidetail::load(r.gop_p_count); }
inline uint8_t fciGopICount(const FciRecord& r) { return fcidetail::load(r.gop_i_count); }
inline uint8_t fciForwardDistance(const FciRecord& r) { return fcidetail::load(r.forward_distance); }
inline uint8_t fciBackwardDistance(const FciRecord& r) { return fcidetail::load(r.backward_distance); }
inline uint8_t fciFilterOffset(const FciRecord& r) { return fcidetail::load(r.filter_offset); }

inline void setFciFlags(FciRecord& r, uint16_t v) { fcidetail::store(r.flags, v); }
inline void setFciGopPictures(FciRecord& r, uint8_t v) { fcidetail::store(r.gop_pictures, v); }
inline void setFciGopBCount(FciRecord& r, uint8_t v) { fcidetail::store(r.gop_b_count, v); }
inline void setFciGopPCount(FciRecord& r, uint8_t v) { fcidetail::store(r.gop_p_count, v); }
inline void setFciGopICount(FciRecord& r, uint8_t v) { fcidetail::store(r.gop_i_count, v); }
inline void setFciForwardDistance(FciRecord& r, uint8_t v) { fcidetail::store(r.forward_distance, v); }
inline void setFciBackwardDistance(FciRecord& r, uint8_t v) { fcidetail::store(r.backward_distance, v); }

// ---- timecodes ----

// Frames per second of the timecodes: 25 at frame_rate_code 3, else 30.
int timecodeRate(int frameRateCode);
// "hh:mm:ss:ff" to a frame number at the run's timecode rate; -1 on error.
// Drop-frame counting applies with dropFrame set at the 30-frame rate.
int tc_num(const char* text, int frameRateCode, int dropFrame);
void frameToTimecode(int frame, int rate, int drop, int* hours, int* minutes, int* seconds, int* frames);
// "%02d:%02d:%02d:%02d" of frame at the timecode rate; buffer >= 12 bytes.
void formatTimecode(int frame, char* buffer, int frameRateCode, int dropFrame);

// ---- event lists ----

struct EventList {
    TimecodeEvent* events = nullptr;
    int count = 0;
    int capacity = 0;
};

// Releases the events and their names.
void freeEventList(EventList* list);
// Appends a copy of event (name duplicated); 0, -11.
int appendEvent(EventList* list, const TimecodeEvent& event);
// Reads a timecode event file into list (emptied first); 0, -2, -5, -11.
int readEventList(const char* name, const EngineConfig& cfg, EventList* list);

// What the check found.
struct EventSummary {
    int sequences = 0;
    int pictures = 0;
    int qmatrices = 0;
};
// Checks the order and spacing of the events and writes every closed START's
// sequence length; 0 or -2.
int checkEventList(TimecodeEvent* events, int n, const EngineConfig& cfg, EventSummary* summary);

// The caller's list, kept until the next run consumes it.
int storeEventList(const TimecodeEvent* events, int n);
// Hands the stored list over (empty when none); the caller frees it.
EventList takeStoredEventList();

// ---- the plan over plain memory ----

// Where a plan is written: fciCount records, slotCount name slots.
struct PlanTarget {
    FciRecord* fci;
    int fciCount;
    char* names;
    int slotCount;
};
// The {start, length} of every closed sequence, in list order; the count.
int fillSequenceList(const TimecodeEvent* events, int n, SequenceEntry* out, int capacity);
// Builds the coding plan of checked events into target; 0 or -7.
int buildPlan(const TimecodeEvent* events, int n, const EngineConfig& cfg, const PlanTarget& target);
// Cinema mode takes every frame f as (4f + 2) / 5.
inline int cinemaFrame(int f) { return static_cast<int>((4LL * f + 2) / 5); }
// Records of the plan of n input pictures.
int planPictureCount(const TimecodeEvent* events, int n, const EngineConfig& cfg);
// GOP walk over records: GOP count and the longest GOP.
int countGopsIn(const FciRecord* fci, int count);
int maxGopLengthIn(const FciRecord* fci, int count);

// ---- the timecode buffer ----

// Region layout of a buffer for the given counts.
struct TimecodeLayout {
    TimecodeBufferHeader header;
    int64_t total_size;
};
TimecodeLayout timecodeLayout(int sequences, int pictures, int qmatrices);

int createTimecodeBuffer(int sequences, int pictures, int qmatrices);
void deleteTimecodeBuffer();
int setTimecodeBuffer(int id);

SequenceEntry* getSequenceList();
int getSequenceCount();
FciRecord* getFciList();
int getFciCount();
char* getQmatrixNames();
int countGops();
int getMaxGopLength();
// Pictures the run codes: the plan's records, at most cfg's total_pictures
// (the cinema conversion codes four of every five pictures it reads).
int codedPictureCount(const EngineConfig& cfg);

// The two writers of the attached region: the sequence list and the plan of
// checked events; 0, -6 without a region, -7.
int fillSequenceList(const TimecodeEvent* events, int n);
int buildFciList(const TimecodeEvent* events, int n, const EngineConfig& cfg);

// Plan builders of a run; each returns the region id (>= 0) or an error and
// leaves no region behind on failure. cfg supplies the GOP structure and is
// where setTimecode writes total_pictures.
int setTimecode(EngineConfig* cfg);
int readTimecodeFile(const char* name, const EngineConfig& cfg);
int setDefaultTimecode(int n, const EngineConfig& cfg);
