#pragma once
// Problems that worker threads meet while a pass runs and that must reach the caller
// as an exception. Workers never throw: they raise a flag here and carry on (or skip
// the sample), and render() turns the flags into a std::runtime_error once the passes
// have finished. Each render() call owns its record and installs it as the task
// context (core/task_context.h), which the pool hands to every thread working for the
// call, so calls report only their own problems whichever threads run them.
#include <atomic>

#include "core/task_context.h"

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

// The running call's record; code run outside render() (unit tests of single kernels)
// shares one process-wide record.
inline RenderStatus& render_status() {
    if (void* context = current_task_context()) {
        return *static_cast<RenderStatus*>(context);
    }
    static RenderStatus status;
    return status;
}
