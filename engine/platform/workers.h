// Helper threads shared by the stages for work inside one step of a stage.
//
// parallelFor cuts [0, count) into at most `parts` contiguous ranges and runs
// body(first, last) once for each; the calling thread takes ranges too, and
// the call returns when every range is done. Range k is
// [k * count / parts, (k + 1) * count / parts), whatever thread runs it, so a
// body whose ranges are independent gives the same result with any number
// of threads, with none at all included.
//
// The helper threads start on first use and stay parked until stopWorkers()
// joins them (the library's unload does; a later parallelFor starts them
// again). When no thread can be started every range runs on the caller.
// Calls may come from several stages at once and may nest.
#pragma once
#include <functional>
#include <type_traits>

namespace vplat {

using RangeFunction = void (*)(void* context, int first, int last);

void parallelForRanges(int count, int parts, RangeFunction body, void* context);

template <class Body>
void parallelFor(int count, int parts, Body&& body) {
    using B = std::remove_reference_t<Body>;
    parallelForRanges(
        count, parts, [](void* context, int first, int last) { (*static_cast<B*>(context))(first, last); },
        const_cast<std::remove_const_t<B>*>(&body));
}

// A parallelFor that returns at once: start() queues the ranges for the
// helper threads, and finish() runs on the caller the ranges no helper has
// claimed, then returns when every range is done (with no helpers it runs
// them all). The ranges are those parallelFor would cut. The destructor
// finishes; a start() while ranges are pending finishes them first.
class RangeTask {
public:
    RangeTask() = default;
    RangeTask(const RangeTask&) = delete;
    RangeTask& operator=(const RangeTask&) = delete;
    ~RangeTask();

    template <class Body>
    void start(int count, int parts, Body body) {
        finish();
        body_ = std::move(body);
        startRanges(
            count, parts,
            [](void* context, int first, int last) { (*static_cast<std::function<void(int, int)>*>(context))(first, last); },
            &body_);
    }
    void finish();
    bool pending() const { return job_ != nullptr; }

private:
    struct State;
    void startRanges(int count, int parts, RangeFunction body, void* context);
    State* job_ = nullptr;
    std::function<void(int, int)> body_;
};

// The processors the process may run on (its affinity mask), at least 1.
int usableProcessors();

// How many threads may work on one parallelFor: the helper threads and the
// caller (1 when there are no helpers).
int workerCount();

// How many ranges to cut count independent items into, each of at least
// `least` items: up to four for every thread that may work, so that the
// threads that start first take more of the work and a helper that wakes
// late finds it done instead of holding the caller up.
int rangesFor(int count, int least);

// Sets the number of helper threads for later calls (0: everything on the
// caller; negative: one fewer than usableProcessors(), at most 7); stops the
// current ones first. Used by tests to compare results
// with and without helpers.
void setWorkerThreads(int helpers);

// Caps the helper threads that later calls start without a count set by
// setWorkerThreads (negative: no cap); helpers already running stop first
// when the cap changes their number. A run sets it from its picture size:
// the passes over a small picture are too short to pay for waking many.
void setHelperLimit(int helpers);

// Joins every helper thread; parked threads end at once.
void stopWorkers();

// Whether the ranges of the jobs the calling thread starts from now on go
// to the helpers before those of threads that have not set it (the stage
// the whole run waits for); off for a new thread.
void setJobsFirst(bool first);

}  // namespace vplat
