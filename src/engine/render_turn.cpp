/*
 * Admits one thread at a time through a flag guarded by a mutex; the destructor clears it and
 * wakes one waiter. A thread-local flag, tested before the mutex is touched, catches re-entry.
 */
#include "engine/render_turn.h"

#include <condition_variable>
#include <mutex>
#include <stdexcept>

#include "core/cancel.h"

namespace {

struct Turns {
    std::mutex mutex;
    std::condition_variable released;
    bool taken = false;
};

Turns& shared_turns() {
    static Turns turns;
    return turns;
}

bool& this_thread_renders() {
    thread_local bool renders = false;
    return renders;
}

}  // namespace

RenderTurn::RenderTurn() {
    if (this_thread_renders()) {
        throw std::runtime_error("render: called from a thread that is already rendering (a signal handler?)");
    }
    Turns& turns = shared_turns();
    std::unique_lock<std::mutex> lock(turns.mutex);
    const bool can_cancel = has_cancel_poll();
    // Rechecked after each wake-up, since a wait can end spuriously or another thread may take the
    // turn first.
    while (turns.taken) {
        if (!can_cancel) {
            turns.released.wait(lock);
            continue;
        }
        turns.released.wait_for(lock, cancel_poll_interval);
        if (turns.taken) {
            // The poll may take the interpreter lock: not while holding ours.
            lock.unlock();
            if (cancel_requested()) {
                // The lock is already released and `taken` was not set by this thread, so leaving
                // here needs no undoing.
                throw Cancelled();
            }
            lock.lock();
        }
    }
    turns.taken = true;
    this_thread_renders() = true;
}

RenderTurn::~RenderTurn() {
    Turns& turns = shared_turns();
    {
        std::lock_guard<std::mutex> lock(turns.mutex);
        turns.taken = false;
    }
    turns.released.notify_one();
    this_thread_renders() = false;
}
