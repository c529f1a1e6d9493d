/*
 * Keeps one cancel poll and its latched answer per thread; nested scopes swap the poll in and out,
 * while the timer limits how often callers ask it.
 */
#include "core/cancel.h"

#include <utility>

namespace {

struct ThreadCancelState {
    std::function<bool()> poll;
    bool cancelled = false;
};

ThreadCancelState& thread_cancel_state() {
    thread_local ThreadCancelState state;
    return state;
}

}  // namespace

ScopedCancelPoll::ScopedCancelPoll(std::function<bool()> poll) {
    ThreadCancelState& state = thread_cancel_state();
    previous_ = std::exchange(state.poll, std::move(poll));
    state.cancelled = false;
}

ScopedCancelPoll::~ScopedCancelPoll() {
    ThreadCancelState& state = thread_cancel_state();
    // Restores into the destroying thread's state, so scopes must end on their installing thread,
    // innermost first.
    state.poll = std::move(previous_);
    state.cancelled = false;
}

bool has_cancel_poll() { return static_cast<bool>(thread_cancel_state().poll); }

bool cancel_requested() {
    ThreadCancelState& state = thread_cancel_state();
    if (!state.cancelled && state.poll) {
        state.cancelled = state.poll();
    }
    return state.cancelled;
}

// Sampled once: a poll installed later leaves this timer disabled.
CancelPollTimer::CancelPollTimer()
    : enabled_(has_cancel_poll()), next_(std::chrono::steady_clock::now() + cancel_poll_interval) {}

bool CancelPollTimer::due() {
    if (!enabled_) {
        return false;
    }
    const auto now = std::chrono::steady_clock::now();
    if (now < next_) {
        return false;
    }
    // Counts from now, so a check 180 ms late causes no burst of catch-up polls.
    next_ = now + cancel_poll_interval;
    return true;
}
