#pragma once
// One render() at a time. The worker pool takes one submitting thread, and
// render_status() is shared, so calls take turns; since the binding releases the
// interpreter lock they may come from several threads at once. A caller waiting for its
// turn still honours its cancel poll (core/cancel.h). A call from a thread that is
// already inside render() (a Python signal handler run by the cancel poll) would wait for
// itself forever and is refused.
//
// A flag under a mutex and condition variable rather than a timed mutex, whose timed
// lock ThreadSanitizer does not see.

// Held for the whole of a render() call. The constructor waits for the turn; it throws
// Cancelled when the thread's poll asks while it waits, and std::runtime_error when the
// thread already holds a turn.
class RenderTurn {
public:
    RenderTurn();
    ~RenderTurn();
    RenderTurn(const RenderTurn&) = delete;
    RenderTurn& operator=(const RenderTurn&) = delete;
};
