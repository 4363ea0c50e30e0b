// The coding plan: display-order types, closed GOPs, the end of the plan and
// the coding order with GOP counts and reference distances.
#include <algorithm>
#include <cstdio>
#include <cstring>
#include <new>
#include <vector>

#include "frame/log.h"
#include "frame/timecode.h"

namespace {

constexpr uint16_t kKeepOnDemote = kFciPause | kFciAdaptiveFilter;            // 0x1100
constexpr uint16_t kKeepOnMove = kFciPause | kFciAdaptiveFilter | kFciForcedIntra;  // 0x1140
constexpr uint16_t kTakenByGopStart =
    kFciSequenceHeader | kFciNewSequence | kFciClosedGop | kFciQmatrixName | kFciEntryPoint;  // 0x6B0

bool isB(const FciRecord& r) { return (r.flags & kFciB) != 0; }
bool isForced(const FciRecord& r) { return (r.flags & kFciForcedIntra) != 0; }

uint8_t clampByte(int64_t v) { return static_cast<uint8_t>(std::clamp<int64_t>(v, 0, 255)); }
void addCount(uint8_t& c) {
    if (c < 255) ++c;
}

// The events as the plan sees them: in cinema mode every frame f becomes
// (4f + 2) / 5 and each START's length follows its converted END.
std::vector<TimecodeEvent> planEvents(const TimecodeEvent* events, int n, const EngineConfig& cfg) {
    std::vector<TimecodeEvent> out(events, events + n);
    if (cfg.grab_mode != 5) return out;
    for (TimecodeEvent& e : out) {
        if (e.type == VELA_EVENT_START && e.sequence_length > 0) {
            e.sequence_length = cinemaFrame(e.frame + e.sequence_length) - cinemaFrame(e.frame);
        }
        e.frame = cinemaFrame(e.frame);
    }
    return out;
}

int sumOfSequences(const std::vector<TimecodeEvent>& ev) {
    int64_t total = 0;
    bool open = false;
    int start = -1;
    for (size_t i = 0; i < ev.size(); ++i) {
        if (ev[i].type == VELA_EVENT_START) {
            open = true;
            start = static_cast<int>(i);
        } else if (ev[i].type == VELA_EVENT_END && open) {
            total += ev[start].sequence_length;
            open = false;
        }
    }
    return static_cast<int>(total);
}

// Pass 1: types in display order from the GOP phase and the events.
void passDisplayOrder(const std::vector<TimecodeEvent>& ev, const EngineConfig& cfg, std::vector<FciRecord>& rec,
                      const PlanTarget& target) {
    const int N = cfg.gop_size, G = cfg.gop_n, M = cfg.gop_m, S = cfg.seq_portion;
    const int count = static_cast<int>(rec.size());
    const int n = static_cast<int>(ev.size());
    size_t cur = 0;
    int64_t base = 0, k = 0;
    uint16_t pending = 0;
    const char* pendingName = nullptr;
    int portion = -1;
    bool adaptive = cfg.filter_mode == 2;
    int offset = std::clamp(cfg.filter_offset, 0, 5);
    bool firstStart = true;
    int nextSlot = 0;
    int partStart = 0;  // first picture of the current sequence part

    // A GOP start takes the pending flags and the pending name.
    auto openGop = [&](FciRecord& r) {
        r.flags |= kFciI | kFciGopStart | pending;
        if (pending & kFciQmatrixName) {
            if (nextSlot < target.slotCount && pendingName != nullptr) {
                char* slot = target.names + static_cast<size_t>(nextSlot) * kNameSlotSize;
                std::snprintf(slot, kNameSlotSize, "%s", pendingName);
                r.qmatrix_name_offset = nextSlot * kNameSlotSize;
                ++nextSlot;
            } else {
                r.flags &= static_cast<uint16_t>(~kFciQmatrixName);
            }
        }
        if (S > 0 && ++portion >= S) {
            portion = 0;
            r.flags |= kFciSequenceHeader;
        }
        pending = 0;
        pendingName = nullptr;
    };
    // A part that ends before its GOP phase reaches an I picture (a run or
    // a converted part shorter than M) opens with its first picture.
    auto closeShortPart = [&](int end) {
        if (pending == 0 || partStart >= end) return;
        FciRecord& first = rec[static_cast<size_t>(partStart)];
        first.flags &= kKeepOnMove;
        openGop(first);
    };

    for (int i = 0; i < count; ++i) {
        FciRecord& r = rec[static_cast<size_t>(i)];
        r.display_number = i;
        if (cur < ev.size() && ev[cur].type == VELA_EVENT_START && i == 0) {
            k = 0;
            base = ev[cur].frame;
        }
        // Every event due at this frame (or, listed out of order, before it).
        while (static_cast<int>(cur) < n && ev[cur].frame <= base + k) {
            const TimecodeEvent& e = ev[cur];
            switch (e.type) {
            case VELA_EVENT_START:
            case VELA_EVENT_ENTRY:
            case VELA_EVENT_QMATRIX: {
                closeShortPart(i);
                partStart = i;
                // The part restarts at the current frame: the event's own
                // frame unless it was listed behind a later one.
                base += k;
                k = 0;
                portion = -1;
                pending |= e.type == VELA_EVENT_START ? (kFciNewSequence | kFciSequenceHeader) : kFciSequenceHeader;
                if (e.type == VELA_EVENT_START && firstStart) {
                    pending |= kFciQmatrixName;
                    pendingName = kDefaultMatrixName;
                    firstStart = false;
                }
                if (e.type == VELA_EVENT_QMATRIX) {
                    pending |= kFciQmatrixName;
                    pendingName = e.qmatrix_name != nullptr ? e.qmatrix_name : "";
                } else {
                    pending |= kFciEntryPoint | kFciClosedGop;
                }
                // The pictures before the new part stop being references of
                // their own GOP phase; a GOP start keeps its type and flags.
                if (i >= 1) {
                    FciRecord& b = rec[static_cast<size_t>(i - 1)];
                    if (!isForced(b) && !(b.flags & kFciGopStart)) b.flags = (b.flags & kKeepOnDemote) | kFciP;
                }
                for (int j = i - 2; j >= i - M && j >= 0; --j) {
                    FciRecord& b = rec[static_cast<size_t>(j)];
                    if ((b.flags & kFciI) &&
                        !(b.flags & (kFciGopStart | kFciEntryPoint | kFciQmatrixName | kFciForcedIntra))) {
                        b.flags = (b.flags & kKeepOnDemote) | kFciP;
                    }
                }
                break;
            }
            case VELA_EVENT_INTRA: r.flags |= kFciForcedIntra; break;
            case VELA_EVENT_PAUSE: r.flags |= kFciPause; break;
            case VELA_EVENT_FILTER:
                adaptive = e.filter_adaptive != 0;
                offset = std::clamp(e.filter_offset, 0, 5);
                break;
            case VELA_EVENT_END:
                // The END lies on the first picture after its sequence; the
                // next sequence starts on this same picture.
                if (cur + 1 < ev.size() && ev[cur + 1].type == VELA_EVENT_START) {
                    k = 0;
                    base = ev[cur + 1].frame;
                }
                break;
            default: break;
            }
            ++cur;
        }
        if (adaptive) r.flags |= kFciAdaptiveFilter;
        r.filter_offset = static_cast<uint8_t>(offset);
        if (isForced(r)) {
            while (k % N < M - 1) {
                ++k;
                --base;
            }
        }
        if (k % N == M - 1) {
            openGop(r);
        } else if (k % G == M - 1 || isForced(r)) {
            r.flags |= kFciI;
            pending = 0;
            pendingName = nullptr;
        } else if (k % M == M - 1) {
            r.flags |= kFciP;
        } else {
            r.flags |= kFciB;
        }
        ++k;
    }
    closeShortPart(count);
}

// Pass 2: a closed GOP starts at the first of the B pictures before its I.
void passClosedGops(const EngineConfig& cfg, std::vector<FciRecord>& rec) {
    const int G = cfg.gop_n, M = cfg.gop_m;
    for (size_t i = 1; i < rec.size(); ++i) {
        FciRecord& r = rec[i];
        if (!(r.flags & kFciClosedGop) || !isB(rec[i - 1])) continue;
        size_t j = i - 1;
        while (j > 0 && isB(rec[j - 1])) --j;
        FciRecord& s = rec[j];
        s.flags = static_cast<uint16_t>((s.flags & kKeepOnMove) | (r.flags & kTakenByGopStart) | kFciI | kFciGopStart);
        // The name slot stays where it was written; its offset goes with the flag.
        s.qmatrix_name_offset = r.qmatrix_name_offset;
        const bool intra = G == M || isForced(r);
        r.flags = static_cast<uint16_t>((r.flags & kKeepOnMove) | (intra ? kFciI : kFciP));
    }
}

void endOfPlan(const EngineConfig& cfg, std::vector<FciRecord>& rec) {
    const int G = cfg.gop_n, M = cfg.gop_m;
    const int n = static_cast<int>(rec.size());
    FciRecord& last = rec[static_cast<size_t>(n - 1)];
    if ((last.flags & kFciGopStart) && (last.flags & (kFciEntryPoint | kFciQmatrixName))) {
        // The last picture opens its part (a one-picture part): it stays the
        // I picture of its GOP.
    } else if (G < 2 || G == M) {
        last.flags = static_cast<uint16_t>((last.flags & kKeepOnMove) | kFciI);
    } else {
        if (!isForced(last)) last.flags = (last.flags & kKeepOnDemote) | kFciP;
        for (int j = n - 2; j >= n - 1 - M && j >= 0; --j) {
            FciRecord& b = rec[static_cast<size_t>(j)];
            if ((b.flags & kFciI) && !(b.flags & (kFciEntryPoint | kFciQmatrixName | kFciForcedIntra))) {
                b.flags = (b.flags & kKeepOnDemote) | kFciP;
            }
        }
    }
    rec[0].flags &= static_cast<uint16_t>(~kFciAdaptiveFilter);
}

// Pass 3: each reference ahead of the B pictures before it in display order.
void passCodingOrder(const std::vector<FciRecord>& rec, FciRecord* out) {
    const int n = static_cast<int>(rec.size());
    int written = 0;
    int gop = -1;
    int newest = -1;  // display number of the last reference written
    auto count = [&](const FciRecord& r) {
        if (gop < 0) return;
        FciRecord& g = out[gop];
        addCount(g.gop_pictures);
        if (r.flags & kFciB) addCount(g.gop_b_count);
        else if (r.flags & kFciI) addCount(g.gop_i_count);
        else addCount(g.gop_p_count);
    };
    int i = 0;
    while (i < n) {
        int r = i;
        while (r < n && isB(rec[static_cast<size_t>(r)])) ++r;
        int previous = -1;
        if (r < n) {
            FciRecord ref = rec[static_cast<size_t>(r)];
            if (ref.flags & kFciGopStart) gop = written;
            previous = (ref.flags & kFciClosedGop) ? -1 : newest;
            if (!(ref.flags & kFciI)) ref.forward_distance = previous >= 0 ? clampByte(r - previous) : 0;
            out[written++] = ref;
            count(ref);
            newest = r;
        }
        for (int b = i; b < r && b < n; ++b) {
            FciRecord rb = rec[static_cast<size_t>(b)];
            rb.forward_distance = previous >= 0 ? clampByte(b - previous) : 0;
            rb.backward_distance = r < n ? clampByte(r - b) : 0;
            out[written++] = rb;
            count(rb);
        }
        i = r + 1;
    }
}

}  // namespace

