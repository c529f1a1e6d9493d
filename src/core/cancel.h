#pragma once
// Cooperative cancellation of long calls, asked from the thread that waits for them.
//
// A caller that must be interruptible (the Python binding, which has to notice Ctrl-C
// while render runs without the interpreter lock) installs a poll for its own thread
// with ScopedCancelPoll. Code on that thread that works or waits for long (the worker
// pool's submitting thread between blocks, render waiting for its turn) asks the poll
// about every cancel_poll_interval through CancelPollTimer. When the poll answers true,
// the pool hands out no further blocks, lets the running ones finish and throws
// Cancelled from the submission, so every pass, and render, unwinds normally.
//
// Only the installing thread ever calls its poll, never a worker: a poll may need the
// interpreter lock. A thread without a poll never cancels and pays one clock read per
// block.
#include <chrono>
#include <functional>
#include <stdexcept>

// Thrown where a long call stops because its thread's poll asked for cancellation.
struct Cancelled : std::runtime_error {
    Cancelled() : std::runtime_error("cancelled") {}
};

// Ctrl-C must take effect within a fraction of a second; one poll costs a round trip
// through the interpreter lock, so polling much faster would only slow the render.
constexpr std::chrono::milliseconds cancel_poll_interval{50};

// Installs `poll` for the calling thread for the lifetime of the object (the previous
// poll, if any, comes back afterwards).
class ScopedCancelPoll {
public:
    explicit ScopedCancelPoll(std::function<bool()> poll);
    ~ScopedCancelPoll();
    ScopedCancelPoll(const ScopedCancelPoll&) = delete;
    ScopedCancelPoll& operator=(const ScopedCancelPoll&) = delete;

private:
    std::function<bool()> previous_;
};

// True when the calling thread has a poll installed.
bool has_cancel_poll();

// Asks the calling thread's poll now; false without one. Once it has answered true the
// answer stays true until the poll is replaced.
bool cancel_requested();

// Rate limiter for cancel_requested(): due() is true when a poll is installed and at
// least cancel_poll_interval has passed since the timer started or was last due.
class CancelPollTimer {
public:
    CancelPollTimer();
    bool due();

private:
    bool enabled_;
    std::chrono::steady_clock::time_point next_;
};
