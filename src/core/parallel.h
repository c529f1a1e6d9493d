#pragma once
// Worker pool and parallel loops.
//
// Design rules:
//  - One pool per process, started on first use and kept: a render call never creates
//    threads. Idle workers sleep on a condition variable (no spinning), so a pool that
//    is not used costs nothing. parallel_init / parallel_cleanup start it with a fixed
//    size and stop it explicitly (tests, measurements); a forked child starts with a
//    fresh, stopped pool.
//  - Several threads may submit loops at the same time (renders from several Python
//    threads once the interpreter lock is released); each loop is worked on by its
//    submitter and by at most `max_threads - 1` workers.
//  - Blocks are claimed with one atomic increment; the mutex is taken only to join or
//    leave a loop. Few, large blocks keep the speed-up on a loaded machine: a worker
//    that the system deschedules holds up one block, not a lock everyone needs.
//  - A loop body is reached through one std::function per loop; parallel_for wraps the
//    kernel by reference, so the per-index path is a plain inlined call with no
//    allocation and no lock.
//  - An exception thrown by a body never leaves a worker thread: the first one is kept
//    with its loop, the loop's remaining blocks are dropped, and the submitting thread
//    rethrows it once every running block has returned.
//  - The submitter's task context (task_context.h) is installed on every thread while it
//    runs one of the loop's blocks, so per-call state needs no globals.
//  - Cancellation (core/cancel.h) works the same way: the submitting thread asks its
//    cancel poll, if it has one, about every 50 ms between blocks and while it waits;
//    on a yes it drops the unclaimed indices and, once the running blocks have
//    returned, throws Cancelled. The serial fallback polls between indices.
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <stdexcept>
#include <vector>

#include "core/invariant.h"
#include "core/vector.h"

// One-shot counting barrier: Wait() returns once `count` parties have called it.
class Barrier {
public:
    explicit Barrier(int count);
    ~Barrier();
    Barrier(const Barrier&) = delete;
    Barrier& operator=(const Barrier&) = delete;

    void Wait();
    // Gives up on `parties` parties that will never arrive (a worker that failed to start).
    void Drop(int parties);

private:
    std::mutex mutex;
    std::condition_variable cv;
    int count;
};

// The CPUs this process may run on (so `taskset -c 0` gives 1), or 16 when that cannot
// be found out, capped by the environment variable PELMORA_NUM_THREADS when it holds a
// positive integer. Both are read at every call.
int num_system_cores();


// Starts the persistent pool, or grows it, so that it holds num_system_cores()
// threads, unless parallel_init fixed its size. Callers that want their loops spread
// (render) call this first; loops on a stopped pool run serially on the caller.
void parallel_start_for_call();
// Starts a pool of num_threads threads in total (>= 1; num_threads - 1 workers) and
// returns once all of them run. Requires a stopped pool.
void parallel_init(int num_threads);
void parallel_init();
// Stops and joins all workers; does nothing on a stopped pool. No loop may be running.
void parallel_cleanup();
// Threads the running pool holds, the calling thread included (1 when stopped).
int parallel_num_threads();

// Bodies of long blocks call this every few thousand indices. On the submitting thread
// it asks the cancel poll when one is due; on every thread it ends the block by throwing
// Cancelled once the loop is being stopped (cancelled, or another block threw), so that
// a cancelled call returns within the poll interval however large its blocks are.
void parallel_cancellation_point();

// Calls f(i) for every i in [begin, end) in order, with a cancellation point every 1024
// indices (a few hundred microseconds of samples).
template <typename F>
inline void for_each_index(int64_t begin, int64_t end, F&& f) {
    for (int64_t i = begin; i < end; i++) {
        if (((i - begin) & 1023) == 0) {
            parallel_cancellation_point();
        }
        f(i);
    }
}

// Calls func(i) once for every i in [0, count), claiming chunkSize consecutive indices
// at a time. Serial, in order, on the calling thread when only one thread may be used
// or count < chunkSize.
void parallel_for_host(const std::function<void(int64_t)>& func, int64_t count, int chunkSize = 1);
// parallel_for_host's chunkSize for a loop of `count` indices: one index per claim when
// `spread`, else all of them in one, so that the loop runs on the calling thread (for
// work smaller than what waking the workers would cost).
inline int claim_chunk(int64_t count, bool spread) {
    return spread ? 1 : int(count < 1 ? 1 : count > INT32_MAX ? INT32_MAX : count);
}
// Several loops run as one: index i of part k (0 <= i < parts[k].count) is body(i) of
// that part, one index per claim, claimed part after part (an early part's indices start
// first). The pool is woken and joined once for all of them: independent passes of a call
// then share one wake-up, and one part's last indices overlap the next part's first.
struct LoopPart {
    int64_t count;
    std::function<void(int64_t)> body;
};
// With `spread` false every index runs on the calling thread, in order (for work smaller
// than what waking the workers would cost).
void parallel_for_parts(const std::vector<LoopPart>& parts, bool spread = true);
// Calls func((x, y)) once for every 0 <= x < count.x, 0 <= y < count.y.
void parallel_for_host(std::function<void(Vector2i)> func, const Vector2i count);

// Runs functor(idx) for every idx in [0, count), cut into blocks of work_per_thread
// consecutive indices; each claim from the pool takes one block. Every thread calls
// the same functor object, so its call operator must be safe to run concurrently.
template <typename T>
inline void parallel_for(T functor, int count, bool use_gpu, int work_per_thread = 256) {
    if (count <= 0) {
        return;
    }
    if (use_gpu) {
        throw std::runtime_error("pelmora not compiled with GPU");
    }
    PELMORA_ASSERT(work_per_thread > 0);
    const int num_blocks = idiv_ceil(count, work_per_thread);
    const T& kernel = functor;
    parallel_for_host(
        [&kernel, count, work_per_thread](int64_t thread_index) {
            // 64-bit so that the last block of a count near INT_MAX cannot overflow.
            const int64_t id_offset = thread_index * work_per_thread;
            const int64_t work_end = min<int64_t>(id_offset + work_per_thread, count);
            for (int64_t work_id = id_offset; work_id < work_end; work_id++) {
                kernel(static_cast<int>(work_id));
            }
        },
        num_blocks, 1);
}