int fillSequenceList(const TimecodeEvent* events, int n, SequenceEntry* out, int capacity) {
    int count = 0;
    int start = -1;
    for (int i = 0; i < n; ++i) {
        if (events[i].type == VELA_EVENT_START) {
            start = i;
        } else if (events[i].type == VELA_EVENT_END && start >= 0) {
            if (count < capacity) {
                out[count].start_frame = events[start].frame;
                out[count].length = events[start].sequence_length;
            }
            ++count;
            start = -1;
        }
    }
    return count;
}

int planPictureCount(const TimecodeEvent* events, int n, const EngineConfig& cfg) {
    // The converted frames may lie closer than the caller's did: the plan
    // codes parts of any length, so only the caller's list is checked.
    return sumOfSequences(planEvents(events, n, cfg));
}

int buildPlan(const TimecodeEvent* events, int n, const EngineConfig& cfg, const PlanTarget& target) {
    if (target.fciCount <= 0 || cfg.gop_size < 1 || cfg.gop_n < 1 || cfg.gop_m < 1) {
        errorMessage("buildFciList", "Invalid parameter.");
        return VELA_INVALID_VALUE;
    }
    std::vector<TimecodeEvent> ev;
    std::vector<FciRecord> rec;
    try {
        ev = planEvents(events, n, cfg);
        rec.assign(static_cast<size_t>(target.fciCount), FciRecord{});
    } catch (const std::bad_alloc&) {
        errorMessage("buildFciList", "Could not allocate memory for local FCI list.");
        return VELA_NO_MEMORY;
    }
    passDisplayOrder(ev, cfg, rec, target);
    passClosedGops(cfg, rec);
    endOfPlan(cfg, rec);
    std::memset(target.fci, 0, sizeof(FciRecord) * static_cast<size_t>(target.fciCount));
    passCodingOrder(rec, target.fci);
    return VELA_OK;
}

int countGopsIn(const FciRecord* fci, int count) {
    int gops = 0;
    for (int i = 0; i < count;) {
        const int len = fciGopPictures(fci[i]);
        if (!(fciFlags(fci[i]) & kFciGopStart) || len == 0) break;
        ++gops;
        i += len;
    }
    return gops;
}

int maxGopLengthIn(const FciRecord* fci, int count) {
    int longest = 0;
    for (int i = 0; i < count;) {
        const int len = fciGopPictures(fci[i]);
        if (!(fciFlags(fci[i]) & kFciGopStart) || len == 0) break;
        longest = std::max(longest, len);
        i += len;
    }
    return longest;
}
