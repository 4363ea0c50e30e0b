#include "frame/cinema.h"

#include <cstdlib>
#include <cstring>

#include "frame/log.h"
#include "VelaMpeg.h"

namespace {

constexpr int kMaxPictures = 6;
constexpr int kMaxOutput = 5;
constexpr int64_t kCombCeiling = 6000000;  // a measure above this always closes a run
constexpr int64_t kCombRatio = 11;         // ... and so does one above 11 x the run's smallest

bool combed(int c) { return c == kCinemaCombed || c == kCinemaHeavilyCombed; }

uint8_t* row(Image* im, int r) { return imageBytes(im) + static_cast<ptrdiff_t>(r) * im->width; }

// Every odd line of the plane takes the odd line of from.
void takeOddLines(Image* to, Image* from) {
    for (int r = 1; r < to->height; r += 2) std::memcpy(row(to, r), row(from, r), static_cast<size_t>(to->width));
}

// Every odd line becomes a copy of the even line above it.
void doubleEvenLines(Image* im) {
    for (int r = 1; r < im->height; r += 2) std::memcpy(row(im, r), row(im, r - 1), static_cast<size_t>(im->width));
}

bool samePlane(const Image* a, const Image* b) {
    return a->width == b->width && a->height == b->height && a->data_storage_type == 1 &&
           b->data_storage_type == 1;
}

struct Run {
    bool empty = true;
    int64_t smallest = 0;
    int64_t largest = 0;
    void add(int64_t m) {
        if (empty) {
            smallest = largest = m;
            empty = false;
        } else {
            if (m < smallest) smallest = m;
            if (m > largest) largest = m;
        }
    }
    // The run's threshold; unchanged when the run is empty.
    double threshold(double previous) const {
        if (empty) return previous;
        if (largest == 0) return 1.3 * static_cast<double>(smallest);
        if (smallest == largest) return static_cast<double>(smallest) / 2.0;
        return static_cast<double>(smallest) + static_cast<double>(largest - smallest) / 4.0;
    }
};

int classOf(int64_t m, double t) {
    const double d = static_cast<double>(m);
    if (d <= t) return kCinemaClean;
    if (d <= 2.0 * t) return kCinemaCombed;
    return kCinemaHeavilyCombed;
}

// The most combed picture among the first count.
int mostCombed(const int64_t* m, int count) {
    int best = 0;
    for (int j = 1; j < count; ++j)
        if (m[j] > m[best]) best = j;
    return best;
}

}  // namespace

void resetCinemaConv(CinemaConvState* state) {
    state->threshold = 0.0;
    state->threshold2 = 0.0;
    state->droppedPosition = -1;
    state->repairedPosition = -1;
}

int64_t combMeasure(const Image* y) { return combMeasureOfPair(y, y); }

int64_t combMeasureOfPair(const Image* top, const Image* bottom) {
    const uint8_t* t = imageBytes(top);
    const uint8_t* b = imageBytes(bottom);
    const ptrdiff_t w = top->width;
    int64_t sum = 0;
    for (int r = 0; r + 1 < top->height; r += 2) {
        const uint8_t* even = t + r * w;
        const uint8_t* odd = b + (r + 1) * w;
        int32_t line = 0;
        for (ptrdiff_t x = 0; x < w; ++x) line += std::abs(static_cast<int32_t>(even[x]) - odd[x]);
        sum += line;
    }
    return sum;
}

