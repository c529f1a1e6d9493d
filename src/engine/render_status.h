#pragma once
// Problems that worker threads meet while a pass runs and that must reach the caller
// as an exception. Workers never throw: they raise a flag here and carry on (or skip
// the sample), and render() turns the flags into a std::runtime_error once the pass has
// finished and the pool is stopped. render() calls never overlap (they take turns on
// a mutex), so one process-wide record is enough; render() resets it at the start of
// every call.
#include <atomic>

struct RenderStatus {
    // More layers cover one sample point than the fixed fragment list holds.
    std::atomic<bool> too_many_layers{false};
    // A value that must be finite was not (a derivative, a colour, a density).
    std::atomic<bool> non_finite{false};

    void reset() {
        too_many_layers.store(false, std::memory_order_relaxed);
        non_finite.store(false, std::memory_order_relaxed);
    }
};

inline RenderStatus& render_status() {
    static RenderStatus status;
    return status;
}
