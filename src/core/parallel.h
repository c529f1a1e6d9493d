#pragma once
// Worker pool and parallel loops.
//
// Design rules:
//  - One pool per process. render() starts it (parallel_init) and stops it
//    (parallel_cleanup) around every call, so no thread outlives a call.
//  - Only one thread submits loops at a time (render() calls take turns on a mutex).
//  - The submitting thread claims and runs blocks itself, so n threads keep n cores busy.
//  - A loop body is reached through one std::function per loop; parallel_for wraps the
//    kernel by reference, so the per-index path is a plain inlined call with no
//    allocation and no lock. The single mutex is taken once per claimed block.
//  - An exception thrown by a body never leaves a worker thread: the first one is kept
//    with its loop, the loop's remaining indices are dropped, and the submitting thread
//    rethrows it once every running block has returned.
//  - Cancellation (core/cancel.h) works the same way: the submitting thread asks its
//    cancel poll, if it has one, about every 50 ms between blocks and while it waits;
//    on a yes it drops the unclaimed indices and, once the running blocks have
//    returned, throws Cancelled. The serial fallback polls between indices.
#include <condition_variable>
#include <cstdint>
#include <exception>
#include <functional>
#include <mutex>
#include <stdexcept>

#include "core/invariant.h"
#include "core/vector.h"

// One running loop. It lives on the stack of the submitting thread for exactly as long
// as the submission runs; the pool's mutex guards nextIndex, activeWorkers, next and error.
struct ParallelForLoop {
    ParallelForLoop(std::function<void(int64_t)> func, int64_t maxIndex, int chunkSize)
        : func1D(std::move(func)), maxIndex(maxIndex), chunkSize(chunkSize) {}
    ParallelForLoop(std::function<void(Vector2i)> func, const Vector2i count)
        : func2D(std::move(func)),
          maxIndex(static_cast<int64_t>(count.x) * count.y),
          chunkSize(1),
          nX(count.x) {}

    // All indices claimed and no thread still inside one of its blocks.
    bool Finished() const { return nextIndex >= maxIndex && activeWorkers == 0; }

    std::function<void(int64_t)> func1D;
    std::function<void(Vector2i)> func2D;
    const int64_t maxIndex;
    const int chunkSize;
    int64_t nextIndex = 0;
    int activeWorkers = 0;
    ParallelForLoop* next = nullptr;
    int nX = -1;
    // The first exception a body threw; once set, no further block is handed out.
    std::exception_ptr error;
};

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

// Number of threads the pool runs (the calling thread included): the CPUs this
// process may run on (so `taskset -c 0` gives 1), or 16 when that cannot be found out,
// capped by the environment variable PELMORA_NUM_THREADS when it holds a positive integer.
int num_system_cores();

// Starts num_system_cores() - 1 workers and returns once all of them run.
// Requires a stopped pool.
void parallel_init();
// The same with an explicit total thread count (>= 1), for measurements and tests.
void parallel_init(int num_threads);
// Stops and joins all workers; does nothing on a stopped pool.
void parallel_cleanup();
// Threads the running pool holds, the calling thread included (1 when stopped).
int parallel_num_threads();

// Calls func(i) once for every i in [0, count). Serial, in order, when the pool is
// stopped or count < chunkSize.
void parallel_for_host(const std::function<void(int64_t)>& func, int64_t count, int chunkSize = 1);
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