int Conv5to4(CinemaConvState* state, Image* const* y, Image* const* u, Image* const* v, int n, int* selected,
             int* selectedCount, int* classes) {
    if (state == nullptr || y == nullptr || u == nullptr || v == nullptr || selected == nullptr ||
        selectedCount == nullptr || n < 1) {
        errorMessage("Conv5to4", "Invalid input image.");
        return VELA_INVALID_ARGUMENT;
    }
    if (n > kMaxPictures) n = kMaxPictures;
    for (int j = 0; j < n; ++j) {
        if (y[j] == nullptr || u[j] == nullptr || v[j] == nullptr || y[j]->data == nullptr ||
            u[j]->data == nullptr || v[j]->data == nullptr || !samePlane(y[j], y[0]) || !samePlane(u[j], u[0]) ||
            !samePlane(v[j], v[0])) {
            errorMessage("Conv5to4", "Invalid input image.");
            return VELA_INVALID_ARGUMENT;
        }
    }
    const int candidates = n < kMaxOutput ? n : kMaxOutput;  // pictures that can be handed out
    int cls[kMaxPictures] = {};
    if (n < 3) {
        for (int j = 0; j < n; ++j) selected[j] = j;
        *selectedCount = n;
        if (classes != nullptr) std::memcpy(classes, cls, sizeof(int) * static_cast<size_t>(n));
        return VELA_OK;
    }

    // Comb measures, then runs of clean pictures and their thresholds.
    int64_t m[kMaxPictures];
    for (int j = 0; j < n; ++j) m[j] = combMeasure(y[j]);
    double t = state->threshold;
    Run run;
    int runStart = 0;
    for (int j = 0; j < n; ++j) {
        const bool closes = m[j] > kCombCeiling || (!run.empty && m[j] > kCombRatio * run.smallest);
        if (!closes) {
            run.add(m[j]);
            continue;
        }
        t = run.threshold(t);
        for (int k = runStart; k < j; ++k) cls[k] = classOf(m[k], t);
        cls[j] = kCinemaCombed;
        runStart = j + 1;
        run = Run{};
    }
    t = run.threshold(t);
    for (int k = runStart; k < n; ++k) cls[k] = classOf(m[k], t);
    state->threshold = t;
    state->threshold2 = 2.0 * t;

    // Adjacent combed pairs that stand alone (an outer neighbour clean, or
    // at an end of the group).
    int pairs = 0;
    for (int k = 0; k + 1 < n; ++k) {
        if (!combed(cls[k]) || !combed(cls[k + 1])) continue;
        const bool leftOpen = k == 0 || !combed(cls[k - 1]);
        const bool rightOpen = k + 2 >= n || !combed(cls[k + 2]);
        if (leftOpen || rightOpen) ++pairs;
    }

    bool repairedByPair = false;
    if (pairs == 1) {
        for (int k = 0; k + 1 < n; ++k) {
            if (!combed(cls[k]) || !combed(cls[k + 1])) continue;
            const bool heavy = cls[k] == kCinemaHeavilyCombed && cls[k + 1] == kCinemaHeavilyCombed;
            const double limit = heavy ? state->threshold2 : t;
            if (static_cast<double>(combMeasureOfPair(y[k + 1], y[k])) < limit) {
                cls[k] = kCinemaDropped;
                cls[k + 1] = kCinemaRepaired;
                repairedByPair = true;
            }
        }
        int keep = -1;
        for (int j = 0; j < candidates; ++j) {
            if (cls[j] != kCinemaDropped) continue;
            if (keep < 0 || m[j] > m[keep]) {
                if (keep >= 0) cls[keep] = kCinemaCombed;
                keep = j;
            } else {
                cls[j] = kCinemaCombed;
            }
        }
        if (keep >= 0) {
            state->droppedPosition = keep;
        } else {
            const int p = state->droppedPosition;
            cls[p >= 0 && p < candidates ? p : mostCombed(m, candidates)] = kCinemaDropped;
        }
        const int r = state->repairedPosition;
        if (!repairedByPair && r > 0 && r < n && combed(cls[r]) && cls[r - 1] == kCinemaDropped) {
            cls[r] = kCinemaRepaired;
        }
    } else if (state->droppedPosition >= 0) {
        int p = state->droppedPosition;
        if (p >= candidates) p = candidates - 1;
        cls[p] = kCinemaDropped;
        if (p + 1 < n) cls[p + 1] = kCinemaRepaired;
    } else {
        // Nothing learnt yet about the pulldown phase: drop the most combed
        // picture and rebuild none.
        cls[mostCombed(m, candidates)] = kCinemaDropped;
    }

    // Repair: a picture's own top field with the previous picture's bottom field.
    for (int j = 1; j < n; ++j) {
        if (cls[j] != kCinemaRepaired) continue;
        takeOddLines(y[j], y[j - 1]);
        takeOddLines(u[j], u[j - 1]);
        takeOddLines(v[j], v[j - 1]);
        state->repairedPosition = j;
    }

    int count = 0;
    for (int j = 0; j < candidates; ++j) {
        if (cls[j] == kCinemaDropped) continue;
        if (cls[j] == kCinemaHeavilyCombed) {
            doubleEvenLines(y[j]);
            doubleEvenLines(u[j]);
            doubleEvenLines(v[j]);
        }
        selected[count++] = j;
    }
    *selectedCount = count;
    if (classes != nullptr) std::memcpy(classes, cls, sizeof(int) * static_cast<size_t>(n));
    return VELA_OK;
}
